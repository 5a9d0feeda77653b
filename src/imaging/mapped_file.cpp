#include "mapped_file.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

// Only what is safe in a signal handler is touched there: these, and mmap.
thread_local bool guarded __attribute__((tls_model("initial-exec"))) = false;
thread_local bool cut_short __attribute__((tls_model("initial-exec"))) = false;
std::uintptr_t page_size = 0;
struct sigaction previous_bus_action {};

void OnBusError(int signal, siginfo_t* info, void* context) {
  // BUS_ADRERR: the page lies past the end of the file it maps. A page of zeros takes its place
  // and the read goes on; the reader then finds the picture damaged, and the guard says why.
  if (guarded && info->si_code == BUS_ADRERR) {
    void* page =
        reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(info->si_addr) & ~(page_size - 1));
    if (::mmap(page, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      cut_short = true;
      return;
    }
  }
  if (previous_bus_action.sa_flags & SA_SIGINFO) {
    previous_bus_action.sa_sigaction(signal, info, context);
    return;
  }
  if (previous_bus_action.sa_handler != SIG_DFL && previous_bus_action.sa_handler != SIG_IGN) {
    previous_bus_action.sa_handler(signal);
    return;
  }
  // Not ours: the fault comes again on return, and ends the program as it always would.
  ::sigaction(SIGBUS, &previous_bus_action, nullptr);
}

void InstallBusErrorHandler() {
  page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = &OnBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &previous_bus_action);
}

}  // namespace

CutShortGuard::CutShortGuard() {
  static std::once_flag installed;
  std::call_once(installed, InstallBusErrorHandler);
  cut_short = false;
  guarded = true;
}

CutShortGuard::~CutShortGuard() {
  guarded = false;
}

bool CutShortGuard::FileWasCutShort() const {
  return cut_short;
}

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
