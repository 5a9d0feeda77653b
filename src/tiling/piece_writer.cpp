/*
 * Turns a block of pixel rows into a piece in PNG, JPEG or WebP form, either written to a file or
 * returned as bytes. WritePieceFile hands PNGs straight to WritePngFile. For JPEG and WebP it goes
 * through EncodePiece and then WriteBytes, which writes the finished buffer through
 * WriteFileWhole. EncodePiece picks EncodePng, EncodeJpeg or EncodeWebp by format. Both public
 * functions return an empty string on success and turn an allocation failure into a reason.
 */
#include "piece_writer.h"

#include "jpeg_encoder.h"

#include <QFile>

#include <webp/encode.h>

#include <new>
#include <vector>

namespace kestrova {

namespace {

// The path goes through the same Qt name decoding that FileNameAsWritten mirrors. The whole buffer
// goes to the sink in one call, and the writer's result becomes an empty string or its reason.
std::string WriteBytes(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const PngWriteResult result =
      WriteFileWhole(QFile::decodeName(QByteArray::fromStdString(path)),
                     [data, size](const FileByteSink& sink) { return sink(data, size); });
  return result.ok ? std::string() : result.reason.toStdString();
}

std::string EncodeJpeg(const PixelRows& rows, const PixelLayout& layout, const PngExtras& extras,
                       const PieceEncoding& encoding, std::vector<std::uint8_t>& bytes) {
  // 8-bit RGB rows go to the encoder as they are.
  const bool as_they_are = IsPlainRgb8(layout, extras) && layout.colour_type == PngColourType::kRgb;
  // Stays empty when the rows can be fed as they are; otherwise ToRgb8 fills it with tightly
  // packed 8-bit RGB, 3 bytes per pixel, without alpha, using the matte.
  std::vector<std::uint8_t> rgb;
  if (!as_they_are) {
    rgb = ToRgb8(rows, layout, extras, false, encoding.matte);
  }
  ByteSink sink(&bytes);
  JpegEncoder encoder(&sink);
  if (encoding.subsample_chroma) {
    encoder.SubsampleChroma();
  }
  // The ICC profile is embedded only when IsRgbProfile accepts it; otherwise Start gets an empty
  // span.
  const std::span<const unsigned char> profile(
      reinterpret_cast<const unsigned char*>(extras.icc_profile.constData()),
      static_cast<std::size_t>(extras.icc_profile.size()));
  if (!encoder.Start(
          static_cast<std::uint32_t>(rows.width), static_cast<std::uint32_t>(rows.height),
          IsRgbProfile(profile) ? profile : std::span<const unsigned char>(), encoding.quality)) {
    return Describe(encoder.failure());
  }
  // Converted rows have no padding, so row y starts at y*width*3; with width 256, row 2 starts at
  // byte 1536. Rows used as they are step by rows.stride instead.
  for (int y = 0; y < rows.height; ++y) {
    // The encoder only reads the row.
    unsigned char* row = as_they_are ? const_cast<unsigned char*>(rows.pixels + y * rows.stride)
                                     : rgb.data() + static_cast<std::size_t>(y) * rows.width * 3;
    // The first failing row ends the encode with the encoder's described failure.
    if (!encoder.WriteRow(row)) {
      return Describe(encoder.failure());
    }
  }
  if (!encoder.Finish()) {
    return Describe(encoder.failure());
  }
  return {};
}

std::string EncodeWebp(const PixelRows& rows, const PixelLayout& layout, const PngExtras& extras,
                       const PieceEncoding& encoding, std::vector<std::uint8_t>& bytes) {
  // Alpha is kept when the layout has an alpha channel or the extras carry transparency data, so
  // such a picture is encoded as RGBA.
  const bool alpha = layout.HasAlphaChannel() || !extras.transparency.isEmpty();
  std::vector<std::uint8_t> pixels = ToRgb8(rows, layout, extras, alpha, encoding.matte);
  std::uint8_t* output = nullptr;
  const float quality = static_cast<float>(encoding.quality);
  // The stride is width*4 for RGBA and width*3 for RGB, matching the packed buffer from ToRgb8.
  // libwebp allocates the output and returns its size, with 0 meaning failure.
  const std::size_t size =
      alpha
          ? WebPEncodeRGBA(pixels.data(), rows.width, rows.height, rows.width * 4, quality, &output)
          : WebPEncodeRGB(pixels.data(), rows.width, rows.height, rows.width * 3, quality, &output);
  if (size == 0) {
    WebPFree(output);
    return "the WebP encoder failed";
  }
  // The bytes are copied into the caller's vector before libwebp's own buffer is released on the
  // next line.
  bytes.assign(output, output + size);
  WebPFree(output);
  return {};
}

}  // namespace

// Round-trips the bytes through the decode and encode the writers use, so the result is the name
// that actually reaches the file system.
std::string FileNameAsWritten(const std::string& path) {
  return QFile::encodeName(QFile::decodeName(QByteArray::fromStdString(path))).toStdString();
}

std::string WritePieceFile(const std::string& path, const PixelRows& rows,
                           const PixelLayout& layout, const PngExtras& extras,
                           const PieceEncoding& encoding) {
  try {
    switch (encoding.format) {
      // The PNG is written straight from the rows in their own colour type and bit depth, without
      // an in-memory buffer.
      case PieceFormat::kPng: {
        const PngPixels pixels{rows.pixels, rows.width,         rows.height,
                               rows.stride, layout.colour_type, layout.bit_depth};
        const PngWriteResult result =
            WritePngFile(pixels, QFile::decodeName(QByteArray::fromStdString(path)),
                         encoding.compression, extras);
        return result.ok ? std::string() : result.reason.toStdString();
      }
      case PieceFormat::kJpeg:
      case PieceFormat::kWebp: {
        std::vector<std::uint8_t> bytes;
        // The whole file is encoded in memory first, so an encoding failure leaves no file behind.
        std::string failure = EncodePiece(rows, layout, extras, encoding, bytes);
        return failure.empty() ? WriteBytes(path, bytes.data(), bytes.size()) : failure;
      }
    }
  } catch (const std::bad_alloc&) {
    // Allocation failures inside the encoders become a reason instead of escaping to the caller.
    return "out of memory";
  }
  // Reached only when the format matches none of the cases.
  return "unknown piece format";
}

std::string EncodePiece(const PixelRows& rows, const PixelLayout& layout, const PngExtras& extras,
                        const PieceEncoding& encoding, std::vector<std::uint8_t>& bytes) {
  try {
    switch (encoding.format) {
      case PieceFormat::kPng: {
        const PngPixels pixels{rows.pixels, rows.width,         rows.height,
                               rows.stride, layout.colour_type, layout.bit_depth};
        const QByteArray png = EncodePng(pixels, encoding.compression, extras);
        // An empty result from EncodePng is its only failure signal.
        if (png.isEmpty()) {
          return "the PNG encoder failed";
        }
        bytes.assign(png.begin(), png.end());
        return {};
      }
      case PieceFormat::kJpeg:
        return EncodeJpeg(rows, layout, extras, encoding, bytes);
      case PieceFormat::kWebp:
        return EncodeWebp(rows, layout, extras, encoding, bytes);
    }
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
  return "unknown piece format";
}

}  // namespace kestrova
