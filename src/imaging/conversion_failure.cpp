#include "conversion_failure.h"

#include "picture_limits.h"

#include <cstring>

namespace kestrova {
namespace {

std::string Sides(const Failure& failure) {
  return std::to_string(failure.width) + " \u00d7 " + std::to_string(failure.height) + " pixels";
}

std::string WithSystemReason(const char* what, int error_number) {
  if (error_number == 0) {
    return what;
  }
  return std::string(what) + " (" + std::strerror(error_number) + ")";
}

}  // namespace

Failure Fail(FailureKind kind) {
  Failure failure;
  failure.kind = kind;
  return failure;
}

Failure FailWithError(FailureKind kind, int error_number) {
  Failure failure = Fail(kind);
  failure.error_number = error_number;
  return failure;
}

Failure FailUnsupported(std::string what) {
  Failure failure = Fail(FailureKind::kUnsupported);
  failure.what = std::move(what);
  return failure;
}

Failure FailTooLarge(std::uint64_t width, std::uint64_t height) {
  Failure failure = Fail(FailureKind::kTooLarge);
  failure.width = width;
  failure.height = height;
  return failure;
}

Failure FailOverMemoryBudget(std::uint64_t width, std::uint64_t height) {
  Failure failure = Fail(FailureKind::kOverMemoryBudget);
  failure.width = width;
  failure.height = height;
  return failure;
}

std::string Describe(const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::kNone:
      return {};
    case FailureKind::kEmptyFile:
      return "the file is empty";
    case FailureKind::kNotAPicture:
      return "not a picture Kestrova can read";
    case FailureKind::kCutShort:
      return "the file ends before the picture does (it may be cut short)";
    case FailureKind::kChecksum:
      return "the file is damaged (a checksum does not match)";
    case FailureKind::kDamaged:
      return "the file is damaged (its picture cannot be read)";
    case FailureKind::kUnsupported:
      return failure.what.empty()
                 ? "the picture is stored in a form Kestrova cannot read"
                 : "the picture is " + failure.what + ", a form Kestrova cannot read";
    case FailureKind::kNoPixels:
      return "the picture has no pixels";
    case FailureKind::kTooLarge:
      if (failure.width > kMaxPictureSide || failure.height > kMaxPictureSide) {
        return "the picture is " + Sides(failure) + "; Kestrova splits pictures up to " +
               std::to_string(kMaxPictureSide) + " pixels on a side";
      }
      return "the picture is " + Sides(failure) + "; Kestrova splits pictures of up to " +
             std::to_string(kMaxPicturePixels / 1'000'000) + " million pixels";
    case FailureKind::kOverMemoryBudget:
      return "the picture is " + Sides(failure) + " and stored in a way that needs more than " +
             std::to_string(kPictureMemoryBudget >> 20) +
             " MB of memory to read; Kestrova does not read it";
    case FailureKind::kTooManyScans:
      return "the file is damaged (it goes over its picture more than " +
             std::to_string(kMaxJpegScans) + " times)";
    case FailureKind::kOutOfMemory:
      return "there is not enough memory to convert the picture";
    case FailureKind::kChangedWhileRead:
      return "the file was cut short by another program while Kestrova read it";
    case FailureKind::kReadFailed:
      return WithSystemReason("the file could not be read", failure.error_number);
    case FailureKind::kWriteFailed:
      return WithSystemReason("the converted picture could not be written", failure.error_number);
    case FailureKind::kNotRegularFile:
      return "not a regular file";
    case FailureKind::kDiskFull:
      return "the disk is full or the file is too large";
    case FailureKind::kStopped:
      return "stopped before the picture was finished";
  }
  return "the picture could not be converted";
}

std::string KindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::kNone:
      return {};
    case FailureKind::kEmptyFile:
      return "empty-file";
    case FailureKind::kNotAPicture:
      return "not-a-picture";
    case FailureKind::kCutShort:
      return "cut-short";
    case FailureKind::kChecksum:
      return "checksum";
    case FailureKind::kDamaged:
      return "damaged";
    case FailureKind::kUnsupported:
      return "unsupported";
    case FailureKind::kNoPixels:
      return "no-pixels";
    case FailureKind::kTooLarge:
      return "too-large";
    case FailureKind::kOverMemoryBudget:
      return "over-memory-budget";
    case FailureKind::kTooManyScans:
      return "too-many-scans";
    case FailureKind::kOutOfMemory:
      return "out-of-memory";
    case FailureKind::kReadFailed:
      return "unreadable";
    case FailureKind::kChangedWhileRead:
      return "changed-while-read";
    case FailureKind::kWriteFailed:
      return "write-failed";
    case FailureKind::kNotRegularFile:
      return "not-a-regular-file";
    case FailureKind::kDiskFull:
      return "disk-full";
    case FailureKind::kStopped:
      return "stopped";
  }
  return "failed";
}

}  // namespace kestrova
