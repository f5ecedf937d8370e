// The MCP manager: its snapshot over a configuration of 50 server declarations (the load from
// disk included, as on opening, "r" and each MCP-surface-ready event; target a few ms), one frame
// of the panel at 120 columns in 256 colours for the list and the detail stage (target under
// 1 ms), and the size of a 50-server snapshot holding 500 tools (target under 1 MB, reported as
// the counter "bytes").
//   mcp_manager_bench [--benchmark_...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/env.h"
#include "cli/chat_tui.h"
#include "cli/mcp_manager.h"
#include "tui/style.h"

namespace {

using namespace kestovan;
namespace fs = std::filesystem;

// A private home with 50 declarations, the working folder an empty workspace.
struct benchHome {
  benchHome() {
    root = fs::temp_directory_path() / ("kestovan-mcp-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "home");
    fs::create_directories(root / "ws");
    std::ofstream cfg(root / "home/config.toml");
    for (int i = 0; i < 50; ++i) {
      cfg << "[[plugins]]\nname = \"server-" << i << "\"\ncommand = \"node\"\nargs = [\"s" << i
          << ".js\", \"--port\", \"" << 4000 + i << "\"]\n";
      if (i % 5 == 0) cfg << "env = { API_TOKEN = \"${TOKEN_" << i << "}\", LEVEL = \"debug\" }\n";
      if (i % 7 == 0) cfg << "auto_start = false\n";
      cfg << "\n";
    }
    auto vars = base::env::Snapshot();
    vars["KESTOVAN_HOME"] = (root / "home").string();
    vars["HOME"] = (root / "home").string();
    env = std::make_unique<base::env::ScopedOverride>(vars);
    old = fs::current_path();
    fs::current_path(root / "ws");
  }
  ~benchHome() {
    fs::current_path(old);
    env.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, old;
  std::unique_ptr<base::env::ScopedOverride> env;
};

void BM_SnapshotFiftyDeclarations(benchmark::State& state) {
  benchHome home;
  auto ch = std::make_shared<cli::agentEventQueue>(cli::kAgentEventQueueSize);
  auto chat = cli::newChatTUI(nullptr, "", ch, 120);
  for (auto _ : state) {
    cli::mcpSnapshot snap = chat->buildMCPSnapshot();
    benchmark::DoNotOptimize(snap);
    if (snap.servers.size() != 50) state.SkipWithError("expected 50 servers");
  }
}
BENCHMARK(BM_SnapshotFiftyDeclarations)->Unit(benchmark::kMillisecond);

cli::mcpSnapshot fiftyServersFiveHundredTools() {
  cli::mcpSnapshot snap;
  snap.configPath = "/home/user/.kestovan/config.toml";
  for (int i = 0; i < 50; ++i) {
    cli::mcpServerView s;
    s.Name = "server-" + std::to_string(i);
    s.Transport = "stdio";
    s.Status = i % 9 == 0 ? "failed" : "connected";
    s.Configured = true;
    s.Command = "node";
    s.Args = {"s.js", "--port", std::to_string(4000 + i)};
    s.Source = i % 4 == 0 ? "project_config" : "user_config";
    s.ConfigPath = snap.configPath;
    if (s.Status == "failed") s.Error = "exit status 1: cannot bind port";
    for (int t = 0; t < 10; ++t) {
      mcp::ToolInfo tool;
      tool.Name = "tool_" + std::to_string(t);
      tool.Description = "Reads or writes something of the server, number " + std::to_string(t);
      s.ToolList.push_back(tool);
    }
    s.Tools = static_cast<int>(s.ToolList.size());
    s.HasTools = true;
    snap.servers.push_back(std::move(s));
  }
  return snap;
}

void BM_ManagerFrame(benchmark::State& state) {
  tui::SetColorProfile(tui::ColorProfile::kANSI256);
  cli::mcpManager mgr;
  mgr.snapshot = fiftyServersFiveHundredTools();
  mgr.sel = 25;
  if (state.range(0) == 1) {
    mgr.stage = cli::mcpStage::Detail;
    mgr.name = "server-25";
  }
  for (auto _ : state) benchmark::DoNotOptimize(mgr.render(120));
  state.SetLabel(state.range(0) == 1 ? "detail" : "list");
}
BENCHMARK(BM_ManagerFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

size_t textBytes(const std::string& s) { return s.capacity() + 1; }

// The heap held by a snapshot: the vectors' buffers and every string's buffer (short strings
// live inside their object, counted with it).
size_t snapshotBytes(const cli::mcpSnapshot& snap) {
  size_t n = sizeof snap + textBytes(snap.configPath) + textBytes(snap.err);
  n += snap.servers.capacity() * sizeof(cli::mcpServerView);
  for (const cli::mcpServerView& s : snap.servers) {
    for (const std::string* t : {&s.Name, &s.Transport, &s.Status, &s.Command, &s.URL, &s.Error,
                                 &s.AuthStatus, &s.AuthURL, &s.Source, &s.ConfigPath}) {
      if (t->capacity() > 15) n += textBytes(*t);
    }
    n += s.Args.capacity() * sizeof(std::string) + s.EnvKeys.capacity() * sizeof(std::string);
    n += s.ToolList.capacity() * sizeof(mcp::ToolInfo);
    for (const mcp::ToolInfo& t : s.ToolList) {
      for (const std::string* x : {&t.Name, &t.Description, &t.SchemaError}) {
        if (x->capacity() > 15) n += textBytes(*x);
      }
    }
  }
  return n;
}

void BM_SnapshotMemory(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    cli::mcpSnapshot snap = fiftyServersFiveHundredTools();
    bytes = snapshotBytes(snap);
    benchmark::DoNotOptimize(snap);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotMemory)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
