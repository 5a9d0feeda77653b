/*
 * Builds a file's grid preview, as text and a picture, from its thumbnail and the texts of the
 * Rows and Columns fields. It also turns that preview into tool-tip rich text. MakeGridPreview
 * stops at the first problem it finds: an unreadable file, an invalid field, or a grid finer than
 * the picture. In the last two cases it keeps the plain thumbnail. Otherwise it states the piece
 * size, the piece count and the edge left out, and draws the grid over the thumbnail.
 * GridPreviewToolTip embeds the image as a base64 PNG data URL and escapes each line of text.
 */
#include "grid_preview.h"

#include "split_inputs.h"
#include "tile_plan.h"
#include "words.h"

#include <QBuffer>
#include <QFileInfo>
#include <QPainter>

#include <optional>

namespace kestrova {

namespace {

// A small picture is drawn at least this large, so the grid and the left-out edge of a tiny
// picture can be seen.
constexpr int kSmallestShownSide = 120;

// Uses integer division: 5 columns across a 3-pixel width gives 3/5 == 0, so that line is added.
// Either line, or both, may appear before the closing statement.
QString FinerText(QSize picture, int rows, int cols) {
  QStringList lines;
  if (picture.width() / cols == 0) {
    lines << QStringLiteral(
                 "The grid is finer than the picture: %1 across %2 make pieces 0 "
                 "pixels wide.")
                 .arg(Counted(cols, "column", "columns"),
                      Counted(picture.width(), "pixel", "pixels"));
  }
  if (picture.height() / rows == 0) {
    lines << QStringLiteral(
                 "The grid is finer than the picture: %1 down %2 make pieces 0 pixels "
                 "high.")
                 .arg(Counted(rows, "row", "rows"), Counted(picture.height(), "pixel", "pixels"));
  }
  lines << QStringLiteral("This file gives no pieces.");
  return lines.join(u'\n');
}

// Adds a complaint to the shared list when GridCount rejects the text, and returns the parsed
// count or nothing.
std::optional<int> FieldCount(const QString& name, const QString& text, QStringList& complaints) {
  const std::optional<int> count = GridCount(text);
  if (!count) {
    complaints << QStringLiteral("%1 \"%2\" is not a number from 1 to %3.")
                      .arg(name, text.trimmed())
                      .arg(kMaxGridCount);
  }
  return count;
}

// The small picture at its shown size, the grid's lines over it and the left-out edge tinted.
QImage DrawGrid(const QImage& small, QSize picture, const CellGrid& grid) {
  // Enlarges only when both sides are under the minimum. A 40×20 copy becomes 120×60; a 200×30
  // copy is left as it is.
  QSize shown = small.size();
  if (shown.width() < kSmallestShownSide && shown.height() < kSmallestShownSide) {
    shown.scale(kSmallestShownSide, kSmallestShownSide, Qt::KeepAspectRatio);
  }
  // Fast (nearest-pixel) scaling keeps an enlarged tiny picture blocky, not blurred; the painter
  // then draws on a 32-bit RGB image.
  QImage image = small.scaled(shown, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                     .convertToFormat(QImage::Format_RGB32);
  // The scale maps picture pixels to shown pixels: a picture 1000 wide shown at 240 gives 0.24.
  const double x_scale = double(shown.width()) / picture.width();
  const double y_scale = double(shown.height()) / picture.height();
  // The grid's covered extent in shown pixels. For example, 3 columns of 333 pixels at 0.24 gives
  // 239.76, which rounds to 240.
  const int covered_right = qRound(grid.cols * grid.cell_width * x_scale);
  const int covered_bottom = qRound(grid.rows * grid.cell_height * y_scale);

  QPainter painter(&image);
  const QColor left_out(220, 0, 0, 150);
  // The right strip is tinted at full height, while the bottom strip stops at covered_right, so
  // the corner is tinted only once.
  painter.fillRect(QRect(covered_right, 0, shown.width() - covered_right, shown.height()),
                   left_out);
  painter.fillRect(QRect(0, covered_bottom, covered_right, shown.height() - covered_bottom),
                   left_out);
  painter.setPen(QPen(QColor(0, 90, 255), 1));
  // Lines closer than this would hide the picture; the outline of the grid still shows.
  constexpr double kClosestLines = 3.0;
  // If cells are narrower than 3 shown pixels, the inner lines are skipped and only the outline
  // below is drawn.
  if (grid.cell_width * x_scale >= kClosestLines) {
    for (int c = 1; c < grid.cols; ++c) {
      const int x = qRound(c * grid.cell_width * x_scale);
      // Lines end at covered_bottom - 1, so they stay out of the tinted bottom strip.
      painter.drawLine(x, 0, x, covered_bottom - 1);
    }
  }
  if (grid.cell_height * y_scale >= kClosestLines) {
    for (int r = 1; r < grid.rows; ++r) {
      const int y = qRound(r * grid.cell_height * y_scale);
      painter.drawLine(0, y, covered_right - 1, y);
    }
  }
  painter.setBrush(Qt::NoBrush);
  // The rectangle is shrunk by one pixel on the right and bottom so its outline stays inside the
  // covered area.
  painter.drawRect(QRect(0, 0, covered_right, covered_bottom).adjusted(0, 0, -1, -1));
  return image;
}

}  // namespace

GridPreview MakeGridPreview(const QString& path, const PictureThumbnail& thumbnail,
                            const QString& rows_text, const QString& cols_text) {
  const QString name = QFileInfo(path).fileName();
  GridPreview preview;
  // An unreadable file gives only the reason as text, with no image.
  if (!thumbnail.failure.isEmpty()) {
    // The reason reads as every program words it ("not a picture Kestrova can read").
    preview.text = QStringLiteral("%1: %2.").arg(name, thumbnail.failure);
    return preview;
  }
  const QSize picture = thumbnail.picture_size;
  QStringList lines{name + QStringLiteral(": ") + SizeText(picture.width(), picture.height())};
  QStringList complaints;
  const std::optional<int> rows = FieldCount(QStringLiteral("Rows"), rows_text, complaints);
  const std::optional<int> cols = FieldCount(QStringLiteral("Columns"), cols_text, complaints);
  // Both fields are parsed before this check, so both complaints are listed when both fields are
  // invalid.
  if (!rows || !cols) {
    lines << complaints;
    preview.text = lines.join(u'\n');
    preview.image = thumbnail.image;
    return preview;
  }
  // Fails when the grid is finer than the picture; FinerText then explains which direction.
  const CellGridResult cells = CellGridFor(picture.width(), picture.height(), *rows, *cols);
  if (!cells.ok()) {
    lines << FinerText(picture, *rows, *cols);
    preview.text = lines.join(u'\n');
    preview.image = thumbnail.image;
    return preview;
  }
  const CellGrid& grid = cells.grid;
  lines << QStringLiteral("Each piece: %1; %2 × %3 make %4.")
               .arg(SizeText(grid.cell_width, grid.cell_height), Counted(grid.rows, "row", "rows"),
                    Counted(grid.cols, "column", "columns"),
                    Counted(grid.CellCount(), "piece", "pieces"));
  // The leftover pixels on each edge: a 1000-pixel width in 3 columns of 333 leaves 1 pixel out on
  // the right.
  lines << LeftOutText(picture.width() - grid.cols * grid.cell_width,
                       picture.height() - grid.rows * grid.cell_height);
  // A null image means the picture was too large to read whole; the text still gives its sizes.
  if (thumbnail.image.isNull()) {
    lines << QStringLiteral("The picture is too large to draw here.");
  } else {
    preview.image = DrawGrid(thumbnail.image, picture, grid);
  }
  preview.text = lines.join(u'\n');
  return preview;
}

// The file name, then a reading notice on the next line, with a null image.
GridPreview PendingGridPreview(const QString& path) {
  return {QFileInfo(path).fileName() + QStringLiteral("\nReading the picture…"), {}};
}

QString GridPreviewToolTip(const GridPreview& preview) {
  QString html;
  if (!preview.image.isNull()) {
    QByteArray png;
    QBuffer buffer(&png);
    // The preview is encoded as PNG bytes in memory, ready for the base64 data URL below.
    buffer.open(QIODevice::WriteOnly);
    preview.image.save(&buffer, "PNG");
    html += QStringLiteral("<p><img src=\"data:image/png;base64,%1\"></p>")
                .arg(QString::fromLatin1(png.toBase64()));
  }
  QStringList lines;
  // Each line is escaped separately, so a file name holding "<" or "&" shows as text rather than
  // markup.
  for (const QString& line : preview.text.split(u'\n')) {
    lines << line.toHtmlEscaped();
  }
  // A paragraph that does not break its lines, so the tool tip keeps each statement whole.
  html += QStringLiteral("<p style=\"white-space:nowrap\">") + lines.join(QStringLiteral("<br>")) +
          QStringLiteral("</p>");
  return html;
}

}  // namespace kestrova
