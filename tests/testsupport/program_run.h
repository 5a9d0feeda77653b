#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace kestrova::testing {

struct ProgramRun {
  int exit_code = -1;  // -1 when the program crashed or was stopped
  QByteArray out;
  QByteArray err;
};

// A built program of ours, by name.
inline QString Program(const QString& name) {
  return qEnvironmentVariable("KESTROVA_PROGRAM_DIR") + u'/' + name;
}

// Runs a program as a script would: no display, nothing of Qt's platform set, with `extra`
// variables added. A program still running after two minutes is stopped.
inline ProgramRun RunProgram(const QString& program, const QStringList& arguments,
                             const QProcessEnvironment& extra = {}) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove("DISPLAY");
  environment.remove("WAYLAND_DISPLAY");
  environment.remove("QT_QPA_PLATFORM");
  for (const QString& key : extra.keys()) {
    environment.insert(key, extra.value(key));
  }
  process.setProcessEnvironment(environment);
  process.start(program, arguments);
  if (!process.waitForFinished(120000)) {
    process.kill();
    process.waitForFinished();
  }
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          process.readAllStandardOutput(), process.readAllStandardError()};
}

}  // namespace kestrova::testing
