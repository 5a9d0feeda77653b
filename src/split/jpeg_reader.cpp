#include "jpeg_reader.h"

#include <QFile>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace kestrova {

// Plain C data only: the library's error exit jumps back into the functions below, and a jump
// must never skip an object that has a destructor.
struct JpegReaderState {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr error_manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  std::FILE* file = nullptr;
  bool created = false;
  bool failed = false;
  // Set while a damaged colour profile may only be left out, not fail the picture.
  bool lenient = false;
  JOCTET* icc_profile = nullptr;
  unsigned int icc_profile_size = 0;
  int next_row = 0;
  int fit_longer_side = 0;  // 0: full size
};

int JpegScaleDenominator(int width, int height, int longer_side) {
  const int longer = width > height ? width : height;
  int denominator = 1;
  while (denominator < 8 && (longer + 2 * denominator - 1) / (2 * denominator) >= longer_side) {
    denominator *= 2;
  }
  return denominator;
}

namespace {

// libjpeg's own error exit ends the process; ours keeps the text and jumps back.
[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  auto* state = static_cast<JpegReaderState*>(cinfo->client_data);
  (*cinfo->err->format_message)(cinfo, state->message);
  std::longjmp(state->jump, 1);
}

// A warning means damaged data that the library would paper over with grey; a piece cut from
// that would not be the picture, so it fails like an error. Trace messages are ignored.
void EmitMessage(j_common_ptr cinfo, int level) {
  if (level < 0 && !static_cast<JpegReaderState*>(cinfo->client_data)->lenient) {
    ErrorExit(cinfo);
  }
}

void OutputMessage(j_common_ptr) {}

bool CreateDecompress(JpegReaderState* state) {
  if (setjmp(state->jump) != 0) {
    return false;
  }
  jpeg_create_decompress(&state->cinfo);
  state->created = true;
  return true;
}

// The steps that may end in the library's error exit. Each sets the jump target first and uses
// nothing but plain C data, so the jump back is safe.
bool StartDecompress(JpegReaderState* state, const unsigned char* data, unsigned long size) {
  if (setjmp(state->jump) != 0) {
    return false;
  }
  if (state->file != nullptr) {
    jpeg_stdio_src(&state->cinfo, state->file);
  } else {
    jpeg_mem_src(&state->cinfo, data, size);
  }
  // The colour profile travels in APP2 markers, which libjpeg only keeps when asked.
  jpeg_save_markers(&state->cinfo, JPEG_APP0 + 2, 0xffff);
  jpeg_save_markers(&state->cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(&state->cinfo, TRUE);
  state->lenient = true;
  if (!jpeg_read_icc_profile(&state->cinfo, &state->icc_profile, &state->icc_profile_size)) {
    state->icc_profile = nullptr;
    state->icc_profile_size = 0;
  }
  state->lenient = false;
  state->cinfo.out_color_space = JCS_RGB;
  if (state->fit_longer_side > 0) {
    state->cinfo.scale_num = 1;
    state->cinfo.scale_denom = static_cast<unsigned int>(
        JpegScaleDenominator(static_cast<int>(state->cinfo.image_width),
                             static_cast<int>(state->cinfo.image_height), state->fit_longer_side));
  }
  jpeg_start_decompress(&state->cinfo);
  return true;
}

bool ReadScanlines(JpegReaderState* state, unsigned char* rows, long stride, int count) {
  if (setjmp(state->jump) != 0) {
    return false;
  }
  int done = 0;
  while (done < count) {
    JSAMPROW pointers[16];
    int asked = count - done < 16 ? count - done : 16;
    for (int i = 0; i < asked; ++i) {
      pointers[i] = rows + static_cast<long>(done + i) * stride;
    }
    JDIMENSION got = jpeg_read_scanlines(&state->cinfo, pointers, static_cast<JDIMENSION>(asked));
    if (got == 0) {
      return false;
    }
    done += static_cast<int>(got);
  }
  return true;
}

}  // namespace

JpegScanlineReader::JpegScanlineReader() : state_(std::make_unique<JpegReaderState>()) {
  state_->cinfo.err = jpeg_std_error(&state_->error_manager);
  state_->error_manager.error_exit = ErrorExit;
  state_->error_manager.emit_message = EmitMessage;
  state_->error_manager.output_message = OutputMessage;
  state_->cinfo.client_data = state_.get();
  state_->message[0] = '\0';
  if (!CreateDecompress(state_.get())) {
    Fail(QString::fromLocal8Bit(state_->message));
  }
}

JpegScanlineReader::~JpegScanlineReader() {
  if (state_->created) {
    jpeg_destroy_decompress(&state_->cinfo);
  }
  if (state_->file != nullptr) {
    std::fclose(state_->file);
  }
  std::free(state_->icc_profile);
}

bool JpegScanlineReader::Fail(const QString& reason) {
  state_->failed = true;
  if (error_.isEmpty()) {
    error_ = reason;
  }
  return false;
}

void JpegScanlineReader::set_fit_longer_side(int pixels) {
  state_->fit_longer_side = pixels;
}

bool JpegScanlineReader::OpenFile(const QString& path) {
  if (state_->failed) {
    return false;
  }
  state_->file = std::fopen(QFile::encodeName(path).constData(), "rb");
  if (state_->file == nullptr) {
    return Fail(QStringLiteral("The JPEG file cannot be opened."));
  }
  return Start(nullptr, 0);
}

bool JpegScanlineReader::OpenMemory(const std::uint8_t* data, std::size_t size) {
  if (state_->failed) {
    return false;
  }
  return Start(data, size);
}

bool JpegScanlineReader::Start(const std::uint8_t* data, std::size_t size) {
  const bool started = StartDecompress(state_.get(), data, static_cast<unsigned long>(size));
  if (state_->icc_profile != nullptr) {
    icc_profile_ = QByteArray(reinterpret_cast<const char*>(state_->icc_profile),
                              static_cast<qsizetype>(state_->icc_profile_size));
  }
  if (!started) {
    return Fail(QString::fromLocal8Bit(state_->message));
  }
  for (jpeg_saved_marker_ptr marker = state_->cinfo.marker_list; marker != nullptr;
       marker = marker->next) {
    // APP1 also carries XMP; the EXIF one starts with its own name.
    if (marker->marker == JPEG_APP0 + 1 && marker->data_length >= 6 &&
        std::memcmp(marker->data, "Exif\0\0", 6) == 0) {
      exif_payload_ = QByteArray(reinterpret_cast<const char*>(marker->data),
                                 static_cast<qsizetype>(marker->data_length));
      break;
    }
  }
  if (state_->cinfo.output_components != 3) {
    return Fail(QStringLiteral("The JPEG picture has no RGB form."));
  }
  return true;
}

int JpegScanlineReader::width() const {
  return state_->failed ? 0 : static_cast<int>(state_->cinfo.output_width);
}

int JpegScanlineReader::height() const {
  return state_->failed ? 0 : static_cast<int>(state_->cinfo.output_height);
}

int JpegScanlineReader::stored_width() const {
  return state_->failed ? 0 : static_cast<int>(state_->cinfo.image_width);
}

int JpegScanlineReader::stored_height() const {
  return state_->failed ? 0 : static_cast<int>(state_->cinfo.image_height);
}

bool JpegScanlineReader::ReadRows(std::uint8_t* rows, std::ptrdiff_t stride, int count) {
  if (state_->failed) {
    return false;
  }
  if (count <= 0) {
    return true;
  }
  if (count > height() - state_->next_row) {
    return Fail(QStringLiteral("The JPEG picture has fewer rows than asked for."));
  }
  if (!ReadScanlines(state_.get(), rows, static_cast<long>(stride), count)) {
    return Fail(state_->message[0] != '\0' ? QString::fromLocal8Bit(state_->message)
                                           : QStringLiteral("The JPEG picture ends early."));
  }
  state_->next_row += count;
  return true;
}

}  // namespace kestrova
