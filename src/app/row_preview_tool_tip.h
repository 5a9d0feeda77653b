#pragma once

#include "grid_preview.h"
#include "thumbnail_cache.h"

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>

#include <functional>
#include <utility>

class QTreeWidget;

namespace kestrova {

// Resting the pointer on a row of the list shows that file's grid preview as the row's tool
// tip, for the grid fields as they read at that moment; elsewhere the list keeps its own tool
// tip. Installed as an event filter on the list's viewport.
class RowPreviewToolTip : public QObject {
  Q_OBJECT

 public:
  // `grid_texts` reads the Rows and Columns fields.
  RowPreviewToolTip(QTreeWidget* list, std::function<std::pair<QString, QString>()> grid_texts,
                    QObject* parent);

  // The rich text shown for the row with this path now (a pending text until its thumbnail is
  // ready), ending with the list's own tool tip.
  QString ToolTipFor(const QString& path);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  GridPreview PreviewFor(const QString& path);
  QString ListHint() const;
  void Show();
  void OnThumbnailReady(const QString& path);

  QTreeWidget* list_;
  std::function<std::pair<QString, QString>()> grid_texts_;
  ThumbnailCache cache_;
  // The row whose preview is showing, where, and the rectangle that keeps it up.
  QString shown_path_;
  QPoint shown_at_;
  QRect shown_rect_;
};

}  // namespace kestrova
