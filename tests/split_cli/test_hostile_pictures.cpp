// The broken and hostile files of the converter's corpus through kestrova-split, kestrova-join and
// the window's preview: each is refused inside a 1 GiB address space (outside sanitizer builds),
// with the converter's own words for it and a failure kind in the JSON, and nothing but whole
// pieces is written. Each run prints its peak memory and time, the figures the reliability page
// quotes.

#include "address_space.h"
#include "conversion_failure.h"
#include "file_size_limit.h"
#include "picture_thumbnail.h"
#include "png_writer.h"
#include "test_main.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

namespace {

constexpr qint64 kAddressSpace = qint64{1} << 30;
// A run that takes longer has lost its way; the test fails rather than waits.
constexpr int kDeadlineMs = 120'000;

struct Measured {
  int exit_code = -1;
  QByteArray out;  // the program's standard output, without the helper's peak line
  QString err;
  long peak_kib = 0;
};

// Runs `program` through the helper that limits its address space and reports its peak memory.
Measured RunMeasured(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.setProgram(
      QDir(qEnvironmentVariable("KESTROVA_TEST_HELPER_DIR")).filePath("converter_peak_memory"));
  const qint64 limit = kestrova::testing::kAddressSpaceLimitPossible ? kAddressSpace : 0;
  process.setArguments(QStringList{QString::number(limit), program} + arguments);
  QElapsedTimer timer;
  timer.start();
  process.start();
  if (!process.waitForFinished(kDeadlineMs)) {
    process.kill();
    process.waitForFinished();
    return {};
  }
  Measured run;
  run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
  while (!lines.isEmpty() && lines.last().isEmpty()) {
    lines.removeLast();
  }
  if (!lines.isEmpty()) {
    run.peak_kib = lines.takeLast().toLong();
  }
  run.out = lines.join('\n');
  run.err = QString::fromLocal8Bit(process.readAllStandardError());
  qInfo("%s: peak memory %ld KiB, %lld ms", qPrintable(QFileInfo(program).fileName()), run.peak_kib,
        static_cast<long long>(timer.elapsed()));
  return run;
}

QString Program(const QString& name) {
  return QDir(qEnvironmentVariable("KESTROVA_PROGRAM_DIR")).filePath(name);
}

// The converter's one line for the file, without its "kestrova-jpeg: PATH: " prefix.
QString ConverterReason(const QString& picture, const QString& folder) {
  const QString input = QDir(folder).filePath("temp.png");
  QFile::copy(picture, input);
  const Measured run = RunMeasured(Program("kestrova-jpeg"), {"-out", "jpeg", input});
  const QString prefix = "kestrova-jpeg: " + input + ": ";
  return run.err.trimmed().startsWith(prefix) ? run.err.trimmed().mid(prefix.size()) : run.err;
}

// A PNG of one colour that declares `width` x `height` pixels in a few kilobytes.
QString WriteFlatPng(const QString& path, int width, int height, kestrova::PngColourType colour) {
  const std::vector<std::uint8_t> row(std::size_t(width) * 4, 0);
  kestrova::PngStripWriter writer({nullptr, width, height, 0, colour, 8}, {});
  kestrova::PngStripCompressor compressor;
  QByteArray png;
  const kestrova::FileByteSink sink = [&png](const std::uint8_t* data, std::size_t size) {
    png.append(reinterpret_cast<const char*>(data), qsizetype(size));
    return true;
  };
  // One row, again and again.
  for (int y = 0; y < height; y += 256) {
    if (!writer.AddRows(row.data(), std::min(256, height - y), 0, compressor, sink)) {
      return {};
    }
  }
  QFile file(path);
  return writer.Finish(sink) && file.open(QIODevice::WriteOnly) && file.write(png) == png.size()
             ? path
             : QString();
}

}  // namespace

class HostilePicturesTest : public QObject {
  Q_OBJECT

 private slots:
  void refusedLikeTheConverter_data() {
    QTest::addColumn<QString>("path");
    const QDir dir(qEnvironmentVariable("KESTROVA_TEST_DATA") + "/bad");
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
      QTest::newRow(qPrintable(name)) << dir.filePath(name);
    }
  }
  void refusedLikeTheConverter() {
    QFETCH(QString, path);
    QTemporaryDir work;
    const QString converted = work.filePath("converted");
    const QString out = work.filePath("out");
    QVERIFY(QDir().mkpath(converted) && QDir().mkpath(out));
    const QString expected = ConverterReason(path, converted);
    QVERIFY2(!expected.isEmpty(), "the converter gave no reason");

    const Measured split =
        RunMeasured(Program("kestrova-split"), {"-q", "-g", "2x2", "--json", "-o", out, path});
    QCOMPARE(split.exit_code, 1);
    const QJsonObject report = QJsonDocument::fromJson(split.out.split('\n').first()).object();
    QCOMPARE(report.value("status").toString(), QString("failed"));
    QCOMPARE(report.value("reason").toString(), expected);
    QVERIFY2(!report.value("kind").toString().isEmpty(), split.out.constData());
    // Damage found after the last row (a bad checksum in the end chunk) leaves the pieces
    // before it, as listed; nothing else is in the folder.
    QStringList listed;
    for (const QJsonValue piece : report.value("pieces").toArray()) {
      listed << QFileInfo(piece.toObject().value("file").toString()).fileName();
    }
    QCOMPARE(QDir(out).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name), listed);

    const QString joined = work.filePath("joined.png");
    const Measured join = RunMeasured(Program("kestrova-join"), {"-o", joined, path});
    QCOMPARE(join.exit_code, 1);
    // A picture refused from its header is refused by the join in the same words; one that
    // opens, its damage lying in its pixels or at its end, may be refused sooner, for the record
    // a piece carries and it lacks.
    if (listed.isEmpty()) {
      QVERIFY2(join.err.contains(expected) ||
                   join.err.contains("does not record which picture it came from"),
               qPrintable(join.err));
    }
    QVERIFY(!QFileInfo::exists(joined));

    // The preview's tool tip gives the same words. A picture too large to be read whole for a
    // small copy is only measured there (upright), and then only when the converter refuses it
    // for its memory too (naming a turned picture's sides as stored), or holds it in a file past
    // the budget and finds it cut short.
    const kestrova::PictureThumbnail preview = kestrova::MakeThumbnail(path);
    if (preview.failure.isEmpty()) {
      QVERIFY(preview.image.isNull());
      const QSize size = preview.picture_size;
      const QString over_budget =
          QString::fromStdString(kestrova::Describe(kestrova::FailOverMemoryBudget(
              std::uint64_t(size.width()), std::uint64_t(size.height()))));
      const QString over_budget_stored =
          QString::fromStdString(kestrova::Describe(kestrova::FailOverMemoryBudget(
              std::uint64_t(size.height()), std::uint64_t(size.width()))));
      const QString cut_short = QString::fromStdString(
          kestrova::Describe(kestrova::Fail(kestrova::FailureKind::kCutShort)));
      QVERIFY2(expected == over_budget || expected == over_budget_stored || expected == cut_short,
               qPrintable(expected));
    } else {
      QCOMPARE(preview.failure, expected);
    }
  }

  // Small files that declare pictures which cost far more than they show, through the grid and
  // the pyramids, inside a 1 GiB address space with files limited to 1 GiB: each is made
  // within those, or refused in plain words before the work.
  void bombsStayWithinTheBudgets_data() {
    QTest::addColumn<QString>("picture");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("refusal");  // empty: made whole
    const QString turned_tiff = "bad/bomb-turned-1432-strips-65500x22900.tif";
    const QString over_budget =
        QString::fromStdString(kestrova::Describe(kestrova::FailOverMemoryBudget(65500, 22900)));
    QTest::newRow("turned TIFF, grid") << turned_tiff << QStringList{"-g", "2x2"} << over_budget;
    QTest::newRow("turned TIFF, xyz pyramid")
        << turned_tiff << QStringList{"--pyramid", "xyz"} << over_budget;
    QTest::newRow("flat wide PNG, WebP tiles of 8192")
        << "flat 65500x8192"
        << QStringList{"--pyramid", "deepzoom", "--format", "webp", "-t", "8192"}
        << "WebP tiles of 8194 x 8194 pixels would take";
    QTest::newRow("flat wide PNG, WebP tiles of 8192, the plan only")
        << "flat 65500x8192"
        << QStringList{"--pyramid", "deepzoom", "--format", "webp", "-t", "8192", "--dry-run"}
        << "WebP tiles of 8194 x 8194 pixels would take";
    QTest::newRow("flat wide PNG, grid")
        << "flat 65500x8192" << QStringList{"-g", "1x8"} << QString();
    QTest::newRow("one row, xyz tiles of 8192")
        << "line 65500x1" << QStringList{"--pyramid", "xyz", "-t", "8192"} << QString();
    QTest::newRow("one row, xyz PNG tiles of 8192")
        << "line 65500x1" << QStringList{"--pyramid", "xyz", "-t", "8192", "--format", "png"}
        << QString();
  }
  void bombsStayWithinTheBudgets() {
    QFETCH(QString, picture);
    QFETCH(QStringList, arguments);
    QFETCH(QString, refusal);
    QTemporaryDir work;
    if (picture.startsWith("flat")) {
      picture =
          WriteFlatPng(work.filePath("flat.png"), 65500, 8192, kestrova::PngColourType::kGrey);
    } else if (picture.startsWith("line")) {
      picture = WriteFlatPng(work.filePath("line.png"), 65500, 1, kestrova::PngColourType::kRgba);
    } else {
      picture = qEnvironmentVariable("KESTROVA_TEST_DATA") + "/" + picture;
    }
    QVERIFY(!picture.isEmpty());
    const QString out = work.filePath("out");
    const kestrova::testing::FileSizeLimit limit(rlim_t{1} << 30);
    QVERIFY(limit.ok());
    const Measured split =
        RunMeasured(Program("kestrova-split"),
                    QStringList{"-q", "--json", "-o", out} + arguments + QStringList{picture});
    const QJsonObject report = QJsonDocument::fromJson(split.out.split('\n').first()).object();
    if (refusal.isEmpty()) {
      QCOMPARE(split.exit_code, 0);
      QCOMPARE(report.value("status").toString(), QString("ok"));
      return;
    }
    QCOMPARE(split.exit_code, 1);
    QVERIFY2(report.value("reason").toString().startsWith(refusal), split.out.constData());
    QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
  }
};

KESTROVA_TEST_MAIN(HostilePicturesTest)
#include "test_hostile_pictures.moc"
