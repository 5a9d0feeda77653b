/*
 * Routes libjpeg's errors, and warnings in strict mode, through one exit that stores the message
 * code and text in LibjpegErrors and jumps back to its Guard(); Stop() ends the library the same
 * way with a code of our own.
 */
#include "libjpeg_errors.h"

namespace kestrova {

namespace {

[[noreturn]] void ErrorExit(j_common_ptr info) {
  auto* errors = reinterpret_cast<LibjpegErrors*>(info->err);
  errors->code = info->err->msg_code;
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

void EmitMessage(j_common_ptr info, int level) {
  const auto* errors = reinterpret_cast<LibjpegErrors*>(info->err);
  // Negative levels are warnings; other levels are trace messages and are dropped.
  if (level < 0 && errors->strict_warnings && !errors->lenient) {
    ErrorExit(info);
  }
}

}  // namespace

jpeg_error_mgr* LibjpegErrors::Install(bool strict) {
  jpeg_std_error(&manager);
  manager.error_exit = &ErrorExit;
  manager.emit_message = &EmitMessage;
  // The program's standard error is kept to one line.
  manager.output_message = [](j_common_ptr) {};
  strict_warnings = strict;
  return &manager;
}

void LibjpegErrors::Stop(j_common_ptr info, int own_code) {
  info->err->msg_code = own_code;
  ErrorExit(info);
}

}  // namespace kestrova
