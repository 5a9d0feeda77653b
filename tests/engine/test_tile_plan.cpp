/*
 * Checks PlanTiles, which cuts a picture into pieces either by a grid of rows and columns or by a
 * tile size. One of four rules handles the leftover edge (drop, keep, pad or spread), and an
 * optional overlap reaches into neighbours. Describe turns a plan into text, so each data row can
 * list its expected pieces, and Plans also checks that the plan holds one extent per column and
 * per row. Other tests cover refused plans, which carry an error and no tiles, the counts of
 * dropped and padded pixels, name templates that render piece file names, and BaseNameOf.
 */
#include "name_template.h"
#include "test_main.h"
#include "tile_plan.h"

#include <QStringList>

using namespace kestrova;

// This lets Remainder be stored in a QVariant.
Q_DECLARE_METATYPE(kestrova::Remainder)

namespace {

// Every tile as "x,y WxH", with "+PWxPH" when padded to more than its source.
QStringList Describe(const TilePlan& plan) {
  QStringList tiles;
  for (long long j = 0; j < plan.TileCount(); ++j) {
    const PlannedTile tile = plan.Tile(j);
    QString text = QStringLiteral("%1,%2 %3x%4")
                       .arg(tile.source.x)
                       .arg(tile.source.y)
                       .arg(tile.source.width)
                       .arg(tile.source.height);
    // A tile's width and height are its output size. They differ from its source only when padded:
    // "6,0 1x5+3x5" is a 1-pixel-wide source padded to 3.
    if (tile.width != tile.source.width || tile.height != tile.source.height) {
      text += QStringLiteral("+%1x%2").arg(tile.width).arg(tile.height);
    }
    tiles << text;
  }
  return tiles;
}

}  // namespace

class TestTilePlan : public QObject {
  Q_OBJECT

 private slots:
  void Plans_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("grid");  // rows x cols, else tile width x height
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("overlap");
    QTest::addColumn<int>("remainder");  // -1: the default
    QTest::addColumn<QStringList>("tiles");

    // Remainders go into the table as ints to fit the int column. A value of -1 leaves the
    // request's own default.
    const auto drop = static_cast<int>(Remainder::kDrop);
    const auto keep = static_cast<int>(Remainder::kKeep);
    const auto pad = static_cast<int>(Remainder::kPad);
    const auto spread = static_cast<int>(Remainder::kSpread);
    // The window's grid: 7 div 2 = 3, 5 div 1 = 5; the last column of pixels is dropped.
    QTest::newRow("grid drops by default")
        << 7 << 5 << true << 1 << 2 << 0 << -1 << QStringList{"0,0 3x5", "3,0 3x5"};
    QTest::newRow("grid drop") << 7 << 5 << true << 1 << 2 << 0 << drop
                               << QStringList{"0,0 3x5", "3,0 3x5"};
    // 7 pixels in columns of 3 leave 1, which is kept as a third tile 1 wide at x 6.
    QTest::newRow("grid keep: a smaller edge tile")
        << 7 << 5 << true << 1 << 2 << 0 << keep << QStringList{"0,0 3x5", "3,0 3x5", "6,0 1x5"};
    // The 1-wide leftover column is padded out to the full 3 × 5.
    QTest::newRow("grid pad: the edge tile padded to full size")
        << 7 << 5 << true << 1 << 2 << 0 << pad << QStringList{"0,0 3x5", "3,0 3x5", "6,0 1x5+3x5"};
    // 7 across in 2 columns splits as 3 and 4, and 5 down in 2 rows splits as 2 and 3.
    QTest::newRow("grid spread: sides differ by one at most")
        << 7 << 5 << true << 2 << 2 << 0 << spread
        << QStringList{"0,0 3x2", "3,0 4x2", "0,2 3x3", "3,2 4x3"};
    QTest::newRow("even grid: every rule alike")
        << 6 << 4 << true << 2 << 3 << 0 << pad
        << QStringList{"0,0 2x2", "2,0 2x2", "4,0 2x2", "0,2 2x2", "2,2 2x2", "4,2 2x2"};
    // Tile mode keeps by default, while grid mode drops. 10 wide in 4-wide tiles leaves a 2-wide
    // tile that is kept.
    QTest::newRow("tiles keep by default")
        << 10 << 4 << false << 4 << 4 << 0 << -1 << QStringList{"0,0 4x4", "4,0 4x4", "8,0 2x4"};
    QTest::newRow("tiles drop") << 10 << 4 << false << 4 << 4 << 0 << drop
                                << QStringList{"0,0 4x4", "4,0 4x4"};
    // A height of 3 is padded to the asked 4, so every tile is padded, even the 4-wide ones.
    QTest::newRow("tiles pad") << 10 << 3 << false << 4 << 4 << 0 << pad
                               << QStringList{"0,0 4x3+4x4", "4,0 4x3+4x4", "8,0 2x3+4x4"};
    // 10 wide needs 3 tiles of at most 4 each, spread as 3, 3 and 4.
    QTest::newRow("tiles spread: no tile larger than asked")
        << 10 << 4 << false << 4 << 4 << 0 << spread
        << QStringList{"0,0 3x4", "3,0 3x4", "6,0 4x4"};
    // Under the default keep, a tile larger than the picture shrinks to the picture. Under drop,
    // Refused shows it being refused.
    QTest::newRow("tile larger than the picture, kept")
        << 3 << 2 << false << 8 << 8 << 0 << -1 << QStringList{"0,0 3x2"};
    // Overlap 1 adds a pixel on each side that has a neighbour. The first tile spans 0 to 3 (4
    // wide), the middle 2 to 6 (5 wide) and the last 5 to 8 (4 wide).
    QTest::newRow("overlap reaches into neighbours, not past the edge")
        << 9 << 3 << false << 3 << 3 << 1 << -1 << QStringList{"0,0 4x3", "2,0 5x3", "5,0 4x3"};
    // 8 wide in 2 columns of 4 with overlap 2 gives spans of 0 to 5 and 2 to 7, each 6 wide.
    QTest::newRow("overlap stops where dropping starts")
        << 8 << 3 << true << 1 << 2 << 2 << drop << QStringList{"0,0 6x3", "2,0 6x3"};
    // The second tile's source, 3 to 4, reaches back to 2 and becomes 3 wide. It is then padded to
    // 4, its size of 3 plus the overlap.
    QTest::newRow("overlap into padding")
        << 5 << 2 << false << 3 << 2 << 1 << pad << QStringList{"0,0 4x2", "2,0 3x2+4x2"};
    QTest::newRow("one pixel") << 1 << 1 << true << 1 << 1 << 0 << -1 << QStringList{"0,0 1x1"};
  }

  void Plans() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, grid);
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(int, overlap);
    QFETCH(int, remainder);
    QFETCH(QStringList, tiles);
    TileRequest request;
    if (grid) {
      request.rows = a;
      request.cols = b;
    } else {
      request.tile_width = a;
      request.tile_height = b;
    }
    request.overlap = overlap;
    if (remainder >= 0) {
      request.remainder = static_cast<Remainder>(remainder);
    }
    const TilePlan plan = PlanTiles(width, height, request);
    // plan.error holds the refusal text and is printed if ok() fails.
    QVERIFY2(plan.ok(), plan.error.c_str());
    QCOMPARE(Describe(plan), tiles);
    // The plan holds one extent a row and a column, whatever the number of pieces.
    QCOMPARE(static_cast<int>(plan.across.size()), plan.cols);
    QCOMPARE(static_cast<int>(plan.down.size()), plan.rows);
  }

  void DroppedAndPaddedAreCounted() {
    TileRequest request;
    request.rows = 2;
    request.cols = 3;
    // 101 in 3 columns gives 33 each, with 2 pixels dropped on the right. 51 in 2 rows gives 25
    // each, with 1 dropped at the bottom.
    const TilePlan dropped = PlanTiles(101, 51, request);
    QCOMPARE(dropped.dropped_right, 2);
    QCOMPARE(dropped.dropped_bottom, 1);
    request.remainder = Remainder::kPad;
    // Padding adds one cell per side. 4 columns of 33 cover 132, which is 31 past 101, and 3 rows
    // of 25 cover 75, which is 24 past 51.
    const TilePlan padded = PlanTiles(101, 51, request);
    QCOMPARE(padded.padded_right, 31);
    QCOMPARE(padded.padded_bottom, 24);
  }

  void Refused_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("tile");
    QTest::addColumn<int>("remainder");
    QTest::addColumn<QString>("error");
    // The width serves as both sides of the picture and rows as both grid counts. An empty
    // expected error only asks for some error, since every string contains it.
    QTest::newRow("grid finer than the picture") << 2 << 3 << 0 << -1 << "";
    QTest::newRow("tile larger than the picture, dropped")
        << 2 << 0 << 3 << static_cast<int>(Remainder::kDrop) << "larger than the picture";
    // A 65000-pixel square in 1-pixel tiles makes 65000², the count in the message.
    QTest::newRow("too many pieces")
        << 65000 << 0 << 1 << -1
        << "the plan makes 4225000000 pieces, more than the 10000000 a picture may have";
    // A 70000-pixel tile padded around a 64-pixel picture goes past the largest side the message
    // names.
    QTest::newRow("padded past the largest side")
        << 64 << 0 << 70000 << static_cast<int>(Remainder::kPad)
        << "a piece would be 70000 × 70000 pixels with its padding and overlap, more than the "
           "65500 pixels a side";
  }

  void Refused() {
    QFETCH(int, width);
    QFETCH(int, rows);
    QFETCH(int, tile);
    QFETCH(int, remainder);
    QFETCH(QString, error);
    TileRequest request;
    request.rows = rows;
    request.cols = rows;
    request.tile_width = tile;
    request.tile_height = tile;
    if (remainder >= 0) {
      request.remainder = static_cast<Remainder>(remainder);
    }
    const TilePlan plan = PlanTiles(width, width, request);
    QVERIFY(!plan.ok());
    QVERIFY2(QString::fromStdString(plan.error).contains(error), plan.error.c_str());
    // A refused plan holds no tiles.
    QCOMPARE(plan.TileCount(), 0);
  }

  void NameTemplates_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");  // for base "photo", n 7, row 1, col 2, x 30, y 40
    QTest::addColumn<int>("format");
    const auto png = static_cast<int>(PieceFormat::kPng);
    // The expected result shows the default rendering n zero-padded to four digits after the base.
    QTest::newRow("default") << kDefaultNameTemplate << "photo_0007.png" << png;
    // The ":02" and ":5" widths zero-pad: col 2 becomes 02 and y 40 becomes 00040.
    QTest::newRow("every field") << "{base}-{row}-{col:02}-{x}-{y:5}.png"
                                 << "photo-1-02-30-00040.png" << png;
    // Doubled braces give literal braces around the rendered n. The extension picks the format.
    QTest::newRow("braces") << "{{{n}}}.jpg"
                            << "{7}.jpg" << static_cast<int>(PieceFormat::kJpeg);
    // The extension is matched without regard to case.
    QTest::newRow("upper-case extension") << "{n}.WEBP"
                                          << "7.WEBP" << static_cast<int>(PieceFormat::kWebp);
  }

  void NameTemplates() {
    QFETCH(QString, text);
    QFETCH(QString, name);
    QFETCH(int, format);
    const NameTemplate parsed = NameTemplate::Parse(text.toStdString());
    QVERIFY2(parsed.ok(), parsed.error().c_str());
    QCOMPARE(static_cast<int>(parsed.format()), format);
    // The fields, in order, are base, n, row, col, x and y, as the column's comment lists.
    QCOMPARE(QString::fromStdString(parsed.Render({"photo", 7, 1, 2, 30, 40})), name);
  }

  void BadNameTemplates_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("empty") << ""
                           << "empty";
    QTest::newRow("folder") << "a/{n}.png"
                            << "\"/\"";
    QTest::newRow("unknown field") << "{name}.png"
                                   << "unknown field {name}";
    QTest::newRow("unclosed") << "{n.png"
                              << "unclosed";
    QTest::newRow("stray brace") << "n}.png"
                                 << "unmatched";
    // A width is refused on base.
    QTest::newRow("padded base") << "{base:04}.png"
                                 << "bad width";
    QTest::newRow("bad width") << "{n:x}.png"
                               << "bad width";
    QTest::newRow("unknown extension") << "{n}.gif"
                                       << "must end in";
    // The extension must be literal text, not a field.
    QTest::newRow("extension from a field") << "{n}.{base}"
                                            << "must end in";
  }

  void BadNameTemplates() {
    QFETCH(QString, text);
    QFETCH(QString, error);
    const NameTemplate parsed = NameTemplate::Parse(text.toStdString());
    QVERIFY(!parsed.ok());
    QVERIFY2(QString::fromStdString(parsed.error()).contains(error), parsed.error().c_str());
  }

  void BaseNames() {
    // Only the last extension and the leading folders are removed. A name starting with a dot
    // stays whole, and a dot in a folder name does not count.
    QCOMPARE(BaseNameOf("a/b/photo.tar.png"), std::string("photo.tar"));
    QCOMPARE(BaseNameOf("noext"), std::string("noext"));
    QCOMPARE(BaseNameOf("dir.d/.hidden"), std::string(".hidden"));
  }
};

KESTROVA_TEST_MAIN(TestTilePlan)
#include "test_tile_plan.moc"
