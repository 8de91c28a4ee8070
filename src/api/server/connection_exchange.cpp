#include <boost/asio/defer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "api/http/error_reply.h"
#include "api/http/status.h"
#include "api/server/connection_over.h"

namespace pixtrand::api {

template <class Stream>
void ConnectionOver<Stream>::dispatch(int refusal) {
  // Counted first, so that a shut-down either sees this request or is
  // seen here.
  beginBusy();
  if (host_.ShuttingDown()) return close();  // nothing of the request has run
  keep_alive_ = refusal == 0 && parser_ && parser_->keep_alive() && !body_unread_;
  // The parser holds the request line once it has read it (it reads a
  // header bit by bit); before that, the buffer does.
  http::request_header<> header;
  if (parser_ && (parser_->is_header_done() || !parser_->get().method_string().empty())) {
    header = std::move(parser_->get().base());
  } else {
    header = RequestLineHeader(bufferText());
  }
  parser_.reset();
  head_ = header.method() == http::verb::head;
  auto scope = base::WithCancel(scope_.ctx);
  req_.emplace(std::move(header), scope.ctx, remote_, local_, kTLS);
  req_cancel_ = std::move(scope.cancel);
  if (refusal == 0 && !req_->Valid()) refusal = kStatusBadRequest;
  if (refusal != 0) {
    req_->Refuse(refusal);
    keep_alive_ = false;
    body_unread_ = true;
  }
  writer_.Begin(head_);
  phase_ = phase::kHandler;
  clearDeadline();
  // The pending read notices the client going away while the handler
  // runs. A pipelined request already waits in the buffer, and a body left
  // unread would only be read as if it were the next request: then
  // nothing is read.
  if (buffer_.size() == 0 && !body_unread_) read();
  host_.BeginHandler();
  if (req_->Refusal() == 0 && !host_.RunsInline(*req_)) {
    // On the pool, outside the strand, so that the read above can tell when
    // the client goes away; the strand gets the exchange back afterwards.
    const bool submitted = host_.SubmitHandler([self = self()] {
      self->runHandler();
      asio::defer(self->stream_.get_executor(), [self] { self->guarded([&] { self->onHandlerDone(); }); });
    });
    if (submitted) return;
    req_->Refuse(kStatusServiceUnavailable);  // every handler thread is busy
  }
  // Refusals and handlers that never block run on the strand, after what
  // it runs now (so that pipelined requests do not nest).
  asio::defer(stream_.get_executor(), [self = self()] {
    self->guarded([&] {
      self->runHandler();
      self->onHandlerDone();
    });
  });
}

template <class Stream>
void ConnectionOver<Stream>::runHandler() {
  handler_failed_ = false;
  try {
    host_.RequestHandler()(writer_, *req_);
    // A refusal is answered as such, whatever the handler made of it.
    if (const int refusal = req_->Refusal(); refusal != 0 && writer_.Status() != refusal) {
      writer_.Reset();
      Error(writer_, StatusText(refusal), refusal);
    }
  } catch (const std::exception& e) {
    handler_failed_ = true;
    base::log::Error("panic serving HTTP request", {{"remote", remote_}, {"err", e.what()}});
  } catch (...) {
    handler_failed_ = true;
    base::log::Error("panic serving HTTP request", {{"remote", remote_}, {"err", "unknown exception"}});
  }
  host_.EndHandler();
}

template <class Stream>
void ConnectionOver<Stream>::onHandlerDone() {
  if (req_cancel_) req_cancel_();  // the request is over
  phase_ = phase::kWriting;
  if (closed_) return finalizeClose();
  if (handler_failed_) {
    // A failure that escaped every wrapper: no reply can be trusted.
    return close();
  }
  if (peer_gone_ || host_.ShuttingDown()) keep_alive_ = false;
  const std::string_view body = writer_.Finish(out_, req_->Version(), keep_alive_);
  reply_ = {asio::buffer(out_), asio::buffer(body)};
  total_ = out_.size() + body.size();
  written_ = 0;
  if constexpr (!kTLS) {
    // Most replies fit into the socket's buffer at once: written here,
    // without a round through the reactor.
    beast::error_code ec;
    while (written_ < total_) {
      auto rest = beast::buffers_suffix<std::array<asio::const_buffer, 2>>(reply_);
      rest.consume(written_);
      written_ += socket().write_some(rest, ec);
      if (ec) break;
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close();
    if (written_ == total_) return onReplySent();
  }
  writeRest();
}

template <class Stream>
void ConnectionOver<Stream>::writeRest() {
  setDeadline(base::Clock::now() + options_.write_timeout);
  auto rest = beast::buffers_suffix<std::array<asio::const_buffer, 2>>(reply_);
  rest.consume(written_);
  stream_.async_write_some(rest, [self = self()](const beast::error_code& ec, std::size_t n) {
    self->guarded([&] { self->onWritten(ec, n); });
  });
}

template <class Stream>
void ConnectionOver<Stream>::onWritten(const beast::error_code& ec, std::size_t n) {
  if (closed_) return;
  if (ec) return close();
  written_ += n;
  if (written_ < total_) return writeRest();
  onReplySent();
}

template <class Stream>
void ConnectionOver<Stream>::onReplySent() {
  clearDeadline();
  finishExchange();
  if (!keep_alive_ || peer_gone_) return linger();
  first_ = false;
  readRequest();
}

template <class Stream>
void ConnectionOver<Stream>::finishExchange() {
  req_.reset();
  req_cancel_ = nullptr;
}

template <class Stream>
void ConnectionOver<Stream>::linger() {
  const bool unread = body_unread_ || buffer_.size() > 0 || host_.ShuttingDown();
  if (kTLS || peer_gone_ || !unread) return close();
  phase_ = phase::kLinger;
  beast::error_code ec;
  socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  setDeadline(base::Clock::now() + kLingerTime);
  if (!reading_) {
    buffer_.clear();
    read();
  }
}

template <class Stream>
void ConnectionOver<Stream>::close() {
  if (closed_) return;
  closed_ = true;
  idle_.store(false, std::memory_order_relaxed);
  clearDeadline();
  timer_due_ = kNever;
  ++timer_gen_;
  timer_.cancel();
  scope_.cancel();  // ends a running request's scope too
  beast::error_code ec;
  socket().close(ec);
  // A running handler still owns the exchange; the connection goes once it
  // has handed it back.
  if (phase_ == phase::kHandler) return;
  finalizeClose();
}

template <class Stream>
void ConnectionOver<Stream>::finalizeClose() {
  finishExchange();
  endBusy();
  if (!unregistered_) {
    unregistered_ = true;
    host_.Closed(*this);
  }
}

template class ConnectionOver<tcp::socket>;
template class ConnectionOver<ssl::stream<tcp::socket>>;

}  // namespace pixtrand::api
