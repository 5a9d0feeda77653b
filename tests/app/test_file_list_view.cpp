/*
 * Checks FileListView, the tree widget that holds file paths. Covered are appending and reading
 * rows, removal by Delete or a double click, drag-reordering by pressing on a row and moving over
 * others, auto-scroll during a drag, the drag pointer, and which drops it accepts. ShownList puts
 * a sized list on screen and injects the busy test and the pointer's screen Y through set_is_busy
 * and set_cursor_screen_y. That lets tests steer both without a real pointer. Row numbers in the
 * helpers and in RowText start at 1, while topLevelItem takes 0-based indexes.
 */
#include "file_list_view.h"
#include "test_main.h"

#include <QMimeData>
#include <QScrollBar>

using namespace kestrova;

namespace {

// Builds paths "/pics/1.png" up to "/pics/count.png". A count of 0 gives an empty list.
QStringList Rows(int count) {
  QStringList rows;
  for (int i = 1; i <= count; ++i) {
    rows << QStringLiteral("/pics/%1.png").arg(i);
  }
  return rows;
}

// A list on screen, big enough to show a few rows, with a settable busy state.
struct ShownList {
  explicit ShownList(int rows) {
    list.resize(400, 200);
    list.setHeaderLabels({"PNG Files"});
    list.AppendRows(Rows(rows));
    // The callbacks read busy and screen_y each time they are asked, so a test can change either
    // after construction.
    list.set_is_busy([this] { return busy; });
    list.set_cursor_screen_y([this] { return screen_y; });
    list.show();
  }
  QPoint RowCentre(int row) const {
    // Row numbers start at 1, so row 1 is top-level item 0.
    return list.visualItemRect(list.topLevelItem(row - 1)).center();
  }
  void Select(int row) { list.setCurrentItem(list.topLevelItem(row - 1)); }

  FileListView list;
  bool busy = false;
  // By default, 330 lies inside the 305 to 364 band where a drag does not scroll, as the scroll
  // test's rows show.
  int screen_y = 330;
};

}  // namespace

class FileListViewTest : public QObject {
  Q_OBJECT

 private slots:
  void rowsKeepTheirTextsAndOrder() {
    FileListView list;
    // Duplicate texts are kept as separate rows. RowText(2) is the second row.
    list.AppendRows({"/b.png", "/a.png", "/b.png"});
    QCOMPARE(list.RowTexts(), QStringList({"/b.png", "/a.png", "/b.png"}));
    QCOMPARE(list.RowCount(), 3);
    QCOMPARE(list.RowText(2), QStringLiteral("/a.png"));
  }

  void deleteKeyRemovesTheSelectedRow_data() {
    QTest::addColumn<int>("rows");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<int>("left");
    QTest::newRow("plain") << 3 << false << Qt::KeyboardModifiers() << 2;
    QTest::newRow("with shift") << 3 << false << Qt::KeyboardModifiers(Qt::ShiftModifier) << 2;
    // While the list reports busy, Delete removes nothing.
    QTest::newRow("while busy") << 3 << true << Qt::KeyboardModifiers() << 3;
    // With no rows and nothing selected, Delete leaves the list empty without failing.
    QTest::newRow("empty list") << 0 << false << Qt::KeyboardModifiers() << 0;
  }
  void deleteKeyRemovesTheSelectedRow() {
    QFETCH(int, rows);
    QFETCH(bool, busy);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(int, left);
    ShownList shown(rows);
    if (rows > 0) {
      shown.Select(2);
    }
    shown.busy = busy;
    QTest::keyClick(&shown.list, Qt::Key_Delete, modifiers);
    QCOMPARE(shown.list.RowCount(), left);
    // When one row goes, it must be the selected row 2, leaving rows 1 and 3.
    if (left == 2) {
      QCOMPARE(shown.list.RowTexts(), QStringList({"/pics/1.png", "/pics/3.png"}));
    }
  }

  void otherKeysRemoveNothing() {
    ShownList shown(3);
    shown.Select(1);
    QTest::keyClick(&shown.list, Qt::Key_Backspace);
    QCOMPARE(shown.list.RowCount(), 3);
  }

  void doubleClickBelowTheRowsRemovesTheSelectedRow() {
    ShownList shown(2);
    shown.Select(1);
    // A point 5 pixels above the viewport's bottom edge lies below both rows and hits no item. A
    // double click there still removes the selected row 1.
    const QPoint below(20, shown.list.viewport()->height() - 5);
    QVERIFY(shown.list.itemAt(below) == nullptr);
    QTest::mouseDClick(shown.list.viewport(), Qt::LeftButton, {}, below);
    QCOMPARE(shown.list.RowTexts(), QStringList({"/pics/2.png"}));
  }

  void doubleClickWhileBusyRemovesNothing() {
    ShownList shown(2);
    shown.Select(1);
    shown.busy = true;
    // The busy state blocks double-click removal even when the click lands on a row.
    QTest::mouseDClick(shown.list.viewport(), Qt::LeftButton, {}, shown.RowCentre(1));
    QCOMPARE(shown.list.RowCount(), 2);
  }

  void fastDragSwapsOnlyTheTwoRows() {
    ShownList shown(5);
    QTest::mousePress(shown.list.viewport(), Qt::LeftButton, {}, shown.RowCentre(2));
    QVERIFY(shown.list.is_dragging());
    // A single move from row 2 straight to row 5 swaps just those two paths, leaving rows 3 and 4
    // in place. The current item follows the moved path to index 4.
    QTest::mouseMove(shown.list.viewport(), shown.RowCentre(5));
    QCOMPARE(shown.list.RowTexts(), QStringList({"/pics/1.png", "/pics/5.png", "/pics/3.png",
                                                 "/pics/4.png", "/pics/2.png"}));
    QCOMPARE(shown.list.currentItem(), shown.list.topLevelItem(4));
    QTest::mouseRelease(shown.list.viewport(), Qt::LeftButton, {}, shown.RowCentre(5));
    QVERIFY(!shown.list.is_dragging());
  }

  void slowDragMovesThePathThroughTheList() {
    ShownList shown(4);
    QTest::mousePress(shown.list.viewport(), Qt::LeftButton, {}, shown.RowCentre(1));
    // Moving one row at a time swaps at each step. Path 1 walks to the last row and the others
    // shift up by one.
    for (int row = 2; row <= 4; ++row) {
      QTest::mouseMove(shown.list.viewport(), shown.RowCentre(row));
    }
    QTest::mouseRelease(shown.list.viewport(), Qt::LeftButton, {}, shown.RowCentre(4));
    QCOMPARE(shown.list.RowTexts(),
             QStringList({"/pics/2.png", "/pics/3.png", "/pics/4.png", "/pics/1.png"}));
  }

  void dragOverAnEqualTextDoesNotSwap() {
    FileListView list;
    list.AppendRows({"/same.png", "/other.png", "/same.png"});
    // These calls drive the handlers without mouse events. ItemClick picks the drag row, MouseDown
    // starts the drag, and MouseMove swaps with the row under the point.
    list.ListView1_ItemClick(list.topLevelItem(0));
    list.ListView1_MouseDown();
    list.resize(400, 200);
    list.show();
    // The hovered row's text equals the dragged row's, so nothing is swapped.
    list.ListView1_MouseMove(list.visualItemRect(list.topLevelItem(2)).center());
    QCOMPARE(list.RowTexts(), QStringList({"/same.png", "/other.png", "/same.png"}));
  }

  void removedDragRowMovesNothing() {
    ShownList shown(3);
    shown.list.ListView1_ItemClick(shown.list.topLevelItem(1));
    shown.Select(2);
    // The row picked by ItemClick is removed before MouseDown, so the later move has no dragged
    // row to swap.
    shown.list.RemoveSelectedRow();
    shown.list.ListView1_MouseDown();
    shown.list.ListView1_MouseMove(shown.RowCentre(1));
    QCOMPARE(shown.list.RowTexts(), QStringList({"/pics/1.png", "/pics/3.png"}));
  }

  void dragWithoutPressMovesNothing() {
    ShownList shown(3);
    shown.list.ListView1_ItemClick(shown.list.topLevelItem(0));
    // Without MouseDown there is no drag, so a move changes nothing.
    shown.list.ListView1_MouseMove(shown.RowCentre(3));
    QCOMPARE(shown.list.RowTexts(), Rows(3));
  }

  void dragScrollsOnlyOutsideTheMiddleBand_data() {
    QTest::addColumn<int>("screen_y");
    QTest::addColumn<int>("from_row");
    QTest::addColumn<int>("to_row");
    QTest::addColumn<int>("visible_row");  // 0: the list does not scroll
    // screen_y 304 or less scrolls up and 365 or more scrolls down. A drag from row 10 to row 9 at
    // 304 brings row 8 into view. On row 1 there is nothing above, so 304 does not scroll.
    QTest::newRow("304 scrolls up") << 304 << 10 << 9 << 8;
    QTest::newRow("305 stays") << 305 << 10 << 9 << 0;
    QTest::newRow("364 stays") << 364 << 25 << 26 << 0;
    QTest::newRow("365 scrolls down") << 365 << 25 << 26 << 27;
    QTest::newRow("304 on the first row stays") << 304 << 2 << 1 << 0;
  }
  void dragScrollsOnlyOutsideTheMiddleBand() {
    QFETCH(int, screen_y);
    QFETCH(int, from_row);
    QFETCH(int, to_row);
    QFETCH(int, visible_row);
    ShownList shown(40);
    // The hovered row sits at the edge the drag heads for, so its neighbour is out of sight.
    shown.list.scrollToItem(
        shown.list.topLevelItem(to_row - 1),
        to_row < from_row ? QAbstractItemView::PositionAtTop : QAbstractItemView::PositionAtBottom);
    const int before = shown.list.verticalScrollBar()->value();
    shown.screen_y = screen_y;
    shown.list.ListView1_ItemClick(shown.list.topLevelItem(from_row - 1));
    shown.list.ListView1_MouseDown();
    shown.list.ListView1_MouseMove(shown.RowCentre(to_row));
    // Whether or not the list scrolls, the move swaps, so the dragged path ends on to_row.
    QCOMPARE(shown.list.RowText(to_row), QStringLiteral("/pics/%1.png").arg(from_row));
    if (visible_row == 0) {
      QCOMPARE(shown.list.verticalScrollBar()->value(), before);
    } else {
      QVERIFY(shown.list.visualItemRect(shown.list.topLevelItem(visible_row - 1))
                  .intersects(shown.list.viewport()->rect()));
      QVERIFY(shown.list.verticalScrollBar()->value() != before);
    }
  }

  void dragPointerFollowsPressAndRelease() {
    ShownList shown(2);
    // The supplied pointer is held in own_pointer from the press until the release.
    shown.list.set_drag_pointer([] { return std::optional<QCursor>(Qt::SizeVerCursor); });
    QTest::mousePress(shown.list.viewport(), Qt::LeftButton, {}, shown.RowCentre(1));
    QVERIFY(shown.list.own_pointer().has_value());
    QTest::mouseRelease(shown.list.viewport(), Qt::LeftButton, {}, shown.RowCentre(1));
    QVERIFY(!shown.list.own_pointer().has_value());
  }

  void acceptsOnlyLocalFileLists() {
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile("/pics/a.png")});
    // AcceptsDrop is static and accepts only URL lists of local files. Plain text and web
    // addresses are refused.
    QVERIFY(FileListView::AcceptsDrop(&files));
    QMimeData text;
    text.setText("/pics/a.png");
    QVERIFY(!FileListView::AcceptsDrop(&text));
    QMimeData web;
    web.setUrls({QUrl("https://example.org/a.png")});
    QVERIFY(!FileListView::AcceptsDrop(&web));
  }
};

KESTROVA_TEST_MAIN(FileListViewTest)
#include "test_file_list_view.moc"
