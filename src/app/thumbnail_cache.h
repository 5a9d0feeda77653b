#pragma once

#include "picture_thumbnail.h"

#include <QCache>
#include <QDateTime>
#include <QHash>
#include <QObject>

#include <functional>
#include <memory>
#include <stop_token>

namespace kestrova {

// Thumbnails of the files in the list, made on a thread of their own so the window never waits
// for a picture to be read, and kept per path as long as the file's modification time and size
// stay the same.
class ThumbnailCache : public QObject {
  Q_OBJECT

 public:
  using Maker = std::function<PictureThumbnail(const QString& path, std::stop_token stop)>;

  explicit ThumbnailCache(QObject* parent = nullptr);
  // `make` stands in for MakeThumbnail (tests).
  ThumbnailCache(Maker make, QObject* parent);
  // Stops the thumbnail being made. Its thread is waited for a short while only: a preview never
  // keeps the program from ending.
  ~ThumbnailCache() override;

  // The file's thumbnail when it is ready for the file as it is now; otherwise nothing, and it is
  // being made (thumbnailReady follows). Only the latest file asked for is worked on: the making
  // of any other stops, and starts again when that file is asked for again.
  const PictureThumbnail* Find(const QString& path);

 signals:
  void thumbnailReady(const QString& path);

 private:
  struct Stamp {
    QDateTime modified;
    qint64 size = -1;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Stamp stamp;
    PictureThumbnail thumbnail;
  };
  // What the cache and its thread share; it outlives the cache while the thread runs.
  struct Worker;

  static Stamp StampOf(const QString& path);
  void Make(const QString& path, const Stamp& stamp);
  void Store(const QString& path, const Stamp& stamp, const PictureThumbnail& thumbnail);

  QCache<QString, Entry> entries_;
  // The files being made, each with the source that stops its job.
  QHash<QString, std::stop_source> in_progress_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace kestrova
