/*
 * Tests that RunFolder::Create clears away folders left by runs that are no longer alive, and
 * keeps a living run's folder, a link named like a run folder, and folders that are not run
 * folders. The first test holds two RunFolder results in one process. The second forks a child
 * that makes its folder and then waits forever, kills it with SIGKILL, and checks what the next
 * Create removes. Every check compares sorted lists of subfolder names.
 */
#include "run_folder.h"
#include "sandbox_dir.h"
#include "test_main.h"

#include <QDir>
#include <QFile>

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using kestrova::RunFolder;
using kestrova::RunFolderResult;
using kestrova::testing::FilesBelow;
using kestrova::testing::SandboxDir;

namespace {

// Returns only the names of subfolders, sorted by name, so they compare directly with a sorted
// expected list; files lying in `folder` itself are not listed.
QStringList Folders(const QString& folder) {
  return QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

class TestRunFolder : public QObject {
  Q_OBJECT

 private slots:
  void abandonedFoldersAreReclaimed();
  void aKilledRunsFolderIsReclaimed();
};

// What killed or crashed runs left goes at the next run; the folder of a living run, and
// anything that is not a run folder, stays.
void TestRunFolder::abandonedFoldersAreReclaimed() {
  SandboxDir temporary({"kestrova-run-aaaaaa/temp.png", "kestrova-run-aaaaaa/.temp.jpg.123456",
                        "kestrova-run-bbbbbb/", "other/temp.png", "elsewhere/keep.png"});
  // The link's name looks like a run folder but it points at "elsewhere"; the expected lists keep
  // both the link and elsewhere/keep.png after every Create.
  QVERIFY(QFile::link(temporary.Path("elsewhere"), temporary.Path("kestrova-run-linked")));
  RunFolderResult living = RunFolder::Create(temporary.path());
  QVERIFY(living.folder);
  QFile copy(living.folder->CopyPath());
  QVERIFY(copy.open(QIODevice::WriteOnly));
  copy.close();
  const QString living_name = QFileInfo(living.folder->path()).fileName();

  // This second Create is where the leftovers go: afterwards aaaaaa and bbbbbb are gone, while the
  // living run's folder and its file remain.
  RunFolderResult next = RunFolder::Create(temporary.path());
  QVERIFY(next.folder);
  const QString next_name = QFileInfo(next.folder->path()).fileName();
  // The generated run names can fall anywhere in the order, so the list is sorted to match
  // Folders.
  QStringList expected{"elsewhere", "kestrova-run-linked", living_name, next_name, "other"};
  expected.sort();
  QCOMPARE(Folders(temporary.path()), expected);
  QVERIFY(QFile::exists(living.folder->CopyPath()));
  QVERIFY(QFile::exists(temporary.Path("elsewhere/keep.png")));

  // Releasing both results removes both run folders, leaving only the three entries that are not
  // run folders.
  living.folder.reset();
  next.folder.reset();
  QCOMPARE(Folders(temporary.path()), QStringList({"elsewhere", "kestrova-run-linked", "other"}));
}

// A run killed with SIGKILL cannot remove its folder; its lock goes with the process, so the next
// run takes the folder away.
void TestRunFolder::aKilledRunsFolderIsReclaimed() {
  SandboxDir temporary;
  int ready[2];
  // The pipe makes the parent wait until the child has made its folder and file; without it the
  // parent could list the folder before anything exists.
  QCOMPARE(::pipe(ready), 0);
  const pid_t run = ::fork();
  QVERIFY(run >= 0);
  if (run == 0) {
    RunFolderResult made = RunFolder::Create(temporary.path());
    QFile copy(made.folder ? made.folder->CopyPath() : QString());
    const char ok = made.folder && copy.open(QIODevice::WriteOnly) ? 'y' : 'n';
    copy.close();
    (void)!::write(ready[1], &ok, 1);
    // The child stays alive, holding its folder, until the parent kills it.
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  char ok = 0;
  QCOMPARE(::read(ready[0], &ok, 1), ssize_t(1));
  ::close(ready[0]);
  QCOMPARE(ok, 'y');
  const QStringList left = Folders(temporary.path());
  QCOMPARE(left.size(), 1);

  // While the run lives, its folder is kept.
  RunFolderResult beside = RunFolder::Create(temporary.path());
  QVERIFY(beside.folder);
  // A Create made beside a living run leaves that run's file in place.
  QVERIFY(QFile::exists(temporary.Path(left[0] + "/temp.png")));
  beside.folder.reset();

  QCOMPARE(::kill(run, SIGKILL), 0);
  // Reaping the child makes sure it is fully gone before the next Create looks at its folder.
  QCOMPARE(::waitpid(run, nullptr, 0), run);
  RunFolderResult after = RunFolder::Create(temporary.path());
  QVERIFY(after.folder);
  QCOMPARE(Folders(temporary.path()), QStringList{QFileInfo(after.folder->path()).fileName()});
}

KESTROVA_TEST_MAIN(TestRunFolder)
#include "test_run_folder.moc"
