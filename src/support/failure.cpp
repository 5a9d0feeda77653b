/*
 * Throws Failure values and turns any caught exception back into one, so handlers always read a
 * code and a description.
 */
#include "failure.h"

#include <new>

namespace kestrova {

Failure CurrentFailure(std::exception_ptr error) {
  try {
    // Rethrowing lets the catch order sort the error: a Failure stays as is, bad_alloc becomes
    // code 7, other standard exceptions keep their text under code 0.
    std::rethrow_exception(error);
  } catch (const Failure& failure) {
    return failure;
  } catch (const std::bad_alloc&) {
    return Failure(7, QStringLiteral("Out of memory"));
  } catch (const std::exception& other) {
    return Failure(0, QString::fromLocal8Bit(other.what()));
  } catch (...) {
    return Failure(0, QStringLiteral("Unexpected failure"));
  }
}

void Raise(int code, const QString& description) {
  throw Failure(code, description);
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
