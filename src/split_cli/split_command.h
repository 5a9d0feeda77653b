#pragma once

#include "split_options.h"

#include <functional>
#include <istream>
#include <string>

namespace kestrova {

// What a build may add to a run: called in an input's own process before its picture is read.
struct SplitHooks {
  std::function<void(const std::string& input)> before_reading;
  // Called in an input's own process after each tile of a pyramid, on the thread that wrote it.
  std::function<void()> after_tile;
};

// Runs kestrova-split: expands the inputs, plans every picture, refuses a run whose pieces would
// share a name, then splits each input in a process of its own, several at a time. Writes the
// JSON lines or plan to standard output, the progress line and failures to standard error, and
// returns the exit code.
int RunSplitCommand(const SplitCommandOptions& options, std::istream& standard_input,
                    const SplitHooks& hooks = {});

}  // namespace kestrova
