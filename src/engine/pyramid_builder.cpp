#include "pyramid_builder.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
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

std::uint8_t To8Bits(std::uint16_t sample) {
  return static_cast<std::uint8_t>((sample + 128) / 257);
}

// One row of the picture brought to PyramidPixelLayout.
void ConvertRow(const std::uint8_t* row, std::uint8_t* out, const PictureInfo& info, int channels) {
  const std::size_t pixel_bytes = static_cast<std::size_t>(info.layout.BytesPerPixel());
  for (int x = 0; x < info.width; ++x) {
    const Rgba16 colour = PixelColour(row + x * pixel_bytes, info.layout, info.extras);
    std::uint8_t* pixel = out + static_cast<std::size_t>(x) * channels;
    if (channels <= 2) {
      pixel[0] = To8Bits(colour.r);
    } else {
      pixel[0] = To8Bits(colour.r);
      pixel[1] = To8Bits(colour.g);
      pixel[2] = To8Bits(colour.b);
    }
    if (channels == 2 || channels == 4) {
      pixel[channels - 1] = To8Bits(colour.a);
    }
  }
}

// One row of the level below from rows `a` and `b` (null when `a` is a lone last row) of
// `width` pixels: each pixel the mean of up to 2 x 2, its colour weighted by alpha so that
// transparent pixels lend it nothing; a lone last column averages what it has.
template <int kChannels, bool kAlpha>
void HalveRows(const std::uint8_t* a, const std::uint8_t* b, int width, std::uint8_t* out) {
  const int out_width = (width + 1) / 2;
  for (int x = 0; x < out_width; ++x) {
    const std::uint8_t* pixels[4];
    int count = 0;
    pixels[count++] = a + 2 * x * kChannels;
    const bool pair = 2 * x + 1 < width;
    if (pair) {
      pixels[count++] = a + (2 * x + 1) * kChannels;
    }
    if (b != nullptr) {
      pixels[count++] = b + 2 * x * kChannels;
      if (pair) {
        pixels[count++] = b + (2 * x + 1) * kChannels;
      }
    }
    std::uint8_t* target = out + x * kChannels;
    if constexpr (!kAlpha) {
      for (int c = 0; c < kChannels; ++c) {
        unsigned sum = 0;
        for (int i = 0; i < count; ++i) {
          sum += pixels[i][c];
        }
        target[c] = static_cast<std::uint8_t>((sum + count / 2) / count);
      }
    } else {
      constexpr int kAlphaAt = kChannels - 1;
      unsigned alpha = 0;
      for (int i = 0; i < count; ++i) {
        alpha += pixels[i][kAlphaAt];
      }
      if (alpha == 0) {
        std::memset(target, 0, kChannels);
        continue;
      }
      for (int c = 0; c < kAlphaAt; ++c) {
        unsigned sum = 0;
        for (int i = 0; i < count; ++i) {
          sum += pixels[i][c] * pixels[i][kAlphaAt];
        }
        target[c] = static_cast<std::uint8_t>((sum + alpha / 2) / alpha);
      }
      target[kAlphaAt] = static_cast<std::uint8_t>((alpha + count / 2) / count);
    }
  }
}

using HalveFunction = void (*)(const std::uint8_t*, const std::uint8_t*, int, std::uint8_t*);

HalveFunction HalverFor(int channels) {
  switch (channels) {
    case 1:
      return HalveRows<1, false>;
    case 2:
      return HalveRows<2, true>;
    case 3:
      return HalveRows<3, false>;
    default:
      return HalveRows<4, true>;
  }
}

// A tile cut from its band, waiting to be encoded.
struct TileJob {
  std::size_t level = 0;
  std::string path;
  // Every byte is written when the tile is cut, so none is cleared first.
  std::unique_ptr<std::uint8_t[]> pixels;
  std::size_t bytes = 0;
  int width = 0;
  int height = 0;
  // The picture's part at its top left; the rest is padding.
  int source_width = 0;
  int source_height = 0;
  // Instead of a tile to encode: work to run.
  std::function<void()> task;
};

// Encodes and stores tiles on a few threads of its own, or on the caller's when it has none;
// the caller waits while the tiles handed over hold more than their share of memory.
class TileEncoder {
 public:
  TileEncoder(const PyramidPlan& plan, PyramidSink& sink, const PyramidSettings& settings,
              const PixelLayout& layout, const PngExtras& extras)
      : sink_(sink),
        settings_(settings),
        layout_(layout),
        extras_(extras),
        counts_(plan.levels.size()) {
    settings_.encoding.format = plan.format;
    for (int i = 0; i < settings.threads && settings.threads > 1; ++i) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;  // the threads that did start share the work
      }
    }
  }

  ~TileEncoder() { Stop(); }

  void Submit(TileJob job) {
    if (threads_.empty()) {
      Run(job);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return waiting_bytes_ < settings_.max_waiting_bytes; });
    waiting_bytes_ += job.bytes;
    jobs_.push_back(std::move(job));
    work_.notify_one();
  }

  // Waits for every tile handed over, then ends the threads.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
    threads_.clear();
  }

  const std::vector<PyramidTileCounts>& counts() const { return counts_; }
  const std::string& first_failure() const { return first_failure_; }

 private:
  void Work() {
    for (;;) {
      TileJob job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) {
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
        waiting_bytes_ -= job.bytes;
      }
      room_.notify_one();
      Run(job);
    }
  }

  void Run(const TileJob& job) {
    if (job.task) {
      job.task();
      return;
    }
    EncodeTile(job);
    TileDone();
  }

  void EncodeTile(const TileJob& job) {
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(job.width) * layout_.Channels();
    const PixelRows source{job.pixels.get(), job.source_width, job.source_height, stride};
    if (std::unique_ptr<BlankWatch> watch = WatchForBlank()) {
      watch->Add(source);
      if (ShowsOnlyBackground(*watch)) {
        Skipped(job.level);
        return;
      }
    }
    const PixelRows rows{job.pixels.get(), job.width, job.height, stride};
    std::vector<std::uint8_t> bytes;
    const std::string failure = EncodePiece(rows, layout_, extras_, settings_.encoding, bytes);
    Store(job.level, job.path, failure, bytes);
  }

 public:
  // Puts the tile's bytes in the sink, unless encoding it failed, and counts it.
  void Store(std::size_t level, const std::string& path, std::string failure,
             const std::vector<std::uint8_t>& bytes) {
    if (failure.empty()) {
      failure = sink_.Put(path, bytes.data(), bytes.size());
    }
    Stored(level, path, failure);
  }

  // Counts a tile as written, or as failed for `failure`.
  void Stored(std::size_t level, const std::string& path, const std::string& failure) {
    if (failure.empty()) {
      Count(level, &PyramidTileCounts::written, {});
    } else {
      Count(level, &PyramidTileCounts::failed, path + ": " + failure);
    }
  }

  void Skipped(std::size_t level) { Count(level, &PyramidTileCounts::skipped, {}); }

  // What tells whether a tile is left out for --skip-blank; none without it.
  std::unique_ptr<BlankWatch> WatchForBlank() const {
    return settings_.skip_blank
               ? std::make_unique<BlankWatch>(layout_, extras_, *settings_.skip_blank)
               : nullptr;
  }

  // A tile that shows only what a viewer shows where there is no tile: nothing (every pixel
  // transparent) or the background colour, within the blank threshold. A tile of one other
  // colour is not blank: leaving it out would change the picture.
  bool ShowsOnlyBackground(const BlankWatch& watch) const {
    if (!watch.blank()) {
      return false;
    }
    const Rgba16& first = watch.first();
    if (first.a == 0) {
      return true;
    }
    const int threshold = *settings_.skip_blank;
    const Rgba8 background = settings_.background.value_or(Rgba8{255, 255, 255, 255});
    auto near = [threshold](std::uint16_t sample, std::uint8_t wanted) {
      return std::abs(To8Bits(sample) - wanted) <= threshold;
    };
    return near(first.r, background.r) && near(first.g, background.g) &&
           near(first.b, background.b) && near(first.a, background.a);
  }

  void TileDone() const {
    if (settings_.after_tile) {
      settings_.after_tile();
    }
  }

  const PieceEncoding& encoding() const { return settings_.encoding; }

 private:
  void Count(std::size_t level, long long PyramidTileCounts::*field, std::string failure) {
    std::lock_guard<std::mutex> lock(count_mutex_);
    ++(counts_[level].*field);
    if (!failure.empty() && first_failure_.empty()) {
      first_failure_ = std::move(failure);
    }
  }

  PyramidSink& sink_;
  PyramidSettings settings_;
  const PixelLayout& layout_;
  const PngExtras& extras_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<TileJob> jobs_;
  std::size_t waiting_bytes_ = 0;
  bool stopping_ = false;
  std::mutex count_mutex_;
  std::vector<PyramidTileCounts> counts_;
  std::string first_failure_;
};

// Chunks of rows handed from the thread that decodes the picture to the one that makes the
// levels, so that decoding and the levels' work overlap; a few chunks at most are in hand.
class ChunkHandOver {
 public:
  ChunkHandOver(std::size_t chunk_bytes, int chunks) : buffers_(static_cast<std::size_t>(chunks)) {
    for (int i = 0; i < chunks; ++i) {
      buffers_[static_cast<std::size_t>(i)].resize(chunk_bytes);
      free_.push_back(i);
    }
  }

  std::uint8_t* data(int index) { return buffers_[static_cast<std::size_t>(index)].data(); }

  // The decoding side: a chunk to fill, -1 once the other side stopped.
  int TakeFree() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || !free_.empty(); });
    if (stopped_) {
      return -1;
    }
    const int index = free_.front();
    free_.pop_front();
    return index;
  }
  void PutFilled(int index, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    filled_.emplace_back(index, count);
    changed_.notify_all();
  }
  // After the last chunk, or instead of it: whether the picture was read whole.
  void EndOfPicture(bool whole) {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    whole_ = whole;
    changed_.notify_all();
  }

  // The levels' side: the next filled chunk, false once the picture ended.
  bool TakeFilled(int& index, int& count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ended_ || !filled_.empty(); });
    if (filled_.empty()) {
      return false;
    }
    std::tie(index, count) = filled_.front();
    filled_.pop_front();
    return true;
  }
  void GiveBack(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(index);
    changed_.notify_all();
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  bool read_whole() {
    std::lock_guard<std::mutex> lock(mutex_);
    return whole_;
  }

 private:
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int> free_;
  std::deque<std::pair<int, int>> filled_;
  bool ended_ = false;
  bool whole_ = false;
  bool stopped_ = false;
};

// The rows a level holds: from `first` on, enough for its next row of tiles.
struct LevelBand {
  std::vector<std::uint8_t> rows;
  std::size_t row_bytes = 0;
  int first = 0;
  int count = 0;
  int received = 0;  // rows of the level seen so far
  int next_tile_row = 0;
  std::vector<std::uint8_t> upper_row;  // an even row waiting for its pair
  std::vector<std::uint8_t> halved;     // the row made for the level below
};

// A tile of a streamed level, encoded as its rows come: a JPEG held until it is whole, or a PNG
// whose bytes go to its file in the sink a strip at a time.
struct StreamedTile {
  int row = 0;  // the level's row of tiles
  PixelRect source;
  int width = 0;
  int height = 0;
  int rows_added = 0;
  std::unique_ptr<JpegPieceWriter> jpeg;
  std::unique_ptr<PngStripWriter> png;
  // Under --skip-blank, whether the tile is blank so far; its PNG's bytes are held until it is
  // not, and its file begun only then.
  std::unique_ptr<BlankWatch> blank;
  std::vector<std::uint8_t> held;
  std::unique_ptr<PyramidSink::File> file;
  std::string failure;  // why the PNG could not be made; its rows are then only counted
};

// What a thread adding a strip to a column's tiles uses: room for a tile's rows padded to its
// size, and for PNG tiles a compressor.
struct StripTools {
  std::optional<PngStripCompressor> compressor;
  std::vector<std::uint8_t> rows;
};

// A level whose tiles take its rows as they come, a strip at a time, so that it holds a strip
// and the tiles' state (a JPEG compressor, or a PNG's last row and history) rather than a band of
// whole tiles. While one strip's rows are added
// to the tiles, column by column on the encoder's threads, the next is filled.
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
  Builder(PictureReader& reader, const PyramidPlan& plan, PyramidSink& sink,
          const PyramidSettings& settings)
      : reader_(reader),
        info_(reader.info()),
        plan_(plan),
        sink_(sink),
        layout_(PyramidPixelLayout(info_)),
        extras_(PyramidExtras(info_.extras)),
        channels_(layout_.Channels()),
        halve_(HalverFor(channels_)),
        background_(BackgroundPixel(layout_, extras_, settings.background)),
        settings_(settings) {}

  PyramidOutcome Run() {
    PyramidOutcome outcome;
    try {
      Allocate();
    } catch (const std::bad_alloc&) {
      outcome.failure = "out of memory";
      return outcome;
    }
    TileEncoder encoder(plan_, sink_, settings_, layout_, extras_);
    encoder_ = &encoder;
    bool read = true;
    try {
      read = ReadPicture();
    } catch (const std::bad_alloc&) {
      outcome.failure = "out of memory";
    }
    encoder.Stop();
    if (!read) {
      outcome.failure = reader_.error();
    } else if (outcome.failure.empty()) {
      outcome.failure = stream_failure_;
    }
    outcome.levels = encoder.counts();
    for (const PyramidTileCounts& level : outcome.levels) {
      outcome.total.written += level.written;
      outcome.total.skipped += level.skipped;
      outcome.total.failed += level.failed;
    }
    outcome.tile_failure = encoder.first_failure();
    if (outcome.Complete() && !plan_.MetadataPath().empty()) {
      const std::string metadata = plan_.Metadata();
      const std::string failure =
          sink_.Put(plan_.MetadataPath(), reinterpret_cast<const std::uint8_t*>(metadata.data()),
                    metadata.size());
      if (!failure.empty()) {
        outcome.failure = plan_.MetadataPath() + ": " + failure;
      }
    }
    // A container is completed only when it holds the whole pyramid; otherwise it is dropped.
    if (outcome.Complete()) {
      outcome.failure = sink_.Finish();
    }
    return outcome;
  }

 private:
  // Rows read from the picture at a time, and such chunks decoded ahead of the levels' work
  // (with two instead of four, a picture 30000 pixels wide takes 3 MiB less and 10 % longer).
  static constexpr int kReadRows = 16;
  static constexpr int kChunksInHand = 4;
  // A streamed level's rows handed to its tiles at a time.
  static constexpr int kStripRows = 16;

  // JPEG and PNG tiles are encoded as their rows come; WebP tiles are encoded whole.
  bool Streams() const {
    return plan_.format == PieceFormat::kJpeg || plan_.format == PieceFormat::kPng;
  }

  void Allocate() {
    bands_.resize(plan_.levels.size());
    if (Streams()) {
      streams_ = std::vector<LevelStream>(plan_.levels.size());
    }
    for (std::size_t k = 0; k < plan_.levels.size(); ++k) {
      const PyramidLevel& level = plan_.levels[k];
      LevelBand& band = bands_[k];
      band.row_bytes = static_cast<std::size_t>(level.width) * channels_;
      if (Streams()) {
        LevelStream& stream = streams_[k];
        for (std::vector<std::uint8_t>& strip : stream.strips) {
          strip.resize(band.row_bytes *
                       static_cast<std::size_t>(std::min(level.height, kStripRows)));
        }
        stream.columns.resize(static_cast<std::size_t>(level.cols));
      } else {
        const int held = std::min(level.height, plan_.tile + 2 * plan_.overlap);
        band.rows.resize(band.row_bytes * static_cast<std::size_t>(held));
      }
      if (k + 1 < plan_.levels.size()) {
        band.upper_row.resize(band.row_bytes);
        band.halved.resize(static_cast<std::size_t>(plan_.levels[k + 1].width) * channels_);
      }
    }
  }

  bool ReadPicture() {
    const std::size_t raw_row_bytes =
        static_cast<std::size_t>(info_.width) * info_.layout.BytesPerPixel();
    const bool convert = !IsPyramidLayout(info_);
    std::vector<std::uint8_t> converted(convert ? bands_[0].row_bytes : 0);
    auto add_rows = [&](const std::uint8_t* rows, int count) {
      for (int i = 0; i < count; ++i) {
        const std::uint8_t* row = rows + i * raw_row_bytes;
        if (convert) {
          ConvertRow(row, converted.data(), info_, channels_);
          row = converted.data();
        }
        AddRow(0, row);
      }
    };
    ChunkHandOver hand_over(raw_row_bytes * kReadRows, kChunksInHand);
    std::thread decoder;
    if (settings_.threads > 1) {
      try {
        decoder = std::thread([&] { Decode(hand_over, raw_row_bytes); });
      } catch (const std::system_error&) {
        // This thread decodes as well, a chunk at a time.
      }
    }
    if (!decoder.joinable()) {
      for (int y = 0; y < info_.height; y += kReadRows) {
        const int count = std::min(kReadRows, info_.height - y);
        if (!reader_.ReadRows(hand_over.data(0), static_cast<std::ptrdiff_t>(raw_row_bytes),
                              count)) {
          return false;
        }
        add_rows(hand_over.data(0), count);
      }
      return reader_.Finish();
    }
    try {
      int index = 0;
      int count = 0;
      while (hand_over.TakeFilled(index, count)) {
        add_rows(hand_over.data(index), count);
        hand_over.GiveBack(index);
      }
    } catch (...) {
      hand_over.Stop();
      decoder.join();
      throw;
    }
    decoder.join();
    return hand_over.read_whole();
  }

  // On the decoding thread: the picture's rows, a chunk at a time, then what follows them.
  void Decode(ChunkHandOver& hand_over, std::size_t raw_row_bytes) {
    for (int y = 0; y < info_.height; y += kReadRows) {
      const int index = hand_over.TakeFree();
      if (index < 0) {
        return;  // the levels' side stopped
      }
      const int count = std::min(kReadRows, info_.height - y);
      if (!reader_.ReadRows(hand_over.data(index), static_cast<std::ptrdiff_t>(raw_row_bytes),
                            count)) {
        hand_over.EndOfPicture(false);
        return;
      }
      hand_over.PutFilled(index, count);
    }
    hand_over.EndOfPicture(reader_.Finish());
  }

  // Takes the level's next row: keeps it for the level's tiles and makes the level below.
  void AddRow(std::size_t k, const std::uint8_t* row) {
    LevelBand& band = bands_[k];
    const int y = band.received++;
    if (Streams()) {
      StreamRow(k, row);
    } else {
      std::memcpy(band.rows.data() + static_cast<std::size_t>(band.count) * band.row_bytes, row,
                  band.row_bytes);
      ++band.count;
      CutReadyTiles(k);
    }
    if (k + 1 == bands_.size()) {
      return;
    }
    const int width = plan_.levels[k].width;
    if (y % 2 == 0 && y + 1 < plan_.levels[k].height) {
      std::memcpy(band.upper_row.data(), row, band.row_bytes);
      return;
    }
    if (y % 2 == 0) {
      halve_(row, nullptr, width, band.halved.data());
    } else {
      halve_(band.upper_row.data(), row, width, band.halved.data());
    }
    AddRow(k + 1, band.halved.data());
  }

  // Hands over every row of tiles whose rows the level holds, then forgets the rows no later
  // tile needs.
  void CutReadyTiles(std::size_t k) {
    const PyramidLevel& level = plan_.levels[k];
    LevelBand& band = bands_[k];
    while (band.next_tile_row < level.rows) {
      const int row = band.next_tile_row;
      const int needed = std::min(level.height, (row + 1) * plan_.tile + plan_.overlap);
      if (band.received < needed) {
        return;
      }
      for (int col = 0; col < level.cols; ++col) {
        encoder_->Submit(CutTile(k, col, row));
      }
      ++band.next_tile_row;
      const int keep_from = std::min(band.received, (row + 1) * plan_.tile - plan_.overlap);
      const int dropped = keep_from - band.first;
      if (dropped > 0) {
        band.count -= dropped;
        std::memmove(band.rows.data(),
                     band.rows.data() + static_cast<std::size_t>(dropped) * band.row_bytes,
                     static_cast<std::size_t>(band.count) * band.row_bytes);
        band.first = keep_from;
      }
    }
  }

  // ---- streamed levels ----

  void StreamRow(std::size_t k, const std::uint8_t* row) {
    LevelStream& stream = streams_[k];
    const PyramidLevel& level = plan_.levels[k];
    const std::size_t row_bytes = bands_[k].row_bytes;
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
      TileJob job;
      job.task = [this, k, col, strip, first, count, first_row, end_row] {
        AddStrip(k, col, strip, first, count, first_row, end_row);
        std::lock_guard<std::mutex> lock(stream_mutex_);
        if (--streams_[k].pending == 0) {
          strip_taken_.notify_all();
        }
      };
      encoder_->Submit(std::move(job));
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
    const std::size_t row_bytes = bands_[k].row_bytes;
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
      stream_failure_ = "out of memory";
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
      tools->compressor.emplace(encoder_->encoding().compression);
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
    tile.blank = encoder_->WatchForBlank();
    if (plan_.format == PieceFormat::kPng) {
      const PngPixels format{nullptr, tile.width, tile.height, 0, layout_.colour_type, 8};
      tile.png = std::make_unique<PngStripWriter>(format, extras_);
      if (!tile.blank) {
        tile.file = sink_.Begin(plan_.TilePath(static_cast<int>(k), col, row));
      }
    } else {
      tile.jpeg = std::make_unique<JpegPieceWriter>(tile.width, tile.height, layout_, extras_,
                                                    encoder_->encoding());
    }
    return tile;
  }

  // Adds rows of the tile's source as one strip of its JPEG or PNG, padded with the background
  // on the right when the tile is wider, and below when they are the source's last.
  void AddTileRows(std::size_t k, int col, StreamedTile& tile, const std::uint8_t* rows, int count,
                   std::size_t stride, StripTools& tools) const {
    WatchRows(tile, rows, count, stride);
    tile.rows_added += count;
    if (!tile.failure.empty()) {
      return;
    }
    const int padding_rows =
        tile.rows_added == tile.source.height ? tile.height - tile.source.height : 0;
    std::ptrdiff_t strip_stride = static_cast<std::ptrdiff_t>(stride);
    if (tile.width != tile.source.width || padding_rows > 0) {
      const std::size_t tile_row_bytes = static_cast<std::size_t>(tile.width) * channels_;
      tools.rows.resize(tile_row_bytes * static_cast<std::size_t>(count + padding_rows));
      Pad(rows, stride, tile.source.width, count, tile.width, count + padding_rows,
          tools.rows.data());
      rows = tools.rows.data();
      strip_stride = static_cast<std::ptrdiff_t>(tile_row_bytes);
    }
    if (tile.jpeg) {
      tile.jpeg->AddRows(rows, count + padding_rows, strip_stride);
    } else if (!tile.png->AddRows(rows, count + padding_rows, strip_stride, *tools.compressor,
                                  FileSink(k, col, tile))) {
      NoteFailure(tile, "the tile could not be compressed");
    }
  }

  // Copies `source_rows` rows of `source_width` pixels, `stride` bytes apart, into `rows` rows of
  // `width` pixels at `out`: the rest of each row, and the rows below, are the background.
  void Pad(const std::uint8_t* source, std::size_t stride, int source_width, int source_rows,
           int width, int rows, std::uint8_t* out) const {
    const std::size_t row_bytes = static_cast<std::size_t>(width) * channels_;
    const std::size_t source_bytes = static_cast<std::size_t>(source_width) * channels_;
    for (int y = 0; y < rows; ++y, out += row_bytes) {
      std::size_t filled = 0;
      if (y < source_rows) {
        std::memcpy(out, source + static_cast<std::size_t>(y) * stride, source_bytes);
        filled = source_bytes;
      }
      for (; filled < row_bytes; filled += channels_) {
        std::memcpy(out + filled, background_.data(), static_cast<std::size_t>(channels_));
      }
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
      return tile.failure.empty();
    };
  }

  // Begins the tile's file, with the bytes held so far, unless it is begun; false once the tile
  // failed.
  bool BeginFile(std::size_t k, int col, StreamedTile& tile) const {
    if (!tile.failure.empty()) {
      return false;
    }
    if (!tile.file) {
      tile.file = sink_.Begin(plan_.TilePath(static_cast<int>(k), col, tile.row));
      if (!tile.held.empty()) {
        NoteFailure(tile, tile.file->Append(tile.held.data(), tile.held.size()));
        tile.held = {};
      }
    }
    return tile.failure.empty();
  }

  static void NoteFailure(StreamedTile& tile, const std::string& failure) {
    if (tile.failure.empty()) {
      tile.failure = failure;
    }
  }

  // Ends the tile, whose last strip brought the padding below its source, and stores it, or
  // leaves it out when it shows only the background (under --skip-blank).
  void EndTile(std::size_t k, int col, StreamedTile& tile) const {
    const std::string path = plan_.TilePath(static_cast<int>(k), col, tile.row);
    if (tile.blank && encoder_->ShowsOnlyBackground(*tile.blank)) {
      encoder_->Skipped(k);
    } else if (tile.png) {
      if (tile.failure.empty() && !tile.png->Finish(FileSink(k, col, tile))) {
        NoteFailure(tile, "the tile could not be compressed");
      }
      if (BeginFile(k, col, tile)) {
        tile.failure = tile.file->Finish();
      }
      encoder_->Stored(k, path, tile.failure);
    } else {
      const std::string failure = tile.jpeg->Finish();
      encoder_->Store(k, path, failure, tile.jpeg->bytes());
    }
    tile.file.reset();
    encoder_->TileDone();
  }

  TileJob CutTile(std::size_t k, int col, int row) const {
    const PyramidLevel& level = plan_.levels[k];
    const LevelBand& band = bands_[k];
    const PixelRect source = plan_.TileSource(level, col, row);
    TileJob job;
    job.level = k;
    job.path = plan_.TilePath(static_cast<int>(k), col, row);
    job.source_width = source.width;
    job.source_height = source.height;
    job.width = plan_.PadsTiles() ? plan_.tile : source.width;
    job.height = plan_.PadsTiles() ? plan_.tile : source.height;
    job.bytes = static_cast<std::size_t>(job.width) * channels_ * job.height;
    job.pixels.reset(new std::uint8_t[job.bytes]);
    Pad(band.rows.data() + (source.y - band.first) * band.row_bytes +
            static_cast<std::size_t>(source.x) * channels_,
        band.row_bytes, source.width, source.height, job.width, job.height, job.pixels.get());
    return job;
  }

  PictureReader& reader_;
  const PictureInfo& info_;
  const PyramidPlan& plan_;
  PyramidSink& sink_;
  const PixelLayout layout_;
  const PngExtras extras_;
  const int channels_;
  const HalveFunction halve_;
  const std::vector<std::uint8_t> background_;
  const PyramidSettings& settings_;
  std::vector<LevelBand> bands_;
  TileEncoder* encoder_ = nullptr;
  std::vector<LevelStream> streams_;
  std::mutex stream_mutex_;
  std::condition_variable strip_taken_;
  std::string stream_failure_;  // under stream_mutex_
  std::mutex tools_mutex_;
  std::vector<std::unique_ptr<StripTools>> spare_tools_;  // under tools_mutex_
};

}  // namespace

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

PyramidOutcome BuildPyramid(PictureReader& reader, const PyramidPlan& plan, PyramidSink& sink,
                            const PyramidSettings& settings) {
  return Builder(reader, plan, sink, settings).Run();
}

}  // namespace kestrova
