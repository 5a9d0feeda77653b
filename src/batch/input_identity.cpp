/*
 * Identifies an input file by its size, its modification time in nanoseconds and a Blake2b-256
 * hash of its whole content, and later tells whether the file is still the same. Each function
 * opens the file through OpenRegularFile and takes the stamp with fstat on that same descriptor,
 * so the stamp belongs to the file that is read. InputUnchanged compares the cheap stamp first and
 * reads the whole file only when it matches. ContentFingerprint hashes only the size and the first
 * and last 64 KiB, giving a short tag.
 */
#include "input_identity.h"

#include "file_utils.h"

#include <QCryptographicHash>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kestrova {

namespace {

struct Stamp {
  std::uint64_t size;
  std::int64_t modified_ns;
};

std::optional<Stamp> StampOf(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  return Stamp{
      static_cast<std::uint64_t>(status.st_size),
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

}  // namespace

IdentityResult IdentifyInput(const std::string& path) {
  const OpenedFile opened = OpenRegularFile(path);
  const FileDescriptor& file = opened.file;
  if (!file.valid()) {
    return {std::nullopt, opened.error};
  }
  const std::optional<Stamp> stamp = StampOf(file.get());
  if (!stamp) {
    return {std::nullopt, kNotRegularFile};
  }
  QCryptographicHash hash(QCryptographicHash::Blake2b_256);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    // A read cut short by a signal is retried; any other failure returns the system's error text.
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return {std::nullopt, std::strerror(errno)};
    }
    if (count == 0) {
      break;
    }
    hash.addData(QByteArrayView(buffer.data(), count));
  }
  return {InputIdentity{stamp->size, stamp->modified_ns, hash.result().toHex().toStdString()}, {}};
}

std::string ContentFingerprint(const std::string& path) {
  constexpr std::size_t kSampleBytes = std::size_t{64} << 10;
  const OpenedFile opened = OpenRegularFile(path);
  const std::optional<Stamp> stamp =
      opened.file.valid() ? StampOf(opened.file.get()) : std::nullopt;
  if (!stamp) {
    return {};
  }
  QCryptographicHash hash(QCryptographicHash::Blake2b_256);
  hash.addData(QByteArray::number(static_cast<qulonglong>(stamp->size)));
  std::string buffer(kSampleBytes, '\0');
  // For a 100 KiB file the tail starts at 102400 − 65536 = 36864, so the two samples overlap; a
  // file of at most 64 KiB is read from offset 0 twice.
  const std::uint64_t tail = stamp->size > kSampleBytes ? stamp->size - kSampleBytes : 0;
  for (const std::uint64_t offset : {std::uint64_t{0}, tail}) {
    const ssize_t count =
        ::pread(opened.file.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (count < 0) {
      return {};
    }
    hash.addData(QByteArrayView(buffer.data(), count));
  }
  // Only the first 16 hex digits (64 bits) are kept.
  return hash.result().toHex().left(16).toStdString();
}

bool InputUnchanged(const std::string& path, const InputIdentity& identity) {
  {
    const OpenedFile opened = OpenRegularFile(path);
    const std::optional<Stamp> stamp =
        opened.file.valid() ? StampOf(opened.file.get()) : std::nullopt;
    if (!stamp || stamp->size != identity.size || stamp->modified_ns != identity.modified_ns) {
      return false;
    }
  }
  // The file is opened again here and hashed in full, so an edit that kept both the size and the
  // time is still caught by the content hash.
  const IdentityResult now = IdentifyInput(path);
  return now.identity && *now.identity == identity;
}

}  // namespace kestrova
