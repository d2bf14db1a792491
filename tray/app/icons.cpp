/*
 * Paints the tray and menu pictures in memory. Both kinds go through one helper that prepares a
 * transparent canvas, runs a paint callback on it and wraps the result as an icon. Nothing is
 * cached, so each call paints anew.
 */
#include "icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace orvadock {
namespace {

constexpr int kSize = 32;

QIcon draw(const std::function<void(QPainter&)>& paint) {
  QPixmap pixmap(kSize, kSize);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  paint(p);
  return QIcon(pixmap);
}

QIcon tray_picture(const QColor& fill) {
  return draw([&](QPainter& p) {
    p.setPen(QPen(Qt::black, 2));
    p.setBrush(fill);
    // The 2-pixel pen is centred on the outline: an ellipse from 2 to 30 paints from 1 to 31,
    // which keeps its edge inside the 32-pixel canvas.
    p.drawEllipse(2, 2, kSize - 4, kSize - 4);
    p.setPen(QPen(Qt::white, 4));
    p.drawLine(11, 8, 11, 24);  // a "K" for the server's name
    p.drawLine(12, 16, 22, 8);
    p.drawLine(12, 16, 22, 24);
  });
}

}  // namespace

QIcon running_icon() { return tray_picture(QColor(0x2e, 0x9e, 0x3e)); }
QIcon stopped_icon() { return tray_picture(QColor(0x8a, 0x8a, 0x8a)); }

QIcon menu_picture(int index) {
  return draw([&](QPainter& p) {
    switch (index) {
      case 0:  // a globe
        p.setPen(QPen(QColor(0x1f, 0x5f, 0xbf), 2));
        p.drawEllipse(4, 4, 24, 24);
        p.drawEllipse(11, 4, 10, 24);
        p.drawLine(4, 16, 28, 16);
        break;
      case 1: {  // a triangle: start
        QPainterPath path;
        path.moveTo(8, 5);
        path.lineTo(27, 16);
        path.lineTo(8, 27);
        path.closeSubpath();
        p.fillPath(path, QColor(0x2e, 0x9e, 0x3e));
        break;
      }
      case 2:  // a square: stop
        p.fillRect(7, 7, 18, 18, QColor(0xc0, 0x30, 0x30));
        break;
      // Index 3 lands here, and so does any index outside 0 to 2, so an icon is never empty.
      default:  // an "i": information
        p.setBrush(QColor(0x1f, 0x5f, 0xbf));
        // Without this the disc would get an outline in the painter's default pen.
        p.setPen(Qt::NoPen);
        p.drawEllipse(4, 4, 24, 24);
        p.fillRect(14, 13, 4, 11, Qt::white);
        p.fillRect(14, 8, 4, 3, Qt::white);
        break;
    }
  });
}

}  // namespace orvadock
