#pragma once

#include "jpeg_encoder.h"  // libjpeg, its errors and their kinds

#include <cstddef>
#include <functional>
#include <span>
#include <stop_token>

namespace kestrova {

// The largest of 1, 2, 4 and 8 that divides a width x height picture (rounding up) while its
// longer side keeps at least `longer_side` pixels: the DCT scaling for a small copy.
int JpegScaleDenominator(int width, int height, int longer_side);

// Reads a JPEG with libjpeg, as strictly as the cutter needs: a warning means damaged data that
// the library would paper over with grey, so it fails like an error. Its memory is limited, and
// so is the number of scans, which a progressive file can repeat without end. The one decoder
// of JPEG pictures: the converter reads RGBA or CMYK rows through it, the cutter grey or RGB.
class JpegDecoder {
 public:
  // `release_input`, when given, is told how many of the bytes are read: a mapped file gives
  // their pages back.
  explicit JpegDecoder(std::span<const unsigned char> jpeg,
                       std::function<void(std::size_t)> release_input = {})
      : source_{.jpeg = jpeg, .release = std::move(release_input)} {}
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
  ~JpegDecoder();

  bool ReadHeader();

  // A progressive or multi-scan picture is buffered whole by the library; beyond `bytes` it
  // refuses rather than allocates.
  void LimitMemory(std::size_t bytes);
  // After the header: the rows come decoded at the smallest of 1/1, 1/2, 1/4 and 1/8 of the
  // picture whose longer side still has `pixels` (see JpegScaleDenominator). The library scales
  // while it decodes, so a small copy of a large picture never needs the whole one.
  void ScaleToFit(int pixels);
  // The decoding stops, as failure kStopped, once `stop` is requested: between scans of a
  // picture the library buffers whole, and between rows.
  void StopWhen(std::stop_token stop) { progress_.stop = std::move(stop); }

  bool Start(J_COLOR_SPACE colour_space);
  bool ReadRow(unsigned char* row);
  // Reads up to the end marker, so a file cut short after its last row is noticed too.
  bool Finish();

  const jpeg_decompress_struct& info() const { return info_; }
  // Known once the header is read.
  bool HasMultipleScans() { return jpeg_has_multiple_scans(&info_); }
  bool IsCmyk() const {
    return info_.jpeg_color_space == JCS_CMYK || info_.jpeg_color_space == JCS_YCCK;
  }
  Failure failure() const;
  int Orientation() const;
  std::span<const unsigned char> IccProfile() const { return {icc_profile_, icc_profile_size_}; }

 private:
  // The library's progress callback, with what it checks.
  struct Progress {
    jpeg_progress_mgr manager{};  // first, so the library's pointer leads back here
    std::stop_token stop;
  };
  static void CountScans(j_common_ptr common);

  // Hands the bytes to the library a step at a time, so that those behind it can be released.
  struct Source {
    jpeg_source_mgr manager{};  // first, so the library's pointer leads back here
    std::span<const unsigned char> jpeg;
    std::function<void(std::size_t)> release;
    std::size_t given = 0;
  };
  static boolean FillInput(j_decompress_ptr info);
  static void SkipInput(j_decompress_ptr info, long count);

  Source source_;
  jpeg_decompress_struct info_{};
  LibjpegErrors errors_;
  Progress progress_;
  bool created_ = false;
  JOCTET* icc_profile_ = nullptr;
  unsigned int icc_profile_size_ = 0;
};

}  // namespace kestrova
