/*
 * Implements the Dialogs interface with modal Qt message boxes and file dialogs owned by the given
 * widget. Folders and web addresses are opened through QDesktopServices.
 */
#include "qt_dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

namespace kestrova {

namespace {

// The texts keep their carriage returns; a Qt label breaks lines only at line feeds.
QString ForDisplay(QString text) {
  // CR LF pairs are replaced first, so each becomes a single line feed rather than two. For
  // example, "a\r\nb" becomes "a\nb", and a lone CR then becomes LF.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(u'\r', u'\n');
  return text;
}

}  // namespace

void QtDialogs::ShowMessage(const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, application_title(), ForDisplay(text), QMessageBox::Ok,
                  owner_);
  box.exec();
}

Dialogs::Answer QtDialogs::AskYesNo(const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, application_title(), ForDisplay(text),
                  QMessageBox::Yes | QMessageBox::No, owner_);
  // Any way of closing the box other than Yes, such as Escape, counts as No.
  return box.exec() == QMessageBox::Yes ? Answer::kYes : Answer::kNo;
}

void QtDialogs::ShowErrorReport(const QString& text) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Application Error"), ForDisplay(text),
                  QMessageBox::Ok, owner_);
  box.exec();
}

QString QtDialogs::OpenFiles(const OpenFilesRequest& request) {
  const QString filter = request.filter_description;
  QStringList chosen;
  if (request.multiple_selection) {
    // If the user cancels, the list comes back empty.
    chosen = QFileDialog::getOpenFileNames(owner_, request.title, QString(), filter);
  } else {
    // If the user cancels, the path is empty and nothing is added. Both branches pass a list to
    // JoinOpenFilesResult.
    const QString one = QFileDialog::getOpenFileName(owner_, request.title, QString(), filter);
    if (!one.isEmpty()) {
      chosen.append(one);
    }
  }
  return JoinOpenFilesResult(chosen);
}

QString QtDialogs::BrowseForFolder(const QString& title, const QString& initial_folder) {
  return QFileDialog::getExistingDirectory(owner_, title, initial_folder);
}

void QtDialogs::OpenFolder(const QString& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void QtDialogs::OpenAddress(const QString& address) {
  QDesktopServices::openUrl(QUrl(address));
}

}  // namespace kestrova
