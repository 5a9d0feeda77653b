#include "run_and_wait.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>

namespace kestrova {

namespace {

inline constexpr int kPollsBeforeNotice = 50;
inline constexpr int kPollsPerStep = 150;
// Enough for the one line the converter writes when it gives up.
inline constexpr qsizetype kErrorOutputLimit = 4096;

int StartErrorNumber(const QString& program) {
  const QString resolved =
      program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
  if (resolved.isEmpty() || !QFileInfo::exists(resolved)) {
    return 53;  // File not found
  }
  return 70;  // Permission denied: there, but not a program we may run
}

// The program is killed when this process ends, however it ends (the kernel tells it even after
// a SIGKILL), so a converter never runs on for a window that is gone. The request is tied to the
// thread that starts the program, which waits for it to end.
void EndWithThisProcess(QProcess& process) {
  const pid_t parent = ::getpid();
  process.setChildProcessModifier([parent] {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the request was made: then no signal will come.
    if (::getppid() != parent) {
      ::_exit(127);
    }
  });
}

}  // namespace

long long RoundHalfEven(double value) {
  // nearbyint follows the current rounding mode, which nothing in this program changes from the
  // default round-to-nearest-even.
  return static_cast<long long>(std::nearbyint(value));
}

int EffectiveWindowStyle(std::optional<int> window_style) {
  if (!window_style || *window_style < 0 || *window_style > 6) {
    return 6;
  }
  return *window_style;
}

std::optional<BarAtPollResult> BarAtPoll(int poll_count, const QString& bar_text, int bar_value,
                                         int file_count) {
  if (poll_count < kPollsBeforeNotice) {
    return std::nullopt;
  }
  const int waited = poll_count - kPollsBeforeNotice;
  BarAtPollResult result;
  result.text = bar_text + (bar_text.isEmpty() ? QString() : QStringLiteral(", ")) +
                QStringLiteral("Please wait.. ") + QString::number(waited);
  // Without files there is no share of the bar to move towards.
  if (waited % kPollsPerStep == 0 && file_count > 0) {
    const long long k = waited / kPollsPerStep;
    const double share = 100.0 / file_count;
    const long long step = RoundHalfEven(share / 10.0);
    // The target takes the step as it was stored, already whole.
    const long long target = RoundHalfEven(share + bar_value - static_cast<double>(step));
    long long value = bar_value + k * step;
    if (value >= target) {
      value = target;
    }
    result.value = static_cast<int>(std::clamp<long long>(value, 0, 100));
  }
  return result;
}

int RunProgram(const QString& program, const QStringList& arguments, std::stop_token stop,
               const PollCallback& on_poll, QString* error_output,
               std::chrono::milliseconds poll_interval) {
  QProcess process;
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  if (error_output == nullptr) {
    process.setStandardErrorFile(QProcess::nullDevice());
  }
  EndWithThisProcess(process);
  process.start(program, arguments, QIODevice::ReadOnly);
  if (!process.waitForStarted(-1)) {
    return kStartFailureBase + StartErrorNumber(program);
  }

  QByteArray collected;
  const auto collect = [&] {
    if (error_output != nullptr) {
      collected += process.readAllStandardError();
      if (collected.size() > kErrorOutputLimit) {
        collected.truncate(kErrorOutputLimit);
      }
    }
  };

  int poll_count = 0;
  for (;;) {
    // Waiting for the end doubles as the pause between polls and returns as soon as the program
    // has ended, so a quick conversion costs no idle time.
    const bool ended = process.state() == QProcess::NotRunning ||
                       process.waitForFinished(static_cast<int>(poll_interval.count()));
    collect();
    if (on_poll) {
      on_poll(++poll_count);
    }
    if (ended) {
      break;
    }
    // Asked to stop meanwhile: the program ends now rather than after its work.
    if (stop.stop_requested()) {
      process.kill();
      process.waitForFinished(-1);
      break;
    }
  }
  collect();
  if (error_output != nullptr) {
    *error_output = QString::fromLocal8Bit(collected).trimmed();
  }
  if (process.exitStatus() != QProcess::NormalExit) {
    return -1;
  }
  return process.exitCode();
}

void BarDuringWait::LetEventsThrough() const {
  if (process_events_) {
    process_events_();
  }
}

void BarDuringWait::Poll(int poll_count) {
  LetEventsThrough();
  if (bar_ != nullptr) {
    if (const auto shown = BarAtPoll(poll_count, bar_text_, bar_value_, file_count_)) {
      LetEventsThrough();
      bar_->SetText(shown->text);
      if (shown->value) {
        bar_->SetValue(*shown->value);
      }
      LetEventsThrough();
    }
  }
  LetEventsThrough();
}

void BarDuringWait::Finish() {
  if (bar_ != nullptr) {
    bar_->SetText(bar_text_.isEmpty() ? QStringLiteral("Progress Bar") : bar_text_);
  }
}

int RunAndWait(const QString& program, const QStringList& arguments,
               std::optional<int> window_style, ProgressBarView* bar, const QString& bar_text,
               int bar_value, int file_count, QString* error_output,
               std::chrono::milliseconds poll_interval, std::stop_token stop,
               const ProcessEvents& process_events) {
  // Every program we run is a console program without a window, so the style changes nothing
  // on this platform; it is still worked out as the callers expect.
  (void)EffectiveWindowStyle(window_style);
  BarDuringWait wait(bar, bar_text, bar_value, file_count, process_events);
  if (process_events) {
    process_events();
  }
  const int result = RunProgram(
      program, arguments, stop, [&](int poll_count) { wait.Poll(poll_count); }, error_output,
      poll_interval);
  // A program that never started never changed the bar.
  if (!IsStartFailure(result)) {
    wait.Finish();
  }
  return result;
}

}  // namespace kestrova
