// Makes the list preview's thumbnail of a large generated picture and prints its time and the
// process's peak memory, so the preview's claim (memory near one row, whatever the size) is
// measured rather than assumed.
//   preview_bench jpeg|progressive|png WIDTH HEIGHT

#include "picture_thumbnail.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <spng.h>

namespace {

// Soft bands of colour, so the encoders do real work but the file stays small.
void FillRow(std::vector<unsigned char>& row, int y) {
  for (std::size_t x = 0; x < row.size() / 3; ++x) {
    row[x * 3] = static_cast<unsigned char>(x / 64 * 7);
    row[x * 3 + 1] = static_cast<unsigned char>(y / 64 * 5);
    row[x * 3 + 2] = 128;
  }
}

bool WriteJpeg(const char* path, int width, int height, bool progressive) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    return false;
  }
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 75, TRUE);
  if (progressive) {
    jpeg_simple_progression(&info);
  }
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  while (info.next_scanline < info.image_height) {
    FillRow(row, static_cast<int>(info.next_scanline));
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return std::fclose(file) == 0;
}

bool WritePng(const char* path, int width, int height) {
  std::FILE* file = std::fopen(path, "wb");
  spng_ctx* context = spng_ctx_new(SPNG_CTX_ENCODER);
  if (file == nullptr || context == nullptr) {
    return false;
  }
  spng_set_png_file(context, file);
  spng_set_option(context, SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_ihdr header{};
  header.width = static_cast<std::uint32_t>(width);
  header.height = static_cast<std::uint32_t>(height);
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(context, &header);
  int error = spng_encode_image(context, nullptr, 0, SPNG_FMT_PNG,
                                SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height && error == 0; ++y) {
    FillRow(row, y);
    error = spng_encode_row(context, row.data(), row.size());
  }
  spng_ctx_free(context);
  return std::fclose(file) == 0 && (error == 0 || error == SPNG_EOI);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: preview_bench jpeg|progressive|png WIDTH HEIGHT\n");
    return 2;
  }
  const QString kind = QString::fromLocal8Bit(argv[1]);
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  QTemporaryDir folder;
  const QByteArray path = folder.filePath(QStringLiteral("picture")).toLocal8Bit();
  const bool written =
      kind == QLatin1String("png")
          ? WritePng(path.constData(), width, height)
          : WriteJpeg(path.constData(), width, height, kind == QLatin1String("progressive"));
  if (!written) {
    std::fprintf(stderr, "the picture could not be written\n");
    return 1;
  }
  // The thumbnail is made in a child process, so its peak memory is the thumbnail's own and
  // not the encoder's (a progressive encoder holds the whole picture).
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    QElapsedTimer timer;
    timer.start();
    const kestrova::PictureThumbnail thumbnail =
        kestrova::MakeThumbnail(folder.filePath(QStringLiteral("picture")));
    const qint64 elapsed = timer.elapsed();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const QSize decoded = thumbnail.decoded_size;
    const QString outcome =
        !thumbnail.failure.isEmpty() ? QStringLiteral("failure: ") + thumbnail.failure
        : decoded.isValid()
            ? QStringLiteral("decoded at %1 x %2").arg(decoded.width()).arg(decoded.height())
            : QStringLiteral("size only, no picture");
    std::printf("%s %d x %d: %.2f s, peak memory %ld MiB, %s\n", argv[1], width, height,
                elapsed / 1000.0, usage.ru_maxrss / 1024, qPrintable(outcome));
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
