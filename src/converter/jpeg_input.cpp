#include "orientation.h"
#include "picture_inputs.h"

#include <jerror.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace kestrova {
namespace {

// Reads a JPEG with libjpeg, as strictly as the splitter's cutter will: a warning means damaged
// data that the library would paper over with grey, so it fails like an error.
class JpegDecoder {
 public:
  explicit JpegDecoder(std::span<const unsigned char> jpeg) : jpeg_(jpeg) {}
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
  ~JpegDecoder() {
    if (created_) {
      jpeg_destroy_decompress(&info_);
    }
    std::free(icc_profile_);
  }

  bool ReadHeader() {
    info_.err = errors_.Install(true);
    return errors_.Guard([this] {
      jpeg_create_decompress(&info_);
      created_ = true;
      jpeg_mem_src(&info_, jpeg_.data(), static_cast<unsigned long>(jpeg_.size()));
      // EXIF (orientation) lives in APP1, the colour profile in APP2.
      jpeg_save_markers(&info_, JPEG_APP0 + 1, 0xffff);
      jpeg_save_markers(&info_, JPEG_APP0 + 2, 0xffff);
      jpeg_read_header(&info_, TRUE);
      // A profile whose parts do not fit together is left out, not taken for damage.
      errors_.lenient = true;
      if (!jpeg_read_icc_profile(&info_, &icc_profile_, &icc_profile_size_)) {
        icc_profile_ = nullptr;
        icc_profile_size_ = 0;
      }
      errors_.lenient = false;
    });
  }

  bool Start(J_COLOR_SPACE colour_space) {
    return errors_.Guard([this, colour_space] {
      info_.out_color_space = colour_space;
      jpeg_start_decompress(&info_);
    });
  }

  bool ReadRow(unsigned char* row) {
    return errors_.Guard([this, row] {
      JSAMPROW rows = row;
      if (jpeg_read_scanlines(&info_, &rows, 1) != 1) {
        ERREXIT(&info_, JERR_INPUT_EOF);
      }
    });
  }

  // Reads up to the end marker, so a file cut short after its last row is noticed too.
  bool Finish() {
    return errors_.Guard([this] { jpeg_finish_decompress(&info_); });
  }

  const jpeg_decompress_struct& info() const { return info_; }
  std::string Reason() const { return errors_.message; }

  int Orientation() const { return SavedExifOrientation(info_); }

  std::span<const unsigned char> IccProfile() const { return {icc_profile_, icc_profile_size_}; }

 private:
  std::span<const unsigned char> jpeg_;
  jpeg_decompress_struct info_{};
  LibjpegErrors errors_;
  bool created_ = false;
  JOCTET* icc_profile_ = nullptr;
  unsigned int icc_profile_size_ = 0;
};

// CMYK as Adobe's programs store it is inverted (255 means no ink); without their marker it is
// taken as plain. The conversion is the naive one: a CMYK profile cannot go with RGB pixels.
void CmykRowToRgb(const unsigned char* cmyk, unsigned char* rgb, std::uint32_t width,
                  bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const unsigned char* in = cmyk + std::size_t{x} * 4;
    unsigned k = in[3];
    if (!inverted) {
      k = 255 - k;
    }
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? in[c] : 255u - in[c];
      rgb[std::size_t{x} * 3 + c] = static_cast<unsigned char>((ink * k + 127) / 255);
    }
  }
}

}  // namespace

ConversionResult ConvertJpeg(std::span<const unsigned char> jpeg, ByteSink& sink) {
  JpegDecoder decoder(jpeg);
  if (!decoder.ReadHeader()) {
    return Failed(decoder.Reason());
  }
  const std::uint32_t width = decoder.info().image_width;
  const std::uint32_t height = decoder.info().image_height;
  if (std::string failure = CheckPictureSize(width, height); !failure.empty()) {
    return Failed(std::move(failure));
  }
  const int orientation = decoder.Orientation();
  const J_COLOR_SPACE stored = decoder.info().jpeg_color_space;
  const bool cmyk = stored == JCS_CMYK || stored == JCS_YCCK;

  std::vector<unsigned char> row;
  try {
    row.resize(std::size_t{width} * 4);
  } catch (const std::bad_alloc&) {
    return Failed("out of memory");
  }

  // The cutter reads the JPEG as RGB; whatever it can read that way needs no new encoding, and
  // copying keeps the picture from losing quality a second time. Progressive and arithmetic-coded
  // pictures qualify; CMYK does not (libjpeg has no CMYK to RGB conversion), nor does a picture
  // that has to be turned upright. It is decoded through once anyway, so damage is found here
  // rather than in the middle of cutting.
  if (orientation == 1 && !cmyk) {
    if (!decoder.Start(JCS_RGB)) {
      return Failed(decoder.Reason());
    }
    for (std::uint32_t y = 0; y < height; ++y) {
      if (!decoder.ReadRow(row.data())) {
        return Failed(decoder.Reason());
      }
    }
    if (!decoder.Finish()) {
      return Failed(decoder.Reason());
    }
    if (!sink.Write(jpeg.data(), jpeg.size()) || !sink.Flush()) {
      return Failed(sink.failure());
    }
    ConversionResult result = Converted(width, height);
    result.copied = true;
    return result;
  }

  if (!decoder.Start(cmyk ? JCS_CMYK : JCS_RGB)) {
    return Failed(decoder.Reason());
  }
  const bool inverted = decoder.info().saw_Adobe_marker;
  std::span<const unsigned char> profile;
  if (IsRgbProfile(decoder.IccProfile())) {
    profile = decoder.IccProfile();
  }

  if (orientation == 1) {
    // CMYK without turning: row by row.
    std::vector<unsigned char> rgb;
    try {
      rgb.resize(std::size_t{width} * 3);
    } catch (const std::bad_alloc&) {
      return Failed("out of memory");
    }
    JpegEncoder encoder(&sink);
    if (!encoder.Start(width, height, profile)) {
      return Failed(encoder.Reason());
    }
    for (std::uint32_t y = 0; y < height; ++y) {
      if (!decoder.ReadRow(row.data())) {
        return Failed(decoder.Reason());
      }
      CmykRowToRgb(row.data(), rgb.data(), width, inverted);
      if (!encoder.WriteRow(rgb.data())) {
        return Failed(encoder.Reason());
      }
    }
    if (!decoder.Finish()) {
      return Failed(decoder.Reason());
    }
    if (!encoder.Finish()) {
      return Failed(encoder.Reason());
    }
    return Converted(width, height);
  }

  // Turning a picture a quarter round reads its rows as columns, so it is held whole.
  DecodedPicture decoded;
  decoded.orientation = orientation;
  decoded.icc_profile.assign(profile.begin(), profile.end());
  if (!AllocatePicture(decoded.picture, width, height, 3)) {
    return Failed("out of memory");
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    unsigned char* stored_row = decoded.picture.pixels.get() + std::size_t{y} * width * 3;
    if (!decoder.ReadRow(cmyk ? row.data() : stored_row)) {
      return Failed(decoder.Reason());
    }
    if (cmyk) {
      CmykRowToRgb(row.data(), stored_row, width, inverted);
    }
  }
  if (!decoder.Finish()) {
    return Failed(decoder.Reason());
  }
  return EncodeDecodedPicture(decoded, sink);
}

}  // namespace kestrova
