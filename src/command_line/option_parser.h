#pragma once

#include "colour.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// The exit codes both command-line programs use.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;    // an input failed; the others are still done
inline constexpr int kExitUsage = 2;     // the command line is wrong; nothing was written
inline constexpr int kExitSignal = 128;  // plus the signal that stopped the run

// One option of a program: its names, whether it takes a value, and what to do with it.
struct OptionRule {
  enum class Value {
    kNone,      // --json
    kRequired,  // --grid 2x3, --grid=2x3, -g 2x3, -g2x3
    kOptional,  // --skip-blank or --skip-blank=4: a value only after "=", never the next word
  };
  std::string long_name;  // without the leading "--"
  char short_name = 0;
  Value value = Value::kNone;
  // Takes the value (empty for kNone, and for kOptional given without one); returns the usage
  // error, empty when the value is taken.
  std::function<std::string(const std::string& value)> set;
};

struct ParsedCommandLine {
  std::vector<std::string> operands;  // the words that are not options, in order
  std::string error;                  // the first usage error; empty when there is none
};

// Reads a command line (without the program's name) by the table: short options combine
// (-qg 2x3), long ones take "--name=value" or "--name value", "--" ends the options and "-" is
// an operand. An option given twice keeps its last value. The rules' setters run in the
// table's order.
ParsedCommandLine ParseCommandLine(const std::vector<OptionRule>& rules,
                                   const std::vector<std::string>& arguments);

// The rule's long name closest to a mistyped one ("gird" -> "grid"); empty when none is near.
std::string NearestOptionName(const std::vector<OptionRule>& rules, const std::string& typed);

// A whole number in [minimum, maximum] written in decimal digits; empty for anything else.
std::optional<long long> ParseNumber(const std::string& text, long long minimum, long long maximum);

// An option that takes a whole number in [minimum, maximum] into `target`; the error reads
// "--quality takes a whole number from 1 to 100".
OptionRule NumberOption(std::string long_name, char short_name, long long minimum,
                        long long maximum, std::function<void(long long)> take);

// --background COLOUR into `target`, in the same words for both programs.
OptionRule BackgroundOption(std::optional<Rgba8>& target);

// The same line for every usage error: "kestrova-split: ERROR\nTry 'kestrova-split --help'.".
void PrintUsageError(const char* program, const std::string& error);

}  // namespace kestrova
