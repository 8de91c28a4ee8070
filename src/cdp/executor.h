// Command executors: what protocol commands are sent to. A Browser runs
// browser-level commands, a Target commands of its session; both implement
// Executor. A scope can carry the executor that commands issued in it go to
// (WithExecutor); Execute(ctx, params) uses it.
//
// Commands are parameter records (see cdp/json.h) naming their method
// (kMethod) and, when the command has a result, its record (Returns):
//
//   auto doc = cdp::Execute(ctx, *target, dom::GetDocumentParams{});
//   if (!doc) return doc.error();
//   use(doc->root);
//
// Thread-safe: executors may be used from any number of tasks at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cdp/errors.h"
#include "cdp/json.h"

namespace pixtrand::cdp {

// A non-owning view of a command's parameter record, or of none.
class ParamsRef {
 public:
  ParamsRef() = default;
  template <json::Record T>
  ParamsRef(const T& record)  // NOLINT: implicit by design
      : obj_(&record), encode_([](const void* obj, std::string& out) {
          return json::MarshalTo(*static_cast<const T*>(obj), out);
        }) {}

  bool empty() const { return obj_ == nullptr; }
  // Appends the record's JSON text to out.
  base::Status EncodeTo(std::string& out) const { return encode_(obj_, out); }

 private:
  const void* obj_ = nullptr;
  base::Status (*encode_)(const void*, std::string&) = nullptr;
};

// A non-owning view of the record a command's result is decoded into, or of none.
class ResultRef {
 public:
  ResultRef() = default;
  template <class T>
  requires(json::Record<T> || std::is_same_v<T, json::RawMessage>)
      ResultRef(T& record)  // NOLINT: implicit by design
      : obj_(&record), decode_([](void* obj, const json::RawMessage& raw) {
          if constexpr (std::is_same_v<T, json::RawMessage>) {
            *static_cast<T*>(obj) = raw;
            return base::Ok();
          } else {
            return json::Unmarshal(raw.empty() ? json::RawMessage("{}") : raw, *static_cast<T*>(obj));
          }
        }) {}

  bool empty() const { return obj_ == nullptr; }
  base::Status DecodeFrom(const json::RawMessage& raw) const { return decode_(obj_, raw); }

 private:
  void* obj_ = nullptr;
  base::Status (*decode_)(void*, const json::RawMessage&) = nullptr;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Sends the command and waits for its reply or for ctx to end. Fails with
  // the reply's error ("<message> (<code>)"), ctx's error, ErrChannelClosed,
  // or an encoding or decoding error.
  virtual base::Status Execute(const base::Context& ctx, std::string_view method, ParamsRef params,
                               ResultRef result) = 0;
};

template <class P>
concept HasReturns = requires {
  typename P::Returns;
};

// Runs the command params on ex: a Status for commands without a result
// record, a Result of the record otherwise.
template <class P>
auto Execute(const base::Context& ctx, Executor& ex, const P& params) {
  if constexpr (HasReturns<P>) {
    typename P::Returns out;
    if (auto st = ex.Execute(ctx, P::kMethod, ParamsRef(params), ResultRef(out)); !st) {
      return base::Result<typename P::Returns>(std::unexpected(st.error()));
    }
    return base::Result<typename P::Returns>(std::move(out));
  } else {
    return ex.Execute(ctx, P::kMethod, ParamsRef(params), ResultRef());
  }
}

// A child scope whose commands go to ex.
base::Context WithExecutor(const base::Context& parent, std::shared_ptr<Executor> ex);
// The executor carried by ctx (the nearest enclosing one), or null.
std::shared_ptr<Executor> ExecutorFromContext(const base::Context& ctx);

// Runs the command on the executor carried by ctx; fails with
// ErrInvalidContext when there is none.
template <class P>
auto Execute(const base::Context& ctx, const P& params)
    -> decltype(Execute(ctx, std::declval<Executor&>(), params)) {
  auto ex = ExecutorFromContext(ctx);
  if (!ex) return std::unexpected(ErrInvalidContext);
  return Execute(ctx, *ex, params);
}

}  // namespace pixtrand::cdp
