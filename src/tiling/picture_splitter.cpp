#include "picture_splitter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace kestrova {

namespace {

// The rows of one band of the picture, and the first picture row it holds.
struct Band {
  std::vector<std::uint8_t> pixels;
  std::size_t row_bytes = 0;
  int first_row = 0;
  int row_count = 0;
};

class Splitter {
 public:
  Splitter(PictureReader& reader, const TilePlan& plan, const std::vector<std::string>& files,
           const SplitSettings& settings)
      : reader_(reader),
        info_(reader.info()),
        plan_(plan),
        files_(files),
        settings_(settings),
        pixel_bytes_(static_cast<std::size_t>(info_.layout.BytesPerPixel())),
        background_(BackgroundPixel(info_.layout, info_.extras, settings.background)) {}

  SplitOutcome Run(const std::function<void(const PieceOutcome&)>& after_piece) {
    SplitOutcome outcome;
    int tallest = 0;
    for (const PlannedTile& tile : plan_.tiles) {
      tallest = std::max(tallest, tile.source.height);
    }
    const std::size_t row_bytes = static_cast<std::size_t>(info_.width) * pixel_bytes_;
    const std::size_t band_bytes = row_bytes * static_cast<std::size_t>(tallest);
    // With threads to write, the next band is read while this one is written, when two bands
    // fit in reason.
    const bool read_ahead = settings_.threads > 1 && band_bytes <= kMaxSecondBandBytes;
    try {
      for (Band& band : bands_) {
        band.row_bytes = row_bytes;
      }
      bands_[0].pixels.resize(band_bytes);
      if (read_ahead) {
        bands_[1].pixels.resize(band_bytes);
      }
    } catch (const std::bad_alloc&) {
      outcome.failure = "out of memory";
      return outcome;
    }
    const std::size_t cols = static_cast<std::size_t>(plan_.cols);
    Band* current = &bands_[0];
    Band* next = read_ahead ? &bands_[1] : &bands_[0];
    if (!ReadBand(*current, *current, 0)) {
      outcome.failure = reader_.error();
      return outcome;
    }
    for (std::size_t first = 0; first < plan_.tiles.size(); first += cols) {
      const bool more = first + cols < plan_.tiles.size();
      bool next_read = false;
      std::vector<PieceOutcome> pieces = WriteBand(*current, first, first + cols, [&] {
        if (read_ahead && more) {
          next_read = ReadBand(*next, *current, first + cols);
        }
      });
      for (PieceOutcome& piece : pieces) {
        Count(piece, outcome);
        if (after_piece) {
          after_piece(piece);
        }
        outcome.pieces.push_back(std::move(piece));
      }
      if (!more) {
        break;
      }
      if (!read_ahead) {
        next_read = ReadBand(*next, *current, first + cols);
      }
      if (!next_read) {
        outcome.failure = reader_.error();
        return outcome;
      }
      std::swap(current, next);
    }
    // The rows below the last band (dropped) and what follows them are read too, so a damaged
    // end of the file is noticed.
    if (!SkipRowsUntil(info_.height) || !reader_.Finish()) {
      outcome.failure = reader_.error();
    }
    return outcome;
  }

 private:
  // Holding two bands costs no more than this; a larger band (a huge picture with few rows) is
  // read after its predecessor is written.
  static constexpr std::size_t kMaxSecondBandBytes = std::size_t{320} << 20;

  static void Count(const PieceOutcome& piece, SplitOutcome& outcome) {
    switch (piece.status) {
      case PieceStatus::kWritten:
        ++outcome.written;
        break;
      case PieceStatus::kSkipped:
        ++outcome.skipped;
        break;
      case PieceStatus::kFailed:
        ++outcome.failed;
        break;
    }
  }

  // Reads and forgets the rows before `row`.
  bool SkipRowsUntil(int row) {
    std::vector<std::uint8_t> scratch(bands_[0].row_bytes);
    for (; next_row_ < row; ++next_row_) {
      if (!reader_.ReadRows(scratch.data(), 0, 1)) {
        return false;
      }
    }
    return true;
  }

  // Fills `target` with the rows of the tiles from plan tile `first` on: the rows `previous`
  // holds already are copied (or moved, when both are one band), the rest are read.
  bool ReadBand(Band& target, const Band& previous, std::size_t first) {
    const PlannedTile& head = plan_.tiles[first];
    const int top = head.source.y;
    const int bottom = top + head.source.height;
    const int kept_end = std::min(previous.first_row + previous.row_count, bottom);
    const int kept = std::max(0, kept_end - std::max(top, previous.first_row));
    if (kept > 0 && (&target != &previous || top != previous.first_row)) {
      std::memmove(target.pixels.data(),
                   previous.pixels.data() + (top - previous.first_row) * previous.row_bytes,
                   static_cast<std::size_t>(kept) * previous.row_bytes);
    }
    if (!SkipRowsUntil(top)) {
      return false;
    }
    target.first_row = top;
    target.row_count = bottom - top;
    const int from = std::max(next_row_, top);
    if (from < bottom &&
        !reader_.ReadRows(target.pixels.data() + (from - top) * target.row_bytes,
                          static_cast<std::ptrdiff_t>(target.row_bytes), bottom - from)) {
      return false;
    }
    next_row_ = std::max(next_row_, bottom);
    return true;
  }

  // Writes tiles [first, end) of the band; `meanwhile` runs on the calling thread while writer
  // threads work (after them, when there are none).
  std::vector<PieceOutcome> WriteBand(const Band& band, std::size_t first, std::size_t end,
                                      const std::function<void()>& meanwhile) {
    std::vector<PieceOutcome> pieces(end - first);
    std::atomic<std::size_t> next{first};
    auto work = [&] {
      for (std::size_t j = next++; j < end; j = next++) {
        pieces[j - first] = WritePiece(band, j);
      }
    };
    const int wanted = std::min<int>(settings_.threads, static_cast<int>(end - first));
    std::vector<std::thread> threads;
    for (int i = 0; i < wanted && wanted > 1; ++i) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the threads that did start, and this one, share the work
      }
    }
    meanwhile();
    work();
    for (std::thread& thread : threads) {
      thread.join();
    }
    return pieces;
  }

  PieceOutcome WritePiece(const Band& band, std::size_t j) {
    const PlannedTile& tile = plan_.tiles[j];
    PieceOutcome piece{files_[j], tile, PieceStatus::kWritten, {}};
    try {
      const PixelRows source{
          band.pixels.data() + (tile.source.y - band.first_row) * band.row_bytes +
              static_cast<std::size_t>(tile.source.x) * pixel_bytes_,
          tile.source.width, tile.source.height, static_cast<std::ptrdiff_t>(band.row_bytes)};
      if (settings_.skip_blank &&
          IsBlank(source, info_.layout, info_.extras, *settings_.skip_blank)) {
        piece.status = PieceStatus::kSkipped;
        return piece;
      }
      std::vector<std::uint8_t> padded;
      const PixelRows rows = tile.width == tile.source.width && tile.height == tile.source.height
                                 ? source
                                 : Padded(source, tile, padded);
      PngExtras extras = info_.extras;
      if (settings_.record_offsets) {
        extras.chunks.push_back(OffsetChunk(tile.source.x, tile.source.y));
      }
      piece.reason = WritePieceFile(piece.file, rows, info_.layout, extras, settings_.encoding);
    } catch (const std::bad_alloc&) {
      piece.reason = "out of memory";
    }
    if (!piece.reason.empty()) {
      piece.status = PieceStatus::kFailed;
    }
    return piece;
  }

  // The source pixels at the top left of a tile of full size, the rest background.
  PixelRows Padded(const PixelRows& source, const PlannedTile& tile,
                   std::vector<std::uint8_t>& storage) const {
    const std::size_t row_bytes = static_cast<std::size_t>(tile.width) * pixel_bytes_;
    storage.resize(row_bytes * static_cast<std::size_t>(tile.height));
    for (int y = 0; y < tile.height; ++y) {
      std::uint8_t* out = storage.data() + y * row_bytes;
      int x = 0;
      if (y < source.height) {
        std::memcpy(out, source.pixels + y * source.stride,
                    static_cast<std::size_t>(source.width) * pixel_bytes_);
        x = source.width;
      }
      for (; x < tile.width; ++x) {
        std::memcpy(out + x * pixel_bytes_, background_.data(), pixel_bytes_);
      }
    }
    return {storage.data(), tile.width, tile.height, static_cast<std::ptrdiff_t>(row_bytes)};
  }

  PictureReader& reader_;
  const PictureInfo& info_;
  const TilePlan& plan_;
  const std::vector<std::string>& files_;
  const SplitSettings& settings_;
  const std::size_t pixel_bytes_;
  const std::vector<std::uint8_t> background_;
  Band bands_[2];
  int next_row_ = 0;
};

}  // namespace

SplitOutcome SplitPicture(PictureReader& reader, const TilePlan& plan,
                          const std::vector<std::string>& files, const SplitSettings& settings,
                          const std::function<void(const PieceOutcome&)>& after_piece) {
  return Splitter(reader, plan, files, settings).Run(after_piece);
}

PngChunk OffsetChunk(int x, int y) {
  PngChunk chunk;
  std::memcpy(chunk.type, "oFFs", 5);
  for (int value : {x, y}) {
    const auto bits = static_cast<std::uint32_t>(value);
    chunk.data.append(static_cast<char>(bits >> 24));
    chunk.data.append(static_cast<char>(bits >> 16));
    chunk.data.append(static_cast<char>(bits >> 8));
    chunk.data.append(static_cast<char>(bits));
  }
  chunk.data.append('\0');  // unit: pixels
  return chunk;
}

}  // namespace kestrova
