/*
 * Sends a pyramid's files either into a folder tree or into a single zip archive. FolderSink joins
 * each relative path to its folder, makes any missing parent folders once per parent under a
 * mutex, and writes each file whole through WriteFileWhole. ZipSink opens a libarchive zip writer
 * on a ".part" file in its constructor. Each Put adds a stored entry under its mutex. Finish
 * closes the archive and renames the ".part" file to the zip's name. A failed construction, a
 * failed Finish, or destruction before Finish deletes the ".part" file.
 */
#include "pyramid_sink.h"

#include "png_writer.h"  // WriteFileWhole

#include <QFile>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kestrova {

// Makes each prefix ending at a slash, then the whole path. For "a/b/c" it tries "a", then "a/b",
// then "a/b/c". The search starts at at+1, so a leading "/" is never a prefix of its own. EEXIST
// counts as success, which is why the final stat checks that the path really is a folder.
std::string MakeFolders(const std::string& folder) {
  std::string path;
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = folder.find('/', at + 1);
    path = folder.substr(0, at);
    if (path.empty() || ::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) {
      continue;
    }
    return folder + ": " + std::strerror(errno);
  }
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return folder + ": not a folder";
  }
  return {};
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  // A slash is added only between a non-empty folder and the name: ("out","x.png") gives
  // "out/x.png" and ("","x.png") gives "x.png".
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string FolderSink::Put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const std::string file = JoinPath(folder_, path);
  const std::size_t slash = file.rfind('/');
  // A file directly under "/" has no parent to make.
  if (slash != std::string::npos && slash > 0) {
    const std::string parent = file.substr(0, slash);
    // The lock covers the check, the making and the insert, so each parent is made once. It ends
    // before the file is written, so writes from several threads still run side by side.
    std::lock_guard<std::mutex> lock(mutex_);
    if (made_.count(parent) == 0) {
      std::string failure = MakeFolders(parent);
      if (!failure.empty()) {
        return failure;
      }
      // A parent is recorded only after it was made, so a failed parent is tried again on the next
      // Put.
      made_.insert(parent);
    }
  }
  const PngWriteResult result =
      WriteFileWhole(QFile::decodeName(QByteArray::fromStdString(file)),
                     [data, size](const FileByteSink& sink) { return sink(data, size); });
  return result.ok ? std::string() : result.reason.toStdString();
}

ZipSink::ZipSink(std::string zip_path)
    : zip_path_(std::move(zip_path)), temporary_path_(zip_path_ + ".part") {
  archive_ = archive_write_new();
  if (archive_ == nullptr) {
    error_ = "out of memory";
    return;
  }
  // Entries are stored uncompressed. On any failure the half-opened writer is freed and the
  // ".part" file removed, and error_ is kept so that Put and Finish report it.
  if (archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
      archive_write_set_options(archive_, "zip:compression=store") != ARCHIVE_OK ||
      archive_write_open_filename(archive_, temporary_path_.c_str()) != ARCHIVE_OK) {
    // Called before archive_write_free so libarchive's message can still be read.
    error_ = Failure(temporary_path_);
    archive_write_free(archive_);
    archive_ = nullptr;
    ::unlink(temporary_path_.c_str());
  }
}

ZipSink::~ZipSink() {
  if (archive_ != nullptr) {
    archive_write_free(archive_);
    ::unlink(temporary_path_.c_str());
  }
}

std::string ZipSink::Failure(const std::string& what) {
  const char* reason = archive_ != nullptr ? archive_error_string(archive_) : nullptr;
  return what + ": " + (reason != nullptr ? reason : "the zip could not be written");
}

std::string ZipSink::Put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // After Finish, or after a failed construction, only the saved reason or "the zip is closed" is
  // returned.
  if (archive_ == nullptr) {
    return error_.empty() ? "the zip is closed" : error_;
  }
  archive_entry* entry = archive_entry_new();
  if (entry == nullptr) {
    return "out of memory";
  }
  archive_entry_set_pathname_utf8(entry, path.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  archive_entry_set_mtime(entry, ::time(nullptr), 0);
  std::string failure;
  // A short write counts as failure. The entry is freed on either path, and the archive stays open
  // for later Puts.
  if (archive_write_header(archive_, entry) != ARCHIVE_OK ||
      archive_write_data(archive_, data, size) != static_cast<la_ssize_t>(size) ||
      archive_write_finish_entry(archive_) != ARCHIVE_OK) {
    failure = Failure(zip_path_);
  }
  archive_entry_free(entry);
  return failure;
}

std::string ZipSink::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (archive_ == nullptr) {
    return error_.empty() ? "the zip is closed" : error_;
  }
  std::string failure;
  if (archive_write_close(archive_) != ARCHIVE_OK) {
    failure = Failure(zip_path_);
  }
  // The writer is freed and nulled even when closing failed, so later calls report a closed zip
  // and the destructor does not unlink again.
  archive_write_free(archive_);
  archive_ = nullptr;
  // The rename happens only after a clean close, so the zip's own name only ever holds a complete
  // archive.
  if (failure.empty() && std::rename(temporary_path_.c_str(), zip_path_.c_str()) != 0) {
    failure = zip_path_ + ": " + std::strerror(errno);
  }
  if (!failure.empty()) {
    ::unlink(temporary_path_.c_str());
  }
  return failure;
}

}  // namespace kestrova
