/*
 * Keeps the counts behind one terminal status line and rewrites it in place with a carriage return
 * and an erase-to-end-of-line escape. ItemDone, PieceDone and ItemPart each update a count and
 * then call Draw. Draw returns early when the line is disabled, or when it was drawn less than 200
 * ms ago, so frequent updates cost little. Finish, also run by the destructor, clears the line and
 * disables it, so later updates draw nothing.
 */
#include "progress_line.h"

#include <unistd.h>

#include <algorithm>

namespace kestrova {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
// The time left is guessed only once this much of the run is behind.
constexpr double kShareBeforeGuessing = 0.01;
// A time left is printed only once both this and the share above are reached.
constexpr double kSecondsBeforeGuessing = 1.0;

}  // namespace

ProgressLine::ProgressLine(std::FILE* terminal, bool wanted, long long total, const char* unit,
                           const char* done)
    : terminal_(terminal),
      enabled_(wanted && ::isatty(::fileno(terminal)) == 1),
      total_(total),
      unit_(unit),
      done_word_(done),
      started_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() {
  Finish();
}

void ProgressLine::ItemDone(long long key, bool ok) {
  // Erasing the key drops its partial share, since done_ or failed_ now counts the whole item; a
  // key that never had a part erases nothing.
  parts_.erase(key);
  ++(ok ? done_ : failed_);
  Draw(false);
}

void ProgressLine::PieceDone() {
  ++pieces_;
  Draw(false);
}

void ProgressLine::ItemPart(long long key, double fraction) {
  parts_[key] = std::clamp(fraction, 0.0, 1.0);
  Draw(false);
}

void ProgressLine::Clear() {
  if (enabled_ && shown_) {
    std::fputs("\r\033[K", terminal_);
    std::fflush(terminal_);
    shown_ = false;
  }
}

void ProgressLine::Finish() {
  Clear();
  enabled_ = false;
}

void ProgressLine::Draw(bool now) {
  if (!enabled_) {
    return;
  }
  const auto time = std::chrono::steady_clock::now();
  // The throttle applies only after the line has been shown, so the first update always draws.
  if (!now && shown_ && time - drawn_ < kRedrawEvery) {
    return;
  }
  drawn_ = time;
  shown_ = true;
  double share = static_cast<double>(done_ + failed_);
  for (const auto& [key, part] : parts_) {
    share += part;
  }
  // Worked: 2 done, 1 failed, one item at 0.5 and a total of 5 give 3.5 / 5 = 70%; a total of zero
  // or less shows 100%.
  share = total_ > 0 ? share / static_cast<double>(total_) : 1.0;
  std::fprintf(terminal_, "\r\033[K%lld of %lld %s %s", done_, total_, unit_, done_word_);
  if (failed_ > 0) {
    std::fprintf(terminal_, ", %lld failed", failed_);
  }
  if (pieces_ > 0) {
    std::fprintf(terminal_, ", %lld %s written", pieces_, pieces_ == 1 ? "piece" : "pieces");
  }
  std::fprintf(terminal_, ", %.0f%%", share * 100.0);
  const double seconds = std::chrono::duration<double>(time - started_).count();
  if (share >= kShareBeforeGuessing && share < 1.0 && seconds >= kSecondsBeforeGuessing) {
    // Elapsed time is scaled by the share left over the share done: 30 s at 0.25 gives 30 × 0.75 /
    // 0.25 = 90 s.
    std::fprintf(terminal_, ", about %.0f s left", seconds * (1.0 - share) / share);
  }
  std::fflush(terminal_);
}

}  // namespace kestrova
