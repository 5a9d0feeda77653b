/*
 * Encodes each message a child sends its parent as one text line (a letter, a space, then the
 * text) and decodes such lines back into a ChildMessage. Tell replaces line breaks in the text
 * with spaces, so one message can never end early or become two lines; WriteLine adds the single
 * line break. ReadChildMessage checks for the bare piece-done line first, then requires the
 * letter-and-space start, and leaves anything it cannot place as kUnknown.
 */
#include "child_messages.h"

#include "child_runner.h"  // WriteLine

#include <cstdio>
#include <cstdlib>

namespace kestrova {
namespace {

// Each message is a letter, and for most a space and its text; the text is one line.
constexpr char kSize = 'd';
constexpr char kFailureKind = 'k';
constexpr char kFailure = 'f';
constexpr char kPieceDone = 'p';
constexpr char kRowsRead = 'r';
constexpr char kWarning = 'w';
constexpr char kReport = 'j';

// Example: Tell(out, 'f', "bad\nfile") sends "f bad file" and then the break. The result is
// WriteLine's: false when the whole line could not be written.
bool Tell(int out, char letter, const std::string& text) {
  std::string line(1, letter);
  line += ' ';
  for (const char c : text) {
    line += c == '\n' || c == '\r' ? ' ' : c;
  }
  return WriteLine(out, line);
}

}  // namespace

bool TellSize(int out, int width, int height) {
  return Tell(out, kSize, std::to_string(width) + " " + std::to_string(height));
}

bool TellFailureKind(int out, const std::string& kind) {
  return Tell(out, kFailureKind, kind);
}

bool TellFailure(int out, const std::string& reason) {
  return Tell(out, kFailure, reason);
}

// Piece-done carries no text, so it is the letter alone, with no space; that is why
// ReadChildMessage tests for a one-character line before anything else.
bool TellPieceDone(int out) {
  return WriteLine(out, std::string(1, kPieceDone));
}

// std::to_string gives six decimals, e.g. 0.25 is sent as "r 0.250000", and atof reads it back.
bool TellRowsRead(int out, double fraction) {
  return Tell(out, kRowsRead, std::to_string(fraction));
}

bool TellWarning(int out, const std::string& text) {
  return Tell(out, kWarning, text);
}

bool TellReport(int out, const std::string& json_line) {
  return Tell(out, kReport, json_line);
}

ChildMessage ReadChildMessage(const std::string& line) {
  ChildMessage message;
  if (line.size() == 1 && line[0] == kPieceDone) {
    message.kind = ChildMessage::Kind::kPieceDone;
    return message;
  }
  // Every other line needs at least a letter and a space. "" or "dx" stay kUnknown with empty
  // text.
  if (line.size() < 2 || line[1] != ' ') {
    return message;
  }
  const std::string text = line.substr(2);
  switch (line[0]) {
    case kSize:
      // A size line whose text is not two integers stays kUnknown instead of giving a 0×0 size; "d
      // 4000 3000" gives width 4000 and height 3000.
      if (std::sscanf(text.c_str(), "%d %d", &message.width, &message.height) == 2) {
        message.kind = ChildMessage::Kind::kSize;
      }
      break;
    case kFailureKind:
      message.kind = ChildMessage::Kind::kFailureKind;
      break;
    case kFailure:
      message.kind = ChildMessage::Kind::kFailure;
      break;
    case kRowsRead:
      message.kind = ChildMessage::Kind::kRowsRead;
      message.fraction = std::atof(text.c_str());
      break;
    case kWarning:
      message.kind = ChildMessage::Kind::kWarning;
      break;
    case kReport:
      message.kind = ChildMessage::Kind::kReport;
      break;
    default:
      break;
  }
  // Every kind but size and rows-read keeps the text after the space. This includes a line with an
  // unknown letter and a size line that failed to parse.
  if (message.kind != ChildMessage::Kind::kSize && message.kind != ChildMessage::Kind::kRowsRead) {
    message.text = text;
  }
  return message;
}

}  // namespace kestrova
