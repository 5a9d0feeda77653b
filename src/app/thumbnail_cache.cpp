#include "thumbnail_cache.h"

#include <QFileInfo>
#include <QMutexLocker>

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
  {
    QMutexLocker lock(&wanted_mutex_);
    wanted_ = path;
  }
  if (in_progress_.contains(path)) {
    return;
  }
  in_progress_.insert(path);
  pool_.start([this, path, stamp] {
    bool still_wanted = false;
    {
      QMutexLocker lock(&wanted_mutex_);
      still_wanted = wanted_ == path;
    }
    std::optional<PictureThumbnail> made;
    if (still_wanted && !closing_) {
      // An exception must not end the thread (and the program); it becomes the reason.
      try {
        made = make_(path, &closing_);
      } catch (const std::exception& exception) {
        made.emplace();
        made->failure = QString::fromLocal8Bit(exception.what());
      }
    }
    if (closing_) {
      return;
    }
    QMetaObject::invokeMethod(
        this,
        [this, path, stamp, made] {
          in_progress_.remove(path);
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
