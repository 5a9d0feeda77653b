#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestrova {

// The manifest of one run: one line per input, each handed to the file as soon as it is known, so
// the lines of the inputs a killed run finished are there. Opening starts the file afresh: a
// manifest describes one run (a resumed run lists the inputs it skipped too).
class ManifestWriter {
 public:
  struct Opened;
  static Opened Open(const std::string& path);

  ManifestWriter(const ManifestWriter&) = delete;
  ManifestWriter& operator=(const ManifestWriter&) = delete;
  ~ManifestWriter();

  // Appends the line and a line break in one write. Returns an error text, empty on success.
  std::string Append(std::string_view line);

  // Flushes the file to disk and closes it. Returns an error text, empty on success.
  std::string Close();

 private:
  ManifestWriter(int descriptor, std::string path);

  int descriptor_;
  std::string path_;
};

struct ManifestWriter::Opened {
  std::unique_ptr<ManifestWriter> writer;
  std::string error;  // why the file could not be opened, when `writer` is empty
};

}  // namespace kestrova
