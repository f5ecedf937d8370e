// The shell in a real window: a child process runs RunGtkShell on a private display with a page
// and asset handler of the test's own, and reports what the page saw (asset answers, call
// replies and errors, events) on its standard output.
#include "desktop/gtkshell/gtk_shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/env.h"
#include "desktop/bridge.h"
#include "testsupport/child.h"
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
  await call('shell:ready');
})();
)";

void line(const std::string& text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

KESTOVAN_TEST_CHILD(gtk_shell_page) {
  const std::string file = args.at(0);
  auto bridge = std::make_shared<Bridge>();
  bridge->SetAllowedOrigin("kestovan://app");
  auto shell = std::make_shared<ShellContext>();
  auto mu = std::make_shared<std::mutex>();
  bridge->Bind("Report", [shell, mu](std::string text) {
    line(text);
    if (text.starts_with("events ")) {
      std::lock_guard lock(*mu);
      (*shell)->Quit();
    }
  });
  bridge->Bind("Echo", [](std::string text) { return text; });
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

// Lines of fd until it ends or limit passes.
std::vector<std::string> readLines(int fd, std::chrono::seconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

TEST(GtkShell, ServesAssetsAnswersCallsAndDeliversHeldEvents) {
  std::string why;
  auto x = testsupport::Xvfb::Start(&why, {});
  if (!x) GTEST_SKIP() << why;
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "f", "0123456789");
  base::env::Set("DISPLAY", x->display());
  base::env::Set("GDK_BACKEND", "x11");
  base::env::Set("ASAN_OPTIONS", "detect_leaks=0");
  base::env::Set("XDG_RUNTIME_DIR", dir.path());
  base::env::Set("XDG_DATA_HOME", dir / "data");
  base::env::Set("XDG_CACHE_HOME", dir / "cache");
  // WebKit's sandbox cannot start as root; only the tests turn it off then.
  if (::geteuid() == 0) base::env::Set("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = testsupport::SpawnChild("gtk_shell_page", {dir / "f"}, {-1, fds[1]});
  ::close(fds[1]);
  ASSERT_GT(pid, 0);
  const std::vector<std::string> lines = readLines(fds[0], std::chrono::seconds(60));
  ::close(fds[0]);
  if (!testsupport::WaitForExit(pid, 10'000)) ::kill(pid, SIGKILL);
  EXPECT_EQ(testsupport::WaitChild(pid), 0);

  // The page's own reports come in its order; the hooks and the opener run on other threads.
  std::vector<std::string> page, other;
  for (const auto& l : lines) {
    (l.starts_with("external ") || l == "dom ready" ? other : page).push_back(l);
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
                      R"(events [["t:one",1],["t:two","x","<&>"]])",
                      "before close",
                      "shutdown not maximised no screens",
                      "returned",
                      "context ended",
                  }));
  std::sort(other.begin(), other.end());
  EXPECT_EQ(other, (std::vector<std::string>{"dom ready", "external https://example.test/w"}));
}

}  // namespace
}  // namespace kestovan::desktop
