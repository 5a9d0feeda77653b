// The floor of a split: how fast the codecs alone could do the job, beside kestrova-split doing
// it. For a picture and a grid it times
//   - the decode of the picture's data: for a PNG, ISA-L's inflate of its IDAT chunks and the
//     unfiltering of the rows (the reader kestrova-split uses), and for comparison libspng
//     alone; for a JPEG, libjpeg-turbo's decode;
//   - the deflate of the pieces' rows at the level Kestrova writes them (the PNG writer with
//     ISA-L, into files in the temporary folder), piece after piece on one core, and spread
//     over every core;
// and runs kestrova-split on the same picture and grid. Each step is timed `runs` times and the
// fastest run counts. The floor on N cores is the longer of the decode and the whole work shared
// by N cores (the decode cannot be shared: it is one stream).
//
//   floor PICTURE ROWSxCOLS [KESTROVA_SPLIT [RUNS]]
#include "picture_reader.h"
#include "png_writer.h"

#include <QString>

#include <spng.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace kestrova;

namespace {

// Wall and processor seconds of a step, each the least of its runs; processor time counts every
// thread of this process and its finished children, so it holds on a busy machine too.
struct Timing {
  double wall = 1e30;
  double cpu = 1e30;
  bool ok = true;
};

double ProcessorSeconds() {
  double seconds = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    seconds += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return seconds;
}

Timing Time(const std::function<bool()>& step, int runs) {
  Timing timing;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = ProcessorSeconds();
    if (!step()) {
      timing.ok = false;
      return timing;
    }
    timing.cpu = std::min(timing.cpu, ProcessorSeconds() - cpu_start);
    timing.wall =
        std::min(timing.wall,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return timing;
}

void PrintStep(const char* what, const Timing& timing, double megapixels = 0) {
  std::printf("  %-36s %7.3f s wall %7.3f s cpu", what, timing.wall, timing.cpu);
  if (megapixels > 0) {
    std::printf("  %5.0f MP/s of cpu", megapixels / timing.cpu);
  }
  std::printf("\n");
}

// The picture's rows as the reader hands them out, with what its pieces carry.
struct Decoded {
  PictureInfo info;
  std::vector<std::uint8_t> pixels;
  std::size_t row_bytes = 0;
};

bool Decode(const std::string& path, Decoded& decoded) {
  OpenedSource opened = OpenPicture(path);
  if (!opened.reader) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), opened.error.c_str());
    return false;
  }
  decoded.info = opened.reader->info();
  decoded.row_bytes =
      static_cast<std::size_t>(decoded.info.width) * decoded.info.layout.BytesPerPixel();
  decoded.pixels.resize(decoded.row_bytes * decoded.info.height);  // kept from run to run
  if (!opened.reader->ReadRows(decoded.pixels.data(),
                               static_cast<std::ptrdiff_t>(decoded.row_bytes),
                               decoded.info.height) ||
      !opened.reader->Finish()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), opened.reader->error().c_str());
    return false;
  }
  return true;
}

// libspng inflating and unfiltering the same rows with stock zlib.
bool DecodeWithLibspng(const std::string& path, std::vector<std::uint8_t>& rows) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> context(spng_ctx_new(0), &spng_ctx_free);
  if (!file || !context || spng_set_png_file(context.get(), file.get()) != 0) {
    return false;
  }
  std::size_t size = 0;
  if (spng_decoded_image_size(context.get(), SPNG_FMT_RAW, &size) != 0) {
    return false;
  }
  rows.resize(size);
  return spng_decode_image(context.get(), rows.data(), size, SPNG_FMT_RAW, 0) == 0;
}

struct Cell {
  int x, y, width, height;
};

std::vector<Cell> Cells(int width, int height, int rows, int cols) {
  std::vector<Cell> cells;
  for (int row = 0; row < rows; ++row) {
    for (int col = 0; col < cols; ++col) {
      const int x = width * col / cols;
      const int y = height * row / rows;
      cells.push_back({x, y, width * (col + 1) / cols - x, height * (row + 1) / rows - y});
    }
  }
  return cells;
}

// Writes the cell as a PNG file a row at a time, as kestrova-split writes its pieces.
bool Encode(const Decoded& decoded, const Cell& cell, const std::string& path) {
  const PixelLayout& layout = decoded.info.layout;
  const PngPixels format{nullptr, cell.width, cell.height, 0, layout.colour_type, layout.bit_depth};
  PngFileWriter writer(QString::fromStdString(path), format, DefaultPngCompression(),
                       decoded.info.extras);
  const std::uint8_t* first = decoded.pixels.data() + cell.y * decoded.row_bytes +
                              static_cast<std::size_t>(cell.x) * layout.BytesPerPixel();
  for (int y = 0; y < cell.height; ++y) {
    if (!writer.AddRow(first + y * decoded.row_bytes)) {
      return false;
    }
  }
  return writer.Finish().ok;
}

// Deflates every cell, spread over `threads` threads that each take the next cell left.
bool EncodeCells(const Decoded& decoded, const std::vector<Cell>& cells, unsigned threads,
                 const std::filesystem::path& folder) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  auto work = [&] {
    for (std::size_t i = next++; i < cells.size(); i = next++) {
      if (!Encode(decoded, cells[i], folder / (std::to_string(i) + ".png"))) {
        ok = false;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) {
    pool.emplace_back(work);
  }
  work();
  for (std::thread& thread : pool) {
    thread.join();
  }
  return ok;
}

// Runs kestrova-split on the picture and grid into a fresh folder; its wall time.
bool RunSplit(const std::string& program, const std::string& picture, const std::string& grid,
              const std::filesystem::path& out) {
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  const pid_t child = fork();
  if (child == 0) {
    execl(program.c_str(), program.c_str(), "-q", "-g", grid.c_str(), "-o", out.c_str(),
          picture.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

double LoadAverage() {
  double load = 0;
  return getloadavg(&load, 1) == 1 ? load : -1;
}

bool IsPng(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  char head[8] = {};
  return file && std::fread(head, 1, 8, file.get()) == 8 &&
         std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 0;
  int cols = 0;
  if (argc < 3 || std::sscanf(argv[2], "%dx%d", &rows, &cols) != 2 || rows < 1 || cols < 1) {
    std::fprintf(stderr, "usage: %s PICTURE ROWSxCOLS [KESTROVA_SPLIT [RUNS]]\n", argv[0]);
    return 2;
  }
  const std::string picture = argv[1];
  const std::string split = argc > 3 ? argv[3] : std::string();
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  Decoded decoded;
  const Timing decode = Time([&] { return Decode(picture, decoded); }, runs);
  if (!decode.ok) {
    return 1;
  }
  const PictureInfo& info = decoded.info;
  const double megapixels = static_cast<double>(info.width) * info.height / 1e6;
  std::printf("%s: %d x %d, %d x %d pieces, %u cores, load average %.2f\n", picture.c_str(),
              info.width, info.height, rows, cols, cores, LoadAverage());
  if (IsPng(picture)) {
    std::vector<std::uint8_t> rows_again;
    PrintStep("decode (ISA-L inflate + unfilter)", decode, megapixels);
    PrintStep("decode (libspng, stock zlib)",
              Time([&] { return DecodeWithLibspng(picture, rows_again); }, runs), megapixels);
  } else {
    PrintStep("decode (libjpeg-turbo)", decode, megapixels);
  }
  const std::vector<Cell> cells = Cells(info.width, info.height, rows, cols);
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("kestrova-floor-" + std::to_string(getpid()));
  std::filesystem::create_directories(out);
  const Timing deflate_one = Time([&] { return EncodeCells(decoded, cells, 1, out); }, runs);
  const Timing deflate_all = Time([&] { return EncodeCells(decoded, cells, cores, out); }, runs);
  std::filesystem::remove_all(out);
  PrintStep("deflate the pieces, one core", deflate_one);
  PrintStep("deflate the pieces, every core", deflate_all);
  // On processor time: what the work costs, however busy the machine is.
  const double floor_one = decode.cpu + deflate_one.cpu;
  const double floor_all = std::max(decode.cpu, floor_one / cores);
  std::printf("  floor, one core                      %7.3f s\n", floor_one);
  std::printf("  floor, %u cores                       %7.3f s\n", cores, floor_all);
  if (split.empty()) {
    return 0;
  }
  const std::string grid = std::to_string(rows) + "x" + std::to_string(cols);
  const Timing kestrova = Time([&] { return RunSplit(split, picture, grid, out); }, runs);
  std::filesystem::remove_all(out);
  if (!kestrova.ok) {
    std::fprintf(stderr, "%s failed\n", split.c_str());
    return 1;
  }
  PrintStep("kestrova-split", kestrova);
  // The wall time against the floor on every core; the processor time against the work of the
  // floor (which is the floor on one core).
  std::printf("  x floor: %.2f (wall / floor on %u cores), %.2f (cpu / floor's cpu)\n",
              kestrova.wall / floor_all, cores, kestrova.cpu / floor_one);
  return 0;
}
