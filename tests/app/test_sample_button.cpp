/*
 * Checks how the program records its sample pictures at start-up and what the sample button
 * (PushButton6) does. Form1Fixture starts a window over a sandbox program folder and keeps its
 * settings and scripted dialogs. Start runs the recording each time it is called. The recorded
 * "Snapshot" value is read back through UnscrambleText with the same key the tests give. The
 * button adds the recorded files to the list and asks kQuestion each time; the folder opened on
 * Yes is found from the current program folder.
 */
#include "file_list_view.h"
#include "form1_fixture.h"
#include "sample_files.h"
#include "test_main.h"

#include <QDir>
#include <QPushButton>

using namespace kestrova;
using kestrova::testing::Form1Fixture;

namespace {

// The exact question the scripted dialogs must record at each click.
const QString kQuestion =
    "Would you like this software to open the folder where these sample files are stored (so "
    "that you can view them before working with them)?";

}  // namespace

class SampleButtonTest : public QObject {
  Q_OBJECT

 private slots:
  void firstStartRecordsTheSamples() {
    Form1Fixture fixture;
    fixture.sandbox().Add({"program/Samples/one.png", "program/Samples/two.png"});
    fixture.Start();
    const QString clear = UnscrambleText(fixture.settings().Read("Snapshot"), "quarlent");
    // Recorded paths are joined by '|', so two samples give two parts.
    QCOMPARE(clear.split(u'|').size(), 2);
    QVERIFY(clear.contains(fixture.program_folder() + "/Samples/one.png"));
  }

  void emptySampleFolderIsRecordedAgainAtTheNextStart() {
    Form1Fixture fixture;
    fixture.sandbox().Add({"program/Samples/"});
    fixture.Start();
    QVERIFY(fixture.settings().Contains("Snapshot"));
    // An empty folder records an empty value: the key exists, so the "absent" fallback is not
    // used.
    QCOMPARE(fixture.settings().Read("Snapshot", "absent"), QString());
    fixture.sandbox().Add({"program/Samples/late.png"});
    fixture.Start();
    // Because the recorded value was empty, the next start records the folder again and now finds
    // late.png.
    QVERIFY(UnscrambleText(fixture.settings().Read("Snapshot"), "quarlent").endsWith("late.png"));
  }

  void recordedSnapshotIsNeverRewritten() {
    Form1Fixture fixture;
    fixture.sandbox().Add({"program/Samples/one.png"});
    fixture.Start();
    const QString first = fixture.settings().Read("Snapshot");
    fixture.sandbox().Add({"program/Samples/two.png"});
    fixture.Start();
    // Once a snapshot is recorded, a later start leaves it unchanged even though the folder has
    // gained a file.
    QCOMPARE(fixture.settings().Read("Snapshot"), first);
  }

  void secondClickAddsNothingButStillAsks() {
    Form1Fixture fixture;
    fixture.sandbox().Add({"program/Samples/one.png", "program/Samples/two.png"});
    Form1& window = fixture.Start();
    QPushButton* button = fixture.Control<QPushButton>("PushButton6");
    button->click();
    QCOMPARE(window.file_list().RowCount(), 2);
    button->click();
    QCOMPARE(window.file_list().RowCount(), 2);
    // The second click adds no row, yet asks again. No answer is queued in this test, so no folder
    // is opened.
    QCOMPARE(fixture.dialogs().Questions(), QStringList({kQuestion, kQuestion}));
    QCOMPARE(fixture.dialogs().Texts(testing::ScriptedDialogs::Shown::Kind::kOpenFolder),
             QStringList());
  }

  void yesOpensTheCurrentSampleFolderEvenAfterAMove() {
    Form1Fixture fixture;
    fixture.sandbox().Add({"program/Samples/one.png"});
    fixture.Start();
    // The program folder moves: the recorded paths no longer exist.
    QVERIFY(QDir().rename(fixture.program_folder(), fixture.sandbox().Path("moved")));
    Form1Environment environment = fixture.MakeEnvironment();
    environment.program_folder = fixture.sandbox().Path("moved");
    Form1& window = fixture.Start(std::move(environment));
    fixture.dialogs().QueueAnswer(Dialogs::Answer::kYes);
    fixture.Control<QPushButton>("PushButton6")->click();
    // The recorded paths are gone after the move, so no row is added. The folder opened is the
    // Samples folder under the new program folder.
    QCOMPARE(window.file_list().RowCount(), 0);
    QCOMPARE(fixture.dialogs().Texts(testing::ScriptedDialogs::Shown::Kind::kOpenFolder),
             QStringList(fixture.sandbox().Path("moved") + "/Samples/"));
  }
};

KESTROVA_TEST_MAIN(SampleButtonTest)
#include "test_sample_button.moc"
