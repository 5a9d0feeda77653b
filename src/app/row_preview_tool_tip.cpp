#include "row_preview_tool_tip.h"

#include "grid_preview.h"

#include <QHelpEvent>
#include <QToolTip>
#include <QTreeWidget>

#include <exception>

namespace kestrova {

RowPreviewToolTip::RowPreviewToolTip(QTreeWidget* list,
                                     std::function<std::pair<QString, QString>()> grid_texts,
                                     QObject* parent)
    : QObject(parent), list_(list), grid_texts_(std::move(grid_texts)), cache_(this) {
  connect(&cache_, &ThumbnailCache::thumbnailReady, this, &RowPreviewToolTip::OnThumbnailReady);
}

QString RowPreviewToolTip::ToolTipFor(const QString& path) {
  return GridPreviewToolTip(PreviewFor(path)) + ListHint();
}

GridPreview RowPreviewToolTip::PreviewFor(const QString& path) {
  const PictureThumbnail* thumbnail = cache_.Find(path);
  if (thumbnail == nullptr) {
    return PendingGridPreview(path);
  }
  const auto [rows_text, cols_text] = grid_texts_();
  return MakeGridPreview(path, *thumbnail, rows_text, cols_text);
}

QString RowPreviewToolTip::ListHint() const {
  // The list's own tool tip is its only hint for its operations, so every preview ends with it.
  return QStringLiteral("<p>") + list_->toolTip().toHtmlEscaped() + QStringLiteral("</p>");
}

bool RowPreviewToolTip::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::ToolTip || watched != list_->viewport()) {
    return QObject::eventFilter(watched, event);
  }
  const auto* help = static_cast<QHelpEvent*>(event);
  QTreeWidgetItem* item = list_->itemAt(help->pos());
  if (item == nullptr) {
    return false;
  }
  shown_path_ = item->text(0);
  shown_at_ = help->globalPos();
  shown_rect_ = list_->visualItemRect(item);
  // No exception may leave an event handler; without its preview the row shows no tool tip.
  try {
    Show();
  } catch (const std::exception&) {
    QToolTip::hideText();
  }
  return true;
}

void RowPreviewToolTip::Show() {
  QToolTip::showText(shown_at_, ToolTipFor(shown_path_), list_->viewport(), shown_rect_);
}

void RowPreviewToolTip::OnThumbnailReady(const QString& path) {
  // The preview that was waiting for this picture fills in while it is still up.
  if (path == shown_path_ && QToolTip::isVisible()) {
    Show();
  }
}

}  // namespace kestrova
