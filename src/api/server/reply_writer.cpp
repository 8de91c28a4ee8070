/*
 * Collects a handler's reply in memory and turns it into an HTTP/1.x head and body once the
 * handler is done. Begin clears the previous reply, WriteHeader and Write fix the status and
 * gather the body, and Finish writes the head into the caller's buffer and returns the body as a
 * view. Because the whole body is known by then, its length can be declared and its type detected.
 * A status_ of 0 means that no final status has been chosen yet.
 */
#include "api/server/reply_writer.h"

#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

#include "api/http/status.h"
#include "api/server/sniff.h"

namespace pixtrand::api {

namespace http = boost::beast::http;

namespace {

// Accepts HTTP token characters only; a name with a space, colon or line break could otherwise
// change the structure of the head.
bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

template <class N>
void appendNumber(std::string& out, N n) {
  // A 64-bit number takes at most 20 characters, sign included, so to_chars cannot run out of room
  // and its error is not checked.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

void appendFieldValue(std::string& out, std::string_view value) {
  // Line breaks inside a value would start a new header line.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

// The view points into a buffer of the calling thread, which a later call on that thread may
// overwrite; copy it to keep it.
std::string_view HTTPDate() {
  // Formatted once per second per thread.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char buf[40];
  thread_local int len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                        kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = now;
  }
  return {buf, static_cast<std::size_t>(len)};
}

void ReplyWriter::Begin(bool head) {
  Reset();
  head_ = head;
}

bool ReplyWriter::Reset() {
  header_.clear();
  sent_.reset();
  status_ = 0;
  body_.clear();
  body_len_ = 0;
  return true;
}

void ReplyWriter::WriteHeader(int status) {
  if (status < 100 || status > 999)
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  // Tested after the range check, so an invalid code throws even when a status is already set. A
  // 1xx code leaves status_ at 0, and a final status can still follow it.
  if (status_ != 0) return;  // the status is sent once
  if (status < 200) return;  // informational replies are not sent
  status_ = status;
  // Later header changes no longer reach the client.
  if (header_.begin() != header_.end()) sent_.emplace(header_);
}

base::Result<std::size_t> ReplyWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(kStatusOK);
  if (!BodyAllowedForStatus(status_)) {
    return base::Fail("http: request method or response status code does not allow body");
  }
  // Counts the full size even for HEAD, where body_ keeps only a prefix: a HEAD handler that
  // writes 2000 bytes gets "Content-Length: 2000" and sends no body.
  body_len_ += data.size();
  if (!head_) {
    body_.append(data);
  } else if (body_.size() < kSniffLen) {
    // A HEAD reply sends no body, but its first bytes still label it.
    body_.append(data.substr(0, kSniffLen - body_.size()));
  }
  return data.size();
}

// keep_alive goes in as the caller's wish and comes out false if the handler asked to close. The
// returned view refers to body_, so it must be sent before the next Begin, Reset or Write.
std::string_view ReplyWriter::Finish(std::string& out, unsigned version, bool& keep_alive) {
  if (status_ == 0) WriteHeader(kStatusOK);
  const api::Header& h = sent_ ? *sent_ : header_;
  const bool body_allowed = BodyAllowedForStatus(status_);
  // A HEAD reply without body bytes, and a 304, keep the length the handler
  // declared; otherwise the length is the body's.
  const bool handler_length = (body_allowed && head_ && body_len_ == 0) || status_ == kStatusNotModified;
  bool has_type = false;
  bool has_date = false;

  out.clear();
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(out, status_);
  out.push_back(' ');
  const std::string_view reason = StatusText(status_);
  if (reason.empty()) {
    out.append("status code ");
    appendNumber(out, status_);
  } else {
    out.append(reason);
  }
  out.append("\r\n");
  for (const auto& field : h) {
    // Connection and Transfer-Encoding are never copied from the handler: the connection line is
    // written below from keep_alive, and the body is sent whole with a length. A declared
    // Content-Length is dropped unless handler_length holds, so that it cannot contradict the real
    // body.
    switch (field.name()) {
      case http::field::connection:
        if (boost::beast::iequals(field.value(), "close")) keep_alive = false;
        continue;
      case http::field::transfer_encoding: continue;
      case http::field::content_length:
        if (!handler_length) continue;
        break;
      case http::field::content_type: has_type = true; break;
      case http::field::date: has_date = true; break;
      default:
        if (!validFieldName(field.name_string())) continue;
        break;
    }
    out.append(field.name_string());
    out.append(": ");
    appendFieldValue(out, field.value());
    out.append("\r\n");
  }
  if (body_allowed && body_len_ > 0 && !has_type) {
    out.append("Content-Type: ").append(DetectContentType(body_)).append("\r\n");
  }
  // For a status without a body no length is made up, and under handler_length any declared one
  // has already been copied above.
  if (body_allowed && !handler_length) {
    out.append("Content-Length: ");
    appendNumber(out, body_len_);
    out.append("\r\n");
  }
  if (!has_date) out.append("Date: ").append(HTTPDate()).append("\r\n");
  // HTTP/1.1 connections persist by default and need a line only to close; HTTP/1.0 ones close by
  // default, so staying open must be said.
  if (!keep_alive) {
    out.append("Connection: close\r\n");
  } else if (version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  if (head_ || !body_allowed) return {};
  return body_;
}

}  // namespace pixtrand::api
