#pragma once

#include "split_command.h"

namespace kestrova {

// kestrova-split as a whole: reads the command line, runs the split with `hooks` and returns the
// exit status. The installed program passes none; the tests build one that passes their own.
int RunSplitProgram(int argc, char** argv, const SplitHooks& hooks = {});

}  // namespace kestrova
