/*
 * Draws the sample pictures procedurally. The lake, panorama and ripples are computed per pixel in
 * double-precision colour on a 0 to 255 scale, clamped only when stored, with painted shapes added
 * afterwards. The chart and logo are painted entirely with QPainter. All noise uses fixed seeds,
 * so every run produces the same pixels.
 */
#include "samples.h"

#include "noise.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestrova::assets {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Channels are on a 0 to 255 scale and may leave that range mid-computation; only ToPixel clamps
// them.
struct Rgb {
  double r, g, b;
};

// t = 0 gives a and t = 1 gives b. t is not clamped, so a value outside [0, 1], such as
// cloud_density − 0.4 in the lake, extrapolates past the two colours.
Rgb Mix(const Rgb& a, const Rgb& b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Rgb Scale(const Rgb& c, double f) {
  return {c.r * f, c.g * f, c.b * f};
}

// Splits 0xRRGGBB into its three channels.
Rgb FromHex(unsigned hex) {
  return {double((hex >> 16) & 0xFF), double((hex >> 8) & 0xFF), double(hex & 0xFF)};
}

QRgb ToPixel(const Rgb& c) {
  // Adds 0.5 and truncates, rounding to nearest: 127.6 becomes 128. Values below 0 become 0, and
  // values above 255 become 255.
  auto clamp = [](double v) { return static_cast<int>(std::clamp(v + 0.5, 0.0, 255.0)); };
  return qRgb(clamp(c.r), clamp(c.g), clamp(c.b));
}

Rgb FromPixel(QRgb p) {
  return {double(qRed(p)), double(qGreen(p)), double(qBlue(p))};
}

// Gives 0 at or below edge0, 1 at or above edge1, and an eased curve between; edge0 and edge1 must
// differ.
double SmoothStep(double edge0, double edge1, double x) {
  const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// A colour ramp through evenly spaced stops.
Rgb Ramp(const std::vector<Rgb>& stops, double t) {
  // With 5 stops, t = 0.6 scales to 2.4 and mixes stops 2 and 3 at 0.4. t = 1 scales to 4, clamps
  // to index 3 and mixes fully to the last stop. At least two stops are needed.
  t = std::clamp(t, 0.0, 1.0) * (stops.size() - 1);
  const size_t index = std::min(static_cast<size_t>(t), stops.size() - 2);
  return Mix(stops[index], stops[index + 1], t - index);
}

QFont SansBold(int pixel_size) {
  QFont font(QStringLiteral("Liberation Sans"));
  font.setBold(true);
  font.setPixelSize(pixel_size);
  return font;
}

// The trunk runs from 0.14·height above base to 0.02·height below it. The tiers' bottoms sit at
// 0.1, 0.35 and 0.6 of height, with apexes 0.5, 0.45 and 0.4 higher, so the top tier ends exactly
// at base − height. The pen is left at NoPen.
void DrawConifer(QPainter& painter, QPointF base, double height, const QColor& colour) {
  const double width = height * 0.42;
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x3b, 0x2a, 0x1e));
  painter.drawRect(
      QRectF(base.x() - width * 0.06, base.y() - height * 0.14, width * 0.12, height * 0.16));
  painter.setBrush(colour);
  // Three stacked tiers, each a little narrower.
  for (int tier = 0; tier < 3; ++tier) {
    const double bottom = base.y() - height * (0.1 + tier * 0.25);
    const double half = width * (0.5 - tier * 0.12);
    QPainterPath path;
    path.moveTo(base.x() - half, bottom);
    path.lineTo(base.x() + half, bottom);
    path.lineTo(base.x(), bottom - height * (0.5 - tier * 0.05));
    path.closeSubpath();
    painter.drawPath(path);
  }
}

}  // namespace

// 6x4 cells of 200 pixels give 1200x800, numbered 1 to 24 row by row.
QImage DrawTestChart() {
  constexpr int kColumns = 6;
  constexpr int kRows = 4;
  constexpr int kCell = 200;
  QImage image(kColumns * kCell, kRows * kCell, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const int number = row * kColumns + column + 1;
      const QRect cell(column * kCell, row * kCell, kCell, kCell);
      // Integer hue steps of 15 degrees; cell 13 gets 12 · 360 / 24 = 180.
      const int hue = (number - 1) * 360 / (kColumns * kRows);
      painter.fillRect(cell, QColor::fromHsv(hue, 70, 250));
      painter.setPen(QPen(QColor::fromHsv(hue, 160, 150), 4));
      painter.setBrush(Qt::NoBrush);
      // A 2-pixel inset keeps the whole 4-pixel pen inside its own cell.
      painter.drawRect(QRectF(cell).adjusted(2, 2, -2, -2));
      // A filled corner mark shows which way up each piece is.
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor::fromHsv(hue, 160, 150));
      QPainterPath corner;
      corner.moveTo(cell.left() + 4, cell.top() + 4);
      corner.lineTo(cell.left() + 34, cell.top() + 4);
      corner.lineTo(cell.left() + 4, cell.top() + 34);
      corner.closeSubpath();
      painter.drawPath(corner);

      painter.setPen(QColor::fromHsv(hue, 200, 90));
      painter.setFont(SansBold(100));
      // The large number is raised 12 pixels, and the label sits 16 pixels above the cell's bottom
      // edge.
      painter.drawText(cell.adjusted(0, -12, 0, -12), Qt::AlignCenter, QString::number(number));
      painter.setFont(SansBold(17));
      painter.drawText(cell.adjusted(0, 0, 0, -16), Qt::AlignHCenter | Qt::AlignBottom,
                       QStringLiteral("row %1 \u00b7 column %2").arg(row + 1).arg(column + 1));
    }
  }
  painter.end();
  return image;
}

// 1600x1000 with the water line at row 640.
QImage DrawMountainLake() {
  constexpr int kWidth = 1600;
  constexpr int kHeight = 1000;
  constexpr double kWaterLine = 640;
  const Rgb sky_top = FromHex(0x3a6fb5);
  const Rgb sky_middle = FromHex(0x8ec0e8);
  const Rgb sky_horizon = FromHex(0xf6dcbc);
  const QPointF sun(1120, 300);

  struct Layer {
    double base, amplitude, scale;
    Rgb colour;
    std::uint32_t seed;
  };
  // Listed back to front. In the pixel loop a later layer overwrites an earlier one, so the
  // nearest hill wins.
  const Layer layers[] = {
      {500, 300, 420, FromHex(0x8296ba), 11},
      {585, 190, 260, FromHex(0x4f6f80), 23},
      {kWaterLine, 90, 150, FromHex(0x2f5a40), 37},
  };
  std::vector<std::vector<double>> ridges;
  for (const Layer& layer : layers) {
    std::vector<double> ridge(kWidth);
    for (int x = 0; x < kWidth; ++x) {
      // A ridge's top lies in (base − amplitude, base] because Fractal is in [0, 1); the first
      // layer's tops fall between 200 and 500. Passing the seed as the y coordinate walks each
      // layer along its own row of noise.
      ridge[x] = layer.base - layer.amplitude * Fractal(x / layer.scale, layer.seed, 6, layer.seed);
    }
    ridges.push_back(std::move(ridge));
  }

  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  // Everything above the water line first; the lake mirrors it.
  for (int y = 0; y < static_cast<int>(kWaterLine); ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    const double v = y / kWaterLine;
    const Rgb sky =
        v < 0.5 ? Mix(sky_top, sky_middle, v / 0.5) : Mix(sky_middle, sky_horizon, (v - 0.5) / 0.5);
    for (int x = 0; x < kWidth; ++x) {
      const double distance = std::hypot(x - sun.x(), y - sun.y());
      Rgb colour = Mix(sky, FromHex(0xfff0c8), 0.55 * std::exp(-distance / 150));
      if (distance < 46)
        colour = Mix(FromHex(0xfff7e0), colour, SmoothStep(44, 46, distance));
      const double cloud_density = Fractal(x / 300.0, y / 80.0, 5, 5);
      // The clouds' weight fades to nothing between rows 150 and 330, so none appear lower down.
      const double cloud = SmoothStep(0.52, 0.72, cloud_density) * (1 - SmoothStep(150, 330, y));
      colour = Mix(colour, Mix(FromHex(0xffffff), FromHex(0xc9d3e3), cloud_density - 0.4), cloud);

      for (size_t i = 0; i < std::size(layers); ++i) {
        const double top = ridges[i][x];
        if (y < top)
          continue;
        const Layer& layer = layers[i];
        const double texture = Fractal(x / 35.0, y / 35.0, 4, layer.seed + 7);
        Rgb rock = Scale(layer.colour, 0.8 + 0.4 * texture);
        // Only the farthest layer gets snow, above a row between 300 and 360 that varies with the
        // rock texture.
        if (i == 0 && y < 300 + 60 * texture)
          rock = Mix(rock, FromHex(0xf4f6fb), 0.8);
        // Mist is 0 at the ridge top and rises to 0.45 at 20 rows below the layer's base.
        const double mist = SmoothStep(top, layer.base + 20, y) * 0.45;
        colour = Mix(rock, sky_horizon, mist);
      }
      line[x] = ToPixel(colour);
    }
  }
  for (int y = static_cast<int>(kWaterLine); y < kHeight; ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    // depth is 0 at the water line and nearly 1 on the last row.
    const double depth = (y - kWaterLine) / (kHeight - kWaterLine);
    // Row y mirrors row 2·640 − y: row 640 is clamped to 639 and row 999 reads row 281, so the
    // lake shows rows 281 to 639 flipped.
    const int mirrored =
        std::clamp(static_cast<int>(2 * kWaterLine - y), 0, static_cast<int>(kWaterLine) - 1);
    const QRgb* source = reinterpret_cast<const QRgb*>(image.constScanLine(mirrored));
    for (int x = 0; x < kWidth; ++x) {
      const double wave = std::sin(y * 0.8 + 6 * ValueNoise(x / 60.0, y / 6.0, 91));
      // Ripples shift the source pixel sideways by up to 2 pixels at the water line and up to 12
      // at the bottom, clamped to the image.
      const int from = std::clamp(static_cast<int>(x + wave * (2 + 10 * depth)), 0, kWidth - 1);
      Rgb colour = Scale(FromPixel(source[from]), 0.82);
      colour = Mix(colour, FromHex(0x23475f), 0.15 + 0.55 * depth);
      // The sun's glitter on the water.
      const double glitter = std::exp(-std::abs(x - sun.x()) / (30 + 60 * depth)) *
                             SmoothStep(0.6, 0.9, ValueNoise(x / 9.0, y / 2.0, 17));
      colour = Mix(colour, FromHex(0xfff3d6), 0.7 * glitter);
      line[x] = ToPixel(colour);
    }
  }

  // The grassy shore at the bottom left, with its trees.
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shore_line;
  // One point every 20 pixels, 81 in all. At x = 0 the edge sits near row 650 to 680, and at the
  // right it sinks to about 980 to 1010, at or below the bottom.
  for (int x = 0; x <= kWidth; x += 20) {
    const double t = x / double(kWidth);
    const QPointF point(x,
                        1000 - std::pow(1 - t, 1.6) * 330 + 30 * Fractal(x / 200.0, 3, 4, 61) - 20);
    if (x == 0) {
      shore_line.moveTo(point);
    } else {
      shore_line.lineTo(point);
    }
  }
  QPainterPath shore = shore_line;
  shore.lineTo(kWidth, kHeight);
  shore.lineTo(0, kHeight);
  shore.closeSubpath();
  QLinearGradient grass(0, 680, 0, 1000);
  grass.setColorAt(0.0, QColor(0x6d, 0xa8, 0x4a));
  grass.setColorAt(1.0, QColor(0x3d, 0x73, 0x2e));
  painter.setPen(Qt::NoPen);
  painter.setBrush(grass);
  painter.drawPath(shore);
  // The sand stroke follows only the shore line, not the edges that close the grass shape.
  painter.setPen(QPen(QColor(0xd8, 0xc9, 0x9a), 6));  // a strip of sand at the water's edge
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(shore_line);
  struct Tree {
    double x, y, height;
  };
  const Tree trees[] = {{90, 760, 260},  {190, 790, 220}, {290, 830, 180}, {40, 900, 300},
                        {380, 870, 150}, {470, 905, 120}, {150, 960, 200}, {560, 940, 95},
                        {640, 965, 80},  {700, 985, 60}};
  for (const Tree& tree : trees) {
    // shade comes from hashing the tree's x, a fixed value from 0 to 29 that varies the green of
    // each tree.
    const int shade = static_cast<int>(HashCell(static_cast<int>(tree.x), 0, 3) % 30);
    DrawConifer(painter, QPointF(tree.x, tree.y), tree.height,
                QColor(0x1f + shade / 2, 0x4d + shade, 0x2c + shade / 3));
  }
  painter.end();
  return image;
}

// Three discs of radius 170 on an 800x800 transparent canvas, with a blurred shadow beneath and a
// hole cleared through the middle.
QImage DrawTransparentLogo() {
  constexpr int kSize = 800;
  QPainterPath rings;
  const QPointF centres[] = {{400, 250}, {310, 405}, {490, 405}};
  for (const QPointF& centre : centres)
    rings.addEllipse(centre, 170, 170);

  // The soft shadow: the outline drawn small and scaled up smoothly.
  QImage shadow(kSize / 8, kSize / 8, QImage::Format_ARGB32_Premultiplied);
  // The shadow is drawn at 1/8 size (100x100), offset by (14, 22), then scaled up smoothly through
  // 200 to 800. The coarse pixels spread into a soft blur.
  shadow.fill(Qt::transparent);
  {
    QPainter painter(&shadow);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(1 / 8.0, 1 / 8.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 110));
    painter.drawPath(rings.simplified().translated(14, 22));
  }
  shadow = shadow.scaled(kSize / 4, kSize / 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
               .scaled(kSize, kSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

  QImage image(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.drawImage(0, 0, shadow);
  // Alpha 175 keeps the rings translucent, so their overlaps blend colours.
  const QColor colours[] = {QColor(0xff, 0x6b, 0x5a, 175), QColor(0x1f, 0xb5, 0xa6, 175),
                            QColor(0xff, 0xc1, 0x2e, 175)};
  for (int i = 0; i < 3; ++i) {
    // Each gradient is centred 50 to the left of and 60 above its ring's centre, which puts the
    // lightest part at the top left.
    QRadialGradient fill(centres[i] - QPointF(50, 60), 230);
    fill.setColorAt(0.0, colours[i].lighter(130));
    fill.setColorAt(1.0, colours[i]);
    painter.setPen(QPen(colours[i].darker(140), 6));
    painter.setBrush(fill);
    painter.drawEllipse(centres[i], 170, 170);
  }
  // A hole in the middle lets the background show through the logo.
  painter.setCompositionMode(QPainter::CompositionMode_Clear);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QPointF(400, 355), 38, 38);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setPen(QPen(QColor(0x24, 0x3b, 0x55), 5));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(QPointF(400, 355), 40, 40);

  painter.setFont(SansBold(84));
  painter.setPen(QColor(0x24, 0x3b, 0x55));
  painter.drawText(QRect(0, 640, kSize, 120), Qt::AlignCenter, QStringLiteral("KESTROVA"));
  painter.end();
  // Painting happens in premultiplied form; the result has straight alpha.
  return image.convertToFormat(QImage::Format_ARGB32);
}

// 4800x3200 with seven ridge layers from far to near.
QImage DrawLargePanorama() {
  constexpr int kWidth = 4800;
  constexpr int kHeight = 3200;
  constexpr double kHorizon = 1750;
  const std::vector<Rgb> sky = {FromHex(0x1b1d4a), FromHex(0x4a2a6b), FromHex(0xa8406d),
                                FromHex(0xf0813f), FromHex(0xffcf7a)};
  const QPointF sun(2950, 1560);
  constexpr int kLayers = 7;

  std::vector<std::vector<double>> ridges(kLayers, std::vector<double>(kWidth));
  std::vector<double> bases(kLayers);
  std::vector<Rgb> colours(kLayers);
  for (int i = 0; i < kLayers; ++i) {
    // nearness runs from 0 to 1. For layer 3 (nearness 0.5) the base is 2425, the amplitude 670
    // and the noise scale 725, so nearer layers sit lower, rise higher and vary faster.
    const double nearness = i / double(kLayers - 1);
    bases[i] = 1750 + nearness * 1350;
    const double amplitude = 420 + nearness * 500;
    const double scale = 900 - nearness * 350;
    // The 0.7 power moves the colour toward the dark end faster for the first few layers.
    colours[i] = Mix(FromHex(0xc0668a), FromHex(0x1a0f24), std::pow(nearness, 0.7));
    for (int x = 0; x < kWidth; ++x) {
      ridges[i][x] =
          bases[i] - amplitude * Fractal(x / scale, i * 7.3, 8, 1000 + static_cast<unsigned>(i));
    }
  }

  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  for (int y = 0; y < kHeight; ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    // Rows below the horizon give a t above 1, which Ramp clamps to the last, brightest stop.
    const Rgb sky_row = Ramp(sky, y / kHorizon);
    for (int x = 0; x < kWidth; ++x) {
      const double distance = std::hypot(x - sun.x(), y - sun.y());
      Rgb colour = Mix(sky_row, FromHex(0xffe2a0), 0.6 * std::exp(-distance / 500));
      // A solid sun disc inside radius 224, with a 6-pixel eased edge out to 230.
      if (distance < 230)
        colour = Mix(FromHex(0xfff4d2), colour, SmoothStep(224, 230, distance));
      for (int i = 0; i < kLayers; ++i) {
        const double top = ridges[i][x];
        if (y < top)
          continue;
        // A bright rim where the sun catches the ridge, then the layer's own colour, then mist
        // gathering in the valley below it.
        const double below = y - top;
        // At the ridge top the rock is 35% toward orange, reaching the layer's own colour 14 rows
        // lower.
        Rgb rock =
            Mix(Mix(colours[i], FromHex(0xffb070), 0.35), colours[i], SmoothStep(0, 14, below));
        // The mist weight falls from 0.55 for the farthest layer to 0.19 for the nearest.
        const double mist = SmoothStep(top + 60, bases[i] + 120, y) * (0.55 - 0.06 * i);
        // The mist colour is taken from the ramp at 0.8 + 0.05·i; from layer 4 on, that is 1 or
        // more and clamps to the last stop.
        colour = Mix(rock, Ramp(sky, 0.8 + 0.05 * i), std::max(mist, 0.0));
      }
      line[x] = ToPixel(colour);
    }
  }

  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // Stars in the dark top of the sky.
  for (int i = 0; i < 400; ++i) {
    // Rows 1 to 4 of the hash give each star index four independent values. Squaring the y value
    // packs stars toward the top, within the first 900 rows.
    const double x = CellValue(i, 1, 77) * kWidth;
    const double y = std::pow(CellValue(i, 2, 77), 2.0) * 900;
    const int alpha = 90 + static_cast<int>(CellValue(i, 3, 77) * 160);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 250, 235, alpha));
    const double radius = 1.2 + 2.5 * CellValue(i, 4, 77);
    painter.drawEllipse(QPointF(x, y), radius, radius);
  }
  // A flock of birds crossing the sun.
  painter.setPen(QPen(QColor(0x1a, 0x10, 0x22), 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  for (int i = 0; i < 14; ++i) {
    // Each bird is 70 pixels right of and 18 pixels above the last, plus hashed jitter. Two
    // quadratic curves form its wings.
    const double x = 2500 + i * 70 + 160 * CellValue(i, 5, 3);
    const double y = 1500 + 260 * CellValue(i, 6, 3) - i * 18;
    const double span = 26 + 22 * CellValue(i, 7, 3);
    QPainterPath bird;
    bird.moveTo(x - span, y - span * 0.35);
    bird.quadTo(x - span * 0.45, y - span * 0.55, x, y);
    bird.quadTo(x + span * 0.45, y - span * 0.55, x + span, y - span * 0.35);
    painter.drawPath(bird);
  }
  painter.end();
  return image;
}

// A 16-bit grey picture with odd dimensions, 1001x751.
QImage DrawGreyRipples() {
  constexpr int kWidth = 1001;
  constexpr int kHeight = 751;
  QImage image(kWidth, kHeight, QImage::Format_Grayscale16);
  for (int y = 0; y < kHeight; ++y) {
    quint16* line = reinterpret_cast<quint16*>(image.scanLine(y));
    for (int x = 0; x < kWidth; ++x) {
      const double first = std::hypot(x - 330.0, y - 260.0);
      const double second = std::hypot(x - 700.0, y - 480.0);
      // The vignette is 1 at (500, 375) and 0.5 at distance 625, which is exactly the top-left
      // corner, since hypot(500, 375) = 625.
      const double vignette = 1 - 0.5 * std::pow(std::hypot(x - 500.0, y - 375.0) / 625.0, 2);
      // Ripple wavelengths are 2π·14 ≈ 88 and 2π·19 ≈ 119 pixels. Before the vignette the value
      // stays within 0.06 to 0.94.
      const double value =
          (0.5 + 0.22 * std::sin(first / 14.0) + 0.22 * std::cos(second / 19.0 + kPi / 3)) *
          vignette;
      // Maps [0, 1] onto 0 to 65535, rounding to nearest.
      line[x] = static_cast<quint16>(std::clamp(value, 0.0, 1.0) * 65535 + 0.5);
    }
  }
  return image;
}

}  // namespace kestrova::assets
