#include "picture_thumbnail.h"

#include "conversion_failure.h"
#include "file_utils.h"
#include "jpeg_reader.h"
#include "orientation.h"
#include "picture_inputs.h"
#include "picture_to_jpeg.h"

#include <QFile>

#include <unistd.h>

#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kestrova {

namespace {

bool IsCancelled(const std::stop_token& stop) {
  return stop.stop_requested();
}

QString Cancelled() {
  return QStringLiteral("stopped before the end");
}

// The picture's file, opened only when it is a regular file, so a pipe, device or socket in the
// list is refused at once and never waited on. The libraries that open files by name are given
// the name of the open file, so they read the very file checked, never a pipe put there since.
class CheckedFile {
 public:
  explicit CheckedFile(const QString& path)
      : opened_(OpenRegularFile(QFile::encodeName(path).toStdString())) {}

  bool valid() const { return opened_.file.valid(); }
  QString error() const { return QString::fromStdString(opened_.error); }
  QString Name() const { return QStringLiteral("/proc/self/fd/%1").arg(opened_.file.get()); }
  // The first bytes of the file, wherever it was read to.
  QByteArray Head(qsizetype size) const {
    QByteArray head(size, Qt::Uninitialized);
    const ssize_t got = pread(opened_.file.get(), head.data(), std::size_t(size), 0);
    head.truncate(got > 0 ? got : 0);
    return head;
  }

 private:
  OpenedFile opened_;
};

// The failure in the words every program uses for it.
QString FailureText(const Failure& failure) {
  return QString::fromStdString(Describe(failure));
}

// Averages the rows of a picture, handed over top to bottom, into a smaller RGB picture: each
// small pixel is the mean of the block of picture pixels that falls on it. Holds one row of sums.
class RowShrinker {
 public:
  // The small picture is never larger than the rows handed over.
  RowShrinker(QSize from, QSize to)
      : from_(from),
        image_(to.boundedTo(from), QImage::Format_RGB888),
        sums_(std::size_t(image_.width()) * 3) {
    image_.fill(Qt::white);
    column_of_.resize(static_cast<std::size_t>(from.width()));
    for (int x = 0; x < from.width(); ++x) {
      column_of_[std::size_t(x)] = int(std::int64_t{x} * image_.width() / from.width());
    }
    for (int x = 0; x < from.width(); ++x) {
      ++columns_per_pixel_[std::size_t(column_of_[std::size_t(x)])];
    }
  }

  // One picture row of `channels` bytes a pixel (3: RGB, 4: RGBA laid over white).
  void AddRow(const unsigned char* row, int channels) {
    const int target_row = int(std::int64_t{next_row_} * image_.height() / from_.height());
    if (target_row != current_row_) {
      Flush();
      current_row_ = target_row;
    }
    for (int x = 0; x < from_.width(); ++x) {
      const unsigned char* pixel = row + std::size_t(x) * std::size_t(channels);
      std::uint64_t* sum = &sums_[std::size_t(column_of_[std::size_t(x)]) * 3];
      const unsigned alpha = channels == 4 ? pixel[3] : 255u;
      for (int c = 0; c < 3; ++c) {
        sum[c] += (pixel[c] * alpha + 255u * (255u - alpha) + 127u) / 255u;
      }
    }
    ++rows_in_sums_;
    ++next_row_;
  }

  QImage Finish() {
    Flush();
    return image_;
  }

 private:
  void Flush() {
    if (rows_in_sums_ == 0) {
      return;
    }
    unsigned char* out = image_.scanLine(current_row_);
    for (int x = 0; x < image_.width(); ++x) {
      const auto count =
          static_cast<std::uint64_t>(columns_per_pixel_[std::size_t(x)]) * rows_in_sums_;
      for (int c = 0; c < 3; ++c) {
        std::uint64_t& sum = sums_[std::size_t(x) * 3 + std::size_t(c)];
        out[x * 3 + c] = static_cast<unsigned char>(count > 0 ? (sum + count / 2) / count : 255);
        sum = 0;
      }
    }
    rows_in_sums_ = 0;
  }

  QSize from_;
  QImage image_;
  std::vector<std::uint64_t> sums_;
  std::vector<int> column_of_;
  std::vector<int> columns_per_pixel_ = std::vector<int>(std::size_t(image_.width()), 0);
  int next_row_ = 0;
  int current_row_ = 0;
  std::uint64_t rows_in_sums_ = 0;
};

// The small copy turned upright: pixel (x, y) of the result is the stored pixel the camera
// orientation shows there.
QImage Upright(const QImage& stored, int orientation) {
  if (orientation == 1) {
    return stored;
  }
  const auto width = std::uint32_t(stored.width());
  const auto height = std::uint32_t(stored.height());
  const QSize size =
      SwapsSides(orientation) ? QSize(stored.height(), stored.width()) : stored.size();
  QImage upright(size, QImage::Format_RGB888);
  for (int y = 0; y < size.height(); ++y) {
    for (int x = 0; x < size.width(); ++x) {
      const PixelPosition from =
          StoredPixelFor(orientation, width, height, std::uint32_t(x), std::uint32_t(y));
      upright.setPixel(x, y, stored.pixel(int(from.x), int(from.y)));
    }
  }
  return upright;
}

// A JPEG decoded at the reduced size nearest above the thumbnail's.
PictureThumbnail ThumbnailOfJpeg(JpegScanlineReader& reader, bool opened, int side,
                                 const std::stop_token& cancelled) {
  PictureThumbnail result;
  if (!opened) {
    result.failure = reader.error();
    return result;
  }
  const QByteArray& exif = reader.exifPayload();
  const int orientation = ExifOrientation(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(exif.constData()), std::size_t(exif.size())));
  const QSize stored(reader.stored_width(), reader.stored_height());
  result.picture_size = SwapsSides(orientation) ? stored.transposed() : stored;
  result.decoded_size = QSize(reader.width(), reader.height());
  std::vector<unsigned char> row(std::size_t(reader.width()) * 3);
  result.largest_buffer_bytes = static_cast<long long>(row.size());
  RowShrinker shrinker(result.decoded_size, ThumbnailSizeFor(stored, side));
  for (int y = 0; y < reader.height(); ++y) {
    if (IsCancelled(cancelled)) {
      result.failure = Cancelled();
      return result;
    }
    if (!reader.ReadRows(row.data(), 0, 1)) {
      result.failure = reader.error();
      return result;
    }
    shrinker.AddRow(row.data(), 3);
  }
  result.image = Upright(shrinker.Finish(), orientation);
  return result;
}

// What a JPEG's markers tell before any decoding: its upright size, and whether libjpeg must
// hold the coefficients of the whole picture to decode it at any scale (a progressive JPEG, or
// one whose first scan carries only some of its colour components).
struct JpegLayout {
  QSize upright_size;
  bool whole_picture_buffered = false;
  // The scans counted, up to one more than the converter reads.
  int scans = 0;
};

// Counts the scans of a picture that libjpeg buffers whole: it goes over the whole picture once
// for each, so their number is limited as the converter limits it.
std::optional<JpegLayout> ReadJpegLayout(const QString& path, const std::stop_token& stop) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.read(2) != QByteArrayLiteral("\xFF\xD8")) {
    return std::nullopt;
  }
  JpegLayout layout;
  int orientation = 1;
  int frame_components = 0;
  bool progressive = false;
  char byte = 0;
  while (file.getChar(&byte)) {
    if (static_cast<unsigned char>(byte) != 0xFF) {
      continue;
    }
    auto marker = static_cast<unsigned char>(0xFF);
    while (marker == 0xFF && file.getChar(&byte)) {
      marker = static_cast<unsigned char>(byte);
    }
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      continue;  // no segment follows
    }
    if (marker == 0xD9) {
      break;  // the end of the picture
    }
    const QByteArray length_bytes = file.read(2);
    if (length_bytes.size() < 2) {
      return std::nullopt;
    }
    const int length = (static_cast<unsigned char>(length_bytes[0]) << 8 |
                        static_cast<unsigned char>(length_bytes[1])) -
                       2;
    const QByteArray payload = file.read(std::max(length, 0));
    if (length < 0 || payload.size() < length) {
      return std::nullopt;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(payload.constData());
    if (marker == 0xE1 && orientation == 1) {
      orientation = ExifOrientation(std::span<const unsigned char>(data, std::size_t(length)));
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
               marker != 0xCC && length >= 6) {
      const QSize stored(data[3] << 8 | data[4], data[1] << 8 | data[2]);
      layout.upright_size = SwapsSides(orientation) ? stored.transposed() : stored;
      frame_components = data[5];
      progressive = (marker & 0x03) == 0x02;
    } else if (marker == 0xDA && length >= 1) {
      ++layout.scans;
      if (layout.scans == 1) {
        layout.whole_picture_buffered = progressive || data[0] < frame_components;
      }
      if (!layout.whole_picture_buffered || layout.scans > kMaxJpegScans || IsCancelled(stop)) {
        return layout;
      }
    }
  }
  if (layout.scans > 0) {
    return layout;
  }
  return std::nullopt;
}

struct SpngFree {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Why the converter refuses a PNG that libspng gave up on, in the words of the failure kinds:
// the file is converted as a split would convert it. A file too large to hold for that is
// called damaged.
QString ConverterReasonForPng(const QString& path, long long byte_limit) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() > byte_limit) {
    return FailureText(Fail(FailureKind::kDamaged));
  }
  const QByteArray bytes = file.readAll();
  const JpegBytesResult converted = ConvertPngBytesToJpeg(
      {reinterpret_cast<const unsigned char*>(bytes.constData()), std::size_t(bytes.size())});
  return converted.ok ? FailureText(Fail(FailureKind::kDamaged))
                      : QString::fromStdString(converted.reason);
}

// A PNG read row by row. An interlaced one is left to the whole-picture reader (its rows come
// in seven passes); `interlaced_size` then tells its size. A failure is told in the converter's
// words, never libspng's.
PictureThumbnail ThumbnailOfPng(const QString& path, int side, const std::stop_token& cancelled,
                                long long byte_limit, std::optional<QSize>& interlaced_size) {
  PictureThumbnail result;
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(QFile::encodeName(path).constData(), "rb"));
  std::unique_ptr<spng_ctx, SpngFree> context(spng_ctx_new(0));
  if (file == nullptr || context == nullptr) {
    result.failure = QStringLiteral("the file cannot be opened");
    return result;
  }
  spng_set_png_file(context.get(), file.get());
  spng_set_image_limits(context.get(), kMaxPictureSide, kMaxPictureSide);
  spng_set_chunk_limits(context.get(), kMaxChunkBytes, kMaxChunkCacheBytes);
  spng_ihdr header{};
  if (spng_get_ihdr(context.get(), &header) != 0) {
    result.failure = ConverterReasonForPng(path, byte_limit);
    return result;
  }
  const QSize size(int(header.width), int(header.height));
  if (header.interlace_method != SPNG_INTERLACE_NONE) {
    interlaced_size = size;
    return result;
  }
  result.picture_size = size;
  result.decoded_size = size;
  if (spng_decode_image(context.get(), nullptr, 0, SPNG_FMT_RGBA8,
                        SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) != 0) {
    result.failure = ConverterReasonForPng(path, byte_limit);
    return result;
  }
  std::vector<unsigned char> row(std::size_t(header.width) * 4);
  result.largest_buffer_bytes = static_cast<long long>(row.size());
  RowShrinker shrinker(size, ThumbnailSizeFor(size, side));
  int error = 0;
  for (std::uint32_t y = 0; y < header.height && error != SPNG_EOI; ++y) {
    if (IsCancelled(cancelled)) {
      result.failure = Cancelled();
      return result;
    }
    error = spng_decode_row(context.get(), row.data(), row.size());
    if (error != 0 && error != SPNG_EOI) {
      result.failure = ConverterReasonForPng(path, byte_limit);
      return result;
    }
    shrinker.AddRow(row.data(), 4);
  }
  // The chunks after the rows are read too, so damage there refuses the file as a split would.
  if (spng_decode_chunks(context.get()) != 0) {
    result.failure = ConverterReasonForPng(path, byte_limit);
    return result;
  }
  result.image = shrinker.Finish();
  return result;
}

// The converter's row reader for a picture of `format` held in `bytes`.
OpenedPicture OpenRows(PictureFormat format, std::span<const unsigned char> bytes) {
  switch (format) {
    case PictureFormat::kBmp:
      return OpenBmp(bytes);
    case PictureFormat::kGif:
      return OpenGif(bytes);
    case PictureFormat::kTiff:
      return OpenTiff(bytes);
    case PictureFormat::kWebp:
      return OpenWebp(bytes);
    case PictureFormat::kJpeg:
      return OpenJpeg(bytes);
    default:
      return {Fail(FailureKind::kNotAPicture), nullptr};
  }
}

std::span<const unsigned char> BytesOf(const QByteArray& bytes) {
  return {reinterpret_cast<const unsigned char*>(bytes.constData()), std::size_t(bytes.size())};
}

// The picture read through the converter's row reader for its format, the one the split reads
// it with: its rows laid over white and averaged into the small copy, turned upright. The file is
// held whole while it is read; above the pixel limit only the picture's size is told.
PictureThumbnail ThumbnailOfRows(const QString& path, PictureFormat format, int side,
                                 const std::stop_token& cancelled, long long pixel_limit) {
  PictureThumbnail result;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    result.failure = file.errorString();
    return result;
  }
  // No file of a picture within the limit needs more bytes than its raw pixels; a larger one
  // tells its size from its first bytes.
  constexpr qint64 kHeaderBytes = 1 << 20;
  const bool held_whole = file.size() <= pixel_limit * 4;
  const QByteArray bytes = held_whole ? file.readAll() : file.read(kHeaderBytes);
  const OpenedPicture opened = OpenRows(format, BytesOf(bytes));
  if (!opened.reader) {
    result.failure = FailureText(opened.failure);
    return result;
  }
  RowReader& reader = *opened.reader;
  const PictureHeader& header = reader.header();
  const QSize stored(int(header.width), int(header.height));
  result.picture_size = SwapsSides(header.orientation) ? stored.transposed() : stored;
  if (!held_whole || static_cast<long long>(stored.width()) * stored.height() > pixel_limit) {
    return result;
  }
  result.decoded_size = stored;
  std::vector<unsigned char> row(std::size_t(stored.width()) * 4);
  result.largest_buffer_bytes = std::max<long long>(bytes.size(), qsizetype(row.size()));
  RowShrinker shrinker(stored, ThumbnailSizeFor(stored, side));
  for (int y = 0; y < stored.height(); ++y) {
    if (IsCancelled(cancelled)) {
      result.failure = Cancelled();
      return result;
    }
    if (!reader.ReadRow(row.data())) {
      result.failure = FailureText(reader.failure());
      return result;
    }
    shrinker.AddRow(row.data(), 4);
  }
  if (!reader.Finish()) {
    result.failure = FailureText(reader.failure());
    return result;
  }
  result.image = Upright(shrinker.Finish(), header.orientation);
  return result;
}

// An interlaced PNG, read whole: the converter turns it into a JPEG in memory (exactly the
// picture a split cuts), which is then read like any JPEG. Refused above the pixel limit.
PictureThumbnail ThumbnailOfWholePicture(const QString& path, QSize header_size, int side,
                                         const std::stop_token& cancelled, long long pixel_limit) {
  PictureThumbnail result;
  result.picture_size = header_size;
  if (static_cast<long long>(header_size.width()) * header_size.height() > pixel_limit) {
    return result;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    result.failure = file.errorString();
    return result;
  }
  // No file of a picture within the limit needs more bytes than its raw pixels.
  if (file.size() > pixel_limit * 4) {
    return result;
  }
  const QByteArray bytes = file.readAll();
  const JpegBytesResult converted = ConvertBytesToJpeg(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(bytes.constData()), std::size_t(bytes.size())));
  if (!converted.ok) {
    result.failure = QString::fromStdString(converted.reason);
    return result;
  }
  JpegScanlineReader reader;
  reader.set_fit_longer_side(side);
  const bool opened = reader.OpenMemory(converted.jpeg.data(), converted.jpeg.size());
  result = ThumbnailOfJpeg(reader, opened, side, cancelled);
  result.largest_buffer_bytes =
      std::max<long long>({result.largest_buffer_bytes, bytes.size(),
                           static_cast<long long>(header_size.width()) * header_size.height() * 4});
  return result;
}

}  // namespace

QSize ThumbnailSizeFor(QSize picture, int side) {
  if (picture.isEmpty()) {
    return {};
  }
  const int longer = std::max(picture.width(), picture.height());
  if (longer <= side) {
    return picture;
  }
  return QSize(std::max(1, int(std::int64_t{picture.width()} * side / longer)),
               std::max(1, int(std::int64_t{picture.height()} * side / longer)));
}

PictureThumbnail MakeThumbnail(const QString& asked_path, int side, std::stop_token cancelled,
                               long long whole_read_pixel_limit) {
  const CheckedFile file(asked_path);
  if (!file.valid()) {
    PictureThumbnail result;
    result.failure = file.error();
    return result;
  }
  const QString path = file.Name();
  // Enough for every header read from the first bytes (BMP, WebP's extended header).
  const QByteArray head = file.Head(64);
  const PictureFormat format = SniffPictureFormat(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(head.constData()), std::size_t(head.size())));
  if (format == PictureFormat::kUnknown) {
    PictureThumbnail result;
    result.failure =
        head.isEmpty() ? QStringLiteral("empty file") : QStringLiteral("unknown picture format");
    return result;
  }
  if (format == PictureFormat::kJpeg) {
    // Such a JPEG takes memory in proportion to its pixels whatever the scale, so above the
    // limit of whole reading only its size is told.
    const std::optional<JpegLayout> layout = ReadJpegLayout(path, cancelled);
    if (layout && layout->whole_picture_buffered && layout->scans > kMaxJpegScans) {
      PictureThumbnail result;
      result.failure = FailureText(Fail(FailureKind::kTooManyScans));
      return result;
    }
    if (layout && layout->whole_picture_buffered &&
        static_cast<long long>(layout->upright_size.width()) * layout->upright_size.height() >
            whole_read_pixel_limit) {
      PictureThumbnail result;
      result.picture_size = layout->upright_size;
      return result;
    }
    JpegScanlineReader reader;
    reader.set_fit_longer_side(side);
    const bool opened = reader.OpenFile(path);
    PictureThumbnail jpeg = ThumbnailOfJpeg(reader, opened, side, cancelled);
    // The reader gives RGB only; a CMYK JPEG is the converter's to read, like any other format,
    // and a damaged one then fails with the converter's own reason.
    if (jpeg.failure.isEmpty() || IsCancelled(cancelled)) {
      return jpeg;
    }
  } else if (format == PictureFormat::kPng) {
    std::optional<QSize> interlaced_size;
    PictureThumbnail png =
        ThumbnailOfPng(path, side, cancelled, whole_read_pixel_limit * 4, interlaced_size);
    if (!interlaced_size) {
      return png;
    }
    return ThumbnailOfWholePicture(path, *interlaced_size, side, cancelled, whole_read_pixel_limit);
  }
  return ThumbnailOfRows(path, format, side, cancelled, whole_read_pixel_limit);
}

}  // namespace kestrova
