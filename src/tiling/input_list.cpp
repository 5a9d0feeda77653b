/*
 * Turns the command line's inputs into an ordered list of picture paths, plus the reasons why some
 * inputs could not be read. ExpandInputs reads "-" and "@LIST" inputs line by line through
 * AddLines. Every path, given or read, goes to AddPath, which takes a file as it stands and hands
 * a folder to a fresh FolderWalk. The walk records each folder it enters by device and inode, so a
 * link leading back is not followed again. Each AddPath builds its own walk, so a folder named
 * twice is listed twice.
 */
#include "input_list.h"

#include "file_attributes.h"
#include "picture_to_jpeg.h"  // SniffPictureFormat

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>

namespace kestrova {

namespace {

bool IsPicture(const std::string& path) {
  // Reads up to the first 16 bytes and asks SniffPictureFormat. A file that cannot be opened or
  // read, and an empty one, are not pictures.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return false;
  }
  std::array<unsigned char, 16> head{};
  const ssize_t size = ::read(descriptor, head.data(), head.size());
  ::close(descriptor);
  return size > 0 && SniffPictureFormat(std::span<const unsigned char>(
                         head.data(), static_cast<std::size_t>(size))) != PictureFormat::kUnknown;
}

// The window's rule for hidden entries, by name; "~" files are an editor's leftovers.
bool IsSkippedName(const std::string& name) {
  const int attributes = AttributesFromStat({}, false, QString::fromStdString(name));
  return (attributes & file_attribute::kHidden) != 0 || name.front() == '~';
}

class FolderWalk {
 public:
  explicit FolderWalk(InputList& list) : list_(list) {}

  void Walk(const std::string& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
      list_.errors.push_back(folder + ": " + std::strerror(errno));
      return;
    }
    // stat followed any link, so the key is the folder actually reached.
    if (!entered_.insert({status.st_dev, status.st_ino}).second) {
      return;  // a link back to a folder already walked
    }
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) {
      list_.errors.push_back(folder + ": " + std::strerror(errno));
      return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && !IsSkippedName(name)) {
        names.push_back(name);
      }
    }
    ::closedir(directory);
    // Listing order differs between file systems; sorted, a run is the same everywhere.
    std::sort(names.begin(), names.end());
    // A folder given with a trailing "/" gets no second one.
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    std::vector<std::string> folders;
    for (const std::string& name : names) {
      const std::string path = prefix + name;
      struct stat entry_status {};
      if (::stat(path.c_str(), &entry_status) != 0) {
        continue;  // a broken link or an entry gone meanwhile
      }
      if (S_ISDIR(entry_status.st_mode)) {
        folders.push_back(path);
      } else if (S_ISREG(entry_status.st_mode) && IsPicture(path)) {
        list_.paths.push_back(path);
      }
    }
    // Sub-folders are walked after all the files here, so a folder's own pictures come before
    // those of its sub-folders, each group in name order.
    for (const std::string& sub_folder : folders) {
      Walk(sub_folder);
    }
  }

 private:
  InputList& list_;
  std::set<std::pair<dev_t, ino_t>> entered_;
};

void AddPath(const std::string& path, InputList& list) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    FolderWalk(list).Walk(path);
  } else {
    list.paths.push_back(path);  // a missing or unreadable file fails with its reason later
  }
}

void AddLines(std::istream& lines, InputList& list) {
  std::string line;
  while (std::getline(lines, line)) {
    // A list saved with CRLF line ends leaves a "\r" on each line. Nothing else is trimmed, so
    // spaces stay part of the path.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!line.empty()) {
      AddPath(line, list);
    }
  }
}

}  // namespace

InputList ExpandInputs(const std::vector<std::string>& inputs, std::istream& standard_input) {
  InputList list;
  for (const std::string& input : inputs) {
    if (input == "-") {
      // A second "-" finds the stream already at its end and adds nothing.
      AddLines(standard_input, list);
    } else if (input.size() > 1 && input.front() == '@') {
      std::ifstream file(input.substr(1));
      if (!file) {
        list.errors.push_back(input.substr(1) + ": " + std::strerror(errno));
        continue;
      }
      AddLines(file, list);
    } else {
      AddPath(input, list);
    }
  }
  return list;
}

}  // namespace kestrova
