/*
 * Streams a picture's rows in chunks of up to kRows rows through a small, fixed set of buffers,
 * read either by a thread of the feed's own or on the caller's thread inside Next(). A buffer
 * index moves from free_ to a read, then to filled_ (thread) or straight to the caller, and back
 * to free_ through GiveBack(), all under mutex_. RowCursor sits on top and turns the chunks into
 * whatever row ranges its user asks for, giving each chunk back once its rows are passed.
 */
#include "row_feed.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace kestrova {

namespace {

// A zero-byte chunk (no width or no rows) gets kMaxChunks; otherwise as many as fit the budget,
// but never fewer than two. For example, 4000-pixel rows of 4 bytes make 256000-byte chunks, 32 of
// which fit, clamped to 4; 100000-pixel rows make 6.4 MB chunks, only one fits, yet two are kept.
int ChunksFor(std::size_t chunk_bytes) {
  const std::size_t fit =
      chunk_bytes == 0 ? RowFeed::kMaxChunks : RowFeed::kBudgetBytes / chunk_bytes;
  return static_cast<int>(std::clamp<std::size_t>(fit, 2, RowFeed::kMaxChunks));
}

}  // namespace

RowFeed::RowFeed(PictureReader& reader, bool ahead, int held)
    : reader_(reader),
      row_bytes_(static_cast<std::size_t>(reader.info().width) *
                 static_cast<std::size_t>(reader.info().layout.BytesPerPixel())),
      height_(reader.info().height) {
  const std::size_t chunk_bytes = row_bytes_ * static_cast<std::size_t>(std::min(kRows, height_));
  const int most = ChunksFor(chunk_bytes);
  // Without a thread, `held` is what the caller promised to hold at once, clamped to 1 and the
  // fitting count.
  buffers_.resize(static_cast<std::size_t>(ahead ? most : std::clamp(held, 1, most)));
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    buffers_[i].resize(chunk_bytes);
    free_.push_back(static_cast<int>(i));
  }
  if (ahead) {
    try {
      // When the thread cannot start, thread_ stays unjoinable, and Next() takes its own-thread
      // branch with these same buffers.
      thread_ = std::thread([this] { ReadAhead(); });
    } catch (const std::system_error&) {
      // The caller's thread reads instead, a chunk at a time.
    }
  }
}

RowFeed::~RowFeed() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock so the reader thread's wait sees it and returns instead of sleeping on
      // a buffer that will never come back.
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
}

bool RowFeed::ReadInto(int slot, int first_row, Chunk& chunk) {
  // The last chunk is short: with 40 rows the chunks start at 0, 16 and 32, holding 16, 16 and 8
  // rows.
  const int count = std::min(kRows, height_ - first_row);
  std::uint8_t* rows = buffers_[static_cast<std::size_t>(slot)].data();
  if (!reader_.ReadRows(rows, static_cast<std::ptrdiff_t>(row_bytes_), count)) {
    return false;
  }
  chunk = {rows, row_bytes_, first_row, count, slot};
  return true;
}

void RowFeed::ReadAhead() {
  bool whole = true;
  for (int row = 0; row < height_; row += kRows) {
    int slot = -1;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return closing_ || !free_.empty(); });
      if (closing_) {
        return;
      }
      slot = free_.front();
      free_.pop_front();
    }
    Chunk chunk;
    if (!ReadInto(slot, row, chunk)) {
      whole = false;
      break;
    }
    std::lock_guard lock(mutex_);
    filled_.push_back(chunk);
    changed_.notify_all();
  }
  // Finish() is asked only when every row arrived, so a failed row read keeps its own error.
  if (whole) {
    whole = reader_.Finish();
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  failure_ = whole ? std::string() : reader_.error();
  changed_.notify_all();
}

bool RowFeed::Next(Chunk& chunk) {
  if (thread_.joinable()) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ended_ || !filled_.empty(); });
    // Chunks read before a failure are still handed out; false comes only once the thread ended
    // and nothing is left.
    if (filled_.empty()) {
      return false;
    }
    chunk = filled_.front();
    filled_.pop_front();
    return true;
  }
  std::lock_guard lock(mutex_);
  if (ended_) {
    return false;
  }
  if (next_row_ < height_ && !free_.empty()) {
    const int slot = free_.front();
    free_.pop_front();
    if (ReadInto(slot, next_row_, chunk)) {
      next_row_ += chunk.count;
      return true;
    }
    free_.push_back(slot);
    ended_ = true;
    failure_ = reader_.error();
    return false;
  }
  ended_ = true;
  // All rows given out but no free buffer means the caller holds more chunks than it asked the
  // feed to keep.
  failure_ = next_row_ < height_ ? "the rows were asked for before the last were given back"
             : reader_.Finish()  ? std::string()
                                 : reader_.error();
  return false;
}

void RowFeed::GiveBack(const Chunk& chunk) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(chunk.slot);
  }
  changed_.notify_all();
}

std::string RowFeed::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

RowCursor::~RowCursor() {
  // Returns the held buffer so the feed thread is not left waiting on it.
  if (holding_) {
    feed_.GiveBack(chunk_);
  }
}

bool RowCursor::CopyRows(int first, int count, std::uint8_t* out, std::size_t stride) {
  const int end = first + count;
  int row = first;
  while (row < end) {
    // A chunk that ends at or before `row` holds nothing more that is wanted, so it goes back for
    // the next; rows of a chunk before `first` are passed over by `from`, and a chunk reaching
    // past `end` is kept for the next call.
    if (!holding_ || chunk_.first_row + chunk_.count <= row) {
      if (holding_) {
        feed_.GiveBack(chunk_);
        holding_ = false;
      }
      if (!feed_.Next(chunk_)) {
        return false;
      }
      holding_ = true;
      continue;
    }
    const int from = std::max(row, chunk_.first_row);
    const int to = std::min(end, chunk_.first_row + chunk_.count);
    for (int y = from; y < to; ++y) {
      std::memcpy(out + static_cast<std::size_t>(y - first) * stride,
                  chunk_.rows + static_cast<std::size_t>(y - chunk_.first_row) * chunk_.stride,
                  chunk_.stride);
    }
    row = to;
  }
  return true;
}

std::string RowCursor::ReadToEnd() {
  if (holding_) {
    feed_.GiveBack(chunk_);
    holding_ = false;
  }
  RowFeed::Chunk chunk;
  // Every remaining chunk is taken and returned at once, which drives the reader through the last
  // row and its Finish().
  while (feed_.Next(chunk)) {
    feed_.GiveBack(chunk);
  }
  return feed_.failure();
}

}  // namespace kestrova
