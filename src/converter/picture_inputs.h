#pragma once

// The converter's readers, one per format, and what they share. Internal to the converter.

#include "jpeg_encoder.h"
#include "picture_to_jpeg.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestrova {

// A whole picture in memory: width x height pixels, `channels` bytes each, rows top to bottom
// as stored in the file (before any camera orientation is applied).
struct StoredPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 3;
  std::unique_ptr<unsigned char[]> pixels;
};

// What a reader that decodes whole hands back: the RGB picture (already laid over white), its
// colour profile and its camera orientation (1-8 as in EXIF, 1 when there is none).
struct DecodedPicture {
  std::string failure;  // empty on success
  StoredPicture picture;
  std::vector<unsigned char> icc_profile;
  int orientation = 1;
};

ConversionResult Failed(std::string reason);
ConversionResult Converted(std::uint32_t width, std::uint32_t height);

// The pixel limit, checked before anything of the picture's size is allocated; empty when the
// sides are acceptable, the reason otherwise.
std::string CheckPictureSize(std::uint64_t width, std::uint64_t height);

// Allocates an uninitialised width x height x channels picture; false when memory is short.
bool AllocatePicture(StoredPicture& picture, std::uint32_t width, std::uint32_t height,
                     int channels);

// Lays a straight-alpha pixel over white.
inline unsigned char OverWhite(unsigned colour, unsigned alpha) {
  return static_cast<unsigned char>((colour * alpha + 255u * (255u - alpha) + 127u) / 255u);
}

// Turns an RGBA picture into RGB laid over white, in the same memory.
void CompactRgbaOverWhite(StoredPicture& picture);

// Encodes a whole picture, turned upright by its orientation, with its profile (when RGB).
ConversionResult EncodeDecodedPicture(const DecodedPicture& decoded, ByteSink& sink);

// How the program's conversion of a file differs from the in-memory one (which keeps the
// defaults: one thread, nothing released).
struct StreamOptions {
  // The PNG reader compresses the JPEG on a second thread while it goes on decoding.
  bool encode_on_own_thread = false;
  // Told now and then that the input's first n bytes will not be read again, so the pages of a
  // mapped file can be given back: a gigapixel PNG would otherwise stay whole in memory.
  std::function<void(std::size_t n)> release_input;
};

// Streaming readers: they write straight to the sink.
ConversionResult ConvertPng(std::span<const unsigned char> png, ByteSink& sink,
                            const StreamOptions& options = {});
ConversionResult ConvertJpeg(std::span<const unsigned char> jpeg, ByteSink& sink);

// Readers that decode the whole picture.
DecodedPicture DecodeBmp(std::span<const unsigned char> bmp);
DecodedPicture DecodeGif(std::span<const unsigned char> gif);
DecodedPicture DecodeTiff(std::span<const unsigned char> tiff);
DecodedPicture DecodeWebp(std::span<const unsigned char> webp);

}  // namespace kestrova
