#include "testsupport/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::testsupport {

namespace {

// The descriptor a started program writes its report to (Xvfb its display number, dbus-daemon
// its address).
constexpr int kReportFd = 9;

// How long a started program may take to report, and a short-lived one to finish.
constexpr auto kBound = std::chrono::seconds(30);

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";

struct Program {
  std::string name;
  std::vector<std::string> args;
  // "NAME=value" replaces the test's own variable, "NAME" alone removes it.
  std::vector<std::string> env;
  // A descriptor of the program fed into a pipe the caller reads (-1: none).
  int pipe_fd = -1;
  // The file the program's output and errors go to (empty: thrown away).
  std::string log;
};

// Starts the program in a process group of its own, its input from /dev/null. The pid, with
// *read_end set to the read end of the pipe when the program has one; 0 with *why set.
pid_t spawn(const Program& p, int* read_end, std::string* why) {
  const auto path = base::env::LookPath(p.name);
  if (!path) {
    *why = p.name + " is not installed";
    return 0;
  }
  int fds[2] = {-1, -1};
  if (p.pipe_fd >= 0) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      *why = std::string("pipe: ") + std::strerror(errno);
      return 0;
    }
    // dup2 onto the same number would keep close-on-exec: move the write end out of the way.
    if (fds[1] == p.pipe_fd) {
      const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, p.pipe_fd + 1);
      ::close(fds[1]);
      fds[1] = moved;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (p.log.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, p.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // dup2 clears close-on-exec on the copy.
  if (p.pipe_fd >= 0) posix_spawn_file_actions_adddup2(&actions, fds[1], p.pipe_fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: it can be stopped with what it started, and the process layer's orphan
  // reaper does not take it for an orphan.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> args = p.args;
  args.insert(args.begin(), *path);
  std::map<std::string, std::string> vars = base::env::Snapshot();
  for (const std::string& e : p.env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) {
      vars.erase(e);
    } else {
      vars[e.substr(0, eq)] = e.substr(eq + 1);
    }
  }
  std::vector<std::string> env = base::env::ToEnviron(vars);
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (p.pipe_fd >= 0) ::close(fds[1]);
  if (rc != 0) {
    if (p.pipe_fd >= 0) ::close(fds[0]);
    *why = "start " + p.name + ": " + std::strerror(rc);
    return 0;
  }
  if (p.pipe_fd >= 0) *read_end = fds[0];
  return pid;
}

// Reads fd until end of file, or only up to the first line feed with line set, for at most
// kBound; closes it. False when the bound ran out first.
bool readAll(int fd, bool line, std::string* out) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  bool complete = false;
  while (!complete) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = !line;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
    complete = line && out->find('\n') != std::string::npos;
  }
  ::close(fd);
  return complete;
}

// Starts a program that keeps running. With report set, waits at most kBound for the line it
// writes to kReportFd once it is ready and stores it there without its line feed. The pid, or 0
// with *why set.
pid_t startProgram(Program p, std::string* report, std::string* why) {
  if (report != nullptr) p.pipe_fd = kReportFd;
  int fd = -1;
  const pid_t pid = spawn(p, &fd, why);
  if (pid == 0 || report == nullptr) return pid;
  std::string line;
  readAll(fd, true, &line);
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

// Runs a short-lived program to its end (at most kBound) and collects its output. Its exit
// status, or -1 with *why set when it could not start or did not finish in time.
int runProgram(Program p, std::string* out, std::string* why) {
  p.pipe_fd = 1;
  int fd = -1;
  pid_t pid = spawn(p, &fd, why);
  if (pid == 0) return -1;
  std::string text;
  const bool finished = readAll(fd, false, &text) && WaitForExit(pid, 10'000);
  if (!finished) {
    ::kill(-pid, SIGKILL);
    WaitChild(pid);
    *why = p.name + " did not finish";
    return -1;
  }
  if (out != nullptr) *out = std::move(text);
  return WaitChild(pid);
}

// True once `wmctrl -m` finds a window manager on the display (bounded).
bool waitForWindowManager(const std::vector<std::string>& env, std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    const int status = runProgram({"wmctrl", {"-m"}, env}, nullptr, why);
    if (status < 0) return false;
    if (status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why = "openbox did not start on the display";
  return false;
}

// The daemon's configuration: every notification shown at once and none held back for an idle
// user or merged with an equal one, a long history, and the urgency on the first line of each
// notification's text (the history lists the text but has no urgency of its own).
constexpr const char* kDunstConfig = R"([global]
    notification_limit = 0
    idle_threshold = 0
    stack_duplicates = false
    history_length = 1000

[test_urgency_low]
    msg_urgency = low
    format = "low\n%s\n%b"

[test_urgency_normal]
    msg_urgency = normal
    format = "normal\n%s\n%b"

[test_urgency_critical]
    msg_urgency = critical
    format = "critical\n%s\n%b"
)";

// The last line of a file, for an error message.
std::string lastLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::string last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

// Starts dunst with the configuration above (its pid in *pid, for stopping it, as soon as it
// runs) and waits until it owns the notification name on the bus. The owner's pid is checked, so
// that a daemon the bus might start on its own does not count.
bool startDunst(const TempDir& dir, const std::vector<std::string>& desktopEnv, pid_t* pid,
                std::string* why) {
  const std::string config = dir / "dunstrc";
  {
    std::ofstream out(config);
    out << kDunstConfig;
    if (!out.flush()) {
      *why = "cannot write " + config;
      return false;
    }
  }
  std::vector<std::string> env = desktopEnv;
  // X only, even inside a Wayland session; and no configuration from the user's folders.
  env.insert(env.end(),
             {"WAYLAND_DISPLAY", "XDG_CONFIG_HOME=" + dir.path(), "XDG_CONFIG_DIRS=" + dir.path()});
  const std::string log = dir / "dunst.log";
  *pid = startProgram({"dunst", {"-config", config}, env, -1, log}, nullptr, why);
  if (*pid == 0) return false;
  const Program ownerQuery{
      "dbus-send",
      {"--session", "--print-reply=literal", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
       "org.freedesktop.DBus.GetConnectionUnixProcessID",
       std::string("string:") + kNotificationsName},
      desktopEnv};
  // The reply reads "   uint32 <pid>".
  const std::string ours = "uint32 " + std::to_string(*pid) + "\n";
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (WaitForExit(*pid, 0)) {
      *why = "dunst exited: " + lastLine(log);
      return false;
    }
    std::string owner;
    const int status = runProgram(ownerQuery, &owner, why);
    if (status < 0) return false;
    if (status == 0 && owner.find(ours) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *why = std::string("dunst did not take ") + kNotificationsName + ": " + lastLine(log);
  return false;
}

// The string in a history entry's {"type": "s", "data": ...} member, or null.
const std::string* historyString(const base::Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_object()) return nullptr;
  const auto data = it->find("data");
  if (data == it->end() || !data->is_string()) return nullptr;
  return data->get_ptr<const std::string*>();
}

// The notifications of `dunstctl history` (busctl's JSON of an aa{sv}), oldest first.
std::optional<std::vector<ShownNotification>> parseHistory(const std::string& text,
                                                           std::string* why) {
  auto doc = base::ParseJson(text);
  if (!doc) {
    *why = "dunstctl history: " + doc.error().Message();
    return std::nullopt;
  }
  const base::Json* entries = nullptr;
  if (doc->is_object() && doc->contains("data") && (*doc)["data"].is_array() &&
      (*doc)["data"].size() == 1 && (*doc)["data"][0].is_array()) {
    entries = &(*doc)["data"][0];
  }
  if (entries == nullptr) {
    *why = "dunstctl history: not a list of notifications: " + text.substr(0, 200);
    return std::nullopt;
  }
  std::vector<std::pair<int64_t, ShownNotification>> found;
  for (const base::Json& entry : *entries) {
    const std::string* summary = nullptr;
    const std::string* body = nullptr;
    const std::string* app = nullptr;
    const std::string* message = nullptr;
    const base::Json* id = nullptr;
    if (entry.is_object()) {
      summary = historyString(entry, "summary");
      body = historyString(entry, "body");
      app = historyString(entry, "appname");
      message = historyString(entry, "message");
      if (auto it = entry.find("id"); it != entry.end() && it->is_object()) {
        if (auto data = it->find("data"); data != it->end() && data->is_number_integer()) {
          id = &*data;
        }
      }
    }
    if (!summary || !body || !app || !message || !id) {
      *why = "dunstctl history: an entry lacks its summary, body, app name, text or id";
      return std::nullopt;
    }
    std::string urgency = message->substr(0, message->find('\n'));
    if (urgency != "low" && urgency != "normal" && urgency != "critical") {
      *why = "dunstctl history: no urgency in the text \"" + *message + "\"";
      return std::nullopt;
    }
    found.push_back({id->get<int64_t>(), {*summary, *body, *app, std::move(urgency)}});
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ShownNotification> shown;
  for (auto& [id, n] : found) shown.push_back(std::move(n));
  return shown;
}

}  // namespace

std::unique_ptr<Xvfb> Xvfb::Start(std::string* why, const XvfbOptions& options) {
  std::unique_ptr<Xvfb> server(new Xvfb());
  std::string number;
  server->pid_ = startProgram({"Xvfb",
                               {"-displayfd", std::to_string(kReportFd), "-screen", "0",
                                options.screen, "-nolisten", "tcp", "-noreset"}},
                              &number, why);
  if (server->pid_ == 0) return nullptr;
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    *why = "Xvfb reported no display";
    return nullptr;  // the destructor stops it
  }
  server->display_ = ":" + number;
  if (!options.desktop && !options.notifications) return server;
  server->bus_pid_ = startProgram(
      {"dbus-daemon",
       {"--session", "--nofork", "--nosyslog", "--print-address=" + std::to_string(kReportFd)}},
      &server->bus_address_, why);
  if (server->bus_pid_ == 0) return nullptr;
  if (server->bus_address_.empty()) {
    *why = "dbus-daemon reported no address";
    return nullptr;
  }
  if (options.desktop) {
    server->wm_pid_ = startProgram({"openbox", {"--sm-disable"}, server->Environ()}, nullptr, why);
    if (server->wm_pid_ == 0 || !waitForWindowManager(server->Environ(), why)) return nullptr;
  }
  if (options.notifications) {
    try {
      server->dir_ = std::make_unique<TempDir>("kestovan-dunst-");
    } catch (const std::system_error& e) {
      *why = e.what();
      return nullptr;
    }
    if (!startDunst(*server->dir_, server->Environ(), &server->notify_pid_, why)) return nullptr;
  }
  return server;
}

Xvfb::~Xvfb() { Stop(); }

std::vector<std::string> Xvfb::Environ() const {
  std::vector<std::string> env = {"DISPLAY=" + display_};
  if (!bus_address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  return env;
}

std::optional<std::vector<ShownNotification>> Xvfb::Notifications(std::string* why) {
  if (notify_pid_ == 0) {
    *why = "no notification daemon on this display";
    return std::nullopt;
  }
  const std::vector<std::string> env = Environ();
  std::string out;
  const int closed = runProgram({"dunstctl", {"close-all"}, env}, &out, why);
  if (closed != 0) {
    if (closed > 0) *why = "dunstctl close-all failed with status " + std::to_string(closed);
    return std::nullopt;
  }
  const int listed = runProgram({"dunstctl", {"history"}, env}, &out, why);
  if (listed != 0) {
    if (listed > 0) *why = "dunstctl history failed with status " + std::to_string(listed);
    return std::nullopt;
  }
  return parseHistory(out, why);
}

void Xvfb::Stop() {
  stopGroup(notify_pid_);
  stopGroup(wm_pid_);
  stopGroup(bus_pid_);
  stopGroup(pid_);
}

}  // namespace kestovan::testsupport
