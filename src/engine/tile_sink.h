#pragma once

#include "part_file.h"

#include <archive.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace kestrova {

// Where the files a cut makes go (a grid's pieces, a pyramid's tiles and metadata): files named
// by the caller, a folder, or one container file. Every output stores its files through one.
class TileSink {
 public:
  // A file stored as its bytes come: whole once Finish() succeeded, absent when it is dropped
  // before. One thread at a time.
  class File {
   public:
    virtual ~File() = default;
    // The next bytes; none on success, the reason otherwise.
    virtual FailureReason Append(const std::uint8_t* data, std::size_t size) = 0;
    // After the last bytes; none on success, the reason otherwise.
    virtual FailureReason Finish() = 0;
  };

  virtual ~TileSink() = default;
  // Stores the file at `path` (relative, "/" between folders); called from several threads at
  // once. None on success, the reason otherwise.
  virtual FailureReason Put(const std::string& path, const std::uint8_t* data,
                            std::size_t size) = 0;
  // Begins the file at `path`, to take its bytes as they are made. This one holds them and Puts
  // them at Finish().
  virtual std::unique_ptr<File> Begin(const std::string& path);
  // After the last file: completes the container. None on success, the reason otherwise.
  virtual FailureReason Finish() { return {}; }
};

// Writes each file under `folder`, making the folders it needs; each file is whole or absent. A
// file begun is written as its bytes come, under a temporary name, while fewer than
// `max_open_files` are; past that its bytes are held until it is finished. The partial files a
// killed run left are removed from each folder before the first file is written into it.
class FolderSink : public TileSink {
 public:
  explicit FolderSink(std::string folder, int max_open_files = DefaultMaxOpenFiles());
  FailureReason Put(const std::string& path, const std::uint8_t* data, std::size_t size) override;
  std::unique_ptr<File> Begin(const std::string& path) override;

  // Most of the descriptors the process may open, with some left for everything else.
  static int DefaultMaxOpenFiles();

 private:
  // The file's path under the folder, once the folder that holds it exists; empty with the
  // reason in `failure` otherwise.
  std::string Prepare(const std::string& path, FailureReason& failure);

  std::string folder_;
  const int max_open_files_;
  std::atomic<int> open_files_{0};
  std::mutex mutex_;
  std::set<std::string> made_;  // folders known to exist
};

// Writes each file at the path it is given, as the grid's pieces are named: in a folder the
// caller made. Each file is whole or absent; a file begun is written as its bytes come, under a
// temporary name.
class FileSink : public TileSink {
 public:
  FailureReason Put(const std::string& path, const std::uint8_t* data, std::size_t size) override;
  std::unique_ptr<File> Begin(const std::string& path) override;
};

// Writes every file into one zip file at `zip_path`, as it comes, each stored as it is (tiles are
// compressed pictures already); past 4 GiB the zip grows the 64-bit fields. The zip is written
// as a PartFile, under a temporary name of its own, and takes its name at Finish(), so it is
// whole or absent, and two runs writing one zip never write into one file.
class ZipSink : public TileSink {
 public:
  explicit ZipSink(std::string zip_path);
  ~ZipSink() override;
  ZipSink(const ZipSink&) = delete;
  ZipSink& operator=(const ZipSink&) = delete;

  // None when the zip could be started, the reason otherwise.
  const FailureReason& error() const { return error_; }
  FailureReason Put(const std::string& path, const std::uint8_t* data, std::size_t size) override;
  FailureReason Finish() override;

 private:
  FailureReason Failure();
  static la_ssize_t WriteBlock(struct archive*, void* self, const void* data, std::size_t size);

  std::string zip_path_;
  PartFile part_;
  struct archive* archive_ = nullptr;
  std::mutex mutex_;
  FailureReason error_;
};

// Creates the folder and any missing folders above it; none on success, the reason otherwise.
FailureReason MakeFolders(const std::string& folder);

std::string JoinPath(const std::string& folder, const std::string& name);

// Why `path` (relative, "/" between folders) would not name a file inside the folder it is
// joined to; empty when it would.
std::string PathInsideProblem(const std::string& path);

}  // namespace kestrova
