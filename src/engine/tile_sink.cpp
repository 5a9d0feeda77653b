#include "tile_sink.h"

#include "file_utils.h"
#include "part_file.h"
#include "piece_writer.h"

#include <QFile>

#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace kestrova {

FailureReason MakeFolders(const std::string& folder) {
  std::string path;
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = folder.find('/', at + 1);
    path = folder.substr(0, at);
    if (path.empty() || ::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) {
      continue;
    }
    const int error_number = errno;
    return WriteFailed(error_number, folder + ": " + std::strerror(error_number));
  }
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return {FailureKind::kCannotCreate, folder + ": not a folder"};
  }
  return {};
}

std::string PathInsideProblem(const std::string& path) {
  // Every name a sink writes is made of plain names: a "..", "." or empty part, or a path from
  // the root, would put the file somewhere else.
  if (path.empty() || path.front() == '/') {
    return "not a path inside the output folder";
  }
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) {
      end = path.size();
    }
    const std::string_view part(path.data() + begin, end - begin);
    if (!IsPlainName(std::string(part))) {
      return "not a path inside the output folder";
    }
    begin = end + 1;
  }
  return {};
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

namespace {

// A path that names no file inside the sink's folder cannot be made there.
FailureReason OutsideFolder(std::string problem) {
  return {FailureKind::kCannotCreate, std::move(problem)};
}

// A file held in memory and put whole in its sink when finished.
class HeldFile : public TileSink::File {
 public:
  HeldFile(TileSink& sink, std::string path) : sink_(sink), path_(std::move(path)) {}

  FailureReason Append(const std::uint8_t* data, std::size_t size) override {
    bytes_.insert(bytes_.end(), data, data + size);
    return {};
  }
  FailureReason Finish() override {
    FailureReason failure = sink_.Put(path_, bytes_.data(), bytes_.size());
    bytes_ = {};
    return failure;
  }

 private:
  TileSink& sink_;
  const std::string path_;
  std::vector<std::uint8_t> bytes_;
};

// A file that cannot be written: every call says why, and no byte is held.
class RefusedFile : public TileSink::File {
 public:
  explicit RefusedFile(FailureReason reason) : reason_(std::move(reason)) {}
  FailureReason Append(const std::uint8_t*, std::size_t) override { return reason_; }
  FailureReason Finish() override { return reason_; }

 private:
  const FailureReason reason_;
};

}  // namespace

std::unique_ptr<TileSink::File> TileSink::Begin(const std::string& path) {
  return std::make_unique<HeldFile>(*this, path);
}

namespace {

// A file written under a temporary name as its bytes come, counted among a sink's open files
// while it is, when the sink counts them.
class StreamedFile : public TileSink::File {
 public:
  explicit StreamedFile(std::atomic<int>* open_files = nullptr) : open_files_(open_files) {
    if (open_files_ != nullptr) {
      ++*open_files_;
    }
  }
  ~StreamedFile() override {
    if (open_files_ != nullptr) {
      --*open_files_;
    }
  }

  PartFile& part() { return part_; }

  FailureReason Append(const std::uint8_t* data, std::size_t size) override {
    if (!failure_ && !part_.sink()(data, size)) {
      failure_ = part_.Failed(
          part_.WriteFailure(QStringLiteral("the file could not be written")).toStdString());
      part_.Abandon();
    }
    return failure_;
  }
  FailureReason Finish() override {
    if (failure_) {
      return failure_;
    }
    const QString reason = part_.Commit();
    return reason.isEmpty() ? FailureReason() : part_.Failed(reason.toStdString());
  }

 private:
  std::atomic<int>* const open_files_;
  PartFile part_;
  FailureReason failure_;  // why the bytes could not be written; the file is then gone
};

}  // namespace

FolderSink::FolderSink(std::string folder, int max_open_files)
    : folder_(std::move(folder)), max_open_files_(max_open_files) {}

int FolderSink::DefaultMaxOpenFiles() {
  // Left for the picture, the program's own files and the libraries'.
  constexpr rlim_t kKeptFree = 64;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 1024 - static_cast<int>(kKeptFree);
  }
  return limit.rlim_cur > kKeptFree
             ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur - kKeptFree, 1 << 20))
             : 0;
}

std::string FolderSink::Prepare(const std::string& path, FailureReason& failure) {
  if (std::string problem = PathInsideProblem(path); !problem.empty()) {
    failure = OutsideFolder(std::move(problem));
    return {};
  }
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    const std::string parent = JoinPath(folder_, path.substr(0, slash));
    std::lock_guard<std::mutex> lock(mutex_);
    if (made_.count(parent) == 0) {
      failure = MakeFolders(parent);
      if (failure) {
        return {};
      }
      // The sink's own folder is the run's to sweep, once, before its first picture.
      RemoveStalePartFiles(parent);
      made_.insert(parent);
    }
  }
  return JoinPath(folder_, path);
}

FailureReason FolderSink::Put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FailureReason failure;
  const std::string file = Prepare(path, failure);
  if (file.empty()) {
    return failure;
  }
  return WriteBytesWhole(file, data, size);
}

std::unique_ptr<TileSink::File> FolderSink::Begin(const std::string& path) {
  FailureReason failure;
  const std::string file = Prepare(path, failure);
  // Held instead when no more files may be open, or when this one cannot be written now (its
  // Finish() then says why).
  if (file.empty() || open_files_ >= max_open_files_) {
    return TileSink::Begin(path);
  }
  auto streamed = std::make_unique<StreamedFile>(&open_files_);
  if (!streamed->part().Open(file).isEmpty()) {
    return TileSink::Begin(path);
  }
  return streamed;
}

FailureReason FileSink::Put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  return WriteFileBytes(path, data, size);
}

std::unique_ptr<TileSink::File> FileSink::Begin(const std::string& path) {
  auto streamed = std::make_unique<StreamedFile>();
  if (QString reason = streamed->part().Open(QFile::decodeName(QByteArray::fromStdString(path)));
      !reason.isEmpty()) {
    return std::make_unique<RefusedFile>(streamed->part().Failed(reason.toStdString()));
  }
  return streamed;
}

ZipSink::ZipSink(std::string zip_path) : zip_path_(std::move(zip_path)) {
  if (QString reason = part_.Open(zip_path_); !reason.isEmpty()) {
    error_ = part_.Failed(zip_path_ + ": " + reason.toStdString());
    return;
  }
  archive_ = archive_write_new();
  if (archive_ == nullptr) {
    error_ = {FailureKind::kOutOfMemory, zip_path_ + ": out of memory"};
    part_.Abandon();
    return;
  }
  // Stored in 64 KiB writes, the last one as long as it is: a zip ends with its directory.
  if (archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
      archive_write_set_options(archive_, "zip:compression=store") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(archive_, 64 << 10) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(archive_, 1) != ARCHIVE_OK ||
      archive_write_open2(archive_, this, nullptr, &ZipSink::WriteBlock, nullptr, nullptr) !=
          ARCHIVE_OK) {
    error_ = Failure();
    archive_write_free(archive_);
    archive_ = nullptr;
    part_.Abandon();
  }
}

la_ssize_t ZipSink::WriteBlock(struct archive*, void* self, const void* data, std::size_t size) {
  ZipSink& sink = *static_cast<ZipSink*>(self);
  return sink.part_.sink()(static_cast<const std::uint8_t*>(data), size)
             ? static_cast<la_ssize_t>(size)
             : -1;
}

ZipSink::~ZipSink() {
  if (archive_ != nullptr) {
    archive_write_free(archive_);
  }
}

FailureReason ZipSink::Failure() {
  // A refused write says why through the file; libarchive's own words ("Write error") do not.
  const char* library = archive_ != nullptr ? archive_error_string(archive_) : nullptr;
  const QString reason =
      part_.WriteFailure(library != nullptr ? QString::fromUtf8(library)
                                            : QStringLiteral("the zip could not be written"));
  return part_.Failed(zip_path_ + ": " + reason.toStdString());
}

namespace {

// What a zip that is closed, or was never started, says to a file put in it.
FailureReason ZipClosed(const FailureReason& error) {
  return error ? error : FailureReason{FailureKind::kWriteFailed, "the zip is closed"};
}

}  // namespace

FailureReason ZipSink::Put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (archive_ == nullptr) {
    return ZipClosed(error_);
  }
  if (std::string problem = PathInsideProblem(path); !problem.empty()) {
    return OutsideFolder(std::move(problem));
  }
  archive_entry* entry = archive_entry_new();
  if (entry == nullptr) {
    return {FailureKind::kOutOfMemory, "out of memory"};
  }
  archive_entry_set_pathname_utf8(entry, path.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  archive_entry_set_mtime(entry, ::time(nullptr), 0);
  FailureReason failure;
  if (archive_write_header(archive_, entry) != ARCHIVE_OK ||
      archive_write_data(archive_, data, size) != static_cast<la_ssize_t>(size) ||
      archive_write_finish_entry(archive_) != ARCHIVE_OK) {
    failure = Failure();
  }
  archive_entry_free(entry);
  return failure;
}

FailureReason ZipSink::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (archive_ == nullptr) {
    return ZipClosed(error_);
  }
  FailureReason failure;
  if (archive_write_close(archive_) != ARCHIVE_OK) {
    failure = Failure();
  }
  archive_write_free(archive_);
  archive_ = nullptr;
  if (!failure) {
    if (QString reason = part_.Commit(); !reason.isEmpty()) {
      failure = part_.Failed(zip_path_ + ": " + reason.toStdString());
    }
  }
  part_.Abandon();
  return failure;
}

}  // namespace kestrova
