#pragma once

#include <QCursor>
#include <QPersistentModelIndex>
#include <QStringList>
#include <QTreeWidget>

#include <functional>
#include <optional>

namespace kestrova {

// The list of input files: one column of plain path texts, in the order they were appended, never
// sorted, duplicates allowed. Rows are removed with Delete or a double-click, and reordered by
// dragging one with the mouse (the dragged path trades places with the row under the pointer).
// Files and folders dropped from the file manager are handed on through filesDropped().
class FileListView : public QTreeWidget {
  Q_OBJECT

 public:
  explicit FileListView(QWidget* parent = nullptr);

  void AppendRow(const QString& text);
  void AppendRows(const QStringList& texts);
  int RowCount() const { return topLevelItemCount(); }
  // Row i counted from 1.
  QString RowText(int i) const;
  QStringList RowTexts() const;
  void ClearRows() { clear(); }

  // The window tells the list when it is busy; the editing operations then do nothing.
  void set_is_busy(std::function<bool()> is_busy) { is_busy_ = std::move(is_busy); }
  // The pointer shown over the list while a row is dragged; none keeps the standard pointer.
  void set_drag_pointer(std::function<std::optional<QCursor>()> load) {
    load_drag_pointer_ = std::move(load);
  }
  // The pointer's y on the screen, read to decide whether a drag scrolls the list.
  void set_cursor_screen_y(std::function<int()> read) { cursor_screen_y_ = std::move(read); }

  // The list's own pointer: the drag pointer during a drag, otherwise none.
  const std::optional<QCursor>& own_pointer() const { return own_pointer_; }
  bool is_dragging() const { return is_dragging_; }

  // Removes the selected row unless the window is busy or nothing is selected.
  void RemoveSelectedRow();

  // The reorder drag's steps, in list coordinates.
  void ListView1_ItemClick(QTreeWidgetItem* item);
  void ListView1_MouseDown();
  void ListView1_MouseMove(const QPoint& position);
  void ListView1_MouseUp();

  // True when a drag of this data may be dropped here: the file manager's list of local files.
  static bool AcceptsDrop(const QMimeData* data);
  static QStringList DroppedPaths(const QMimeData* data);

 signals:
  void filesDropped(const QStringList& paths);
  void ownPointerChanged();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  bool IsBusy() const { return is_busy_ && is_busy_(); }
  void SetOwnPointer(std::optional<QCursor> pointer);
  void ScrollDuringDrag(int hover_row);

  std::function<bool()> is_busy_;
  std::function<std::optional<QCursor>()> load_drag_pointer_;
  std::function<int()> cursor_screen_y_;
  std::optional<QCursor> own_pointer_;
  bool is_dragging_ = false;
  // Follows the dragged row; becomes invalid when that row is removed.
  QPersistentModelIndex drag_item_;
};

}  // namespace kestrova
