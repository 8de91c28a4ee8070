// Test helpers: run a piece of the test in a forked child inside new user
// and mount namespaces (and optionally a new PID namespace, as its process
// 1), where it may mount and change its root without touching the host.
#pragma once

#include <functional>
#include <string>

#include "base/temp_dir.h"

namespace pixtrand::sandbox::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string output;  // what the body wrote with Emit, and the log lines
};

// Whether this machine lets the test create a user namespace; the reason
// when it does not.
bool UserNamespacesAvailable(std::string* reason);

// Runs body in the child; its return value is the exit code. The default
// logger of the child writes its lines (all levels) into the output.
ChildResult RunInNamespaces(bool new_pid_namespace, const std::function<int()>& body);

// Enters new user and mount namespaces in the calling (single-threaded)
// process with 0 mapped to the current IDs; false on failure.
bool EnterUserAndMountNamespaces(int extra_flags = 0);

// Adds a line to the output of the running body.
void Emit(const std::string& line);

// A new empty directory in the temporary location, removed (with
// everything below it) when the object is destroyed; throws when it cannot
// be made.
class TempDir : public base::TempDir {
 public:
  TempDir();
};

}  // namespace pixtrand::sandbox::testing
