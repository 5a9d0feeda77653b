// kestrova-split when its files cannot be written: a full disk, a file past the size limit, a
// read-only folder. The picture fails as any failed picture does, and --json tells the kind of
// the failure, for a grid's pieces and a pyramid's tiles alike.

#include "run_program.h"
#include "test_main.h"
#include "test_pictures.h"

#include <QDir>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

namespace {

using kestrova::testing::JsonLines;
using kestrova::testing::Noise;
using kestrova::testing::Program;
using kestrova::testing::Ran;
using kestrova::testing::RunProgram;

// How the output folder refuses what is written into it.
enum class Refusal { kFullDisk, kFileSizeLimit, kReadOnlyFolder };

// A folder of the child's own mounted over the output folder needs root and mount namespaces.
bool CanMountForChild() {
  return ::geteuid() == 0 && QProcess::execute("unshare", {"-m", "true"}) == 0;
}

// Runs kestrova-split with --json into `output`, which refuses files as `refusal` says: a tmpfs
// of 64 KiB or a read-only tmpfs mounted there for the child alone, or a limit on the size of
// the files the child writes (a write past it fails with EFBIG rather than ending the child).
Ran SplitInto(const QString& output, Refusal refusal, const QStringList& arguments) {
  const QStringList split = QStringList{"--json", "-o", output} + arguments;
  if (refusal == Refusal::kFileSizeLimit) {
    return RunProgram(Program("kestrova-split"), split, {}, [] {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{20000, 20000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    });
  }
  const QString options = refusal == Refusal::kFullDisk ? "size=64k" : "ro";
  return RunProgram("unshare",
                    QStringList{"-m", "--propagation", "private", "sh", "-c",
                                "mount -t tmpfs -o " + options + " tmpfs \"$0\" && exec \"$@\"",
                                output, Program("kestrova-split")} +
                        split);
}

}  // namespace

Q_DECLARE_METATYPE(Refusal)

class TestWriteFailures : public QObject {
  Q_OBJECT

 private slots:
  void PictureFailsWithTheKindOfItsWriteFailure_data() {
    QTest::addColumn<QStringList>("cut");
    QTest::addColumn<Refusal>("refusal");
    QTest::addColumn<QString>("kind");
    const QStringList grid = {"-g", "2x2"};
    const QStringList pyramid = {"--pyramid", "deepzoom", "--format", "png"};
    for (const auto& [name, cut] : {std::pair{"grid", grid}, std::pair{"pyramid", pyramid}}) {
      QTest::addRow("%s, full disk", name) << cut << Refusal::kFullDisk << "disk-full";
      QTest::addRow("%s, file size limit", name)
          << cut << Refusal::kFileSizeLimit << "file-too-large";
      QTest::addRow("%s, read-only folder", name)
          << cut << Refusal::kReadOnlyFolder << "cannot-create";
    }
  }
  void PictureFailsWithTheKindOfItsWriteFailure() {
    QFETCH(QStringList, cut);
    QFETCH(Refusal, refusal);
    QFETCH(QString, kind);
    if (refusal != Refusal::kFileSizeLimit && !CanMountForChild()) {
      QSKIP("needs root to mount a tmpfs over the output folder for the child (unshare -m)");
    }
    QTemporaryDir dir;
    const QString input = dir.filePath("noise.png");
    // Noise, so its pieces and tiles do not compress below the room they are given.
    QVERIFY(Noise(300, 300).save(input, "PNG"));
    const QString output = dir.filePath("out");
    QVERIFY(QDir().mkpath(output));
    const Ran ran = SplitInto(output, refusal, cut << input);
    QCOMPARE(ran.exit_code, 1);
    const QJsonObject report = JsonLines(ran.out).value(0);
    QCOMPARE(report.value("status").toString(), QString("failed"));
    QVERIFY2(!report.value("reason").toString().isEmpty(), ran.out.constData());
    QCOMPARE(report.value("kind").toString(), kind);
  }
};

KESTROVA_TEST_MAIN(TestWriteFailures)
#include "test_write_failures.moc"
