#pragma once

// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "conversion_failure.h"
#include "libjpeg_errors.h"

#include <array>
#include <csetjmp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrova {

// JPEG settings of every conversion: baseline, quality 95, no chroma subsampling.
inline constexpr int kJpegQuality = 95;

// Where the converter's output goes: a file or a buffer in memory. Remembers why a write failed.
class ByteSink {
 public:
  explicit ByteSink(std::FILE* file) : file_(file) {}
  explicit ByteSink(std::vector<unsigned char>* bytes) : bytes_(bytes) {}

  bool Write(const unsigned char* data, std::size_t size);
  bool Flush();
  const Failure& failure() const { return failure_; }

 private:
  std::FILE* file_ = nullptr;
  std::vector<unsigned char>* bytes_ = nullptr;
  Failure failure_;
};

// Writes RGB rows as a baseline JPEG at kJpegQuality (or the quality given, 1-100), without chroma
// subsampling unless asked, with an optional colour profile.
class JpegEncoder {
 public:
  static constexpr std::size_t kDefaultBufferBytes = 64 * 1024;

  // Output goes to the sink through a buffer of `buffer_bytes`: encoders of small tiles, many open
  // at once, take a small one.
  explicit JpegEncoder(ByteSink* sink, std::size_t buffer_bytes = kDefaultBufferBytes)
      : sink_(sink), buffer_(buffer_bytes) {}
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  ~JpegEncoder();

  // Halves the colour planes both ways (4:2:0), as pictures for the web are: a quarter of the
  // colour samples to encode and store. Before Start().
  void SubsampleChroma() { subsample_chroma_ = true; }
  bool Start(std::uint32_t width, std::uint32_t height,
             std::span<const unsigned char> icc_profile = {}, int quality = kJpegQuality);
  bool WriteRow(unsigned char* rgb);
  // `count` rows, `stride` bytes apart; the encoder only reads them.
  bool WriteRows(const unsigned char* rgb, int count, std::ptrdiff_t stride);
  bool Finish();
  // Why the last call failed: the sink's failure when a write failed.
  kestrova::Failure failure() const;

 private:
  static void InitDestination(j_compress_ptr info);
  static boolean EmptyOutputBuffer(j_compress_ptr info);
  static void TermDestination(j_compress_ptr info);

  ByteSink* sink_;
  jpeg_compress_struct info_{};
  LibjpegErrors errors_;
  jpeg_destination_mgr destination_{};
  bool created_ = false;
  bool subsample_chroma_ = false;
  std::vector<JOCTET> buffer_;
};

// The camera orientation in a decoder's saved APP1 markers (jpeg_save_markers), 1 when none
// says otherwise.
int SavedExifOrientation(const jpeg_decompress_struct& info);

// The message code that a progress monitor of ours stops the decoder with when a progressive
// picture has more scans than any real one: past every code of the library.
inline constexpr int kTooManyScansCode = 1000;
// Our code for a decoding stopped because its caller asked.
inline constexpr int kStoppedCode = 1001;

// A libjpeg error or warning code in the converter's own kinds.
FailureKind LibjpegFailureKind(int code);

// True for a profile that describes RGB data: the only kind that can go with our RGB JPEG and
// RGB pieces (a grey or CMYK profile would misdescribe them).
bool IsRgbProfile(std::span<const unsigned char> icc_profile);

}  // namespace kestrova
