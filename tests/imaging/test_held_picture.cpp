// Pictures that must be held whole (interlaced PNGs, turned pictures) read the same whether they
// are held in memory or, past the memory budget, in a file; a full disk is a failure, never a
// signal; and what goes to a file is bounded: by the spill budget, the file system's room, the
// pixels a small file may declare, and never in a file system in memory.

#include "converter_fixtures.h"
#include "exact_pictures.h"
#include "file_size_limit.h"
#include "picture_inputs.h"
#include "picture_reader.h"
#include "test_main.h"

#include <QDir>
#include <QTemporaryDir>

#include <spng.h>

#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstring>
#include <vector>

using namespace kestrova;
using namespace kestrova::testing;

namespace {

// Everything held goes to a file in `folder`.
HoldOptions InFile(const QString& folder) {
  HoldOptions hold;
  hold.memory_budget = 0;
  hold.spill_folder = QFile::encodeName(folder).toStdString();
  return hold;
}

struct ReadResult {
  Failure failure;
  PictureInfo info;
  std::vector<std::uint8_t> pixels;
};

ReadResult ReadAll(const QString& path, const HoldOptions& hold) {
  ReadOptions options;
  options.hold = hold;
  OpenedSource opened = OpenPicture(QFile::encodeName(path).toStdString(), options);
  ReadResult result;
  if (!opened.reader) {
    result.failure = opened.failure;
    return result;
  }
  result.info = opened.reader->info();
  const std::size_t row_bytes =
      static_cast<std::size_t>(result.info.width) * result.info.layout.BytesPerPixel();
  result.pixels.resize(row_bytes * result.info.height);
  if (!opened.reader->ReadRows(result.pixels.data(), static_cast<std::ptrdiff_t>(row_bytes),
                               result.info.height) ||
      !opened.reader->Finish()) {
    result.failure = opened.reader->failure();
  }
  return result;
}

// The fixture as an interlaced PNG, through libspng's own encoder.
QByteArray InterlacedPng(const Fixture& fixture) {
  const int depth = fixture.layout.bit_depth;
  const std::size_t samples = std::size_t(fixture.width) * fixture.layout.Channels();
  const std::size_t row_bytes = (samples * depth + 7) / 8;
  std::vector<std::uint8_t> packed(row_bytes * fixture.height, 0);
  for (int y = 0; y < fixture.height; ++y) {
    const std::uint8_t* in = fixture.pixels.data() + y * fixture.RowBytes();
    std::uint8_t* out = packed.data() + y * row_bytes;
    for (std::size_t i = 0; i < samples; ++i) {
      if (depth < 8) {
        const std::size_t bit = i * depth;
        out[bit / 8] |= std::uint8_t(in[i] << (8 - depth - bit % 8));
      } else if (depth == 8) {
        out[i] = in[i];
      } else {
        // Big-endian samples to the encoder's host order.
        const std::uint16_t value = std::uint16_t(in[2 * i] << 8 | in[2 * i + 1]);
        std::memcpy(out + 2 * i, &value, 2);
      }
    }
  }
  spng_ctx* context = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(context, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr header{std::uint32_t(fixture.width),
                   std::uint32_t(fixture.height),
                   std::uint8_t(depth),
                   std::uint8_t(fixture.layout.colour_type),
                   0,
                   0,
                   SPNG_INTERLACE_ADAM7};
  spng_set_ihdr(context, &header);
  if (fixture.layout.colour_type == PngColourType::kPalette) {
    spng_plte palette{};
    palette.n_entries = std::uint32_t(fixture.extras.palette.size() / 3);
    for (std::uint32_t i = 0; i < palette.n_entries; ++i) {
      palette.entries[i].red = std::uint8_t(fixture.extras.palette[3 * i]);
      palette.entries[i].green = std::uint8_t(fixture.extras.palette[3 * i + 1]);
      palette.entries[i].blue = std::uint8_t(fixture.extras.palette[3 * i + 2]);
    }
    spng_set_plte(context, &palette);
    spng_trns transparency{};
    transparency.n_type3_entries = std::uint32_t(fixture.extras.transparency.size());
    std::memcpy(transparency.type3_alpha, fixture.extras.transparency.constData(),
                transparency.n_type3_entries);
    spng_set_trns(context, &transparency);
  }
  return EncodePng(context, std::move(packed));
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A picture with detail everywhere, so a pixel out of place shows.
QImage DetailedPicture(int width, int height) {
  QImage picture(width, height, QImage::Format_RGBA8888);
  quint32 seed = 2024;
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<quint32*>(picture.scanLine(y));
    for (int x = 0; x < width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      row[x] = (seed >> 8) | 0xff000000u;
    }
  }
  return picture;
}

// The picture turned as a camera stores it, as a TIFF with its orientation: read back upright,
// it is the picture again, exactly.
QString WriteTurnedTiff(const QImage& upright, int orientation, const QString& folder) {
  TiffOptions options;
  options.orientation = orientation;
  options.rows_per_strip = 64;
  const QString path = QDir(folder).filePath("turned.tif");
  const QByteArray tiff =
      MakeTiff(StoredForOrientation(upright, orientation).convertToFormat(QImage::Format_RGB888),
               QDir(folder).filePath("scratch.tif"), options);
  QFile::remove(QDir(folder).filePath("scratch.tif"));
  return WriteFile(path, tiff) ? path : QString();
}

QStringList Entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

}  // namespace

class HeldPictureTest : public QObject {
  Q_OBJECT

 private slots:
  // Every layout, small and odd-sized so some passes are empty, and one moderately large.
  void interlacedReadsAsStored_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("depth");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("in_file");
    struct Layout {
      const char* name;
      PngColourType type;
      int depth;
      QSize size;
    };
    const QList<Layout> layouts = {
        {"grey 1-bit", PngColourType::kGrey, 1, QSize(37, 29)},
        {"grey 2-bit", PngColourType::kGrey, 2, QSize(5, 3)},
        {"grey 4-bit", PngColourType::kGrey, 4, QSize(1, 1)},
        {"grey 16-bit", PngColourType::kGrey, 16, QSize(37, 29)},
        {"palette 1-bit", PngColourType::kPalette, 1, QSize(9, 17)},
        {"palette 4-bit", PngColourType::kPalette, 4, QSize(37, 29)},
        {"palette 8-bit", PngColourType::kPalette, 8, QSize(2, 40)},
        {"grey and alpha 8-bit", PngColourType::kGreyAlpha, 8, QSize(37, 29)},
        {"RGB 16-bit", PngColourType::kRgb, 16, QSize(37, 29)},
        {"RGBA 8-bit", PngColourType::kRgba, 8, QSize(40, 3)},
        {"RGB 8-bit, 1200 x 900", PngColourType::kRgb, 8, QSize(1200, 900)},
    };
    for (const Layout& layout : layouts) {
      for (const bool in_file : {false, true}) {
        QTest::addRow("%s, %s", layout.name, in_file ? "in a file" : "in memory")
            << int(layout.type) << layout.depth << layout.size << in_file;
      }
    }
  }
  void interlacedReadsAsStored() {
    QFETCH(int, type);
    QFETCH(int, depth);
    QFETCH(QSize, size);
    QFETCH(bool, in_file);
    const Fixture fixture = MakeFixture(PngColourType(type), depth, size.width(), size.height());
    QTemporaryDir folder;
    const QString path = folder.filePath("interlaced.png");
    const QByteArray png = InterlacedPng(fixture);
    QCOMPARE(png.size() > 28 ? png.at(28) : 0, char(SPNG_INTERLACE_ADAM7));
    QVERIFY(WriteFile(path, png));
    const QString held = folder.filePath("held");
    QVERIFY(QDir().mkpath(held));

    const ReadResult read = ReadAll(path, in_file ? InFile(held) : HoldOptions{});
    QCOMPARE(Describe(read.failure), std::string());
    QCOMPARE(read.info.width, fixture.width);
    QCOMPARE(read.info.height, fixture.height);
    QVERIFY(read.pixels == fixture.pixels);
    // The file has no name, so nothing is left behind.
    QCOMPARE(Entries(held), QStringList());
  }

  // Each orientation, on a picture larger than a band of upright rows, so bands meet.
  void turnedReadsUpright_data() {
    QTest::addColumn<int>("orientation");
    QTest::addColumn<bool>("in_file");
    for (int orientation = 2; orientation <= 8; ++orientation) {
      for (const bool in_file : {false, true}) {
        QTest::addRow("orientation %d, %s", orientation, in_file ? "in a file" : "in memory")
            << orientation << in_file;
      }
    }
  }
  void turnedReadsUpright() {
    QFETCH(int, orientation);
    QFETCH(bool, in_file);
    QTemporaryDir folder;
    const QImage upright = DetailedPicture(2400, 1800);
    const QString path = WriteTurnedTiff(upright, orientation, folder.path());
    QVERIFY(!path.isEmpty());

    const ReadResult read = ReadAll(path, in_file ? InFile(folder.path()) : HoldOptions{});
    QCOMPARE(Describe(read.failure), std::string());
    QCOMPARE(QSize(read.info.width, read.info.height), upright.size());
    for (int y = 0; y < upright.height(); ++y) {
      QVERIFY2(std::memcmp(read.pixels.data() + std::size_t(y) * upright.width() * 4,
                           upright.constScanLine(y), std::size_t(upright.width()) * 4) == 0,
               qPrintable(QString("row %1").arg(y)));
    }
    QCOMPARE(Entries(folder.path()), QStringList("turned.tif"));
  }

  // The exact reader's turned JPEG, and the converter's interlaced PNG and turned pictures: held
  // in a file, they give what they give held in memory, byte for byte.
  void turnedJpegAsInMemory() {
    QTemporaryDir folder;
    JpegOptions options;
    options.orientation = 6;
    const QString path = folder.filePath("turned.jpg");
    QVERIFY(WriteFile(path, MakeJpeg(DetailedPicture(1500, 1100), options)));
    const ReadResult in_memory = ReadAll(path, {});
    const ReadResult in_file = ReadAll(path, InFile(folder.path()));
    QCOMPARE(Describe(in_file.failure), std::string());
    QCOMPARE(Describe(in_memory.failure), std::string());
    QCOMPARE(in_file.info.width, 1100);
    QVERIFY(in_file.pixels == in_memory.pixels);
  }

  void convertedAsInMemory_data() {
    QTest::addColumn<QByteArray>("picture");
    const Fixture fixture = MakeFixture(PngColourType::kRgba, 8, 700, 500);
    QTest::newRow("interlaced PNG") << InterlacedPng(fixture);
    JpegOptions turned;
    turned.orientation = 8;
    turned.progressive = true;  // so it is encoded again, not copied
    QTest::newRow("turned JPEG") << MakeJpeg(DetailedPicture(700, 500), turned);
    QTemporaryDir folder;
    TiffOptions tiff;
    tiff.orientation = 5;
    QTest::newRow("turned TIFF") << MakeTiff(DetailedPicture(700, 500), folder.filePath("t.tif"),
                                             tiff);
  }
  void convertedAsInMemory() {
    QFETCH(QByteArray, picture);
    const std::span<const unsigned char> bytes(
        reinterpret_cast<const unsigned char*>(picture.constData()), std::size_t(picture.size()));
    const JpegBytesResult in_memory = ConvertBytesToJpeg(bytes);
    QVERIFY2(in_memory.ok, in_memory.reason.c_str());

    QTemporaryDir folder;
    std::vector<unsigned char> jpeg;
    ByteSink sink(&jpeg);
    StreamOptions options;
    options.hold = InFile(folder.path());
    ConversionResult result;
    switch (SniffPictureFormat(bytes)) {
      case PictureFormat::kPng:
        result = ConvertPng(bytes, sink, options);
        break;
      case PictureFormat::kJpeg:
        result = ConvertJpeg(bytes, sink, options.hold);
        break;
      default:
        result = EncodeRows(*OpenTiff(bytes).reader, sink, options.hold);
        break;
    }
    QVERIFY2(result.ok, result.reason.c_str());
    QVERIFY(jpeg == in_memory.jpeg);
  }

  // A disk that fills while a picture is held is the disk-full failure, in the exact reader and
  // in the converter alike; the size limit on files stands in for a full disk.
  void fullDiskIsAFailure_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("interlaced PNG") << "interlaced";
    QTest::newRow("turned TIFF") << "turned";
    QTest::newRow("interlaced PNG to JPEG") << "converted";
  }
  void fullDiskIsAFailure() {
    QFETCH(QString, kind);
    QTemporaryDir folder;
    const Fixture fixture = MakeFixture(PngColourType::kRgb, 8, 600, 400);
    const QByteArray png = InterlacedPng(fixture);
    const QString path = kind == "turned"
                             ? WriteTurnedTiff(DetailedPicture(600, 400), 6, folder.path())
                             : folder.filePath("interlaced.png");
    QVERIFY(kind == "turned" || WriteFile(path, png));

    const FileSizeLimit limit(64 * 1024);
    QVERIFY(limit.ok());
    if (kind == "converted") {
      std::vector<unsigned char> jpeg;
      ByteSink sink(&jpeg);
      StreamOptions options;
      options.hold = InFile(folder.path());
      const ConversionResult result = ConvertPng(
          {reinterpret_cast<const unsigned char*>(png.constData()), std::size_t(png.size())}, sink,
          options);
      QCOMPARE(result.failure, FailureKind::kDiskFull);
      return;
    }
    QCOMPARE(ReadAll(path, InFile(folder.path())).failure.kind, FailureKind::kDiskFull);
  }

  // A few kilobytes that declare a huge picture held whole (interlaced, or turned a quarter round:
  // 3.6 and 6 GB) are refused before a byte is held, with files limited as a full disk limits
  // them; and so is a picture past the spill budget, or the file system's room, or on a file
  // system in memory.
  void spillIsBounded_data() {
    QTest::addColumn<QString>("picture");
    QTest::addColumn<QString>("folder");  // empty: a temporary folder on disk
    QTest::addColumn<qulonglong>("spill_budget");
    QTest::addColumn<int>("kind");
    const QString bad = qEnvironmentVariable("KESTROVA_TEST_DATA") + "/bad/";
    const auto over_budget = int(FailureKind::kOverMemoryBudget);
    QTest::newRow("interlaced, 4 KB declaring 60000 x 20000")
        << bad + "bomb-adam7-60000x20000.png" << QString() << qulonglong(kPictureSpillBudget)
        << over_budget;
    QTest::newRow("turned TIFF, 15 KB declaring 65500 x 22900")
        << bad + "bomb-turned-1432-strips-65500x22900.tif" << QString()
        << qulonglong(kPictureSpillBudget) << over_budget;
    QTest::newRow("past the spill budget")
        << "turned" << QString() << qulonglong(512 << 10) << over_budget;
    QTest::newRow("past the file size limit")
        << "turned" << QString() << qulonglong(kPictureSpillBudget) << int(FailureKind::kDiskFull);
    QTest::newRow("in memory") << "turned"
                               << "/dev/shm" << qulonglong(kPictureSpillBudget) << over_budget;
  }
  void spillIsBounded() {
    QFETCH(QString, picture);
    QFETCH(QString, folder);
    QFETCH(qulonglong, spill_budget);
    QFETCH(int, kind);
    QTemporaryDir work;
    struct statfs about {};
    if (!folder.isEmpty() && (::statfs(qPrintable(folder), &about) != 0 ||
                              (about.f_type != TMPFS_MAGIC && about.f_type != RAMFS_MAGIC))) {
      QSKIP("no file system in memory at /dev/shm");
    }
    QTemporaryDir spill(folder.isEmpty() ? work.filePath("spill-XXXXXX")
                                         : folder + "/kestrova-test-XXXXXX");
    QVERIFY(spill.isValid());
    if (picture == "turned") {
      picture = WriteTurnedTiff(DetailedPicture(600, 400), 6, work.path());
    }
    // The turned picture needs 960,000 bytes held; every file is limited below that.
    const FileSizeLimit limit(256 * 1024);
    QVERIFY(limit.ok());
    HoldOptions hold = InFile(spill.path());
    hold.spill_budget = spill_budget;
    const ReadResult read = ReadAll(picture, hold);
    QCOMPARE(int(read.failure.kind), kind);
    QCOMPARE(Entries(spill.path()), QStringList());
  }

  // Where no file can be made, the picture is over the memory budget, as it is without one.
  void noFolderToHoldIn() {
    QTemporaryDir folder;
    const QString path = folder.filePath("interlaced.png");
    QVERIFY(WriteFile(path, InterlacedPng(MakeFixture(PngColourType::kRgb, 8, 40, 30))));
    const ReadResult read = ReadAll(path, InFile(folder.filePath("missing")));
    QCOMPARE(read.failure.kind, FailureKind::kOverMemoryBudget);
  }
};

KESTROVA_TEST_MAIN(HeldPictureTest)
#include "test_held_picture.moc"
