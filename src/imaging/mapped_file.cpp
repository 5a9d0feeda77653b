#include "mapped_file.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

MappedFile::~MappedFile() {
  if (data_ != nullptr) {
    ::munmap(data_, size_);
  }
}

Failure MappedFile::Open(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) {
    return FailWithError(FailureKind::kReadFailed, errno);
  }
  Failure failure;
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    failure = FailWithError(FailureKind::kReadFailed, errno);
  } else if (!S_ISREG(status.st_mode)) {
    failure = Fail(FailureKind::kNotRegularFile);
  } else if (status.st_size > 0) {
    size_ = static_cast<std::size_t>(status.st_size);
    void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (data == MAP_FAILED) {
      failure = FailWithError(FailureKind::kReadFailed, errno);
      size_ = 0;
    } else {
      data_ = data;
    }
  }
  ::close(descriptor);
  return failure;
}

void MappedFile::Release(std::size_t n) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t end = std::min(n, size_) / page * page;
  if (data_ != nullptr && end > released_) {
    ::madvise(static_cast<unsigned char*>(data_) + released_, end - released_, MADV_DONTNEED);
    released_ = end;
  }
}

std::span<const unsigned char> MappedFile::bytes() const {
  if (data_ == nullptr) {
    return {};
  }
  return {static_cast<const unsigned char*>(data_), size_};
}

}  // namespace kestrova
