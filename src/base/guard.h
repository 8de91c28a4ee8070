// Guard: the exception boundary of every thread entry, and of each unit of
// work that a long-lived thread does for somebody else (an event listener
// call, a continuation of a paused request, one export of spans).
//
// An exception that escapes such code is the unexpected (a bad_alloc, a
// broken invariant), and it must never end the process and every render in
// flight with it. Guard runs fn; an exception escaping it is caught, and its
// text handed to failed, which logs it and fails that one unit of work (the
// render, the browser connection, the batch) and nothing else. Guard then
// returns false. failed must not throw (what it throws is dropped).
//
//   readerTask_ = std::jthread([this] {
//     base::Guard([&] { read(); }, [&](std::string_view what) { connectionFailed(what); });
//   });
//
// Thread-safe; holds nothing.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace pixtrand::base {

template <class F, class Failed>
bool Guard(F&& fn, Failed&& failed) noexcept {
  auto tell = [&](std::string_view what) noexcept {
    try {
      failed(what);
    } catch (...) {
      // Nothing is left to tell: the unit of work still ends.
    }
  };
  try {
    std::forward<F>(fn)();
    return true;
  } catch (const std::exception& e) {
    tell(e.what());
  } catch (...) {
    tell("unknown exception");
  }
  return false;
}

}  // namespace pixtrand::base
