#pragma once

// Why a conversion failed: a closed list of kinds, and one function that puts a failure in the
// plain words the user reads. Every reader maps its library's errors to these kinds, so no
// decoder's own wording reaches the user.

#include <cstdint>
#include <string>

namespace kestrova {

enum class FailureKind {
  kNone,
  kEmptyFile,
  kNotAPicture,
  kCutShort,
  kChecksum,
  kDamaged,
  kUnsupported,
  kNoPixels,
  kTooLarge,          // a side or the pixel count is over the limit
  kOverMemoryBudget,  // reading this picture would take more memory than the converter allows
  kTooManyScans,      // a progressive JPEG that goes over its picture more often than any real one
  kOutOfMemory,
  kReadFailed,        // the input could not be read (error_number says why)
  kChangedWhileRead,  // the input was cut short by another program while it was read
  kWriteFailed,       // the JPEG could not be written (error_number says why)
  kNotRegularFile,    // a FIFO, device, socket or folder where a picture file was expected
  kDiskFull,          // the disk or the user's quota is full
  kStopped,           // the caller asked the work to stop
  kFileTooLarge,      // a file would pass the size limit the system sets
  kCannotCreate,  // a file or folder cannot be made where it goes (denied, read-only, no folder)
};

struct Failure {
  FailureKind kind = FailureKind::kNone;
  // The picture's sides, for kTooLarge and kOverMemoryBudget.
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  // The system's error number, for kReadFailed and kWriteFailed (0: unknown).
  int error_number = 0;
  // For kUnsupported: what the picture is, in plain words ("a BMP of 64 bits a pixel"); may be
  // empty.
  std::string what;

  explicit operator bool() const { return kind != FailureKind::kNone; }
};

// A failure as the user reads it, with its kind for programs: what a file writer, a sink and a
// cutter's outcome carry. The words are the writer's own (the system's, with the file's path where
// the writer knows it); the kind is given where the failure is met, never found from the words.
struct FailureReason {
  FailureKind kind = FailureKind::kNone;
  std::string text;

  explicit operator bool() const { return kind != FailureKind::kNone; }
};

// The kind of a failed write, from the system's error number: a full disk or quota, a file past
// the size limit, no memory, a file or folder that cannot be made there, or else kWriteFailed.
FailureKind WriteFailureKind(int error_number);

// A write that failed with the system's `error_number`, told in `text`.
FailureReason WriteFailed(int error_number, std::string text);

// A reading that failed for `failure`, told in `text` (the reader's words, or its feed's own, which
// a failure with no kind stands behind); none when `text` is empty.
FailureReason ReadFailed(const Failure& failure, std::string text);

// Memory ran out (std::bad_alloc) while a file was made.
FailureReason RanOutOfMemory();

Failure Fail(FailureKind kind);
Failure FailWithError(FailureKind kind, int error_number);
Failure FailUnsupported(std::string what);
Failure FailTooLarge(std::uint64_t width, std::uint64_t height);
Failure FailOverMemoryBudget(std::uint64_t width, std::uint64_t height);

// The failure in plain English, on one line.
std::string Describe(const Failure& failure);

// The kind's name for programs that read the outcome ("cut-short"), stable from release to
// release; empty for kNone.
std::string KindName(FailureKind kind);

}  // namespace kestrova
