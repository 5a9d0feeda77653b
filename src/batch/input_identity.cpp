#include "input_identity.h"

#include <QCryptographicHash>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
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

// Closes the descriptor on every way out.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path)
      : descriptor_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int descriptor() const { return descriptor_; }

 private:
  int descriptor_;
};

}  // namespace

IdentityResult IdentifyInput(const std::string& path) {
  const OpenFile file(path);
  if (file.descriptor() < 0) {
    return {std::nullopt, std::strerror(errno)};
  }
  const std::optional<Stamp> stamp = StampOf(file.descriptor());
  if (!stamp) {
    return {std::nullopt, "not a regular file"};
  }
  QCryptographicHash hash(QCryptographicHash::Blake2b_256);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t count = ::read(file.descriptor(), buffer.data(), buffer.size());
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
  // Without blocking: a FIFO fails the regular-file check instead of waiting for a writer.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    return {};
  }
  std::string fingerprint;
  if (const std::optional<Stamp> stamp = StampOf(descriptor)) {
    QCryptographicHash hash(QCryptographicHash::Blake2b_256);
    hash.addData(QByteArray::number(static_cast<qulonglong>(stamp->size)));
    std::string buffer(kSampleBytes, '\0');
    const std::uint64_t tail = stamp->size > kSampleBytes ? stamp->size - kSampleBytes : 0;
    bool read = true;
    for (const std::uint64_t offset : {std::uint64_t{0}, tail}) {
      const ssize_t count =
          ::pread(descriptor, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      read = read && count >= 0;
      hash.addData(QByteArrayView(buffer.data(), std::max<ssize_t>(count, 0)));
    }
    if (read) {
      fingerprint = hash.result().toHex().left(16).toStdString();
    }
  }
  ::close(descriptor);
  return fingerprint;
}

bool InputUnchanged(const std::string& path, const InputIdentity& identity) {
  {
    const OpenFile file(path);
    const std::optional<Stamp> stamp =
        file.descriptor() < 0 ? std::nullopt : StampOf(file.descriptor());
    if (!stamp || stamp->size != identity.size || stamp->modified_ns != identity.modified_ns) {
      return false;
    }
  }
  const IdentityResult now = IdentifyInput(path);
  return now.identity && *now.identity == identity;
}

}  // namespace kestrova
