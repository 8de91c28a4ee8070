/*
 * Turns a host and port into TCP endpoints, using the C library's asynchronous resolver for names
 * and parsing address literals directly. A caller starts a request or joins the one still running
 * for the same name, then waits on a condition variable that its stop token can interrupt. The
 * completion callback marks the shared state done and wakes the waiters, which copy the addresses
 * out.
 */
#include "traces/host_lookup.h"

#include <netdb.h>
#include <signal.h>

#include <charconv>
#include <condition_variable>
#include <cstring>

namespace pixtrand::traces {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One getaddrinfo_a request and what the C library writes into it. The
// request points into this object, so the library holds a reference (self)
// until it has notified; waiters hold their own.
struct HostLookup::Lookup {
  // Not to be changed once the request has started: ar_name and ar_service point into these
  // strings.
  std::string host, port;
  addrinfo hints{};
  gaicb request{};

  std::mutex mu;
  std::condition_variable_any done_cv;
  bool done = false;
  std::shared_ptr<Lookup> self;

  ~Lookup() {
    if (request.ar_result != nullptr) ::freeaddrinfo(request.ar_result);
  }

  bool Done() {
    std::lock_guard lock(mu);
    return done;
  }
};

namespace {

// Runs on a thread of the C library once the request has completed. It may
// drop the last reference, freeing the lookup.
void onLookupDone(sigval value) {
  auto* lookup = static_cast<HostLookup::Lookup*>(value.sival_ptr);
  // Takes over the library's reference so that it is dropped only after the unlock and the notify;
  // dropping it under the lock could destroy the mutex while held.
  std::shared_ptr<HostLookup::Lookup> keep;
  {
    std::lock_guard lock(lookup->mu);
    lookup->done = true;
    keep = std::move(lookup->self);
  }
  lookup->done_cv.notify_all();
}

}  // namespace

HostLookup::~HostLookup() = default;

base::Result<std::vector<tcp::endpoint>> HostLookup::Resolve(const base::Context& ctx,
                                                             const std::string& host,
                                                             const std::string& port) {
  // The 16-bit type makes from_chars reject 65536, and the end check rejects trailing text such as
  // "80a".
  uint16_t port_number = 0;
  const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (perr != std::errc() || end != port.data() + port.size()) {
    return base::Fail("resolve " + host + ": invalid port \"" + port + "\"");
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(address, port_number)};

  std::shared_ptr<Lookup> lookup;
  {
    std::lock_guard lock(mu_);
    // A finished lookup is not reused, so results are not cached here. Lock order is mu_, then the
    // lookup's own mutex inside Done.
    if (running_ && !running_->Done() && running_->host == host && running_->port == port) {
      lookup = running_;
    } else {
      lookup = std::make_shared<Lookup>();
      lookup->host = host;
      lookup->port = port;
      lookup->hints.ai_family = AF_UNSPEC;
      lookup->hints.ai_socktype = SOCK_STREAM;
      lookup->hints.ai_flags = AI_NUMERICSERV;
      lookup->request.ar_name = lookup->host.c_str();
      lookup->request.ar_service = lookup->port.c_str();
      lookup->request.ar_request = &lookup->hints;
      // Set before the request starts, because the callback may run before getaddrinfo_a returns.
      lookup->self = lookup;
      sigevent notify{};
      notify.sigev_notify = SIGEV_THREAD;
      notify.sigev_notify_function = onLookupDone;
      notify.sigev_value.sival_ptr = lookup.get();
      gaicb* requests[] = {&lookup->request};
      if (const int rc = ::getaddrinfo_a(GAI_NOWAIT, requests, 1, &notify); rc != 0) {
        lookup->self.reset();
        return base::Fail("resolve " + host + ": " + ::gai_strerror(rc));
      }
      running_ = lookup;
    }
  }

  std::unique_lock lock(lookup->mu);
  // False only if the scope ended with the lookup still not done. The request runs on, and
  // running_ lets a later caller join it.
  if (!lookup->done_cv.wait(lock, ctx.StopToken(), [&] { return lookup->done; })) {
    return base::Fail(base::Error::Wrap("resolve " + host, ctx.Err()));
  }
  if (const int rc = ::gai_error(&lookup->request); rc != 0) {
    return base::Fail("resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* ai = lookup->request.ar_result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    // Checked before the copy, which writes into the endpoint's fixed storage; resize then sets
    // the length actually used.
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    endpoints.push_back(ep);
  }
  if (endpoints.empty()) return base::Fail("resolve " + host + ": no addresses");
  return endpoints;
}

}  // namespace pixtrand::traces
