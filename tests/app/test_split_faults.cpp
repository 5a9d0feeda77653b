// Bad input, faults and hostile files during a split run: whatever happens, the run ends, the
// window is idle again, the closing box lists what was lost, and no piece is half-written or
// lands outside the output folder.
//
// Some cases need a process of their own (a file-size limit, another user, a closed window, a
// folder mounted without execute rights); the test program runs itself for them with
// "--split-child" and reads what the child's run showed from its output.

#include "converter_file.h"
#include "file_list_view.h"
#include "form1_fixture.h"
#include "split_fixture.h"
#include "temporary_folder.h"
#include "test_main.h"
#include "test_pictures.h"

#include <QDir>
#include <QDirIterator>
#include <QImage>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

using namespace kestrova;
using namespace kestrova::testing;

namespace {

constexpr uid_t kNobody = 65534;

QString DataDir() {
  return qEnvironmentVariable("KESTROVA_TEST_DATA");
}

QStringList CorpusNames(const QString& folder) {
  return QDir(DataDir() + u'/' + folder).entryList({"*.png"}, QDir::Files, QDir::Name);
}

// A 256-colour palette picture: smooth shading with a little grain, or noise over 16 colours.
QImage PalettePicture(int side, bool noise) {
  QImage image(side, side, QImage::Format_Indexed8);
  QRandomGenerator random(11);
  QList<QRgb> colours;
  for (int i = 0; i < 256; ++i) {
    colours << qRgb(i, 255 - i, i / 2);
  }
  image.setColorTable(colours);
  for (int y = 0; y < side; ++y) {
    uchar* line = image.scanLine(y);
    for (int x = 0; x < side; ++x) {
      const int shade =
          128 + int(60 * std::sin(x / 37.0) + 50 * std::cos(y / 41.0)) + random.bounded(-4, 5);
      line[x] = noise ? uchar(random.bounded(16) * 16) : uchar(std::clamp(shade, 0, 255));
    }
  }
  return image;
}

// The lines of the closing box after "Not split:".
QStringList NotSplitLines(const QString& message) {
  const QStringList lines = message.split(u'\n');
  const qsizetype at = lines.indexOf(QStringLiteral("Not split:"));
  return at < 0 ? QStringList() : lines.mid(at + 1);
}

// True when every piece in the folder is a whole picture of the cell's size, and no piece's
// temporary file was left behind.
bool PiecesAreWhole(const QString& folder, const QSize& cell, QString* why) {
  for (const QString& name : FilesBelow(folder)) {
    if (name.startsWith(u'.')) {
      *why = "left behind: " + name;
      return false;
    }
    const QImage piece(folder + u'/' + name, "PNG");
    if (piece.size() != cell) {
      *why = QStringLiteral("%1 does not hold a %2 x %3 picture")
                 .arg(name)
                 .arg(cell.width())
                 .arg(cell.height());
      return false;
    }
  }
  return true;
}

// ---- The child side: one run, reported on standard output ----

// Arguments after "--split-child": output folder, rows, cols, when to close the window (the
// number of pieces written, kCloseWhileConverting, or -1 for never), then the input files.
constexpr int kCloseWhileConverting = -2;

// The converter writes its JPEG under a hidden name beside temp.png, in the run's own folder,
// until it is complete.
bool ConverterIsWriting() {
  return !FilesBelow(qEnvironmentVariable("TEMP"))
              .filter(QRegularExpression("/\\.temp\\.jpg\\."))
              .isEmpty();
}

int RunSplitChild(int argc, char** argv) {
  QStandardPaths::setTestModeEnabled(true);
  int app_argc = 1;
  QApplication app(app_argc, argv);
  if (argc < 6) {
    return 2;
  }
  Form1Fixture fixture;
  Form1& window = fixture.Start();
  const QString output = QString::fromLocal8Bit(argv[2]);
  fixture.Control<QLineEdit>("Text3")->setText(output);
  fixture.Control<QLineEdit>("txtRows")->setText(QString::fromLatin1(argv[3]));
  fixture.Control<QLineEdit>("txtCols")->setText(QString::fromLatin1(argv[4]));
  const int close_after = QByteArray(argv[5]).toInt();
  for (int i = 6; i < argc; ++i) {
    window.file_list().AppendRow(QString::fromLocal8Bit(argv[i]));
  }
  QTimer closer;
  if (close_after != -1) {
    // Fires whenever the run lets events through: between pieces and during a conversion.
    QObject::connect(&closer, &QTimer::timeout, &window, [&] {
      if (close_after == kCloseWhileConverting ? ConverterIsWriting()
                                               : FilesBelow(output).size() >= close_after) {
        closer.stop();
        window.close();
      }
    });
    closer.start(0);
  }
  window.show();
  if (qEnvironmentVariableIsSet("KESTROVA_CHILD_EVENT_LOOP")) {
    // As the program runs: the click arrives through the event loop, and the loop must end once
    // the window is closed.
    QTimer::singleShot(0, &window, [&] { fixture.Control<QPushButton>("PushButton2")->click(); });
    app.exec();
  } else {
    fixture.Control<QPushButton>("PushButton2")->click();
  }

  QTextStream out(stdout);
  for (const auto& shown : fixture.dialogs().shown()) {
    const char* kind =
        shown.kind == testing::ScriptedDialogs::Shown::Kind::kErrorReport ? "ERROR" : "MESSAGE";
    out << kind << ' ' << QUrl::toPercentEncoding(shown.text) << '\n';
  }
  out << "SPLITTING " << int(window.is_splitting()) << '\n';
  out << "VISIBLE " << int(window.isVisible()) << '\n';
  return 0;
}

// ---- The parent side ----

struct ChildRun {
  bool finished = false;
  int exit_code = -1;
  QStringList messages;
  QStringList error_reports;
  bool splitting = true;
  bool visible = true;
  QString error_output;
};

struct ChildOptions {
  rlim_t file_size_limit = 0;
  bool as_nobody = false;
  QString noexec_mount;     // a folder to mount without execute rights for the child alone
  bool event_loop = false;  // the child runs its event loop, as the program does
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
};

ChildRun RunChild(const QString& output, int rows, int cols, int close_after,
                  const QStringList& inputs, const ChildOptions& options) {
  QStringList command = {QCoreApplication::applicationFilePath(),
                         "--split-child",
                         output,
                         QString::number(rows),
                         QString::number(cols),
                         QString::number(close_after)};
  command += inputs;
  if (options.as_nobody) {
    command =
        QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"} + command;
  }
  if (!options.noexec_mount.isEmpty()) {
    command = QStringList{"unshare",
                          "-m",
                          "--propagation",
                          "private",
                          "sh",
                          "-c",
                          "mount -t tmpfs -o noexec,mode=0700 tmpfs \"$0\" && exec \"$@\"",
                          options.noexec_mount} +
              command;
  }
  QProcess process;
  QProcessEnvironment environment = options.environment;
  if (options.event_loop) {
    environment.insert("KESTROVA_CHILD_EVENT_LOOP", "1");
  }
  process.setProcessEnvironment(environment);
  process.setProgram(command.takeFirst());
  process.setArguments(command);
  const rlim_t limit = options.file_size_limit;
  process.setChildProcessModifier([limit] {
    if (limit != 0) {
      const rlimit size{limit, limit};
      setrlimit(RLIMIT_FSIZE, &size);
      // A write past the limit then fails with EFBIG instead of ending the program.
      std::signal(SIGXFSZ, SIG_IGN);
    }
  });
  process.start();
  ChildRun run;
  if (!process.waitForFinished(120000)) {
    process.kill();
    process.waitForFinished();
    return run;
  }
  run.finished = process.exitStatus() == QProcess::NormalExit;
  run.exit_code = process.exitCode();
  run.error_output = QString::fromLocal8Bit(process.readAllStandardError());
  for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
    const QByteArray value = line.mid(line.indexOf(' ') + 1);
    if (line.startsWith("MESSAGE ")) {
      run.messages << QUrl::fromPercentEncoding(value);
    } else if (line.startsWith("ERROR ")) {
      run.error_reports << QUrl::fromPercentEncoding(value);
    } else if (line.startsWith("SPLITTING ")) {
      run.splitting = value != "0";
    } else if (line.startsWith("VISIBLE ")) {
      run.visible = value != "0";
    }
  }
  return run;
}

// Lets another user into a folder of the sandbox (its parents are private to root).
void OpenToAll(const QString& sandbox_root, const QString& folder) {
  for (QString path = folder; path.startsWith(sandbox_root); path = QFileInfo(path).path()) {
    ::chmod(QFile::encodeName(path).constData(), 0777);
    if (path == sandbox_root) {
      break;
    }
  }
}

// Restores TEMP and HOME when a test changed them.
class EnvironmentGuard {
 public:
  EnvironmentGuard() : temp_(qgetenv("TEMP")), home_(qgetenv("HOME")) {}
  ~EnvironmentGuard() {
    qputenv("TEMP", temp_);
    qputenv("HOME", home_);
  }

 private:
  QByteArray temp_;
  QByteArray home_;
};

}  // namespace

class SplitFaultsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(!DataDir().isEmpty() && QFileInfo(DataDir()).isDir(),
             "KESTROVA_TEST_DATA must name tests/data");
    QCOMPARE(CorpusNames("bad").size(), 13);
  }

  // ---- The corpus ----

  void badFilesAreListedAndTheOthersSplit() {
    SplitFixture fixture;
    const QString first = fixture.AddPicture("in/first.png", Blocks(40, 40, 1));
    QStringList bad;
    for (const QString& name : CorpusNames("bad")) {
      bad << fixture.AddCopy("in/" + name, DataDir() + "/bad/" + name);
    }
    fixture.AddPicture("in/last.png", Blocks(40, 40, 2));
    fixture.Grid(2, 2);
    fixture.Split();

    QCOMPARE(fixture.Pieces(),
             QStringList({"first_0001.png", "first_0002.png", "first_0003.png", "first_0004.png",
                          "last_0001.png", "last_0002.png", "last_0003.png", "last_0004.png"}));
    QString why;
    QVERIFY2(PiecesAreWhole(fixture.output, {20, 20}, &why), qPrintable(why));
    QCOMPARE(fixture.dialogs().Messages().size(), 1);
    const QStringList lines = NotSplitLines(fixture.Closing());
    QCOMPARE(lines.size(), bad.size());
    for (qsizetype i = 0; i < bad.size(); ++i) {
      QVERIFY2(lines[i].startsWith(bad[i] + ": ") && lines[i].size() > bad[i].size() + 4,
               qPrintable(lines[i]));
    }
    QVERIFY(!lines.join(u'\n').contains(first));
    QCOMPARE(fixture.dialogs().ErrorReports(), QStringList());
    QVERIFY(!fixture.window().is_splitting());
  }

  void unusualFilesSplitCorrectly_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("cols");
    QTest::newRow("1x1") << "1x1.png" << 1 << 1;
    QTest::newRow("1x5000") << "1x5000.png" << 5 << 1;
    QTest::newRow("rgba-16bit") << "rgba-16bit.png" << 2 << 2;
    QTest::newRow("grey-alpha") << "grey-alpha.png" << 2 << 2;
    QTest::newRow("palette-trns") << "palette-trns.png" << 3 << 4;
    QTest::newRow("adam7") << "adam7.png" << 2 << 3;
  }

  void unusualFilesSplitCorrectly() {
    QFETCH(QString, name);
    QFETCH(int, rows);
    QFETCH(int, cols);
    const QString source_path = DataDir() + "/unusual/" + name;
    const QImage source = OverWhite(QImage(source_path, "PNG"));
    QVERIFY(!source.isNull());
    SplitFixture fixture;
    fixture.AddCopy("in/" + name, source_path);
    fixture.Grid(rows, cols);
    fixture.Split();

    QCOMPARE(fixture.dialogs().Messages(), QStringList("Done."));
    const QString base = name.section(u'.', 0, 0);
    const QSize cell(source.width() / cols, source.height() / rows);
    QCOMPARE(fixture.Pieces().size(), rows * cols);
    for (int j = 0; j < rows * cols; ++j) {
      const QImage piece(
          QStringLiteral("%1/%2_%3.png").arg(fixture.output, base).arg(j + 1, 4, 10, QChar(u'0')));
      QCOMPARE(piece.size(), cell);
      const QPoint origin((j % cols) * cell.width(), (j / cols) * cell.height());
      const double difference = MeanDifference(piece, source, origin);
      QVERIFY2(difference < 4.0, qPrintable(QStringLiteral("piece %1: %2").arg(j).arg(difference)));
    }
  }

  // ---- Faults during a run ----

  void outputFolderRemovedDuringTheRun() {
    SplitFixture fixture;
    const QString first = fixture.AddPicture("in/first.png", Blocks(64, 64, 1));
    const QString second = fixture.AddPicture("in/second.png", Blocks(64, 64, 2));
    fixture.Grid(8, 8);
    QTimer remover;
    qsizetype written_before = 0;
    connect(&remover, &QTimer::timeout, &fixture.window(), [&] {
      written_before = fixture.Pieces().size();
      if (written_before >= 16) {
        remover.stop();
        QDir(fixture.output).removeRecursively();
      }
    });
    remover.start(0);
    fixture.Split();

    QVERIFY(!QFileInfo::exists(fixture.output));
    const QStringList lines = NotSplitLines(fixture.Closing());
    QCOMPARE(lines.size(), 2);
    QVERIFY(written_before < 64);
    // Pieces are compressed on several threads: one that was in place when the folder went may
    // still have failed its last step, so at least the pieces not yet there are lost, and never
    // all of them.
    static const QRegularExpression kLost(
        "^(.*): (\\d+) of 64 pieces not written \\(No such file or directory\\)");
    const QRegularExpressionMatch match = kLost.match(lines[0]);
    QVERIFY2(match.hasMatch() && match.captured(1) == first, qPrintable(lines[0]));
    const int lost = match.captured(2).toInt();
    QVERIFY2(lost >= 64 - written_before && lost < 64, qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith(second + ": 64 of 64 pieces not written (No such file"),
             qPrintable(lines[1]));
    QCOMPARE(fixture.dialogs().ErrorReports(), QStringList());
    QVERIFY(!fixture.window().is_splitting());
  }

  // A read-only file where a piece goes is the user's; the piece is not written and the box says
  // so. As root "read-only" means no one has a write bit; another user is refused by the bits
  // that apply to them (the folder itself stays writable, so only our own check stops a rename).
  void readOnlyPieceIsKept() {
    SplitFixture fixture;
    const QString photo = fixture.AddPicture("in/photo.png", Blocks(40, 40, 3));
    const QString taken = fixture.output + "/photo_0002.png";
    QFile file(taken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("the user's own file");
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    fixture.Grid(1, 2);
    fixture.Split();

    QCOMPARE(NotSplitLines(fixture.Closing()),
             QStringList(photo + ": 1 of 2 pieces not written (the file is read-only)"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("the user's own file"));
    QCOMPARE(QImage(fixture.output + "/photo_0001.png").size(), QSize(20, 40));
  }

  void readOnlyPieceIsKeptForAnotherUser() {
    if (::geteuid() != 0) {
      QSKIP("needs root: the run is made as another user (setpriv) over root's file");
    }
    SplitFixture fixture;
    const QString photo = fixture.sandbox().Path("in/photo.png");
    QDir().mkpath(fixture.sandbox().Path("in"));
    QVERIFY(Blocks(40, 40, 3).save(photo, "PNG"));
    const QString output = fixture.sandbox().AddFolder("shared/out");
    const QString temp = fixture.sandbox().AddFolder("shared/tmp");
    OpenToAll(fixture.sandbox().path(), output);
    OpenToAll(fixture.sandbox().path(), temp);
    ::chmod(QFile::encodeName(fixture.sandbox().Path("in")).constData(), 0755);
    ::chmod(QFile::encodeName(photo).constData(), 0644);
    // Root's file, 0644: nobody may not write it, though the folder lets them rename over it.
    const QString taken = output + "/photo_0002.png";
    QFile file(taken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("root's file");
    file.close();

    ChildOptions options;
    options.as_nobody = true;
    options.environment.insert("TEMP", temp);
    const ChildRun run = RunChild(output, 1, 2, -1, {photo}, options);
    QVERIFY2(run.finished && run.exit_code == 0, qPrintable(run.error_output));
    QCOMPARE(NotSplitLines(run.messages.value(0)),
             QStringList(photo + ": 1 of 2 pieces not written (the file is read-only)"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("root's file"));
    QCOMPARE(QFileInfo(output + "/photo_0001.png").ownerId(), kNobody);
  }

  void diskFull_data() {
    QTest::addColumn<bool>("converter_fits");
    QTest::newRow("no room for the converter") << false;
    QTest::newRow("no room for a JPEG or a piece") << true;
  }

  // A file-size limit on the process stands for a full disk. With room for the converter (even
  // a sanitizer build of it), the noise picture's JPEG does not fit, the smooth picture's JPEG
  // does but its one piece does not (8-bit palette in, RGB out), and the small picture fits.
  void diskFull() {
    QFETCH(bool, converter_fits);
    // Room for the converter, whatever its build; the pictures grow with the room so that their
    // sizes keep the same order: smooth JPEG < smooth input < limit < smooth piece < noise JPEG.
    const qint64 converter_size =
        QFileInfo(QDir(qEnvironmentVariable("KESTROVA_PROGRAM_DIR")).filePath("kestrova-jpeg"))
            .size();
    const qint64 room = std::max<qint64>(3 << 20, converter_size + (512 << 10));
    const qint64 limit = converter_fits ? room : 16 << 10;
    const int side = int(1700 * std::sqrt(double(room) / (3 << 20)));
    SplitFixture fixture;
    QDir().mkpath(fixture.sandbox().Path("in"));
    const QString noise = fixture.sandbox().Path("in/noise.png");
    const QString smooth = fixture.sandbox().Path("in/smooth.png");
    const QString small = fixture.sandbox().Path("in/small.png");
    QVERIFY(PalettePicture(side, true).save(noise, "PNG"));
    QVERIFY(PalettePicture(side, false).save(smooth, "PNG"));
    QVERIFY(QFileInfo(smooth).size() < limit || !converter_fits);
    QVERIFY(Blocks(8, 8, 1).save(small, "PNG"));
    const QString temp = fixture.sandbox().AddFolder("tmp");

    ChildOptions options;
    options.file_size_limit = rlim_t(limit);
    options.environment.insert("TEMP", temp);
    const ChildRun run = RunChild(fixture.output, 1, 1, -1, {noise, smooth, small}, options);
    QVERIFY2(run.finished && run.exit_code == 0, qPrintable(run.error_output));
    QVERIFY(!run.splitting);
    QCOMPARE(run.messages.size(), 1);
    const QStringList lines = NotSplitLines(run.messages[0]);
    QVERIFY2(lines.size() == (converter_fits ? 2 : 3), qPrintable(run.messages[0]));
    for (const QString& line : lines) {
      QVERIFY2(line.contains("File too large"), qPrintable(line));
    }
    QVERIFY(lines[0].startsWith(noise + ": "));
    QVERIFY(lines[1].startsWith(smooth + ": "));
    if (converter_fits) {
      QVERIFY2(lines[1].startsWith(smooth + ": 1 of 1 pieces not written"), qPrintable(lines[1]));
    }
    QCOMPARE(fixture.Pieces(), converter_fits ? QStringList("small_0001.png") : QStringList());
    QCOMPARE(FilesBelow(temp).filter(QRegularExpression("^\\.")), QStringList());
  }

  void temporaryFolderWithoutTemp_data() {
    QTest::addColumn<QByteArray>("temp");
    QTest::newRow("unset") << QByteArray();
    QTest::newRow("empty") << QByteArray("");
  }

  // Without TEMP the run uses a private folder of its own under the cache location.
  void temporaryFolderWithoutTemp() {
    QFETCH(QByteArray, temp);
    EnvironmentGuard guard;
    SplitFixture fixture;
    qputenv("HOME", QFile::encodeName(fixture.sandbox().AddFolder("home")));
    temp.isNull() ? qunsetenv("TEMP") : qputenv("TEMP", temp);
    const TemporaryFolderResult folder = TemporaryFolder();
    QVERIFY2(folder.ok(), qPrintable(folder.error));
    QVERIFY(folder.path.startsWith(fixture.sandbox().path()));

    fixture.AddPicture("in/a.png", Blocks(20, 20, 1));
    fixture.Grid(1, 1);
    fixture.Split();
    QCOMPARE(fixture.dialogs().Messages(), QStringList("Done."));
    QCOMPARE(fixture.Pieces(), QStringList("a_0001.png"));
    struct stat info {};
    QCOMPARE(::lstat(QFile::encodeName(folder.path).constData(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    QCOMPARE(info.st_mode & 0777, mode_t{0700});
    QCOMPARE(info.st_uid, ::geteuid());
    QVERIFY(!QFileInfo::exists(ConverterFilePath(folder.path)));
  }

  // A link planted where the private folder goes could send the converter anywhere; the run
  // refuses it, says why, and writes nothing there.
  void linkPlantedAsPrivateFolderIsRefused() {
    EnvironmentGuard guard;
    SplitFixture fixture;
    qputenv("HOME", QFile::encodeName(fixture.sandbox().AddFolder("home")));
    qunsetenv("TEMP");
    const QString place = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                          QStringLiteral("/kestrova");
    const QString elsewhere = fixture.sandbox().AddFolder("elsewhere");
    QVERIFY(QDir().mkpath(QFileInfo(place).path()));
    QVERIFY(QFile::link(elsewhere, place));

    const QString a = fixture.AddPicture("in/a.png", Blocks(20, 20, 1));
    fixture.Grid(1, 1);
    fixture.Split();
    const QString reason = place + " is a symbolic link, not a private folder.";
    QCOMPARE(NotSplitLines(fixture.Closing()), QStringList(a + ": " + reason));
    QCOMPARE(fixture.dialogs().ErrorReports().size(), 1);
    QVERIFY(fixture.dialogs().ErrorReports()[0].contains(reason));
    QCOMPARE(FilesBelow(elsewhere), QStringList());
    QVERIFY(fixture.Pieces().isEmpty());
    QVERIFY(!fixture.window().is_splitting());
  }

  void temporaryFolderUnusable_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing folder") << "missing";
    QTest::newRow("a file") << "file";
    QTest::newRow("not writable for the user") << "denied";
  }

  // TEMP naming a place where nothing can be written: every file is listed with the reason and
  // the run ends as usual.
  void temporaryFolderUnusable() {
    QFETCH(QString, kind);
    SplitFixture fixture;
    const QString a = fixture.sandbox().Path("in/a.png");
    QDir().mkpath(fixture.sandbox().Path("in"));
    QVERIFY(Blocks(20, 20, 1).save(a, "PNG"));
    QString temp = fixture.sandbox().Path("missing");
    if (kind == "file") {
      temp = fixture.sandbox().AddFile("not-a-folder", "x");
    } else if (kind == "denied") {
      // As root: root's 0755 folder, which nobody may not write. Otherwise the user's own
      // folder without write rights.
      temp = fixture.sandbox().AddFolder("roots");
      ::chmod(QFile::encodeName(temp).constData(), ::geteuid() == 0 ? 0755 : 0555);
    }
    const QString output = fixture.sandbox().AddFolder("shared/out");
    OpenToAll(fixture.sandbox().path(), output);
    ::chmod(QFile::encodeName(fixture.sandbox().Path("in")).constData(), 0755);
    ::chmod(QFile::encodeName(a).constData(), 0644);

    ChildOptions options;
    options.as_nobody = kind == "denied" && ::geteuid() == 0;
    options.environment.insert("TEMP", temp);
    const ChildRun run = RunChild(output, 1, 1, -1, {a}, options);
    QVERIFY2(run.finished && run.exit_code == 0, qPrintable(run.error_output));
    QVERIFY(!run.splitting);
    QCOMPARE(run.messages.size(), 1);
    const QStringList lines = NotSplitLines(run.messages[0]);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith(a + ": ") && lines[0].contains(temp), qPrintable(lines[0]));
    QCOMPARE(run.error_reports.size(), 1);
    QCOMPARE(FilesBelow(output), QStringList());
  }

  // A temporary folder mounted without execute rights (as on many hardened systems): the
  // converter cannot start, every file says so.
  void converterCannotStart() {
    SplitFixture fixture;
    const QString a = fixture.AddPicture("in/a.png", Blocks(20, 20, 1));
    const QString b = fixture.AddPicture("in/b.png", Blocks(20, 20, 2));
    const QString temp = fixture.sandbox().AddFolder("noexec");
    if (QProcess::execute("unshare", {"-m", "true"}) != 0) {
      QSKIP("this machine lets no test mount a folder of its own (unshare -m failed)");
    }
    ChildOptions options;
    options.noexec_mount = temp;
    options.environment.insert("TEMP", temp);
    const ChildRun run = RunChild(fixture.output, 1, 1, -1, {a, b}, options);
    QVERIFY2(run.finished && run.exit_code == 0, qPrintable(run.error_output));
    QVERIFY(!run.splitting);
    QCOMPARE(NotSplitLines(run.messages.value(0)),
             QStringList({a + ": the converter could not be started",
                          b + ": the converter could not be started"}));
    QVERIFY(fixture.Pieces().isEmpty());
  }

  void windowClosedDuringTheRun_data() {
    QTest::addColumn<int>("close_after");
    QTest::addColumn<int>("grid");
    QTest::addColumn<int>("side");
    QTest::addColumn<bool>("event_loop");
    // Between pieces of the first picture.
    QTest::newRow("while cutting") << 20 << 16 << 256 << false;
    // While the converter works on a picture large enough to take a while.
    QTest::newRow("while converting") << kCloseWhileConverting << 1 << 4000 << false;
    // The same with the program's event loop running: the program ends.
    QTest::newRow("while cutting, program ends") << 20 << 16 << 256 << true;
    QTest::newRow("while converting, program ends") << kCloseWhileConverting << 1 << 4000 << true;
  }

  // Closing the window stops the run at once: pieces written stay whole, no temporary file is
  // left in the output or the temporary folder, and the program ends.
  void windowClosedDuringTheRun() {
    QFETCH(int, close_after);
    QFETCH(int, grid);
    QFETCH(int, side);
    QFETCH(bool, event_loop);
    SplitFixture fixture;
    QDir().mkpath(fixture.sandbox().Path("in"));
    QStringList inputs;
    for (int i = 0; i < 3; ++i) {
      inputs << fixture.sandbox().Path(QStringLiteral("in/p%1.png").arg(i));
      QVERIFY((side > 1000 ? Noise(side, side) : Blocks(side, side, i)).save(inputs.last(), "PNG"));
    }
    const QString temp = fixture.sandbox().AddFolder("tmp");
    ChildOptions options;
    options.environment.insert("TEMP", temp);
    options.event_loop = event_loop;
    const ChildRun run = RunChild(fixture.output, grid, grid, close_after, inputs, options);
    QVERIFY2(run.finished && run.exit_code == 0, qPrintable(run.error_output));
    QVERIFY(!run.splitting);
    QVERIFY(!run.visible);
    QCOMPARE(run.error_reports, QStringList());
    // The run stopped inside the first picture.
    QVERIFY(fixture.Pieces().size() < grid * grid);
    QString why;
    QVERIFY2(PiecesAreWhole(fixture.output, QSize(side / grid, side / grid), &why),
             qPrintable(why));
    // The run's folder is gone with the converter, the copy and any JPEG, whole or half-written.
    QCOMPARE(FilesBelow(temp), QStringList());
    QCOMPARE(QDir(temp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
  }

  // Two windows at once, each splitting pictures of its own with the same temporary folder,
  // again and again: every piece holds its own window's picture and every run says "Done.".
  void twoWindowsAtOnceNeverMixPictures() {
    SplitFixture fixture;
    const QString temp = fixture.sandbox().AddFolder("tmp");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TEMP", temp);
    QList<QImage> pictures;
    QStringList outputs;
    QList<QStringList> inputs(2);
    for (int window = 0; window < 2; ++window) {
      outputs << fixture.sandbox().AddFolder(QStringLiteral("out%1").arg(window));
      for (int i = 0; i < 3; ++i) {
        const QString name = QStringLiteral("in%1/p%2.png").arg(window).arg(i);
        QDir().mkpath(fixture.sandbox().Path(QStringLiteral("in%1").arg(window)));
        pictures << Blocks(240, 180, window * 3 + i + 1);
        inputs[window] << fixture.sandbox().Path(name);
        QVERIFY(pictures.last().save(inputs[window].last(), "PNG"));
      }
    }
    for (int round = 0; round < 4; ++round) {
      std::vector<std::unique_ptr<QProcess>> children;
      for (int window = 0; window < 2; ++window) {
        children.push_back(std::make_unique<QProcess>());
        children.back()->setProcessEnvironment(environment);
        children.back()->start(
            QCoreApplication::applicationFilePath(),
            QStringList{"--split-child", outputs[window], "3", "4", "-1"} + inputs[window]);
      }
      for (int window = 0; window < 2; ++window) {
        QProcess& child = *children[window];
        QVERIFY(child.waitForFinished(120000));
        const QByteArray out = child.readAllStandardOutput();
        QVERIFY2(out.contains("MESSAGE Done.\n"), out.constData());
        for (int i = 0; i < 3; ++i) {
          const QImage& source = pictures[window * 3 + i];
          for (int j = 0; j < 12; ++j) {
            const QImage piece(QStringLiteral("%1/p%2_%3.png")
                                   .arg(outputs[window])
                                   .arg(i)
                                   .arg(j + 1, 4, 10, QChar(u'0')));
            const QPoint origin((j % 4) * 60, (j / 4) * 60);
            QVERIFY2(MeanDifference(piece, source, origin) < 3.0,
                     qPrintable(QStringLiteral("round %1, window %2, p%3 piece %4")
                                    .arg(round)
                                    .arg(window)
                                    .arg(i)
                                    .arg(j + 1)));
          }
        }
      }
    }
    QCOMPARE(FilesBelow(temp), QStringList());
  }

  // ---- Hostile files ----

  // Someone else's program under the converter's name in the temporary folder is never run: the
  // run writes its own converter into a folder of its own, and leaves the planted file alone.
  void plantedConverterIsNeverRun() {
    SplitFixture fixture;
    const QString temp = fixture.sandbox().AddFolder("tmp");
    const QString marker = fixture.sandbox().Path("planted-program-ran");
    const QString planted = ConverterFilePath(temp);
    QFile file(planted);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    EnvironmentGuard guard;
    qputenv("TEMP", QFile::encodeName(temp));
    fixture.AddPicture("in/a.png", Blocks(20, 20, 1));
    fixture.Grid(1, 1);
    fixture.Split();
    QCOMPARE(fixture.dialogs().Messages(), QStringList("Done."));
    QCOMPARE(fixture.Pieces(), QStringList("a_0001.png"));
    QVERIFY(!QFileInfo::exists(marker));
    QCOMPARE(FilesBelow(temp), QStringList(kConverterFileName));
  }

  // Another user plants a picture as "temp.jpg" and a link at "temp.png" in a shared sticky
  // temporary folder such as /tmp. The run works in a private folder of its own: the pieces are
  // the user's picture, nothing is written through the link, and the plants stay as they were.
  void plantsOfAnotherUserInASharedTemporaryFolder() {
    if (::geteuid() != 0) {
      QSKIP("planting files as another user needs root (setpriv to nobody)");
    }
    SplitFixture fixture;
    const QString shared = fixture.sandbox().AddFolder("shared");
    OpenToAll(fixture.sandbox().path(), shared);
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), 01777) == 0);
    const QString foreign_picture = fixture.sandbox().Path("foreign.jpg");
    QVERIFY(Blocks(40, 40, 9).save(foreign_picture, "JPEG"));
    ::chmod(QFile::encodeName(foreign_picture).constData(), 0644);
    const QString victim = fixture.sandbox().AddFile("victim.txt", "the user's own file");
    const int planted = QProcess::execute(
        "setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "sh", "-c",
                    "cp \"$1\" \"$3/temp.jpg\" && ln -s \"$2\" \"$3/temp.png\"", "sh",
                    foreign_picture, victim, shared});
    QCOMPARE(planted, 0);
    QCOMPARE(QFileInfo(shared + "/temp.jpg").ownerId(), kNobody);

    EnvironmentGuard guard;
    qputenv("TEMP", QFile::encodeName(shared));
    const QImage holiday = Blocks(40, 40, 1);
    fixture.AddPicture("in/holiday.png", holiday);
    fixture.Grid(1, 2);
    fixture.Split();

    QCOMPARE(fixture.dialogs().Messages(), QStringList("Done."));
    QCOMPARE(fixture.Pieces(), QStringList({"holiday_0001.png", "holiday_0002.png"}));
    for (int j = 0; j < 2; ++j) {
      const QImage piece(QStringLiteral("%1/holiday_000%2.png").arg(fixture.output).arg(j + 1));
      QVERIFY(MeanDifference(piece, holiday, QPoint(j * 20, 0)) < 3.0);
    }
    QFile file(victim);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("the user's own file"));
    QCOMPARE(QDir(shared).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({"temp.jpg", "temp.png"}));
    QVERIFY(QFileInfo(shared + "/temp.png").isSymLink());
  }

  void hostileNamesStayInTheOutputFolder_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("piece");  // empty: the piece cannot be written
    QTest::newRow("dots") << "..png"
                          << "_0001.png";
    QTest::newRow("dots and slash words") << "...etc.passwd.png"
                                          << "_0001.png";
    QTest::newRow("leading dash") << "-rf.png"
                                  << "-rf_0001.png";
    QTest::newRow("line break") << "two\nlines.png"
                                << "two\nlines_0001.png";
    QTest::newRow("quotes and shell") << "a'$(touch x)\".png"
                                      << "a'$(touch x)\"_0001.png";
    QTest::newRow("252 bytes") << QString(248, u'n') + ".png" << QString();
  }

  void hostileNamesStayInTheOutputFolder() {
    QFETCH(QString, name);
    QFETCH(QString, piece);
    SplitFixture fixture;
    const QString inner = fixture.sandbox().AddFolder("out/inner");
    fixture.Control<QLineEdit>("Text3")->setText(inner);
    const QString input = fixture.AddPicture("in/" + name, Blocks(16, 16, 1));
    QVERIFY(QFileInfo::exists(input));
    const QStringList before = FilesBelow(fixture.sandbox().path());
    fixture.Grid(1, 1);
    fixture.Split();

    QStringList added = FilesBelow(fixture.sandbox().path());
    for (const QString& old : before) {
      added.removeOne(old);
    }
    added = added.filter(QRegularExpression("^(?!tmp/|config/|Marrowby)"));
    if (piece.isEmpty()) {
      QCOMPARE(added, QStringList());
      const QStringList lines = NotSplitLines(fixture.Closing());
      QCOMPARE(lines, QStringList(input + ": 1 of 1 pieces not written (File name too long)"));
    } else {
      QCOMPARE(added, QStringList("out/inner/" + piece));
      QCOMPARE(fixture.dialogs().Messages(), QStringList("Done."));
    }
    QVERIFY(!fixture.window().is_splitting());
  }
};

int main(int argc, char** argv) {
  if (argc > 1 && qstrcmp(argv[1], "--split-child") == 0) {
    return RunSplitChild(argc, argv);
  }
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  app.setAttribute(Qt::AA_Use96Dpi, true);
  SplitFaultsTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}

#include "test_split_faults.moc"
