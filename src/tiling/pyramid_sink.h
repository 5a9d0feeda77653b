#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

struct archive;

namespace kestrova {

// Where a pyramid's files go: a folder, or one container file.
class PyramidSink {
 public:
  virtual ~PyramidSink() = default;
  // Stores the file at `path` (relative, "/" between folders); called from several threads at
  // once. Empty on success, the reason otherwise.
  virtual std::string Put(const std::string& path, const std::uint8_t* data, std::size_t size) = 0;
  // After the last file: completes the container. Empty on success, the reason otherwise.
  virtual std::string Finish() { return {}; }
};

// Writes each file under `folder`, making the folders it needs; each file is whole or absent.
class FolderSink : public PyramidSink {
 public:
  explicit FolderSink(std::string folder) : folder_(std::move(folder)) {}
  std::string Put(const std::string& path, const std::uint8_t* data, std::size_t size) override;

 private:
  std::string folder_;
  std::mutex mutex_;
  std::set<std::string> made_;  // folders known to exist
};

// Writes every file into one zip file at `zip_path`, as it comes, each stored as it is (tiles are
// compressed pictures already); past 4 GiB the zip grows the 64-bit fields. The zip is written
// under a temporary name and takes its own at Finish(), so it is whole or absent.
class ZipSink : public PyramidSink {
 public:
  explicit ZipSink(std::string zip_path);
  ~ZipSink() override;
  ZipSink(const ZipSink&) = delete;
  ZipSink& operator=(const ZipSink&) = delete;

  // Empty when the zip could be started, the reason otherwise.
  const std::string& error() const { return error_; }
  std::string Put(const std::string& path, const std::uint8_t* data, std::size_t size) override;
  std::string Finish() override;

 private:
  std::string Failure(const std::string& what);

  std::string zip_path_;
  std::string temporary_path_;
  struct archive* archive_ = nullptr;
  std::mutex mutex_;
  std::string error_;
};

// Creates the folder and any missing folders above it; empty on success, the reason otherwise.
std::string MakeFolders(const std::string& folder);

std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace kestrova
