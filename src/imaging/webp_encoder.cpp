/*
 * Encodes packed 8-bit RGB or RGBA rows as a lossy WebP with libwebp's one-call encoder, copying
 * its output into `bytes`.
 */
#include "webp_encoder.h"

#include <webp/encode.h>

namespace kestrova {

std::string EncodeWebp(const std::uint8_t* pixels, int width, int height, bool alpha, int quality,
                       std::vector<std::uint8_t>& bytes) {
  std::uint8_t* output = nullptr;
  const float webp_quality = static_cast<float>(quality);
  const std::size_t size =
      alpha ? WebPEncodeRGBA(pixels, width, height, width * 4, webp_quality, &output)
            : WebPEncodeRGB(pixels, width, height, width * 3, webp_quality, &output);
  // A size of 0 means the encoder failed; `bytes` is then left untouched.
  if (size == 0) {
    WebPFree(output);
    return "the WebP encoder failed";
  }
  bytes.assign(output, output + size);
  WebPFree(output);
  return {};
}

}  // namespace kestrova
