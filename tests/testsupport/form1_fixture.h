#pragma once

#include "form1.h"
#include "sandbox_dir.h"
#include "scripted_dialogs.h"
#include "settings_store.h"

#include <QDir>

#include <memory>

namespace kestrova::testing {

// A main window wired to a private settings file, scripted dialogs and a private program and
// desktop folder, so a test can start it, click it and look at what it showed.
class Form1Fixture {
 public:
  Form1Fixture() {
    program_folder_ = sandbox_.AddFolder(QStringLiteral("program"));
    desktop_folder_ = sandbox_.AddFolder(QStringLiteral("Desktop"));
    settings_ = std::make_unique<SettingsStore>(sandbox_.Path(QStringLiteral("Marrowby.ini")));
  }

  // The environment the next window gets; a test may change it before Start().
  Form1Environment MakeEnvironment() {
    Form1Environment environment;
    environment.settings = settings_.get();
    environment.dialogs = &dialogs_;
    environment.program_folder = program_folder_;
    environment.desktop_folder_path = [this] { return desktop_folder_ + u'/'; };
    environment.start_imaging = [this] { return imaging_works_; };
    environment.shut_down_imaging = [this] { ++imaging_shutdowns_; };
    environment.web_site_draw = [] { return 0.5; };
    return environment;
  }

  Form1& Start() { return Start(MakeEnvironment()); }
  Form1& Start(Form1Environment environment) {
    window_ = std::make_unique<Form1>(std::move(environment));
    window_->Form_Load();
    return *window_;
  }

  template <typename T>
  T* Control(const char* name) {
    return window_->findChild<T*>(QLatin1String(name));
  }

  SandboxDir& sandbox() { return sandbox_; }
  SettingsStore& settings() { return *settings_; }
  ScriptedDialogs& dialogs() { return dialogs_; }
  Form1& window() { return *window_; }
  const QString& program_folder() const { return program_folder_; }
  const QString& desktop_folder() const { return desktop_folder_; }
  void set_imaging_works(bool works) { imaging_works_ = works; }
  int imaging_shutdowns() const { return imaging_shutdowns_; }

 private:
  SandboxDir sandbox_;
  QString program_folder_;
  QString desktop_folder_;
  std::unique_ptr<SettingsStore> settings_;
  ScriptedDialogs dialogs_;
  std::unique_ptr<Form1> window_;
  bool imaging_works_ = true;
  int imaging_shutdowns_ = 0;
};

}  // namespace kestrova::testing
