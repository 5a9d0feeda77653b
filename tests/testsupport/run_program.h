#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

namespace kestrova::testing {

// A built program of this tree.
inline QString Program(const QString& name) {
  return qEnvironmentVariable("KESTROVA_PROGRAM_DIR") + u'/' + name;
}

struct Ran {
  int exit_code = -1;
  QByteArray out;
  QByteArray err;
};

// Runs a program as a script would: no display, nothing of Qt's platform set. `in_child` runs in
// the child before the program starts (a resource limit, say).
inline Ran RunProgram(const QString& program, const QStringList& arguments,
                      const QProcessEnvironment& extra = {},
                      const std::function<void()>& in_child = {},
                      const QString& working_folder = {}) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove("DISPLAY");
  environment.remove("WAYLAND_DISPLAY");
  environment.remove("QT_QPA_PLATFORM");
  for (const QString& key : extra.keys()) {
    environment.insert(key, extra.value(key));
  }
  process.setProcessEnvironment(environment);
  if (in_child) {
    process.setChildProcessModifier(in_child);
  }
  if (!working_folder.isEmpty()) {
    process.setWorkingDirectory(working_folder);
  }
  process.start(program, arguments);
  if (!process.waitForFinished(120000)) {
    process.kill();
    process.waitForFinished();
  }
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          process.readAllStandardOutput(), process.readAllStandardError()};
}

// The objects of JSON lines.
inline QList<QJsonObject> JsonLines(const QByteArray& out) {
  QList<QJsonObject> objects;
  for (const QByteArray& line : out.split('\n')) {
    if (!line.isEmpty()) {
      objects << QJsonDocument::fromJson(line).object();
    }
  }
  return objects;
}

}  // namespace kestrova::testing
