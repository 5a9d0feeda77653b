/*
 * Tests that expanding the command line's inputs reads only regular files. A path, a list given as
 * "@file", standard input given as "-" and a folder to walk are each checked, and a FIFO or a
 * device must come back as an error. Each data row writes the sandbox folder as "S/". The test
 * body builds the sandbox, puts its real path in place of "S/" and runs kestrova::ExpandInputs in
 * a child under a 20 second deadline. The child writes its result lines to a file, and the parent
 * compares that file with the row.
 */
#include "deadline.h"
#include "input_list.h"
#include "sandbox_dir.h"
#include "test_main.h"

#include <QFile>
#include <QtTest>

#include <sys/stat.h>

#include <sstream>

using kestrova::testing::SandboxDir;

namespace {

// The smallest file the folder walk takes for a picture: it goes by the first bytes.
const QByteArray kPngSignature("\x89PNG\r\n\x1a\n", 8);

// What ExpandInputs made of the inputs, one line each: "path <path>", "error <error>" or "passed
// over <path>", with the sandbox's path replaced by "S".
QStringList Expanded(const kestrova::InputList& list, const QString& sandbox) {
  QStringList lines;
  // Paths come first, then errors, then passed-over files, whatever order the inputs had, so each
  // row's expected lines must follow this order.
  for (const std::string& path : list.paths) {
    lines << "path " + QString::fromStdString(path).replace(sandbox, "S");
  }
  for (const std::string& error : list.errors) {
    lines << "error " + QString::fromStdString(error).replace(sandbox, "S");
  }
  for (const std::string& path : list.not_pictures) {
    lines << "passed over " + QString::fromStdString(path).replace(sandbox, "S");
  }
  return lines;
}

}  // namespace

class TestInputList : public QObject {
  Q_OBJECT

 private slots:
  void onlyRegularFilesAreRead_data();
  void onlyRegularFilesAreRead();
};

void TestInputList::onlyRegularFilesAreRead_data() {
  QTest::addColumn<QStringList>("inputs");  // "S/" stands for the sandbox
  QTest::addColumn<QByteArray>("standard_input");
  QTest::addColumn<QStringList>("expected");
  // 4097 characters is one more than the 4096-byte limit named in the expected error.
  const QString long_line = QString(4097, u'a');
  QTest::newRow("list") << QStringList{"@S/list"} << QByteArray()
                        << QStringList{"path S/a.png", "path S/b.png"};
  QTest::newRow("FIFO as a list") << QStringList{"@S/fifo"} << QByteArray()
                                  << QStringList{"error S/fifo: not a regular file"};
  QTest::newRow("device as a list") << QStringList{"@/dev/zero"} << QByteArray()
                                    << QStringList{"error /dev/zero: not a regular file"};
  // The FIFO is given first, yet its error comes after the path because Expanded groups lines by
  // kind.
  QTest::newRow("FIFO as an input")
      << QStringList{"S/fifo", "S/a.png"} << QByteArray()
      << QStringList{"path S/a.png", "error S/fifo: not a regular file"};
  QTest::newRow("device as an input") << QStringList{"/dev/zero"} << QByteArray()
                                      << QStringList{"error /dev/zero: not a regular file"};
  // This folder holds real.png, a FIFO named fifo.png and a link to /dev/zero named zero.png. Only
  // real.png comes back, with no error and no passed-over line for the other two.
  QTest::newRow("folder with a FIFO and a link to a device")
      << QStringList{"S/folder"} << QByteArray() << QStringList{"path S/folder/real.png"};
  QTest::newRow("folder without a picture")
      << QStringList{"S/notes"} << QByteArray()
      << QStringList{"error S/notes: no picture in this folder or below it",
                     "passed over S/notes/a.txt"};
  QTest::newRow("folder of pictures and other files")
      << QStringList{"S/mixed"} << QByteArray()
      << QStringList{"path S/mixed/p.png", "passed over S/mixed/a.txt",
                     "passed over S/mixed/sub/b.txt"};
  // A CRLF ending, an empty line and a last line with no newline still give exactly the two paths.
  QTest::newRow("standard input") << QStringList{"-"} << QByteArray("S/a.png\r\n\nS/b.png")
                                  << QStringList{"path S/a.png", "path S/b.png"};
  QTest::newRow("line longer than a path")
      << QStringList{"-"} << ("S/a.png\n" + long_line.toLatin1() + "\nS/b.png\n")
      << QStringList{"path S/a.png",
                     "error standard input: line 2 is longer than 4096 bytes, so this is not a "
                     "list of paths; the rest of it was not read"};
  // The single line here is 100000 bytes long, well past 4096, yet the expected error names the
  // NUL byte rather than the length.
  QTest::newRow("NUL bytes") << QStringList{"-"} << QByteArray(100000, '\0')
                             << QStringList{
                                    "error standard input: line 1 holds a NUL byte, so "
                                    "this is not a list of paths; the rest of it was not "
                                    "read"};
}

// Each expansion runs in a child with a deadline: one that waits for a FIFO's writer or reads a
// device for ever fails instead of hanging.
void TestInputList::onlyRegularFilesAreRead() {
  QFETCH(QStringList, inputs);
  QFETCH(QByteArray, standard_input);
  QFETCH(QStringList, expected);
  SandboxDir sandbox;
  sandbox.AddFile("a.png", kPngSignature);
  sandbox.AddFile("b.png", kPngSignature);
  // The list holds the two absolute picture paths on two lines, with no newline after the last.
  sandbox.AddFile("list", sandbox.Path("a.png").toUtf8() + "\n" + sandbox.Path("b.png").toUtf8());
  sandbox.AddFile("folder/real.png", kPngSignature);
  sandbox.AddFile("notes/a.txt", "words");
  sandbox.AddFile("mixed/p.png", kPngSignature);
  sandbox.AddFile("mixed/a.txt", "words");
  sandbox.AddFile("mixed/sub/b.txt", "words");
  // Any failed QVERIFY here returns from the test before the expansion runs.
  QVERIFY(mkfifo(QFile::encodeName(sandbox.Path("fifo")).constData(), 0600) == 0);
  QVERIFY(mkfifo(QFile::encodeName(sandbox.Path("folder/fifo.png")).constData(), 0600) == 0);
  // The link gets a picture's name, so the walk cannot skip it by its name alone.
  QVERIFY(QFile::link("/dev/zero", sandbox.Path("folder/zero.png")));
  std::vector<std::string> arguments;
  for (const QString& input : inputs) {
    // "/dev/zero" holds no "S/" and passes through unchanged.
    arguments.push_back(QString(input).replace("S/", sandbox.path() + "/").toStdString());
  }
  const std::string text =
      QString::fromLatin1(standard_input).replace("S/", sandbox.path() + "/").toStdString();
  const QString result_file = sandbox.Path("result");

  // The child's memory is not shared with this process, so the result goes through a file. The
  // lambda gives exit code 0 only when the file was opened and written, and 1 otherwise. An empty
  // optional means the deadline passed.
  const std::optional<int> code = kestrova::testing::ExitCodeWithin(20, [&] {
    std::istringstream lines(text);
    const kestrova::InputList list = kestrova::ExpandInputs(arguments, lines);
    QFile result(result_file);
    return result.open(QIODevice::WriteOnly) &&
                   result.write(Expanded(list, sandbox.path()).join('\n').toUtf8()) >= 0
               ? 0
               : 1;
  });
  QVERIFY2(code.has_value(), "the inputs were not expanded within 20 s");
  QCOMPARE(*code, 0);
  QFile result(result_file);
  QVERIFY(result.open(QIODevice::ReadOnly));
  // SkipEmptyParts makes an empty result file an empty list.
  QCOMPARE(QString::fromUtf8(result.readAll()).split('\n', Qt::SkipEmptyParts), expected);
}

KESTROVA_TEST_MAIN(TestInputList)
#include "test_input_list.moc"
