// GET /history of the browser front end over a conversation of about 10 MB: the messages turned
// into history entries, encoded compactly and tagged by their SHA-256 (the tag is computed for a
// 304 as well). Target: under 100 ms for both the full answer and the revalidated one.
// Also GET /sessions of 100 sessions without titles yet: one title request per session, one after
// another, to a scripted vendor on 127.0.0.1 that answers at once (the cost around the model).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/env.h"
#include "control/controller.h"
#include "provider/openai/openai.h"
#include "provider/types.h"
#include "serve/handlers.h"
#include "serve/http.h"
#include "serve/titles.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"
#include "tool/registry.h"

namespace {

namespace serve = kestovan::serve;
namespace control = kestovan::control;
namespace provider = kestovan::provider;

class benchHost final : public serve::handlerHost {
 public:
  explicit benchHost(std::shared_ptr<control::SessionAPI> c) : c_(std::move(c)) {}
  std::shared_ptr<control::SessionAPI> ctl() override { return c_; }
  std::mutex& bindMu() override { return mu_; }
  control::SessionLeaseKeeper* leases() override { return nullptr; }

 private:
  std::shared_ptr<control::SessionAPI> c_;
  std::mutex mu_;
};

// About 10 MB: 1,000 turns of a question, an answer with reasoning and two tool calls, and a
// tool result of 8 KB, with the markup characters the encoder escapes.
std::vector<provider::Message> conversation() {
  std::vector<provider::Message> msgs;
  msgs.push_back({.Role = "system", .Content = std::string(4000, 's')});
  const std::string result = std::string(8000, 'r') + "<&>";
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "call_" + std::to_string(i);
    msgs.push_back({.Role = "user", .Content = "question " + std::to_string(i) + " about <code>"});
    provider::Message a{.Role = "assistant",
                        .Content = std::string(600, 'a'),
                        .ReasoningContent = std::string(400, 'p')};
    a.ToolCalls = {{.ID = id, .Name = "read_file", .Arguments = "{\"path\":\"src/a.cpp\"}"},
                   {.ID = id + "b", .Name = "grep", .Arguments = "{\"pattern\":\"x\"}"}};
    msgs.push_back(std::move(a));
    msgs.push_back({.Role = "tool", .Content = result, .ToolCallID = id, .Name = "read_file"});
  }
  return msgs;
}

struct fixture {
  fixture() {
    provider::Config cfg;
    cfg.Name = "acme";
    cfg.BaseURL = "http://127.0.0.1:9/v1";
    cfg.Model = "m1";
    auto prov = provider::openai::New(cfg);
    auto sess = std::make_shared<kestovan::session::Session>();
    sess->Replace(conversation());
    auto ag = kestovan::agent::New(*prov, kestovan::tool::NewRegistry(), sess, nullptr,
                                   kestovan::agent::Options{});
    control::Parts p;
    p.Runner = ag;
    p.Executor = ag;
    ctl = control::New(std::move(p));
    host = std::make_unique<benchHost>(ctl);
    api = std::make_unique<serve::apiHandlers>(*host);
    for (serve::Route& r : api->routes()) {
      if (r.method == "GET" && r.path == "/history") history = r.handler;
    }
  }
  ~fixture() { ctl->Close(); }

  std::shared_ptr<control::Controller> ctl;
  std::unique_ptr<benchHost> host;
  std::unique_ptr<serve::apiHandlers> api;
  serve::Handler history;
};

fixture& shared() {
  static fixture f;
  return f;
}

void BM_HistoryFull(benchmark::State& state) {
  fixture& f = shared();
  serve::Request req;
  req.method = "GET";
  req.path = "/history";
  size_t bytes = 0;
  for (auto _ : state) {
    serve::Response res;
    f.history(req, res);
    bytes = res.body.size();
    benchmark::DoNotOptimize(res.body.data());
  }
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_HistoryFull)->Unit(benchmark::kMillisecond);

void BM_HistoryNotModified(benchmark::State& state) {
  fixture& f = shared();
  serve::Request req;
  req.method = "GET";
  req.path = "/history";
  serve::Response first;
  f.history(req, first);
  req.headers = {{"If-None-Match", first.get("ETag").value_or("")}};
  for (auto _ : state) {
    serve::Response res;
    f.history(req, res);
    if (res.status != 304) state.SkipWithError("not revalidated");
    benchmark::DoNotOptimize(res.status);
  }
}
BENCHMARK(BM_HistoryNotModified)->Unit(benchmark::kMillisecond);

// 100 saved sessions of one model and a configuration that serves it from the scripted vendor.
struct sessionsFixture {
  sessionsFixture() {
    char tmpl[] = "/tmp/serve-sessions-bench-XXXXXX";
    root = mkdtemp(tmpl);
    dir = root + "/sessions";
    std::filesystem::create_directories(dir);
    std::ofstream(root + "/config.toml") << "[[providers]]\nname = \"acme\"\nkind = \"openai\"\n"
                                         << "base_url = \"" << vendor.URL() << "/v1\"\n"
                                         << "model = \"m1\"\n";
    env.emplace(std::map<std::string, std::string>{
        {"KESTOVAN_HOME", root}, {"KESTOVAN_STATE_HOME", root}, {"HOME", root}});
    vendor.Handle(std::string(kestovan::testvendor::kChatPath),
                  [](const kestovan::testvendor::RecordedRequest&) {
                    return kestovan::testvendor::ChatText("A Short Title");
                  });
    for (int i = 0; i < 100; ++i) {
      kestovan::session::Session s;
      const std::string words = "please look at problem number " + std::to_string(i);
      s.Add({.Role = "user", .Content = words});
      const std::string path =
          dir + "/2026010" + std::to_string(i / 10) + "-" + std::to_string(i) + ".jsonl";
      (void)kestovan::session::Save(s, path);
      // The listing takes preview and turns from the ".meta", as a saving session keeps them.
      (void)kestovan::session::UpdateSessionMeta(path, "acme/m1", words, 1, false);
    }
    provider::Config cfg;
    cfg.Name = "acme";
    cfg.BaseURL = vendor.URL() + "/v1";
    cfg.Model = "m1";
    auto prov = provider::openai::New(cfg);
    auto ag = kestovan::agent::New(*prov, kestovan::tool::NewRegistry(),
                                   std::make_shared<kestovan::session::Session>(), nullptr,
                                   kestovan::agent::Options{});
    control::Parts p;
    p.Runner = ag;
    p.Executor = ag;
    p.SessionDir = dir;
    p.WorkspaceRoot = root;
    ctl = control::New(std::move(p));
    host = std::make_unique<benchHost>(ctl);
  }
  ~sessionsFixture() {
    ctl->Close();
    std::filesystem::remove_all(root);
  }

  kestovan::testvendor::Vendor vendor;
  std::string root, dir;
  std::optional<kestovan::base::env::ScopedOverride> env;
  std::shared_ptr<control::Controller> ctl;
  std::unique_ptr<benchHost> host;
};

void BM_SessionsFirstListing(benchmark::State& state) {
  sessionsFixture f;
  serve::Request req;
  req.method = "GET";
  req.path = "/sessions";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(f.dir + "/" + std::string(serve::kTitleCacheFile));
    serve::apiHandlers api(*f.host);  // a new server: nothing cached in memory either
    serve::Handler sessions;
    for (serve::Route& r : api.routes()) {
      if (r.path == "/sessions") sessions = r.handler;
    }
    state.ResumeTiming();
    serve::Response res;
    sessions(req, res);
    benchmark::DoNotOptimize(res.body.data());
  }
  const size_t requests = f.vendor.Requests().size();
  state.counters["requests"] = static_cast<double>(requests);
  if (requests != 100 * static_cast<size_t>(state.iterations())) {
    state.SkipWithError("not one title request per session");
  }
}
BENCHMARK(BM_SessionsFirstListing)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
