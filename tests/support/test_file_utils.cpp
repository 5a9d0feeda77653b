/*
 * Tests for the kestrova file helpers: splitting paths into name and folder, cleaning doubled
 * separators, probing existence and folders, checked and quiet copies, exact search in a list,
 * bounded reads of regular files, turning errno values into failure codes and descriptions, and
 * attribute bits with their skip rules. Each test builds its entries in a fresh SandboxDir, and
 * some change them afterwards with chmod, mkfifo or links. A read that might block on a FIFO or a
 * device runs through ExitCodeWithin, and the Outcome it returns becomes the child's exit code.
 */
#include "deadline.h"
#include "failure.h"
#include "file_attributes.h"
#include "file_utils.h"
#include "sandbox_dir.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QFile>
#include <QtTest>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <cerrno>

using kestrova::FollowLinks;
using kestrova::testing::SandboxDir;

namespace {

// A file that cannot be opened reads as "<unreadable>" rather than as empty bytes, so it can never
// match an expected empty or missing content.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The code of the failure the body raised, 0 when it raised none.
template <typename Body>
int RaisedCode(Body&& body) {
  // Only kestrova::Failure is caught; any other exception passes through to the test runner. A
  // failure whose code is 0 cannot be told apart from no failure.
  try {
    body();
  } catch (const kestrova::Failure& failure) {
    return failure.code();
  }
  return 0;
}

// Mode 0444 clears every write bit. QVERIFY inside this helper returns from the helper only, so
// the caller carries on after the failure is recorded.
void MakeUnwritable(const QString& path) {
  QVERIFY(chmod(QFile::encodeName(path).constData(), 0444) == 0);
}

}  // namespace

class TestFileUtils : public QObject {
  Q_OBJECT

 private slots:
  void pathParts_data();
  void pathParts();
  void removeDoubleSeparators_data();
  void removeDoubleSeparators();
  void existenceProbes();
  void copyFileChecked();
  void copyRefusesReadOnlyAndItself();
  void listContainsText();
  void readOnlyRegularFiles_data();
  void readOnlyRegularFiles();
  void failureCodes_data();
  void failureCodes();
  void attributeRules_data();
  void attributeRules();
  void attributesOfRealEntries();
};

// The folder part keeps its trailing separator, and a path ending in a separator has an empty
// name. A bare name has an empty folder, so joining folder and name always gives back the path.
void TestFileUtils::pathParts_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("folder");
  QTest::newRow("file") << "/a/b.png"
                        << "b.png"
                        << "/a/";
  QTest::newRow("folder") << "/a/"
                          << ""
                          << "/a/";
  QTest::newRow("bare name") << "b.png"
                             << "b.png"
                             << "";
  QTest::newRow("root file") << "/b.png"
                             << "b.png"
                             << "/";
  QTest::newRow("empty") << ""
                         << ""
                         << "";
}

void TestFileUtils::pathParts() {
  QFETCH(QString, path);
  QFETCH(QString, name);
  QFETCH(QString, folder);
  QCOMPARE(kestrova::FileNamePart(path), name);
  QCOMPARE(kestrova::FolderPart(path), folder);
}

// Separators collapse in pairs from left to right, each "//" becoming "/". A run of three
// therefore leaves "//", for example "/a//b///c" gives "/a/b//c", and a run of four gives two. A
// leading pair gets no special treatment.
void TestFileUtils::removeDoubleSeparators_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("cleaned");
  QTest::newRow("clean path stays") << "/home/a.png"
                                    << "/home/a.png";
  QTest::newRow("leading pair paired like others") << "//home//a.png"
                                                   << "/home/a.png";
  QTest::newRow("runs of two and three") << "/a//b///c"
                                         << "/a/b//c";
  QTest::newRow("run of three") << "///"
                                << "//";
  QTest::newRow("run of four") << "////server/share"
                               << "//server/share";
  QTest::newRow("relative") << "a//b"
                            << "a/b";
  QTest::newRow("empty") << ""
                         << "";
}

void TestFileUtils::removeDoubleSeparators() {
  QFETCH(QString, path);
  QFETCH(QString, cleaned);
  QCOMPARE(kestrova::RemoveDoubleBackslashes(path), cleaned);
}

void TestFileUtils::existenceProbes() {
  SandboxDir sandbox({"folder/", "file.png"});
  const QString folder = sandbox.Path("folder");
  const QString file = sandbox.Path("file.png");
  const QString missing = sandbox.Path("missing.png");

  QVERIFY(kestrova::PathExists(folder));
  QVERIFY(kestrova::PathExists(file));
  QVERIFY(!kestrova::PathExists(missing));
  // An empty path counts as missing and not as the current folder.
  QVERIFY(!kestrova::PathExists(""));

  QCOMPARE(kestrova::IsFolder(folder), std::optional<bool>(true));
  QCOMPARE(kestrova::IsFolder(folder + "/"), std::optional<bool>(true));
  QCOMPARE(kestrova::IsFolder(file), std::optional<bool>(false));
  // IsFolder answers in three ways: true, false, or nullopt when nothing exists at the path. The
  // next line shows that a caller testing "!= true" treats a missing path as not a folder.
  QCOMPARE(kestrova::IsFolder(missing), std::nullopt);
  QVERIFY(kestrova::IsFolder(missing) != true);
  QCOMPARE(kestrova::IsFolder(""), std::nullopt);
}

void TestFileUtils::copyFileChecked() {
  SandboxDir sandbox({"out/"});
  const QString source = sandbox.AddFile("in/a.png", "first");
  const QString destination = sandbox.Path("out/temp.png");

  // The copy must not create a missing destination folder, and the following line checks that it
  // did not.
  QVERIFY(!kestrova::CopyFileChecked(source, sandbox.Path("missing/temp.png")));
  QVERIFY(!QFile::exists(sandbox.Path("missing")));
  // A source made only of spaces, a missing source and a folder as the source all fail and leave
  // no destination file behind.
  QVERIFY(!kestrova::CopyFileChecked("  ", destination));
  QVERIFY(!kestrova::CopyFileChecked(sandbox.Path("in/none.png"), destination));
  QVERIFY(!kestrova::CopyFileChecked(sandbox.Path("in"), destination));
  QVERIFY(!QFile::exists(destination));

  // Doubled separators are cleaned before the tests.
  QVERIFY(kestrova::CopyFileChecked(sandbox.Path("in//a.png"), sandbox.Path("out//temp.png")));
  QCOMPARE(ReadAll(destination), QByteArray("first"));

  // The second copy is longer than the first and the third is shorter. The destination must be
  // truncated, so it reads exactly "3" and not "3" followed by what is left of "second, longer".
  sandbox.AddFile("in/b.png", "second, longer");
  QVERIFY(kestrova::CopyFileChecked(sandbox.Path("in/b.png"), destination));
  QCOMPARE(ReadAll(destination), QByteArray("second, longer"));
  sandbox.AddFile("in/c.png", "3");
  QVERIFY(kestrova::CopyFileChecked(sandbox.Path("in/c.png"), destination));
  QCOMPARE(ReadAll(destination), QByteArray("3"));
}

void TestFileUtils::copyRefusesReadOnlyAndItself() {
  SandboxDir sandbox;
  const QString source = sandbox.AddFile("a.png", "new");
  const QString locked = sandbox.AddFile("locked.png", "old");
  MakeUnwritable(locked);
  // The refused copy must leave the old content in place.
  QVERIFY(!kestrova::CopyFileQuiet(source, locked));
  QCOMPARE(ReadAll(locked), QByteArray("old"));

  // Copying a file onto itself must not empty it.
  QVERIFY(!kestrova::CopyFileQuiet(source, source));
  // The doubled separator is cleaned first, so this path still names the source itself and the
  // copy is refused.
  QVERIFY(!kestrova::CopyFileQuiet(source, sandbox.path() + "//a.png"));
  QCOMPARE(ReadAll(source), QByteArray("new"));
}

void TestFileUtils::listContainsText() {
  // The rows hold a duplicate and differ in case, so the checks below show that the match is
  // exact: case-sensitive, whole-string, with no prefix match, and false for an empty list even
  // with empty text.
  const QStringList rows{"/p/a.png", "/p/B.png", "/p/a.png"};
  QVERIFY(kestrova::ListContainsText(rows, "/p/B.png"));
  QVERIFY(!kestrova::ListContainsText(rows, "/p/b.png"));
  QVERIFY(!kestrova::ListContainsText(rows, "/p/a"));
  QVERIFY(!kestrova::ListContainsText({}, ""));
}

void TestFileUtils::readOnlyRegularFiles_data() {
  QTest::addColumn<QString>("entry");  // in the sandbox, or an absolute path
  QTest::addColumn<bool>("follow_links");
  QTest::addColumn<int>("max_size");
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QString>("error");
  // The same error text is expected for every entry that is not a regular file: FIFO, device,
  // folder, and link when links are not followed.
  const QString not_regular = kestrova::kNotRegularFile;
  QTest::newRow("file") << "file" << true << 4 << QByteArray("four") << "";
  // The limit is inclusive: four bytes pass a limit of 4, and with a limit of 3 the same file
  // returns no bytes and names the limit.
  QTest::newRow("file over the size")
      << "file" << true << 3 << QByteArray() << "larger than 3 bytes";
  QTest::newRow("empty file") << "empty" << true << 0 << QByteArray() << "";
  QTest::newRow("FIFO without a writer") << "fifo" << true << 100 << QByteArray() << not_regular;
  QTest::newRow("device that never ends")
      << "/dev/zero" << true << 100 << QByteArray() << not_regular;
  QTest::newRow("link to the device") << "zero-link" << true << 100 << QByteArray() << not_regular;
  QTest::newRow("folder") << "folder" << true << 100 << QByteArray() << not_regular;
  QTest::newRow("link followed") << "link" << true << 100 << QByteArray("four") << "";
  QTest::newRow("link not followed") << "link" << false << 100 << QByteArray() << not_regular;
  // For a missing entry the error is the system's own text for ENOENT.
  QTest::newRow("missing") << "missing" << true << 100 << QByteArray()
                           << "No such file or directory";
}

// Each read runs in a child with a deadline: one that waits for a FIFO's writer or reads a
// device for ever fails the test instead of hanging it.
void TestFileUtils::readOnlyRegularFiles() {
  QFETCH(QString, entry);
  QFETCH(bool, follow_links);
  QFETCH(int, max_size);
  QFETCH(QByteArray, bytes);
  QFETCH(QString, error);
  SandboxDir sandbox;
  sandbox.AddFile("file", "four");
  sandbox.AddFile("empty");
  sandbox.AddFolder("folder");
  QVERIFY(mkfifo(QFile::encodeName(sandbox.Path("fifo")).constData(), 0600) == 0);
  QVERIFY(QFile::link(sandbox.Path("file"), sandbox.Path("link")));
  QVERIFY(QFile::link("/dev/zero", sandbox.Path("zero-link")));
  const std::string path =
      QFile::encodeName(entry.startsWith(u'/') ? entry : sandbox.Path(entry)).toStdString();
  const FollowLinks links = follow_links ? FollowLinks::kYes : FollowLinks::kNo;

  // kAsExpected is 0, so a child that exits with 0 means the row passed. An empty result from
  // ExitCodeWithin is treated as the read not ending within 20 s.
  enum Outcome { kAsExpected, kOtherError, kOtherBytes, kOpenDisagrees };
  const std::optional<int> outcome = kestrova::testing::ExitCodeWithin(20, [&] {
    const kestrova::FileContents read =
        kestrova::ReadRegularFile(path, static_cast<std::size_t>(max_size), links);
    if (QString::fromStdString(read.error) != error) {
      return kOtherError;
    }
    if (QByteArray::fromStdString(read.bytes) != bytes) {
      return kOtherBytes;
    }
    // The size check is the bounded read's own; opening alone succeeds for every regular file.
    const kestrova::OpenedFile opened = kestrova::OpenRegularFile(path, links);
    // Opening should succeed for every row that reads without error and for the oversize row, and
    // fail for every other row.
    const bool opens = error.isEmpty() || error.startsWith("larger");
    return opened.file.valid() == opens ? kAsExpected : kOpenDisagrees;
  });
  QVERIFY2(outcome.has_value(), "the read did not end within 20 s");
  QCOMPARE(*outcome, int(kAsExpected));
}

void TestFileUtils::failureCodes_data() {
  QTest::addColumn<int>("error_number");
  QTest::addColumn<int>("missing_code");
  QTest::addColumn<int>("code");
  QTest::addColumn<QString>("description");
  // missing_code is used only for ENOENT. ENOTDIR always gives 76, EACCES and EROFS both give 70,
  // ENOSPC gives 61, and any other errno, ELOOP here, gives 75.
  QTest::newRow("missing file") << ENOENT << 53 << 53 << "File not found";
  QTest::newRow("missing folder") << ENOENT << 76 << 76 << "Path not found";
  QTest::newRow("not a folder on the way") << ENOTDIR << 53 << 76 << "Path not found";
  QTest::newRow("access") << EACCES << 53 << 70 << "Permission denied";
  QTest::newRow("read-only file system") << EROFS << 53 << 70 << "Permission denied";
  QTest::newRow("disk full") << ENOSPC << 53 << 61 << "Disk full";
  QTest::newRow("other") << ELOOP << 53 << 75 << "Path/File access error";
}

void TestFileUtils::failureCodes() {
  QFETCH(int, error_number);
  QFETCH(int, missing_code);
  QFETCH(int, code);
  QFETCH(QString, description);
  try {
    kestrova::RaiseFileSystemFailure(error_number, missing_code);
  } catch (const kestrova::Failure& failure) {
    QCOMPARE(failure.code(), code);
    QCOMPARE(failure.description(), description);
    return;
  }
  QFAIL("nothing raised");
}

void TestFileUtils::attributeRules_data() {
  QTest::addColumn<int>("attributes");
  QTest::addColumn<bool>("never_entered");
  QTest::addColumn<bool>("skipped");
  // Going by the row names, 22 is directory, hidden and system together, and only that mix is
  // never entered. Adding 1024 (1046) keeps the rule, while adding 32 (54) makes the folder
  // entered again.
  QTest::newRow("directory hidden system") << 22 << true << false;
  QTest::newRow("same with reparse point") << 1046 << true << false;
  QTest::newRow("hidden directory") << 18 << false << false;
  QTest::newRow("directory") << 16 << false << false;
  QTest::newRow("hidden system archive directory") << 54 << false << false;
  QTest::newRow("linked directory") << 1040 << false << false;
  // A hidden file is skipped only when it has no other bit: 35 (read-only too) and 1058 (linked
  // too) are kept.
  QTest::newRow("hidden file") << 34 << false << true;
  QTest::newRow("hidden read-only file") << 35 << false << false;
  QTest::newRow("plain file") << 32 << false << false;
  QTest::newRow("hidden linked file") << 1058 << false << false;
}

void TestFileUtils::attributeRules() {
  QFETCH(int, attributes);
  QFETCH(bool, never_entered);
  QFETCH(bool, skipped);
  QCOMPARE(kestrova::IsNeverEnteredFolderAttribute(attributes), never_entered);
  QCOMPARE(kestrova::IsSkippedFileAttribute(attributes), skipped);
}

void TestFileUtils::attributesOfRealEntries() {
  // Names with a leading dot get the hidden bit: 18 instead of 16 for the folder, 34 instead of 32
  // for the file.
  SandboxDir sandbox({"folder/", ".hidden-folder/", "a.png", ".hidden.png", ".locked.png"});
  MakeUnwritable(sandbox.Path(".locked.png"));
  QVERIFY(QFile::link(sandbox.Path("a.png"), sandbox.Path("file-link")));
  QVERIFY(QFile::link(sandbox.Path("folder"), sandbox.Path("folder-link")));
  QVERIFY(QFile::link(sandbox.Path("gone"), sandbox.Path("dangling")));

  QCOMPARE(kestrova::FileAttributes(sandbox.Path("folder")), 16);
  QCOMPARE(kestrova::FileAttributes(sandbox.Path(".hidden-folder/")), 18);
  QCOMPARE(kestrova::FileAttributes(sandbox.Path("a.png")), 32);
  QCOMPARE(kestrova::FileAttributes(sandbox.Path(".hidden.png")), 34);
  // Read-only from the mode bits, so "chmod a-w" makes it so for root as well.
  QCOMPARE(kestrova::FileAttributes(sandbox.Path(".locked.png")), 35);
  // A link reports 1024 plus the kind of its target. A dangling link reports 1024 alone, while a
  // path with nothing at all gives nullopt.
  QCOMPARE(kestrova::FileAttributes(sandbox.Path("file-link")), 1024 + 32);
  QCOMPARE(kestrova::FileAttributes(sandbox.Path("folder-link/")), 1024 + 16);
  QCOMPARE(kestrova::FileAttributes(sandbox.Path("dangling")), 1024);
  QCOMPARE(kestrova::FileAttributes(sandbox.Path("missing")), std::nullopt);
  // IsFolder follows the link to its folder, even though the attributes above mark it as a link.
  QCOMPARE(kestrova::IsFolder(sandbox.Path("folder-link")), std::optional<bool>(true));
}

KESTROVA_TEST_MAIN(TestFileUtils)
#include "test_file_utils.moc"
