// Test helper: the server binary set up for renders with the real browser,
// and the checks that nothing of a render is left behind. Shared by the
// end-to-end tests of GET /render and GET /render/csv. Used from one test
// thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace pixtrand::e2e {

// The two tokens a RenderServer accepts.
inline constexpr char kToken[] = "e2e-token-one";
inline constexpr char kToken2[] = "e2e-token-two";

// Every process below pid, from /proc (zombies left out).
std::set<pid_t> descendants(pid_t pid);

// The browsers the server started and that still run: its children
// started with a DevTools port (not their guards, not their helpers).
std::set<pid_t> browsers(pid_t server);

// Whether path is a directory with no entries.
bool emptyDir(const std::string& path);

// What a poppler tool prints for a PDF: "<tool> <file> <after>" run on a
// file holding pdf, standard error included ("" when it cannot be run).
std::string PDFTool(const std::string& tool, const std::string& pdf, const std::string& after = "");
// The text of a PDF as pdftotext reads it.
inline std::string PDFText(const std::string& pdf) { return PDFTool("pdftotext -q", pdf, "-"); }

// The server binary with the real browser, quick waits, two tokens, no
// standby browsers (unless extra sets --browser.standby), and TMPDIR
// pointing at a directory of the test's own, so that whatever a render
// leaves behind stays visible. extra: more arguments; wrapper: a command the
// server is started through (see ServerProcess).
struct RenderServer {
  explicit RenderServer(std::vector<std::string> extra = {}, std::vector<std::string> wrapper = {});

  // GET target with the first token (unless headers name one).
  std::optional<api::testing::Reply> Get(const std::string& target,
                                         std::vector<std::pair<std::string, std::string>> headers = {},
                                         std::chrono::milliseconds limit = std::chrono::seconds(120));

  // The value of the series of the exposition with that name whose labels
  // include the given ones (each written as in the exposition:
  // result="error"); -1 when there is none.
  double Metric(const std::string& name, const std::vector<std::string>& labels = {});

  // Nothing of a render left: no browser, no temporary directory, no
  // request counted in flight, no browser counted active.
  bool Clean();

  TempDir tmp;
  std::unique_ptr<ServerProcess> server;
};

}  // namespace pixtrand::e2e
