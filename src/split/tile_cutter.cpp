#include "tile_cutter.h"

#include "jpeg_reader.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrova {

namespace {

// A profile's 128-byte header names its data's colour space at 16 and its signature at 36.
bool DescribesRgb(const QByteArray& icc_profile) {
  return icc_profile.size() >= 128 && icc_profile.mid(16, 4) == "RGB " &&
         icc_profile.mid(36, 4) == "acsp";
}

// A band is read while the one before it is being written only when holding two costs no more
// than this; a larger band (a huge picture with few rows) is read after its predecessor is done.
inline constexpr std::size_t kMaxSecondBandBytes = std::size_t{320} << 20;
// More threads than this gain nothing: the disk and the reading thread keep up with no more.
inline constexpr int kMaxWriterThreads = 8;

int WriterThreadCount(int asked, const CellGrid& grid) {
  int count = asked;
  if (count < 0) {
    const unsigned processors = std::thread::hardware_concurrency();
    // One processor: a thread of its own would only take turns with the reading thread.
    count =
        processors > 1 ? static_cast<int>(std::min<unsigned>(processors, kMaxWriterThreads)) : 0;
  }
  return static_cast<int>(std::min<long long>(count, grid.CellCount()));
}

// One cell of the current band on its way to a piece file.
struct PieceJob {
  enum class State { kIdle, kWaiting, kWriting, kDone, kCancelled };
  long long index = 0;
  RgbView cell;
  QString path;
  PngCompression compression{};
  const QByteArray* profile = nullptr;
  PngWriteResult result;
  State state = State::kIdle;
};

void WritePiece(PieceJob* job) {
  try {
    job->result = WritePngFile(job->cell, job->path, job->compression, *job->profile);
  } catch (const std::bad_alloc&) {
    job->result = {false, QStringLiteral("out of memory")};
  }
}

// Writes submitted pieces on threads of their own, first come first served. With no threads,
// a piece is written on the calling thread when it is waited for, so a stop between two pieces
// leaves the later ones untried.
class PieceWriters {
 public:
  explicit PieceWriters(int thread_count) {
    try {
      for (int i = 0; i < thread_count; ++i) {
        threads_.emplace_back([this] { Work(); });
      }
    } catch (const std::system_error&) {
      // Whatever threads did start share the work; none at all means the caller writes.
    }
  }
  ~PieceWriters() {
    CancelWaiting();
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_ready_.notify_all();
    threads_.clear();  // joins
  }
  PieceWriters(const PieceWriters&) = delete;
  PieceWriters& operator=(const PieceWriters&) = delete;

  void Submit(PieceJob* job) {
    {
      std::lock_guard lock(mutex_);
      job->state = PieceJob::State::kWaiting;
      waiting_.push_back(job);
    }
    work_ready_.notify_one();
  }

  // Waits until `job` has been written or failed; false when it was cancelled instead.
  bool WaitFor(PieceJob& job) {
    std::unique_lock lock(mutex_);
    if (threads_.empty() && job.state == PieceJob::State::kWaiting) {
      std::erase(waiting_, &job);
      lock.unlock();
      WritePiece(&job);
      lock.lock();
      job.state = PieceJob::State::kDone;
    }
    job_done_.wait(lock, [&job] {
      return job.state == PieceJob::State::kDone || job.state == PieceJob::State::kCancelled;
    });
    return job.state == PieceJob::State::kDone;
  }

  // Pieces not yet started will not be written.
  void CancelWaiting() {
    std::lock_guard lock(mutex_);
    for (PieceJob* job : waiting_) {
      job->state = PieceJob::State::kCancelled;
    }
    waiting_.clear();
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
      if (waiting_.empty()) {
        return;
      }
      PieceJob* job = waiting_.front();
      waiting_.pop_front();
      job->state = PieceJob::State::kWriting;
      lock.unlock();
      WritePiece(job);
      lock.lock();
      job->state = PieceJob::State::kDone;
      job_done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::deque<PieceJob*> waiting_;
  bool closing_ = false;
  // Last, so the threads are joined before the rest goes away.
  std::vector<std::jthread> threads_;
};

}  // namespace

SplitFailure GridFailure(const CellGridResult& grid) {
  const SplitFailureKind kind = grid.fault == GridFault::kCountOutOfRange
                                    ? SplitFailureKind::kGridUnusable
                                    : SplitFailureKind::kGridFinerThanPicture;
  return {kind, QString::fromStdString(grid.reason)};
}

CutResult CutJpegIntoPieces(const QString& jpeg_path, int rows, int cols,
                            const std::function<QString(long long index)>& piece_path_for_index,
                            const CutOptions& options) {
  CutResult result;
  JpegScanlineReader reader;
  if (!reader.OpenFile(jpeg_path)) {
    result.failure = SplitFailure{SplitFailureKind::kConvertedUnreadable, reader.error()};
    return result;
  }
  const CellGridResult grid = CellGridFor(reader.width(), reader.height(), rows, cols);
  result.grid = grid.grid;
  if (!grid.ok()) {
    result.failure = GridFailure(grid);
    return result;
  }

  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(reader.width()) * 3;
  const std::size_t band_bytes = static_cast<std::size_t>(stride) * grid.grid.cell_height;
  std::unique_ptr<std::uint8_t[]> bands[2];
  bands[0].reset(new (std::nothrow) std::uint8_t[band_bytes]);
  if (!bands[0]) {
    result.failure = {
        SplitFailureKind::kOutOfMemory,
        QStringLiteral("%1 bytes for one row of cells").arg(static_cast<qulonglong>(band_bytes))};
    return result;
  }
  const int writer_threads = WriterThreadCount(options.writer_threads, grid.grid);
  // Without a second band the next band is read once this one's pieces are written.
  if (writer_threads > 0 && grid.grid.rows > 1 && band_bytes <= kMaxSecondBandBytes) {
    bands[1].reset(new (std::nothrow) std::uint8_t[band_bytes]);
  }

  // The picture's colour profile goes into every piece, so a colour-managed viewer shows the
  // pieces as it shows the picture. Only a profile for RGB data can describe RGB pieces (a grey
  // JPEG may carry a grey one).
  const QByteArray profile = DescribesRgb(reader.iccProfile()) ? reader.iccProfile() : QByteArray();

  // Declared before the writers, so they are stopped and joined before what they point into
  // goes away, on every path out of here.
  std::vector<PieceJob> jobs(static_cast<std::size_t>(grid.grid.cols));
  PieceWriters writers(writer_threads);

  const auto record = [&result](const PieceJob& job) {
    if (job.result.ok) {
      ++result.written_count;
    } else {
      ++result.failed_count;
      if (result.piece_failures.size() < kMaxRecordedPieceFailures) {
        result.piece_failures.push_back({job.index, job.result.reason});
      }
    }
  };

  if (!reader.ReadRows(bands[0].get(), stride, grid.grid.cell_height)) {
    result.failure = SplitFailure{SplitFailureKind::kConvertedUnreadable, reader.error()};
    return result;
  }
  bool next_band_read = false;
  long long index = 0;
  for (int row = 0; row < grid.grid.rows; ++row) {
    std::uint8_t* band = bands[bands[1] ? row % 2 : 0].get();
    if (row > 0 && !next_band_read && !reader.ReadRows(band, stride, grid.grid.cell_height)) {
      result.failure = SplitFailure{SplitFailureKind::kConvertedUnreadable, reader.error()};
      return result;
    }
    for (int col = 0; col < grid.grid.cols; ++col) {
      PieceJob& job = jobs[static_cast<std::size_t>(col)];
      job.index = index + col;
      job.cell = {band + static_cast<std::ptrdiff_t>(col) * grid.grid.cell_width * 3,
                  grid.grid.cell_width, grid.grid.cell_height, stride};
      job.path = piece_path_for_index(job.index);
      job.compression = options.compression;
      job.profile = &profile;
      writers.Submit(&job);
    }
    // The writers are busy with this band's cells meanwhile. A damaged next band is only
    // reported once this band's pieces are written, as when reading one band at a time.
    SplitFailure read_failure;
    next_band_read = false;
    if (bands[1] && row + 1 < grid.grid.rows) {
      next_band_read = reader.ReadRows(bands[(row + 1) % 2].get(), stride, grid.grid.cell_height);
      if (!next_band_read) {
        read_failure = SplitFailure{SplitFailureKind::kConvertedUnreadable, reader.error()};
      }
    }
    for (PieceJob& job : jobs) {
      if (options.stop_requested && options.stop_requested()) {
        // Pieces being written are finished; those not started are never tried.
        writers.CancelWaiting();
        for (PieceJob& rest : jobs) {
          if (rest.index >= job.index && writers.WaitFor(rest)) {
            record(rest);
          }
        }
        result.stopped = true;
        return result;
      }
      writers.WaitFor(job);
      record(job);
      if (options.after_piece) {
        options.after_piece(job.index, job.result.ok);
      }
    }
    index += grid.grid.cols;
    if (read_failure.IsFailure()) {
      result.failure = read_failure;
      return result;
    }
  }
  return result;
}

}  // namespace kestrova
