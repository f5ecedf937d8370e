// What a retained chat session costs: the gateway keeps one controller per chat for as long as it
// runs. N chats each send one message through a fake adapter; every chat's controller is built by
// the real runtime assembly against the scripted model vendor on 127.0.0.1. Reported per chat:
// the growth of resident memory (VmRSS of /proc/self/status) and the child processes the
// controllers keep running.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "boot_bench_tree.h"
#include "bot/bot_testing.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace {

using namespace kestovan;

// Resident memory of this process in KiB.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Running processes descended from this one.
size_t descendants() {
  std::map<int, int> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "status");
    std::string line;
    bool zombie = false;
    while (std::getline(in, line)) {
      // An exited child not reaped yet (a one-off probe) runs nothing.
      if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
      if (line.rfind("PPid:", 0) == 0) {
        if (!zombie) parent[std::stoi(name)] = std::stoi(line.substr(5));
        break;
      }
    }
  }
  const int self = ::getpid();
  size_t n = 0;
  for (const auto& [pid, pp] : parent) {
    for (int p = pp; p > 1; p = parent.contains(p) ? parent[p] : 0) {
      if (p == self) {
        ++n;
        break;
      }
    }
  }
  return n;
}

class admitAll final : public bot::accessPolicy {
 public:
  bool checkAllowlist(bot::BotGateway&, const bot::InboundMessage&) override { return true; }
  bool offerPairing(bot::BotGateway&, const base::Context&, const bot::AdapterBinding&,
                    const bot::InboundMessage&) override {
    return false;
  }
};

void BM_RetainedChatSessions(benchmark::State& state) {
  const int chats = static_cast<int>(state.range(0));
  testvendor::Vendor vendor;
  if (vendor.Err()) {
    state.SkipWithError(vendor.Err().Message().c_str());
    return;
  }
  vendor.Handle(testvendor::kChatPath,
                [](const testvendor::RecordedRequest&) { return testvendor::ChatText("ok"); });
  bootbench::Tree tree;
  bootbench::WriteFile(
      tree.home + "/.kestovan/config.toml",
      "default_model = \"local/m1\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
      "base_url = \"" +
          vendor.URL() +
          "/v1\"\nmodel = \"m1\"\napi_key_env = \"BOT_BENCH_KEY\"\n\n[lsp]\nenabled = false\n");
  bootbench::WriteFile(tree.home + "/.kestovan/.env", "BOT_BENCH_KEY=sk-bench\n");
  base::env::Set("KESTOVAN_TELEMETRY", "off");  // restored with the tree's environment
  double rss_per_chat = 0;
  double children_per_chat = 0;
  double retained = 0;
  for (auto _ : state) {
    auto adapter = bot::testing::NewFakeAdapter();
    bot::GatewayConfig cfg;
    cfg.WorkspaceRoot = tree.work;
    cfg.Enabled["qq"] = true;
    auto gw = bot::NewGatewayWithAdapterBindings(
        cfg, {bot::AdapterBinding{.ID = "c1", .Domain = "", .Platform = "qq", .Adapter = adapter}},
        nullptr);
    gw->setAccessPolicy(std::make_shared<admitAll>());
    if (auto err = gw->Start(base::Background())) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    auto push = [&](const std::string& chat) {
      bot::InboundMessage m;
      m.Platform = "qq";
      m.ChatType = "dm";
      m.ChatID = chat;
      m.UserID = "u-" + chat;
      m.MessageID = "in-" + chat;
      m.Text = "hello";
      adapter->Push(std::move(m));
    };
    // One chat first, so that what the process sets up once is not counted.
    push("warm-up");
    if (!adapter->WaitCalls("send", 1, std::chrono::minutes(5))) {
      state.SkipWithError("the warm-up chat was not answered");
      gw->Stop();
      break;
    }
    const long rss_before = residentKiB();
    const size_t children_before = descendants();
    for (int i = 0; i < chats; ++i) push("chat-" + std::to_string(i));
    if (!adapter->WaitCalls("send", static_cast<size_t>(chats) + 1, std::chrono::minutes(5))) {
      state.SkipWithError("the chats were not all answered");
      gw->Stop();
      break;
    }
    const long rss_after = residentKiB();
    const size_t children_after = descendants();
    {
      std::lock_guard lock(gw->mu);
      retained = static_cast<double>(gw->controllers.size()) - 1;
    }
    rss_per_chat = static_cast<double>(rss_after - rss_before) / chats;
    children_per_chat = (static_cast<double>(children_after) - children_before) / chats;
    gw->Stop();
  }
  state.counters["chats"] = chats;
  state.counters["children_after_stop"] = static_cast<double>(descendants());
  state.counters["retained_sessions"] = retained;
  state.counters["rss_kib_per_chat"] = rss_per_chat;
  state.counters["children_per_chat"] = children_per_chat;
}
BENCHMARK(BM_RetainedChatSessions)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
