/*
 * Turns a pyramid request and the picture's size into a PyramidPlan, then spells out what the plan
 * writes: the tile grid of each level, tile paths, the folder, and the metadata file and its text
 * for Deep Zoom, IIIF 3.0 and 2.1, xyz and Zoomify. PlanPyramid checks the request and fills
 * levels from the full size (scale 1) down by halvings. The other methods read those levels, so
 * levels[0] is the full size and the last is the smallest. A failed check sets plan.error and
 * returns with no levels. Deep Zoom and Zoomify metadata is built as text; IIIF's info.json is
 * built with Qt's JSON classes.
 */
#include "pyramid_layouts.h"

#include "file_utils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace kestrova {

namespace {

// Rounds up, e.g. CeilDiv(1000, 256) = 4; the result is narrowed to int.
int CeilDiv(long long value, long long by) {
  return static_cast<int>((value + by - 1) / by);
}

// How many halvings take the longer side down to `target` pixels or fewer.
int HalvingsTo(int longer_side, int target) {
  // Example: longer side 1000, target 256: 1000 and 500 are over it, 250 is not, so 2. With target
  // 1: 1000, 500, 250, 125, 63, 32, 16, 8, 4, 2, 1, so 10.
  int halvings = 0;
  while (CeilDiv(longer_side, 1LL << halvings) > target) {
    ++halvings;
  }
  return halvings;
}

std::string ToText(long long value) {
  return std::to_string(value);
}

bool IsIiif(PyramidLayout layout) {
  return layout == PyramidLayout::kIiif3 || layout == PyramidLayout::kIiif2;
}

}  // namespace

// Matches the exact names PyramidLayoutName gives, case and all; "iiif" means 3.0 and "iiif2"
// means 2.1.
std::optional<PyramidLayout> ParsePyramidLayout(const std::string& text) {
  for (PyramidLayout layout :
       {PyramidLayout::kDeepZoom, PyramidLayout::kIiif3, PyramidLayout::kIiif2, PyramidLayout::kXyz,
        PyramidLayout::kZoomify}) {
    if (text == PyramidLayoutName(layout)) {
      return layout;
    }
  }
  return std::nullopt;
}

const char* PyramidLayoutName(PyramidLayout layout) {
  switch (layout) {
    case PyramidLayout::kDeepZoom:
      return "deepzoom";
    case PyramidLayout::kIiif3:
      return "iiif";
    case PyramidLayout::kIiif2:
      return "iiif2";
    case PyramidLayout::kXyz:
      return "xyz";
    case PyramidLayout::kZoomify:
      return "zoomify";
  }
  return "";
}

// Deep Zoom's 254 with its default overlap of 1 makes an inner tile 254 + 2 = 256 pixels (see
// TileSource).
int DefaultPyramidTile(PyramidLayout layout) {
  switch (layout) {
    case PyramidLayout::kDeepZoom:
      return 254;
    case PyramidLayout::kIiif3:
    case PyramidLayout::kIiif2:
      return 512;
    case PyramidLayout::kXyz:
    case PyramidLayout::kZoomify:
      return 256;
  }
  return 256;
}

int DefaultPyramidOverlap(PyramidLayout layout) {
  return layout == PyramidLayout::kDeepZoom ? 1 : 0;
}

const char* TileExtension(PieceFormat format) {
  switch (format) {
    case PieceFormat::kPng:
      return "png";
    case PieceFormat::kJpeg:
      return "jpg";
    case PieceFormat::kWebp:
      return "webp";
  }
  return "";
}

PyramidPlan PlanPyramid(const PyramidRequest& request, int width, int height,
                        const std::string& name) {
  // The fields are filled before any check, so a plan that carries an error still names its
  // layout, name and format.
  PyramidPlan plan;
  plan.layout = request.layout;
  plan.name = name;
  plan.width = width;
  plan.height = height;
  plan.format = request.format;
  // A tile of 0 or less asks for the layout's default; a negative overlap does too, so an explicit
  // 0 is kept.
  plan.tile = request.tile > 0 ? request.tile : DefaultPyramidTile(request.layout);
  plan.overlap = request.overlap >= 0 ? request.overlap : DefaultPyramidOverlap(request.layout);
  plan.iiif_id = request.iiif_id.empty() ? name : request.iiif_id;
  if (std::string problem = PlainNameProblem(name); !problem.empty()) {
    plan.error = "the pyramid's name \"" + name + "\" " + problem;
    return plan;
  }
  if (width < 1 || height < 1) {
    plan.error = "the picture has no pixels";
    return plan;
  }
  if (plan.tile < kMinPyramidTile || plan.tile > kMaxPyramidTile) {
    plan.error = "the tile size must be " + ToText(kMinPyramidTile) + " to " +
                 ToText(kMaxPyramidTile) + " pixels";
    return plan;
  }
  if (plan.overlap > 0 && request.layout != PyramidLayout::kDeepZoom) {
    plan.error = std::string("the ") + PyramidLayoutName(request.layout) +
                 " layout has no overlap; only deepzoom tiles overlap";
    return plan;
  }
  // E.g. a tile of 254 allows an overlap of at most 127.
  if (plan.overlap * 2 > plan.tile) {
    plan.error = "the overlap must be at most half the tile size";
    return plan;
  }
  const int longer = std::max(width, height);
  // Deep Zoom goes down to a single pixel; the others stop at the first level of one tile.
  const int halvings = request.layout == PyramidLayout::kDeepZoom ? HalvingsTo(longer, 1)
                                                                  : HalvingsTo(longer, plan.tile);
  // Example, 1000 x 600 xyz with 256 tiles: two halvings. k=0 is 1000 x 600 in 4 x 3 tiles, number
  // 2; k=1 is 500 x 300 in 2 x 2, number 1; k=2 is 250 x 150 in one tile, number 0.
  for (int k = 0; k <= halvings; ++k) {
    PyramidLevel level;
    level.scale = 1 << k;
    level.width = CeilDiv(width, level.scale);
    level.height = CeilDiv(height, level.scale);
    level.cols = CeilDiv(level.width, plan.tile);
    level.rows = CeilDiv(level.height, plan.tile);
    // Deep Zoom, xyz and Zoomify count their levels up from the smallest; IIIF has no level
    // numbers (its paths name the region), so it keeps the halvings.
    level.number = IsIiif(request.layout) ? k : halvings - k;
    plan.levels.push_back(level);
  }
  return plan;
}

// Counts the tiles of every level, so it is 0 for a plan with an error.
long long PyramidPlan::TileCount() const {
  long long count = 0;
  for (const PyramidLevel& level : levels) {
    count += level.Tiles();
  }
  return count;
}

PixelRect PyramidPlan::TileSource(const PyramidLevel& level, int col, int row) const {
  // The tile's square in the level's pixels, grown by the overlap on each side and clipped to the
  // level. With tile 254 and overlap 1, column 1 spans 253 to 509 (256 pixels) and column 0 spans
  // 0 to 255 (255 pixels).
  const int left = std::max(0, col * tile - overlap);
  const int top = std::max(0, row * tile - overlap);
  const int right = std::min(level.width, (col + 1) * tile + overlap);
  const int bottom = std::min(level.height, (row + 1) * tile + overlap);
  return {left, top, right - left, bottom - top};
}

namespace {

// The IIIF region and size of a level-0 static tile, spelled as the viewers ask for them: "full"
// for a region that is the whole picture, "max" (3.0) or "full" (2.1) for a size that is the
// whole picture's, "w,h" (3.0) or "w," (2.1) otherwise.
std::string IiifTilePath(const PyramidPlan& plan, const PyramidLevel& level, int col, int row) {
  // The region is in full-size pixels (a tile covers tile * scale of them); the size is in the
  // level's pixels.
  const bool v3 = plan.layout == PyramidLayout::kIiif3;
  const long long span = static_cast<long long>(plan.tile) * level.scale;
  // Example, 1000 x 600 with 512 tiles: at scale 2 (500 x 300) the single tile's region is the
  // whole picture, so "full", and its size is "500,300". At scale 1, column 1 is region
  // "512,0,488,512" and size "488,512" (3.0) or "488," (2.1).
  const long long x = col * span;
  const long long y = row * span;
  const long long region_width = std::min<long long>(span, plan.width - x);
  const long long region_height = std::min<long long>(span, plan.height - y);
  const bool whole_region =
      x == 0 && y == 0 && region_width == plan.width && region_height == plan.height;
  const std::string region = whole_region ? std::string("full")
                                          : ToText(x) + "," + ToText(y) + "," +
                                                ToText(region_width) + "," + ToText(region_height);
  const int size_width = std::min(plan.tile, level.width - col * plan.tile);
  const int size_height = std::min(plan.tile, level.height - row * plan.tile);
  std::string size;
  if (v3) {
    size = size_width == plan.width && size_height == plan.height
               ? std::string("max")
               : ToText(size_width) + "," + ToText(size_height);
  } else {
    // A 2.1 size names only the width, so only the width decides "full".
    size = size_width == plan.width ? std::string("full") : ToText(size_width) + ",";
  }
  return region + "/" + size + "/0/default." + TileExtension(plan.format);
}

}  // namespace

std::string PyramidPlan::TilePath(int level_index, int col, int row) const {
  // level_index indexes plan.levels (0 is the full size) and is not checked against the level
  // count.
  const PyramidLevel& level = levels[static_cast<std::size_t>(level_index)];
  const std::string extension = TileExtension(format);
  switch (layout) {
    case PyramidLayout::kDeepZoom:
      return name + "_files/" + ToText(level.number) + "/" + ToText(col) + "_" + ToText(row) + "." +
             extension;
    case PyramidLayout::kIiif3:
    case PyramidLayout::kIiif2:
      return name + "/" + IiifTilePath(*this, level, col, row);
    case PyramidLayout::kXyz:
      return name + "/" + ToText(level.number) + "/" + ToText(col) + "/" + ToText(row) + "." +
             extension;
    case PyramidLayout::kZoomify: {
      // Tiles are counted from the smallest tier up, row by row; each group holds 256.
      long long index = static_cast<long long>(row) * level.cols + col;
      for (std::size_t k = static_cast<std::size_t>(level_index) + 1; k < levels.size(); ++k) {
        index += levels[k].Tiles();
      }
      return name + "/TileGroup" + ToText(index / 256) + "/" + ToText(level.number) + "-" +
             ToText(col) + "-" + ToText(row) + "." + extension;
    }
  }
  return {};
}

// Deep Zoom's tiles sit in name_files beside name.dzi; every other layout keeps all of its files
// under name.
std::string PyramidPlan::Folder() const {
  return layout == PyramidLayout::kDeepZoom ? name + "_files" : name;
}

// The path is relative to the output folder. xyz has none, so no metadata file is written for it.
std::string PyramidPlan::MetadataPath() const {
  switch (layout) {
    case PyramidLayout::kDeepZoom:
      return name + ".dzi";
    case PyramidLayout::kIiif3:
    case PyramidLayout::kIiif2:
      return name + "/info.json";
    case PyramidLayout::kXyz:
      return {};
    case PyramidLayout::kZoomify:
      return name + "/ImageProperties.xml";
  }
  return {};
}

namespace {

std::string IiifInfo(const PyramidPlan& plan) {
  const bool v3 = plan.layout == PyramidLayout::kIiif3;
  QJsonArray sizes;
  QJsonArray scale_factors;
  // Walking from the smallest level and prepending each scale leaves scaleFactors ascending (1, 2,
  // 4, ...), while sizes lists the single-tile levels smallest first.
  for (auto level = plan.levels.rbegin(); level != plan.levels.rend(); ++level) {
    scale_factors.prepend(level->scale);
    // The levels of one tile are also there whole, as region "full".
    if (level->cols == 1 && level->rows == 1) {
      sizes.append(QJsonObject{{"width", level->width}, {"height", level->height}});
    }
  }
  QJsonObject tiles{{"width", plan.tile}, {"scaleFactors", scale_factors}};
  if (v3) {
    tiles.insert("height", plan.tile);
  }
  const QString format = QString::fromLatin1(TileExtension(plan.format));
  QJsonObject info{{"protocol", "http://iiif.io/api/image"},
                   {"width", plan.width},
                   {"height", plan.height},
                   {"sizes", sizes},
                   {"tiles", QJsonArray{tiles}}};
  const QString id = QString::fromStdString(plan.iiif_id);
  if (v3) {
    info.insert("@context", "http://iiif.io/api/image/3/context.json");
    info.insert("id", id);
    info.insert("type", "ImageService3");
    info.insert("profile", "level0");
    // A JPEG pyramid lists no formats; any other tile format is named as both preferred and extra.
    if (plan.format != PieceFormat::kJpeg) {
      info.insert("preferredFormats", QJsonArray{format});
      info.insert("extraFormats", QJsonArray{format});
    }
  } else {
    info.insert("@context", "http://iiif.io/api/image/2/context.json");
    info.insert("@id", id);
    info.insert("profile", QJsonArray{"http://iiif.io/api/image/2/level0.json",
                                      QJsonObject{{"formats", QJsonArray{format}},
                                                  {"qualities", QJsonArray{"default"}}}});
  }
  return QJsonDocument(info).toJson(QJsonDocument::Indented).toStdString();
}

}  // namespace

// The text written at MetadataPath(); it is empty for xyz. Zoomify's NUMTILES is TileCount() over
// all levels.
std::string PyramidPlan::Metadata() const {
  switch (layout) {
    case PyramidLayout::kDeepZoom:
      return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" Format=\"" +
             std::string(TileExtension(format)) + "\" Overlap=\"" + ToText(overlap) +
             "\" TileSize=\"" + ToText(tile) + "\">\n  <Size Width=\"" + ToText(width) +
             "\" Height=\"" + ToText(height) + "\"/>\n</Image>\n";
    case PyramidLayout::kIiif3:
    case PyramidLayout::kIiif2:
      return IiifInfo(*this);
    case PyramidLayout::kXyz:
      return {};
    case PyramidLayout::kZoomify:
      return "<IMAGE_PROPERTIES WIDTH=\"" + ToText(width) + "\" HEIGHT=\"" + ToText(height) +
             "\" NUMTILES=\"" + ToText(TileCount()) +
             "\" NUMIMAGES=\"1\" VERSION=\"1.8\" TILESIZE=\"" + ToText(tile) + "\" />\n";
  }
  return {};
}

}  // namespace kestrova
