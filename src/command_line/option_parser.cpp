#include "option_parser.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>

namespace kestrova {

namespace {

// What CLI11 reports for a flag given without "=value".
constexpr char kFlagWithoutValue[] = "true";

// The edit distance between two names (insertions, deletions, substitutions, swaps of two
// neighbours).
std::size_t Distance(const std::string& a, const std::string& b) {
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

std::string UnknownOption(const std::vector<OptionRule>& rules, const std::string& argument) {
  std::string message = "unknown option " + argument;
  if (argument.rfind("--", 0) == 0) {
    const std::string typed = argument.substr(2, argument.find('=') - 2);
    if (const std::string near = NearestOptionName(rules, typed); !near.empty()) {
      message += "; did you mean --" + near + "?";
    }
  }
  return message;
}

// The rule a CLI11 message about a missing value speaks of: it starts with the option's names.
const OptionRule* RuleNamedIn(const std::vector<OptionRule>& rules, const std::string& message) {
  for (const OptionRule& rule : rules) {
    const std::string shown = Shown(rule);
    if (message.find(shown + ":") != std::string::npos ||
        message.find(shown + ",") != std::string::npos) {
      return &rule;
    }
  }
  return nullptr;
}

}  // namespace

std::string NearestOptionName(const std::vector<OptionRule>& rules, const std::string& typed) {
  std::string nearest;
  std::size_t best = std::max<std::size_t>(1, std::min<std::size_t>(2, typed.size() / 3));
  for (const OptionRule& rule : rules) {
    const bool prefix = typed.size() >= 2 && rule.long_name.rfind(typed, 0) == 0;
    const std::size_t distance = prefix ? 0 : Distance(typed, rule.long_name);
    if (distance <= best && (nearest.empty() || distance < best)) {
      nearest = rule.long_name;
      best = distance;
    }
  }
  return nearest;
}

ParsedCommandLine ParseCommandLine(const std::vector<OptionRule>& rules,
                                   const std::vector<std::string>& arguments) {
  ParsedCommandLine parsed;
  CLI::App app;
  app.set_help_flag();
  app.allow_extras();
  std::vector<CLI::Option*> options;
  for (const OptionRule& rule : rules) {
    std::string names = Shown(rule);
    if (rule.short_name != 0) {
      names = std::string("-") + rule.short_name + "," + names;
    }
    CLI::Option* option =
        rule.value == OptionRule::Value::kRequired ? app.add_option(names) : app.add_flag(names);
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    options.push_back(option);
  }
  app.add_option("operands", parsed.operands);
  // The words after "--" are operands, whatever they look like.
  const auto end_of_options = std::find(arguments.begin(), arguments.end(), "--");
  // CLI11 takes the words last first.
  std::vector<std::string> words(std::make_reverse_iterator(end_of_options), arguments.rend());
  try {
    app.parse(words);
  } catch (const CLI::ParseError& error) {
    const OptionRule* rule = RuleNamedIn(rules, error.what());
    parsed.error = rule != nullptr ? Shown(*rule) + " needs a value" : error.what();
    return parsed;
  }
  if (const std::vector<std::string> unknown = app.remaining(); !unknown.empty()) {
    parsed.error = UnknownOption(rules, unknown.front());
    return parsed;
  }
  if (end_of_options != arguments.end()) {
    parsed.operands.insert(parsed.operands.end(), end_of_options + 1, arguments.end());
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (options[i]->count() == 0) {
      continue;
    }
    const OptionRule& rule = rules[i];
    std::string value = options[i]->results().back();
    if (rule.value != OptionRule::Value::kRequired) {
      if (value == kFlagWithoutValue) {
        value.clear();
      } else if (rule.value == OptionRule::Value::kNone) {
        parsed.error = Shown(rule) + " takes no value";
        return parsed;
      }
    }
    if (std::string failure = rule.set(value); !failure.empty()) {
      parsed.error = std::move(failure);
      return parsed;
    }
  }
  return parsed;
}

std::optional<long long> ParseNumber(const std::string& text, long long minimum,
                                     long long maximum) {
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

OptionRule NumberOption(std::string long_name, char short_name, long long minimum,
                        long long maximum, std::function<void(long long)> take) {
  const std::string error = "--" + long_name + " takes a whole number from " +
                            std::to_string(minimum) + " to " + std::to_string(maximum);
  return {std::move(long_name), short_name, OptionRule::Value::kRequired,
          [=](const std::string& value) -> std::string {
            const std::optional<long long> number = ParseNumber(value, minimum, maximum);
            if (!number) {
              return error + ", not \"" + value + "\"";
            }
            take(*number);
            return {};
          }};
}

OptionRule BackgroundOption(std::optional<Rgba8>& target) {
  return {"background", 0, OptionRule::Value::kRequired,
          [&target](const std::string& value) -> std::string {
            target = ParseColour(value);
            if (target) {
              return {};
            }
            return "--background takes a colour such as red, #ff000080, rgb(255 0 0), 255,0,0 "
                   "or none, not \"" +
                   value + "\"";
          }};
}

void PrintUsageError(const char* program, const std::string& error) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, error.c_str(), program);
}

}  // namespace kestrova
