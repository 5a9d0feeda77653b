#pragma once

#include <chrono>
#include <cstdio>

namespace kestrova {

// One line on a terminal that tells how a run goes: pictures done of all, pieces written, the
// rate and the time left. Redrawn at most a few times a second; silent when switched off.
class ProgressLine {
 public:
  ProgressLine(std::FILE* terminal, bool enabled, long long total_pictures);

  void PieceDone();
  void PictureDone();
  // Clears the line, so a message can be printed in its place; the next update draws it again.
  void Clear();
  // Draws the last state and ends the line.
  void Finish();

 private:
  void Draw(bool now);

  std::FILE* terminal_;
  bool enabled_;
  long long total_;
  long long pictures_ = 0;
  long long pieces_ = 0;
  bool shown_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_;
};

}  // namespace kestrova
