#include "thumbnail_cache.h"

#include <QFileInfo>

#include <exception>

namespace kestrova {

namespace {

// About 32 MB of small pictures.
constexpr int kCacheKilobytes = 32 * 1024;

int KilobytesOf(const PictureThumbnail& thumbnail) {
  return 1 + static_cast<int>(thumbnail.image.sizeInBytes() / 1024);
}

}  // namespace

ThumbnailCache::ThumbnailCache(QObject* parent)
    : ThumbnailCache(
          [](const QString& path, const std::atomic<bool>* cancelled) {
            return MakeThumbnail(path, kThumbnailSide, cancelled);
          },
          parent) {}

ThumbnailCache::ThumbnailCache(Maker make, QObject* parent)
    : QObject(parent), make_(std::move(make)), entries_(kCacheKilobytes) {
  // One picture at a time: a preview must not take both cores from a split.
  pool_.setMaxThreadCount(1);
}

ThumbnailCache::~ThumbnailCache() {
  closing_ = true;
  for (const auto& stop : std::as_const(in_progress_)) {
    stop->store(true);
  }
  pool_.clear();
  pool_.waitForDone();
}

ThumbnailCache::Stamp ThumbnailCache::StampOf(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists()) {
    return {};
  }
  return {info.lastModified(), info.size()};
}

const PictureThumbnail* ThumbnailCache::Find(const QString& path) {
  const Stamp stamp = StampOf(path);
  if (const Entry* entry = entries_.object(path); entry != nullptr && entry->stamp == stamp) {
    return &entry->thumbnail;
  }
  Make(path, stamp);
  return nullptr;
}

void ThumbnailCache::Make(const QString& path, const Stamp& stamp) {
  // Only the latest file asked for is worked on; the others stop where they are.
  for (auto it = in_progress_.cbegin(); it != in_progress_.cend(); ++it) {
    if (it.key() != path) {
      it.value()->store(true);
    }
  }
  if (const auto it = in_progress_.constFind(path);
      it != in_progress_.cend() && !it.value()->load()) {
    return;
  }
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  in_progress_.insert(path, stop);
  pool_.start([this, path, stamp, stop] {
    std::optional<PictureThumbnail> made;
    if (!stop->load()) {
      // An exception must not end the thread (and the program); it becomes the reason.
      try {
        made = make_(path, stop.get());
      } catch (const std::exception& exception) {
        made.emplace();
        made->failure = QString::fromLocal8Bit(exception.what());
      }
    }
    if (closing_) {
      return;
    }
    if (stop->load()) {
      made.reset();  // stopped part way: nothing to keep
    }
    QMetaObject::invokeMethod(
        this,
        [this, path, stamp, stop, made] {
          // A later request for the same file may have started a job of its own meanwhile.
          if (in_progress_.value(path) == stop) {
            in_progress_.remove(path);
          }
          if (made) {
            Store(path, stamp, *made);
          }
        },
        Qt::QueuedConnection);
  });
}

void ThumbnailCache::Store(const QString& path, const Stamp& stamp,
                           const PictureThumbnail& thumbnail) {
  entries_.insert(path, new Entry{stamp, thumbnail}, KilobytesOf(thumbnail));
  emit thumbnailReady(path);
}

}  // namespace kestrova
