/*
 * Keeps a decoded picture's bytes either in zeroed memory or, past the memory budget, in a
 * nameless file on disk, and reads and writes them by byte offset. HeldPicture::Hold chooses the
 * place once; Write and Read then check each range against the held size and copy in memory or use
 * pwrite and pread, and writes that grow the file look at free space again. HeldPasses lays the
 * Adam7 passes end to end in one HeldPicture, so an interlaced picture can be put in pass by pass
 * and taken out row by row. HeldTurn stores rows as they arrive and hands them back upright in
 * bands. On each class, Hold must come before any other call.
 */
#include "held_picture.h"

#include "orientation.h"

#include <algorithm>
#include <new>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace kestrova {

namespace {

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  // TMPDIR is used only when it is set and not empty.
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// A file without a name, so nothing is left behind however the program ends; where the file
// system cannot make one, a named file removed at once.
int OpenUnnamedFile(const std::string& folder) {
  const int descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Any error other than these three, such as a denied folder, is returned as it is, with no named
  // file tried.
  if (descriptor >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
    return descriptor;
  }
  // mkostemp fills in the trailing XXXXXX in place, hence name.data(); unlinking at once leaves
  // the descriptor as the file's only hold.
  std::string name = folder + "/.kestrova-held-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) {
    ::unlink(name.c_str());
  }
  return named;
}

// A file system kept in memory (tmpfs, ramfs): a file there is memory that no process shows.
bool InMemory(int descriptor) {
  struct statfs about {};
  // Hold refuses to spill to such a file, since it would save no memory.
  return ::fstatfs(descriptor, &about) == 0 &&
         (about.f_type == TMPFS_MAGIC || about.f_type == RAMFS_MAGIC);
}

// Over the size the system lets this process give a file.
bool OverFileSizeLimit(std::uint64_t bytes) {
  rlimit limit{};
  // A failed getrlimit or an unlimited limit counts as not over.
  return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         bytes > limit.rlim_cur;
}

// A held file's free space is looked at again each time it grows by this much.
constexpr std::uint64_t kRoomCheckBytes = std::uint64_t{64} << 20;

// A turned picture is handed out in bands of upright rows of at most this size; the stored
// pixels they are made of take as much again.
constexpr std::size_t kTurnBandBytes = std::size_t{16} << 20;

// The rows or columns of a picture's side of `size` that a pass fills.
std::uint32_t PassSpan(std::uint32_t size, std::uint32_t first, std::uint32_t step) {
  // Example: size 10, first 4, step 8 gives (10 - 4 + 7) / 8 = 1, the row at 4; size 4 gives 0.
  return size > first ? (size - first + step - 1) / step : 0;
}

Failure WriteFailure(int error_number) {
  // A file past the size limit (EFBIG) is reported as a full disk here.
  if (error_number == ENOSPC || error_number == EDQUOT || error_number == EFBIG) {
    return Fail(FailureKind::kDiskFull);
  }
  return FailWithError(FailureKind::kWriteFailed, error_number);
}

}  // namespace

std::size_t MemoryLeftBeside(std::uint64_t held, const HoldOptions& options) {
  // Held bytes count against kPictureMemoryBudget only when Hold would keep them in memory.
  // Example: budget 100 and held 30 gives 70; held bytes that spill to a file leave all 100.
  const bool in_memory = held <= options.memory_budget && held <= kPictureMemoryBudget;
  return kPictureMemoryBudget - (in_memory ? static_cast<std::size_t>(held) : 0);
}

void HeldPicture::FreeBytes::operator()(std::uint8_t* bytes) const {
  std::free(bytes);
}

HeldPicture::~HeldPicture() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

Failure HeldPicture::Hold(std::uint64_t bytes, std::uint64_t width, std::uint64_t height,
                          const HoldOptions& options) {
  // Set before the place is chosen, as Spill, CheckRoom and the range checks read it.
  size_ = bytes;
  if (bytes <= options.memory_budget) {
    // Zeroed, as bytes never written read as zero; calloc leaves the pages untouched until they
    // are written.
    memory_.reset(static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(bytes), 1)));
    // calloc of zero bytes may give null, which is not a failure.
    return memory_ || bytes == 0 ? Failure{} : Fail(FailureKind::kOutOfMemory);
  }
  const Failure failure = Spill(width, height, options);
  // A file that was opened but refused is closed and marked -1, so the destructor does not close
  // it again.
  if (failure && descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
  return failure;
}

Failure HeldPicture::Spill(std::uint64_t width, std::uint64_t height, const HoldOptions& options) {
  // A source_bytes of 0 skips this test; otherwise a picture whose pixel count, divided by
  // kMaxSpilledPixelsPerFileByte, is over the input's size is refused rather than spilled.
  const bool small_source = options.source_bytes != 0 &&
                            width * height / kMaxSpilledPixelsPerFileByte > options.source_bytes;
  if (size_ > options.spill_budget || small_source) {
    return FailOverMemoryBudget(width, height);
  }
  descriptor_ =
      OpenUnnamedFile(options.spill_folder.empty() ? TemporaryFolder() : options.spill_folder);
  if (descriptor_ < 0 || InMemory(descriptor_)) {
    return FailOverMemoryBudget(width, height);
  }
  // Passing the system's file size limit is found before any byte is written and reported as a
  // full disk.
  if (OverFileSizeLimit(size_)) {
    return Fail(FailureKind::kDiskFull);
  }
  // The first check wants room for the whole picture, from offset 0.
  return CheckRoom(0);
}

// Whether the file system still has room for the bytes from `end` to the picture's end.
Failure HeldPicture::CheckRoom(std::uint64_t end) {
  struct statvfs room {};
  // A failed fstatvfs is not a failure; f_bavail times f_frsize is the room an unprivileged
  // process may use.
  if (::fstatvfs(descriptor_, &room) == 0 &&
      std::uint64_t{room.f_bavail} * room.f_frsize < size_ - end) {
    return Fail(FailureKind::kDiskFull);
  }
  next_room_check_ = end + kRoomCheckBytes;
  return {};
}

Failure HeldPicture::Write(std::uint64_t offset, const void* data, std::size_t size) {
  // Written as size > size_ - offset so that offset + size cannot overflow.
  if (offset > size_ || size > size_ - offset) {
    return Fail(FailureKind::kDamaged);
  }
  if (!InFile()) {
    std::memcpy(memory_.get() + offset, data, size);
    return {};
  }
  // Only writes that reach past the furthest end so far can trigger a room check; one runs each
  // time that end passes next_room_check_, about every 64 MiB of growth.
  if (offset + size > written_end_) {
    written_end_ = offset + size;
    if (written_end_ >= next_room_check_) {
      if (Failure failure = CheckRoom(written_end_)) {
        return failure;
      }
    }
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = ::pwrite(descriptor_, bytes, size, static_cast<off_t>(offset));
    // An interrupted call is repeated, and a short write goes on from where it stopped.
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      // A write of zero bytes with no error is taken as no room.
      return WriteFailure(written < 0 ? errno : ENOSPC);
    }
    bytes += written;
    offset += static_cast<std::uint64_t>(written);
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

Failure HeldPicture::Read(std::uint64_t offset, void* data, std::size_t size) const {
  if (offset > size_ || size > size_ - offset) {
    return Fail(FailureKind::kDamaged);
  }
  if (!InFile()) {
    std::memcpy(data, memory_.get() + offset, size);
    return {};
  }
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t got = ::pread(descriptor_, bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return FailWithError(FailureKind::kReadFailed, errno);
    }
    if (got == 0) {
      // Past the last byte written.
      std::memset(bytes, 0, size);
      return {};
    }
    bytes += got;
    offset += static_cast<std::uint64_t>(got);
    size -= static_cast<std::size_t>(got);
  }
  return {};
}

// ---- HeldPasses ----

std::uint32_t HeldPasses::PassWidth(std::size_t pass) const {
  // The pass's width: the columns from first_column, one in each column_step.
  return PassSpan(width_, kAdam7Passes[pass].first_column, kAdam7Passes[pass].column_step);
}

std::uint32_t HeldPasses::PassHeight(std::size_t pass) const {
  return PassSpan(height_, kAdam7Passes[pass].first_row, kAdam7Passes[pass].row_step);
}

Failure HeldPasses::Hold(std::uint32_t width, std::uint32_t height, std::size_t pixel_bytes,
                         const HoldOptions& options) {
  width_ = width;
  height_ = height;
  pixel_bytes_ = pixel_bytes;
  std::uint64_t offset = 0;
  // Each pass's bytes follow the one before. Example: 10x10 at 4 bytes a pixel, a pass with first
  // row and column 0 and both steps 8 spans 2x2 pixels, 16 bytes, so the next pass starts 16 bytes
  // on.
  for (std::size_t pass = 0; pass < kAdam7Passes.size(); ++pass) {
    pass_offset_[pass] = offset;
    offset += std::uint64_t{PassWidth(pass)} * PassHeight(pass) * pixel_bytes;
  }
  try {
    // One full row is the most any pass row can need; PutRow and GetRow both use this buffer.
    pass_row_.resize(std::size_t{width} * pixel_bytes);
  } catch (const std::bad_alloc&) {
    return Fail(FailureKind::kOutOfMemory);
  }
  return held_.Hold(offset, width, height, options);
}

Failure HeldPasses::PutRow(std::size_t pass, std::uint32_t row, const std::uint8_t* whole_row) {
  // A row that the pass does not fill, or a pass past the table, is taken as damage.
  if (pass >= kAdam7Passes.size() || row >= height_ || row < kAdam7Passes[pass].first_row ||
      (row - kAdam7Passes[pass].first_row) % kAdam7Passes[pass].row_step != 0) {
    return Fail(FailureKind::kDamaged);
  }
  const Adam7Pass& place = kAdam7Passes[pass];
  const std::size_t pass_width = PassWidth(pass);
  // Gathers the pass's pixels out of the full-width row: pixel k is at column first_column + k *
  // column_step.
  for (std::size_t k = 0; k < pass_width; ++k) {
    std::memcpy(pass_row_.data() + k * pixel_bytes_,
                whole_row + (place.first_column + k * place.column_step) * pixel_bytes_,
                pixel_bytes_);
  }
  const std::uint64_t pass_row = (row - place.first_row) / place.row_step;
  return held_.Write(pass_offset_[pass] + pass_row * pass_width * pixel_bytes_, pass_row_.data(),
                     pass_width * pixel_bytes_);
}

Failure HeldPasses::GetRow(std::uint32_t row, std::uint8_t* out) {
  for (std::size_t pass = 0; pass < kAdam7Passes.size(); ++pass) {
    const Adam7Pass& place = kAdam7Passes[pass];
    const std::size_t pass_width = PassWidth(pass);
    // Each pass with a pixel on this row reads its pass row and scatters it back to its columns; a
    // pass with no columns is skipped.
    if (pass_width == 0 || row < place.first_row || (row - place.first_row) % place.row_step != 0) {
      continue;
    }
    const std::uint64_t pass_row = (row - place.first_row) / place.row_step;
    if (Failure failure = held_.Read(pass_offset_[pass] + pass_row * pass_width * pixel_bytes_,
                                     pass_row_.data(), pass_width * pixel_bytes_)) {
      return failure;
    }
    for (std::size_t k = 0; k < pass_width; ++k) {
      std::memcpy(out + (place.first_column + k * place.column_step) * pixel_bytes_,
                  pass_row_.data() + k * pixel_bytes_, pixel_bytes_);
    }
  }
  return {};
}

// ---- HeldTurn ----

Failure HeldTurn::Hold(std::uint32_t stored_width, std::uint32_t stored_height,
                       std::size_t pixel_bytes, int orientation, const HoldOptions& options) {
  stored_width_ = stored_width;
  stored_height_ = stored_height;
  pixel_bytes_ = pixel_bytes;
  orientation_ = orientation;
  return held_.Hold(std::uint64_t{stored_width} * stored_height * pixel_bytes, stored_width,
                    stored_height, options);
}

Failure HeldTurn::PutStoredRow(std::uint32_t row, const std::uint8_t* pixels) {
  // Rows may come in any order; each goes to its own offset.
  const std::size_t row_bytes = stored_width_ * pixel_bytes_;
  return held_.Write(std::uint64_t{row} * row_bytes, pixels, row_bytes);
}

Failure HeldTurn::GetUprightRow(std::uint8_t* out) {
  // After a quarter turn the upright picture is as tall as the stored one is wide.
  const std::uint32_t height = SwapsSides(orientation_) ? stored_width_ : stored_height_;
  if (next_row_ >= height) {
    return Fail(FailureKind::kDamaged);
  }
  // Past the last row of the current band, the next band is built.
  if (next_row_ >= band_start_ + band_rows_) {
    if (Failure failure = FillBand()) {
      return failure;
    }
  }
  // All rows of a band are the same length, so the band's size gives it.
  const std::size_t row_bytes = band_.size() / band_rows_;
  std::memcpy(out, band_.data() + (next_row_ - band_start_) * row_bytes, row_bytes);
  ++next_row_;
  return {};
}

Failure HeldTurn::FillBand() {
  const bool swaps = SwapsSides(orientation_);
  const std::uint32_t width = swaps ? stored_height_ : stored_width_;
  const std::uint32_t height = swaps ? stored_width_ : stored_height_;
  const std::size_t row_bytes = width * pixel_bytes_;
  const std::size_t stored_row_bytes = stored_width_ * pixel_bytes_;
  band_start_ = next_row_;
  // Example: 4000 pixels at 4 bytes is 16000 bytes a row, so a band holds 16 MiB / 16000 = 1048
  // rows, or fewer at the picture's end, and always at least one.
  band_rows_ = static_cast<std::uint32_t>(
      std::clamp<std::size_t>(kTurnBandBytes / row_bytes, 1, height - band_start_));
  const std::uint32_t rows = band_rows_;
  // A quarter turn makes each upright row of a stored column, so the band is a run of stored
  // columns, read from every stored row; otherwise each upright row is one stored row.
  const std::uint32_t first_column =
      swaps
          ? std::min(StoredPixelFor(orientation_, stored_width_, stored_height_, 0, band_start_).x,
                     StoredPixelFor(orientation_, stored_width_, stored_height_, 0,
                                    band_start_ + rows - 1)
                         .x)
          : 0;
  // With a quarter turn, each stored row gives one run of the band's columns, rows * pixel_bytes_
  // long; first_column is the lower of the stored columns of the band's first and last rows, as
  // the turn may run either way.
  const std::size_t run_bytes = swaps ? rows * pixel_bytes_ : stored_row_bytes;
  try {
    band_.resize(rows * row_bytes);
    // The runs from every stored row take about as many bytes as the band itself.
    scratch_.resize(swaps ? stored_height_ * run_bytes : stored_row_bytes);
  } catch (const std::bad_alloc&) {
    return Fail(FailureKind::kOutOfMemory);
  }
  // One read per stored row fetches that row's run of band columns.
  for (std::uint32_t y = 0; swaps && y < stored_height_; ++y) {
    if (Failure failure =
            held_.Read(y * std::uint64_t{stored_row_bytes} + first_column * pixel_bytes_,
                       scratch_.data() + y * run_bytes, run_bytes)) {
      return failure;
    }
  }
  for (std::uint32_t i = 0; i < rows; ++i) {
    const std::uint32_t y = band_start_ + i;
    std::uint8_t* out = band_.data() + i * row_bytes;
    // Without a quarter turn, every pixel of upright row y lies in the stored row of its pixel 0,
    // so one read of that row is enough.
    const std::uint32_t stored_row =
        StoredPixelFor(orientation_, stored_width_, stored_height_, 0, y).y;
    if (!swaps) {
      if (Failure failure = held_.Read(std::uint64_t{stored_row} * stored_row_bytes,
                                       scratch_.data(), stored_row_bytes)) {
        return failure;
      }
    }
    for (std::uint32_t x = 0; x < width; ++x) {
      const PixelPosition from = StoredPixelFor(orientation_, stored_width_, stored_height_, x, y);
      // With a quarter turn the pixel sits in the run of its stored row, offset by its column's
      // distance from first_column.
      const std::size_t at = swaps ? from.y * run_bytes + (from.x - first_column) * pixel_bytes_
                                   : from.x * pixel_bytes_;
      std::memcpy(out + x * pixel_bytes_, scratch_.data() + at, pixel_bytes_);
    }
  }
  return {};
}

}  // namespace kestrova
