#pragma once

#include "conversion_failure.h"
#include "picture_limits.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrova {

// Where the picture that must be held whole goes, and how much of it may stay in memory or go
// to a file.
struct HoldOptions {
  std::size_t memory_budget = kPictureMemoryBudget;
  std::uint64_t spill_budget = kPictureSpillBudget;
  std::string spill_folder;  // the system's temporary folder when empty
  // The size of the file the picture is read from, which bounds the pixels it may have held in a
  // file (kMaxSpilledPixelsPerFileByte); 0 when there is none.
  std::uint64_t source_bytes = 0;
};

// What is left of the memory budget for a decoding library beside `held` bytes of a picture
// held whole as `options` say: all of it when they go to a file.
std::size_t MemoryLeftBeside(std::uint64_t held, const HoldOptions& options);

// The bytes of a picture that has to be held whole while it is read (an interlaced PNG, a turned
// picture). They stay in memory while they fit the memory budget; past it they go to an unnamed
// file, which takes disk space only as bytes are written to it, so a small file that declares a
// huge picture costs no more than its data expands to. The file is written and read with
// pwrite and pread rather than mapped: a full disk is then a failure returned, never a signal,
// and a picture larger than the address space still fits.
class HeldPicture {
 public:
  HeldPicture() = default;
  HeldPicture(const HeldPicture&) = delete;
  HeldPicture& operator=(const HeldPicture&) = delete;
  ~HeldPicture();

  // Makes room for `bytes` of a width x height picture: in memory when they are within the
  // memory budget, otherwise in a file in the spill folder. Bytes never written read as zero.
  // The picture is over the memory budget when no file can be made there, when the folder is in
  // memory, or past the spill budget or the pixels its source may declare; kDiskFull when the
  // file system has not the room or the system's limit on a file's size is lower.
  Failure Hold(std::uint64_t bytes, std::uint64_t width, std::uint64_t height,
               const HoldOptions& options);

  // A full disk, or a file over the size limit the system sets, is kDiskFull; so is a file
  // system whose free space falls below what is still to be written.
  Failure Write(std::uint64_t offset, const void* data, std::size_t size);
  Failure Read(std::uint64_t offset, void* data, std::size_t size) const;

  bool InFile() const { return descriptor_ >= 0; }

 private:
  struct FreeBytes {
    void operator()(std::uint8_t* bytes) const;
  };

  Failure Spill(std::uint64_t width, std::uint64_t height, const HoldOptions& options);
  Failure CheckRoom(std::uint64_t end);

  std::unique_ptr<std::uint8_t[], FreeBytes> memory_;
  int descriptor_ = -1;
  std::uint64_t size_ = 0;
  // How far the file is written, and where its free space is looked at again.
  std::uint64_t written_end_ = 0;
  std::uint64_t next_room_check_ = 0;
};

// The seven passes of an interlaced PNG: the first row and column each fills, and its steps.
struct Adam7Pass {
  std::uint32_t first_row;
  std::uint32_t row_step;
  std::uint32_t first_column;
  std::uint32_t column_step;
};
inline constexpr std::array<Adam7Pass, 7> kAdam7Passes = {{{0, 8, 0, 8},
                                                           {0, 8, 4, 8},
                                                           {4, 8, 0, 4},
                                                           {0, 4, 2, 4},
                                                           {2, 4, 0, 2},
                                                           {0, 2, 1, 2},
                                                           {1, 2, 0, 1}}};

// An interlaced picture held as its passes are decoded: each pass's pixels lie packed together,
// in the order they come, so what is held grows with the pixels decoded and never more.
class HeldPasses {
 public:
  Failure Hold(std::uint32_t width, std::uint32_t height, std::size_t pixel_bytes,
               const HoldOptions& options);
  // Keeps the pixels of `pass` on picture row `row`, taken from a whole row where they lie at
  // their places.
  Failure PutRow(std::size_t pass, std::uint32_t row, const std::uint8_t* whole_row);
  // Puts row `row` of the picture together from its passes.
  Failure GetRow(std::uint32_t row, std::uint8_t* out);

 private:
  std::uint32_t PassWidth(std::size_t pass) const;
  std::uint32_t PassHeight(std::size_t pass) const;

  HeldPicture held_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::size_t pixel_bytes_ = 0;
  std::array<std::uint64_t, 7> pass_offset_{};
  std::vector<std::uint8_t> pass_row_;
};

// A picture turned or mirrored by its orientation (2-8), held as stored and handed out upright,
// top to bottom, a band of rows at a time.
class HeldTurn {
 public:
  Failure Hold(std::uint32_t stored_width, std::uint32_t stored_height, std::size_t pixel_bytes,
               int orientation, const HoldOptions& options);
  Failure PutStoredRow(std::uint32_t row, const std::uint8_t* pixels);
  // The next upright row.
  Failure GetUprightRow(std::uint8_t* out);

 private:
  Failure FillBand();

  HeldPicture held_;
  std::uint32_t stored_width_ = 0;
  std::uint32_t stored_height_ = 0;
  std::size_t pixel_bytes_ = 0;
  int orientation_ = 1;
  std::uint32_t next_row_ = 0;
  std::uint32_t band_start_ = 0;
  std::uint32_t band_rows_ = 0;
  std::vector<std::uint8_t> band_;     // upright rows band_start_ onwards
  std::vector<std::uint8_t> scratch_;  // the stored pixels they are made of
};

}  // namespace kestrova
