// Test helper: a process tree holding known amounts of memory.
//
//   memory_tree <MiB> [<MiB>[/<MiB>...]]...
//
// The process holds the first amount. Each further argument starts a child
// that holds the argument's first amount and, after a '/', has a child of
// its own holding the next amount, and so on down. Every process touches
// all of its memory; once the whole tree holds it, the top process writes
// "ready" and a line feed to standard output. Then every process waits to
// be killed; children die with their parent.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void holdTree(const std::string& own, const std::vector<std::string>& children, int notify_fd) {
  std::vector<int> ready_fds;
  for (const std::string& child : children) {
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(2);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) ::_exit(2);
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      ::close(fds[0]);
      for (int fd : ready_fds) ::close(fd);
      const size_t slash = child.find('/');
      std::vector<std::string> below;
      if (slash != std::string::npos) below.push_back(child.substr(slash + 1));
      holdTree(child.substr(0, slash), below, fds[1]);
    }
    ::close(fds[1]);
    ready_fds.push_back(fds[0]);
  }
  // Only after the children are started, so that none shares these pages.
  const size_t bytes = std::strtoull(own.c_str(), nullptr, 10) << 20;
  if (bytes > 0) {
    void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) ::_exit(3);
    std::memset(mem, 0x5a, bytes);
  }
  for (int fd : ready_fds) {
    char c;
    if (::read(fd, &c, 1) != 1) ::_exit(4);
  }
  if (notify_fd >= 0) {
    if (::write(notify_fd, "r", 1) != 1) ::_exit(5);
  } else if (::write(STDOUT_FILENO, "ready\n", 6) != 6) {
    ::_exit(5);
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  holdTree(argv[1], std::vector<std::string>(argv + 2, argv + argc), -1);
}
