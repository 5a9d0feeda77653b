/*
 * Joins pieces into one picture. OpenPieces opens each piece with OpenPicture and settles where it
 * goes, from the request or from the offset the piece records. It also checks that every piece
 * shares the first one's colour type and depth. JoinPieces then sizes the canvas from the pieces'
 * far edges or the requested size, and fills it with the background pixel. It copies each piece
 * row by row in request order and hands the canvas to WritePieceFile. Every failure comes back as
 * text in JoinResult.error, and running out of memory is caught and reported the same way.
 */
#include "picture_joiner.h"

#include "picture_reader.h"
#include "picture_to_jpeg.h"  // kMaxPictureSide

#include <algorithm>
#include <cstring>
#include <new>

namespace kestrova {

namespace {

struct OpenedPiece {
  std::unique_ptr<PictureReader> reader;
  PixelRect place;
};

// Palettes are not compared, only colour type and bit depth.
bool SameLayout(const PixelLayout& a, const PixelLayout& b) {
  return a.colour_type == b.colour_type && a.bit_depth == b.bit_depth;
}

// Opens every piece and works out where it goes; empty on success, the reason otherwise.
std::string OpenPieces(const JoinRequest& request, std::vector<OpenedPiece>& pieces) {
  for (const JoinPiece& piece : request.pieces) {
    OpenedPicture opened = OpenPicture(piece.file);
    if (!opened.reader) {
      return piece.file + ": " + opened.error;
    }
    const PictureInfo& info = opened.reader->info();
    PixelRect place{0, 0, info.width, info.height};
    if (piece.place) {
      place = *piece.place;
      // A place may be smaller than its piece; the piece's pixels beyond the place's width and
      // height are dropped while joining.
      if (place.width > info.width || place.height > info.height) {
        return piece.file + ": the piece is smaller than its place";
      }
    } else if (info.offset) {
      place.x = info.offset->first;
      place.y = info.offset->second;
    } else {
      return piece.file + ": the piece does not record its place (join with --manifest)";
    }
    // This holds for recorded offsets too.
    if (place.x < 0 || place.y < 0) {
      return piece.file + ": the piece's place lies outside the picture";
    }
    if (!pieces.empty() && !SameLayout(info.layout, pieces.front().reader->info().layout)) {
      return piece.file + ": the pieces are not all held the same way (colour type, depth)";
    }
    pieces.push_back({std::move(opened.reader), place});
  }
  // The list is empty here only when the request named no pieces.
  return pieces.empty() ? "no pieces" : "";
}

}  // namespace

JoinResult JoinPieces(const JoinRequest& request) {
  JoinResult result;
  std::vector<OpenedPiece> pieces;
  try {
    if (result.error = OpenPieces(request, pieces); !result.error.empty()) {
      return result;
    }
    long long width = 0;
    long long height = 0;
    for (const OpenedPiece& piece : pieces) {
      // The sums are done in long long, so a far offset cannot overflow int. Pieces at (0, 0) 100
      // × 50 and (100, 0) 80 × 50 give 180 × 50.
      width = std::max<long long>(width, static_cast<long long>(piece.place.x) + piece.place.width);
      height =
          std::max<long long>(height, static_cast<long long>(piece.place.y) + piece.place.height);
    }
    // A requested size replaces the computed one, and pieces reaching beyond it are cut off below.
    if (request.size) {
      width = request.size->first;
      height = request.size->second;
    }
    if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
      result.error = "the joined picture would be " + std::to_string(width) + " x " +
                     std::to_string(height) + " pixels";
      return result;
    }
    const PictureInfo& first = pieces.front().reader->info();
    const PixelLayout layout = first.layout;
    const std::size_t pixel_bytes = static_cast<std::size_t>(layout.BytesPerPixel());
    const std::size_t row_bytes = static_cast<std::size_t>(width) * pixel_bytes;
    std::vector<std::uint8_t> canvas(row_bytes * static_cast<std::size_t>(height));
    const std::vector<std::uint8_t> background =
        BackgroundPixel(layout, first.extras, request.background);
    // Every pixel starts as the background, so places no piece covers keep it.
    for (std::size_t i = 0; i < canvas.size(); i += pixel_bytes) {
      std::memcpy(canvas.data() + i, background.data(), pixel_bytes);
    }
    // pieces[i] matches request.pieces[i] because OpenPieces keeps request order and returns at
    // the first failure.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      OpenedPiece& piece = pieces[i];
      PictureReader& reader = *piece.reader;
      const std::string& file = request.pieces[i].file;
      const std::size_t piece_row_bytes =
          static_cast<std::size_t>(reader.info().width) * pixel_bytes;
      std::vector<std::uint8_t> row(piece_row_bytes);
      for (int y = 0; y < reader.info().height; ++y) {
        // Every row is read, even the ones that are cut off, because the reader hands rows out
        // strictly in order and Finish then checks the rest of the file.
        if (!reader.ReadRows(row.data(), 0, 1)) {
          result.error = file + ": " + reader.error();
          return result;
        }
        const long long target_y = static_cast<long long>(piece.place.y) + y;
        // A row below the place's height or the canvas's, or a piece starting right of the canvas,
        // is read but not copied.
        if (y >= piece.place.height || target_y >= height || piece.place.x >= width) {
          continue;
        }
        // Columns are cut at the canvas edge. With canvas width 180, x 150 and place width 80, 30
        // columns are copied.
        const std::size_t columns =
            static_cast<std::size_t>(std::min<long long>(piece.place.width, width - piece.place.x));
        std::memcpy(canvas.data() + target_y * row_bytes + piece.place.x * pixel_bytes, row.data(),
                    columns * pixel_bytes);
      }
      if (!reader.Finish()) {
        result.error = file + ": " + reader.error();
        return result;
      }
    }
    const PixelRows rows{canvas.data(), static_cast<int>(width), static_cast<int>(height),
                         static_cast<std::ptrdiff_t>(row_bytes)};
    result.error = WritePieceFile(request.output, rows, layout, first.extras, request.encoding);
    // width and height are set even when the write fails; success is told by an empty error.
    result.width = static_cast<int>(width);
    result.height = static_cast<int>(height);
  } catch (const std::bad_alloc&) {
    result.error = "out of memory";
  }
  return result;
}

}  // namespace kestrova
