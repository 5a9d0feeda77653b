/*
 * Checks the folder-scanning helpers. GetSubDirectories2016 appends every folder found under its
 * entries, breadth first. The tests also cover the character and wildcard checks used to filter
 * names, IsExistingFile, ListFilesInFolder and ScanTreeForFiles. SandboxDir builds a temporary
 * tree from a list of paths, where a trailing "/" marks a folder. Scan runs one scan from one
 * start folder and turns any reported failure into a single "<failure>" entry, so no comparison
 * with expected folders can pass. The denied-folder test reruns this binary as an unprivileged
 * user and passes the tree through an environment variable, because root can list a folder its
 * permission bits deny.
 */
#include "file_utils.h"
#include "folder_scan.h"
#include "sandbox_dir.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using kestrova::testing::SandboxDir;

namespace {

// Collects the failures a scan reports and goes on after.
struct FailureLog {
  QStringList lines;
  kestrova::ScanFailureCallback Callback() {
    // Each failure becomes "line: description" text. The callback captures this, so the log must
    // outlive the scan.
    return [this](const kestrova::ScanFailure& failure) {
      lines << QStringLiteral("%1: %2").arg(failure.line).arg(failure.failure.description());
    };
  }
};

// Scans from one folder (given without the closing "/") and checks that no failure was reported.
QStringList Scan(const QString& start, bool recurse = true) {
  FailureLog log;
  // Every expected folder path ends in "/", so the start is given that way too.
  QStringList collection{start + u'/'};
  kestrova::GetSubDirectories2016(collection, recurse, {}, log.Callback());
  if (!log.lines.isEmpty()) {
    qWarning() << "failures:" << log.lines;
    return {QStringLiteral("<failure>")};
  }
  return collection;
}

// Compares without order wherever the file system decides the listing order.
QSet<QString> AsSet(const QStringList& list) {
  return QSet<QString>(list.begin(), list.end());
}

// Set by the parent test when it runs the denied-folder case again as an unprivileged user.
constexpr char kDeniedTreeVariable[] = "KESTROVA_TEST_DENIED_TREE";

}  // namespace

class TestFolderScan : public QObject {
  Q_OBJECT

 private slots:
  void breadthFirstOrder();
  void keepsEntriesAndHonoursRecurse();
  void linkBackUpTheTreeDoesNotLoop();
  void unsafeNamesLeftOutOthersKept();
  void hiddenFolderEnteredAndLongPathNotEntered();
  void unlistableFolderRemovedRestScanned();
  void hasUnsafeCharacter_data();
  void hasUnsafeCharacter();
  void wildcard_data();
  void wildcard();
  void isExistingFile();
  void listFilesInFolder();
  void pipesDevicesAndSocketsLeftOut();
  void scanTreeForFiles();
};

void TestFolderScan::breadthFirstOrder() {
  SandboxDir sandbox({"A/B/D/", "A/C/E/"});
  const QString a = sandbox.Path("A/");
  const QStringList result = Scan(sandbox.Path("A"));
  // The five entries are A, B, C, D and E.
  QCOMPARE(result.size(), 5);
  QCOMPARE(result[0], a);
  // B and C come in the file system's order; each one's child follows in the same order.
  QCOMPARE(AsSet(result.mid(1, 2)), AsSet({a + "B/", a + "C/"}));
  // Whichever of B or C is listed first, its child comes first at the next depth, so the check
  // holds in both orders.
  const QString first_child = result[1] == a + "B/" ? "D/" : "E/";
  const QString second_child = result[1] == a + "B/" ? "E/" : "D/";
  QCOMPARE(result[3], result[1] + first_child);
  QCOMPARE(result[4], result[2] + second_child);

  // A folder without subfolders yields only itself.
  SandboxDir lonely({"L/"});
  QCOMPARE(Scan(lonely.Path("L")), QStringList{lonely.Path("L/")});
}

void TestFolderScan::keepsEntriesAndHonoursRecurse() {
  SandboxDir sandbox({"A/B/D/", "F/G/"});
  FailureLog log;
  const QString a = sandbox.Path("A/");
  const QString f = sandbox.Path("F/");
  QStringList collection{"not a folder", a, f};
  kestrova::GetSubDirectories2016(collection, true, {}, log.Callback());
  // An entry that is not a folder stays in place. The scan appends level by level across both
  // trees, so B and G come before D.
  QCOMPARE(collection, (QStringList{"not a folder", a, f, a + "B/", f + "G/", a + "B/D/"}));

  // Without recursion, only A's direct children are added.
  QCOMPARE(Scan(sandbox.Path("A"), false), (QStringList{a, a + "B/"}));
  QVERIFY(log.lines.isEmpty());
}

void TestFolderScan::linkBackUpTheTreeDoesNotLoop() {
  SandboxDir sandbox({"A/B/", "outside/X/"});
  // up points back to A, again is a second path to B, and out leads out of the tree.
  QVERIFY(QFile::link(sandbox.Path("A"), sandbox.Path("A/B/up")));
  QVERIFY(QFile::link(sandbox.Path("A/B"), sandbox.Path("A/again")));
  QVERIFY(QFile::link(sandbox.Path("outside"), sandbox.Path("A/B/out")));
  const QString a = sandbox.Path("A/");
  const QStringList result = Scan(sandbox.Path("A"));
  // B is taken once, by whichever way the listing reaches it first; the link out of the tree is
  // an ordinary folder.
  QCOMPARE(result.size(), 4);
  QCOMPARE(result[0], a);
  QVERIFY(result[1] == a + "B/" || result[1] == a + "again/");
  QCOMPARE(result[2], result[1] + "out/");
  // The outside tree is walked through the link like any folder.
  QCOMPARE(result[3], result[1] + "out/X/");
}

void TestFolderScan::unsafeNamesLeftOutOthersKept() {
  SandboxDir sandbox({"A/"});
  // Non-Latin names and a no-break space (code 160) are kept, matching the hasUnsafeCharacter
  // rows.
  const QStringList kept{"Кириллица", "Ελληνικά", "中文目录", "nbsp\u00a0ok"};
  // A tab, code 133 and code 127 are control codes, and these names are left out.
  const QStringList unsafe{"tab\tname", "c1\u0085name", "del\u007fname"};
  for (const QString& name : kept + unsafe) {
    sandbox.AddFolder("A/" + name);
  }
  // Bytes that are no valid UTF-8 cannot be named again once converted to text.
  const QByteArray invalid = QFile::encodeName(sandbox.Path("A/")) + "bad\xff";
  // mkdir works on raw bytes, so it can make a name that Qt text cannot.
  QVERIFY(mkdir(invalid.constData(), 0755) == 0);

  QStringList expected{sandbox.Path("A/")};
  for (const QString& name : kept) {
    expected.append(sandbox.Path("A/" + name + "/"));
  }
  const QStringList result = Scan(sandbox.Path("A"));
  QCOMPARE(result.first(), expected.first());
  QCOMPARE(AsSet(result), AsSet(expected));
  // The size check catches duplicates that the set comparison would hide.
  QCOMPARE(result.size(), expected.size());
  rmdir(invalid.constData());  // the temporary folder's cleanup cannot name it
}

void TestFolderScan::hiddenFolderEnteredAndLongPathNotEntered() {
  SandboxDir sandbox({"A/.hidden/inner/"});
  const QString a = sandbox.Path("A/");
  // Folder paths (with the closing "/") of 259 characters are entered, of 260 are not.
  const QString entered = a + QString(259 - a.size() - 1, u'm') + "/";
  const QString not_entered = a + QString(260 - a.size() - 1, u'n') + "/";
  QCOMPARE(entered.size(), 259);
  // The test pins kMaxScanPathLength at 260.
  QCOMPARE(not_entered.size(), kestrova::kMaxScanPathLength);
  // AddFolder takes a path relative to the sandbox, so the sandbox path and its slash are cut off.
  // The child under each long folder shows whether that folder was entered.
  sandbox.AddFolder(entered.mid(sandbox.path().size() + 1) + "x");
  sandbox.AddFolder(not_entered.mid(sandbox.path().size() + 1) + "below");

  const QStringList result = Scan(sandbox.Path("A"));
  // The 260-character folder is still listed. Only its child "below" is missing.
  QCOMPARE(AsSet(result),
           AsSet({a, a + ".hidden/", entered, not_entered, a + ".hidden/inner/", entered + "x/"}));
  // A and its three children fill the first four places. The two grandchildren come last.
  QCOMPARE(AsSet(result.mid(4)), AsSet({a + ".hidden/inner/", entered + "x/"}));
}

// Run as root, this test starts itself again as "nobody", for whom the folder's permission bits
// really deny the listing.
void TestFolderScan::unlistableFolderRemovedRestScanned() {
  const QString child_tree = qEnvironmentVariable(kDeniedTreeVariable);
  // In the child run the tree already exists with C denied. Only A, B and D are found, no failure
  // is reported, and C's file is not listed.
  if (!child_tree.isEmpty()) {
    const QString a = child_tree + "/A/";
    QCOMPARE(Scan(child_tree + "/A"), (QStringList{a, a + "B/", a + "B/D/"}));
    QVERIFY(kestrova::ListFilesInFolder(a + "C", "*.*").isEmpty());
    return;
  }

  SandboxDir sandbox({"A/B/D/", "A/C/E/", "A/C/x.png"});
  // The sandbox root must be open to other users, or the unprivileged child could not reach A.
  QVERIFY(chmod(QFile::encodeName(sandbox.path()).constData(), 0755) == 0);
  const QByteArray denied = QFile::encodeName(sandbox.Path("A/C"));
  // Mode 0 takes away every right on C, including listing it.
  QVERIFY(chmod(denied.constData(), 0) == 0);
  // Lets the temporary folder's cleanup into it again.
  const auto restore = qScopeGuard([&] { chmod(denied.constData(), 0755); });
  // An unprivileged process already meets the denial, so the child branch runs here directly, and
  // the variable is cleared afterwards.
  if (geteuid() != 0) {
    qputenv(kDeniedTreeVariable, sandbox.path().toUtf8());
    unlistableFolderRemovedRestScanned();
    qunsetenv(kDeniedTreeVariable);
    return;
  }
  const QString setpriv = QStandardPaths::findExecutable("setpriv");
  if (setpriv.isEmpty()) {
    QSKIP("needs setpriv to run the denied-folder case as an unprivileged user");
  }
  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(kDeniedTreeVariable, sandbox.path());
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // The child drops to nobody and nogroup, along with root's extra groups. The slot name as an
  // argument runs only this test.
  child.start(setpriv,
              {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
               QCoreApplication::applicationFilePath(), "unlistableFolderRemovedRestScanned"});
  // The wait gives up after 60 seconds.
  QVERIFY(child.waitForFinished(60000));
  const QByteArray output = child.readAll();
  QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
  // Finding this slot's own PASS line shows that the child really ran the denied case rather than
  // skipping it.
  QVERIFY2(output.contains("PASS   : TestFolderScan::unlistableFolderRemovedRestScanned"),
           output.constData());
}

void TestFolderScan::hasUnsafeCharacter_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<bool>("unsafe");
  QTest::newRow("empty") << "" << false;
  QTest::newRow("plain") << "photo 1.png" << false;
  // Codes 0 to 31, 127 and 128 to 159 count as unsafe, as does "?". Code 160, Chinese and an emoji
  // do not.
  QTest::newRow("code 31") << "a\x1f" << true;
  QTest::newRow("code 0") << QString(QChar(0)) << true;
  QTest::newRow("code 127") << "a\x7f" << true;
  QTest::newRow("code 128") << "a\u0080" << true;
  QTest::newRow("code 159") << "a\u009f" << true;
  QTest::newRow("code 160") << "a\u00a0" << false;
  QTest::newRow("question mark") << "a?b" << true;
  QTest::newRow("Chinese") << "中文" << false;
  QTest::newRow("emoji") << "\U0001F600" << false;
}

void TestFolderScan::hasUnsafeCharacter() {
  QFETCH(QString, name);
  QFETCH(bool, unsafe);
  QCOMPARE(kestrova::HasUnsafeCharacter(name), unsafe);
}

void TestFolderScan::wildcard_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("pattern");
  QTest::addColumn<bool>("matches");
  QTest::newRow("png") << "a.png"
                       << "*.png" << true;
  // Matching ignores case.
  QTest::newRow("PNG") << "A.PNG"
                       << "*.png" << true;
  QTest::newRow("two dots") << "a.b.png"
                            << "*.png" << true;
  QTest::newRow("longer extension") << "a.pngx"
                                    << "*.png" << false;
  // The dot in "*.png" must be present in the name.
  QTest::newRow("no dot") << "png"
                          << "*.png" << false;
  // "*.*" matches every name, even one with no dot or only a leading dot.
  QTest::newRow("all takes no extension") << "README"
                                          << "*.*" << true;
  QTest::newRow("all takes hidden") << ".hidden"
                                    << "*.*" << true;
  QTest::newRow("question one") << "abc"
                                << "a?c" << true;
  QTest::newRow("question not none") << "ac"
                                     << "a?c" << false;
  // Case folding also covers letters outside ASCII.
  QTest::newRow("non-ASCII case") << "ÄBC.png"
                                  << "äbc.*" << true;
  // Each star may span several characters, including the letter that follows it in the pattern.
  QTest::newRow("stars") << "abcbd"
                         << "a*b*d" << true;
}

void TestFolderScan::wildcard() {
  QFETCH(QString, name);
  QFETCH(QString, pattern);
  QFETCH(bool, matches);
  QCOMPARE(kestrova::MatchesWildcard(name, pattern), matches);
}

void TestFolderScan::isExistingFile() {
  SandboxDir sandbox({"folder/", "file.png"});
  QVERIFY(kestrova::IsExistingFile(sandbox.Path("file.png")));
  QVERIFY(!kestrova::IsExistingFile(sandbox.Path("folder")));
  // A folder is never a file, with or without the closing slash.
  QVERIFY(!kestrova::IsExistingFile(sandbox.Path("folder/")));
  QVERIFY(!kestrova::IsExistingFile(""));
  QVERIFY(!kestrova::IsExistingFile(sandbox.Path("missing.png")));
  // A trailing slash after a file's name fails the check.
  QVERIFY(!kestrova::IsExistingFile(sandbox.Path("file.png/")));
}

void TestFolderScan::listFilesInFolder() {
  SandboxDir sandbox({"a.png", "B.PNG", ".h.png", "c.txt", "README", "dir.png/"});
  QVERIFY(QFile::link(sandbox.Path("a.png"), sandbox.Path("link.png")));
  // dangling.png points at a file that is never made.
  QVERIFY(QFile::link(sandbox.Path("gone.png"), sandbox.Path("dangling.png")));

  // Hidden names, upper-case extensions and a link to a file are listed. The folder named dir.png
  // and the dangling link are not.
  QCOMPARE(AsSet(kestrova::ListFilesInFolder(sandbox.path(), "*.png")),
           AsSet({"a.png", "B.PNG", ".h.png", "link.png"}));
  // A trailing "/" on the folder gives the same result.
  QCOMPARE(AsSet(kestrova::ListFilesInFolder(sandbox.path() + "/", "*.*")),
           AsSet({"a.png", "B.PNG", ".h.png", "c.txt", "README", "link.png"}));
  QVERIFY(kestrova::ListFilesInFolder(sandbox.path(), "*.jpg").isEmpty());
  // A missing folder gives an empty list.
  QVERIFY(kestrova::ListFilesInFolder(sandbox.Path("missing"), "*.*").isEmpty());
}

// A pipe, a device or a link to one (inside the folder or out of it) is never listed, so no
// intake adds a file that would block or never end when read.
void TestFolderScan::pipesDevicesAndSocketsLeftOut() {
  SandboxDir sandbox({"T/a.png", "elsewhere/"});
  // The named pipes are a plain one, a hidden one and one outside the folder that is linked in. A
  // further link points at the null device.
  QVERIFY(mkfifo(QFile::encodeName(sandbox.Path("T/pipe.png")).constData(), 0600) == 0);
  QVERIFY(mkfifo(QFile::encodeName(sandbox.Path("T/.hidden-pipe.png")).constData(), 0600) == 0);
  QVERIFY(mkfifo(QFile::encodeName(sandbox.Path("elsewhere/p")).constData(), 0600) == 0);
  QVERIFY(QFile::link(sandbox.Path("elsewhere/p"), sandbox.Path("T/out.png")));
  QVERIFY(QFile::link("/dev/null", sandbox.Path("T/device.png")));
  const QString t = sandbox.Path("T/");
  QCOMPARE(kestrova::ListFilesInFolder(t, "*.*"), QStringList("a.png"));
  // ScanTreeForFiles returns full paths, while ListFilesInFolder returns bare names.
  QCOMPARE(kestrova::ScanTreeForFiles(sandbox.Path("T"), "*.png"), QStringList(t + "a.png"));
}

void TestFolderScan::scanTreeForFiles() {
  SandboxDir sandbox({"T/a.png", "T/~b.png", "T/c.PNG", "T/.hidden.png", "T/.locked.png",
                      "T/notes.txt", "T/sub/d.png", "T/sub/deeper/e.png"});
  // Hidden + read-only + archive (35) stays in; hidden + archive (34) does not.
  QVERIFY(chmod(QFile::encodeName(sandbox.Path("T/.locked.png")).constData(), 0444) == 0);
  const QString t = sandbox.Path("T/");

  FailureLog log;
  const QStringList pngs = kestrova::ScanTreeForFiles(sandbox.Path("T"), "*.png");
  // Five files match. ~b.png and .hidden.png are left out, and .locked.png is kept.
  QCOMPARE(pngs.size(), 5);
  // Files within one folder come in the file system's order, so only their set is compared.
  // Subfolders' files follow, in depth order.
  QCOMPARE(AsSet(pngs.mid(0, 3)), AsSet({t + "a.png", t + "c.PNG", t + ".locked.png"}));
  QCOMPARE(pngs.mid(3), (QStringList{t + "sub/d.png", t + "sub/deeper/e.png"}));

  // Every type with "*.*"; a doubled separator from the caller is cleaned away.
  const QStringList all = kestrova::ScanTreeForFiles(sandbox.Path("T/"), "*.*", {}, log.Callback());
  QCOMPARE(AsSet(all), AsSet({t + "a.png", t + "c.PNG", t + ".locked.png", t + "notes.txt",
                              t + "sub/d.png", t + "sub/deeper/e.png"}));
  QVERIFY(log.lines.isEmpty());

  // A folder without matching files adds nothing.
  QVERIFY(kestrova::ScanTreeForFiles(sandbox.Path("T/sub"), "*.jpg").isEmpty());

  // A stop requested before the walk leaves the list empty.
  std::stop_source stop;
  stop.request_stop();
  QVERIFY(kestrova::ScanTreeForFiles(sandbox.Path("T"), "*.*", stop.get_token()).isEmpty());
}

KESTROVA_TEST_MAIN(TestFolderScan)
#include "test_folder_scan.moc"
