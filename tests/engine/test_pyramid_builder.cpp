/*
 * Tests the tile pyramid builder end to end. A generated picture is written as PNG, opened,
 * planned with PlanPyramid under the prefix "p", built by BuildPyramid into a folder sink, and the
 * files are read back. Picture holds 8-bit pixels and ExactLevel their floating-point 2 x 2 means,
 * so each level's tiles can be checked against Halve applied once per level. FullDiskSink and
 * CountingSink wrap FolderSink's files, making writes fail past a byte count and counting how many
 * files are open at once. The tests cover pixel accuracy, alpha-weighted means, blank skipping,
 * byte-exact JPEG and WebP tiles, the WebP memory budget, per-tile write failures and a truncated
 * input.
 */
#include "file_size_limit.h"
#include "pyramid_builder.h"
#include "test_main.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <map>

using namespace kestrova;

namespace {

// 8-bit pixels, RGB or RGBA.
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 3;
  // Row-major samples, channels per pixel, with no padding between rows; At relies on this
  // packing.
  std::vector<std::uint8_t> pixels;

  std::uint8_t* At(int x, int y) {
    // For a 3-channel picture 10 wide, pixel (2, 1) starts at byte (1 * 10 + 2) * 3 = 36.
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * channels;
  }
};

// Colours that change from pixel to pixel; with alpha, a transparent black stripe and a
// half-transparent one, so an average that ignored alpha would darken its neighbours.
Picture Pattern(int width, int height, bool alpha) {
  Picture picture{width, height, alpha ? 4 : 3, {}};
  picture.pixels.resize(static_cast<std::size_t>(width) * height * picture.channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* pixel = picture.At(x, y);
      // Each channel follows a different formula of x and y, so neighbouring pixels differ and a
      // shifted or swapped pixel changes the values.
      pixel[0] = static_cast<std::uint8_t>((x * 7 + y * 3) % 256);
      pixel[1] = static_cast<std::uint8_t>((x * x + y * 5) % 256);
      pixel[2] = static_cast<std::uint8_t>(200 + (x + y) % 50);
      if (alpha) {
        // Every fifth column is fully transparent, and off those columns every third row has alpha
        // 100. For example, (5, 0) is transparent and (1, 0) has alpha 100.
        pixel[3] = x % 5 == 0 ? 0 : (y % 3 == 0 ? 100 : 255);
        // Transparent pixels are set to black, so their colour would pull down an average that
        // ignored alpha.
        if (pixel[3] == 0) {
          pixel[0] = pixel[1] = pixel[2] = 0;
        }
      }
    }
  }
  return picture;
}

// With `sixteen_bits`, each sample v is stored as v * 257, which the pyramid brings back to v.
QString WritePicture(const Picture& picture, const QString& path, bool sixteen_bits = false) {
  std::vector<std::uint8_t> wide;
  // Writing each byte twice gives the big-endian 16-bit value v * 257: 128 becomes 0x80 0x80,
  // which is 32896.
  if (sixteen_bits) {
    for (std::uint8_t sample : picture.pixels) {
      wide.push_back(sample);
      wide.push_back(sample);
    }
  }
  const int bytes = sixteen_bits ? 2 : 1;
  const PngPixels pixels{sixteen_bits ? wide.data() : picture.pixels.data(),
                         picture.width,
                         picture.height,
                         static_cast<std::ptrdiff_t>(picture.width) * picture.channels * bytes,
                         picture.channels == 4 ? PngColourType::kRgba : PngColourType::kRgb,
                         8 * bytes};
  const PngWriteResult result = WritePngFile(pixels, path, DefaultPngCompression(), {});
  // An empty string means success, so tests compare the result to QString().
  return result.ok ? QString() : result.reason;
}

std::optional<Picture> ReadPicture(const QString& path) {
  OpenedSource source = OpenPicture(path.toStdString());
  if (!source.reader) {
    return std::nullopt;
  }
  const PictureInfo& info = source.reader->info();
  Picture picture{info.width, info.height, info.layout.Channels(), {}};
  picture.pixels.resize(static_cast<std::size_t>(info.width) * info.height * picture.channels);
  // Only 8-bit pictures are accepted, since Picture holds one byte per sample. Any other depth, or
  // a failed read, gives nullopt.
  if (info.layout.bit_depth != 8 ||
      !source.reader->ReadRows(picture.pixels.data(), info.width * picture.channels, info.height)) {
    return std::nullopt;
  }
  return picture;
}

// The level below, by 2 x 2 means weighted by alpha, in floating point.
struct ExactLevel {
  int width = 0;
  int height = 0;
  int channels = 3;
  // Samples are doubles in the same packing as Picture, so means keep their fractions until
  // compared.
  std::vector<double> samples;

  const double* At(int x, int y) const {
    return samples.data() + (static_cast<std::size_t>(y) * width + x) * channels;
  }
};

ExactLevel Exact(const Picture& picture) {
  ExactLevel level{picture.width, picture.height, picture.channels, {}};
  // Each 8-bit sample is copied into a double, giving the exact full-size level.
  level.samples.assign(picture.pixels.begin(), picture.pixels.end());
  return level;
}

ExactLevel Halve(const ExactLevel& above) {
  // Odd sizes round up, so 301 becomes 151. The last column of the halved level then averages only
  // the pixels that exist.
  ExactLevel level{(above.width + 1) / 2, (above.height + 1) / 2, above.channels, {}};
  level.samples.resize(static_cast<std::size_t>(level.width) * level.height * level.channels);
  const bool alpha = level.channels == 4;
  for (int y = 0; y < level.height; ++y) {
    for (int x = 0; x < level.width; ++x) {
      double sums[4] = {};
      double weight = 0;
      int count = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          // Pixels past the edge are skipped, so an edge output pixel averages two or one inputs;
          // count records how many.
          if (2 * x + dx >= above.width || 2 * y + dy >= above.height) {
            continue;
          }
          const double* pixel = above.At(2 * x + dx, 2 * y + dy);
          // Colour is weighted by alpha, so a transparent pixel adds nothing. Without alpha every
          // weight is 1 and this is a plain mean.
          const double w = alpha ? pixel[3] : 1.0;
          for (int c = 0; c < 3; ++c) {
            sums[c] += pixel[c] * w;
          }
          sums[3] += alpha ? pixel[3] : 0;
          weight += w;
          ++count;
        }
      }
      double* out =
          level.samples.data() + (static_cast<std::size_t>(y) * level.width + x) * level.channels;
      for (int c = 0; c < 3; ++c) {
        // When every input is transparent the weight is zero, and colour is set to 0.
        out[c] = weight > 0 ? sums[c] / weight : 0;
      }
      if (alpha) {
        // Alpha itself is a plain mean over the pixels present: two pixels of 255 and two of 0
        // give 127.5.
        out[3] = sums[3] / count;
      }
    }
  }
  return level;
}

// The files under the folder, counted.
int CountFiles(const QString& folder) {
  int count = 0;
  // Counts regular files in all subfolders; hidden files are left out because QDir::Hidden is not
  // passed.
  for (QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories); it.hasNext();
       it.next()) {
    ++count;
  }
  return count;
}

// The plan and outcome of one build, left default-constructed when the picture fails to open.
struct Built {
  PyramidPlan plan;
  PyramidOutcome outcome;
};

Built Build(const QString& picture_path, TileSink& sink, const PyramidRequest& request,
            const PyramidSettings& settings) {
  OpenedSource source = OpenPicture(picture_path.toStdString());
  if (!source.reader) {
    return {};
  }
  Built built;
  // The prefix "p" names the output, hence paths such as p.dzi, p_files/... and p/1/0/0.png below.
  built.plan = PlanPyramid(request, source.reader->info().width, source.reader->info().height, "p");
  built.outcome = BuildPyramid(*source.reader, built.plan, sink, settings);
  return built;
}

Built Build(const QString& picture_path, const QString& folder, const PyramidRequest& request,
            const PyramidSettings& settings,
            int max_open_files = FolderSink::DefaultMaxOpenFiles()) {
  // max_open_files lets tests vary how many tile files the folder keeps open at once.
  FolderSink sink(folder.toStdString(), max_open_files);
  return Build(picture_path, sink, request, settings);
}

Built Build(const QString& picture_path, const QString& folder, PyramidLayout layout,
            PieceFormat format, const PyramidSettings& settings) {
  // Everything but layout and format stays at PyramidRequest's defaults.
  PyramidRequest request;
  request.layout = layout;
  request.format = format;
  return Build(picture_path, folder, request, settings);
}

// Every file under the folder, hidden ones too, by its path in it.
std::map<QString, QByteArray> ReadFiles(const QString& folder) {
  std::map<QString, QByteArray> files;
  // Hidden files are included, so a leftover temporary file such as a .part file would be counted.
  // Keys are paths relative to the folder.
  for (QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
       it.hasNext();) {
    QFile file(it.next());
    if (file.open(QIODevice::ReadOnly)) {
      files[QDir(folder).relativeFilePath(file.fileName())] = file.readAll();
    }
  }
  return files;
}

PyramidSettings TestSettings() {
  PyramidSettings settings;
  // Two threads by default, so every test runs more than one worker.
  settings.threads = 2;
  return settings;
}

// A folder whose files fail to take more than `room` bytes once they are written as they come,
// as a full disk would.
class FullDiskSink : public FolderSink {
 public:
  // room is a per-file byte limit: each file begun gets its own count, starting from room.
  FullDiskSink(const QString& folder, std::size_t room)
      : FolderSink(folder.toStdString()), room_(room) {}

  std::unique_ptr<File> Begin(const std::string& path) override {
    return std::make_unique<FillingFile>(FolderSink::Begin(path), room_);
  }

 private:
  class FillingFile : public File {
   public:
    FillingFile(std::unique_ptr<File> file, std::size_t room)
        : file_(std::move(file)), room_(room) {}
    FailureReason Append(const std::uint8_t* data, std::size_t size) override {
      // An append that would go past the remaining room fails with a disk-full reason and passes
      // nothing on. With room 40000, appends of 30000 and then 15000 fail on the second.
      if (size > room_) {
        return {FailureKind::kDiskFull, "No space left on device"};
      }
      room_ -= size;
      return file_->Append(data, size);
    }
    FailureReason Finish() override { return file_->Finish(); }

   private:
    std::unique_ptr<File> file_;
    std::size_t room_;
  };

  const std::size_t room_;
};

// A folder that counts the files begun and not yet finished or dropped, and the most at once.
class CountingSink : public FolderSink {
 public:
  explicit CountingSink(const QString& folder) : FolderSink(folder.toStdString()) {}

  std::unique_ptr<File> Begin(const std::string& path) override {
    // Each file begun is wrapped, so its lifetime is counted.
    return std::make_unique<CountedFile>(FolderSink::Begin(path), *this);
  }
  int most_open() const { return most_open_; }

 private:
  class CountedFile : public File {
   public:
    CountedFile(std::unique_ptr<File> file, CountingSink& sink)
        : file_(std::move(file)), sink_(sink) {
      // Counting happens under the sink's mutex because tiles are begun from several threads;
      // most_open_ keeps the highest count seen.
      std::lock_guard<std::mutex> lock(sink_.mutex_);
      sink_.most_open_ = std::max(sink_.most_open_, ++sink_.open_);
    }
    ~CountedFile() override {
      // The count drops when the wrapper is destroyed, whether its file was finished or dropped.
      std::lock_guard<std::mutex> lock(sink_.mutex_);
      --sink_.open_;
    }
    FailureReason Append(const std::uint8_t* data, std::size_t size) override {
      return file_->Append(data, size);
    }
    FailureReason Finish() override { return file_->Finish(); }

   private:
    std::unique_ptr<File> file_;
    CountingSink& sink_;
  };

  // Guards open_ and most_open_, which every CountedFile of this sink shares.
  std::mutex mutex_;
  int open_ = 0;
  int most_open_ = 0;
};

}  // namespace

// Declared so QFETCH can carry these enums as test columns.
Q_DECLARE_METATYPE(kestrova::PyramidLayout)
Q_DECLARE_METATYPE(kestrova::PieceFormat)
Q_DECLARE_METATYPE(kestrova::FailureKind)

class TestPyramidBuilder : public QObject {
  Q_OBJECT

 private slots:
  // Every level put back together from its PNG tiles: the full size is the picture, pixel for
  // pixel; each level below matches the exact 2 x 2 means within rounding.
  void LevelsMatchTheirReference_data() {
    QTest::addColumn<PyramidLayout>("layout");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("alpha");
    QTest::addColumn<bool>("sixteen_bits");
    // Odd sizes force partial edge tiles and rounded-up halves, and 2000 x 3 gives levels far
    // wider than tall.
    QTest::newRow("deepzoom odd, alpha") << PyramidLayout::kDeepZoom << 301 << 203 << true << false;
    QTest::newRow("deepzoom 1x1") << PyramidLayout::kDeepZoom << 1 << 1 << false << false;
    QTest::newRow("iiif power of two") << PyramidLayout::kIiif3 << 1024 << 512 << false << false;
    QTest::newRow("iiif2 odd, alpha, 16 bits")
        << PyramidLayout::kIiif2 << 777 << 555 << true << true;
    QTest::newRow("xyz odd, padded") << PyramidLayout::kXyz << 300 << 257 << true << false;
    QTest::newRow("zoomify very wide, 16 bits")
        << PyramidLayout::kZoomify << 2000 << 3 << false << true;
  }
  void LevelsMatchTheirReference() {
    QFETCH(PyramidLayout, layout);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, alpha);
    QFETCH(bool, sixteen_bits);
    QTemporaryDir folder;
    const Picture picture = Pattern(width, height, alpha);
    const QString input = folder.filePath("input.png");
    // Written as 16-bit when asked; the pyramid must bring it back to these same 8-bit values.
    QCOMPARE(WritePicture(picture, input, sixteen_bits), QString());
    const QString out = folder.filePath("out");
    const Built built = Build(input, out, layout, PieceFormat::kPng, TestSettings());
    QVERIFY2(built.outcome.Complete(), built.outcome.failure.text.c_str());
    const PyramidPlan& plan = built.plan;
    QCOMPARE(built.outcome.total.written, plan.TileCount());
    // Every tile is a file, plus one metadata file when the layout has a metadata path.
    QCOMPARE(CountFiles(out), plan.TileCount() + (plan.MetadataPath().empty() ? 0 : 1));
    // Padding is transparent where the picture can be, white otherwise.
    const std::vector<std::uint8_t> background =
        alpha ? std::vector<std::uint8_t>{0, 0, 0, 0} : std::vector<std::uint8_t>{255, 255, 255};

    // reference is halved once per level, so it keeps pace with plan.levels from full size down.
    ExactLevel reference = Exact(picture);
    for (std::size_t k = 0; k < plan.levels.size(); ++k) {
      if (k > 0) {
        reference = Halve(reference);
      }
      const PyramidLevel& level = plan.levels[k];
      QCOMPARE(reference.width, level.width);
      QCOMPARE(reference.height, level.height);
      // Full size must match exactly, and each smaller level allows more, 1.5 at level 1 and 3 at
      // level 4, since rounding adds up over repeated halving.
      const double tolerance = k == 0 ? 0 : 1.0 + 0.5 * k;
      for (int row = 0; row < level.rows; ++row) {
        for (int col = 0; col < level.cols; ++col) {
          const QString path =
              QDir(out).filePath(QString::fromStdString(plan.TilePath(int(k), col, row)));
          const std::optional<Picture> tile = ReadPicture(path);
          QVERIFY2(tile, qPrintable(path));
          const PixelRect source = plan.TileSource(level, col, row);
          // Padded layouts make every tile plan.tile square; otherwise a tile is exactly its
          // source rectangle.
          QCOMPARE(tile->width, plan.PadsTiles() ? plan.tile : source.width);
          QCOMPARE(tile->height, plan.PadsTiles() ? plan.tile : source.height);
          QCOMPARE(tile->channels, picture.channels);
          for (int y = 0; y < tile->height; ++y) {
            for (int x = 0; x < tile->width; ++x) {
              const std::uint8_t* got =
                  tile->pixels.data() +
                  (static_cast<std::size_t>(y) * tile->width + x) * tile->channels;
              // Pixels beyond the source rectangle are padding and must equal the background
              // exactly.
              const bool padding = x >= source.width || y >= source.height;
              const double* want = padding ? nullptr : reference.At(source.x + x, source.y + y);
              for (int c = 0; c < picture.channels; ++c) {
                if (padding) {
                  QCOMPARE(got[c], background[c]);
                  continue;
                }
                // A colour under alpha near nothing is not seen and rounds widely.
                if (c < 3 && alpha && want[3] < 16) {
                  continue;
                }
                // The 8-bit sample is promoted before subtracting the double reference, so the
                // difference keeps its sign and fraction.
                if (std::abs(got[c] - want[c]) > tolerance) {
                  QFAIL(qPrintable(QStringLiteral("level %1 tile %2,%3 pixel %4,%5 channel %6: "
                                                  "%7, expected %8")
                                       .arg(k)
                                       .arg(col)
                                       .arg(row)
                                       .arg(x)
                                       .arg(y)
                                       .arg(c)
                                       .arg(got[c])
                                       .arg(want[c])));
                }
              }
            }
          }
        }
      }
    }
  }

  // White beside transparent black: the mean stays white, half covered.
  void TransparentPixelsLendNoColour() {
    QTemporaryDir folder;
    // Two columns: opaque white on the left and transparent black on the right.
    Picture picture{2, 2, 4, {255, 255, 255, 255, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0}};
    const QString input = folder.filePath("input.png");
    QCOMPARE(WritePicture(picture, input), QString());
    const Built built = Build(input, folder.filePath("out"), PyramidLayout::kDeepZoom,
                              PieceFormat::kPng, TestSettings());
    QVERIFY(built.outcome.Complete());
    // Level 0 of a Deep Zoom pyramid is a single pixel. Colour 255 weighted by alpha stays 255,
    // and alpha (255 + 0 + 255 + 0) / 4 = 127.5 rounds to 128.
    const std::optional<Picture> smallest = ReadPicture(folder.filePath("out/p_files/0/0_0.png"));
    QVERIFY(smallest);
    QCOMPARE(smallest->pixels, (std::vector<std::uint8_t>{255, 255, 255, 128}));
  }

  // A white picture with one small red square: on every level only the tile that shows the
  // square is written (none once the square averages away to white), whichever layout.
  void SkipsBlankTilesOnEveryLevel_data() {
    QTest::addColumn<PyramidLayout>("layout");
    QTest::addColumn<PieceFormat>("format");
    QTest::newRow("deepzoom, jpeg") << PyramidLayout::kDeepZoom << PieceFormat::kJpeg;
    QTest::newRow("xyz, jpeg") << PyramidLayout::kXyz << PieceFormat::kJpeg;
    QTest::newRow("deepzoom, png") << PyramidLayout::kDeepZoom << PieceFormat::kPng;
    QTest::newRow("xyz, webp") << PyramidLayout::kXyz << PieceFormat::kWebp;
  }
  void SkipsBlankTilesOnEveryLevel() {
    QFETCH(PyramidLayout, layout);
    QFETCH(PieceFormat, format);
    QTemporaryDir folder;
    Picture picture{1000, 700, 3, {}};
    // All white, then a 20 x 20 block at (600, 300) with green and blue cleared, leaving pure red.
    picture.pixels.assign(std::size_t{1000} * 700 * 3, 255);
    for (int y = 300; y < 320; ++y) {
      for (int x = 600; x < 620; ++x) {
        picture.At(x, y)[1] = picture.At(x, y)[2] = 0;
      }
    }
    const QString input = folder.filePath("input.png");
    QCOMPARE(WritePicture(picture, input), QString());
    PyramidSettings settings = TestSettings();
    // Skipping is turned on with a threshold of 0, and the counts below expect only tiles matching
    // the white background to be left out.
    settings.skip_blank = 0;
    const QString out = folder.filePath("out");
    const Built built = Build(input, out, layout, format, settings);
    QVERIFY2(built.outcome.Complete(), built.outcome.failure.text.c_str());
    for (std::size_t k = 0; k < built.plan.levels.size(); ++k) {
      const PyramidTileCounts& counts = built.outcome.levels[k];
      // Each level may write at most one tile, and written plus skipped must account for every
      // tile the plan has.
      QVERIFY(counts.written <= 1);
      QCOMPARE(counts.written + counts.skipped, built.plan.levels[k].Tiles());
    }
    // The full-size level has 12 tiles, and exactly the one holding the square is kept.
    QCOMPARE(built.outcome.levels[0].written, 1);
    QCOMPARE(built.outcome.levels[0].skipped, 11);
    // No other file may appear: only written tiles and, where the layout has one, its metadata.
    QCOMPARE(ReadFiles(out).size(), std::size_t(built.outcome.total.written) +
                                        (built.plan.MetadataPath().empty() ? 0 : 1));
  }

  // A tile of one colour that is not the background is a part of the picture.
  void KeepsTilesOfOneOtherColour() {
    QTemporaryDir folder;
    Picture picture{300, 300, 3, {}};
    // A uniform grey 40 picture; with the default background, no tile may be skipped.
    picture.pixels.assign(std::size_t{300} * 300 * 3, 40);
    const QString input = folder.filePath("input.png");
    QCOMPARE(WritePicture(picture, input), QString());
    PyramidSettings settings = TestSettings();
    settings.skip_blank = 0;
    Built built =
        Build(input, folder.filePath("grey"), PyramidLayout::kXyz, PieceFormat::kPng, settings);
    QCOMPARE(built.outcome.total.skipped, 0);
    // In the XYZ folder, zoom 1, column 0, row 0 must keep the grey.
    const std::optional<Picture> tile = ReadPicture(folder.filePath("grey/p/1/0/0.png"));
    QVERIFY(tile);
    QCOMPARE(tile->pixels[0], std::uint8_t{40});
    // Once the background is that same grey, every tile matches it and none is written.
    settings.background = Rgba8{40, 40, 40, 255};
    built = Build(input, folder.filePath("grey on grey"), PyramidLayout::kXyz, PieceFormat::kPng,
                  settings);
    QCOMPARE(built.outcome.total.written, 0);
  }

  // Tiles made from their rows as they come are the tiles of the picture's levels: a JPEG tile
  // is, byte for byte, the piece encoder's JPEG of the pixels the PNG pyramid has for it (those
  // pixels are held to the picture in LevelsMatchTheirReference), and PNG tiles have the same
  // pixels on one thread and on many, whether the sink keeps all of their files open, none or a
  // few.
  void TilesAreTheirPixelsEncoded_data() {
    QTest::addColumn<PyramidLayout>("layout");
    QTest::addColumn<int>("tile");
    QTest::addColumn<int>("overlap");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("alpha");
    QTest::newRow("deepzoom") << PyramidLayout::kDeepZoom << 0 << -1 << 901 << 603 << false;
    QTest::newRow("deepzoom, small tiles, wide overlap, alpha")
        << PyramidLayout::kDeepZoom << 16 << 5 << 203 << 131 << true;
    QTest::newRow("deepzoom, tiles of a strip, no overlap")
        << PyramidLayout::kDeepZoom << 16 << 0 << 40 << 33 << false;
    QTest::newRow("iiif") << PyramidLayout::kIiif3 << 64 << -1 << 300 << 257 << false;
    QTest::newRow("xyz, padded, alpha") << PyramidLayout::kXyz << 0 << -1 << 302 << 257 << true;
    QTest::newRow("zoomify very wide") << PyramidLayout::kZoomify << 0 << -1 << 2000 << 3 << false;
  }
  void TilesAreTheirPixelsEncoded() {
    QFETCH(PyramidLayout, layout);
    QFETCH(int, tile);
    QFETCH(int, overlap);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, alpha);
    QTemporaryDir folder;
    const QString input = folder.filePath("input.png");
    QCOMPARE(WritePicture(Pattern(width, height, alpha), input), QString());
    const OpenedSource source = OpenPicture(input.toStdString());
    QVERIFY(source.reader);
    const PixelLayout pixel_layout = PyramidPixelLayout(source.reader->info());
    PyramidRequest request;
    request.layout = layout;
    request.tile = tile;
    request.overlap = overlap;
    // The reference is PNG on one thread over an opaque black background, and every later run
    // copies these settings.
    PyramidSettings reference_settings = TestSettings();
    reference_settings.threads = 1;
    reference_settings.background = Rgba8{0, 0, 0, 255};
    request.format = PieceFormat::kPng;
    const QString reference_folder = folder.filePath("reference");
    const Built reference = Build(input, reference_folder, request, reference_settings);
    QVERIFY2(reference.outcome.Complete(), reference.outcome.failure.text.c_str());
    std::map<QString, Picture> pixels;
    for (const auto& [path, bytes] : ReadFiles(reference_folder)) {
      if (path.endsWith(".png")) {
        const std::optional<Picture> picture = ReadPicture(QDir(reference_folder).filePath(path));
        QVERIFY2(picture, qPrintable(path));
        // Keyed by path without the .png suffix, so the same key plus another extension finds the
        // JPEG or WebP file.
        pixels[path.chopped(4)] = *picture;
      }
    }
    // One decoded tile per planned tile; metadata is not counted here because only .png files are
    // read.
    QCOMPARE(pixels.size(), std::size_t(reference.plan.TileCount()));

    // Each pair sets threads and open files: the default limit on one thread, 0 open files (tiles
    // held) on two, and just 3 open on eight.
    for (const auto& [threads, open_files] :
         {std::pair{1, FolderSink::DefaultMaxOpenFiles()}, std::pair{2, 0}, std::pair{8, 3}}) {
      PyramidSettings settings = reference_settings;
      settings.threads = threads;
      for (const PieceFormat format : {PieceFormat::kPng, PieceFormat::kJpeg, PieceFormat::kWebp}) {
        request.format = format;
        const QString out =
            folder.filePath(QStringLiteral("out%1-%2").arg(threads).arg(int(format)));
        const Built built = Build(input, out, request, settings, open_files);
        QVERIFY2(built.outcome.Complete(), built.outcome.failure.text.c_str());
        QCOMPARE(built.outcome.total.written, reference.plan.TileCount());
        const std::map<QString, QByteArray> files = ReadFiles(out);
        // The same file count as the reference, metadata included.
        QCOMPARE(files.size(), ReadFiles(reference_folder).size());
        for (const auto& [name, picture] : pixels) {
          const PixelRows rows{picture.pixels.data(), picture.width, picture.height,
                               static_cast<std::ptrdiff_t>(picture.width) * picture.channels};
          // PNG tiles are compared by decoded pixels; JPEG and WebP by exact bytes against
          // EncodePiece of the reference pixels.
          if (format == PieceFormat::kPng) {
            const std::optional<Picture> got = ReadPicture(QDir(out).filePath(name + ".png"));
            QVERIFY2(got && got->pixels == picture.pixels, qPrintable(name));
            continue;
          }
          PieceEncoding encoding = settings.encoding;
          encoding.format = format;
          std::vector<std::uint8_t> expected;
          // Empty extras are passed, as the input PNG was written with none.
          QCOMPARE(EncodePiece(rows, pixel_layout, {}, encoding, expected).text, std::string());
          const auto file = files.find(name + "." + TileExtension(format));
          QVERIFY2(file != files.end(), qPrintable(name));
          QVERIFY2(file->second == QByteArray(reinterpret_cast<const char*>(expected.data()),
                                              static_cast<qsizetype>(expected.size())),
                   qPrintable(name));
        }
      }
    }
  }

  // A WebP tile is encoded whole, so its pixels and the encoder's memory count against the
  // budget: a plan that cannot fit is refused before a row is read, whatever the picture holds.
  void WebpTilesWithinTheMemoryBudget_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<PngColourType>("colour");
    QTest::addColumn<PieceFormat>("format");
    QTest::addColumn<int>("tile");
    QTest::addColumn<bool>("refused");
    // 65500 x 8192 grey: one tile of 8192 alone holds 8192 * 8192 = 67,108,864 bytes of pixels.
    const QSize wide(65500, 8192);
    QTest::newRow("wide, tiles of 8192")
        << wide << PngColourType::kGrey << PieceFormat::kWebp << 8192 << true;
    QTest::newRow("wide, tiles of 512")
        << wide << PngColourType::kGrey << PieceFormat::kWebp << 512 << false;
    QTest::newRow("wide, JPEG tiles of 8192")
        << wide << PngColourType::kGrey << PieceFormat::kJpeg << 8192 << false;
    // A 5000 x 5000 RGBA tile holds 100,000,000 bytes of pixels and a 4000 x 4000 one 64,000,000;
    // only the first is expected to be refused.
    QTest::newRow("one RGBA tile of 5000")
        << QSize(5000, 5000) << PngColourType::kRgba << PieceFormat::kWebp << 5000 << true;
    QTest::newRow("one RGBA tile of 4000")
        << QSize(4000, 4000) << PngColourType::kRgba << PieceFormat::kWebp << 4000 << false;
  }
  void WebpTilesWithinTheMemoryBudget() {
    QFETCH(QSize, size);
    QFETCH(PngColourType, colour);
    QFETCH(PieceFormat, format);
    QFETCH(int, tile);
    QFETCH(bool, refused);
    // Only size and layout are filled in; the budget is judged from the plan and this info, with
    // no file opened.
    PictureInfo info;
    info.width = size.width();
    info.height = size.height();
    info.layout = {colour, 8};
    PyramidRequest request;
    request.format = format;
    request.tile = tile;
    const PyramidPlan plan = PlanPyramid(request, size.width(), size.height(), "p");
    QCOMPARE(plan.error, std::string());
    const std::string failure = PyramidOverMemoryBudget(plan, info);
    // Passes when a failure message appears exactly for the rows marked refused.
    QVERIFY2(failure.empty() != refused, failure.c_str());
  }

  // A column of a level holds one tile at a time, also where the rows of tiles overlap: tiles of
  // 16 rows, so that every row of tiles begins at the end of a strip.
  void AColumnHoldsOneOpenTile_data() {
    QTest::addColumn<int>("overlap");
    QTest::newRow("overlap 1") << 1;
    QTest::newRow("overlap 5") << 5;
  }
  void AColumnHoldsOneOpenTile() {
    QFETCH(int, overlap);
    QTemporaryDir folder;
    const QString input = folder.filePath("input.png");
    QCOMPARE(WritePicture(Pattern(200, 150, false), input), QString());
    // The counting sink stands in for a plain folder, so the most files open at once can be read
    // after the build.
    CountingSink sink(folder.filePath("out"));
    PyramidRequest request;
    request.format = PieceFormat::kPng;
    request.tile = 16;
    request.overlap = overlap;
    const Built built = Build(input, sink, request, TestSettings());
    QVERIFY2(built.outcome.Complete(), built.outcome.failure.text.c_str());
    // The bound is the sum of columns over all levels: one open tile per column of each level.
    int columns = 0;
    for (const PyramidLevel& level : built.plan.levels) {
      columns += level.cols;
    }
    QVERIFY2(sink.most_open() <= columns, qPrintable(QString::number(sink.most_open())));
  }

  // A tile whose file stops taking bytes part-way fails alone: it is left out, with the reason,
  // and no metadata says the pyramid is whole. Refused by the sink's file, or by the file system
  // (a file size limit, as a full disk), whether the tiles are written as they come or held. A
  // partial file an earlier run left in a level's folder is gone once the folder is written
  // again.
  void TileThatCannotBeWrittenFailsAlone_data() {
    QTest::addColumn<bool>("file_system");
    QTest::addColumn<int>("max_open_files");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<FailureKind>("kind");
    // The sink row fails through FullDiskSink; the file system rows fail through a process file
    // size limit, once streaming and once with tiles held (0 open files).
    QTest::newRow("sink") << false << FolderSink::DefaultMaxOpenFiles() << "No space left on device"
                          << FailureKind::kDiskFull;
    QTest::newRow("file system") << true << FolderSink::DefaultMaxOpenFiles() << "File too large"
                                 << FailureKind::kFileTooLarge;
    QTest::newRow("file system, tiles held")
        << true << 0 << "File too large" << FailureKind::kFileTooLarge;
  }
  void TileThatCannotBeWrittenFailsAlone() {
    QFETCH(bool, file_system);
    QFETCH(int, max_open_files);
    QFETCH(QString, reason);
    QFETCH(FailureKind, kind);
    QTemporaryDir folder;
    const QString input = folder.filePath("input.png");
    QCOMPARE(WritePicture(Pattern(600, 500, true), input), QString());
    const QString out = folder.filePath("out");
    // A leftover partial file, hidden by its leading dot, is placed where level 10's tiles go; the
    // build must remove it.
    const QString stale = out + "/p_files/10/.kestrova-00000000000000aa.part";
    QVERIFY(QDir().mkpath(out + "/p_files/10"));
    QFile file(stale);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // kRoom bytes serves as both the sink's per-file limit and the process file size limit. The
    // asserts below need some PNG tiles of this noisy picture to exceed it and others to fit.
    constexpr std::size_t kRoom = 40000;
    std::unique_ptr<FolderSink> sink;
    if (file_system) {
      sink = std::make_unique<FolderSink>(out.toStdString(), max_open_files);
    } else {
      sink = std::make_unique<FullDiskSink>(out, kRoom);
    }
    PyramidRequest request;
    request.format = PieceFormat::kPng;
    Built built;
    {
      // The limit object lives only for the braces around the build. Without file_system it is
      // RLIM_INFINITY, which sets no limit.
      const testing::FileSizeLimit limit(file_system ? kRoom : RLIM_INFINITY);
      QVERIFY(limit.ok());
      built = Build(input, *sink, request, TestSettings());
    }
    QVERIFY(!built.outcome.Complete());
    QVERIFY(built.outcome.total.failed > 0);
    QVERIFY(built.outcome.total.written > 0);
    // Every tile is either written or failed; none is skipped or lost.
    QCOMPARE(built.outcome.total.failed + built.outcome.total.written, built.plan.TileCount());
    QVERIFY2(built.outcome.tile_failure.text.find(reason.toStdString()) != std::string::npos,
             built.outcome.tile_failure.text.c_str());
    QCOMPARE(built.outcome.tile_failure.kind, kind);
    const std::map<QString, QByteArray> files = ReadFiles(out);
    // Only written tiles remain on disk: no metadata and no partial file of a failed tile.
    QCOMPARE(files.size(), std::size_t(built.outcome.total.written));
    QVERIFY(!QFile::exists(out + "/p.dzi"));
    QVERIFY(!QFile::exists(stale));
  }

  // A picture cut short: its tiles so far stay, but no metadata says the pyramid is whole.
  void CutShortPictureLeavesNoMetadata() {
    QTemporaryDir folder;
    const QString input = folder.filePath("input.png");
    QCOMPARE(WritePicture(Pattern(600, 600, false), input), QString());
    QFile file(input);
    // Halving the file cuts the PNG data short partway through the rows.
    QVERIFY(file.resize(file.size() / 2));
    const Built built = Build(input, folder.filePath("out"), PyramidLayout::kDeepZoom,
                              PieceFormat::kJpeg, TestSettings());
    QCOMPARE(built.outcome.failure.kind, FailureKind::kCutShort);
    QVERIFY(!QFile::exists(folder.filePath("out/p.dzi")));
  }
};

KESTROVA_TEST_MAIN(TestPyramidBuilder)
#include "test_pyramid_builder.moc"
