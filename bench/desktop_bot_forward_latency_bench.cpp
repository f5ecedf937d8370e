// A chat-driven turn's answer reaching the chat: the desktop's bot runtime running the real
// WeChat adapter against the fake iLink platform on 127.0.0.1, and a bot event forwarder for the
// chat. Each iteration times the text event that brings the collected answer to 400 bytes until
// the platform has received the message (the forwarder's queue, its drain task, the runtime, the
// adapter and one HTTP round trip on loopback). Target: under 50 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "config/config.h"
#include "desktop/bot_event_sink.h"
#include "desktop/bot_runtime_app.h"
#include "event/event.h"
#include "testsupport/temp_dir.h"
#include "testvendor/ilink.h"

namespace {

using namespace kestovan;
using namespace std::chrono_literals;

event::Event textEvent(std::string text) {
  event::Event e;
  e.Kind = event::Kind::Text;
  e.Text = std::move(text);
  return e;
}

void BM_DrivenTurnFirstChatMessage(benchmark::State& state) {
  testsupport::TempDir dir("kestovan-bot-forward-bench-");
  base::env::Set("KESTOVAN_HOME", dir / "home");
  base::env::Set("KESTOVAN_STATE_HOME", dir / "state");
  base::env::Set("BENCH_WX_TOKEN", "wx-bench-token");
  std::filesystem::create_directories(dir / "home");
  testvendor::IlinkFake ilink(testvendor::IlinkOptions{.hold = 1s});
  if (ilink.Err()) return state.SkipWithError(ilink.Err().Message().c_str());
  ilink.AddToken("wx-bench-token");

  config::Config cfg;
  cfg.bot.enabled = true;
  cfg.bot.allowlist.enabled = true;
  cfg.bot.allowlist.weixin_users = {"u1"};
  cfg.bot.weixin = config::WeixinBotConfig{
      .enabled = true, .account_id = "default", .token_env = "BENCH_WX_TOKEN", .api_base = ilink.URL()};
  auto runtime = std::make_shared<desktop::desktopBotRuntime>();
  if (base::Error err = runtime->apply(base::Background(), &cfg, dir / "work", {}, nullptr)) {
    return state.SkipWithError(("the runtime did not start: " + err.Message()).c_str());
  }
  const std::vector<desktop::botForwardTarget> chat = {
      {.ConnID = "weixin", .Domain = "", .ChatID = "u1", .ChatType = "dm"}};
  const std::string head(300, 'a');
  const std::string tail(100, 'b');
  for (auto _ : state) {
    auto fwd = desktop::newBotEventForwarder(runtime, chat);
    fwd->Emit(textEvent(head));
    const size_t before = ilink.Sent().size();
    const auto start = std::chrono::steady_clock::now();
    fwd->Emit(textEvent(tail));
    if (!ilink.WaitSent(before + 1, 10s)) {
      return state.SkipWithError("the chat did not receive the answer");
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    fwd->Close();
  }
  runtime->stop("stopped", "bot runtime stopped");
}
BENCHMARK(BM_DrivenTurnFirstChatMessage)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
