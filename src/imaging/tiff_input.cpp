#include "picture_inputs.h"
#include "picture_reader.h"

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
  bool error = false;
  // A read asked for bytes past the end of the file.
  bool read_past_end = false;
};

tmsize_t ReadTiff(thandle_t handle, void* destination, tmsize_t length) {
  auto* source = static_cast<TiffSource*>(handle);
  if (length < 0 || source->offset >= source->bytes.size()) {
    source->read_past_end = source->read_past_end || length > 0;
    return 0;
  }
  const std::uint64_t given = std::min<std::uint64_t>(static_cast<std::uint64_t>(length),
                                                      source->bytes.size() - source->offset);
  source->read_past_end = source->read_past_end || given < static_cast<std::uint64_t>(length);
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

// libtiff's messages never reach standard error; that an error was reported is all that is kept.
int NoteError(TIFF*, void* user_data, const char*, const char*, va_list) {
  static_cast<TiffSource*>(user_data)->error = true;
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

enum class AlphaKind { kNone, kStraight, kPremultiplied };

// Writes one RGBA pixel with straight alpha.
void PutPixel(unsigned char* rgba, unsigned (&colour)[3], unsigned alpha, bool premultiplied) {
  for (int c = 0; c < 3; ++c) {
    unsigned value = colour[c];
    if (premultiplied && alpha != 255) {
      value = alpha == 0 ? 0 : std::min(255u, (value * 255 + alpha / 2) / alpha);
    }
    rgba[c] = static_cast<unsigned char>(value);
  }
  rgba[3] = static_cast<unsigned char>(alpha);
}

// A 16-bit sample keeps its high byte; smaller ones are scaled to 8 bits.
unsigned Sample(const unsigned char* row, std::uint32_t index, int bits) {
  switch (bits) {
    case 8:
      return row[index];
    case 16:
      return reinterpret_cast<const std::uint16_t*>(row)[index] >> 8;
    default: {
      const std::uint32_t bit = index * static_cast<std::uint32_t>(bits);
      const unsigned max = (1u << bits) - 1;
      const unsigned value = (row[bit / 8] >> (8 - bits - bit % 8)) & max;
      return value * 255 / max;
    }
  }
}

// Reads the first page row by row. Grey, RGB and palette pictures in strips, the common kinds,
// go through libtiff's scanline reader, which decodes a strip of any size a row at a time.
// Everything else (tiles, separate planes, YCbCr, CMYK, ...) goes through libtiff's RGBA reader
// in bands a strip or a row of tiles high, each within the band budget.
class TiffRows : public RowReader {
 public:
  explicit TiffRows(std::span<const unsigned char> bytes) { source_.bytes = bytes; }
  ~TiffRows() override {
    if (rgba_begun_) {
      TIFFRGBAImageEnd(&image_);
    }
  }

  Failure Open() {
    options_.reset(TIFFOpenOptionsAlloc());
    if (!options_) {
      return Fail(FailureKind::kOutOfMemory);
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options_.get(), &NoteError, &source_);
    TIFFOpenOptionsSetWarningHandlerExtR(options_.get(), &IgnoreWarning, nullptr);
    // "m": libtiff reads through us rather than mapping, so it never writes into the input.
    tiff_.reset(TIFFClientOpenExt("picture", "rm", &source_, &ReadTiff, &WriteTiff, &SeekTiff,
                                  &CloseTiff, &TiffSize, &MapTiff, &UnmapTiff, options_.get()));
    if (!tiff_) {
      return ReadFailure();
    }
    // libtiff reports a tag it could not take (an orientation of 9, say) and reads on without
    // it; the picture's own data shows any damage that matters.
    source_.error = false;
    TIFF* tiff = tiff_.get();
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &header_.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &header_.height);
    if (Failure failure = CheckPictureSize(header_.width, header_.height)) {
      return failure;
    }
    // An orientation outside 1-8 reads as upright, as other readers take it.
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    header_.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    std::uint32_t profile_size = 0;
    void* profile = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &profile_size, &profile) && profile != nullptr) {
      const auto* profile_bytes = static_cast<const unsigned char*>(profile);
      header_.icc_profile.assign(profile_bytes, profile_bytes + profile_size);
    }
    return OpenScanlines() ? Failure{} : OpenBands();
  }

  bool ReadRow(unsigned char* rgba) override {
    const std::uint32_t y = next_row_++;
    return scanlines_ ? ReadScanline(y, rgba) : ReadBandRow(y, rgba);
  }

 private:
  Failure ReadFailure() const {
    return Fail(source_.read_past_end ? FailureKind::kCutShort : FailureKind::kDamaged);
  }

  // Takes the scanline path when the picture is of a kind it knows; false otherwise.
  bool OpenScanlines() {
    TIFF* tiff = tiff_.get();
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t format = SAMPLEFORMAT_UINT;
    std::uint16_t samples = 1;
    std::uint16_t bits = 1;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric_) || TIFFIsTiled(tiff) ||
        format != SAMPLEFORMAT_UINT || (planar != PLANARCONFIG_CONTIG && samples > 1)) {
      return false;
    }
    const bool grey =
        photometric_ == PHOTOMETRIC_MINISBLACK || photometric_ == PHOTOMETRIC_MINISWHITE;
    const bool rgb = photometric_ == PHOTOMETRIC_RGB;
    const bool palette = photometric_ == PHOTOMETRIC_PALETTE;
    colour_samples_ = rgb ? 3 : 1;
    const bool known = (grey && (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16)) ||
                       (rgb && (bits == 8 || bits == 16) && samples >= 3) ||
                       (palette && bits <= 8 && (bits & (bits - 1)) == 0 && samples == 1);
    if (!known || samples < colour_samples_) {
      return false;
    }
    // Alpha as libtiff's own RGBA reader takes it: an extra sample of unknown meaning, or a
    // fourth sample of RGB without any, is premultiplied alpha.
    if (extra_count >= 1 && extra[0] == EXTRASAMPLE_UNASSALPHA) {
      alpha_ = AlphaKind::kStraight;
    } else if ((extra_count >= 1 && extra[0] == EXTRASAMPLE_ASSOCALPHA) ||
               (extra_count >= 1 && extra[0] == EXTRASAMPLE_UNSPECIFIED && samples > 3) ||
               (extra_count == 0 && rgb && samples == 4)) {
      alpha_ = AlphaKind::kPremultiplied;
    }
    if (alpha_ != AlphaKind::kNone && samples <= colour_samples_) {
      return false;
    }
    if (palette && !ReadColourMap(bits)) {
      return false;
    }
    samples_ = samples;
    bits_ = bits;
    try {
      scanline_.resize(static_cast<std::size_t>(TIFFScanlineSize64(tiff)));
    } catch (const std::bad_alloc&) {
      return false;
    }
    scanlines_ = !scanline_.empty();
    return scanlines_;
  }

  // Colour maps hold 16-bit values; old writers put 8-bit ones there, which shows as no value
  // above 255.
  bool ReadColourMap(int bits) {
    std::uint16_t* red = nullptr;
    std::uint16_t* green = nullptr;
    std::uint16_t* blue = nullptr;
    if (!TIFFGetField(tiff_.get(), TIFFTAG_COLORMAP, &red, &green, &blue)) {
      return false;
    }
    const int count = 1 << bits;
    bool sixteen = false;
    for (int i = 0; i < count; ++i) {
      sixteen = sixteen || red[i] > 255 || green[i] > 255 || blue[i] > 255;
    }
    const int shift = sixteen ? 8 : 0;
    for (int i = 0; i < count; ++i) {
      palette_[i][0] = static_cast<unsigned char>(red[i] >> shift);
      palette_[i][1] = static_cast<unsigned char>(green[i] >> shift);
      palette_[i][2] = static_cast<unsigned char>(blue[i] >> shift);
    }
    return true;
  }

  bool ReadScanline(std::uint32_t y, unsigned char* rgba) {
    if (TIFFReadScanline(tiff_.get(), scanline_.data(), y, 0) < 0 || source_.error) {
      return Failed(ReadFailure());
    }
    const unsigned char* row = scanline_.data();
    for (std::uint32_t x = 0; x < header_.width; ++x, rgba += 4) {
      const std::uint32_t first = x * samples_;
      unsigned colour[3];
      if (photometric_ == PHOTOMETRIC_RGB) {
        for (int c = 0; c < 3; ++c) {
          colour[c] = Sample(row, first + c, bits_);
        }
      } else if (photometric_ == PHOTOMETRIC_PALETTE) {
        const std::uint32_t bit = first * bits_;
        const unsigned index = (row[bit / 8] >> (8 - bits_ - bit % 8)) & ((1u << bits_) - 1);
        for (int c = 0; c < 3; ++c) {
          colour[c] = palette_[index][c];
        }
      } else {
        unsigned grey = Sample(row, first, bits_);
        if (photometric_ == PHOTOMETRIC_MINISWHITE) {
          grey = 255 - grey;
        }
        colour[0] = colour[1] = colour[2] = grey;
      }
      unsigned alpha = 255;
      if (alpha_ != AlphaKind::kNone) {
        alpha = Sample(row, first + colour_samples_, bits_);
      }
      PutPixel(rgba, colour, alpha, alpha_ == AlphaKind::kPremultiplied);
    }
    return true;
  }

  Failure OpenBands() {
    TIFF* tiff = tiff_.get();
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tiff, message) ||
        !TIFFRGBAImageBegin(&image_, tiff, /*stop_on_error=*/1, message)) {
      return source_.error ? ReadFailure() : FailUnsupported({});
    }
    rgba_begun_ = true;
    // Rows come as stored; the orientation is applied afterwards, quarter turns included, which
    // libtiff's own flipping does not do.
    image_.orientation = ORIENTATION_TOPLEFT;
    image_.req_orientation = ORIENTATION_TOPLEFT;
    // libtiff lays grey over its alpha without multiplying; every other kind comes premultiplied.
    straight_grey_ = (image_.photometric == PHOTOMETRIC_MINISBLACK ||
                      image_.photometric == PHOTOMETRIC_MINISWHITE) &&
                     image_.alpha == EXTRASAMPLE_UNASSALPHA;
    std::uint32_t band = 0;
    if (TIFFIsTiled(tiff)) {
      TIFFGetField(tiff, TIFFTAG_TILELENGTH, &band);
    } else {
      TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &band);
    }
    band_rows_ = std::clamp<std::uint32_t>(band, 1, header_.height);
    // libtiff holds a decoded strip or row of tiles of about the same size beside the band.
    const std::uint64_t bytes = std::uint64_t{header_.width} * band_rows_ * 4;
    if (bytes > kRowBandBytes) {
      return FailOverMemoryBudget(header_.width, header_.height);
    }
    try {
      band_.resize(bytes / 4);
    } catch (const std::bad_alloc&) {
      return Fail(FailureKind::kOutOfMemory);
    }
    return {};
  }

  bool ReadBandRow(std::uint32_t y, unsigned char* rgba) {
    if (y % band_rows_ == 0) {
      image_.row_offset = static_cast<int>(y);
      image_.col_offset = 0;
      const std::uint32_t rows = std::min(band_rows_, header_.height - y);
      if (!TIFFRGBAImageGet(&image_, band_.data(), header_.width, rows) || source_.error) {
        return Failed(ReadFailure());
      }
    }
    const std::uint32_t* pixel = band_.data() + std::size_t{y % band_rows_} * header_.width;
    for (std::uint32_t x = 0; x < header_.width; ++x, rgba += 4) {
      const unsigned alpha = TIFFGetA(pixel[x]);
      unsigned colour[3] = {TIFFGetR(pixel[x]), TIFFGetG(pixel[x]), TIFFGetB(pixel[x])};
      PutPixel(rgba, colour, alpha, !straight_grey_);
    }
    return true;
  }

  TiffSource source_;
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options_;
  std::unique_ptr<TIFF, TiffClose> tiff_;
  std::uint16_t photometric_ = 0;
  std::uint32_t next_row_ = 0;

  bool scanlines_ = false;
  int samples_ = 1;
  int colour_samples_ = 1;
  int bits_ = 8;
  AlphaKind alpha_ = AlphaKind::kNone;
  unsigned char palette_[256][3] = {};
  std::vector<unsigned char> scanline_;

  TIFFRGBAImage image_{};
  bool rgba_begun_ = false;
  bool straight_grey_ = false;
  std::uint32_t band_rows_ = 1;
  std::vector<std::uint32_t> band_;
};

}  // namespace

OpenedPicture OpenTiff(std::span<const unsigned char> tiff) {
  return OpenReader<TiffRows>(tiff);
}

}  // namespace kestrova
