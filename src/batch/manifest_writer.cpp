/*
 * Keeps one descriptor to a manifest file, opened truncated and in append mode, and turns each
 * Append into a single write of the line plus a line break. Close syncs and closes that descriptor
 * and sets it to -1. After that, Append reports the manifest as closed and Close does nothing. The
 * destructor calls Close and discards its error text.
 */
#include "manifest_writer.h"

#include "durable_file.h"
#include "file_utils.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kestrova {

ManifestWriter::Opened ManifestWriter::Open(const std::string& path) {
  const int descriptor =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    return {nullptr, "cannot open the manifest " + path + ": " + std::strerror(errno)};
  }
  return {std::unique_ptr<ManifestWriter>(new ManifestWriter(descriptor, path)), {}};
}

ManifestWriter::ManifestWriter(int descriptor, std::string path)
    : descriptor_(descriptor), path_(std::move(path)) {}

ManifestWriter::~ManifestWriter() {
  Close();
}

std::string ManifestWriter::Append(std::string_view line) {
  if (descriptor_ < 0) {
    return "the manifest " + path_ + " is closed";
  }
  // One write per line, so the file never ends inside a line that was handed over whole.
  std::string text(line);
  text += '\n';
  if (!WriteAll(descriptor_, text.data(), text.size())) {
    return "cannot write the manifest " + path_ + ": " + ErrnoText(errno).toStdString();
  }
  return {};
}

std::string ManifestWriter::Close() {
  if (descriptor_ < 0) {
    return {};
  }
  std::string error;
  // A descriptor that cannot be synced reports EINVAL, and that case is not treated as a failure.
  if (::fsync(descriptor_) != 0 && errno != EINVAL) {
    error = "cannot flush the manifest " + path_ + ": " + ErrnoText(errno).toStdString();
  }
  if (::close(descriptor_) != 0 && error.empty()) {
    error = "cannot write the manifest " + path_ + ": " + ErrnoText(errno).toStdString();
  }
  // The descriptor is marked closed even when fsync or close failed, so the destructor never
  // closes it a second time.
  descriptor_ = -1;
  return error;
}

}  // namespace kestrova
