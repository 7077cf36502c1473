/*
 * Chooses the tray icon number and tooltip from the protection state and edition, and paints each
 * icon number as a set of shield pixmaps. The numbers StateIcon returns are the ones DrawIcon
 * accepts, and DrawShield paints each size.
 */
#include "status/status_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace korstat {

int StateIcon(bool protected_now, bool second_edition) {
  if (second_edition) return protected_now ? kIconProtectedSecond : kIconNotProtectedSecond;
  return protected_now ? kIconProtected : kIconNotProtected;
}

std::string StateTooltip(bool protected_now, bool second_edition) {
  const std::string product = second_edition ? "Korvane Guard(R)" : "Ravelin(R)";
  // The two texts differ in form: "Ravelin(R) is Enabled" when protected, "Ravelin(R) Disabled"
  // when not.
  return product + (protected_now ? " is Enabled" : " Disabled");
}

namespace {

QPixmap DrawShield(int size, QColor fill, QColor rim, bool closed) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Every coordinate is a fraction of the size, so one path serves all sizes: at 32 the top point
  // is (16, 1.92) and the bottom point is (16, 30.72).
  const qreal s = size;
  QPainterPath shield;
  shield.moveTo(s * 0.5, s * 0.06);
  shield.lineTo(s * 0.9, s * 0.2);
  shield.cubicTo(s * 0.9, s * 0.62, s * 0.72, s * 0.84, s * 0.5, s * 0.96);
  shield.cubicTo(s * 0.28, s * 0.84, s * 0.1, s * 0.62, s * 0.1, s * 0.2);
  shield.closeSubpath();
  // Pen widths scale too: at 32 the rim is 2 px and the white mark about 3.6 px.
  painter.setPen(QPen(rim, s / 16));
  painter.setBrush(fill);
  painter.drawPath(shield);
  painter.setPen(QPen(Qt::white, s / 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  if (closed) {
    QPainterPath check;
    check.moveTo(s * 0.3, s * 0.5);
    check.lineTo(s * 0.45, s * 0.66);
    check.lineTo(s * 0.72, s * 0.34);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(check);
  } else {
    painter.drawLine(QPointF(s * 0.34, s * 0.34), QPointF(s * 0.66, s * 0.66));
    painter.drawLine(QPointF(s * 0.66, s * 0.34), QPointF(s * 0.34, s * 0.66));
  }
  return pixmap;
}

}  // namespace

QIcon DrawIcon(int icon_id) {
  QColor fill, rim;
  bool closed = false;
  switch (icon_id) {
    case kIconNotProtected: fill = QColor(200, 40, 40); rim = QColor(90, 20, 20); break;
    case kIconProtected: fill = QColor(40, 160, 60); rim = QColor(20, 80, 30); closed = true; break;
    case kIconNotProtectedSecond: fill = QColor(150, 90, 160); rim = QColor(70, 40, 80); break;
    case kIconProtectedSecond: fill = QColor(40, 90, 190); rim = QColor(20, 40, 100); closed = true; break;
    default: return QIcon();
  }
  QIcon icon;
  // Each size is drawn on its own, so Qt can pick the pixmap nearest the size it needs.
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(DrawShield(size, fill, rim, closed));
  return icon;
}

}  // namespace korstat
