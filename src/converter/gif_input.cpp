/*
 * Decodes only the first frame of a GIF from an in-memory byte span and returns it as an RGB
 * picture on a white background. GifSource and ReadGif feed giflib from the span, and GifFile
 * closes the decoder on every return path. DecodeGif walks the records up to the first image
 * descriptor, picking up a transparent index from any graphics control block on the way. It then
 * checks and allocates the picture and decodes the frame's rows into it, placing interlaced rows
 * through InterlacedRow. Any failure comes back as text in DecodedPicture::failure.
 */
#include "picture_inputs.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace kestrova {
namespace {

// Read position over the caller's bytes; the span must outlive the GifFile that holds a pointer to
// this through UserData.
struct GifSource {
  std::span<const unsigned char> bytes;
  std::size_t offset = 0;
};

// Input callback for giflib: copies up to length bytes from the current offset and moves the
// offset on; near the end it returns fewer bytes, and at the end zero.
int ReadGif(GifFileType* gif, GifByteType* destination, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  // A negative request is treated as zero rather than cast to a huge size.
  const std::size_t wanted = length < 0 ? 0 : static_cast<std::size_t>(length);
  const std::size_t given = std::min(wanted, source->bytes.size() - source->offset);
  std::memcpy(destination, source->bytes.data() + source->offset, given);
  source->offset += given;
  return static_cast<int>(given);
}

struct GifClose {
  // Passing null for the error output discards any error from closing.
  void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};
using GifFile = std::unique_ptr<GifFileType, GifClose>;

// A short read from ReadGif surfaces as D_GIF_ERR_READ_FAILED, which here can only mean the span
// ended early.
std::string GifReason(int error) {
  if (error == D_GIF_ERR_READ_FAILED) {
    return "GIF file is cut short";
  }
  const char* text = GifErrorString(error);
  return text != nullptr ? text : "damaged GIF file";
}

// Rows of an interlaced image arrive in four passes: every 8th row from 0, every 8th from 4,
// every 4th from 2, every 2nd from 1.
std::uint32_t InterlacedRow(std::uint32_t index, std::uint32_t height) {
  static constexpr std::uint32_t kStart[4] = {0, 4, 2, 1};
  static constexpr std::uint32_t kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    // Number of rows in this pass, rounded up; for height 10 the passes hold 2, 1, 2 and 5 rows,
    // so index 3 skips 2 and 1 and lands on row 2 of pass three.
    const std::uint32_t rows =
        height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
    if (index < rows) {
      return kStart[pass] + index * kStep[pass];
    }
    index -= rows;
  }
  return height;  // never reached for index < height
}

}  // namespace

// The first frame only, laid on the logical screen as a browser shows it before the animation
// moves on: pixels it leaves uncovered or transparent come out white.
DecodedPicture DecodeGif(std::span<const unsigned char> bytes) {
  DecodedPicture decoded;
  GifSource source;
  source.bytes = bytes;
  int error = 0;
  // On failure giflib leaves its reason in error and returns null; on success later errors are
  // read from gif->Error.
  GifFile gif(DGifOpen(&source, &ReadGif, &error));
  if (!gif) {
    decoded.failure = GifReason(error);
    return decoded;
  }
  // Stays NO_TRANSPARENT_COLOR unless a control block says otherwise; if several come before the
  // frame, the last one wins.
  int transparent_index = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) {
      decoded.failure = GifReason(gif->Error);
      return decoded;
    }
    if (record == TERMINATE_RECORD_TYPE) {
      decoded.failure = "GIF file has no picture";
      return decoded;
    }
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
        decoded.failure = GifReason(gif->Error);
        return decoded;
      }
      // The graphics control block before the first frame names its transparent colour.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
        GraphicsControlBlock control{};
        // block[0] is the sub-block's length byte and the control fields follow it.
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
          transparent_index = control.TransparentColor;
        }
      }
      // Every remaining sub-block of the extension must be consumed before the next record can be
      // read.
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
          decoded.failure = GifReason(gif->Error);
          return decoded;
        }
      }
      continue;
    }
    if (record == IMAGE_DESC_RECORD_TYPE) {
      break;
    }
  }
  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
    decoded.failure = GifReason(gif->Error);
    return decoded;
  }
  const GifImageDesc& frame = gif->Image;
  // A frame's own colour table overrides the global one.
  const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colours == nullptr) {
    decoded.failure = "GIF picture has no colour table";
    return decoded;
  }
  // Offsets and sides come from the file, so negative or empty values are refused before being
  // cast to unsigned.
  if (frame.Left < 0 || frame.Top < 0 || frame.Width <= 0 || frame.Height <= 0) {
    decoded.failure = "GIF picture has no pixels";
    return decoded;
  }
  // A first frame that reaches past the logical screen widens it rather than being cut.
  const auto frame_left = static_cast<std::uint32_t>(frame.Left);
  const auto frame_top = static_cast<std::uint32_t>(frame.Top);
  const auto frame_width = static_cast<std::uint32_t>(frame.Width);
  const auto frame_height = static_cast<std::uint32_t>(frame.Height);
  // For a 100 x 80 screen and a frame at left 90 that is 20 wide, the picture becomes 110 wide.
  const std::uint64_t width =
      std::max<std::uint64_t>(gif->SWidth > 0 ? gif->SWidth : 0, frame_left + frame_width);
  const std::uint64_t height =
      std::max<std::uint64_t>(gif->SHeight > 0 ? gif->SHeight : 0, frame_top + frame_height);
  // Checked before any buffer of the picture's size is allocated.
  if (std::string failure = CheckPictureSize(width, height); !failure.empty()) {
    decoded.failure = std::move(failure);
    return decoded;
  }
  StoredPicture& picture = decoded.picture;
  std::vector<GifPixelType> line;
  try {
    line.resize(frame_width);
  } catch (const std::bad_alloc&) {
    decoded.failure = "out of memory";
    return decoded;
  }
  if (!AllocatePicture(picture, static_cast<std::uint32_t>(width),
                       static_cast<std::uint32_t>(height), 3)) {
    decoded.failure = "out of memory";
    return decoded;
  }
  // Starts all white, so uncovered screen area and skipped transparent pixels stay white.
  std::memset(picture.pixels.get(), 255, width * height * 3);
  for (std::uint32_t i = 0; i < frame_height; ++i) {
    // Rows arrive in file order, which for interlaced frames is pass order rather than top to
    // bottom.
    if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) {
      decoded.failure = GifReason(gif->Error);
      return decoded;
    }
    const std::uint32_t y = frame.Interlace ? InterlacedRow(i, frame_height) : i;
    // width is 64-bit, so this offset is computed without 32-bit overflow.
    unsigned char* out = picture.pixels.get() + ((frame_top + y) * width + frame_left) * 3;
    for (std::uint32_t x = 0; x < frame_width; ++x, out += 3) {
      const int index = line[x];
      // Transparent pixels keep the white already written.
      if (index == transparent_index) {
        continue;
      }
      // An index past the table shows black, as browsers show it.
      if (index < colours->ColorCount) {
        const GifColorType& colour = colours->Colors[index];
        out[0] = colour.Red;
        out[1] = colour.Green;
        out[2] = colour.Blue;
      } else {
        out[0] = out[1] = out[2] = 0;
      }
    }
  }
  return decoded;
}

}  // namespace kestrova
