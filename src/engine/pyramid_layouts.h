#pragma once

#include "name_template.h"  // PieceFormat
#include "tile_plan.h"      // PixelRect

#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// The ways a zoomable picture's tiles are laid out, as the viewers read them.
enum class PyramidLayout {
  kDeepZoom,  // NAME.dzi and NAME_files/LEVEL/COL_ROW.EXT
  kIiif3,     // IIIF Image API 3.0, level 0: NAME/info.json and NAME/REGION/SIZE/0/default.EXT
  kIiif2,     // the same for Image API 2.1
  kXyz,       // NAME/Z/X/Y.EXT, the web-map tile scheme
  kZoomify,   // NAME/ImageProperties.xml and NAME/TileGroupN/Z-X-Y.EXT
};

// "deepzoom", "iiif", "iiif2", "xyz" or "zoomify"; empty for anything else.
std::optional<PyramidLayout> ParsePyramidLayout(const std::string& text);
const char* PyramidLayoutName(PyramidLayout layout);

// The layout's own tile size and overlap, when none is asked for.
int DefaultPyramidTile(PyramidLayout layout);
int DefaultPyramidOverlap(PyramidLayout layout);

// The file extension of a tile format, without the dot ("jpg", "png", "webp").
const char* TileExtension(PieceFormat format);

struct PyramidRequest {
  PyramidLayout layout = PyramidLayout::kDeepZoom;
  int tile = 0;      // 0: the layout's default
  int overlap = -1;  // -1: the layout's default; only Deep Zoom has one
  PieceFormat format = PieceFormat::kJpeg;
  std::string iiif_id;  // empty: the pyramid's folder name, relative to where info.json is read
};

// One level of the pyramid: the picture scaled down by `scale` (a power of two), each side
// rounded up, so the last column and row of a level average what is left of the level above.
struct PyramidLevel {
  int number = 0;  // as the layout names it: the Deep Zoom level, the xyz zoom, the Zoomify tier
  int scale = 1;
  int width = 0;  // the picture's pixels at this level, without padding
  int height = 0;
  int cols = 0;
  int rows = 0;

  long long Tiles() const { return static_cast<long long>(cols) * rows; }
};

// Everything about a pyramid that follows from its request and the picture's size.
struct PyramidPlan {
  std::string error;  // why no pyramid can be made; empty otherwise
  PyramidLayout layout = PyramidLayout::kDeepZoom;
  std::string name;  // the input's base name, which names the pyramid's folder and files
  int width = 0;
  int height = 0;
  int tile = 0;
  int overlap = 0;
  PieceFormat format = PieceFormat::kJpeg;
  std::string iiif_id;
  // From the full size (levels[0]) down to the smallest.
  std::vector<PyramidLevel> levels;

  long long TileCount() const;
  // The level's pixels the tile holds, its neighbours' overlap included.
  PixelRect TileSource(const PyramidLevel& level, int col, int row) const;
  // Xyz tiles are always tile x tile, the part outside the picture filled with the background;
  // the other layouts cut the edge tiles short.
  bool PadsTiles() const { return layout == PyramidLayout::kXyz; }
  // The tile's file, relative to the output folder.
  std::string TilePath(int level_index, int col, int row) const;
  // The metadata file, relative to the output folder, and its text; empty for xyz, which has
  // none.
  std::string MetadataPath() const;
  std::string Metadata() const;
  // The folder that holds every tile, relative to the output folder.
  std::string Folder() const;
};

// The plan for a picture of width x height named `name`; error() is set when the request does not
// fit the layout (an overlap where the layout has none, a tile size out of range).
PyramidPlan PlanPyramid(const PyramidRequest& request, int width, int height,
                        const std::string& name);

// Tile sizes and overlaps accepted.
inline constexpr int kMinPyramidTile = 16;
inline constexpr int kMaxPyramidTile = 8192;

}  // namespace kestrova
