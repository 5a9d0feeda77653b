#pragma once

#include "dialogs.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <optional>

namespace kestrova::testing {

// The dialogs as a test scripts them: every box and dialog is recorded, and the answers come
// from queues the test fills beforehand (an empty queue answers No, cancel or nothing).
class ScriptedDialogs : public Dialogs {
 public:
  struct Shown {
    enum class Kind {
      kMessage,
      kQuestion,
      kErrorReport,
      kOpenFiles,
      kBrowse,
      kOpenFolder,
      kOpenAddress
    };
    Kind kind;
    QString text;     // message text, dialog title, or the opened path / address
    QString caption;  // the application title for plain boxes, "Application Error" for reports
    QString extra;    // browse: the initial folder; open files: the filter description
  };

  void ShowMessage(const QString& text) override;
  Answer AskYesNo(const QString& text) override;
  void ShowErrorReport(const QString& text) override;
  QString OpenFiles(const OpenFilesRequest& request) override;
  QString BrowseForFolder(const QString& title, const QString& initial_folder) override;
  void OpenFolder(const QString& path) override;
  void OpenAddress(const QString& address) override;

  // Scripts the next answers.
  void QueueAnswer(Answer answer) { answers_.push_back(answer); }
  void QueueOpenFiles(const QStringList& chosen_paths) { open_files_.push_back(chosen_paths); }
  void QueueBrowse(const QString& folder) { browse_.push_back(folder); }

  // What was shown, in order.
  const QList<Shown>& shown() const { return shown_; }
  QStringList Texts(Shown::Kind kind) const;
  QStringList Messages() const { return Texts(Shown::Kind::kMessage); }
  QStringList ErrorReports() const { return Texts(Shown::Kind::kErrorReport); }
  QStringList Questions() const { return Texts(Shown::Kind::kQuestion); }
  std::optional<OpenFilesRequest> last_open_files_request() const { return last_request_; }
  void Clear() { shown_.clear(); }

 private:
  QList<Shown> shown_;
  std::deque<Answer> answers_;
  std::deque<QStringList> open_files_;
  std::deque<QString> browse_;
  std::optional<OpenFilesRequest> last_request_;
};

}  // namespace kestrova::testing
