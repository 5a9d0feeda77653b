// kestrova-jpeg: turns one picture (PNG, JPEG, BMP, GIF, TIFF or WebP, told apart by content)
// into a JPEG beside it, for the splitter to cut.
//
//   kestrova-jpeg -out jpeg <input>
//
// Exit status 0 when the JPEG was written, 1 when the input could not be converted (one line on
// standard error says why, and no JPEG is left), 2 for a wrong command line.

#include "picture_to_jpeg.h"

#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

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

int Run(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "-out") != 0 || std::strcmp(argv[2], "jpeg") != 0) {
    std::fputs("usage: kestrova-jpeg -out jpeg <input>\n", stderr);
    return kExitUsage;
  }
  // The TIFF reader keeps libtiff's messages to itself; anything the library still says outside
  // a file of its own must not add lines to standard error.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  const std::string input = argv[3];
  const kestrova::ConversionResult result =
      kestrova::ConvertPictureToJpeg(input, kestrova::JpegPathFor(input));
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
