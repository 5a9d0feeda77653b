/*
 * Tests the look-and-feel helpers: the title derived from a product name, applying the skin file
 * "x/o.cjs" from a program folder to a window, the application icon, the one-in-a-hundred chance
 * of opening the web site, and reading .cur and .ico pointer files. Input files are built in a
 * SandboxDir or taken from the folder named by KESTROVA_PROGRAM_DIR, which holds the shipped skin
 * and cursors. The helpers at the top write little-endian icon containers and a masked DIB byte by
 * byte, so forms that the shipped files lack are read too.
 */
#include "appearance.h"
#include "cursor_file.h"
#include "maker.h"
#include "raised_error.h"
#include "sandbox_dir.h"
#include "test_main.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <random>

using kestrova::testing::SandboxDir;

namespace {

QString ProgramFile(const QString& name) {
  return qEnvironmentVariable("KESTROVA_PROGRAM_DIR") + QLatin1Char('/') + name;
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  // A file that cannot be opened gives empty bytes, which the size check in the broken-file data
  // then catches.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Little-endian, low byte first, as icon and DIB headers store their numbers.
void PutU16(QByteArray& out, int value) {
  out.append(char(value & 0xFF));
  out.append(char((value >> 8) & 0xFF));
}

void PutU32(QByteArray& out, quint32 value) {
  PutU16(out, int(value & 0xFFFF));
  PutU16(out, int(value >> 16));
}

// A one-picture .ico/.cur file around the given image bytes.
QByteArray IconFile(int type, int width, int height, QPoint hot_spot, const QByteArray& image) {
  // A 6-byte header (reserved 0, type, count 1), then one 16-byte entry; width and height take one
  // byte each.
  QByteArray out;
  PutU16(out, 0);
  PutU16(out, type);
  PutU16(out, 1);
  out.append(char(width));
  out.append(char(height));
  out.append(char(0));
  out.append(char(0));
  // For a cursor (type 2), these two fields hold the hot spot, which ReadCursorPicture must hand
  // back unchanged.
  PutU16(out, hot_spot.x());
  PutU16(out, hot_spot.y());
  PutU32(out, quint32(image.size()));
  // 22 is the 6 header bytes plus the 16 entry bytes, so the image starts right after the entry.
  PutU32(out, 22);
  return out + image;
}

// A 4x4 24-bit red DIB whose AND mask hides the top-left pixel: the form without alpha.
QByteArray MaskedDib() {
  QByteArray dib;
  PutU32(dib, 40);
  PutU32(dib, 4);
  // Height 8 is twice the 4 rows: in an icon's DIB the height counts the colour rows and the
  // AND-mask rows together.
  PutU32(dib, 8);
  PutU16(dib, 1);
  PutU16(dib, 24);
  // Six zero fields complete the 40-byte header: compression, image size, two resolutions, colours
  // used and colours important.
  for (int i = 0; i < 6; ++i)
    PutU32(dib, 0);
  for (int row = 0; row < 4; ++row) {
    for (int x = 0; x < 4; ++x)
      dib.append(QByteArray("\x00\x00\xff", 3));
  }
  // Each mask row holds one bit per pixel, padded to 32 bits; 0x80 sets the leftmost pixel's bit,
  // marking that pixel as hidden.
  for (int stored_row = 0; stored_row < 4; ++stored_row) {
    // Rows are stored bottom-up, so the top row comes last.
    PutU32(dib, stored_row == 3 ? 0x80 : 0x00);
  }
  return dib;
}

QByteArray PngBytes(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// The window as the program designs it: white, with a white frame and label inside.
struct WhiteWindow {
  QWidget window;
  QGroupBox* frame;
  QLabel* label;
  QPushButton* button;

  // Every widget gets an opaque white background so the tests can see which ones ApplyAppearance
  // repaints.
  WhiteWindow() {
    frame = new QGroupBox(QStringLiteral("Row and Column Options"), &window);
    frame->setGeometry(8, 8, 300, 80);
    label = new QLabel(QStringLiteral("Rows:"), frame);
    label->setGeometry(16, 24, 40, 16);
    button = new QPushButton(QStringLiteral("Clear List"), &window);
    button->setGeometry(8, 100, 120, 28);
    for (QWidget* widget : {&window, static_cast<QWidget*>(frame), static_cast<QWidget*>(label),
                            static_cast<QWidget*>(button)}) {
      QPalette palette = widget->palette();
      palette.setColor(QPalette::Window, Qt::white);
      widget->setPalette(palette);
      widget->setAutoFillBackground(true);
    }
  }

  static QColor Background(QWidget* widget) { return widget->palette().color(QPalette::Window); }
};

// The application palette's button colour, which ApplyAppearance is expected to give the window,
// frames and labels.
QColor ButtonFace() {
  return QApplication::palette().color(QPalette::Button);
}

}  // namespace

class TestAppearance : public QObject {
  Q_OBJECT

 private slots:
  void DeriveApplicationTitle_data() {
    QTest::addColumn<QString>("product_name");
    QTest::addColumn<QString>("title");
    QTest::newRow("one word stays whole") << "Kestrova"
                                          << "Kestrova";
    // A single word has nothing to cut, so it stays whole even at 45 characters.
    QTest::newRow("one long word stays whole")
        << QString(45, QLatin1Char('k')) << QString(45, QLatin1Char('k'));
    // Even a name well under 40 characters loses its last word.
    QTest::newRow("short name still loses its last word") << "Kestrova Picture Splitter"
                                                          << "Kestrova Picture";
    // 42 characters: removing " 2" leaves 40, which is not over 40, so one cut is enough.
    QTest::newRow("42 characters lose exactly the last word")
        << "Kestrova Picture Splitter and Tile Maker 2"
        << "Kestrova Picture Splitter and Tile Maker";
    // Removing "Everyone" leaves 44 characters, still over 40, so "for" goes too and 40 remain.
    QTest::newRow("cut again while over 40")
        << "Kestrova Picture Splitter and Tile Maker for Everyone"
        << "Kestrova Picture Splitter and Tile Maker";
  }
  void DeriveApplicationTitle() {
    QFETCH(QString, product_name);
    QFETCH(QString, title);
    QCOMPARE(kestrova::DeriveApplicationTitle(product_name), title);
  }

  void ApplyAppearanceWithoutSkinChangesNothing_data() {
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("no skin file") << QStringList{QStringLiteral("x/")};
    // A folder at the skin's path counts the same as no skin: nothing is repainted and no style
    // sheet is set.
    QTest::newRow("a folder where the skin should be") << QStringList{QStringLiteral("x/o.cjs/")};
  }
  void ApplyAppearanceWithoutSkinChangesNothing() {
    QFETCH(QStringList, entries);
    SandboxDir program_folder(entries);
    WhiteWindow ui;
    kestrova::ApplyAppearance(ui.window, program_folder.path());
    QCOMPARE(WhiteWindow::Background(&ui.window), QColor(Qt::white));
    QCOMPARE(WhiteWindow::Background(ui.frame), QColor(Qt::white));
    QCOMPARE(WhiteWindow::Background(ui.label), QColor(Qt::white));
    QVERIFY(ui.window.styleSheet().isEmpty());
  }

  void ApplyAppearanceWithSkin() {
    SandboxDir program_folder;
    const QByteArray skin = "QPushButton { color: #123456; }\n";
    program_folder.AddFile(QStringLiteral("x/o.cjs"), skin);
    WhiteWindow ui;
    // If the style's button colour were white, repainted widgets could not be told apart from
    // untouched ones.
    QVERIFY(ButtonFace() != QColor(Qt::white));
    kestrova::ApplyAppearance(ui.window, program_folder.path());
    QCOMPARE(WhiteWindow::Background(&ui.window), ButtonFace());
    QCOMPARE(WhiteWindow::Background(ui.frame), ButtonFace());
    QCOMPARE(WhiteWindow::Background(ui.label), ButtonFace());
    QCOMPARE(WhiteWindow::Background(ui.button), QColor(Qt::white));  // not a frame or label
    // The style sheet is the file's text exactly as it stands.
    QCOMPARE(ui.window.styleSheet(), QString::fromUtf8(skin));
  }

  void ShippedSkinKeepsButtonFaceBehindFrames() {
    const QString program_folder = qEnvironmentVariable("KESTROVA_PROGRAM_DIR");
    QVERIFY2(QFileInfo(program_folder + QStringLiteral("/x/o.cjs")).isFile(),
             "the build copies the skin beside the program");
    WhiteWindow ui;
    ui.window.resize(320, 140);
    kestrova::ApplyAppearance(ui.window, program_folder);
    QVERIFY(!ui.window.styleSheet().isEmpty());
    const QImage shot = ui.window.grab().toImage();
    // Inside the frame, right of the label: the frame's own background shows.
    QCOMPARE(QColor(shot.pixel(ui.frame->geometry().center() + QPoint(60, 0))), ButtonFace());
    // Near the bottom-right corner of the 320 × 140 window, clear of the frame and the button, the
    // window's own background shows.
    QCOMPARE(QColor(shot.pixel(314, 134)), ButtonFace());
  }

  void ApplyAppearanceRaisesForUnusableSkin_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    QTest::newRow("not text") << "binary" << 321;
    QTest::newRow("read fails") << "read error" << 75;
  }
  void ApplyAppearanceRaisesForUnusableSkin() {
    QFETCH(QString, kind);
    QFETCH(int, code);
    SandboxDir program_folder({QStringLiteral("x/")});
    const QString skin_path = program_folder.Path(QStringLiteral("x/o.cjs"));
    if (kind == QLatin1String("binary")) {
      // Bytes that are not valid text.
      program_folder.AddFile(QStringLiteral("x/o.cjs"), QByteArray("\xff\xfe\x00\x01skin", 8));
    } else {
      // A regular file whose every read fails in the kernel, whoever runs the test.
      QVERIFY(QFile::link(QStringLiteral("/proc/self/mem"), skin_path));
    }
    WhiteWindow ui;
    // ApplyAppearance must throw RaisedError with the row's code rather than return.
    try {
      kestrova::ApplyAppearance(ui.window, program_folder.path());
      QFAIL("an unusable skin must raise");
    } catch (const kestrova::RaisedError& failure) {
      QCOMPARE(failure.code(), code);
    }
    // The frame is expected to carry the button colour even though the skin failed, and no style
    // sheet may be set.
    QCOMPARE(WhiteWindow::Background(ui.frame), ButtonFace());
    QVERIFY(ui.window.styleSheet().isEmpty());
  }

  void ApplicationIconHasFourSizes() {
    const QList<QSize> sizes = kestrova::ApplicationIcon().availableSizes();
    // Each of 32, 48, 128 and 256 pixels square must be offered; other sizes may be present too.
    for (int size : {32, 48, 128, 256})
      QVERIFY2(sizes.contains(QSize(size, size)), qPrintable(QString::number(size)));
  }

  void OpenWebSiteByChanceOpensOnSeven_data() {
    QTest::addColumn<double>("r");
    QTest::addColumn<bool>("opens");
    // The row names read r as n = floor(100 · r) + 1: r = 0.06 gives 7, r = 0.0699999 still gives
    // 7, r = 0.07 gives 8, and only n = 7 opens.
    QTest::newRow("n = 1") << 0.0 << false;
    QTest::newRow("n = 6") << 0.0599 << false;
    QTest::newRow("n = 7, lowest") << 0.06 << true;
    QTest::newRow("n = 7, highest") << 0.0699999 << true;
    QTest::newRow("n = 8") << 0.07 << false;
    QTest::newRow("n = 100") << 0.9999999 << false;
  }
  void OpenWebSiteByChanceOpensOnSeven() {
    QFETCH(double, r);
    QFETCH(bool, opens);
    QStringList opened;
    // The draw and the opener are passed in, so the test fixes r and records each address the
    // opener is given.
    const bool result = kestrova::OpenWebSiteByChance(
        [r] { return r; }, [&](const QString& address) { opened << address; });
    QCOMPARE(result, opens);
    // The opener receives exactly kWebSiteAddress when the site opens and is never called
    // otherwise.
    QCOMPARE(opened, opens ? QStringList{QLatin1String(kestrova::kWebSiteAddress)} : QStringList());
  }

  void OpenWebSiteByChanceAboutOnceInAHundred() {
    // A fixed seed keeps the count the same on every run; any seed lands near 1000.
    const std::function<double()> draw = kestrova::SeededDraw(20210831);
    int draws = 0;
    int opened = 0;
    int opened_true = 0;
    constexpr int kStarts = 100000;
    for (int start = 0; start < kStarts; ++start) {
      const int opened_before = opened;
      const bool result = kestrova::OpenWebSiteByChance(
          [&] {
            ++draws;
            const double r = draw();
            if (r < 0 || r >= 1)
              qFatal("draw out of range");
            return r;
          },
          [&](const QString&) { ++opened; });
      // A single start opens the site at most once.
      QVERIFY(opened - opened_before <= 1);
      opened_true += result ? 1 : 0;
    }
    // Exactly one draw per start: 100000 starts, 100000 draws.
    QCOMPARE(draws, kStarts);
    // The returned flag agrees with the opener's calls. With 100000 starts at 0.01, the standard
    // deviation is sqrt(100000 × 0.01 × 0.99) ≈ 31.5, and the margin of 140 is about 4.4 of those.
    QCOMPARE(opened_true, opened);
    // 1000 expected; the bounds are more than four standard deviations away.
    QVERIFY2(opened > 860 && opened < 1140, qPrintable(QString::number(opened)));
  }

  void LoadCursorFileReadsShippedPointers() {
    const std::optional<QCursor> hand = kestrova::LoadCursorFile(ProgramFile("HAND-M.CUR"));
    QVERIFY(hand.has_value());
    // The shipped hand cursor's hot spot at (12, 1) must be an opaque pixel, and the bottom-left
    // corner must be transparent.
    QCOMPARE(hand->hotSpot(), QPoint(12, 1));
    const QImage picture = hand->pixmap().toImage();
    QCOMPARE(picture.size(), QSize(32, 32));
    QVERIFY(qAlpha(picture.pixel(12, 1)) == 255);  // the fingertip itself
    QVERIFY(qAlpha(picture.pixel(0, 31)) == 0);

    const std::optional<QCursor> drag = kestrova::LoadCursorFile(ProgramFile("drag.ico"));
    QVERIFY(drag.has_value());
    QCOMPARE(drag->hotSpot(), QPoint(16, 16));  // an icon has no hot spot: its centre
  }

  void ReadCursorPictureOtherForms() {
    QImage green(24, 24, QImage::Format_ARGB32);
    green.fill(QColor(0, 200, 0, 128));
    // A cursor (type 2) holding a PNG keeps its hot spot (3, 5) and the PNG's half-transparent
    // green exactly.
    const auto png = kestrova::ReadCursorPicture(IconFile(2, 24, 24, {3, 5}, PngBytes(green)));
    QVERIFY(png.has_value());
    QCOMPARE(png->hot_spot, QPoint(3, 5));
    QCOMPARE(png->image.pixel(10, 10), qRgba(0, 200, 0, 128));

    // An icon (type 1) with a DIB and no alpha: the masked top-left pixel turns into fully
    // transparent black, and the others are opaque red.
    const auto masked = kestrova::ReadCursorPicture(IconFile(1, 4, 4, {}, MaskedDib()));
    QVERIFY(masked.has_value());
    QCOMPARE(masked->image.pixel(0, 0), qRgba(0, 0, 0, 0));
    QCOMPARE(masked->image.pixel(1, 0), qRgb(255, 0, 0));
    // (0, 3) is the bottom-left pixel, the first row stored, which the mask leaves visible.
    QCOMPARE(masked->image.pixel(0, 3), qRgb(255, 0, 0));
  }

  void LoadCursorFileRefusesBrokenFiles_data() {
    const QByteArray hand = ReadAll(ProgramFile("HAND-M.CUR"));
    // The shipped file must be read and be longer than the 200 bytes the truncated case cuts from
    // it.
    QVERIFY(hand.size() > 200);
    QByteArray wrong_type = hand;
    // Byte 2 is the low byte of the type field, and 3 is neither an icon (1) nor a cursor (2).
    wrong_type[2] = 3;
    QByteArray past_the_end = hand;
    // Byte 18 falls in the first entry's image offset field: 6 header bytes plus 12 into the
    // entry.
    past_the_end[6 + 12] = char(0x40);  // image offset moved beyond the file

    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("zero bytes") << QByteArray();
    QTest::newRow("truncated directory") << hand.left(10);
    QTest::newRow("truncated picture") << hand.left(hand.size() - 200);
    QTest::newRow("wrong type") << wrong_type;
    QTest::newRow("offset past the end") << past_the_end;
    QTest::newRow("a PNG, not an icon") << PngBytes(QImage(8, 8, QImage::Format_RGB32));
    // A PNG signature followed by junk: the icon container is sound, but its picture cannot be
    // decoded.
    QTest::newRow("broken PNG inside") << IconFile(2, 8, 8, {}, QByteArray("\x89PNG\r\n\x1a\nxx"));
  }
  void LoadCursorFileRefusesBrokenFiles() {
    QFETCH(QByteArray, bytes);
    SandboxDir folder;
    const QString path = folder.AddFile(QStringLiteral("broken.cur"), bytes);
    // Every broken form gives an empty optional, never a cursor.
    QVERIFY(!kestrova::LoadCursorFile(path).has_value());
  }

  void LoadCursorFileMissingFile() {
    SandboxDir folder;
    // A missing file also gives no cursor.
    QVERIFY(!kestrova::LoadCursorFile(folder.Path(QStringLiteral("HAND-M.CUR"))).has_value());
  }
};

KESTROVA_TEST_MAIN(TestAppearance)
#include "test_appearance.moc"
