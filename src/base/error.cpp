/*
 * Builds errors as immutable chains of shared nodes and searches them by node identity, so
 * wrapping shares the cause instead of copying it.
 */
#include "base/error.h"

namespace pixtrand::base {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr}));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Message();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  // If cause is no error, its null pointer simply ends the chain here.
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_}));
}

const std::string& Error::Message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::Unwrap() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Is(const Error& err, const Error& target) {
  // "No error" matches only itself; the loop below never visits it.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

}  // namespace pixtrand::base
