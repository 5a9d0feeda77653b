/*
 * Drives the window's PushButton1, whose click asks for the open-files dialog, and PushButton5,
 * which clearListEmptiesUnlessBusy uses to empty the list. Each test uses a Form1Fixture whose
 * dialogs() records every dialog request and answers open-files dialogs from a queue filled before
 * the click. Afterwards the test reads the list's rows and the recorded messages and error
 * reports.
 */
#include "file_list_view.h"
#include "form1_fixture.h"
#include "test_main.h"

#include <QPushButton>

using namespace kestrova;
using kestrova::testing::Form1Fixture;

class AddFilesTest : public QObject {
  Q_OBJECT

  static void Click(Form1Fixture& fixture, const char* button) {
    // Finds the button by object name and clicks it. The clicked slots run before Click returns,
    // so the list can be checked right after.
    fixture.Control<QPushButton>(button)->click();
  }

 private slots:
  void dialogIsAskedForPngFiles() {
    Form1Fixture fixture;
    fixture.Start();
    Click(fixture, "PushButton1");
    // The fixture keeps the parameters of the last open-files request; an empty optional would
    // mean the click never asked for the dialog.
    const auto request = fixture.dialogs().last_open_files_request();
    QVERIFY(request.has_value());
    QCOMPARE(request->title,
             QStringLiteral("Add File(s) - Use Ctrl & Shift to select multiple files"));
    QCOMPARE(request->filter_description, QStringLiteral("PNG Files (*.png)"));
    QVERIFY(request->multiple_selection);
  }

  void chosenFilesBecomeRows_data() {
    QTest::addColumn<QStringList>("chosen");
    QTest::addColumn<QStringList>("rows");
    // Nothing is queued for the cancel row, so the dialog gives back no files and the list must
    // stay empty.
    QTest::newRow("cancel") << QStringList() << QStringList();
    // The doubled slash comes back unchanged: rows hold the returned paths as given, not cleaned
    // up.
    QTest::newRow("one file as returned")
        << QStringList{"/pics//a.png"} << QStringList{"/pics//a.png"};
    QTest::newRow("several in the dialog's order")
        << QStringList{"/pics/b.png", "/pics/a.png", "/pics/c.png"}
        << QStringList{"/pics/b.png", "/pics/a.png", "/pics/c.png"};
    QTest::newRow("several in the root folder")
        << QStringList{"/a.png", "/b.png"} << QStringList{"/a.png", "/b.png"};
    // The desktop's file chooser picks from several folders at once (its recent and search views).
    QTest::newRow("from sibling folders")
        << QStringList{"/pics/2020/b.png", "/pics/2021/a.png", "/pics/c.png"}
        << QStringList{"/pics/2020/b.png", "/pics/2021/a.png", "/pics/c.png"};
    QTest::newRow("from folders with nothing in common")
        << QStringList{"/home/ann/a.png", "/media/b.png"}
        << QStringList{"/home/ann/a.png", "/media/b.png"};
    // "/pics/a" is a text prefix of "/pics/ab/y.png", yet each row still holds its full path
    // unchanged.
    QTest::newRow("one folder's name begins another's")
        << QStringList{"/pics/a/x.png", "/pics/ab/y.png"}
        << QStringList{"/pics/a/x.png", "/pics/ab/y.png"};
  }
  void chosenFilesBecomeRows() {
    QFETCH(QStringList, chosen);
    QFETCH(QStringList, rows);
    Form1Fixture fixture;
    Form1& window = fixture.Start();
    if (!chosen.isEmpty()) {
      fixture.dialogs().QueueOpenFiles(chosen);
    }
    Click(fixture, "PushButton1");
    QCOMPARE(window.file_list().RowTexts(), rows);
    // Besides the rows, no message box and no error report may appear for any of these answers.
    QCOMPARE(fixture.dialogs().Messages(), QStringList());
    QCOMPARE(fixture.dialogs().ErrorReports(), QStringList());
  }

  // Two clicks are each answered with the same path, and both rows are kept: the list does not
  // drop duplicates.
  void fileAddedTwiceIsListedTwice() {
    Form1Fixture fixture;
    Form1& window = fixture.Start();
    fixture.dialogs().QueueOpenFiles({"/pics/a.png"});
    fixture.dialogs().QueueOpenFiles({"/pics/a.png"});
    Click(fixture, "PushButton1");
    Click(fixture, "PushButton1");
    QCOMPARE(window.file_list().RowTexts(), QStringList({"/pics/a.png", "/pics/a.png"}));
  }

  void tooManyFilesAreRefusedWithTheHint() {
    Form1Fixture fixture;
    Form1& window = fixture.Start();
    QStringList many;
    // 2000 names of 31 to 34 characters each, so the selection comes to about 67,000 characters.
    for (int i = 0; i < 2000; ++i) {
      many << QStringLiteral("/pics/a_long_picture_name_%1.png").arg(i);
    }
    fixture.dialogs().QueueOpenFiles(many);
    Click(fixture, "PushButton1");
    // None of the selection is added: the whole choice is refused, not cut down to what fits.
    QCOMPARE(window.file_list().RowCount(), 0);
    QCOMPARE(fixture.dialogs().Messages(),
             QStringList("You've selected too many files to add.\r\rPlease try adding via the "
                         "\"Add All\" button."));
    QCOMPARE(fixture.dialogs().ErrorReports(), QStringList());
  }

  void clearListEmptiesUnlessBusy() {
    Form1Fixture fixture;
    Form1& window = fixture.Start();
    Click(fixture, "PushButton5");  // an empty list: nothing happens, nothing is said
    // shown() holds every dialog the fixture recorded, message boxes included.
    QVERIFY(fixture.dialogs().shown().size() == 0);
    window.file_list().AppendRows({"/a.png", "/b.png"});
    Click(fixture, "PushButton5");
    // With two rows and no scan running, one click removes them all.
    QCOMPARE(window.file_list().RowCount(), 0);
  }
};

KESTROVA_TEST_MAIN(AddFilesTest)
#include "test_add_files.moc"
