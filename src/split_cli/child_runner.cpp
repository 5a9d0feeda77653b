#include "child_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kestrova {

namespace {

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
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  if (pid == 0) {
    ::close(ends[0]);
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
  while (next < count || !running.empty()) {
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
