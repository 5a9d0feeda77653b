/*
 * Converts a picture, from a file or from bytes in memory, to a JPEG. Convert sniffs the format:
 * PNG and JPEG go to their own converters, and every other format opens through the converter's
 * row readers and goes to EncodeRows. EncodeRows lays RGBA rows over white, turns them upright
 * (holding the picture whole when the turn needs it) and feeds a JpegEncoder that writes to a
 * ByteSink. ConvertPictureToJpeg writes through a temporary file beside the output, renames it
 * over the output only on success and removes it otherwise. The size checks, the memory-budget
 * check and the Failed and Converted results used across the conversion are also defined here.
 */
#include "picture_to_jpeg.h"

#include "mapped_file.h"
#include "orientation.h"
#include "picture_inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {
namespace {

ConversionResult EncodeOpened(const OpenedPicture& opened, ByteSink& sink,
                              const HoldOptions& hold) {
  // The reader is used only when the open succeeded; otherwise the opener's failure is returned as
  // it is.
  if (opened.failure) {
    return Failed(opened.failure);
  }
  return EncodeRows(*opened.reader, sink, hold);
}

ConversionResult Convert(std::span<const unsigned char> picture, ByteSink& sink,
                         const StreamOptions& asked) {
  StreamOptions options = asked;
  // The hold is told the size of the source, whatever the caller set.
  options.hold.source_bytes = picture.size();
  switch (SniffPictureFormat(picture)) {
    case PictureFormat::kPng:
      return ConvertPng(picture, sink, options);
    case PictureFormat::kJpeg:
      // The JPEG converter gets only the hold options, not the rest of the stream options.
      return ConvertJpeg(picture, sink, options.hold);
    case PictureFormat::kBmp:
      return EncodeOpened(OpenBmp(picture), sink, options.hold);
    case PictureFormat::kGif:
      return EncodeOpened(OpenGif(picture), sink, options.hold);
    case PictureFormat::kTiff:
      return EncodeOpened(OpenTiff(picture), sink, options.hold);
    case PictureFormat::kWebp:
      return EncodeOpened(OpenWebp(picture), sink, options.hold);
    case PictureFormat::kUnknown:
      break;
  }
  return Failed(Fail(picture.empty() ? FailureKind::kEmptyFile : FailureKind::kNotAPicture));
}

// "a.jpg" gives ".", "/a.jpg" gives "/", and "x/y/a.jpg" gives "x/y".
std::string ParentFolder(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Everything after the last slash, or the whole path when there is none.
std::string FileName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Files are created with the usual permissions rather than mkstemp's private 0600.
void UseDefaultPermissions(int descriptor) {
  // The umask can only be read by setting it, so it is set to 0 and put back at once; with a umask
  // of 022 the file gets 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(descriptor, 0666 & ~mask);
}

}  // namespace

// Only the kind and the description are set; ok keeps its default.
ConversionResult Failed(const Failure& failure) {
  ConversionResult result;
  result.failure = failure.kind;
  result.reason = Describe(failure);
  return result;
}

// The sides reported are the upright ones written to the JPEG.
ConversionResult Converted(std::uint32_t width, std::uint32_t height) {
  ConversionResult result;
  result.ok = true;
  result.width = width;
  result.height = height;
  return result;
}

// A zero side means no pixels. Otherwise each side must be at most 65500 and the product at most
// 1.5 billion, computed in 64 bits: 40000 x 40000 = 1.6 billion is refused although each side
// fits.
Failure CheckPictureSize(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) {
    return Fail(FailureKind::kNoPixels);
  }
  if (width > kMaxPictureSide || height > kMaxPictureSide || width * height > kMaxPicturePixels) {
    return FailTooLarge(width, height);
  }
  return {};
}

// The width and height serve only to describe the failure; the decision rests on the byte count
// alone.
Failure CheckHeldBytes(std::uint64_t bytes, std::uint64_t width, std::uint64_t height) {
  if (bytes > kPictureMemoryBudget) {
    return FailOverMemoryBudget(width, height);
  }
  return {};
}

// Reads 4 bytes per pixel and writes 3, starting at pixel `first` and stepping `step` pixels, so a
// caller can fill part of a row. Opaque pixels are copied unchanged; any other pixel is blended
// over white by OverWhite.
void RowOverWhite(const unsigned char* rgba, unsigned char* rgb, std::uint32_t width,
                  std::uint32_t first, std::uint32_t step) {
  for (std::uint32_t x = first; x < width; x += step) {
    const unsigned char* in = rgba + std::size_t{x} * 4;
    unsigned char* out = rgb + std::size_t{x} * 3;
    const unsigned alpha = in[3];
    if (alpha == 255) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
    } else {
      out[0] = OverWhite(in[0], alpha);
      out[1] = OverWhite(in[1], alpha);
      out[2] = OverWhite(in[2], alpha);
    }
  }
}

// Reads a converter reader's rows and encodes them upright as an RGB JPEG. Turns that keep row
// order are written one row at a time. Every other turn puts all stored rows into a HeldTurn at 3
// bytes per pixel, then encodes them upright once the reader has finished.
ConversionResult EncodeRows(RowReader& reader, ByteSink& sink, const HoldOptions& hold) {
  const PictureHeader& header = reader.header();
  const int orientation = header.orientation;
  const std::uint32_t stored_width = header.width;
  const std::uint32_t stored_height = header.height;
  const std::uint32_t width = SwapsSides(orientation) ? stored_height : stored_width;
  const std::uint32_t height = SwapsSides(orientation) ? stored_width : stored_height;
  // Upright and mirrored pictures need one row at a time; every other turn reads the stored
  // rows in another order than they come, so the picture is held whole.
  const bool streams = orientation == 1 || orientation == 2;
  HeldTurn held;
  if (!streams) {
    // The hold is made before the encoder starts, so a picture over the limits is refused before
    // any JPEG byte is written.
    if (Failure failure = held.Hold(stored_width, stored_height, 3, orientation, hold)) {
      return Failed(failure);
    }
  }
  std::vector<unsigned char> rgba;
  std::vector<unsigned char> rgb;
  try {
    rgba.resize(std::size_t{stored_width} * 4);
    // It takes the stored rows too, on their way to be held.
    rgb.resize(std::size_t{std::max(width, stored_width)} * 3);
  } catch (const std::bad_alloc&) {
    return Failed(Fail(FailureKind::kOutOfMemory));
  }
  std::span<const unsigned char> profile;
  if (IsRgbProfile(header.icc_profile)) {
    profile = header.icc_profile;
  }
  JpegEncoder encoder(&sink);
  if (!encoder.Start(width, height, profile)) {
    return Failed(encoder.failure());
  }
  for (std::uint32_t y = 0; y < stored_height; ++y) {
    if (!reader.ReadRow(rgba.data())) {
      return Failed(reader.failure());
    }
    if (!streams) {
      // Stored rows are laid over white at the stored width and kept by index; nothing is encoded
      // until the last one is in.
      RowOverWhite(rgba.data(), rgb.data(), stored_width);
      if (Failure failure = held.PutStoredRow(y, rgb.data())) {
        return Failed(failure);
      }
      continue;
    }
    // Orientations 1 and 2 do not swap sides, so `width` here equals the stored width.
    RowOverWhite(rgba.data(), rgb.data(), width);
    if (orientation == 2) {
      // Mirrors the row by swapping pixel x with pixel width-1-x over the first half; with width
      // 5, pixels 0 and 4 and then 1 and 3 swap, and pixel 2 stays.
      for (std::uint32_t x = 0; x < width / 2; ++x) {
        std::swap_ranges(rgb.data() + std::size_t{x} * 3, rgb.data() + std::size_t{x} * 3 + 3,
                         rgb.data() + std::size_t{width - 1 - x} * 3);
      }
    }
    if (!encoder.WriteRow(rgb.data())) {
      return Failed(encoder.failure());
    }
  }
  // The reader's tail is checked before any held row is encoded.
  if (!reader.Finish()) {
    return Failed(reader.failure());
  }
  // `!streams` in the condition makes this loop run no times when the rows were already written
  // one by one.
  for (std::uint32_t y = 0; !streams && y < height; ++y) {
    if (Failure failure = held.GetUprightRow(rgb.data())) {
      return Failed(failure);
    }
    if (!encoder.WriteRow(rgb.data())) {
      return Failed(encoder.failure());
    }
  }
  if (!encoder.Finish()) {
    return Failed(encoder.failure());
  }
  return Converted(width, height);
}

std::string JpegPathFor(const std::string& input_path) {
  const auto slash = input_path.find_last_of('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = input_path.find_last_of('.');
  // A leading dot marks a hidden file, not an extension.
  if (dot == std::string::npos || dot <= name_start) {
    return input_path + ".jpg";
  }
  return input_path.substr(0, dot) + ".jpg";
}

ConversionResult ConvertPictureToJpeg(
    const std::string& input_path, const std::string& output_path,
    const std::function<void(const std::string&)>& temporary_created) {
  MappedFile input;
  if (Failure failure = input.Open(input_path)) {
    return Failed(failure);
  }

  // The temporary name starts with a dot so file lists do not show it; a very long output name
  // is shortened so that the temporary one stays within the file system's name limit.
  std::string temporary =
      ParentFolder(output_path) + "/." + FileName(output_path).substr(0, 200) + ".XXXXXX";
  // mkstemp replaces the XXXXXX in place, so it is given the string's writable buffer.
  const int descriptor = ::mkstemp(temporary.data());
  if (descriptor < 0) {
    return Failed(FailWithError(FailureKind::kWriteFailed, errno));
  }
  UseDefaultPermissions(descriptor);
  if (temporary_created) {
    // The temporary name is reported as soon as the file exists, before anything is written to it.
    temporary_created(temporary);
  }
  std::FILE* output = ::fdopen(descriptor, "wb");
  if (output == nullptr) {
    // errno is saved before close and unlink can change it.
    const int fdopen_error = errno;
    ::close(descriptor);
    ::unlink(temporary.c_str());
    return Failed(FailWithError(FailureKind::kWriteFailed, fdopen_error));
  }

  ByteSink sink(output);
  StreamOptions options;
  options.encode_on_own_thread = true;
  // The JPEG's folder is the run's own when the window or the command line converts.
  options.hold.spill_folder = ParentFolder(output_path);
  // The input's pages are given back as they are consumed; `input` outlives Convert, so the
  // reference stays valid.
  options.release_input = [&input](std::size_t n) { input.Release(n); };
  ConversionResult result = Convert(input.bytes(), sink, options);
  // fclose always runs; its error replaces only a successful result, so an earlier failure keeps
  // its own reason.
  if (std::fclose(output) != 0 && result.ok) {
    result = Failed(FailWithError(FailureKind::kWriteFailed, errno));
  }
  // The temporary lies in the output's folder, so the rename replaces the output in one step on
  // the same file system.
  if (result.ok && std::rename(temporary.c_str(), output_path.c_str()) != 0) {
    result = Failed(FailWithError(FailureKind::kWriteFailed, errno));
  }
  // On any failure, a failed rename included, the temporary is removed, so a partial JPEG never
  // stays behind.
  if (!result.ok) {
    ::unlink(temporary.c_str());
  }
  return result;
}

JpegBytesResult ConvertBytesToJpeg(std::span<const unsigned char> picture) {
  JpegBytesResult bytes_result;
  // The sink appends the JPEG to bytes_result.jpeg.
  ByteSink sink(&bytes_result.jpeg);
  ConversionResult result = Convert(picture, sink, StreamOptions{});
  bytes_result.ok = result.ok;
  bytes_result.failure = result.failure;
  bytes_result.reason = std::move(result.reason);
  if (!result.ok) {
    // A failed conversion returns no bytes, not a partial JPEG.
    bytes_result.jpeg.clear();
  }
  return bytes_result;
}

JpegBytesResult ConvertPngBytesToJpeg(std::span<const unsigned char> png) {
  // Anything but a PNG is refused as not a picture, before any decoding; ok keeps its default.
  if (SniffPictureFormat(png) != PictureFormat::kPng) {
    const ConversionResult result = Failed(Fail(FailureKind::kNotAPicture));
    JpegBytesResult refused;
    refused.failure = result.failure;
    refused.reason = result.reason;
    return refused;
  }
  return ConvertBytesToJpeg(png);
}

}  // namespace kestrova
