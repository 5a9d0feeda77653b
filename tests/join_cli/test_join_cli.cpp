/*
 * Runs the kestrova-split and kestrova-join programs end to end on fixture pictures in temporary
 * folders. Each test splits a picture with chosen options, then joins either the piece files or
 * the JSON lines the split printed, used as a manifest. It then checks one of two outcomes: the
 * joined file reproduces the fixture, or the join exits with code 1, gives a reason and writes no
 * output. Some tests first edit an honest manifest line, or forge PNG pieces carrying a chosen
 * record chunk, so that each refusal can be reached. The data-driven slots read their rows by
 * column name from the matching _data slot.
 */
#include "exact_pictures.h"
#include "piece_record.h"
#include "run_program.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>

using namespace kestrova;
using namespace kestrova::testing;

namespace {

// The tests pass relative names such as in.png and out together with dir.path() here, so those
// names are taken from that folder; an empty folder leaves them to the test's own working folder.
Ran Split(const QStringList& arguments, const QString& working_folder = {}) {
  return RunProgram(Program("kestrova-split"), arguments, {}, {}, working_folder);
}

Ran Join(const QStringList& arguments, const QString& working_folder = {}) {
  return RunProgram(Program("kestrova-join"), arguments, {}, {}, working_folder);
}

// The pieces in a folder, hidden entries left out, by name.
QStringList PiecesIn(const QString& folder) {
  QStringList pieces;
  // QDir::Files without QDir::Hidden leaves hidden entries out, and QDir::Name gives a stable
  // order, which MixedPicturesRefused relies on when it swaps out the last piece.
  for (const QString& name : QDir(folder).entryList(QDir::Files, QDir::Name)) {
    pieces << folder + u'/' + name;
  }
  return pieces;
}

bool WriteText(const QString& path, const QByteArray& text) {
  QFile file(path);
  // WriteOnly truncates an existing file; the result is false both when opening fails and when
  // fewer bytes than the text's size are written.
  return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

QByteArray ReadBytes(const QString& path) {
  QFile file(path);
  // A file that cannot be opened reads as empty, so comparing it against expected bytes fails
  // rather than aborting the test.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The fixture with a blank top left corner (white, or the palette's transparent entry), which a
// 10 x 8 tile with an overlap of 2 lies in.
Fixture WithBlankCorner(PngColourType type, int depth) {
  // 37 × 23 does not divide into 10 × 8 tiles, so the remainder modes in RoundTrip each have
  // leftover pixels to handle.
  Fixture fixture = MakeFixture(type, depth, 37, 23);
  const std::size_t pixel_bytes = static_cast<std::size_t>(fixture.layout.BytesPerPixel());
  // For 8-bit and 16-bit samples every byte becomes 255, so a 16-bit sample reads 65535 and every
  // channel, alpha included, is at its maximum.
  const std::uint8_t sample = type == PngColourType::kPalette ? 0
                              : depth >= 8                    ? 255
                                                              : (1 << depth) - 1;
  // Blanks the top 12 rows over the leftmost 14 pixels, enough that exactly one tile is blank,
  // which RoundTrip checks through the split's skipped list.
  for (int y = 0; y < 12; ++y) {
    // Rows are addressed through RowBytes so each memset starts at the row's first byte and covers
    // 14 pixels' worth of bytes.
    std::memset(fixture.pixels.data() + y * fixture.RowBytes(), sample, 14 * pixel_bytes);
  }
  return fixture;
}

// Refused with the reason, and nothing written.
void VerifyRefused(const Ran& ran, const QString& reason, const QString& output) {
  // Exit code 1 is what every refusal in these tests is expected to give; on failure the join's
  // error output becomes the test message.
  QCOMPARE(ran.exit_code, 1);
  QVERIFY2(ran.err.contains(reason.toUtf8()), ran.err.constData());
  QVERIFY2(ran.err.contains("nothing was written"), ran.err.constData());
  // The output must not exist afterwards, since the temporary folder started without it and a
  // refused join is to write nothing.
  QVERIFY(!QFileInfo::exists(output));
}

// A PNG piece of `fixture`'s pixels in `place`, recording what `record` says.
bool WriteForgedPiece(const Fixture& fixture, const PixelRect& place,
                      const std::optional<QByteArray>& record, const QString& path) {
  // Starts from the fixture's own extra chunks so the forged piece carries the same ancillaries as
  // an honest one, then appends the record chunk under the kPieceRecordChunk type; with no record,
  // no chunk is added.
  PngExtras extras = fixture.extras;
  if (record) {
    PngChunk chunk;
    std::memcpy(chunk.type, kPieceRecordChunk, sizeof chunk.type);
    chunk.data = *record;
    extras.chunks.push_back(chunk);
  }
  const std::size_t pixel_bytes = static_cast<std::size_t>(fixture.layout.BytesPerPixel());
  // A view into the fixture's buffer at the place's corner, keeping the full picture's row stride
  // so only the place's rectangle is encoded. For example, for RGB 8-bit at x = 10 the view starts
  // 30 bytes into the row.
  const PngPixels pixels{
      fixture.pixels.data() + place.y * fixture.RowBytes() + place.x * pixel_bytes,
      place.width,
      place.height,
      static_cast<std::ptrdiff_t>(fixture.RowBytes()),
      fixture.layout.colour_type,
      fixture.layout.bit_depth};
  // Only the ok flag of the write result is passed back.
  return WritePngFile(pixels, path, DefaultPngCompression(), extras).ok;
}

// How a forged piece differs from an honest one.
enum class Forgery {
  kPlaceOutside,
  kPlaceWithoutPixels,
  kPictureTooLarge,
  kPixelsNotAsRecorded,
  kSamePlaceTwice,
  kOtherPicture,
  // kDamagedRecord cuts the record's bytes short, and kNoRecord writes the piece with no record
  // chunk at all; ForgedPiecesRefused applies both after building the record.
  kDamagedRecord,
  kNoRecord,
};

}  // namespace

// Qt Test runs each private slot as a test; a slot named X_data fills the rows that X then runs
// once each.
class TestJoinCli : public QObject {
  Q_OBJECT

 private slots:
  // Split, then join with or without the manifest: the picture comes back exactly, padding
  // cropped, overlaps laid over each other; places skipped as blank come back from the
  // manifest's colour, and without it only as --background asks.
  void RoundTrip_data() {
    // Types are stored as int, and QFETCH must ask for the same name and type as each column added
    // here.
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("depth");
    QTest::addColumn<QString>("blank_colour");
    QTest::addColumn<QString>("remainder");
    QTest::addColumn<int>("overlap");
    QTest::addColumn<bool>("skip_blank");
    QTest::addColumn<bool>("manifest");
    // Covers wide samples, sub-byte greys and palettes; blank_colour names the colour
    // WithBlankCorner gave the corner in each kind, so --background can restore it exactly.
    const struct {
      const char* name;
      PngColourType type;
      int depth;
      const char* blank_colour;
    } kinds[] = {{"RGBA", PngColourType::kRgba, 8, "white"},
                 {"RGB 16-bit", PngColourType::kRgb, 16, "#ffffff"},
                 {"grey 2-bit", PngColourType::kGrey, 2, "white"},
                 {"palette 4-bit", PngColourType::kPalette, 4, "transparent"}};
    // Every combination becomes a row: 4 kinds × 3 remainder modes × 2 overlaps × 2 × 2 = 96 rows.
    for (const auto& kind : kinds) {
      for (const char* remainder : {"keep", "pad", "spread"}) {
        for (int overlap : {0, 2}) {
          for (bool skip_blank : {false, true}) {
            for (bool manifest : {false, true}) {
              QTest::addRow("%s, %s, overlap %d%s%s", kind.name, remainder, overlap,
                            skip_blank ? ", skip-blank" : "", manifest ? ", manifest" : "")
                  << static_cast<int>(kind.type) << kind.depth << kind.blank_colour << remainder
                  << overlap << skip_blank << manifest;
            }
          }
        }
      }
    }
  }

  void RoundTrip() {
    QFETCH(int, type);
    QFETCH(int, depth);
    QFETCH(QString, blank_colour);
    QFETCH(QString, remainder);
    QFETCH(int, overlap);
    QFETCH(bool, skip_blank);
    QFETCH(bool, manifest);
    QTemporaryDir dir;
    const Fixture fixture = WithBlankCorner(static_cast<PngColourType>(type), depth);
    QVERIFY(WriteFixture(fixture, dir.filePath("in.png")));
    // With 10 × 8 tiles over 37 × 23 there are 7 columns and 7 rows left over, so keep, pad and
    // spread each give different pieces.
    QStringList arguments{"--tile",      "10x8",    "--overlap", QString::number(overlap),
                          "--remainder", remainder, "--json",    "-o",
                          "out",         "in.png"};
    if (skip_blank) {
      arguments << "--skip-blank";
    }
    const Ran split = Split(arguments, dir.path());
    QVERIFY2(split.exit_code == 0, split.err.constData());
    // The first JSON line the split printed lists the skipped places; only --skip-blank skips
    // anything, and then only the blank corner tile.
    QCOMPARE(JsonLines(split.out).front()["skipped"].toArray().size(), skip_blank ? 1 : 0);
    const QString joined = dir.filePath("joined.png");
    if (manifest) {
      // Run from elsewhere: the manifest's relative piece names are taken from its folder.
      QVERIFY(WriteText(dir.filePath("manifest.json"), split.out));
      // No working folder is given, so the join runs elsewhere and must find the pieces relative
      // to the manifest's folder.
      const Ran join = Join({"-o", joined, "--manifest", dir.filePath("manifest.json")});
      QVERIFY2(join.exit_code == 0, join.err.constData());
      QVERIFY(IsFixture(fixture, joined));
      return;
    }
    // Without a manifest the join has only what each piece records of itself.
    const QStringList pieces = PiecesIn(dir.filePath("out"));
    const Ran join = Join(QStringList{"-o", joined} + pieces);
    if (!skip_blank) {
      QVERIFY2(join.exit_code == 0, join.err.constData());
      QVERIFY(IsFixture(fixture, joined));
      return;
    }
    // The skipped corner leaves one place empty, and without a manifest the join has no colour for
    // it, so it refuses and says that blank pieces were skipped.
    VerifyRefused(join, "1 place has no piece", joined);
    QVERIFY2(join.err.contains("blank pieces were skipped"), join.err.constData());
    // Filling the place with the corner's own colour must give back the fixture exactly.
    const Ran filled = Join(QStringList{"-o", joined, "--background", blank_colour} + pieces);
    QVERIFY2(filled.exit_code == 0, filled.err.constData());
    QVERIFY(IsFixture(fixture, joined));
  }

  // A grid drops the pixels at the right and bottom by default: the join says so, not that blank
  // pieces were skipped, and fills them only as asked.
  void PixelsTheGridLeftOutAreNamed() {
    QTemporaryDir dir;
    // -g 2x3 over 37 × 23 gives 3 columns of 12 and 2 rows of 11, leaving 37 − 36 = 1 column and
    // 23 − 22 = 1 row outside every piece, which the message below names.
    QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 37, 23), dir.filePath("in.png")));
    const Ran split = Split({"--grid", "2x3", "-o", "out", "in.png"}, dir.path());
    QVERIFY2(split.exit_code == 0, split.err.constData());
    const QString joined = dir.filePath("joined.png");
    const QStringList pieces = PiecesIn(dir.filePath("out"));
    const Ran join = Join(QStringList{"-o", joined} + pieces);
    VerifyRefused(join,
                  "the rightmost 1 pixel column and the bottom 1 pixel row are not in any piece",
                  joined);
    QVERIFY2(join.err.contains("--remainder keep, pad or spread"), join.err.constData());
    // These pixels were left out by the grid, not skipped as blank, so the message must not
    // suggest that blank pieces were skipped.
    QVERIFY(!join.err.contains("blank"));
    const Ran filled = Join(QStringList{"-o", joined, "--background", "red"} + pieces);
    QVERIFY2(filled.exit_code == 0, filled.err.constData());
  }

  // JPEG and WebP are encoded from the whole picture: every band of pieces lands in its place.
  void LossyOutput_data() {
    QTest::addColumn<QString>("output");
    QTest::newRow("JPEG") << "joined.jpg";
    QTest::newRow("WebP") << "joined.webp";
  }

  void LossyOutput() {
    QFETCH(QString, output);
    QTemporaryDir dir;
    // Flat 8 x 8 blocks, which the encoders keep within a few levels.
    Fixture fixture = MakeFixture(PngColourType::kRgb, 8, 64, 48);
    for (int y = 0; y < fixture.height; ++y) {
      for (int x = 0; x < fixture.width; ++x) {
        // Each 8 × 8 cell gets a colour from its block number. For example, the cell at x 8–15, y
        // 0–7 has block 7, giving 371 % 256 = 115, 679 % 256 = 167 and 1057 % 256 = 33.
        const int block = (x / 8) * 7 + (y / 8) * 13;
        const std::uint8_t colour[3] = {static_cast<std::uint8_t>(block * 53 % 256),
                                        static_cast<std::uint8_t>(block * 97 % 256),
                                        static_cast<std::uint8_t>(block * 151 % 256)};
        std::memcpy(fixture.pixels.data() + y * fixture.RowBytes() + x * 3, colour, 3);
      }
    }
    QVERIFY(WriteFixture(fixture, dir.filePath("in.png")));
    QCOMPARE(Split({"-q", "-t", "16x8", "-o", "out", "in.png"}, dir.path()).exit_code, 0);
    // Quality 100 keeps the encoders' error well below the threshold checked at the end.
    const Ran join = Join(QStringList{"-o", dir.filePath(output), "--quality", "100"} +
                          PiecesIn(dir.filePath("out")));
    QVERIFY2(join.exit_code == 0, join.err.constData());
    PictureInfo info;
    std::vector<std::uint8_t> pixels;
    QVERIFY(ReadPicture(dir.filePath(output), info, pixels));
    QCOMPARE(info.width, fixture.width);
    QCOMPARE(info.height, fixture.height);
    // The decoded picture may carry more channels than the fixture's three, so pixels are stepped
    // by its own pixel size and only the first three channels are compared.
    const std::size_t pixel_bytes = static_cast<std::size_t>(info.layout.BytesPerPixel());
    // A misplaced band differs by about 80 levels on average; WebP at its best by about 8.
    double difference = 0;
    for (int y = 0; y < fixture.height; ++y) {
      for (int x = 0; x < fixture.width; ++x) {
        for (int c = 0; c < 3; ++c) {
          // The decoded buffer is indexed as rows of exactly width × pixel_bytes bytes.
          const int joined =
              pixels[(static_cast<std::size_t>(y) * info.width + x) * pixel_bytes + c];
          difference += std::abs(joined - fixture.pixels[y * fixture.RowBytes() + x * 3 + c]);
        }
      }
    }
    // Turns the summed error into the mean absolute difference per channel.
    difference /= 3.0 * fixture.width * fixture.height;
    // A threshold of 16 lies between the expected lossy error and the error a misplaced band would
    // give.
    QVERIFY2(difference < 16, qPrintable(QString::number(difference)));
  }

  // A grid that drops pixels leaves places no piece holds: the join says where, and fills them
  // only when asked.
  void DroppedPixelsAreNamed() {
    QTemporaryDir dir;
    // 31 × 20 with -g 2x3 gives 3 columns of 10 and 2 rows of 10, so column 30 is dropped: a 1 ×
    // 20 place at 30, 0.
    const Fixture fixture = MakeFixture(PngColourType::kRgb, 8, 31, 20);
    QVERIFY(WriteFixture(fixture, dir.filePath("in.png")));
    // Absolute paths with no working folder show the split does not depend on where it runs.
    QCOMPARE(
        Split({"-q", "-g", "2x3", "-o", dir.filePath("out"), dir.filePath("in.png")}).exit_code, 0);
    const QString joined = dir.filePath("joined.png");
    VerifyRefused(Join(QStringList{"-o", joined} + PiecesIn(dir.filePath("out"))),
                  "1 place has no piece: 1 × 20 pixels at 30, 0", joined);
    QCOMPARE(
        Join(QStringList{"-o", joined, "--background", "black"} + PiecesIn(dir.filePath("out")))
            .exit_code,
        0);
    // Only the 30 × 20 region the pieces hold is compared; the filled column is black, not the
    // fixture's pixels.
    QVERIFY(PieceMatches(fixture, joined, 0, 0, 30, 20));
  }

  // Pieces of two pictures are refused before anything is written, naming a piece of each.
  void MixedPicturesRefused_data() {
    QTest::addColumn<QString>("other");
    // Both rows use seed 2, so the other picture's pixels differ from a/in.png even when the file
    // name is the same.
    QTest::newRow("another picture") << "b/other.png";
    QTest::newRow("the same name, other pixels") << "b/in.png";
  }

  void MixedPicturesRefused() {
    QFETCH(QString, other);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("a") && QDir(dir.path()).mkpath("b"));
    QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 20, 16, 1), dir.filePath("a/in.png")));
    QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 20, 16, 2), dir.filePath(other)));
    for (const QString& input : {QString("a/in.png"), other}) {
      // Each picture's pieces go to a folder named after the input plus .out.
      QCOMPARE(Split({"-q", "-g", "2x2", "-o", dir.filePath(input + ".out"), dir.filePath(input)})
                   .exit_code,
               0);
    }
    QStringList pieces = PiecesIn(dir.filePath("a/in.png.out"));
    // The stranger sits in the same grid position as the piece it replaces, so only its picture
    // gives it away; the error must name the first piece and the stranger.
    const QString stranger = PiecesIn(dir.filePath(other + ".out")).last();
    pieces.last() = stranger;
    const QString joined = dir.filePath("joined.png");
    const Ran join = Join(QStringList{"-o", joined} + pieces);
    VerifyRefused(join, "pieces of different pictures", joined);
    QVERIFY2(join.err.contains(pieces.first().toUtf8()) && join.err.contains(stranger.toUtf8()),
             join.err.constData());
  }

  // Each line of a manifest is untrusted: a forged one is refused with its reason, and nothing is
  // written. "$0" stands for the first piece's file, "$fifo" for a named pipe.
  void ForgedManifestRefused_data() {
    // Rows with a piece index edit that entry of the pieces array; -1 edits the line's own fields.
    QTest::addColumn<int>("piece");  // -1: the input's own fields
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("reason");
    QTest::newRow("negative width") << 1 << R"({"width": -1})"
                                    << "its place has no pixels";
    QTest::newRow("no height") << 1 << R"({"height": 0})"
                               << "its place has no pixels";
    QTest::newRow("x far outside") << 1 << R"({"x": 3e9})"
                                   << "x is 3000000000, beyond any picture";
    QTest::newRow("x not whole") << 1 << R"({"x": 1.5})"
                                 << "x is not a whole number";
    QTest::newRow("y missing") << 1 << R"({"y": null})"
                               << "y is not a whole number";
    // Piece 1 is 10 wide, so x 35 makes it reach 45, past the 37-pixel width.
    QTest::newRow("place outside") << 1 << R"({"x": 35})"
                                   << "lies outside the picture of 37 × 23";
    QTest::newRow("picture too large") << -1 << R"({"width": 100000})"
                                       << "pixels on a side";
    QTest::newRow("picture of no pixels") << -1 << R"({"height": 0})"
                                          << "its picture would have no pixels (37 × 0 pixels)";
    QTest::newRow("same place twice") << 1 << R"({"file": "$0", "x": 0, "y": 0})"
                                      << "both claim the 10 × 8 pixels at 0, 0";
    QTest::newRow("padded size forged") << 1 << R"({"padded_width": 50})"
                                        << "its record says 50 × 8 pixels";
    // Piece 1 records that it lies at 10, 0, so a manifest placing it at 20 contradicts its own
    // record.
    QTest::newRow("place of another piece") << 1 << R"({"x": 20})"
                                            << "the piece records 10 × 8 pixels at 10, 0";
    QTest::newRow("another picture's fingerprint") << -1 << R"({"fingerprint": "0123456789abcdef"})"
                                                   << "fingerprint 0123456789abcdef";
    QTest::newRow("piece is a named pipe") << 1 << R"({"file": "$fifo"})"
                                           << "not a regular file";
    QTest::newRow("piece is a device") << 1 << R"({"file": "/dev/zero"})"
                                       << "not a regular file";
    QTest::newRow("piece is a folder") << 1 << R"({"file": "/"})"
                                       << "not a regular file";
    QTest::newRow("piece deleted") << 1 << R"({"file": "gone.png"})"
                                   << "/gone.png); give --background COLOUR to fill its place";
    QTest::newRow("not split whole") << -1 << R"({"status": "failed", "reason": "cut short"})"
                                     << "in.png was not split whole (cut short)";
    QTest::newRow("not JSON") << -1 << "garbage"
                              << "line 3 is not a JSON object";
  }

  void ForgedManifestRefused() {
    QFETCH(int, piece);
    QFETCH(QString, edit);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 37, 23), dir.filePath("in.png")));
    const Ran split = Split({"-t", "10x8", "--json", "-o", "out", "in.png"}, dir.path());
    QVERIFY2(split.exit_code == 0, split.err.constData());
    // A named pipe for the $fifo row, made before the manifest is built so the path exists when
    // the join checks it.
    QVERIFY(::mkfifo(dir.filePath("fifo").toLocal8Bit().constData(), 0600) == 0);
    QJsonObject line = JsonLines(split.out).front();
    QJsonArray pieces = line["pieces"].toArray();
    QByteArray manifest;
    if (edit == "garbage") {
      manifest = split.out + "garbage\n";
    } else {
      QString text = edit;
      // $0 becomes piece 0's file as the split recorded it, so piece 1 then claims piece 0's file
      // and place.
      text.replace("$0", pieces[0].toObject()["file"].toString());
      text.replace("$fifo", dir.filePath("fifo"));
      // toObject hands back a copy, so the edited object is written back into the line or the
      // pieces array below.
      QJsonObject changed = piece < 0 ? line : pieces[piece].toObject();
      const QJsonObject changes = QJsonDocument::fromJson(text.toUtf8()).object();
      // A row whose edit text fails to parse would give no changes and an honest manifest; this
      // stops such a row from passing unnoticed.
      QVERIFY(!changes.isEmpty());
      for (auto change = changes.begin(); change != changes.end(); ++change) {
        // Each key in the edit replaces or adds that field; a null value, as in the y missing row,
        // replaces the number with null.
        changed[change.key()] = change.value();
      }
      if (piece < 0) {
        line = changed;
      } else {
        pieces[piece] = changed;
        line["pieces"] = pieces;
      }
      // Compact output keeps the edited line as a single JSON line ending in a newline.
      manifest = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    }
    QVERIFY(WriteText(dir.filePath("manifest.json"), manifest));
    const QString joined = dir.filePath("joined.png");
    VerifyRefused(Join({"-o", joined, "--manifest", dir.filePath("manifest.json")}), reason,
                  joined);
  }

  // What a piece records of itself is untrusted too.
  void ForgedPiecesRefused_data() {
    QTest::addColumn<int>("forgery");
    QTest::addColumn<QString>("reason");
    QTest::newRow("place outside")
        << static_cast<int>(Forgery::kPlaceOutside) << "lies outside the picture of 20 × 10";
    QTest::newRow("place without pixels")
        << static_cast<int>(Forgery::kPlaceWithoutPixels) << "its place has no pixels";
    QTest::newRow("picture too large")
        << static_cast<int>(Forgery::kPictureTooLarge) << "pixels on a side";
    QTest::newRow("pixels not as recorded")
        << static_cast<int>(Forgery::kPixelsNotAsRecorded)
        << "the piece is 10 × 10 pixels, its record says 12 × 10 pixels";
    QTest::newRow("same place twice")
        << static_cast<int>(Forgery::kSamePlaceTwice) << "both claim the 10 × 10 pixels at 0, 0";
    QTest::newRow("other picture")
        << static_cast<int>(Forgery::kOtherPicture) << "pieces of different pictures";
    QTest::newRow("damaged record")
        << static_cast<int>(Forgery::kDamagedRecord) << "its record of its picture is damaged";
    QTest::newRow("no record") << static_cast<int>(Forgery::kNoRecord)
                               << "does not record which picture it came from";
  }

  void ForgedPiecesRefused() {
    QFETCH(int, forgery);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    // Two 10 × 10 pieces side by side at x 0 and 10 cover the 20 × 10 picture exactly.
    const Fixture fixture = MakeFixture(PngColourType::kRgb, 8, 20, 10);
    QStringList pieces;
    for (int i = 0; i < 2; ++i) {
      const PixelRect place{10 * i, 0, 10, 10};
      PieceRecord record{"p.png", "00000000000000ab", 20, 10, place, 10, 10, false};
      // The second piece is the forged one, or both where the forgery concerns the picture.
      if (i == 1 || forgery == static_cast<int>(Forgery::kPictureTooLarge)) {
        switch (static_cast<Forgery>(forgery)) {
          case Forgery::kPlaceOutside:
            // A 10-wide place at x 15 reaches 25, past the 20-pixel width.
            record.place.x = 15;
            break;
          case Forgery::kPlaceWithoutPixels:
            record.place.width = 0;
            break;
          case Forgery::kPictureTooLarge:
            record.picture_width = 100000;
            break;
          case Forgery::kPixelsNotAsRecorded:
            record.piece_width = 12;
            break;
          case Forgery::kSamePlaceTwice:
            record.place.x = 0;
            break;
          case Forgery::kOtherPicture:
            record.fingerprint = "00000000000000cd";
            break;
          case Forgery::kDamagedRecord:
          case Forgery::kNoRecord:
            break;
        }
      }
      // The record is serialised first, so damage and removal below act on the chunk's bytes
      // rather than its fields.
      std::optional<QByteArray> data = PieceRecordChunk(record).data;
      if (i == 1 && forgery == static_cast<int>(Forgery::kDamagedRecord)) {
        data->chop(20);
      }
      if (i == 1 && forgery == static_cast<int>(Forgery::kNoRecord)) {
        data.reset();
      }
      pieces << dir.filePath(QString("p_%1.png").arg(i));
      // The pixels always come from the true place, so in each case only the record lies; for
      // example, a 10-wide file whose record claims 12.
      QVERIFY(WriteForgedPiece(fixture, place, data, pieces.last()));
    }
    const QString joined = dir.filePath("joined.png");
    VerifyRefused(Join(QStringList{"-o", joined} + pieces), reason, joined);
  }

  // The output never replaces what the join reads, by whatever name it is given.
  void OutputThatIsAnInputRefused() {
    QTemporaryDir dir;
    QVERIFY(WriteFixture(MakeFixture(PngColourType::kRgb, 8, 20, 16), dir.filePath("in.png")));
    const Ran split = Split({"-g", "2x2", "--json", "-o", "out", "in.png"}, dir.path());
    QVERIFY2(split.exit_code == 0, split.err.constData());
    // A manifest whose name a picture could have.
    QVERIFY(WriteText(dir.filePath("list.png"), split.out));
    const QStringList pieces = PiecesIn(dir.filePath("out"));
    const QByteArray piece = ReadBytes(pieces.first());
    // section('/', -2) keeps the piece's folder and file name, giving a second path to the first
    // piece through out/...
    const QString other_spelling = dir.filePath("out/../") + pieces.first().section('/', -2);
    const Ran onto_piece = Join(QStringList{"-o", other_spelling} + pieces);
    QCOMPARE(onto_piece.exit_code, 1);
    QVERIFY2(onto_piece.err.contains("is one of the pieces"), onto_piece.err.constData());
    // The refused join must leave the piece's bytes untouched.
    QCOMPARE(ReadBytes(pieces.first()), piece);
    const Ran onto_manifest =
        Join({"-o", dir.filePath("list.png"), "--manifest", dir.filePath("list.png")});
    QCOMPARE(onto_manifest.exit_code, 1);
    QVERIFY2(onto_manifest.err.contains("which the join reads"), onto_manifest.err.constData());
    // The manifest must still hold exactly what the split printed.
    QCOMPARE(ReadBytes(dir.filePath("list.png")), split.out);
  }

  // --input takes any path to the same file, or a file name unique in the manifest; otherwise
  // the message lists what the manifest holds.
  void InputSpellings_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("joins");    // the input joined
    QTest::addColumn<QString>("refusal");  // or why none is
    QTest::newRow("as typed") << "a/x.png"
                              << "a/x.png"
                              << "";
    QTest::newRow("another spelling") << "./b/../a//x.png"
                                      << "a/x.png"
                                      << "";
    QTest::newRow("absolute") << "$dir/a/x.png"
                              << "a/x.png"
                              << "";
    QTest::newRow("unique file name") << "z.png"
                                      << "b/z.png"
                                      << "";
    // The message lists every input path the manifest holds, in this order.
    QTest::newRow("unknown file name") << "y.png"
                                       << ""
                                       << "no input y.png; it holds a/x.png, b/z.png, c/x.png";
    // x.png is the file name of both a/x.png and c/x.png, so it alone cannot choose an input.
    QTest::newRow("file name of two inputs")
        << "x.png"
        << ""
        << "x.png names several inputs; give its path: a/x.png, c/x.png";
  }

  void InputSpellings() {
    QFETCH(QString, input);
    QFETCH(QString, joins);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    QByteArray manifest;
    // Seeds 1, 2 and 3 go to a/x.png, b/z.png and c/x.png, so each picture's pixels differ.
    int seed = 0;
    for (const QString path : {"a/x.png", "b/z.png", "c/x.png"}) {
      QVERIFY(QDir(dir.path()).mkpath(path.section('/', 0, 0)));
      QVERIFY(
          WriteFixture(MakeFixture(PngColourType::kRgb, 8, 20, 16, ++seed), dir.filePath(path)));
      // Manifests of several runs, one after the other.
      const Ran split = Split({"-g", "2x2", "--json", "-o", path + ".out", path}, dir.path());
      QVERIFY2(split.exit_code == 0, split.err.constData());
      manifest += split.out;
    }
    QVERIFY(WriteText(dir.filePath("manifest.json"), manifest));
    // Makes the absolute row's input a full path into the temporary folder.
    input.replace("$dir", dir.path());
    const QString joined = dir.filePath("joined.png");
    // Run from the temporary folder, so the relative manifest name and relative inputs resolve
    // there.
    const Ran join =
        Join({"-o", joined, "--manifest", "manifest.json", "--input", input}, dir.path());
    if (!refusal.isEmpty()) {
      VerifyRefused(join, refusal, joined);
      return;
    }
    QVERIFY2(join.exit_code == 0, join.err.constData());
    // Only a/x.png (seed 1) and b/z.png (seed 2) are expected to join in these rows.
    const int joined_seed = joins == "a/x.png" ? 1 : 2;
    QVERIFY(IsFixture(MakeFixture(PngColourType::kRgb, 8, 20, 16, joined_seed), joined));
  }

  // 20,000 pieces join under a descriptor limit of 256: pieces are not all held open. The
  // overlap makes each row of 200 pieces reach into the next band, more than half the limit.
  void ManyPiecesUnderLowDescriptorLimit() {
    QTemporaryDir dir;
    // 400 × 200 in 2 × 2 tiles gives 200 × 100 = 20,000 pieces.
    const Fixture fixture = MakeFixture(PngColourType::kRgb, 8, 400, 200);
    QVERIFY(WriteFixture(fixture, dir.filePath("in.png")));
    const Ran split =
        Split({"-t", "2x2", "--overlap", "1", "--json", "-o", "out", "in.png"}, dir.path());
    QVERIFY2(split.exit_code == 0, split.err.constData());
    QVERIFY(WriteText(dir.filePath("manifest.json"), split.out));
    QStringList names = QDir(dir.filePath("out")).entryList(QDir::Files, QDir::Name);
    QCOMPARE(names.size(), 20000);
    // Passed to RunProgram for the join runs; it lowers both the soft and the hard limit on open
    // files to 256.
    const auto few_descriptors = [] {
      const rlimit limit{256, 256};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    };
    const QString joined = dir.filePath("joined.png");
    // The pieces are given by bare name with the out folder as working folder, so the names
    // resolve there.
    Ran join = RunProgram(Program("kestrova-join"), QStringList{"-o", joined} + names, {},
                          few_descriptors, dir.filePath("out"));
    QVERIFY2(join.exit_code == 0, join.err.constData());
    QVERIFY(IsFixture(fixture, joined));
    // Removing the first run's output means the second check cannot pass on a file left over from
    // the first run.
    QVERIFY(QFile::remove(joined));
    // The manifest route must also join all 20,000 pieces under the same limit.
    join = RunProgram(Program("kestrova-join"),
                      {"-o", joined, "--manifest", dir.filePath("manifest.json")}, {},
                      few_descriptors);
    QVERIFY2(join.exit_code == 0, join.err.constData());
    QVERIFY(IsFixture(fixture, joined));
  }
};

// Supplies the test program's entry point for this class; the moc file included below holds the
// code generated for its slots.
KESTROVA_TEST_MAIN(TestJoinCli)
#include "test_join_cli.moc"
