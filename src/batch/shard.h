#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// Share `index` of `count` disjoint shares of a batch's inputs, counted from 1.
struct Shard {
  int index = 1;
  int count = 1;
  bool operator==(const Shard&) const = default;
};

// The inputs of one share. The list is sorted by the bytes of each path, as given after
// expansion, and a path given twice counts once; then the i-th path (from 0) belongs to share
// i mod count + 1. Every machine that expands the same arguments therefore takes the same share,
// the shares are disjoint and together hold every input, and neighbouring names (often pictures
// of one size) are dealt out across the shares. A share may be empty.
std::vector<std::string> TakeShare(std::vector<std::string> inputs, Shard shard);

// The scheduler's variables that "--shard auto" reads, by name.
using SchedulerEnvironment = std::map<std::string, std::string>;

// The variables of this process that ParseShard looks at.
SchedulerEnvironment ProcessSchedulerEnvironment();

struct ShardChoice {
  std::optional<Shard> shard;
  std::string error;  // a plain-English reason when `shard` is empty
};

// Reads the value of "--shard":
//   "K/N"     share K of N;
//   "auto"    a Slurm array task: its id counted from the array's first id (in steps of the
//             array's step) and the array's task count; or a child of an AWS Batch array job:
//             its index (from 0) and the array's size;
//   "auto/N"  N shares: a Kubernetes Indexed Job's completion index (from 0) names the share; in a
//             Slurm or AWS Batch array, as "auto" with the array's size required to be N.
ShardChoice ParseShard(std::string_view text, const SchedulerEnvironment& environment);

}  // namespace kestrova
