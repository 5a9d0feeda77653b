#include "piece_stream.h"

#include "pixel_prep.h"

#include <cstring>

namespace kestrova {

PieceStream::PieceStream(const PlannedTile& tile, const std::string& file, TileSink& sink,
                         const PixelLayout& layout, const PngExtras& extras,
                         const PieceEncoding& encoding, const std::vector<std::uint8_t>& background)
    : tile_(tile),
      file_(file),
      sink_(sink),
      pixel_bytes_(static_cast<std::size_t>(layout.BytesPerPixel())),
      background_(background) {
  if (encoding.format == PieceFormat::kJpeg) {
    jpeg_ = std::make_unique<JpegPieceWriter>(tile.width, tile.height, layout, extras, encoding);
  } else {
    const PngPixels format{nullptr, tile.width,         tile.height,
                           0,       layout.colour_type, layout.bit_depth};
    stored_.file = sink_.Begin(file_);
    png_ = std::make_unique<PngFileWriter>(
        [this](const std::uint8_t* data, std::size_t size) {
          stored_.failure = stored_.file->Append(data, size);
          return !stored_.failure;
        },
        format, encoding.compression, extras);
  }
  if (tile.width > tile.source.width) {
    padded_row_ = RepeatedPixel(background_, tile.width);
  }
}

PieceStream::~PieceStream() = default;

void PieceStream::AddRows(const std::uint8_t* picture_rows, int count, std::size_t stride) {
  const std::uint8_t* first =
      picture_rows + static_cast<std::size_t>(tile_.source.x) * pixel_bytes_;
  if (jpeg_ != nullptr && padded_row_.empty()) {
    Check(jpeg_->AddRows(first, count, static_cast<std::ptrdiff_t>(stride)));
    return;
  }
  for (int i = 0; i < count && !failure_; ++i) {
    const std::uint8_t* row = first + static_cast<std::size_t>(i) * stride;
    if (!padded_row_.empty()) {
      std::memcpy(padded_row_.data(), row,
                  static_cast<std::size_t>(tile_.source.width) * pixel_bytes_);
      row = padded_row_.data();
    }
    AddRow(row);
  }
}

FailureReason PieceStream::Finish() {
  if (!failure_ && tile_.source.height < tile_.height) {
    const std::vector<std::uint8_t> fill = RepeatedPixel(background_, tile_.width);
    for (int y = tile_.source.height; y < tile_.height && !failure_; ++y) {
      AddRow(fill.data());
    }
  }
  if (failure_) {
    return failure_;
  }
  if (jpeg_ != nullptr) {
    failure_ = jpeg_->Finish();
    if (failure_) {
      return failure_;
    }
    return sink_.Put(file_, jpeg_->bytes().data(), jpeg_->bytes().size());
  }
  const PngWriteResult result = png_->Finish();
  if (!result.ok) {
    return PngFailure(result);
  }
  return stored_.file->Finish();
}

// One row of the piece's own width.
void PieceStream::AddRow(const std::uint8_t* row) {
  if (jpeg_ != nullptr) {
    Check(jpeg_->AddRows(row, 1, 0));
  } else if (!png_->AddRow(row)) {
    failure_ = PngFailure(png_->Finish());
  }
}

// Why the PNG failed: the sink's own reason when it refused the bytes.
FailureReason PieceStream::PngFailure(const PngWriteResult& result) const {
  return stored_.failure ? stored_.failure
                         : FailureReason{FailureKind::kWriteFailed, result.reason.toStdString()};
}

void PieceStream::Check(bool added) {
  if (!added) {
    failure_ = jpeg_->Finish();
  }
}

}  // namespace kestrova
