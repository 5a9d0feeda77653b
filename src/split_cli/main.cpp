// kestrova-split: cuts pictures into pieces from the command line. See --help.

#include "split_program.h"

int main(int argc, char** argv) {
  return kestrova::RunSplitProgram(argc, argv);
}
