/*
 * Turns the text of --shard into a share number and count, and deals a sorted, deduplicated input
 * list out to that share. An explicit K/N is parsed and range-checked by Checked. "auto" and
 * "auto/N" read scheduler variables from a map, which ProcessSchedulerEnvironment fills with only
 * the names in kSchedulerVariables. Slurm is tried first, then AWS Batch, then Kubernetes, each
 * chosen by whether its index variable is present. Each scheduler's index is turned into a share
 * counted from 1. Every failure becomes a ShardChoice with no shard and a message naming the
 * variables involved.
 */
#include "shard.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <initializer_list>

namespace kestrova {

namespace {

constexpr const char* kSlurmTaskId = "SLURM_ARRAY_TASK_ID";
constexpr const char* kSlurmTaskMin = "SLURM_ARRAY_TASK_MIN";
constexpr const char* kSlurmTaskMax = "SLURM_ARRAY_TASK_MAX";
constexpr const char* kSlurmTaskStep = "SLURM_ARRAY_TASK_STEP";
constexpr const char* kSlurmTaskCount = "SLURM_ARRAY_TASK_COUNT";
constexpr const char* kKubernetesIndex = "JOB_COMPLETION_INDEX";
constexpr const char* kAwsBatchIndex = "AWS_BATCH_JOB_ARRAY_INDEX";
constexpr const char* kAwsBatchSize = "AWS_BATCH_JOB_ARRAY_SIZE";

// ProcessSchedulerEnvironment copies just these names, so a variable looked up below but missing
// from this list would always read as unset.
const char* const kSchedulerVariables[] = {kSlurmTaskId,   kSlurmTaskMin,   kSlurmTaskMax,
                                           kSlurmTaskStep, kSlurmTaskCount, kKubernetesIndex,
                                           kAwsBatchIndex, kAwsBatchSize};

constexpr std::string_view kUsage =
    "--shard takes K/N (share K of N, K from 1 to N), auto (a Slurm or AWS Batch array job) or "
    "auto/N (a Kubernetes Indexed Job with N completions)";

// A whole decimal number of at most nine digits, without sign or blanks.
std::optional<int> ParseCount(std::string_view text) {
  // Nine digits keep the value below 10^9, so it fits a 32-bit int, and the digit check shuts out
  // signs and blanks. Example: "007" gives 7, while "-1", " 3" and "1e3" give nothing.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

ShardChoice Refuse(std::string error) {
  return {std::nullopt, std::move(error)};
}

ShardChoice Checked(Shard shard, std::string_view text) {
  const std::string given = "--shard " + std::string(text);
  // Example: "3/2" fails the index check with "shares are counted from 1 to 2"; "0/0" fails the
  // count check first.
  if (shard.count < 1) {
    return Refuse(given + ": the number of shares must be at least 1");
  }
  if (shard.index < 1 || shard.index > shard.count) {
    return Refuse(given + ": shares are counted from 1 to " + std::to_string(shard.count));
  }
  return {shard, {}};
}

// A variable's value as a whole number: nothing when it is unset, an error when it is not one.
struct Variable {
  // `set` tells an unset variable from one whose value is not a whole number, because the two get
  // different messages.
  bool set = false;
  std::optional<int> value;
};
Variable Read(const SchedulerEnvironment& environment, const char* name) {
  const auto found = environment.find(name);
  if (found == environment.end()) {
    return {};
  }
  // A present but empty or non-numeric value gives set with no value.
  return {true, ParseCount(found->second)};
}

// Callers pass only names already known to be present; at() throws for a missing one.
std::string NotANumber(const SchedulerEnvironment& environment, const char* name) {
  return std::string(name) + " is \"" + environment.at(name) + "\", not a whole number";
}

// Why the variables a scheduler always sets together, the first of which is set, are not all
// whole numbers; empty when they are. `setter` says who sets them.
std::string UnreadableTogether(const SchedulerEnvironment& environment,
                               std::initializer_list<const char*> names, const char* setter) {
  // The names are checked in order and the first problem is reported. The caller only calls this
  // when the first name is present, so its "not set" branch only fires for the later names.
  for (const char* name : names) {
    const Variable variable = Read(environment, name);
    if (!variable.set) {
      return "--shard auto: " + std::string(*names.begin()) + " is set but " + name + " is not; " +
             setter;
    }
    if (!variable.value) {
      return "--shard auto: " + NotANumber(environment, name);
    }
  }
  return {};
}

ShardChoice SlurmShard(const SchedulerEnvironment& environment, std::optional<int> wanted_count) {
  if (std::string error =
          UnreadableTogether(environment, {kSlurmTaskId, kSlurmTaskMin, kSlurmTaskCount},
                             "Slurm sets both in every array task");
      !error.empty()) {
    return Refuse(std::move(error));
  }
  const int id = *Read(environment, kSlurmTaskId).value;
  const int first = *Read(environment, kSlurmTaskMin).value;
  const int count = *Read(environment, kSlurmTaskCount).value;
  // Step and max may be absent. An absent step means 1, and an absent max is simply not compared.
  const Variable step_variable = Read(environment, kSlurmTaskStep);
  const Variable last_variable = Read(environment, kSlurmTaskMax);
  if ((step_variable.set && !step_variable.value) || (last_variable.set && !last_variable.value)) {
    return Refuse("--shard auto: " +
                  NotANumber(environment, step_variable.set && !step_variable.value
                                              ? kSlurmTaskStep
                                              : kSlurmTaskMax));
  }
  const int step = step_variable.value.value_or(1);
  // Computed in long long because count and step can each reach 999999999, and their product does
  // not fit an int. Example: first 1, count 4, step 3 gives last 10, so ids 1, 4, 7 and 10 pass.
  const long long last = first + static_cast<long long>(count - 1) * step;
  // A list such as --array=1,4,9 has ids that are not first + i * step: no task could tell its
  // share from its own id.
  if (step < 1 || count < 1 || id < first || (id - first) % step != 0 ||
      (last_variable.value && *last_variable.value != last) || id > last) {
    return Refuse("--shard auto: the array's task ids are not evenly spaced (" +
                  std::string(kSlurmTaskId) + "=" + std::to_string(id) + ", " + kSlurmTaskMin +
                  "=" + std::to_string(first) + ", " + kSlurmTaskCount + "=" +
                  std::to_string(count) +
                  "); submit a range such as --array=0-3, or give --shard K/N");
  }
  if (wanted_count && *wanted_count != count) {
    return Refuse("--shard auto/" + std::to_string(*wanted_count) + ": the Slurm array has " +
                  std::to_string(count) + " tasks, not " + std::to_string(*wanted_count));
  }
  // Example: first 0, step 2, id 4, count 3 gives share (4 - 0) / 2 + 1 = 3 of 3.
  return {Shard{(id - first) / step + 1, count}, {}};
}

// An AWS Batch array job gives each child its index (from 0) and the array's size.
ShardChoice AwsBatchShard(const SchedulerEnvironment& environment,
                          std::optional<int> wanted_count) {
  if (std::string error = UnreadableTogether(environment, {kAwsBatchIndex, kAwsBatchSize},
                                             "AWS Batch sets both in every child of an array job");
      !error.empty()) {
    return Refuse(std::move(error));
  }
  const int index = *Read(environment, kAwsBatchIndex).value;
  const int size = *Read(environment, kAwsBatchSize).value;
  // Indexes are never negative because ParseCount takes no sign. Example: index 2 with size 2 is
  // refused, since the children are 0 and 1.
  if (size < 1 || index >= size) {
    return Refuse("--shard auto: " + std::string(kAwsBatchIndex) + " is " + std::to_string(index) +
                  ", but the children of an array of " + std::to_string(size) + " (" +
                  kAwsBatchSize + ") are numbered from 0 to " + std::to_string(size - 1));
  }
  if (wanted_count && *wanted_count != size) {
    return Refuse("--shard auto/" + std::to_string(*wanted_count) + ": the AWS Batch array has " +
                  std::to_string(size) + " children, not " + std::to_string(*wanted_count));
  }
  // Example: index 0 of size 4 is share 1 of 4.
  return {Shard{index + 1, size}, {}};
}

ShardChoice KubernetesShard(const SchedulerEnvironment& environment, int count) {
  const Variable index = Read(environment, kKubernetesIndex);
  // AutomaticShard calls this only when the variable is present, so a missing value here means it
  // is not a whole number.
  if (!index.value) {
    return Refuse("--shard auto/" + std::to_string(count) + ": " +
                  NotANumber(environment, kKubernetesIndex));
  }
  if (*index.value >= count) {
    return Refuse("--shard auto/" + std::to_string(count) + ": " + kKubernetesIndex + " is " +
                  std::to_string(*index.value) + ", but completion indexes of " +
                  std::to_string(count) + " shares run from 0 to " + std::to_string(count - 1));
  }
  return {Shard{*index.value + 1, count}, {}};
}

ShardChoice AutomaticShard(std::string_view text, const SchedulerEnvironment& environment) {
  std::optional<int> count;
  if (text != "auto") {
    // substr(5) drops "auto/", because ParseShard only sends "auto" or text starting with "auto/".
    // A bare "auto/" leaves an empty count, which gets the usage message.
    count = ParseCount(text.substr(5));
    if (!count) {
      return Refuse(std::string(kUsage) + "; got \"" + std::string(text) + "\"");
    }
    // Reached by "auto/0", since ParseCount accepts zero.
    if (*count < 1) {
      return Refuse("--shard " + std::string(text) + ": the number of shares must be at least 1");
    }
  }
  // When several schedulers' variables are present, the first one checked in this order decides.
  if (environment.count(kSlurmTaskId)) {
    return SlurmShard(environment, count);
  }
  if (environment.count(kAwsBatchIndex)) {
    return AwsBatchShard(environment, count);
  }
  if (environment.count(kKubernetesIndex)) {
    if (!count) {
      return Refuse(
          std::string("--shard auto: a Kubernetes Indexed Job gives each pod its index (") +
          kKubernetesIndex +
          ") but not the number of shares; give --shard auto/N with N the Job's "
          "completions");
    }
    return KubernetesShard(environment, *count);
  }
  return Refuse("--shard " + std::string(text) + ": this is not a task of a job array (" +
                kSlurmTaskId + ", " + kAwsBatchIndex + " and " + kKubernetesIndex +
                " are unset); give --shard K/N");
}

}  // namespace

std::vector<std::string> TakeShare(std::vector<std::string> inputs, Shard shard) {
  // std::string compares as unsigned bytes, the same on every machine and in every locale.
  std::sort(inputs.begin(), inputs.end());
  inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());
  std::vector<std::string> share;
  // Deals round-robin. Example: with 7 inputs and share 2 of 3, indices 1 and 4 are taken. This
  // relies on index being from 1 to count, as ParseShard ensures.
  for (std::size_t i = shard.index - 1; i < inputs.size(); i += shard.count) {
    share.push_back(std::move(inputs[i]));
  }
  return share;
}

SchedulerEnvironment ProcessSchedulerEnvironment() {
  SchedulerEnvironment environment;
  for (const char* name : kSchedulerVariables) {
    if (const char* value = std::getenv(name)) {
      environment[name] = value;
    }
  }
  return environment;
}

ShardChoice ParseShard(std::string_view text, const SchedulerEnvironment& environment) {
  // Any text starting with "auto/" goes to AutomaticShard, which gives the usage message if the
  // rest is not a number.
  if (text == "auto" || text.starts_with("auto/")) {
    return AutomaticShard(text, environment);
  }
  const auto slash = text.find('/');
  // With no slash, substr(0, npos) is the whole text, so "3" yields an index but no count and gets
  // the usage message.
  const auto index = ParseCount(text.substr(0, slash));
  const auto count =
      slash == std::string_view::npos ? std::nullopt : ParseCount(text.substr(slash + 1));
  if (!index || !count) {
    return Refuse(std::string(kUsage) + "; got \"" + std::string(text) + "\"");
  }
  return Checked(Shard{*index, *count}, text);
}

}  // namespace kestrova
