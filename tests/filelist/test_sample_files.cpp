/*
 * Checks that ScrambleText and UnscrambleText with a key round-trip any text, including accented
 * and Chinese text and text longer than the key, and that scrambling raises an error past a size
 * limit. It then checks how a program folder's Samples files become one bar-joined list, plain or
 * scrambled, and how a scrambled snapshot becomes the files still to load. The scrambled form has
 * one character per UTF-8 byte of the clear text. Each of those characters has a code from 1 to
 * 255, and a code that would reach 256 wraps round to 1.
 */
#include "raised_error.h"
#include "sample_files.h"
#include "sandbox_dir.h"
#include "test_main.h"

using namespace kestrova;
using kestrova::testing::SandboxDir;

class SampleFilesTest : public QObject {
  Q_OBJECT

 private slots:
  void scrambleRoundTrips_data() {
    QTest::addColumn<QString>("clear");
    QTest::newRow("empty") << "";
    QTest::newRow("ascii path") << "/opt/kestrova/Samples/chart.png|/opt/kestrova/Samples/a.png";
    QTest::newRow("accented") << "/home/zoë/Échantillons/façade.png";
    QTest::newRow("chinese") << "/home/用户/样本/图片.png";
    QTest::newRow("longer than the key") << QString(100, u'~');
  }
  void scrambleRoundTrips() {
    QFETCH(QString, clear);
    const QString scrambled = ScrambleText(clear, "quarlent");
    // Length is checked against the UTF-8 bytes, not the characters: "ë" is one QChar but two
    // bytes, so it scrambles to two characters.
    QCOMPARE(scrambled.size(), clear.toUtf8().size());
    for (const QChar c : scrambled) {
      // No scrambled character may have code 0, so the range starts at 1.
      QVERIFY(c.unicode() >= 1 && c.unicode() <= 255);
    }
    QCOMPARE(UnscrambleText(scrambled, "quarlent"), clear);
  }

  void scrambleWrapsAtTheCodeBoundary() {
    // "q" is 113: 142 + 113 = 255 stays 255, 143 + 113 = 256 wraps to 1.
    const QString clear = QString::fromUtf8("\xc2\x8e");  // U+008E: UTF-8 bytes 194, 142
    const QString scrambled = ScrambleText(clear, "q");
    QCOMPARE(scrambled[1].unicode(), ushort(255));
    QCOMPARE(ScrambleText(QString::fromUtf8("\xc2\x8f"), "q")[1].unicode(), ushort(1));
    QCOMPARE(UnscrambleText(scrambled, "q"), clear);
  }

  void scramblingTooLongATextOverflows() {
    bool raised = false;
    try {
      // A clear text of 32768 characters must throw; any other RaisedError code leaves raised
      // false.
      ScrambleText(QString(32768, u'a'), "quarlent");
    } catch (const RaisedError& failure) {
      raised = failure.code() == 6;
    }
    QVERIFY(raised);
  }

  void twoSamplesAreJoinedByOneBar() {
    SandboxDir program({"Samples/a.png", "Samples/notes.txt"});
    const QStringList recorded = SampleList(program.path()).split(u'|');
    QCOMPARE(recorded.size(), 2);
    QVERIFY(recorded.contains(program.Path("Samples/a.png")));
    QVERIFY(recorded.contains(program.Path("Samples/notes.txt")));
    // The scrambled list must unscramble with the same key back to the plain list.
    QCOMPARE(UnscrambleText(ScrambledSampleList(program.path()), "quarlent"),
             SampleList(program.path()));
  }

  void emptyOrMissingSampleFolderRecordsNothing() {
    // The first sandbox has a Samples folder with no files in it, and the second has none at all.
    SandboxDir program({"Samples/"});
    QCOMPARE(ScrambledSampleList(program.path()), QString());
    SandboxDir no_samples;
    QCOMPARE(ScrambledSampleList(no_samples.path()), QString());
  }

  void loadingSkipsListedAndVanishedSamples() {
    SandboxDir program({"Samples/a.png", "Samples/b.png"});
    const QString a = program.Path("Samples/a.png");
    const QString b = program.Path("Samples/b.png");
    const QString gone = program.Path("Samples/gone.png");
    const QString snapshot = ScrambleText(a + "|" + gone + "|" + b, "quarlent");

    // gone.png is never created, so it is dropped while the snapshot's order, a then b, is kept.
    QCOMPARE(SamplesToLoad(snapshot, {}), QStringList({a, b}));
    QCOMPARE(SamplesToLoad(snapshot, {a}), QStringList({b}));
    // The same file spelled differently is a different row.
    QCOMPARE(SamplesToLoad(snapshot, {program.path() + "//Samples/a.png"}), QStringList({a, b}));
    // No snapshot and an empty snapshot both give no files to load.
    QCOMPARE(SamplesToLoad(std::nullopt, {}), QStringList());
    QCOMPARE(SamplesToLoad(QString(), {}), QStringList());
  }
};

KESTROVA_TEST_MAIN(SampleFilesTest)
#include "test_sample_files.moc"
