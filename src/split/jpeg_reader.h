#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrova {

struct JpegReaderState;

// The largest of 1, 2, 4 and 8 that divides a width x height picture (rounding up) while its
// longer side stays at least `longer_side` pixels.
int JpegScaleDenominator(int width, int height, int longer_side);

// Reads a JPEG picture top to bottom as 8-bit RGB rows, so a caller can hold as few rows as it
// needs. A damaged picture gives a reason, never ends the program.
class JpegScanlineReader {
 public:
  JpegScanlineReader();
  ~JpegScanlineReader();
  JpegScanlineReader(const JpegScanlineReader&) = delete;
  JpegScanlineReader& operator=(const JpegScanlineReader&) = delete;

  // Before opening: the rows come decoded at reduced size, the smallest of 1/1, 1/2, 1/4 and
  // 1/8 of the picture whose longer side still has `pixels` (see JpegScaleDenominator).
  // libjpeg scales while it decodes, so a small copy of a large picture never needs the whole
  // one in memory.
  void set_fit_longer_side(int pixels);

  // Opens the picture and reads its header; false with error() on failure.
  bool OpenFile(const QString& path);
  bool OpenMemory(const std::uint8_t* data, std::size_t size);

  // The size of the rows read (scaled, see set_scale_denominator).
  int width() const;
  int height() const;
  // The size of the picture as stored.
  int stored_width() const;
  int stored_height() const;

  // The colour profile embedded in the picture (APP2 markers), empty when there is none or its
  // parts do not fit together.
  const QByteArray& iccProfile() const { return icc_profile_; }
  // The payload of the EXIF marker (APP1, where a camera records its orientation), empty when
  // there is none.
  const QByteArray& exifPayload() const { return exif_payload_; }

  // Reads the next `count` rows into `rows`, one row every `stride` bytes; false with error()
  // when the picture is damaged or ends early. Once it has failed, it reads nothing more.
  bool ReadRows(std::uint8_t* rows, std::ptrdiff_t stride, int count);

  const QString& error() const { return error_; }

 private:
  bool Start(const std::uint8_t* data, std::size_t size);
  bool Fail(const QString& reason);

  std::unique_ptr<JpegReaderState> state_;
  QString error_;
  QByteArray icc_profile_;
  QByteArray exif_payload_;
};

}  // namespace kestrova
