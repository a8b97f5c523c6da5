#include "foundation/app/program_icon.h"

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    qreal s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x5f, 0x8f));
    p.drawRoundedRect(QRectF(0, 0, s, s), s / 6, s / 6);
    // An envelope on a wave: mail over the tide.
    QRectF env(s * 0.16, s * 0.24, s * 0.68, s * 0.44);
    p.setBrush(Qt::white);
    p.drawRect(env);
    p.setPen(QPen(QColor(0x1f, 0x5f, 0x8f), std::max<qreal>(1.0, s / 24)));
    p.drawLine(env.topLeft(), QPointF(env.center().x(), env.top() + env.height() * 0.55));
    p.drawLine(env.topRight(), QPointF(env.center().x(), env.top() + env.height() * 0.55));
    QPainterPath wave;
    wave.moveTo(s * 0.12, s * 0.82);
    wave.cubicTo(s * 0.3, s * 0.72, s * 0.45, s * 0.92, s * 0.62, s * 0.82);
    wave.cubicTo(s * 0.72, s * 0.76, s * 0.8, s * 0.78, s * 0.88, s * 0.82);
    p.setPen(QPen(QColor(0x9f, 0xd8, 0xf0), std::max<qreal>(1.0, s / 16)));
    p.setBrush(Qt::NoBrush);
    p.drawPath(wave);
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}
