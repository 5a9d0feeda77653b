/*
 * Throws RaisedError carrying a failure code and its text. Each named helper passes its fixed code
 * from failure_code with a fixed description, so none of these functions ever returns.
 */
#include "raised_error.h"

namespace kestrova {

void Raise(int code, const QString& description) {
  throw RaisedError(code, description);
}
void RaiseOverflow() {
  Raise(failure_code::kOverflow, QStringLiteral("Overflow"));
}
void RaiseFileNotFound() {
  Raise(failure_code::kFileNotFound, QStringLiteral("File not found"));
}
void RaisePermissionDenied() {
  Raise(failure_code::kPermissionDenied, QStringLiteral("Permission denied"));
}
void RaisePathNotFound() {
  Raise(failure_code::kPathNotFound, QStringLiteral("Path not found"));
}

}  // namespace kestrova
