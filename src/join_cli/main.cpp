// kestrova-join: puts the pieces written by kestrova-split back into one picture. See --help.

#include "codec_messages.h"
#include "join_manifest.h"
#include "join_options.h"
#include "messages.h"
#include "picture_joiner.h"
#include "picture_reader.h"

#include <cstdio>
#include <new>

namespace {

// Help, version and usage errors are handled before any file is touched, in that order, so
// `--help` wins over a bad option.
int Run(int argc, char** argv) {
  const kestrova::ParsedJoinOptions parsed =
      kestrova::ParseJoinOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::fputs(kestrova::JoinUsage().c_str(), stdout);
    return 0;
  }
  if (parsed.version) {
    std::printf("kestrova-join %s\n", KESTROVA_VERSION);
    return 0;
  }
  if (!parsed.error.empty()) {
    kestrova::PrintUsageError("kestrova-join", parsed.error);
    return kestrova::kExitUsage;
  }
  // A mutable copy, since `parsed` is const and ReadManifest adds the manifest's pieces to the
  // request.
  kestrova::JoinRequest request = parsed.request;
  if (!parsed.manifest.empty()) {
    // A manifest failure ends with 1 before JoinPieces runs, so no output is written.
    if (const std::string failure = kestrova::ReadManifest(parsed.manifest, parsed.input, request);
        !failure.empty()) {
      std::fprintf(stderr, "kestrova-join: %s; nothing was written\n", failure.c_str());
      return 1;
    }
  }
  kestrova::KeepCodecMessagesQuiet();
  const kestrova::JoinResult result = kestrova::JoinPieces(request);
  // The JSON line is printed for failures too, before the error goes to standard error.
  if (parsed.json) {
    std::printf("%s\n", kestrova::JoinJsonLine(request.output, result).c_str());
  }
  if (!result.error.empty()) {
    std::fprintf(stderr, "kestrova-join: %s; nothing was written\n",
                 kestrova::OneLine(result.error).c_str());
    return kestrova::kExitFailed;
  }
  return kestrova::kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("kestrova-join: out of memory\n", stderr);
    return 1;
  }
}
