/*
 * Answers HTTP requests on a loopback socket, one connection at a time, and reads /proc to tell
 * which processes are still alive. The constructor binds and listens before it starts the thread
 * that runs serve, so the port is known as soon as the object exists. serve reads a request head,
 * cuts the path out of it and sends either a page stored through Page or a built-in one. The free
 * functions share no state with the server.
 */
#include "cdp/testing/page_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "base/fd.h"
#include "base/text.h"

namespace pixtrand::cdp::testing {

namespace fs = std::filesystem;

PageServer::PageServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one; getsockname below reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
    throw std::runtime_error("cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because serve uses fd_ at once.
  task_ = std::jthread([this](std::stop_token st) { serve(st); });
}

// The thread must be joined before the descriptors are closed: serve polls fd_ and appends to
// hung_ without a lock.
PageServer::~PageServer() {
  task_.request_stop();
  task_.join();
  for (int c : hung_) ::close(c);
  ::close(fd_);
}

std::string PageServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void PageServer::Page(const std::string& path, std::string html) {
  std::lock_guard lock(mu_);
  pages_[path] = std::move(html);
}

void PageServer::serve(std::stop_token st) {
  while (!st.stop_requested()) {
    // The wait is cut into 50 ms slices so that an idle server notices a stop request soon;
    // accept4 alone would block until the next client.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string req;
    char buf[4096];
    // A head may arrive in several pieces, so this reads on to the blank line. Two seconds of
    // silence, an error or the peer's close end the loop, and whatever has come in is used.
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) <= 0) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // For "GET /ok HTTP/1.1" sp is 3 and the next space is at 7, so three characters from index 4
    // are taken: "/ok". Without a space the path is empty.
    const auto sp = req.find(' ');
    const std::string path =
        sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    if (path == "/hang") {
      // The connection stays open without a reply, so the client keeps waiting. The destructor
      // closes it.
      hung_.push_back(c);
      continue;
    }
    std::string status = "200 OK";
    if (path == "/404") status = "404 Not Found";
    if (path == "/500") status = "500 Internal Server Error";
    std::string body =
        "<!doctype html><html><head><title>t</title></head><body><p id=x>" + path + "</p></body></html>";
    {
      // The lock covers only the lookup and the copy, not the slow write. A stored page replaces
      // the body but leaves the status chosen above.
      std::lock_guard lock(mu_);
      if (const auto it = pages_.find(path); it != pages_.end()) body = it->second;
    }
    const std::string resp =
        "HTTP/1.0 " + status +
        "\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    // write may take only part of the data, so the rest is sent from where it stopped.
    for (size_t done = 0; done < resp.size();) {
      const ssize_t n = ::write(c, resp.data() + done, resp.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

// Plain HTTP GET to 127.0.0.1:port; the body.
std::string HTTPGet(int port, const std::string& path) {
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  // A refused connection leaves out empty, and the function then returns "".
  if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    (void)!::write(c, req.data(), req.size());
    char buf[4096];
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      // Stops once the announced body is complete, without waiting for the peer to close. 15 is
      // the length of "content-length:" and 4 that of the blank line: with head at 60 and a length
      // of 5, reading ends at 69 bytes.
      const auto head = out.find("\r\n\r\n");
      const auto cl = base::ToLower(out.substr(0, head)).find("content-length:");
      if (head != std::string::npos && cl != std::string::npos &&
          out.size() >= head + 4 + std::stoul(out.substr(cl + 15))) {
        break;
      }
    }
  }
  ::close(c);
  const auto body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

// The entries of a /proc directory of this process (descriptors, threads).
size_t EntriesOf(const char* dir) {
  // For /proc/self/fd the count includes the descriptor the iterator itself holds open, so compare
  // it with another count from here, not with an absolute number.
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

std::string BrowserPath() {
  // A variable that is set but empty counts as unset. A path given this way is returned without
  // the check for an executable file made below.
  if (const char* p = std::getenv("PIXTRAND_TEST_BROWSER"); p != nullptr && *p != '\0') return p;
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-headless-shell"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

namespace {

// A /proc file's content, or "" when it cannot be read: the process may end
// while it is read, which the stream library reports by throwing.
std::string readProcFile(const fs::path& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // Only a read that reaches the end yields content; an error drops the part already read.
    if (n <= 0) return n == 0 ? out : "";
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// Processes (not zombies) whose command line mentions dir.
std::vector<int> ProcessesUsing(const std::string& text) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments in cmdline are separated by NUL bytes, so text matches within one argument,
    // not across a space between two.
    if (readProcFile(e.path() / "cmdline").find(text) == std::string::npos) continue;
    const std::string line = firstLine(readProcFile(e.path() / "stat"));
    // The process name stands in parentheses and may itself contain spaces or ")", so the last ")"
    // is the one to count from. In "42 (a) b) Z 1" the state is two characters after it.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

std::vector<int> ProcessesOfGroup(int pgid) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string line = firstLine(readProcFile(e.path() / "stat"));
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After the name come state, parent and group: "S 7 40" gives state S, ppid 7 and pgrp 40.
    // ppid is read only to get past it.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp) || state == 'Z' || pgrp != pgid) continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace pixtrand::cdp::testing
