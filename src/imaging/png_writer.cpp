#include "png_writer.h"

#include "deflater.h"
#include "file_utils.h"

#include <QFile>

#include <isa-l/crc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kestrova {

namespace {

using ByteSink = FileByteSink;

// Filtered rows are handed to the compressor in runs of about this size: each piece being
// written holds one, and larger runs compress no faster.
inline constexpr std::size_t kRunBytes = std::size_t{64} << 10;
// Bytes of its data each PNG made a strip at a time keeps as the next strip's history: matches
// further back are rare, and a drawn picture's strips come out within a few percent of one
// stream.
inline constexpr std::size_t kStripHistoryBytes = std::size_t{8} << 10;
inline constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

void PutBigEndian32(std::uint32_t value, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

// Frames data as PNG chunks: length, type, data, CRC of type and data.
class ChunkWriter {
 public:
  explicit ChunkWriter(const ByteSink& sink) : sink_(sink) {}

  bool Signature() { return sink_(kPngSignature, sizeof kPngSignature); }

  bool Chunk(const char (&type)[5], const std::uint8_t* data, std::size_t size) {
    if (size > 0x7fffffffu) {
      return false;
    }
    std::uint8_t head[8];
    PutBigEndian32(static_cast<std::uint32_t>(size), head);
    std::memcpy(head + 4, type, 4);
    std::uint8_t crc[4];
    PutBigEndian32(crc32_gzip_refl(crc32_gzip_refl(0, head + 4, 4), data, size), crc);
    return sink_(head, sizeof head) && (size == 0 || sink_(data, size)) && sink_(crc, sizeof crc);
  }

 private:
  const ByteSink& sink_;
};

std::uint8_t PaethPredictor(int left, int up, int up_left) {
  const int estimate = left + up - up_left;
  const int to_left = std::abs(estimate - left);
  const int to_up = std::abs(estimate - up);
  const int to_up_left = std::abs(estimate - up_left);
  if (to_left <= to_up && to_left <= to_up_left) {
    return static_cast<std::uint8_t>(left);
  }
  return static_cast<std::uint8_t>(to_up <= to_up_left ? up : up_left);
}

// The PNG filters; `above` is the previous row, all zeros for the first. kLeft is the distance to
// the same sample of the pixel to the left (at least one byte). The first pixel has nothing to
// its left; the loops after it run without that test, so the compiler can vectorise them.
template <std::size_t kLeft>
void FilterRowWith(PngFilter filter, const std::uint8_t* row, const std::uint8_t* above,
                   std::size_t bytes, std::uint8_t* out) {
  *out++ = static_cast<std::uint8_t>(filter);
  const std::size_t first = std::min(bytes, kLeft);
  switch (filter) {
    case PngFilter::kNone:
      std::memcpy(out, row, bytes);
      break;
    case PngFilter::kSub:
      std::memcpy(out, row, first);
      for (std::size_t i = kLeft; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - row[i - kLeft]);
      }
      break;
    case PngFilter::kUp:
      for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
      }
      break;
    case PngFilter::kAverage:
      for (std::size_t i = 0; i < first; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - above[i] / 2);
      }
      for (std::size_t i = kLeft; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - (row[i - kLeft] + above[i]) / 2);
      }
      break;
    case PngFilter::kPaeth:
      for (std::size_t i = 0; i < first; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
      }
      for (std::size_t i = kLeft; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(
            row[i] - PaethPredictor(row[i - kLeft], above[i], above[i - kLeft]));
      }
      break;
  }
}

using FilterFunction = void (*)(PngFilter, const std::uint8_t*, const std::uint8_t*, std::size_t,
                                std::uint8_t*);

// The filter loop for a pixel of `left` bytes (1, 2, 3, 4, 6 or 8).
FilterFunction FilterFor(std::size_t left) {
  switch (left) {
    case 2:
      return FilterRowWith<2>;
    case 3:
      return FilterRowWith<3>;
    case 4:
      return FilterRowWith<4>;
    case 6:
      return FilterRowWith<6>;
    case 8:
      return FilterRowWith<8>;
    default:
      return FilterRowWith<1>;
  }
}

bool IsAllowedDepth(PngColourType colour_type, int bit_depth) {
  switch (colour_type) {
    case PngColourType::kGrey:
      return bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8 ||
             bit_depth == 16;
    case PngColourType::kPalette:
      return bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8;
    case PngColourType::kRgb:
    case PngColourType::kGreyAlpha:
    case PngColourType::kRgba:
      return bit_depth == 8 || bit_depth == 16;
  }
  return false;
}

// Bytes of one row as given: a byte per sample below 8 bits.
std::size_t GivenRowBytes(const PngPixels& picture) {
  const std::size_t sample_bytes = picture.bit_depth == 16 ? 2 : 1;
  return static_cast<std::size_t>(picture.width) * PngChannels(picture.colour_type) * sample_bytes;
}

// Bytes of one row as stored in the file: samples below 8 bits packed, high bits first.
std::size_t StoredRowBytes(const PngPixels& picture) {
  const std::size_t bits = static_cast<std::size_t>(picture.width) *
                           PngChannels(picture.colour_type) * picture.bit_depth;
  return (bits + 7) / 8;
}

void PackRow(const std::uint8_t* samples, std::size_t count, int bit_depth, std::uint8_t* out,
             std::size_t out_bytes) {
  std::memset(out, 0, out_bytes);
  const unsigned mask = (1u << bit_depth) - 1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t bit = i * static_cast<std::size_t>(bit_depth);
    const int shift = 8 - bit_depth - static_cast<int>(bit % 8);
    out[bit / 8] |= static_cast<std::uint8_t>((samples[i] & mask) << shift);
  }
}

bool IsValid(const PngPixels& picture) {
  return picture.pixels != nullptr && picture.width > 0 && picture.height > 0 &&
         IsAllowedDepth(picture.colour_type, picture.bit_depth) &&
         picture.stride >= static_cast<std::ptrdiff_t>(GivenRowBytes(picture));
}

PngPixels PixelsOf(const RgbView& picture) {
  return {picture.pixels, picture.width, picture.height, picture.stride, PngColourType::kRgb, 8};
}

bool IsKnownFilter(PngFilter filter) {
  return static_cast<int>(filter) <= static_cast<int>(PngFilter::kPaeth);
}

// The profile chunk: a name, a zero byte, compression method 0 and the zlib-compressed profile.
bool WriteProfile(ChunkWriter& chunks, const QByteArray& icc_profile) {
  static constexpr char kName[] = "ICC profile";
  std::vector<std::uint8_t> data(kName, kName + sizeof kName);  // with its zero byte
  data.push_back(0);
  ZlibDeflater deflater(1, [&data](const std::uint8_t* bytes, std::size_t size) {
    data.insert(data.end(), bytes, bytes + size);
    return true;
  });
  return deflater.Add(reinterpret_cast<const std::uint8_t*>(icc_profile.constData()),
                      static_cast<std::size_t>(icc_profile.size()), true) &&
         chunks.Chunk("iCCP", data.data(), data.size());
}

bool WriteOwnChunk(ChunkWriter& chunks, const PngChunk& chunk) {
  return chunks.Chunk(chunk.type, reinterpret_cast<const std::uint8_t*>(chunk.data.constData()),
                      static_cast<std::size_t>(chunk.data.size()));
}

bool WriteBytesChunk(ChunkWriter& chunks, const char (&type)[5], const QByteArray& data) {
  return data.isEmpty() || chunks.Chunk(type, reinterpret_cast<const std::uint8_t*>(data.data()),
                                        static_cast<std::size_t>(data.size()));
}

// Everything before the picture data: signature, header, the extras in the order PNG asks.
bool WriteHead(ChunkWriter& chunks, const PngPixels& picture, const PngExtras& extras) {
  std::uint8_t header[13];
  PutBigEndian32(static_cast<std::uint32_t>(picture.width), header);
  PutBigEndian32(static_cast<std::uint32_t>(picture.height), header + 4);
  header[8] = static_cast<std::uint8_t>(picture.bit_depth);
  header[9] = static_cast<std::uint8_t>(picture.colour_type);
  header[10] = 0;  // deflate
  header[11] = 0;  // the five standard filters
  header[12] = 0;  // not interlaced
  if (!chunks.Signature() || !chunks.Chunk("IHDR", header, sizeof header) ||
      (!extras.icc_profile.isEmpty() && !WriteProfile(chunks, extras.icc_profile))) {
    return false;
  }
  for (const PngChunk& chunk : extras.chunks) {
    if (!WriteOwnChunk(chunks, chunk)) {
      return false;
    }
  }
  return WriteBytesChunk(chunks, "PLTE", extras.palette) &&
         WriteBytesChunk(chunks, "tRNS", extras.transparency);
}

// Tries every filter on the row and keeps, in `out`, the one whose bytes, read as signed, add up
// to the least in size: a good guess at what deflates best, at a fraction of deflate's cost.
// `trial` holds the other tries.
void FilterWithSmallestSum(FilterFunction filter_row, const std::uint8_t* row,
                           const std::uint8_t* above, std::size_t row_bytes,
                           std::vector<std::uint8_t>& trial, std::uint8_t* out) {
  trial.resize(row_bytes + 1);
  std::uint64_t best_sum = UINT64_MAX;
  for (int type = 0; type <= static_cast<int>(PngFilter::kPaeth); ++type) {
    std::uint8_t* target = best_sum == UINT64_MAX ? out : trial.data();
    filter_row(static_cast<PngFilter>(type), row, above, row_bytes, target);
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i <= row_bytes; ++i) {
      sum += target[i] < 128 ? target[i] : 256 - target[i];
    }
    if (sum < best_sum) {
      best_sum = sum;
      if (target != out) {
        std::memcpy(out, target, row_bytes + 1);
      }
    }
  }
}

// Encodes a PNG of the format's colour type and depth into `sink`, one row at a time, top to
// bottom; every call is false once the sink refused a piece or the compressor failed.
class PngRowEncoder {
 public:
  PngRowEncoder(const PngPixels& format, const PngCompression& compression, const ByteSink& sink)
      : format_(format),
        compression_(compression),
        chunks_(sink),
        deflater_(
            compression.level,
            [this](const std::uint8_t* data, std::size_t size) {
              return chunks_.Chunk("IDAT", data, size);
            },
            compression.zlib_level),
        row_bytes_(StoredRowBytes(format)),
        filter_row_(FilterFor(std::max<std::size_t>(
            1, static_cast<std::size_t>(PngChannels(format.colour_type) * format.bit_depth / 8)))),
        // No bigger than the picture: a small piece should not pay for clearing a buffer it
        // never uses.
        rows_per_run_(std::clamp<std::size_t>(kRunBytes / (row_bytes_ + 1), 1,
                                              static_cast<std::size_t>(format.height))),
        run_(rows_per_run_ * (row_bytes_ + 1)),
        zeros_(row_bytes_, 0),
        choose_filter_(compression.filter_per_row && format.bit_depth >= 8 &&
                       format.colour_type != PngColourType::kPalette) {}

  // The file up to the picture data.
  bool Start(const PngExtras& extras) {
    return compression_.level >= ISAL_DEF_MIN_LEVEL && compression_.level <= ISAL_DEF_MAX_LEVEL &&
           IsKnownFilter(compression_.filter) && WriteHead(chunks_, format_, extras);
  }

  // The next row as given (a byte per sample below 8 bits). `above` is the row before it as
  // given, when the caller still holds it; with nullptr the encoder keeps its own copy.
  bool AddRow(const std::uint8_t* row, const std::uint8_t* above) {
    const bool packed = format_.bit_depth < 8;
    if (packed || above == nullptr) {
      KeepRow(row, packed);
      row = kept_.data() + (y_ % 2) * row_bytes_;
      above = kept_.data() + ((y_ + 1) % 2) * row_bytes_;
    }
    if (y_ == 0) {
      above = zeros_.data();
    }
    std::uint8_t* filtered = run_.data() + run_rows_ * (row_bytes_ + 1);
    if (choose_filter_) {
      FilterWithSmallestSum(filter_row_, row, above, row_bytes_, trial_, filtered);
    } else {
      filter_row_(compression_.filter, row, above, row_bytes_, filtered);
    }
    ++run_rows_;
    ++y_;
    const bool last = y_ == format_.height;
    if ((run_rows_ == rows_per_run_ || last) &&
        !deflater_.Add(run_.data(), run_rows_ * (row_bytes_ + 1), last)) {
      return false;
    }
    if (run_rows_ == rows_per_run_) {
      run_rows_ = 0;
    }
    return true;
  }

  // After the last row.
  bool Finish() { return chunks_.Chunk("IEND", nullptr, 0); }

 private:
  // Keeps this row (packed as stored) beside the one before it.
  void KeepRow(const std::uint8_t* row, bool packed) {
    kept_.resize(2 * row_bytes_);
    std::uint8_t* target = kept_.data() + (y_ % 2) * row_bytes_;
    if (packed) {
      PackRow(row, static_cast<std::size_t>(format_.width) * PngChannels(format_.colour_type),
              format_.bit_depth, target, row_bytes_);
    } else {
      std::memcpy(target, row, row_bytes_);
    }
  }

  const PngPixels format_;
  const PngCompression compression_;
  ChunkWriter chunks_;
  ZlibDeflater deflater_;
  const std::size_t row_bytes_;
  const FilterFunction filter_row_;
  const std::size_t rows_per_run_;
  std::vector<std::uint8_t> run_;
  const std::vector<std::uint8_t> zeros_;
  std::vector<std::uint8_t> kept_;  // rows kept for packing or as the row above
  const bool choose_filter_;
  std::vector<std::uint8_t> trial_;  // a row filtered one more way, when the filter is chosen
  std::size_t run_rows_ = 0;
  int y_ = 0;
};

// Encodes the picture as a PNG of its colour type and depth into `sink`; false when the sink
// refused a piece or the compressor failed.
bool Encode(const PngPixels& picture, const PngCompression& compression, const PngExtras& extras,
            const ByteSink& sink) {
  PngRowEncoder encoder(picture, compression, sink);
  if (!encoder.Start(extras)) {
    return false;
  }
  for (int y = 0; y < picture.height; ++y) {
    const std::uint8_t* row = picture.pixels + y * picture.stride;
    if (!encoder.AddRow(row, y == 0 ? row : row - picture.stride)) {
      return false;
    }
  }
  return encoder.Finish();
}

// The two bytes that begin a zlib stream: deflate with a 32 KiB window, and the hint zlib gives
// of how hard it compressed.
void PutZlibHeader(const PngCompression& compression, std::vector<std::uint8_t>& out) {
  const int level = compression.zlib_level;
  const unsigned hint = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  const unsigned method = 0x78;
  unsigned flags = hint << 6;
  flags += 31 - ((method << 8) + flags) % 31;
  out.push_back(static_cast<std::uint8_t>(method));
  out.push_back(static_cast<std::uint8_t>(flags));
}

// Keeps the last kStripHistoryBytes of `history` followed by `data` in `history`.
void KeepHistory(std::vector<std::uint8_t>& history, const std::vector<std::uint8_t>& data) {
  if (data.size() >= kStripHistoryBytes) {
    history.assign(data.end() - static_cast<std::ptrdiff_t>(kStripHistoryBytes), data.end());
    return;
  }
  const std::size_t keep = std::min(history.size(), kStripHistoryBytes - data.size());
  history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(keep));
  history.insert(history.end(), data.begin(), data.end());
}

}  // namespace

int PngChannels(PngColourType colour_type) {
  switch (colour_type) {
    case PngColourType::kRgb:
      return 3;
    case PngColourType::kGreyAlpha:
      return 2;
    case PngColourType::kRgba:
      return 4;
    case PngColourType::kGrey:
    case PngColourType::kPalette:
      return 1;
  }
  return 1;
}

PngCompression DefaultPngCompression() {
  return {1, PngFilter::kAverage};
}

PngCompression SmallPngCompression() {
  return {ISAL_DEF_MAX_LEVEL, PngFilter::kAverage, true, 7};
}

bool FindEncoderClsid(const QString& mime_type, ImageEncoder* encoder) {
  if (mime_type.compare(QLatin1String("image/png"), Qt::CaseInsensitive) != 0) {
    return false;
  }
  if (encoder != nullptr) {
    *encoder = ImageEncoder::kPng;
  }
  return true;
}

PngWriteResult WritePngFile(const RgbView& picture, const QString& file_name,
                            const PngCompression& compression, const QByteArray& icc_profile) {
  PngExtras extras;
  extras.icc_profile = icc_profile;
  return WritePngFile(PixelsOf(picture), file_name, compression, extras);
}

PngWriteResult WritePngFile(const PngPixels& picture, const QString& file_name,
                            const PngCompression& compression, const PngExtras& extras) {
  if (!IsValid(picture)) {
    return {false, QStringLiteral("The picture is empty.")};
  }
  return WriteFileWhole(file_name, [&](const FileByteSink& sink) {
    return Encode(picture, compression, extras, sink);
  });
}

PngWriteResult WriteFileWhole(const QString& file_name,
                              const std::function<bool(const FileByteSink& sink)>& encode) {
  PartFile part;
  if (QString reason = part.Open(file_name); !reason.isEmpty()) {
    return {false, reason};
  }
  QString reason;
  try {
    if (!encode(part.sink())) {
      reason = part.WriteFailure(QStringLiteral("the picture could not be compressed"));
    }
  } catch (const std::bad_alloc&) {
    reason = QStringLiteral("out of memory");
  }
  if (reason.isEmpty()) {
    reason = part.Commit();
  }
  return {reason.isEmpty(), reason};
}

struct PngFileWriter::State {
  PartFile part;
  FileByteSink target;  // set when the bytes go to a container instead of a file
  std::unique_ptr<PngRowEncoder> encoder;
  QString failure;

  const FileByteSink& sink() const { return target ? target : part.sink(); }
  QString WriteFailure() const {
    return target ? QStringLiteral("the piece could not be stored")
                  : part.WriteFailure(QStringLiteral("the picture could not be compressed"));
  }
  // Starts the encoder on sink(); the reason is kept when it fails.
  void Start(const PngPixels& format, const PngCompression& compression, const PngExtras& extras) {
    PngPixels shape = format;
    shape.stride = static_cast<std::ptrdiff_t>(GivenRowBytes(format));
    shape.pixels = reinterpret_cast<const std::uint8_t*>(this);  // only its shape counts
    if (!IsValid(shape)) {
      failure = QStringLiteral("The picture is empty.");
      return;
    }
    encoder = std::make_unique<PngRowEncoder>(shape, compression, sink());
    if (!encoder->Start(extras)) {
      failure = WriteFailure();
    }
  }
};

PngFileWriter::PngFileWriter(const QString& file_name, const PngPixels& format,
                             const PngCompression& compression, const PngExtras& extras)
    : state_(std::make_unique<State>()) {
  try {
    if (QString reason = state_->part.Open(file_name); !reason.isEmpty()) {
      state_->failure = reason;
      return;
    }
    state_->Start(format, compression, extras);
  } catch (const std::bad_alloc&) {
    state_->failure = QStringLiteral("out of memory");
  }
}

PngFileWriter::PngFileWriter(FileByteSink target, const PngPixels& format,
                             const PngCompression& compression, const PngExtras& extras)
    : state_(std::make_unique<State>()) {
  state_->target = std::move(target);
  try {
    state_->Start(format, compression, extras);
  } catch (const std::bad_alloc&) {
    state_->failure = QStringLiteral("out of memory");
  }
}

PngFileWriter::~PngFileWriter() = default;

bool PngFileWriter::AddRow(const std::uint8_t* row) {
  if (!state_->failure.isEmpty()) {
    return false;
  }
  try {
    if (state_->encoder->AddRow(row, nullptr)) {
      return true;
    }
    state_->failure = state_->WriteFailure();
  } catch (const std::bad_alloc&) {
    state_->failure = QStringLiteral("out of memory");
  }
  state_->part.Abandon();
  return false;
}

PngWriteResult PngFileWriter::Finish() {
  if (state_->failure.isEmpty() && !state_->encoder->Finish()) {
    state_->failure = state_->WriteFailure();
  }
  if (state_->failure.isEmpty() && !state_->target) {
    state_->failure = state_->part.Commit();
  }
  state_->part.Abandon();
  return {state_->failure.isEmpty(), state_->failure};
}

struct PngStripCompressor::State {
  explicit State(const PngCompression& compression)
      : compression(compression),
        deflater(
            compression.level,
            [this](const std::uint8_t* data, std::size_t size) {
              idat.insert(idat.end(), data, data + size);
              return true;
            },
            compression.zlib_level, DeflateWrapper::kRaw) {}

  const PngCompression compression;
  std::vector<std::uint8_t> filtered;  // the strip's rows, filtered
  std::vector<std::uint8_t> trial;     // a row filtered one more way, when the filter is chosen
  std::vector<std::uint8_t> idat;      // the strip's picture data, compressed
  ZlibDeflater deflater;
};

PngStripCompressor::PngStripCompressor(const PngCompression& compression)
    : state_(std::make_unique<State>(compression)) {}

PngStripCompressor::~PngStripCompressor() = default;

struct PngStripWriter::State {
  PngPixels format;
  PngExtras extras;
  std::size_t row_bytes = 0;
  std::size_t pixel_bytes = 0;
  std::vector<std::uint8_t> above;    // the last row added; zeros before the first
  std::vector<std::uint8_t> history;  // the last of the filtered rows compressed
  std::uint32_t adler = 1;            // zlib's checksum of the filtered rows so far
  int rows_added = 0;
  bool failed = false;
};

PngStripWriter::PngStripWriter(const PngPixels& format, const PngExtras& extras)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.format = format;
  state.format.pixels = nullptr;
  state.extras = extras;
  state.failed = format.width <= 0 || format.height <= 0 || format.bit_depth < 8 ||
                 !IsAllowedDepth(format.colour_type, format.bit_depth);
  if (!state.failed) {
    state.row_bytes = StoredRowBytes(format);
    state.pixel_bytes = state.row_bytes / static_cast<std::size_t>(format.width);
    state.above.assign(state.row_bytes, 0);
  }
}

PngStripWriter::~PngStripWriter() = default;

bool PngStripWriter::AddRows(const std::uint8_t* rows, int count, std::ptrdiff_t stride,
                             PngStripCompressor& compressor, const FileByteSink& sink) {
  State& state = *state_;
  PngStripCompressor::State& strip = *compressor.state_;
  const PngCompression& compression = strip.compression;
  if (state.failed || count <= 0 || count > state.format.height - state.rows_added ||
      !IsKnownFilter(compression.filter)) {
    state.failed = true;
    return false;
  }
  state.failed = true;  // until the strip is out whole
  ChunkWriter chunks(sink);
  strip.idat.clear();
  if (state.rows_added == 0) {
    if (!WriteHead(chunks, state.format, state.extras)) {
      return false;
    }
    PutZlibHeader(compression, strip.idat);
  }
  const std::size_t filtered_bytes = state.row_bytes + 1;
  strip.filtered.resize(static_cast<std::size_t>(count) * filtered_bytes);
  const FilterFunction filter_row = FilterFor(state.pixel_bytes);
  const bool choose =
      compression.filter_per_row && state.format.colour_type != PngColourType::kPalette;
  const std::uint8_t* above = state.above.data();
  for (int i = 0; i < count; ++i) {
    const std::uint8_t* row = rows + i * stride;
    std::uint8_t* out = strip.filtered.data() + static_cast<std::size_t>(i) * filtered_bytes;
    if (choose) {
      FilterWithSmallestSum(filter_row, row, above, state.row_bytes, strip.trial, out);
    } else {
      filter_row(compression.filter, row, above, state.row_bytes, out);
    }
    above = row;
  }
  std::memcpy(state.above.data(), above, state.row_bytes);
  const bool last = state.rows_added + count == state.format.height;
  if (!strip.deflater.AddStrip(state.history.data(), state.history.size(), strip.filtered.data(),
                               strip.filtered.size(), last)) {
    return false;
  }
  state.adler = isal_adler32(state.adler, strip.filtered.data(), strip.filtered.size());
  if (last) {
    std::uint8_t checksum[4];
    PutBigEndian32(state.adler, checksum);
    strip.idat.insert(strip.idat.end(), checksum, checksum + 4);
    state.history = {};
  } else {
    KeepHistory(state.history, strip.filtered);
  }
  if (!chunks.Chunk("IDAT", strip.idat.data(), strip.idat.size())) {
    return false;
  }
  state.rows_added += count;
  state.failed = false;
  return true;
}

bool PngStripWriter::Finish(const FileByteSink& sink) {
  State& state = *state_;
  if (state.failed || state.rows_added != state.format.height) {
    return false;
  }
  ChunkWriter chunks(sink);
  return chunks.Chunk("IEND", nullptr, 0);
}

bool SaveBitmapToFile(const RgbView& bitmap, const QString& file_name, const QString& mime_type) {
  ImageEncoder encoder{};
  if (!FindEncoderClsid(mime_type, &encoder)) {
    return false;
  }
  return WritePngFile(bitmap, file_name).ok;
}

QByteArray EncodePng(const RgbView& picture, const PngCompression& compression) {
  return EncodePng(PixelsOf(picture), compression, {});
}

QByteArray EncodePng(const PngPixels& picture, const PngCompression& compression,
                     const PngExtras& extras) {
  if (!IsValid(picture)) {
    return {};
  }
  QByteArray bytes;
  const bool encoded =
      Encode(picture, compression, extras, [&bytes](const std::uint8_t* data, std::size_t size) {
        bytes.append(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
        return true;
      });
  return encoded ? bytes : QByteArray();
}

}  // namespace kestrova
