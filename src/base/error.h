// Errors are values: an Error carries a lower-case text, a kind that callers can test,
// and an optional wrapped cause whose text follows ": ".
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qmr::base {

enum class ErrorKind {
  kOther,
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // a context deadline or time limit passed
  kNotFound,          // a file or record does not exist
  kExists,            // exclusive creation found the object already there
  kInvalid,           // malformed input
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther);

  // Wrap gives "prefix: <cause text>", keeping the cause reachable for Is().
  static Error Wrap(std::string_view prefix, const Error& cause);
  static Error Canceled();
  static Error DeadlineExceeded();
  // FromErrno gives the strerror text of errno value `err`, with kNotFound for ENOENT
  // and kExists for EEXIST.
  static Error FromErrno(int err, std::string_view prefix = {});

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // Is reports whether this error or any wrapped cause has `kind`.
  bool Is(ErrorKind kind) const;
  // A context cancellation or deadline anywhere in the chain.
  bool IsContextError() const { return Is(ErrorKind::kCanceled) || Is(ErrorKind::kDeadlineExceeded); }

  // WithDetail attaches a structured value (for example a server's error answer) that
  // callers find again with Detail<T>(), on this error or on any error wrapping it.
  Error WithDetail(std::any detail) const {
    Error e = *this;
    e.detail_ = std::make_shared<const std::any>(std::move(detail));
    return e;
  }
  template <class T>
  const T* Detail() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->detail_) {
        if (const T* v = std::any_cast<T>(e->detail_.get())) return v;
      }
    }
    return nullptr;
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> detail_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Wrapf(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, cause));
}
inline Status Ok() { return {}; }

}  // namespace qmr::base
