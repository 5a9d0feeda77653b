/*
 * Starts the application: it builds the window's environment from the user's settings store and
 * the real desktop-folder, imaging-start and web-site-draw functions. It then loads the window,
 * centres it on its screen and shows it. Paths given on the command line are opened once the event
 * loop runs.
 */
#include "appearance.h"
#include "command_line.h"
#include "form1.h"
#include "imaging_self_test.h"
#include "settings_store.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTimer>

int main(int argc, char** argv) {
  QApplication app(argc, argv);

  kestrova::SettingsStore settings;
  kestrova::Form1Environment environment;
  environment.settings = &settings;
  environment.program_folder = QCoreApplication::applicationDirPath();
  environment.desktop_folder_path = &kestrova::DesktopFolderPath;
  environment.start_imaging = &kestrova::ImagingSelfTest;
  // No shutdown step for the imaging layer is needed here.
  environment.shut_down_imaging = [] {};
  environment.web_site_draw = kestrova::TimerSeededDraw();

  kestrova::Form1 window(std::move(environment));
  window.Form_Load();
  if (const QScreen* screen = window.screen()) {
    QRect frame = window.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
  }
  window.show();
  // Once the window is up, so a large folder on the command line does not delay its first paint.
  const QStringList paths =
      kestrova::PathsFromArguments(QCoreApplication::arguments(), QDir::currentPath());
  // The window is captured by reference; it lives until exec returns, which is after the timer
  // fires.
  QTimer::singleShot(0, &window, [&window, paths] { window.OpenPaths(paths); });
  return app.exec();
}
