#pragma once

#include <QString>

#include <exception>

namespace kestrova {

// An unexpected failure inside a trapped procedure: the description shown in the error report
// and the numeric code that a few handlers look at.
class Failure : public std::exception {
 public:
  Failure(int code, QString description)
      : code_(code), description_(std::move(description)), what_(description_.toUtf8()) {}

  int code() const noexcept { return code_; }
  const QString& description() const noexcept { return description_; }
  const char* what() const noexcept override { return what_.constData(); }

 private:
  int code_;
  QString description_;
  QByteArray what_;
};

// The codes and texts that the error report uses for the common failures.
namespace failure_code {
inline constexpr int kOverflow = 6;
inline constexpr int kFileNotFound = 53;
inline constexpr int kPermissionDenied = 70;
inline constexpr int kPathFileAccessError = 75;
inline constexpr int kPathNotFound = 76;
inline constexpr int kInvalidFileFormat = 321;
inline constexpr int kInvalidPicture = 481;
inline constexpr int kDialogBufferTooSmall = 20476;
}  // namespace failure_code

// Turns whatever was thrown into a Failure; anything that is not one becomes code 0.
Failure CurrentFailure(std::exception_ptr error);

[[noreturn]] void Raise(int code, const QString& description);
[[noreturn]] void RaiseOverflow();
[[noreturn]] void RaiseFileNotFound();
[[noreturn]] void RaisePermissionDenied();
[[noreturn]] void RaisePathNotFound();

}  // namespace kestrova
