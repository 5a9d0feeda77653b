// converter_peak_memory: runs a program within an address-space limit and prints its peak
// resident memory in KiB on standard output; the program's standard error passes through and
// its exit status is returned.
//
//   converter_peak_memory <address space in bytes, 0 for none> <program> [arguments...]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: converter_peak_memory <address space> <program> [arguments...]\n", stderr);
    return 2;
  }
  const rlim_t address_space = std::strtoull(argv[1], nullptr, 10);
  const pid_t child = ::fork();
  if (child == 0) {
    if (address_space != 0) {
      const rlimit limit{address_space, address_space};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::execv(argv[2], argv + 2);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child) {
    return 126;
  }
  std::printf("%ld\n", usage.ru_maxrss);
  if (WIFSIGNALED(status)) {
    // The caller sees a crash as a crash.
    ::signal(WTERMSIG(status), SIG_DFL);
    ::kill(::getpid(), WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
