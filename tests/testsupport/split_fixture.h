#pragma once

#include "file_list_view.h"
#include "form1_fixture.h"
#include "test_pictures.h"

#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>

namespace kestrova::testing {

// A started main window whose output folder is a private "out" folder, with helpers to list
// pictures, set the grid, split and look at the pieces.
struct SplitFixture : Form1Fixture {
  SplitFixture() {
    output = sandbox().AddFolder("out");
    Start();
    Control<QLineEdit>("Text3")->setText(output);
  }
  QString AddPicture(const QString& relative, const QImage& image) {
    const QString path = sandbox().Path(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    image.save(path, "PNG");
    window().file_list().AppendRow(path);
    return path;
  }
  QString AddCopy(const QString& relative, const QString& source) {
    const QString path = sandbox().Path(relative);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::copy(source, path);
    window().file_list().AppendRow(path);
    return path;
  }
  void Grid(const QString& rows, const QString& cols) {
    Control<QLineEdit>("txtRows")->setText(rows);
    Control<QLineEdit>("txtCols")->setText(cols);
  }
  void Grid(int rows, int cols) { Grid(QString::number(rows), QString::number(cols)); }
  void Split() { Control<QPushButton>("PushButton2")->click(); }
  QStringList Pieces() const { return FilesBelow(output); }
  QString Closing() { return dialogs().Messages().value(0); }
  QString output;
};

}  // namespace kestrova::testing
