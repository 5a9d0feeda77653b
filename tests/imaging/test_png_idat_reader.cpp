// The PNG reader's picture data is read by ISA-L; these tests hold it to libspng reading the same
// file alone: the same pixels from every picture, the same refusal with the same reason from
// every damaged one, and in the formats other than the exact one the pixels of libspng's own
// 8-bit RGBA decoding (laid over white for RGB). The files are every PNG the tests have (the public
// PNG suite when present, tests/data, the fuzz seeds), the writer's pictures in every colour type,
// depth and filter, and damage made on purpose where the two readers could part: chunk boundaries,
// checksums, the zlib wrapper, what follows the data.
#include "converter_fixtures.h"
#include "picture_inputs.h"
#include "picture_limits.h"
#include "picture_reader.h"
#include "png_decoder.h"  // SpngFailure
#include "png_tail.h"
#include "png_writer.h"
#include "test_main.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace kestrova;

namespace {

// What a reader made of a file: its rows with a byte per sample, or why it refused it.
struct Outcome {
  bool read = false;
  std::string reason;
  bool reason_comparable = true;  // false where the reference stops early for its own reasons
  int width = 0;
  int height = 0;
  int colour_type = 0;
  int bit_depth = 0;
  // One byte per sample for depths 1 to 8, so a 4-bit grey picture 5 wide gives 5 bytes per row;
  // 16-bit samples keep both bytes, so the two readers' rows can be compared byte for byte.
  std::vector<std::uint8_t> pixels;
};

// Builds the outcome of a refused file; comparable is false only for refusals made by the test's
// own checks, whose words the reader under test is not expected to give.
Outcome Refused(std::string reason, bool comparable = true) {
  Outcome outcome;
  outcome.reason = std::move(reason);
  outcome.reason_comparable = comparable;
  return outcome;
}

// Opens the file through OpenPicture, sizes one buffer for every row from the reported layout,
// then reads all rows in a single ReadRows call followed by Finish. A failure at open, in the rows
// or at Finish comes back as a refusal in the reader's own words.
Outcome ReadWithReader(const QString& path, const ReadOptions& options = {}) {
  OpenedSource opened = OpenPicture(QFile::encodeName(path).toStdString(), options);
  if (!opened.reader) {
    return Refused(opened.error);
  }
  PictureReader& reader = *opened.reader;
  const PictureInfo& info = reader.info();
  Outcome outcome;
  outcome.width = info.width;
  outcome.height = info.height;
  outcome.colour_type = static_cast<int>(info.layout.colour_type);
  outcome.bit_depth = info.layout.bit_depth;
  // Rows are packed with no gap, so the stride passed to ReadRows equals this width in bytes; for
  // 24 × 16 RGB at 8 bits that is 72 bytes a row and 1152 in all.
  const std::size_t row_bytes = static_cast<std::size_t>(info.width) * info.layout.BytesPerPixel();
  outcome.pixels.resize(row_bytes * info.height);
  // Finish is asked only after every row is in, so trouble after the data, such as a bad end
  // chunk, still turns a full set of rows into a refusal.
  if (!reader.ReadRows(outcome.pixels.data(), static_cast<std::ptrdiff_t>(row_bytes),
                       info.height) ||
      !reader.Finish()) {
    return Refused(reader.error());
  }
  outcome.read = true;
  return outcome;
}

// libspng reading the file alone, row by row, as the reader did before ISA-L took its data.
class LibspngFile {
 public:
  // The stream does not own the file; ReadWithLibspng opens and closes it.
  explicit LibspngFile(std::FILE* file) : file_(file) {}
  // libspng's read callback must fill the whole request or fail: a short read reports an I/O error
  // when the stream has one, and otherwise the end of the file.
  static int Read(spng_ctx*, void* user, void* destination, std::size_t length) {
    auto* self = static_cast<LibspngFile*>(user);
    auto* bytes = static_cast<unsigned char*>(destination);
    if (std::fread(bytes, 1, length, self->file_) != length) {
      return std::ferror(self->file_) ? SPNG_IO_ERROR : SPNG_IO_EOF;
    }
    // Every byte libspng consumes passes through the tail, so after decoding it can judge what the
    // file ended with.
    self->tail_.Remember(bytes, length);
    return 0;
  }
  // Gives PngTail a way to pull four more bytes through Read, so whatever it reads for the end
  // chunk's CRC is remembered like the rest.
  bool EndsWithWholeEndChunk() {
    return tail_.EndsWithWholeEndChunk(
        [this](unsigned char* crc) { return Read(nullptr, this, crc, 4) == 0; });
  }

 private:
  std::FILE* file_;
  PngTail tail_;
};

// Spreads rows of 1-, 2- or 4-bit samples to one byte each, most significant bits first. With
// depth 2 and sample 5: bit 10, so byte 1, shifted right by 8 − 2 − 2 = 4 and masked with 3.
void UnpackRows(Outcome& outcome, const std::vector<std::uint8_t>& packed, std::size_t packed_row) {
  const int channels = PngChannels(static_cast<PngColourType>(outcome.colour_type));
  const std::size_t samples = static_cast<std::size_t>(outcome.width) * channels;
  const int depth = outcome.bit_depth;
  for (int y = 0; y < outcome.height; ++y) {
    // packed_row is libspng's row length, which may end in padding bits; they are never read
    // because the loop stops at width × channels samples.
    const std::uint8_t* in = packed.data() + y * packed_row;
    std::uint8_t* out = outcome.pixels.data() + y * samples;
    for (std::size_t i = 0; i < samples; ++i) {
      const std::size_t bit = i * depth;
      out[i] =
          static_cast<std::uint8_t>((in[bit / 8] >> (8 - depth - bit % 8)) & ((1 << depth) - 1));
    }
  }
}

// libspng's refusal in the words every reader of the program gives it.
std::string SpngWords(int error, const QString& path) {
  QFile file(path);
  // Only the first 64 bytes are handed over; a file that cannot be opened gives an empty head.
  const QByteArray head = file.open(QIODevice::ReadOnly) ? file.read(64) : QByteArray();
  return Describe(SpngFailure(error, {reinterpret_cast<const unsigned char*>(head.constData()),
                                      static_cast<std::size_t>(head.size())}));
}

// Streams the file from disk through LibspngFile with the reader's limits, the same chunk queries
// in the same order, row-by-row decoding, the chunks after the data, and a check for a whole IEND
// at the end. Each failing step returns libspng's error in the program's words.
Outcome ReadWithLibspng(const QString& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      std::fopen(QFile::encodeName(path).constData(), "rb"), &std::fclose);
  if (!file) {
    return Refused("cannot open");
  }
  // What does not start as a PNG does not reach the PNG reader.
  char signature[8] = {};
  if (std::fread(signature, 1, sizeof signature, file.get()) != sizeof signature ||
      std::memcmp(signature, "\x89PNG\r\n\x1a\n", sizeof signature) != 0) {
    return Refused("not a PNG", false);
  }
  // The signature check consumed 8 bytes; libspng must see them again, and the tail must record
  // them too.
  std::rewind(file.get());
  LibspngFile stream(file.get());
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> context(spng_ctx_new(0), &spng_ctx_free);
  spng_ctx* png = context.get();
  spng_set_png_stream(png, &LibspngFile::Read, &stream);
  // The same side and chunk limits as the reader, so an oversized picture or chunk is refused at
  // the same point by both.
  spng_set_image_limits(png, kMaxPictureSide, kMaxPictureSide);
  spng_set_chunk_limits(png, kMaxChunkBytes, kMaxChunkCacheBytes);
  spng_ihdr header{};
  if (int error = spng_get_ihdr(png, &header)) {
    return Refused(SpngWords(error, path));
  }
  // A size libspng accepts can still be refused by the program's own rule; that refusal comes back
  // before any pixels are read.
  if (const Failure failure = CheckPictureSize(header.width, header.height)) {
    return Refused(Describe(failure));
  }
  // The reader asks for the colour profile first, and for the transparency after the other
  // chunks, so a damaged chunk before the data shows as libspng's later state.
  spng_iccp iccp{};
  spng_get_iccp(png, &iccp);
  spng_trns trns{};
  // A missing tRNS chunk (SPNG_ECHUNKAVAIL) is not a failure; any other error is.
  if (int error = spng_get_trns(png, &trns); error != 0 && error != SPNG_ECHUNKAVAIL) {
    return Refused(SpngWords(error, path));
  }
  std::size_t image_bytes = 0;
  // SPNG_FMT_RAW keeps samples as stored: packed for depths below 8 and two bytes each at 16 bits.
  if (int error = spng_decoded_image_size(png, SPNG_FMT_RAW, &image_bytes)) {
    return Refused(SpngWords(error, path));
  }
  // 256 << 20 is 256 MiB; larger pictures are refused as not comparable so the test never
  // allocates their packed copy.
  if (image_bytes > (std::size_t{256} << 20)) {
    return Refused("too large for the reference", false);
  }
  Outcome outcome;
  outcome.width = static_cast<int>(header.width);
  outcome.height = static_cast<int>(header.height);
  outcome.colour_type = header.color_type;
  outcome.bit_depth = header.bit_depth;
  std::vector<std::uint8_t> packed(image_bytes);
  // Rows in RAW format all have the same length, so image_bytes divides evenly: 24 × 16 RGB at 8
  // bits gives 1152 / 16 = 72.
  const std::size_t packed_row = image_bytes / header.height;
  // Row-by-row decoding of an interlaced picture returns the passes' rows rather than the
  // picture's, so interlaced files are decoded in one call into the final layout.
  if (header.interlace_method != SPNG_INTERLACE_NONE) {
    if (int error = spng_decode_image(png, packed.data(), packed.size(), SPNG_FMT_RAW, 0)) {
      return Refused(SpngWords(error, path));
    }
  } else {
    // A progressive decode with no buffer only sets libspng up; each spng_decode_row call below
    // then yields the next row.
    if (int error = spng_decode_image(png, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE)) {
      return Refused(SpngWords(error, path));
    }
    for (std::uint32_t y = 0; y < header.height; ++y) {
      const int error = spng_decode_row(png, packed.data() + y * packed_row, packed_row);
      // The last row comes back with SPNG_EOI, which counts as success.
      if (error != 0 && error != SPNG_EOI) {
        return Refused(SpngWords(error, path));
      }
    }
  }
  // Reads the chunks after the data up to IEND, so damage there refuses the file as it does in the
  // reader.
  if (int error = spng_decode_chunks(png)) {
    return Refused(SpngWords(error, path));
  }
  // libspng stops at IEND; the tail decides whether that chunk, CRC included, was really all
  // there, and an incomplete one refuses the file as cut short.
  if (!stream.EndsWithWholeEndChunk()) {
    return Refused(Describe(Fail(FailureKind::kCutShort)));
  }
  const int channels = PngChannels(static_cast<PngColourType>(header.color_type));
  // One byte per sample below 16 bits, two at 16; for 8 and 16 bits this equals the packed size,
  // which is then copied over whole.
  outcome.pixels.resize(static_cast<std::size_t>(header.width) * header.height * channels *
                        (header.bit_depth == 16 ? 2 : 1));
  if (header.bit_depth < 8) {
    UnpackRows(outcome, packed, packed_row);
  } else {
    outcome.pixels = packed;
  }
  outcome.read = true;
  return outcome;
}

// libspng's own 8-bit RGBA of the whole picture, transparency applied; nothing when libspng
// refuses it.
std::optional<std::vector<std::uint8_t>> Rgba8WithLibspng(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  // The whole file is read into memory and given to libspng as one buffer; unlike ReadWithLibspng,
  // no chunk limits are set.
  const QByteArray bytes = file.readAll();
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> context(spng_ctx_new(0), &spng_ctx_free);
  spng_ctx* png = context.get();
  spng_set_png_buffer(png, bytes.constData(), static_cast<std::size_t>(bytes.size()));
  spng_set_image_limits(png, kMaxPictureSide, kMaxPictureSide);
  std::size_t image_bytes = 0;
  // The same 256 MiB cap as ReadWithLibspng, here on the RGBA size of 4 bytes per pixel.
  if (spng_decoded_image_size(png, SPNG_FMT_RGBA8, &image_bytes) != 0 ||
      image_bytes > (std::size_t{256} << 20)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> rgba(image_bytes);
  // SPNG_DECODE_TRNS applies a tRNS chunk's key colour or palette alphas to the alpha channel.
  if (spng_decode_image(png, rgba.data(), rgba.size(), SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) {
    return std::nullopt;
  }
  return rgba;
}

// The pixels a PNG's header declares; 0 without a header.
std::uint64_t DeclaredPixels(const QString& path) {
  QFile file(path);
  // 24 bytes cover the 8-byte signature, the IHDR length and type, and its width and height at
  // offsets 16 and 20, both big-endian.
  const QByteArray head = file.open(QIODevice::ReadOnly) ? file.read(24) : QByteArray();
  if (head.size() < 24 || !head.startsWith("\x89PNG")) {
    return 0;
  }
  // Multiplying in 64 bits keeps the product of two 32-bit sides from overflowing.
  return std::uint64_t{qFromBigEndian<quint32>(head.constData() + 16)} *
         qFromBigEndian<quint32>(head.constData() + 20);
}

// Treats the whole picture as one long row of size / 4 pixels: 2 pixels, 8 bytes of RGBA, give 6
// bytes of RGB.
std::vector<std::uint8_t> OverWhite(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> rgb(rgba.size() / 4 * 3);
  RowOverWhite(rgba.data(), rgb.data(), static_cast<std::uint32_t>(rgba.size() / 4));
  return rgb;
}

// ---- Files made here ----

QByteArray Chunk(const char* type, const QByteArray& data) {
  // A 4-byte big-endian length of the data alone, the 4-byte type, the data, then a CRC-32 over
  // type and data; an empty IEND is 12 bytes.
  QByteArray chunk(4, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(data.size()), chunk.data());
  chunk.append(type, 4);
  chunk.append(data);
  QByteArray crc(4, '\0');
  // mid(4) skips the length, which the CRC does not cover.
  const QByteArray covered = chunk.mid(4);
  qToBigEndian<quint32>(
      static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef*>(covered.constData()),
                                 static_cast<uInt>(covered.size()))),
      crc.data());
  return chunk + crc;
}

QByteArray Header(int width, int height, int depth, int colour_type) {
  // The compression, filter and interlace fields stay zero, so every picture made here is
  // non-interlaced.
  QByteArray fields(13, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(width), fields.data());
  qToBigEndian<quint32>(static_cast<quint32>(height), fields.data() + 4);
  fields[8] = static_cast<char>(depth);
  fields[9] = static_cast<char>(colour_type);
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", fields);
}

// 24 × 16 RGB rows, each with its filter byte (every filter in turn), as the zlib stream holds
// them. With `period`, the rows repeat every `period` rows and are noise within it, so the stream
// refers back that far (4 rows: 292 bytes).
QByteArray FilteredRows(int bad_filter_row = -1, int period = 0) {
  // 16 rows of 1 filter byte plus 72 sample bytes: 1168 bytes in all.
  QByteArray rows;
  for (int y = 0; y < 16; ++y) {
    // 5 lies outside filter types 0 to 4, so bad_filter_row makes that row invalid. With a period
    // every row uses filter 0, so samples reach the stream unchanged and the repeats stay visible
    // to the compressor.
    rows.append(static_cast<char>(y == bad_filter_row ? 5 : (period > 0 ? 0 : y % 5)));
    for (int x = 0; x < 24 * 3; ++x) {
      // The seed depends on y only through y % period, so rows a period apart get identical bytes.
      const int seed = period > 0 ? (y % period) * 1000 + x : 0;
      rows.append(
          static_cast<char>(period > 0 ? (seed * 2654435761u) >> 24 : (x * 7 + y * 13) % 251));
    }
  }
  return rows;
}

QByteArray Zlib(const QByteArray& data) {
  // compressBound gives the worst-case size; the buffer is then cut to what compress2 wrote, the
  // 2-byte zlib header and 4-byte Adler-32 included.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  QByteArray out(static_cast<qsizetype>(size), '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.constData()), static_cast<uLong>(data.size()), 6);
  out.resize(static_cast<qsizetype>(size));
  return out;
}

// The stream in IDAT chunks of `piece` bytes (the last one shorter).
QByteArray DataChunks(const QByteArray& stream, int piece) {
  QByteArray chunks;
  // A piece of 1 yields one IDAT chunk per stream byte; an empty stream yields no chunks.
  for (qsizetype at = 0; at < stream.size(); at += piece) {
    chunks += Chunk("IDAT", stream.mid(at, piece));
  }
  return chunks;
}

// An empty IEND with its CRC, built once and used whole, cut or altered by the damage cases.
const QByteArray kEnd = Chunk("IEND", {});

QByteArray Picture(const QByteArray& data_chunks, const QByteArray& after = {},
                   const QByteArray& end = kEnd) {
  // Matches FilteredRows: 24 × 16, 8-bit, colour type 2 (RGB). after goes between the data and the
  // end, and an empty end makes a file without IEND.
  return Header(24, 16, 8, 2) + data_chunks + after + end;
}

QByteArray WithCrcFlipped(QByteArray chunk) {
  // Flips the lowest bit of the last CRC byte, leaving length, type and data as they were.
  chunk[chunk.size() - 1] = static_cast<char>(chunk[chunk.size() - 1] ^ 1);
  return chunk;
}

QByteArray Pixels(int count, int seed) {
  QByteArray bytes;
  // The seed sets the generator's start, so pictures made with different seeds differ.
  quint32 state = static_cast<quint32>(seed) * 2654435761u + 1;
  for (int i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    // Runs and noise, so every filter has something to do.
    bytes.append(static_cast<char>(i % 37 < 20 ? (i / 5) % 256 : state >> 24));
  }
  return bytes;
}

}  // namespace

class TestPngIdatReader : public QObject {
  Q_OBJECT

 private slots:
  // Every made file is written into folder_, so a temporary directory that could not be made fails
  // the test at once.
  void initTestCase() { QVERIFY(folder_.isValid()); }

  // Rows come from the suite folder, every PNG under the data folder, two seed pictures, the
  // writer's pictures and the damaged files; each row is only a path.
  void SameAsLibspng_data() {
    QTest::addColumn<QString>("path");
    const QString suite = qEnvironmentVariable("KESTROVA_PNGSUITE_DIR");
    // A missing suite only warns, so the other rows still run.
    if (suite.isEmpty() || !QDir(suite).exists()) {
      qWarning(
          "The public PNG suite was not found (KESTROVA_PNGSUITE_DIR): its files are left out");
    } else {
      for (const QString& name : QDir(suite).entryList({"*.png"}, QDir::Files, QDir::Name)) {
        QTest::newRow(qPrintable("suite/" + name)) << suite + u'/' + name;
      }
    }
    const QString data = qEnvironmentVariable("KESTROVA_TEST_DATA");
    // Searches subfolders too; row names are relative to the data folder so they do not depend on
    // where it lies.
    QDirIterator files(data, {"*.png"}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
      const QString path = files.next();
      QTest::newRow(qPrintable("data/" + QDir(data).relativeFilePath(path))) << path;
    }
    AddFile("seed/plain.png", testing::MakePng(testing::UprightPicture(true)));
    AddFile("seed/profile.png",
            testing::MakePng(testing::UprightPicture(), testing::TestRgbProfile()));
    AddWritersPictures();
    AddDamage();
  }

  // Both readers read the same file; a refusal must match in whether it happened and, when
  // comparable, in its exact words, and a read must match in size, layout and every byte.
  void SameAsLibspng() {
    QFETCH(QString, path);
    const Outcome reference = ReadWithLibspng(path);
    const Outcome ours = ReadWithReader(path);
    QCOMPARE(ours.read, reference.read);
    if (!reference.read) {
      if (reference.reason_comparable) {
        QCOMPARE(QString::fromStdString(ours.reason), QString::fromStdString(reference.reason));
      }
      return;
    }
    QCOMPARE(ours.width, reference.width);
    QCOMPARE(ours.height, reference.height);
    QCOMPARE(ours.colour_type, reference.colour_type);
    QCOMPARE(ours.bit_depth, reference.bit_depth);
    QCOMPARE(ours.pixels.size(), reference.pixels.size());
    // Comparing the first mismatch's offset with the full length makes a failure print where the
    // pixels first part instead of dumping both vectors.
    const auto [mismatch, _] =
        std::mismatch(ours.pixels.begin(), ours.pixels.end(), reference.pixels.begin());
    QCOMPARE(mismatch - ours.pixels.begin(), ours.pixels.end() - ours.pixels.begin());
  }

  // RGBA for a small copy and RGB over white for the window's pieces and the converter: the same
  // files refused for the same reasons as in the exact format, libspng's pixels from the rest.
  void FormatsSameAsLibspng_data() {
    // The same files as SameAsLibspng plus the transparency-key files, which only this test reads.
    SameAsLibspng_data();
    AddTransparencyKeys();
  }

  void FormatsSameAsLibspng() {
    QFETCH(QString, path);
    // 64 << 20 pixels at 4 bytes each is the 256 MiB that Rgba8WithLibspng will decode; past that
    // the reference would give nothing.
    if (DeclaredPixels(path) > (std::uint64_t{64} << 20)) {
      QSKIP("too large for the reference");
    }
    const Outcome exact = ReadWithReader(path);
    ReadOptions rgba_options;
    rgba_options.reduce_to_side = 64;
    ReadOptions rgb_options;
    rgb_options.rgb8 = true;
    const Outcome rgba = ReadWithReader(path, rgba_options);
    const Outcome rgb = ReadWithReader(path, rgb_options);
    // Reasons are compared here even where SameAsLibspng would not, since all three reads are by
    // the program's reader and must refuse alike.
    for (const Outcome* ours : {&rgba, &rgb}) {
      QCOMPARE(ours->read, exact.read);
      QCOMPARE(QString::fromStdString(ours->reason), QString::fromStdString(exact.reason));
    }
    if (!exact.read) {
      return;
    }
    // Whatever the file's own layout, these options must yield RGBA and RGB at 8 bits.
    QCOMPARE(rgba.colour_type, int(PngColourType::kRgba));
    QCOMPARE(rgb.colour_type, int(PngColourType::kRgb));
    const std::optional<std::vector<std::uint8_t>> reference = Rgba8WithLibspng(path);
    // Once the exact read succeeded, libspng must also decode the file to RGBA.
    QVERIFY(reference);
    QVERIFY(rgba.pixels == *reference);
    // RGB is checked against libspng's RGBA laid over white by the program's RowOverWhite.
    QVERIFY(rgb.pixels == OverWhite(*reference));
  }

 private:
  // A tRNS chunk's one transparent grey or RGB value, inside and outside the samples' range, and
  // palette indices past the palette's end.
  void AddTransparencyKeys() {
    // Each picture is one row high: a filter byte of 0 before the row, the given chunks between
    // header and data, then IEND.
    const auto picture = [](int width, int depth, int colour_type, const QByteArray& row,
                            const QByteArray& chunks) {
      return Header(width, 1, depth, colour_type) + chunks +
             Chunk("IDAT", Zlib(QByteArray(1, '\0') + row)) + kEnd;
    };
    // Writes each value as a big-endian 16-bit word, the form tRNS keys take.
    const auto words = [](std::initializer_list<int> values) {
      QByteArray bytes;
      for (const int value : values) {
        bytes.append(static_cast<char>(value >> 8));
        bytes.append(static_cast<char>(value));
      }
      return bytes;
    };
    const QByteArray rgb8("\1\2\3\4\5\6", 6);
    // Two pixels (1,2,3) and (4,5,6); the key matches the first one.
    AddFile("keys/rgb8.png", picture(2, 8, 2, rgb8, Chunk("tRNS", words({1, 2, 3}))));
    // Each key word has a high byte of 1, above what an 8-bit sample can hold.
    AddFile("keys/rgb8-over-255.png",
            picture(2, 8, 2, rgb8, Chunk("tRNS", words({0x101, 0x102, 0x103}))));
    // The second pixel equals the key (0x400, 0x500, 0x600).
    AddFile("keys/rgb16.png", picture(2, 16, 2, words({1, 2, 3, 0x400, 0x500, 0x600}),
                                      Chunk("tRNS", words({0x400, 0x500, 0x600}))));
    const QByteArray grey4("\x01\x23", 2);
    // Bytes 0x01 0x23 hold four 4-bit pixels 0, 1, 2, 3; the key 2 matches the third.
    AddFile("keys/grey4.png", picture(4, 4, 0, grey4, Chunk("tRNS", words({2}))));
    // 0x12 is 18, past the 4-bit maximum of 15.
    AddFile("keys/grey4-over-15.png", picture(4, 4, 0, grey4, Chunk("tRNS", words({0x12}))));
    AddFile("keys/grey16.png",
            picture(2, 16, 0, words({0x1234, 0x5678}), Chunk("tRNS", words({0x5678}))));
    // 0x5600 shares its high byte with the second pixel 0x5678 but not its low byte.
    AddFile("keys/grey16-high-byte-only.png",
            picture(2, 16, 0, words({0x1234, 0x5678}), Chunk("tRNS", words({0x5600}))));
    // The palette has three entries and tRNS gives alphas to the first two; index 7 lies past the
    // palette.
    AddFile("keys/palette-past-end.png",
            picture(4, 8, 3, QByteArray("\0\1\2\7", 4),
                    Chunk("PLTE", QByteArray("\xff\0\0\0\xff\0\0\0\xff", 9)) +
                        Chunk("tRNS", QByteArray("\x80\0", 2))));
    // Depth 2, width 5: 0x1b gives indices 0, 1, 2, 3 and the high bits of 0x40 give 1; index 0
    // gets alpha 0, index 1 alpha 0x4d, and 2 has no tRNS entry.
    AddFile("keys/palette2-trns.png",
            picture(5, 2, 3, QByteArray("\x1b\x40", 2),
                    Chunk("PLTE", QByteArray("\x09\x08\x07\x06\x05\x04\x03\x02\x01", 9)) +
                        Chunk("tRNS", QByteArray("\0\x4d", 2))));
  }

  void AddFile(const QString& name, const QByteArray& bytes) {
    // The slash in a row name becomes a dash in the file name, so every file sits directly in
    // folder_ while the row keeps its grouped name.
    const QString path = folder_.filePath(QString(name).replace(u'/', u'-'));
    QFile file(path);
    // A file that cannot be written fails the data function before its row is added.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    QTest::newRow(qPrintable(name)) << path;
  }

  // Every colour type and depth, every filter, pictures one pixel wide and high among them.
  void AddWritersPictures() {
    struct Kind {
      PngColourType colour_type;
      int bit_depth;
    };
    // 13 kinds, 3 sizes and 5 filters give 195 pictures.
    const Kind kinds[] = {{PngColourType::kGrey, 1},       {PngColourType::kGrey, 2},
                          {PngColourType::kGrey, 4},       {PngColourType::kGrey, 8},
                          {PngColourType::kGrey, 16},      {PngColourType::kPalette, 4},
                          {PngColourType::kPalette, 8},    {PngColourType::kRgb, 8},
                          {PngColourType::kRgb, 16},       {PngColourType::kGreyAlpha, 8},
                          {PngColourType::kGreyAlpha, 16}, {PngColourType::kRgba, 8},
                          {PngColourType::kRgba, 16}};
    const QSize sizes[] = {{1, 1}, {1, 9}, {37, 23}};
    for (const Kind& kind : kinds) {
      for (const QSize& size : sizes) {
        for (int filter = 0; filter <= 4; ++filter) {
          const int channels = PngChannels(kind.colour_type);
          const int bytes = kind.bit_depth == 16 ? 2 : 1;
          const std::size_t row = static_cast<std::size_t>(size.width()) * channels * bytes;
          // The seed is the filter number, so pictures for different filters carry different
          // samples.
          QByteArray samples = Pixels(static_cast<int>(row) * size.height(), filter);
          if (kind.bit_depth < 8) {
            for (char& sample : samples) {
              // Masks each sample to the depth's range, so a 4-bit palette picture only uses
              // indices 0 to 15.
              sample = static_cast<char>(sample & ((1 << kind.bit_depth) - 1));
            }
          }
          PngExtras extras;
          if (kind.colour_type == PngColourType::kPalette) {
            // 3 << depth bytes are 3 for each of the 2^depth entries: 48 bytes for depth 4 and 768
            // for 8, so every index the samples can hold has an entry.
            extras.palette = Pixels(3 << kind.bit_depth, 7);
          }
          const PngPixels pixels{reinterpret_cast<const std::uint8_t*>(samples.constData()),
                                 size.width(),
                                 size.height(),
                                 static_cast<std::ptrdiff_t>(row),
                                 kind.colour_type,
                                 kind.bit_depth};
          // Compression level 1 with the one filter under test.
          const QByteArray png = EncodePng(pixels, {1, static_cast<PngFilter>(filter)}, extras);
          QVERIFY(!png.isEmpty());
          AddFile(QStringLiteral("writer/type%1-depth%2-%3x%4-filter%5.png")
                      .arg(int(kind.colour_type))
                      .arg(kind.bit_depth)
                      .arg(size.width())
                      .arg(size.height())
                      .arg(filter),
                  png);
        }
      }
    }
  }

  void AddDamage() {
    // The baseline: the 24 × 16 rows in one zlib stream, which the damage cases below split, cut
    // or alter.
    const QByteArray stream = Zlib(FilteredRows());
    const QByteArray whole = Chunk("IDAT", stream);
    AddFile("made/one-chunk.png", Picture(whole));
    // Splits the data at every byte, so the reader must carry its state across every chunk
    // boundary.
    AddFile("made/one-byte-chunks.png", Picture(DataChunks(stream, 1)));
    AddFile("made/empty-chunks-between.png",
            Picture(Chunk("IDAT", {}) + Chunk("IDAT", stream.left(1)) + Chunk("IDAT", {}) +
                    Chunk("IDAT", stream.mid(1)) + Chunk("IDAT", {})));
    // A further IDAT after the stream has already ended.
    AddFile("made/extra-chunk-after-data.png",
            Picture(whole + Chunk("IDAT", QByteArray(40, '\x55'))));
    // Bytes inside the last IDAT after the Adler-32.
    AddFile("made/garbage-after-stream.png", Picture(Chunk("IDAT", stream + "garbage")));
    // Drops the 4-byte Adler-32 trailer.
    AddFile("made/no-checksum.png", Picture(Chunk("IDAT", stream.chopped(4))));
    // The whole checksum arrives in a chunk of its own after the deflate data.
    AddFile("made/checksum-in-own-chunk.png",
            Picture(Chunk("IDAT", stream.chopped(4)) + Chunk("IDAT", stream.right(4))));
    QByteArray wrong_adler = stream;
    // Flips a bit in the last Adler-32 byte.
    wrong_adler[wrong_adler.size() - 1] = static_cast<char>(wrong_adler.back() ^ 1);
    AddFile("made/wrong-checksum.png", Picture(Chunk("IDAT", wrong_adler)));
    // A valid stream that ends one byte short of the rows the header needs.
    AddFile("made/short-stream.png", Picture(Chunk("IDAT", Zlib(FilteredRows().chopped(1)))));
    // The stream stops halfway, inside the deflate data.
    AddFile("made/data-cut-short.png", Picture(Chunk("IDAT", stream.left(stream.size() / 2))));
    AddFile("made/bad-filter-first-row.png", Picture(Chunk("IDAT", Zlib(FilteredRows(0)))));
    AddFile("made/bad-filter-middle-row.png", Picture(Chunk("IDAT", Zlib(FilteredRows(7)))));
    AddFile("made/bad-filter-last-row.png", Picture(Chunk("IDAT", Zlib(FilteredRows(15)))));
    const QByteArray halves = Chunk("IDAT", stream.left(stream.size() / 2)) +
                              Chunk("IDAT", stream.mid(stream.size() / 2));
    // The first of two IDATs has a bad CRC, so the damage lies before the data is complete.
    AddFile("made/first-chunk-crc.png",
            Picture(WithCrcFlipped(Chunk("IDAT", stream.left(stream.size() / 2))) +
                    Chunk("IDAT", stream.mid(stream.size() / 2))));
    AddFile("made/last-chunk-crc.png", Picture(WithCrcFlipped(whole)));
    AddFile("made/two-halves.png", Picture(halves));
    QByteArray method = stream;
    // 0x79 has 9 in its low nibble where deflate needs 8.
    method[0] = static_cast<char>(0x79);  // not deflate
    AddFile("made/wrapper-method.png", Picture(Chunk("IDAT", method)));
    QByteArray window = stream;
    // 0x881c keeps the header check, as it is 31 × 1124, but declares a window larger than zlib
    // allows.
    window[0] = static_cast<char>(0x88);  // a 64 KiB window
    window[1] = static_cast<char>(0x1c);
    AddFile("made/wrapper-window.png", Picture(Chunk("IDAT", window)));
    QByteArray check = stream;
    // Flipping one bit moves the header value by 1 off a multiple of 31, so the header check
    // fails.
    check[1] = static_cast<char>(check[1] ^ 1);
    AddFile("made/wrapper-check.png", Picture(Chunk("IDAT", check)));
    QByteArray dictionary = stream;
    // 0x78bb is 31 × 997, so the check passes, with the FDICT bit 0x20 set.
    dictionary[1] = static_cast<char>(0xbb);  // 0x78bb: a preset dictionary
    AddFile("made/wrapper-dictionary.png", Picture(Chunk("IDAT", dictionary)));
    // A header that declares a 256-byte window over a stream that reaches 292 bytes back:
    // zlib keeps its whole window and reads it.
    QByteArray small_window = Zlib(FilteredRows(-1, 4));
    // 0x081d is 31 × 67 with a window field of 0.
    small_window[0] = static_cast<char>(0x08);
    small_window[1] = static_cast<char>(0x1d);
    AddFile("made/wrapper-small-window.png", Picture(Chunk("IDAT", small_window)));
    // A valid ancillary chunk between the data and IEND.
    AddFile("made/text-after-data.png",
            Picture(whole, Chunk("tEXt", QByteArray("Comment\0after", 13))));
    // A keyword that starts with a space.
    AddFile("made/bad-keyword-after-data.png",
            Picture(whole, Chunk("tEXt", QByteArray(" bad\0text", 9))));
    // Data resumes after another chunk has followed it.
    AddFile("made/data-after-other-chunk.png",
            Picture(whole, Chunk("tEXt", QByteArray("a\0b", 3)) + Chunk("IDAT", stream)));
    // A palette after the data, where PNG allows none.
    AddFile("made/palette-after-data.png", Picture(whole, Chunk("PLTE", QByteArray(6, 'p'))));
    AddFile("made/gamma-after-data.png", Picture(whole, Chunk("gAMA", QByteArray(4, '\1'))));
    // An unknown chunk type, critical by its upper-case first letter.
    AddFile("made/unknown-critical-after-data.png", Picture(whole, Chunk("CRIT", "x")));
    AddFile("made/ancillary-crc-after-data.png",
            Picture(whole, WithCrcFlipped(Chunk("tEXt", QByteArray("a\0b", 3)))));
    // The file stops right after the data, with no IEND.
    AddFile("made/no-end.png", Picture(whole, {}, {}));
    AddFile("made/end-cut-short.png", Picture(whole, {}, kEnd.chopped(2)));
    AddFile("made/end-crc.png", Picture(whole, {}, WithCrcFlipped(kEnd)));
    AddFile("made/end-with-data.png", Picture(whole, {}, Chunk("IEND", "x")));
    // The file ends halfway through the only IDAT chunk.
    AddFile("made/cut-in-data.png", Picture(whole.left(whole.size() / 2), {}, {}));
    AddFile("made/cut-in-last-crc.png", Picture(whole.chopped(2), {}, {}));
    // Bytes after a complete IEND.
    AddFile("made/bytes-after-end.png", Picture(whole, {}, kEnd + "trailing"));
  }

  // Holds every made file for the test object's life and is removed with it.
  QTemporaryDir folder_;
};

KESTROVA_TEST_MAIN(TestPngIdatReader)
#include "test_png_idat_reader.moc"
