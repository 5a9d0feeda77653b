/*
 * Checks the imaging path end to end on an 8x8 flat-colour picture. The picture is encoded to JPEG
 * in memory with libjpeg, decoded back through JpegScanlineReader, and each byte must lie within 8
 * of the original. The decoded pixels are then written with EncodePng and read back with libspng,
 * and they must match exactly, because PNG is lossless. The result is a single true or false.
 */
#include "imaging_self_test.h"

#include "jpeg_reader.h"
#include "png_writer.h"

#include <spng.h>

#include <jpeglib.h>

#include "libjpeg_errors.h"

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace kestrova {

namespace {

inline constexpr int kWidth = 8;
inline constexpr int kHeight = 8;
using Pixels = std::array<unsigned char, kWidth * kHeight * 3>;

// The caller owns this state so the error jump in EncodeJpeg skips no destructor. The `output`
// buffer is allocated by jpeg_mem_dest and must be freed with std::free.
struct JpegEncodeState {
  jpeg_compress_struct cinfo;
  LibjpegErrors errors;
  unsigned char* output = nullptr;
  unsigned long output_size = 0;
};

// Plain C data only between the jump target and the library calls.
bool EncodeJpeg(JpegEncodeState* state, const unsigned char* pixels) {
  state->cinfo.err = state->errors.Install(/*strict=*/false);
  // The error exit lands here; destroying the compressor releases its memory, but `output` is left
  // for the caller to free.
  if (setjmp(state->errors.jump) != 0) {
    jpeg_destroy_compress(&state->cinfo);
    return false;
  }
  jpeg_create_compress(&state->cinfo);
  jpeg_mem_dest(&state->cinfo, &state->output, &state->output_size);
  state->cinfo.image_width = kWidth;
  state->cinfo.image_height = kHeight;
  state->cinfo.input_components = 3;
  state->cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&state->cinfo);
  jpeg_set_quality(&state->cinfo, 95, TRUE);
  jpeg_start_compress(&state->cinfo, TRUE);
  while (state->cinfo.next_scanline < state->cinfo.image_height) {
    // Rows lie kWidth * 3 = 24 bytes apart, so scanline 3 starts at byte 72.
    JSAMPROW row = const_cast<unsigned char*>(pixels) + state->cinfo.next_scanline * kWidth * 3;
    jpeg_write_scanlines(&state->cinfo, &row, 1);
  }
  jpeg_finish_compress(&state->cinfo);
  jpeg_destroy_compress(&state->cinfo);
  return true;
}

bool DecodePng(const QByteArray& png, Pixels* pixels) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) {
    return false;
  }
  spng_ihdr ihdr{};
  // The size check runs before decoding, so the 192-byte `pixels` buffer is only filled by an 8x8
  // picture.
  bool ok = spng_set_png_buffer(ctx, png.constData(), static_cast<size_t>(png.size())) == 0 &&
            spng_get_ihdr(ctx, &ihdr) == 0 && ihdr.width == kWidth && ihdr.height == kHeight &&
            spng_decode_image(ctx, pixels->data(), pixels->size(), SPNG_FMT_RGB8, 0) == 0;
  spng_ctx_free(ctx);
  return ok;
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
  JpegEncodeState encode_state{};
  const bool encoded = EncodeJpeg(&encode_state, original.data());
  const QByteArray jpeg = encoded ? QByteArray(reinterpret_cast<const char*>(encode_state.output),
                                               static_cast<qsizetype>(encode_state.output_size))
                                  : QByteArray();
  // Freed on both paths, after the bytes have been copied into `jpeg`.
  std::free(encode_state.output);
  if (jpeg.isEmpty()) {
    return false;
  }

  Pixels decoded{};
  JpegScanlineReader reader;
  if (!reader.OpenMemory(reinterpret_cast<const std::uint8_t*>(jpeg.constData()),
                         static_cast<std::size_t>(jpeg.size())) ||
      reader.width() != kWidth || reader.height() != kHeight ||
      !reader.ReadRows(decoded.data(), kWidth * 3, kHeight)) {
    return false;
  }
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    // Colours are compared as ints so the difference can be negative: 200 decoded as 193 passes,
    // 191 fails.
    if (std::abs(int{decoded[i]} - int{original[i]}) > 8) {
      return false;
    }
  }

  // The stride is 24, so the rows are packed with no gaps.
  const QByteArray png = EncodePng({decoded.data(), kWidth, kHeight, kWidth * 3});
  Pixels round_trip{};
  return !png.isEmpty() && DecodePng(png, &round_trip) && round_trip == decoded;
}

}  // namespace kestrova
