#include "picture_splitter.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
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
        background_(BackgroundPixel(info_.layout, extras_, settings.background)) {}

  SplitOutcome Run(const PieceCallback& after_piece) {
    if (CanStream()) {
      return RunStreamed(after_piece);
    }
    SplitOutcome outcome;
    int tallest = 0;
    for (const TileExtent& row : plan_.down) {
      tallest = std::max(tallest, row.length);
    }
    const std::size_t row_bytes = static_cast<std::size_t>(info_.width) * pixel_bytes_;
    const std::size_t band_bytes = row_bytes * static_cast<std::size_t>(tallest);
    // With threads to write, the next band is read while this one is written,
    // when two bands fit in reason.
    const bool one_thread = settings_.threads <= 1;
    const bool read_ahead = !one_thread && band_bytes <= kMaxSecondBandBytes;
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
    const long long cols = plan_.cols;
    Band* current = &bands_[0];
    Band* next = read_ahead ? &bands_[1] : &bands_[0];
    if (!ReadBand(*current, *current, 0)) {
      outcome.failure = reader_.error();
      return outcome;
    }
    for (long long first = 0; first < plan_.TileCount(); first += cols) {
      const bool more = first + cols < plan_.TileCount();
      bool next_read = false;
      if (one_thread) {
        // Each piece is written and reported before the next is tried, so a
        // stop leaves the rest of the band untried.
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
        std::vector<PieceOutcome> pieces = WriteBand(*current, first, first + cols, [&] {
          if (read_ahead && more) {
            next_read = ReadBand(*next, *current, first + cols);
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
        next_read = ReadBand(*next, *current, first + cols);
      }
      if (!next_read) {
        outcome.failure = reader_.error();
        return outcome;
      }
      std::swap(current, next);
    }
    // The rows below the last band (dropped) and what follows them are read
    // too, so a damaged end of the file is noticed.
    if (!SkipRowsUntil(info_.height) || !reader_.Finish()) {
      outcome.failure = reader_.error();
    }
    return outcome;
  }

 private:
  // A piece being written row by row: a PNG file as its rows come, or a JPEG in memory, written
  // whole when it ends.
  // A piece's file in the sink, with why the sink refused its bytes.
  struct StoredFile {
    std::unique_ptr<PyramidSink::File> file;
    std::string failure;

    FileByteSink Sink() {
      return [this](const std::uint8_t* data, std::size_t size) {
        failure = file->Append(data, size);
        return failure.empty();
      };
    }
  };

  struct StreamedPiece {
    PieceOutcome outcome;
    PyramidSink* sink = nullptr;
    std::unique_ptr<StoredFile> stored;  // with a sink: where the PNG's bytes go
    std::unique_ptr<PngFileWriter> png;
    std::unique_ptr<JpegPieceWriter> jpeg;
    std::vector<std::uint8_t> padded_row;  // when the piece is wider than its source
    std::size_t pixel_bytes = 0;
    std::string failure;
    // Where the piece stands in the stream, looked at under the stream's lock.
    long long next_chunk = 0;  // the number of the chunk it takes next
    int rows_added = 0;
    bool busy = false;  // a thread is adding a chunk's rows

    // Adds the piece's part of `count` picture rows, `stride` bytes apart.
    void AddRows(const std::uint8_t* picture_rows, int count, std::size_t stride) {
      const PlannedTile& tile = outcome.tile;
      const std::uint8_t* first =
          picture_rows + static_cast<std::size_t>(tile.source.x) * pixel_bytes;
      if (jpeg != nullptr && padded_row.empty()) {
        Check(jpeg->AddRows(first, count, static_cast<std::ptrdiff_t>(stride)));
        return;
      }
      for (int i = 0; i < count && failure.empty(); ++i) {
        const std::uint8_t* row = first + static_cast<std::size_t>(i) * stride;
        if (!padded_row.empty()) {
          std::memcpy(padded_row.data(), row,
                      static_cast<std::size_t>(tile.source.width) * pixel_bytes);
          row = padded_row.data();
        }
        AddRow(row);
      }
    }

    // Adds the rows of padding below the source, ends the file; empty on success.
    std::string Finish(const std::vector<std::uint8_t>& background) {
      const PlannedTile& tile = outcome.tile;
      if (failure.empty() && tile.source.height < tile.height) {
        std::vector<std::uint8_t> fill(static_cast<std::size_t>(tile.width) * pixel_bytes);
        for (std::size_t i = 0; i < fill.size(); i += pixel_bytes) {
          std::memcpy(fill.data() + i, background.data(), pixel_bytes);
        }
        for (int y = tile.source.height; y < tile.height && failure.empty(); ++y) {
          AddRow(fill.data());
        }
      }
      if (!failure.empty()) {
        return failure;
      }
      if (jpeg != nullptr) {
        failure = jpeg->Finish();
        if (!failure.empty()) {
          return failure;
        }
        return sink != nullptr
                   ? sink->Put(outcome.file, jpeg->bytes().data(), jpeg->bytes().size())
                   : WriteFileBytes(outcome.file, jpeg->bytes().data(), jpeg->bytes().size());
      }
      const PngWriteResult result = png->Finish();
      if (!result.ok) {
        return PngFailure(result);
      }
      return stored != nullptr ? stored->file->Finish() : std::string();
    }

   private:
    // One row of the piece's own width.
    void AddRow(const std::uint8_t* row) {
      if (jpeg != nullptr) {
        Check(jpeg->AddRows(row, 1, 0));
      } else if (!png->AddRow(row)) {
        failure = PngFailure(png->Finish());
      }
    }

    // Why the PNG failed: the sink's own reason when it refused the bytes.
    std::string PngFailure(const PngWriteResult& result) const {
      return stored != nullptr && !stored->failure.empty() ? stored->failure
                                                           : result.reason.toStdString();
    }

    void Check(bool added) {
      if (!added) {
        failure = jpeg->Finish();
      }
    }
  };

  std::vector<StreamedPiece> OpenPieces(long long first, long long end,
                                        long long first_chunk) const {
    std::vector<StreamedPiece> pieces(static_cast<std::size_t>(end - first));
    for (long long j = first; j < end; ++j) {
      const PlannedTile tile = plan_.Tile(j);
      StreamedPiece& piece = pieces[static_cast<std::size_t>(j - first)];
      piece.outcome = {name_piece_(j), tile, PieceStatus::kWritten, {}, {}};
      piece.sink = settings_.sink;
      piece.pixel_bytes = pixel_bytes_;
      piece.next_chunk = first_chunk;
      if (settings_.encoding.format == PieceFormat::kJpeg) {
        piece.jpeg = std::make_unique<JpegPieceWriter>(tile.width, tile.height, info_.layout,
                                                       PieceExtras(tile), settings_.encoding);
      } else {
        const PngPixels format{
            nullptr, tile.width, tile.height, 0, info_.layout.colour_type, info_.layout.bit_depth};
        if (settings_.sink != nullptr) {
          piece.stored = std::make_unique<StoredFile>();
          piece.stored->file = settings_.sink->Begin(piece.outcome.file);
          piece.png = std::make_unique<PngFileWriter>(
              piece.stored->Sink(), format, settings_.encoding.compression, PieceExtras(tile));
        } else {
          piece.png = std::make_unique<PngFileWriter>(
              QFile::decodeName(QByteArray::fromStdString(piece.outcome.file)), format,
              settings_.encoding.compression, PieceExtras(tile));
        }
      }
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

  // ---- the stream: rows read on this thread, compressed on the others ----
  //
  // This thread reads chunks of rows into a ring of a few buffers and hands each chunk to the
  // pieces of its band; the compressor threads add a chunk's rows to one piece at a time, each
  // piece taking its chunks in order, so a piece's bytes are the same whichever thread adds them
  // and whenever. This thread finishes and reports the pieces in the plan's order as their last
  // rows are in, and takes a chunk itself whenever it has to wait. Memory: the ring, and one
  // compressor for each piece of at most two bands.

  struct StreamedBand {
    long long first = 0;  // the plan's index of its first tile
    int rows = 0;         // the picture rows its pieces hold
    std::vector<StreamedPiece> pieces;
    std::size_t reported = 0;  // pieces finished and reported, from the first
  };

  struct Chunk {
    std::vector<std::uint8_t> rows;
    int count = 0;
    long long number = 0;
    StreamedBand* band = nullptr;
    std::size_t pieces_left = 0;  // pieces yet to take its rows; 0 and not held: free
    bool held = false;            // being read into, or waiting for its pieces
  };

  struct Task {
    Chunk* chunk = nullptr;
    StreamedPiece* piece = nullptr;
  };

  // Rows read at a time when pieces are streamed: small chunks let the reading run further ahead
  // of the compressors in the same memory, which keeps both cores busy.
  static constexpr int kStreamedRows = 16;
  // Pieces written side by side when streamed: each holds a compressor of its own.
  static constexpr int kMaxStreamedColumns = 64;
  // The ring of chunks: at most this many, and no more memory than this between them (at least
  // two chunks).
  static constexpr std::size_t kMaxChunks = 4;
  static constexpr std::size_t kRingBytes = std::size_t{2} << 20;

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

  SplitOutcome RunStreamed(const PieceCallback& after_piece) {
    SplitOutcome outcome;
    row_bytes_ = static_cast<std::size_t>(info_.width) * pixel_bytes_;
    const std::size_t chunk_bytes = row_bytes_ * kStreamedRows;
    try {
      ring_.resize(std::clamp<std::size_t>(kRingBytes / chunk_bytes, 2, kMaxChunks));
      for (Chunk& chunk : ring_) {
        chunk.rows.resize(chunk_bytes);
      }
    } catch (const std::bad_alloc&) {
      outcome.failure = "out of memory";
      return outcome;
    }
    // Two bands in flight let the next band's rows be read while the last rows of this one are
    // compressed; with many columns, one band's compressors are memory enough.
    const std::size_t max_bands = plan_.cols <= 16 ? 2 : 1;
    StartCompressors(settings_.threads - 1);
    const long long cols = plan_.cols;
    for (long long first = 0; first < plan_.TileCount() && outcome.failure.empty(); first += cols) {
      if (!WaitForBandsBelow(max_bands, outcome, after_piece)) {
        break;
      }
      const PixelRect band_rect = plan_.Tile(first).source;
      StreamedBand* band = OpenBand(first, band_rect.height);
      if (!SkipRowsUntil(band_rect.y)) {
        outcome.failure = reader_.error();
        break;
      }
      const int end = band_rect.y + band_rect.height;
      while (next_row_ < end) {
        if (stop_.stop_requested()) {
          outcome.stopped = true;
          break;
        }
        Chunk* chunk = FreeChunk(outcome, after_piece);
        if (chunk == nullptr) {
          break;
        }
        const int count = std::min(kStreamedRows, end - next_row_);
        if (!reader_.ReadRows(chunk->rows.data(), static_cast<std::ptrdiff_t>(row_bytes_), count)) {
          outcome.failure = reader_.error();
          Release(*chunk);
          break;
        }
        next_row_ += count;
        Publish(*chunk, count, *band);
        ReportFinished(outcome, after_piece);
      }
      if (outcome.stopped) {
        break;
      }
    }
    // The rows below the last band (dropped) and what follows them are read too, so a damaged
    // end of the file is noticed.
    if (outcome.failure.empty() && !outcome.stopped &&
        (!SkipRowsUntil(info_.height) || !reader_.Finish())) {
      outcome.failure = reader_.error();
    }
    // A stop drops every piece not reported; a damaged picture keeps those whose rows are all in.
    if (outcome.stopped || stop_.stop_requested()) {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    Drain();
    ReportFinished(outcome, after_piece);
    StopCompressors();
    streamed_bands_.clear();  // pieces not finished are left unwritten
    return outcome;
  }

  StreamedBand* OpenBand(long long first, int rows) {
    StreamedBand band;
    band.first = first;
    band.rows = rows;
    band.pieces = OpenPieces(first, first + plan_.cols, next_chunk_);
    std::lock_guard lock(mutex_);
    streamed_bands_.push_back(std::move(band));
    return &streamed_bands_.back();
  }

  // A free chunk of the ring, held for reading; while none is free this thread reports what is
  // finished and compresses. Null when a stop came.
  Chunk* FreeChunk(SplitOutcome& outcome, const PieceCallback& after_piece) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (Chunk& chunk : ring_) {
          if (!chunk.held) {
            chunk.held = true;
            return &chunk;
          }
        }
      }
      if (!ReportFinished(outcome, after_piece)) {
        return nullptr;
      }
      HelpOrWait();
    }
  }

  // Waits, reporting and compressing, until fewer than `count` bands are in flight; false when a
  // stop came.
  bool WaitForBandsBelow(std::size_t count, SplitOutcome& outcome,
                         const PieceCallback& after_piece) {
    for (;;) {
      if (stop_.stop_requested()) {
        outcome.stopped = true;
        return false;
      }
      if (!ReportFinished(outcome, after_piece)) {
        return false;
      }
      {
        std::lock_guard lock(mutex_);
        if (streamed_bands_.size() < count) {
          return true;
        }
      }
      HelpOrWait();
    }
  }

  void Publish(Chunk& chunk, int count, StreamedBand& band) {
    {
      std::lock_guard lock(mutex_);
      chunk.count = count;
      chunk.number = next_chunk_++;
      chunk.band = &band;
      chunk.pieces_left = band.pieces.size();
      published_.push_back(&chunk);
    }
    work_ready_.notify_all();
  }

  void Release(Chunk& chunk) {
    std::lock_guard lock(mutex_);
    chunk.held = false;
  }

  // Finishes and reports, in the plan's order, the pieces whose rows are all in; false when a
  // stop came first (the rest are left unfinished).
  bool ReportFinished(SplitOutcome& outcome, const PieceCallback& after_piece) {
    for (;;) {
      StreamedPiece* piece = nullptr;
      StreamedBand* band = nullptr;
      {
        std::lock_guard lock(mutex_);
        while (!streamed_bands_.empty() &&
               streamed_bands_.front().reported == streamed_bands_.front().pieces.size()) {
          streamed_bands_.pop_front();
        }
        if (streamed_bands_.empty() || abandoned_) {
          return !outcome.stopped;
        }
        band = &streamed_bands_.front();
        piece = &band->pieces[band->reported];
        if (piece->busy || piece->rows_added < band->rows) {
          return true;
        }
      }
      if (stop_.stop_requested()) {
        outcome.stopped = true;
        return false;
      }
      piece->outcome.reason = piece->Finish(background_);
      piece->outcome.status =
          piece->outcome.reason.empty() ? PieceStatus::kWritten : PieceStatus::kFailed;
      Report(std::move(piece->outcome), outcome, after_piece);
      std::lock_guard lock(mutex_);
      ++band->reported;
    }
  }

  // A chunk's rows for a piece that takes that chunk next; none when there is no such work now.
  // Under the lock.
  Task FindTask() {
    for (Chunk* chunk : published_) {
      for (StreamedPiece& piece : chunk->band->pieces) {
        if (!piece.busy && piece.next_chunk == chunk->number) {
          return {chunk, &piece};
        }
      }
    }
    return {};
  }

  // Adds the chunk's rows to the piece, outside the lock.
  void RunTask(const Task& task, std::unique_lock<std::mutex>& lock) {
    task.piece->busy = true;
    const bool skip = abandoned_;
    lock.unlock();
    if (!skip) {
      task.piece->AddRows(task.chunk->rows.data(), task.chunk->count, row_bytes_);
    }
    lock.lock();
    task.piece->busy = false;
    task.piece->rows_added += task.chunk->count;
    ++task.piece->next_chunk;
    if (--task.chunk->pieces_left == 0) {
      std::erase(published_, task.chunk);
      task.chunk->held = false;
    }
    progress_made_.notify_all();
    work_ready_.notify_all();
  }

  // Takes one piece of work when there is one, else waits until a compressor thread finished one.
  void HelpOrWait() {
    std::unique_lock lock(mutex_);
    if (const Task task = FindTask(); task.chunk != nullptr) {
      RunTask(task, lock);
      return;
    }
    if (!published_.empty()) {
      progress_made_.wait(lock);
    }
  }

  // Waits, compressing, until every published chunk is taken by all its pieces.
  void Drain() {
    std::unique_lock lock(mutex_);
    while (!published_.empty()) {
      if (const Task task = FindTask(); task.chunk != nullptr) {
        RunTask(task, lock);
      } else {
        progress_made_.wait(lock);
      }
    }
  }

  void StartCompressors(int count) {
    for (int i = 0; i < count; ++i) {
      try {
        compressors_.emplace_back([this] { Compress(); });
      } catch (const std::system_error&) {
        break;  // the threads that did start, and this one, share the work
      }
    }
  }

  void StopCompressors() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& thread : compressors_) {
      thread.join();
    }
    compressors_.clear();
  }

  void Compress() {
    std::unique_lock lock(mutex_);
    for (;;) {
      Task task;
      work_ready_.wait(lock, [&] { return closing_ || (task = FindTask()).chunk != nullptr; });
      if (task.chunk == nullptr) {
        return;
      }
      RunTask(task, lock);
    }
  }

  // Runs job(0) ... job(count - 1) on up to settings_.threads threads of their
  // own, `meanwhile` on this thread, which then helps with the jobs left.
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

  // Reads and forgets the rows before `row`.
  // The streamed cut has no bands, so the row's size comes from the picture
  // itself.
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
  bool ReadBand(Band& target, const Band& previous, long long first) {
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
  std::vector<PieceOutcome> WriteBand(const Band& band, long long first, long long end,
                                      const std::function<void()>& meanwhile) {
    std::vector<PieceOutcome> pieces(static_cast<std::size_t>(end - first));
    for (long long j = first; j < end; ++j) {
      pieces[static_cast<std::size_t>(j - first)] = {
          name_piece_(j), plan_.Tile(j), PieceStatus::kWritten, {}, {}};
    }
    Spread(
        pieces.size(), [&](std::size_t i) { WritePiece(band, pieces[i]); }, meanwhile);
    return pieces;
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
      const PixelRows rows = tile.width == tile.source.width && tile.height == tile.source.height
                                 ? source
                                 : Padded(source, tile, padded);
      piece.reason = Store(piece.file, rows, PieceExtras(tile));
    } catch (const std::bad_alloc&) {
      piece.reason = "out of memory";
    }
    if (!piece.reason.empty()) {
      piece.status = PieceStatus::kFailed;
    }
  }

  // Writes the piece's rows to its file, or to the sink under its name.
  std::string Store(const std::string& name, const PixelRows& rows, const PngExtras& extras) const {
    if (settings_.sink == nullptr) {
      return WritePieceFile(name, rows, info_.layout, extras, settings_.encoding);
    }
    std::vector<std::uint8_t> bytes;
    std::string failure = EncodePiece(rows, info_.layout, extras, settings_.encoding, bytes);
    return failure.empty() ? settings_.sink->Put(name, bytes.data(), bytes.size()) : failure;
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
  const PieceNamer& name_piece_;
  const SplitSettings& settings_;
  const std::stop_token stop_;
  const std::size_t pixel_bytes_;
  // The picture's extras; a palette gains the background asked for when padding needs it.
  const PngExtras extras_;
  const std::vector<std::uint8_t> background_;
  Band bands_[2];
  int next_row_ = 0;

  // The stream's state, shared with the compressor threads under mutex_.
  std::size_t row_bytes_ = 0;
  std::vector<Chunk> ring_;
  std::deque<StreamedBand> streamed_bands_;
  std::vector<Chunk*> published_;  // in the order they were read
  long long next_chunk_ = 0;
  bool abandoned_ = false;
  bool closing_ = false;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable progress_made_;
  std::vector<std::thread> compressors_;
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
