/*
 * Static ChildRole objects fill a table of role names and functions before main runs. SpawnChild
 * re-executes the current binary with the role in its first argument, and in the new process
 * RunChildRole looks that name up in the same table and calls the function. WaitForExit only
 * watches for the end, so WaitChild must still collect the status.
 */
#include "testsupport/child.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/env.h"

namespace kestovan::testsupport {
namespace {

constexpr std::string_view kRoleFlag = "--kestovan-test-child=";

// A function-local static is built on first use, so registrations from other translation units
// work in whatever order their static initialisers run.
std::map<std::string, ChildMain, std::less<>>& Roles() {
  static std::map<std::string, ChildMain, std::less<>> roles;
  return roles;
}

}  // namespace

// emplace keeps the first function when a name is registered twice.
ChildRole::ChildRole(const char* name, ChildMain fn) { Roles().emplace(name, fn); }

pid_t SpawnChild(std::string_view role, const std::vector<std::string>& args, ChildStdio stdio) {
  // Everything the child needs is built before fork: between fork and exec only
  // async-signal-safe calls.
  std::vector<std::string> argv_s = {"/proc/self/exe", std::string(kRoleFlag) + std::string(role)};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = base::env::Environ();
  std::vector<char*> argv, envp;
  // These pointers go into the strings' own buffers, so argv_s must not grow or change from here
  // on.
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[4096];
  // readlink adds no terminator; one byte is kept back for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  pid_t pid = ::fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies, so pipes made with O_CLOEXEC reach the child.
    if (stdio.in >= 0 && ::dup2(stdio.in, 0) < 0) ::_exit(127);
    if (stdio.out >= 0 && ::dup2(stdio.out, 1) < 0) ::_exit(127);
    ::execve(self, argv.data(), envp.data());
    ::_exit(127);
  }
  // A failed dup2 or exec still yields a pid here and shows up as exit status 127 in WaitChild.
  return pid;
}

int WaitChild(pid_t pid) {
  // waitpid would take 0 or -1 as a wait for other children.
  if (pid <= 0) return -1;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool WaitForExit(pid_t pid, int limit_ms) {
  if (pid <= 0) return false;
  // A pidfd becomes readable when the process ends, which leaves its status uncollected.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  pollfd p{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, limit_ms);
  } while (ready < 0 && errno == EINTR);
  ::close(pidfd);
  return ready > 0;
}

bool RunChildRole(int argc, char** argv, int* status) {
  if (argc < 2) return false;
  std::string_view flag = argv[1];
  if (!flag.starts_with(kRoleFlag)) return false;
  flag.remove_prefix(kRoleFlag.size());
  auto it = Roles().find(flag);
  if (it == Roles().end()) {
    std::fprintf(stderr, "no test child role %.*s\n", static_cast<int>(flag.size()), flag.data());
    *status = 126;
    // An unknown role still counts as a child, so the caller exits with 126 instead of running the
    // whole test suite.
    return true;
  }
  *status = it->second(std::vector<std::string>(argv + 2, argv + argc));
  return true;
}

}  // namespace kestovan::testsupport
