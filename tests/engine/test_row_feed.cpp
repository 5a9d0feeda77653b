/*
 * Checks that a RowFeed hands out a picture's rows in chunks, in order, whether read on the
 * caller's thread or ahead, and that it reports a reader's failure. It also checks that a
 * RowCursor copies any span of rows across chunk boundaries, and that a WorkPool runs every task
 * with or without threads. CountingReader writes row y's own number into every byte of that row,
 * so one byte of any row tells which row it is. Each test takes chunks with Next and returns each
 * one with GiveBack.
 */
#include "row_feed.h"
#include "work_pool.h"

#include <QtTest>

#include <atomic>
#include <vector>

using namespace kestrova;

namespace {

// A grey picture whose row y holds the byte y % 256 everywhere; it fails at `fail_at` rows, or
// at its end when `fail_at_end`.
class CountingReader : public PictureReader {
 public:
  // A fail_at of -1 never equals a row index, because next_ counts up from 0. So by default the
  // reader never fails mid-picture.
  CountingReader(int width, int height, int fail_at = -1, bool fail_at_end = false)
      : fail_at_(fail_at), fail_at_end_(fail_at_end) {
    info_.width = width;
    info_.height = height;
    info_.layout = PixelLayout{PngColourType::kGrey, 8};
  }

  // Rows are filled stride bytes apart, and numbering carries on from next_ across calls. On
  // reaching fail_at_ the method returns the failure, leaving the earlier rows written. For
  // example, with fail_at 37 and a call for 16 rows from row 32, rows 32 to 36 are written and
  // then the call fails.
  bool ReadRows(std::uint8_t* rows, std::ptrdiff_t stride, int count) override {
    for (int i = 0; i < count; ++i, ++next_) {
      if (next_ == fail_at_) {
        return Failed(Fail(FailureKind::kCutShort));
      }
      // The value wraps at 256, so row 300 is written as 44.
      std::memset(rows + i * stride, next_ % 256, static_cast<std::size_t>(info_.width));
    }
    return true;
  }
  // With fail_at_end set, every row reads cleanly and only the end check fails.
  bool Finish() override { return fail_at_end_ ? Failed(Fail(FailureKind::kCutShort)) : true; }

 private:
  int next_ = 0;
  const int fail_at_;
  const bool fail_at_end_;
};

}  // namespace

class TestRowFeed : public QObject {
  Q_OBJECT

 private slots:
  // A fail_at of -1 means no damage mid-picture. The last row checks that a failure at Finish is
  // still reported after every row has been given.
  void GivesEveryRowInOrder_data() {
    QTest::addColumn<bool>("ahead");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("fail_at");
    QTest::addColumn<bool>("fail_at_end");
    QTest::newRow("on the caller's thread") << false << 50 << -1 << false;
    QTest::newRow("read ahead") << true << 50 << -1 << false;
    QTest::newRow("one row") << true << 1 << -1 << false;
    QTest::newRow("damaged at row 37, read ahead") << true << 50 << 37 << false;
    QTest::newRow("damaged at row 37") << false << 50 << 37 << false;
    QTest::newRow("damaged after the rows") << true << 50 << -1 << true;
  }
  // Chunks come in order, each row whole, until the picture ends or is damaged; the failure says
  // which.
  void GivesEveryRowInOrder() {
    QFETCH(bool, ahead);
    QFETCH(int, height);
    QFETCH(int, fail_at);
    QFETCH(bool, fail_at_end);
    CountingReader reader(5, height, fail_at, fail_at_end);
    RowFeed feed(reader, ahead);
    RowFeed::Chunk chunk;
    int next = 0;
    while (feed.Next(chunk)) {
      QCOMPARE(chunk.first_row, next);
      for (int i = 0; i < chunk.count; ++i) {
        // Byte 4 is the last of each 5-byte row, so a row that is cut short or shifted shows a
        // wrong value there.
        QCOMPARE(int(chunk.rows[i * chunk.stride + 4]), (next + i) % 256);
      }
      next += chunk.count;
      feed.GiveBack(chunk);
    }
    const bool damaged = fail_at >= 0 || fail_at_end;
    // failure() is empty exactly when the reader was never made to fail.
    QCOMPARE(feed.failure().empty(), !damaged);
    // The feed may stop before the damaged row but never passes it. Only an undamaged picture must
    // deliver every row.
    QVERIFY(next <= (fail_at >= 0 ? fail_at : height));
    if (!damaged) {
      QCOMPARE(next, height);
    }
  }

  // Several chunks may be held at once, and given back in any order.
  void ChunksHeldTogether() {
    CountingReader reader(3, 200);
    RowFeed feed(reader, true);
    // As many chunks as the feed reports are taken at once, and none is given back yet.
    std::vector<RowFeed::Chunk> held(static_cast<std::size_t>(feed.chunks()));
    for (RowFeed::Chunk& chunk : held) {
      QVERIFY(feed.Next(chunk));
    }
    // Chunks of kRows rows follow one another, so with 4 chunks held the last starts at 3 × kRows.
    QCOMPARE(held.back().first_row, RowFeed::kRows * (feed.chunks() - 1));
    // Chunks are given back out of order, second before first.
    feed.GiveBack(held[1]);
    feed.GiveBack(held[0]);
    RowFeed::Chunk chunk;
    QVERIFY(feed.Next(chunk));
    // The next chunk carries on right after all the held ones.
    QCOMPARE(chunk.first_row, RowFeed::kRows * feed.chunks());
  }

  // A cursor passes over the rows not asked for and keeps those past a chunk's end for the next
  // ask.
  void CursorCopiesTheRowsAsked() {
    CountingReader reader(2, 100);
    RowFeed feed(reader, true);
    RowCursor cursor(feed);
    std::vector<std::uint8_t> rows(2 * 30);
    // Rows 10 to 39 are copied 2 bytes apart. The first and last bytes show that row 10 and row 39
    // landed at the two ends.
    QVERIFY(cursor.CopyRows(10, 30, rows.data(), 2));
    QCOMPARE(int(rows[0]), 10);
    QCOMPARE(int(rows[2 * 29 + 1]), 39);
    // This ask starts right after the last one. Only 3 rows are taken, so rows 43 to 89 are passed
    // over by the following ask.
    QVERIFY(cursor.CopyRows(40, 3, rows.data(), 2));
    QCOMPARE(int(rows[0]), 40);
    QVERIFY(cursor.CopyRows(90, 10, rows.data(), 2));
    QCOMPARE(int(rows[2 * 9]), 99);
    // The reader never fails, so ReadToEnd gives an empty string.
    QCOMPARE(cursor.ReadToEnd(), std::string());
  }

  void PoolRunsEveryTask_data() {
    QTest::addColumn<int>("threads");
    QTest::newRow("none: on the caller's thread") << 0;
    QTest::newRow("three") << 3;
  }
  void PoolRunsEveryTask() {
    QFETCH(int, threads);
    std::atomic<int> sum{0};
    {
      // The pool lives in its own block, so it is destroyed before sum is read. The 5050 check
      // relies on every submitted task having run by then.
      WorkPool pool(threads);
      for (int i = 1; i <= 100; ++i) {
        pool.Submit([&sum, i] { sum += i; });
      }
      std::vector<int> seen(57, 0);
      bool meanwhile = false;
      // Each of the 57 indices must be visited exactly once, and the last function must also run.
      RunSpread(
          pool, seen.size(), [&](std::size_t j) { ++seen[j]; }, [&] { meanwhile = true; });
      QVERIFY(meanwhile);
      QCOMPARE(std::count(seen.begin(), seen.end(), 1), qsizetype(seen.size()));
    }
    // 1 + 2 + … + 100 = 5050.
    QCOMPARE(sum.load(), 5050);
  }
};

QTEST_GUILESS_MAIN(TestRowFeed)
#include "test_row_feed.moc"
