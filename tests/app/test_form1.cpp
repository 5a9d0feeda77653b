/*
 * Checks Form1, the main window, through Form1Fixture, which supplies a settings store, scripted
 * dialogs, a sandbox with a program folder and a Form1Environment of replaceable start-up steps.
 * Start runs the load, so each test prepares the sandbox, settings or environment before calling
 * it. Afterwards it reads controls by object name, the stored "Text3" value, and the messages and
 * error reports the dialogs recorded. The tests cover the start folder and how its field is
 * stored, failures at given load lines, the fixed layout, hover pointers and closing.
 */
#include "form1_fixture.h"
#include "raised_error.h"
#include "test_main.h"

#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTreeWidget>

using namespace kestrova;
using kestrova::testing::Form1Fixture;

namespace {

void MoveMouseOver(QWidget* widget) {
  // Sends a synthetic move at local point (2, 2) straight to the widget. Its hover handling runs
  // without moving the real pointer.
  QMouseEvent move(QEvent::MouseMove, QPointF(2, 2), widget->mapToGlobal(QPointF(2, 2)),
                   Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &move);
}

}  // namespace

class Form1Test : public QObject {
  Q_OBJECT

 private slots:
  void freshStoreStartsOnTheDesktopFolder() {
    Form1Fixture fixture;
    fixture.Start();
    // The start folder is the desktop folder with a trailing slash, and it is written to the
    // settings during start-up.
    const QString desktop = fixture.desktop_folder() + "/";
    QCOMPARE(fixture.Control<QLineEdit>("Text3")->text(), desktop);
    QCOMPARE(fixture.settings().Read("Text3"), desktop);
    QVERIFY(fixture.dialogs().shown().isEmpty());
  }

  // The platform's own folders on a new account (the test's empty home): the desktop folder
  // when it exists, the home folder when it does not, so the first split has a folder to go to.
  void firstStartWithOrWithoutDesktopFolder_data() {
    QTest::addColumn<bool>("desktop_exists");
    QTest::newRow("no desktop folder") << false;
    QTest::newRow("desktop folder") << true;
  }
  void firstStartWithOrWithoutDesktopFolder() {
    QFETCH(bool, desktop_exists);
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // The test needs an empty home where the desktop folder lies under home and does not exist
    // until a row creates it.
    QVERIFY2(desktop.startsWith(QDir::homePath() + u'/'), qPrintable(desktop));
    QVERIFY(!QFileInfo::exists(desktop));
    if (desktop_exists) {
      QVERIFY(QDir().mkpath(desktop));
    }
    // Removes the created desktop folder even when a check fails, so the other data row starts
    // without it.
    const auto remove_desktop = qScopeGuard([&] { QDir(desktop).removeRecursively(); });
    Form1Fixture fixture;
    Form1Environment environment = fixture.MakeEnvironment();
    // Replaces the fixture's desktop lookup with the real DesktopFolderPath, so the platform's own
    // folders are used.
    environment.desktop_folder_path = &DesktopFolderPath;
    fixture.Start(std::move(environment));
    const QString expected = (desktop_exists ? desktop : QDir::homePath()) + u'/';
    QCOMPARE(fixture.Control<QLineEdit>("Text3")->text(), expected);
    QCOMPARE(fixture.settings().Read("Text3"), expected);
    QVERIFY(fixture.dialogs().shown().isEmpty());
  }

  void storedEmptyFolderStaysEmpty() {
    Form1Fixture fixture;
    // A stored empty string is kept and not replaced by the desktop default. The "absent" fallback
    // shows that the key is still present.
    fixture.settings().Write("Text3", "");
    fixture.Start();
    QCOMPARE(fixture.Control<QLineEdit>("Text3")->text(), QString());
    QCOMPARE(fixture.settings().Read("Text3", "absent"), QString());
  }

  void typingStoresEveryChange() {
    Form1Fixture fixture;
    fixture.Start();
    QLineEdit* field = fixture.Control<QLineEdit>("Text3");
    // Clearing the field stores the empty text at once. Each typed key then stores the text so
    // far, ending in "/out".
    field->clear();
    QVERIFY(fixture.settings().Contains("Text3"));
    QCOMPARE(fixture.settings().Read("Text3", "absent"), QString());
    QTest::keyClicks(field, "/out");
    QCOMPARE(fixture.settings().Read("Text3"), QStringLiteral("/out"));
  }

  void missingDesktopKeepsTheDesignTextAndReportsLine132() {
    Form1Fixture fixture;
    Form1Environment environment = fixture.MakeEnvironment();
    environment.desktop_folder_path = []() -> QString { RaisePathNotFound(); };
    fixture.Start(std::move(environment));
    QCOMPARE(fixture.Control<QLineEdit>("Text3")->text(), QStringLiteral("Text3"));
    QCOMPARE(fixture.dialogs().ErrorReports().size(), 1);
    QVERIFY(fixture.dialogs().ErrorReports()[0].contains("Form_Load at line 132"));
  }

  void unusableHandPointerIsReportedAtLine106_data() {
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("description");
    // Contents that are not a pointer image, including an empty file, are reported as an invalid
    // picture.
    QTest::newRow("not a pointer") << false << QByteArray("not a pointer") << "Invalid picture";
    QTest::newRow("empty file") << false << QByteArray() << "Invalid picture";
    QTest::newRow("a folder") << true << QByteArray() << "Path/File access error";
  }
  void unusableHandPointerIsReportedAtLine106() {
    QFETCH(bool, folder);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, description);
    Form1Fixture fixture;
    if (folder) {
      fixture.sandbox().AddFolder(QStringLiteral("program/HAND-M.CUR"));
    } else {
      fixture.sandbox().AddFile(QStringLiteral("program/HAND-M.CUR"), bytes);
    }
    Form1& window = fixture.Start();
    QCOMPARE(fixture.dialogs().ErrorReports().size(), 1);
    QVERIFY(fixture.dialogs().ErrorReports()[0].contains("Form_Load at line 106"));
    QVERIFY2(fixture.dialogs().ErrorReports()[0].contains(description),
             qPrintable(fixture.dialogs().ErrorReports()[0]));
    // Start-up goes on with the arrow.
    QVERIFY(!window.has_custom_pointer_image());
    QCOMPARE(window.windowTitle(), QStringLiteral("Kestrova"));
  }

  void imagingFailureIsToldOnceAndTheWindowStillOpens() {
    Form1Fixture fixture;
    // When imaging does not start, the user is told once under the window title, gdi_plus_failed
    // is set, and the window can still be shown.
    fixture.set_imaging_works(false);
    Form1& window = fixture.Start();
    QCOMPARE(fixture.dialogs().Messages(), QStringList("GDI+ Initialization Failed."));
    QCOMPARE(fixture.dialogs().shown()[0].caption, QStringLiteral("Kestrova"));
    QVERIFY(window.gdi_plus_failed());
    window.show();
    QVERIFY(window.isVisible());
  }

  void imagingThatCannotStartIsReportedThenTold() {
    Form1Fixture fixture;
    Form1Environment environment = fixture.MakeEnvironment();
    environment.start_imaging = []() -> bool { RaiseFileNotFound(); };
    Form1& window = fixture.Start(std::move(environment));
    QCOMPARE(fixture.dialogs().ErrorReports().size(), 1);
    QVERIFY(fixture.dialogs().ErrorReports()[0].contains("Form_Load at line 134"));
    QCOMPARE(fixture.dialogs().Messages(), QStringList("GDI+ Initialization Failed."));
    QVERIFY(window.gdi_plus_failed());
  }

  void windowLayout() {
    Form1Fixture fixture;
    Form1& window = fixture.Start();
    QCOMPARE(window.size(), QSize(536, 400));
    // Equal minimum and maximum sizes keep the window at 536 by 400.
    QCOMPARE(window.minimumSize(), window.maximumSize());
    QCOMPARE(window.windowTitle(), QStringLiteral("Kestrova"));
    QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));

    const struct {
      const char* name;
      QString text;
      QRect geometry;
    } expected[] = {
        {"PushButton1", "Add PNG File(s)", {8, 147, 256, 27}},
        {"PushButton4", "Add All PNG File(s) In Folder", {272, 147, 256, 27}},
        {"PushButton5", "Clear List", {8, 181, 256, 27}},
        {"PushButton6", "Load Sample/Example Files", {272, 181, 256, 27}},
        {"PushButton2", "Start Splitting", {8, 329, 520, 27}},
        {"PushButton3", "...", {464, 20, 38, 23}},
    };
    // Each button is checked by object name for its text, exact geometry and an 11.25 point font.
    for (const auto& button : expected) {
      QPushButton* control = fixture.Control<QPushButton>(button.name);
      QVERIFY2(control != nullptr, button.name);
      QCOMPARE(control->text(), button.text);
      QCOMPARE(control->geometry(), button.geometry);
      QCOMPARE(control->font().pointSizeF(), 11.25);
    }
    QCOMPARE(fixture.Control<QGroupBox>("Frame1")->title(),
             QStringLiteral("Row and Column Options"));
    QCOMPARE(fixture.Control<QGroupBox>("Frame2")->title(), QStringLiteral("Save To This Folder"));
    QCOMPARE(fixture.Control<QLabel>("Label1_0")->text(), QStringLiteral("Rows:"));
    QCOMPARE(fixture.Control<QLabel>("Label1_1")->text(), QStringLiteral("Columns:"));
    QCOMPARE(fixture.Control<QLineEdit>("txtRows")->text(), QStringLiteral("2"));
    QCOMPARE(fixture.Control<QLineEdit>("txtCols")->text(), QStringLiteral("3"));
    QCOMPARE(fixture.Control<QProgressBar>("ProgressBar1")->text(), QStringLiteral("Progress Bar"));
    QTreeWidget* list = fixture.Control<QTreeWidget>("ListView1");
    QCOMPARE(list->geometry(), QRect(8, 8, 520, 133));
    QCOMPARE(list->headerItem()->text(0), QStringLiteral("PNG Files"));
    QCOMPARE(list->columnWidth(0), 467);
    QVERIFY(list->toolTip().startsWith("Drag and drop files here."));
    QCOMPARE(window.palette().color(QPalette::Window), QColor(Qt::white));
  }

  void hoverPointer() {
    Form1Fixture fixture;
    Form1& window = fixture.Start();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Buttons set the custom pointer, and the progress bar leaves whatever was set before. Text
    // fields and frames set the default.
    MoveMouseOver(fixture.Control<QPushButton>("PushButton1"));
    QCOMPARE(window.pointer(), Form1::Pointer::kCustom);
    // The bar has no hover handler: moving onto it keeps the hand.
    MoveMouseOver(fixture.Control<QProgressBar>("ProgressBar1"));
    QCOMPARE(window.pointer(), Form1::Pointer::kCustom);
    MoveMouseOver(fixture.Control<QLineEdit>("txtRows"));
    QCOMPARE(window.pointer(), Form1::Pointer::kDefault);
    MoveMouseOver(fixture.Control<QPushButton>("PushButton3"));
    QCOMPARE(window.pointer(), Form1::Pointer::kCustom);
    MoveMouseOver(fixture.Control<QGroupBox>("Frame2"));
    QCOMPARE(window.pointer(), Form1::Pointer::kDefault);
  }

  void handPointerFromTheProgramFolderShowsOverButtons() {
    Form1Fixture fixture;
    // The shipped pointer file is copied into the fixture's program folder before Start, because
    // it is loaded during start-up.
    const QString shipped = qEnvironmentVariable("KESTROVA_PROGRAM_DIR") + "/HAND-M.CUR";
    QVERIFY2(QFile::copy(shipped, fixture.program_folder() + "/HAND-M.CUR"), qPrintable(shipped));
    Form1& window = fixture.Start();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(window.has_custom_pointer_image());
    QPushButton* button = fixture.Control<QPushButton>("PushButton2");
    MoveMouseOver(button);
    QCOMPARE(button->cursor().shape(), Qt::BitmapCursor);
    // While the button is hovered it shows a bitmap pointer with hot spot (12, 1). Hovering the
    // folder field puts the arrow back on it.
    QCOMPARE(button->cursor().hotSpot(), QPoint(12, 1));
    MoveMouseOver(fixture.Control<QLineEdit>("Text3"));
    QCOMPARE(button->cursor().shape(), Qt::ArrowCursor);
  }

  void missingHandKeepsTheArrow() {
    Form1Fixture fixture;
    Form1& window = fixture.Start();
    QVERIFY(!window.has_custom_pointer_image());
    MoveMouseOver(fixture.Control<QPushButton>("PushButton2"));
    // Without the file, the pointer state still becomes kCustom, but the button keeps the arrow
    // shape.
    QCOMPARE(window.pointer(), Form1::Pointer::kCustom);
    QCOMPARE(fixture.Control<QPushButton>("PushButton2")->cursor().shape(), Qt::ArrowCursor);
  }

  void closingShutsImagingDownWithoutAsking() {
    Form1Fixture fixture;
    Form1& window = fixture.Start();
    window.show();
    // Closing shuts imaging down exactly once and shows no dialog.
    QVERIFY(window.close());
    QCOMPARE(fixture.imaging_shutdowns(), 1);
    QVERIFY(fixture.dialogs().shown().isEmpty());
  }
};

KESTROVA_TEST_MAIN(Form1Test)
#include "test_form1.moc"
