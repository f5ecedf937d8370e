// The desktop's remote workbench over a Remote V1 client on a scripted host (a socket pair):
// - activeRemoteWorkbench, the gate of every remote view and request, with 10,000 live events in
//   the projection (target: under 5 µs; it copies pointers, never the events);
// - a snapshot refresh whose answer is an 8 MiB frame of 200 turns: request, decode and commit,
//   on the calling task, off any window thread (target: under 150 ms);
// - the session mirror copy of an 8 MiB transcript in 256 KiB pages, checked and written to the
//   mirror store (target: under 1 s).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/base64.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/fake_shell_test.h"
#include "desktop/workbench.h"
#include "desktop_tab_bench.h"
#include "remote/protocol/records_events.h"
#include "remote/workbench/client/client_testing.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace kestovan;
namespace protocol = remote::protocol;
namespace wbhost = remote::workbench::client::testing;

constexpr size_t kMiB = 1024 * 1024;

// An App with a connected client installed as the active remote target of "devbox".
struct workbenchBench {
  // Setup stops at the first failure and leaves its message in why; a benchmark may use the
  // fixture only when why is empty.
  workbenchBench() : state("kestovan-wb-bench") {
    // The mirror benchmark looks for its files under this same folder.
    base::env::Set("KESTOVAN_STATE_HOME", state.path());
    shell = std::make_shared<desktop::testing::FakeShell>();
    app = desktop::NewApp();
    desktopbench::StartApp(*app, shell);
    conn = std::make_unique<wbhost::Connected>();
    if (conn->err) {
      why = conn->err.Message();
      return;
    }
    client = conn->client;
    if (base::Error err = client->SelectSession("ws_1", "s_1", "rt_s_1")) {
      why = err.Message();
      return;
    }
    // The scripted answer has to be in place before Subscribe sends the request it answers.
    conn->host.Set("session/subscribe", wbhost::RecordJson(wbhost::SubscribeAnswer("sub_1", "s_1")));
    auto sub = client->Subscribe(base::Background(), 0);
    if (!sub) {
      why = sub.error().Message();
      return;
    }
    desktop::workbenchKernel& k = app->workbench();
    auto attempt = k.targets.BeginRemoteConnect("devbox", "/srv/app");
    if (!attempt) {
      why = attempt.error().Message();
      return;
    }
    // This generation ties the steps together: the target is marked and activated with it, the
    // kernel stores it as remoteGen, and the refresh benchmark passes it back.
    gen = attempt->Generation;
    (void)k.targets.MarkRemoteConnected(gen);
    (void)k.targets.ActivateRemote(gen);
    // Held to the end of the constructor, so the client, its generation, the tab and the snapshot
    // are installed as one change.
    std::lock_guard lock(k.mu);
    k.remote = client;
    k.remoteGen = gen;
    k.remoteTabID = "remote_tab";
    k.remoteFingerprint = "SHA256:benchhostkey";
    k.history = desktop::newWorkbenchHistoryClient(client);
    k.snapshot = std::make_shared<protocol::SessionSnapshot>(sub->Snapshot);
  }
  // The order matters: the workbench stops first, this fixture's client reference goes next, then
  // the app shuts down, and the scripted host's connection is dropped last, when the app has
  // finished with it.
  ~workbenchBench() {
    app->stopWorkbench();
    client.reset();
    app->shutdown(nullptr);
    conn.reset();
  }

  // Declared first, so it is destroyed last and the folder outlasts the app and the connection.
  testsupport::TempDir state;
  std::shared_ptr<desktop::testing::FakeShell> shell;
  std::shared_ptr<desktop::App> app;
  std::unique_ptr<wbhost::Connected> conn;
  std::shared_ptr<remote::workbench::client::Client> client;
  uint64_t gen = 0;
  std::string why;
};

void BM_ActiveRemoteWorkbenchWith10000LiveEvents(benchmark::State& st) {
  workbenchBench b;
  if (!b.why.empty()) {
    st.SkipWithError(b.why.c_str());
    return;
  }
  {
    desktop::workbenchKernel& k = b.app->workbench();
    // The events go into a private copy, and the kernel's pointer is switched only when all 10,000
    // are there.
    auto snap = std::make_shared<protocol::SessionSnapshot>(*k.snapshot);
    for (int i = 0; i < 10000; ++i) {
      snap->Runtime.LiveEvents.push_back(protocol::RawJSON{
          R"({"kind":"text","text":"a line of streamed reply text, number )" + std::to_string(i) +
          R"("})"});
    }
    // Covers just the pointer switch; the block ends here so that the lock is released before the
    // timed loop.
    std::lock_guard lock(k.mu);
    k.snapshot = snap;
  }
  for (auto _ : st) {
    desktop::activeRemoteWorkbenchView v = b.app->activeRemoteWorkbench();
    benchmark::DoNotOptimize(v);
    // The event count shows that the view refers to the large snapshot and not to the small one
    // from the setup.
    if (!v.ok || v.snapshot->Runtime.LiveEvents.size() != 10000) {
      st.SkipWithError("the remote workbench is not active");
      return;
    }
  }
}
BENCHMARK(BM_ActiveRemoteWorkbenchWith10000LiveEvents);

void BM_SnapshotRefresh200TurnsIn8MiB(benchmark::State& st) {
  workbenchBench b;
  if (!b.why.empty()) {
    st.SkipWithError(b.why.c_str());
    return;
  }
  // 200 turns of a user message and an answer of 40,000 bytes each: an answer frame just under
  // the connection's 8 MiB limit.
  protocol::SessionSubscribeResult answer = wbhost::SubscribeAnswer("sub_1", "s_1");
  // Only the messages added below may remain, because the timed loop expects exactly 400, two for
  // each of 200 turns.
  answer.Snapshot.History.Messages.clear();
  // 200 replies make 8,000,000 bytes. The limit is 8,388,608, which leaves 388,608 for the user
  // messages and the JSON around them.
  const std::string reply(40000, 'x');
  for (int t = 0; t < 200; ++t) {
    protocol::HistoryMessage user;
    user.Role = "user";
    user.Content = "turn " + std::to_string(t) + ": look at the failing build";
    protocol::HistoryMessage model;
    model.Role = "assistant";
    model.Content = reply;
    answer.Snapshot.History.Messages.push_back(user);
    answer.Snapshot.History.Messages.push_back(model);
  }
  // The turn fields must agree with the messages: the page runs from 0 to 200 of 200 turns, so
  // nothing older is left to fetch.
  answer.Snapshot.History.StartTurn = 0;
  answer.Snapshot.History.EndTurn = 200;
  answer.Snapshot.History.TotalTurns = 200;
  answer.Snapshot.History.ActualTurns = 200;
  answer.Snapshot.History.HasOlder = false;
  const base::Json frame = wbhost::RecordJson(answer);
  st.counters["frame_MiB"] = static_cast<double>(frame.dump().size()) / kMiB;
  b.conn->host.Set("session/subscribe", frame);
  // One untimed request shows that the client accepts the frame; a refusal is reported here with
  // its own message instead of later as a missing commit.
  if (auto probe = b.client->Subscribe(base::Background(), 200); !probe) {
    st.SkipWithError(("the host's snapshot was refused: " + probe.error().Message()).c_str());
    return;
  }
  for (auto _ : st) {
    // The generation and tab id are the ones the setup installed in the kernel.
    b.app->workbenchRefreshSnapshot(b.gen, "remote_tab");
    desktop::activeRemoteWorkbenchView v = b.app->activeRemoteWorkbench();
    if (!v.ok || v.snapshot->History.Messages.size() != 400) {
      st.SkipWithError("the refreshed snapshot was not committed");
      return;
    }
    st.PauseTiming();
    {
      desktop::workbenchKernel& k = b.app->workbench();
      std::lock_guard lock(k.mu);
      // Without this reset the 400 messages of the previous round would pass the check even if a
      // refresh committed nothing. The timer is paused meanwhile.
      k.snapshot = desktop::emptyWorkbenchSnapshot();
    }
    st.ResumeTiming();
  }
}
BENCHMARK(BM_SnapshotRefresh200TurnsIn8MiB)->Unit(benchmark::kMillisecond);

void BM_MirrorCopyOf8MiBTranscript(benchmark::State& st) {
  workbenchBench b;
  if (!b.why.empty()) {
    st.SkipWithError(b.why.c_str());
    return;
  }
  std::string transcript;
  transcript.reserve(8 * kMiB);
  // A line is 90 bytes, so the 120-byte margin keeps the text from passing 8 MiB. The loop ends at
  // 8,388,540 bytes and the resize adds 68 newlines to reach the exact size.
  while (transcript.size() + 120 <= 8 * kMiB) {
    transcript += R"({"type":"message","role":"assistant","content":"a transcript line of the )";
    transcript += "remote session\"}\n";
  }
  transcript.resize(8 * kMiB, '\n');
  const std::string digest = base::Sha256Hex(transcript);
  b.conn->host.Set("session/content", [&](const base::Context&, const base::Json& params) {
    const auto offset = static_cast<size_t>(params.value("offset", int64_t{0}));
    // 8 MiB in 256 KiB pages makes 32 pages, the last one at offset 8,126,464.
    const size_t n = std::min<size_t>(256 * 1024, transcript.size() - offset);
    protocol::SessionContentResult r;
    r.ContentRef = params.value("contentRef", "");
    r.Offset = static_cast<int64_t>(offset);
    r.DataBase64 = base::Base64Encode(std::string_view(transcript).substr(offset, n));
    // Set only while bytes remain. On the last page offset + n equals the size, so the field stays
    // unset and marks the end.
    if (offset + n < transcript.size()) r.NextOffset = static_cast<int64_t>(offset + n);
    // Size and digest describe the whole transcript on every page, not the page itself, and match
    // those in the snapshot's externalized field below.
    r.TotalBytes = static_cast<int64_t>(transcript.size());
    r.SHA256 = digest;
    r.Encoding = "utf-8";
    return base::Result<rpcwire::HandlerResponse>(rpcwire::Value(wbhost::RecordJson(r)));
  });
  // A copy that is handed straight to the mirror call; the kernel's own snapshot stays as it was.
  auto snap = std::make_shared<protocol::SessionSnapshot>(*b.app->activeRemoteWorkbench().snapshot);
  snap->Externalized = {protocol::ExternalizedField{
      .JSONPointer = "/mirror/session.jsonl",
      .ContentRef = "c_1",
      .TotalBytes = static_cast<int64_t>(transcript.size()),
      .SHA256 = digest}};
  const std::string root = b.state.path() + "/remote-mirrors";
  for (auto _ : st) {
    // The call's outcome is judged by the file it leaves, which is searched for below with the
    // timer paused.
    b.app->workbenchMirrorSnapshot(b.client, snap);
    st.PauseTiming();
    bool written = false;
    std::error_code ec;
    // With the error code a missing root ends the search quietly, and written stays false instead
    // of an exception leaving the benchmark.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // The size is compared as well, so a partly written copy does not count.
      if (it->path().filename() == "session.jsonl" &&
          std::filesystem::file_size(it->path(), ec) == transcript.size()) {
        written = true;
      }
    }
    // Each round must start without a mirror; otherwise the file of the previous one would satisfy
    // the search.
    std::filesystem::remove_all(root, ec);
    st.ResumeTiming();
    if (!written) {
      st.SkipWithError("the mirror was not written");
      return;
    }
  }
}
BENCHMARK(BM_MirrorCopyOf8MiBTranscript)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
