#pragma once

#include "input_identity.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// What a run that split one input whole leaves behind, so that a later run with --resume can
// skip it.
struct CompletionRecord {
  std::string input;    // the input; stored and compared as CompletionStore::KeyPath gives it
  std::string options;  // everything about the run that decides the pieces' names and bytes
  InputIdentity identity;
  std::vector<std::string> pieces;  // the pieces written, relative to the output folder
  std::string manifest_line;        // what the run reported for the input
  bool operator==(const CompletionRecord&) const = default;
};

// Why an input is or is not done already.
struct ResumeCheck {
  std::optional<CompletionRecord> record;  // set when the input is done
  std::string reason;                      // why it has to be split (again), when it is not
};

// The completion records of one output folder, one small file per input in its hidden folder
// ".kestrova-done". A record is written only after every piece of its input is in place, under a
// temporary name, flushed to disk and then renamed, and the old record of an input is removed
// before its pieces are written again: a run killed at any moment leaves either no record for an
// input or a true one. Records of many runs at once (array tasks sharing the folder) never
// collide, since each input has its own file.
class CompletionStore {
 public:
  explicit CompletionStore(std::filesystem::path output_folder);

  // The path an input is recorded under: absolute and without "." or ".." parts, so the same
  // file given from another working folder is the same input. Links are not followed.
  static std::string KeyPath(const std::string& input);

  // The record's file for an input.
  std::filesystem::path RecordPath(const std::string& input) const;

  // Whether the input is done: a record with these options, the input unchanged since, and every
  // piece the record names still present.
  ResumeCheck Check(const std::string& input, const std::string& options) const;

  // Removes the input's record, if there is one. Returns an error text, empty on success.
  std::string Discard(const std::string& input) const;

  // Writes (or replaces) the record for record.input. Returns an error text, empty on success.
  std::string Write(const CompletionRecord& record) const;

  // The stored record of an input, when there is a readable one.
  std::optional<CompletionRecord> Read(const std::string& input) const;

 private:
  std::filesystem::path output_folder_;
  std::filesystem::path folder_;
};

}  // namespace kestrova
