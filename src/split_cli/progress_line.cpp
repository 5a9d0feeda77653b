/*
 * Counts pictures and pieces done and redraws one terminal line from them, at most once per 200 ms
 * unless the redraw is forced. Clear and Finish rely on shown_ to know whether a line is on
 * screen, and every method does nothing to the terminal when the line is switched off.
 */
#include "progress_line.h"

namespace kestrova {

namespace {

constexpr auto kRedrawEvery = std::chrono::milliseconds(200);

}  // namespace

ProgressLine::ProgressLine(std::FILE* terminal, bool enabled, long long total_pictures)
    : terminal_(terminal),
      enabled_(enabled),
      total_(total_pictures),
      started_(std::chrono::steady_clock::now()) {}

void ProgressLine::PieceDone() {
  ++pieces_;
  Draw(false);
}

void ProgressLine::PictureDone() {
  ++pictures_;
  Draw(false);
}

void ProgressLine::Clear() {
  if (enabled_ && shown_) {
    // Carriage return then erase-to-end-of-line, so the next text starts on an empty line.
    std::fputs("\r\033[K", terminal_);
    std::fflush(terminal_);
    shown_ = false;
  }
}

void ProgressLine::Finish() {
  if (!enabled_) {
    return;
  }
  Draw(true);
  std::fputc('\n', terminal_);
  std::fflush(terminal_);
  shown_ = false;
}

void ProgressLine::Draw(bool now) {
  if (!enabled_) {
    return;
  }
  const auto time = std::chrono::steady_clock::now();
  // A redraw is skipped only when not forced, a line is already shown and under 200 ms have passed
  // since the last one.
  if (!now && shown_ && time - drawn_ < kRedrawEvery) {
    return;
  }
  drawn_ = time;
  shown_ = true;
  const double seconds = std::chrono::duration<double>(time - started_).count();
  // The rate is of pictures, not pieces: 10 pictures in 4 s gives 2.5 pictures/s, and with 30 in
  // all, 8 s left.
  const double rate = seconds > 0 ? pictures_ / seconds : 0;
  std::fprintf(terminal_, "\r\033[K%lld/%lld pictures, %lld pieces, %.1f pictures/s", pictures_,
               total_, pieces_, rate);
  if (rate > 0 && pictures_ < total_) {
    std::fprintf(terminal_, ", %.0f s left", (total_ - pictures_) / rate);
  }
  std::fflush(terminal_);
}

}  // namespace kestrova
