#pragma once

#include "file_list_view.h"
#include "form1_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>

#include <cstdlib>

namespace kestrova::testing {

// Flat blocks in many colours, so every cell of a grid differs from its neighbours.
inline QImage Blocks(int width, int height, int seed) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int block = (x / 8) * 7 + (y / 8) * 13 + seed * 31;
      image.setPixel(x, y, qRgb((block * 53) % 256, (block * 97) % 256, (block * 151) % 256));
    }
  }
  return image;
}

// The mean difference per channel between a piece and the same cell of the source picture.
inline double MeanDifference(const QImage& piece, const QImage& source, const QPoint& origin) {
  double sum = 0;
  for (int y = 0; y < piece.height(); ++y) {
    for (int x = 0; x < piece.width(); ++x) {
      const QRgb a = piece.pixel(x, y);
      const QRgb b = source.pixel(origin.x() + x, origin.y() + y);
      sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
             std::abs(qBlue(a) - qBlue(b));
    }
  }
  return sum / (3.0 * piece.width() * piece.height());
}

// Every file below `folder`, hidden ones too, relative to it, sorted.
inline QStringList FilesBelow(const QString& folder) {
  QStringList found;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    found << QDir(folder).relativeFilePath(it.next());
  }
  found.sort();
  return found;
}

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
