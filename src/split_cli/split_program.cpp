/*
 * Turns the command line into a split run: help and version print and stop, a usage error reports
 * and exits with kExitUsage, and only a parse without an error reaches RunSplitCommand, which
 * reads from standard input.
 */
#include "split_program.h"

#include "codec_messages.h"
#include "picture_reader.h"

#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace kestrova {

namespace {

int Run(int argc, char** argv, const SplitHooks& hooks) {
  const ParsedSplitOptions parsed =
      ParseSplitOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::fputs(SplitUsage().c_str(), stdout);
    return kExitDone;
  }
  if (parsed.version) {
    std::printf("kestrova-split %s\n", KESTROVA_VERSION);
    return kExitDone;
  }
  if (!parsed.error.empty()) {
    PrintUsageError("kestrova-split", parsed.error);
    return kExitUsage;
  }
  KeepCodecMessagesQuiet();
  return RunSplitCommand(parsed.options, std::cin, hooks);
}

}  // namespace

int RunSplitProgram(int argc, char** argv, const SplitHooks& hooks) {
  // Only running out of memory is caught here, becoming a one-line message and kExitFailed; any
  // other exception passes out.
  try {
    return Run(argc, argv, hooks);
  } catch (const std::bad_alloc&) {
    std::fputs("kestrova-split: out of memory\n", stderr);
    return kExitFailed;
  }
}

}  // namespace kestrova
