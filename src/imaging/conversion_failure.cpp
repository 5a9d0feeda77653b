/*
 * Turns failures from reading and writing pictures into values and text. The Fail helpers build a
 * Failure holding its kind and only the detail that kind's message uses: an error number, a
 * description of the form, or the picture's sides. WriteFailureKind sorts a write's errno into a
 * kind, and WriteFailed, ReadFailed and RanOutOfMemory pair a kind with text as a FailureReason.
 * Describe gives the sentence a user reads for a Failure, and KindName gives a short name for its
 * kind.
 */
#include "conversion_failure.h"

#include "picture_limits.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace kestrova {
namespace {

// Uses U+00D7, the multiplication sign, so 4000 by 3000 reads "4000 × 3000 pixels".
std::string Sides(const Failure& failure) {
  return std::to_string(failure.width) + " \u00d7 " + std::to_string(failure.height) + " pixels";
}

// An error number of 0 means none was recorded, so the text stands alone. Otherwise the system's
// wording follows in brackets, such as "the file could not be read (Permission denied)".
std::string WithSystemReason(const char* what, int error_number) {
  if (error_number == 0) {
    return what;
  }
  return std::string(what) + " (" + std::strerror(error_number) + ")";
}

}  // namespace

// Quota and full-disk errors both give kDiskFull, and EFBIG is the system's limit on a file's
// size. The path and permission errors all give kCannotCreate. Every other number, 0 included,
// gives kWriteFailed.
FailureKind WriteFailureKind(int error_number) {
  switch (error_number) {
    case ENOSPC:
    case EDQUOT:
      return FailureKind::kDiskFull;
    case EFBIG:
      return FailureKind::kFileTooLarge;
    case ENOMEM:
      return FailureKind::kOutOfMemory;
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EEXIST:
      return FailureKind::kCannotCreate;
    default:
      return FailureKind::kWriteFailed;
  }
}

FailureReason WriteFailed(int error_number, std::string text) {
  return {WriteFailureKind(error_number), std::move(text)};
}

// An empty text gives a default-constructed reason. Otherwise a failure that tests true lends its
// kind, and one that tests false leaves the text filed as kReadFailed.
FailureReason ReadFailed(const Failure& failure, std::string text) {
  if (text.empty()) {
    return {};
  }
  return {failure ? failure.kind : FailureKind::kReadFailed, std::move(text)};
}

FailureReason RanOutOfMemory() {
  return {FailureKind::kOutOfMemory, "out of memory"};
}

// Every field but the kind keeps its default, so the helpers below set their one detail after
// calling it.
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
    // There are two limits and two messages. A side above kMaxPictureSide names the side limit;
    // otherwise the total pixel count was passed, shown in whole millions by integer division.
    case FailureKind::kTooLarge:
      if (failure.width > kMaxPictureSide || failure.height > kMaxPictureSide) {
        return "the picture is " + Sides(failure) + "; Kestrova splits pictures up to " +
               std::to_string(kMaxPictureSide) + " pixels on a side";
      }
      return "the picture is " + Sides(failure) + "; Kestrova splits pictures of up to " +
             std::to_string(kMaxPicturePixels / 1'000'000) + " million pixels";
    case FailureKind::kOverMemoryBudget:
      // The budget is shown in mebibytes: shifting by 20 drops any remainder.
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
    case FailureKind::kFileTooLarge:
      return "the file would pass the size limit the system sets";
    case FailureKind::kCannotCreate:
      return "the file could not be created";
  }
  // Reached for a kind value that no case names.
  return "the picture could not be converted";
}

// Gives short lower-case names with hyphens. kNone gives an empty name, and kReadFailed is named
// "unreadable".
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
    case FailureKind::kFileTooLarge:
      return "file-too-large";
    case FailureKind::kCannotCreate:
      return "cannot-create";
  }
  return "failed";
}

}  // namespace kestrova
