/*
 * Records each dialog call in shown_ in call order and answers from the front of the queues the
 * test filled; an empty queue gives No or an empty string.
 */
#include "scripted_dialogs.h"

namespace kestrova::testing {

void ScriptedDialogs::ShowMessage(const QString& text) {
  shown_.append({Shown::Kind::kMessage, text, application_title(), {}});
}

Dialogs::Answer ScriptedDialogs::AskYesNo(const QString& text) {
  shown_.append({Shown::Kind::kQuestion, text, application_title(), {}});
  if (answers_.empty()) {
    return Answer::kNo;
  }
  const Answer answer = answers_.front();
  answers_.pop_front();
  return answer;
}

void ScriptedDialogs::ShowErrorReport(const QString& text) {
  // Error reports take a fixed caption rather than the application title.
  shown_.append({Shown::Kind::kErrorReport, text, QStringLiteral("Application Error"), {}});
}

QString ScriptedDialogs::OpenFiles(const OpenFilesRequest& request) {
  // The request is stored before the queue is checked, so it is kept even when the queue is empty
  // and the dialog gives nothing back.
  last_request_ = request;
  shown_.append({Shown::Kind::kOpenFiles, request.title, {}, request.filter_description});
  if (open_files_.empty()) {
    return {};
  }
  const QStringList chosen = open_files_.front();
  open_files_.pop_front();
  // The chosen paths are joined by JoinOpenFilesResult into the one string the caller reads.
  return JoinOpenFilesResult(chosen);
}

QString ScriptedDialogs::BrowseForFolder(const QString& title, const QString& initial_folder) {
  shown_.append({Shown::Kind::kBrowse, title, {}, initial_folder});
  if (browse_.empty()) {
    return {};
  }
  const QString folder = browse_.front();
  browse_.pop_front();
  return folder;
}

void ScriptedDialogs::OpenFolder(const QString& path) {
  shown_.append({Shown::Kind::kOpenFolder, path, {}, {}});
}

void ScriptedDialogs::OpenAddress(const QString& address) {
  shown_.append({Shown::Kind::kOpenAddress, address, {}, {}});
}

// Keeps call order; after Clear it sees only calls made since, while queued answers stay.
QStringList ScriptedDialogs::Texts(Shown::Kind kind) const {
  QStringList texts;
  for (const Shown& item : shown_) {
    if (item.kind == kind) {
      texts.append(item.text);
    }
  }
  return texts;
}

}  // namespace kestrova::testing
