// Errors as values.
//
// An Error carries a message and, optionally, the error it wraps. Errors are
// immutable and cheap to copy (a shared pointer). Sentinel errors are created
// once (usually as `inline const Error ErrX = Error::New("...")`) and are
// recognised by identity through any number of wrapping layers with Is().
// A default-constructed Error means "no error"; Result<T> never holds one.
// Thread-safe: Errors may be shared freely between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pixtrand::base {

class Error {
 public:
  Error() = default;

  // A new error with the given text.
  static Error New(std::string message);
  // "prefix: cause". The cause stays recognisable by identity.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // An error whose whole text is `message` and that wraps `cause`; for texts
  // where the cause's text is not simply appended.
  static Error WithCause(std::string message, const Error& cause);

  explicit operator bool() const { return rep_ != nullptr; }
  // The full text, causes included ("" for no error).
  const std::string& Message() const;
  // The wrapped error, or no error.
  Error Unwrap() const;

  // Identity comparison: the same error value, not the same text.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Whether err is target or wraps it at any depth.
bool Is(const Error& err, const Error& target);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
// An empty success for Status-returning functions.
inline Status Ok() { return {}; }

}  // namespace pixtrand::base
