/*
 * Puts the status program's icon in the notification area and builds its popup menu from the tray
 * menu rules each time the menu opens. SetFlags and LoadMenuTexts must come first: they supply the
 * edition, the protection state and the Windows-1252 item texts, which are shown as UTF-8.
 * RebuildMenu and RunDefaultCommand both ask the driver for the boot state through UpdateNextBoot
 * and share next_boot_unprotected_, so a double-click picks the same default the menu would bold.
 * Commands from either path go to run_command_.
 */
#include "status/tray_icon.h"

#include <cstdio>

#include "common/command_record.h"
#include "platform/win32/windows_1252.h"
#include "status/status_icons.h"
#include "status/status_texts.h"

namespace korstat {

CTrayIcon::CTrayIcon(StatusProgram& program, std::function<void(int)> run_command)
    : program_(program), run_command_(std::move(run_command)) {
  // Connected once, here, so the menu is rebuilt and the boot state asked every time the menu is
  // about to show.
  connect(&menu_, &QMenu::aboutToShow, this, [this] { RebuildMenu(); });
}

CTrayIcon::~CTrayIcon() {
  if (tray_) tray_->hide();
}

void CTrayIcon::SetFlags(bool second_edition, bool protected_now) {
  second_edition_ = second_edition;
  protected_now_ = protected_now;
}

void CTrayIcon::LoadMenuTexts() {
  kor::ConsumerTexts menu(program_.table, kMenuTexts);
  kor::ConsumerTexts global(program_.table, GlobalTexts());
  texts_ = {{kCommandEnable, menu.Get("MENUENABLE:")},
            {kCommandDisable, menu.Get("MENUDISABLE:")},
            {kCommandChangePassword, menu.Get("MENUCHANGE:")},
            {kCommandAbout, menu.Get("MENUABOUT:")},
            {kCommandVersions, menu.Get("MENUVERSIONS:")},
            {kCommandConfigure, global.Get("CONFIGUREMENU:")}};
}

// Linear search over the six loaded texts; before LoadMenuTexts every item gets an empty text.
std::string CTrayIcon::MenuText(int command) const {
  for (const auto& [id, text] : texts_) {
    if (id == command) return text;
  }
  return "";
}

void CTrayIcon::SetIcon(int icon_id, const std::string& tooltip) {
  if (icon_id == kNoIcon) {
    // Hiding an icon that is not shown does nothing and writes no trace line.
    if (icon_ == kNoIcon) return;
    icon_ = kNoIcon;
    tooltip_.clear();
    if (tray_) tray_->hide();
    if (program_.trace) program_.trace->Line("icon hidden");
    return;
  }
  // An empty tooltip keeps the previous one; a longer one is cut to 63 bytes, so 80 characters
  // become 63.
  if (!tooltip.empty()) tooltip_ = tooltip.substr(0, kMaxTooltipBytes);
  icon_ = icon_id;
  // Created with the first shown icon; the menu and the activation signal are attached only then,
  // once.
  if (!tray_) {
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setContextMenu(&menu_);
    connect(tray_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { OnActivated(reason); });
  }
  tray_->setIcon(DrawIcon(icon_id));
  tray_->setToolTip(QString::fromStdString(win32::Windows1252ToUtf8(tooltip_)));
  // Static, so the warning appears at most once in the process, even with several tray icons.
  static bool told_no_tray = false;  // once per process
  if (!told_no_tray && !QSystemTrayIcon::isSystemTrayAvailable()) {
    told_no_tray = true;
    std::fprintf(stderr,
                 "korstat: this desktop has no notification area; the icon is kept for when one "
                 "appears\n");
  }
  tray_->show();
  if (program_.trace) {
    program_.trace->Line("icon " + std::to_string(icon_id) + " " +
                         Quoted(win32::Windows1252ToUtf8(tooltip_)));
  }
}

void CTrayIcon::UpdateNextBoot() {
  const std::optional<bool> answer =
      NextBootUnprotected(program_.driver->Send(kor::KOR_CMD_GET_BOOT_STATE));
  if (answer) next_boot_unprotected_ = *answer;
}

std::vector<int> CTrayIcon::RebuildMenu() {
  UpdateNextBoot();
  const std::vector<int> items =
      TrayMenuItems({next_boot_unprotected_, protected_now_, second_edition_});
  const int default_command = DefaultCommand(items);
  menu_.clear();
  for (int command : items) {
    if (command == kSeparator) {
      menu_.addSeparator();
      continue;
    }
    QAction* action = menu_.addAction(QString::fromStdString(
        win32::Windows1252ToUtf8(MenuText(command))));
    action->setData(command);
    connect(action, &QAction::triggered, this, [this, command] {
      // Run after the menu has closed, outside its own loop.
      QMetaObject::invokeMethod(this, [this, command] { run_command_(command); },
                                Qt::QueuedConnection);
    });
    if (command == default_command) {
      QFont bold = action->font();
      bold.setBold(true);
      action->setFont(bold);
      menu_.setDefaultAction(action);
    }
  }
  return items;
}

void CTrayIcon::RunDefaultCommand() {
  UpdateNextBoot();
  const int command =
      DefaultCommand(TrayMenuItems({next_boot_unprotected_, protected_now_, second_edition_}));
  // A list of separators only yields kSeparator, and then nothing runs.
  if (command != kSeparator) run_command_(command);
}

void CTrayIcon::OnActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::DoubleClick) RunDefaultCommand();
}

}  // namespace korstat
