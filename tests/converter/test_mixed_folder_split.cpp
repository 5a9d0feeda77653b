// A folder of pictures in every format, one of them a camera photo stored on its side, dropped
// onto the window's list and split: every picture gives the pieces of its upright picture.

#include "converter_fixtures.h"
#include "file_list_view.h"
#include "form1_fixture.h"
#include "test_main.h"

#include <QDir>
#include <QDropEvent>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>

#include <spng.h>

using namespace kestrova;
using namespace kestrova::testing;

namespace {

// Builds one upright test picture in seven formats, with the camera JPEG stored turned and tagged
// with orientation 6, and writes them into a sandbox folder named mixed. The test starts the
// window through the fixture, types the output folder and a 2 by 3 grid into the controls named
// Text3, txtRows and txtCols, drops the folder onto the file list, and clicks PushButton2.
// DropOnList sends a drag-enter and then a drop to the list's viewport, so the drop is only tried
// once the enter is accepted. The run must report exactly one message, Done., and every picture
// must then give six 8 x 8 pieces whose middles match the upright picture laid over white.
bool DropOnList(FileListView& list, const QMimeData& data) {
  QWidget* target = list.viewport();
  const QPoint at(10, 10);
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  // A list that refuses the drag never sees the drop, and the false return fails the QVERIFY in
  // the caller.
  if (!enter.isAccepted()) {
    return false;
  }
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

}  // namespace

class MixedFolderSplitTest : public QObject {
  Q_OBJECT

 private slots:
  void droppedFolderOfEveryFormatSplits() {
    Form1Fixture fixture;
    const QImage upright = UprightPicture();
    const QString scratch = fixture.sandbox().Path("scratch.tif");
    // Only camera.jpg is stored sideways, so its pieces match only if it is turned upright before
    // it is cut; the TIFF maker is given a scratch path to write through.
    const QList<std::pair<QString, QByteArray>> pictures = {
        {"camera.jpg", MakeJpeg(StoredForOrientation(upright, 6), {.orientation = 6})},
        {"photo.jpg", MakeJpeg(upright)},
        {"drawing.png", MakePng(upright)},
        {"scan.bmp", MakeBmp(upright, BmpKind::kRgb24)},
        {"page.tif", MakeTiff(upright, scratch)},
        {"web.webp", MakeWebp(upright, WebpKind::kLossy)},
        {"banner.gif", MakeGif(upright, false, true)}};
    for (const auto& [name, bytes] : pictures) {
      fixture.sandbox().AddFile("mixed/" + name, bytes);
    }
    const QString output = fixture.sandbox().AddFolder("out");
    Form1& window = fixture.Start();
    fixture.Control<QLineEdit>("Text3")->setText(output);
    fixture.Control<QLineEdit>("txtRows")->setText("2");
    fixture.Control<QLineEdit>("txtCols")->setText("3");

    QMimeData drag;
    // The drop carries the folder and not its files, so the row count equal to seven shows the
    // folder was opened into its pictures.
    drag.setUrls({QUrl::fromLocalFile(fixture.sandbox().Path("mixed"))});
    QVERIFY(DropOnList(window.file_list(), drag));
    QCOMPARE(window.file_list().RowCount(), pictures.size());
    fixture.Control<QPushButton>("PushButton2")->click();
    QCOMPARE(fixture.dialogs().Messages(), QStringList("Done."));

    // The upright picture is 3 x 2 blocks of 8 x 8 pixels: each piece is one flat block.
    const QImage expected = OverWhite(upright);
    for (const auto& [name, bytes] : pictures) {
      // completeBaseName drops only the last suffix, so camera.jpg gives camera.
      const QString base = QFileInfo(name).completeBaseName();
      for (int j = 0; j < 6; ++j) {
        // The piece number is one-based and padded to four digits: j = 4 gives camera_0005.png.
        const QString piece_path =
            QStringLiteral("%1/%2_%3.png").arg(output, base).arg(j + 1, 4, 10, QChar(u'0'));
        const QImage piece(piece_path);
        QCOMPARE(piece.size(), QSize(8, 8));
        const QRgb got = piece.pixel(4, 4);
        // Piece j sits in column j % 3 and row j / 3, so it is compared with the block's middle
        // pixel: j = 4 gives column 1, row 1 and the pixel at 12,12.
        const QRgb want = expected.pixel((j % 3) * 8 + 4, (j / 3) * 8 + 4);
        // The worst channel counts; 24 levels allows for the lossy JPEG and WebP inputs.
        const int error =
            std::max({std::abs(qRed(got) - qRed(want)), std::abs(qGreen(got) - qGreen(want)),
                      std::abs(qBlue(got) - qBlue(want))});
        QVERIFY2(error <= 24, qPrintable(QStringLiteral("%1 piece %2 is %3, want %4")
                                             .arg(name)
                                             .arg(j + 1)
                                             .arg(got & 0xffffff, 6, 16, QChar(u'0'))
                                             .arg(want & 0xffffff, 6, 16, QChar(u'0'))));
      }
    }
  }
};

KESTROVA_TEST_MAIN(MixedFolderSplitTest)
#include "test_mixed_folder_split.moc"
