#include "child_runner.h"

#include "file_utils.h"
#include "interrupt.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kestrova {

namespace {

// The exit code of a child stopped by a signal to end (its parent's death, an interrupt).
constexpr int kChildStopped = 125;

// The descriptors a child had from its parent: they are not the child's to remove.
constexpr int kTrackedDescriptors = 4096;
std::bitset<kTrackedDescriptors> inherited_descriptors;

// Calls `on_descriptor(fd, name)` for every descriptor this process holds but the one that lists
// them, `name` being its entry in /proc/self/fd. Only async-signal-safe calls, so a signal
// handler may use it.
template <typename OnDescriptor>
void ForEachDescriptor(OnDescriptor on_descriptor) {
  const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return;
  }
  alignas(8) char entries[4096];
  for (;;) {
    const long size = ::syscall(SYS_getdents64, folder, entries, sizeof entries);
    if (size <= 0) {
      break;
    }
    for (long at = 0; at < size;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short length = 0;
      std::memcpy(&length, entries + at + 16, sizeof length);
      const char* name = entries + at + 19;
      at += length;
      int fd = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) {
        fd = fd * 10 + (*c - '0');
      }
      if (name[0] >= '0' && name[0] <= '9' && fd != folder) {
        on_descriptor(fd, name);
      }
    }
  }
  ::close(folder);
}

// Removes the regular files this process opened for writing and has not closed: the pieces and
// records it was writing, which only ever get their names once whole. Only async-signal-safe
// calls, so a signal handler may use it.
void RemoveFilesBeingWritten() {
  ForEachDescriptor([](int fd, const char* name) {
    if (fd < kTrackedDescriptors && inherited_descriptors[fd]) {
      return;
    }
    struct stat status {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(fd, &status) != 0 ||
        !S_ISREG(status.st_mode) || status.st_nlink == 0) {
      return;
    }
    char link[64] = "/proc/self/fd/";
    std::memcpy(link + 14, name, std::min<std::size_t>(std::strlen(name) + 1, 40));
    char path[4096];
    const ssize_t path_size = ::readlink(link, path, sizeof path - 1);
    if (path_size > 0) {
      path[path_size] = '\0';
      ::unlink(path);
    }
  });
}

void EndChildNow(int) {
  RemoveFilesBeingWritten();
  ::_exit(kChildStopped);
}

// What a child does before its job: it ends with its parent, whatever ends the parent (the kernel
// tells it even after a SIGKILL), taking its unfinished files with it; and a write past the file
// size limit fails with EFBIG, reported like a full disk, instead of killing it.
void PrepareChild(pid_t parent) {
  inherited_descriptors.reset();
  ForEachDescriptor([](int fd, const char*) {
    if (fd < kTrackedDescriptors) {
      inherited_descriptors[fd] = true;
    }
  });
  struct sigaction action {};
  action.sa_handler = EndChildNow;
  sigfillset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(signal, &action, nullptr);
  }
  ::signal(SIGXFSZ, SIG_IGN);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have died before the request was made: then no signal will come.
  if (::getppid() != parent) {
    EndChildNow(SIGTERM);
  }
}

struct Child {
  int index = 0;
  pid_t pid = -1;
  int pipe = -1;
  std::string pending;  // the start of a line not yet ended
};

bool StartChild(int index, const std::function<void(int, int)>& job, Child& child) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return false;
  }
  // Anything buffered now would otherwise be written once more by the child.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  if (pid == 0) {
    ::close(ends[0]);
    PrepareChild(parent);
    job(index, ends[1]);
    ::close(ends[1]);
    // No exit handlers and no stdio flushing: they belong to the parent.
    ::_exit(0);
  }
  ::close(ends[1]);
  child = {index, pid, ends[0], {}};
  return true;
}

// Reads what the child has written; false at its end.
bool ReadChild(Child& child, const std::function<void(int, const std::string&)>& on_line) {
  char buffer[65536];
  const ssize_t size = ::read(child.pipe, buffer, sizeof buffer);
  if (size < 0 && (errno == EINTR || errno == EAGAIN)) {
    return true;
  }
  if (size <= 0) {
    return false;
  }
  child.pending.append(buffer, static_cast<std::size_t>(size));
  std::size_t start = 0;
  for (std::size_t end; (end = child.pending.find('\n', start)) != std::string::npos;
       start = end + 1) {
    on_line(child.index, child.pending.substr(start, end - start));
  }
  child.pending.erase(0, start);
  return true;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

}  // namespace

void RunInChildren(int count, int jobs, const std::function<void(int, int)>& job,
                   const std::function<void(int, const std::string&)>& on_line,
                   const std::function<void(int, int)>& on_end) {
  std::vector<Child> running;
  int next = 0;
  bool stop_passed_on = false;
  while (next < count || !running.empty()) {
    // A stop asked of this process alone (kill PID) reaches the children too; no child starts
    // after it, and the inputs not started end as stopped.
    if (const int signal = StopSignal(); signal != 0) {
      for (const Child& child : stop_passed_on ? std::vector<Child>() : running) {
        ::kill(child.pid, signal);
      }
      stop_passed_on = true;
      for (; next < count; ++next) {
        on_end(next, kStoppedBeforeStart);
      }
    }
    while (next < count && static_cast<int>(running.size()) < std::max(jobs, 1)) {
      Child child;
      if (!StartChild(next, job, child)) {
        if (running.empty()) {
          on_end(next, -1);  // no process can be had at all: this input fails
          ++next;
        }
        break;  // try again once a running child has ended
      }
      running.push_back(std::move(child));
      ++next;
    }
    if (running.empty()) {
      continue;
    }
    std::vector<pollfd> polled;
    for (const Child& child : running) {
      polled.push_back({child.pipe, POLLIN, 0});
    }
    if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) {
      break;
    }
    for (std::size_t i = running.size(); i-- > 0;) {
      if (polled[i].revents == 0) {
        continue;
      }
      Child& child = running[i];
      if (ReadChild(child, on_line)) {
        continue;
      }
      if (!child.pending.empty()) {
        on_line(child.index, child.pending);
      }
      ::close(child.pipe);
      const int index = child.index;
      const int status = WaitFor(child.pid);
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      on_end(index, status);
    }
  }
}

bool WriteLine(int out, const std::string& line) {
  const std::string text = line + '\n';
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t size = ::write(out, text.data() + written, text.size() - written);
    if (size < 0 && errno == EINTR) {
      continue;
    }
    if (size <= 0) {
      return false;
    }
    written += static_cast<std::size_t>(size);
  }
  return true;
}

std::string ChildEndReason(int wait_status) {
  if (wait_status == -1) {
    return "no process could be started for it";
  }
  if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGXFSZ) {
    return kDiskFullOrFileTooLarge;
  }
  if (wait_status == kStoppedBeforeStart ||
      (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == kChildStopped)) {
    return StopSignal() != 0 ? "stopped by " + StopSignalName(StopSignal()) + " before it was split"
                             : "stopped before it was split";
  }
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    const char* name = ::sigdescr_np(signal);
    return "crashed while reading the picture (signal " + std::to_string(signal) +
           (name != nullptr ? std::string(", ") + name : std::string()) + ")";
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0) {
    return "stopped with exit code " + std::to_string(WEXITSTATUS(wait_status));
  }
  return {};
}

}  // namespace kestrova
