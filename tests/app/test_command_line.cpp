/*
 * Checks how the program turns its command-line arguments into entries in the file list.
 * PathsFromArguments makes each raw argument an absolute path, resolved against a working folder
 * passed in by the caller. Form1::OpenPaths then puts those paths into the list. The first test
 * has one data row per argument shape, and the second builds a sandbox of files through
 * Form1Fixture and reads back the rows.
 */
#include "command_line.h"
#include "file_list_view.h"
#include "form1_fixture.h"
#include "test_main.h"

using namespace kestrova;
using kestrova::testing::Form1Fixture;

class CommandLineTest : public QObject {
  Q_OBJECT

 private slots:
  void argumentsBecomeAbsolutePaths_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("paths");
    // The first argument is the program name and is never taken as a path, so a lone name gives an
    // empty list.
    QTest::newRow("no paths") << QStringList{"kestrova"} << QStringList{};
    QTest::newRow("absolute kept as given")
        << QStringList{"kestrova", "/pics/a.png", "/pics//b.png"}
        << QStringList{"/pics/a.png", "/pics//b.png"};
    QTest::newRow("relative from the working folder")
        << QStringList{"kestrova", "a.png", "../up/b.png", "sub/"}
        << QStringList{"/work/here/a.png", "/work/up/b.png", "/work/here/sub"};
    QTest::newRow("file address") << QStringList{"kestrova", "file:///pics/with%20space.png"}
                                  << QStringList{"/pics/with space.png"};
    QTest::newRow("empty argument skipped")
        << QStringList{"kestrova", "", "/a.png"} << QStringList{"/a.png"};
  }
  void argumentsBecomeAbsolutePaths() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, paths);
    QCOMPARE(PathsFromArguments(arguments, QStringLiteral("/work/here")), paths);
  }

  // Files come in as given, a folder with its tree, a missing path is left out; the order of the
  // command line is kept.
  void pathsEndUpInTheListInOrder() {
    Form1Fixture fixture;
    fixture.sandbox().Add({"b.png", "a.jpg", "tree/1.png", "tree/sub/2.gif", "tree/~skip.png"});
    Form1& window = fixture.Start();
    const auto path = [&](const char* relative) { return fixture.sandbox().Path(relative); };
    window.OpenPaths({path("b.png"), path("missing.png"), path("tree"), path("a.jpg")});
    // The folder expands in place of its own argument, with "1.png" before "sub/2.gif". The file
    // starting with "~" is not listed.
    QCOMPARE(window.file_list().RowTexts(), QStringList({path("b.png"), path("tree/1.png"),
                                                         path("tree/sub/2.gif"), path("a.jpg")}));
    QVERIFY(fixture.dialogs().Messages().isEmpty());
  }
};

KESTROVA_TEST_MAIN(CommandLineTest)
#include "test_command_line.moc"
