#include "pyramid_builder.h"

#include "picture_limits.h"
#include "pixel_prep.h"
#include "row_feed.h"
#include "work_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <semaphore>
#include <thread>
#include <utility>

namespace kestrova {

namespace {

bool HasColourKey(const PictureInfo& info) {
  return !info.extras.transparency.isEmpty();
}

// True when the picture's rows are already in PyramidPixelLayout's bytes.
bool IsPyramidLayout(const PictureInfo& info) {
  return info.layout.bit_depth == 8 && info.layout.colour_type != PngColourType::kPalette &&
         !HasColourKey(info);
}

// What tiles carry along: the colour profile and the chunks that say how to show the colours.
PngExtras PyramidExtras(const PngExtras& extras) {
  PngExtras kept;
  kept.icc_profile = extras.icc_profile;
  for (const PngChunk& chunk : extras.chunks) {
    for (const char* colour_chunk : {"gAMA", "cHRM", "sRGB"}) {
      if (std::strcmp(chunk.type, colour_chunk) == 0) {
        kept.chunks.push_back(chunk);
      }
    }
  }
  return kept;
}

// A level's rows handed to its tiles at a time.
constexpr int kStripRows = 16;

// What libwebp's lossy encoder takes for a tile, the tile's RGB or RGBA copy included: measured
// at 17 and 28 bytes a pixel on detailed pictures, with room to spare.
constexpr std::uint64_t kWebpEncodeBytesPerPixel = 20;
constexpr std::uint64_t kWebpEncodeBytesPerPixelWithAlpha = 32;

// The memory WebP tiles take: every column's open tiles on every level, held whole for the
// encoder, and what one encoding takes beside them.
struct WebpMemory {
  std::uint64_t open_tiles = 0;
  std::uint64_t per_encode = 0;
  int largest_side = 0;
};

WebpMemory WebpMemoryFor(const PyramidPlan& plan, const PictureInfo& info) {
  const PixelLayout layout = PyramidPixelLayout(info);
  // A column's next tile opens in the strip that ends the one above, when the overlap fits it.
  const std::uint64_t open_per_column = 2 * plan.overlap <= kStripRows ? 1 : 2;
  WebpMemory memory;
  std::uint64_t largest_tile = 0;
  for (const PyramidLevel& level : plan.levels) {
    const int height =
        plan.PadsTiles() ? plan.tile : std::min(level.height, plan.tile + 2 * plan.overlap);
    for (int col = 0; col < level.cols; ++col) {
      const int width = plan.PadsTiles() ? plan.tile : plan.TileSource(level, col, 0).width;
      const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
      memory.open_tiles += pixels * std::uint64_t(layout.Channels()) * open_per_column;
      if (pixels > largest_tile) {
        largest_tile = pixels;
        memory.largest_side = std::max(width, height);
      }
    }
  }
  memory.per_encode = largest_tile * (layout.HasAlphaChannel() ? kWebpEncodeBytesPerPixelWithAlpha
                                                               : kWebpEncodeBytesPerPixel);
  return memory;
}

// How many WebP tiles may be encoded at once within the memory budget, up to one a thread; 0 when
// not even one may. Other formats need no such limit.
int WebpEncodesAtOnce(const PyramidPlan& plan, const PictureInfo& info, int threads) {
  const int most = std::max(1, threads);
  if (plan.format != PieceFormat::kWebp) {
    return most;
  }
  const WebpMemory memory = WebpMemoryFor(plan, info);
  if (memory.open_tiles + memory.per_encode > kPictureMemoryBudget) {
    return 0;
  }
  const std::uint64_t fit = (kPictureMemoryBudget - memory.open_tiles) / memory.per_encode;
  return static_cast<int>(std::min<std::uint64_t>(fit, std::uint64_t(most)));
}

// Counts the tiles of each level as they are stored, skipped or failed, from any thread.
class TileTally {
 public:
  TileTally(const PyramidPlan& plan, TileSink& sink, const PyramidSettings& settings,
            const PixelLayout& layout, const PngExtras& extras)
      : sink_(sink),
        settings_(settings),
        layout_(layout),
        extras_(extras),
        counts_(plan.levels.size()) {
    settings_.encoding.format = plan.format;
  }

  const std::vector<PyramidTileCounts>& counts() const { return counts_; }
  const FailureReason& first_failure() const { return first_failure_; }

  // Puts the tile's bytes in the sink, unless encoding it failed, and counts it.
  void Store(std::size_t level, const std::string& path, FailureReason failure,
             const std::vector<std::uint8_t>& bytes) {
    if (!failure) {
      failure = sink_.Put(path, bytes.data(), bytes.size());
    }
    Stored(level, path, failure);
  }

  // Counts a tile as written, or as failed for `failure`.
  void Stored(std::size_t level, const std::string& path, const FailureReason& failure) {
    if (!failure) {
      Count(level, &PyramidTileCounts::written, {});
    } else {
      Count(level, &PyramidTileCounts::failed, {failure.kind, path + ": " + failure.text});
    }
  }

  void Skipped(std::size_t level) { Count(level, &PyramidTileCounts::skipped, {}); }

  // What tells whether a tile is left out for --skip-blank; none without it.
  std::unique_ptr<BlankWatch> WatchForBlank() const {
    return settings_.skip_blank
               ? std::make_unique<BlankWatch>(layout_, extras_, *settings_.skip_blank)
               : nullptr;
  }

  bool LeftOut(const BlankWatch& watch) const {
    return ShowsOnlyBackground(watch, *settings_.skip_blank,
                               settings_.background.value_or(Rgba8{255, 255, 255, 255}));
  }

  void TileDone() const {
    if (settings_.after_tile) {
      settings_.after_tile();
    }
  }

  const PieceEncoding& encoding() const { return settings_.encoding; }

 private:
  void Count(std::size_t level, long long PyramidTileCounts::*field, FailureReason failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++(counts_[level].*field);
    if (failure && !first_failure_) {
      first_failure_ = std::move(failure);
    }
  }

  TileSink& sink_;
  PyramidSettings settings_;
  const PixelLayout& layout_;
  const PngExtras& extras_;
  std::mutex mutex_;
  std::vector<PyramidTileCounts> counts_;
  FailureReason first_failure_;
};

// What a level keeps of its rows to make the level below.
struct LevelRows {
  std::size_t row_bytes = 0;
  int received = 0;                     // rows of the level seen so far
  std::vector<std::uint8_t> upper_row;  // an even row waiting for its pair
  std::vector<std::uint8_t> halved;     // the row made for the level below
};

// A tile made as its rows come: a JPEG held until it is whole, a PNG whose bytes go to its file
// in the sink a strip at a time, or the pixels of a WebP, whose encoder takes a whole tile.
struct StreamedTile {
  int row = 0;  // the level's row of tiles
  PixelRect source;
  int width = 0;
  int height = 0;
  int rows_added = 0;
  std::unique_ptr<JpegPieceWriter> jpeg;
  std::unique_ptr<PngStripWriter> png;
  // Every byte is written as the rows and the padding come, so none is cleared first.
  std::unique_ptr<std::uint8_t[]> webp;
  // Under --skip-blank, whether the tile is blank so far; its PNG's bytes are held until it is
  // not, and its file begun only then.
  std::unique_ptr<BlankWatch> blank;
  std::vector<std::uint8_t> held;
  std::unique_ptr<TileSink::File> file;
  FailureReason failure;  // why the PNG could not be made; its rows are then only counted
};

// What a thread adding a strip to a column's tiles uses: room for a strip of a tile's rows padded
// to its width, and for PNG tiles a compressor.
struct StripTools {
  std::optional<PngStripCompressor> compressor;
  std::vector<std::uint8_t> rows;
};

// A level whose tiles take its rows as they come, a strip at a time, so that it holds a strip
// and the tiles' state (a JPEG compressor, a PNG's last row and history, a WebP's pixels). While
// one strip's rows are added to the tiles, column by column on the encoder's threads, the next is
// filled.
struct LevelStream {
  std::vector<std::uint8_t> strips[2];
  int filling = 0;  // the strip taking rows
  int first = 0;    // the level's row at the top of that strip
  int count = 0;
  int first_open_row = 0;  // the first row of tiles not yet ended
  int next_row_begun = 1;  // the first row of tiles whose first row has not come
  // The tiles begun and not ended, per column, top first: one row of them, two where a row of
  // pixels belongs to the tiles above and below it (overlap).
  std::vector<std::deque<StreamedTile>> columns;
  // Columns still adding the strip handed over, under the builder's stream lock.
  int pending = 0;
};

class Builder {
 public:
  Builder(PictureReader& reader, const PyramidPlan& plan, TileSink& sink,
          const PyramidSettings& settings)
      : reader_(reader),
        info_(reader.info()),
        plan_(plan),
        sink_(sink),
        layout_(PyramidPixelLayout(info_)),
        extras_(PyramidExtras(info_.extras)),
        channels_(layout_.Channels()),
        halve_(HalverFor(channels_)),
        background_row_(RepeatedPixel(BackgroundPixel(layout_, extras_, settings.background),
                                      plan.PadsTiles() ? plan.tile : 0)),
        settings_(settings),
        webp_encodes_(WebpEncodesAtOnce(plan, info_, settings.threads)) {}

  PyramidOutcome Run() {
    PyramidOutcome outcome;
    if (webp_encodes_ == 0) {
      outcome.failure = {FailureKind::kOverMemoryBudget, PyramidOverMemoryBudget(plan_, info_)};
      return outcome;
    }
    try {
      Allocate();
    } catch (const std::bad_alloc&) {
      outcome.failure = RanOutOfMemory();
      return outcome;
    }
    TileTally tally(plan_, sink_, settings_, layout_, extras_);
    tally_ = &tally;
    {
      WorkPool pool(settings_.threads > 1 ? settings_.threads : 0);
      pool_ = &pool;
      try {
        outcome.failure = ReadPicture();
      } catch (const std::bad_alloc&) {
        outcome.failure = RanOutOfMemory();
      }
    }  // every strip handed over is added to its tiles
    if (!outcome.failure) {
      outcome.failure = stream_failure_;
    }
    outcome.levels = tally.counts();
    for (const PyramidTileCounts& level : outcome.levels) {
      outcome.total.written += level.written;
      outcome.total.skipped += level.skipped;
      outcome.total.failed += level.failed;
    }
    outcome.tile_failure = tally.first_failure();
    if (outcome.Complete() && !plan_.MetadataPath().empty()) {
      const std::string metadata = plan_.Metadata();
      const FailureReason failure =
          sink_.Put(plan_.MetadataPath(), reinterpret_cast<const std::uint8_t*>(metadata.data()),
                    metadata.size());
      if (failure) {
        outcome.failure = {failure.kind, plan_.MetadataPath() + ": " + failure.text};
      }
    }
    // A container is completed only when it holds the whole pyramid; otherwise it is dropped.
    if (outcome.Complete()) {
      outcome.failure = sink_.Finish();
    }
    return outcome;
  }

 private:
  // Padding rows below a tile's source are handed to its encoder at most this many bytes at a
  // time.
  static constexpr std::size_t kPaddingBytes = std::size_t{1} << 20;

  void Allocate() {
    levels_.resize(plan_.levels.size());
    streams_ = std::vector<LevelStream>(plan_.levels.size());
    for (std::size_t k = 0; k < plan_.levels.size(); ++k) {
      const PyramidLevel& level = plan_.levels[k];
      LevelRows& rows = levels_[k];
      rows.row_bytes = static_cast<std::size_t>(level.width) * channels_;
      LevelStream& stream = streams_[k];
      for (std::vector<std::uint8_t>& strip : stream.strips) {
        strip.resize(rows.row_bytes * static_cast<std::size_t>(std::min(level.height, kStripRows)));
      }
      stream.columns.resize(static_cast<std::size_t>(level.cols));
      if (k + 1 < plan_.levels.size()) {
        rows.upper_row.resize(rows.row_bytes);
        rows.halved.resize(static_cast<std::size_t>(plan_.levels[k + 1].width) * channels_);
      }
    }
  }

  // Reads the picture's rows into level 0 (and so every level below); none when it was read
  // whole, why not otherwise.
  FailureReason ReadPicture() {
    const bool convert = !IsPyramidLayout(info_);
    std::vector<std::uint8_t> converted(convert ? levels_[0].row_bytes : 0);
    RowFeed feed(reader_, settings_.threads > 1);
    RowFeed::Chunk chunk;
    while (feed.Next(chunk)) {
      for (int i = 0; i < chunk.count; ++i) {
        const std::uint8_t* row = chunk.rows + static_cast<std::size_t>(i) * chunk.stride;
        if (convert) {
          ToEightBitRow(row, converted.data(), info_, channels_);
          row = converted.data();
        }
        AddRow(0, row);
      }
      feed.GiveBack(chunk);
    }
    return ReadFailed(reader_.failure(), feed.failure());
  }

  // Takes the level's next row: keeps it for the level's tiles and makes the level below.
  void AddRow(std::size_t k, const std::uint8_t* row) {
    LevelRows& rows = levels_[k];
    const int y = rows.received++;
    StreamRow(k, row);
    if (k + 1 == levels_.size()) {
      return;
    }
    const int width = plan_.levels[k].width;
    if (y % 2 == 0 && y + 1 < plan_.levels[k].height) {
      std::memcpy(rows.upper_row.data(), row, rows.row_bytes);
      return;
    }
    if (y % 2 == 0) {
      halve_(row, nullptr, width, rows.halved.data());
    } else {
      halve_(rows.upper_row.data(), row, width, rows.halved.data());
    }
    AddRow(k + 1, rows.halved.data());
  }

  // ---- the levels' tiles, made as their rows come ----

  void StreamRow(std::size_t k, const std::uint8_t* row) {
    LevelStream& stream = streams_[k];
    const PyramidLevel& level = plan_.levels[k];
    const std::size_t row_bytes = levels_[k].row_bytes;
    std::memcpy(
        stream.strips[stream.filling].data() + static_cast<std::size_t>(stream.count) * row_bytes,
        row, row_bytes);
    ++stream.count;
    const int next = stream.first + stream.count;
    // A strip ends where a row of tiles begins. The row of tiles above ends within the overlap
    // after that, in the same strip, so a column holds one open tile rather than two.
    bool tiles_begin = false;
    if (stream.next_row_begun < level.rows &&
        plan_.TileSource(level, 0, stream.next_row_begun).y == next) {
      tiles_begin = true;
      ++stream.next_row_begun;
    }
    if (stream.count == kStripRows || next == level.height || tiles_begin) {
      HandOverStrip(k);
    }
  }

  // Hands the strip filled to the level's tiles, a task per column, once the strip before it is
  // taken (a tile takes its rows in order), and fills the other strip next.
  void HandOverStrip(std::size_t k) {
    LevelStream& stream = streams_[k];
    const PyramidLevel& level = plan_.levels[k];
    const int last = stream.first + stream.count - 1;
    const int first_row = stream.first_open_row;
    int end_row = first_row;
    while (end_row < level.rows && plan_.TileSource(level, 0, end_row).y <= last) {
      ++end_row;
    }
    while (stream.first_open_row < level.rows) {
      const PixelRect source = plan_.TileSource(level, 0, stream.first_open_row);
      if (source.y + source.height - 1 > last) {
        break;
      }
      ++stream.first_open_row;
    }
    {
      std::unique_lock<std::mutex> lock(stream_mutex_);
      strip_taken_.wait(lock, [&stream] { return stream.pending == 0; });
      stream.pending = level.cols;
    }
    const std::uint8_t* strip = stream.strips[stream.filling].data();
    const int first = stream.first;
    const int count = stream.count;
    for (int col = 0; col < level.cols; ++col) {
      pool_->Submit([this, k, col, strip, first, count, first_row, end_row] {
        AddStrip(k, col, strip, first, count, first_row, end_row);
        std::lock_guard<std::mutex> lock(stream_mutex_);
        if (--streams_[k].pending == 0) {
          strip_taken_.notify_all();
        }
      });
    }
    stream.filling ^= 1;
    stream.first += stream.count;
    stream.count = 0;
  }

  // Adds the strip's rows (level rows first to first + count) to the column's tiles of rows
  // [first_row, end_row), ending those whose last row it holds.
  void AddStrip(std::size_t k, int col, const std::uint8_t* strip, int first, int count,
                int first_row, int end_row) {
    const PyramidLevel& level = plan_.levels[k];
    std::deque<StreamedTile>& tiles = streams_[k].columns[static_cast<std::size_t>(col)];
    const std::size_t row_bytes = levels_[k].row_bytes;
    std::unique_ptr<StripTools> tools;
    try {
      tools = BorrowTools();
      for (int row = first_row; row < end_row; ++row) {
        const PixelRect source = plan_.TileSource(level, col, row);
        const int from = std::max(first, source.y);
        const int to = std::min(first + count, source.y + source.height);
        if (from >= to) {
          continue;
        }
        if (tiles.empty() || tiles.back().row < row) {
          tiles.push_back(OpenTile(k, col, row));
        }
        StreamedTile& tile = TileOfRow(tiles, row);
        const std::uint8_t* rows = strip + static_cast<std::size_t>(from - first) * row_bytes +
                                   static_cast<std::size_t>(source.x) * channels_;
        AddTileRows(k, col, tile, rows, to - from, row_bytes, *tools);
        if (tile.rows_added == source.height) {
          EndTile(k, col, tile);
          std::erase_if(tiles, [row](const StreamedTile& open) { return open.row == row; });
        }
      }
    } catch (const std::bad_alloc&) {
      std::lock_guard<std::mutex> lock(stream_mutex_);
      stream_failure_ = RanOutOfMemory();
    }
    if (tools) {
      ReturnTools(std::move(tools));
    }
  }

  std::unique_ptr<StripTools> BorrowTools() {
    {
      std::lock_guard<std::mutex> lock(tools_mutex_);
      if (!spare_tools_.empty()) {
        std::unique_ptr<StripTools> tools = std::move(spare_tools_.back());
        spare_tools_.pop_back();
        return tools;
      }
    }
    auto tools = std::make_unique<StripTools>();
    if (plan_.format == PieceFormat::kPng) {
      tools->compressor.emplace(tally_->encoding().compression);
    }
    return tools;
  }

  void ReturnTools(std::unique_ptr<StripTools> tools) {
    std::lock_guard<std::mutex> lock(tools_mutex_);
    spare_tools_.push_back(std::move(tools));
  }

  static StreamedTile& TileOfRow(std::deque<StreamedTile>& tiles, int row) {
    return *std::find_if(tiles.begin(), tiles.end(),
                         [row](const StreamedTile& tile) { return tile.row == row; });
  }

  StreamedTile OpenTile(std::size_t k, int col, int row) const {
    StreamedTile tile;
    tile.row = row;
    tile.source = plan_.TileSource(plan_.levels[k], col, row);
    tile.width = plan_.PadsTiles() ? plan_.tile : tile.source.width;
    tile.height = plan_.PadsTiles() ? plan_.tile : tile.source.height;
    tile.blank = tally_->WatchForBlank();
    if (plan_.format == PieceFormat::kPng) {
      const PngPixels format{nullptr, tile.width, tile.height, 0, layout_.colour_type, 8};
      tile.png = std::make_unique<PngStripWriter>(format, extras_);
      if (!tile.blank) {
        tile.file = sink_.Begin(plan_.TilePath(static_cast<int>(k), col, row));
      }
    } else if (plan_.format == PieceFormat::kJpeg) {
      tile.jpeg = std::make_unique<JpegPieceWriter>(tile.width, tile.height, layout_, extras_,
                                                    tally_->encoding());
    } else {
      tile.webp = std::make_unique_for_overwrite<std::uint8_t[]>(
          static_cast<std::size_t>(tile.width) * channels_ * static_cast<std::size_t>(tile.height));
    }
    return tile;
  }

  // Adds rows of the tile's source to its JPEG, PNG or WebP pixels, padded with the background
  // on the right when the tile is wider, and below when they are the source's last.
  void AddTileRows(std::size_t k, int col, StreamedTile& tile, const std::uint8_t* rows, int count,
                   std::size_t stride, StripTools& tools) const {
    WatchRows(tile, rows, count, stride);
    const int first = tile.rows_added;
    tile.rows_added += count;
    if (tile.failure) {
      return;
    }
    std::ptrdiff_t strip_stride = static_cast<std::ptrdiff_t>(stride);
    if (tile.width != tile.source.width) {
      const std::size_t tile_row_bytes = static_cast<std::size_t>(tile.width) * channels_;
      tools.rows.resize(tile_row_bytes * static_cast<std::size_t>(count));
      PadRight(rows, stride, tile.source.width, count, tile.width, channels_,
               background_row_.data(), tools.rows.data());
      rows = tools.rows.data();
      strip_stride = static_cast<std::ptrdiff_t>(tile_row_bytes);
    }
    PutRows(k, col, tile, first, rows, count, strip_stride, tools);
    if (tile.rows_added == tile.source.height) {
      PadBelow(k, col, tile, tools);
    }
  }

  // Hands the tile's encoder its rows `first` to `first + count`, whole rows of the tile.
  void PutRows(std::size_t k, int col, StreamedTile& tile, int first, const std::uint8_t* rows,
               int count, std::ptrdiff_t stride, StripTools& tools) const {
    if (tile.jpeg) {
      tile.jpeg->AddRows(rows, count, stride);
    } else if (tile.png) {
      if (!tile.png->AddRows(rows, count, stride, *tools.compressor, FileSink(k, col, tile))) {
        NoteFailure(tile, {FailureKind::kWriteFailed, "the tile could not be compressed"});
      }
    } else {
      const std::size_t row_bytes = static_cast<std::size_t>(tile.width) * channels_;
      for (int i = 0; i < count; ++i) {
        std::memcpy(tile.webp.get() + static_cast<std::size_t>(first + i) * row_bytes,
                    rows + i * stride, row_bytes);
      }
    }
  }

  // The rows below the source, all background: one row, handed over again and again (stride 0),
  // a bounded number at a time, so that padding costs neither memory nor a pass over its pixels.
  void PadBelow(std::size_t k, int col, StreamedTile& tile, StripTools& tools) const {
    const std::size_t row_bytes = static_cast<std::size_t>(tile.width) * channels_;
    const int at_a_time = static_cast<int>(std::max<std::size_t>(1, kPaddingBytes / row_bytes));
    for (int y = tile.source.height; y < tile.height && !tile.failure; y += at_a_time) {
      PutRows(k, col, tile, y, background_row_.data(), std::min(at_a_time, tile.height - y), 0,
              tools);
    }
  }

  void WatchRows(StreamedTile& tile, const std::uint8_t* rows, int count,
                 std::size_t stride) const {
    if (tile.blank) {
      tile.blank->Add({rows, tile.source.width, count, static_cast<std::ptrdiff_t>(stride)});
    }
  }

  // The tile's file as the PNG writer's sink: a refusal is noted as the tile's failure. While the
  // tile may yet be left out as blank, its bytes are held instead.
  FileByteSink FileSink(std::size_t k, int col, StreamedTile& tile) const {
    return [this, k, col, &tile](const std::uint8_t* data, std::size_t size) {
      if (!tile.file && tile.blank && tile.blank->blank()) {
        tile.held.insert(tile.held.end(), data, data + size);
        return true;
      }
      if (!BeginFile(k, col, tile)) {
        return false;
      }
      NoteFailure(tile, tile.file->Append(data, size));
      return !tile.failure;
    };
  }

  // Begins the tile's file, with the bytes held so far, unless it is begun; false once the tile
  // failed.
  bool BeginFile(std::size_t k, int col, StreamedTile& tile) const {
    if (tile.failure) {
      return false;
    }
    if (!tile.file) {
      tile.file = sink_.Begin(plan_.TilePath(static_cast<int>(k), col, tile.row));
      if (!tile.held.empty()) {
        NoteFailure(tile, tile.file->Append(tile.held.data(), tile.held.size()));
        tile.held = {};
      }
    }
    return !tile.failure;
  }

  static void NoteFailure(StreamedTile& tile, const FailureReason& failure) {
    if (!tile.failure) {
      tile.failure = failure;
    }
  }

  // Ends the tile, whose last strip brought the padding below its source, and stores it, or
  // leaves it out when it shows only the background (under --skip-blank).
  void EndTile(std::size_t k, int col, StreamedTile& tile) const {
    const std::string path = plan_.TilePath(static_cast<int>(k), col, tile.row);
    if (tile.blank && tally_->LeftOut(*tile.blank)) {
      tally_->Skipped(k);
    } else if (tile.png) {
      if (!tile.failure && !tile.png->Finish(FileSink(k, col, tile))) {
        NoteFailure(tile, {FailureKind::kWriteFailed, "the tile could not be compressed"});
      }
      if (BeginFile(k, col, tile)) {
        tile.failure = tile.file->Finish();
      }
      tally_->Stored(k, path, tile.failure);
    } else if (tile.jpeg) {
      const FailureReason failure = tile.jpeg->Finish();
      tally_->Store(k, path, failure, tile.jpeg->bytes());
    } else {
      std::vector<std::uint8_t> bytes;
      const FailureReason failure = EncodeWebpTile(tile, bytes);
      tally_->Store(k, path, failure, bytes);
    }
    tile.file.reset();
    tile.webp.reset();
    tally_->TileDone();
  }

  // The tile's WebP, encoded whole, by as many threads at once as the memory budget allows.
  FailureReason EncodeWebpTile(const StreamedTile& tile, std::vector<std::uint8_t>& bytes) const {
    const PixelRows rows{tile.webp.get(), tile.width, tile.height,
                         static_cast<std::ptrdiff_t>(tile.width) * channels_};
    webp_slots_.acquire();
    FailureReason failure = EncodePiece(rows, layout_, extras_, tally_->encoding(), bytes);
    webp_slots_.release();
    return failure;
  }

  PictureReader& reader_;
  const PictureInfo& info_;
  const PyramidPlan& plan_;
  TileSink& sink_;
  const PixelLayout layout_;
  const PngExtras extras_;
  const int channels_;
  const HalveFunction halve_;
  // The background, a padded tile's width of it.
  const std::vector<std::uint8_t> background_row_;
  const PyramidSettings& settings_;
  const int webp_encodes_;
  mutable std::counting_semaphore<> webp_slots_{webp_encodes_};
  std::vector<LevelRows> levels_;
  TileTally* tally_ = nullptr;
  WorkPool* pool_ = nullptr;
  std::vector<LevelStream> streams_;
  std::mutex stream_mutex_;
  std::condition_variable strip_taken_;
  FailureReason stream_failure_;  // under stream_mutex_
  std::mutex tools_mutex_;
  std::vector<std::unique_ptr<StripTools>> spare_tools_;  // under tools_mutex_
};

}  // namespace

std::string PyramidOverMemoryBudget(const PyramidPlan& plan, const PictureInfo& info) {
  if (WebpEncodesAtOnce(plan, info, 1) > 0) {
    return {};
  }
  const WebpMemory memory = WebpMemoryFor(plan, info);
  const std::uint64_t megabytes = (memory.open_tiles + memory.per_encode + (1 << 20) - 1) >> 20;
  const std::string side = std::to_string(memory.largest_side);
  return "WebP tiles of " + side + " x " + side + " pixels would take " +
         std::to_string(megabytes) + " MB of memory for this picture, more than the " +
         std::to_string(kPictureMemoryBudget >> 20) +
         " MB Kestrova allows (a WebP tile is encoded whole); smaller tiles, or JPEG or PNG "
         "tiles, fit";
}

PixelLayout PyramidPixelLayout(const PictureInfo& info) {
  const bool alpha = info.layout.HasAlphaChannel() || HasColourKey(info);
  const bool grey = info.layout.colour_type == PngColourType::kGrey ||
                    info.layout.colour_type == PngColourType::kGreyAlpha;
  PixelLayout layout;
  layout.bit_depth = 8;
  if (grey) {
    layout.colour_type = alpha ? PngColourType::kGreyAlpha : PngColourType::kGrey;
  } else {
    layout.colour_type = alpha ? PngColourType::kRgba : PngColourType::kRgb;
  }
  return layout;
}

PyramidOutcome BuildPyramid(PictureReader& reader, const PyramidPlan& plan, TileSink& sink,
                            const PyramidSettings& settings) {
  return Builder(reader, plan, sink, settings).Run();
}

}  // namespace kestrova
