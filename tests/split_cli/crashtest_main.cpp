// kestrova-split as the tests build it, never installed: a picture of a named file crashes its
// process, and a pyramid's process is killed after a number of tiles, so the tests can show that
// one crash or kill loses only that picture's work.

#include "split_program.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A picture whose path ends in KESTROVA_TEST_CRASH_ON crashes its process.
void CrashOnNamedPicture(const std::string& input) {
  const char* name = std::getenv("KESTROVA_TEST_CRASH_ON");
  if (name != nullptr && *name != '\0' && input.size() >= std::strlen(name) &&
      input.compare(input.size() - std::strlen(name), std::string::npos, name) == 0) {
    std::raise(SIGSEGV);
  }
}

// The process is killed after KESTROVA_TEST_KILL_AFTER_TILES tiles of a pyramid, as a killed
// task's would be.
void KillAfterTiles() {
  static std::atomic<long long> tiles{0};
  const char* limit = std::getenv("KESTROVA_TEST_KILL_AFTER_TILES");
  if (limit != nullptr && ++tiles >= std::atoll(limit)) {
    std::raise(SIGKILL);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::SplitHooks hooks;
  hooks.before_reading = CrashOnNamedPicture;
  hooks.after_tile = KillAfterTiles;
  return kestrova::RunSplitProgram(argc, argv, hooks);
}
