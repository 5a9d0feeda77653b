// kestrova-split: cuts pictures into pieces from the command line. See --help.

#include "split_command.h"

#include <tiffio.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>

namespace {

#ifdef KESTROVA_TEST_HOOKS
// Only in the test build: a picture of this file name crashes its process, so the tests can
// show that one crash loses only that picture.
void CrashOnNamedPicture(const std::string& input) {
  const char* name = std::getenv("KESTROVA_TEST_CRASH_ON");
  if (name != nullptr && *name != '\0' && input.size() >= std::strlen(name) &&
      input.compare(input.size() - std::strlen(name), std::string::npos, name) == 0) {
    std::raise(SIGSEGV);
  }
}

// Only in the test build: the process is killed after this many tiles of a pyramid, as a killed
// task's would be.
void KillAfterTiles() {
  static std::atomic<long long> tiles{0};
  const char* limit = std::getenv("KESTROVA_TEST_KILL_AFTER_TILES");
  if (limit != nullptr && ++tiles >= std::atoll(limit)) {
    std::raise(SIGKILL);
  }
}
#endif

int Run(int argc, char** argv) {
  const kestrova::ParsedSplitOptions parsed =
      kestrova::ParseSplitOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::fputs(kestrova::kSplitUsage, stdout);
    return kestrova::kExitDone;
  }
  if (parsed.version) {
    std::printf("kestrova-split %s\n", KESTROVA_VERSION);
    return kestrova::kExitDone;
  }
  if (!parsed.error.empty()) {
    kestrova::PrintUsageError("kestrova-split", parsed.error);
    return kestrova::kExitUsage;
  }
  // The TIFF reader takes libtiff's messages into its reason.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  kestrova::SplitHooks hooks;
#ifdef KESTROVA_TEST_HOOKS
  hooks.before_reading = CrashOnNamedPicture;
  hooks.after_tile = KillAfterTiles;
#endif
  return kestrova::RunSplitCommand(parsed.options, std::cin, hooks);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("kestrova-split: out of memory\n", stderr);
    return kestrova::kExitFailed;
  }
}
