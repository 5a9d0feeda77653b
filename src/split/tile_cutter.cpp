#include "tile_cutter.h"

#include "jpeg_reader.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

namespace kestrova {

namespace {

inline constexpr int kMaxGridNumber = 32767;
// Enough rows to tell a photograph from a drawing, few enough to cost under a percent of a
// picture's writing time.
inline constexpr int kProbeRows = 32;

// A profile's 128-byte header names its data's colour space at 16 and its signature at 36.
bool DescribesRgb(const QByteArray& icc_profile) {
  return icc_profile.size() >= 128 && icc_profile.mid(16, 4) == "RGB " &&
         icc_profile.mid(36, 4) == "acsp";
}

}  // namespace

CellGridResult CellGridFor(int width, int height, int rows, int cols) {
  CellGridResult result;
  if (rows < 1 || rows > kMaxGridNumber || cols < 1 || cols > kMaxGridNumber) {
    result.error = QStringLiteral("The grid of %1 × %2 cells cannot be used.").arg(rows).arg(cols);
    return result;
  }
  result.grid = {rows, cols, width / cols, height / rows};
  if (result.grid.cell_width == 0 || result.grid.cell_height == 0) {
    result.error = QStringLiteral(
                       "The picture (%1 × %2 pixels) is smaller than the grid of %3 × %4 "
                       "cells.")
                       .arg(width)
                       .arg(height)
                       .arg(rows)
                       .arg(cols);
  }
  return result;
}

PngCompression ChooseCompression(const RgbView& strip) {
  const PngCompression photo = DefaultPngCompression();
  const PngCompression flat = FlatPictureCompression();
  const qsizetype photo_bytes = EncodePng(strip, photo).size();
  const qsizetype flat_bytes = EncodePng(strip, flat).size();
  return flat_bytes > 0 && flat_bytes < photo_bytes ? flat : photo;
}

CutResult CutJpegIntoPieces(const QString& jpeg_path, int rows, int cols,
                            const std::function<QString(long long index)>& piece_path_for_index,
                            const CutOptions& options) {
  CutResult result;
  JpegScanlineReader reader;
  if (!reader.OpenFile(jpeg_path)) {
    result.failure = QStringLiteral("The picture cannot be read: %1").arg(reader.error());
    return result;
  }
  result.picture_width = reader.width();
  result.picture_height = reader.height();
  const CellGridResult grid = CellGridFor(reader.width(), reader.height(), rows, cols);
  result.grid = grid.grid;
  if (!grid.ok()) {
    result.failure = grid.error;
    return result;
  }

  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(reader.width()) * 3;
  const std::size_t band_bytes = static_cast<std::size_t>(stride) * grid.grid.cell_height;
  std::unique_ptr<std::uint8_t[]> band(new (std::nothrow) std::uint8_t[band_bytes]);
  if (!band) {
    result.failure = QStringLiteral("There is not enough memory for a band of %1 bytes.")
                         .arg(static_cast<qulonglong>(band_bytes));
    return result;
  }

  // The picture's colour profile goes into every piece, so a colour-managed viewer shows the
  // pieces as it shows the picture. Only a profile for RGB data can describe RGB pieces (a grey
  // JPEG may carry a grey one).
  const QByteArray profile = DescribesRgb(reader.iccProfile()) ? reader.iccProfile() : QByteArray();
  std::optional<PngCompression> compression = options.compression;
  long long index = 0;
  for (int row = 0; row < grid.grid.rows; ++row) {
    if (!reader.ReadRows(band.get(), stride, grid.grid.cell_height)) {
      result.failure = QStringLiteral("The picture cannot be read: %1").arg(reader.error());
      return result;
    }
    if (!compression) {
      compression = ChooseCompression({band.get(), grid.grid.cols * grid.grid.cell_width,
                                       std::min(kProbeRows, grid.grid.cell_height), stride});
    }
    for (int col = 0; col < grid.grid.cols; ++col, ++index) {
      if (options.stop_requested && options.stop_requested()) {
        result.stopped = true;
        return result;
      }
      const RgbView cell{band.get() + static_cast<std::ptrdiff_t>(col) * grid.grid.cell_width * 3,
                         grid.grid.cell_width, grid.grid.cell_height, stride};
      const PngWriteResult written =
          WritePngFile(cell, piece_path_for_index(index), *compression, profile);
      if (written.ok) {
        ++result.written_count;
      } else {
        ++result.failed_count;
        if (result.piece_failures.size() < kMaxRecordedPieceFailures) {
          result.piece_failures.push_back({index, written.reason});
        }
      }
      if (options.after_piece) {
        options.after_piece(index, written.ok);
      }
    }
  }
  return result;
}

}  // namespace kestrova
