// The protocol's JSON rules, in one place: everything the driver sends to the
// browser is written by Writer and everything it decodes is read by Reader.
//
// Rules (both directions):
// - Member names match exactly, case-sensitive; unknown members are skipped.
// - Two members with the same name in one object are a decoding error.
// - Bytes that are not part of a valid UTF-8 sequence become U+FFFD, each
//   byte on its own, when a string is decoded and when one is encoded.
//   RawMessage keeps its bytes until it is decoded.
// - Output is compact and escapes only what JSON requires (quote, backslash,
//   control characters); "<", ">", "&", U+2028 and U+2029 stay as they are.
//
// Protocol records describe their members with a `Fields` member template:
//
//   struct NavigateParams {
//     std::string url;
//     std::string referrer;
//     template <class V> void Fields(V& v) {
//       v("url", url, json::Required);
//       v("referrer", referrer);
//     }
//   };
//
// An optional member (the default) is left out when it is empty or zero,
// except booleans, which are always written; std::optional members are left
// out only when disengaged, so an explicit zero is written. Required members
// are always written. Supported member types: std::string, bool, integers,
// double, std::optional, std::vector, std::map with string keys,
// std::shared_ptr to a record, nested records, RawMessage (undecoded JSON),
// Base64 (bytes carried as base64 text) and boost::json::value/object (free
// shape).
//
// Large strings are read without copies where possible: a string without
// escapes and with valid UTF-8 is handed out as a view into the input, and
// Base64 members are decoded straight from that view.
//
// Reader and Writer are used by one thread at a time; the free functions are
// thread-safe.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace pixtrand::cdp::json {

enum class Presence { kOptional, kRequired };
inline constexpr Presence Required = Presence::kRequired;

// Raw JSON text, kept undecoded. It either owns its text or shares the
// buffer of the message it was read from (no copy of large payloads).
// Immutable; copies are cheap.
class RawMessage {
 public:
  RawMessage() = default;
  explicit RawMessage(std::string text);
  RawMessage(std::shared_ptr<const std::string> owner, std::string_view view)
      : owner_(std::move(owner)), view_(view) {}

  std::string_view text() const { return view_; }
  bool empty() const { return view_.empty(); }
  // The buffer the text lives in, when it is shared.
  const std::shared_ptr<const std::string>& owner() const { return owner_; }
  // Whether the text is empty or one of {}, [], "" and null: the values
  // that the message envelope leaves out.
  bool IsEmptyValue() const;

 private:
  std::shared_ptr<const std::string> owner_;
  std::string_view view_;
};

// Bytes that travel as standard base64 text (with padding).
struct Base64 {
  std::string bytes;
};

// Standard base64 with padding.
std::string EncodeBase64(std::string_view bytes);
void AppendBase64(std::string& out, std::string_view bytes);
// Appends the decoded bytes to out; fails on anything but canonical input.
base::Status DecodeBase64(std::string_view text, std::string& out);

// The length of the valid UTF-8 sequence at p, or 0 when p[0] does not start one.
size_t ValidUTF8Length(const unsigned char* p, const unsigned char* end);

// A pull reader over one complete JSON text. After the first failure every
// operation returns false and err() holds the reason.
class Reader {
 public:
  // Nesting limit of decoded values. Decoding recurses once or twice per
  // level (a DOM node's children are two levels), so this bounds the stack
  // a deep document can take on the driver's tasks.
  static constexpr int kMaxDepth = 2000;

  // owner, when given, holds text; raw values then share it instead of copying.
  explicit Reader(std::string_view text, std::shared_ptr<const std::string> owner = nullptr);

  bool ok() const { return !err_; }
  const base::Error& err() const { return err_; }

  // General decoding (for values a page returns, not protocol messages):
  // a record member matches a name that differs only in letter case when
  // no member matches exactly, and a repeated name is no error (the last
  // value wins).
  void SetGeneral(bool general) { general_ = general; }
  bool general() const { return general_; }
  // Records a failure (the first one wins) and returns false.
  bool Fail(std::string message);
  bool SyntaxError(std::string message);

  // The kind of the next value without consuming it: '{', '[', '"', 't',
  // 'f', 'n', '0' for a number, or 0 at the end of input or after a failure.
  char Peek();
  // "object", "array", "string", "number", "bool", "null" for a Peek result.
  static const char* KindName(char kind);

  bool ReadNull();
  bool ReadBool(bool& v);
  bool ReadInt(int64_t& v);
  bool ReadDouble(double& v);
  // A number of either kind: is_int tells which of i and d was set.
  bool ReadNumber(int64_t& i, double& d, bool& is_int);
  bool ReadString(std::string& out);
  // A view of the decoded string: into the input when it needs no
  // decoding, else into scratch.
  bool ReadStringView(std::string_view& out, std::string& scratch);
  bool BeginObject();
  // The next member's name; false at the end of the object or on failure.
  // The name stays valid until the object ends.
  bool NextMember(std::string_view& key);
  bool BeginArray();
  // Whether another element follows; false at the end of the array or on failure.
  bool NextElement();
  // Skips one value (member names are checked for duplicates).
  bool Skip();
  // Captures one value's text (syntax is checked, member names are not).
  bool ReadRaw(RawMessage& out);
  // Succeeds when only white space follows.
  bool Finish();

  // Fails with a type error for the next value ("cannot unmarshal X into Y").
  bool TypeError(const char* target);

 private:
  struct Level {
    bool object;
    bool first;
    size_t keys_start;
    size_t arena_start;
  };
  struct Key {
    uint64_t hash;
    std::string_view name;
  };

  void skipSpace();
  bool lexString(const char*& end, bool& plain);
  void decodeString(const char* begin, const char* end, std::string& out);
  bool readStringAt(std::string_view& out, std::string& scratch);
  bool lexNumber(const char*& end, bool& integer);
  bool lexLiteral(std::string_view word);
  bool skipValue(int depth, bool check_names);
  void endLevel();

  const char* begin_;
  const char* p_;
  const char* end_;
  std::shared_ptr<const std::string> owner_;
  base::Error err_;
  bool general_ = false;
  std::vector<Level> levels_;
  std::vector<Key> keys_;
  std::deque<std::string> arena_;  // decoded member names (stable addresses)
};

// Appends compact JSON to a string.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void Key(std::string_view name);
  void BeginArray();
  void EndArray();
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // NaN and infinities make ok() false
  void Bool(bool v);
  void Null();
  // Writes already-encoded JSON text as the next value ("null" when empty).
  void Raw(std::string_view json);
  void Base64(std::string_view bytes);

  bool ok() const { return ok_; }

 private:
  void beforeValue() {
    if (need_comma_) out_ += ',';
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
  bool ok_ = true;
};

// Appends s as a JSON string literal (quotes included) with the rules above.
void AppendString(std::string& out, std::string_view s);

namespace detail {
struct Probe {
  template <class T>
  void operator()(std::string_view, T&, Presence = Presence::kOptional) {}
};
}  // namespace detail

template <class T>
concept Record = std::is_class_v<T> && requires(T& t, detail::Probe& p) {
  t.Fields(p);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

void EncodeDynamic(Writer& w, const boost::json::value& v);
bool DecodeDynamic(Reader& r, boost::json::value& v, int depth = 0);

// Whether an optional member holding v is left out.
template <class T>
bool IsEmptyMember(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return false;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return !v;
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, json::Base64>) {
    return v.bytes.empty();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    return v.empty();
  } else {
    return false;  // records are always written
  }
}

template <class T>
void EncodeValue(Writer& w, const T& v);

struct FieldEncoder {
  Writer& w;
  template <class T>
  void operator()(std::string_view name, const T& v, Presence presence = Presence::kOptional) {
    if (presence == Presence::kOptional && IsEmptyMember(v)) return;
    w.Key(name);
    EncodeValue(w, v);
  }
};

template <class T>
void EncodeValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (v) {
      EncodeValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) EncodeValue(w, e);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      EncodeValue(w, e);
    }
    w.EndObject();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    w.Raw(v.text());
  } else if constexpr (std::is_same_v<T, json::Base64>) {
    w.Base64(v.bytes);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    EncodeDynamic(w, v);
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    EncodeDynamic(w, boost::json::value(v));
  } else if constexpr (Record<T>) {
    w.BeginObject();
    FieldEncoder enc{w};
    const_cast<T&>(v).Fields(enc);  // Fields only reads when given an encoder
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type cannot be encoded as protocol JSON");
  }
}

template <class T>
bool DecodeValue(Reader& r, T& v, int depth = 0);

struct FieldDecoder {
  Reader& r;
  std::string_view key;
  int depth;
  bool fold = false;  // match ignoring letter case
  bool matched = false;
  template <class T>
  void operator()(std::string_view name, T& v, Presence = Presence::kOptional) {
    if (matched || (fold ? !base::EqualFoldASCII(name, key) : name != key)) return;
    matched = true;
    DecodeValue(r, v, depth);
  }
};

template <class T>
bool DecodeValue(Reader& r, T& v, int depth) {
  if (depth > Reader::kMaxDepth) return r.Fail("json: exceeded max depth");
  if constexpr (std::is_same_v<T, RawMessage>) {
    return r.ReadRaw(v);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return DecodeDynamic(r, v, depth);
  } else {
    const char kind = r.Peek();
    if (!r.ok()) return false;
    if (kind == 'n') {  // null leaves the value as it is, or empties it
      if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) v.reset();
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) v.clear();
      return r.ReadNull();
    }
    if constexpr (std::is_same_v<T, bool>) {
      return r.ReadBool(v);
    } else if constexpr (std::is_integral_v<T>) {
      int64_t n = 0;
      if (!r.ReadInt(n)) return false;
      if (!std::in_range<T>(n)) return r.Fail("json: number " + std::to_string(n) + " overflows the member");
      v = static_cast<T>(n);
      return true;
    } else if constexpr (std::is_floating_point_v<T>) {
      double d = 0;
      if (!r.ReadDouble(d)) return false;
      v = static_cast<T>(d);
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return r.ReadString(v);
    } else if constexpr (std::is_same_v<T, json::Base64>) {
      std::string_view text;
      std::string scratch;
      if (!r.ReadStringView(text, scratch)) return false;
      v.bytes.clear();
      if (auto st = DecodeBase64(text, v.bytes); !st) return r.Fail(st.error().Message());
      return true;
    } else if constexpr (IsOptional<T>::value) {
      if (!v) v.emplace();
      return DecodeValue(r, *v, depth);
    } else if constexpr (IsSharedPtr<T>::value) {
      v = std::make_shared<typename T::element_type>();
      return DecodeValue(r, *v, depth);
    } else if constexpr (IsVector<T>::value) {
      if (kind != '[') return r.TypeError("array");
      v.clear();
      if (!r.BeginArray()) return false;
      while (r.NextElement()) {
        v.emplace_back();
        if (!DecodeValue(r, v.back(), depth + 1)) return false;
      }
      return r.ok();
    } else if constexpr (IsStringMap<T>::value) {
      if (kind != '{') return r.TypeError("object");
      if (!r.BeginObject()) return false;
      std::string_view key;
      while (r.NextMember(key)) {
        if (!DecodeValue(r, v[std::string(key)], depth + 1)) return false;
      }
      return r.ok();
    } else if constexpr (std::is_same_v<T, boost::json::object>) {
      if (kind != '{') return r.TypeError("object");
      boost::json::value dyn;
      if (!DecodeDynamic(r, dyn, depth)) return false;
      v = std::move(dyn.as_object());
      return true;
    } else if constexpr (Record<T>) {
      if (kind != '{') return r.TypeError("object");
      if (!r.BeginObject()) return false;
      std::string_view key;
      while (r.NextMember(key)) {
        FieldDecoder dec{r, key, depth + 1};
        v.Fields(dec);
        if (!dec.matched && r.general()) {
          FieldDecoder folded{r, key, depth + 1, true};
          v.Fields(folded);
          dec.matched = folded.matched;
        }
        if (!dec.matched && !r.Skip()) return false;
        if (!r.ok()) return false;
      }
      return r.ok();
    } else {
      static_assert(sizeof(T) == 0, "type cannot be decoded from protocol JSON");
    }
  }
}

// Appends the JSON text of v to out. Fails (and leaves out unspecified) when
// v holds a number JSON cannot carry (NaN, infinities).
template <class T>
base::Status MarshalTo(const T& v, std::string& out) {
  Writer w(out);
  EncodeValue(w, v);
  if (!w.ok()) return base::Fail("json: unsupported value: NaN or infinite number");
  return base::Ok();
}

template <class T>
base::Result<std::string> Marshal(const T& v) {
  std::string out;
  if (auto st = MarshalTo(v, out); !st) return std::unexpected(st.error());
  return out;
}

// Decodes one complete JSON text into v. owner, when given, holds text and
// lets RawMessage members share it.
template <class T>
base::Status Unmarshal(std::string_view text, T& v, std::shared_ptr<const std::string> owner = nullptr) {
  Reader r(text, std::move(owner));
  if (!DecodeValue(r, v) || !r.Finish()) return std::unexpected(r.err());
  return base::Ok();
}

template <class T>
base::Status Unmarshal(const RawMessage& raw, T& v) {
  return Unmarshal(raw.text(), v, raw.owner());
}

// Decodes a value a page produced (see Reader::SetGeneral): member names
// match without regard to letter case, repeated names are no error.
template <class T>
base::Status UnmarshalGeneral(const RawMessage& raw, T& v) {
  Reader r(raw.text(), raw.owner());
  r.SetGeneral(true);
  if (!DecodeValue(r, v) || !r.Finish()) return std::unexpected(r.err());
  return base::Ok();
}

}  // namespace pixtrand::cdp::json
