// The PNG writer gives the same bytes for the same pixels every time: tiny pieces, where the
// compressor's stored-or-compressed choice and its first hash entries decide the bytes, written
// again and again in one process, with the heap dirtied between, and on many threads at once.
// The same bytes too wherever in memory the compressor's state lies. PNGs made a strip at a
// time, side by side on one compressor, are read back by libspng (which checks every chunk's CRC
// and the data's checksum) as the rows they were given.
#include "png_writer.h"
#include "test_main.h"

#include <QtTest>

#include <pthread.h>
#include <spng.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace kestrova;

namespace {

struct Tiny {
  std::vector<std::uint8_t> samples;
  PngPixels pixels;
  PngExtras extras;
};

Tiny MakeTiny(PngColourType colour_type, int bit_depth, int width, int height) {
  Tiny tiny;
  const int bytes = PngChannels(colour_type) * (bit_depth == 16 ? 2 : 1);
  tiny.samples.resize(static_cast<std::size_t>(width) * height * bytes);
  std::uint32_t seed = static_cast<std::uint32_t>(width * 31 + height);
  for (std::size_t i = 0; i < tiny.samples.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Runs and noise: matches for the compressor to find, and bytes it must keep as they are.
    const std::uint8_t value = i % 7 < 3 ? static_cast<std::uint8_t>(i / 5) : seed >> 24;
    tiny.samples[i] = bit_depth < 8 ? value & ((1 << bit_depth) - 1) : value;
  }
  tiny.pixels = {tiny.samples.data(), width, height, width * bytes, colour_type, bit_depth};
  if (colour_type == PngColourType::kPalette) {
    tiny.extras.palette = QByteArray(3 << bit_depth, '\x40');
  }
  return tiny;
}

// A one-bit picture 8 pixels wide whose rows are dark on the left for 4 rows, on the right for
// 4, on the left for 2, over again: filtered by "average" its data opens 03 0f 03 08 03 08, where
// the third byte is the first a later one can match.
Tiny MakeHalves(int height) {
  static constexpr int kPattern[] = {0, 0, 0, 0, 1, 1, 1, 1, 0, 0};
  Tiny tiny;
  const int width = 8;
  for (int y = 0; y < height; ++y) {
    const bool dark_left = kPattern[y % 10] == 0;
    for (int x = 0; x < width; ++x) {
      tiny.samples.push_back((x < width / 2) == dark_left ? 0 : 1);
    }
  }
  tiny.pixels = {tiny.samples.data(), width, height, width, PngColourType::kGrey, 1};
  return tiny;
}

// Runs `work` on a thread of its own whose stack is the `size` bytes at `stack`; false when the
// thread could not be made.
bool RunOnStack(std::uint8_t* stack, std::size_t size, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    return false;
  }
  pthread_t thread;
  const auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  const bool made =
      pthread_attr_setstack(&attributes, stack, size) == 0 &&
      pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attributes);
  return made && pthread_join(thread, nullptr) == 0;
}

// Fills and frees blocks of the sizes the compressor asks for, so memory it is given next holds
// something other than zeros.
void DirtyTheHeap(std::uint8_t fill) {
  for (const std::size_t size : {std::size_t{1} << 10, std::size_t{64} << 10,
                                 std::size_t{300} << 10, std::size_t{1} << 20}) {
    void* block = std::malloc(size);
    if (block != nullptr) {
      std::memset(block, fill, size);
      std::free(block);
    }
  }
}

// The samples of a PNG in memory as stored (16 bits big-endian), read by libspng; empty when it
// refuses the file.
std::vector<std::uint8_t> DecodeWithLibspng(const std::vector<std::uint8_t>& file) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> context(spng_ctx_new(0), &spng_ctx_free);
  std::size_t size = 0;
  std::vector<std::uint8_t> samples;
  if (spng_set_png_buffer(context.get(), file.data(), file.size()) != 0 ||
      spng_decoded_image_size(context.get(), SPNG_FMT_RAW, &size) != 0) {
    return {};
  }
  samples.resize(size);
  if (spng_decode_image(context.get(), samples.data(), size, SPNG_FMT_RAW, 0) != 0) {
    return {};
  }
  return samples;
}

FileByteSink Into(std::vector<std::uint8_t>& file) {
  return [&file](const std::uint8_t* data, std::size_t size) {
    file.insert(file.end(), data, data + size);
    return true;
  };
}

}  // namespace

class TestPngWriter : public QObject {
  Q_OBJECT

 private slots:
  void sameBytesEveryTime_data() {
    QTest::addColumn<int>("colour_type");
    QTest::addColumn<int>("bit_depth");
    QTest::addColumn<bool>("small");
    struct Kind {
      PngColourType colour_type;
      int bit_depth;
      const char* name;
    };
    const Kind kinds[] = {{PngColourType::kGrey, 16, "grey 16"},
                          {PngColourType::kGrey, 1, "grey 1"},
                          {PngColourType::kPalette, 4, "palette 4"},
                          {PngColourType::kRgb, 8, "RGB 8"},
                          {PngColourType::kRgba, 16, "RGBA 16"}};
    for (const Kind& kind : kinds) {
      for (const bool small : {false, true}) {
        QTest::addRow("%s, %s", kind.name, small ? "small" : "fast")
            << static_cast<int>(kind.colour_type) << kind.bit_depth << small;
      }
    }
  }

  void sameBytesEveryTime() {
    QFETCH(int, colour_type);
    QFETCH(int, bit_depth);
    QFETCH(bool, small);
    const PngCompression compression = small ? SmallPngCompression() : DefaultPngCompression();
    // The pieces of a 32 × 32 picture cut 3 × 4, and their neighbours in size.
    std::vector<Tiny> pieces;
    std::vector<QByteArray> first;
    for (const auto& [width, height] : {std::pair{1, 1}, std::pair{8, 11}, std::pair{8, 10},
                                        std::pair{11, 8}, std::pair{16, 3}, std::pair{33, 2}}) {
      pieces.push_back(MakeTiny(static_cast<PngColourType>(colour_type), bit_depth, width, height));
      first.push_back(EncodePng(pieces.back().pixels, compression, pieces.back().extras));
      QVERIFY(!first.back().isEmpty());
    }
    for (int round = 0; round < 50; ++round) {
      DirtyTheHeap(static_cast<std::uint8_t>(0x5a + round));
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        QCOMPARE(EncodePng(pieces[i].pixels, compression, pieces[i].extras), first[i]);
      }
    }
    for (const int thread_count : {2, 8}) {
      std::vector<int> mismatches(static_cast<std::size_t>(thread_count), 0);
      std::vector<std::thread> threads;
      for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
          for (int round = 0; round < 20; ++round) {
            DirtyTheHeap(static_cast<std::uint8_t>(t * 40 + round));
            for (std::size_t i = 0; i < pieces.size(); ++i) {
              if (EncodePng(pieces[i].pixels, compression, pieces[i].extras) != first[i]) {
                ++mismatches[static_cast<std::size_t>(t)];
              }
            }
          }
        });
      }
      for (std::thread& thread : threads) {
        thread.join();
      }
      QCOMPARE(mismatches, std::vector<int>(static_cast<std::size_t>(thread_count), 0));
    }
  }

  void sameBytesWhereverTheCompressorLies_data() {
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("height");
    // Data shorter than the compressor's look-ahead, and longer; level 2 shares level 1's
    // matching.
    QTest::newRow("level 1, 20 bytes") << 1 << 10;
    QTest::newRow("level 1, 320 bytes") << 1 << 160;
    QTest::newRow("level 2, 20 bytes") << 2 << 10;
  }

  // EncodePng keeps the compressor's state on the calling thread's stack. Encoding on stacks
  // 64 KiB apart walks the state through 2048 addresses, 1024 of them alike but for every value
  // of the lowest 10 address bits above 64 KiB: were those bits hashed into where a byte is filed
  // (the compressor keeps at most 10 bits of hash for data this short), some place here would
  // file it where the data's own hash does and the others would not.
  void sameBytesWhereverTheCompressorLies() {
    QFETCH(int, level);
    QFETCH(int, height);
    const Tiny picture = MakeHalves(height);
    const PngCompression compression{level, PngFilter::kAverage};
    constexpr std::size_t kPlaces = 2048;
    constexpr std::size_t kStep = std::size_t{64} << 10;
    constexpr std::size_t kStackBytes = std::size_t{512} << 10;
    const std::size_t span = kPlaces * kStep + kStackBytes;
    void* region = mmap(nullptr, span, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    QVERIFY(region != MAP_FAILED);
    const std::unique_ptr<void, std::function<void(void*)>> unmap(
        region, [span](void* start) { munmap(start, span); });
    std::vector<QByteArray> files(kPlaces);
    for (std::size_t place = 0; place < kPlaces; ++place) {
      std::uint8_t* stack = static_cast<std::uint8_t*>(region) + place * kStep;
      QVERIFY(RunOnStack(stack, kStackBytes, [&] {
        files[place] = EncodePng(picture.pixels, compression, picture.extras);
      }));
    }
    QVERIFY(!files[0].isEmpty());
    QCOMPARE(std::count(files.begin(), files.end(), files[0]), std::ptrdiff_t{kPlaces});
  }

  void stripsReadBackAsTheirRows_data() {
    QTest::addColumn<int>("colour_type");
    QTest::addColumn<int>("bit_depth");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("small");
    struct Kind {
      PngColourType colour_type;
      int bit_depth;
      int width;
      const char* name;
    };
    // Rows narrower than the history a strip keeps, and one wider.
    const Kind kinds[] = {{PngColourType::kGrey, 8, 37, "grey"},
                          {PngColourType::kGreyAlpha, 8, 37, "grey and alpha"},
                          {PngColourType::kPalette, 8, 37, "palette"},
                          {PngColourType::kRgb, 8, 3000, "RGB, wide rows"},
                          {PngColourType::kRgba, 8, 37, "RGBA"},
                          {PngColourType::kRgba, 16, 37, "RGBA 16"}};
    for (const Kind& kind : kinds) {
      for (const bool small : {false, true}) {
        QTest::addRow("%s, %s", kind.name, small ? "small" : "fast")
            << static_cast<int>(kind.colour_type) << kind.bit_depth << kind.width << small;
      }
    }
  }
  void stripsReadBackAsTheirRows() {
    QFETCH(int, colour_type);
    QFETCH(int, bit_depth);
    QFETCH(int, width);
    QFETCH(bool, small);
    PngStripCompressor compressor(small ? SmallPngCompression() : DefaultPngCompression());
    // Two pictures made at once, their strips taking turns on the one compressor, in strips of
    // a row, of many rows, and one strip of the whole picture.
    const int height = 53;
    const Tiny pictures[] = {
        MakeTiny(static_cast<PngColourType>(colour_type), bit_depth, width, height),
        MakeTiny(static_cast<PngColourType>(colour_type), bit_depth, width + 1, height)};
    const std::vector<int> strips[] = {{1, 16, 5, 1, 30}, {height}};
    std::vector<std::uint8_t> files[2];
    std::vector<std::unique_ptr<PngStripWriter>> writers;
    for (const Tiny& picture : pictures) {
      writers.push_back(std::make_unique<PngStripWriter>(picture.pixels, picture.extras));
    }
    int added[2] = {0, 0};
    for (std::size_t step = 0; step < strips[0].size(); ++step) {
      for (std::size_t i = 0; i < 2; ++i) {
        if (step >= strips[i].size()) {
          continue;
        }
        const PngPixels& pixels = pictures[i].pixels;
        QVERIFY(writers[i]->AddRows(pixels.pixels + added[i] * pixels.stride, strips[i][step],
                                    pixels.stride, compressor, Into(files[i])));
        added[i] += strips[i][step];
      }
    }
    for (std::size_t i = 0; i < 2; ++i) {
      QVERIFY(writers[i]->Finish(Into(files[i])));
      QCOMPARE(DecodeWithLibspng(files[i]), pictures[i].samples);
    }
  }

  // A strip past the picture's end, an end before its last row, a sink that refuses bytes, and
  // depths below 8 bits are failures, and the writer stays failed.
  void stripWriterRefuses() {
    PngStripCompressor compressor;
    const Tiny picture = MakeTiny(PngColourType::kRgb, 8, 10, 4);
    std::vector<std::uint8_t> file;
    PngStripWriter early(picture.pixels, {});
    QVERIFY(
        early.AddRows(picture.samples.data(), 2, picture.pixels.stride, compressor, Into(file)));
    QVERIFY(!early.Finish(Into(file)));

    PngStripWriter past(picture.pixels, {});
    QVERIFY(
        !past.AddRows(picture.samples.data(), 5, picture.pixels.stride, compressor, Into(file)));
    QVERIFY(
        !past.AddRows(picture.samples.data(), 4, picture.pixels.stride, compressor, Into(file)));

    PngStripWriter refused(picture.pixels, {});
    const FileByteSink full = [](const std::uint8_t*, std::size_t) { return false; };
    QVERIFY(!refused.AddRows(picture.samples.data(), 4, picture.pixels.stride, compressor, full));
    QVERIFY(!refused.Finish(Into(file)));

    const Tiny packed = MakeTiny(PngColourType::kGrey, 4, 10, 4);
    PngStripWriter below_eight_bits(packed.pixels, {});
    QVERIFY(!below_eight_bits.AddRows(packed.samples.data(), 4, packed.pixels.stride, compressor,
                                      Into(file)));
  }
};

KESTROVA_TEST_MAIN(TestPngWriter)
#include "test_png_writer.moc"
