// The desktop program as a person meets it: the built kestovan-desktop on a virtual display of its
// own (Xvfb with a session bus and openbox), driven by xdotool and watched with wmctrl and
// screenshots (ImageMagick's import and compare). Each test has its own display and a private
// home, state and runtime folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.h"
#include "paths/locations.h"
#include "openssh_testing.h"
#include "testsupport/child.h"
#include "testsupport/spawn.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "testsupport/xvfb.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

struct Window {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};

struct ToolRun {
  int status = -1;
  std::string out;  // standard output and error
};

// Runs a tool to its end with env and captures what it prints.
ToolRun runTool(std::vector<std::string> argv, const std::vector<std::string>& env) {
  ToolRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  const auto path = base::env::LookPath(argv[0]);
  if (!path) return run;
  argv[0] = *path;
  const pid_t pid = testsupport::SpawnProgram(
      argv, env, "/",
      [&](posix_spawn_file_actions_t* a) {
        posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(a, fds[1], 1);
        posix_spawn_file_actions_adddup2(a, fds[1], 2);
      },
      false);
  ::close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (pid > 0) run.status = testsupport::WaitChild(pid);
  return run;
}

// Waits for cond, looking again every 50 ms, at most limit.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// One display with its window manager and a private home for the program.
class Desktop {
 public:
  // With notifications, a notification daemon runs on the display too.
  explicit Desktop(bool notifications = false) {
    std::string why;
    testsupport::XvfbOptions options;
    options.screen = "1920x1080x24";
    options.desktop = true;
    options.notifications = notifications;
    x_ = testsupport::Xvfb::Start(&why, options);
    why_ = why;
    for (const char* d : {"home", "state", "run", "config", "data", "cache"}) {
      fs::create_directories(dir_ / d);
    }
    ::chmod((dir_ / "run").c_str(), 0700);
    // A dark desktop: the appearance "auto" (the default) paints the dark palettes, the look of
    // the committed screenshots.
    fs::create_directories(dir_ / "config/gtk-3.0");
    testsupport::WriteFile(dir_ / "config/gtk-3.0/settings.ini",
                           "[Settings]\ngtk-application-prefer-dark-theme=1\n");
  }
  ~Desktop() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGTERM);
      if (!testsupport::WaitForExit(pid, 10'000)) ::kill(pid, SIGKILL);
      testsupport::WaitChild(pid);
    }
  }

  bool ok() const { return x_ != nullptr; }
  const std::string& why() const { return why_; }
  std::string statePath(std::string_view name) const {
    return dir_ / ("state/" + std::string(name));
  }
  // The program's own folder (KESTOVAN_HOME), where its config.toml lives.
  std::string programHome() const { return dir_ / "home/.kestovan"; }
  testsupport::Xvfb& display() { return *x_; }

  std::vector<std::string> toolEnv() const {
    std::map<std::string, std::string> vars = base::env::Snapshot();
    for (const std::string& e : x_->Environ()) {
      vars[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    }
    return base::env::ToEnviron(vars);
  }

  // Starts the program (or another one on its behalf, argv) with extra "NAME=value" variables.
  pid_t Start(const std::vector<std::string>& extra = {},
              std::vector<std::string> argv = {KESTOVAN_DESKTOP_PATH}) {
    std::map<std::string, std::string> vars = base::env::Snapshot();
    for (const char* name : {"KESTOVAN_DEV", "KESTOVAN_DESKTOP_TEST_START_URL", "WAYLAND_DISPLAY",
                             "KESTOVAN_DESKTOP_AUTOMATION"}) {
      vars.erase(name);
    }
    std::vector<std::string> env = x_->Environ();
    env.insert(
        env.end(),
        {"HOME=" + (dir_ / "home"), "KESTOVAN_HOME=" + (dir_ / "home/.kestovan"),
         "KESTOVAN_STATE_HOME=" + (dir_ / "state"), "XDG_RUNTIME_DIR=" + (dir_ / "run"),
         "XDG_CONFIG_HOME=" + (dir_ / "config"), "XDG_DATA_HOME=" + (dir_ / "data"),
         "XDG_CACHE_HOME=" + (dir_ / "cache"), "GDK_BACKEND=x11", "ASAN_OPTIONS=detect_leaks=0"});
    // WebKit's sandbox cannot start as root; only the tests turn it off then.
    if (::geteuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
    env.insert(env.end(), extra.begin(), extra.end());
    for (const std::string& e : env) vars[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    const std::string log = dir_ / ("desktop-" + std::to_string(pids_.size()) + ".log");
    const pid_t pid = testsupport::SpawnProgram(
        std::move(argv), base::env::ToEnviron(vars), dir_ / "home",
        [&](posix_spawn_file_actions_t* a) {
          posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0);
          posix_spawn_file_actions_addopen(a, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
          posix_spawn_file_actions_adddup2(a, 1, 2);
        },
        false);
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }

  // The exit status once pid ended within limit; none while it runs.
  std::optional<int> WaitExit(pid_t pid, int limitMs) {
    if (!testsupport::WaitForExit(pid, limitMs)) return std::nullopt;
    std::erase(pids_, pid);
    return testsupport::WaitChild(pid);
  }

  std::string Logs() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().extension() == ".log") all += testsupport::FileText(e.path());
    }
    return all;
  }

  // The managed windows titled exactly title (wmctrl -lG).
  std::vector<Window> Windows(std::string_view title = "Kestovan") const {
    std::vector<Window> out;
    std::istringstream lines(runTool({"wmctrl", "-lG"}, toolEnv()).out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream in(line);
      Window w;
      std::string desk, host, name;
      if (!(in >> w.id >> desk >> w.x >> w.y >> w.width >> w.height >> host)) continue;
      std::getline(in >> std::ws, name);
      if (name == title) out.push_back(w);
    }
    return out;
  }

  std::optional<Window> OneWindow(std::chrono::milliseconds limit) const {
    std::optional<Window> found;
    waitFor(
        [&] {
          auto ws = Windows();
          if (ws.size() == 1) found = ws[0];
          return found.has_value();
        },
        limit);
    return found;
  }

  // The windows titled "Kestovan" as the window manager lists them, for failure messages.
  std::string Describe() const {
    std::string out = "windows:";
    for (const Window& w : Windows()) {
      out += " " + w.id + " " + std::to_string(w.width) + "x" + std::to_string(w.height) + "+" +
             std::to_string(w.x) + "+" + std::to_string(w.y);
    }
    return out;
  }

  bool Visible(const Window& w) const {
    const ToolRun r =
        runTool({"xdotool", "search", "--onlyvisible", "--name", "^Kestovan$"}, toolEnv());
    return r.out.find(std::to_string(std::stoul(w.id, nullptr, 16))) != std::string::npos;
  }

  int Xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, toolEnv()).status;
  }

  // Presses the first button at (x, y), moves the pointer by (dx, dy) in two steps and lets go,
  // with pauses the page and the window manager need to see each step.
  void Drag(int x, int y, int dx, int dy) const {
    const auto at = [](int v) { return std::to_string(v); };
    Xdotool({"mousemove", at(x),     at(y),       "sleep",     "0.3",          "mousedown",
             "1",         "sleep",   "0.3",       "mousemove", at(x + dx / 2), at(y + dy / 2),
             "sleep",     "0.2",     "mousemove", at(x + dx),  at(y + dy),     "sleep",
             "0.2",       "mouseup", "1"});
  }

  // Differing pixels (5% fuzz) between the window's screenshot and a reference; -1 on failure.
  // The page may animate a small area (the start-up spinner): up to moving pixels of change
  // between two looks still count as a settled picture for a new reference.
  long Difference(const Window& w, const std::string& reference, long moving) const {
    const std::string shot = dir_ / "shot.png";
    if (runTool({"import", "-window", w.id, "png:" + shot}, toolEnv()).status != 0) return -1;
    if (base::env::Get("KESTOVAN_UPDATE_DESKTOP_REFERENCES") == "1" && settled(shot, moving)) {
      fs::copy_file(shot, reference, fs::copy_options::overwrite_existing);
    }
    return differing(shot, reference);
  }

 private:
  long differing(const std::string& a, const std::string& b) const {
    const ToolRun r =
        runTool({"compare", "-metric", "AE", "-fuzz", "5%", a, b, "null:"}, toolEnv());
    if (r.status != 0 && r.status != 1) return -1;
    try {
      return std::stol(r.out);
    } catch (...) {
      return -1;
    }
  }

  // A new reference is taken only once the page has painted: more than a few colours, and
  // nearly the same picture as the previous look.
  bool settled(const std::string& shot, long moving) const {
    const std::string previous = dir_ / "previous.png";
    const ToolRun colours = runTool({"identify", "-format", "%k", shot}, toolEnv());
    long changed = -1;
    if (fs::exists(previous)) changed = differing(shot, previous);
    fs::copy_file(shot, previous, fs::copy_options::overwrite_existing);
    return changed >= 0 && changed <= moving && colours.status == 0 &&
           std::atol(colours.out.c_str()) > 10;
  }

  std::unique_ptr<testsupport::Xvfb> x_;
  std::string why_;
  testsupport::TempDir dir_{"kestovan-window-"};
  std::vector<pid_t> pids_;
};

constexpr auto kShown = std::chrono::seconds(30);
constexpr auto kMoved = std::chrono::seconds(5);

#define KESTOVAN_NEED_DESKTOP(d) \
  if (!(d).ok()) GTEST_SKIP() << "no virtual desktop: " << (d).why()

// A TCP socket bound to a free 127.0.0.1 port (listening when listen is set); its port in *port.
int loopbackSocket(bool listen, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listen && ::listen(fd, 8) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

std::string xy(int x, int y) { return std::to_string(x) + " " + std::to_string(y); }

TEST(DesktopWindow, OpensCentredMovesResizesAndCloses) {
  Desktop d;
  KESTOVAN_NEED_DESKTOP(d);
  const pid_t pid = d.Start();
  ASSERT_GT(pid, 0);
  auto w = d.OneWindow(kShown);
  ASSERT_TRUE(w) << d.Logs();
  EXPECT_EQ(xy(w->width, w->height), xy(1240, 720));
  EXPECT_EQ(xy(w->x, w->y), xy((1920 - 1240) / 2, (1080 - 720) / 2));

  // What the page shows once its tab is ready: the tab strip, the "Global" tab and its notice
  // (the reference is rewritten with KESTOVAN_UPDATE_DESKTOP_REFERENCES=1); the page may still be
  // starting the workspace when the window maps.
  const std::string reference = std::string(KESTOVAN_FIXTURES) + "/desktop/window.png";
  long diff = -1;
  // The spinner shown while the workspace starts turns: its box may differ from the reference.
  const long spinner = 40 * 40;
  // Anti-aliasing of text (under half a per cent) and the spinner.
  const long allowed = 1240 * 720 / 200 + spinner;
  waitFor(
      [&] {
        diff = d.Difference(*w, reference, spinner);
        return diff >= 0 && diff <= allowed;
      },
      // The tab's build runs first (a busy machine takes its time).
      std::chrono::seconds(30));
  EXPECT_GE(diff, 0);
  EXPECT_LE(diff, allowed);

  // A drag on the title bar moves the window with the pointer.
  const int x0 = w->x, y0 = w->y;
  d.Drag(x0 + 300, y0 + 15, 200, 100);
  EXPECT_TRUE(waitFor(
      [&] {
        auto now = d.Windows();
        return now.size() == 1 && now[0].x == x0 + 200 && now[0].y == y0 + 100;
      },
      kMoved))
      << d.Describe();

  // A drag on the bottom-right corner resizes it.
  w = d.OneWindow(kMoved);
  ASSERT_TRUE(w);
  const int cx = w->x + w->width - 6, cy = w->y + w->height - 6;
  d.Drag(cx, cy, 60, 40);
  EXPECT_TRUE(waitFor(
      [&] {
        auto now = d.Windows();
        return now.size() == 1 && now[0].width == 1300 && now[0].height == 760;
      },
      kMoved))
      << d.Describe();
  // The page saves the new size once the window has been still for a moment.
  const std::string statePath = d.statePath("desktop-window.json");
  EXPECT_TRUE(waitFor(
      [&] { return testsupport::FileText(statePath).find("\"width\":1300") != std::string::npos; },
      kMoved))
      << testsupport::FileText(statePath);

  // A double-click on the title bar maximises the window, a second one restores it: the first
  // press starts no move of its own, so both clicks reach the page.
  // (A pause longer than the double-click time first, so the clicks are not counted on.)
  const auto doubleClickResizesTo = [&](int width, int height) {
    const auto at = d.OneWindow(kMoved);
    ASSERT_TRUE(at);
    d.Xdotool({"mousemove", std::to_string(at->x + 300), std::to_string(at->y + 15), "sleep", "1",
               "click", "--repeat", "2", "--delay", "80", "1"});
    EXPECT_TRUE(waitFor(
        [&] {
          auto now = d.Windows();
          return now.size() == 1 && now[0].width == width && now[0].height == height;
        },
        kMoved))
        << d.Describe();
  };
  doubleClickResizesTo(1920, 1080);
  doubleClickResizesTo(1300, 760);

  // The close button (top right of the title bar) ends the program: no tray keeps it.
  w = d.OneWindow(kMoved);
  ASSERT_TRUE(w);
  d.Xdotool(
      {"mousemove", std::to_string(w->x + w->width - 20), std::to_string(w->y + 15), "click", "1"});
  const auto status = d.WaitExit(pid, 10'000);
  ASSERT_TRUE(status) << d.Logs();
  EXPECT_EQ(*status, 0) << d.Logs();
  EXPECT_TRUE(d.Windows().empty());
  // The last place and size were kept for the next start.
  const std::string saved = testsupport::FileText(statePath);
  EXPECT_NE(saved.find("\"width\":1300"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"maximised\":false"), std::string::npos) << saved;
}

TEST(DesktopWindow, SecondStartRaisesTheFirstUnlessDeveloping) {
  Desktop d;
  KESTOVAN_NEED_DESKTOP(d);
  const pid_t first = d.Start();
  ASSERT_GT(first, 0);
  auto w = d.OneWindow(kShown);
  ASSERT_TRUE(w) << d.Logs();
  d.Xdotool({"windowminimize", std::to_string(std::stoul(w->id, nullptr, 16))});
  ASSERT_TRUE(waitFor([&] { return !d.Visible(*w); }, kMoved));

  // The second process hands over to the first and ends; the first window comes back.
  const pid_t second = d.Start();
  ASSERT_GT(second, 0);
  const auto status = d.WaitExit(second, 30'000);
  ASSERT_TRUE(status) << d.Logs();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(waitFor([&] { return d.Visible(*w); }, kMoved)) << d.Logs();
  EXPECT_EQ(d.Windows().size(), 1u);

  // A developer's start takes no lock: a second window.
  ASSERT_GT(d.Start({"KESTOVAN_DEV=1"}), 0);
  EXPECT_TRUE(waitFor([&] { return d.Windows().size() == 2; }, kShown)) << d.Logs();

  // The window manager's close goes through the same road as the page's close button.
  ASSERT_EQ(runTool({"wmctrl", "-i", "-c", w->id}, d.toolEnv()).status, 0);
  const auto closed = d.WaitExit(first, 10'000);
  ASSERT_TRUE(closed) << d.Logs();
  EXPECT_EQ(*closed, 0);
  EXPECT_EQ(d.Windows().size(), 1u);
}

// A WebKitWebDriver session on the program, which the driver starts itself (test builds let it
// drive the window with KESTOVAN_DESKTOP_AUTOMATION=1); the session ends with the object.
class DriverSession {
 public:
  // Starts the driver on a free loopback port with the program's environment plus extra and
  // opens a session; ok() tells whether one was opened.
  DriverSession(Desktop& d, const std::string& driver, std::vector<std::string> extra) : d_(d) {
    int free = 0;
    const int probe = loopbackSocket(false, &free);
    if (probe < 0) return;
    const std::string port = std::to_string(free);
    ::close(probe);
    extra.insert(extra.end(), {"KESTOVAN_DESKTOP_AUTOMATION=1", "KESTOVAN_DEV=1"});
    if (d.Start(extra, {driver, "--host=127.0.0.1", "--port=" + port}) <= 0) return;
    const std::string base = "http://127.0.0.1:" + port + "/session";
    waitFor(
        [&] {
          created_ = curl("POST", base,
                          R"({"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":)"
                          R"({"binary":")" +
                              std::string(KESTOVAN_DESKTOP_PATH) + R"(","args":[]}}}})");
          return created_.find("sessionId") != std::string::npos;
        },
        std::chrono::seconds(30));
    const size_t at = created_.find("\"sessionId\":\"");
    if (at != std::string::npos) session_ = base + "/" + created_.substr(at + 13, 36);
  }
  ~DriverSession() {
    if (ok()) curl("DELETE", session_, "");
  }

  bool ok() const { return !session_.empty(); }
  // The driver's answer to the session's creation, for failure messages.
  const std::string& created() const { return created_; }

  // A request on the session (path after its URL); the answer's text.
  std::string Request(const std::string& method, const std::string& path,
                      const std::string& body) const {
    return curl(method, session_ + path, body);
  }

  // The value a script run in the page returns (JSON); null when the driver reports an error.
  nlohmann::json Execute(const std::string& script) const {
    const nlohmann::json body = {{"script", script}, {"args", nlohmann::json::array()}};
    const auto answer =
        nlohmann::json::parse(Request("POST", "/execute/sync", body.dump()), nullptr, false);
    if (answer.is_discarded() || !answer.contains("value")) return nullptr;
    const nlohmann::json& value = answer["value"];
    if (value.is_object() && value.contains("error")) return nullptr;
    return value;
  }

  // The string a script run in the page returns; "" for any other answer.
  std::string Text(const std::string& script) const {
    const nlohmann::json v = Execute(script);
    return v.is_string() ? v.get<std::string>() : std::string();
  }

  // Types text into the first element matching css; false when the driver refuses.
  bool Type(const std::string& css, const std::string& text) const {
    const nlohmann::json find = {{"using", "css selector"}, {"value", css}};
    const auto found =
        nlohmann::json::parse(Request("POST", "/element", find.dump()), nullptr, false);
    if (found.is_discarded() || !found["value"].is_object() || found["value"].empty()) return false;
    const std::string element = found["value"].begin()->get<std::string>();
    const nlohmann::json keys = {{"text", text}};
    const auto typed = nlohmann::json::parse(
        Request("POST", "/element/" + element + "/value", keys.dump()), nullptr, false);
    return !typed.is_discarded() && typed.contains("value") && typed["value"].is_null();
  }

 private:
  std::string curl(const std::string& method, const std::string& url,
                   const std::string& body) const {
    std::vector<std::string> argv = {"curl", "-s", "-m", "60", "-X", method, url};
    if (!body.empty())
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", body});
    return runTool(argv, d_.toolEnv()).out;
  }

  Desktop& d_;
  std::string created_;
  std::string session_;
};

// Whether the active tab's runtime line says the runtime is ready.
bool runtimeReady(const DriverSession& s) {
  return s.Text("return document.querySelector('.runtime-line')?.dataset.phase ?? ''") == "ready";
}

TEST(DesktopWindow, DrivenByWebDriver) {
  const auto driver = base::env::LookPath("WebKitWebDriver");
  if (!driver) GTEST_SKIP() << "WebKitWebDriver is not installed";
  Desktop d;
  KESTOVAN_NEED_DESKTOP(d);
  DriverSession s(d, *driver, {});
  ASSERT_TRUE(s.ok()) << s.created() << d.Logs();
  EXPECT_EQ(s.Request("GET", "/url", ""), R"({"value":"kestovan://app/"})");
  // A call through the page's own transport.
  EXPECT_EQ(
      s.Request(
          "POST", "/execute/async",
          R"({"script":"const done = arguments[arguments.length - 1];)"
          R"( window.webkit.messageHandlers.kestovan.postMessage()"
          R"(JSON.stringify({op: 'Platform', args: []})).then(done, (e) => done(e.message));",)"
          R"("args":[]})"),
      R"({"value":"\"linux\""})");
}

// Each transcript item of the page as "kind: what it shows"; "running" last while the composer
// offers Stop.
constexpr std::string_view kTranscriptItems = R"(
    return [...document.querySelectorAll('.transcript > *')].map((e) => {
      // A user turn with a checkpoint sits in a wrapper that carries its menu.
      if (e.matches('.checkpoint-turn')) e = e.querySelector('.msg-user') ?? e;
      if (e.matches('.msg-user')) return 'user: ' + e.textContent;
      if (e.matches('.msg-assistant')) {
        return 'assistant: ' + (e.querySelector('.reasoning pre')?.textContent ?? '') + ' | ' +
            (e.querySelector('.markdown')?.textContent ?? '').trim();
      }
      if (e.matches('.tool')) {
        return 'tool: ' + e.querySelector('.tool-name').textContent + ' ' +
            e.querySelector('.tool-subject').textContent + ' ' + e.dataset.status;
      }
      return e.className + ': ' + e.textContent;
    }).concat(document.querySelector('[data-action=cancel]') ? ['running'] : []);)";

// The transcript items once they equal want, else the last ones shown within limit.
std::vector<std::string> transcriptOnceShown(const DriverSession& s,
                                             const std::vector<std::string>& want,
                                             std::chrono::milliseconds limit) {
  std::vector<std::string> shown;
  waitFor(
      [&] {
        const nlohmann::json v = s.Execute(std::string(kTranscriptItems));
        shown = v.is_array() ? v.get<std::vector<std::string>>() : std::vector<std::string>{};
        return shown == want;
      },
      limit);
  return shown;
}

// The program's configuration: the vendor's model "local/m1" as the only provider, then extra.
void writeModelConfig(const Desktop& d, const testvendor::Vendor& vendor,
                      std::string_view extra = "") {
  testsupport::WriteFile(
      d.programHome() + "/config.toml",
      "default_model = \"local/m1\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
      "base_url = \"" +
          vendor.URL() + "/v1\"\nmodel = \"m1\"\napi_key = \"test-key\"\n" + std::string(extra));
}

// One turn as a person runs it: the restored "Global" tab becomes ready with the scripted model
// server as the only provider, a prompt typed into the composer runs a turn of two model steps
// around a tool call, the page shows the turn's items in the order their events were emitted, and
// the finished turn is announced by a notification.
TEST(DesktopWindow, TypedPromptRunsOneTurnAndAnnouncesIt) {
  const auto driver = base::env::LookPath("WebKitWebDriver");
  if (!driver) GTEST_SKIP() << "WebKitWebDriver is not installed";
  Desktop d(true);
  KESTOVAN_NEED_DESKTOP(d);
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err()) << vendor.Err().Message();
  vendor.Enqueue(testvendor::kChatPath, testvendor::ChatStream()
                                            .Reasoning("Looking around ")
                                            .Reasoning("first.")
                                            .Text("Let me ")
                                            .Text("look.")
                                            .ToolCall(0, "call_1", "glob", R"({"pattern":"*.md"})")
                                            .Finish("tool_calls")
                                            .Done());
  vendor.Enqueue(testvendor::kChatPath, testvendor::ChatStream()
                                            .Text("Found ")
                                            .Text("nothing ")
                                            .Text("here.")
                                            .Finish("stop", {.prompt = 40, .completion = 5})
                                            .Done());
  writeModelConfig(d, vendor, "\n[notifications]\nenabled = true\nturn_done = true\n");

  DriverSession s(d, *driver, {});
  ASSERT_TRUE(s.ok()) << s.created() << d.Logs();
  EXPECT_TRUE(waitFor([&] { return runtimeReady(s); }, std::chrono::seconds(60))) << d.Logs();
  EXPECT_EQ(s.Text("return document.querySelector('.conversation-head h2')?.textContent ?? ''"),
            "Global");

  // Return (the driver's key U+E007) sends the prompt.
  ASSERT_TRUE(s.Type("textarea.composer-input", "Which notes are here?\uE007"));
  const std::vector<std::string> want = {
      "user: Which notes are here?",
      "assistant: Looking around first. | Let me look.",
      "tool: glob *.md done",
      "assistant:  | Found nothing here.",
  };
  const std::vector<std::string> shown = transcriptOnceShown(s, want, std::chrono::seconds(60));
  EXPECT_EQ(shown, want) << d.Logs();

  // The typed prompt reached the model, and the second step carried the tool's result.
  const auto requests = vendor.Requests(testvendor::kChatPath);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("Which notes are here?"), std::string::npos);
  EXPECT_NE(requests[1].body.find("call_1"), std::string::npos);

  // The toast of the finished turn, as the notification daemon received it.
  const testsupport::ShownNotification toast{"Kestovan", "Turn finished", "Kestovan", "normal"};
  std::vector<testsupport::ShownNotification> received;
  std::string why;
  waitFor(
      [&] {
        auto got = d.display().Notifications(&why);
        if (got) received = std::move(*got);
        return std::ranges::find(received, toast) != received.end();
      },
      std::chrono::seconds(20));
  EXPECT_EQ(std::ranges::count(received, toast), 1) << why;
}

// The one window, once settled, looks like the reference tests/fixtures/desktop/<name>.png up to
// the anti-aliasing of text (under half a per cent); rewritten with
// KESTOVAN_UPDATE_DESKTOP_REFERENCES=1.
void expectWindowLooksLike(const Desktop& d, std::string_view name) {
  auto w = d.OneWindow(kShown);
  ASSERT_TRUE(w) << d.Describe();
  const std::string reference =
      std::string(KESTOVAN_FIXTURES) + "/desktop/" + std::string(name) + ".png";
  const long allowed = 1240 * 720 / 200;
  long diff = -1;
  waitFor(
      [&] {
        diff = d.Difference(*w, reference, 0);
        return diff >= 0 && diff <= allowed;
      },
      std::chrono::seconds(20));
  EXPECT_GE(diff, 0) << name;
  EXPECT_LE(diff, allowed) << name;
}

// Writes a saved session of three turns (the second edits a file) and the tab list that restores
// it into the one tab of the program's home, in the session folder of the "Global" workspace.
void saveSmallSession(const Desktop& d) {
  const std::string workspace = d.programHome() + "/global-workspace";
  fs::create_directories(workspace);
  const std::string sessionPath =
      d.statePath("projects/" + paths::WorkspaceSlug(workspace) + "/sessions") +
      "/20250106-090000.000000000-m1.jsonl";
  // Fixed times: nothing on screen may depend on when the test runs.
  const int64_t t0 = 1736154000000;
  const nlohmann::json edit = {{"path", "src/parse.c"},
                               {"old_string", "one\ntwo\nthree"},
                               {"new_string", "one\ntwo\nthree\nfour\nfive"}};
  const nlohmann::json lines[] = {
      {{"role", "system"}, {"content", "You are a test agent."}},
      {{"role", "user"}, {"content", "Read the notes"}, {"createdAt", t0}},
      {{"role", "assistant"}, {"content", "They are short."}},
      {{"role", "user"}, {"content", "Fix the parser"}, {"createdAt", t0 + 60'000}},
      {{"role", "assistant"},
       {"content", ""},
       {"tool_calls", {{{"id", "e1"}, {"name", "edit_file"}, {"arguments", edit.dump()}}}}},
      {{"role", "tool"},
       {"content", "Edited src/parse.c."},
       {"tool_call_id", "e1"},
       {"name", "edit_file"}},
      {{"role", "assistant"}, {"content", "Fixed."}},
      {{"role", "user"}, {"content", "Thanks"}, {"createdAt", t0 + 120'000}},
      {{"role", "assistant"}, {"content", "You are welcome."}},
  };
  std::string transcript;
  for (const nlohmann::json& line : lines) transcript += line.dump() + "\n";
  testsupport::WriteFile(sessionPath, transcript);
  const nlohmann::json tabs = {{"tabs",
                                {{{"id", "tab_0123456789abcdef0123456789abcdef"},
                                  {"scope", "global"},
                                  {"workspaceRoot", workspace},
                                  {"topicId", ""},
                                  {"sessionPath", sessionPath},
                                  {"model", "local/m1"}}}},
                               {"activeTab", "tab_0123456789abcdef0123456789abcdef"}};
  testsupport::WriteFile(d.programHome() + "/desktop-tabs.json", tabs.dump());
}

// A restored tab's saved conversation in the real window: its one page of history, with the
// edit's card summarised, as the reader sees it (the reference is rewritten with
// KESTOVAN_UPDATE_DESKTOP_REFERENCES=1).
TEST(DesktopWindow, RestoredTabShowsItsSavedHistory) {
  const auto driver = base::env::LookPath("WebKitWebDriver");
  if (!driver) GTEST_SKIP() << "WebKitWebDriver is not installed";
  Desktop d;
  KESTOVAN_NEED_DESKTOP(d);
  // A model server that is never asked: the tab builds its runtime as a configured home's does.
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err()) << vendor.Err().Message();
  writeModelConfig(d, vendor);
  saveSmallSession(d);

  DriverSession s(d, *driver, {});
  ASSERT_TRUE(s.ok()) << s.created() << d.Logs();
  EXPECT_TRUE(waitFor(
      [&] {
        return s.Text(
                   "return document.querySelector('.history')?.dataset.historyTurnStart ?? ''") ==
                   "0" &&
               runtimeReady(s);
      },
      std::chrono::seconds(60)))
      << d.Logs();
  // Each history item as "kind: what it shows".
  const std::string items = R"(
    return [...document.querySelectorAll('.history > *')].map((e) => {
      if (e.matches('.msg-user')) return 'user: ' + e.textContent;
      const tools = [...e.querySelectorAll('.tool')].map((t) => 'tool: ' +
          t.querySelector('.tool-name').textContent + ' ' +
          t.querySelector('.tool-subject').textContent + ' ' +
          t.querySelector('.tool-summary').textContent + ' ' + t.dataset.status);
      const said = e.querySelector('.markdown')?.textContent.trim() ?? '';
      return said === '' ? tools.join('; ') : ['assistant: ' + said, ...tools].join('; ');
    });)";
  const nlohmann::json shown = s.Execute(items);
  EXPECT_EQ(shown, nlohmann::json({
                       "user: Read the notes",
                       "assistant: They are short.",
                       "user: Fix the parser",
                       "tool: edit_file src/parse.c 3 -> 5 lines done",
                       "assistant: Fixed.",
                       "user: Thanks",
                       "assistant: You are welcome.",
                   }))
      << shown.dump();
  EXPECT_EQ(s.Text("return String(document.querySelectorAll('.history-older').length)"), "0");
  EXPECT_TRUE(vendor.Requests(testvendor::kChatPath).empty());

  expectWindowLooksLike(d, "history-window");
}

// The sidebar of the real window on a home with one project (a real folder listed in the projects
// file, with a title of its own) and one topic of it: their rows by node key and label, and the
// window as the reader sees it (the reference is rewritten with
// KESTOVAN_UPDATE_DESKTOP_REFERENCES=1).
TEST(DesktopWindow, SidebarShowsTheProjectAndItsTopic) {
  const auto driver = base::env::LookPath("WebKitWebDriver");
  if (!driver) GTEST_SKIP() << "WebKitWebDriver is not installed";
  Desktop d;
  KESTOVAN_NEED_DESKTOP(d);
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err()) << vendor.Err().Message();
  writeModelConfig(d, vendor);
  const std::string root = fs::path(d.programHome()).parent_path() / "parser";
  fs::create_directories(root);
  const std::string topic = "topic_20250106-090000_0123456789abcdef";
  testsupport::WriteFile(
      d.programHome() + "/desktop-projects.json",
      nlohmann::json({{"projects", {{{"root", root}, {"title", "Parser"}, {"topics", {topic}}}}}})
          .dump());
  testsupport::WriteFile(root + "/.kestovan/desktop-topic-titles.json",
                         nlohmann::json({{topic, "Fix the tokenizer"}}).dump());

  DriverSession s(d, *driver, {});
  ASSERT_TRUE(s.ok()) << s.created() << d.Logs();
  // Each row of the tree as "node key: label".
  const std::string rows = R"(
    return [...document.querySelectorAll('.tree .tree-row')].map((e) =>
        e.dataset.nodeKey + ': ' + e.querySelector('.node-label').textContent);)";
  const nlohmann::json want = {"project_" + root + ": Parser",
                               "topic_" + topic + ": Fix the tokenizer"};
  nlohmann::json shown;
  EXPECT_TRUE(waitFor(
      [&] {
        shown = s.Execute(rows);
        return shown == want &&
               runtimeReady(s);
      },
      std::chrono::seconds(60)))
      << shown.dump() << d.Logs();

  expectWindowLooksLike(d, "sidebar-window");
}

// A one-page PDF whose page is a black square on white, with a correct cross-reference table.
std::string squarePdf() {
  const std::string content = "0 0 0 rg 20 20 160 160 re f\n";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string text = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); i++) {
    offsets.push_back(text.size());
    text += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = text.size();
  text += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t at : offsets) {
    std::string n = std::to_string(at);
    text += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  text += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
          " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return text;
}

// The workspace's files previewed from the sidebar's file tree in the real window: an image loads
// through its media address and the window's pixel at its centre has its colour; a PDF's page is
// drawn by the renderer and its worker, both files of the bundle.
TEST(DesktopWindow, FilePreviewPaintsAnImageAndAPdfPage) {
  const auto driver = base::env::LookPath("WebKitWebDriver");
  if (!driver) GTEST_SKIP() << "WebKitWebDriver is not installed";
  Desktop d;
  KESTOVAN_NEED_DESKTOP(d);
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err()) << vendor.Err().Message();
  writeModelConfig(d, vendor);
  const std::string workspace = d.programHome() + "/global-workspace";
  fs::create_directories(workspace);
  ASSERT_EQ(runTool({"convert", "-size", "64x64", "xc:rgb(0,200,0)", workspace + "/green.png"},
                    d.toolEnv())
                .status,
            0);
  testsupport::WriteFile(workspace + "/square.pdf", squarePdf());

  DriverSession s(d, *driver, {});
  ASSERT_TRUE(s.ok()) << s.created() << d.Logs();
  EXPECT_TRUE(waitFor([&] { return runtimeReady(s); }, std::chrono::seconds(60))) << d.Logs();
  s.Execute("document.querySelector('.sidebar-files .sidebar-section-toggle').click(); return 1;");
  const std::string row = "document.querySelector('.sidebar-files [data-file-path=\"green.png\"]";
  EXPECT_TRUE(waitFor([&] { return s.Text("return " + row + "') ? 'y' : ''") == "y"; },
                      std::chrono::seconds(20)))
      << d.Logs();
  s.Execute(row + " [data-action=preview]').click(); return 1;");
  // The image's centre in the page once it has loaded; the page fills the frameless window.
  const std::string centre = R"(
    const img = document.querySelector('.file-preview img[data-preview-image]');
    if (!img || !img.complete || img.naturalWidth !== 64) return '';
    img.scrollIntoView({block: 'center'});
    const r = img.getBoundingClientRect();
    return Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2);)";
  std::string at;
  EXPECT_TRUE(waitFor(
      [&] {
        at = s.Text(centre);
        return !at.empty();
      },
      std::chrono::seconds(20)))
      << d.Logs();
  ASSERT_FALSE(at.empty());
  int x = 0, y = 0;
  std::istringstream(at) >> x >> y;
  auto w = d.OneWindow(kShown);
  ASSERT_TRUE(w) << d.Describe();
  // The pixel as the window shows it, once painted: "r,g,b" from 0 to 255.
  const std::string p = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
  const std::string format =
      "%[fx:int(255*" + p + ".r+0.5)],%[fx:int(255*" + p + ".g+0.5)],%[fx:int(255*" + p + ".b+0.5)]";
  const std::string shot = d.statePath("preview-shot.png");
  std::string pixel;
  const auto green = [&] {
    int r = -1, g = -1, b = -1;
    char comma = 0;
    std::istringstream(pixel) >> r >> comma >> g >> comma >> b;
    return r >= 0 && r <= 8 && g >= 192 && g <= 208 && b >= 0 && b <= 8;
  };
  waitFor(
      [&] {
        if (runTool({"import", "-window", w->id, "png:" + shot}, d.toolEnv()).status != 0) {
          return false;
        }
        pixel = runTool({"convert", shot, "-format", format, "info:"}, d.toolEnv()).out;
        return green();
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(green()) << "pixel " << pixel << " at " << at << d.Logs();

  s.Execute(
      "document.querySelector('.sidebar-files [data-file-path=\"square.pdf\"] "
      "[data-action=preview]').click(); return 1;");
  // "drawn" once a dark pixel of the square is on the page's canvas; the problem shown otherwise.
  const std::string drawn = R"(
    const shown = document.querySelector('.file-preview[data-preview-path="square.pdf"]');
    const err = shown?.querySelector('[data-preview-error]');
    if (err) return err.textContent;
    const c = shown?.querySelector('canvas[data-page="1"]');
    if (!c || c.width === 0) return '';
    const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 0; i < px.length; i += 4) {
      if (px[i + 3] > 0 && px[i] < 64 && px[i + 1] < 64 && px[i + 2] < 64) return 'drawn';
    }
    return '';)";
  std::string page;
  waitFor(
      [&] {
        page = s.Text(drawn);
        return !page.empty();
      },
      std::chrono::seconds(20));
  EXPECT_EQ(page, "drawn") << d.Logs();
}

// The changes section of the real window over a git repository made by the test in the global
// workspace: the modified file is listed with git's letter, and its diff shows the removed and the
// added line styled as such, with the counts.
TEST(DesktopWindow, ChangesShowAModifiedFilesDiff) {
  const auto driver = base::env::LookPath("WebKitWebDriver");
  if (!driver) GTEST_SKIP() << "WebKitWebDriver is not installed";
  if (!base::env::LookPath("git")) GTEST_SKIP() << "git is not installed";
  Desktop d;
  KESTOVAN_NEED_DESKTOP(d);
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err()) << vendor.Err().Message();
  writeModelConfig(d, vendor);
  const std::string workspace = d.programHome() + "/global-workspace";
  fs::create_directories(workspace);
  testsupport::WriteFile(workspace + "/notes.txt", "first\nold line\nlast\n");
  const auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "git", "-C", workspace, "-c", "user.name=Test", "-c", "user.email=test@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, d.toolEnv());
  };
  for (const auto& args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                           std::vector<std::string>{"add", "notes.txt"},
                           std::vector<std::string>{"commit", "-q", "-m", "first"}}) {
    const ToolRun r = git(args);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  testsupport::WriteFile(workspace + "/notes.txt", "first\nnew line\nlast\n");

  DriverSession s(d, *driver, {});
  ASSERT_TRUE(s.ok()) << s.created() << d.Logs();
  EXPECT_TRUE(waitFor([&] { return runtimeReady(s); }, std::chrono::seconds(60))) << d.Logs();
  s.Execute(
      "document.querySelector('.sidebar-changes .sidebar-section-toggle').click(); return 1;");
  const std::string row =
      "document.querySelector('.sidebar-changes [data-change-path=\"notes.txt\"]')";
  std::string status;
  EXPECT_TRUE(waitFor(
      [&] {
        status = s.Text("return " + row + "?.querySelector('[data-status]')?.textContent ?? ''");
        return !status.empty();
      },
      std::chrono::seconds(20)))
      << d.Logs();
  EXPECT_EQ(status, "M");
  EXPECT_EQ(s.Text("return document.querySelector('.sidebar-changes [data-branch]')?.textContent "
                   "?? ''"),
            "Branch main");
  s.Execute(row + ".querySelector('[data-action=show-change]').click(); return 1;");
  // The styled lines of the diff and the counts, once shown; the problem shown otherwise.
  const std::string shown = R"(
    const pane = document.querySelector('.change-detail[data-change-detail="notes.txt"]');
    const err = pane?.querySelector('[data-change-error], [data-notice]');
    if (err) return err.textContent;
    const lines = pane ? [...pane.querySelectorAll('.diff-line:is([data-line=add], [data-line=del])')] : [];
    if (lines.length === 0) return '';
    return lines.map((l) => l.dataset.line + ' ' + l.textContent.trim()).join('|') + '|' +
        pane.querySelector('[data-counts]')?.textContent;)";
  std::string diff;
  waitFor(
      [&] {
        diff = s.Text(shown);
        return !diff.empty();
      },
      std::chrono::seconds(20));
  EXPECT_EQ(diff, "del -old line|add +new line|+1 −1") << d.Logs();
  // The styling reaches the window: the added line is painted on another background than the
  // removed one.
  EXPECT_EQ(s.Text(R"(
    const bg = (kind) => getComputedStyle(
        document.querySelector('.change-detail .diff-line[data-line="' + kind + '"]')).backgroundColor;
    return bg('add') !== bg('del') && bg('add') !== bg('context') ? 'styled' : bg('add');)"),
            "styled");
}

// A page that never becomes ready: the 15 s start-up fallback shows the window and a warning.
TEST(DesktopWindow, NeverReadyPageShowsTheDelayDialog) {
  Desktop d;
  KESTOVAN_NEED_DESKTOP(d);
  // A server on loopback that takes the connection and never answers.
  int port = 0;
  const int listener = loopbackSocket(true, &port);
  ASSERT_GE(listener, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  ASSERT_GT(d.Start({"KESTOVAN_DESKTOP_TEST_START_URL=" + url}), 0);
  // After 15 s the window is shown anyway, with the warning.
  bool dialog = false;
  waitFor(
      [&] {
        const std::string list = runTool({"wmctrl", "-l"}, d.toolEnv()).out;
        dialog = list.find("Kestovan startup delayed") != std::string::npos;
        return dialog;
      },
      std::chrono::seconds(40));
  EXPECT_TRUE(dialog) << d.Logs();
  EXPECT_EQ(d.Windows().size(), 1u);
  ::close(listener);
}

// An official pack activated in the running window: the plain page colour of the empty
// conversation area gives way to the pack's picture behind it (many colours where there were a
// few), and switching the pack off brings the plain colour back.
TEST(DesktopWindow, ActivatedPackPaintsItsBackground) {
  const auto driver = base::env::LookPath("WebKitWebDriver");
  if (!driver) GTEST_SKIP() << "WebKitWebDriver is not installed";
  Desktop d;
  KESTOVAN_NEED_DESKTOP(d);
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err()) << vendor.Err().Message();
  writeModelConfig(d, vendor);
  DriverSession s(d, *driver, {});
  ASSERT_TRUE(s.ok()) << s.created() << d.Logs();
  EXPECT_TRUE(waitFor([&] { return runtimeReady(s); }, std::chrono::seconds(60))) << d.Logs();
  auto w = d.OneWindow(kShown);
  ASSERT_TRUE(w) << d.Describe();

  // The distinct colours of the window's right half from a sixth of its height down a quarter of
  // it: the empty conversation area, below its heading and above its placeholder text.
  const std::string shot = d.statePath("theme-shot.png");
  const std::string crop = std::to_string(w->width * 2 / 5) + "x" + std::to_string(w->height / 4) +
                           "+" + std::to_string(w->width / 2) + "+" + std::to_string(w->height / 6);
  const auto colours = [&] {
    if (runTool({"import", "-window", w->id, "png:" + shot}, d.toolEnv()).status != 0) return -1L;
    const ToolRun r =
        runTool({"convert", shot, "-crop", crop, "+repage", "-format", "%k", "info:"}, d.toolEnv());
    return r.status == 0 ? std::atol(r.out.c_str()) : -1L;
  };
  // Calls a bound operation through the page's own transport; its reply or the error's text.
  const auto call = [&](const std::string& op, const std::string& args) {
    return s.Request("POST", "/execute/async",
                     R"({"script":"const done = arguments[arguments.length - 1];)"
                     R"( window.webkit.messageHandlers.kestovan.postMessage()"
                     R"(JSON.stringify({op: ')" +
                         op + "', args: " + args +
                         R"(})).then(done, (e) => done(e.message));","args":[]})");
  };
  const long plain = 8, picture = 64;
  long before = -1;
  waitFor(
      [&] {
        before = colours();
        return before > 0 && before <= plain;
      },
      std::chrono::seconds(20));
  ASSERT_GT(before, 0);
  ASSERT_LE(before, plain) << "the conversation area is not a plain colour before";

  EXPECT_EQ(call("ActivateThemePack", R"([\"official-noir-gold\"])"), R"({"value":"null"})");
  long after = -1;
  waitFor(
      [&] {
        after = colours();
        return after > picture;
      },
      std::chrono::seconds(20));
  EXPECT_GT(after, picture) << "the pack's picture does not show; "
                            << s.Text("return document.documentElement.outerHTML.slice(0, 400)")
                            << d.Logs();

  EXPECT_EQ(call("DisableThemePack", "[]"), R"({"value":"null"})");
  long again = -1;
  waitFor(
      [&] {
        again = colours();
        return again > 0 && again <= plain;
      },
      std::chrono::seconds(20));
  EXPECT_LE(again, plain);
  EXPECT_GT(again, 0);
}

// The settings page's row of a remote host (a script expression) and its connection state.
std::string remoteHostRow(std::string_view id) {
  return R"(document.querySelector('[data-testid="remote-host-row"][data-host-id=")" +
         std::string(id) + R"("]'))";
}
std::string remoteHostState(const DriverSession& s, std::string_view id) {
  return s.Text("return " + remoteHostRow(id) +
                R"(?.querySelector('[data-testid="remote-host-state"]')?.dataset.state ?? '')");
}

// Opens the settings page until the host's row shows, then presses its connect button.
bool connectRemoteHostFromSettings(const DriverSession& s, std::string_view id) {
  const std::string row = remoteHostRow(id);
  const bool shown = waitFor(
      [&] {
        return s.Text(R"(
          if (!document.querySelector('[data-testid="remote-hosts-section"]'))
            document.querySelector('[data-action="open-settings"]')?.click();
          return )" + row +
                      R"( ? 'shown' : '';)") == "shown";
      },
      std::chrono::seconds(30));
  return shown && s.Text("const b = " + row +
                         R"(.querySelector('[data-testid="remote-host-connect"]'); b?.click();)"
                         R"( return b ? 'clicked' : '';)") == "clicked";
}

// Clicks the first element the script expression finds; false when there is none.
bool click(const DriverSession& s, const std::string& element) {
  return s.Text("const e = " + element + "; e?.click(); return e ? 'clicked' : '';") == "clicked";
}

// The box [left, top, width, height] of the element the script expression finds, once it has
// an area; null when it gets none within limit.
nlohmann::json boxOnceShown(const DriverSession& s, const std::string& element,
                            std::chrono::milliseconds limit) {
  nlohmann::json box;
  const bool shown = waitFor(
      [&] {
        box = s.Execute("const e = " + element + R"(; if (!e) return null;
          const r = e.getBoundingClientRect();
          return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];)");
        return box.is_array() && box.size() == 4 && box[2].get<int>() > 0;
      },
      limit);
  return shown ? box : nlohmann::json();
}

// ImageMagick's geometry of a box.
std::string cropOf(const nlohmann::json& box) {
  return std::to_string(box[2].get<int>()) + "x" + std::to_string(box[3].get<int>()) + "+" +
         std::to_string(box[0].get<int>()) + "+" + std::to_string(box[1].get<int>());
}

// Waits (up to 20 s) until the window's screenshot, taken into shot, shows more than a plain
// colour in box: the element there is painted.
bool paintedIn(const Desktop& d, const Window& w, const nlohmann::json& box, const fs::path& shot) {
  return waitFor(
      [&] {
        if (runTool({"import", "-window", w.id, "png:" + shot.string()}, d.toolEnv()).status != 0)
          return false;
        const ToolRun r = runTool(
            {"convert", shot.string(), "-crop", cropOf(box), "+repage", "-format", "%k", "info:"},
            d.toolEnv());
        return r.status == 0 && std::atol(r.out.c_str()) > 10;
      },
      std::chrono::seconds(20));
}

// ssh-keygen's SHA256 fingerprint of the server's host key; empty if it prints none.
std::string hostKeyFingerprint(const testsupport::Sshd& sshd) {
  const testsupport::CommandResult keygen =
      testsupport::RunCommand({"/usr/bin/ssh-keygen", "-lf", sshd.Dir() / "host_ed25519.pub"});
  std::string fingerprint;
  std::istringstream words(keygen.Output);
  for (std::string w; words >> w;) {
    if (w.starts_with("SHA256:")) fingerprint = w;
  }
  return fingerprint;
}

// A remote host connected from the settings page of the real window against an OpenSSH server the
// test starts on 127.0.0.1: the host-key dialog is painted in the window (its area of a screenshot
// changes once it is gone; the shot is kept on failure) and shows the fingerprint ssh-keygen
// prints for the server's key; accepting it connects the host.
TEST(DesktopWindow, RemoteHostKeyDialogShowsTheServersFingerprint) {
  const auto driver = base::env::LookPath("WebKitWebDriver");
  if (!driver) GTEST_SKIP() << "WebKitWebDriver is not installed";
  Desktop d;
  KESTOVAN_NEED_DESKTOP(d);
  testsupport::Sshd sshd;
  const std::string fingerprint = hostKeyFingerprint(sshd);
  ASSERT_FALSE(fingerprint.empty());
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err()) << vendor.Err().Message();
  writeModelConfig(d, vendor,
                   "\n[[remote.hosts]]\nname = \"devbox\"\nhost = \"127.0.0.1\"\nport = " +
                       std::to_string(sshd.Port()) + "\nuser = \"" + sshd.User() +
                       "\"\nidentity_file = \"" + sshd.ClientKeyPath() + "\"\n");
  DriverSession s(d, *driver, {});
  ASSERT_TRUE(s.ok()) << s.created() << d.Logs();
  EXPECT_TRUE(waitFor([&] { return runtimeReady(s); }, std::chrono::seconds(60))) << d.Logs();
  auto w = d.OneWindow(kShown);
  ASSERT_TRUE(w) << d.Describe();

  const auto rowState = [&] { return remoteHostState(s, "devbox"); };
  ASSERT_TRUE(connectRemoteHostFromSettings(s, "devbox")) << d.Logs();

  // The dialog's box in the window (the page fills the frameless window).
  const std::string dialog = R"(document.querySelector('[data-testid="remote-hostkey-dialog"]'))";
  const nlohmann::json box = boxOnceShown(s, dialog, std::chrono::seconds(60));
  ASSERT_TRUE(box.is_array()) << "state " << rowState() << "\n" << d.Logs();
  EXPECT_EQ(s.Text("return " + dialog + R"(.getAttribute('role') ?? '')"), "dialog");
  EXPECT_EQ(
      s.Text(
          "return " + dialog +
          R"(.querySelector('[data-testid="remote-hostkey-fingerprint"]')?.textContent.trim() ?? '')"),
      fingerprint);

  // The shot with the dialog, kept beside the test's temporary files when the test fails.
  const fs::path shot = fs::temp_directory_path() /
                        ("kestovan-remote-hostkey-" + std::to_string(::getpid()) + ".png");
  const fs::path after = d.statePath("hostkey-after.png");
  const std::string crop = cropOf(box);
  // Waits until the dialog is painted: its area is no longer a plain colour.
  EXPECT_TRUE(paintedIn(d, *w, box, shot));

  EXPECT_EQ(s.Text("const b = " + dialog +
                   R"(?.querySelector('[data-testid="remote-hostkey-accept"]'); b?.click();)"
                   R"( return b ? 'clicked' : '';)"),
            "clicked");
  std::string state;
  EXPECT_TRUE(waitFor(
      [&] {
        state = rowState();
        return state == "connected";
      },
      std::chrono::seconds(60)))
      << "state " << state << "\n"
      << d.Logs();
  EXPECT_TRUE(waitFor([&] { return s.Text("return " + dialog + " ? 'open' : 'gone'") == "gone"; },
                      std::chrono::seconds(10)));
  // Once the dialog is gone its area looks different: the dialog was in the window's picture.
  long changed = -1;
  EXPECT_TRUE(waitFor(
      [&] {
        if (runTool({"import", "-window", w->id, "png:" + after.string()}, d.toolEnv()).status != 0)
          return false;
        const std::string before = d.statePath("hostkey-box-before.png");
        const std::string now = d.statePath("hostkey-box-after.png");
        for (const auto& [from, to] : {std::pair{shot.string(), before}, {after.string(), now}}) {
          if (runTool({"convert", from, "-crop", crop, "+repage", to}, d.toolEnv()).status != 0)
            return false;
        }
        const ToolRun cmp =
            runTool({"compare", "-metric", "AE", "-fuzz", "5%", before, now, "null:"}, d.toolEnv());
        changed = std::atol(cmp.out.c_str());
        return changed > box[2].get<long>() * box[3].get<long>() / 20;
      },
      std::chrono::seconds(10)))
      << "pixels changed in the dialog's area: " << changed;
  if (HasFailure()) {
    std::cerr << "the window with the host-key dialog: " << shot << "\n";
  } else {
    fs::remove(shot);
  }
}

// The remote workbench in the real window, against an OpenSSH server the test starts on
// 127.0.0.1: the host connected from the settings page, then the title bar's switcher connects a
// workspace of it over the system ssh client (a wrapper with the test's own known_hosts, answered
// by the program as its ask-pass helper; the built kestovan-cli, found on PATH, is uploaded to
// the host). The provider-trust dialog is painted in the window with the host's key and the
// provider it asks for; once allowed the switcher names the host, and a prompt typed into the tab
// runs on the host, answered by the scripted vendor through the desktop.
TEST(DesktopWindow, RemoteWorkbenchAsksProviderTrustThenRunsATurnOnTheHost) {
  const auto driver = base::env::LookPath("WebKitWebDriver");
  if (!driver) GTEST_SKIP() << "WebKitWebDriver is not installed";
  Desktop d;
  KESTOVAN_NEED_DESKTOP(d);
  // Puts the wrapper first on this process's PATH, which the program inherits.
  testing::OpenSSHClientFiles ssh;
  fs::create_symlink(KESTOVAN_CLI_PATH, ssh.Dir() / "bin/kestovan");
  testsupport::TempDir remote{"kestovan-window-remote-"};
  const std::string remoteHome = remote / "home";
  const std::string workspace = remoteHome + "/srv/app";
  fs::create_directories(workspace);
  testsupport::Sshd sshd(testing::WorkbenchHostOptions(remoteHome));
  const std::string fingerprint = hostKeyFingerprint(sshd);
  ASSERT_FALSE(fingerprint.empty());
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err()) << vendor.Err().Message();
  vendor.Enqueue(testvendor::kChatPath,
                 testvendor::ChatStream().Text("Hello from ").Text("the host.").Finish("stop").Done());
  writeModelConfig(d, vendor,
                   "\n[[remote.hosts]]\nname = \"devbox\"\nhost = \"127.0.0.1\"\nport = " +
                       std::to_string(sshd.Port()) + "\nuser = \"" + sshd.User() +
                       "\"\nidentity_file = \"" + sshd.ClientKeyPath() +
                       "\"\nserve_install = \"upload\"\n");
  DriverSession s(d, *driver, {});
  ASSERT_TRUE(s.ok()) << s.created() << d.Logs();
  EXPECT_TRUE(waitFor([&] { return runtimeReady(s); }, std::chrono::seconds(60))) << d.Logs();
  auto w = d.OneWindow(kShown);
  ASSERT_TRUE(w) << d.Describe();

  // The host's own connection first: the workbench asks for a verified host key.
  ASSERT_TRUE(connectRemoteHostFromSettings(s, "devbox")) << d.Logs();
  const std::string hostKey =
      R"(document.querySelector('[data-testid="remote-hostkey-accept"]'))";
  ASSERT_TRUE(waitFor([&] { return click(s, hostKey); }, std::chrono::seconds(60))) << d.Logs();
  ASSERT_TRUE(waitFor([&] { return remoteHostState(s, "devbox") == "connected"; },
                      std::chrono::seconds(60)))
      << remoteHostState(s, "devbox") << "\n"
      << d.Logs();
  ASSERT_TRUE(click(s, R"(document.querySelector('[data-action="close-settings"]'))"));

  // The switcher's connect dialog: the one host is chosen, the workspace typed.
  const auto byID = [](std::string_view id) {
    return R"(document.querySelector('[data-testid=")" + std::string(id) + R"("]'))";
  };
  ASSERT_TRUE(click(s, byID("workbench-switcher")));
  ASSERT_TRUE(waitFor([&] { return click(s, byID("workbench-connect-open")); },
                      std::chrono::seconds(10)));
  ASSERT_TRUE(waitFor(
      [&] { return s.Text("return " + byID("workbench-connect-host") + "?.value ?? ''") == "devbox"; },
      std::chrono::seconds(10)));
  ASSERT_TRUE(s.Type(R"([data-testid="workbench-connect-workspace"])", workspace));
  ASSERT_TRUE(click(s, byID("workbench-connect-submit")));

  // The provider-trust dialog, painted in the window.
  const std::string trust = byID("provider-trust-dialog");
  const nlohmann::json box = boxOnceShown(s, trust, std::chrono::seconds(120));
  ASSERT_TRUE(box.is_array()) << s.Text("return " + byID("workbench-connect-error") +
                                        "?.textContent ?? ''")
                              << "\n"
                              << d.Logs();
  const auto field = [&](std::string_view id) {
    return s.Text("return " + trust + R"(.querySelector('[data-testid=")" + std::string(id) +
                  R"("]')?.textContent.trim() ?? '')");
  };
  EXPECT_EQ(field("provider-trust-fingerprint"), fingerprint);
  EXPECT_EQ(field("provider-trust-workspace"), workspace);
  EXPECT_EQ(field("provider-trust-refs"), "local/m1");
  const fs::path shot = fs::temp_directory_path() /
                        ("kestovan-provider-trust-" + std::to_string(::getpid()) + ".png");
  EXPECT_TRUE(paintedIn(d, *w, box, shot));
  ASSERT_TRUE(click(s, byID("provider-trust-allow")));

  // Connected: the switcher names the host and the dialogs are gone.
  std::string kind;
  EXPECT_TRUE(waitFor(
      [&] {
        kind = s.Text("return " + byID("workbench-switcher") + "?.dataset.kind ?? ''");
        return kind == "ssh";
      },
      std::chrono::seconds(120)))
      << kind << " "
      << s.Text("return " + byID("workbench-connect-error") + "?.textContent ?? ''") << "\n"
      << d.Logs();
  EXPECT_NE(s.Text("return " + byID("workbench-switcher-label") + "?.textContent ?? ''")
                .find("devbox"),
            std::string::npos);
  EXPECT_TRUE(waitFor(
      [&] {
        return s.Text("return (" + trust + " || " + byID("workbench-connect-dialog") +
                      ") ? 'open' : 'gone'") == "gone";
      },
      std::chrono::seconds(10)));

  // A turn in the tab runs on the host, its reply streamed into the page.
  ASSERT_TRUE(waitFor([&] { return runtimeReady(s); }, std::chrono::seconds(60))) << d.Logs();
  ASSERT_TRUE(s.Type("textarea.composer-input", "Who answers?\uE007"));
  const std::vector<std::string> want = {"user: Who answers?", "assistant:  | Hello from the host."};
  const std::vector<std::string> shown = transcriptOnceShown(s, want, std::chrono::seconds(90));
  EXPECT_EQ(shown, want) << d.Logs();
  // The prompt reached the vendor from the host's session, through the desktop.
  const auto requests = vendor.Requests(testvendor::kChatPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("Who answers?"), std::string::npos);
  // The host keeps the session's transcript.
  bool onHost = false;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(remoteHome + "/state/sessions", ec)) {
    if (e.path().extension() == ".jsonl" &&
        testsupport::FileText(e.path()).find("Who answers?") != std::string::npos) {
      onHost = true;
    }
  }
  EXPECT_TRUE(onHost);
  if (HasFailure()) {
    std::cerr << "the window with the provider-trust dialog: " << shot << "\n";
  } else {
    fs::remove(shot);
  }
}

}  // namespace
}  // namespace kestovan::desktop
