// HostLookup: the addresses of a host name from the system's resolver,
// waited for only as long as the caller's scope lasts.
//
// A plain getaddrinfo cannot be interrupted, and a name server that does not
// answer holds it for the resolver's whole time-out (up to 30 s per server
// and attempt), far past an export's time limit or the shut-down's. So the
// lookup runs asynchronously inside the C library (getaddrinfo_a), which
// notifies a small state object that the waiting caller shares: a caller
// whose scope ends returns at once, and the lookup finishes on its own,
// touching nothing but that object, which the last of the two frees. The
// HostLookup may therefore be destroyed at any time without waiting. While a
// lookup that a caller gave up on still runs, the next Resolve for the same
// name waits for it rather than starting another, so abandoned lookups never
// pile up. An address literal is returned without a lookup. Thread-safe.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pixtrand::traces {

class HostLookup {
 public:
  HostLookup() = default;
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  // The TCP endpoints of host at the decimal port. Errors: "resolve %s: %s"
  // with the resolver's reason, or wrapping the scope's error when ctx ends
  // first.
  base::Result<std::vector<boost::asio::ip::tcp::endpoint>> Resolve(const base::Context& ctx,
                                                                    const std::string& host,
                                                                    const std::string& port);

  struct Lookup;

 private:
  std::mutex mu_;
  std::shared_ptr<Lookup> running_;  // the latest lookup started
};

}  // namespace pixtrand::traces
