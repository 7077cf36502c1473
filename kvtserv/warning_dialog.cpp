/*
 * Builds the warning window shown before a remote reboot or shutdown, with a notice, a countdown
 * line and an OK button. Widgets are placed in dialog units that are turned into pixels. A caller
 * fills the caption and notice with SetTexts, updates the countdown with SetCountdown and brings
 * the window forward with ShowCentred. OK and close only hide the window.
 */
#include "kvtserv/warning_dialog.h"

#include <QFont>
#include <QGuiApplication>
#include <QScreen>
#include <cmath>

#include "platform/ui/dialog_window.h"

namespace kvt {

namespace {

// Dialog units of a 10-point font, in pixels (a quarter of the average character width, an
// eighth of its height).
constexpr double kUnitX = 1.75;
constexpr double kUnitY = 2.0;

// Each field is scaled and rounded on its own: Units(7, 7, 285, 47) gives 12, 14, 499, 94 pixels.
QRect Units(int x, int y, int w, int h) {
  return QRect(static_cast<int>(std::lround(x * kUnitX)), static_cast<int>(std::lround(y * kUnitY)),
               static_cast<int>(std::lround(w * kUnitX)), static_cast<int>(std::lround(h * kUnitY)));
}

}  // namespace

std::string CountdownText(const AdminTexts& texts, int seconds) {
  // The word comes before the number when known, else after it: 30 seconds with no word gives "30
  // Seconds".
  if (texts.seconds) return *texts.seconds + "  " + std::to_string(seconds);
  return std::to_string(seconds) + "  Seconds";
}

CWarningDialog::CWarningDialog() {
  setWindowTitle(kDefaultRebootCaption);
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowTitleHint);
  setFont(QFont("MS Shell Dlg", 10));
  // 299 x 90 units becomes a fixed 523 x 180 pixels.
  setFixedSize(Units(0, 0, 299, 90).size());
  m_notice = new QLabel(kDefaultRebootText, this);
  m_notice->setObjectName(QString::number(kDialogTextId));
  m_notice->setWordWrap(true);
  m_notice->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_notice->setGeometry(Units(7, 7, 285, 47));
  m_countdown = new QLabel(this);
  m_countdown->setObjectName(QString::number(kDialogCountdownId));
  m_countdown->setAlignment(Qt::AlignCenter);
  m_countdown->setGeometry(Units(86, 56, 128, 8));
  m_ok = new QPushButton("OK", this);
  m_ok->setObjectName("1");
  m_ok->setGeometry(Units(124, 69, 50, 14));
  ui::EnterPressesFocusedButton(this, m_ok);
  // accept() is overridden to hide only, so OK never closes or ends the countdown.
  connect(m_ok, &QPushButton::clicked, this, [this] { accept(); });
}

void CWarningDialog::SetTexts(const AdminTexts& texts, int kind) {
  // Only kind 2 selects reboot texts; every other value selects shutdown texts.
  if (kind == 2) {
    setWindowTitle(QString::fromStdString(texts.reboot_header.value_or(kDefaultRebootCaption)));
    m_notice->setText(QString::fromStdString(texts.reboot.value_or(kDefaultRebootText)));
  } else {
    setWindowTitle(
        QString::fromStdString(texts.shutdown_header.value_or(kDefaultShutdownCaption)));
    m_notice->setText(QString::fromStdString(texts.shutdown.value_or(kDefaultShutdownText)));
  }
}

void CWarningDialog::SetCountdown(const std::string& text) {
  m_countdown->setText(QString::fromStdString(text));
}

void CWarningDialog::ShowCentred() {
  // 1024 x 768 is used when there is no primary screen.
  QRect screen(0, 0, 1024, 768);
  if (QScreen* s = QGuiApplication::primaryScreen()) screen = s->geometry();
  int x = screen.x() + (screen.width() - width()) / 2;
  int y = screen.y() + (screen.height() - height()) / 2;
  // When the dialog is wider than the screen, std::max wins and it sits at the screen's left edge.
  x = std::max(screen.x(), std::min(x, screen.right() - width()));
  y = std::max(screen.y(), std::min(y, screen.bottom() - height()));
  move(x, y);
  show();
  raise();
  activateWindow();
}

}  // namespace kvt
