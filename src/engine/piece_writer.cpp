/*
 * Encodes a piece's rows as PNG, JPEG or WebP bytes and writes them out as a file. EncodePiece
 * picks the encoder by format and fills a byte vector. WritePieceFile hands PNGs to WritePngFile
 * with the path, while JPEG and WebP are encoded into memory through EncodePiece and then written
 * by WriteFileBytes. JpegPieceWriter keeps its encoder, output bytes and first failure in a
 * private State, so rows can arrive in batches; EncodeJpeg drives it with every row in one call. A
 * std::bad_alloc is caught at each entry point and returned as a failure.
 */
#include "piece_writer.h"

#include "jpeg_encoder.h"
#include "webp_encoder.h"

#include <QFile>

#include <new>
#include <vector>

namespace kestrova {

namespace {

// The whole piece goes through the streaming writer in one call, so EncodePiece and
// JpegPieceWriter make their JPEG bytes the same way; `bytes` is only replaced when Finish reports
// no failure.
FailureReason EncodeJpeg(const PixelRows& rows, const PixelLayout& layout, const PngExtras& extras,
                         const PieceEncoding& encoding, std::vector<std::uint8_t>& bytes) {
  JpegPieceWriter writer(rows.width, rows.height, layout, extras, encoding);
  writer.AddRows(rows.pixels, rows.height, rows.stride);
  FailureReason failure = writer.Finish();
  if (!failure) {
    bytes = std::move(writer.bytes());
  }
  return failure;
}

FailureReason EncodeWebpPiece(const PixelRows& rows, const PixelLayout& layout,
                              const PngExtras& extras, const PieceEncoding& encoding,
                              std::vector<std::uint8_t>& bytes) {
  // Alpha is kept when the layout has an alpha channel or the extras name a transparent colour;
  // the same flag goes to the conversion and to the encoder, so the pixel size they assume agrees.
  const bool alpha = layout.HasAlphaChannel() || !extras.transparency.isEmpty();
  const std::vector<std::uint8_t> pixels = ToRgb8(rows, layout, extras, alpha, encoding.matte);
  std::string failure =
      EncodeWebp(pixels.data(), rows.width, rows.height, alpha, encoding.quality, bytes);
  // EncodeWebp reports failure as text, empty on success; any text is returned as a write failure.
  if (failure.empty()) {
    return {};
  }
  return {FailureKind::kWriteFailed, std::move(failure)};
}

}  // namespace

struct JpegPieceWriter::State {
  State(const PixelLayout& layout, const PngExtras& extras, const PieceEncoding& encoding)
      : layout(layout),
        extras(extras),
        matte(encoding.matte),
        // 8-bit RGB rows go to the encoder as they are.
        as_they_are(IsPlainRgb8(layout, extras) && layout.colour_type == PngColourType::kRgb),
        encoder(&sink, kOutputBufferBytes) {}

  // Tiles are small and many are open at once: a small buffer between the encoder and the bytes.
  static constexpr std::size_t kOutputBufferBytes = 4096;

  const PixelLayout layout;
  const PngExtras extras;
  const Rgba8 matte;
  const bool as_they_are;
  int width = 0;
  std::vector<std::uint8_t> bytes;
  // The encoder is built with a pointer to this sink, so the sink must be declared before the
  // encoder: members are constructed in declaration order, whatever order the initialiser list
  // shows.
  ByteSink sink{&bytes};
  JpegEncoder encoder;
  FailureReason failure;

  // Only the first failure is kept. Its kind comes from the encoder when the encoder recorded one,
  // and is kWriteFailed otherwise.
  void Fail() {
    if (!failure) {
      const Failure& why = encoder.failure();
      failure = {why ? why.kind : FailureKind::kWriteFailed, Describe(why)};
    }
  }
};

JpegPieceWriter::JpegPieceWriter(int width, int height, const PixelLayout& layout,
                                 const PngExtras& extras, const PieceEncoding& encoding)
    : state_(std::make_unique<State>(layout, extras, encoding)) {
  state_->width = width;
  if (encoding.subsample_chroma) {
    state_->encoder.SubsampleChroma();
  }
  // The ICC profile is embedded only when IsRgbProfile accepts it; any other profile is left out,
  // and the JPEG is started without one.
  const std::span<const unsigned char> profile(
      reinterpret_cast<const unsigned char*>(extras.icc_profile.constData()),
      static_cast<std::size_t>(extras.icc_profile.size()));
  // A failed Start sets the failure, so every later AddRows returns false at once and Finish
  // returns that reason.
  if (!state_->encoder.Start(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                             IsRgbProfile(profile) ? profile : std::span<const unsigned char>(),
                             encoding.quality)) {
    state_->Fail();
  }
}

JpegPieceWriter::~JpegPieceWriter() = default;

bool JpegPieceWriter::AddRows(const std::uint8_t* rows, int count, std::ptrdiff_t stride) {
  State& state = *state_;
  if (state.failure) {
    return false;
  }
  try {
    bool written = false;
    // Plain 8-bit RGB rows go straight to the encoder with their own stride; other layouts are
    // converted to 8-bit RGB rows of width * 3 bytes first.
    if (state.as_they_are) {
      written = state.encoder.WriteRows(rows, count, stride);
    } else {
      // One row repeated (stride 0, as padding is) is converted once.
      const int distinct = stride == 0 ? 1 : count;
      const std::vector<std::uint8_t> rgb = ToRgb8({rows, state.width, distinct, stride},
                                                   state.layout, state.extras, false, state.matte);
      written = state.encoder.WriteRows(
          rgb.data(), count, stride == 0 ? 0 : static_cast<std::ptrdiff_t>(state.width) * 3);
    }
    if (!written) {
      state.Fail();
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory is recorded like any other failure, so this call and every later one
    // return false.
    state.failure = RanOutOfMemory();
  }
  return !state.failure;
}

FailureReason JpegPieceWriter::Finish() {
  // When a failure is already recorded, the encoder is not asked to finish, and the first reason
  // is returned.
  if (!state_->failure && !state_->encoder.Finish()) {
    state_->Fail();
  }
  return state_->failure;
}

std::vector<std::uint8_t>& JpegPieceWriter::bytes() {
  return state_->bytes;
}

FailureReason WriteFileBytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
  return WriteBytesWhole(FileNameAsWritten(path), data, size);
}

// The path's bytes are decoded and re-encoded the way Qt does for file names, so callers can
// compare the name that will actually be created.
std::string FileNameAsWritten(const std::string& path) {
  return QFile::encodeName(QFile::decodeName(QByteArray::fromStdString(path))).toStdString();
}

std::string WritePieceFile(const std::string& path, const PixelRows& rows,
                           const PixelLayout& layout, const PngExtras& extras,
                           const PieceEncoding& encoding) {
  try {
    switch (encoding.format) {
      case PieceFormat::kPng: {
        const PngPixels pixels{rows.pixels, rows.width,         rows.height,
                               rows.stride, layout.colour_type, layout.bit_depth};
        const PngWriteResult result =
            WritePngFile(pixels, QFile::decodeName(QByteArray::fromStdString(path)),
                         encoding.compression, extras);
        // For PNG, WritePngFile writes the file itself, and its reason text becomes the result.
        return result.ok ? std::string() : result.reason.toStdString();
      }
      case PieceFormat::kJpeg:
      case PieceFormat::kWebp: {
        std::vector<std::uint8_t> bytes;
        const FailureReason failure = EncodePiece(rows, layout, extras, encoding, bytes);
        // Returns the encoding failure's text when encoding failed, and otherwise the text from
        // writing the file.
        return (failure ? failure : WriteFileBytes(path, bytes.data(), bytes.size())).text;
      }
    }
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
  return "unknown piece format";
}

FailureReason EncodePiece(const PixelRows& rows, const PixelLayout& layout, const PngExtras& extras,
                          const PieceEncoding& encoding, std::vector<std::uint8_t>& bytes) {
  try {
    switch (encoding.format) {
      case PieceFormat::kPng: {
        const PngPixels pixels{rows.pixels, rows.width,         rows.height,
                               rows.stride, layout.colour_type, layout.bit_depth};
        const QByteArray png = EncodePng(pixels, encoding.compression, extras);
        // An empty result from EncodePng is the only sign that PNG encoding failed.
        if (png.isEmpty()) {
          return {FailureKind::kWriteFailed, "the PNG encoder failed"};
        }
        bytes.assign(png.begin(), png.end());
        return {};
      }
      case PieceFormat::kJpeg:
        return EncodeJpeg(rows, layout, extras, encoding, bytes);
      case PieceFormat::kWebp:
        return EncodeWebpPiece(rows, layout, extras, encoding, bytes);
    }
  } catch (const std::bad_alloc&) {
    return RanOutOfMemory();
  }
  return {FailureKind::kUnsupported, "unknown piece format"};
}

}  // namespace kestrova
