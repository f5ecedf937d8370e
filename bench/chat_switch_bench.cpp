// Resident memory across model switches of a chat.
// BM_ChatModelSwitchRss: a chat over a controller holding a conversation of range(0) turns (about
// 2 KB a message) switches model ten times through "/model", alternating two references; each
// switch runs its build through the chat's own rebuild function (the command line's builder
// replaced by one that assembles a controller over a real agent) and the release of the replaced
// controller, as the chat's runtime would. Counters: the resident set after the first switch
// (rss_first_mb), after the tenth (rss_tenth_mb) and the difference (rss_growth_mb; the target
// is under 10). The user configuration lives in a private home.
//   chat_switch_bench [--benchmark_...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/env.h"
#include "cli/chat_repl.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/cli_build.h"
#include "control/binding.h"
#include "controller_over_agent.h"
#include "provider/openai/openai.h"
#include "session/session.h"
#include "tool/registry.h"
#include "tui/tui.h"

namespace {

using namespace kestovan;
namespace fs = std::filesystem;
using cli::testing::runFuncs;

double residentMB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

std::shared_ptr<session::Session> conversation(int turns) {
  auto s = std::make_shared<session::Session>();
  std::vector<provider::Message> msgs;
  msgs.push_back(provider::Message{.Role = "system", .Content = "system prompt"});
  const std::string filler(2000, 'x');
  for (int i = 0; i < turns; ++i) {
    msgs.push_back(provider::Message{.Role = "user", .Content = std::to_string(i) + filler});
    msgs.push_back(provider::Message{.Role = "assistant", .Content = std::to_string(i) + filler});
  }
  s->Replace(std::move(msgs));
  return s;
}

// A controller for the model over an agent whose client is never asked.
base::Result<std::shared_ptr<control::Controller>> assemble(const std::string& dir,
                                                            const boot::Options& o) {
  provider::Config cfg;
  cfg.Name = "acme";
  cfg.BaseURL = "http://127.0.0.1:9/v1";
  cfg.Model = o.Model;
  auto prov = provider::openai::New(cfg, {});
  if (!prov) return tl::unexpected(prov.error());
  auto sess = std::make_shared<session::Session>();
  sess->Replace(std::vector<provider::Message>{
      provider::Message{.Role = "system", .Content = "prompt of " + o.Model}});
  auto ag = agent::New(*prov, tool::NewRegistry(), sess, event::Discard(), agent::Options{});
  control::Parts p;
  p.Runner = ag;
  p.Executor = ag;
  p.Label = o.Model;
  p.SessionDir = dir;
  p.WorkspaceRoot = dir;
  return control::New(std::move(p));
}

void BM_ChatModelSwitchRss(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "kestovan-switch-bench-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  fs::create_directories(dir + "/home");
  {
    base::env::ScopedOverride env({{"KESTOVAN_HOME", dir + "/home"}, {"HOME", dir}});
    auto saved = cli::controllerBuilder();
    cli::controllerBuilder() = [&dir](const base::Context&, boot::Options o) {
      return assemble(dir, o);
    };
    for (auto _ : state) {
      auto first_ctl =
          bench::NewControllerOverAgent(conversation(static_cast<int>(state.range(0))), dir);
      if (!first_ctl) {
        state.SkipWithError(first_ctl.error().Message().c_str());
        break;
      }
      tui::SetColorProfile(tui::ColorProfile::kTrueColor);
      auto ch = std::make_shared<cli::agentEventQueue>(cli::kAgentEventQueueSize);
      auto chat = cli::newChatTUI(first_ctl->controller, "", ch, 120);
      auto& m = *chat;
      (void)m.Update(tui::WindowSizeMsg{120, 40});
      m.modelRef = "acme/m0";
      m.buildController = cli::newChatRebuild(cli::chatRebuildState{
          .ctx = base::Background(), .overrides = std::make_shared<cli::cliBuildOverrides>()});
      double first = 0;
      for (int i = 1; i <= 10; ++i) {
        tui::Cmd build = m.runSlashCommand("/model acme/m" + std::to_string(i % 2));
        for (const tui::Msg& msg : runFuncs(build)) runFuncs(m.Update(msg));
        if (i == 1) first = residentMB();
      }
      const double tenth = residentMB();
      state.counters["rss_first_mb"] = first;
      state.counters["rss_tenth_mb"] = tenth;
      state.counters["rss_growth_mb"] = tenth - first;
      state.counters["replaced"] = static_cast<double>(m.oldControllers.size());
      if (m.oldControllers.size() != 10) state.SkipWithError("not every switch was applied");
      // The chat's end: the replaced controllers released, the bound one closed.
      std::vector<std::shared_ptr<control::Controller>> older;
      for (const auto& c : m.oldControllers) {
        older.push_back(std::dynamic_pointer_cast<control::Controller>(c));
      }
      control::ShutdownSession(older, std::dynamic_pointer_cast<control::Controller>(m.ctrl),
                               nullptr);
    }
    cli::controllerBuilder() = saved;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ChatModelSwitchRss)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
