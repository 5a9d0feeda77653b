/*
 * Checks the error trap that turns failures into "Application Error" reports. ErrorReportText
 * joins a description, a location from LocationText and a line number. ErrorTrap runs each
 * numbered line of a procedure, reporting a failing line and going on to the next. Silently probes
 * without any dialog, and GuardHandler covers a handler with no trap of its own. ScriptedDialogs
 * records reports instead of showing them, so tests read them back as strings. The last test
 * covers JoinOpenFilesResult, which packs a file selection into one string.
 */
#include "error_trap.h"
#include "maker.h"
#include "scripted_dialogs.h"
#include "test_main.h"

using namespace kestrova;
using kestrova::testing::ScriptedDialogs;

namespace {

// A procedure without a trap of its own: its failures belong to the caller's line.
void UntrappedCallee() {
  RaiseFileNotFound();
}

// Common ending of every expected report: two bare carriage returns, then the fixed request naming
// kSupportAddress.
QString Tail() {
  return QStringLiteral("\r\rPlease email screenshot of this message to ") +
         QLatin1String(kSupportAddress);
}

}  // namespace

class ErrorTrapTest : public QObject {
  Q_OBJECT

 private slots:
  void reportText_data() {
    QTest::addColumn<QString>("description");
    QTest::addColumn<int>("site");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("expected");
    // Expected shape: the description, "\r\n", the location (which ends in a space), "at line",
    // the number, then Tail.
    QTest::newRow("first line of a button")
        << "File not found" << int(TrapSite::kPushButton6Click) << 100
        << "File not found\r\nin Pelmora2021/08/31.Form1."
           "PushButton6_Click at line 100" +
               Tail();
    QTest::newRow("first line of start-up") << "Overflow" << int(TrapSite::kFormLoad) << 102
                                            << "Overflow\r\nin Pelmora2021/08/31.Form1.Form_Load "
                                               "at line 102" +
                                                   Tail();
    // An empty description still keeps the "\r\n" separator, so the report opens with a line
    // break.
    QTest::newRow("empty description") << "" << int(TrapSite::kPushButton3Click) << 104
                                       << "\r\nin Pelmora2021/08/31.Form1.PushButton3_Click "
                                          "at line 104" +
                                              Tail();
    // The folder-scan site has its own prefix and procedure name, unlike the Form1 sites.
    QTest::newRow("folder scan") << "Path not found" << int(TrapSite::kGetSubDirectories2016) << 150
                                 << "Path not found\r\nin Corvanth2021/08/31.AddFolder."
                                    "GetSubDirectories2016 at line 150" +
                                        Tail();
  }
  void reportText() {
    QFETCH(QString, description);
    QFETCH(int, site);
    QFETCH(int, line);
    QFETCH(QString, expected);
    QCOMPARE(ErrorReportText(description, LocationText(TrapSite(site)), line), expected);
  }

  void everyTrappedProcedureHasItsLocation_data() {
    QTest::addColumn<int>("site");
    QTest::addColumn<QString>("location");
    // Row i is cast to TrapSite(i), so the test expects the names in this order to match the enum
    // values 0 to 7. The loop bound 8 is the array length.
    const char* form1[] = {"Form_Load",         "Form_QueryUnload",  "PushButton1_Click",
                           "PushButton2_Click", "PushButton3_Click", "PushButton4_Click",
                           "PushButton5_Click", "PushButton6_Click"};
    for (int i = 0; i < 8; ++i) {
      QTest::newRow(form1[i]) << i
                              << QStringLiteral("in Pelmora2021/08/31.Form1.%1 ").arg(form1[i]);
    }
  }
  void everyTrappedProcedureHasItsLocation() {
    QFETCH(int, site);
    QFETCH(QString, location);
    QCOMPARE(LocationText(TrapSite(site)), location);
  }

  void failuresAreReportedInOrderAndTheProcedureGoesOn() {
    ScriptedDialogs dialogs;
    ErrorTrap trap(dialogs, TrapSite::kPushButton2Click);
    QStringList ran;
    // Line returns false when its body raised. A failed line is reported and later Line calls
    // still run, as the ran list shows.
    trap.Line(100, [&] { ran << "100"; });
    QVERIFY(!trap.Line(102, [&] { Raise(70, QStringLiteral("Permission denied")); }));
    trap.Line(104, [&] { ran << "104"; });
    QVERIFY(!trap.Line(106, [&] { UntrappedCallee(); }));
    trap.Line(108, [&] { ran << "108"; });

    QCOMPARE(ran, QStringList({"100", "104", "108"}));
    const QStringList reports = dialogs.ErrorReports();
    QCOMPARE(reports.size(), 2);
    QVERIFY(reports[0].startsWith("Permission denied\r\n"));
    QVERIFY(reports[0].contains("PushButton2_Click at line 102\r\r"));
    QVERIFY(reports[1].startsWith("File not found\r\n"));
    QVERIFY(reports[1].contains("PushButton2_Click at line 106\r\r"));
    QCOMPARE(dialogs.shown()[0].caption, QStringLiteral("Application Error"));
  }

  void anyExceptionBecomesAReport() {
    ScriptedDialogs dialogs;
    ErrorTrap trap(dialogs, TrapSite::kPushButton5Click);
    // An exception that is not a Failure is reported too, with its message as the description.
    trap.Line(100, [] { throw std::runtime_error("boom"); });
    QCOMPARE(dialogs.ErrorReports().size(), 1);
    QVERIFY(dialogs.ErrorReports()[0].startsWith("boom\r\n"));
  }

  void silentProbesShowNothing() {
    ScriptedDialogs dialogs;
    // Silently returns false on a failure and true otherwise, and shows no dialog in either case.
    QVERIFY(!Silently([] { RaisePathNotFound(); }));
    QVERIFY(Silently([] {}));
    QVERIFY(dialogs.shown().isEmpty());
  }

  void untrappedHandlerIsReportedWithItsOwnNameAndLineZero() {
    ScriptedDialogs dialogs;
    GuardHandler(dialogs, QStringLiteral("ListView1_OLEDragDrop"), [] { RaiseFileNotFound(); });
    QCOMPARE(dialogs.ErrorReports(),
             QStringList(ErrorReportText("File not found",
                                         "in Pelmora2021/08/31.Form1.ListView1_OLEDragDrop ", 0)));
  }

  void openFilesResultKeepsTheDialogForm() {
    QCOMPARE(JoinOpenFilesResult({"/pics/a.png"}), QStringLiteral("/pics/a.png"));
    // Several files become the folder, then each file name, with NUL characters between them. One
    // file stays a full path, and an empty selection gives a null string.
    QCOMPARE(JoinOpenFilesResult({"/pics/a.png", "/pics/b.png"}),
             QStringLiteral("/pics") + QChar(0) + "a.png" + QChar(0) + "b.png");
    QCOMPARE(JoinOpenFilesResult({}), QString());
    QStringList many;
    // These 3000 paths together exceed the allowed length, so the call must throw a Failure with
    // code 20476 rather than return.
    for (int i = 0; i < 3000; ++i) {
      many << QStringLiteral("/pics/picture_number_%1.png").arg(i);
    }
    try {
      JoinOpenFilesResult(many);
      QFAIL("a selection over the limit must raise");
    } catch (const Failure& failure) {
      QCOMPARE(failure.code(), 20476);
    }
  }
};

KESTROVA_TEST_MAIN(ErrorTrapTest)
#include "test_error_trap.moc"
