#pragma once

#include <QString>

#include <functional>

namespace kestrova {

class Dialogs;
class SettingsStore;

// What the main window needs from the world outside it. The program passes the real things; a
// test passes a private settings file, scripted dialogs and stand-ins for the rest.
struct Form1Environment {
  SettingsStore* settings = nullptr;
  // The window's dialogs; when null the window makes the real Qt dialogs for itself.
  Dialogs* dialogs = nullptr;
  // The folder of the running program, without a trailing "/".
  QString program_folder;
  // The user's desktop folder followed by "/"; raises a failure when it cannot be had.
  std::function<QString()> desktop_folder_path;
  // Makes the picture reader and writer ready; false when they do not work.
  std::function<bool()> start_imaging;
  std::function<void()> shut_down_imaging;
  // A draw 0 <= r < 1 for the occasional visit to the maker's web site.
  std::function<double()> web_site_draw;
};

// The user's desktop folder followed by "/", from the platform's standard locations; the home
// folder followed by "/" when there is no desktop folder.
QString DesktopFolderPath();

}  // namespace kestrova
