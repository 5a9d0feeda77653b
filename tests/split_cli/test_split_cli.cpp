/*
 * Tests of the kestrova-split command line. Each test runs the program as a child process in its
 * own temporary folder and checks its exit code, its standard error text, its JSON lines on
 * standard output and the files it writes. Exit code 2 marks a refused command line and 1 marks
 * inputs that failed. Input pictures come from MakeFixture and WriteFixture, and PieceMatches
 * compares written pieces with the fixture's own pixels. Some tests also pass the output to
 * kestrova-join, or compare it with pieces made in-process by SplitPicture.
 */
#include "exact_pictures.h"
#include "picture_reader.h"
#include "picture_to_jpeg.h"
#include "piece_pixels.h"
#include "png_writer.h"
#include "run_program.h"
#include "split_picture.h"
#include "test_main.h"
#include "zip_entries.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <vector>

using namespace kestrova;
using namespace kestrova::testing;

namespace {

// Runs the kestrova-split program located by Program and returns a Ran. Tests read its exit_code,
// out (standard output) and err.
Ran Split(const QStringList& arguments) {
  return RunProgram(Program("kestrova-split"), arguments);
}

// Lists plain files, hidden ones included, sorted by name. Comparisons with a QStringList literal
// are therefore order-stable, and a stray dot-file left by a run shows up in them.
QStringList FilesIn(const QString& folder) {
  return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

}  // namespace

class TestSplitCli : public QObject {
  Q_OBJECT

 private slots:
  // Each row gives the fixture's colour type and bit depth with a --remainder mode and a
  // --compression level. The rows cover five colour types, depths of 2, 4, 8 and 16 bits, and both
  // fast and small compression.
  void ExactPixelsAndJoinBack_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("depth");
    QTest::addColumn<QString>("remainder");
    QTest::addColumn<QString>("compression");
    QTest::newRow("RGBA, keep") << static_cast<int>(PngColourType::kRgba) << 8 << "keep"
                                << "fast";
    QTest::newRow("RGB 16-bit, pad") << static_cast<int>(PngColourType::kRgb) << 16 << "pad"
                                     << "fast";
    QTest::newRow("grey, keep") << static_cast<int>(PngColourType::kGrey) << 8 << "keep"
                                << "fast";
    QTest::newRow("grey 2-bit, pad") << static_cast<int>(PngColourType::kGrey) << 2 << "pad"
                                     << "fast";
    QTest::newRow("grey+alpha 16-bit, spread")
        << static_cast<int>(PngColourType::kGreyAlpha) << 16 << "spread"
        << "fast";
    QTest::newRow("palette 4-bit with transparency, pad")
        << static_cast<int>(PngColourType::kPalette) << 4 << "pad"
        << "fast";
    // The small pieces: a filter chosen per row from 8 bits on, none below or with a palette.
    QTest::newRow("small, RGBA") << static_cast<int>(PngColourType::kRgba) << 8 << "keep"
                                 << "small";
    QTest::newRow("small, grey+alpha 16-bit")
        << static_cast<int>(PngColourType::kGreyAlpha) << 16 << "pad"
        << "small";
    QTest::newRow("small, grey 2-bit") << static_cast<int>(PngColourType::kGrey) << 2 << "keep"
                                       << "small";
    QTest::newRow("small, palette 4-bit") << static_cast<int>(PngColourType::kPalette) << 4 << "pad"
                                          << "small";
  }

  void ExactPixelsAndJoinBack() {
    QFETCH(int, type);
    QFETCH(int, depth);
    QFETCH(QString, remainder);
    QFETCH(QString, compression);
    QTemporaryDir dir;
    // A 37 x 23 picture does not divide evenly by 10 x 8 tiles, so every remainder mode has short
    // edge pieces to deal with.
    const Fixture fixture = MakeFixture(static_cast<PngColourType>(type), depth, 37, 23);
    const QString input = dir.filePath("in.png");
    QVERIFY(WriteFixture(fixture, input));
    // With --json the output is one object for the input, holding its pieces, followed by a
    // summary line.
    const Ran split =
        Split({"--tile", "10x8", "--overlap", "2", "--remainder", remainder, "--compression",
               compression, "--json", "-o", dir.filePath("out"), input});
    QVERIFY2(split.exit_code == 0, split.err.constData());
    const QList<QJsonObject> lines = JsonLines(split.out);
    QCOMPARE(lines.size(), 2);
    const QJsonArray pieces = lines[0]["pieces"].toArray();
    // Twelve pieces are expected in every remainder mode here: four columns, because 37 is more
    // than 3 x 10, by three rows, because 23 is more than 2 x 8.
    QCOMPARE(pieces.size(), remainder == "spread" ? 4 * 3 : 4 * 3);
    for (const QJsonValue& value : pieces) {
      const QJsonObject piece = value.toObject();
      // Each piece file is compared with the fixture region at the reported x, y, width and
      // height, so the report's coordinates are checked along with the pixels.
      QVERIFY2(PieceMatches(fixture, piece["file"].toString(), piece["x"].toInt(),
                            piece["y"].toInt(), piece["width"].toInt(), piece["height"].toInt()),
               qPrintable(piece["file"].toString()));
    }

    // The captured --json output is saved unchanged as the manifest that kestrova-join reads
    // through --manifest.
    QFile manifest(dir.filePath("manifest.json"));
    QVERIFY(manifest.open(QIODevice::WriteOnly));
    manifest.write(split.out);
    manifest.close();
    const QString joined = dir.filePath("joined.png");
    const Ran join =
        RunProgram(Program("kestrova-join"), {"-o", joined, "--manifest", manifest.fileName()});
    QVERIFY2(join.exit_code == 0, join.err.constData());
    // The join must rebuild the whole fixture exactly, and its size must equal the fixture's.
    // Pixels added by pad mode or repeated by the overlap must not remain in the result.
    QVERIFY(PieceMatches(fixture, joined, 0, 0, fixture.width, fixture.height));
    PictureInfo info;
    std::vector<std::uint8_t> pixels;
    QVERIFY(ReadPicture(joined, info, pixels));
    QCOMPARE(info.width, fixture.width);
    QCOMPARE(info.height, fixture.height);
  }

  // PNG pieces record their place, so the files alone join back.
  void JoinWithoutManifest() {
    QTemporaryDir dir;
    const Fixture fixture = MakeFixture(PngColourType::kRgb, 8, 30, 20);
    QVERIFY(WriteFixture(fixture, dir.filePath("in.png")));
    // A 2 x 3 grid of a 30 x 20 picture gives six pieces. They then go to kestrova-join as plain
    // file arguments, with no manifest.
    QCOMPARE(
        Split({"-q", "-g", "2x3", "-o", dir.filePath("out"), dir.filePath("in.png")}).exit_code, 0);
    QStringList pieces;
    for (const QString& name : FilesIn(dir.filePath("out"))) {
      pieces << dir.filePath("out/" + name);
    }
    QCOMPARE(pieces.size(), 6);
    const Ran join = RunProgram(Program("kestrova-join"),
                                QStringList{"-o", dir.filePath("joined.png")} + pieces);
    QVERIFY2(join.exit_code == 0, join.err.constData());
    QVERIFY(PieceMatches(fixture, dir.filePath("joined.png"), 0, 0, 30, 20));
  }

  void BrokenAndMissingInputsFailAlone() {
    QTemporaryDir dir;
    // Two good 8 x 8 inputs sit around a truncated PNG from the shared test data and a path that
    // does not exist, so one run mixes successes with two kinds of failure.
    QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 8, 8), dir.filePath("a.png")));
    QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 8, 8), dir.filePath("c.png")));
    const QString broken = qEnvironmentVariable("KESTROVA_TEST_DATA") + "/bad/truncated-idat.png";
    const Ran ran = Split({"--json", "-g", "2x2", "-o", dir.filePath("out"), dir.filePath("a.png"),
                           broken, dir.filePath("missing.png"), dir.filePath("c.png")});
    // Exit code 1 marks a run in which some inputs failed, unlike 2 for a refused command line;
    // the good inputs are still split.
    QCOMPARE(ran.exit_code, 1);
    const QList<QJsonObject> lines = JsonLines(ran.out);
    // There is one JSON line per input, in argument order, and the summary is the fifth.
    QCOMPARE(lines.size(), 5);
    const QStringList statuses{"ok", "failed", "failed", "ok"};
    for (int i = 0; i < 4; ++i) {
      QCOMPARE(lines[i]["status"].toString(), statuses[i]);
      // A reason is present exactly when the status is not ok, and a failed input still carries a
      // pieces array.
      QCOMPARE(lines[i]["reason"].toString().isEmpty(), statuses[i] == "ok");
      QVERIFY(lines[i]["pieces"].isArray());
    }
    QCOMPARE(lines[0]["input"].toString(), dir.filePath("a.png"));
    QCOMPARE(lines[0]["pieces"].toArray().size(), 4);
    const QJsonObject first_piece = lines[0]["pieces"].toArray()[0].toObject();
    for (const char* key : {"file", "x", "y", "width", "height"}) {
      QVERIFY2(first_piece.contains(key), key);
    }
    // The missing file's reason carries the system's error text.
    QVERIFY(lines[2]["reason"].toString().contains("No such file"));
    const QJsonObject summary = lines[4];
    QCOMPARE(summary["summary"].toBool(), true);
    QCOMPARE(summary["inputs"].toInt(), 4);
    // The 2 x 2 grid applied to the two good inputs gives 2 x 4 = 8 pieces in the summary.
    QCOMPARE(summary["split"].toInt(), 2);
    QCOMPARE(summary["failed"].toInt(), 2);
    QCOMPARE(summary["pieces"].toInt(), 8);
  }

  void CrashLosesOnlyItsInput() {
    QTemporaryDir dir;
    // The three inputs are identical, and only boom.png is named in KESTROVA_TEST_CRASH_ON.
    for (const char* name : {"a.png", "boom.png", "c.png"}) {
      QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 8, 8), dir.filePath(name)));
    }
    QProcessEnvironment crash;
    crash.insert("KESTROVA_TEST_CRASH_ON", "boom.png");
    // The crash-test program takes the splitter's options together with the environment above.
    // Even though one input crashes it, the run must still report every input and write the
    // summary.
    const Ran ran =
        RunProgram(KESTROVA_CRASHTEST_PROGRAM,
                   {"--json", "-j", "2", "-g", "1x2", "-o", dir.filePath("out"),
                    dir.filePath("a.png"), dir.filePath("boom.png"), dir.filePath("c.png")},
                   crash);
    QCOMPARE(ran.exit_code, 1);
    const QList<QJsonObject> lines = JsonLines(ran.out);
    // The output holds three input lines and the summary.
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0]["status"].toString(), "ok");
    QCOMPARE(lines[1]["status"].toString(), "failed");
    // The crash is a segmentation fault; under AddressSanitizer it ends as an abort.
    QVERIFY2(lines[1]["reason"].toString().contains("crashed while reading the picture (signal"),
             qPrintable(lines[1]["reason"].toString()));
    QCOMPARE(lines[2]["status"].toString(), "ok");
    // Only the two surviving inputs leave pieces, two each from the 1 x 2 grid. Because FilesIn
    // also lists hidden files, a partial file left by boom.png would make this comparison fail.
    QCOMPARE(FilesIn(dir.filePath("out")),
             (QStringList{"a_0001.png", "a_0002.png", "c_0001.png", "c_0002.png"}));
  }

  // Each row is an argument list the splitter must refuse with nothing written.
  void UsageErrorsWriteNothing_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no grid") << QStringList{"in.png"};
    QTest::newRow("grid and tile") << QStringList{"-g", "2x2", "-t", "4x4", "in.png"};
    QTest::newRow("bad grid") << QStringList{"-g", "2by2", "in.png"};
    QTest::newRow("zero grid") << QStringList{"-g", "0x2", "in.png"};
    QTest::newRow("unknown option") << QStringList{"-g", "2x2", "--colour", "in.png"};
    QTest::newRow("bad remainder") << QStringList{"-g", "2x2", "--remainder", "x", "in.png"};
    QTest::newRow("bad template") << QStringList{"-g", "2x2", "--name", "{m}.png", "in.png"};
    QTest::newRow("bad quality") << QStringList{"-g", "2x2", "--quality", "101", "in.png"};
    QTest::newRow("bad compression") << QStringList{"-g", "2x2", "--compression", "best", "in.png"};
    QTest::newRow("bad colour") << QStringList{"-g", "2x2", "--background", "#12", "in.png"};
    QTest::newRow("no input") << QStringList{"-g", "2x2"};
    QTest::newRow("via-jpeg with tiles") << QStringList{"--via-jpeg", "-t", "4x4", "in.png"};
    QTest::newRow("skip-blank value apart")
        << QStringList{"-g", "2x2", "--skip-blank", "5", "in.png"};
    QTest::newRow("empty value with =") << QStringList{"--pyramid", "iiif", "--iiif-id=", "in.png"};
    QTest::newRow("name collision") << QStringList{"-g", "2x2", "a/p.png", "b/p.png"};
    QTest::newRow("template without a piece field")
        << QStringList{"-g", "2x2", "--name", "{base}.png", "a/p.png"};
    QTest::newRow("pieces in a zip, resumed")
        << QStringList{"-g", "2x2", "--container", "zip", "--resume", "in.png"};
  }

  void UsageErrorsWriteNothing() {
    QFETCH(QStringList, arguments);
    QTemporaryDir dir;
    // Folders a and b each hold a file named p.png, for the rows that need two inputs with one
    // base name.
    QDir(dir.path()).mkpath("a");
    QDir(dir.path()).mkpath("b");
    for (const char* name : {"in.png", "a/p.png", "b/p.png"}) {
      QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 8, 8), dir.filePath(name)));
    }
    // Bare .png names become paths inside the temporary folder. An argument containing a brace is
    // a --name template and is left as it is.
    for (QString& argument : arguments) {
      if (argument.endsWith(".png") && !argument.contains('{')) {
        argument = dir.filePath(argument);
      }
    }
    const Ran ran = Split(QStringList{"-o", dir.filePath("out")} + arguments);
    // A refused command line exits with 2, prints a message on standard error and leaves the
    // output folder without files.
    QCOMPARE(ran.exit_code, 2);
    QVERIFY(!ran.err.isEmpty());
    QVERIFY(FilesIn(dir.filePath("out")).isEmpty());
  }

  // --via-jpeg writes what the window writes, under the window's names: a.b.png gives a_0001.png,
  // RGB pieces whatever the picture holds. Its run folder goes away with the run.
  void ViaJpegEqualsTheWindowsPieces_data() {
    QTest::addColumn<QString>("input_name");
    QTest::newRow("palette PNG with transparency") << "a.b.png";
    QTest::newRow("grey baseline JPEG") << "a.b.jpg";
  }
  void ViaJpegEqualsTheWindowsPieces() {
    QFETCH(QString, input_name);
    QTemporaryDir dir;
    const QString input = dir.filePath(input_name);
    // The PNG row copies a palette picture with transparency from the test data; the JPEG row
    // builds a grey picture.
    if (input_name.endsWith(".png")) {
      QVERIFY(QFile::copy(qEnvironmentVariable("KESTROVA_TEST_DATA") + "/unusual/palette-trns.png",
                          input));
    } else {
      QImage grey(30, 20, QImage::Format_Grayscale8);
      for (int y = 0; y < grey.height(); ++y) {
        for (int x = 0; x < grey.width(); ++x) {
          // Pixel values follow x * 8 + y, which reaches at most 29 * 8 + 19 = 251 in the 30 x 20
          // picture, so no value wraps past 255.
          grey.scanLine(y)[x] = static_cast<uchar>(x * 8 + y);
        }
      }
      QVERIFY(grey.save(input, "JPEG", 90));
    }
    QDir(dir.path()).mkpath("window");
    // SplitPicture, called in-process, writes the reference pieces for a 2 x 3 grid into the
    // window folder.
    const SplitResult window = SplitPicture(input, 2, 3, dir.filePath("window"));
    QVERIFY2(window.Complete(), qPrintable(window.failure.Reason()));
    const Ran ran = Split({"-q", "--via-jpeg", "-g", "2x3", "-o", dir.filePath("cli"), input});
    QVERIFY2(ran.exit_code == 0, ran.err.constData());
    QCOMPARE(FilesIn(dir.filePath("window")),
             (QStringList{"a_0001.png", "a_0002.png", "a_0003.png", "a_0004.png", "a_0005.png",
                          "a_0006.png"}));
    // The command line must produce the same file names here, and the same bytes in the loop
    // below.
    QCOMPARE(FilesIn(dir.filePath("cli")), FilesIn(dir.filePath("window")));
    // The folder named by TEMP must be empty afterwards, so the run folder used by --via-jpeg must
    // be gone when the run ends.
    QCOMPARE(QDir(qEnvironmentVariable("TEMP"))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    for (const QString& name : FilesIn(dir.filePath("window"))) {
      QFile window(dir.filePath("window/" + name));
      QFile cli(dir.filePath("cli/" + name));
      QVERIFY(window.open(QIODevice::ReadOnly) && cli.open(QIODevice::ReadOnly));
      const QByteArray piece = window.readAll();
      QVERIFY2(piece == cli.readAll(), qPrintable(name));
      // Byte 25 of a PNG is the colour type in its IHDR header: 8 signature bytes, 8 for chunk
      // length and type, 4 each for width and height, then 1 for bit depth. Every piece must
      // therefore be RGB.
      QCOMPARE(int(piece.at(25)), int(PngColourType::kRgb));
    }
  }

  void SkipBlankPieces() {
    QTemporaryDir dir;
    // The fixture is not const because its pixels are edited before it is written.
    Fixture fixture = MakeFixture(PngColourType::kRgba, 8, 20, 10);
    // The right half fully transparent (colours differ), the bottom left one grey within 3.
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 20; ++x) {
        // Each RGBA 8-bit pixel takes four bytes and rows are 20 pixels long, so pixel (10, 0)
        // starts at byte 40.
        std::uint8_t* pixel = fixture.pixels.data() + (y * 20 + x) * 4;
        // Only alpha is cleared, so the right half keeps differing colours and counts as blank
        // through transparency alone.
        if (x >= 10) {
          pixel[3] = 0;
        } else if (y >= 5) {
          // The channels take 100, 101 or 102, all within the threshold of 2 set by
          // --skip-blank=2. The top-left quarter keeps the fixture's own pixels.
          pixel[0] = pixel[1] = pixel[2] = static_cast<std::uint8_t>(100 + (x + y) % 3);
          pixel[3] = 255;
        }
      }
    }
    QVERIFY(WriteFixture(fixture, dir.filePath("in.png")));
    const Ran ran = Split({"--json", "--skip-blank=2", "-g", "2x2", "-o", dir.filePath("out"),
                           dir.filePath("in.png")});
    QCOMPARE(ran.exit_code, 0);
    const QJsonObject report = JsonLines(ran.out)[0];
    // Of the 2 x 2 grid's four pieces only the top-left one is written. The two transparent right
    // pieces and the near-flat bottom-left piece are reported as skipped.
    QCOMPARE(report["pieces"].toArray().size(), 1);
    QCOMPARE(report["skipped"].toArray().size(), 3);
    QCOMPARE(FilesIn(dir.filePath("out")), QStringList{"in_0001.png"});
  }

  void DryRunWritesNothing() {
    QTemporaryDir dir;
    QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 10, 7), dir.filePath("in.png")));
    // With 4 x 4 tiles padded on a 10 x 7 picture, three columns (4 + 4 + 2) and two rows (4 + 3)
    // make six pieces.
    const Ran ran = Split({"--dry-run", "-t", "4x4", "--remainder", "pad", "-o",
                           dir.filePath("out"), dir.filePath("in.png")});
    QCOMPARE(ran.exit_code, 0);
    // A dry run must not even create the output folder.
    QVERIFY(!QDir(dir.filePath("out")).exists());
    QVERIFY2(ran.out.contains("in.png: 10 × 7 pixels, 2 rows × 3 columns, 6 pieces\n"),
             ran.out.constData());
    // The last piece starts at 8,4 and holds 10 - 8 = 2 by 7 - 4 = 3 source pixels. Padding it to
    // 4 x 4 adds 2 columns on the right and 1 row at the bottom.
    QVERIFY(ran.out.contains("in_0006.png  at 8,4  2 × 3 pixels, padded to 4 × 4 pixels\n"));
    QVERIFY(
        ran.out.contains("  padded with 2 pixel columns at the right and 1 pixel row at the "
                         "bottom\n"));
  }

  // An output folder that is a file is named with its option.
  void OutputFolderThatIsAFile() {
    QTemporaryDir dir;
    QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 4, 4), dir.filePath("in.png")));
    // The path given to -o is the input file itself, which exists but is not a folder. The run
    // fails with exit code 1 rather than being refused as a command-line error.
    const Ran ran = Split({"-g", "1x1", "-o", dir.filePath("in.png"), dir.filePath("in.png")});
    QCOMPARE(ran.exit_code, 1);
    QVERIFY2(ran.err.contains("-o " + dir.filePath("in.png").toUtf8() + ": not a folder"),
             ran.err.constData());
  }

  // Padding a palette picture gives exactly the colour asked for: the palette gains it.
  void PaddingAPaletteGivesTheColourAsked() {
    QTemporaryDir dir;
    Fixture fixture = MakeFixture(PngColourType::kPalette, 8, 10, 7);
    // Indices are cut to 0..15 and the palette to 16 entries, which leaves the palette room to
    // gain the padding colour.
    for (std::uint8_t& index : fixture.pixels) {
      index %= 16;
    }
    fixture.extras.palette.truncate(16 * 3);
    QVERIFY(WriteFixture(fixture, dir.filePath("in.png")));
    // Tiles of 4 on a 10 x 7 picture make six pieces. The last one, in_0006, has 2 x 3 source
    // pixels, and the rest of it is padded with half-transparent red.
    const Ran ran = Split({"-t", "4", "--remainder", "pad", "--background", "rgb(255 0 0 / 50%)",
                           "-o", dir.filePath("out"), dir.filePath("in.png")});
    QCOMPARE(ran.exit_code, 0);
    const OpenedSource opened = OpenPicture(dir.filePath("out/in_0006.png").toStdString());
    QVERIFY2(opened.reader, opened.error.c_str());
    PictureReader& piece = *opened.reader;
    QCOMPARE(piece.info().layout.colour_type, PngColourType::kPalette);
    // An 8-bit palette piece uses one byte per pixel, so 4 rows of 4 pixels take 16 bytes.
    std::vector<std::uint8_t> rows(4 * 4);
    QVERIFY(piece.ReadRows(rows.data(), 4, 4));
    // Indices 2 and 3 are columns 2 and 3 of the first row, past the 2 source columns. Index 15 is
    // the last pixel of the fourth row, past the 3 source rows.
    for (const int at : {2, 3, 15}) {  // right of the source, and below it
      const Rgba16 colour = PixelColour(&rows[at], piece.info().layout, piece.info().extras);
      QCOMPARE(colour.r, 0xffff);
      QCOMPARE(colour.g, 0);
      QCOMPARE(colour.b, 0);
      // Colours come back at 16 bits per channel. The test expects 50% alpha as 128 at 8 bits,
      // scaled by 257 to 0x8080.
      QCOMPARE(colour.a, 0x8080);
    }
  }

  // --container zip stores each picture's pieces in NAME.zip, the same bytes as the files a
  // run without it writes, whichever way they are cut (streamed, in bands, JPEG, WebP).
  void PiecesInAZipAreThePieces_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("grid, streamed") << QStringList{"-g", "3x4"};
    QTest::newRow("tiles padded, overlapping")
        << QStringList{"-t", "20", "--remainder", "pad", "--overlap", "3"};
    QTest::newRow("JPEG") << QStringList{"-t", "25", "--name", "{base}_{row}_{col}.jpg"};
    QTest::newRow("WebP, blank skipped")
        << QStringList{"-g", "2x2", "--skip-blank", "--name", "{n}.webp"};
  }
  void PiecesInAZipAreThePieces() {
    QFETCH(QStringList, arguments);
    QTemporaryDir dir;
    // 61 x 47 divides evenly by none of the rows' grids or tile sizes, so every case has edge
    // pieces.
    QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgba, 8, 61, 47), dir.filePath("in.png")));
    const QString folder = dir.filePath("folder");
    const QString zipped = dir.filePath("zipped");
    // A plain run into a folder gives the reference pieces, and the zip run must store exactly
    // those names and bytes.
    QCOMPARE(Split(arguments + QStringList{"-q", "-o", folder, dir.filePath("in.png")}).exit_code,
             0);
    const Ran ran = Split(arguments + QStringList{"--container", "zip", "--json", "-o", zipped,
                                                  dir.filePath("in.png")});
    QCOMPARE(ran.exit_code, 0);
    // The zip run leaves only in.zip, named after the input.
    QCOMPARE(FilesIn(zipped), QStringList{"in.zip"});
    const QMap<QString, QByteArray> entries = ZipEntries(zipped + "/in.zip");
    QStringList pieces = FilesIn(folder);
    pieces.sort();
    // Both lists are sorted: ZipEntries returns a QMap, whose keys come in order, and the folder
    // listing is sorted just above.
    QCOMPARE(entries.keys(), pieces);
    for (const QString& name : entries.keys()) {
      QFile file(folder + "/" + name);
      QVERIFY(file.open(QIODevice::ReadOnly));
      QVERIFY2(file.readAll() == entries[name], qPrintable(name));
    }
    // The first JSON line is the input's report, and its container field gives the zip's full
    // path.
    const QJsonObject report = QJsonDocument::fromJson(ran.out.split('\n').first()).object();
    QCOMPARE(report.value("container").toString(), zipped + "/in.zip");
  }

  // Each picture's zip is its own: pieces of one name in two zips are fine, two zips of one
  // name are not.
  void ZipsOfOneNameAreRefused() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("a") && QDir(dir.path()).mkpath("b"));
    const Fixture fixture = MakeFixture(PngColourType::kRgb, 8, 12, 9);
    QVERIFY(WriteFixture(fixture, dir.filePath("a/one.png")));
    QVERIFY(WriteFixture(fixture, dir.filePath("b/one.png")));
    QVERIFY(WriteFixture(fixture, dir.filePath("b/two.png")));
    const QString out = dir.filePath("out");
    // With --name {n}.png both pictures' pieces get the same names. This is allowed because each
    // picture gets a zip of its own.
    const Ran apart = Split({"-g", "2x2", "--name", "{n}.png", "--container", "zip", "-q", "-o",
                             out, dir.filePath("a/one.png"), dir.filePath("b/two.png")});
    QCOMPARE(apart.exit_code, 0);
    QCOMPARE(FilesIn(out), (QStringList{"one.zip", "two.zip"}));
    // Two inputs with the base name one would both write one.zip, so the run is refused with exit
    // code 2.
    const Ran same = Split({"-g", "2x2", "--container", "zip", "-o", dir.filePath("out2"),
                            dir.filePath("a/one.png"), dir.filePath("b/one.png")});
    QCOMPARE(same.exit_code, 2);
    QVERIFY2(same.err.contains("would both write"), same.err.constData());
  }

  // A colour a grey picture's pieces cannot hold fails that picture, grid or pyramid, with the
  // reason; nothing is padded approximately.
  void BackgroundAGreyPictureCannotShowIsRefused_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("grid") << QStringList{"-t", "4", "--remainder", "pad"};
    QTest::newRow("pyramid") << QStringList{"--pyramid", "xyz"};
  }
  void BackgroundAGreyPictureCannotShowIsRefused() {
    QFETCH(QStringList, arguments);
    QTemporaryDir dir;
    // A 1-bit grey picture cannot show red. The run exits with 1, names the colour as #ff0000ff
    // and writes nothing.
    QVERIFY(WriteFixture(MakeFixture(PngColourType::kGrey, 1, 10, 7), dir.filePath("in.png")));
    const Ran ran = Split(arguments + QStringList{"--background", "red", "-o", dir.filePath("out"),
                                                  dir.filePath("in.png")});
    QCOMPARE(ran.exit_code, 1);
    QVERIFY2(ran.err.contains("--background #ff0000ff is not a grey"), ran.err.constData());
    // The output folder may exist, but it must hold no files or folders.
    QVERIFY(QDir(dir.filePath("out")).isEmpty(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot));
  }

  // A grid that leaves pixels out says so in the window's words, per input and in the summary,
  // and --json gives them; dropping is the grid's rule, so the run still succeeds.
  void DroppedPixelsAreSaid() {
    QTemporaryDir dir;
    // An 11 x 6 picture in a 2 x 3 grid has three columns of 11 / 3 = 3 pixels, which cover 9 and
    // drop the rightmost 2. Its two rows of 3 cover all 6.
    QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 11, 6), dir.filePath("a.png")));
    QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 11, 6), dir.filePath("b.png")));
    const QStringList arguments{
        "-g", "2x3", "-o", dir.filePath("out"), dir.filePath("a.png"), dir.filePath("b.png")};
    const Ran ran = Split(arguments);
    QCOMPARE(ran.exit_code, 0);
    const QByteArray words =
        "the rightmost 2 pixel columns are not in any piece (--remainder keep|pad|spread keeps "
        "them)";
    QVERIFY2(ran.err.contains("a.png: " + words + "\n"), ran.err.constData());
    // The summary on standard error counts two pictures of six pieces each, 12 in all.
    QVERIFY2(ran.err.contains("2 of 2 pictures split, 12 pieces written; in 2 pictures " + words),
             ran.err.constData());
    // The same run with --json gives two input lines and the summary, and each input line reports
    // what was dropped at the right and at the bottom.
    const QList<QJsonObject> lines = JsonLines(Split(QStringList{"--json"} + arguments).out);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0]["dropped"].toObject(), (QJsonObject{{"right", 2}, {"bottom", 0}}));
    QCOMPARE(lines[2]["dropped"].toInt(), 2);
  }

  // Past 100,000 pieces a picture gets a line before it is cut, in the dry run too; the plan of a
  // picture is printed as it is made, whatever its number of pieces; past ten million it is
  // refused with nothing written.
  void ManyPieces() {
    QTemporaryDir dir;
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QVERIFY(picture.save(dir.filePath("many.png")));
    // A 400 x 300 picture with 1-pixel tiles plans 120000 pieces, past the 100000 warning. The dry
    // run still prints every piece of the plan.
    const Ran planned = Split(
        {"--dry-run", "--json", "-t", "1", "-o", dir.filePath("out"), dir.filePath("many.png")});
    QCOMPARE(planned.exit_code, 0);
    QVERIFY2(planned.err.contains("many.png: 120000 pieces, more than 100000 files for one "
                                  "picture"),
             planned.err.constData());
    const QList<QJsonObject> lines = JsonLines(planned.out);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0]["pieces"].toArray().size(), 120000);
    // The last piece lies in the last column, x = 399.
    QCOMPARE(lines[0]["pieces"].toArray().last().toObject()["x"].toInt(), 399);

    // A 4000 x 2600 picture cut into 1-pixel pieces gives 10400000 pieces, past the limit of
    // 10000000. The picture is refused with exit code 1 and nothing is written.
    QImage large(4000, 2600, QImage::Format_Grayscale8);
    large.fill(0);
    QVERIFY(large.save(dir.filePath("large.png")));
    const Ran refused = Split({"-t", "1", "-o", dir.filePath("out"), dir.filePath("large.png")});
    QCOMPARE(refused.exit_code, 1);
    QVERIFY2(refused.err.contains("large.png: the plan makes 10400000 pieces, more than the "
                                  "10000000 a picture may have"),
             refused.err.constData());
    QVERIFY(FilesIn(dir.filePath("out")).isEmpty());
  }

  // Two inputs whose names differ only in bytes that are not UTF-8 would write the same piece
  // file: refused before anything is written.
  void NamesCollidingOnTheBytesWritten() {
    QTemporaryDir dir;
    const QByteArray folder = QFile::encodeName(dir.path());
    QByteArray list;
    // Each picture is written as x.png and then given its raw byte name through ::rename, so the
    // name never passes through a QString.
    for (const char* name : {"/p\xff.png", "/p\xfe.png"}) {
      QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 4, 4), dir.filePath("x.png")));
      QVERIFY(::rename(QFile::encodeName(dir.filePath("x.png")).constData(),
                       (folder + name).constData()) == 0);
      // The names go into a list file, one per line, which the splitter reads through the @
      // argument, bytes included.
      list += folder + name + "\n";
    }
    QFile list_file(dir.filePath("list.txt"));
    QVERIFY(list_file.open(QIODevice::WriteOnly));
    list_file.write(list);
    list_file.close();
    const Ran ran = Split({"-g", "1x2", "-o", dir.filePath("out"), "@" + dir.filePath("list.txt")});
    // The collision is found before any writing, so the run exits with 2 and says that nothing was
    // written.
    QCOMPARE(ran.exit_code, 2);
    QVERIFY2(ran.err.contains("would both write") && ran.err.contains("nothing was written"),
             ran.err.constData());
    QVERIFY(FilesIn(dir.filePath("out")).isEmpty());
  }

  // A folder gives its pictures, by content; hidden files and folders are left out.
  void FolderInput() {
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("tree/sub");
    QDir(dir.path()).mkpath("tree/.hidden");
    // b.png and sub/a.dat hold pictures, while .h.png and the .hidden folder are hidden.
    // notes.png, written below, has a picture's extension but holds text.
    for (const char* name : {"tree/b.png", "tree/sub/a.dat", "tree/.h.png", "tree/.hidden/c.png"}) {
      QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 4, 4), dir.filePath(name)));
    }
    QFile text(dir.filePath("tree/notes.png"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("not a picture");
    text.close();
    const Ran ran =
        Split({"-q", "--json", "-g", "1x1", "-o", dir.filePath("out"), dir.filePath("tree")});
    QCOMPARE(ran.exit_code, 0);
    // Only a and b give pieces: a.dat is split by its content despite its extension, and notes.png
    // is passed over without failing the run.
    QCOMPARE(FilesIn(dir.filePath("out")), (QStringList{"a_0001.png", "b_0001.png"}));
  }
};

KESTROVA_TEST_MAIN(TestSplitCli)
#include "test_split_cli.moc"
