#pragma once

// libjpeg's error handling for every reader and writer of JPEG in the program: plain C data, so a
// jump back from the library skips no destructor.

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>

namespace kestrova {

// libjpeg reports errors through error_exit, which must not return: it jumps back to the Guard()
// that made the call, keeping the library's message code. The library's err pointer leads back
// here, since the manager is the first member.
struct LibjpegErrors {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
  // The message code of the error or warning that stopped the library, and its text.
  int code = 0;
  char message[JMSG_LENGTH_MAX] = {};
  // With strict warnings, damaged data that the library would paper over with grey fails like an
  // error, unless `lenient` is set for a step whose warnings only lose something optional.
  bool strict_warnings = false;
  bool lenient = false;

  jpeg_error_mgr* Install(bool strict);

  // Stops the library from a callback of ours (such as a progress monitor) with `own_code`.
  [[noreturn]] void Stop(j_common_ptr info, int own_code);

  template <typename Step>
  bool Guard(Step step) {
    // Nothing with a destructor lives between here and the longjmp in the error exit.
    if (setjmp(jump) != 0) {
      return false;
    }
    step();
    return true;
  }
};

}  // namespace kestrova
