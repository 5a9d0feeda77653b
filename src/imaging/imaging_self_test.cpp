/*
 * Encodes a flat-coloured 8x8 RGB picture to JPEG in memory, decodes it back, and checks that
 * every sample stays within 8 of the original. The decoded pixels then go through the PNG writer
 * and spng and must come back byte for byte. If any step fails, the whole test returns false.
 */
#include "imaging_self_test.h"

#include "jpeg_decoder.h"
#include "jpeg_encoder.h"
#include "png_decoder.h"
#include "png_writer.h"

#include <array>
#include <cstdlib>
#include <vector>

namespace kestrova {

namespace {

inline constexpr int kWidth = 8;
inline constexpr int kHeight = 8;
using Pixels = std::array<unsigned char, kWidth * kHeight * 3>;

// Returns an empty vector on any failure, and the caller treats empty as failure. The pixels
// arrive by value, so WriteRow gets the writable row pointers it takes.
std::vector<unsigned char> EncodeJpeg(Pixels pixels) {
  std::vector<unsigned char> jpeg;
  ByteSink sink(&jpeg);
  JpegEncoder encoder(&sink);
  if (!encoder.Start(kWidth, kHeight)) {
    return {};
  }
  for (int y = 0; y < kHeight; ++y) {
    if (!encoder.WriteRow(pixels.data() + y * kWidth * 3)) {
      return {};
    }
  }
  return encoder.Finish() ? jpeg : std::vector<unsigned char>{};
}

bool DecodeJpeg(std::span<const unsigned char> jpeg, Pixels* pixels) {
  JpegDecoder decoder(jpeg);
  // A decoder that yields another size would overrun or underfill the array, so the size is
  // checked before any row is read.
  if (!decoder.ReadHeader() || !decoder.Start(JCS_RGB) || decoder.info().output_width != kWidth ||
      decoder.info().output_height != kHeight) {
    return false;
  }
  for (int y = 0; y < kHeight; ++y) {
    if (!decoder.ReadRow(pixels->data() + y * kWidth * 3)) {
      return false;
    }
  }
  return decoder.Finish();
}

bool DecodePng(const QByteArray& png, Pixels* pixels) {
  PngSource source({reinterpret_cast<const unsigned char*>(png.constData()),
                    static_cast<std::size_t>(png.size())});
  const OpenedSpng opened = OpenSpng(source);
  return !opened.failure && opened.header.width == kWidth && opened.header.height == kHeight &&
         spng_decode_image(opened.context.get(), pixels->data(), pixels->size(), SPNG_FMT_RGB8,
                           0) == 0;
}

}  // namespace

bool ImagingSelfTest() {
  // A flat colour survives JPEG almost unchanged, so the round trip can be checked closely.
  Pixels original{};
  for (std::size_t i = 0; i < original.size(); i += 3) {
    original[i] = 200;
    original[i + 1] = 100;
    original[i + 2] = 50;
  }
  const std::vector<unsigned char> jpeg = EncodeJpeg(original);
  Pixels decoded{};
  if (jpeg.empty() || !DecodeJpeg(jpeg, &decoded)) {
    return false;
  }
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (std::abs(int{decoded[i]} - int{original[i]}) > 8) {
      return false;
    }
  }

  // The PNG starts from the decoded pixels rather than the original, because PNG is lossless and
  // the result must match exactly.
  const QByteArray png = EncodePng({decoded.data(), kWidth, kHeight, kWidth * 3});
  Pixels round_trip{};
  return !png.isEmpty() && DecodePng(png, &round_trip) && round_trip == decoded;
}

}  // namespace kestrova
