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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "testsupport/child.h"

namespace kestovan::testsupport {

namespace {

// The descriptor a started program writes its report to (Xvfb its display number, dbus-daemon
// its address).
constexpr int kReportFd = 9;

// Starts program with args (kReportFd standing for the report descriptor) in a process group of
// its own, its output thrown away. When report is set, waits at most 30 s for the line the
// program writes to kReportFd and stores it there without its line feed. The pid, or 0 with
// *why set.
pid_t startProgram(const std::string& name, std::vector<std::string> args,
                   const std::vector<std::string>& extraEnv, std::string* report,
                   std::string* why) {
  const auto program = base::env::LookPath(name);
  if (!program) {
    *why = name + " is not installed";
    return 0;
  }
  int fds[2] = {-1, -1};
  if (report != nullptr && ::pipe2(fds, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return 0;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (report != nullptr) {
    // dup2 clears close-on-exec on the copy (a pipe end already numbered kReportFd keeps it).
    if (fds[1] == kReportFd) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd + 1);
      posix_spawn_file_actions_adddup2(&actions, kReportFd + 1, kReportFd);
    } else {
      posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: it can be stopped with what it started, and the process layer's orphan
  // reaper does not take it for an orphan.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  args.insert(args.begin(), *program);
  // The extra variables replace the test's own (the first of two same names would win).
  std::map<std::string, std::string> vars = base::env::Snapshot();
  for (const std::string& e : extraEnv) {
    const size_t eq = e.find('=');
    vars[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  std::vector<std::string> env = base::env::ToEnviron(vars);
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
  if (report != nullptr) ::close(fds[1]);
  if (rc != 0) {
    if (report != nullptr) ::close(fds[0]);
    *why = "start " + name + ": " + std::strerror(rc);
    return 0;
  }
  if (report == nullptr) return pid;
  // The line arrives once the program is ready, ended by a line feed.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  *report = line;
  return pid;
}

void stopGroup(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  if (!WaitForExit(pid, 10'000)) ::kill(-pid, SIGKILL);
  WaitChild(pid);
  pid = 0;
}

// True once `wmctrl -m` finds a window manager on the display (bounded).
bool waitForWindowManager(const std::vector<std::string>& env, std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t pid = startProgram("wmctrl", {"-m"}, env, nullptr, why);
    if (pid == 0) return false;
    if (WaitChild(pid) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why = "openbox did not start on the display";
  return false;
}

}  // namespace

std::unique_ptr<Xvfb> Xvfb::Start(std::string* why, const XvfbOptions& options) {
  std::unique_ptr<Xvfb> server(new Xvfb());
  std::string number;
  server->pid_ = startProgram("Xvfb",
                              {"-displayfd", std::to_string(kReportFd), "-screen", "0",
                               options.screen, "-nolisten", "tcp", "-noreset"},
                              {}, &number, why);
  if (server->pid_ == 0) return nullptr;
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    *why = "Xvfb reported no display";
    return nullptr;  // the destructor stops it
  }
  server->display_ = ":" + number;
  if (!options.desktop) return server;
  server->bus_pid_ = startProgram(
      "dbus-daemon",
      {"--session", "--nofork", "--nosyslog", "--print-address=" + std::to_string(kReportFd)}, {},
      &server->bus_address_, why);
  if (server->bus_pid_ == 0) return nullptr;
  if (server->bus_address_.empty()) {
    *why = "dbus-daemon reported no address";
    return nullptr;
  }
  server->wm_pid_ = startProgram("openbox", {"--sm-disable"}, server->Environ(), nullptr, why);
  if (server->wm_pid_ == 0 || !waitForWindowManager(server->Environ(), why)) return nullptr;
  return server;
}

Xvfb::~Xvfb() { Stop(); }

std::vector<std::string> Xvfb::Environ() const {
  std::vector<std::string> env = {"DISPLAY=" + display_};
  if (!bus_address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  return env;
}

void Xvfb::Stop() {
  stopGroup(wm_pid_);
  stopGroup(bus_pid_);
  stopGroup(pid_);
}

}  // namespace kestovan::testsupport
