// The engine's one-picture call, used the way a command line uses it: no QCoreApplication, no
// window, no event loop. Two copies running at once on one temporary folder are separate
// processes of this program ("--split-loop").

#include "run_folder.h"
#include "sandbox_dir.h"
#include "split_failure.h"
#include "split_picture.h"
#include "test_pictures.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

using namespace kestrova;
using namespace kestrova::testing;

Q_DECLARE_METATYPE(kestrova::SplitFailureKind)

namespace {

constexpr int kLoopRounds = 25;

QString PiecePath(const QString& folder, const QString& base, int number) {
  return QStringLiteral("%1/%2_%3.png").arg(folder, base).arg(number, 4, 10, QChar(u'0'));
}

// How many pieces of a rows × cols split of `source` differ from their cell.
int WrongPieces(const QImage& source, const QString& folder, const QString& base, int rows,
                int cols) {
  const QSize cell(source.width() / cols, source.height() / rows);
  int wrong = 0;
  for (int j = 0; j < rows * cols; ++j) {
    const QImage piece(PiecePath(folder, base, j + 1));
    const QPoint origin((j % cols) * cell.width(), (j / cols) * cell.height());
    if (piece.size() != cell || MeanDifference(piece, source, origin) >= 3.0) {
      ++wrong;
    }
  }
  return wrong;
}

// The child side of twoRunsAtOnceNeverMix: splits its picture again and again and checks each
// round's pieces against the picture; the exit code counts the rounds that went wrong.
int SplitLoop(char** argv) {
  const QString input = QString::fromLocal8Bit(argv[2]);
  const QString output = QString::fromLocal8Bit(argv[3]);
  const QImage source(input);
  int bad_rounds = 0;
  for (int round = 0; round < kLoopRounds; ++round) {
    const SplitResult result = SplitPicture(input, 2, 2, output);
    if (!result.Complete() || WrongPieces(source, output, QFileInfo(input).baseName(), 2, 2) > 0) {
      std::fprintf(stderr, "round %d: %s\n", round, qPrintable(result.failure.Reason()));
      ++bad_rounds;
    }
  }
  return bad_rounds;
}

}  // namespace

class SplitPictureTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { QVERIFY(QCoreApplication::instance() == nullptr); }

  void splitsOnePicture() {
    SandboxDir sandbox;
    const QString input = sandbox.Path("photo.png");
    const QImage source = Blocks(61, 41, 1);
    QVERIFY(source.save(input, "PNG"));
    const QString output = sandbox.AddFolder("out");
    QList<long long> pieces_seen;
    // The stages in the order heard, each once in a row: the converter's end comes between its
    // polls and the first piece, before anything is written.
    QList<SplitProgress::Stage> stages;
    qsizetype files_when_converted = -1;
    const SplitResult result =
        SplitPicture(input, 2, 3, output, {}, {}, [&](const SplitProgress& progress) {
          if (progress.stage == SplitProgress::Stage::kCutting) {
            pieces_seen << progress.pieces_done;
          }
          if (progress.stage == SplitProgress::Stage::kConverted) {
            files_when_converted = FilesBelow(output).size();
          }
          if (stages.isEmpty() || stages.last() != progress.stage) {
            stages << progress.stage;
          }
        });
    QVERIFY2(result.Complete(), qPrintable(result.failure.Reason()));
    QCOMPARE(stages, QList<SplitProgress::Stage>({SplitProgress::Stage::kConverting,
                                                  SplitProgress::Stage::kConverted,
                                                  SplitProgress::Stage::kCutting}));
    QCOMPARE(files_when_converted, 0);
    QCOMPARE(result.piece_count, 6);
    QCOMPARE(result.pieces_written, 6);
    QCOMPARE(pieces_seen, QList<long long>({1, 2, 3, 4, 5, 6}));
    QCOMPARE(WrongPieces(source, output, "photo", 2, 3), 0);
    QCOMPARE(FilesBelow(output).size(), 6);
    // The call's own run folder went away with everything in it.
    QCOMPARE(QDir(qEnvironmentVariable("TEMP"))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
  }

  void failuresHaveTheirKind_data() {
    QTest::addColumn<QByteArray>("case_name");
    QTest::addColumn<SplitFailureKind>("kind");
    QTest::newRow("missing file") << QByteArray("missing") << SplitFailureKind::kFileUnreadable;
    QTest::newRow("not a picture") << QByteArray("text") << SplitFailureKind::kNotConverted;
    QTest::newRow("grid finer than the picture")
        << QByteArray("fine") << SplitFailureKind::kGridFinerThanPicture;
    QTest::newRow("stopped before it began") << QByteArray("stopped") << SplitFailureKind::kStopped;
  }
  void failuresHaveTheirKind() {
    QFETCH(QByteArray, case_name);
    QFETCH(SplitFailureKind, kind);
    SandboxDir sandbox;
    QString input = sandbox.Path("in.png");
    QVERIFY(Blocks(4, 4, 2).save(input, "PNG"));
    if (case_name == "missing") {
      input = sandbox.Path("missing.png");
    } else if (case_name == "text") {
      input = sandbox.AddFile("notes.png", "just some text\n");
    }
    std::stop_source stop;
    if (case_name == "stopped") {
      stop.request_stop();
    }
    const QString output = sandbox.AddFolder("out");
    const SplitResult result = SplitPicture(input, 8, 8, output, {}, stop.get_token());
    QCOMPARE(result.failure.kind, kind);
    QVERIFY(!result.failure.Reason().isEmpty());
    QCOMPARE(result.pieces_written, 0);
    QCOMPARE(FilesBelow(output), QStringList());
  }

  // A stop between two pieces: the pieces before it are whole, nothing after it is written, and
  // no temporary piece is left.
  void stopBetweenPiecesLeavesWholePieces() {
    SandboxDir sandbox;
    const QString input = sandbox.Path("photo.png");
    const QImage source = Blocks(128, 128, 3);
    QVERIFY(source.save(input, "PNG"));
    const QString output = sandbox.AddFolder("out");
    std::stop_source stop;
    SplitOptions options;
    options.writer_threads = 0;
    const SplitResult result =
        SplitPicture(input, 8, 8, output, options, stop.get_token(), [&](const SplitProgress& p) {
          if (p.stage == SplitProgress::Stage::kCutting && p.pieces_done == 5) {
            stop.request_stop();
          }
        });
    QVERIFY(result.stopped);
    QCOMPARE(result.failure.kind, SplitFailureKind::kStopped);
    QCOMPARE(result.pieces_written, 5);
    const QStringList files = FilesBelow(output);
    QCOMPARE(files.size(), 5);
    for (int j = 0; j < 5; ++j) {
      QCOMPARE(files[j], QFileInfo(PiecePath(output, "photo", j + 1)).fileName());
      const QImage piece(PiecePath(output, "photo", j + 1));
      QVERIFY(MeanDifference(piece, source, QPoint(j * 16, 0)) < 3.0);
    }
  }

  void failureTexts_data() {
    QTest::addColumn<SplitFailureKind>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << SplitFailureKind::kNone << "";
    QTest::newRow("no temporary folder")
        << SplitFailureKind::kNoTemporaryFolder << "no folder for temporary files could be used";
    QTest::newRow("converter not written")
        << SplitFailureKind::kConverterNotWritten << "the converter could not be prepared";
    QTest::newRow("file unreadable")
        << SplitFailureKind::kFileUnreadable << "the file could not be read";
    QTest::newRow("converter not found")
        << SplitFailureKind::kConverterNotFound << "the converter could not be found";
    QTest::newRow("converter not started")
        << SplitFailureKind::kConverterNotStarted << "the converter could not be started";
    QTest::newRow("not converted")
        << SplitFailureKind::kNotConverted << "the picture could not be converted";
    QTest::newRow("converted unreadable")
        << SplitFailureKind::kConvertedUnreadable << "the converted picture could not be read back";
    QTest::newRow("grid unusable") << SplitFailureKind::kGridUnusable << "the grid cannot be used";
    QTest::newRow("grid finer than picture")
        << SplitFailureKind::kGridFinerThanPicture << "the picture is smaller than the grid";
    QTest::newRow("pieces not written")
        << SplitFailureKind::kPiecesNotWritten << "some pieces could not be written";
    QTest::newRow("stopped") << SplitFailureKind::kStopped << "the work was stopped";
  }
  void failureTexts() {
    QFETCH(SplitFailureKind, kind);
    QFETCH(QString, text);
    QCOMPARE(SplitFailureText(kind), text);
    QCOMPARE((SplitFailure{kind, {}}.Reason()), text);
  }

  void reasonsCarryTheirParticulars() {
    // The converter's own sentence is shown as it is.
    QCOMPARE((SplitFailure{SplitFailureKind::kNotConverted, "the file is damaged"}.Reason()),
             QStringLiteral("the file is damaged"));
    // Other particulars follow the kind's words.
    QCOMPARE((SplitFailure{SplitFailureKind::kConvertedUnreadable, "ends early"}.Reason()),
             QStringLiteral("the converted picture could not be read back (ends early)"));
    // What was wrong with the picture is told in the failure kinds' words, as every program
    // tells it.
    const Failure cut_short = Fail(FailureKind::kCutShort);
    QCOMPARE((SplitFailure{SplitFailureKind::kConvertedUnreadable, {}, cut_short}.Reason()),
             "the converted picture could not be read back (" +
                 QString::fromStdString(Describe(cut_short)) + ")");
    QCOMPARE(
        (SplitFailure{SplitFailureKind::kFileUnreadable, {}, Fail(FailureKind::kNotRegularFile)}
             .Reason()),
        QStringLiteral("the file could not be read (not a regular file)"));
  }

  // Each run works in a folder of its own: two processes splitting different pictures at the same
  // time on one temporary folder never cut each other's picture, and leave nothing behind.
  void twoRunsAtOnceNeverMix() {
    SandboxDir sandbox;
    const QString temp = sandbox.AddFolder("tmp");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TEMP", temp);
    QList<QProcess*> children;
    for (const char* name : {"first", "second"}) {
      const QString input = sandbox.Path(QStringLiteral("%1.png").arg(name));
      QVERIFY(Blocks(400, 300, children.size() * 5 + 1).save(input, "PNG"));
      auto* child = new QProcess;
      child->setProcessEnvironment(environment);
      child->start(QFile::symLinkTarget("/proc/self/exe"),
                   {"--split-loop", input, sandbox.AddFolder(QStringLiteral("out-%1").arg(name))});
      children << child;
    }
    for (QProcess* child : children) {
      QVERIFY(child->waitForFinished(240000));
      QVERIFY2(child->exitStatus() == QProcess::NormalExit && child->exitCode() == 0,
               child->readAllStandardError().constData());
      delete child;
    }
    QCOMPARE(FilesBelow(temp), QStringList());
  }
};

int main(int argc, char** argv) {
  if (argc > 3 && qstrcmp(argv[1], "--split-loop") == 0) {
    return SplitLoop(argv);
  }
  QStandardPaths::setTestModeEnabled(true);
  SplitPictureTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}

#include "test_split_picture.moc"
