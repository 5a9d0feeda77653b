// Benchmark driver for the splitting engine: makes the test pictures and runs one file through
// the same steps as a split run (copy to temp.png, convert, cut, write pieces).
#include "converter_file.h"
#include "run_and_wait.h"
#include "run_folder.h"
#include "split_picture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <spng.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace {

// Cheap repeatable noise.
struct Noise {
  // Each call advances the state once, so a run seeded with the same value gives the same noise.
  quint32 state;
  int Next(int amplitude) {
    state = state * 1664525u + 1013904223u;
    // Uses bits 16 and up of the state, reduced to 2 × amplitude + 1 values and shifted to centre
    // on zero. With amplitude 6 it gives -6 to 6.
    return static_cast<int>((state >> 16) % (2 * amplitude + 1)) - amplitude;
  }
};

// Keeps a channel in 0..255: -15 becomes 0, 300 becomes 255 and 128 stays 128.
unsigned char Clamp(int value) {
  return static_cast<unsigned char>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Fills one row of the kind of picture asked for: "photo" (smooth light, edges and sensor noise),
// "rgba" (the same with transparent and half-transparent areas), "flat" (a screenshot: flat
// panels, lines of "text").
void FillRow(const char* kind, int width, int height, int y, Noise* noise, unsigned char* row) {
  // Any kind other than "rgba" or "flat" is drawn as a photo with three channels. The row must
  // hold width × channels bytes.
  const bool rgba = std::strcmp(kind, "rgba") == 0;
  const bool flat = std::strcmp(kind, "flat") == 0;
  const int channels = rgba ? 4 : 3;
  for (int x = 0; x < width; ++x) {
    unsigned char* pixel = row + static_cast<size_t>(x) * channels;
    if (flat) {
      // Panels 240 pixels wide and 135 high take two shades. For example, x = 250, y = 0 gives (1
      // + 0) % 3 = 1, so the shade is 250.
      int value = (x / 240 + y / 135) % 3 == 0 ? 240 : 250;
      // Rows 0 to 39 are dark whatever the panel.
      if (y < 40) {
        value = 60;  // title bar
      }
      // Dots of text fill rows 7 to 17 of every 24-row band, within columns 21 to 359 of every
      // 400-column block. Where a mark falls inside that box depends on x × 7 + y × 3.
      const bool text = (y % 24) > 6 && (y % 24) < 18 && ((x * 7 + y * 3) % 11) < 5 &&
                        (x % 400) > 20 && (x % 400) < 360;
      if (text) {
        value = 20;
      }
      pixel[0] = Clamp(value);
      pixel[1] = Clamp(value);
      // The rightmost 300 columns get 40 less blue. On text the value drops from 20 to -20, which
      // Clamp turns into 0.
      pixel[2] = Clamp(value + (x > width - 300 ? -40 : 0));
      continue;
    }
    const double fx = static_cast<double>(x) / width;
    const double fy = static_cast<double>(y) / height;
    // Sine and cosine keep light between 0.05 and 0.95, so base before the object offset lies
    // between about 10 and 190.
    const double light =
        0.5 + 0.25 * std::sin(fx * 7.0 + fy * 3.0) + 0.2 * std::cos(fy * 11.0 - fx * 2.0);
    // Alternates objects in a checkerboard of 6 columns by 4 rows.
    const bool object = (x / (width / 6) + y / (height / 4)) % 2 == 0;
    const int base = static_cast<int>(light * 200.0) + (object ? 25 : -15);
    pixel[0] = Clamp(base + 30 + noise->Next(6));
    pixel[1] = Clamp(base + noise->Next(6));
    // Blue rises by up to 60 from top to bottom.
    pixel[2] = Clamp(base - 40 + static_cast<int>(fy * 60) + noise->Next(6));
    if (rgba) {
      const double dx = fx - 0.5;
      const double dy = fy - 0.5;
      const double distance = std::sqrt(dx * dx + dy * dy);
      // Fully transparent within 0.2 of the centre and opaque beyond 0.35, with a ramp between. At
      // distance 0.275 the alpha is 0.5 × 255, which gives 127.
      pixel[3] =
          distance < 0.2
              ? 0
              : (distance < 0.35 ? Clamp(static_cast<int>((distance - 0.2) / 0.15 * 255)) : 255);
    }
  }
}

int Generate(const char* kind, int width, int height, const char* path) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    std::perror(path);
    return 1;
  }
  const bool rgba = std::strcmp(kind, "rgba") == 0;
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_png_file(ctx, file);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(width);
  ihdr.height = static_cast<uint32_t>(height);
  ihdr.color_type = rgba ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  ihdr.bit_depth = 8;
  spng_set_ihdr(ctx, &ihdr);
  // The huge picture only has to exist; a fast level keeps its making short.
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL,
                  static_cast<long long>(width) * height > 100000000 ? 1 : 6);
  // With a null buffer and the progressive flag, encoding begins here and the rows are supplied
  // one by one by spng_encode_row.
  int error = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                                SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  std::vector<unsigned char> row(static_cast<size_t>(width) * (rgba ? 4 : 3));
  Noise noise{7};
  for (int y = 0; error == 0 && y < height; ++y) {
    FillRow(kind, width, height, y, &noise, row.data());
    error = spng_encode_row(ctx, row.data(), row.size());
  }
  spng_ctx_free(ctx);
  std::fclose(file);
  // SPNG_EOI after the last row means the image was finished, so it counts as success.
  if (error != 0 && error != SPNG_EOI) {
    std::fprintf(stderr, "generate: %s\n", spng_strerror(error));
    return 1;
  }
  return 0;
}

int Split(const QString& input, const QString& out_folder, int rows, int cols,
          const kestrova::PngCompression& compression, int writer_threads) {
  QElapsedTimer timer;
  // copied, converted and done are all measured from this start, so each phase is the difference
  // of two readings.
  timer.start();
  const kestrova::RunFolderResult run = kestrova::RunFolder::Create();
  // If the folder could not be created, its own failure is reported instead.
  const kestrova::SplitFailure prepared = run.folder ? run.folder->PrepareConverter() : run.failure;
  if (prepared.IsFailure()) {
    std::fprintf(stderr, "%s\n", qPrintable(prepared.Reason()));
    return 1;
  }
  const QString temp_png = run.folder->CopyPath();
  const QString temp_jpg = run.folder->JpegPath();
  if (!QFile::copy(input, temp_png)) {
    std::fprintf(stderr, "copy failed\n");
    return 1;
  }
  const qint64 copied = timer.elapsed();
  QString error_output;
  // The converter is expected to leave its output at JpegPath; the check after the call looks for
  // it there.
  const int code = kestrova::RunProgram(
      run.folder->ConverterPath(), kestrova::ConversionArguments(temp_png), {}, {}, &error_output);
  const qint64 converted = timer.elapsed();
  if (code != 0 || !QFile::exists(temp_jpg)) {
    std::fprintf(stderr, "conversion failed (%d): %s\n", code, qPrintable(error_output));
    return 1;
  }
  const std::clock_t cut_start = std::clock();
  // Keeps the name up to its first dot: "a.b.png" gives "a.b", then "a".
  const QString base = QFileInfo(input).completeBaseName().section('.', 0, 0);
  kestrova::SplitOptions options;
  options.compression = compression;
  options.writer_threads = writer_threads;
  const kestrova::SplitResult cut = kestrova::CutConvertedPicture(
      temp_jpg, rows, cols,
      [&](long long index) {
        // The index starts at zero but names start at one, padded to four digits: index 0 becomes
        // "base_0001.png".
        return QStringLiteral("%1/%2_%3.png")
            .arg(out_folder, base)
            .arg(index + 1, 4, 10, QLatin1Char('0'));
      },
      options);
  const qint64 done = timer.elapsed();
  // The machine may be shared; the processor time of the cut shows its own cost.
  const long long cut_cpu =
      static_cast<long long>(std::clock() - cut_start) * 1000 / CLOCKS_PER_SEC;
  std::fprintf(stderr, "phases ms: copy %lld, convert %lld, cut %lld (cpu %lld)\n", copied,
               converted - copied, done - converted, cut_cpu);
  if (!cut.Complete()) {
    std::fprintf(stderr, "cut failed: %s (%lld pieces failed)\n", qPrintable(cut.failure.Reason()),
                 cut.pieces_not_written);
    return 1;
  }
  return 0;
}

std::optional<kestrova::PngFilter> FilterNamed(const QString& name) {
  const QStringList names{"none", "sub", "up", "avg", "paeth"};
  const qsizetype type = names.indexOf(name);
  if (type < 0)
    return std::nullopt;
  // The position in the list is cast straight to PngFilter, so the list must follow the enum's
  // order: "none" is 0 and "paeth" is 4.
  return static_cast<kestrova::PngFilter>(type);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  // generate needs exactly five words after the program name.
  if (args.size() == 6 && args[1] == "generate") {
    return Generate(argv[2], args[3].toInt(), args[4].toInt(), argv[5]);
  }
  if (args.size() >= 6 && args[1] == "split") {
    // Without options the pieces are written as the program writes them.
    kestrova::PngCompression compression = kestrova::DefaultPngCompression();
    // Stays -1 when --threads is not given and is passed on to SplitOptions unchanged.
    int writer_threads = -1;
    // Options come in pairs after the five fixed words; a lone word at the end is ignored.
    for (int i = 6; i + 1 < args.size(); i += 2) {
      if (args[i] == "--threads") {
        writer_threads = args[i + 1].toInt();
      } else if (args[i] == "--level") {
        compression.level = args[i + 1].toInt();
      } else if (args[i] == "--filter" && FilterNamed(args[i + 1])) {
        compression.filter = *FilterNamed(args[i + 1]);
      } else {
        std::fprintf(stderr, "unknown option %s %s\n", argv[i], argv[i + 1]);
        return 2;
      }
    }
    return Split(args[2], args[3], args[4].toInt(), args[5].toInt(), compression, writer_threads);
  }
  std::fprintf(
      stderr,
      "usage: %s generate photo|rgba|flat WIDTH HEIGHT OUT.png\n"
      "       %s split IN.png OUT_FOLDER ROWS COLS [--level 0-3] [--filter none|sub|up|avg|paeth]"
      " [--threads N (writer threads; 0 none)]\n",
      argv[0], argv[0]);
  return 2;
}
