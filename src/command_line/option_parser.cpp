/*
 * Reads a command line against a table of OptionRule rows and writes help text from the same
 * table. TableReader first splits the words into operands and option occurrences, keyed by long
 * name with the last occurrence winning. Then, unless an "alone" option was given, it checks the
 * values of single-row options and lets the program's chooser pick a mode from the raw texts. Next
 * it refuses options that have no row in that mode, and finally it hands each applicable row its
 * value or default through the row's set callback. An option may have several rows, each for its
 * own modes with its own form and range. The first error at any step ends the reading and is
 * returned in ParsedCommandLine.error.
 */
#include "option_parser.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <tuple>

namespace kestrova {

namespace {

// Where an option's help starts, and how wide the help is: a usual terminal's 100 columns,
// less a margin.
constexpr std::size_t kHelpColumn = 28;
constexpr std::size_t kHelpWidth = 96;

// The edit distance between two names (insertions, deletions, substitutions, swaps of two
// neighbours).
std::size_t Distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b, and row 0
  // and column 0 count pure insertions. Example: "ovelrap" to "overlap" is 1, through one swap.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) {
    d[i][0] = i;
  }
  for (std::size_t j = 0; j <= b.size(); ++j) {
    d[0][j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::string Shown(const OptionRule& rule) {
  return "--" + rule.long_name;
}

// "a, b or c".
std::string Listed(const std::vector<std::string>& items, const char* last_joint) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      // Example: {"a", "b", "c"} with " or " gives "a, b or c". A single item gets no joint.
      text += i + 1 == items.size() ? last_joint : ", ";
    }
    text += items[i];
  }
  return text;
}

std::string RangeText(const OptionRule& rule) {
  return std::to_string(rule.minimum) + " to " + std::to_string(rule.maximum);
}

// The value as the help shows it after the option's names.
std::string ValueShown(const OptionRule& rule) {
  std::string shown = rule.value_name;
  if (shown.empty()) {
    // Without a value name, the choices stand in joined by '|': choices a and b show as "a|b".
    for (const std::string& choice : rule.choices) {
      shown += (shown.empty() ? "" : "|") + choice;
    }
  }
  return shown;
}

// What a value of the rule looks like, in words: "a whole number from 1 to 100".
std::string ValueInWords(const OptionRule& rule) {
  switch (rule.form) {
    case ValueForm::kNumber:
      return "a whole number from " + RangeText(rule);
    case ValueForm::kPair:
      return rule.value_name + ", each from " + RangeText(rule);
    case ValueForm::kPairOrSide:
      return rule.value_name + " or one number for both, each from " + RangeText(rule);
    case ValueForm::kChoice:
      return Listed(rule.choices, " or ");
    case ValueForm::kText:
      break;
  }
  // kText is described by its value name alone.
  return rule.value_name;
}

bool SameValues(const OptionRule& a, const OptionRule& b) {
  // Rows that agree on these need no mode named in an error; see Takes.
  return a.form == b.form && a.minimum == b.minimum && a.maximum == b.maximum &&
         a.choices == b.choices;
}

struct Occurrence {
  const OptionRule* rule = nullptr;  // the first row of the option's name
  std::string text;
  bool has_value = false;  // "--name=" gives an empty value; "--name" none
};

// One reading of a command line by a table.
class TableReader {
 public:
  TableReader(const std::vector<OptionRule>& rules, const ProgramModes& modes)
      : rules_(rules), modes_(modes) {}

  ParsedCommandLine Read(const std::vector<std::string>& arguments) {
    // Word errors stop the reading before any option is applied, so no set callback runs for a
    // line with an unknown option or a missing value.
    parsed_.error = ReadWords(arguments);
    if (parsed_.error.empty()) {
      parsed_.error = TakeOptions();
    }
    // parsed_ is moved out, so a TableReader is meant for one Read.
    return std::move(parsed_);
  }

 private:
  const OptionRule* FirstRow(const std::string& long_name) const {
    // While words are read, the first row with a name stands for the option; the mode picks among
    // its rows later.
    for (const OptionRule& rule : rules_) {
      if (rule.long_name == long_name) {
        return &rule;
      }
    }
    return nullptr;
  }

  const OptionRule* ShortRow(char short_name) const {
    for (const OptionRule& rule : rules_) {
      if (rule.short_name == short_name) {
        return &rule;
      }
    }
    return nullptr;
  }

  std::vector<const OptionRule*> RowsOf(const std::string& long_name) const {
    std::vector<const OptionRule*> rows;
    for (const OptionRule& rule : rules_) {
      if (rule.long_name == long_name) {
        rows.push_back(&rule);
      }
    }
    return rows;
  }

  // The modes as the program names them, by its names in its order, each name taken when all
  // of its modes are among those left: "--grid, --tile or --pyramid deepzoom".
  std::string ModesInWords(OptionModes modes) const {
    std::vector<std::string> names;
    for (const auto& [set, name] : modes_.names) {
      // Each name taken removes its modes, so a later name covering modes already named is
      // skipped. The check set != 0 stops an empty set from matching every time.
      if ((set & modes) == set && set != 0) {
        names.push_back(name);
        modes &= ~set;
      }
    }
    return Listed(names, " or ");
  }

  // "--tile takes a whole number from 16 to 8192 with --pyramid": the modes are named when
  // another row of the option takes other values.
  std::string Takes(const OptionRule& rule) const {
    std::string text = Shown(rule) + " takes " + ValueInWords(rule);
    const std::string modes = ModesInWords(rule.modes);
    // The modes are added only when another row of the same option differs in form, range or
    // choices, and the mode words are not just this option's own name.
    for (const OptionRule* other : RowsOf(rule.long_name)) {
      if (!SameValues(*other, rule) && modes != Shown(rule)) {
        return text + " with " + modes;
      }
    }
    return text;
  }

  // The value checked against the rule's form and range; the error names both.
  std::string Check(const OptionRule& rule, const std::string& text, OptionValue& value) const {
    // The numbers start at zero and are filled only for numeric forms.
    value = {text, 0, 0};
    if (text.empty()) {
      return Takes(rule) + ", not an empty value";
    }
    bool fits = true;
    if (rule.form == ValueForm::kNumber) {
      const std::optional<long long> number = ParseNumber(text, rule.minimum, rule.maximum);
      fits = number.has_value();
      // A single number fills both first and second.
      value.first = value.second = number.value_or(0);
    } else if (rule.form == ValueForm::kPair || rule.form == ValueForm::kPairOrSide) {
      const auto pair =
          ParsePair(text, rule.minimum, rule.maximum, rule.form == ValueForm::kPairOrSide);
      fits = pair.has_value();
      std::tie(value.first, value.second) = pair.value_or(std::make_pair(0LL, 0LL));
    } else if (rule.form == ValueForm::kChoice) {
      // kText has no check beyond not being empty.
      fits = std::find(rule.choices.begin(), rule.choices.end(), text) != rule.choices.end();
    }
    return fits ? std::string() : Takes(rule) + ", not \"" + text + "\"";
  }

  std::string UnknownOption(const std::string& argument) const {
    std::string message = "unknown option " + argument;
    if (argument.rfind("--", 0) == 0) {
      // Only the part before any '=' is compared. Example: "--qualty=5" gives "qualty", distance 1
      // from "quality".
      const std::string typed = argument.substr(2, argument.find('=') - 2);
      if (const std::string near = NearestOptionName(rules_, typed); !near.empty()) {
        message += "; did you mean --" + near + "?";
      }
    }
    return message;
  }

  // A word the table reads as an option, which a separate value may not be ("--iiif-id -o"
  // is missing its value); "-1" is no option, so it stays a value to be checked.
  bool IsOption(const std::string& word) const {
    if (word.rfind("--", 0) == 0) {
      // A bare "--" counts as an option here, so it is never taken as a value.
      return word.size() == 2 || FirstRow(word.substr(2, word.find('=') - 2)) != nullptr;
    }
    // A dash followed by a letter with no short row, such as "-1" in a table without '1', stays a
    // value.
    return word.size() >= 2 && word[0] == '-' && ShortRow(word[1]) != nullptr;
  }

  // The next word as the value of `rule`, unless there is none or it is an option.
  std::string TakeNextWord(const OptionRule& rule, const std::vector<std::string>& words,
                           std::size_t& i) {
    if (i + 1 == words.size()) {
      return Shown(rule) + " needs a value";
    }
    if (IsOption(words[i + 1])) {
      const std::string& next = words[i + 1];
      return Shown(rule) + " needs a value, and " + next +
             (next == "--" ? " ends the options; " : " is an option; ") + Shown(rule) + "=" + next +
             " gives it as the value";
    }
    // ++i consumes the value word so that ReadWords does not read it again.
    Note(rule, words[++i], true);
    return {};
  }

  void Note(const OptionRule& rule, std::string text, bool has_value) {
    // A repeated option overwrites its earlier occurrence.
    given_[rule.long_name] = {&rule, std::move(text), has_value};
  }

  // "--skip-blank 5": the optional value takes "=", so 5 would be an input; when it is no file
  // and would have been the option's value, the user meant the value.
  std::string MisplacedValue(const OptionRule& rule, const std::string& word) const {
    OptionValue unused;
    std::error_code error;
    // The check stays silent when the word does not fit the option or names an existing path, so a
    // real input file is never called a misplaced value. The error_code overload keeps exists from
    // throwing.
    if (!Check(rule, word, unused).empty() || std::filesystem::exists(word, error)) {
      return {};
    }
    return "did you mean " + Shown(rule) + "=" + word + "? " + Shown(rule) +
           " takes its value only after \"=\", and there is no file named " + word;
  }

  std::string ReadLong(const std::vector<std::string>& words, std::size_t& i) {
    const std::string& word = words[i];
    const std::size_t equals = word.find('=');
    // With no '=', find gives npos, and substr takes the rest of the word as the name.
    const OptionRule* rule = FirstRow(word.substr(2, equals - 2));
    if (rule == nullptr) {
      return UnknownOption(word);
    }
    if (equals != std::string::npos) {
      if (rule->value == OptionRule::Value::kNone) {
        return Shown(*rule) + " takes no value";
      }
      Note(*rule, word.substr(equals + 1), true);
    } else if (rule->value == OptionRule::Value::kRequired) {
      return TakeNextWord(*rule, words, i);
    } else {
      Note(*rule, {}, false);
      if (rule->value == OptionRule::Value::kOptional) {
        // A bare optional-value option is remembered for the next word only, so MisplacedValue can
        // look at it.
        bare_optional_ = rule;
      }
    }
    return {};
  }

  // -qg 2x3, -g2x3: the letters are options until one takes a value, which is the rest of the
  // word or the next word.
  std::string ReadShort(const std::vector<std::string>& words, std::size_t& i) {
    const std::string& word = words[i];
    // Example: "-qg2x3", with q taking no value and g a required one, notes q bare, then gives g
    // the value "2x3" and stops.
    for (std::size_t j = 1; j < word.size(); ++j) {
      const OptionRule* rule = ShortRow(word[j]);
      if (rule == nullptr) {
        return UnknownOption(std::string("-") + word[j]);
      }
      // Optional-value letters are always taken bare; a short option never carries an optional
      // value.
      if (rule->value != OptionRule::Value::kRequired) {
        Note(*rule, {}, false);
        continue;
      }
      if (j + 1 == word.size()) {
        return TakeNextWord(*rule, words, i);
      }
      Note(*rule, word.substr(j + 1), true);
      break;
    }
    return {};
  }

  std::string ReadWords(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& word = words[i];
      // exchange clears the remembered bare option, so it applies to exactly the one word after
      // it.
      const OptionRule* bare_before = std::exchange(bare_optional_, nullptr);
      if (word == "--") {
        // Every word after "--" is an operand, even one starting with a dash.
        parsed_.operands.insert(parsed_.operands.end(), words.begin() + i + 1, words.end());
        break;
      }
      std::string error;
      // A lone "-" and any word not starting with '-' are operands.
      if (word.size() < 2 || word[0] != '-') {
        if (bare_before != nullptr) {
          error = MisplacedValue(*bare_before, word);
        }
        parsed_.operands.push_back(word);
      } else {
        error = word[1] == '-' ? ReadLong(words, i) : ReadShort(words, i);
      }
      if (!error.empty()) {
        return error;
      }
    }
    return {};
  }

  // mode_ starts as kEveryMode, so without a chooser every row applies.
  bool Applies(const OptionRule& rule) const { return (rule.modes & mode_) != 0; }

  // The option's value as given, or its default; an option without either takes no value.
  std::string Take(const OptionRule& rule, const Occurrence* occurrence) {
    std::string text;
    if (occurrence == nullptr) {
      // An absent option is given a value only by a required-value row with a default; otherwise
      // its target is left untouched.
      if (rule.value != OptionRule::Value::kRequired || rule.default_value.empty()) {
        return {};
      }
      text = rule.default_value;
    } else if (occurrence->has_value) {
      text = occurrence->text;
    } else if (rule.value == OptionRule::Value::kNone || rule.default_value.empty()) {
      return rule.set(OptionValue{});
    } else {
      text = rule.default_value;
    }
    OptionValue value;
    if (std::string error = Check(rule, text, value); !error.empty()) {
      return error;
    }
    return rule.set(value);
  }

  // The options of one row are checked before the mode is chosen, so the choice may rely on
  // their values; an option with a row for each mode once the mode says which row.
  std::string CheckOptionsOfOneRow() const {
    for (const OptionRule& rule : rules_) {
      const auto found = given_.find(rule.long_name);
      OptionValue unused;
      // Options with several rows wait for the mode, because which row's range applies depends on
      // it.
      if (found != given_.end() && found->second.has_value && RowsOf(rule.long_name).size() == 1) {
        if (std::string error = Check(rule, found->second.text, unused); !error.empty()) {
          return error;
        }
      }
    }
    return {};
  }

  std::string ChooseMode() {
    if (!modes_.choose) {
      return {};
    }
    std::map<std::string, std::string> given;
    for (const auto& [name, occurrence] : given_) {
      // The chooser sees only texts, and a bare option appears with an empty text.
      given[name] = occurrence.text;
    }
    ProgramModes::Choice choice = modes_.choose(given);
    // The mode is taken even when an error comes back; the error alone stops the reading.
    mode_ = choice.mode;
    return choice.error;
  }

  // "--overlap does not apply to --pyramid iiif (only to --grid, --tile or --pyramid
  // deepzoom)".
  std::string OutsideItsModes(const std::string& long_name) const {
    OptionModes modes = 0;
    for (const OptionRule* row : RowsOf(long_name)) {
      modes |= row->modes;
    }
    std::string error = "--" + long_name + " does not apply to " + ModesInWords(mode_);
    if (const std::string where = ModesInWords(modes); where != "--" + long_name) {
      error += " (only to " + where + ")";
    }
    return error;
  }

  std::string CheckModes() const {
    for (const OptionRule& rule : rules_) {
      const std::vector<const OptionRule*> rows = RowsOf(rule.long_name);
      // An option is refused only when none of its rows covers the chosen mode.
      if (given_.count(rule.long_name) > 0 &&
          std::none_of(rows.begin(), rows.end(),
                       [&](const OptionRule* row) { return Applies(*row); })) {
        return OutsideItsModes(rule.long_name);
      }
    }
    return {};
  }

  // Each row of the mode takes its option's value or its default, in the table's order.
  std::string TakeEach() {
    for (const OptionRule& rule : rules_) {
      if (!Applies(rule)) {
        continue;
      }
      const auto found = given_.find(rule.long_name);
      if (std::string error = Take(rule, found == given_.end() ? nullptr : &found->second);
          !error.empty()) {
        return error;
      }
    }
    return {};
  }

  std::string TakeOptions() {
    for (const OptionRule& rule : rules_) {
      // An alone option such as --help sets its flag and skips every other check, so it works even
      // beside bad values. When several are given, table order picks one.
      if (rule.alone && given_.count(rule.long_name) > 0) {
        return rule.set(OptionValue{});
      }
    }
    std::string error = CheckOptionsOfOneRow();
    if (error.empty()) {
      error = ChooseMode();
    }
    if (error.empty()) {
      error = CheckModes();
    }
    return error.empty() ? TakeEach() : error;
  }

  const std::vector<OptionRule>& rules_;
  const ProgramModes& modes_;
  ParsedCommandLine parsed_;
  std::map<std::string, Occurrence> given_;    // by long name, the last of each
  const OptionRule* bare_optional_ = nullptr;  // an optional value's option, given bare
  OptionModes mode_ = kEveryMode;
};

// `text` in lines of at most kHelpWidth columns after `first_line`, the others indented by
// `indent` spaces.
std::string Wrapped(std::string first_line, const std::string& text, std::size_t indent) {
  std::string wrapped;
  std::string line = std::move(first_line);
  bool line_has_words = false;
  std::size_t start = 0;
  while (start < text.size()) {
    // Words are split on single spaces only, so a word wider than the line is kept whole and
    // overflows.
    const std::size_t end = std::min(text.find(' ', start), text.size());
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    // line_has_words keeps the first word after the prefix on its line, even when it overflows.
    if (line_has_words && line.size() + 1 + word.size() > kHelpWidth) {
      wrapped += line + "\n";
      line.assign(indent, ' ');
      line_has_words = false;
    }
    line += (line_has_words ? " " : "") + word;
    line_has_words = true;
  }
  return wrapped + line + "\n";
}

}  // namespace

std::string NearestOptionName(const std::vector<OptionRule>& rules, const std::string& typed) {
  std::string nearest;
  // The allowed distance is 1 for names under six characters and 2 from six on. Example: "ovrlap"
  // (6 characters) allows 2.
  std::size_t best = std::max<std::size_t>(1, std::min<std::size_t>(2, typed.size() / 3));
  for (const OptionRule& rule : rules) {
    // A typed prefix of at least two characters counts as distance 0.
    const bool prefix = typed.size() >= 2 && rule.long_name.rfind(typed, 0) == 0;
    const std::size_t distance = prefix ? 0 : Distance(typed, rule.long_name);
    // Only a strictly closer name replaces the current one, so ties keep the earlier row. An empty
    // `nearest` lets the first candidate at exactly the limit in.
    if (distance <= best && (nearest.empty() || distance < best)) {
      nearest = rule.long_name;
      best = distance;
    }
  }
  return nearest;
}

ParsedCommandLine ParseCommandLine(const std::vector<OptionRule>& rules,
                                   const std::vector<std::string>& arguments,
                                   const ProgramModes& modes) {
  return TableReader(rules, modes).Read(arguments);
}

std::optional<long long> ParseNumber(const std::string& text, long long minimum,
                                     long long maximum) {
  // At most 18 digits keeps stoll below 10^18, inside long long, and digits only means signs and
  // blanks fail before stoll could throw.
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const long long value = std::stoll(text);
  if (value < minimum || value > maximum) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::pair<long long, long long>> ParsePair(const std::string& text, long long minimum,
                                                         long long maximum, bool side_alone) {
  // The first 'x' or 'X' splits the text: "2x3" gives (2, 3). With side_alone and no 'x', "4"
  // gives (4, 4).
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string::npos && !side_alone) {
    return std::nullopt;
  }
  const auto first = ParseNumber(text.substr(0, x), minimum, maximum);
  const auto second =
      x == std::string::npos ? first : ParseNumber(text.substr(x + 1), minimum, maximum);
  if (!first || !second) {
    return std::nullopt;
  }
  return std::make_pair(*first, *second);
}

std::string OptionList(const std::vector<const OptionRule*>& rules) {
  std::string list;
  for (const OptionRule* rule : rules) {
    // The short name comes first, or six spaces, so the long names line up.
    std::string line = rule->short_name != 0 ? std::string("  -") + rule->short_name + ", "
                                             : std::string("      ");
    line += Shown(*rule);
    if (rule->value == OptionRule::Value::kRequired) {
      line.append(" ").append(ValueShown(*rule));
    } else if (rule->value == OptionRule::Value::kOptional) {
      line.append("[=").append(ValueShown(*rule)).append("]");
    }
    std::vector<std::string> notes;
    if (rule->form == ValueForm::kNumber) {
      notes.push_back(RangeText(*rule));
    } else if (rule->form == ValueForm::kPair || rule->form == ValueForm::kPairOrSide) {
      notes.push_back("each " + RangeText(*rule));
    }
    if (!rule->default_value.empty()) {
      notes.push_back("default " + rule->default_value);
    }
    std::string help = rule->help;
    if (!notes.empty()) {
      help += " (" + Listed(notes, ", ") + ")";
    }
    // An entry too wide for the help column gets a line of its own, and its help starts on the
    // next line at the column.
    if (line.size() + 2 > kHelpColumn) {
      list += line + "\n";
      line.clear();
    }
    // Pads the option text with spaces up to the help column, or makes an empty line into 28
    // spaces.
    line.resize(kHelpColumn, ' ');
    list += Wrapped(line, help, kHelpColumn);
  }
  return list;
}

std::string HelpParagraph(const std::string& text, std::size_t indent) {
  return Wrapped(std::string(indent, ' '), text, indent);
}

std::string OptionNames(const std::vector<const OptionRule*>& rules) {
  std::vector<std::string> names;
  for (const OptionRule* rule : rules) {
    names.push_back(rule->short_name != 0 ? std::string("-") + rule->short_name : Shown(*rule));
  }
  return Listed(names, " and ");
}

std::function<std::string(const OptionValue&)> SetText(std::string& target) {
  // The setters keep a reference to the target, which must outlive the parse.
  return [&target](const OptionValue& value) -> std::string {
    target = value.text;
    return {};
  };
}

std::function<std::string(const OptionValue&)> SetFlag(bool& target) {
  return [&target](const OptionValue&) -> std::string {
    target = true;
    return {};
  };
}

OptionRule QualityOption(int& target, int default_quality, std::string help, OptionModes modes) {
  // The default is stored as text, so it goes through the same range check as a typed value.
  return {.long_name = "quality",
          .value = OptionRule::Value::kRequired,
          .value_name = "Q",
          .form = ValueForm::kNumber,
          .minimum = 1,
          .maximum = 100,
          .default_value = std::to_string(default_quality),
          .help = std::move(help),
          .modes = modes,
          .set = SetNumber(target)};
}

OptionRule HelpOption(bool& target) {
  return {.long_name = "help",
          .short_name = 'h',
          .help = "this help",
          .alone = true,
          .set = SetFlag(target)};
}

OptionRule VersionOption(bool& target) {
  return {.long_name = "version", .help = "the version", .alone = true, .set = SetFlag(target)};
}

OptionRule BackgroundOption(std::optional<Rgba8>& target, std::string help) {
  return {.long_name = "background",
          .value = OptionRule::Value::kRequired,
          .value_name = "COLOUR",
          .help = std::move(help) +
                  ": a CSS colour name, none, #rgb, #rrggbb, #rrggbbaa, rgb(R,G,B), "
                  "rgba(R,G,B,A) or R,G,B[,A]",
          .set = [&target](const OptionValue& value) -> std::string {
            // The result is stored before it is tested, so a value that is not a colour leaves the
            // target holding no colour.
            target = ParseColour(value.text);
            if (target) {
              return {};
            }
            return "--background takes a colour such as red, #ff000080, rgb(255 0 0), 255,0,0 "
                   "or none, not \"" +
                   value.text + "\"";
          }};
}

void PrintUsageError(const char* program, const std::string& error) {
  // The program name appears in both lines so the suggested command can be copied as it is.
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, error.c_str(), program);
}

}  // namespace kestrova
