#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrova {

struct JpegReaderState;

// Reads a JPEG picture top to bottom as 8-bit RGB rows, so a caller can hold as few rows as it
// needs. A damaged picture gives a reason, never ends the program.
class JpegScanlineReader {
 public:
  JpegScanlineReader();
  ~JpegScanlineReader();
  JpegScanlineReader(const JpegScanlineReader&) = delete;
  JpegScanlineReader& operator=(const JpegScanlineReader&) = delete;

  // Opens the picture and reads its header; false with error() on failure.
  bool OpenFile(const QString& path);
  bool OpenMemory(const std::uint8_t* data, std::size_t size);

  int width() const;
  int height() const;

  // The colour profile embedded in the picture (APP2 markers), empty when there is none or its
  // parts do not fit together.
  const QByteArray& iccProfile() const { return icc_profile_; }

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
};

}  // namespace kestrova
