#include "desktop/shared_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/tab.h"
#include "desktop/tabs_file.h"
#include "fileutil/atomic.h"
#include "mcp/client.h"
#include "mcp/host.h"
#include "mcp/interop_testing.h"
#include "mcp/stdio.h"
#include "proc/process.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;

// The debug records written while it lives, as (message, root, refs).
class hostLog final : public base::log::Writer {
 public:
  struct record {
    std::string msg, root;
    int64_t refs = 0;
    bool operator==(const record&) const = default;
  };
  hostLog() {
    base::log::SetLevel(base::log::Level::kDebug);
    prev_ = base::log::SetWriter(std::shared_ptr<Writer>(this, [](Writer*) {}));
  }
  ~hostLog() override {
    base::log::SetWriter(prev_);
    base::log::SetLevel(base::log::Level::kInfo);
  }
  base::log::Format RecordFormat() const override { return base::log::Format::kJSON; }
  void Write(std::string_view line) override {
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_object() || !v.value("msg", "").starts_with("shared host")) return;
    std::lock_guard lock(mu_);
    records_.push_back({v.value("msg", ""), v.value("root", ""), v.value("refs", int64_t{0})});
  }
  std::vector<record> take() {
    std::lock_guard lock(mu_);
    return std::exchange(records_, {});
  }

 private:
  std::shared_ptr<Writer> prev_;
  std::mutex mu_;
  std::vector<record> records_;
};

// Cancelled when the host closes (a host cancels its deferred spawns as it closes).
base::Context closeProbe(const std::shared_ptr<mcp::Host>& host) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  host->registerDeferredCancel("probe", cancel);
  return ctx;
}

TEST(SharedHostTest, KeyOfARoot) {
  EXPECT_EQ(sharedHostKeyForRoot(""), "__global__");
  // Not normalised: each spelling is a key of its own.
  EXPECT_EQ(sharedHostKeyForRoot("/w/"), "/w/");
  EXPECT_EQ(sharedHostKeyForRoot("/W"), "/W");
}

TEST(SharedHostTest, CountedByReferenceClosedByTheLast) {
  hostLog log;
  auto app = NewApp();
  auto host = app->acquireSharedHost("/w");
  ASSERT_NE(host, nullptr);
  auto closed = closeProbe(host);
  EXPECT_EQ(app->acquireSharedHost("/w"), host);
  EXPECT_NE(app->acquireSharedHost("/w/"), host);
  EXPECT_EQ(app->lookupSharedHost("/w"), host);
  EXPECT_EQ(app->lookupSharedHost("/elsewhere"), nullptr);

  app->releaseSharedHost("/never");
  app->releaseSharedHost("/w");
  EXPECT_FALSE(closed.Done());
  EXPECT_EQ(app->lookupSharedHost("/w"), host);
  app->releaseSharedHost("/w");
  EXPECT_TRUE(closed.Done());
  EXPECT_EQ(app->lookupSharedHost("/w"), nullptr);
  app->releaseSharedHost("/w");  // gone: nothing more

  using R = hostLog::record;
  EXPECT_EQ(log.take(), (std::vector<R>{{"shared host acquired (new)", "/w", 0},
                                        {"shared host acquired (reused)", "/w", 2},
                                        {"shared host acquired (new)", "/w/", 0},
                                        {"shared host released (still in use)", "/w", 1},
                                        {"shared host closed", "/w", 0}}));
  app->closeAllSharedHosts();
}

TEST(SharedHostTest, TabReleasesItsOwnReferenceOnce) {
  auto app = NewApp();
  auto a = std::make_shared<WorkspaceTab>("tab_a");
  auto b = std::make_shared<WorkspaceTab>("tab_b");
  const std::string key = sharedHostKeyForRoot("");
  auto host = app->acquireSharedHost(key);
  EXPECT_EQ(app->acquireSharedHost(key), host);
  auto closed = closeProbe(host);
  a->SharedHostKey = b->SharedHostKey = key;

  app->releaseTabSharedHost(a);
  EXPECT_EQ(a->SharedHostKey, "");
  app->releaseTabSharedHost(a);  // no key left: b's reference survives
  EXPECT_FALSE(closed.Done());
  app->releaseTabSharedHost(b);
  EXPECT_TRUE(closed.Done());
  app->releaseTabSharedHost(nullptr);
}

TEST(SharedHostTest, ShutdownClosesHostsStillReferenced) {
  hostLog log;
  auto app = NewApp();
  auto one = closeProbe(app->acquireSharedHost("/one"));
  app->acquireSharedHost("/one");
  auto two = closeProbe(app->acquireSharedHost("/two"));
  log.take();
  app->closeAllSharedHosts();
  EXPECT_TRUE(one.Done());
  EXPECT_TRUE(two.Done());
  EXPECT_EQ(app->lookupSharedHost("/one"), nullptr);
  auto records = log.take();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) EXPECT_EQ(r.msg, "shared host closed (shutdown)");
}

// Closing a host waits for its servers and writes; the table serves other tabs meanwhile, and
// the key closing down is already free for a fresh host.
TEST(SharedHostTest, TableStaysOpenWhileAHostCloses) {
  auto app = NewApp();
  auto host = app->acquireSharedHost("/slow");
  std::promise<void> letGo;
  std::promise<void> writing;
  host->queueBackgroundWrite([&, done = letGo.get_future().share()] {
    writing.set_value();
    done.wait();
  });
  writing.get_future().wait();
  auto closing = std::async(std::launch::async, [&] { app->releaseSharedHost("/slow"); });
  // The entry leaves the table before the host closes.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (app->lookupSharedHost("/slow") && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  ASSERT_EQ(app->lookupSharedHost("/slow"), nullptr);

  auto acquired = std::async(std::launch::async, [&] {
    return std::pair(app->acquireSharedHost("/other"), app->acquireSharedHost("/slow"));
  });
  ASSERT_EQ(acquired.wait_for(10s), std::future_status::ready);
  auto [other, fresh] = acquired.get();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(fresh, host);
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  letGo.set_value();
  closing.get();
  EXPECT_EQ(app->lookupSharedHost("/slow"), fresh);
  app->closeAllSharedHosts();
}

// The reference MCP server's processes below this one that still run.
std::vector<int> everythingServers() {
  std::vector<int> out;
  for (const auto& r : proc::TreeBelow(proc::ReadProcessTable(), {static_cast<int>(::getpid())})) {
    if (r.Ended()) continue;
    auto cmdline = fileutil::ReadFile("/proc/" + std::to_string(r.pid) + "/cmdline");
    if (cmdline && cmdline->find("mcp-server-everything") != std::string::npos) {
      out.push_back(r.pid);
    }
  }
  return out;
}

// Polls cond (for real, up to a minute: two real assemblies and a node server).
template <typename F>
bool hostsSettle(F cond) {
  constexpr auto limit = 60s;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class SharedHostAppTest : public testing::AppTest {
 protected:
  void TearDown() override {
    app_->shutdown(shell_);
    AppTest::TearDown();
  }
};

// Two restored tabs of one project, assembled for real with the reference MCP server configured:
// one host and one server process for both; the first tab's release keeps the server, the last
// one's closes it.
TEST_F(SharedHostAppTest, TwoTabsOfOneRootShareOneServerUntilTheLastLetsGo) {
  if (!std::filesystem::exists(mcp::interop_testing::EverythingProgram())) {
    GTEST_SKIP() << "the reference MCP server is not installed";
  }
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  WriteVendorConfig(
      vendor.URL(), "DESKTOP_SHARED_HOST_TEST_KEY", true,
      testing::stdioPluginConfig("everything", mcp::interop_testing::EverythingProgram()));
  WriteSavedProjectTabs({"tab_a", "tab_b"});

  hostLog log;
  app_->controllerBuilder = nullptr;
  app_->startup(shell_);
  ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 60s).first));
  std::shared_ptr<WorkspaceTab> a, b;
  ASSERT_TRUE(hostsSettle([&] {
    std::shared_lock lock(app_->mu);
    a = app_->tabs.contains("tab_a") ? app_->tabs.at("tab_a") : nullptr;
    b = app_->tabs.contains("tab_b") ? app_->tabs.at("tab_b") : nullptr;
    return a && b && a->Ready && b->Ready;
  })) <<
      [&] {
        std::shared_lock lock(app_->mu);
        std::string all;
        for (const auto& [id, tab] : app_->tabs) {
          all += id + " ready=" + std::to_string(tab->Ready) + " err=" + tab->StartupErr + "\n";
        }
        return all;
      }();
  std::shared_ptr<control::SessionAPI> ctrlA, ctrlB;
  {
    std::shared_lock lock(app_->mu);
    ctrlA = a->Ctrl;
    ctrlB = b->Ctrl;
    EXPECT_EQ(a->SharedHostKey, work_);
    EXPECT_EQ(b->SharedHostKey, work_);
  }
  ASSERT_TRUE(ctrlA && ctrlB);
  const auto host = app_->lookupSharedHost(work_);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(ctrlA->Host(), host);
  EXPECT_EQ(ctrlB->Host(), host);
  // The build starts the server (no schema cache yet) on a task of the host.
  ASSERT_TRUE(hostsSettle([&] { return host->has("everything"); })) << [&] {
    std::string all;
    for (const auto& f : host->Failures()) all += f.Name + ": " + f.Stage + ": " + f.Error + "\n";
    return all;
  }();
  auto* conn = dynamic_cast<mcp::stdioTransport*>(host->client("everything")->t.get());
  ASSERT_NE(conn, nullptr);
  const int server = conn->pid();
  // One server process for both tabs: once the short-lived side connections that fetch prompts
  // and resources are done, it is the only one.
  EXPECT_TRUE(hostsSettle([&] { return everythingServers() == std::vector{server}; }))
      << everythingServers().size();
  using R = hostLog::record;
  EXPECT_EQ(log.take(), (std::vector<R>{{"shared host acquired (new)", work_, 0},
                                        {"shared host acquired (reused)", work_, 2}}));

  // The first tab lets go as closing it does: its controller closes, then its reference goes.
  ctrlA->Close();
  app_->releaseTabSharedHost(a);
  EXPECT_EQ(log.take(), (std::vector<R>{{"shared host released (still in use)", work_, 1}}));
  EXPECT_THAT(everythingServers(), ::testing::Contains(server));
  EXPECT_TRUE(host->ToolsFor(base::Background(), "everything"));

  ctrlB->Close();
  app_->releaseTabSharedHost(b);
  EXPECT_EQ(log.take(), (std::vector<R>{{"shared host closed", work_, 0}}));
  EXPECT_EQ(app_->lookupSharedHost(work_), nullptr);
  EXPECT_THAT(everythingServers(), ::testing::Not(::testing::Contains(server)));
  EXPECT_TRUE(hostsSettle([] { return everythingServers().empty(); }));
}

}  // namespace
}  // namespace kestovan::desktop
