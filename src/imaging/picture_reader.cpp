/*
 * Opens a picture file and hands out its rows through a PictureReader chosen by the file's bytes,
 * not its name. OpenPicture maps the file, sniffs the format and builds one of three readers:
 * PngReader over the PNG row reader, JpegReader over the JPEG decoder, or ConverterRowsReader over
 * the converter's row readers for BMP, GIF, TIFF, WebP and CMYK JPEG. Each of these keeps the
 * shared mapped file alive and gives its pages back behind the reading. A picture with an
 * orientation other than 1 that is not read reduced is wrapped in TurnedReader, which drains the
 * inner reader into a HeldTurn on first use and then gives rows upright. Every failure comes back
 * in an OpenedSource, with a reader only when there is none.
 */
#include "picture_reader.h"

#include "jpeg_decoder.h"
#include "mapped_file.h"
#include "orientation.h"
#include "picture_inputs.h"
#include "png_row_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <vector>

namespace kestrova {

namespace {

// The picture file, kept mapped while a reader reads it.
using SharedFile = std::shared_ptr<const MappedFile>;

// Appends the four bytes most significant first, as PNG chunk fields are stored; a gamma of 100000
// (0x000186A0) gives 00 01 86 A0.
void PutBigEndian32(std::uint32_t value, QByteArray& out) {
  out.append(static_cast<char>(value >> 24));
  out.append(static_cast<char>(value >> 16));
  out.append(static_cast<char>(value >> 8));
  out.append(static_cast<char>(value));
}

// Two bytes most significant first, the form of each sample in a PNG tRNS chunk.
void PutBigEndian16(std::uint16_t value, QByteArray& out) {
  out.append(static_cast<char>(value >> 8));
  out.append(static_cast<char>(value));
}

// The type is taken as a five-character array so only a four-letter string literal with its
// terminating NUL fits; the data is moved in, not copied.
PngChunk MakeChunk(const char (&type)[5], QByteArray data) {
  PngChunk chunk;
  std::memcpy(chunk.type, type, sizeof chunk.type);
  chunk.data = std::move(data);
  return chunk;
}

// A picture turned by its orientation: held as stored when its first row is read, and handed
// out upright.
class TurnedReader : public PictureReader {
 public:
  // `upright` already carries the upright sides and output layout, so the stored sides come in
  // separately; they are what the inner reader actually gives.
  TurnedReader(PictureInfo upright, std::unique_ptr<PictureReader> stored, int stored_width,
               int stored_height, int orientation, HoldOptions hold)
      : stored_(std::move(stored)),
        stored_width_(static_cast<std::uint32_t>(stored_width)),
        stored_height_(static_cast<std::uint32_t>(stored_height)),
        orientation_(orientation),
        hold_(std::move(hold)) {
    // info_ belongs to PictureReader, so it can only be assigned in the body, not in the
    // initializer list.
    info_ = std::move(upright);
  }

  // The first call holds the whole stored picture, since stored_ is still set; later calls take
  // each row from held_ in upright order. Once a failure is recorded, every later call returns
  // false without reading.
  bool ReadRows(std::uint8_t* rows, std::ptrdiff_t stride, int count) override {
    if (failure_ || (stored_ && !HoldStored())) {
      return false;
    }
    for (int i = 0; i < count; ++i) {
      if (Failure failure = held_.GetUprightRow(rows + i * stride)) {
        return Failed(failure);
      }
    }
    return true;
  }

  // If no row was ever read, Finish still holds the picture so the inner reader's own end-of-file
  // checks run; once held, there is nothing left to check.
  bool Finish() override { return !failure_ && (!stored_ || HoldStored()); }

 private:
  // Sizes the hold from the stored sides and bytes per pixel, then reads the stored rows one at a
  // time into a single buffer and puts each into held_ by its index. A 4000 x 3000 RGB picture
  // holds 4000 * 3000 * 3 = 36 000 000 bytes. The inner reader is finished before it is dropped,
  // so a damaged tail fails here.
  bool HoldStored() {
    const std::size_t pixel_bytes = static_cast<std::size_t>(info_.layout.BytesPerPixel());
    if (Failure failure =
            held_.Hold(stored_width_, stored_height_, pixel_bytes, orientation_, hold_)) {
      return Failed(failure);
    }
    std::vector<std::uint8_t> row;
    try {
      // One stored row: width times bytes per pixel, e.g. 4000 * 3 = 12 000 bytes for RGB. A
      // failed allocation becomes kOutOfMemory instead of an escaping exception.
      row.resize(stored_width_ * pixel_bytes);
    } catch (const std::bad_alloc&) {
      return Failed(Fail(FailureKind::kOutOfMemory));
    }
    for (std::uint32_t y = 0; y < stored_height_; ++y) {
      if (!stored_->ReadRows(row.data(), static_cast<std::ptrdiff_t>(row.size()), 1)) {
        return Failed(stored_->failure());
      }
      if (Failure failure = held_.PutStoredRow(y, row.data())) {
        return Failed(failure);
      }
    }
    if (!stored_->Finish()) {
      return Failed(stored_->failure());
    }
    // Dropping the inner reader marks the picture as held, so ReadRows and Finish never hold it
    // twice, and frees the decoder while the held rows are handed out.
    stored_.reset();
    return true;
  }

  std::unique_ptr<PictureReader> stored_;  // the stored rows, until they are held
  std::uint32_t stored_width_;
  std::uint32_t stored_height_;
  int orientation_;
  HoldOptions hold_;
  // The whole picture in stored order, given back upright one row per GetUprightRow call.
  HeldTurn held_;
};

// Whether a picture that must be held whole is within the caller's pixel limit: the memory
// budget's failure, with its upright sides, otherwise.
Failure CheckWholePixels(const ReadOptions& options, std::uint64_t width, std::uint64_t height) {
  // A limit of 0 lets everything through. The product is taken in 64 bits: 20000 x 20000 = 400 000
  // 000 pixels is refused against a limit of 100 000 000.
  if (options.whole_pixel_limit != 0 && width * height > options.whole_pixel_limit) {
    return FailOverMemoryBudget(width, height);
  }
  return {};
}

// Gives the file's pages behind the reading back.
std::function<void(std::size_t)> ReleaseBehind(const SharedFile& file) {
  // Captures the raw pointer, so the callback does not keep the file alive. Each reader declares
  // its SharedFile before the decoder that gets this callback, so the file outlives the decoder.
  // The const_cast is needed because the file is shared as const but Release changes its mapping.
  return [file = file.get()](std::size_t n) { const_cast<MappedFile*>(file)->Release(n); };
}

// ---- PNG ----

class PngReader : public PictureReader {
 public:
  // rows_ reads file_ after it has been moved into; this works only because file_ is declared, and
  // so initialized, before rows_.
  PngReader(SharedFile file, const ReadOptions& options)
      : file_(std::move(file)),
        rows_(file_->bytes(), RowFormatFor(options), ReleaseBehind(file_)),
        options_(options) {}

  // Reads the header and the chunks before the pixels.
  Failure Open() {
    // The order matters: the header is read first, then the chunks before the pixels, then the
    // output layout is chosen, and Start comes last.
    if (Failure failure = rows_.Open()) {
      return failure;
    }
    // A piece's record lies in a private chunk, which libspng skips unless asked.
    spng_set_option(rows_.context(), SPNG_KEEP_UNKNOWN_CHUNKS, 1);
    const spng_ihdr& header = rows_.header();
    info_.width = static_cast<int>(header.width);
    info_.height = static_cast<int>(header.height);
    info_.layout = {static_cast<PngColourType>(header.color_type), header.bit_depth};
    // The layout is still the stored one here, so ReadExtras writes sBIT's alpha byte by the
    // stored colour type; only afterwards is it replaced by the output layout.
    if (Failure failure = ReadExtras(header)) {
      return failure;
    }
    // rgb8 wins over a reduced read, matching RowFormatFor, which also checks rgb8 first.
    if (options_.rgb8) {
      info_.layout = {PngColourType::kRgb, 8};
    } else if (options_.reduce_to_side > 0) {
      info_.layout = {PngColourType::kRgba, 8};
    }
    // Rows at a reduced size are read from a PNG at its full size; the caller does the reducing
    // and applies no orientation, so rows_orientation stays 1.
    if (options_.reduce_to_side > 0) {
      info_.rows_width = info_.width;
      info_.rows_height = info_.height;
    }
    // One too large for the caller to have held whole is refused from its header.
    if (rows_.interlaced()) {
      // Interlaced rows arrive out of order and must be held whole, so the caller's pixel limit is
      // checked before any row is read.
      if (Failure failure = CheckWholePixels(options_, header.width, header.height)) {
        return failure;
      }
    }
    // The hold options say where an interlaced picture goes once it is over the memory budget.
    return rows_.Start(options_.hold);
  }

  // Rows are written `stride` bytes apart; the first failure is kept, and any later call returns
  // false at once.
  bool ReadRows(std::uint8_t* rows, std::ptrdiff_t stride, int count) override {
    if (failure_) {
      return false;
    }
    for (int i = 0; i < count; ++i) {
      if (Failure failure = rows_.ReadRow(rows + i * stride)) {
        return Failed(std::move(failure));
      }
    }
    return true;
  }

  bool Finish() override {
    if (failure_) {
      return false;
    }
    Failure failure = rows_.Finish();
    // Failed always returns false, so this is true only when the row reader found no failure, and
    // otherwise records it.
    return !failure || Failed(std::move(failure));
  }

 private:
  // RGB over white for the caller that asks for it; libspng's 8-bit RGBA for a small copy, with
  // the palette, depth and transparency resolved; otherwise the pixels as stored.
  static PngRowFormat RowFormatFor(const ReadOptions& options) {
    if (options.rgb8) {
      return PngRowFormat::kRgb8OverWhite;
    }
    return options.reduce_to_side > 0 ? PngRowFormat::kRgba8 : PngRowFormat::kExact;
  }

  // The chunks the pieces carry: they say how to show the pixels (profile, gamma, primaries,
  // sRGB intent, significant bits, pixel size) or what they mean (palette, transparency).
  Failure ReadExtras(const spng_ihdr& header) {
    // Each spng_get_* call returns 0 only when its chunk was present. Every chunk found is rebuilt
    // in its PNG byte layout and kept in extras.chunks; the colour profile, offset, piece record,
    // palette and transparency go to their own fields.
    spng_ctx* context = rows_.context();
    PngExtras& extras = info_.extras;
    spng_iccp iccp{};
    if (spng_get_iccp(context, &iccp) == 0) {
      extras.icc_profile = QByteArray(iccp.profile, static_cast<qsizetype>(iccp.profile_len));
    }
    spng_chrm_int chrm{};
    if (spng_get_chrm_int(context, &chrm) == 0) {
      QByteArray data;
      // cHRM is eight 4-byte values, 32 bytes in all, in PNG's order: white point, red, green,
      // blue, each as x then y.
      for (std::uint32_t value : {chrm.white_point_x, chrm.white_point_y, chrm.red_x, chrm.red_y,
                                  chrm.green_x, chrm.green_y, chrm.blue_x, chrm.blue_y}) {
        PutBigEndian32(value, data);
      }
      extras.chunks.push_back(MakeChunk("cHRM", data));
    }
    std::uint32_t gamma = 0;
    if (spng_get_gama_int(context, &gamma) == 0) {
      QByteArray data;
      PutBigEndian32(gamma, data);
      extras.chunks.push_back(MakeChunk("gAMA", data));
    }
    spng_sbit sbit{};
    if (spng_get_sbit(context, &sbit) == 0) {
      QByteArray data;
      const bool grey = header.color_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                        header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
      // Grey gives one sBIT byte and every other type, indexed included, gives three; alpha adds
      // one, so RGBA gives four.
      if (grey) {
        data.append(static_cast<char>(sbit.grayscale_bits));
      } else {
        data.append(static_cast<char>(sbit.red_bits));
        data.append(static_cast<char>(sbit.green_bits));
        data.append(static_cast<char>(sbit.blue_bits));
      }
      if (info_.layout.HasAlphaChannel()) {
        data.append(static_cast<char>(sbit.alpha_bits));
      }
      extras.chunks.push_back(MakeChunk("sBIT", data));
    }
    std::uint8_t intent = 0;
    if (spng_get_srgb(context, &intent) == 0) {
      extras.chunks.push_back(MakeChunk("sRGB", QByteArray(1, static_cast<char>(intent))));
    }
    spng_phys phys{};
    if (spng_get_phys(context, &phys) == 0) {
      QByteArray data;
      PutBigEndian32(phys.ppu_x, data);
      PutBigEndian32(phys.ppu_y, data);
      data.append(static_cast<char>(phys.unit_specifier));
      extras.chunks.push_back(MakeChunk("pHYs", data));
    }
    spng_offs offs{};
    // oFFs is kept only when its unit is 0, that is pixels; an offset in any other unit is
    // dropped.
    if (spng_get_offs(context, &offs) == 0 && offs.unit_specifier == 0) {
      info_.offset = std::make_pair(static_cast<int>(offs.x), static_cast<int>(offs.y));
    }
    std::uint32_t unknown_count = 0;
    // The first call only counts the chunks (no buffer); the second fills a vector of that size.
    if (spng_get_unknown_chunks(context, nullptr, &unknown_count) == 0 && unknown_count > 0) {
      std::vector<spng_unknown_chunk> unknown(unknown_count);
      if (spng_get_unknown_chunks(context, unknown.data(), &unknown_count) == 0) {
        for (const spng_unknown_chunk& chunk : unknown) {
          // Only kePC chunks are kept; if there are several, the last one wins.
          if (std::memcmp(chunk.type, "kePC", 4) == 0) {
            info_.piece_record = QByteArray(static_cast<const char*>(chunk.data),
                                            static_cast<qsizetype>(chunk.length));
          }
        }
      }
    }
    spng_plte plte{};
    // A palette is kept only for an indexed picture; a suggested palette in a truecolour picture
    // is dropped. Each entry becomes 3 bytes, red, green, blue.
    if (spng_get_plte(context, &plte) == 0 && header.color_type == SPNG_COLOR_TYPE_INDEXED) {
      for (std::uint32_t i = 0; i < plte.n_entries; ++i) {
        extras.palette.append(static_cast<char>(plte.entries[i].red));
        extras.palette.append(static_cast<char>(plte.entries[i].green));
        extras.palette.append(static_cast<char>(plte.entries[i].blue));
      }
    }
    spng_trns trns{};
    const int trns_error = spng_get_trns(context, &trns);
    // tRNS takes 2 bytes for grey, 6 for truecolour, and one alpha byte per palette entry for
    // indexed; types with their own alpha channel give nothing.
    if (trns_error == 0) {
      QByteArray& data = extras.transparency;
      switch (header.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
          PutBigEndian16(trns.gray, data);
          break;
        case SPNG_COLOR_TYPE_TRUECOLOR:
          PutBigEndian16(trns.red, data);
          PutBigEndian16(trns.green, data);
          PutBigEndian16(trns.blue, data);
          break;
        case SPNG_COLOR_TYPE_INDEXED:
          data = QByteArray(reinterpret_cast<const char*>(trns.type3_alpha),
                            static_cast<qsizetype>(trns.n_type3_entries));
          break;
        default:
          break;
      }
    } else if (trns_error != SPNG_ECHUNKAVAIL) {
      return SpngFailure(trns_error, file_->bytes());
    }
    return {};
  }

  SharedFile file_;
  PngRowReader rows_;
  ReadOptions options_;
};

// ---- JPEG ----

// Reads a JPEG as grey or RGB rows through the one JPEG decoder; a CMYK picture is left to the
// converter's reader, which turns it into RGBA.
class JpegReader : public PictureReader {
 public:
  JpegReader(SharedFile file, const ReadOptions& options)
      : file_(std::move(file)), decoder_(file_->bytes(), ReleaseBehind(file_)), options_(options) {}

  Failure Open() {
    if (!decoder_.ReadHeader()) {
      return decoder_.failure();
    }
    // A CMYK picture returns here without filling info_; OpenPicture drops this reader and opens
    // the file again through the converter's reader.
    if (cmyk()) {
      return {};
    }
    const jpeg_decompress_struct& header = decoder_.info();
    // The size limits are checked from the header, before the decoder allocates anything.
    if (Failure failure = CheckPictureSize(header.image_width, header.image_height)) {
      return failure;
    }
    const std::span<const unsigned char> profile = decoder_.IccProfile();
    info_.extras.icc_profile = QByteArray(reinterpret_cast<const char*>(profile.data()),
                                          static_cast<qsizetype>(profile.size()));
    orientation_ = decoder_.Orientation();
    stored_width_ = static_cast<int>(header.image_width);
    stored_height_ = static_cast<int>(header.image_height);
    const bool grey = header.jpeg_color_space == JCS_GRAYSCALE && !options_.rgb8;
    info_.layout = {grey ? PngColourType::kGrey : PngColourType::kRgb, 8};
    // Orientations that swap the sides give an upright width equal to the stored height.
    info_.width = SwapsSides(orientation_) ? stored_height_ : stored_width_;
    info_.height = SwapsSides(orientation_) ? stored_width_ : stored_height_;
    decoder_.StopWhen(options_.stop);
    if (reduced()) {
      return StartReduced();
    }
    // A turned picture is held whole on its way out, in memory while it fits the budget; the
    // library gets what is left.
    std::uint64_t held = 0;
    // Only a turned picture is held whole; e.g. 6000 x 4000 RGB is 72 000 000 bytes, which is
    // taken off the memory the library may use.
    if (orientation_ != 1) {
      held =
          static_cast<std::uint64_t>(stored_width_) * stored_height_ * info_.layout.BytesPerPixel();
    }
    decoder_.LimitMemory(MemoryLeftBeside(held, options_.hold));
    // A grey JPEG is decoded as grey unless rgb8 asks for RGB, in which case the library repeats
    // the grey value in each channel.
    if (!decoder_.Start(grey ? JCS_GRAYSCALE : JCS_RGB)) {
      return decoder_.failure();
    }
    return {};
  }

  bool cmyk() const { return decoder_.IsCmyk(); }
  bool reduced() const { return options_.reduce_to_side > 0; }
  int orientation() const { return orientation_; }
  int stored_width() const { return stored_width_; }
  int stored_height() const { return stored_height_; }

  // Rows come in stored order; for a turned picture it is TurnedReader that calls this, one row at
  // a time.
  bool ReadRows(std::uint8_t* rows, std::ptrdiff_t stride, int count) override {
    for (int i = 0; i < count; ++i) {
      if (!decoder_.ReadRow(rows + i * stride)) {
        return Failed(decoder_.failure());
      }
    }
    return true;
  }

  bool Finish() override { return decoder_.Finish() || Failed(decoder_.failure()); }

 private:
  // RGB rows at the DCT scale nearest above the asked side, as stored. The library holds the
  // scans of a progressive picture whole, whatever the scale.
  Failure StartReduced() {
    // A progressive picture's scans are buffered whole by the library, so they are checked against
    // the caller's pixel limit first. The upright sides give the same product as the stored ones.
    if (decoder_.HasMultipleScans()) {
      if (Failure failure = CheckWholePixels(options_, static_cast<std::uint64_t>(info_.width),
                                             static_cast<std::uint64_t>(info_.height))) {
        return failure;
      }
    }
    decoder_.ScaleToFit(options_.reduce_to_side);
    // Nothing is held to turn a reduced picture, so the library may use the whole budget.
    decoder_.LimitMemory(kPictureMemoryBudget);
    if (!decoder_.Start(JCS_RGB)) {
      return decoder_.failure();
    }
    info_.layout = {PngColourType::kRgb, 8};
    // The output sides exist only once the decoder has started at its chosen scale, so they are
    // read after Start.
    info_.rows_width = static_cast<int>(decoder_.info().output_width);
    info_.rows_height = static_cast<int>(decoder_.info().output_height);
    info_.rows_orientation = orientation_;
    return {};
  }

  SharedFile file_;
  JpegDecoder decoder_;
  ReadOptions options_;
  int orientation_ = 1;
  int stored_width_ = 0;
  int stored_height_ = 0;
};

// The upright info, stored sides and orientation are read into locals before `jpeg` is moved into
// the TurnedReader; read after the move, `jpeg` would be null.
OpenedSource TurnUpright(std::unique_ptr<JpegReader> jpeg, const HoldOptions& hold) {
  PictureInfo upright = jpeg->info();
  const int width = jpeg->stored_width();
  const int height = jpeg->stored_height();
  const int orientation = jpeg->orientation();
  return {{},
          {},
          std::make_unique<TurnedReader>(std::move(upright), std::move(jpeg), width, height,
                                         orientation, hold)};
}

// ---- BMP, GIF, TIFF, WebP: the converter's readers ----

// The converter's readers give RGBA rows as stored, transparency kept, or laid over white when
// the caller asks for RGB.
class ConverterRowsReader : public PictureReader {
 public:
  // A row buffer is kept only when RGB is asked: the row is read into it as RGBA, 4 bytes per
  // pixel, and then laid over white into the caller's row. When it is empty, rows are read
  // straight into the caller's buffer.
  ConverterRowsReader(PictureInfo info, SharedFile file, std::unique_ptr<RowReader> rows)
      : file_(std::move(file)), rows_(std::move(rows)) {
    info_ = std::move(info);
    if (info_.layout.colour_type == PngColourType::kRgb) {
      rgba_.resize(std::size_t{rows_->header().width} * 4);
    }
  }

  bool ReadRows(std::uint8_t* rows, std::ptrdiff_t stride, int count) override {
    for (int i = 0; i < count; ++i) {
      std::uint8_t* row = rows + i * stride;
      if (!rows_->ReadRow(rgba_.empty() ? row : rgba_.data())) {
        return Failed(rows_->failure());
      }
      if (!rgba_.empty()) {
        RowOverWhite(rgba_.data(), row, rows_->header().width);
      }
    }
    return true;
  }

  bool Finish() override { return rows_->Finish() || Failed(rows_->failure()); }

 private:
  SharedFile file_;  // what the row reader reads from
  std::unique_ptr<RowReader> rows_;
  std::vector<std::uint8_t> rgba_;  // a row on its way to be laid over white
};

// Builds a reader from a converter's opened picture, or refuses it when no reader came back. The
// output is 8-bit RGBA, or RGB when rgb8 asks, and its sides are the upright ones.
OpenedSource FromConverter(SharedFile file, OpenedPicture opened, const ReadOptions& options) {
  if (!opened.reader) {
    return Refused(opened.failure);
  }
  const PictureHeader& header = opened.reader->header();
  PictureInfo info;
  info.layout = {options.rgb8 ? PngColourType::kRgb : PngColourType::kRgba, 8};
  const bool swaps = SwapsSides(header.orientation);
  info.width = static_cast<int>(swaps ? header.height : header.width);
  info.height = static_cast<int>(swaps ? header.width : header.height);
  // These formats are held whole, so the caller's pixel limit is checked from the header. The
  // upright product equals the stored one.
  if (Failure failure = CheckWholePixels(options, static_cast<std::uint64_t>(info.width),
                                         static_cast<std::uint64_t>(info.height))) {
    return Refused(failure);
  }
  // Only an RGB profile is kept with the rows.
  if (IsRgbProfile(header.icc_profile)) {
    info.extras.icc_profile = QByteArray(reinterpret_cast<const char*>(header.icc_profile.data()),
                                         static_cast<qsizetype>(header.icc_profile.size()));
  }
  const int orientation = header.orientation;
  const int width = static_cast<int>(header.width);
  const int height = static_cast<int>(header.height);
  const bool reduced = options.reduce_to_side > 0;
  if (reduced) {
    info.rows_width = width;
    info.rows_height = height;
    info.rows_orientation = orientation;
  }
  auto reader = std::make_unique<ConverterRowsReader>(std::move(info), std::move(file),
                                                      std::move(opened.reader));
  // Upright or reduced pictures are handed out as stored; every other orientation is turned by a
  // TurnedReader using the caller's hold options.
  if (orientation == 1 || reduced) {
    return {{}, {}, std::move(reader)};
  }
  // The info is copied before `reader` is moved into the TurnedReader, since after the move
  // `reader` is null.
  PictureInfo upright = reader->info();
  return {{},
          {},
          std::make_unique<TurnedReader>(std::move(upright), std::move(reader), width, height,
                                         orientation, options.hold)};
}

OpenedSource OpenWithConverter(SharedFile file,
                               OpenedPicture (*open)(std::span<const unsigned char>),
                               const ReadOptions& options) {
  // `open` is one of the converter's openers (OpenBmp, OpenGif, OpenTiff, OpenWebp, OpenJpeg),
  // each parsing the mapped bytes.
  OpenedPicture opened = open(file->bytes());
  return FromConverter(std::move(file), std::move(opened), options);
}

template <typename Reader>
OpenedSource Opened(std::unique_ptr<Reader> reader, const Failure& failure) {
  // On failure the reader is destroyed here, with whatever it had allocated.
  if (failure) {
    return Refused(failure);
  }
  return {{}, {}, std::move(reader)};
}

}  // namespace

OpenedSource Refused(const Failure& failure) {
  // The failure, its description and no reader, the form OpenedSource gives for a refused picture.
  return {failure, Describe(failure), nullptr};
}

OpenedSource OpenPicture(const std::string& path, const ReadOptions& asked) {
  auto file = std::make_shared<MappedFile>();
  if (Failure failure = file->Open(path)) {
    return Refused(failure);
  }
  const std::span<const unsigned char> bytes = file->bytes();
  ReadOptions options = asked;
  // The hold is told the size of the file the picture comes from.
  options.hold.source_bytes = bytes.size();
  try {
    switch (SniffPictureFormat(bytes)) {
      case PictureFormat::kPng: {
        auto reader = std::make_unique<PngReader>(std::move(file), options);
        const Failure failure = reader->Open();
        return Opened(std::move(reader), failure);
      }
      case PictureFormat::kJpeg: {
        // The file is copied, not moved, because a CMYK picture needs it again for the converter's
        // reader.
        auto reader = std::make_unique<JpegReader>(file, options);
        const Failure failure = reader->Open();
        if (reader->cmyk()) {
          // The first decoder is freed before the converter's reader opens the same bytes again.
          reader.reset();
          return OpenWithConverter(std::move(file), OpenJpeg, options);
        }
        // A turned JPEG read whole is wrapped to come out upright; a failed open falls through to
        // Opened, which refuses it.
        if (!failure && reader->orientation() != 1 && !reader->reduced()) {
          return TurnUpright(std::move(reader), options.hold);
        }
        return Opened(std::move(reader), failure);
      }
      case PictureFormat::kBmp:
        return OpenWithConverter(std::move(file), OpenBmp, options);
      case PictureFormat::kGif:
        return OpenWithConverter(std::move(file), OpenGif, options);
      case PictureFormat::kTiff:
        return OpenWithConverter(std::move(file), OpenTiff, options);
      case PictureFormat::kWebp:
        return OpenWithConverter(std::move(file), OpenWebp, options);
      case PictureFormat::kUnknown:
        break;
    }
  } catch (const std::bad_alloc&) {
    return Refused(Fail(FailureKind::kOutOfMemory));
  }
  // An unrecognized format is reported as an empty file when it has no bytes at all, and otherwise
  // as not a picture.
  return Refused(Fail(bytes.empty() ? FailureKind::kEmptyFile : FailureKind::kNotAPicture));
}

}  // namespace kestrova
