#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

namespace kestrova {

// The few things the converter wait does with a progress bar, so the engine holds no widget.
class ProgressBarView {
 public:
  virtual ~ProgressBarView() = default;
  virtual int Value() const = 0;
  virtual void SetValue(int value) = 0;
  virtual QString Text() const = 0;
  virtual void SetText(const QString& text) = 0;
};

// What the bar shows at one poll of a long wait.
struct BarAtPollResult {
  QString text;
  std::optional<int> value;  // set on the polls that advance the bar
};

// The bar during a long conversion: from the 50th poll (about five seconds) the text says how
// long we have been waiting, and every 150 polls after that the value creeps one step towards
// the file's share of the bar. Empty before the 50th poll.
std::optional<BarAtPollResult> BarAtPoll(int poll_count, const QString& bar_text, int bar_value,
                                         int file_count);

// A whole number from `value`, halves going to the even neighbour (2.5 gives 2, 3.5 gives 4).
long long RoundHalfEven(double value);

// The window style that applies for a given one: 6 when none or an unknown one is given.
int EffectiveWindowStyle(std::optional<int> window_style);

// What a start failure adds to its error number in the result of RunAndWait.
inline constexpr int kStartFailureBase = -2147221504;
inline constexpr std::chrono::milliseconds kPollInterval{100};

// True for a result that says the program could not be started (exit codes are 0-255 or -1).
constexpr bool IsStartFailure(int result) {
  return result >= kStartFailureBase && result < kStartFailureBase + 65536;
}

// Called once per poll of a program's wait, from 1 on, about every poll interval.
using PollCallback = std::function<void(int poll_count)>;

// Runs `program` with `arguments` (no shell ever sees them) and returns its exit code once it has
// really ended. A program that cannot be started returns at once with kStartFailureBase plus the
// error number: 53 when the program file does not exist, 70 when it cannot be run. A program
// ended by a signal gives -1; so does one killed because `stop` was requested, which is looked at
// after every poll. `error_output`, when given, receives what the program wrote to its error
// output (its first 4 KiB). The program is killed when this process ends, however it ends. Needs
// no event loop.
int RunProgram(const QString& program, const QStringList& arguments, std::stop_token stop = {},
               const PollCallback& on_poll = {}, QString* error_output = nullptr,
               std::chrono::milliseconds poll_interval = kPollInterval);

// Lets a window process its pending events; the window gives it, the engine only calls it.
using ProcessEvents = std::function<void()>;

// What the window shows while it waits for a program: it processes its pending events around
// every poll and shows the bar as BarAtPoll says, never above 100; Finish() gives the bar its text
// back.
class BarDuringWait {
 public:
  BarDuringWait(ProgressBarView* bar, QString bar_text, int bar_value, int file_count,
                ProcessEvents process_events = {})
      : bar_(bar),
        bar_text_(std::move(bar_text)),
        bar_value_(bar_value),
        file_count_(file_count),
        process_events_(std::move(process_events)) {}
  void Poll(int poll_count);
  void Finish();

 private:
  void LetEventsThrough() const;

  ProgressBarView* bar_;
  QString bar_text_;
  int bar_value_;
  int file_count_;
  ProcessEvents process_events_;
};

// RunProgram with the window kept alive meanwhile (BarDuringWait, `bar` may be null) through
// `process_events`. The window style is accepted as the callers know it; every program here
// starts without a window of its own.
int RunAndWait(const QString& program, const QStringList& arguments,
               std::optional<int> window_style = std::nullopt, ProgressBarView* bar = nullptr,
               const QString& bar_text = {}, int bar_value = 0, int file_count = 0,
               QString* error_output = nullptr,
               std::chrono::milliseconds poll_interval = kPollInterval, std::stop_token stop = {},
               const ProcessEvents& process_events = {});

}  // namespace kestrova
