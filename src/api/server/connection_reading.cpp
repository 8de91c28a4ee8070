#include <boost/beast/http/parser.hpp>
#include <stdexcept>

#include "api/http/status.h"
#include "api/server/connection_over.h"

namespace pixtrand::api {

template <class Stream>
void ConnectionOver<Stream>::setDeadline(base::TimePoint at) {
  deadline_ = at;
  if (at < timer_due_) armTimer(at);
}

template <class Stream>
void ConnectionOver<Stream>::armTimer(base::TimePoint at) {
  timer_due_ = at;
  const uint64_t gen = ++timer_gen_;
  timer_.expires_at(at);
  timer_.async_wait(
      [self = self(), gen](const beast::error_code&) { self->guarded([&] { self->onTimer(gen); }); });
}

template <class Stream>
void ConnectionOver<Stream>::onTimer(uint64_t gen) {
  if (gen != timer_gen_) return;  // superseded by a later arming
  timer_due_ = kNever;
  if (closed_ || deadline_ == kNever) return;
  if (base::Clock::now() < deadline_) return armTimer(deadline_);
  close();  // the phase ran out of time
}

template <class Stream>
void ConnectionOver<Stream>::readRequest() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
  parser_->body_limit(boost::none);
  parser_->eager(false);
  phase_ = phase::kIdle;
  body_unread_ = false;
  endBusy();
  if (host_.ShuttingDown()) return close();
  if (!first_) setDeadline(base::Clock::now() + options_.idle_timeout);
  if (buffer_.size() > 0) {
    beginRequest();
    return parse();
  }
  // Only a connection that has been served may give way to a new one: a
  // fresh one may have its first request already on the way.
  idle_.store(!first_, std::memory_order_relaxed);
  read();
}

template <class Stream>
void ConnectionOver<Stream>::read() {
  if (reading_) return;
  const std::size_t room = buffer_.max_size() - buffer_.size();
  if (room == 0) {
    // Only a header that does not end can fill the buffer.
    if (phase_ == phase::kHeader) return refuse(kStatusRequestHeaderFieldsTooLarge);
    return close();
  }
  reading_ = true;
  stream_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                          [self = self()](const beast::error_code& ec, std::size_t n) {
                            self->guarded([&] { self->onRead(ec, n); });
                          });
}

template <class Stream>
void ConnectionOver<Stream>::onRead(const beast::error_code& ec, std::size_t n) {
  reading_ = false;
  if (closed_) return;
  if (!ec) buffer_.commit(n);
  switch (phase_) {
    case phase::kHandshake: return;
    case phase::kIdle:
    case phase::kHeader:
    case phase::kBody:
      if (ec) return close();
      if (phase_ == phase::kIdle) beginRequest();
      return parse();
    case phase::kHandler:
      // Bytes are the next request (kept, not read further); an end of
      // stream or an error means the client went away.
      if (ec) {
        peer_gone_ = true;
        if (req_cancel_) req_cancel_();
      }
      return;
    case phase::kWriting:
      if (ec) peer_gone_ = true;
      return;  // the write's completion decides
    case phase::kLinger:
      if (ec) return close();
      buffer_.clear();
      return read();
  }
}

template <class Stream>
void ConnectionOver<Stream>::beginRequest() {
  phase_ = phase::kHeader;
  idle_.store(false, std::memory_order_relaxed);
  // The limit of a later request runs from its first bytes; it is only
  // needed (and the clock read) when they do not hold the whole header.
  header_deadline_set_ = first_;
}

template <class Stream>
void ConnectionOver<Stream>::parse() {
  beast::error_code ec;
  if (phase_ == phase::kHeader) {
    std::size_t used = 0;
    try {
      used = parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      // One field longer than the parser can hold.
      return refuse(kStatusRequestHeaderFieldsTooLarge);
    }
    buffer_.consume(used);
    if (ec == http::error::need_more) {
      if (!header_deadline_set_) {
        setDeadline(base::Clock::now() + options_.read_header_timeout);
        header_deadline_set_ = true;
      }
      return read();
    }
    if (ec == http::error::header_limit) return refuse(kStatusRequestHeaderFieldsTooLarge);
    if (ec) {
      const http::request_header<> line = RequestLineHeader(bufferText());
      const unsigned v = line.version();
      return refuse(v != 10 && v != 11 && ec == http::error::bad_version ? kStatusHTTPVersionNotSupported
                                                                         : kStatusBadRequest);
    }
    if (const int refusal = RefusalFor(parser_->get().base()); refusal != 0) return refuse(refusal);
    if (parser_->is_done()) return dispatch(0);
    const auto& msg = parser_->get();
    const auto length = parser_->content_length();
    const auto expect = msg.find(http::field::expect);
    if ((expect != msg.end() && beast::iequals(expect->value(), "100-continue")) ||
        (length && *length > options_.max_body_bytes)) {
      // Left unread; the connection closes after the reply.
      body_unread_ = true;
      return dispatch(0);
    }
    parser_->body_limit(options_.max_body_bytes);
    parser_->eager(true);
    phase_ = phase::kBody;
    setDeadline(base::Clock::now() + options_.body_read_timeout);
  }
  while (!parser_->is_done()) {
    if (buffer_.size() == 0) return read();
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more || (!ec && used == 0)) return read();
    if (ec == http::error::body_limit) {
      body_unread_ = true;
      break;
    }
    if (ec) return refuse(kStatusBadRequest);
  }
  dispatch(0);
}

template <class Stream>
std::string_view ConnectionOver<Stream>::bufferText() const {
  return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
}

template <class Stream>
void ConnectionOver<Stream>::refuse(int status) {
  body_unread_ = true;
  dispatch(status);
}

template class ConnectionOver<tcp::socket>;
template class ConnectionOver<ssl::stream<tcp::socket>>;

}  // namespace pixtrand::api
