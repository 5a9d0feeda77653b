#pragma once

#include "conversion_failure.h"

#include <cstddef>
#include <span>
#include <string>

namespace kestrova {

// A picture file's bytes, mapped rather than read: the readers that need the whole file then
// cost no memory of their own for it, and the streaming ones only touch what they read. Only a
// regular file is opened, and never in a way that waits: a FIFO or a device is refused at once.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  Failure Open(const std::string& path);

  // Gives back the pages wholly within the first n bytes; they are read from the file again
  // should they be touched.
  void Release(std::size_t n);

  std::span<const unsigned char> bytes() const;

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
};

// While it lives, a page of a mapped file that another program has cut short reads as zeros on
// this thread, where it would otherwise raise SIGBUS and end the program; FileWasCutShort() then
// tells. For a program that must outlive a bad file, such as the window reading previews on a
// thread of its own; the converter ends on SIGBUS with its own line instead. The handler is
// installed once and passes every other bus error on to the handler before it.
class CutShortGuard {
 public:
  CutShortGuard();
  CutShortGuard(const CutShortGuard&) = delete;
  CutShortGuard& operator=(const CutShortGuard&) = delete;
  ~CutShortGuard();

  bool FileWasCutShort() const;
};

}  // namespace kestrova
