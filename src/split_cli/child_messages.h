#pragma once

#include <string>

namespace kestrova {

// What a child that splits or looks at one picture tells kestrova-split, one line a message
// through the descriptor `out` RunInChildren gives it. Both sides use only these: the lines'
// letters are this file's business.
bool TellSize(int out, int width, int height);
bool TellFailureKind(int out, const std::string& kind);  // KindName of why it cannot be read
bool TellFailure(int out, const std::string& reason);
bool TellPieceDone(int out);
bool TellRowsRead(int out, double fraction);  // from 0 to 1
bool TellWarning(int out, const std::string& text);
bool TellReport(int out, const std::string& json_line);  // the input's report, last

// A line read back. Unknown lines are kUnknown, never guessed at.
struct ChildMessage {
  enum class Kind {
    kUnknown,
    kSize,
    kFailureKind,
    kFailure,
    kPieceDone,
    kRowsRead,
    kWarning,
    kReport
  };
  Kind kind = Kind::kUnknown;
  std::string text;  // kFailureKind, kFailure, kWarning, kReport
  int width = 0;     // kSize
  int height = 0;
  double fraction = 0;  // kRowsRead
};

ChildMessage ReadChildMessage(const std::string& line);

}  // namespace kestrova
