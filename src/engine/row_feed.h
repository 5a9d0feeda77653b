#pragma once

#include "picture_reader.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova {

// A picture's rows, read ahead of the work done on them: a few rows at a time into a few buffers,
// on a thread of its own, so decoding runs beside cutting and encoding. Every row is read in
// order, and then what follows the last one, so a damaged end of the file is noticed. Memory: at
// most kMaxChunks chunks of kRows rows, within kBudgetBytes when two chunks fit in it.
class RowFeed {
 public:
  // Rows read at a time: small chunks let reading run further ahead in the same memory.
  static constexpr int kRows = 16;
  static constexpr int kMaxChunks = 4;
  static constexpr std::size_t kBudgetBytes = std::size_t{8} << 20;

  struct Chunk {
    const std::uint8_t* rows = nullptr;
    std::size_t stride = 0;  // bytes from one row to the next
    int first_row = 0;       // the picture row of the first
    int count = 0;
    int slot = -1;
  };

  // `ahead`: rows are read on a thread of the feed's own; otherwise on the caller's, when a chunk
  // is asked for, into one of `held` chunks (at most kMaxChunks, within kBudgetBytes when two
  // fit), of which one must be free then. Throws std::bad_alloc when the buffers cannot be had.
  RowFeed(PictureReader& reader, bool ahead, int held = 1);
  ~RowFeed();
  RowFeed(const RowFeed&) = delete;
  RowFeed& operator=(const RowFeed&) = delete;

  // How many chunks may be held at once: one more is asked for only after one is given back.
  int chunks() const { return static_cast<int>(buffers_.size()); }

  // The next chunk of rows, in order; false after the last one, or when reading failed.
  bool Next(Chunk& chunk);
  // Gives a chunk's buffer back to be read into; from any thread, in any order.
  void GiveBack(const Chunk& chunk);
  // Once Next() returned false: empty when the picture was read whole, why not otherwise.
  std::string failure() const;

 private:
  bool ReadInto(int slot, int first_row, Chunk& chunk);
  void ReadAhead();

  PictureReader& reader_;
  const std::size_t row_bytes_;
  const int height_;
  std::vector<std::vector<std::uint8_t>> buffers_;
  int next_row_ = 0;  // the caller's, or the feed thread's, side

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int> free_;
  std::deque<Chunk> filled_;
  bool ended_ = false;    // no more chunks will be filled
  bool closing_ = false;  // the feed is being destroyed
  std::string failure_;   // once ended_
  std::thread thread_;
};

// Reads the rows a user asks for from a feed, in order, whatever the chunks they come in: rows
// before those asked for are passed over, and rows past them kept for the next ask.
class RowCursor {
 public:
  explicit RowCursor(RowFeed& feed) : feed_(feed) {}
  ~RowCursor();
  RowCursor(const RowCursor&) = delete;
  RowCursor& operator=(const RowCursor&) = delete;

  // Copies the picture's rows [first, first + count) to `out`, `stride` bytes apart; rows are
  // asked for from the top down and never again. False when reading failed.
  bool CopyRows(int first, int count, std::uint8_t* out, std::size_t stride);
  // Reads the rest of the picture and what follows it. Empty when it was whole, why not otherwise.
  std::string ReadToEnd();

 private:
  RowFeed& feed_;
  RowFeed::Chunk chunk_;
  bool holding_ = false;
};

}  // namespace kestrova
