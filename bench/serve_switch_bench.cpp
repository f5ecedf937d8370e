// The browser front end's model switch against a bare runtime assembly.
// BM_BareBuild: boot::Build of the controller "serve" builds (a private home whose user file names
// a provider with two models that is never asked), closed after each build.
// BM_HTTPModelSwitch: POST /submit "/model local/mN" to a server running on 127.0.0.1 whose
// session holds 5,000 messages (about 500 bytes each), alternating the two models; each switch
// saves the old session, builds the new controller through the same assembly, carries the
// conversation behind the new system prompt, saves it, moves the lease and releases the old
// controller. Target: the switch adds under 300 ms to the bare build (compare the two means;
// release build).
//   serve_switch_bench [--benchmark_...]
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "boot/build.h"
#include "boot_bench_tree.h"
#include "control/binding.h"
#include "control/controller.h"
#include "serve/broadcaster.h"
#include "serve/server.h"
#include "session/list.h"

namespace {

using namespace kestovan;

struct switchTree : bootbench::Tree {
  switchTree() {
    bootbench::WriteFile(home + "/.kestovan/config.toml",
                         "config_version = 5\ndefault_model = \"local/m1\"\n\n"
                         "[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
                         "base_url = \"http://127.0.0.1:9/v1\"\nmodels = [\"m1\", \"m2\"]\n"
                         "api_key_env = \"SWITCH_BENCH_KEY\"\n");
    bootbench::WriteFile(home + "/.kestovan/.env", "SWITCH_BENCH_KEY=sk-bench\n");
  }
  boot::Options For(std::string_view model, std::shared_ptr<event::Sink> sink) {
    boot::Options o = Opts();
    o.Model = std::string(model);
    o.RequireKey = true;
    o.Sink = std::move(sink);
    return o;
  }
};

std::vector<provider::Message> conversation(size_t n) {
  std::vector<provider::Message> msgs;
  const std::string filler(480, 'x');
  for (size_t i = 0; i < n; ++i) {
    msgs.push_back(
        {.Role = i % 2 == 0 ? "user" : "assistant", .Content = std::to_string(i) + " " + filler});
  }
  return msgs;
}

// One POST over a fresh connection; the status, or 0.
int post(int port, const std::string& path, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, size_t(n));
    if (answer.starts_with("HTTP/1.1 ")) status = std::stoi(answer.substr(9, 3));
  }
  ::close(fd);
  return status;
}

void BM_BareBuild(benchmark::State& state) {
  switchTree tree;
  const base::Context ctx = base::Background();
  auto bc = std::make_shared<serve::Broadcaster>();
  for (auto _ : state) {
    auto built = boot::Build(ctx, tree.For("local/m1", bc));
    if (!built) {
      state.SkipWithError(built.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    (*built)->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareBuild)->Unit(benchmark::kMillisecond);

void BM_HTTPModelSwitch(benchmark::State& state) {
  switchTree tree;
  const base::Context ctx = base::Background();
  auto bc = std::make_shared<serve::Broadcaster>();
  auto first = boot::Build(ctx, tree.For("local/m1", bc));
  if (!first) {
    state.SkipWithError(first.error().Message().c_str());
    return;
  }
  std::shared_ptr<control::Controller> ctl = *first;
  std::vector<provider::Message> msgs = ctl->History().get();
  for (provider::Message& m : conversation(static_cast<size_t>(state.range(0)))) {
    msgs.push_back(std::move(m));
  }
  const std::string path = session::NewSessionPath(tree.state_dir + "/sessions", "m1");
  ctl->AdoptHistory(std::move(msgs), path);
  if (base::Error err = ctl->Snapshot()) {
    state.SkipWithError(err.Message().c_str());
    ctl->Close();
    return;
  }
  control::SessionLeaseKeeper keeper;
  (void)keeper.Rebind(path);
  auto srv = serve::Server::New(
      ctl, bc,
      serve::Server::Options{.mode = "none",
                             .build = [&](const base::Context&, std::string_view ref) {
                               return boot::Build(ctx, tree.For(ref, bc));
                             }});
  if (!srv) {
    state.SkipWithError(srv.error().Message().c_str());
    ctl->Close();
    return;
  }
  (*srv)->SetSessionLeases(&keeper);
  auto ln = serve::Listener::Listen("127.0.0.1:0");
  if (!ln) {
    state.SkipWithError(ln.error().Message().c_str());
    ctl->Close();
    return;
  }
  const std::string addr = (*ln)->Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto [run_ctx, stop] = base::WithCancel(base::Background());
  std::thread serving([&, l = std::move(*ln)]() mutable {
    (void)(*srv)->RunGracefulListener(run_ctx, std::move(l));
  });

  int n = 0;
  for (auto _ : state) {
    const std::string ref = ++n % 2 == 1 ? "local/m2" : "local/m1";
    if (post(port, "/submit", "{\"input\":\"/model " + ref + "\"}") != 204) {
      state.SkipWithError("the switch was refused");
      break;
    }
  }
  stop();
  serving.join();
  if (auto current = std::dynamic_pointer_cast<control::Controller>((*srv)->ctl())) {
    current->Close();
  }
  ctl->Close();
  keeper.Release();
  state.counters["messages"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_HTTPModelSwitch)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
