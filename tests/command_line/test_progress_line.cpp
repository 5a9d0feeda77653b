#include "progress_line.h"
#include "test_main.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

using namespace kestrova;

namespace {

// What `write` puts on a terminal through a stream on it.
QByteArray ShownOnATerminal(const std::function<void(std::FILE*)>& write) {
  int controller = -1;
  int terminal = -1;
  if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0) {
    return "no terminal";
  }
  termios settings{};
  ::tcgetattr(terminal, &settings);
  ::cfmakeraw(&settings);
  ::tcsetattr(terminal, TCSANOW, &settings);
  std::FILE* stream = ::fdopen(terminal, "w");
  write(stream);
  std::fclose(stream);
  ::fcntl(controller, F_SETFL, O_NONBLOCK);
  QByteArray shown;
  char buffer[4096];
  for (ssize_t size; (size = ::read(controller, buffer, sizeof buffer)) > 0;) {
    shown.append(buffer, size);
  }
  ::close(controller);
  return shown;
}

}  // namespace

class TestProgressLine : public QObject {
  Q_OBJECT

 private slots:
  // On a terminal the line counts only work done, with the share of an item in the works, and
  // is cleared when the run ends, so the next words start on a clean line.
  void CountsWorkDoneAndEndsClean() {
    const QByteArray shown = ShownOnATerminal([](std::FILE* stream) {
      ProgressLine line(stream, true, 4, "pictures", "split");
      line.ItemPart(0, 0.5);  // the first update is drawn at once
      line.Finish();
      line.ItemDone(0, true);  // nothing after the end
    });
    QCOMPARE(shown, QByteArray("\r\033[K0 of 4 pictures split, 12%\r\033[K"));
  }

  void FailedItemsCountedApart() {
    const QByteArray shown = ShownOnATerminal([](std::FILE* stream) {
      ProgressLine line(stream, true, 2, "pictures", "split");
      line.ItemDone(1, false);
    });
    QCOMPARE(shown, QByteArray("\r\033[K0 of 2 pictures split, 1 failed, 50%\r\033[K"));
  }

  // -q draws nothing, and nor does a stream that is a file or a pipe.
  void NoLineWhenNotWantedOrNotATerminal() {
    QCOMPARE(ShownOnATerminal([](std::FILE* stream) {
               ProgressLine line(stream, false, 1, "pieces", "placed");
               line.ItemDone(0, true);
             }),
             QByteArray());
    std::FILE* file = std::tmpfile();
    QVERIFY(file != nullptr);
    {
      ProgressLine line(file, true, 1, "pieces", "placed");
      line.ItemDone(0, true);
    }
    QCOMPARE(std::ftell(file), 0L);
    std::fclose(file);
  }
};

KESTROVA_TEST_MAIN(TestProgressLine)
#include "test_progress_line.moc"
