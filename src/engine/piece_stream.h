#pragma once

#include "piece_writer.h"
#include "png_writer.h"
#include "tile_plan.h"
#include "tile_sink.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrova {

// One piece of a grid written as the picture's rows come, in the picture's own layout: a PNG
// whose bytes go to its file in the sink as they are made, or a JPEG held until it is whole and
// then put in the sink. Padding to the tile's size (right and below) is the background pixel.
// One thread at a time.
class PieceStream {
 public:
  PieceStream(const PlannedTile& tile, const std::string& file, TileSink& sink,
              const PixelLayout& layout, const PngExtras& extras, const PieceEncoding& encoding,
              const std::vector<std::uint8_t>& background);
  ~PieceStream();
  PieceStream(const PieceStream&) = delete;
  PieceStream& operator=(const PieceStream&) = delete;

  // Adds the piece's part of `count` picture rows, `stride` bytes apart, starting at the
  // picture's left edge.
  void AddRows(const std::uint8_t* picture_rows, int count, std::size_t stride);
  // After the source's last row: adds the padding below it and ends the file. None on success.
  FailureReason Finish();

 private:
  // The piece's PNG file in the sink, with why the sink refused its bytes.
  struct StoredFile {
    std::unique_ptr<TileSink::File> file;
    FailureReason failure;
  };

  void AddRow(const std::uint8_t* row);
  FailureReason PngFailure(const PngWriteResult& result) const;
  void Check(bool added);

  const PlannedTile tile_;
  const std::string file_;
  TileSink& sink_;
  const std::size_t pixel_bytes_;
  const std::vector<std::uint8_t> background_;
  StoredFile stored_;
  std::unique_ptr<PngFileWriter> png_;
  std::unique_ptr<JpegPieceWriter> jpeg_;
  std::vector<std::uint8_t> padded_row_;  // when the piece is wider than its source
  FailureReason failure_;
};

}  // namespace kestrova
