/*
 * Checks how pyramid plans are laid out for the Deep Zoom, IIIF 3 and 2, XYZ and Zoomify layouts:
 * level sizes and tile grids, tile paths, source rectangles, metadata files, refused requests and
 * layout names. Each test builds a request through Plan (or by hand), calls PlanPyramid with the
 * base name "p", and checks the returned plan's levels, TilePath, TileSource, PadsTiles,
 * MetadataPath or Metadata. Each data-driven pair has a _data slot that declares columns and rows,
 * and the matching slot fetches them by the same names and types. DescribeLevels and XmlAttributes
 * turn plan output into strings and attributes that the checks compare.
 */
#include "pyramid_layouts.h"
#include "test_main.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QXmlStreamReader>

using namespace kestrova;

namespace {

// Tile 0 keeps the layout's own size, which the tests below show as 254 for Deep Zoom, 512 for
// IIIF and 256 for XYZ and Zoomify; "p" starts every expected path.
PyramidPlan Plan(const QString& layout, int width, int height, int tile = 0,
                 PieceFormat format = PieceFormat::kJpeg) {
  PyramidRequest request;
  // The parse result is dereferenced without a check, so callers may pass only names the parser
  // accepts.
  request.layout = *ParsePyramidLayout(layout.toStdString());
  request.tile = tile;
  request.format = format;
  return PlanPyramid(request, width, height, "p");
}

// Every level as "WxH:COLSxROWS", from the full size down.
QString DescribeLevels(const PyramidPlan& plan) {
  QStringList levels;
  for (const PyramidLevel& level : plan.levels) {
    levels << QStringLiteral("%1x%2:%3x%4")
                  .arg(level.width)
                  .arg(level.height)
                  .arg(level.cols)
                  .arg(level.rows);
  }
  // Joined with single spaces so the string can match the expected rows in Levels_data character
  // for character.
  return levels.join(' ');
}

// The attributes of the first element named `element` in the XML text.
QXmlStreamAttributes XmlAttributes(const std::string& text, const QString& element) {
  QXmlStreamReader xml(QByteArray::fromStdString(text));
  // readNextStartElement moves only into the children of the element just read, so the reader
  // enters Image, which is how Size, a child of Image, is reached; any other element is skipped
  // whole.
  while (xml.readNextStartElement()) {
    if (xml.name() == element) {
      return xml.attributes();
    }
    if (xml.name() != QLatin1String("Image")) {
      xml.skipCurrentElement();
    }
  }
  // If the element is absent, the attributes are empty and every value() compared against them is
  // an empty string.
  return {};
}

}  // namespace

// QtTest runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name.
class TestPyramidLayouts : public QObject {
  Q_OBJECT

 private slots:
  void Levels_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("levels");

    // Deep Zoom halves, rounding up, down to one pixel; its levels count up from there.
    QTest::newRow("deepzoom 1x1") << "deepzoom" << 1 << 1 << "1x1:1x1";
    // With 254-pixel tiles, 300 wide needs 2 columns; halving with rounding up gives 150, 75, 38
    // (from 37.5), 19, 10, 5, 3, 2, 1, which makes ten levels.
    QTest::newRow("deepzoom odd") << "deepzoom" << 300 << 200
                                  << "300x200:2x1 150x100:1x1 75x50:1x1 38x25:1x1 19x13:1x1 "
                                     "10x7:1x1 5x4:1x1 3x2:1x1 2x1:1x1 1x1:1x1";
    // 512 needs 3 tiles of 254, because two cover only 508.
    QTest::newRow("deepzoom power of two")
        << "deepzoom" << 512 << 512
        << "512x512:3x3 256x256:2x2 128x128:1x1 64x64:1x1 32x32:1x1 16x16:1x1 8x8:1x1 4x4:1x1 "
           "2x2:1x1 1x1:1x1";
    // 10000 / 254 is about 39.4, so 40 columns; the height stops at 1 and stays there while the
    // width keeps halving.
    QTest::newRow("deepzoom very wide")
        << "deepzoom" << 10000 << 3
        << "10000x3:40x1 5000x2:20x1 2500x1:10x1 1250x1:5x1 625x1:3x1 313x1:2x1 157x1:1x1 "
           "79x1:1x1 40x1:1x1 20x1:1x1 10x1:1x1 5x1:1x1 3x1:1x1 2x1:1x1 1x1:1x1";
    // The others stop at the first level that is one tile.
    QTest::newRow("iiif 1x1") << "iiif" << 1 << 1 << "1x1:1x1";
    // 1001 halves up to 501, and at 512-pixel tiles 501x350 fits in one tile, so planning stops
    // after two levels.
    QTest::newRow("iiif odd") << "iiif" << 1001 << 700 << "1001x700:2x2 501x350:1x1";
    QTest::newRow("iiif2 power of two") << "iiif2" << 1024 << 1024 << "1024x1024:2x2 512x512:1x1";
    QTest::newRow("iiif very wide")
        << "iiif" << 5000 << 1 << "5000x1:10x1 2500x1:5x1 1250x1:3x1 625x1:2x1 313x1:1x1";
    QTest::newRow("xyz 1x1") << "xyz" << 1 << 1 << "1x1:1x1";
    QTest::newRow("xyz odd") << "xyz" << 257 << 100 << "257x100:2x1 129x50:1x1";
    QTest::newRow("xyz power of two")
        << "xyz" << 1024 << 256 << "1024x256:4x1 512x128:2x1 256x64:1x1";
    // With 256-pixel tiles, 513 needs 3 columns and 300 needs 2 rows; 257 still needs 2, and
    // 129x75 is the first single-tile level.
    QTest::newRow("zoomify odd") << "zoomify" << 513 << 300 << "513x300:3x2 257x150:2x1 129x75:1x1";
    QTest::newRow("zoomify very wide")
        << "zoomify" << 3000 << 7 << "3000x7:12x1 1500x4:6x1 750x2:3x1 375x1:2x1 188x1:1x1";
  }
  void Levels() {
    QFETCH(QString, layout);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, levels);
    const PyramidPlan plan = Plan(layout, width, height);
    QVERIFY2(plan.error.empty(), plan.error.c_str());
    QCOMPARE(DescribeLevels(plan), levels);
    // IIIF keeps the halvings; the others count their levels up from the smallest.
    const int count = int(plan.levels.size());
    for (int k = 0; k < count; ++k) {
      // Level k is 2^k times smaller than the full size.
      QCOMPARE(plan.levels[k].scale, 1 << k);
      // For "deepzoom odd", with ten levels the full size is number 9, which is why its tile paths
      // below use folder 9.
      QCOMPARE(plan.levels[k].number, layout.startsWith("iiif") ? k : count - 1 - k);
    }
  }

  void TilePaths_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("level");  // index from the full size
    QTest::addColumn<int>("col");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("path");

    // Level index 0 is the full size, whose Deep Zoom number is 9 here; the file name is col_row.
    QTest::newRow("deepzoom") << "deepzoom" << 300 << 200 << 0 << 1 << 0 << "p_files/9/1_0.jpg";
    QTest::newRow("deepzoom smallest")
        << "deepzoom" << 300 << 200 << 9 << 0 << 0 << "p_files/0/0_0.jpg";
    // IIIF regions are in full-size pixels, sizes in the level's.
    QTest::newRow("iiif3 edge tile")
        << "iiif" << 1000 << 700 << 0 << 1 << 1 << "p/512,512,488,188/488,188/0/default.jpg";
    // At 1000x700, tile (1,1) starts at 512,512 and is cut to 488x188; IIIF 2 writes only the
    // width "488," where IIIF 3 writes both.
    QTest::newRow("iiif2 edge tile")
        << "iiif2" << 1000 << 700 << 0 << 1 << 1 << "p/512,512,488,188/488,/0/default.jpg";
    // Level 1 is 500x350 and fits one tile, so the region is "full" and the size is the level's
    // own.
    QTest::newRow("iiif3 scaled whole")
        << "iiif" << 1000 << 700 << 1 << 0 << 0 << "p/full/500,350/0/default.jpg";
    QTest::newRow("iiif2 scaled whole")
        << "iiif2" << 1000 << 700 << 1 << 0 << 0 << "p/full/500,/0/default.jpg";
    // A one-tile full-size level has size "max" in IIIF 3 and "full" in IIIF 2, as the next row
    // shows.
    QTest::newRow("iiif3 one tile")
        << "iiif" << 300 << 200 << 0 << 0 << 0 << "p/full/max/0/default.jpg";
    QTest::newRow("iiif2 one tile")
        << "iiif2" << 300 << 200 << 0 << 0 << 0 << "p/full/full/0/default.jpg";
    // The first tile keeps an explicit 512x300 region even though it covers the full height.
    QTest::newRow("iiif3 first of a row")
        << "iiif" << 600 << 300 << 0 << 0 << 0 << "p/0,0,512,300/512,300/0/default.jpg";
    // This tile spans the whole 300-pixel width, and its IIIF 2 size is expected as "full" rather
    // than a width.
    QTest::newRow("iiif2 full width column")
        << "iiif2" << 300 << 2000 << 0 << 0 << 1 << "p/0,512,300,512/full/0/default.jpg";
    // At scale 2, a 512-pixel level tile covers 1024 full-size pixels; column 2 starts at 2048 and
    // is cut to 3000 - 2048 = 952, and halving gives a size of 476x512.
    QTest::newRow("iiif3 scaled tile")
        << "iiif" << 3000 << 3000 << 1 << 2 << 0 << "p/2048,0,952,1024/476,512/0/default.jpg";
    // XYZ paths are number/col/row; 257x100 has two levels, so the full size is number 1.
    QTest::newRow("xyz") << "xyz" << 257 << 100 << 0 << 1 << 0 << "p/1/1/0.jpg";
    // Counted from the smallest tier: 1 + 2 tiles before the largest tier's 1 * 3 + 2.
    QTest::newRow("zoomify") << "zoomify" << 513 << 300 << 0 << 2 << 1 << "p/TileGroup0/2-2-1.jpg";
    // 1 + 4 + 16 + 64 + 256 tiles of smaller tiers, then 1023 of this one: 1364, group 5.
    QTest::newRow("zoomify later group")
        << "zoomify" << 8000 << 8000 << 0 << 31 << 31 << "p/TileGroup5/5-31-31.jpg";
  }
  void TilePaths() {
    QFETCH(QString, layout);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, level);
    QFETCH(int, col);
    QFETCH(int, row);
    QFETCH(QString, path);
    const PyramidPlan plan = Plan(layout, width, height);
    // level counts from the full size, not by the layout's own number.
    QCOMPARE(QString::fromStdString(plan.TilePath(level, col, row)), path);
  }

  // Deep Zoom tiles reach one pixel into each neighbour; edge tiles are cut short.
  void TileSources() {
    // With 254-pixel tiles and a 1-pixel overlap, tile (0,0) spans 0..254 plus 1, so it is 255
    // wide.
    const PyramidPlan plan = Plan("deepzoom", 300, 600);
    const PyramidLevel& full = plan.levels[0];
    QCOMPARE(plan.TileSource(full, 0, 0), (PixelRect{0, 0, 255, 255}));
    // Tile (1,1) starts one pixel before 254, at 253, and is 256 high, with one pixel on each
    // side; its width is cut to 300 - 253 = 47.
    QCOMPARE(plan.TileSource(full, 1, 1), (PixelRect{253, 253, 47, 256}));
    // Row 2 starts at 508 - 1 = 507, leaving 600 - 507 = 93 rows.
    QCOMPARE(plan.TileSource(full, 1, 2), (PixelRect{253, 507, 47, 93}));
    QVERIFY(!plan.PadsTiles());
    const PyramidPlan xyz = Plan("xyz", 300, 600);
    // XYZ tiles have no overlap: tile (1,2) starts at 256,512 and holds the 44x88 that remain, and
    // PadsTiles reports true.
    QCOMPARE(xyz.TileSource(xyz.levels[0], 1, 2), (PixelRect{256, 512, 44, 88}));
    QVERIFY(xyz.PadsTiles());
  }

  void DeepZoomMetadata() {
    // The 3000x7 size tests that Size reports the full image unchanged, with PNG as the format.
    const PyramidPlan plan = Plan("deepzoom", 3000, 7, 0, PieceFormat::kPng);
    QCOMPARE(QString::fromStdString(plan.MetadataPath()), "p.dzi");
    const QXmlStreamAttributes image = XmlAttributes(plan.Metadata(), "Image");
    QCOMPARE(image.value("Format").toString(), QString("png"));
    QCOMPARE(image.value("Overlap").toString(), QString("1"));
    QCOMPARE(image.value("TileSize").toString(), QString("254"));
    const QXmlStreamAttributes size = XmlAttributes(plan.Metadata(), "Size");
    QCOMPARE(size.value("Width").toString(), QString("3000"));
    QCOMPARE(size.value("Height").toString(), QString("7"));
  }

  void IiifMetadata_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("id_key");
    QTest::newRow("3.0") << "iiif"
                         << "http://iiif.io/api/image/3/context.json"
                         << "id";
    QTest::newRow("2.1") << "iiif2"
                         << "http://iiif.io/api/image/2/context.json"
                         << "@id";
  }
  void IiifMetadata() {
    QFETCH(QString, layout);
    QFETCH(QString, context);
    QFETCH(QString, id_key);
    // At 512-pixel tiles, 3000x1001 halves to 1500x501, 750x251 and 375x126, the first size that
    // fits one tile, so there are four scale factors.
    const PyramidPlan plan = Plan(layout, 3000, 1001);
    QCOMPARE(QString::fromStdString(plan.MetadataPath()), "p/info.json");
    QJsonParseError error;
    const QJsonObject info =
        QJsonDocument::fromJson(QByteArray::fromStdString(plan.Metadata()), &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(info["@context"].toString(), context);
    QCOMPARE(info[id_key].toString(), "p");
    QCOMPARE(info["protocol"].toString(), "http://iiif.io/api/image");
    QCOMPARE(info["width"].toInt(), 3000);
    QCOMPARE(info["height"].toInt(), 1001);
    // The tile description is the first entry of the "tiles" array.
    const QJsonObject tiles = info["tiles"].toArray().at(0).toObject();
    QCOMPARE(tiles["width"].toInt(), 512);
    QCOMPARE(tiles["scaleFactors"].toArray(), (QJsonArray{1, 2, 4, 8}));
    // Only the one-tile level is there whole.
    QCOMPARE(info["sizes"].toArray(), (QJsonArray{QJsonObject{{"width", 375}, {"height", 126}}}));
    const bool v3 = layout == "iiif";
    // IIIF 3 gives the profile as a string; IIIF 2 gives an array whose first entry is the level-0
    // profile URI.
    QCOMPARE(info["profile"].isString(), v3);
    if (v3) {
      QCOMPARE(info["profile"].toString(), "level0");
      QCOMPARE(info["type"].toString(), "ImageService3");
    } else {
      QCOMPARE(info["profile"].toArray().at(0).toString(),
               "http://iiif.io/api/image/2/level0.json");
    }
  }

  // With iiif_id set, the id in info.json is that value and not the base name "p" that
  // IiifMetadata expects.
  void IiifIdAsked() {
    PyramidRequest request;
    request.layout = PyramidLayout::kIiif3;
    request.iiif_id = "https://example.org/iiif/p";
    const QJsonObject info =
        QJsonDocument::fromJson(
            QByteArray::fromStdString(PlanPyramid(request, 10, 10, "p").Metadata()))
            .object();
    QCOMPARE(info["id"].toString(), "https://example.org/iiif/p");
  }

  void ZoomifyMetadata() {
    // The tiers of 513x300 hold 1 + 2 + 6 tiles, which makes NUMTILES 9.
    const PyramidPlan plan = Plan("zoomify", 513, 300);
    QCOMPARE(QString::fromStdString(plan.MetadataPath()), "p/ImageProperties.xml");
    const QXmlStreamAttributes properties = XmlAttributes(plan.Metadata(), "IMAGE_PROPERTIES");
    QCOMPARE(properties.value("WIDTH").toString(), QString("513"));
    QCOMPARE(properties.value("HEIGHT").toString(), QString("300"));
    QCOMPARE(properties.value("NUMTILES").toString(), QString("9"));
    QCOMPARE(properties.value("TILESIZE").toString(), QString("256"));
  }

  void XyzHasNoMetadata() {
    const PyramidPlan plan = Plan("xyz", 300, 300);
    // An empty metadata path means the layout writes no metadata file.
    QVERIFY(plan.MetadataPath().empty());
  }

  void Refused_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("tile");
    QTest::addColumn<int>("overlap");
    QTest::addColumn<QString>("reason");
    QTest::newRow("overlap without deepzoom") << "iiif" << 0 << 2 << "only deepzoom tiles overlap";
    QTest::newRow("tile too small") << "deepzoom" << 8 << -1 << "the tile size must be";
    QTest::newRow("overlap too wide") << "deepzoom" << 64 << 40 << "at most half the tile size";
  }
  void Refused() {
    QFETCH(QString, layout);
    QFETCH(int, tile);
    QFETCH(int, overlap);
    QFETCH(QString, reason);
    PyramidRequest request;
    request.layout = *ParsePyramidLayout(layout.toStdString());
    request.tile = tile;
    request.overlap = overlap;
    const PyramidPlan plan = PlanPyramid(request, 100, 100, "p");
    // The check uses contains, so each row fixes only a fragment of the error text.
    QVERIFY2(QString::fromStdString(plan.error).contains(reason), plan.error.c_str());
  }

  void LayoutNames() {
    QCOMPARE(ParsePyramidLayout("iiif2"), PyramidLayout::kIiif2);
    // Names are case-sensitive, and an empty name gives no layout.
    QVERIFY(!ParsePyramidLayout("DeepZoom"));
    QVERIFY(!ParsePyramidLayout(""));
  }
};

KESTROVA_TEST_MAIN(TestPyramidLayouts)
#include "test_pyramid_layouts.moc"
