#pragma once

#include "colour.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova {

// The exit codes both command-line programs use.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;    // an input failed; the others are still done
inline constexpr int kExitUsage = 2;     // the command line is wrong; nothing was written
inline constexpr int kExitSignal = 128;  // plus the signal that stopped the run

// The ways a program runs that take different options (a grid, tiles, a kind of pyramid), one
// bit each.
using OptionModes = std::uint32_t;
inline constexpr OptionModes kEveryMode = ~OptionModes{0};

// What an option's value must look like; the table checks it before the option takes it.
enum class ValueForm {
  kText,        // anything but empty
  kNumber,      // a whole number from the rule's minimum to its maximum
  kPair,        // AxB, each a whole number in the range (--grid 2x3)
  kPairOrSide,  // AxB, or A alone for AxA (--tile 512)
  kChoice,      // one of the rule's choices
};

// A value that passed its rule's form and range.
struct OptionValue {
  std::string text;
  long long first = 0;   // the number, or the first of a pair
  long long second = 0;  // the second of a pair (a side alone is both)
};

// One row of a program's option table: everything about an option in one mode, from which the
// parsing, the checks and the help come. An option whose meaning or range differs between
// modes has a row for each (--tile in pixels for a grid of tiles, a pyramid's square side).
struct OptionRule {
  enum class Value {
    kNone,      // --json
    kRequired,  // --grid 2x3, --grid=2x3, -g 2x3, -g2x3
    kOptional,  // --skip-blank or --skip-blank=4: a value only after "=", never the next word
  };
  std::string long_name{};  // without the leading "--"
  char short_name = 0;
  Value value = Value::kNone;
  std::string value_name{};  // "ROWSxCOLS", as the help shows it; a choice's are its choices
  ValueForm form = ValueForm::kText;
  long long minimum = 0;  // the range of kNumber, kPair and kPairOrSide
  long long maximum = 0;
  std::vector<std::string> choices{};  // kChoice
  // The value taken when the option is not given (or, for kOptional, given without a value);
  // the help shows it. Empty: none.
  std::string default_value{};
  std::string help{};  // one sentence or more; the help adds the range and the default
  OptionModes modes = kEveryMode;
  bool alone = false;  // --help, --version: given, the rest of the command line is not checked
  // Takes a checked value; returns the usage error, empty when the value is taken.
  std::function<std::string(const OptionValue& value)> set{};
};

// How a program with several modes picks one from the options given (long name -> value as
// given) and names sets of them ("--pyramid iiif or iiif2").
struct ProgramModes {
  struct Choice {
    OptionModes mode = kEveryMode;  // a single bit
    std::string error;              // why the options choose no mode
  };
  // Called once the options that have one row are checked.
  std::function<Choice(const std::map<std::string, std::string>& given)> choose;
  // Sets of modes and their names, the preferred first; a single mode's own name among them.
  std::vector<std::pair<OptionModes, std::string>> names;
};

struct ParsedCommandLine {
  std::vector<std::string> operands;  // the words that are not options, in order
  std::string error;                  // the first usage error; empty when there is none
};

// Reads a command line (without the program's name) by the table: short options combine
// (-qg 2x3), long ones take "--name=value" (the value as given, even empty) or "--name value",
// "--" ends the options and "-" is an operand. An option given twice keeps its last value. An
// option given outside the modes of its rows is refused by name. The rules' setters run in the
// table's order, the defaults of the options not given too.
ParsedCommandLine ParseCommandLine(const std::vector<OptionRule>& rules,
                                   const std::vector<std::string>& arguments,
                                   const ProgramModes& modes = {});

// The rule's long name closest to a mistyped one ("gird" -> "grid"); empty when none is near.
std::string NearestOptionName(const std::vector<OptionRule>& rules, const std::string& typed);

// A whole number in [minimum, maximum] written in decimal digits; empty for anything else.
std::optional<long long> ParseNumber(const std::string& text, long long minimum, long long maximum);

// "AxB" (or "A" with `side_alone`) with both numbers in [minimum, maximum]; empty otherwise.
std::optional<std::pair<long long, long long>> ParsePair(const std::string& text, long long minimum,
                                                         long long maximum, bool side_alone);

// The help's list of `rules`, one option a paragraph: names and value, then the help with its
// range and default, wrapped to the terminal's usual width. An option is listed once.
std::string OptionList(const std::vector<const OptionRule*>& rules);

// `text` wrapped as the help's paragraphs are, each line indented by `indent` spaces.
std::string HelpParagraph(const std::string& text, std::size_t indent);

// "-o, --json and -q": the options as the help names them.
std::string OptionNames(const std::vector<const OptionRule*>& rules);

// Setters for the usual rows: the text as given, true for a flag, the number (into an int, a
// long long or an optional of one).
std::function<std::string(const OptionValue&)> SetText(std::string& target);
std::function<std::string(const OptionValue&)> SetFlag(bool& target);
template <typename Number>
std::function<std::string(const OptionValue&)> SetNumber(Number& target) {
  return [&target](const OptionValue& value) -> std::string {
    target = static_cast<Number>(value.first);
    return {};
  };
}

// A pair's two numbers into `first` and `second`.
template <typename Number>
std::function<std::string(const OptionValue&)> SetPair(Number& first, Number& second) {
  return [&first, &second](const OptionValue& value) -> std::string {
    first = static_cast<Number>(value.first);
    second = static_cast<Number>(value.second);
    return {};
  };
}

// The rows both programs have, in the same words. --background COLOUR: `help` says what it
// fills.
OptionRule BackgroundOption(std::optional<Rgba8>& target, std::string help);
OptionRule QualityOption(int& target, int default_quality, std::string help,
                         OptionModes modes = kEveryMode);
OptionRule HelpOption(bool& target);
OptionRule VersionOption(bool& target);

// The same line for every usage error: "kestrova-split: ERROR\nTry 'kestrova-split --help'.".
void PrintUsageError(const char* program, const std::string& error);

}  // namespace kestrova
