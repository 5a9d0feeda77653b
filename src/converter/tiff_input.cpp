#include "picture_inputs.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kestrova {
namespace {

struct TiffSource {
  std::span<const unsigned char> bytes;
  std::uint64_t offset = 0;
  std::string first_error;
};

tmsize_t ReadTiff(thandle_t handle, void* destination, tmsize_t length) {
  auto* source = static_cast<TiffSource*>(handle);
  if (length < 0 || source->offset >= source->bytes.size()) {
    return 0;
  }
  const std::uint64_t given = std::min<std::uint64_t>(static_cast<std::uint64_t>(length),
                                                      source->bytes.size() - source->offset);
  std::memcpy(destination, source->bytes.data() + source->offset, given);
  source->offset += given;
  return static_cast<tmsize_t>(given);
}

tmsize_t WriteTiff(thandle_t, void*, tmsize_t) {
  return 0;
}

toff_t SeekTiff(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(handle);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) {
    base = source->offset;
  } else if (whence == SEEK_END) {
    base = source->bytes.size();
  }
  // Positions past the end are allowed, as for a file; reads there give nothing.
  source->offset = base + offset;
  return source->offset;
}

int CloseTiff(thandle_t) {
  return 0;
}

toff_t TiffSize(thandle_t handle) {
  return static_cast<TiffSource*>(handle)->bytes.size();
}

int MapTiff(thandle_t, void**, toff_t*) {
  return 0;
}

void UnmapTiff(thandle_t, void*, toff_t) {}

// libtiff's messages go to the conversion's reason instead of standard error.
int KeepFirstError(TIFF*, void* user_data, const char* module, const char* format,
                   va_list arguments) {
  auto* source = static_cast<TiffSource*>(user_data);
  if (source->first_error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    source->first_error = module != nullptr ? std::string(module) + ": " + text : text;
  }
  return 1;
}

int IgnoreWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct TiffClose {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

struct OptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

}  // namespace

// The first page, by libtiff's RGBA reader, which knows every photometric kind and compression
// the library does. The orientation tag is applied by the encoder, like a camera JPEG's.
DecodedPicture DecodeTiff(std::span<const unsigned char> bytes) {
  DecodedPicture decoded;
  TiffSource source;
  source.bytes = bytes;
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) {
    decoded.failure = "out of memory";
    return decoded;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &KeepFirstError, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &IgnoreWarning, nullptr);
  // "m": libtiff reads through us rather than mapping, so it never writes into the input.
  std::unique_ptr<TIFF, TiffClose> tiff(
      TIFFClientOpenExt("picture", "rm", &source, &ReadTiff, &WriteTiff, &SeekTiff, &CloseTiff,
                        &TiffSize, &MapTiff, &UnmapTiff, options.get()));
  auto fail = [&](const std::string& fallback) {
    decoded.failure = source.first_error.empty() ? fallback : source.first_error;
    return std::move(decoded);
  };
  if (!tiff) {
    return fail("damaged TIFF file");
  }
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  if (std::string failure = CheckPictureSize(width, height); !failure.empty()) {
    return fail(failure);
  }
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
  decoded.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
  std::uint32_t profile_size = 0;
  void* profile = nullptr;
  if (TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &profile_size, &profile) && profile != nullptr) {
    const auto* profile_bytes = static_cast<const unsigned char*>(profile);
    decoded.icc_profile.assign(profile_bytes, profile_bytes + profile_size);
  }

  char message[1024] = {};
  TIFFRGBAImage image{};
  if (!TIFFRGBAImageOK(tiff.get(), message) ||
      !TIFFRGBAImageBegin(&image, tiff.get(), /*stop_on_error=*/1, message)) {
    return fail(message[0] != '\0' ? message : "unsupported TIFF picture");
  }
  // Rows come as stored; the orientation is applied afterwards, quarter turns included, which
  // libtiff's own flipping does not do.
  image.orientation = ORIENTATION_TOPLEFT;
  image.req_orientation = ORIENTATION_TOPLEFT;
  StoredPicture& picture = decoded.picture;
  if (!AllocatePicture(picture, width, height, 4)) {
    TIFFRGBAImageEnd(&image);
    return fail("out of memory");
  }
  auto* raster = reinterpret_cast<std::uint32_t*>(picture.pixels.get());
  const int got = TIFFRGBAImageGet(&image, raster, width, height);
  TIFFRGBAImageEnd(&image);
  if (!got || !source.first_error.empty()) {
    return fail("damaged TIFF picture");
  }
  // The raster holds premultiplied pixels (R in the low byte); laid over white they become
  // colour + (255 - alpha). Three bytes out never overtake four bytes in.
  unsigned char* out = picture.pixels.get();
  const std::size_t pixels = std::size_t{width} * height;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint32_t pixel = raster[i];
    const unsigned background = 255u - TIFFGetA(pixel);
    out[i * 3] = static_cast<unsigned char>(std::min(255u, TIFFGetR(pixel) + background));
    out[i * 3 + 1] = static_cast<unsigned char>(std::min(255u, TIFFGetG(pixel) + background));
    out[i * 3 + 2] = static_cast<unsigned char>(std::min(255u, TIFFGetB(pixel) + background));
  }
  picture.channels = 3;
  return decoded;
}

}  // namespace kestrova
