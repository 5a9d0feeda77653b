#include "run_program.h"
#include "test_main.h"
#include "zip_entries.h"

#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

// kestrova-split --pyramid as a user runs it: options, plans, resume and zip containers.

namespace {

using kestrova::testing::Program;
using kestrova::testing::Ran;
using kestrova::testing::RunProgram;
using kestrova::testing::ZipEntries;

Ran Split(const QStringList& arguments) {
  return RunProgram(Program("kestrova-split"), arguments);
}

void MakePicture(const QString& path, int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.setPixel(x, y, qRgb((x * 7 + y) % 256, (y * 3) % 256, (x * y) % 256));
    }
  }
  QVERIFY(image.save(path, "PNG"));
}

// Every file under the folder, relative path -> bytes: the hidden ones too (a partial tile left
// behind shows), except the run's own at the top.
QMap<QString, QByteArray> Files(const QString& folder) {
  QMap<QString, QByteArray> files;
  for (QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
       it.hasNext();) {
    const QString path = it.next();
    const QString relative = QDir(folder).relativeFilePath(path);
    QFile file(path);
    if (!relative.startsWith('.') && file.open(QIODevice::ReadOnly)) {
      files[relative] = file.readAll();
    }
  }
  return files;
}

QJsonObject FirstJsonLine(const QByteArray& out) {
  return QJsonDocument::fromJson(out.split('\n').value(0)).object();
}

}  // namespace

class TestSplitPyramid : public QObject {
  Q_OBJECT

 private slots:
  void UsageErrors_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown layout") << QStringList{"--pyramid", "tms"} << "--pyramid takes";
    QTest::newRow("grid") << QStringList{"--pyramid", "xyz", "-g", "2x2"}
                          << "--grid does not apply to --pyramid";
    QTest::newRow("name") << QStringList{"--pyramid", "xyz", "--name", "{n}.png"}
                          << "--name does not apply";
    QTest::newRow("format without a pyramid")
        << QStringList{"-g", "2x2", "--format", "png"} << "--format does not apply to --grid";
    QTest::newRow("unknown format") << QStringList{"--pyramid", "xyz", "--format", "gif"}
                                    << "--format takes jpg, jpeg, png or webp";
    QTest::newRow("overlap outside deepzoom") << QStringList{"--pyramid", "iiif", "--overlap", "2"}
                                              << "--overlap does not apply to --pyramid iiif";
    QTest::newRow("tiles not square")
        << QStringList{"--pyramid", "deepzoom", "-t", "256x128"}
        << "--tile takes a whole number from 16 to 8192 with --pyramid";
    QTest::newRow("tile too large")
        << QStringList{"--pyramid", "deepzoom", "-t", "70000"}
        << "--tile takes a whole number from 16 to 8192 with --pyramid, not \"70000\"";
    QTest::newRow("iiif id elsewhere")
        << QStringList{"--pyramid", "deepzoom", "--iiif-id", "http://x/y"}
        << "--iiif-id does not apply to --pyramid deepzoom";
    QTest::newRow("container") << QStringList{"--pyramid", "xyz", "--container", "tar"}
                               << "--container takes zip";
  }
  void UsageErrors() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const Ran ran = Split(arguments + QStringList{"-o", dir.filePath("out"), "in.png"});
    QCOMPARE(ran.exit_code, 2);
    QVERIFY2(QString::fromUtf8(ran.err).contains(message), ran.err.constData());
    QVERIFY(!QFile::exists(dir.filePath("out")));
  }

  // The plan, then the run: the same levels and tile counts, and the files where they say.
  void DryRunThenRun() {
    QTemporaryDir dir;
    MakePicture(dir.filePath("pic.png"), 700, 300);
    const QString out = dir.filePath("out");
    const QStringList arguments = {"--pyramid", "zoomify", "--json",
                                   "-o",        out,       dir.filePath("pic.png")};
    const Ran plan = Split(QStringList{"--dry-run"} + arguments);
    QCOMPARE(plan.exit_code, 0);
    QVERIFY(!QFile::exists(out));
    const QJsonObject planned = FirstJsonLine(plan.out).value("pyramid").toObject();
    QCOMPARE(planned.value("layout").toString(), QString("zoomify"));
    QCOMPARE(planned.value("tiles").toInt(), 3 * 2 + 2 * 1 + 1);
    QCOMPARE(planned.value("levels").toArray().size(), 3);

    const Ran ran = Split(arguments);
    QCOMPARE(ran.exit_code, 0);
    const QJsonObject built = FirstJsonLine(ran.out).value("pyramid").toObject();
    QCOMPARE(built.value("written").toInt(), 9);
    const QJsonArray planned_levels = planned.value("levels").toArray();
    const QJsonArray built_levels = built.value("levels").toArray();
    QCOMPARE(built_levels.size(), planned_levels.size());
    for (int k = 0; k < built_levels.size(); ++k) {
      QCOMPARE(built_levels[k].toObject().value("written").toInt(),
               planned_levels[k].toObject().value("tiles").toInt());
    }
    const QJsonObject largest = built.value("levels").toArray().at(0).toObject();
    QCOMPARE(largest.value("level").toInt(), 2);
    QCOMPARE(largest.value("written").toInt(), 6);
    const QMap<QString, QByteArray> files = Files(out);
    QCOMPARE(files.size(), 11);  // the tiles, the metadata and the folder's mark
    QVERIFY(files.contains("pic/ImageProperties.xml"));
    QCOMPARE(files.value("pic/.kestrova-pyramid"), QByteArray("zoomify"));
    QVERIFY(files.contains("pic/TileGroup0/2-2-1.jpg"));
    QCOMPARE(QImage::fromData(files["pic/TileGroup0/2-2-1.jpg"]).size(), QSize(700 - 512, 44));
  }

  // Two inputs of one base name would write one pyramid: refused before anything is written.
  void SameNameTwiceIsRefused() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("a") && QDir(dir.path()).mkpath("b"));
    MakePicture(dir.filePath("a/pic.png"), 30, 30);
    MakePicture(dir.filePath("b/pic.png"), 30, 30);
    const Ran ran = Split({"--pyramid", "deepzoom", "-o", dir.filePath("out"),
                           dir.filePath("a/pic.png"), dir.filePath("b/pic.png")});
    QCOMPARE(ran.exit_code, 2);
    QVERIFY2(ran.err.contains("would both write the pyramid"), ran.err.constData());
  }

  // A pyramid is named after its picture: a name that would be "." or ".." is refused before
  // anything is written, in every layout and container; any other stays inside -o.
  void NamesStayInsideTheOutputFolder_data() {
    QTest::addColumn<QString>("picture");
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("zip");
    QTest::addColumn<bool>("refused");
    for (const char* layout : {"deepzoom", "iiif", "xyz", "zoomify"}) {
      for (const bool zip : {false, true}) {
        const QString tag = QString("%1 %2 ").arg(layout, zip ? "zip" : "folder");
        QTest::newRow(qPrintable(tag + "...png")) << "...png" << layout << zip << true;
        QTest::newRow(qPrintable(tag + "..png")) << "..png" << layout << zip << true;
        QTest::newRow(qPrintable(tag + ".png")) << ".png" << layout << zip << false;
      }
    }
  }
  void NamesStayInsideTheOutputFolder() {
    QFETCH(QString, picture);
    QFETCH(QString, layout);
    QFETCH(bool, zip);
    QFETCH(bool, refused);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("in"));
    MakePicture(dir.filePath("in/" + picture), 300, 200);
    const QString out = dir.filePath("work/out");
    QStringList arguments = {"--pyramid", layout, "-o", out, dir.filePath("in/" + picture)};
    if (zip) {
      arguments << "--container"
                << "zip";
    }
    const Ran ran = Split(arguments);
    QCOMPARE(ran.exit_code, refused ? 2 : 0);
    const QStringList outside =
        Files(dir.filePath("work")).keys().filter(QRegularExpression("^(?!out/)"));
    QVERIFY2(outside.isEmpty(), qPrintable(outside.join(", ")));
    if (refused) {
      QVERIFY2(ran.err.contains("its pyramid would be named"), ran.err.constData());
      QVERIFY(!QFile::exists(out));
    } else {
      QVERIFY(!QDir(out).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }
  }

  // Names whose bytes are not UTF-8 keep apart from the names they would read as: two pyramids,
  // each whole, in a folder walk (a list of arguments cannot carry such a name).
  void NamesThatAreNotUtf8StayApart() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("in"));
    MakePicture(dir.filePath("made.png"), 300, 200);
    const QByteArray folder = QFile::encodeName(dir.path());
    QVERIFY(QFile::copy(dir.filePath("made.png"), dir.filePath("in/x\uFFFD.png")));
    QVERIFY(::link((folder + "/made.png").constData(), (folder + "/in/x\xff.png").constData()) ==
            0);
    const QString out = dir.filePath("out");
    const Ran ran = Split({"--pyramid", "deepzoom", "-o", out, dir.filePath("in")});
    QCOMPARE(ran.exit_code, 0);
    const QByteArray out_bytes = QFile::encodeName(out);
    for (const QByteArray& name : {QByteArray("x\xff"), QByteArray("x\xef\xbf\xbd")}) {
      struct stat status {};
      QVERIFY2(::stat((out_bytes + "/" + name + ".dzi").constData(), &status) == 0,
               name.constData());
      QVERIFY(::stat((out_bytes + "/" + name + "_files/0/0_0.jpg").constData(), &status) == 0);
    }
  }

  // --resume believes a pyramid only while its tiles are as they were written: a level, a whole
  // pyramid or a few tiles gone and it is made again, the same as before.
  void ResumeRemakesWhatIsGone_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("removed");  // relative to -o; a folder goes whole
    QTest::addColumn<int>("files");        // how many of the tiles found under it go
    QTest::newRow("deepzoom level") << "deepzoom"
                                    << "pic_files/9" << 0;
    QTest::newRow("xyz pyramid") << "xyz"
                                 << "pic" << 0;
    QTest::newRow("iiif five tiles") << "iiif"
                                     << "pic" << 5;
  }
  void ResumeRemakesWhatIsGone() {
    QFETCH(QString, layout);
    QFETCH(QString, removed);
    QFETCH(int, files);
    QTemporaryDir dir;
    MakePicture(dir.filePath("pic.png"), 1100, 700);
    const QString out = dir.filePath("out");
    const QStringList arguments = {"--pyramid", layout, "--resume", "--json",
                                   "-q",        "-o",   out,        dir.filePath("pic.png")};
    QCOMPARE(Split(arguments).exit_code, 0);
    const QMap<QString, QByteArray> whole = Files(out);
    const QString gone = out + "/" + removed;
    if (files == 0) {
      QVERIFY(QDir(gone).removeRecursively());
    } else {
      QStringList tiles = Files(gone).keys().filter(QRegularExpression("\\.(jpg|png)$"));
      QVERIFY(tiles.size() >= files);
      for (int k = 0; k < files; ++k) {
        QVERIFY(QFile::remove(gone + "/" + tiles[k * tiles.size() / files]));
      }
    }
    const Ran resumed = Split(arguments);
    QCOMPARE(resumed.exit_code, 0);
    QVERIFY(!FirstJsonLine(resumed.out).value("resumed").toBool());
    QCOMPARE(Files(out), whole);
    const Ran again = Split(arguments);
    QVERIFY(FirstJsonLine(again.out).value("resumed").toBool());
  }

  // A second run with other tiles replaces the pyramid whole: no tile of the first is left.
  void ReRunReplacesThePyramid() {
    QTemporaryDir dir;
    MakePicture(dir.filePath("pic.png"), 900, 500);
    const QString out = dir.filePath("out");
    const QString reference = dir.filePath("reference");
    const QStringList second = {"--pyramid", "deepzoom", "-t", "128", "--format", "png", "-q"};
    QCOMPARE(Split(second + QStringList{"-o", reference, dir.filePath("pic.png")}).exit_code, 0);
    QCOMPARE(Split({"--pyramid", "deepzoom", "-q", "-o", out, dir.filePath("pic.png")}).exit_code,
             0);
    QCOMPARE(Split(second + QStringList{"-o", out, dir.filePath("pic.png")}).exit_code, 0);
    QCOMPARE(Files(out), Files(reference));
  }

  // A pyramid's folder is never shared: another layout's pyramid of a picture of the same name,
  // or a folder of the user's, is left as it is and the picture fails with the reason.
  void FoldersOfOthersAreLeftAsTheyAre_data() {
    QTest::addColumn<QString>("first");  // the layout already there; empty: a folder of the user's
    QTest::addColumn<QString>("reason");
    QTest::newRow("iiif, then xyz") << "iiif"
                                    << "holds the iiif pyramid";
    QTest::newRow("zoomify, then xyz") << "zoomify"
                                       << "holds the zoomify pyramid";
    QTest::newRow("the user's folder") << ""
                                       << "holds files Kestrova did not write";
  }
  void FoldersOfOthersAreLeftAsTheyAre() {
    QFETCH(QString, first);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    MakePicture(dir.filePath("pic.png"), 600, 400);
    const QString out = dir.filePath("out");
    if (first.isEmpty()) {
      QVERIFY(QDir().mkpath(out + "/pic"));
      QFile notes(out + "/pic/notes.txt");
      QVERIFY(notes.open(QIODevice::WriteOnly) && notes.write("mine") == 4);
    } else {
      QCOMPARE(Split({"--pyramid", first, "-q", "-o", out, dir.filePath("pic.png")}).exit_code, 0);
    }
    const QMap<QString, QByteArray> before = Files(out);
    const Ran ran = Split({"--pyramid", "xyz", "-o", out, dir.filePath("pic.png")});
    QCOMPARE(ran.exit_code, 1);
    QVERIFY2(ran.err.contains(reason.toUtf8()), ran.err.constData());
    QCOMPARE(Files(out), before);
  }

  // A zip the file system refuses is not kept, and none of its tiles counts as written; the
  // reason is the system's, not the zip library's.
  void ZipThatFailsKeepsNoTile() {
    QTemporaryDir dir;
    MakePicture(dir.filePath("pic.png"), 1500, 1100);
    const QString out = dir.filePath("out");
    QVERIFY(QDir().mkpath(out));
    const Ran ran = RunProgram(Program("kestrova-split"),
                               {"--pyramid", "deepzoom", "--format", "png", "--container", "zip",
                                "--json", "-o", out, dir.filePath("pic.png")},
                               {}, [] {
                                 std::signal(SIGXFSZ, SIG_IGN);
                                 const rlimit limit{200000, 200000};
                                 ::setrlimit(RLIMIT_FSIZE, &limit);
                               });
    QCOMPARE(ran.exit_code, 1);
    const QJsonObject report = FirstJsonLine(ran.out);
    QCOMPARE(report.value("pyramid").toObject().value("written").toInt(), 0);
    QVERIFY2(report.value("reason").toString().contains("File too large"), ran.out.constData());
    QVERIFY(QDir(out).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
  }

  // A run killed half-way leaves tiles but no metadata and no record; --resume then makes the
  // whole pyramid, the same as one uninterrupted run, and a further --resume leaves it be.
  void KilledThenResumedIsWhole_data() {
    QTest::addColumn<bool>("zip");
    QTest::newRow("folder") << false;
    QTest::newRow("zip") << true;
  }
  void KilledThenResumedIsWhole() {
    QFETCH(bool, zip);
    QTemporaryDir dir;
    MakePicture(dir.filePath("pic.png"), 1500, 1100);
    QStringList arguments = {"--pyramid", "deepzoom", "--format",
                             "png",       "-q",       dir.filePath("pic.png")};
    if (zip) {
      arguments << "--container"
                << "zip";
    }
    const QString reference = dir.filePath("reference");
    QCOMPARE(Split(arguments + QStringList{"-o", reference}).exit_code, 0);

    const QString out = dir.filePath("out");
    const QStringList resumable = arguments + QStringList{"--resume", "--json", "-o", out};
    QProcessEnvironment kill_early;
    kill_early.insert("KESTROVA_TEST_KILL_AFTER_TILES", "10");
    const Ran killed = RunProgram(KESTROVA_CRASHTEST_PROGRAM, resumable, kill_early);
    QCOMPARE(killed.exit_code, 1);
    QCOMPARE(FirstJsonLine(killed.out).value("status").toString(), QString("failed"));
    const QMap<QString, QByteArray> left = Files(out);
    QVERIFY(!left.contains("pic.dzi"));
    QVERIFY(!left.contains("pic.zip"));
    QVERIFY(zip || !left.isEmpty());

    const Ran resumed = Split(resumable);
    QCOMPARE(resumed.exit_code, 0);
    QVERIFY(!FirstJsonLine(resumed.out).value("resumed").toBool());
    QMap<QString, QByteArray> files = Files(out);
    const QMap<QString, QByteArray> whole = Files(reference);
    if (zip) {
      QCOMPARE(files.keys(), QStringList{"pic.zip"});
      bool stored = false;
      files = ZipEntries(out + "/pic.zip", &stored);
      bool reference_stored = false;
      QCOMPARE(files, ZipEntries(reference + "/pic.zip", &reference_stored));
      QVERIFY(stored);
      QVERIFY(files.contains("pic.dzi"));
      QVERIFY(files.contains("pic_files/11/5_4.png"));
    } else {
      QCOMPARE(files, whole);
      QVERIFY(files.contains("pic.dzi"));
    }

    const Ran again = Split(resumable);
    QCOMPARE(again.exit_code, 0);
    QVERIFY(FirstJsonLine(again.out).value("resumed").toBool());
  }
};

KESTROVA_TEST_MAIN(TestSplitPyramid)
#include "test_split_pyramid.moc"
