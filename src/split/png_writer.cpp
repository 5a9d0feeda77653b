#include "png_writer.h"

#include "file_attributes.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <spng.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrova {

namespace {

// zlib's strategies, by their values in zlib's interface.
inline constexpr int kZlibDefaultStrategy = 0;
inline constexpr int kZlibRle = 3;

// The encoder state for one picture; freed on every path.
class PngEncoder {
 public:
  PngEncoder() : ctx_(spng_ctx_new(SPNG_CTX_ENCODER)) {}
  ~PngEncoder() { spng_ctx_free(ctx_); }
  PngEncoder(const PngEncoder&) = delete;
  PngEncoder& operator=(const PngEncoder&) = delete;

  spng_ctx* get() const { return ctx_; }

 private:
  spng_ctx* ctx_;
};

QString SpngText(int error) {
  return QString::fromLatin1(spng_strerror(error));
}

// Sets up `ctx` for the picture and feeds it every row; 0 or the encoder's error.
int Encode(spng_ctx* ctx, const RgbView& picture, const PngCompression& compression,
           const QByteArray& icc_profile = {}) {
  if (ctx == nullptr) {
    return SPNG_EMEM;
  }
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(picture.width);
  ihdr.height = static_cast<std::uint32_t>(picture.height);
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  ihdr.bit_depth = 8;
  int error = spng_set_ihdr(ctx, &ihdr);
  // libspng keeps a pointer to the profile, which outlives the encoding.
  spng_iccp iccp{};
  if (error == 0 && !icc_profile.isEmpty()) {
    std::strcpy(iccp.profile_name, "ICC profile");
    iccp.profile_len = static_cast<size_t>(icc_profile.size());
    iccp.profile = const_cast<char*>(icc_profile.constData());
    error = spng_set_iccp(ctx, &iccp);
  }
  if (error == 0) {
    error = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, compression.level);
  }
  if (error == 0) {
    error = spng_set_option(ctx, SPNG_FILTER_CHOICE, compression.filter_choice);
  }
  if (error == 0) {
    error = spng_set_option(ctx, SPNG_IMG_COMPRESSION_STRATEGY, compression.strategy);
  }
  if (error == 0) {
    error = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                              SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  }
  // Row by row, because a cell's rows lie apart in the band it is cut from.
  const size_t row_bytes = static_cast<size_t>(picture.width) * 3;
  for (int y = 0; error == 0 && y < picture.height; ++y) {
    error = spng_encode_row(ctx, picture.pixels + y * picture.stride, row_bytes);
  }
  return error == SPNG_EOI ? 0 : error;
}

bool IsValid(const RgbView& picture) {
  return picture.pixels != nullptr && picture.width > 0 && picture.height > 0 &&
         picture.stride >= static_cast<std::ptrdiff_t>(picture.width) * 3;
}

}  // namespace

PngCompression DefaultPngCompression() {
  return {1, SPNG_FILTER_CHOICE_UP, kZlibRle};
}

PngCompression FlatPictureCompression() {
  return {1, SPNG_FILTER_CHOICE_UP, kZlibDefaultStrategy};
}

bool FindEncoderClsid(const QString& mime_type, ImageEncoder* encoder) {
  if (mime_type.compare(QLatin1String("image/png"), Qt::CaseInsensitive) != 0) {
    return false;
  }
  if (encoder != nullptr) {
    *encoder = ImageEncoder::kPng;
  }
  return true;
}

PngWriteResult WritePngFile(const RgbView& picture, const QString& file_name,
                            const PngCompression& compression, const QByteArray& icc_profile) {
  if (!IsValid(picture)) {
    return {false, QStringLiteral("The picture is empty.")};
  }
  // The rename below would replace a read-only file as easily as any other, since only the
  // folder's permissions count for it; a file the user marked read-only is kept instead, as a
  // direct save into it would have failed.
  const std::optional<int> existing = FileAttributes(file_name);
  if (existing && (*existing & file_attribute::kDirectory) == 0 &&
      (*existing & file_attribute::kReadOnly) != 0) {
    return {false, QStringLiteral("the file is read-only")};
  }
  // A short name of our own in the same folder, so the final rename stays on one file system
  // and cannot run into the name-length limit.
  const QString folder = QFileInfo(file_name).path();
  const QByteArray part = QFile::encodeName(
      QStringLiteral("%1/.kestrova-%2.part")
          .arg(folder)
          .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
  const int fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    return {false, QString::fromLocal8Bit(std::strerror(errno))};
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const int error_number = errno;
    ::close(fd);
    ::unlink(part.constData());
    return {false, QString::fromLocal8Bit(std::strerror(error_number))};
  }
  QString reason;
  errno = 0;
  {
    PngEncoder encoder;
    int error = encoder.get() == nullptr ? SPNG_EMEM : spng_set_png_file(encoder.get(), file);
    if (error == 0) {
      error = Encode(encoder.get(), picture, compression, icc_profile);
    }
    if (error != 0) {
      // A failed write leaves errno behind; that says more than the encoder's "I/O error".
      reason = error == SPNG_IO_ERROR && errno != 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                                    : SpngText(error);
    }
  }
  // Closing flushes the last buffered bytes; a full disk may only show here.
  errno = 0;
  if (std::fclose(file) != 0 && reason.isEmpty()) {
    reason = QString::fromLocal8Bit(std::strerror(errno));
  }
  if (reason.isEmpty() &&
      ::rename(part.constData(), QFile::encodeName(file_name).constData()) != 0) {
    reason = QString::fromLocal8Bit(std::strerror(errno));
  }
  if (!reason.isEmpty()) {
    ::unlink(part.constData());
    return {false, reason};
  }
  return {true, {}};
}

bool SaveBitmapToFile(const RgbView& bitmap, const QString& file_name, const QString& mime_type) {
  ImageEncoder encoder{};
  if (!FindEncoderClsid(mime_type, &encoder)) {
    return false;
  }
  return WritePngFile(bitmap, file_name).ok;
}

QByteArray EncodePng(const RgbView& picture, const PngCompression& compression) {
  if (!IsValid(picture)) {
    return {};
  }
  PngEncoder encoder;
  if (encoder.get() == nullptr || spng_set_option(encoder.get(), SPNG_ENCODE_TO_BUFFER, 1) != 0 ||
      Encode(encoder.get(), picture, compression) != 0) {
    return {};
  }
  size_t size = 0;
  int error = 0;
  void* buffer = spng_get_png_buffer(encoder.get(), &size, &error);
  if (buffer == nullptr || error != 0) {
    std::free(buffer);
    return {};
  }
  QByteArray bytes(static_cast<const char*>(buffer), static_cast<qsizetype>(size));
  std::free(buffer);
  return bytes;
}

}  // namespace kestrova
