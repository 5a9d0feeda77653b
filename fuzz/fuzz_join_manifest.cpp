// libFuzzer target over what kestrova-join believes of a manifest: its lines, and the picture,
// places and sizes they give the pieces. The bytes are the manifest; two real pieces of a 4 x 4
// picture lie beside it. Whatever the lines say, the join ends with the picture written or a
// reason and nothing written.

#include "join_manifest.h"
#include "picture_joiner.h"
#include "png_writer.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// A folder of its own with the two pieces, removed when the fuzzer ends.
class Sandbox {
 public:
  Sandbox() {
    char name[] = "/tmp/kestrova-fuzz-join-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
      std::abort();
    }
    folder_ = name;
    std::uint8_t pixels[2 * 4 * 3];
    for (int piece = 1; piece <= 2; ++piece) {
      for (std::size_t i = 0; i < sizeof pixels; ++i) {
        pixels[i] = static_cast<std::uint8_t>(i * 9 + piece * 50);
      }
      const kestrova::PngPixels rows{pixels, 4, 2, 12, kestrova::PngColourType::kRgb, 8};
      if (!kestrova::WritePngFile(rows, QFile::decodeName(Path(PieceName(piece)).c_str()),
                                  kestrova::DefaultPngCompression(), {})
               .ok) {
        std::abort();
      }
    }
  }
  ~Sandbox() {
    for (const std::string& name :
         {PieceName(1), PieceName(2), std::string("manifest.jsonl"), std::string("joined.png")}) {
      ::unlink(Path(name).c_str());
    }
    ::rmdir(folder_.c_str());
  }

  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

 private:
  static std::string PieceName(int piece) { return "p_000" + std::to_string(piece) + ".png"; }
  std::string folder_;
};

const Sandbox& TheSandbox() {
  static const Sandbox sandbox;
  return sandbox;
}

bool WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool written = fd >= 0 && ::write(fd, data, size) == static_cast<ssize_t>(size);
  return ::close(fd) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Sandbox& sandbox = TheSandbox();
  const std::string manifest = sandbox.Path("manifest.jsonl");
  const std::string output = sandbox.Path("joined.png");
  if (!WriteFile(manifest, data, size)) {
    return 0;
  }
  kestrova::JoinRequest request;
  if (!kestrova::ReadManifest(manifest, {}, request).empty()) {
    return 0;
  }
  request.output = output;
  request.inputs.push_back(manifest);
  const kestrova::JoinResult result = kestrova::JoinPieces(request);
  struct stat status {};
  const bool written = ::stat(output.c_str(), &status) == 0;
  // A join either writes the picture and says nothing, or says why and writes nothing.
  if (result.error.empty() != written) {
    __builtin_trap();
  }
  ::unlink(output.c_str());
  return 0;
}
