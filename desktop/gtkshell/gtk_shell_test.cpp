// The shell in a real window: a child process runs RunGtkShell on a private display with a page
// and asset handler of the test's own, and reports what the page saw (asset answers, call
// replies and errors, events) on its standard output.
#include "desktop/gtkshell/gtk_shell.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/assets.h"
#include "desktop/bridge.h"
#include "desktop/theme_assets.h"
#include "desktop/theme_official.h"
#include "testsupport/child.h"
#include "testsupport/spawn.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "testsupport/xvfb.h"

namespace kestovan::desktop {
namespace {

constexpr std::string_view kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/t.js"></script></head><body>test</body></html>)";

constexpr std::string_view kScript = R"(
const call = (op, ...args) => window.webkit.messageHandlers.kestovan
  .postMessage(JSON.stringify({ op, args })).then((t) => JSON.parse(t));
const report = (s) => call('Report', s);
window.__kestovanEvents = (batch) => { report('events ' + JSON.stringify(batch)); };
(async () => {
  const f = await fetch('/file');
  await report('file ' + f.status + ' ' + f.headers.get('X-Test') + ' ' + await f.text());
  const e = await fetch('/a%20b/c?x=1&y=%20', { headers: { 'X-Req': 'r1' } });
  await report('echo ' + e.status + ' ' + await e.text());
  await report('missing ' + (await fetch('/missing')).status);
  await report('other host ' + (await fetch('kestovan://other/file').then(
    (r) => (r.status === 200 ? 'served' : 'not served'), () => 'not served')));
  try { await call('Nope'); } catch (err) { await report('nope ' + err.message); }
  try { await call('shell:resize', 'up'); } catch (err) { await report('resize ' + err.message); }
  await report('echo op ' + await call('Echo', 'hi <&>'));
  const pause = () => new Promise((r) => setTimeout(r, 100));
  location.href = 'https://example.test/w';
  await pause();
  location.href = 'file:///etc/passwd';
  await pause();
  await report('still ' + location.href);
  await report('window ' + JSON.stringify(await call('Window')));
  await report('asked ' + await call('Ask'));
  await report('chose ' + JSON.stringify(await call('Choose')));
  await call('shell:ready');
})();
)";

void line(const std::string& text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// Runs the window until it ends, reports the end ("returned" or "error ..."), then lets the shell
// and the bridge go: a child's exit code.
int runReported(ShellOptions options, const std::shared_ptr<ShellContext>& shell,
                const std::shared_ptr<std::mutex>& mu, const std::shared_ptr<Bridge>& bridge) {
  base::Error err = RunGtkShell(std::move(options));
  line(err ? "error " + err.Message() : "returned");
  {
    std::lock_guard lock(*mu);
    shell->reset();
  }
  bridge->Close();
  return 0;
}

KESTOVAN_TEST_CHILD(gtk_shell_page) {
  const std::string file = args.at(0);
  auto bridge = std::make_shared<Bridge>();
  bridge->SetAllowedOrigin("kestovan://app");
  auto shell = std::make_shared<ShellContext>();
  auto mu = std::make_shared<std::mutex>();
  bridge->Bind("Report", [](std::string text) { line(text); });
  bridge->Bind("Echo", [](std::string text) { return text; });
  // Window operations from a worker thread wait for the GTK thread.
  bridge->Bind("Window", [shell, mu] {
    ShellContext ctx;
    {
      std::lock_guard lock(*mu);
      ctx = *shell;
    }
    base::Json screens = base::Json::array();
    if (auto list = ctx->Screens()) {
      for (const Screen& sc : *list) {
        screens.push_back(base::Json::array({sc.width, sc.height, sc.current}));
      }
    }
    return base::Json::object({{"maximised", ctx->IsMaximised()}, {"screens", screens}});
  });
  bridge->Bind("Ask", [shell, mu]() -> base::Result<std::string> {
    ShellContext ctx;
    {
      std::lock_guard lock(*mu);
      ctx = *shell;
    }
    line("asking");
    return ctx->MessageDialog(
        DialogOptions{"question", "Kestovan question", "Go on?", {"Yes", "No"}, "No"});
  });
  // The chooser opens in an empty folder; the test accepts it as it is.
  const std::string folder = args.at(1);
  bridge->Bind("Choose", [shell, mu, folder]() -> base::Result<std::string> {
    ShellContext ctx;
    {
      std::lock_guard lock(*mu);
      ctx = *shell;
    }
    line("choosing");
    return ctx->FolderDialog(FolderDialogOptions{"Kestovan folder test", folder});
  });
  ShellOptions options;
  options.title = "Shell test";
  options.programName = "kestovan-shell-test";
  options.startHidden = false;
  options.bridge = bridge;
  options.assets = [file](const AssetRequest& req, AssetResponse& resp) {
    resp.set("Content-Type", "text/plain");
    if (req.path == "/") {
      resp.set("Content-Type", "text/html");
      resp.body = kPage;
    } else if (req.path == "/t.js") {
      resp.set("Content-Type", "text/javascript");
      resp.body = kScript;
    } else if (req.path == "/file") {
      resp.file = fileutil::Fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      resp.fileOffset = 2;
      resp.fileLength = 5;
      resp.set("X-Test", "yes");
    } else if (req.path == "/a b/c") {
      resp.body = req.method + " " + req.path + " " + req.rawQuery + " " +
                  req.header("x-req").value_or("-");
    } else {
      resp.status = 404;
    }
  };
  options.onStartup = [shell, mu](ShellContext ctx) {
    // Held until the page is ready, then delivered in order in one batch.
    ctx->Emit("t:one", base::Json::array({1}));
    ctx->Emit("t:two", base::Json::array({"x", "<&>"}));
    std::lock_guard lock(*mu);
    *shell = std::move(ctx);
  };
  // A crashed web process is reported through the logger; the test then ends the window.
  struct Logger final : ShellLogger {
    std::shared_ptr<ShellContext> shell;
    std::shared_ptr<std::mutex> mu;
    void Print(std::string_view) override {}
    void Trace(std::string_view) override {}
    void Debug(std::string_view) override {}
    void Info(std::string_view) override {}
    void Warning(std::string_view m) override { line("warning " + std::string(m)); }
    void Error(std::string_view m) override {
      line("error " + std::string(m));
      std::lock_guard lock(*mu);
      (*shell)->Quit();
    }
    void Fatal(std::string_view m) override { line("fatal " + std::string(m)); }
  };
  auto logger = std::make_shared<Logger>();
  logger->shell = shell;
  logger->mu = mu;
  options.logger = logger;
  options.onDomReady = [](ShellContext) { line("dom ready"); };
  options.onBeforeClose = [](ShellContext) {
    line("before close");
    return false;
  };
  options.onShutdown = [](ShellContext ctx) {
    // Operations after the loop do nothing and never block.
    ctx->Show();
    line(std::string("shutdown ") + (ctx->IsMaximised() ? "maximised" : "not maximised") + " " +
         (ctx->Screens() ? "screens" : "no screens"));
  };
  options.openExternal = [](std::string url) { line("external " + url); };
  base::Error err = RunGtkShell(std::move(options));
  line(err ? "error " + err.Message() : "returned");
  {
    std::lock_guard lock(*mu);
    line(std::string("context ") + ((*shell)->Context().Err() ? "ended" : "open"));
    shell->reset();
  }
  bridge->Close();
  return 0;
}

// A child's page: its bridge, the shell once it started, and a run of the window over a page
// whose script is script; the window's end is reported as "returned" (or "error ...").
struct scriptPage {
  std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>();
  std::shared_ptr<ShellContext> shell = std::make_shared<ShellContext>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();

  scriptPage() { bridge->SetAllowedOrigin("kestovan://app"); }
  // The shell as it is now (empty before start-up).
  std::function<ShellContext()> current() const {
    return [shell = shell, mu = mu] {
      std::lock_guard lock(*mu);
      return *shell;
    };
  }
  int run(std::string title, std::string_view script) {
    ShellOptions options;
    options.title = std::move(title);
    options.programName = "kestovan-shell-test";
    options.startHidden = false;
    options.bridge = bridge;
    options.assets = [script](const AssetRequest& req, AssetResponse& resp) {
      if (req.path == "/") {
        resp.set("Content-Type", "text/html");
        resp.body = kPage;
      } else if (req.path == "/t.js") {
        resp.set("Content-Type", "text/javascript");
        resp.body = script;
      } else {
        resp.status = 404;
      }
    };
    options.onStartup = [shell = shell, mu = mu](ShellContext ctx) {
      std::lock_guard lock(*mu);
      *shell = std::move(ctx);
    };
    return runReported(std::move(options), shell, mu, bridge);
  }
};

// A page that asks two confirmations: equal labels (answered with Return, the confirm button
// being the default) and a destructive one (answered with Escape), then ends the window.
constexpr std::string_view kConfirmScript = R"(
const call = (op, ...args) => window.webkit.messageHandlers.kestovan
  .postMessage(JSON.stringify({ op, args })).then((t) => JSON.parse(t));
(async () => {
  await call('shell:ready');
  const one = await call('Confirm', 'Kestovan confirm one', 'Same', 'Same', false);
  const two = await call('Confirm', 'Kestovan confirm two', 'Delete', 'Keep', true);
  await call('Done', 'answers ' + one + ' ' + two);
})();
)";

KESTOVAN_TEST_CHILD(gtk_shell_confirm) {
  scriptPage page;
  auto& bridge = page.bridge;
  const auto current = page.current();
  bridge->Bind(
      "Confirm",
      [current](std::string title, std::string confirm, std::string cancel,
                bool destructive) -> base::Result<bool> {
        line("asking " + title);
        auto r = current()->ConfirmDialog(
            ConfirmDialogOptions{.type = destructive ? "warning" : "question",
                                 .title = title,
                                 .message = "Go on?",
                                 .confirmLabel = confirm,
                                 .cancelLabel = cancel,
                                 .cancelIsDefault = destructive});
        line("answered " + title + " " + (r ? (*r ? "true" : "false") : r.error().Message()));
        return r;
      });
  bridge->Bind("Done", [current](std::string text) {
    line(text);
    current()->Quit();
  });
  return page.run("Confirm test", kConfirmScript);
}

// A page that fetches theme asset URLs through the App's asset middleware and reports each answer
// as "<case> <status> <type> <cache control> <content range> <body bytes>". One asset answer
// ("/slow") is held until the page's next call has been answered: were answers made on the GTK
// thread, that call could never arrive.
constexpr std::string_view kThemeScript = R"(
const call = (op, ...args) => window.webkit.messageHandlers.kestovan
  .postMessage(JSON.stringify({ op, args })).then((t) => JSON.parse(t));
(async () => {
  const slow = fetch('/slow').then((r) => r.text());
  await call('Release');
  await call('Report', 'slow ' + await slow);
  for (const [what, url, init] of window.__cases) {
    let line;
    try {
      const r = await fetch(url, { cache: 'no-store', ...init });
      const h = (n) => r.headers.get(n) || '-';
      const body = await r.arrayBuffer();
      line = [what, r.status, h('content-type'), h('cache-control'), h('content-range'),
              body.byteLength].join(' ');
    } catch (err) {
      line = what + ' failed ' + err.message;
    }
    await call('Report', line);
  }
  await call('Done');
})();
)";

KESTOVAN_TEST_CHILD(gtk_shell_theme_assets) {
  base::env::Set("KESTOVAN_STATE_HOME", args.at(0));
  const officialTheme pack = officialThemes().at(0);
  const std::string bg = officialAssetURL(pack.manifest.id, pack.manifest.background->image);
  const std::string user = themeBackgroundURL("mine", "home.png");
  const std::string upper = "/__kestovan_theme_asset/" + pack.manifest.id + "/" +
                            base::ToUpperASCII(pack.bgDigest) + "/" +
                            pack.manifest.background->image;
  const std::string seven = "/__kestovan_theme_asset/mine/" + user.substr(29, 7) + "/home.png";
  const base::Json head = base::Json::object({{"method", "HEAD"}});
  const base::Json post = base::Json::object({{"method", "POST"}, {"body", "x"}});
  const base::Json range =
      base::Json::object({{"headers", base::Json::object({{"Range", "bytes=0-9"}})}});
  const base::Json cases = base::Json::array({
      base::Json::array({"official", bg, base::Json::object()}),
      base::Json::array({"capitals", upper, base::Json::object()}),
      base::Json::array({"official-range", bg, range}),
      base::Json::array({"user", user, base::Json::object()}),
      base::Json::array({"user-head", user, head}),
      base::Json::array({"user-range", user, range}),
      base::Json::array({"seven", seven, base::Json::object()}),
      base::Json::array({"fourth", user + "/x", base::Json::object()}),
      base::Json::array({"post", user, post}),
  });
  const std::string script = "window.__cases = " + cases.dump() + ";\n" + std::string(kThemeScript);

  auto app = NewApp();
  auto bridge = std::make_shared<Bridge>();
  bridge->SetAllowedOrigin("kestovan://app");
  auto released = std::make_shared<std::promise<void>>();
  auto releasedFuture = std::make_shared<std::shared_future<void>>(released->get_future().share());
  auto shell = std::make_shared<ShellContext>();
  auto mu = std::make_shared<std::mutex>();
  bridge->Bind("Report", [](std::string text) { line(text); });
  bridge->Bind("Release", [released] { released->set_value(); });
  bridge->Bind("Done", [shell, mu] {
    std::lock_guard lock(*mu);
    (*shell)->Quit();
  });
  auto gtkThread = std::make_shared<std::thread::id>();
  ShellOptions options;
  options.title = "Theme asset test";
  options.programName = "kestovan-shell-test";
  options.bridge = bridge;
  AssetHandler chain = ChainAssetHandlers(
      {[app](AssetHandler n) { return app->themeAssetMiddleware(std::move(n)); }},
      [script, releasedFuture](const AssetRequest& req, AssetResponse& resp) {
        if (req.path == "/") {
          resp.set("Content-Type", "text/html");
          resp.body = kPage;
        } else if (req.path == "/t.js") {
          resp.set("Content-Type", "text/javascript");
          resp.body = script;
        } else if (req.path == "/slow") {
          const bool came =
              releasedFuture->wait_for(std::chrono::seconds(60)) == std::future_status::ready;
          resp.body = came ? "released" : "never released";
        } else {
          resp.status = 404;
        }
      });
  options.assets = [chain, gtkThread, mu](const AssetRequest& req, AssetResponse& resp) {
    bool onGtk = false;
    {
      std::lock_guard lock(*mu);
      onGtk = std::this_thread::get_id() == *gtkThread;
    }
    if (onGtk) line("asset on the GTK thread " + req.path);
    chain(req, resp);
  };
  options.onStartup = [shell, mu, gtkThread](ShellContext ctx) {
    std::lock_guard lock(*mu);
    *gtkThread = std::this_thread::get_id();
    *shell = std::move(ctx);
  };
  return runReported(std::move(options), shell, mu, bridge);
}

// A page that opens the file chooser twice in the folder given, with the two filters of a theme
// package import: the first is answered with a typed file name, the second cancelled; it reports
// each answer as "chose <JSON text>", then ends the window.
constexpr std::string_view kOpenFileScript = R"(
const call = (op, ...args) => window.webkit.messageHandlers.kestovan
  .postMessage(JSON.stringify({ op, args })).then((t) => JSON.parse(t));
(async () => {
  await call('shell:ready');
  for (const title of ['Kestovan open one', 'Kestovan open two']) {
    try {
      await call('Report', 'chose ' + JSON.stringify(await call('Open', title)));
    } catch (err) {
      await call('Report', 'failed ' + err.message);
    }
  }
  await call('Done');
})();
)";

KESTOVAN_TEST_CHILD(gtk_shell_open_file) {
  const std::string folder = args.at(0);
  scriptPage page;
  auto& bridge = page.bridge;
  const auto current = page.current();
  bridge->Bind("Report", [](std::string text) { line(text); });
  bridge->Bind("Open", [current, folder](std::string title) -> base::Result<std::string> {
    line("opening " + title);
    return current()->OpenFileDialog(
        FileDialogOptions{.title = title,
                          .defaultDirectory = folder,
                          .filters = {{"Kestovan Theme (*.kestovan-theme)", "*.kestovan-theme"},
                                      {"ZIP (*.zip)", "*.zip"}}});
  });
  bridge->Bind("Done", [current] { current()->Quit(); });
  return page.run("Open file test", kOpenFileScript);
}

// The lines a child writes, as they come.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line; none when the writer ended or limit passed.
  std::optional<std::string> Next(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        all_.push_back(line);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Reads until a line starting with prefix; false when none came.
  bool Until(std::string_view prefix, std::chrono::seconds limit) {
    while (auto l = Next(limit)) {
      if (l->starts_with(prefix)) return true;
    }
    return false;
  }
  const std::vector<std::string>& all() const { return all_; }

 private:
  int fd_;
  std::string buf_;
  std::vector<std::string> all_;
};

// Runs xdotool with args in env; its first line of output, or none when it failed or did not
// end within 30 s.
std::optional<std::string> runXdotool(std::vector<std::string> args,
                                      const std::vector<std::string>& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  args.insert(args.begin(), *base::env::LookPath("xdotool"));
  const pid_t k = testsupport::SpawnProgram(
      args, env, "/",
      [&](posix_spawn_file_actions_t* a) { posix_spawn_file_actions_adddup2(a, out[1], 1); },
      false);
  ::close(out[1]);
  LineReader r(out[0]);
  std::optional<std::string> first = r.Next(std::chrono::seconds(30));
  ::close(out[0]);
  if (k <= 0) return std::nullopt;
  if (!testsupport::WaitForExit(k, 30'000)) ::kill(k, SIGKILL);
  if (testsupport::WaitChild(k) != 0) return std::nullopt;
  return first.value_or("");
}

// Runs the xdotool commands (such as "key", "Return" or "type", "text") in the visible window
// titled title, looked up, raised and focused as pressKey does; false when they never ran.
bool driveWindow(const std::string& title, const std::vector<std::string>& commands,
                 const std::vector<std::string>& env, bool activate) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::optional<std::string> id =
        runXdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}, env);
    if (!id || id->empty()) continue;
    std::vector<std::string> args;
    if (activate) args = {"windowactivate", "--sync", *id};
    for (std::string a : {"windowfocus", "--sync", id->c_str()}) args.push_back(std::move(a));
    args.insert(args.end(), commands.begin(), commands.end());
    if (runXdotool(args, env)) return true;
  }
  return false;
}

// Presses key in the visible window titled title. The window is looked up first: a search can
// trip over a window that goes away meanwhile, and focusing a window the server has not shown
// yet fails (X's BadMatch) before any key is sent; both are tried again. With activate (a window
// manager runs) the window is raised through it first. False when the key never went out.
bool pressKey(const std::string& title, const std::string& key, const std::vector<std::string>& env,
              bool activate) {
  return driveWindow(title, {"key", key}, env, activate);
}

// Points this process, and the children it starts, at the display x (and its session bus when
// it runs one), with private runtime, data and cache folders in dir.
void useWindowDisplay(const testsupport::Xvfb& x, const testsupport::TempDir& dir) {
  base::env::Set("DISPLAY", x.display());
  if (!x.busAddress().empty()) base::env::Set("DBUS_SESSION_BUS_ADDRESS", x.busAddress());
  base::env::Set("GDK_BACKEND", "x11");
  base::env::Set("ASAN_OPTIONS", "detect_leaks=0");
  base::env::Set("XDG_RUNTIME_DIR", dir.path());
  base::env::Set("XDG_DATA_HOME", dir / "data");
  base::env::Set("XDG_CACHE_HOME", dir / "cache");
  // WebKit's sandbox cannot start as root; only the tests turn it off then.
  if (::geteuid() == 0) base::env::Set("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
}

// The descendants of root whose command name starts with name.
std::vector<pid_t> descendantsNamed(pid_t root, std::string_view name) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string id = e.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testsupport::FileText(e.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(id));
    names[pid] = stat.substr(open + 1, close - open - 1);
    children[static_cast<pid_t>(std::atol(stat.c_str() + close + 4))].push_back(pid);
  }
  std::vector<pid_t> tree = {root}, out;
  for (size_t i = 0; i < tree.size(); ++i) {
    for (pid_t c : children[tree[i]]) {
      tree.push_back(c);
      if (names[c].starts_with(name)) out.push_back(c);
    }
  }
  return out;
}

TEST(GtkShell, ServesAssetsAnswersCallsDeliversHeldEventsAndReportsCrashes) {
  std::string why;
  auto x = testsupport::Xvfb::Start(&why, {});
  if (!x) GTEST_SKIP() << why;
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "f", "0123456789");
  std::filesystem::create_directories(dir / "pick");
  useWindowDisplay(*x, dir);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid =
      testsupport::SpawnChild("gtk_shell_page", {dir / "f", dir / "pick"}, {-1, fds[1]});
  ::close(fds[1]);
  ASSERT_GT(pid, 0);
  LineReader reader(fds[0]);
  // The dialog is answered with Return: its default button.
  ASSERT_TRUE(reader.Until("asking", std::chrono::seconds(60)))
      << ::testing::PrintToString(reader.all());
  std::vector<std::string> env = base::env::Environ();
  EXPECT_TRUE(pressKey("Kestovan question", "Return", env, false));
  // The folder chooser, opened in the empty folder, takes it with Return (its accept button).
  ASSERT_TRUE(reader.Until("choosing", std::chrono::seconds(30)))
      << ::testing::PrintToString(reader.all());
  EXPECT_TRUE(pressKey("Kestovan folder test", "Return", env, false));
  // Once the events arrived, the page's web process dies.
  ASSERT_TRUE(reader.Until("events ", std::chrono::seconds(30)))
      << ::testing::PrintToString(reader.all());
  const std::vector<pid_t> web = descendantsNamed(pid, "WebKitWebProces");
  ASSERT_EQ(web.size(), 1u);
  ::kill(web[0], SIGKILL);
  while (reader.Next(std::chrono::seconds(30))) {
  }
  const std::vector<std::string> lines = reader.all();
  ::close(fds[0]);
  if (!testsupport::WaitForExit(pid, 10'000)) ::kill(pid, SIGKILL);
  EXPECT_EQ(testsupport::WaitChild(pid), 0);

  // The page's own reports come in its order; the hooks and the opener run on other threads.
  std::vector<std::string> page, other;
  for (const auto& l : lines) {
    const bool elsewhere =
        l.starts_with("external ") || l == "dom ready" || l == "asking" || l == "choosing";
    (elsewhere ? other : page).push_back(l);
  }
  EXPECT_EQ(page, (std::vector<std::string>{
                      "file 200 yes 23456",
                      "echo 200 GET /a b/c x=1&y=%20 r1",
                      "missing 404",
                      "other host not served",
                      "nope bridge: unknown operation \"Nope\"",
                      "resize bridge: shell:resize: argument 1: want one of n ne e se s sw w nw",
                      "echo op hi <&>",
                      "still kestovan://app/",
                      R"(window {"maximised":false,"screens":[[1280,800,true]]})",
                      "asked No",
                      "chose \"" + (dir / "pick") + "\"",
                      R"(events [["t:one",1],["t:two","x","<&>"]])",
                      "error web view: Process failed with kind 1",
                      "before close",
                      "shutdown not maximised no screens",
                      "returned",
                      "context ended",
                  }));
  std::sort(other.begin(), other.end());
  EXPECT_EQ(other, (std::vector<std::string>{"asking", "choosing", "dom ready",
                                             "external https://example.test/w"}));
}

// Theme images reach the web view through the custom scheme with the middleware's statuses and
// headers (official immutable, user private; ranges, HEAD and refusals), answered off the GTK
// thread.
TEST(GtkShell, ServesThemeAssetsThroughTheScheme) {
  std::string why;
  auto x = testsupport::Xvfb::Start(&why, {});
  if (!x) GTEST_SKIP() << why;
  testsupport::TempDir dir;
  const std::string state = dir / "state";
  std::filesystem::create_directories(state + "/themes/mine");
  // A complete 1×1 PNG.
  const std::string png(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
      "\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63"
      "\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae"
      "\x42\x60\x82",
      69);
  testsupport::WriteFile(state + "/themes/mine/home.png", png);
  const officialTheme pack = officialThemes().at(0);
  auto bg = readOfficialAsset(pack.manifest.id, pack.manifest.background->image);
  ASSERT_TRUE(bg) << bg.error().Message();
  useWindowDisplay(*x, dir);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = testsupport::SpawnChild("gtk_shell_theme_assets", {state}, {-1, fds[1]});
  ::close(fds[1]);
  ASSERT_GT(pid, 0);
  LineReader reader(fds[0]);
  EXPECT_TRUE(reader.Until("returned", std::chrono::seconds(90)))
      << ::testing::PrintToString(reader.all());
  ::close(fds[0]);
  if (!testsupport::WaitForExit(pid, 10'000)) ::kill(pid, SIGKILL);
  EXPECT_EQ(testsupport::WaitChild(pid), 0);

  const std::string immutable = "image/webp public, max-age=31536000, immutable";
  const std::string size = std::to_string(bg->bytes.size());
  const std::string notFound = "404 text/plain; charset=utf-8 - - 19";
  EXPECT_EQ(reader.all(), (std::vector<std::string>{
                              "slow released",
                              "official 200 " + immutable + " - " + size,
                              "capitals 200 " + immutable + " - " + size,
                              "official-range 206 " + immutable + " bytes 0-9/" + size + " 10",
                              "user 200 image/png private, max-age=3600 - 69",
                              "user-head 200 image/png private, max-age=3600 - 0",
                              "user-range 206 image/png private, max-age=3600 bytes 0-9/69 10",
                              "seven " + notFound,
                              "fourth " + notFound,
                              "post 405 - - - 0",
                              "returned",
                          }));
}

// The confirmation is a real message dialog whose buttons answer by response: Return on the
// default confirm button confirms even when both labels are equal; Escape cancels.
TEST(GtkShell, ConfirmDialogAnswersByButtonNotLabel) {
  std::string why;
  auto x = testsupport::Xvfb::Start(&why, {.desktop = true});
  if (!x) GTEST_SKIP() << why;
  testsupport::TempDir dir;
  useWindowDisplay(*x, dir);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = testsupport::SpawnChild("gtk_shell_confirm", {}, {-1, fds[1]});
  ::close(fds[1]);
  ASSERT_GT(pid, 0);
  LineReader reader(fds[0]);
  const std::vector<std::string> env = base::env::Environ();
  const auto press = [&](const std::string& title, const std::string& key) {
    ASSERT_TRUE(pressKey(title, key, env, true)) << title;
  };

  ASSERT_TRUE(reader.Until("asking Kestovan confirm one", std::chrono::seconds(60)))
      << ::testing::PrintToString(reader.all());
  press("Kestovan confirm one", "Return");
  ASSERT_TRUE(reader.Until("asking Kestovan confirm two", std::chrono::seconds(30)))
      << ::testing::PrintToString(reader.all());
  // Return presses the default button, which is cancel for a destructive question.
  press("Kestovan confirm two", "Return");
  EXPECT_TRUE(reader.Until("answers true false", std::chrono::seconds(30)))
      << ::testing::PrintToString(reader.all());
  EXPECT_TRUE(reader.Until("returned", std::chrono::seconds(30)))
      << ::testing::PrintToString(reader.all());
  ::close(fds[0]);
  if (!testsupport::WaitForExit(pid, 10'000)) ::kill(pid, SIGKILL);
  EXPECT_EQ(testsupport::WaitChild(pid), 0);
}

// The native open chooser, a real one on a desktop of the test's own: opened in a folder that
// holds one package, it gives back the path of the file whose name was typed, and "" when
// cancelled with Escape.
TEST(GtkShell, OpenFileDialogGivesTheTypedFileOrNothing) {
  std::string why;
  auto x = testsupport::Xvfb::Start(&why, {.desktop = true});
  if (!x) GTEST_SKIP() << why;
  testsupport::TempDir dir;
  const std::string folder = dir / "packages";
  std::filesystem::create_directories(folder);
  const std::string package = folder + "/mine.kestovan-theme";
  testsupport::WriteFile(package, "PK");
  useWindowDisplay(*x, dir);
  base::env::Set("XDG_CONFIG_HOME", dir / "config");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = testsupport::SpawnChild("gtk_shell_open_file", {folder}, {-1, fds[1]});
  ::close(fds[1]);
  ASSERT_GT(pid, 0);
  LineReader reader(fds[0]);
  const std::vector<std::string> env = base::env::Environ();

  // The location entry (Ctrl+L) takes the typed name, relative to the folder shown; Return
  // accepts it.
  ASSERT_TRUE(reader.Until("opening Kestovan open one", std::chrono::seconds(60)))
      << ::testing::PrintToString(reader.all());
  // xdotool's "type" takes the rest of its command line as text: the Return goes on its own.
  EXPECT_TRUE(driveWindow("Kestovan open one",
                          {"key", "ctrl+l", "type", "--delay", "50", "mine.kestovan-theme"}, env,
                          true));
  EXPECT_TRUE(pressKey("Kestovan open one", "Return", env, true));
  ASSERT_TRUE(reader.Until("opening Kestovan open two", std::chrono::seconds(30)))
      << ::testing::PrintToString(reader.all());
  EXPECT_TRUE(pressKey("Kestovan open two", "Escape", env, true));
  EXPECT_TRUE(reader.Until("returned", std::chrono::seconds(30)))
      << ::testing::PrintToString(reader.all());
  ::close(fds[0]);
  if (!testsupport::WaitForExit(pid, 10'000)) ::kill(pid, SIGKILL);
  EXPECT_EQ(testsupport::WaitChild(pid), 0);

  std::vector<std::string> answers;
  for (const std::string& l : reader.all()) {
    if (l.starts_with("chose ") || l.starts_with("failed ")) answers.push_back(l);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"chose \"" + package + "\"", "chose \"\""}));
}


// A page that asks for the clipboard's image twice: at once, and again once the test has put one
// there (it says so by creating the file args[0]). Each answer is reported as "clip none",
// "clip error <text>" or "clip <the PNG in Base64>".
constexpr std::string_view kClipboardScript = R"(
const call = (op, ...args) => window.webkit.messageHandlers.kestovan
  .postMessage(JSON.stringify({ op, args })).then((t) => JSON.parse(t));
(async () => {
  await call('Clip');
  await call('AwaitImage');
  await call('Clip');
  await call('Done');
})();
)";

KESTOVAN_TEST_CHILD(gtk_shell_clipboard) {
  const std::string go = args.at(0);
  scriptPage page;
  auto& bridge = page.bridge;
  const auto current = page.current();
  bridge->Bind("Clip", [current] {
    auto r = current()->ClipboardImage();
    if (!r) {
      line("clip error " + r.error().Message());
    } else if (!*r) {
      line("clip none");
    } else {
      line("clip " + base::Base64Encode(**r));
    }
  });
  bridge->Bind("AwaitImage", [go] {
    for (int i = 0; i < 1200 && !std::filesystem::exists(go); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  bridge->Bind("Done", [current] { current()->Quit(); });
  return page.run("Clipboard test", kClipboardScript);
}

// The pixels of a PNG as gdk-pixbuf decodes them: "<w>x<h> <rows as hex>"; "" when it cannot.
std::string decodedPNG(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return "";
  const bool fed = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                           png.size(), nullptr) &&
                   gdk_pixbuf_loader_close(loader, nullptr);
  std::string out;
  if (GdkPixbuf* pb = fed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    out = fmt::format("{}x{}", w, h);
    for (int y = 0; y < h; ++y) {
      out += ' ';
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) out += fmt::format("{:02x}", px[y * stride + x * n + c]);
      }
    }
  }
  g_object_unref(loader);
  return out;
}

// Runs program with args in env, its output to /dev/null; the process id (0 on failure).
pid_t spawnQuiet(const std::string& program, std::vector<std::string> args,
                 const std::vector<std::string>& env) {
  auto path = base::env::LookPath(program);
  if (!path) return 0;
  args.insert(args.begin(), *path);
  return testsupport::SpawnProgram(
      args, env, "/",
      [](posix_spawn_file_actions_t* a) {
        posix_spawn_file_actions_addopen(a, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(a, 2, "/dev/null", O_WRONLY, 0);
      },
      false);
}

// An image that xclip owns on the clipboard (as "image/png") reaches the page's side as PNG bytes
// of the same pixels; before that the clipboard has none.
TEST(GtkShell, ClipboardImageIsReadFromTheClipboardsOwnerAsPNG) {
  std::string why;
  auto x = testsupport::Xvfb::Start(&why, {});
  if (!x) GTEST_SKIP() << why;
  if (!base::env::LookPath("xclip")) GTEST_SKIP() << "xclip is not installed";
  testsupport::TempDir dir;
  useWindowDisplay(*x, dir);
  const std::vector<std::string> env = base::env::Environ();

  // Five by three pixels, each of its own colour.
  GdkPixbuf* src = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 5, 3);
  ASSERT_NE(src, nullptr);
  guchar* px = gdk_pixbuf_get_pixels(src);
  const int stride = gdk_pixbuf_get_rowstride(src);
  for (int y = 0; y < 3; ++y) {
    for (int xx = 0; xx < 5; ++xx) {
      guchar* p = px + y * stride + xx * 3;
      p[0] = static_cast<guchar>(40 * xx);
      p[1] = static_cast<guchar>(80 * y);
      p[2] = static_cast<guchar>(200 - 10 * (xx + y));
    }
  }
  gchar* buf = nullptr;
  gsize len = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(src, &buf, &len, "png", nullptr, nullptr));
  g_object_unref(src);
  const std::string png(buf, len);
  g_free(buf);
  const std::string want = decodedPNG(png);
  ASSERT_TRUE(want.starts_with("5x3 ")) << want;
  testsupport::WriteFile(dir / "clip.png", png);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = testsupport::SpawnChild("gtk_shell_clipboard", {dir / "go"}, {-1, fds[1]});
  ::close(fds[1]);
  ASSERT_GT(pid, 0);
  LineReader reader(fds[0]);
  std::optional<std::string> first;
  while ((first = reader.Next(std::chrono::seconds(60))) && !first->starts_with("clip ")) {
  }
  EXPECT_EQ(first.value_or(""), "clip none") << ::testing::PrintToString(reader.all());

  // xclip owns the selection for as long as it runs.
  const pid_t owner = spawnQuiet(
      "xclip", {"-quiet", "-selection", "clipboard", "-t", "image/png", "-i", dir / "clip.png"},
      env);
  ASSERT_GT(owner, 0);
  bool offered = false;
  for (int i = 0; i < 100 && !offered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const pid_t probe = spawnQuiet("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"},
                                   env);
    offered = probe > 0 && testsupport::WaitChild(probe) == 0;
  }
  EXPECT_TRUE(offered);
  testsupport::WriteFile(dir / "go", "");
  std::optional<std::string> second;
  while ((second = reader.Next(std::chrono::seconds(30))) && !second->starts_with("clip ")) {
  }
  ASSERT_TRUE(second) << ::testing::PrintToString(reader.all());
  auto bytes = base::Base64Decode(second->substr(5));
  ASSERT_TRUE(bytes) << *second;
  EXPECT_TRUE(bytes->starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(decodedPNG(*bytes), want);

  EXPECT_TRUE(reader.Until("returned", std::chrono::seconds(30)))
      << ::testing::PrintToString(reader.all());
  ::kill(owner, SIGTERM);
  testsupport::WaitChild(owner);
  ::close(fds[0]);
  if (!testsupport::WaitForExit(pid, 10'000)) ::kill(pid, SIGKILL);
  EXPECT_EQ(testsupport::WaitChild(pid), 0);
}
}  // namespace
}  // namespace kestovan::desktop
