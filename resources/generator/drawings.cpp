/*
 * Draws the shipped icon and pointers with QPainter vector paths. The application icon renders the
 * landscape once at the requested pixel size, then cuts it into a 3x3 grid of rounded, bordered
 * tiles; the bottom-right tile is drawn offset and shadowed but still shows its own part of the
 * landscape. The hand and drag pictures are fixed 32x32 drawings. Every result is converted from
 * premultiplied to plain ARGB32 at the end.
 */
#include "drawings.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace kestrova::assets {

namespace {

// The picture inside the icon, drawn into a 256x256 design space.
void DrawIconLandscape(QPainter& painter) {
  // The sky covers the whole design square, so no pixel of the unfilled landscape image is left
  // uninitialised.
  QLinearGradient sky(0, 0, 0, 256);
  sky.setColorAt(0.0, QColor(0x4f, 0xb3, 0xf0));
  sky.setColorAt(0.55, QColor(0xb9, 0xe4, 0xf7));
  sky.setColorAt(1.0, QColor(0xff, 0xe3, 0xb0));
  painter.fillRect(QRectF(0, 0, 256, 256), sky);

  // A glow fading from alpha 200 to 0 at radius 70 sits under a solid sun of radius 34. The hills
  // drawn afterwards cover whatever of the glow lies below their edges.
  QRadialGradient glow(QPointF(176, 82), 70);
  glow.setColorAt(0.0, QColor(255, 240, 170, 200));
  glow.setColorAt(1.0, QColor(255, 240, 170, 0));
  // NoPen stays set for both hills, so no shape here gets an outline.
  painter.setPen(Qt::NoPen);
  painter.setBrush(glow);
  painter.drawEllipse(QPointF(176, 82), 70, 70);
  painter.setBrush(QColor(0xff, 0xc2, 0x2e));
  painter.drawEllipse(QPointF(176, 82), 34, 34);

  QPainterPath far_hill;
  far_hill.moveTo(0, 170);
  far_hill.cubicTo(50, 120, 90, 118, 140, 160);
  far_hill.cubicTo(180, 130, 220, 120, 256, 150);
  far_hill.lineTo(256, 256);
  far_hill.lineTo(0, 256);
  far_hill.closeSubpath();
  painter.setBrush(QColor(0x5c, 0xb8, 0x8a));
  painter.drawPath(far_hill);

  QPainterPath near_hill;
  near_hill.moveTo(0, 210);
  near_hill.cubicTo(70, 170, 150, 180, 256, 215);
  near_hill.lineTo(256, 256);
  near_hill.lineTo(0, 256);
  near_hill.closeSubpath();
  QLinearGradient grass(0, 180, 0, 256);
  grass.setColorAt(0.0, QColor(0x3f, 0x9e, 0x4f));
  grass.setColorAt(1.0, QColor(0x2a, 0x7a, 0x3c));
  painter.setBrush(grass);
  painter.drawPath(near_hill);
}

}  // namespace

QImage DrawApplicationIcon(int size) {
  constexpr int kTiles = 3;
  // Scale maps the 256-unit design space to pixels: size 32 gives 0.125, and size 256 gives 1.
  const double scale = size / 256.0;
  // Gaps of at least one pixel so the grid reads at 32x32 too.
  const double gap = std::max(1.0 / scale, 7.0);
  // 1/scale is one pixel in design units. At size 32 that is 8, so the gap becomes 8 while the
  // margin stays 12 and the radius stays 10. From size 48 up (5.33 units per pixel) the fixed
  // values win.
  const double margin = std::max(1.0 / scale, 12.0);
  // Three tiles and two gaps fill what the margins leave. At size 256 that is (256 − 24 − 14) / 3
  // ≈ 72.7 units per tile.
  const double tile = (256.0 - 2 * margin - (kTiles - 1) * gap) / kTiles;
  const double radius = std::max(1.0 / scale, 10.0);

  // Rendered at the output's pixel size rather than in design units, so source rectangles into it
  // are design coordinates multiplied by scale.
  QImage landscape(size, size, QImage::Format_ARGB32_Premultiplied);
  {
    // The enclosing block ends this painter before the landscape is read as a source below.
    QPainter painter(&landscape);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale, scale);
    DrawIconLandscape(painter);
  }

  QImage icon(size, size, QImage::Format_ARGB32_Premultiplied);
  icon.fill(Qt::transparent);
  QPainter painter(&icon);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.scale(scale, scale);
  const QPointF lift(10, -10);  // the bottom-right tile sits up and to the right of its place
  for (int row = 0; row < kTiles; ++row) {
    for (int column = 0; column < kTiles; ++column) {
      const QRectF place(margin + column * (tile + gap), margin + row * (tile + gap), tile, tile);
      const bool lifted = row == kTiles - 1 && column == kTiles - 1;
      const QRectF where = lifted ? place.translated(lift) : place;
      QPainterPath shape;
      shape.addRoundedRect(where, radius, radius);
      if (lifted) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 40, 60, 70));
        // The shadow lies 4 units left of and 6 units below the lifted tile and is drawn first, so
        // the tile covers most of it.
        painter.drawRoundedRect(where.translated(-4, 6), radius, radius);
      }
      // save/restore scopes the clip to the picture, so the border drawn next is not clipped to
      // the tile and its outer half stays visible.
      painter.save();
      painter.setClipPath(shape);
      // The tile shows the part of the landscape that belongs to its place, wherever it sits.
      painter.drawImage(where, landscape,
                        QRectF(place.x() * scale, place.y() * scale, tile * scale, tile * scale));
      painter.restore();
      painter.setBrush(Qt::NoBrush);
      // The lifted tile's border is nearly opaque (alpha 230) against 120 for the others, and the
      // pen width never falls below one pixel.
      painter.setPen(QPen(QColor(255, 255, 255, lifted ? 230 : 120), std::max(1.0 / scale, 3.0)));
      painter.drawRoundedRect(where, radius, radius);
    }
  }
  painter.end();
  // Painting happens in premultiplied form; callers get straight alpha.
  return icon.convertToFormat(QImage::Format_ARGB32);
}

IconPicture DrawHandCursor() {
  QPainterPath hand;
  hand.setFillRule(Qt::WindingFill);
  // Edges at half-pixel positions put one-pixel strokes on pixel centres, which keeps the outline
  // crisp.
  hand.addRoundedRect(QRectF(9.5, 0.5, 5, 18), 2.5, 2.5);  // index finger
  hand.addRoundedRect(QRectF(14.5, 9.5, 4, 10), 2, 2);     // middle finger
  hand.addRoundedRect(QRectF(18.5, 10.5, 4, 10), 2, 2);    // ring finger
  hand.addRoundedRect(QRectF(22.5, 12.5, 4, 9), 2, 2);     // little finger
  hand.addRoundedRect(QRectF(9.5, 15.5, 17, 14), 4, 4);    // palm
  QPainterPath thumb;
  thumb.moveTo(10, 17);
  thumb.lineTo(6.5, 13.5);
  thumb.cubicTo(4.5, 11.8, 2, 14, 3.5, 16);
  thumb.lineTo(10, 25);
  thumb.closeSubpath();
  // Uniting with the thumb and simplifying leaves a single outline. The black pen then strokes
  // only the hand's edge, not the seams where fingers overlap the palm.
  hand = hand.united(thumb).simplified();

  QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::black, 1.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::white);
  painter.drawPath(hand);
  // Short creases between the folded fingers.
  painter.drawLine(QPointF(14.5, 15), QPointF(14.5, 18));
  painter.drawLine(QPointF(18.5, 15), QPointF(18.5, 18));
  painter.drawLine(QPointF(22.5, 15), QPointF(22.5, 18));
  painter.end();
  // The index finger spans x 9.5 to 14.5 from y 0.5, so the hot spot (12, 1) is the middle of its
  // tip.
  return {image.convertToFormat(QImage::Format_ARGB32), QPoint(12, 1)};
}

// One closed polygon: an arrowhead up to (16, 1.5), a shaft from x 12.5 to 19.5, and an arrowhead
// down to (16, 30.5).
QImage DrawDragIcon() {
  QPainterPath arrows;
  arrows.moveTo(16, 1.5);
  arrows.lineTo(26, 11.5);
  arrows.lineTo(19.5, 11.5);
  arrows.lineTo(19.5, 20.5);
  arrows.lineTo(26, 20.5);
  arrows.lineTo(16, 30.5);
  arrows.lineTo(6, 20.5);
  arrows.lineTo(12.5, 20.5);
  arrows.lineTo(12.5, 11.5);
  arrows.lineTo(6, 11.5);
  arrows.closeSubpath();

  QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // Miter joins keep the arrow tips and shaft corners sharp instead of rounding them.
  painter.setPen(QPen(QColor(0x10, 0x2a, 0x4c), 1.0, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
  QLinearGradient fill(0, 0, 32, 0);
  fill.setColorAt(0.0, QColor(0x4d, 0x9b, 0xf5));
  fill.setColorAt(1.0, QColor(0x1f, 0x62, 0xc8));
  painter.setBrush(fill);
  painter.drawPath(arrows);
  // Grip lines in the middle say "this row can be moved".
  painter.setPen(QPen(QColor(255, 255, 255, 220), 1.0));
  // The grip lines run from x 13.5 to 18.5, inside the shaft's 12.5 to 19.5.
  for (double y : {14.5, 16.5, 18.5})
    painter.drawLine(QPointF(13.5, y), QPointF(18.5, y));
  painter.end();
  return image.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace kestrova::assets
