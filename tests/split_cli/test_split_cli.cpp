#include "exact_pictures.h"
#include "picture_reader.h"
#include "picture_to_jpeg.h"
#include "png_writer.h"
#include "run_program.h"
#include "split_picture.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>
#include <vector>

using namespace kestrova;
using namespace kestrova::testing;

namespace {

Ran Split(const QStringList& arguments) {
  return RunProgram(Program("kestrova-split"), arguments);
}

QStringList FilesIn(const QString& folder) {
  return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

}  // namespace

class TestSplitCli : public QObject {
  Q_OBJECT

 private slots:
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
    const Fixture fixture = MakeFixture(static_cast<PngColourType>(type), depth, 37, 23);
    const QString input = dir.filePath("in.png");
    QVERIFY(WriteFixture(fixture, input));
    const Ran split =
        Split({"--tile", "10x8", "--overlap", "2", "--remainder", remainder, "--compression",
               compression, "--json", "-o", dir.filePath("out"), input});
    QVERIFY2(split.exit_code == 0, split.err.constData());
    const QList<QJsonObject> lines = JsonLines(split.out);
    QCOMPARE(lines.size(), 2);
    const QJsonArray pieces = lines[0]["pieces"].toArray();
    QCOMPARE(pieces.size(), remainder == "spread" ? 4 * 3 : 4 * 3);
    for (const QJsonValue& value : pieces) {
      const QJsonObject piece = value.toObject();
      QVERIFY2(PieceMatches(fixture, piece["file"].toString(), piece["x"].toInt(),
                            piece["y"].toInt(), piece["width"].toInt(), piece["height"].toInt()),
               qPrintable(piece["file"].toString()));
    }

    QFile manifest(dir.filePath("manifest.json"));
    QVERIFY(manifest.open(QIODevice::WriteOnly));
    manifest.write(split.out);
    manifest.close();
    const QString joined = dir.filePath("joined.png");
    const Ran join =
        RunProgram(Program("kestrova-join"), {"-o", joined, "--manifest", manifest.fileName()});
    QVERIFY2(join.exit_code == 0, join.err.constData());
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
    QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 8, 8), dir.filePath("a.png")));
    QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 8, 8), dir.filePath("c.png")));
    const QString broken = qEnvironmentVariable("KESTROVA_TEST_DATA") + "/bad/truncated-idat.png";
    const Ran ran = Split({"--json", "-g", "2x2", "-o", dir.filePath("out"), dir.filePath("a.png"),
                           broken, dir.filePath("missing.png"), dir.filePath("c.png")});
    QCOMPARE(ran.exit_code, 1);
    const QList<QJsonObject> lines = JsonLines(ran.out);
    QCOMPARE(lines.size(), 5);
    const QStringList statuses{"ok", "failed", "failed", "ok"};
    for (int i = 0; i < 4; ++i) {
      QCOMPARE(lines[i]["status"].toString(), statuses[i]);
      QCOMPARE(lines[i]["reason"].toString().isEmpty(), statuses[i] == "ok");
      QVERIFY(lines[i]["pieces"].isArray());
    }
    QCOMPARE(lines[0]["input"].toString(), dir.filePath("a.png"));
    QCOMPARE(lines[0]["pieces"].toArray().size(), 4);
    const QJsonObject first_piece = lines[0]["pieces"].toArray()[0].toObject();
    for (const char* key : {"file", "x", "y", "width", "height"}) {
      QVERIFY2(first_piece.contains(key), key);
    }
    QVERIFY(lines[2]["reason"].toString().contains("No such file"));
    const QJsonObject summary = lines[4];
    QCOMPARE(summary["summary"].toBool(), true);
    QCOMPARE(summary["inputs"].toInt(), 4);
    QCOMPARE(summary["split"].toInt(), 2);
    QCOMPARE(summary["failed"].toInt(), 2);
    QCOMPARE(summary["pieces"].toInt(), 8);
  }

  void CrashLosesOnlyItsInput() {
    QTemporaryDir dir;
    for (const char* name : {"a.png", "boom.png", "c.png"}) {
      QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 8, 8), dir.filePath(name)));
    }
    QProcessEnvironment crash;
    crash.insert("KESTROVA_TEST_CRASH_ON", "boom.png");
    const Ran ran =
        RunProgram(KESTROVA_CRASHTEST_PROGRAM,
                   {"--json", "-j", "2", "-g", "1x2", "-o", dir.filePath("out"),
                    dir.filePath("a.png"), dir.filePath("boom.png"), dir.filePath("c.png")},
                   crash);
    QCOMPARE(ran.exit_code, 1);
    const QList<QJsonObject> lines = JsonLines(ran.out);
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0]["status"].toString(), "ok");
    QCOMPARE(lines[1]["status"].toString(), "failed");
    // The crash is a segmentation fault; under AddressSanitizer it ends as an abort.
    QVERIFY2(lines[1]["reason"].toString().contains("crashed while reading the picture (signal"),
             qPrintable(lines[1]["reason"].toString()));
    QCOMPARE(lines[2]["status"].toString(), "ok");
    QCOMPARE(FilesIn(dir.filePath("out")),
             (QStringList{"a_0001.png", "a_0002.png", "c_0001.png", "c_0002.png"}));
  }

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
    QTest::newRow("name collision") << QStringList{"-g", "2x2", "a/p.png", "b/p.png"};
    QTest::newRow("template without a piece field")
        << QStringList{"-g", "2x2", "--name", "{base}.png", "a/p.png"};
  }

  void UsageErrorsWriteNothing() {
    QFETCH(QStringList, arguments);
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("a");
    QDir(dir.path()).mkpath("b");
    for (const char* name : {"in.png", "a/p.png", "b/p.png"}) {
      QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 8, 8), dir.filePath(name)));
    }
    for (QString& argument : arguments) {
      if (argument.endsWith(".png") && !argument.contains('{')) {
        argument = dir.filePath(argument);
      }
    }
    const Ran ran = Split(QStringList{"-o", dir.filePath("out")} + arguments);
    QCOMPARE(ran.exit_code, 2);
    QVERIFY(!ran.err.isEmpty());
    QVERIFY(FilesIn(dir.filePath("out")).isEmpty());
  }

  // --via-jpeg writes what the window writes, under the window's names: a.b.png gives a_0001.png.
  // Its run folder goes away with the run.
  void ViaJpegEqualsTheWindowsPieces() {
    QTemporaryDir dir;
    const QString input = dir.filePath("a.b.png");
    QVERIFY(QFile::copy(qEnvironmentVariable("KESTROVA_TEST_DATA") + "/unusual/palette-trns.png",
                        input));
    QDir(dir.path()).mkpath("window");
    const SplitResult window = SplitPicture(input, 2, 3, dir.filePath("window"));
    QVERIFY2(window.Complete(), qPrintable(window.failure.Reason()));
    const Ran ran = Split({"-q", "--via-jpeg", "-g", "2x3", "-o", dir.filePath("cli"), input});
    QVERIFY2(ran.exit_code == 0, ran.err.constData());
    QCOMPARE(FilesIn(dir.filePath("window")),
             (QStringList{"a_0001.png", "a_0002.png", "a_0003.png", "a_0004.png", "a_0005.png",
                          "a_0006.png"}));
    QCOMPARE(FilesIn(dir.filePath("cli")), FilesIn(dir.filePath("window")));
    QCOMPARE(QDir(qEnvironmentVariable("TEMP"))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    for (const QString& name : FilesIn(dir.filePath("window"))) {
      QFile window(dir.filePath("window/" + name));
      QFile cli(dir.filePath("cli/" + name));
      QVERIFY(window.open(QIODevice::ReadOnly) && cli.open(QIODevice::ReadOnly));
      QVERIFY2(window.readAll() == cli.readAll(), qPrintable(name));
    }
  }

  void SkipBlankPieces() {
    QTemporaryDir dir;
    Fixture fixture = MakeFixture(PngColourType::kRgba, 8, 20, 10);
    // The right half fully transparent (colours differ), the bottom left one grey within 3.
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 20; ++x) {
        std::uint8_t* pixel = fixture.pixels.data() + (y * 20 + x) * 4;
        if (x >= 10) {
          pixel[3] = 0;
        } else if (y >= 5) {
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
    QCOMPARE(report["pieces"].toArray().size(), 1);
    QCOMPARE(report["skipped"].toArray().size(), 3);
    QCOMPARE(FilesIn(dir.filePath("out")), QStringList{"in_0001.png"});
  }

  void DryRunWritesNothing() {
    QTemporaryDir dir;
    QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 10, 7), dir.filePath("in.png")));
    const Ran ran = Split({"--dry-run", "-t", "4x4", "--remainder", "pad", "-o",
                           dir.filePath("out"), dir.filePath("in.png")});
    QCOMPARE(ran.exit_code, 0);
    QVERIFY(!QDir(dir.filePath("out")).exists());
    QVERIFY2(ran.out.contains("in_0006.png  x 8 y 4  2 x 3  padded to 4 x 4"), ran.out.constData());
    QVERIFY(ran.out.contains("padded: 2 columns at the right, 1 rows at the bottom"));
  }

  // A folder gives its pictures, by content; hidden files and folders are left out.
  void FolderInput() {
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("tree/sub");
    QDir(dir.path()).mkpath("tree/.hidden");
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
    QCOMPARE(FilesIn(dir.filePath("out")), (QStringList{"a_0001.png", "b_0001.png"}));
  }
};

KESTROVA_TEST_MAIN(TestSplitCli)
#include "test_split_cli.moc"
