#pragma once

#include <chrono>
#include <cstdio>
#include <map>

namespace kestrova {

// One line on a terminal that tells how a run goes: "2 of 5 pictures split, 1 failed, 340 pieces
// written, 45%, about 12 s left". It counts only work done: an item that failed is counted
// apart, and an item in the works adds the share of it done (rows read), so the line moves
// during one large picture. Redrawn at most five times a second; drawn only when asked for and
// the stream is a terminal.
class ProgressLine {
 public:
  // `unit` is what is counted ("pictures"), `done` what became of it ("split").
  ProgressLine(std::FILE* terminal, bool wanted, long long total, const char* unit,
               const char* done);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine();

  // Item `key` is done, or failed.
  void ItemDone(long long key, bool ok);
  // A piece was written (told beside the items when they are pictures).
  void PieceDone();
  // Item `key` is this far done, from 0 to 1.
  void ItemPart(long long key, double fraction);
  // Clears the line, so a message can be printed in its place; the next update draws it again.
  void Clear();
  // Clears the line for good: what follows is printed on a clean line.
  void Finish();

 private:
  void Draw(bool now);

  std::FILE* terminal_;
  bool enabled_;
  long long total_;
  const char* unit_;
  const char* done_word_;
  long long done_ = 0;
  long long failed_ = 0;
  long long pieces_ = 0;
  std::map<long long, double> parts_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_;
};

}  // namespace kestrova
