/*
 * Checks the JPEG piece writer against a whole-tile reference. WholeTileJpeg converts a tile to
 * 8-bit RGB in one go and drives JpegEncoder row by row. EncodePiece and a JpegPieceWriter fed in
 * chunks of several sizes must both give exactly those bytes. A second test feeds a writer fewer
 * rows than it was started with and checks what Finish returns.
 */
#include "jpeg_encoder.h"
#include "piece_writer.h"
#include "test_main.h"

#include <algorithm>
#include <cstring>

using namespace kestrova;

Q_DECLARE_METATYPE(kestrova::PngColourType)

namespace {

std::vector<std::uint8_t> Noise(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // A fixed seed makes every run build the same tile; each byte is the top byte of one generator
  // step.
  std::uint32_t seed = 7;
  for (std::uint8_t& byte : bytes) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  return bytes;
}

// A profile the encoder takes as one for RGB: the header's colour space and signature.
QByteArray RgbProfile() {
  // In an ICC header the data colour space sits at byte 16 and the "acsp" signature at byte 36.
  // The other bytes are filler.
  QByteArray profile(200, '\x11');
  std::memcpy(profile.data() + 16, "RGB ", 4);
  std::memcpy(profile.data() + 36, "acsp", 4);
  return profile;
}

// The whole tile brought to RGB at once and given to the encoder row by row.
std::vector<std::uint8_t> WholeTileJpeg(const PixelRows& rows, const PixelLayout& layout,
                                        const PngExtras& extras, const PieceEncoding& encoding) {
  // The tile is converted in full before encoding starts, so this path never sees the rows in
  // pieces.
  const std::vector<std::uint8_t> rgb = ToRgb8(rows, layout, extras, false, encoding.matte);
  std::vector<std::uint8_t> bytes;
  ByteSink sink(&bytes);
  JpegEncoder encoder(&sink);
  if (encoding.subsample_chroma) {
    encoder.SubsampleChroma();
  }
  const auto* profile = reinterpret_cast<const unsigned char*>(extras.icc_profile.constData());
  // A failed Start, WriteRow or Finish each give an empty vector, which the test rejects with its
  // non-empty check.
  if (!encoder.Start(
          static_cast<std::uint32_t>(rows.width), static_cast<std::uint32_t>(rows.height),
          {profile, static_cast<std::size_t>(extras.icc_profile.size())}, encoding.quality)) {
    return {};
  }
  for (int y = 0; y < rows.height; ++y) {
    // Rows of the RGB buffer are width * 3 bytes apart, with no padding.
    if (!encoder.WriteRow(const_cast<std::uint8_t*>(rgb.data()) +
                          static_cast<std::size_t>(y) * rows.width * 3)) {
      return {};
    }
  }
  return encoder.Finish() ? bytes : std::vector<std::uint8_t>();
}

}  // namespace

class PieceWriterTest : public QObject {
  Q_OBJECT

 private slots:
  // A JPEG piece fed a few rows at a time is the same file, byte for byte, as the whole tile
  // encoded at once: whatever the layout, size, subsampling, matte and profile.
  void jpegFedByRowsEqualsWholeTile_data() {
    QTest::addColumn<PngColourType>("colour_type");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("subsample");
    QTest::addColumn<bool>("profile");
    QTest::newRow("rgb 254 x 254") << PngColourType::kRgb << 254 << 254 << false << false;
    QTest::newRow("rgb 256 x 256, 4:2:0, profile")
        << PngColourType::kRgb << 256 << 256 << true << true;
    QTest::newRow("rgba over the matte, odd") << PngColourType::kRgba << 37 << 61 << false << true;
    QTest::newRow("grey, 4:2:0, odd") << PngColourType::kGrey << 19 << 33 << true << false;
    QTest::newRow("grey alpha 1 x 1") << PngColourType::kGreyAlpha << 1 << 1 << false << false;
    QTest::newRow("rgba one row") << PngColourType::kRgba << 300 << 1 << true << false;
  }
  void jpegFedByRowsEqualsWholeTile() {
    QFETCH(PngColourType, colour_type);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, subsample);
    QFETCH(bool, profile);
    PixelLayout layout;
    layout.colour_type = colour_type;
    // Five spare bytes per row make the stride differ from the pixel width, so a writer that
    // ignored the stride would read the wrong bytes.
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(width) * layout.BytesPerPixel() + 5;
    const std::vector<std::uint8_t> pixels = Noise(static_cast<std::size_t>(stride) * height);
    const PixelRows rows{pixels.data(), width, height, stride};
    PngExtras extras;
    if (profile) {
      extras.icc_profile = RgbProfile();
    }
    PieceEncoding encoding;
    encoding.format = PieceFormat::kJpeg;
    encoding.quality = 85;
    encoding.subsample_chroma = subsample;
    // The matte is neither black nor white, so a wrong blend would change the encoded bytes.
    encoding.matte = {10, 200, 30, 255};
    const std::vector<std::uint8_t> whole = WholeTileJpeg(rows, layout, extras, encoding);
    QVERIFY(!whole.empty());
    std::vector<std::uint8_t> encoded;
    QCOMPARE(EncodePiece(rows, layout, extras, encoding, encoded).text, std::string());
    QVERIFY(encoded == whole);
    // Chunks of 1, 3, 16 and 17 rows are tried, and the last chunk is whatever remains. For
    // example, 33 rows at 16 a time go as 16, 16 and 1.
    for (const int at_a_time : {1, 3, 16, 17}) {
      JpegPieceWriter writer(width, height, layout, extras, encoding);
      for (int y = 0; y < height; y += at_a_time) {
        QVERIFY(
            writer.AddRows(pixels.data() + y * stride, std::min(at_a_time, height - y), stride));
      }
      QCOMPARE(writer.Finish().text, std::string());
      QVERIFY2(writer.bytes() == whole, qPrintable(QString::number(at_a_time)));
    }
  }

  // Rows short of the height it was started with end in a failure, not a short file.
  void jpegMissingRowsFail() {
    PixelLayout layout;
    // Four rows of 16 pixels at 3 bytes each, with stride 48: half the 8 rows the writer below is
    // started with.
    const std::vector<std::uint8_t> pixels = Noise(16 * 3 * 4);
    PieceEncoding encoding;
    encoding.format = PieceFormat::kJpeg;
    JpegPieceWriter writer(16, 8, layout, {}, encoding);
    QVERIFY(writer.AddRows(pixels.data(), 4, 16 * 3));
    // Finish's result must test true here, with four rows still owed.
    QVERIFY(writer.Finish());
  }
};

KESTROVA_TEST_MAIN(PieceWriterTest)
#include "test_piece_writer.moc"
