/*
 * Checks that cutting a picture into pieces gives the same files however many threads do the work,
 * and that a stop leaves only whole pieces behind. Each test writes a fixed noise picture into a
 * temporary folder with WritePicture and cuts it through CutPicture. CutPicture opens the picture,
 * plans the tiles and names each piece after its index in the plan. The pieces are then read back
 * with ReadAll or IsWholePiece. Threaded runs are held against a reference cut made with a blank
 * threshold set, so they must match pieces cut from whole bands.
 */
#include "picture_reader.h"
#include "picture_splitter.h"
#include "png_writer.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <stop_token>

using namespace kestrova;

namespace {

// A picture with detail everywhere, so a row given to the wrong piece cannot go unseen; RGBA
// unless told.
bool WritePicture(const QString& path, int width, int height,
                  PngColourType colour_type = PngColourType::kRgba, int bit_depth = 8) {
  // A 16-bit sample takes two bytes, so a pixel is the channel count doubled at that depth.
  const int pixel_bytes = PngChannels(colour_type) * (bit_depth == 16 ? 2 : 1);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * pixel_bytes);
  // A fixed seed and a linear congruential step give the same pixels on every run, so files from
  // separate runs can be compared byte for byte. Shifting right by 25 keeps the top seven bits, so
  // each sample is in 0 to 127.
  std::uint32_t seed = 99;
  for (std::uint8_t& sample : pixels) {
    seed = seed * 1664525u + 1013904223u;
    sample = static_cast<std::uint8_t>(seed >> 25);
  }
  // Rows are packed with no gap: the stride is exactly width times pixel bytes.
  const PngPixels picture{pixels.data(),       width,       height,
                          width * pixel_bytes, colour_type, bit_depth};
  return WritePngFile(picture, path, DefaultPngCompression(), {}).ok;
}

// The outcome of one cut, with the path planned for each piece: index j is at files[j].
struct Cut {
  SplitOutcome outcome;
  std::vector<std::string> files;
};

Cut CutPicture(const QString& input, const QString& folder, const TileRequest& request,
               SplitSettings settings,
               const std::function<void(const PieceOutcome&)>& after_piece = {},
               std::stop_token stop = {}) {
  Cut cut;
  const OpenedSource opened = OpenPicture(QFile::encodeName(input).toStdString());
  // When the picture can't be opened, the outcome carries the open failure and files stays empty,
  // so callers see no pieces.
  if (!opened.reader) {
    cut.outcome.failure = {opened.failure.kind, opened.error};
    return cut;
  }
  const TilePlan plan =
      PlanTiles(opened.reader->info().width, opened.reader->info().height, request);
  // Names are fixed before the split starts, p0, p1 and so on in plan order, with the extension
  // set by the piece format. The lambda below then only indexes this vector.
  for (long long j = 0; j < plan.TileCount(); ++j) {
    cut.files.push_back(QFile::encodeName(folder).toStdString() + "/p" + std::to_string(j) +
                        (settings.encoding.format == PieceFormat::kJpeg ? ".jpg" : ".png"));
  }
  // after_piece and stop are passed straight through, so tests can watch each piece and ask for a
  // stop.
  cut.outcome = SplitPicture(
      *opened.reader, plan, [&](long long j) { return cut.files[static_cast<std::size_t>(j)]; },
      settings, after_piece, std::move(stop));
  return cut;
}

QByteArray ReadAll(const std::string& path) {
  QFile file(QFile::decodeName(QByteArray::fromStdString(path)));
  // An unreadable file gives an empty array, which callers reject with isEmpty or by comparison.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True when the file reads whole as a picture of the size.
bool IsWholePiece(const QString& path) {
  const OpenedSource opened = OpenPicture(QFile::encodeName(path).toStdString());
  if (!opened.reader) {
    return false;
  }
  const PictureInfo& info = opened.reader->info();
  // The whole picture is decoded into one buffer. A piece counts as whole only if every row reads
  // and Finish also succeeds, so a file whose header opens but whose data ends early still fails.
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(info.width) * info.height *
                                 info.layout.BytesPerPixel());
  return opened.reader->ReadRows(rows.data(), info.width * info.layout.BytesPerPixel(),
                                 info.height) &&
         opened.reader->Finish();
}

}  // namespace

// Lets QFETCH carry a TileRequest as a test column.
Q_DECLARE_METATYPE(TileRequest)

class PictureSplitterTest : public QObject {
  Q_OBJECT

 private slots:
  // The rows reach each piece in order whichever thread adds them and whenever it finishes, so
  // the pieces are the same files, byte for byte, on one thread and on many, and the same as
  // the pieces cut from whole bands (which --skip-blank needs, here with a threshold no piece
  // of this picture meets).
  void threadsWriteTheSameFiles_data() {
    QTest::addColumn<PieceFormat>("format");
    QTest::addColumn<PngColourType>("colour_type");
    QTest::addColumn<int>("bit_depth");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<TileRequest>("request");
    // grid asks for a count of rows and columns of pieces; tiles asks for a piece size in pixels
    // and what to do with the leftover edge.
    auto grid = [](int rows, int cols) {
      TileRequest request;
      request.rows = rows;
      request.cols = cols;
      return request;
    };
    auto tiles = [](int width, int height, Remainder remainder) {
      TileRequest request;
      request.tile_width = width;
      request.tile_height = height;
      request.remainder = remainder;
      return request;
    };
    const TileRequest two_by_three = grid(2, 3);
    const TileRequest ten_by_ten = grid(10, 10);
    const TileRequest one = grid(1, 1);
    const TileRequest many_bands = grid(40, 2);
    const TileRequest padded = tiles(64, 48, Remainder::kPad);
    const TileRequest odd_tiles = tiles(37, 21, Remainder::kKeep);
    for (const PieceFormat format : {PieceFormat::kPng, PieceFormat::kJpeg}) {
      const char* name = format == PieceFormat::kPng ? "png" : "jpeg";
      // Neither 301 nor 403 is a multiple of any count or tile size below other than 1, so edge
      // pieces come out narrower or shorter.
      const QSize size(301, 403);
      QTest::addRow("%s, 2 x 3", name)
          << format << PngColourType::kRgba << 8 << size << two_by_three;
      QTest::addRow("%s, 10 x 10", name)
          << format << PngColourType::kRgba << 8 << size << ten_by_ten;
      QTest::addRow("%s, one piece", name) << format << PngColourType::kRgb << 8 << size << one;
      QTest::addRow("%s, more bands than chunks in flight", name)
          << format << PngColourType::kRgba << 8 << size << many_bands;
      QTest::addRow("%s, padded tiles", name)
          << format << PngColourType::kRgb << 8 << size << padded;
      QTest::addRow("%s, odd tiles of RGB", name)
          << format << PngColourType::kRgb << 8 << size << odd_tiles;
      // Pieces of a few hundred bytes, where the compressor's first choices decide the bytes.
      QTest::addRow("%s, tiny 16-bit grey pieces", name)
          << format << PngColourType::kGrey << 16 << QSize(32, 32) << grid(3, 4);
    }
  }
  void threadsWriteTheSameFiles() {
    QFETCH(PieceFormat, format);
    QFETCH(PngColourType, colour_type);
    QFETCH(int, bit_depth);
    QFETCH(QSize, size);
    QFETCH(TileRequest, request);
    QTemporaryDir dir;
    const QString input = dir.filePath("in.png");
    QVERIFY(WritePicture(input, size.width(), size.height(), colour_type, bit_depth));
    SplitSettings band_settings;
    band_settings.encoding.format = format;
    // Only this reference run sets skip_blank. Its skipped count must come out 0 so that every
    // piece exists to compare against.
    band_settings.skip_blank = 0;
    band_settings.threads = 2;
    const QString band_out = dir.filePath("band");
    QVERIFY(QDir().mkdir(band_out));
    const Cut band = CutPicture(input, band_out, request, band_settings);
    QVERIFY2(band.outcome.Complete(), band.outcome.failure.text.c_str());
    QCOMPARE(band.outcome.skipped, 0);
    int run = 0;
    // Each thread count twice, so a run differing from the one before shows too.
    for (const int threads : {1, 2, 8, 1, 2, 8}) {
      // Each run gets its own folder, out0 to out5, so no run can overwrite another's pieces.
      const QString out = dir.filePath(QStringLiteral("out%1").arg(run++));
      QVERIFY(QDir().mkdir(out));
      std::vector<std::string> reported;
      SplitSettings settings;
      settings.encoding.format = format;
      settings.threads = threads;
      const Cut cut = CutPicture(input, out, request, settings, [&](const PieceOutcome& piece) {
        reported.push_back(piece.file);
      });
      QVERIFY2(cut.outcome.Complete(), cut.outcome.failure.text.c_str());
      // The run must write the same count of pieces as the reference, then report them in plan
      // order, then match each file's bytes.
      QCOMPARE(cut.outcome.written, band.outcome.written);
      // Reported in the plan's order, whichever thread finished first.
      QCOMPARE(reported, cut.files);
      // Piece j of this run must be non-empty and equal piece j of the band run, byte for byte.
      for (std::size_t j = 0; j < cut.files.size(); ++j) {
        const QByteArray bytes = ReadAll(cut.files[j]);
        QVERIFY(!bytes.isEmpty());
        QVERIFY2(bytes == ReadAll(band.files[j]), cut.files[j].c_str());
      }
    }
  }

  // A stop while several bands are in flight: the pieces reported are whole, nothing else is
  // on disk, no piece is half-written.
  void stopMidPictureLeavesWholePieces_data() {
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("stop_after");
    QTest::newRow("one thread") << 1 << 3;
    // stop_after counts reported pieces: 1 stops after the very first, and 7 stops after several
    // bands have started.
    QTest::newRow("8 threads, first band") << 8 << 1;
    QTest::newRow("8 threads, later band") << 8 << 7;
  }
  void stopMidPictureLeavesWholePieces() {
    QFETCH(int, threads);
    QFETCH(int, stop_after);
    QTemporaryDir dir;
    const QString input = dir.filePath("in.png");
    // 120 x 1200 cut into 20 rows by 2 columns gives 40 pieces, so many remain unwritten when the
    // stop comes.
    QVERIFY(WritePicture(input, 120, 1200));
    const QString out = dir.filePath("out");
    QVERIFY(QDir().mkdir(out));
    TileRequest request;
    request.rows = 20;
    request.cols = 2;
    std::stop_source stop;
    long long reported = 0;
    SplitSettings settings;
    settings.threads = threads;
    const Cut cut = CutPicture(
        input, out, request, settings,
        [&](const PieceOutcome&) {
          // The stop is asked for from inside the callback. The check below needs reported to
          // equal stop_after exactly, so no piece may be reported after the stop.
          if (++reported == stop_after) {
            stop.request_stop();
          }
        },
        stop.get_token());
    QVERIFY(cut.outcome.stopped);
    QCOMPARE(reported, static_cast<long long>(stop_after));
    // Hidden entries are listed too, so a leftover temporary file would show up. The count must
    // equal written, which the test allows to exceed the reported count when pieces already in
    // flight still finish.
    const QStringList names =
        QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QCOMPARE(names.size(), cut.outcome.written);
    QVERIFY(cut.outcome.written >= stop_after);
    for (const QString& name : names) {
      // Every entry must be a finished .png piece that decodes in full.
      QVERIFY2(name.endsWith(".png") && !name.startsWith('.'), qPrintable(name));
      QVERIFY2(IsWholePiece(out + '/' + name), qPrintable(name));
    }
  }
};

KESTROVA_TEST_MAIN(PictureSplitterTest)
#include "test_picture_splitter.moc"
