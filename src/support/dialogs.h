#pragma once

#include <QString>
#include <QStringList>

namespace kestrova {

// What the open-file dialog is asked to show.
struct OpenFilesRequest {
  QString title;
  QString filter_description;  // "PNG Files (*.png)"
  QStringList patterns;        // {"*.png"}
  bool multiple_selection = true;
};

// Every message box, file dialog, folder browser and shell opening goes through this interface.
// The window owns one; the real one shows Qt dialogs, tests install a scripted one.
class Dialogs {
 public:
  enum class Answer { kYes, kNo };

  virtual ~Dialogs() = default;

  // The caption of every plain message box.
  void set_application_title(const QString& title) { application_title_ = title; }
  const QString& application_title() const { return application_title_; }

  // A plain box: the text, OK, no icon, the application title.
  virtual void ShowMessage(const QString& text) = 0;
  // A question with Yes and No, no icon, the application title.
  virtual Answer AskYesNo(const QString& text) = 0;
  // The error report: title "Application Error", warning icon, OK.
  virtual void ShowErrorReport(const QString& text) = 0;

  // The open-file dialog. Returns the empty text on cancel, one path for one file, or the folder
  // and the names separated by NUL for several (see JoinOpenFilesResult). Raises failure 20476
  // when that text would exceed kOpenFilesResultLimit characters.
  virtual QString OpenFiles(const OpenFilesRequest& request) = 0;

  // The folder browser: the chosen folder, or the empty text on cancel.
  virtual QString BrowseForFolder(const QString& title, const QString& initial_folder) = 0;

  // Opens a folder in the file manager, or an address in the default browser, without waiting.
  virtual void OpenFolder(const QString& path) = 0;
  virtual void OpenAddress(const QString& address) = 0;

 private:
  QString application_title_;
};

inline constexpr qsizetype kOpenFilesResultLimit = 30000;

// Builds the open-file dialog's result from the chosen paths: one path as it is, or the common
// folder followed by each name, NUL-separated. Files chosen from several folders share the
// deepest folder holding them all, and their names keep the path below it ("2020/a.png").
// Raises failure 20476 over the limit.
QString JoinOpenFilesResult(const QStringList& chosen_paths);

}  // namespace kestrova
