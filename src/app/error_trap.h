#pragma once

#include "failure.h"

#include <QString>

#include <exception>
#include <utility>

namespace kestrova {

class Dialogs;

// The procedures that carry the error trap, each with its fixed location text.
enum class TrapSite {
  kFormLoad,
  kFormQueryUnload,
  kPushButton1Click,
  kPushButton2Click,
  kPushButton3Click,
  kPushButton4Click,
  kPushButton5Click,
  kPushButton6Click,
  kGetSubDirectories2016,
};

QString LocationText(TrapSite site);

// The location text of a main-window handler that has no trap of its own; a failure that reaches
// its top is reported in the same form, with line 0.
QString HandlerLocationText(const QString& handler_name);

// "description\r\n<location>at line N\r\rPlease email screenshot ..."
QString ErrorReportText(const QString& description, const QString& location, int line);

// One run of a trapped procedure. Each numbered line runs through Line(): the trap records the
// line, catches a failure, shows the report and lets the procedure go on with its next line.
class ErrorTrap {
 public:
  ErrorTrap(Dialogs& dialogs, QString location)
      : dialogs_(dialogs), location_(std::move(location)) {}
  ErrorTrap(Dialogs& dialogs, TrapSite site) : ErrorTrap(dialogs, LocationText(site)) {}

  // Runs one numbered line. True when it completed, false when it failed and was reported.
  template <typename Body>
  bool Line(int number, Body&& body) {
    last_line_ = number;
    try {
      std::forward<Body>(body)();
      return true;
    } catch (...) {
      Report(CurrentFailure(std::current_exception()));
      return false;
    }
  }

  int last_line() const { return last_line_; }
  void Report(const Failure& failure);
  // Reports a failure of a numbered line that ran elsewhere (in the engine, say).
  void ReportAt(int line, const Failure& failure) {
    last_line_ = line;
    Report(failure);
  }

 private:
  Dialogs& dialogs_;
  QString location_;
  int last_line_ = 0;
};

// The silent convention of the low-level probes: a failing statement is skipped, nothing shown.
template <typename Body>
bool Silently(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
    return false;
  }
}

// Runs an untrapped main-window handler so that no exception ever leaves a Qt event handler.
template <typename Body>
void GuardHandler(Dialogs& dialogs, const QString& handler_name, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    Silently([&] {
      ErrorTrap trap(dialogs, HandlerLocationText(handler_name));
      trap.Report(CurrentFailure(std::current_exception()));
    });
  }
}

}  // namespace kestrova
