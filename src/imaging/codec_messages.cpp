#include "codec_messages.h"

#include <tiffio.h>

namespace kestrova {

void KeepCodecMessagesQuiet() {
  // libtiff's own handlers print; each TIFF read sets handlers of its own, and the other
  // codecs' errors are taken per file by the readers.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
}

}  // namespace kestrova
