/*
 * Reads a picture into a small RGB copy, laid over white and turned upright, whose longer side
 * fits within `side`. ReadSmallCopy wraps the read in a guard against the file being cut short.
 * ReadGuarded opens the picture and turns memory failures into failure kinds. ReadRows pulls rows
 * one at a time into a RowShrinker that averages blocks of pixels, then Upright turns the result
 * by the camera orientation. A picture too large for the memory budget yields only its size.
 */
#include "small_copy.h"

#include "mapped_file.h"
#include "orientation.h"
#include "picture_inputs.h"  // OverWhite
#include "picture_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kestrova {

namespace {

// Averages rows handed over top to bottom into a smaller RGB picture laid over white: each small
// pixel is the mean of the block of picture pixels that falls on it. Holds one row of sums.
class RowShrinker {
 public:
  // `to` is never larger than `from`.
  RowShrinker(int from_width, int from_height, CopySize to)
      : from_width_(from_width),
        from_height_(from_height),
        to_(to),
        pixels_(std::size_t(to.width) * std::size_t(to.height) * 3, 255),
        sums_(std::size_t(to.width) * 3),
        column_of_(std::size_t(from_width)),
        columns_per_pixel_(std::size_t(to.width)) {
    // Maps each picture column to the small column it falls in and counts how many fall on each.
    // From 5 to 2 columns, x * 2 / 5 gives 0,0,0,1,1, so the counts are 3 and 2.
    for (int x = 0; x < from_width; ++x) {
      column_of_[std::size_t(x)] = int(std::int64_t{x} * to.width / from_width);
      ++columns_per_pixel_[std::size_t(column_of_[std::size_t(x)])];
    }
  }

  // One row of `channels` bytes a pixel (3: RGB, 4: RGBA laid over white).
  void AddRow(const unsigned char* row, int channels) {
    // Rows map the same way. Rows arrive top to bottom, so when the target row changes, the sums
    // belong to the previous target row and are written out before adding this row.
    const int target_row = int(std::int64_t{next_row_} * to_.height / from_height_);
    if (target_row != current_row_) {
      Flush();
      current_row_ = target_row;
    }
    for (int x = 0; x < from_width_; ++x) {
      const unsigned char* pixel = row + std::size_t(x) * std::size_t(channels);
      std::uint64_t* sum = &sums_[std::size_t(column_of_[std::size_t(x)]) * 3];
      // RGB rows count as fully opaque.
      const unsigned alpha = channels == 4 ? pixel[3] : 255u;
      for (int c = 0; c < 3; ++c) {
        sum[c] += OverWhite(pixel[c], alpha);
      }
    }
    ++rows_in_sums_;
    ++next_row_;
  }

  // Writes out the last target row's sums; pixels_ is moved out, so the shrinker is spent
  // afterwards.
  std::vector<unsigned char> Finish() {
    Flush();
    return std::move(pixels_);
  }

 private:
  void Flush() {
    if (rows_in_sums_ == 0) {
      return;
    }
    unsigned char* out = pixels_.data() + std::size_t(current_row_) * std::size_t(to_.width) * 3;
    for (std::size_t x = 0; x < std::size_t(to_.width); ++x) {
      // Each small pixel divides by the columns times rows that fell on it, rounded to nearest: 3
      // columns by 2 rows summing to 1000 gives (1000 + 3) / 6 = 167.
      const auto count = std::uint64_t(columns_per_pixel_[x]) * rows_in_sums_;
      for (std::size_t c = 0; c < 3; ++c) {
        std::uint64_t& sum = sums_[x * 3 + c];
        out[x * 3 + c] = static_cast<unsigned char>(count > 0 ? (sum + count / 2) / count : 255);
        // Cleared here so the next target row starts from zero.
        sum = 0;
      }
    }
    rows_in_sums_ = 0;
  }

  int from_width_;
  int from_height_;
  CopySize to_;
  std::vector<unsigned char> pixels_;
  std::vector<std::uint64_t> sums_;
  std::vector<int> column_of_;
  std::vector<int> columns_per_pixel_;
  int next_row_ = 0;
  int current_row_ = 0;
  std::uint64_t rows_in_sums_ = 0;
};

// The small copy turned upright: pixel (x, y) of the result is the stored pixel the camera
// orientation shows there.
std::vector<unsigned char> Upright(const std::vector<unsigned char>& stored, CopySize& size,
                                   int orientation) {
  // Orientation 1 is already upright.
  if (orientation == 1) {
    return stored;
  }
  // The stored sides are kept before any swap, because positions in `stored` still use the stored
  // width.
  const auto width = std::uint32_t(size.width);
  const auto height = std::uint32_t(size.height);
  if (SwapsSides(orientation)) {
    std::swap(size.width, size.height);
  }
  std::vector<unsigned char> upright(stored.size());
  for (std::uint32_t y = 0; y < std::uint32_t(size.height); ++y) {
    for (std::uint32_t x = 0; x < std::uint32_t(size.width); ++x) {
      const PixelPosition from = StoredPixelFor(orientation, width, height, x, y);
      std::memcpy(&upright[(std::size_t(y) * size.width + x) * 3],
                  &stored[(std::size_t(from.y) * width + from.x) * 3], 3);
    }
  }
  return upright;
}

SmallCopy ReadRows(PictureReader& reader, int side, const std::stop_token& stop) {
  const PictureInfo& info = reader.info();
  SmallCopy copy;
  copy.width = info.width;
  copy.height = info.height;
  copy.decoded_width = info.rows_width;
  copy.decoded_height = info.rows_height;
  const int channels = info.layout.Channels();
  std::vector<unsigned char> row(std::size_t(info.rows_width) * std::size_t(channels));
  copy.largest_buffer_bytes = static_cast<long long>(row.size());
  // For orientations that swap sides, width and height are swapped so the fitted size is in the
  // stored rows' orientation, which Upright later turns.
  const CopySize stored_copy =
      FitWithin(SwapsSides(info.rows_orientation) ? info.height : info.width,
                SwapsSides(info.rows_orientation) ? info.width : info.height, side);
  // Clamped to the decoded rows, since the shrinker never enlarges.
  RowShrinker shrinker(info.rows_width, info.rows_height,
                       {std::min(stored_copy.width, info.rows_width),
                        std::min(stored_copy.height, info.rows_height)});
  for (int y = 0; y < info.rows_height; ++y) {
    if (stop.stop_requested()) {
      copy.failure = Fail(FailureKind::kStopped);
      return copy;
    }
    // One row at a time keeps the largest buffer to a single row, the figure reported in
    // largest_buffer_bytes.
    if (!reader.ReadRows(row.data(), 0, 1)) {
      copy.failure = reader.failure();
      return copy;
    }
    shrinker.AddRow(row.data(), channels);
  }
  // What follows the pixels is read too, so damage there refuses the file as a split would.
  if (!reader.Finish()) {
    copy.failure = reader.failure();
    return copy;
  }
  // The same clamped size the shrinker was built with, so Upright reads matching dimensions.
  copy.copy = {std::min(stored_copy.width, info.rows_width),
               std::min(stored_copy.height, info.rows_height)};
  copy.rgb = Upright(shrinker.Finish(), copy.copy, info.rows_orientation);
  return copy;
}

SmallCopy ReadGuarded(const std::string& path, int side, std::uint64_t whole_pixel_limit,
                      std::stop_token stop) {
  SmallCopy copy;
  OpenedSource opened = OpenPicture(
      path, {.reduce_to_side = side, .whole_pixel_limit = whole_pixel_limit, .stop = stop});
  if (!opened.reader) {
    // Too large to be held whole for a small copy: its size is all there is to tell.
    if (opened.failure.kind == FailureKind::kOverMemoryBudget) {
      copy.width = int(opened.failure.width);
      copy.height = int(opened.failure.height);
    } else {
      copy.failure = opened.failure;
    }
    return copy;
  }
  try {
    return ReadRows(*opened.reader, side, stop);
  } catch (const std::bad_alloc&) {
    copy.failure = Fail(FailureKind::kOutOfMemory);
    return copy;
  }
}

}  // namespace

CopySize FitWithin(int width, int height, int side) {
  if (width <= 0 || height <= 0) {
    return {};
  }
  const int longer = std::max(width, height);
  // Pictures within the side keep their size. Otherwise both sides scale by side / longer, each at
  // least 1: 4000×3000 with side 400 gives 400×300.
  if (longer <= side) {
    return {width, height};
  }
  return {std::max(1, int(std::int64_t{width} * side / longer)),
          std::max(1, int(std::int64_t{height} * side / longer))};
}

SmallCopy ReadSmallCopy(const std::string& path, int side, std::uint64_t whole_pixel_limit,
                        std::stop_token stop) {
  const CutShortGuard guard;
  SmallCopy copy = ReadGuarded(path, side, whole_pixel_limit, std::move(stop));
  // If the file was cut short while it was read, everything read is dropped and only
  // kChangedWhileRead is reported.
  if (guard.FileWasCutShort()) {
    copy = {};
    copy.failure = Fail(FailureKind::kChangedWhileRead);
  }
  return copy;
}

}  // namespace kestrova
