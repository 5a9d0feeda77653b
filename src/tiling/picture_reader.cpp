/*
 * Opens a picture file of any supported format and serves its pixels as rows from the top, through
 * the PictureReader interface. The caller calls ReadRows as often as needed, then Finish to check
 * the rest of the file. OpenPicture opens the path as a regular file, sniffs its first bytes and
 * picks a reader. PNG goes to PngReader (libspng, with PngIdatReader for the data of
 * non-interlaced files), JPEG to JpegReader (libjpeg), and BMP, GIF, TIFF, WebP and CMYK JPEG to a
 * converter reader. A picture whose orientation turns it is decoded whole and served by
 * WholePictureReader; the others stream row by row. Every failure is a text reason, and a failed
 * allocation while opening becomes "out of memory".
 */
#include "picture_reader.h"

#include "file_utils.h"    // OpenRegularFile
#include "jpeg_encoder.h"  // LibjpegErrors
#include "orientation.h"
#include "picture_inputs.h"
#include "png_idat_reader.h"
#include "png_tail.h"

#include <spng.h>

#include <jerror.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <unistd.h>

namespace kestrova {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using OwnedFile = std::unique_ptr<std::FILE, FileCloser>;

struct SpngFree {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

// Memory from calloc must go back through free, not delete.
struct FreeBytes {
  void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};

// PNG chunk fields are big-endian: 45455 becomes the bytes 00 00 B1 8F.
void PutBigEndian32(std::uint32_t value, QByteArray& out) {
  out.append(static_cast<char>(value >> 24));
  out.append(static_cast<char>(value >> 16));
  out.append(static_cast<char>(value >> 8));
  out.append(static_cast<char>(value));
}

void PutBigEndian16(std::uint16_t value, QByteArray& out) {
  out.append(static_cast<char>(value >> 8));
  out.append(static_cast<char>(value));
}

PngChunk MakeChunk(const char (&type)[5], QByteArray data) {
  PngChunk chunk;
  std::memcpy(chunk.type, type, sizeof chunk.type);
  chunk.data = std::move(data);
  return chunk;
}

// Spreads the packed samples of a row below 8 bits to a byte each.
void UnpackRow(const std::uint8_t* packed, std::size_t samples, int bit_depth, std::uint8_t* out) {
  // Samples are packed from the most significant bit of each byte. With bit_depth 2, sample 5
  // starts at bit 10: it is in byte 1, shifted right by 8 - 2 - 2 = 4 and masked with 3.
  const unsigned mask = (1u << bit_depth) - 1;
  for (std::size_t i = 0; i < samples; ++i) {
    const std::size_t bit = i * static_cast<std::size_t>(bit_depth);
    const int shift = 8 - bit_depth - static_cast<int>(bit % 8);
    out[i] = static_cast<std::uint8_t>((packed[bit / 8] >> shift) & mask);
  }
}

// A whole picture in memory, stored as its file had it, handed out turned upright.
class WholePictureReader : public PictureReader {
 public:
  // The pixels stay in stored order, stored_width_ × stored_height_, while info_ gives the upright
  // size, with sides swapped for the orientations that swap them.
  WholePictureReader(PictureInfo info, std::unique_ptr<std::uint8_t[]> pixels, int stored_width,
                     int stored_height, int orientation)
      : pixels_(std::move(pixels)),
        stored_width_(stored_width),
        stored_height_(stored_height),
        orientation_(orientation) {
    info_ = std::move(info);
  }

  bool ReadRows(std::uint8_t* rows, std::ptrdiff_t stride, int count) override {
    const std::size_t pixel_bytes = static_cast<std::size_t>(info_.layout.BytesPerPixel());
    const std::size_t stored_row_bytes = pixel_bytes * static_cast<std::size_t>(stored_width_);
    // The whole request is checked before any row is written, so a refused call leaves the output
    // untouched.
    if (next_row_ + count > info_.height) {
      return Fail("read past the end of the picture");
    }
    for (int i = 0; i < count; ++i, ++next_row_) {
      std::uint8_t* out = rows + i * stride;
      // Orientation 1 is the stored order, so a whole row is copied at once; the stored and
      // upright widths agree then.
      if (orientation_ == 1) {
        std::memcpy(out, pixels_.get() + static_cast<std::size_t>(next_row_) * stored_row_bytes,
                    stored_row_bytes);
        continue;
      }
      for (int x = 0; x < info_.width; ++x) {
        // Otherwise each upright pixel is fetched from the stored position that StoredPixelFor
        // gives for it, one pixel at a time.
        const PixelPosition from =
            StoredPixelFor(orientation_, static_cast<std::uint32_t>(stored_width_),
                           static_cast<std::uint32_t>(stored_height_),
                           static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(next_row_));
        std::memcpy(out + x * pixel_bytes,
                    pixels_.get() + from.y * stored_row_bytes + from.x * pixel_bytes, pixel_bytes);
      }
    }
    return true;
  }

 private:
  std::unique_ptr<std::uint8_t[]> pixels_;
  int stored_width_;
  int stored_height_;
  int orientation_;
  // The next upright row to hand out; rows come strictly in order.
  int next_row_ = 0;
};

std::unique_ptr<std::uint8_t[]> AllocateBytes(std::size_t size) {
  // nothrow gives nullptr instead of an exception, so callers can answer "out of memory" as text.
  return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]);
}

// ---- PNG ----

// Reads the file for libspng and remembers its last bytes, so the end chunk's checksum, which
// libspng leaves unread, can be checked.
class PngFileStream {
 public:
  explicit PngFileStream(std::FILE* file) : file_(file) {}

  // libspng calls a plain function with the user pointer it was given, and this passes the call on
  // to the stream object.
  static int Read(spng_ctx*, void* user, void* destination, std::size_t length) {
    return static_cast<PngFileStream*>(user)->Read(static_cast<std::uint8_t*>(destination), length);
  }

  bool EndsWithWholeEndChunk() {
    // PngTail judges from the remembered bytes. The lambda lets it read the four checksum bytes
    // through the same Read, and counts as done only when all four came.
    return tail_.EndsWithWholeEndChunk([this](std::uint8_t* crc) { return Read(crc, 4) == 0; });
  }

  // The length of the chunk whose header was read last, when it is an IDAT chunk.
  std::optional<std::uint32_t> PictureDataChunkLength() const {
    // The last eight bytes read are taken as a chunk header: four bytes of length, big-endian,
    // then four of type.
    const std::array<unsigned char, 8>& last = tail_.last_bytes();
    if (std::memcmp(last.data() + 4, "IDAT", 4) != 0) {
      return std::nullopt;
    }
    return std::uint32_t{last[0]} << 24 | std::uint32_t{last[1]} << 16 |
           std::uint32_t{last[2]} << 8 | last[3];
  }

 private:
  int Read(std::uint8_t* destination, std::size_t length) {
    // A short read is told apart as an error or as the end of the file. Only full reads are
    // remembered, so the tail always holds bytes that really were read.
    if (std::fread(destination, 1, length, file_) != length) {
      return std::ferror(file_) ? SPNG_IO_ERROR : SPNG_IO_EOF;
    }
    tail_.Remember(destination, length);
    return 0;
  }

  std::FILE* file_;
  PngTail tail_;
};

class PngReader : public PictureReader {
 public:
  // file_ is declared before stream_, so it is set first and stream_ gets a live FILE pointer.
  explicit PngReader(OwnedFile file) : file_(std::move(file)), stream_(file_.get()) {}

  // Reads the header and the chunks before the pixels; empty on success, the reason otherwise.
  std::string Open() {
    context_.reset(spng_ctx_new(0));
    spng_ctx* context = context_.get();
    if (context == nullptr) {
      return "out of memory";
    }
    if (int error = spng_set_png_stream(context, &PngFileStream::Read, &stream_)) {
      return spng_strerror(error);
    }
    // The limits are set before the header is read, so they apply to it.
    spng_set_image_limits(context, kMaxPictureSide, kMaxPictureSide);
    // A piece's record lies in a private chunk, which libspng skips unless asked.
    spng_set_option(context, SPNG_KEEP_UNKNOWN_CHUNKS, 1);
    spng_set_chunk_limits(context, kMaxChunkBytes, kMaxChunkCacheBytes);
    spng_ihdr header{};
    if (int error = spng_get_ihdr(context, &header)) {
      return spng_strerror(error);
    }
    if (const Failure failure = CheckPictureSize(header.width, header.height)) {
      return Describe(failure);
    }
    info_.width = static_cast<int>(header.width);
    info_.height = static_cast<int>(header.height);
    // libspng's colour type numbers are taken as PngColourType values directly.
    info_.layout = {static_cast<PngColourType>(header.color_type), header.bit_depth};
    interlaced_ = header.interlace_method != SPNG_INTERLACE_NONE;
    if (std::string failure = ReadExtras(header); !failure.empty()) {
      return failure;
    }
    // SPNG_FMT_RAW keeps samples as stored, packed below 8 bits, so the size is that of the rows
    // in the file.
    if (int error = spng_decoded_image_size(context, SPNG_FMT_RAW, &image_bytes_)) {
      return spng_strerror(error);
    }
    // All rows have the same size, so one row is the total divided by the height. A width of 10 in
    // 2-bit grey is 20 bits, so 3 bytes a row.
    packed_row_bytes_ = image_bytes_ / header.height;
    // An interlaced picture's rows are only complete once every pass is in, so it is decoded
    // whole.
    if (interlaced_) {
      return DecodeWhole();
    }
    try {
      packed_row_.resize(packed_row_bytes_);
    } catch (const std::bad_alloc&) {
      return "out of memory";
    }
    // An empty string means PngIdatReader holds the data and Open is done. nullopt leaves the data
    // to libspng's progressive decode below.
    if (std::optional<std::string> failure = OpenPictureData(header)) {
      return *failure;
    }
    // Progressive decoding with no buffer sets libspng up to hand out one row per spng_decode_row
    // call.
    if (int error = spng_decode_image(context, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE)) {
      return spng_strerror(error);
    }
    return {};
  }

  bool ReadRows(std::uint8_t* rows, std::ptrdiff_t stride, int count) override {
    // Once an error is recorded, no more rows are handed out.
    if (!error_.empty()) {
      return false;
    }
    // samples counts one value per channel per pixel across the row, which is the byte count of
    // each unpacked row.
    const std::size_t samples = static_cast<std::size_t>(info_.width) * info_.layout.Channels();
    for (int i = 0; i < count; ++i, ++next_row_) {
      std::uint8_t* out = rows + i * stride;
      // Rows before this one have already been written when this fails.
      if (next_row_ >= info_.height) {
        return Fail("read past the end of the picture");
      }
      if (interlaced_) {
        CopyRow(whole_.get() + static_cast<std::size_t>(next_row_) * packed_row_bytes_, samples,
                out);
        continue;
      }
      // Below 8 bits the row is decoded into packed_row_ and then spread into out; otherwise it is
      // decoded straight into out.
      std::uint8_t* target = info_.layout.bit_depth < 8 ? packed_row_.data() : out;
      const int error = data_ ? data_->ReadRow(target)
                              : spng_decode_row(context_.get(), target, packed_row_bytes_);
      // SPNG_EOI comes with the last row and is not a failure.
      if (error != 0 && error != SPNG_EOI) {
        return Fail(spng_strerror(error));
      }
      if (info_.layout.bit_depth < 8) {
        UnpackRow(target, samples, info_.layout.bit_depth, out);
      }
    }
    return true;
  }

  // Everything after the image data up to IEND is read too, so a file cut short after its last
  // row, or with a damaged chunk there, is refused like any other damage.
  bool Finish() override {
    if (!error_.empty()) {
      return false;
    }
    // When PngIdatReader read the data, libspng never reached the chunks after it, so they are
    // checked separately.
    if (data_) {
      return FinishPictureData();
    }
    if (int error = spng_decode_chunks(context_.get())) {
      return Fail(spng_strerror(error));
    }
    if (!stream_.EndsWithWholeEndChunk()) {
      return Fail(kPngEndChunkDamaged);
    }
    return true;
  }

 private:
  void CopyRow(const std::uint8_t* packed, std::size_t samples, std::uint8_t* out) const {
    if (info_.layout.bit_depth < 8) {
      UnpackRow(packed, samples, info_.layout.bit_depth, out);
    } else {
      // At 8 bits and above a packed row is already laid out as handed out, so it is copied as it
      // is.
      std::memcpy(out, packed, packed_row_bytes_);
    }
  }

  // A picture that is not interlaced has its data read by ISA-L rather than libspng's stock zlib,
  // which takes about twice as long, once libspng has read and checked every chunk before it.
  // Nothing when the file does not allow it (libspng reads the data then, and tells why the
  // chunks before it are refused); the reason when the data's start is refused; empty when the
  // data is ready to be read.
  std::optional<std::string> OpenPictureData(const spng_ihdr& header) {
    spng_plte palette{};
    // Only 0 or SPNG_ECHUNKAVAIL from the palette query lets PngIdatReader take over. Any other
    // answer leaves the data to libspng, which then reports the reason.
    const int chunks = spng_get_plte(context_.get(), &palette);
    // A length is known only when the last eight bytes read were an IDAT header, that is, when
    // libspng stopped right at the first data chunk.
    const std::optional<std::uint32_t> length = stream_.PictureDataChunkLength();
    const long position = std::ftell(file_.get());
    // The chunks after the data are checked by reading the file again from its start.
    const bool seekable = position >= 8 && std::fseek(file_.get(), position, SEEK_SET) == 0;
    if ((chunks != 0 && chunks != SPNG_ECHUNKAVAIL) || !length || !seekable) {
      return std::nullopt;
    }
    data_header_ = {header.width, header.height, header.bit_depth, header.color_type};
    // This is the start of the first IDAT chunk with its 8-byte header: a position of 1000 gives
    // 992.
    first_data_chunk_ = position - 8;
    data_ = std::make_unique<PngIdatReader>(file_.get(), data_header_, *length);
    if (int error = data_->Start()) {
      return spng_strerror(error);
    }
    return std::string();
  }

  bool FinishPictureData() {
    // The end of the data can only be checked once every row has been taken.
    if (next_row_ < info_.height) {
      return Fail("the rows were not all read");
    }
    if (int error = data_->Finish()) {
      return Fail(spng_strerror(error));
    }
    // Where the data ended, which is where the chunks after it begin.
    const long after_data = std::ftell(file_.get());
    if (after_data < 0) {
      return Fail(std::strerror(errno));
    }
    std::string failure =
        CheckPngChunksAfterData(file_.get(), data_header_, first_data_chunk_, after_data);
    return failure.empty() || Fail(std::move(failure));
  }

  std::string DecodeWhole() {
    // Zeroed, as libspng ORs the samples of an interlaced picture below 8 bits into place;
    // calloc leaves the pages untouched until rows land in them.
    whole_.reset(static_cast<std::uint8_t*>(std::calloc(image_bytes_, 1)));
    if (!whole_) {
      return "out of memory";
    }
    // The buffer gets all rows as stored, packed below 8 bits and packed_row_bytes_ each, which
    // CopyRow unpacks when they are read.
    if (int error =
            spng_decode_image(context_.get(), whole_.get(), image_bytes_, SPNG_FMT_RAW, 0)) {
      return spng_strerror(error);
    }
    return {};
  }

  // The chunks the pieces carry: they say how to show the pixels (profile, gamma, primaries,
  // sRGB intent, significant bits, pixel size) or what they mean (palette, transparency).
  std::string ReadExtras(const spng_ihdr& header) {
    spng_ctx* context = context_.get();
    PngExtras& extras = info_.extras;
    spng_iccp iccp{};
    // Each chunk query that answers 0 adds its chunk; any other answer leaves it out, except for
    // tRNS below.
    if (spng_get_iccp(context, &iccp) == 0) {
      extras.icc_profile = QByteArray(iccp.profile, static_cast<qsizetype>(iccp.profile_len));
    }
    spng_chrm_int chrm{};
    if (spng_get_chrm_int(context, &chrm) == 0) {
      QByteArray data;
      // The eight values go in the cHRM chunk's order: white point, red, green, blue, with x
      // before y.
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
      // Grey types store one significant-bit value and the others three, palette pictures
      // included. An alpha value follows when there is an alpha channel.
      const bool grey = header.color_type == SPNG_COLOR_TYPE_GRAYSCALE ||
                        header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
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
    // Nine bytes: two 4-byte values, then the unit.
    if (spng_get_phys(context, &phys) == 0) {
      QByteArray data;
      PutBigEndian32(phys.ppu_x, data);
      PutBigEndian32(phys.ppu_y, data);
      data.append(static_cast<char>(phys.unit_specifier));
      extras.chunks.push_back(MakeChunk("pHYs", data));
    }
    spng_offs offs{};
    // Only an offset in pixels (unit 0) becomes the piece's place; an offset in micrometres is
    // ignored.
    if (spng_get_offs(context, &offs) == 0 && offs.unit_specifier == 0) {
      info_.offset = std::make_pair(static_cast<int>(offs.x), static_cast<int>(offs.y));
    }
    std::uint32_t unknown_count = 0;
    if (spng_get_unknown_chunks(context, nullptr, &unknown_count) == 0 && unknown_count > 0) {
      std::vector<spng_unknown_chunk> unknown(unknown_count);
      if (spng_get_unknown_chunks(context, unknown.data(), &unknown_count) == 0) {
        for (const spng_unknown_chunk& chunk : unknown) {
          // Of several "kePC" chunks, the last one read wins.
          if (std::memcmp(chunk.type, "kePC", 4) == 0) {
            info_.piece_record = QByteArray(static_cast<const char*>(chunk.data),
                                            static_cast<qsizetype>(chunk.length));
          }
        }
      }
    }
    spng_plte plte{};
    // A palette is kept only for indexed pictures; a suggested palette in a true-colour file is
    // dropped.
    if (spng_get_plte(context, &plte) == 0 && header.color_type == SPNG_COLOR_TYPE_INDEXED) {
      for (std::uint32_t i = 0; i < plte.n_entries; ++i) {
        extras.palette.append(static_cast<char>(plte.entries[i].red));
        extras.palette.append(static_cast<char>(plte.entries[i].green));
        extras.palette.append(static_cast<char>(plte.entries[i].blue));
      }
    }
    spng_trns trns{};
    const int trns_error = spng_get_trns(context, &trns);
    if (trns_error == 0) {
      QByteArray& data = extras.transparency;
      // Grey and RGB store their key colour as 16-bit values, and indexed stores one alpha byte
      // per palette entry. Types with an alpha channel get nothing.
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
      return spng_strerror(trns_error);
    }
    return {};
  }

  OwnedFile file_;
  PngFileStream stream_;
  std::unique_ptr<spng_ctx, SpngFree> context_;
  bool interlaced_ = false;
  std::size_t image_bytes_ = 0;
  // Bytes in one row as stored; packed_row_ holds one such row while decoding below 8 bits.
  std::size_t packed_row_bytes_ = 0;
  std::vector<std::uint8_t> packed_row_;
  std::unique_ptr<std::uint8_t, FreeBytes> whole_;  // an interlaced picture, rows as stored
  std::unique_ptr<PngIdatReader> data_;             // the picture data, when ISA-L reads it
  // The header fields that the check after the data needs.
  PngHeaderFields data_header_;
  // Where the first IDAT chunk's header starts in the file.
  long first_data_chunk_ = 0;
  // The next row to hand out, counted on every path.
  int next_row_ = 0;
};

// ---- JPEG ----

// Reads a JPEG as grey or RGB rows, as strictly as the converter does: a warning means damaged
// data that the library would paper over with grey, so it fails like an error.
class JpegReader : public PictureReader {
 public:
  explicit JpegReader(OwnedFile file) : file_(std::move(file)) {}
  ~JpegReader() override {
    // jpeg_destroy_decompress is only called once the decoder was created, which the Guard in Open
    // may never get to.
    if (created_) {
      jpeg_destroy_decompress(&decoder_);
    }
  }

  std::string Open() {
    // The error handler goes in before the decoder is created, so failures inside
    // jpeg_create_decompress are caught too.
    decoder_.err = errors_.Install(true);
    JOCTET* profile = nullptr;
    unsigned int profile_size = 0;
    const bool read = errors_.Guard([&] {
      jpeg_create_decompress(&decoder_);
      created_ = true;
      jpeg_stdio_src(&decoder_, file_.get());
      // EXIF (orientation) lives in APP1, the colour profile in APP2.
      jpeg_save_markers(&decoder_, JPEG_APP0 + 1, 0xffff);
      jpeg_save_markers(&decoder_, JPEG_APP0 + 2, 0xffff);
      // TRUE makes a file with tables but no picture an error.
      jpeg_read_header(&decoder_, TRUE);
      // lenient is switched on only around the profile read.
      errors_.lenient = true;
      // When no profile is found, the outputs are reset so that nothing half-set is used.
      if (!jpeg_read_icc_profile(&decoder_, &profile, &profile_size)) {
        profile = nullptr;
        profile_size = 0;
      }
      errors_.lenient = false;
    });
    // The profile is copied and freed before the success check, so it is released even when the
    // header read failed. libjpeg hands it out in malloc memory for the caller to free.
    if (profile != nullptr) {
      info_.extras.icc_profile =
          QByteArray(reinterpret_cast<const char*>(profile), static_cast<qsizetype>(profile_size));
      std::free(profile);
    }
    if (!read) {
      return Reason();
    }
    const J_COLOR_SPACE stored = decoder_.jpeg_color_space;
    // This "CMYK" reason is never shown: OpenPicture asks cmyk() first and hands the file to the
    // converter.
    if (stored == JCS_CMYK || stored == JCS_YCCK) {
      cmyk_ = true;
      return "CMYK";
    }
    const bool grey = stored == JCS_GRAYSCALE;
    // The size is checked on the stored dimensions before any decoding starts.
    if (const Failure failure = CheckPictureSize(decoder_.image_width, decoder_.image_height)) {
      return Describe(failure);
    }
    if (!errors_.Guard([&] {
          // Grey stays grey; every other colour space is converted to RGB.
          decoder_.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
          jpeg_start_decompress(&decoder_);
        })) {
      return Reason();
    }
    // The orientation comes from the APP1 marker saved above.
    orientation_ = SavedExifOrientation(decoder_);
    stored_width_ = static_cast<int>(decoder_.output_width);
    stored_height_ = static_cast<int>(decoder_.output_height);
    info_.layout = {grey ? PngColourType::kGrey : PngColourType::kRgb, 8};
    // For orientations that swap sides, the upright width is the stored height.
    info_.width = SwapsSides(orientation_) ? stored_height_ : stored_width_;
    info_.height = SwapsSides(orientation_) ? stored_width_ : stored_height_;
    return {};
  }

  // A CMYK picture, which Open() leaves to the converter's reader.
  bool cmyk() const { return cmyk_; }
  int orientation() const { return orientation_; }
  int stored_width() const { return stored_width_; }
  int stored_height() const { return stored_height_; }

  bool ReadRows(std::uint8_t* rows, std::ptrdiff_t stride, int count) override {
    // One scanline per call; stride separates the rows in the caller's buffer.
    for (int i = 0; i < count; ++i) {
      std::uint8_t* row = rows + i * stride;
      const bool read = errors_.Guard([&] {
        JSAMPROW target = row;
        // A call that gives no line is turned into a libjpeg error, so it fails through the same
        // Guard.
        if (jpeg_read_scanlines(&decoder_, &target, 1) != 1) {
          ERREXIT(&decoder_, JERR_INPUT_EOF);
        }
      });
      if (!read) {
        return Fail(Reason());
      }
    }
    return true;
  }

  // Reads up to the end marker, so a file cut short after its last row is noticed too.
  bool Finish() override {
    return errors_.Guard([this] { jpeg_finish_decompress(&decoder_); }) || Fail(Reason());
  }

  // Moves the info out; the reader is not used afterwards.
  PictureInfo TakeInfo() { return std::move(info_); }
  // The file, from its start, for another reader; this one is done with.
  OwnedFile TakeFile() {
    // Rewinding first lets the next reader start at byte 0.
    std::rewind(file_.get());
    return std::move(file_);
  }

 private:
  // kestrova:: picks the free Fail rather than this class's member Fail.
  std::string Reason() const { return Describe(kestrova::Fail(LibjpegFailureKind(errors_.code))); }

  OwnedFile file_;
  jpeg_decompress_struct decoder_{};
  LibjpegErrors errors_;
  bool created_ = false;
  bool cmyk_ = false;
  int orientation_ = 1;
  int stored_width_ = 0;
  int stored_height_ = 0;
};

// A turned JPEG is read whole and handed out upright.
OpenedSource TurnUpright(std::unique_ptr<JpegReader> jpeg) {
  // Stored sides are used, as rows come off the decoder in stored order.
  const int width = jpeg->stored_width();
  const int height = jpeg->stored_height();
  const int orientation = jpeg->orientation();
  const std::size_t row_bytes =
      static_cast<std::size_t>(width) * jpeg->info().layout.BytesPerPixel();
  // All stored rows sit in memory at once: a 4000 × 3000 RGB picture takes 36,000,000 bytes.
  std::unique_ptr<std::uint8_t[]> pixels = AllocateBytes(row_bytes * height);
  if (!pixels) {
    return {"out of memory", nullptr};
  }
  // Every row is asked for in one call, then Finish checks the end marker before the pixels are
  // handed out.
  if (!jpeg->ReadRows(pixels.get(), static_cast<std::ptrdiff_t>(row_bytes), height) ||
      !jpeg->Finish()) {
    return {jpeg->error(), nullptr};
  }
  return {{},
          std::make_unique<WholePictureReader>(jpeg->TakeInfo(), std::move(pixels), width, height,
                                               orientation)};
}

// ---- BMP, GIF, TIFF, WebP: the converter's readers ----

std::string ReadWholeFile(std::FILE* file, std::vector<unsigned char>& bytes) {
  // The size comes from seeking to the end and back to the start, so the file must be seekable;
  // the whole file is then read in one fread.
  if (std::fseek(file, 0, SEEK_END) != 0) {
    return std::strerror(errno);
  }
  const long size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    return std::strerror(errno);
  }
  try {
    bytes.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
  if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    return "the file could not be read";
  }
  return {};
}

// The converter's readers give RGBA rows as stored, transparency kept.
class ConverterRowsReader : public PictureReader {
 public:
  // The vector is moved, so its buffer stays where it was, and the span the row reader was opened
  // on still points at the same bytes.
  ConverterRowsReader(PictureInfo info, std::vector<unsigned char> bytes,
                      std::unique_ptr<RowReader> rows)
      : bytes_(std::move(bytes)), rows_(std::move(rows)) {
    info_ = std::move(info);
  }

  bool ReadRows(std::uint8_t* rows, std::ptrdiff_t stride, int count) override {
    for (int i = 0; i < count; ++i) {
      if (!rows_->ReadRow(rows + i * stride)) {
        return Fail(Describe(rows_->failure()));
      }
    }
    return true;
  }

  bool Finish() override { return rows_->Finish() || Fail(Describe(rows_->failure())); }

 private:
  std::vector<unsigned char> bytes_;  // what the row reader reads from
  // rows_ is declared after bytes_, so it is destroyed first, while the bytes it reads still
  // exist.
  std::unique_ptr<RowReader> rows_;
};

OpenedSource FromConverter(std::vector<unsigned char> bytes, OpenedPicture opened) {
  if (!opened.reader) {
    return {Describe(opened.failure), nullptr};
  }
  const PictureHeader& header = opened.reader->header();
  PictureInfo info;
  // Every converter picture is handed out as 8-bit RGBA.
  info.layout = {PngColourType::kRgba, 8};
  // info gets the upright size. The width and height below keep the stored size for the
  // whole-picture path.
  const bool swaps = SwapsSides(header.orientation);
  info.width = static_cast<int>(swaps ? header.height : header.width);
  info.height = static_cast<int>(swaps ? header.width : header.height);
  if (IsRgbProfile(header.icc_profile)) {
    info.extras.icc_profile = QByteArray(reinterpret_cast<const char*>(header.icc_profile.data()),
                                         static_cast<qsizetype>(header.icc_profile.size()));
  }
  const int orientation = header.orientation;
  const int width = static_cast<int>(header.width);
  const int height = static_cast<int>(header.height);
  auto reader = std::make_unique<ConverterRowsReader>(std::move(info), std::move(bytes),
                                                      std::move(opened.reader));
  // An upright picture streams its rows straight from the converter.
  if (orientation == 1) {
    return {{}, std::move(reader)};
  }
  // A turned picture is read whole and handed out upright.
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  std::unique_ptr<std::uint8_t[]> pixels = AllocateBytes(row_bytes * height);
  if (!pixels) {
    return {"out of memory", nullptr};
  }
  // As with JPEG, all stored rows are read and the file finished before WholePictureReader takes
  // over.
  if (!reader->ReadRows(pixels.get(), static_cast<std::ptrdiff_t>(row_bytes), height) ||
      !reader->Finish()) {
    return {reader->error(), nullptr};
  }
  // The info is copied because reader is dropped when this returns.
  PictureInfo upright = reader->info();
  return {{},
          std::make_unique<WholePictureReader>(std::move(upright), std::move(pixels), width, height,
                                               orientation)};
}

OpenedSource OpenWithConverter(OwnedFile file,
                               OpenedPicture (*open)(std::span<const unsigned char>)) {
  std::vector<unsigned char> bytes;
  if (std::string failure = ReadWholeFile(file.get(), bytes); !failure.empty()) {
    return {failure, nullptr};
  }
  // The span covers bytes, which are then moved on together with the opened reader, so the span
  // stays valid.
  OpenedPicture opened = open(std::span<const unsigned char>(bytes));
  return FromConverter(std::move(bytes), std::move(opened));
}

}  // namespace

OpenedSource OpenPicture(const std::string& path) {
  OpenedFile opened = OpenRegularFile(path);
  if (!opened.file.valid()) {
    return {opened.error, nullptr};
  }
  // If fdopen fails, opened.file still owns the descriptor and closes it.
  OwnedFile file(::fdopen(opened.file.get(), "rb"));
  if (!file) {
    return {std::strerror(errno), nullptr};
  }
  opened.file.Release();  // the FILE closes it
  std::array<unsigned char, 16> head{};
  // A file shorter than 16 bytes gives a shorter head, and the sniffer sees it at that length.
  const std::size_t head_size = std::fread(head.data(), 1, head.size(), file.get());
  // Every reader starts from byte 0.
  std::rewind(file.get());
  const PictureFormat format =
      SniffPictureFormat(std::span<const unsigned char>(head.data(), head_size));
  try {
    switch (format) {
      case PictureFormat::kPng: {
        auto reader = std::make_unique<PngReader>(std::move(file));
        if (std::string failure = reader->Open(); !failure.empty()) {
          return {failure, nullptr};
        }
        return {{}, std::move(reader)};
      }
      case PictureFormat::kJpeg: {
        auto reader = std::make_unique<JpegReader>(std::move(file));
        std::string failure = reader->Open();
        // cmyk() is asked before the failure, since a CMYK file fails Open with the reason "CMYK".
        if (reader->cmyk()) {
          return OpenWithConverter(reader->TakeFile(), OpenJpeg);
        }
        if (!failure.empty()) {
          return {failure, nullptr};
        }
        // A turned JPEG cannot be streamed upright, so it is decoded whole first.
        if (reader->orientation() != 1) {
          return TurnUpright(std::move(reader));
        }
        return {{}, std::move(reader)};
      }
      case PictureFormat::kBmp:
        return OpenWithConverter(std::move(file), OpenBmp);
      case PictureFormat::kGif:
        return OpenWithConverter(std::move(file), OpenGif);
      case PictureFormat::kTiff:
        return OpenWithConverter(std::move(file), OpenTiff);
      case PictureFormat::kWebp:
        return OpenWithConverter(std::move(file), OpenWebp);
      case PictureFormat::kUnknown:
        break;
    }
  } catch (const std::bad_alloc&) {
    return {"out of memory", nullptr};
  }
  // A file with no bytes at all is told apart from one the sniffer does not know.
  return {head_size == 0 ? "empty file" : "unknown picture format", nullptr};
}

}  // namespace kestrova
