/*
 * A flat, single-column list of path texts built on a tree widget, whose own mouse handling is
 * replaced by a reorder drag. A press on a row records it and starts the drag, each move over
 * another row swaps the two texts and follows the dragged text to its new row, and the release
 * ends the drag and clears the list's own pointer. RowText counts rows from 1, while Qt's
 * top-level indices start at 0. Outside drags are taken only when they carry at least one local
 * file, and a drop hands those paths on through filesDropped().
 */
#include "file_list_view.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>

namespace kestrova {

namespace {

// Screen rows above and below which a drag scrolls the list.
constexpr int kScrollUpBelowY = 305;
constexpr int kScrollDownAboveY = 364;

}  // namespace

FileListView::FileListView(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(1);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setSortingEnabled(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setDragEnabled(false);
  setAcceptDrops(true);
  setDragDropMode(QAbstractItemView::DropOnly);
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(QHeaderView::Interactive);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The default reads the pointer's real screen position; set_cursor_screen_y replaces it.
  cursor_screen_y_ = [] { return QCursor::pos().y(); };
}

void FileListView::AppendRow(const QString& text) {
  auto* item = new QTreeWidgetItem(QStringList(text));
  // Without ItemIsEditable or ItemIsDragEnabled, rows can neither be edited in place nor dragged
  // by Qt's own drag.
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  addTopLevelItem(item);
}

void FileListView::AppendRows(const QStringList& texts) {
  for (const QString& text : texts) {
    AppendRow(text);
  }
}

QString FileListView::RowText(int i) const {
  // Row i lives at index i - 1, so RowText(1) reads index 0. An index out of range gives a null
  // item, and the result is an empty string.
  const QTreeWidgetItem* item = topLevelItem(i - 1);
  return item != nullptr ? item->text(0) : QString();
}

QStringList FileListView::RowTexts() const {
  QStringList texts;
  for (int i = 0; i < topLevelItemCount(); ++i) {
    texts.append(topLevelItem(i)->text(0));
  }
  return texts;
}

void FileListView::RemoveSelectedRow() {
  if (IsBusy() || RowCount() == 0) {
    return;
  }
  const QList<QTreeWidgetItem*> selected = selectedItems();
  if (!selected.isEmpty()) {
    // takeTopLevelItem only unlinks the item from the tree, so it must also be deleted here.
    // SingleSelection leaves at most one selected item.
    delete takeTopLevelItem(indexOfTopLevelItem(selected.front()));
  }
}

void FileListView::ListView1_ItemClick(QTreeWidgetItem* item) {
  // With no loader set, the list has no pointer of its own. SetOwnPointer emits ownPointerChanged
  // either way.
  SetOwnPointer(load_drag_pointer_ ? load_drag_pointer_() : std::nullopt);
  const QModelIndex index = indexFromItem(item);
  // A persistent index becomes invalid when its row is removed mid-drag, which MouseMove checks.
  drag_item_ = QPersistentModelIndex(index);
}

void FileListView::ListView1_MouseDown() {
  is_dragging_ = true;
}

void FileListView::ListView1_MouseMove(const QPoint& position) {
  if (!is_dragging_) {
    return;
  }
  QTreeWidgetItem* hover_item = itemAt(position);
  // A dragged row that was removed meanwhile moves nothing.
  if (hover_item == nullptr || !drag_item_.isValid()) {
    return;
  }
  QTreeWidgetItem* drag_item = topLevelItem(drag_item_.row());
  // Moving over a row with the same text, including the dragged row itself, changes nothing.
  if (drag_item == nullptr || drag_item->text(0) == hover_item->text(0)) {
    return;
  }
  const QString dragged_text = drag_item->text(0);
  // The texts are swapped, not the items. With rows A, B, C, dragging A over B gives B, A, C, and
  // the drag now follows A at row 2.
  drag_item->setText(0, hover_item->text(0));
  hover_item->setText(0, dragged_text);
  setCurrentItem(hover_item);
  drag_item_ = QPersistentModelIndex(indexFromItem(hover_item));
  // The row passed on is counted from 1.
  ScrollDuringDrag(indexOfTopLevelItem(hover_item) + 1);
}

// hover_row counts from 1, so hover_row - 2 is the 0-based index of the row above and hover_row
// that of the row below. For hover row 3, scrolling up shows index 1 and scrolling down shows
// index 3, but only when there are more than 3 rows.
void FileListView::ScrollDuringDrag(int hover_row) {
  const int y = cursor_screen_y_();
  if (y < kScrollUpBelowY) {
    if (hover_row >= 2) {
      scrollToItem(topLevelItem(hover_row - 2));
    }
  } else if (y > kScrollDownAboveY && hover_row < RowCount()) {
    scrollToItem(topLevelItem(hover_row));
  }
}

void FileListView::ListView1_MouseUp() {
  is_dragging_ = false;
  // Ending the drag drops the drag pointer.
  SetOwnPointer(std::nullopt);
}

void FileListView::SetOwnPointer(std::optional<QCursor> pointer) {
  own_pointer_ = std::move(pointer);
  emit ownPointerChanged();
}

void FileListView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Delete) {
    RemoveSelectedRow();
    return;
  }
  QTreeWidget::keyPressEvent(event);
}

void FileListView::mouseDoubleClickEvent(QMouseEvent* event) {
  RemoveSelectedRow();
  event->accept();
}

void FileListView::mousePressEvent(QMouseEvent* event) {
  QTreeWidgetItem* item = itemAt(event->position().toPoint());
  // A press below the rows keeps the selection, so a double-click there removes the selected row.
  if (item != nullptr) {
    // Only a press on a row reaches the view, so only such a press changes the selection and
    // starts a recorded drag.
    QTreeWidget::mousePressEvent(event);
    ListView1_ItemClick(item);
  }
  ListView1_MouseDown();
  event->accept();
}

void FileListView::mouseMoveEvent(QMouseEvent* event) {
  // Our own drag replaces the view's drag-selection.
  ListView1_MouseMove(event->position().toPoint());
  event->accept();
}

void FileListView::mouseReleaseEvent(QMouseEvent* event) {
  if (itemAt(event->position().toPoint()) != nullptr) {
    // A release outside the rows skips the view's handling, matching the press.
    QTreeWidget::mouseReleaseEvent(event);
  }
  ListView1_MouseUp();
  event->accept();
}

bool FileListView::AcceptsDrop(const QMimeData* data) {
  // A drag whose URLs are all remote is refused, not just a drag without URLs.
  return data != nullptr && data->hasUrls() && !DroppedPaths(data).isEmpty();
}

QStringList FileListView::DroppedPaths(const QMimeData* data) {
  QStringList paths;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) {
      paths.append(url.toLocalFile());
    }
  }
  return paths;
}

void FileListView::dragEnterEvent(QDragEnterEvent* event) {
  if (AcceptsDrop(event->mimeData())) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void FileListView::dragMoveEvent(QDragMoveEvent* event) {
  // The move must also be accepted, or Qt refuses the drop as the pointer crosses the list.
  if (AcceptsDrop(event->mimeData())) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void FileListView::dropEvent(QDropEvent* event) {
  if (!AcceptsDrop(event->mimeData())) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  // Only the local-file paths are sent; the caller decides what to do with folders.
  emit filesDropped(DroppedPaths(event->mimeData()));
}

}  // namespace kestrova
