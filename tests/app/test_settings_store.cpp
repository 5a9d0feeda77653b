/*
 * Checks SettingsStore, which keeps string values in an INI file under a [Kestrova] section. Each
 * Write reaches the file and each Read sees what any other store on the same file wrote. A stored
 * empty string stays different from a missing key. A write that cannot reach the file raises
 * RaisedError.
 */
#include "raised_error.h"
#include "settings_store.h"
#include "test_main.h"

#include <QFile>
#include <QTemporaryDir>

using namespace kestrova;

class SettingsStoreTest : public QObject {
  Q_OBJECT

 private slots:
  void absentAndEmptyStayDifferent() {
    QTemporaryDir dir;
    SettingsStore store(dir.filePath("Marrowby.ini"));
    QVERIFY(!store.Contains("LastFolder"));
    QCOMPARE(store.Read("LastFolder", "fallback"), QStringLiteral("fallback"));

    store.Write("LastFolder", "");
    QVERIFY(store.Contains("LastFolder"));
    // A stored empty string is returned as it is, not replaced by the fallback.
    QCOMPARE(store.Read("LastFolder", "fallback"), QString(""));
  }

  void everyReadSeesAnotherWriter() {
    QTemporaryDir dir;
    SettingsStore first(dir.filePath("Marrowby.ini"));
    SettingsStore second(dir.filePath("Marrowby.ini"));
    first.Write("Text3", "/one/");
    // Two stores on one file share no cached copy: each read sees the other's last write.
    QCOMPARE(second.Read("Text3"), QStringLiteral("/one/"));
    second.Write("Text3", "/two/");
    QCOMPARE(first.Read("Text3"), QStringLiteral("/two/"));
  }

  void valuesLiveInTheKestrovaSection() {
    QTemporaryDir dir;
    SettingsStore store(dir.filePath("Marrowby.ini"));
    store.Write("Extension", "png");
    QFile file(dir.filePath("Marrowby.ini"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY2(text.contains("[Kestrova]") && text.contains("Extension=png"), text.constData());
  }

  void scrambledTextRoundTripsThroughTheStore() {
    QTemporaryDir dir;
    QString every_code;
    // Codes 1 to 255 must survive a close and reopen of the file unchanged.
    for (int code = 1; code <= 255; ++code) {
      every_code.append(QChar(code));
    }
    {
      SettingsStore store(dir.filePath("Marrowby.ini"));
      store.Write("Snapshot", every_code);
    }
    SettingsStore reopened(dir.filePath("Marrowby.ini"));
    QCOMPARE(reopened.Read("Snapshot"), every_code);
  }

  void userStoreIsMarrowbyIni() {
    SettingsStore store;
    // Built without a path, the store uses a Marrowby.ini file inside a Marrowby folder.
    QVERIFY2(store.file_name().endsWith("/Marrowby/Marrowby.ini"), qPrintable(store.file_name()));
  }

  void unwritableStoreRaises() {
    // A store whose file is a folder cannot be written, even by root.
    QTemporaryDir dir;
    // A folder where the file should be makes every write fail, which Write reports by throwing
    // RaisedError.
    QVERIFY(QDir(dir.path()).mkpath("Marrowby.ini"));
    SettingsStore store(dir.filePath("Marrowby.ini"));
    bool raised = false;
    try {
      store.Write("Text3", "/x/");
    } catch (const RaisedError&) {
      raised = true;
    }
    QVERIFY(raised);
  }
};

KESTROVA_TEST_MAIN(SettingsStoreTest)
#include "test_settings_store.moc"
