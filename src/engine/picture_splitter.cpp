#include "picture_splitter.h"

#include "piece_stream.h"
#include "pixel_prep.h"
#include "row_feed.h"
#include "work_pool.h"

#include <QFile>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <optional>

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
  Splitter(PictureReader& reader, const TilePlan& plan, const PieceNamer& name_piece,
           const SplitSettings& settings, std::stop_token stop)
      : reader_(reader),
        info_(reader.info()),
        plan_(plan),
        name_piece_(name_piece),
        settings_(settings),
        stop_(std::move(stop)),
        pixel_bytes_(static_cast<std::size_t>(info_.layout.BytesPerPixel())),
        extras_(plan.padded_right > 0 || plan.padded_bottom > 0
                    ? WithBackgroundEntry(info_.layout, info_.extras, settings.background)
                    : info_.extras),
        background_(BackgroundPixel(info_.layout, extras_, settings.background)),
        sink_(settings.sink != nullptr ? *settings.sink : own_sink_) {}

  SplitOutcome Run(const PieceCallback& after_piece) {
    SplitOutcome outcome;
    std::optional<RowFeed> feed;
    try {
      // The streamed cut reads on this thread whenever one of its chunks is free and compresses
      // otherwise, so two threads keep two cores busy; a feed of its own would make the decoding,
      // the serial part, share a core with the compressors.
      if (CanStream()) {
        feed.emplace(reader_, false, RowFeed::kMaxChunks);
      } else {
        feed.emplace(reader_, settings_.threads > 1);
      }
    } catch (const std::bad_alloc&) {
      outcome.failure = RanOutOfMemory();
      return outcome;
    }
    feed_ = &*feed;
    outcome = CanStream() ? RunStreamed(*feed, after_piece) : RunBanded(*feed, after_piece);
    if (outcome.stopped && !outcome.failure) {
      outcome.failure = {FailureKind::kStopped, Describe(Fail(FailureKind::kStopped))};
    }
    return outcome;
  }

 private:
  // A piece of the stream and where it stands, looked at under the stream's lock.
  struct StreamedPiece {
    PieceOutcome outcome;
    std::unique_ptr<PieceStream> writer;
    long long next_chunk = 0;  // the number of the chunk it takes next
    int rows_added = 0;
    bool scheduled = false;  // a task adds the chunks it takes next, or will
  };

  std::vector<StreamedPiece> OpenPieces(long long first, long long end,
                                        long long first_chunk) const {
    std::vector<StreamedPiece> pieces(static_cast<std::size_t>(end - first));
    for (long long j = first; j < end; ++j) {
      const PlannedTile tile = plan_.Tile(j);
      StreamedPiece& piece = pieces[static_cast<std::size_t>(j - first)];
      piece.outcome = {name_piece_(j), tile, PieceStatus::kWritten, {}, {}};
      piece.next_chunk = first_chunk;
      piece.writer =
          std::make_unique<PieceStream>(tile, piece.outcome.file, sink_, info_.layout,
                                        PieceExtras(tile), settings_.encoding, background_);
    }
    return pieces;
  }

  // ---- the bands: the picture read one band of tiles at a time ----

  SplitOutcome RunBanded(RowFeed& feed, const PieceCallback& after_piece) {
    SplitOutcome outcome;
    int tallest = 0;
    for (const TileExtent& row : plan_.down) {
      tallest = std::max(tallest, row.length);
    }
    const std::size_t row_bytes = static_cast<std::size_t>(info_.width) * pixel_bytes_;
    const std::size_t band_bytes = row_bytes * static_cast<std::size_t>(tallest);
    // With threads to write, the next band is read while this one is written, when two bands
    // fit in reason.
    const bool one_thread = settings_.threads <= 1;
    const bool read_ahead = !one_thread && band_bytes <= kMaxSecondBandBytes;
    Band bands[2];
    try {
      for (Band& band : bands) {
        band.row_bytes = row_bytes;
      }
      bands[0].pixels.resize(band_bytes);
      if (read_ahead) {
        bands[1].pixels.resize(band_bytes);
      }
    } catch (const std::bad_alloc&) {
      outcome.failure = RanOutOfMemory();
      return outcome;
    }
    RowCursor cursor(feed);
    WorkPool pool(one_thread ? 0 : settings_.threads);
    const long long cols = plan_.cols;
    Band* current = &bands[0];
    Band* next = read_ahead ? &bands[1] : &bands[0];
    if (!ReadBand(cursor, *current, *current, 0)) {
      outcome.failure = FeedFailure(feed.failure());
      return outcome;
    }
    for (long long first = 0; first < plan_.TileCount(); first += cols) {
      const bool more = first + cols < plan_.TileCount();
      bool next_read = false;
      if (one_thread) {
        // Each piece is written and reported before the next is tried, so a stop leaves the rest
        // of the band untried.
        for (long long j = first; j < first + cols; ++j) {
          if (stop_.stop_requested()) {
            outcome.stopped = true;
            return outcome;
          }
          PieceOutcome piece{name_piece_(j), plan_.Tile(j), PieceStatus::kWritten, {}, {}};
          WritePiece(*current, piece);
          Report(std::move(piece), outcome, after_piece);
        }
      } else {
        std::vector<PieceOutcome> pieces = WriteBand(pool, *current, first, first + cols, [&] {
          if (read_ahead && more) {
            next_read = ReadBand(cursor, *next, *current, first + cols);
          }
        });
        if (ReportBand(pieces, outcome, after_piece)) {
          return outcome;
        }
      }
      if (!more) {
        break;
      }
      if (!read_ahead) {
        next_read = ReadBand(cursor, *next, *current, first + cols);
      }
      if (!next_read) {
        outcome.failure = FeedFailure(feed.failure());
        return outcome;
      }
      std::swap(current, next);
    }
    // The rows below the last band (dropped) and what follows them are read too, so a damaged
    // end of the file is noticed.
    outcome.failure = FeedFailure(cursor.ReadToEnd());
    return outcome;
  }

  // Why the feed stopped giving rows, with the reader's kind.
  FailureReason FeedFailure(std::string text) const {
    return ReadFailed(reader_.failure(), std::move(text));
  }

  // Fills `target` with the rows of the tiles from plan tile `first` on: the rows `previous`
  // holds already are copied (or moved, when both are one band), the rest are read.
  bool ReadBand(RowCursor& cursor, Band& target, const Band& previous, long long first) {
    const PlannedTile head = plan_.Tile(first);
    const int top = head.source.y;
    const int bottom = top + head.source.height;
    const int kept_end = std::min(previous.first_row + previous.row_count, bottom);
    const int kept = std::max(0, kept_end - std::max(top, previous.first_row));
    if (kept > 0 && (&target != &previous || top != previous.first_row)) {
      std::memmove(target.pixels.data(),
                   previous.pixels.data() + (top - previous.first_row) * previous.row_bytes,
                   static_cast<std::size_t>(kept) * previous.row_bytes);
    }
    target.first_row = top;
    target.row_count = bottom - top;
    const int from = std::max(rows_read_, top);
    if (from < bottom && !cursor.CopyRows(from, bottom - from,
                                          target.pixels.data() + (from - top) * target.row_bytes,
                                          target.row_bytes)) {
      return false;
    }
    rows_read_ = std::max(rows_read_, bottom);
    return true;
  }

  // Writes tiles [first, end) of the band; `meanwhile` runs on the calling thread as they are
  // written.
  std::vector<PieceOutcome> WriteBand(WorkPool& pool, const Band& band, long long first,
                                      long long end, const std::function<void()>& meanwhile) {
    std::vector<PieceOutcome> pieces(static_cast<std::size_t>(end - first));
    for (long long j = first; j < end; ++j) {
      pieces[static_cast<std::size_t>(j - first)] = {
          name_piece_(j), plan_.Tile(j), PieceStatus::kWritten, {}, {}};
    }
    RunSpread(
        pool, pieces.size(), [&](std::size_t i) { WritePiece(band, pieces[i]); }, meanwhile);
    return pieces;
  }

  // ---- the stream: rows read ahead by the feed, compressed on the pool ----
  //
  // Each chunk of rows the feed reads is handed to the pieces of the bands it holds rows of; a
  // piece takes its chunks in order, on one thread at a time, so its bytes are the same whichever
  // thread adds them and whenever. This thread finishes and reports the pieces in the plan's
  // order as their last rows are in, and adds rows itself whenever it has to wait. Memory: the
  // feed's chunks, and one compressor for each piece of at most two bands.

  struct StreamedBand {
    std::vector<StreamedPiece> pieces;
    std::size_t reported = 0;  // pieces finished and reported, from the first
  };

  // A chunk from the feed and the pieces yet to take its rows.
  struct HeldChunk {
    RowFeed::Chunk rows;
    long long number = 0;
    std::size_t pieces_left = 0;
  };

  // Pieces written side by side when streamed: each holds a compressor of its own.
  static constexpr int kMaxStreamedColumns = 64;

  // PNG and JPEG pieces that need no look at their whole (blank or not) and no row twice
  // (overlap) are written as their rows are read, so memory holds a few rows, not a band.
  bool CanStream() const {
    if (settings_.encoding.format == PieceFormat::kWebp || settings_.skip_blank ||
        plan_.cols > kMaxStreamedColumns) {
      return false;
    }
    for (std::size_t row = 1; row < plan_.down.size(); ++row) {
      const TileExtent& above = plan_.down[row - 1];
      if (plan_.down[row].start < above.start + above.length) {
        return false;
      }
    }
    return true;
  }

  SplitOutcome RunStreamed(RowFeed& feed, const PieceCallback& after_piece) {
    SplitOutcome outcome;
    // Two bands in flight let the next band's rows be read while the last rows of this one are
    // compressed; with many columns, one band's compressors are memory enough.
    const std::size_t max_bands = plan_.cols <= 16 ? 2 : 1;
    {
      WorkPool pool(settings_.threads - 1);
      pool_ = &pool;
      long long next_band = 0;  // the plan's index of the first tile of the next band
      long long number = 0;
      RowFeed::Chunk rows;
      while (!outcome.stopped) {
        if (!WaitUntil([&] { return held_.size() < static_cast<std::size_t>(feed.chunks()); },
                       outcome, after_piece)) {
          break;
        }
        if (!feed.Next(rows)) {
          outcome.failure = FeedFailure(feed.failure());
          break;
        }
        HeldChunk* chunk = Hold(rows, number++);
        const int end = rows.first_row + rows.count;
        while (next_band < plan_.TileCount() && plan_.Tile(next_band).source.y < end) {
          if (!WaitUntil([&] { return bands_.size() < max_bands; }, outcome, after_piece)) {
            break;
          }
          HandOverToBand(*chunk, OpenBand(next_band, chunk->number));
          next_band += plan_.cols;
        }
        LetGo(*chunk);
        ReportFinished(outcome, after_piece);
      }
      // A stop drops every piece not reported; a damaged picture keeps those whose rows are all
      // in.
      if (outcome.stopped || stop_.stop_requested()) {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
      }
      WaitUntil([&] { return held_.empty(); }, outcome, after_piece, false);
      ReportFinished(outcome, after_piece);
    }                // the pool's threads end here
    bands_.clear();  // pieces not finished are left unwritten
    return outcome;
  }

  // Opens the pieces of the band whose first tile is `first`; they take chunks from `number` on.
  // The number of bands open before it.
  std::size_t OpenBand(long long first, long long number) {
    StreamedBand band;
    band.pieces = OpenPieces(first, first + plan_.cols, number);
    std::lock_guard lock(mutex_);
    bands_.push_back(std::move(band));
    return bands_.size() - 1;
  }

  // Holds the chunk, for this thread and for the pieces of the open bands whose rows it holds, and
  // starts those that wait for it.
  HeldChunk* Hold(const RowFeed::Chunk& rows, long long number) {
    std::unique_lock lock(mutex_);
    held_.push_back({rows, number, 1});
    HeldChunk* chunk = &held_.back();
    HandOver(*chunk, 0, lock);
    return chunk;
  }

  // Hands a held chunk to the pieces of the band just opened.
  void HandOverToBand(HeldChunk& chunk, std::size_t band) {
    std::unique_lock lock(mutex_);
    HandOver(chunk, band, lock);
  }

  // Hands the chunk to the pieces, of the open bands from `from` on, whose rows it holds, and
  // starts those that wait for it. A piece takes a chunk only once it is counted among its
  // holders, so the count is made under the lock that the chunk was held or the band opened in.
  void HandOver(HeldChunk& chunk, std::size_t from, std::unique_lock<std::mutex>& lock) {
    std::vector<StreamedPiece*> ready;
    for (std::size_t b = from; b < bands_.size(); ++b) {
      for (StreamedPiece& piece : bands_[b].pieces) {
        if (!Holds(chunk.rows, piece.outcome.tile.source)) {
          break;  // a band's pieces share their rows
        }
        ++chunk.pieces_left;
        if (!piece.scheduled && piece.next_chunk == chunk.number) {
          piece.scheduled = true;
          ready.push_back(&piece);
        }
      }
    }
    lock.unlock();
    for (StreamedPiece* piece : ready) {
      pool_->Submit([this, piece] { AddChunks(*piece); });
    }
  }

  static bool Holds(const RowFeed::Chunk& rows, const PixelRect& source) {
    return rows.first_row < source.y + source.height && source.y < rows.first_row + rows.count;
  }

  // This thread's hold on the chunk ends.
  void LetGo(HeldChunk& chunk) {
    std::lock_guard lock(mutex_);
    Taken(chunk);
  }

  // One holder of the chunk is done with it; the last gives it back to the feed. Under the lock.
  void Taken(HeldChunk& chunk) {
    if (--chunk.pieces_left > 0) {
      return;
    }
    feed_->GiveBack(chunk.rows);
    held_.remove_if([&chunk](const HeldChunk& held) { return &held == &chunk; });
    progress_made_.notify_all();
  }

  // Adds to the piece the rows of every chunk it takes next that is in, in order.
  void AddChunks(StreamedPiece& piece) {
    const PixelRect& source = piece.outcome.tile.source;
    auto next = [this, &piece] {
      return std::find_if(held_.begin(), held_.end(), [&piece](const HeldChunk& held) {
        return held.number == piece.next_chunk;
      });
    };
    std::unique_lock lock(mutex_);
    if (auto chunk = next(); chunk != held_.end() && piece.rows_added < source.height) {
      const int from = std::max(chunk->rows.first_row, source.y);
      const int to = std::min(chunk->rows.first_row + chunk->rows.count, source.y + source.height);
      if (!abandoned_) {
        lock.unlock();
        piece.writer->AddRows(
            chunk->rows.rows +
                static_cast<std::size_t>(from - chunk->rows.first_row) * chunk->rows.stride,
            to - from, chunk->rows.stride);
        lock.lock();
      }
      piece.rows_added += to - from;
      ++piece.next_chunk;
      Taken(*chunk);
    }
    // The piece's next chunk waits behind the other pieces' work on older chunks, so the oldest
    // chunk is free soonest and reading goes on. It is handed over under the lock, which a thread
    // that waits for work holds while it looks.
    const bool more = piece.rows_added < source.height && next() != held_.end();
    piece.scheduled = more;
    if (more && pool_->threads() > 0) {
      pool_->Submit([this, &piece] { AddChunks(piece); });
    }
    progress_made_.notify_all();
    lock.unlock();
    if (more && pool_->threads() == 0) {
      AddChunks(piece);
    }
  }

  // Reports what is finished and adds rows on this thread until `done` (looked at under the lock)
  // holds; false when a stop came first, unless `stoppable` is false.
  bool WaitUntil(const std::function<bool()>& done, SplitOutcome& outcome,
                 const PieceCallback& after_piece, bool stoppable = true) {
    for (;;) {
      if (stoppable && stop_.stop_requested()) {
        outcome.stopped = true;
        return false;
      }
      if (stoppable && !ReportFinished(outcome, after_piece)) {
        return false;
      }
      {
        std::lock_guard lock(mutex_);
        if (done()) {
          return true;
        }
      }
      if (pool_->RunOne()) {
        continue;
      }
      std::unique_lock lock(mutex_);
      if (done()) {
        return true;
      }
      if (pool_->HasWaiting() || (stoppable && FirstUnreportedIsFinished())) {
        continue;
      }
      progress_made_.wait(lock);
    }
  }

  // Under the lock.
  bool FirstUnreportedIsFinished() const {
    for (const StreamedBand& band : bands_) {
      if (band.reported < band.pieces.size()) {
        const StreamedPiece& piece = band.pieces[band.reported];
        return !piece.scheduled && piece.rows_added == piece.outcome.tile.source.height;
      }
    }
    return false;
  }

  // Finishes and reports, in the plan's order, the pieces whose rows are all in; false when a
  // stop came first (the rest are left unfinished).
  bool ReportFinished(SplitOutcome& outcome, const PieceCallback& after_piece) {
    for (;;) {
      StreamedPiece* piece = nullptr;
      StreamedBand* band = nullptr;
      {
        std::lock_guard lock(mutex_);
        while (!bands_.empty() && bands_.front().reported == bands_.front().pieces.size()) {
          bands_.pop_front();
          progress_made_.notify_all();
        }
        if (bands_.empty() || abandoned_) {
          return !outcome.stopped;
        }
        band = &bands_.front();
        piece = &band->pieces[band->reported];
        if (piece->scheduled || piece->rows_added < piece->outcome.tile.source.height) {
          return true;
        }
      }
      if (stop_.stop_requested()) {
        outcome.stopped = true;
        return false;
      }
      piece->outcome.failure = piece->writer->Finish();
      piece->writer.reset();
      piece->outcome.status = piece->outcome.failure ? PieceStatus::kFailed : PieceStatus::kWritten;
      Report(std::move(piece->outcome), outcome, after_piece);
      std::lock_guard lock(mutex_);
      ++band->reported;
    }
  }

  // Holding two bands costs no more than this; a larger band (a huge picture
  // with few rows) is read after its predecessor is written.
  static constexpr std::size_t kMaxSecondBandBytes = std::size_t{320} << 20;

  static void Report(PieceOutcome piece, SplitOutcome& outcome, const PieceCallback& after_piece) {
    Count(piece, outcome);
    if (after_piece) {
      after_piece(piece);
    }
    outcome.pieces.push_back(std::move(piece));
  }

  // Reports the written band piece by piece; true when a stop came first. The
  // pieces already written after it are counted, not reported.
  bool ReportBand(std::vector<PieceOutcome>& pieces, SplitOutcome& outcome,
                  const PieceCallback& after_piece) const {
    for (PieceOutcome& piece : pieces) {
      if (stop_.stop_requested()) {
        outcome.stopped = true;
      }
      if (outcome.stopped) {
        Count(piece, outcome);
        outcome.pieces.push_back(std::move(piece));
      } else {
        Report(std::move(piece), outcome, after_piece);
      }
    }
    return outcome.stopped;
  }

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

  void WritePiece(const Band& band, PieceOutcome& piece) {
    const PlannedTile& tile = piece.tile;
    try {
      const PixelRows source{
          band.pixels.data() + (tile.source.y - band.first_row) * band.row_bytes +
              static_cast<std::size_t>(tile.source.x) * pixel_bytes_,
          tile.source.width, tile.source.height, static_cast<std::ptrdiff_t>(band.row_bytes)};
      if (settings_.skip_blank && IsBlank(source, info_.layout, extras_, *settings_.skip_blank)) {
        piece.status = PieceStatus::kSkipped;
        piece.blank = To8Bits(PixelColour(source.pixels, info_.layout, extras_));
        return;
      }
      std::vector<std::uint8_t> padded;
      const PixelRows rows =
          tile.width == tile.source.width && tile.height == tile.source.height
              ? source
              : PadTo(source, tile.width, tile.height, pixel_bytes_, background_, padded);
      piece.failure = Store(piece.file, rows, PieceExtras(tile));
    } catch (const std::bad_alloc&) {
      piece.failure = RanOutOfMemory();
    }
    if (piece.failure) {
      piece.status = PieceStatus::kFailed;
    }
  }

  // Puts the piece's bytes in the sink under its name.
  FailureReason Store(const std::string& name, const PixelRows& rows,
                      const PngExtras& extras) const {
    std::vector<std::uint8_t> bytes;
    FailureReason failure = EncodePiece(rows, info_.layout, extras, settings_.encoding, bytes);
    return failure ? failure : sink_.Put(name, bytes.data(), bytes.size());
  }

  // The picture's extras, and what the piece records of its place and its picture.
  PngExtras PieceExtras(const PlannedTile& tile) const {
    PngExtras extras = extras_;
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

  PictureReader& reader_;
  const PictureInfo& info_;
  const TilePlan& plan_;
  const PieceNamer& name_piece_;
  const SplitSettings& settings_;
  const std::stop_token stop_;
  const std::size_t pixel_bytes_;
  // The picture's extras; a palette gains the background asked for when padding needs it.
  const PngExtras extras_;
  const std::vector<std::uint8_t> background_;
  FileSink own_sink_;  // where the pieces go when the settings name no sink
  TileSink& sink_;
  RowFeed* feed_ = nullptr;
  int rows_read_ = 0;  // by the bands, from the top

  // The stream's state, shared with the pool's threads under mutex_.
  WorkPool* pool_ = nullptr;
  std::deque<StreamedBand> bands_;
  std::list<HeldChunk> held_;  // in the order they were read
  bool abandoned_ = false;
  std::mutex mutex_;
  std::condition_variable progress_made_;
};

}  // namespace

SplitOutcome SplitPicture(PictureReader& reader, const TilePlan& plan, const PieceNamer& name_piece,
                          const SplitSettings& settings, const PieceCallback& after_piece,
                          std::stop_token stop) {
  return Splitter(reader, plan, name_piece, settings, std::move(stop)).Run(after_piece);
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
