/*
 * Starts the server binary for the render tests and watches it from outside, through /proc, its
 * temporary directory and its HTTP port. The constructor launches the process with TMPDIR set to a
 * directory that the RenderServer owns; Get and Metric then open a new connection for each call.
 * Clean joins these views: no live descendants, an empty directory and both gauges at 0. It is a
 * snapshot, so callers waiting for a render to end poll it.
 */
#include "render_server.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>

namespace pixtrand::e2e {
namespace {

// The state and the parent of a process, from /proc/<pid>/stat (nothing when
// it is gone).
struct ProcState {
  char state = 0;
  pid_t ppid = 0;
};
std::optional<ProcState> procState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may hold blanks and parentheses itself.
  const auto close = line.rfind(')');
  // A process that is gone leaves the line empty, so it ends here too. For "42 (a) b) S 7" the
  // last parenthesis is the one before " S 7", and close + 2 starts at the state.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  ProcState out;
  rest >> out.state >> out.ppid;
  return out;
}

}  // namespace

std::set<pid_t> descendants(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      const pid_t p = std::atoi(e->d_name);
      // Names that are not numbers, such as "self", give 0 and are skipped.
      if (p <= 0) continue;
      const auto st = procState(p);
      if (st && st->state != 'Z') children[st->ppid].push_back(p);
    }
    ::closedir(d);
  }
  std::set<pid_t> out;
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      // Following only new entries ends the walk even if /proc changed during the reading and the
      // parent links form a loop.
      if (out.insert(c).second) todo.push_back(c);
    }
  }
  return out;
}

std::set<pid_t> browsers(pid_t server) {
  std::set<pid_t> out;
  for (pid_t p : descendants(server)) {
    const auto st = procState(p);
    // The process may have ended since the walk, and grandchildren are not wanted.
    if (!st || st->ppid != server) continue;
    std::ifstream cmd("/proc/" + std::to_string(p) + "/cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find("--remote-debugging-port") != std::string::npos) out.insert(p);
  }
  return out;
}

bool emptyDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  // A missing directory is not an empty one, so Clean() fails if TMPDIR itself has vanished.
  if (d == nullptr) return false;
  bool empty = true;
  while (auto* e = ::readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") empty = false;
  }
  ::closedir(d);
  return empty;
}

std::string PDFTool(const std::string& tool, const std::string& pdf, const std::string& after) {
  TempDir dir;
  const std::string file = dir.path() + "/out.pdf";
  // The unnamed stream closes at the end of the statement, so the file is complete before the tool
  // reads it.
  std::ofstream(file, std::ios::binary) << pdf;
  // The shell splits the words, which lets tool carry options, as in "pdftotext -q".
  FILE* p = ::popen((tool + " " + file + " " + after + " 2>&1").c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

RenderServer::RenderServer(std::vector<std::string> extra, std::vector<std::string> wrapper) {
  std::vector<std::string> args = {
      "--browser.path=" + TestBrowserPath(),          "--browser.flag=disable-component-update",
      "--browser.time-between-scrolls=10ms",          "--browser.readiness.prior-wait=0s",
      "--browser.readiness.iteration-interval=100ms", "--server.auth-token=" + std::string(kToken),
      "--server.auth-token=" + std::string(kToken2),
  };
  // Without standby browsers unless asked: Clean() checks that nothing but
  // the server is left.
  if (std::none_of(extra.begin(), extra.end(),
                   [](const std::string& a) { return a.starts_with("--browser.standby"); })) {
    args.push_back("--browser.standby=0");
  }
  args.insert(args.end(), extra.begin(), extra.end());
  // tmp is declared before server, so it exists at the start and outlives the process object.
  server = std::make_unique<ServerProcess>(
      args,
      std::map<std::string, std::optional<std::string>>{{"TMPDIR", tmp.path()}, {"AUTH_TOKEN", std::nullopt}},
      std::move(wrapper));
}

std::optional<api::testing::Reply> RenderServer::Get(const std::string& target,
                                                     std::vector<std::pair<std::string, std::string>> headers,
                                                     std::chrono::milliseconds limit) {
  bool has_token = false;
  for (const auto& [k, v] : headers) has_token |= k == "X-Auth-Token";
  if (!has_token) headers.emplace_back("X-Auth-Token", kToken);
  RawConn conn(static_cast<uint16_t>(server->port), limit);
  return conn.Get(target, headers);
}

double RenderServer::Metric(const std::string& name, const std::vector<std::string>& labels) {
  (void)server->proc->Output();  // keeps the pipe of the server's log from filling up
  RawConn conn(static_cast<uint16_t>(server->port));
  const auto reply = conn.Get("/metrics");
  if (!reply) return -1;
  std::istringstream in(reply->body());
  std::string line;
  while (std::getline(in, line)) {
    // The character after the name keeps out longer names that merely begin with it.
    if (!line.starts_with(name + " ") && !line.starts_with(name + "{")) continue;
    // Label values may hold blanks, as in why="hit maximum limit", so the value follows the last
    // one.
    const auto value_at = line.rfind(' ');
    const std::string series = line.substr(0, value_at);
    bool all = true;
    for (const auto& l : labels) all = all && series.find(l) != std::string::npos;
    if (all) return std::stod(line.substr(value_at + 1));
  }
  return -1;
}

bool RenderServer::Clean() {
  // A server that does not answer gives -1 for a gauge, so it never counts as clean.
  return descendants(server->proc->pid()).empty() && emptyDir(tmp.path()) &&
         Metric("http_requests_in_flight") == 0 && Metric("browser_instances_active") == 0;
}

}  // namespace pixtrand::e2e
