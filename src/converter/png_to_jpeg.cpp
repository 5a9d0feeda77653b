#include "png_to_jpeg.h"

#include <spng.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {
namespace {

struct SpngFree {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngFree>;

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileClose>;

ConversionResult Failed(std::string reason) {
  ConversionResult result;
  result.reason = std::move(reason);
  return result;
}

std::string SpngReason(int error) {
  return spng_strerror(error);
}

// Lays a straight-alpha pixel over white.
inline unsigned char OverWhite(unsigned colour, unsigned alpha) {
  return static_cast<unsigned char>((colour * alpha + 255u * (255u - alpha) + 127u) / 255u);
}

// Composites the pixels at x = first, first + step, ... of an RGBA row into an RGB row.
void CompositeOverWhite(const unsigned char* rgba, unsigned char* rgb, std::uint32_t width,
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

// Columns that each Adam7 pass fills: a pass's row only holds every step-th pixel.
constexpr std::array<std::uint32_t, 7> kAdam7FirstColumn = {0, 4, 0, 2, 0, 1, 0};
constexpr std::array<std::uint32_t, 7> kAdam7ColumnStep = {8, 8, 4, 4, 2, 2, 1};

// libjpeg reports errors through error_exit, which must not return; it jumps back to the
// Guard() that made the call. The destination writes either to a file or to memory.
class JpegWriter {
 public:
  explicit JpegWriter(std::FILE* file) : file_(file) {}
  explicit JpegWriter(std::vector<unsigned char>* bytes) : bytes_(bytes) {}
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;
  ~JpegWriter() {
    if (created_) {
      jpeg_destroy_compress(&info_);
    }
  }

  bool Start(std::uint32_t width, std::uint32_t height) {
    info_.err = jpeg_std_error(&errors_);
    errors_.error_exit = &JpegWriter::ErrorExit;
    // Warnings are not errors, and the program's standard error is kept to one line.
    errors_.output_message = [](j_common_ptr) {};
    info_.client_data = this;
    return Guard([this, width, height] {
      jpeg_create_compress(&info_);
      created_ = true;
      destination_.init_destination = &JpegWriter::InitDestination;
      destination_.empty_output_buffer = &JpegWriter::EmptyOutputBuffer;
      destination_.term_destination = &JpegWriter::TermDestination;
      info_.dest = &destination_;
      info_.image_width = width;
      info_.image_height = height;
      info_.input_components = 3;
      info_.in_color_space = JCS_RGB;
      jpeg_set_defaults(&info_);
      jpeg_set_quality(&info_, kJpegQuality, TRUE);
      for (int i = 0; i < info_.num_components; ++i) {
        info_.comp_info[i].h_samp_factor = 1;
        info_.comp_info[i].v_samp_factor = 1;
      }
      jpeg_start_compress(&info_, TRUE);
    });
  }

  bool WriteRow(unsigned char* rgb) {
    return Guard([this, rgb] {
      JSAMPROW row = rgb;
      jpeg_write_scanlines(&info_, &row, 1);
    });
  }

  bool Finish() {
    return Guard([this] { jpeg_finish_compress(&info_); });
  }

  std::string Reason() const {
    if (!sink_failure_.empty()) {
      return sink_failure_;
    }
    return message_.data();
  }

 private:
  template <typename Step>
  bool Guard(Step step) {
    // Nothing with a destructor lives between here and the longjmp in ErrorExit.
    if (setjmp(jump_) != 0) {
      return false;
    }
    step();
    return true;
  }

  static JpegWriter* From(j_common_ptr info) { return static_cast<JpegWriter*>(info->client_data); }
  static JpegWriter* From(j_compress_ptr info) {
    return static_cast<JpegWriter*>(info->client_data);
  }

  static void ErrorExit(j_common_ptr info) {
    JpegWriter* self = From(info);
    (*info->err->format_message)(info, self->message_.data());
    std::longjmp(self->jump_, 1);
  }

  static void InitDestination(j_compress_ptr info) {
    JpegWriter* self = From(info);
    info->dest->next_output_byte = self->buffer_.data();
    info->dest->free_in_buffer = self->buffer_.size();
  }

  static boolean EmptyOutputBuffer(j_compress_ptr info) {
    JpegWriter* self = From(info);
    // libjpeg expects the whole buffer to be taken here, whatever free_in_buffer says.
    if (!self->Emit(self->buffer_.data(), self->buffer_.size())) {
      ERREXIT(info, JERR_FILE_WRITE);
    }
    InitDestination(info);
    return TRUE;
  }

  static void TermDestination(j_compress_ptr info) {
    JpegWriter* self = From(info);
    const std::size_t used = self->buffer_.size() - info->dest->free_in_buffer;
    if (!self->Emit(self->buffer_.data(), used)) {
      ERREXIT(info, JERR_FILE_WRITE);
    }
    if (self->file_ != nullptr && std::fflush(self->file_) != 0) {
      self->sink_failure_ = std::strerror(errno);
      ERREXIT(info, JERR_FILE_WRITE);
    }
  }

  bool Emit(const unsigned char* data, std::size_t size) {
    if (file_ != nullptr) {
      if (std::fwrite(data, 1, size, file_) == size) {
        return true;
      }
      sink_failure_ = std::strerror(errno);
      return false;
    }
    try {
      bytes_->insert(bytes_->end(), data, data + size);
      return true;
    } catch (const std::bad_alloc&) {
      sink_failure_ = "out of memory";
      return false;
    }
  }

  jpeg_compress_struct info_{};
  jpeg_error_mgr errors_{};
  jpeg_destination_mgr destination_{};
  std::jmp_buf jump_{};
  bool created_ = false;
  std::array<char, JMSG_LENGTH_MAX> message_{};
  std::string sink_failure_;
  std::array<JOCTET, 64 * 1024> buffer_{};
  std::FILE* file_ = nullptr;
  std::vector<unsigned char>* bytes_ = nullptr;
};

// The PNG's bytes, from a file or from memory, handed to libspng on demand. It remembers the
// last bytes read so the end chunk's checksum can be checked, which libspng leaves unread.
class PngSource {
 public:
  explicit PngSource(std::FILE* file) : file_(file) {}
  explicit PngSource(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  static int Read(spng_ctx*, void* user, void* destination, std::size_t length) {
    return static_cast<PngSource*>(user)->Read(static_cast<unsigned char*>(destination), length);
  }

  // True when the file ends with a whole IEND chunk, CRC included.
  bool EndsWithWholeEndChunk() {
    static constexpr std::array<unsigned char, 8> kEndChunkTail = {'I',  'E',  'N',  'D',
                                                                   0xae, 0x42, 0x60, 0x82};
    if (last_bytes_ == kEndChunkTail) {
      return true;
    }
    std::array<unsigned char, 4> crc{};
    return std::equal(last_bytes_.begin() + 4, last_bytes_.end(), kEndChunkTail.begin()) &&
           Read(crc.data(), crc.size()) == 0 && last_bytes_ == kEndChunkTail;
  }

 private:
  int Read(unsigned char* destination, std::size_t length) {
    if (file_ != nullptr) {
      if (std::fread(destination, 1, length, file_) != length) {
        return std::ferror(file_) ? SPNG_IO_ERROR : SPNG_IO_EOF;
      }
    } else {
      if (length > bytes_.size() - offset_) {
        return SPNG_IO_EOF;
      }
      std::memcpy(destination, bytes_.data() + offset_, length);
      offset_ += length;
    }
    Remember(destination, length);
    return 0;
  }

  void Remember(const unsigned char* data, std::size_t length) {
    const std::size_t kept = last_bytes_.size();
    if (length >= kept) {
      std::memcpy(last_bytes_.data(), data + length - kept, kept);
    } else {
      std::memmove(last_bytes_.data(), last_bytes_.data() + length, kept - length);
      std::memcpy(last_bytes_.data() + kept - length, data, length);
    }
  }

  std::FILE* file_ = nullptr;
  std::span<const unsigned char> bytes_;
  std::size_t offset_ = 0;
  std::array<unsigned char, 8> last_bytes_{};
};

// Decodes the PNG and hands it to the writer row by row.
ConversionResult Convert(PngSource& source, JpegWriter& writer) {
  SpngContext owned_context(spng_ctx_new(0));
  spng_ctx* context = owned_context.get();
  if (context == nullptr) {
    return Failed("out of memory");
  }
  if (int error = spng_set_png_stream(context, &PngSource::Read, &source)) {
    return Failed(SpngReason(error));
  }
  // The limits go in before the header is read; everything that follows is sized from it.
  spng_set_image_limits(context, kMaxPictureSide, kMaxPictureSide);
  spng_set_chunk_limits(context, kMaxChunkBytes, kMaxChunkCacheBytes);

  spng_ihdr header{};
  if (int error = spng_get_ihdr(context, &header)) {
    return Failed(SpngReason(error));
  }
  const std::uint32_t width = header.width;
  const std::uint32_t height = header.height;
  if (std::uint64_t{width} * height > kMaxPicturePixels) {
    return Failed("picture of " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels is larger than the limit of " + std::to_string(kMaxPicturePixels) +
                  " pixels");
  }

  // RGBA8 turns every colour type and depth into one layout (16-bit samples keep their high
  // byte); with SPNG_DECODE_TRNS a tRNS chunk becomes alpha too.
  if (int error = spng_decode_image(context, nullptr, 0, SPNG_FMT_RGBA8,
                                    SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE)) {
    return Failed(SpngReason(error));
  }

  const bool interlaced = header.interlace_method != SPNG_INTERLACE_NONE;
  std::vector<unsigned char> rgba;
  std::vector<unsigned char> rgb_row;
  std::unique_ptr<unsigned char[]> picture;
  try {
    rgba.resize(std::size_t{width} * 4);
    if (interlaced) {
      picture.reset(new unsigned char[std::size_t{width} * height * 3]);
    } else {
      rgb_row.resize(std::size_t{width} * 3);
    }
  } catch (const std::bad_alloc&) {
    return Failed("out of memory");
  }

  if (!writer.Start(width, height)) {
    return Failed(writer.Reason());
  }

  int error = 0;
  do {
    spng_row_info row{};
    const int info_error = spng_get_row_info(context, &row);
    // A picture whose last Adam7 pass is empty (1 x 1) ends here, after a row decoded without
    // SPNG_EOI.
    if (info_error == SPNG_EOI) {
      break;
    }
    if (info_error != 0) {
      return Failed(SpngReason(info_error));
    }
    error = spng_decode_row(context, rgba.data(), rgba.size());
    if (error != 0 && error != SPNG_EOI) {
      return Failed(SpngReason(error));
    }
    if (interlaced) {
      const auto pass = static_cast<std::size_t>(row.pass);
      if (pass >= kAdam7FirstColumn.size() || row.row_num >= height) {
        return Failed(SpngReason(SPNG_EINTERNAL));
      }
      CompositeOverWhite(rgba.data(), picture.get() + std::size_t{row.row_num} * width * 3, width,
                         kAdam7FirstColumn[pass], kAdam7ColumnStep[pass]);
    } else {
      CompositeOverWhite(rgba.data(), rgb_row.data(), width, 0, 1);
      if (!writer.WriteRow(rgb_row.data())) {
        return Failed(writer.Reason());
      }
    }
  } while (error != SPNG_EOI);

  // Everything after the image data up to IEND is read too, so a file cut short after its
  // last row, or with a damaged chunk there, is refused like any other damage.
  if (int chunks_error = spng_decode_chunks(context)) {
    return Failed(SpngReason(chunks_error));
  }
  if (!source.EndsWithWholeEndChunk()) {
    return Failed("end chunk is cut short or damaged");
  }

  if (interlaced) {
    for (std::uint32_t y = 0; y < height; ++y) {
      if (!writer.WriteRow(picture.get() + std::size_t{y} * width * 3)) {
        return Failed(writer.Reason());
      }
    }
  }
  if (!writer.Finish()) {
    return Failed(writer.Reason());
  }
  ConversionResult result;
  result.ok = true;
  result.width = width;
  result.height = height;
  return result;
}

std::string ParentFolder(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string FileName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Files are created with the usual permissions rather than mkstemp's private 0600.
void UseDefaultPermissions(int descriptor) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(descriptor, 0666 & ~mask);
}

}  // namespace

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

ConversionResult ConvertPngToJpeg(const std::string& input_path, const std::string& output_path) {
  FileHandle input(std::fopen(input_path.c_str(), "rb"));
  if (!input) {
    return Failed(std::strerror(errno));
  }
  PngSource source(input.get());

  // The temporary name starts with a dot so file lists do not show it; a very long output name
  // is shortened so that the temporary one stays within the file system's name limit.
  std::string temporary =
      ParentFolder(output_path) + "/." + FileName(output_path).substr(0, 200) + ".XXXXXX";
  const int descriptor = ::mkstemp(temporary.data());
  if (descriptor < 0) {
    return Failed(std::strerror(errno));
  }
  UseDefaultPermissions(descriptor);
  std::FILE* output = ::fdopen(descriptor, "wb");
  if (output == nullptr) {
    const int fdopen_error = errno;
    ::close(descriptor);
    ::unlink(temporary.c_str());
    return Failed(std::strerror(fdopen_error));
  }

  ConversionResult result;
  {
    JpegWriter writer(output);
    result = Convert(source, writer);
  }
  if (std::fclose(output) != 0 && result.ok) {
    result = Failed(std::strerror(errno));
  }
  if (result.ok && std::rename(temporary.c_str(), output_path.c_str()) != 0) {
    result = Failed(std::strerror(errno));
  }
  if (!result.ok) {
    ::unlink(temporary.c_str());
  }
  return result;
}

JpegBytesResult ConvertPngBytesToJpeg(std::span<const unsigned char> png) {
  JpegBytesResult bytes_result;
  PngSource source(png);
  ConversionResult result;
  {
    JpegWriter writer(&bytes_result.jpeg);
    result = Convert(source, writer);
  }
  bytes_result.ok = result.ok;
  bytes_result.reason = std::move(result.reason);
  if (!result.ok) {
    bytes_result.jpeg.clear();
  }
  return bytes_result;
}

}  // namespace kestrova
