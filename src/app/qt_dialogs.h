#pragma once

#include "dialogs.h"

class QWidget;

namespace kestrova {

// The real dialogs: Qt's message boxes and file dialogs, and the desktop's opener.
class QtDialogs : public Dialogs {
 public:
  explicit QtDialogs(QWidget* owner) : owner_(owner) {}

  void ShowMessage(const QString& text) override;
  Answer AskYesNo(const QString& text) override;
  void ShowErrorReport(const QString& text) override;
  QString OpenFiles(const OpenFilesRequest& request) override;
  QString BrowseForFolder(const QString& title, const QString& initial_folder) override;
  void OpenFolder(const QString& path) override;
  void OpenAddress(const QString& address) override;

 private:
  QWidget* owner_;
};

}  // namespace kestrova
