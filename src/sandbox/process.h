// RunProcess: runs a program as a child process to its end, bound to a
// Context: when the context ends, the child is killed.
//
// The child is started by the program's one spawner (base::Spawn) with the
// caller's standard descriptors, optionally in new user, PID and mount
// namespaces. Any thread may call RunProcess; it blocks the calling thread
// until the child has ended.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pixtrand::sandbox {

struct ProcessOptions {
  // The program. A name without "/" is looked up in the directories of
  // PATH, as seen from this process's root.
  std::string path;
  // The child's argument vector, its first word included.
  std::vector<std::string> args;
  // The child's working directory; empty: the caller's.
  std::string dir;
  // Standard input from /dev/null instead of the caller's.
  bool null_stdin = false;
  // New user, PID and mount namespaces for the child.
  bool new_namespaces = false;
  // The signal the child receives when this process dies; 0 for none.
  int parent_death_signal = SIGKILL;
  // While waiting, also reap every other child that ends (the duty of
  // process 1 of a PID namespace towards orphans handed to it).
  bool reap_orphans = false;
};

// Runs the program to its end. Errors: "exit status %d" or "signal: %s"
// for a child that failed, "fork/exec %s: %w" when it could not start, and
// the context's error when the context ended first (the child is killed).
base::Status RunProcess(const base::Context& ctx, const ProcessOptions& options);

}  // namespace pixtrand::sandbox
