/*
 * Converts a picture, recognised by its leading bytes, into a JPEG, either from a file to a file
 * or from bytes in memory. Convert sniffs the format and hands it to the matching reader; PNG and
 * JPEG readers stream into the sink, the others decode whole and go through EncodeDecodedPicture.
 * ConvertPictureToJpeg maps the input with MappedFile and writes to a hidden temporary file beside
 * the output. Only a complete success renames that file over the output, and every failure removes
 * it. ConvertBytesToJpeg runs the same dispatch into a memory buffer with default options.
 */
#include "picture_to_jpeg.h"

#include "orientation.h"
#include "picture_inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {
namespace {

// Sizes are passed explicitly so that signatures containing NUL bytes, like the TIFF ones, compare
// in full; a span too short to hold the signature simply does not match.
bool StartsWith(std::span<const unsigned char> bytes, std::size_t at, const char* text,
                std::size_t size) {
  return bytes.size() >= at + size && std::memcmp(bytes.data() + at, text, size) == 0;
}

// The options reach only the PNG reader; the other readers take just the bytes.
ConversionResult Convert(std::span<const unsigned char> picture, ByteSink& sink,
                         const StreamOptions& options) {
  switch (SniffPictureFormat(picture)) {
    case PictureFormat::kPng:
      return ConvertPng(picture, sink, options);
    case PictureFormat::kJpeg:
      return ConvertJpeg(picture, sink);
    case PictureFormat::kBmp:
      return EncodeDecodedPicture(DecodeBmp(picture), sink);
    case PictureFormat::kGif:
      return EncodeDecodedPicture(DecodeGif(picture), sink);
    case PictureFormat::kTiff:
      return EncodeDecodedPicture(DecodeTiff(picture), sink);
    case PictureFormat::kWebp:
      return EncodeDecodedPicture(DecodeWebp(picture), sink);
    case PictureFormat::kUnknown:
      break;
  }
  // An empty span never matches any signature, so it ends here with its own reason.
  return Failed(picture.empty() ? "empty file" : "unknown picture format");
}

// The input file's bytes, mapped rather than read: the readers that need the whole file then
// cost no memory of their own for it, and the streaming ones still only touch what they read.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) {
      ::munmap(data_, size_);
    }
  }

  // Empty on success, the reason otherwise.
  std::string Open(const std::string& path) {
    // Opening with O_CLOEXEC keeps the descriptor from leaking into child processes.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
      return std::strerror(errno);
    }
    std::string failure;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
      failure = std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
      failure = "not a regular file";
    } else if (status.st_size > 0) {
      // A zero-length file leaves data_ null, so bytes() is empty and Convert reports an empty
      // file.
      size_ = static_cast<std::size_t>(status.st_size);
      // The mapping stays valid after the descriptor is closed below.
      void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, descriptor, 0);
      if (data == MAP_FAILED) {
        failure = std::strerror(errno);
      } else {
        // data_ is set only on success, so after a failed mmap the destructor does not unmap
        // anything.
        data_ = data;
      }
    }
    ::close(descriptor);
    return failure;
  }

  // Gives back the pages wholly within the first n bytes; they are read from the file again
  // should they be touched.
  void Release(std::size_t n) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounded down to whole pages: with 4096-byte pages, n of 10000 gives 8192, and the part page
    // past that stays mapped.
    const std::size_t end = std::min(n, size_) / page * page;
    // released_ only grows, so each call advises only new pages, and a smaller n than before does
    // nothing.
    if (data_ != nullptr && end > released_) {
      ::madvise(static_cast<unsigned char*>(data_) + released_, end - released_, MADV_DONTNEED);
      released_ = end;
    }
  }

  std::span<const unsigned char> bytes() const {
    if (data_ == nullptr) {
      return {};
    }
    return {static_cast<const unsigned char*>(data_), size_};
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
};

std::string ParentFolder(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  // "a.png" gives ".", "/a.png" gives "/", and "x/y/a.png" gives "x/y".
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string FileName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Files are created with the usual permissions rather than mkstemp's private 0600.
void UseDefaultPermissions(int descriptor) {
  // umask can only be read by setting it, so it is set to 0 and restored at once; with a mask of
  // 022 the file gets 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(descriptor, 0666 & ~mask);
}

}  // namespace

// Only the reason is set; every other field keeps its default, so the result does not read as a
// success.
ConversionResult Failed(std::string reason) {
  ConversionResult result;
  result.reason = std::move(reason);
  return result;
}

ConversionResult Converted(std::uint32_t width, std::uint32_t height) {
  ConversionResult result;
  result.ok = true;
  result.width = width;
  result.height = height;
  return result;
}

// The zero check comes first, then each side, then the pixel count, so a too-long side is reported
// as such even when the total is also too large.
std::string CheckPictureSize(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) {
    return "picture has no pixels";
  }
  if (width > kMaxPictureSide || height > kMaxPictureSide) {
    return "picture of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels has a side longer than the limit of " + std::to_string(kMaxPictureSide) +
           " pixels";
  }
  if (width * height > kMaxPicturePixels) {
    return "picture of " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels is larger than the limit of " + std::to_string(kMaxPicturePixels) + " pixels";
  }
  return {};
}

bool AllocatePicture(StoredPicture& picture, std::uint32_t width, std::uint32_t height,
                     int channels) {
  // The byte count is computed in size_t. With nothrow, a failed allocation yields null instead of
  // throwing, and a previous buffer is freed either way.
  picture.pixels.reset(
      new (std::nothrow) unsigned char[std::size_t{width} * height * std::size_t(channels)]);
  if (!picture.pixels) {
    return false;
  }
  // Sizes are recorded only once the buffer exists.
  picture.width = width;
  picture.height = height;
  picture.channels = channels;
  return true;
}

void CompactRgbaOverWhite(StoredPicture& picture) {
  if (picture.channels != 4) {
    return;
  }
  // Writing 3 bytes a pixel never overtakes reading 4 bytes a pixel from the same memory.
  const std::size_t pixels = std::size_t{picture.width} * picture.height;
  unsigned char* data = picture.pixels.get();
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned char* in = data + i * 4;
    unsigned char* out = data + i * 3;
    const unsigned alpha = in[3];
    // All three values are computed before any is written, because from the second pixel on the
    // 3-byte output overlaps the 4-byte input, for example out[1] of pixel 1 is in[0].
    const unsigned char r = OverWhite(in[0], alpha);
    const unsigned char g = OverWhite(in[1], alpha);
    const unsigned char b = OverWhite(in[2], alpha);
    out[0] = r;
    out[1] = g;
    out[2] = b;
  }
  picture.channels = 3;
}

ConversionResult EncodeDecodedPicture(const DecodedPicture& decoded, ByteSink& sink) {
  // A reader's failure passes straight through, so callers can chain decode and encode without
  // checking in between.
  if (!decoded.failure.empty()) {
    return Failed(decoded.failure);
  }
  const StoredPicture& picture = decoded.picture;
  const int orientation = decoded.orientation;
  // For orientations that turn a quarter, the output's width is the stored height and its height
  // the stored width.
  const std::uint32_t width = SwapsSides(orientation) ? picture.height : picture.width;
  const std::uint32_t height = SwapsSides(orientation) ? picture.width : picture.height;
  std::vector<unsigned char> row;
  try {
    row.resize(std::size_t{width} * 3);
  } catch (const std::bad_alloc&) {
    return Failed("out of memory");
  }
  std::span<const unsigned char> profile;
  // A profile that is not for RGB is left out, since the pixels are RGB.
  if (IsRgbProfile(decoded.icc_profile)) {
    profile = decoded.icc_profile;
  }
  JpegEncoder encoder(&sink);
  if (!encoder.Start(width, height, profile)) {
    return Failed(encoder.Reason());
  }
  const unsigned char* pixels = picture.pixels.get();
  const std::size_t stride = std::size_t{picture.width} * 3;
  for (std::uint32_t y = 0; y < height; ++y) {
    if (orientation == 1) {
      // Upright pictures copy whole stored rows; the others gather each output pixel from the
      // stored position StoredPixelFor gives.
      std::memcpy(row.data(), pixels + y * stride, stride);
    } else {
      for (std::uint32_t x = 0; x < width; ++x) {
        const PixelPosition from = StoredPixelFor(orientation, picture.width, picture.height, x, y);
        std::memcpy(row.data() + std::size_t{x} * 3, pixels + from.y * stride + from.x * 3, 3);
      }
    }
    if (!encoder.WriteRow(row.data())) {
      return Failed(encoder.Reason());
    }
  }
  if (!encoder.Finish()) {
    return Failed(encoder.Reason());
  }
  return Converted(width, height);
}

PictureFormat SniffPictureFormat(std::span<const unsigned char> bytes) {
  // Signatures are tried in order, and the two-byte BMP one comes last.
  if (StartsWith(bytes, 0, "\x89PNG\r\n\x1a\n", 8)) {
    return PictureFormat::kPng;
  }
  if (StartsWith(bytes, 0, "\xff\xd8\xff", 3)) {
    return PictureFormat::kJpeg;
  }
  if (StartsWith(bytes, 0, "GIF87a", 6) || StartsWith(bytes, 0, "GIF89a", 6)) {
    return PictureFormat::kGif;
  }
  // Classic and big TIFF, in either byte order.
  if (StartsWith(bytes, 0, "II*\0", 4) || StartsWith(bytes, 0, "MM\0*", 4) ||
      StartsWith(bytes, 0, "II+\0", 4) || StartsWith(bytes, 0, "MM\0+", 4)) {
    return PictureFormat::kTiff;
  }
  // Bytes 4 to 7 of a RIFF header hold its size and are not compared.
  if (StartsWith(bytes, 0, "RIFF", 4) && StartsWith(bytes, 8, "WEBP", 4)) {
    return PictureFormat::kWebp;
  }
  if (StartsWith(bytes, 0, "BM", 2)) {
    return PictureFormat::kBmp;
  }
  return PictureFormat::kUnknown;
}

std::string JpegPathFor(const std::string& input_path) {
  const auto slash = input_path.find_last_of('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = input_path.find_last_of('.');
  // A leading dot marks a hidden file, not an extension.
  if (dot == std::string::npos || dot <= name_start) {
    return input_path + ".jpg";
  }
  // "dir/photo.png" becomes "dir/photo.jpg".
  return input_path.substr(0, dot) + ".jpg";
}

ConversionResult ConvertPictureToJpeg(const std::string& input_path,
                                      const std::string& output_path) {
  MappedFile input;
  if (std::string failure = input.Open(input_path); !failure.empty()) {
    return Failed(std::move(failure));
  }

  // The temporary name starts with a dot so file lists do not show it; a very long output name
  // is shortened so that the temporary one stays within the file system's name limit.
  std::string temporary =
      ParentFolder(output_path) + "/." + FileName(output_path).substr(0, 200) + ".XXXXXX";
  // mkstemp replaces the XXXXXX in the string's own buffer, so temporary then holds the real name;
  // being in the output's folder keeps the later rename on one file system.
  const int descriptor = ::mkstemp(temporary.data());
  if (descriptor < 0) {
    return Failed(std::strerror(errno));
  }
  UseDefaultPermissions(descriptor);
  std::FILE* output = ::fdopen(descriptor, "wb");
  if (output == nullptr) {
    // errno is saved before close and unlink can change it.
    const int fdopen_error = errno;
    ::close(descriptor);
    ::unlink(temporary.c_str());
    return Failed(std::strerror(fdopen_error));
  }

  ByteSink sink(output);
  StreamOptions options;
  options.encode_on_own_thread = true;
  // The lambda holds input by reference, which stays valid because Convert returns before input
  // goes out of scope.
  options.release_input = [&input](std::size_t n) { input.Release(n); };
  ConversionResult result = Convert(input.bytes(), sink, options);
  // The file is always closed, but a close error replaces only a successful result, so the
  // reader's own reason is kept.
  if (std::fclose(output) != 0 && result.ok) {
    result = Failed(std::strerror(errno));
  }
  // Only a complete JPEG is renamed into place, replacing any existing output in one step.
  if (result.ok && std::rename(temporary.c_str(), output_path.c_str()) != 0) {
    result = Failed(std::strerror(errno));
  }
  if (!result.ok) {
    ::unlink(temporary.c_str());
  }
  return result;
}

JpegBytesResult ConvertBytesToJpeg(std::span<const unsigned char> picture) {
  JpegBytesResult bytes_result;
  ByteSink sink(&bytes_result.jpeg);
  ConversionResult result = Convert(picture, sink, StreamOptions{});
  bytes_result.ok = result.ok;
  bytes_result.reason = std::move(result.reason);
  if (!result.ok) {
    // On failure no partial JPEG is returned.
    bytes_result.jpeg.clear();
  }
  return bytes_result;
}

JpegBytesResult ConvertPngBytesToJpeg(std::span<const unsigned char> png) {
  // Non-PNG bytes are refused before any conversion, and the result keeps its default that does
  // not read as a success.
  if (SniffPictureFormat(png) != PictureFormat::kPng) {
    JpegBytesResult refused;
    refused.reason = "not a PNG picture";
    return refused;
  }
  return ConvertBytesToJpeg(png);
}

}  // namespace kestrova
