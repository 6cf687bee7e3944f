/*
 * Builds Error values: plain text with a kind, wrapped chains whose cause is held as a shared
 * immutable copy, the two context errors, and translations of errno values. Is walks the cause
 * chain, so a kind stays testable through any number of wraps.
 */
#include "base/error.h"

#include <cerrno>
#include <cctype>
#include <cstring>

namespace qmr::base {

Error::Error(std::string text, ErrorKind kind) : text_(std::move(text)), kind_(kind) {}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  // The wrapper's own kind is kOther; the cause's kind stays reachable through cause_ for Is and
  // IsContextError.
  Error e(std::string(prefix) + ": " + cause.text_, ErrorKind::kOther);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Canceled() { return Error("context canceled", ErrorKind::kCanceled); }
Error Error::DeadlineExceeded() { return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded); }

Error Error::FromErrno(int err, std::string_view prefix) {
  ErrorKind kind = ErrorKind::kOther;
  // Every other errno value gives kOther.
  if (err == ENOENT) kind = ErrorKind::kNotFound;
  if (err == EEXIST) kind = ErrorKind::kExists;
  // strerror texts start with a capital letter; our convention is lower case.
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text(prefix);
  // With an empty prefix the text is the reason alone, for example "no such file or directory".
  if (!text.empty()) text += ": ";
  text += reason;
  return Error(std::move(text), kind);
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace qmr::base
