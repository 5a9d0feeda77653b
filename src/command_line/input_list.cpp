#include "input_list.h"

#include "file_attributes.h"
#include "file_utils.h"
#include "picture_format.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>
#include <utility>

namespace kestrova {

namespace {

bool IsPicture(const std::string& path) {
  const OpenedFile opened = OpenRegularFile(path);
  if (!opened.file.valid()) {
    return false;
  }
  std::array<unsigned char, 16> head{};
  const ssize_t size = ::read(opened.file.get(), head.data(), head.size());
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
      } else if (S_ISREG(entry_status.st_mode)) {
        (IsPicture(path) ? list_.paths : list_.not_pictures).push_back(path);
      }
    }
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
  if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) {
    list.paths.push_back(path);  // a missing or unreadable file fails with its reason later
  } else if (S_ISDIR(status.st_mode)) {
    const std::size_t pictures = list.paths.size();
    const std::size_t errors = list.errors.size();
    FolderWalk(list).Walk(path);
    if (list.paths.size() == pictures && list.errors.size() == errors) {
      list.errors.push_back(path + ": no picture in this folder or below it");
    }
  } else {
    // A FIFO or device would make its reader wait or read for ever.
    list.errors.push_back(path + ": " + kNotRegularFile);
  }
}

// Gives up to `size` bytes of the list; 0 at its end, -1 with errno on a failure.
using ReadSome = std::function<ssize_t(char* buffer, std::size_t size)>;

// Adds the path on each line of a list. A line longer than any path, or holding a NUL byte, means
// the list is not a list of paths (a device, a picture given by mistake): the rest is not read.
void AddLines(const std::string& list_name, const ReadSome& read_some, InputList& list) {
  std::string line;
  long long number = 1;
  std::array<char, 65536> buffer{};
  const auto add_line = [&] {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!line.empty()) {
      AddPath(line, list);
    }
    line.clear();
    ++number;
  };
  for (;;) {
    const ssize_t size = read_some(buffer.data(), buffer.size());
    if (size < 0 && errno == EINTR) {
      continue;
    }
    if (size < 0) {
      list.errors.push_back(list_name + ": " + std::strerror(errno));
      return;
    }
    if (size == 0) {
      break;
    }
    for (const char c : std::string_view(buffer.data(), static_cast<std::size_t>(size))) {
      if (c == '\n') {
        add_line();
        continue;
      }
      if (c == '\0' || line.size() >= kMaxListLineBytes) {
        list.errors.push_back(
            list_name + ": line " + std::to_string(number) +
            (c == '\0' ? " holds a NUL byte"
                       : " is longer than " + std::to_string(kMaxListLineBytes) + " bytes") +
            ", so this is not a list of paths; the rest of it was not read");
        return;
      }
      line.push_back(c);
    }
  }
  add_line();
}

}  // namespace

InputList ExpandInputs(const std::vector<std::string>& inputs, std::istream& standard_input) {
  InputList list;
  for (const std::string& input : inputs) {
    if (input == "-") {
      AddLines(
          "standard input",
          [&standard_input](char* buffer, std::size_t size) {
            standard_input.read(buffer, static_cast<std::streamsize>(size));
            if (standard_input.bad()) {
              errno = EIO;
              return ssize_t{-1};
            }
            return static_cast<ssize_t>(standard_input.gcount());
          },
          list);
    } else if (input.size() > 1 && input.front() == '@') {
      const std::string list_name = input.substr(1);
      const OpenedFile opened = OpenRegularFile(list_name);
      if (!opened.file.valid()) {
        list.errors.push_back(list_name + ": " + opened.error);
        continue;
      }
      AddLines(
          list_name,
          [&opened](char* buffer, std::size_t size) {
            return ::read(opened.file.get(), buffer, size);
          },
          list);
    } else {
      AddPath(input, list);
    }
  }
  return list;
}

}  // namespace kestrova
