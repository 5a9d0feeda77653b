#include "thumbnail_cache.h"

#include <QFileInfo>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrova {

namespace {

// About 32 MB of small pictures.
constexpr int kCacheKilobytes = 32 * 1024;

// How long a closing cache waits for the picture being read to stop. Every read stops at its
// next band or scan well within this; should one not, the program ends without it.
constexpr std::chrono::milliseconds kStopWait{500};

int KilobytesOf(const PictureThumbnail& thumbnail) {
  return 1 + static_cast<int>(thumbnail.image.sizeInBytes() / 1024);
}

}  // namespace

struct ThumbnailCache::Worker {
  struct Job {
    QString path;
    Stamp stamp;
    std::stop_source stop;
  };

  // Runs the jobs one at a time (a preview must not take both cores from a split) until the
  // cache closes. Each result goes to the cache on its own thread, unless the cache is gone.
  void Run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return closing || !jobs.empty(); });
        if (closing) {
          running = false;
          ended.notify_all();
          return;
        }
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      std::optional<PictureThumbnail> made;
      if (!job.stop.stop_requested()) {
        // An exception must not end the thread (and the program); it becomes the reason.
        try {
          made = make(job.path, job.stop.get_token());
        } catch (const std::exception& exception) {
          made.emplace();
          made->failure = QString::fromLocal8Bit(exception.what());
        }
      }
      if (job.stop.stop_requested()) {
        made.reset();  // stopped part way: nothing to keep
      }
      std::lock_guard lock(mutex);
      if (owner != nullptr) {
        ThumbnailCache* cache = owner;
        QMetaObject::invokeMethod(
            cache,
            [cache, path = job.path, stamp = job.stamp, stop = job.stop, made] {
              // A later request for the same file may have started a job of its own meanwhile.
              if (cache->in_progress_.value(path) == stop) {
                cache->in_progress_.remove(path);
              }
              if (made) {
                cache->Store(path, stamp, *made);
              }
            },
            Qt::QueuedConnection);
      }
    }
  }

  Maker make;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<Job> jobs;
  ThumbnailCache* owner = nullptr;  // none once the cache is gone
  bool closing = false;
  bool running = false;
};

ThumbnailCache::ThumbnailCache(QObject* parent)
    : ThumbnailCache(
          [](const QString& path, std::stop_token stop) {
            return MakeThumbnail(path, kThumbnailSide, std::move(stop));
          },
          parent) {}

ThumbnailCache::ThumbnailCache(Maker make, QObject* parent)
    : QObject(parent), entries_(kCacheKilobytes), worker_(std::make_shared<Worker>()) {
  worker_->make = std::move(make);
  worker_->owner = this;
}

ThumbnailCache::~ThumbnailCache() {
  std::unique_lock lock(worker_->mutex);
  worker_->owner = nullptr;
  worker_->closing = true;
  for (std::stop_source& stop : in_progress_) {
    stop.request_stop();
  }
  worker_->wake.notify_all();
  worker_->ended.wait_for(lock, kStopWait, [this] { return !worker_->running; });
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
  for (auto it = in_progress_.begin(); it != in_progress_.end(); ++it) {
    if (it.key() != path) {
      it.value().request_stop();
    }
  }
  if (const auto it = in_progress_.constFind(path);
      it != in_progress_.cend() && !it.value().stop_requested()) {
    return;
  }
  std::stop_source stop;
  in_progress_.insert(path, stop);
  std::lock_guard lock(worker_->mutex);
  worker_->jobs.push_back({path, stamp, stop});
  if (!worker_->running) {
    worker_->running = true;
    // The thread holds the shared part, so it may outlive the cache; it is never joined.
    std::thread([worker = worker_] { worker->Run(); }).detach();
  }
  worker_->wake.notify_one();
}

void ThumbnailCache::Store(const QString& path, const Stamp& stamp,
                           const PictureThumbnail& thumbnail) {
  entries_.insert(path, new Entry{stamp, thumbnail}, KilobytesOf(thumbnail));
  emit thumbnailReady(path);
}

}  // namespace kestrova
