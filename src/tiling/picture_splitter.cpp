#include "picture_splitter.h"

#include <QFile>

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
    if (CanStream()) {
      return RunStreamed(after_piece);
    }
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
  // Rows read at a time when pieces are streamed.
  static constexpr int kStreamedRows = 64;
  // Pieces written side by side when streamed: each holds a compressor of its own.
  static constexpr int kMaxStreamedColumns = 64;

  // PNG pieces that need no look at their whole (blank or not) and no row twice (overlap) are
  // written as their rows are read, so memory holds a few rows, not a band.
  bool CanStream() const {
    if (settings_.encoding.format != PieceFormat::kPng || settings_.skip_blank ||
        plan_.cols > kMaxStreamedColumns) {
      return false;
    }
    for (std::size_t j = plan_.cols; j < plan_.tiles.size(); j += plan_.cols) {
      const PixelRect& above = plan_.tiles[j - plan_.cols].source;
      if (plan_.tiles[j].source.y < above.y + above.height) {
        return false;
      }
    }
    return true;
  }

  SplitOutcome RunStreamed(const std::function<void(const PieceOutcome&)>& after_piece) {
    SplitOutcome outcome;
    const std::size_t row_bytes = static_cast<std::size_t>(info_.width) * pixel_bytes_;
    std::vector<std::uint8_t> chunks[2];
    try {
      for (std::vector<std::uint8_t>& chunk : chunks) {
        chunk.resize(row_bytes * kStreamedRows);
      }
    } catch (const std::bad_alloc&) {
      outcome.failure = "out of memory";
      return outcome;
    }
    const std::size_t cols = static_cast<std::size_t>(plan_.cols);
    for (std::size_t first = 0; first < plan_.tiles.size(); first += cols) {
      std::vector<StreamedPiece> pieces = OpenPieces(first, first + cols);
      const PixelRect& band = plan_.tiles[first].source;
      if (!SkipRowsUntil(band.y) || !StreamBand(band, row_bytes, chunks, pieces)) {
        outcome.failure = reader_.error();
        return outcome;
      }
      for (StreamedPiece& piece : pieces) {
        piece.outcome.reason = piece.Finish(background_);
        piece.outcome.status =
            piece.outcome.reason.empty() ? PieceStatus::kWritten : PieceStatus::kFailed;
        Count(piece.outcome, outcome);
        if (after_piece) {
          after_piece(piece.outcome);
        }
        outcome.pieces.push_back(std::move(piece.outcome));
      }
    }
    if (!SkipRowsUntil(info_.height) || !reader_.Finish()) {
      outcome.failure = reader_.error();
    }
    return outcome;
  }

  // A piece being written row by row.
  struct StreamedPiece {
    PieceOutcome outcome;
    std::unique_ptr<PngFileWriter> writer;
    std::vector<std::uint8_t> padded_row;  // when the piece is wider than its source
    std::size_t pixel_bytes = 0;
    std::string failure;

    void AddRow(const std::uint8_t* picture_row) {
      if (!failure.empty()) {
        return;
      }
      const PlannedTile& tile = outcome.tile;
      const std::uint8_t* row = picture_row + static_cast<std::size_t>(tile.source.x) * pixel_bytes;
      if (!padded_row.empty()) {
        std::memcpy(padded_row.data(), row,
                    static_cast<std::size_t>(tile.source.width) * pixel_bytes);
        row = padded_row.data();
      }
      if (!writer->AddRow(row)) {
        failure = writer->Finish().reason.toStdString();
      }
    }

    // Adds the rows of padding below the source, ends the file; empty on success.
    std::string Finish(const std::vector<std::uint8_t>& background) {
      if (!failure.empty()) {
        return failure;
      }
      const PlannedTile& tile = outcome.tile;
      std::vector<std::uint8_t> fill;
      for (int y = tile.source.height; y < tile.height; ++y) {
        if (fill.empty()) {
          fill.resize(static_cast<std::size_t>(tile.width) * pixel_bytes);
          for (std::size_t i = 0; i < fill.size(); i += pixel_bytes) {
            std::memcpy(fill.data() + i, background.data(), pixel_bytes);
          }
        }
        if (!writer->AddRow(fill.data())) {
          break;
        }
      }
      const PngWriteResult result = writer->Finish();
      return result.ok ? std::string() : result.reason.toStdString();
    }
  };

  std::vector<StreamedPiece> OpenPieces(std::size_t first, std::size_t end) const {
    std::vector<StreamedPiece> pieces(end - first);
    for (std::size_t j = first; j < end; ++j) {
      const PlannedTile& tile = plan_.tiles[j];
      StreamedPiece& piece = pieces[j - first];
      piece.outcome = {files_[j], tile, PieceStatus::kWritten, {}, {}};
      piece.pixel_bytes = pixel_bytes_;
      const PngPixels format{
          nullptr, tile.width, tile.height, 0, info_.layout.colour_type, info_.layout.bit_depth};
      piece.writer = std::make_unique<PngFileWriter>(
          QFile::decodeName(QByteArray::fromStdString(files_[j])), format,
          settings_.encoding.compression, PieceExtras(tile));
      if (tile.width > tile.source.width) {
        piece.padded_row.resize(static_cast<std::size_t>(tile.width) * pixel_bytes_);
        for (std::size_t i = static_cast<std::size_t>(tile.source.width) * pixel_bytes_;
             i < piece.padded_row.size(); i += pixel_bytes_) {
          std::memcpy(piece.padded_row.data() + i, background_.data(), pixel_bytes_);
        }
      }
    }
    return pieces;
  }

  // Reads the band's rows a chunk at a time and hands each to every piece; with threads, the
  // pieces take a chunk while the next one is read. False when the picture could not be read.
  bool StreamBand(const PixelRect& band, std::size_t row_bytes,
                  std::vector<std::uint8_t> (&chunks)[2], std::vector<StreamedPiece>& pieces) {
    const int end = band.y + band.height;
    int count = std::min(kStreamedRows, end - next_row_);
    if (!reader_.ReadRows(chunks[0].data(), static_cast<std::ptrdiff_t>(row_bytes), count)) {
      return false;
    }
    next_row_ += count;
    bool read = true;
    for (int current = 0; count > 0; current = 1 - current) {
      const int next_count = read ? std::min(kStreamedRows, end - next_row_) : 0;
      int read_count = 0;
      ForEachPieceMeanwhile(
          pieces,
          [&](StreamedPiece& piece) {
            for (int i = 0; i < count; ++i) {
              piece.AddRow(chunks[current].data() + i * row_bytes);
            }
          },
          [&] {
            if (next_count > 0) {
              read = reader_.ReadRows(chunks[1 - current].data(),
                                      static_cast<std::ptrdiff_t>(row_bytes), next_count);
              read_count = next_count;
            }
          });
      if (!read) {
        return false;
      }
      next_row_ += read_count;
      count = read_count;
    }
    return true;
  }

  // Runs `each` on every piece, spread over the writer threads, and `meanwhile` on this thread.
  void ForEachPieceMeanwhile(std::vector<StreamedPiece>& pieces,
                             const std::function<void(StreamedPiece&)>& each,
                             const std::function<void()>& meanwhile) const {
    Spread(
        pieces.size(), [&](std::size_t j) { each(pieces[j]); }, meanwhile);
  }

  // Runs job(0) ... job(count - 1) on up to settings_.threads threads of their own, `meanwhile`
  // on this thread, which then helps with the jobs left.
  void Spread(std::size_t count, const std::function<void(std::size_t)>& job,
              const std::function<void()>& meanwhile) const {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t j = next++; j < count; j = next++) {
        job(j);
      }
    };
    const int wanted = std::min<int>(settings_.threads, static_cast<int>(count));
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
  }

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
  // The streamed cut has no bands, so the row's size comes from the picture itself.
  bool SkipRowsUntil(int row) {
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(info_.width) * pixel_bytes_);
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

  // Writes tiles [first, end) of the band; `meanwhile` runs on the calling thread as they are
  // written.
  std::vector<PieceOutcome> WriteBand(const Band& band, std::size_t first, std::size_t end,
                                      const std::function<void()>& meanwhile) {
    std::vector<PieceOutcome> pieces(end - first);
    Spread(
        end - first, [&](std::size_t i) { pieces[i] = WritePiece(band, first + i); }, meanwhile);
    return pieces;
  }

  PieceOutcome WritePiece(const Band& band, std::size_t j) {
    const PlannedTile& tile = plan_.tiles[j];
    PieceOutcome piece{files_[j], tile, PieceStatus::kWritten, {}, {}};
    try {
      const PixelRows source{
          band.pixels.data() + (tile.source.y - band.first_row) * band.row_bytes +
              static_cast<std::size_t>(tile.source.x) * pixel_bytes_,
          tile.source.width, tile.source.height, static_cast<std::ptrdiff_t>(band.row_bytes)};
      if (settings_.skip_blank &&
          IsBlank(source, info_.layout, info_.extras, *settings_.skip_blank)) {
        piece.status = PieceStatus::kSkipped;
        piece.blank = To8Bits(PixelColour(source.pixels, info_.layout, info_.extras));
        return piece;
      }
      std::vector<std::uint8_t> padded;
      const PixelRows rows = tile.width == tile.source.width && tile.height == tile.source.height
                                 ? source
                                 : Padded(source, tile, padded);
      piece.reason =
          WritePieceFile(piece.file, rows, info_.layout, PieceExtras(tile), settings_.encoding);
    } catch (const std::bad_alloc&) {
      piece.reason = "out of memory";
    }
    if (!piece.reason.empty()) {
      piece.status = PieceStatus::kFailed;
    }
    return piece;
  }

  // The picture's extras, and what the piece records of its place and its picture.
  PngExtras PieceExtras(const PlannedTile& tile) const {
    PngExtras extras = info_.extras;
    if (settings_.record_offsets) {
      extras.chunks.push_back(OffsetChunk(tile.source.x, tile.source.y));
      if (settings_.record) {
        PieceRecord record = *settings_.record;
        record.picture_width = info_.width;
        record.picture_height = info_.height;
        record.place = tile.source;
        record.piece_width = tile.width;
        record.piece_height = tile.height;
        record.blank_skipped = settings_.skip_blank.has_value();
        extras.chunks.push_back(PieceRecordChunk(record));
      }
    }
    return extras;
  }

  static Rgba8 To8Bits(const Rgba16& colour) {
    auto scale = [](std::uint16_t value) {
      return static_cast<std::uint8_t>((value * 255u + 32767u) / 65535u);
    };
    return {scale(colour.r), scale(colour.g), scale(colour.b), scale(colour.a)};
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
