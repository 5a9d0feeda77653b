#include "pyramid_sink.h"

#include "png_writer.h"  // WriteFileWhole

#include <QFile>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kestrova {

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
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string FolderSink::Put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const std::string file = JoinPath(folder_, path);
  const std::size_t slash = file.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string parent = file.substr(0, slash);
    std::lock_guard<std::mutex> lock(mutex_);
    if (made_.count(parent) == 0) {
      std::string failure = MakeFolders(parent);
      if (!failure.empty()) {
        return failure;
      }
      made_.insert(parent);
    }
  }
  const PngWriteResult result =
      WriteFileWhole(QFile::decodeName(QByteArray::fromStdString(file)),
                     [data, size](const FileByteSink& sink) { return sink(data, size); });
  return result.ok ? std::string() : result.reason.toStdString();
}

}  // namespace kestrova
