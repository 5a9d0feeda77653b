#include "picture_inputs.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace kestrova {
namespace {

struct GifSource {
  std::span<const unsigned char> bytes;
  std::size_t offset = 0;
};

int ReadGif(GifFileType* gif, GifByteType* destination, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const std::size_t wanted = length < 0 ? 0 : static_cast<std::size_t>(length);
  const std::size_t given = std::min(wanted, source->bytes.size() - source->offset);
  std::memcpy(destination, source->bytes.data() + source->offset, given);
  source->offset += given;
  return static_cast<int>(given);
}

struct GifClose {
  void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};
using GifFile = std::unique_ptr<GifFileType, GifClose>;

Failure GifFailure(int error) {
  switch (error) {
    case D_GIF_ERR_READ_FAILED:
    case D_GIF_ERR_EOF_TOO_SOON:
      return Fail(FailureKind::kCutShort);
    case D_GIF_ERR_NOT_ENOUGH_MEM:
      return Fail(FailureKind::kOutOfMemory);
    default:
      return Fail(FailureKind::kDamaged);
  }
}

// Rows of an interlaced image arrive in four passes: every 8th row from 0, every 8th from 4,
// every 4th from 2, every 2nd from 1.
std::uint32_t InterlacedRow(std::uint32_t index, std::uint32_t height) {
  static constexpr std::uint32_t kStart[4] = {0, 4, 2, 1};
  static constexpr std::uint32_t kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    const std::uint32_t rows =
        height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
    if (index < rows) {
      return kStart[pass] + index * kStep[pass];
    }
    index -= rows;
  }
  return height;  // never reached for index < height
}

// The first frame only, laid on the logical screen as a browser shows it before the animation
// moves on: pixels it leaves uncovered or transparent are transparent. Rows above and below the
// frame cost nothing; an interlaced frame, whose rows come in four passes, is held whole (one
// byte a pixel) within the memory budget.
class GifRows : public RowReader {
 public:
  explicit GifRows(std::span<const unsigned char> bytes) { source_.bytes = bytes; }

  Failure Open() {
    int error = 0;
    gif_.reset(DGifOpen(&source_, &ReadGif, &error));
    if (!gif_) {
      return GifFailure(error);
    }
    if (Failure failure = SkipToFirstFrame()) {
      return failure;
    }
    if (DGifGetImageDesc(gif_.get()) == GIF_ERROR) {
      return GifFailure(gif_->Error);
    }
    const GifImageDesc& frame = gif_->Image;
    colours_ = frame.ColorMap != nullptr ? frame.ColorMap : gif_->SColorMap;
    if (colours_ == nullptr) {
      return Fail(FailureKind::kDamaged);
    }
    if (frame.Left < 0 || frame.Top < 0 || frame.Width <= 0 || frame.Height <= 0) {
      return Fail(FailureKind::kNoPixels);
    }
    left_ = static_cast<std::uint32_t>(frame.Left);
    top_ = static_cast<std::uint32_t>(frame.Top);
    frame_width_ = static_cast<std::uint32_t>(frame.Width);
    frame_height_ = static_cast<std::uint32_t>(frame.Height);
    // A first frame that reaches past the logical screen widens it rather than being cut.
    const std::uint64_t width =
        std::max<std::uint64_t>(gif_->SWidth > 0 ? gif_->SWidth : 0, left_ + frame_width_);
    const std::uint64_t height =
        std::max<std::uint64_t>(gif_->SHeight > 0 ? gif_->SHeight : 0, top_ + frame_height_);
    if (Failure failure = CheckPictureSize(width, height)) {
      return failure;
    }
    header_.width = static_cast<std::uint32_t>(width);
    header_.height = static_cast<std::uint32_t>(height);
    const std::uint64_t frame_bytes = std::uint64_t{frame_width_} * frame_height_;
    if (frame.Interlace) {
      if (Failure failure = CheckHeldBytes(frame_bytes, width, height)) {
        return failure;
      }
    }
    try {
      indices_.resize(frame.Interlace ? frame_bytes : frame_width_);
    } catch (const std::bad_alloc&) {
      return Fail(FailureKind::kOutOfMemory);
    }
    if (frame.Interlace) {
      for (std::uint32_t i = 0; i < frame_height_; ++i) {
        const std::uint32_t y = InterlacedRow(i, frame_height_);
        if (DGifGetLine(gif_.get(), indices_.data() + std::size_t{y} * frame_width_, frame.Width) ==
            GIF_ERROR) {
          return GifFailure(gif_->Error);
        }
      }
    }
    interlaced_ = frame.Interlace;
    return {};
  }

  bool ReadRow(unsigned char* rgba) override {
    const std::uint32_t y = next_row_++;
    for (std::uint32_t x = 0; x < header_.width; ++x) {
      std::memcpy(rgba + std::size_t{x} * 4, kClear, 4);
    }
    if (y < top_ || y - top_ >= frame_height_) {
      return true;
    }
    const GifPixelType* line = indices_.data();
    if (interlaced_) {
      line += std::size_t{y - top_} * frame_width_;
    } else if (DGifGetLine(gif_.get(), indices_.data(), static_cast<int>(frame_width_)) ==
               GIF_ERROR) {
      return Failed(GifFailure(gif_->Error));
    }
    unsigned char* out = rgba + std::size_t{left_} * 4;
    for (std::uint32_t x = 0; x < frame_width_; ++x, out += 4) {
      const int index = line[x];
      if (index == transparent_index_) {
        continue;
      }
      // An index past the table shows black, as browsers show it.
      if (index < colours_->ColorCount) {
        const GifColorType& colour = colours_->Colors[index];
        out[0] = colour.Red;
        out[1] = colour.Green;
        out[2] = colour.Blue;
      } else {
        out[0] = out[1] = out[2] = 0;
      }
      out[3] = 255;
    }
    return true;
  }

 private:
  static constexpr unsigned char kClear[4] = {255, 255, 255, 0};

  // Extensions before the first frame are read past; the graphics control block among them
  // names the frame's transparent colour.
  Failure SkipToFirstFrame() {
    for (;;) {
      GifRecordType record = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif_.get(), &record) == GIF_ERROR) {
        return GifFailure(gif_->Error);
      }
      if (record == TERMINATE_RECORD_TYPE) {
        return Fail(FailureKind::kNoPixels);
      }
      if (record == IMAGE_DESC_RECORD_TYPE) {
        return {};
      }
      if (record != EXTENSION_RECORD_TYPE) {
        continue;
      }
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif_.get(), &code, &block) == GIF_ERROR) {
        return GifFailure(gif_->Error);
      }
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
        GraphicsControlBlock control{};
        if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
          transparent_index_ = control.TransparentColor;
        }
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif_.get(), &block) == GIF_ERROR) {
          return GifFailure(gif_->Error);
        }
      }
    }
  }

  GifSource source_;
  GifFile gif_;
  const ColorMapObject* colours_ = nullptr;
  int transparent_index_ = NO_TRANSPARENT_COLOR;
  std::uint32_t left_ = 0;
  std::uint32_t top_ = 0;
  std::uint32_t frame_width_ = 0;
  std::uint32_t frame_height_ = 0;
  bool interlaced_ = false;
  std::vector<GifPixelType> indices_;
  std::uint32_t next_row_ = 0;
};

}  // namespace

OpenedPicture OpenGif(std::span<const unsigned char> gif) {
  return OpenReader<GifRows>(gif);
}

}  // namespace kestrova
