#include "testsupport/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/env.h"
#include "testsupport/child.h"

namespace kestovan::testsupport {

namespace {

// The descriptor Xvfb writes its display number to.
constexpr int kDisplayFd = 9;

}  // namespace

std::unique_ptr<Xvfb> Xvfb::Start(std::string* why) {
  const auto program = base::env::LookPath("Xvfb");
  if (!program) {
    *why = "Xvfb is not installed";
    return nullptr;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // dup2 clears close-on-exec on the copy (a pipe end already numbered kDisplayFd keeps it).
  if (fds[1] == kDisplayFd) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], kDisplayFd + 1);
    posix_spawn_file_actions_adddup2(&actions, kDisplayFd + 1, kDisplayFd);
  } else {
    posix_spawn_file_actions_adddup2(&actions, fds[1], kDisplayFd);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: it can be stopped with what it started, and the process layer's orphan
  // reaper does not take it for an orphan.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> args = {*program,    "-displayfd", std::to_string(kDisplayFd),
                                   "-screen",   "0",          "1280x800x24",
                                   "-nolisten", "tcp",        "-noreset"};
  std::vector<std::string> env = base::env::Environ();
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    *why = std::string("start Xvfb: ") + std::strerror(rc);
    return nullptr;
  }
  std::unique_ptr<Xvfb> server(new Xvfb(pid, ""));
  // The number arrives once the server accepts connections, ended by a line feed.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    *why = "Xvfb reported no display";
    return nullptr;  // the destructor stops it
  }
  server->display_ = ":" + number;
  return server;
}

Xvfb::~Xvfb() { Stop(); }

void Xvfb::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  if (!WaitForExit(pid_, 10'000)) ::kill(-pid_, SIGKILL);
  WaitChild(pid_);
  pid_ = 0;
}

}  // namespace kestovan::testsupport
