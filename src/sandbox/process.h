// RunProcess: starts a program as a child process and waits for it, bound
// to a Context: when the context ends, the child is killed.
//
// The child can be started in new user, PID and mount namespaces with its
// user and group ID 0 mapped to the caller's real IDs; the maps and the
// setgroups denial are written before the child program begins. The child
// gets a parent-death signal, which cannot be lost to a parent that dies
// while the child is starting. Any thread may call RunProcess; it blocks the
// calling thread until the child has ended.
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
  // The signal the child receives when the calling thread's process dies;
  // 0 for none.
  int parent_death_signal = SIGKILL;
  // While waiting, also reap every other child that ends (the duty of
  // process 1 of a PID namespace towards orphans handed to it).
  bool reap_orphans = false;
};

// Runs the program to its end. Errors: "exit status %d" or "signal: %s"
// for a child that failed, "fork/exec %s: %w" when it could not start, and
// the context's error when the context ended first (the child is killed).
base::Status RunProcess(const base::Context& ctx, const ProcessOptions& options);

// Where the program named by path is found through PATH ("exec: %q:
// executable file not found in $PATH" when nowhere).
base::Result<std::string> LookPath(const std::string& path);

}  // namespace pixtrand::sandbox
