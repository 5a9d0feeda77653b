#pragma once

#include "input_identity.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// A piece as it was written: its file name in the output folder and its size in bytes.
struct RecordedPiece {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const RecordedPiece&) const = default;
};

// The tiles of one level of a pyramid as they were written: how many, and their bytes together.
struct RecordedLevel {
  std::uint64_t tiles = 0;
  std::uint64_t bytes = 0;
  bool operator==(const RecordedLevel&) const = default;
};

// What a run that split one input whole leaves behind, so that a later run with --resume can
// skip it. It says which files were written, never what to report: a resumed input's report is
// made anew from its plan and the pieces on disk.
struct CompletionRecord {
  std::string input;    // the input; stored and compared as CompletionStore::KeyPath gives it
  std::string options;  // everything about the run that decides the pieces' names and bytes
  InputIdentity identity;
  std::vector<RecordedPiece> pieces;  // the pieces written
  // A pyramid in a folder: its tiles level by level, which a resume finds again before it
  // believes the record.
  std::vector<RecordedLevel> levels;
  bool operator==(const CompletionRecord&) const = default;
};

// The largest record read, in bytes: about a million pieces. A larger one is not believed and
// its input is split again.
inline constexpr std::size_t kMaxRecordBytes = 64 << 20;

// A record as stored: one line of JSON.
std::string CompletionRecordBytes(const CompletionRecord& record);

// A record read back from what CompletionRecordBytes wrote; nothing for anything else.
std::optional<CompletionRecord> ParseCompletionRecord(const std::string& bytes);

// For each planned piece name, whether the record names it as written; nothing when the record
// names a piece that is not planned, or one twice (it was not written under these options).
std::optional<std::vector<bool>> PlannedPiecesRecorded(const CompletionRecord& record,
                                                       const std::vector<std::string>& planned);

// Why an input is or is not done already.
struct ResumeCheck {
  std::optional<CompletionRecord> record;  // set when the input is done
  std::string reason;                      // why it has to be split (again), when it is not
};

// The completion records of one output folder, one small file per input in its hidden folder
// ".kestrova-done". Records are read as untrusted: only a regular file (never through a link) of
// at most kMaxRecordBytes, whose pieces are plain file names present in the output folder as
// regular files of their recorded sizes, counts. A record is written only after every piece of its
// input is in place, under a temporary name, flushed to disk and then renamed, and the old record
// of an input is removed before its pieces are written again: a run killed at any moment leaves
// either no record for an input or a true one. Records of many runs at once (array tasks sharing
// the folder) never collide, since each input has its own file.
class CompletionStore {
 public:
  explicit CompletionStore(std::filesystem::path output_folder);

  // The path an input is recorded under: absolute and without "." or ".." parts, so the same
  // file given from another working folder is the same input. Links are not followed.
  static std::string KeyPath(const std::string& input);

  // The record's file for an input.
  std::filesystem::path RecordPath(const std::string& input) const;

  // Whether the input is done: a record with these options, every piece the record names still
  // in the output folder as written, and the input unchanged since. The caller checks that the
  // pieces are those its plan makes (PlannedPiecesRecorded).
  ResumeCheck Check(const std::string& input, const std::string& options) const;

  // Removes the input's record, if there is one. Returns an error text, empty on success.
  std::string Discard(const std::string& input) const;

  // Writes (or replaces) the record for record.input, each piece with its size as it is in the
  // output folder now (the sizes given are not used). Returns an error text, empty on success.
  std::string Write(CompletionRecord record) const;

  // The stored record of an input, when there is a readable one.
  std::optional<CompletionRecord> Read(const std::string& input) const;

 private:
  std::filesystem::path output_folder_;
  std::filesystem::path folder_;
};

}  // namespace kestrova
