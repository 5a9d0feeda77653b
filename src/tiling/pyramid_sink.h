#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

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

// Creates the folder and any missing folders above it; empty on success, the reason otherwise.
std::string MakeFolders(const std::string& folder);

std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace kestrova
