#include "png_row_reader.h"

#include "picture_inputs.h"  // RowOverWhite

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace kestrova {

namespace {

int Channels(std::uint8_t colour_type) {
  switch (colour_type) {
    case SPNG_COLOR_TYPE_TRUECOLOR:
      return 3;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      return 4;
    default:
      return 1;
  }
}

// Spreads the packed samples of a row below 8 bits to a byte each.
void UnpackRow(const std::uint8_t* packed, std::size_t samples, int bit_depth, std::uint8_t* out) {
  const unsigned mask = (1u << bit_depth) - 1;
  for (std::size_t i = 0; i < samples; ++i) {
    const std::size_t bit = i * static_cast<std::size_t>(bit_depth);
    const int shift = 8 - bit_depth - static_cast<int>(bit % 8);
    out[i] = static_cast<std::uint8_t>((packed[bit / 8] >> shift) & mask);
  }
}

// The sample of pixel x in a one-channel row of 1, 2, 4 or 8 bits.
unsigned Sample(const std::uint8_t* row, std::uint32_t x, unsigned bit_depth) {
  if (bit_depth == 8) {
    return row[x];
  }
  const std::size_t bit = std::size_t{x} * bit_depth;
  return (row[bit / 8] >> (8 - bit_depth - bit % 8)) & ((1u << bit_depth) - 1);
}

unsigned BigEndian16(const std::uint8_t* at) {
  return unsigned{at[0]} << 8 | at[1];
}

void PutPixel(std::uint8_t* rgba, unsigned red, unsigned green, unsigned blue, unsigned alpha) {
  rgba[0] = static_cast<std::uint8_t>(red);
  rgba[1] = static_cast<std::uint8_t>(green);
  rgba[2] = static_cast<std::uint8_t>(blue);
  rgba[3] = static_cast<std::uint8_t>(alpha);
}

void GreyToRgba8(const std::uint8_t* stored, std::uint32_t width, const PngColours& colours,
                 std::uint8_t* rgba, std::uint32_t first, std::uint32_t step) {
  const unsigned depth = colours.bit_depth;
  for (std::uint32_t x = first; x < width; x += step) {
    const unsigned grey =
        depth == 16 ? BigEndian16(stored + std::size_t{x} * 2) : Sample(stored, x, depth);
    const unsigned alpha = colours.has_key && grey == colours.key_grey ? 0 : 255;
    // Below 8 bits the sample's bits are repeated to fill 8 (1 -> 255, 2 -> 170, 5 -> 85...).
    const unsigned value = depth == 16 ? grey >> 8 : grey * (255 / ((1u << depth) - 1));
    PutPixel(rgba + std::size_t{x} * 4, value, value, value, alpha);
  }
}

void RgbToRgba8(const std::uint8_t* stored, std::uint32_t width, const PngColours& colours,
                std::uint8_t* rgba, std::uint32_t first, std::uint32_t step) {
  for (std::uint32_t x = first; x < width; x += step) {
    unsigned red = 0;
    unsigned green = 0;
    unsigned blue = 0;
    bool keyed = false;
    if (colours.bit_depth == 16) {
      const std::uint8_t* in = stored + std::size_t{x} * 6;
      keyed = colours.has_key && BigEndian16(in) == colours.key_red &&
              BigEndian16(in + 2) == colours.key_green && BigEndian16(in + 4) == colours.key_blue;
      red = in[0];
      green = in[2];
      blue = in[4];
    } else {
      const std::uint8_t* in = stored + std::size_t{x} * 3;
      // An 8-bit key is compared by its low byte, as libspng compares it.
      keyed = colours.has_key && in[0] == (colours.key_red & 0xff) &&
              in[1] == (colours.key_green & 0xff) && in[2] == (colours.key_blue & 0xff);
      red = in[0];
      green = in[1];
      blue = in[2];
    }
    PutPixel(rgba + std::size_t{x} * 4, red, green, blue, keyed ? 0 : 255);
  }
}

void PaletteToRgba8(const std::uint8_t* stored, std::uint32_t width, const PngColours& colours,
                    std::uint8_t* rgba, std::uint32_t first, std::uint32_t step) {
  for (std::uint32_t x = first; x < width; x += step) {
    const unsigned index = Sample(stored, x, colours.bit_depth);
    std::memcpy(rgba + std::size_t{x} * 4, colours.palette.data() + std::size_t{index} * 4, 4);
  }
}

// Grey with alpha and RGBA: each sample's high byte.
void WithAlphaToRgba8(const std::uint8_t* stored, std::uint32_t width, const PngColours& colours,
                      std::uint8_t* rgba, std::uint32_t first, std::uint32_t step) {
  const std::size_t sample_bytes = colours.bit_depth == 16 ? 2 : 1;
  const bool grey = colours.colour_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  const std::size_t pixel_bytes = (grey ? 2 : 4) * sample_bytes;
  for (std::uint32_t x = first; x < width; x += step) {
    const std::uint8_t* in = stored + std::size_t{x} * pixel_bytes;
    if (grey) {
      PutPixel(rgba + std::size_t{x} * 4, in[0], in[0], in[0], in[sample_bytes]);
    } else {
      PutPixel(rgba + std::size_t{x} * 4, in[0], in[sample_bytes], in[2 * sample_bytes],
               in[3 * sample_bytes]);
    }
  }
}

}  // namespace

void StoredRowToRgba8(const std::uint8_t* stored, std::uint32_t width, const PngColours& colours,
                      std::uint8_t* rgba, std::uint32_t first, std::uint32_t step) {
  switch (colours.colour_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      GreyToRgba8(stored, width, colours, rgba, first, step);
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      RgbToRgba8(stored, width, colours, rgba, first, step);
      break;
    case SPNG_COLOR_TYPE_INDEXED:
      PaletteToRgba8(stored, width, colours, rgba, first, step);
      break;
    default:
      WithAlphaToRgba8(stored, width, colours, rgba, first, step);
      break;
  }
}

PngRowReader::PngRowReader(std::span<const unsigned char> png, PngRowFormat format,
                           std::function<void(std::size_t)> release_input)
    : source_(png, release_input), format_(format), release_input_(std::move(release_input)) {}

PngRowReader::~PngRowReader() = default;

Failure PngRowReader::Open() {
  OpenedSpng opened = OpenSpng(source_);
  context_ = std::move(opened.context);
  header_ = opened.header;
  return opened.failure;
}

Failure PngRowReader::Start(const HoldOptions& hold) {
  hold_ = hold;
  colours_.colour_type = header_.color_type;
  colours_.bit_depth = header_.bit_depth;
  if (format_ != PngRowFormat::kExact) {
    if (Failure failure = ReadColours()) {
      return failure;
    }
  }
  std::size_t image_bytes = 0;
  if (int error = spng_decoded_image_size(context_.get(), SPNG_FMT_RAW, &image_bytes)) {
    return SpngError(error);
  }
  packed_row_bytes_ = image_bytes / header_.height;
  try {
    packed_row_.resize(packed_row_bytes_);
    if (format_ == PngRowFormat::kRgb8OverWhite) {
      rgba_row_.resize(std::size_t{header_.width} * 4);
    }
    // Before libspng sets out on the data, while it stands just after the first data chunk's
    // header. An interlaced picture's passes are libspng's to read.
    if (!interlaced()) {
      if (Failure failure = OpenPictureData()) {
        return failure;
      }
    }
  } catch (const std::bad_alloc&) {
    return Fail(FailureKind::kOutOfMemory);
  }
  if (int error =
          spng_decode_image(context_.get(), nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE)) {
    return SpngError(error);
  }
  return {};
}

std::size_t PngRowReader::ExactPixelBytes() const {
  return static_cast<std::size_t>(Channels(header_.color_type)) * (header_.bit_depth == 16 ? 2 : 1);
}

std::size_t PngRowReader::PixelBytes() const {
  switch (format_) {
    case PngRowFormat::kExact:
      return ExactPixelBytes();
    case PngRowFormat::kRgba8:
      return 4;
    case PngRowFormat::kRgb8OverWhite:
      return 3;
  }
  return 4;
}

// Whether a row as stored is already a row of the output, so it is decoded straight into place
// (the common photograph, an RGBA picture read for a small copy, any exact picture of 8 bits or
// more).
bool PngRowReader::StoredRowIsOutput() const {
  const bool eight_bits = header_.bit_depth == 8;
  switch (format_) {
    case PngRowFormat::kExact:
      return header_.bit_depth >= 8;
    case PngRowFormat::kRgba8:
      return eight_bits && header_.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    case PngRowFormat::kRgb8OverWhite:
      return eight_bits && header_.color_type == SPNG_COLOR_TYPE_TRUECOLOR && !colours_.has_key;
  }
  return false;
}

// The palette and the transparency that a format other than the exact one resolves. Sample
// values are kept as stored: gAMA, cHRM and sBIT are not applied.
Failure PngRowReader::ReadColours() {
  spng_ctx* context = context_.get();
  spng_trns trns{};
  const int trns_error = spng_get_trns(context, &trns);
  if (trns_error != 0 && trns_error != SPNG_ECHUNKAVAIL) {
    return SpngError(trns_error);
  }
  const bool has_trns = trns_error == 0;
  switch (header_.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
    case SPNG_COLOR_TYPE_TRUECOLOR:
      colours_.has_key = has_trns;
      colours_.key_grey = trns.gray;
      colours_.key_red = trns.red;
      colours_.key_green = trns.green;
      colours_.key_blue = trns.blue;
      break;
    case SPNG_COLOR_TYPE_INDEXED: {
      spng_plte plte{};
      const int plte_error = spng_get_plte(context, &plte);
      if (plte_error != 0 && plte_error != SPNG_ECHUNKAVAIL) {
        return SpngError(plte_error);
      }
      try {
        colours_.palette.assign(256 * 4, 0);
      } catch (const std::bad_alloc&) {
        return Fail(FailureKind::kOutOfMemory);
      }
      for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint8_t* entry = colours_.palette.data() + std::size_t{i} * 4;
        if (i < plte.n_entries) {
          entry[0] = plte.entries[i].red;
          entry[1] = plte.entries[i].green;
          entry[2] = plte.entries[i].blue;
        }
        entry[3] = has_trns && i < trns.n_type3_entries ? trns.type3_alpha[i] : 255;
      }
      break;
    }
    default:
      break;
  }
  return {};
}

// The picture data of a picture that is not interlaced is inflated by ISA-L rather than
// libspng's zlib, once libspng has read and checked every chunk before it. When the chunks
// before it leave libspng in a state of its own (a palette it refused), libspng reads the data
// and says why.
Failure PngRowReader::OpenPictureData() {
  spng_plte palette{};
  const int chunks = spng_get_plte(context_.get(), &palette);
  const std::optional<std::uint32_t> length = source_.PictureDataChunkLength();
  if ((chunks != 0 && chunks != SPNG_ECHUNKAVAIL) || !length) {
    return {};
  }
  first_data_chunk_ = source_.offset() - 8;
  data_ = std::make_unique<PngIdatReader>(
      source_.bytes(), source_.offset(),
      PngHeaderFields{header_.width, header_.height, header_.bit_depth, header_.color_type},
      *length, release_input_);
  if (int error = data_->Start()) {
    return SpngError(error);
  }
  return {};
}

Failure PngRowReader::DecodeRow(std::uint8_t* packed) {
  const int error =
      data_ ? data_->ReadRow(packed) : spng_decode_row(context_.get(), packed, packed_row_bytes_);
  if (error != 0 && error != SPNG_EOI) {
    return SpngError(error);
  }
  return {};
}

// Turns the pixels x = first, first + step, ... of a stored row into the output format; an exact
// row below 8 bits is unpacked whole.
void PngRowReader::ConvertRow(const std::uint8_t* packed, std::uint8_t* out, std::uint32_t first,
                              std::uint32_t step) {
  const std::uint32_t width = header_.width;
  switch (format_) {
    case PngRowFormat::kExact:
      UnpackRow(packed, std::size_t{width} * Channels(header_.color_type), header_.bit_depth, out);
      break;
    case PngRowFormat::kRgba8:
      StoredRowToRgba8(packed, width, colours_, out, first, step);
      break;
    case PngRowFormat::kRgb8OverWhite: {
      const bool rgba8 =
          header_.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA && header_.bit_depth == 8;
      if (!rgba8) {
        StoredRowToRgba8(packed, width, colours_, rgba_row_.data(), first, step);
      }
      RowOverWhite(rgba8 ? packed : rgba_row_.data(), out, width, first, step);
      break;
    }
  }
}

Failure PngRowReader::ReadRow(std::uint8_t* out) {
  if (interlaced() && !held_whole_) {
    if (Failure failure = DecodeWhole()) {
      return failure;
    }
  }
  if (next_row_ >= header_.height) {
    return Fail(FailureKind::kDamaged);
  }
  const std::uint32_t row = next_row_++;
  if (interlaced()) {
    return passes_.GetRow(row, out);
  }
  if (StoredRowIsOutput()) {
    return DecodeRow(out);
  }
  if (Failure failure = DecodeRow(packed_row_.data())) {
    return failure;
  }
  ConvertRow(packed_row_.data(), out, 0, 1);
  return {};
}

// An interlaced picture is complete only after its last pass, so it is held whole, in the output
// format, as its passes come.
Failure PngRowReader::DecodeWhole() {
  held_whole_ = true;
  const std::uint32_t width = header_.width;
  if (Failure failure = passes_.Hold(width, header_.height, PixelBytes(), hold_)) {
    return failure;
  }
  const bool stored_is_output = format_ == PngRowFormat::kExact && header_.bit_depth >= 8;
  std::vector<std::uint8_t> converted;
  try {
    converted.resize(stored_is_output ? 0 : row_bytes());
  } catch (const std::bad_alloc&) {
    return Fail(FailureKind::kOutOfMemory);
  }
  int error = 0;
  do {
    spng_row_info row{};
    const int info_error = spng_get_row_info(context_.get(), &row);
    // A picture whose last pass is empty (1 x 1) ends here, after a row decoded without SPNG_EOI.
    if (info_error == SPNG_EOI) {
      break;
    }
    if (info_error != 0) {
      return SpngError(info_error);
    }
    const auto pass = static_cast<std::size_t>(row.pass);
    if (pass >= kAdam7Passes.size() || row.row_num >= header_.height) {
      return SpngError(SPNG_EINTERNAL);
    }
    // libspng ORs the samples of a row below 8 bits into place.
    std::fill(packed_row_.begin(), packed_row_.end(), std::uint8_t{0});
    error = spng_decode_row(context_.get(), packed_row_.data(), packed_row_bytes_);
    if (error != 0 && error != SPNG_EOI) {
      return SpngError(error);
    }
    const std::uint8_t* whole_row = packed_row_.data();
    if (!stored_is_output) {
      ConvertRow(whole_row, converted.data(), kAdam7Passes[pass].first_column,
                 kAdam7Passes[pass].column_step);
      whole_row = converted.data();
    }
    if (Failure failure = passes_.PutRow(pass, row.row_num, whole_row)) {
      return failure;
    }
  } while (error != SPNG_EOI);
  return {};
}

Failure PngRowReader::Finish() {
  if (interlaced() && !held_whole_) {
    if (Failure failure = DecodeWhole()) {
      return failure;
    }
  }
  if (data_) {
    if (next_row_ < header_.height) {
      return Fail(FailureKind::kDamaged);
    }
    if (int error = data_->Finish()) {
      return SpngError(error);
    }
    return CheckPngChunksAfterData(
        source_.bytes(),
        PngHeaderFields{header_.width, header_.height, header_.bit_depth, header_.color_type},
        first_data_chunk_, data_->offset());
  }
  if (int error = spng_decode_chunks(context_.get())) {
    return SpngError(error);
  }
  if (!source_.EndsWithWholeEndChunk()) {
    return Fail(FailureKind::kCutShort);
  }
  return {};
}

}  // namespace kestrova
