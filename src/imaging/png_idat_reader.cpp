#include "png_idat_reader.h"

#include "picture_limits.h"
#include "png_decoder.h"  // SpngContext, SpngFailure
#include "png_tail.h"
#include "png_writer.h"  // PngChannels

#include <QtEndian>

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kestrova {

namespace {

// Compressed data is handed to ISA-L in slices of this size, as libspng reads it, and each row
// is inflated when it is asked for, so a damaged or short file fails at the row where libspng
// failed.
inline constexpr std::size_t kInputBytes = std::size_t{8} << 10;
inline constexpr std::uint8_t kIdatType[4] = {'I', 'D', 'A', 'T'};
// The file's pages behind the data are given back in steps of this size.
inline constexpr std::size_t kReleaseStep = std::size_t{1} << 20;

std::uint32_t BigEndian32(const std::uint8_t* bytes) {
  return qFromBigEndian<quint32>(bytes);
}

void PutBigEndian32(std::uint32_t value, std::uint8_t* out) {
  qToBigEndian<quint32>(value, out);
}

std::uint32_t PngCrc(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  return crc32_gzip_refl(crc, data, size);
}

int Channels(std::uint8_t colour_type) {
  return PngChannels(static_cast<PngColourType>(colour_type));
}

// The zlib stream header, checked as zlib checks it: a multiple of 31, deflate, a window of at
// most 32 KiB and no preset dictionary.
bool IsZlibHeader(std::uint8_t method, std::uint8_t flags) {
  return ((method << 8) | flags) % 31 == 0 && (method & 0x0f) == 8 &&
         (method >> 4) + 8 <= ISAL_DEF_MAX_HIST_BITS && (flags & 0x20) == 0;
}

std::uint8_t Paeth(int left, int up, int up_left) {
  const int to_left = std::abs(up - up_left);
  const int to_up = std::abs(left - up_left);
  const int to_up_left = std::abs(left + up - 2 * up_left);
  if (to_left <= to_up && to_left <= to_up_left) {
    return static_cast<std::uint8_t>(left);
  }
  return static_cast<std::uint8_t>(to_up <= to_up_left ? up : up_left);
}

// Undoes a row's filter in place; `above` is the row above, unfiltered (zeros for the first).
// kLeft is the distance to the same byte of the pixel to the left (at least one byte).
template <std::size_t kLeft>
void UnfilterRowWith(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* above,
                     std::size_t bytes) {
  const std::size_t first = std::min(bytes, kLeft);
  switch (filter) {
    case 1:  // sub
      for (std::size_t i = kLeft; i < bytes; ++i) {
        row[i] = static_cast<std::uint8_t>(row[i] + row[i - kLeft]);
      }
      break;
    case 2:  // up
      for (std::size_t i = 0; i < bytes; ++i) {
        row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
      }
      break;
    case 3:  // average
      for (std::size_t i = 0; i < first; ++i) {
        row[i] = static_cast<std::uint8_t>(row[i] + above[i] / 2);
      }
      for (std::size_t i = kLeft; i < bytes; ++i) {
        row[i] = static_cast<std::uint8_t>(row[i] + (row[i - kLeft] + above[i]) / 2);
      }
      break;
    case 4:  // Paeth
      for (std::size_t i = 0; i < first; ++i) {
        row[i] = static_cast<std::uint8_t>(row[i] + above[i]);
      }
      for (std::size_t i = kLeft; i < bytes; ++i) {
        row[i] =
            static_cast<std::uint8_t>(row[i] + Paeth(row[i - kLeft], above[i], above[i - kLeft]));
      }
      break;
    default:  // none
      break;
  }
}

void UnfilterRow(std::size_t left, std::uint8_t filter, std::uint8_t* row,
                 const std::uint8_t* above, std::size_t bytes) {
  switch (left) {
    case 2:
      return UnfilterRowWith<2>(filter, row, above, bytes);
    case 3:
      return UnfilterRowWith<3>(filter, row, above, bytes);
    case 4:
      return UnfilterRowWith<4>(filter, row, above, bytes);
    case 6:
      return UnfilterRowWith<6>(filter, row, above, bytes);
    case 8:
      return UnfilterRowWith<8>(filter, row, above, bytes);
    default:
      return UnfilterRowWith<1>(filter, row, above, bytes);
  }
}

}  // namespace

// ISA-L's inflate state (large: it holds its history and tables).
struct PngIdatReader::Inflater {
  inflate_state state{};
};

PngIdatReader::PngIdatReader(std::span<const unsigned char> png, std::size_t data_start,
                             const PngHeaderFields& header, std::uint32_t chunk_length,
                             std::function<void(std::size_t)> release_input)
    : png_(png),
      offset_(data_start),
      release_input_(std::move(release_input)),
      released_(data_start),
      header_(header),
      row_bytes_((static_cast<std::size_t>(header.width) * Channels(header.colour_type) *
                      header.bit_depth +
                  7) /
                 8),
      pixel_bytes_(std::max<std::size_t>(
          1, static_cast<std::size_t>(Channels(header.colour_type)) * header.bit_depth / 8)),
      chunk_left_(chunk_length),
      chunk_crc_(PngCrc(0, kIdatType, sizeof kIdatType)),
      inflater_(std::make_unique<Inflater>()),
      previous_(row_bytes_, 0) {
  isal_inflate_init(&inflater_->state);
  inflater_->state.crc_flag = ISAL_ZLIB_NO_HDR_VER;
}

PngIdatReader::~PngIdatReader() = default;

int PngIdatReader::Start() {
  if (int error = Inflate(&filter_, 1)) {
    return error;
  }
  return filter_ > 4 ? SPNG_EFILTER : 0;
}

int PngIdatReader::ReadRow(std::uint8_t* row) {
  const std::uint8_t filter = filter_;
  ++rows_read_;
  const bool last = rows_read_ == header_.height;
  // The next row's filter comes with this row, as libspng reads it.
  scanline_.resize(row_bytes_ + 1);
  if (int error = Inflate(scanline_.data(), last ? row_bytes_ : row_bytes_ + 1)) {
    return error;
  }
  if (!last) {
    filter_ = scanline_[row_bytes_];
    if (filter_ > 4) {
      return SPNG_EFILTER;
    }
  }
  UnfilterRow(pixel_bytes_, filter, scanline_.data(), previous_.data(), row_bytes_);
  std::memcpy(row, scanline_.data(), row_bytes_);
  if (!last) {
    previous_.swap(scanline_);
    return 0;
  }
  // libspng reads the rest of the chunk that holds the last row as soon as it has the row.
  return SkipRestOfChunk();
}

int PngIdatReader::Finish() {
  return CheckChunkCrc();
}

// Inflates the next `size` bytes of the picture data into `out`.
int PngIdatReader::Inflate(std::uint8_t* out, std::size_t size) {
  inflate_state& state = inflater_->state;
  if (!zlib_header_read_) {
    if (int error = ReadZlibHeader()) {
      return error;
    }
  }
  state.next_out = out;
  state.avail_out = static_cast<std::uint32_t>(size);
  while (state.avail_out > 0) {
    const std::uint32_t in_before = state.avail_in;
    const std::uint32_t out_before = state.avail_out;
    const int result = isal_inflate(&state);
    if (result < 0 || result == ISAL_NEED_DICT) {
      return SPNG_EIDAT_STREAM;
    }
    if (state.avail_out == 0) {
      break;
    }
    if (state.block_state == ISAL_BLOCK_FINISH) {
      return SPNG_EIDAT_TOO_SHORT;  // the stream ended before the picture did
    }
    if (state.avail_in == 0) {
      if (int error = NextInput()) {
        return error;
      }
    } else if (state.avail_in == in_before && state.avail_out == out_before) {
      return SPNG_EIDAT_STREAM;  // no progress with input and room to spare
    }
  }
  return 0;
}

// The two bytes that start the zlib stream, which may lie in two chunks.
int PngIdatReader::ReadZlibHeader() {
  inflate_state& state = inflater_->state;
  std::uint8_t header[2];
  for (std::uint8_t& byte : header) {
    if (state.avail_in == 0) {
      if (int error = NextInput()) {
        return error;
      }
    }
    byte = *state.next_in++;
    --state.avail_in;
  }
  // zlib keeps its full window whatever the header declares, so distances up to 32 KiB stay
  // allowed here too.
  if (!IsZlibHeader(header[0], header[1])) {
    return SPNG_EIDAT_STREAM;
  }
  zlib_header_read_ = true;
  return 0;
}

// Hands ISA-L the next compressed bytes, from this chunk or the IDAT chunks after it, straight
// from the file's bytes.
int PngIdatReader::NextInput() {
  while (chunk_left_ == 0) {
    if (int error = NextChunk()) {
      return error;
    }
  }
  // The bytes before this slice have been inflated; ISA-L keeps its own copy of the window.
  if (release_input_ && offset_ - released_ >= kReleaseStep) {
    release_input_(offset_);
    released_ = offset_;
  }
  const std::uint32_t count = std::min<std::uint32_t>(chunk_left_, kInputBytes);
  const std::uint8_t* data = nullptr;
  if (int error = TakeChunkData(count, &data)) {
    return error;
  }
  inflater_->state.next_in = const_cast<std::uint8_t*>(data);
  inflater_->state.avail_in = count;
  return 0;
}

// Checks this chunk's checksum and reads the header of the next, which must be an IDAT chunk.
int PngIdatReader::NextChunk() {
  if (int error = CheckChunkCrc()) {
    return error;
  }
  const std::uint8_t* head = Take(8);
  if (head == nullptr) {
    return SPNG_IO_EOF;
  }
  const std::uint32_t length = BigEndian32(head);
  if (length > 0x7fffffffu) {
    return SPNG_ECHUNK_STDLEN;
  }
  if (std::memcmp(head + 4, kIdatType, sizeof kIdatType) != 0) {
    return SPNG_EIDAT_TOO_SHORT;
  }
  chunk_left_ = length;
  chunk_crc_ = PngCrc(0, head + 4, 4);
  return 0;
}

int PngIdatReader::TakeChunkData(std::uint32_t size, const std::uint8_t** data) {
  *data = Take(size);
  if (*data == nullptr) {
    return SPNG_IO_EOF;
  }
  chunk_crc_ = PngCrc(chunk_crc_, *data, size);
  chunk_left_ -= size;
  return 0;
}

int PngIdatReader::CheckChunkCrc() {
  const std::uint8_t* stored = Take(4);
  if (stored == nullptr) {
    return SPNG_IO_EOF;
  }
  return BigEndian32(stored) == chunk_crc_ ? 0 : SPNG_ECHUNK_CRC;
}

int PngIdatReader::SkipRestOfChunk() {
  while (chunk_left_ > 0) {
    const std::uint8_t* data = nullptr;
    if (int error = TakeChunkData(std::min<std::uint32_t>(chunk_left_, kInputBytes), &data)) {
      return error;
    }
  }
  return 0;
}

// The next `count` bytes of the file, or nullptr when it ends before them.
const std::uint8_t* PngIdatReader::Take(std::size_t count) {
  if (count > png_.size() - offset_) {
    return nullptr;
  }
  const std::uint8_t* bytes = png_.data() + offset_;
  offset_ += count;
  return bytes;
}

// ---- What follows the picture data ----

namespace {

// The bytes libspng is given to check the chunks after the picture data: a stand-in header and
// picture data of one pixel, the file's own chunks around them.
class ReplayStream {
 public:
  explicit ReplayStream(std::vector<std::span<const std::uint8_t>> parts)
      : parts_(std::move(parts)) {}

  static int Read(spng_ctx*, void* user, void* destination, std::size_t length) {
    return static_cast<ReplayStream*>(user)->Read(static_cast<std::uint8_t*>(destination), length);
  }

  bool EndsWithWholeEndChunk() {
    return tail_.EndsWithWholeEndChunk([this](std::uint8_t* crc) { return Read(crc, 4) == 0; });
  }

 private:
  int Read(std::uint8_t* destination, std::size_t length) {
    std::uint8_t* const start = destination;
    const std::size_t wanted = length;
    while (length > 0) {
      if (part_ == parts_.size()) {
        return SPNG_IO_EOF;
      }
      const std::span<const std::uint8_t> part = parts_[part_];
      const std::size_t count = std::min(length, part.size() - offset_);
      std::memcpy(destination, part.data() + offset_, count);
      offset_ += count;
      destination += count;
      length -= count;
      if (offset_ == part.size()) {
        ++part_;
        offset_ = 0;
      }
    }
    tail_.Remember(start, wanted);
    return 0;
  }

  std::vector<std::span<const std::uint8_t>> parts_;
  std::size_t part_ = 0;
  std::size_t offset_ = 0;
  PngTail tail_;
};

std::vector<std::uint8_t> Chunk(const char (&type)[5], const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> chunk(12 + data.size());
  PutBigEndian32(static_cast<std::uint32_t>(data.size()), chunk.data());
  std::memcpy(chunk.data() + 4, type, 4);
  std::copy(data.begin(), data.end(), chunk.begin() + 8);
  PutBigEndian32(PngCrc(0, chunk.data() + 4, 4 + data.size()), chunk.data() + 8 + data.size());
  return chunk;
}

// The signature and header of a one-pixel picture of the same colour type and depth.
std::vector<std::uint8_t> OnePixelHead(const PngHeaderFields& header) {
  std::vector<std::uint8_t> fields(13, 0);
  PutBigEndian32(1, fields.data());
  PutBigEndian32(1, fields.data() + 4);
  fields[8] = header.bit_depth;
  fields[9] = header.colour_type;
  std::vector<std::uint8_t> head = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const std::vector<std::uint8_t> chunk = Chunk("IHDR", fields);
  head.insert(head.end(), chunk.begin(), chunk.end());
  return head;
}

// The picture data of that pixel: its filter byte and zero samples in one stored block.
std::vector<std::uint8_t> OnePixelData(const PngHeaderFields& header) {
  const std::uint16_t bytes =
      static_cast<std::uint16_t>(1 + (Channels(header.colour_type) * header.bit_depth + 7) / 8);
  std::vector<std::uint8_t> stream = {
      0x78, 0x01, 0x01, static_cast<std::uint8_t>(bytes), 0, static_cast<std::uint8_t>(~bytes),
      0xff};
  stream.insert(stream.end(), bytes, 0);
  std::uint8_t adler[4];
  PutBigEndian32(std::uint32_t{bytes} << 16 | 1, adler);  // Adler-32 of `bytes` zeros
  stream.insert(stream.end(), adler, adler + 4);
  return Chunk("IDAT", stream);
}

}  // namespace

Failure CheckPngChunksAfterData(std::span<const unsigned char> png, const PngHeaderFields& header,
                                std::size_t first_data_chunk, std::size_t after_data) {
  constexpr std::size_t kHeadBytes = 33;  // the signature and the header chunk
  const std::vector<std::uint8_t> head = OnePixelHead(header);
  const std::vector<std::uint8_t> data = OnePixelData(header);
  std::vector<std::span<const std::uint8_t>> parts = {head};
  if (first_data_chunk > kHeadBytes) {
    parts.push_back(png.subspan(kHeadBytes, first_data_chunk - kHeadBytes));
  }
  parts.push_back(data);
  parts.push_back(png.subspan(std::min(after_data, png.size())));
  ReplayStream stream(std::move(parts));
  SpngContext context(spng_ctx_new(0));
  if (!context) {
    return Fail(FailureKind::kOutOfMemory);
  }
  if (int error = spng_set_png_stream(context.get(), &ReplayStream::Read, &stream)) {
    return SpngFailure(error, png);
  }
  spng_set_image_limits(context.get(), kMaxPictureSide, kMaxPictureSide);
  spng_set_chunk_limits(context.get(), kMaxChunkBytes, kMaxChunkCacheBytes);
  std::array<std::uint8_t, 16> pixel{};
  if (int error = spng_decode_image(context.get(), pixel.data(), pixel.size(), SPNG_FMT_RAW, 0)) {
    return SpngFailure(error, png);
  }
  if (int error = spng_decode_chunks(context.get())) {
    return SpngFailure(error, png);
  }
  if (!stream.EndsWithWholeEndChunk()) {
    return Fail(FailureKind::kCutShort);
  }
  return {};
}

}  // namespace kestrova
