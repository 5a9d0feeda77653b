// kestrova-jpeg: turns one picture (PNG, JPEG, BMP, GIF, TIFF or WebP, told apart by content)
// into a JPEG beside it, for the splitter to cut.
//
//   kestrova-jpeg -out jpeg <input>
//
// Exit status 0 when the JPEG was written, 1 when the input could not be converted (one line on
// standard error says why, and no JPEG is left), 2 for a wrong command line.

#include "codec_messages.h"
#include "picture_reader.h"
#include "picture_to_jpeg.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <unistd.h>

namespace {

constexpr int kExitConverted = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The reason must stay on one line even when the file name holds a line break.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  return text;
}

// The input is mapped: when another program cuts it short while it is read, reading past its new
// end raises SIGBUS. The program then removes its half-written JPEG and ends with its one line,
// as for any other failure. Both are made before the signal can come, since the handler may only
// call what is safe in a signal handler.
char bus_error_line[1024];
std::size_t bus_error_line_size = 0;
char temporary_path[4096];

void OnBusError(int) {
  if (temporary_path[0] != '\0') {
    ::unlink(temporary_path);
  }
  [[maybe_unused]] const ssize_t written =
      ::write(STDERR_FILENO, bus_error_line, bus_error_line_size);
  ::_exit(kExitFailed);
}

void PrepareForBusError(const std::string& input) {
  const std::string line =
      "kestrova-jpeg: " + OneLine(input) + ": " +
      kestrova::Describe(kestrova::Fail(kestrova::FailureKind::kChangedWhileRead)) + "\n";
  bus_error_line_size = std::min(line.size(), sizeof bus_error_line);
  std::memcpy(bus_error_line, line.data(), bus_error_line_size);
  struct sigaction action {};
  action.sa_handler = &OnBusError;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

void RememberTemporary(const std::string& path) {
  if (path.size() < sizeof temporary_path) {
    std::memcpy(temporary_path, path.c_str(), path.size() + 1);
  }
}

int Run(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "-out") != 0 || std::strcmp(argv[2], "jpeg") != 0) {
    std::fputs("usage: kestrova-jpeg -out jpeg <input>\n", stderr);
    return kExitUsage;
  }
  kestrova::KeepCodecMessagesQuiet();
  const std::string input = argv[3];
  PrepareForBusError(input);
  const kestrova::ConversionResult result =
      kestrova::ConvertPictureToJpeg(input, kestrova::JpegPathFor(input), &RememberTemporary);
  if (!result.ok) {
    std::fprintf(stderr, "kestrova-jpeg: %s: %s\n", OneLine(input).c_str(),
                 OneLine(result.reason).c_str());
    return kExitFailed;
  }
  return kExitConverted;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    const std::string reason =
        kestrova::Describe(kestrova::Fail(kestrova::FailureKind::kOutOfMemory));
    std::fprintf(stderr, "kestrova-jpeg: %s\n", reason.c_str());
    return kExitFailed;
  }
}
