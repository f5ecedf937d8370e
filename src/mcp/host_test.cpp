// The host against real children: the scripted fake server of tests/fixtures/mcp.
#include "mcp/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.h"
#include "mcp/schema_cache.h"
#include "mcp/shell_path.h"
#include "mcp/startup_stats.h"
#include "mcp/tools.h"
#include "mcplaunch/mcplaunch.h"
#include "testsupport/temp_dir.h"

namespace kestovan::mcp {
namespace {

using base::Json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The default tools/list answer, which server() puts into scripts that bring none of their own.
// Its single tool is why the tests expect one tool per server, named like mcp__a__echo.
const Json kHostTestTools =
    Json::parse(R"({"tools":[{"name":"echo","description":"d","inputSchema":{"type":"object"}}]})");

// The initialize answer for scripts that replace it (to stall or fail first).
Json hostTestInitReply(Json caps = Json{{"tools", Json::object()}}) {
  // Builds one step of a script's "init" list. Placed after a stall step, as in a stall of 0.5
  // followed by this reply, it gives a server that answers late but still connects.
  return Json{{"reply", {{"protocolVersion", "2024-11-05"}, {"capabilities", std::move(caps)}}}};
}

// Waits for pred with a bound (no fixed sleeps).
bool hostTestEventually(const std::function<bool()>& pred, base::Duration bound = 20s) {
  // The steady clock keeps the bound unaffected by changes of the wall clock. The predicate is
  // tested before the deadline, so it runs at least once, and a condition that already holds costs
  // no sleep.
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The processes whose command line mentions text (our temporary folders are unique).
int hostTestProcessesMentioning(const std::string& text) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    // Process folders in /proc have purely numeric names; the other entries, such as meminfo or
    // self, are skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that exits while its command line is read makes the read fail (ESRCH): it is
    // gone for our purposes too.
    std::string cmd;
    try {
      std::ifstream in(entry.path() / "cmdline");
      // The arguments in cmdline are separated by NUL bytes. Copying through iterators keeps them
      // in the string, so the search below reaches the later arguments, where the script and log
      // paths stand.
      cmd.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    // A zombie has an empty command line: it is gone for our purposes.
    if (cmd.find(text) != std::string::npos) ++n;
  }
  return n;
}

// Gives each test its own folder, cache root and command lookup. Members are initialised in
// declaration order, and env_ reads dir_ in its initialiser, so dir_ has to stay declared before
// env_.
class HostTest : public ::testing::Test {
 protected:
  // The command is found on the test's own PATH, never through the login shell's profile.
  ScopedShellPATHProbe no_login_shell_{[](const base::Context&) { return std::string(); }};
  testsupport::TempDir dir_{"kestovan-mcp-host-"};
  // Auxiliary connections (prompts and resources) start a python child each: on a loaded machine
  // that can take longer than their usual limit.
  struct auxiliaryLimit {
    // The limit is set through a free function and would outlast the fixture, so the destructor
    // puts it back. It writes a fixed five seconds, not a value read beforehand, and has to follow
    // any change of the usual limit.
    auxiliaryLimit() { setAuxiliaryTimeoutForTesting(std::chrono::seconds(60)); }
    ~auxiliaryLimit() { setAuxiliaryTimeoutForTesting(std::chrono::seconds(5)); }
  } aux_limit_;
  // The cache root in the test's folder; the rest of the environment as it is.
  base::env::ScopedOverride env_{[this] {
    auto vars = base::env::Snapshot();
    // Statistics and schemas that the host stores land below this folder, where cacheEmpty() looks
    // for them and where one test cannot see what another has stored.
    vars["KESTOVAN_CACHE_HOME"] = dir_ / "cache";
    return vars;
  }()};

  // A server named name answering from script; its input lines go to log (its own by default).
  Spec server(const std::string& name, Json script, std::string log = "") {
    // The script is taken by value, so these defaults do not reach the caller's object, which may
    // be reused for several servers. A tools/list entry that is already there stays, which lets a
    // test script a failing listing.
    if (!script.contains("on")) script["on"] = Json::object();
    if (!script["on"].contains("tools/list"))
      script["on"]["tools/list"] = {{{"reply", kHostTestTools}}};
    const std::string path = dir_ / (name + ".json");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child can be started to read it.
    std::ofstream(path) << script.dump();
    Spec spec;
    spec.Name = name;
    spec.Command = "python3";
    // Both file arguments lie in the test's folder, so its path appears on the child's command
    // line. That is what running() counts by; a server started without such an argument would go
    // unnoticed.
    spec.Args = {std::string(KESTOVAN_FIXTURES) + "/mcp/fake_server.py", path,
                 log.empty() ? dir_ / (name + ".log") : log};
    return spec;
  }

  // A log that does not exist yet gives an empty list, not an error, so a test may poll count()
  // before the child has created its file.
  std::vector<std::string> log(const std::string& path) const {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> methods(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& line : log(path)) {
      // A logged line without a method gives an empty string and keeps its place, so the positions
      // in the result match the lines of the log.
      out.push_back(Json::parse(line).value("method", std::string()));
    }
    return out;
  }
  // Counts over the whole log, across the child processes that wrote to it. A second connection to
  // the same server therefore shows up as a second "initialize".
  int count(const std::string& path, const std::string& method) const {
    auto m = methods(path);
    return static_cast<int>(std::count(m.begin(), m.end(), method));
  }
  std::string logOf(const std::string& name) const { return dir_ / (name + ".log"); }
  // Live fake servers of this test.
  int running() const { return hostTestProcessesMentioning(dir_.path()); }
  bool cacheEmpty() const {
    const std::string mcp = dir_ / "cache/mcp";
    // The existence test has to come first: is_empty throws for a path that does not exist, and a
    // folder that was never created counts as empty here.
    return !std::filesystem::exists(mcp) || std::filesystem::is_empty(mcp);
  }
};

std::vector<std::string> hostTestNames(const ToolPtrs& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t->Name());
  return names;
}

// ---- Start ----------------------------------------------------------------------------------

TEST_F(HostTest, StartWithoutServers) {
  auto r = Start(base::Background(), {});
  ASSERT_TRUE(r);
  // Having no servers is a success with a usable empty host, not a null one, so callers need no
  // special case.
  ASSERT_TRUE(r->host);
  EXPECT_TRUE(r->tools.empty());
  EXPECT_TRUE(r->host->ServerNames().empty());
  EXPECT_TRUE(r->host->Failures().empty());
}

TEST_F(HostTest, StartRecordsAFailedServerAndKeepsTheOthers) {
  // Only the listing fails here. The handshake before it succeeds, so the child of "b" is still
  // alive at the moment of failure and the host has to close it.
  Json failing_list = {{"on", {{"tools/list", {{{"error", {{"code", -1}, {"message", "no"}}}}}}}}};
  // The failing server stands in the middle, so the checks below also show that the remaining
  // servers and their tools keep the input order.
  std::vector<Spec> specs = {server("a", Json::object()), server("b", failing_list),
                             server("c", Json::object())};
  auto r = Start(base::Background(), specs, StartPolicy{.SkipPersistence = true});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->host->ServerNames(), ElementsAre("a", "c"));
  EXPECT_THAT(hostTestNames(r->tools), ElementsAre("mcp__a__echo", "mcp__c__echo"));
  auto failures = r->host->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Name, "b");
  EXPECT_EQ(failures[0].Stage, "tools/list");
  EXPECT_EQ(failures[0].Transport, "stdio");
  EXPECT_THAT(failures[0].Error,
              StartsWith(R"(list tools from "b": MCP startup tools/list failed)"));
  // The failed server's connection was closed at once.
  EXPECT_TRUE(hostTestEventually([&] { return running() == 2; }));
  r->host->Close();
  EXPECT_TRUE(hostTestEventually([&] { return running() == 0; }));
}

TEST_F(HostTest, StartAbortsWithTheFirstFailureInInputOrder) {
  // The first server fails last in time; the third fails first.
  Json late = {{"init", {{{"stall", 0.4}}, {{"exit", 1}}}}};
  Json early = {{"init", {{{"exit", 2}}}}};
  std::vector<Spec> specs = {server("a", late), server("b", Json::object()), server("c", early)};
  // Persistence stays on in this test because the statistics and schemas are read back after the
  // failed Start.
  auto r = Start(base::Background(), specs, StartPolicy{.AbortOnError = true});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              StartsWith(R"(start plugin "a": MCP startup initialize failed)"));
  // The connected server was closed again before Start returned.
  EXPECT_EQ(running(), 0);
  // Attempts were still recorded in the statistics.
  EXPECT_EQ(loadStatsForOwner("a").SamplesMs.size(), 1u);
  EXPECT_EQ(loadStatsForOwner("c").SamplesMs.size(), 1u);
  // "b" finished both handshake and listing, so its schema is cached although Start as a whole
  // failed. "a" exited during the handshake and has nothing to cache under any key.
  EXPECT_TRUE(LoadCachedSchema("b", SchemaCacheKey(specs[1])));
  EXPECT_FALSE(LoadCachedSchemaAny("a", "").first);
}

TEST_F(HostTest, StartConcurrency) {
  // All servers log to one file: one at a time, each handshake and listing runs before the next
  // initialize; all at once, every initialize comes before any server has been answered (each
  // stalls for a while before answering).
  struct Case {
    // With three servers, 1 means strictly one after the other. 0 is expected to set no limit, and
    // 5 is a limit above the number of servers, so both let all three start together.
    int concurrency;
    bool together;
  } cases[] = {{1, false}, {0, true}, {5, true}};
  for (const Case& tc : cases) {
    // Each case has its own log, and the server names below carry the number too. Otherwise lines
    // of an earlier case would be counted in the nine expected further down.
    const std::string shared = dir_ / ("shared" + std::to_string(tc.concurrency) + ".log");
    // Long enough for the other children to start and read their request.
    Json script = {{"init", {{{"stall", tc.together ? 3.0 : 0.0}}, hostTestInitReply()}}};
    std::vector<Spec> specs;
    for (std::string name : {"a", "b", "c"}) {
      specs.push_back(server(name + std::to_string(tc.concurrency), script, shared));
    }
    auto r = Start(base::Background(), specs,
                   StartPolicy{.Concurrency = tc.concurrency, .SkipPersistence = true});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->tools.size(), 3u);
    auto m = methods(shared);
    // Three servers each send initialize, notifications/initialized and tools/list, which makes
    // nine lines.
    ASSERT_EQ(m.size(), 9u);
    if (tc.together) {
      EXPECT_THAT(std::vector(m.begin(), m.begin() + 3),
                  ElementsAre("initialize", "initialize", "initialize"));
    } else {
      // Each block of three lines belongs to one server: for i = 1 these are the lines at index 3
      // to 5. An interleaved start would break the order inside a block.
      for (int i = 0; i < 3; ++i) {
        EXPECT_THAT(std::vector(m.begin() + 3 * i, m.begin() + 3 * i + 3),
                    ElementsAre("initialize", "notifications/initialized", "tools/list"));
      }
    }
  }
}

TEST_F(HostTest, AnAttemptCutOffByItsLimitRecordsAtLeastTheLimit) {
  // The stall of 30 seconds is far beyond the limit of 300 ms below, so it is the limit that ends
  // the attempt and not the server.
  Spec slow = server("slow", {{"init", {{{"stall", 30}}}}});
  auto r = Start(base::Background(), {slow}, StartPolicy{.PerPluginTimeout = 300ms});
  // Without AbortOnError a server that runs into its limit does not fail Start; it turns up in the
  // host's failures instead.
  ASSERT_TRUE(r);
  auto failures = r->host->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Stage, "initialize");
  r->host->Close();  // waits for the background writes
  auto samples = loadStatsForOwner("slow").SamplesMs;
  ASSERT_EQ(samples.size(), 1u);
  // An attempt that was cut off is known to have lasted at least the limit, so a sample below 300
  // ms would make the server look faster than it was.
  EXPECT_GE(samples[0], 300);
  EXPECT_FALSE(LoadCachedSchemaAny("slow", "").first);
}

TEST_F(HostTest, OnDemandConnectsAreRecordedToo) {
  auto host = NewHost();
  Spec spec = server("fs", Json::object());
  auto added = host->Add(base::Background(), spec);
  ASSERT_TRUE(added) << added.error().Message();
  // Close comes before the reads because it waits for the background writes; without it the sample
  // and the schema might not be on disk yet.
  host->Close();
  EXPECT_EQ(loadStatsForOwner("fs").SamplesMs.size(), 1u);
  auto cached = LoadCachedSchema("fs", SchemaCacheKey(spec));
  ASSERT_TRUE(cached);
  // Capabilities that the server does not announce are stored as false, not left out, so the
  // comparison needs all three entries.
  EXPECT_EQ(cached->Capabilities, (std::map<std::string, bool>{
                                      {"prompts", false}, {"resources", false}, {"tools", true}}));
  ASSERT_EQ(cached->Tools.size(), 1u);
  EXPECT_EQ(cached->Tools[0].Name, "echo");
}

TEST_F(HostTest, SkipPersistenceWritesNothing) {
  // One server that connects and one that fails, since either outcome would otherwise leave
  // something in the cache folder.
  std::vector<Spec> specs = {server("ok", Json::object()),
                             server("failing", {{"init", {{{"exit", 1}}}}})};
  auto r = Start(base::Background(), specs, StartPolicy{.SkipPersistence = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host->ServerNames().size(), 1u);
  // The returned host skips persistence for its own connects as well.
  ASSERT_TRUE(r->host->Add(base::Background(), server("more", Json::object())));
  r->host->Close();
  auto host = NewHost(HostOptions{.SkipPersistence = true});
  ASSERT_TRUE(host->Add(base::Background(), server("fs", Json::object())));
  host->Close();
  // Checked after both hosts are closed, so a write still running in the background could not slip
  // in after the check.
  EXPECT_TRUE(cacheEmpty());
}

// ---- Phase B --------------------------------------------------------------------------------

class hostTestSink final : public event::Sink {
 public:
  // The host emits from its own threads while the test polls size(), so both take the lock.
  void Emit(event::Event e) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  size_t size() {
    std::lock_guard lock(mu);
    return events.size();
  }
  // Public so that a test can hold it while it walks through events.
  std::mutex mu;
  std::vector<event::Event> events;
};

TEST_F(HostTest, PhaseBStoresPromptsAndResourcesOncePerServer) {
  Json full = {
      {"capabilities",
       {{"tools", Json::object()}, {"prompts", Json::object()}, {"resources", Json::object()}}},
      {"on",
       {{"prompts/list", {{{"reply", {{"prompts", {{{"name", "review"}}, {{"name", "fix"}}}}}}}}},
        {"resources/list", {{{"reply", {{"resources", {{{"uri", "file:///a"}, {"name", "a"}}}}}}}}},
        {"resources/read",
         {{{"reply", {{"contents", {{{"uri", "file:///a"}, {"text", "hello"}}}}}}}}}}}};
  std::vector<Spec> specs = {server("Docs", full), server("plain", Json::object())};
  auto r = Start(base::Background(), specs, StartPolicy{.SkipPersistence = true});
  ASSERT_TRUE(r);
  auto& host = *r->host;

  auto sink = std::make_shared<hostTestSink>();
  host.SetSurfaceSink(sink);
  for (int run = 1; run <= 2; ++run) {
    host.StartPhaseB(base::Background());
    // A run emits one event for the prompts and one for the resources of "Docs", and none for
    // "plain". The total is therefore 2 after the first run and 4 after the second. Waiting for it
    // also keeps the runs from overlapping.
    ASSERT_TRUE(hostTestEventually([&] { return sink->size() == 2u * run; }));
  }
  ASSERT_EQ(host.Prompts().size(), 2u);  // not appended again by the second run
  EXPECT_EQ(host.Prompts()[0].Server, "Docs");
  EXPECT_EQ(host.Prompts()[0].Raw, "review");
  // The prompt refers weakly to the main connection held by the host, not to the auxiliary one
  // that fetched the list.
  EXPECT_EQ(host.Prompts()[0].client.lock(), host.client("Docs"));
  ASSERT_EQ(host.Resources().size(), 1u);
  EXPECT_EQ(host.Resources()[0].URI, "file:///a");
  std::vector<std::string> texts;
  for (const auto& e : sink->events) {
    EXPECT_EQ(e.Kind, event::Kind::MCPSurfaceReady);
    texts.push_back(e.Text);
  }
  // Prompts and resources are fetched independently and may finish in either order, so the texts
  // are sorted before they are compared.
  std::sort(texts.begin(), texts.end());
  EXPECT_THAT(texts,
              ElementsAre("Docs: prompts ready (2 items)", "Docs: prompts ready (2 items)",
                          "Docs: resources ready (1 items)", "Docs: resources ready (1 items)"));
  auto servers = host.Servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].Prompts, 2);
  EXPECT_EQ(servers[0].Resources, 1);
  EXPECT_EQ(servers[0].Tools, 1);
  EXPECT_TRUE(servers[0].HasTools);
  ASSERT_EQ(servers[0].ToolList.size(), 1u);
  EXPECT_EQ(servers[0].ToolList[0].Name, "echo");
  // A server announcing neither capability got no auxiliary connection.
  EXPECT_EQ(count(logOf("plain"), "initialize"), 1);
  // Two auxiliary connections per run.
  EXPECT_EQ(count(logOf("Docs"), "initialize"), 5);

  // Without a sink the lists are still stored; nothing is emitted.
  host.SetSurfaceSink(nullptr);
  host.Remove("Docs");
  EXPECT_TRUE(host.Prompts().empty());
  ASSERT_TRUE(host.Add(base::Background(), specs[0]));
  host.StartPhaseB(base::Background());
  // With no sink there is no event to wait for, so the test polls the stored lists themselves.
  ASSERT_TRUE(hostTestEventually(
      [&] { return host.Prompts().size() == 2 && host.Resources().size() == 1; }));

  // Resources are read through the main connection; names are exact.
  auto text = host.ReadResource(base::Background(), "Docs", "file:///a");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "hello");
  auto missing = host.ReadResource(base::Background(), "docs", "file:///a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), R"(no MCP server named "docs")");
  // Still the four events from the two runs before the sink was cleared.
  EXPECT_EQ(sink->size(), 4u);
}

TEST_F(HostTest, PhaseBDropsTheListsOfAServerNoLongerConnected) {
  auto host = NewHost(HostOptions{.SkipPersistence = true});
  Spec spec =
      server("gone", {{"capabilities", {{"prompts", Json::object()}}},
                      {"on", {{"prompts/list", {{{"reply", {{"prompts", {{{"name", "p"}}}}}}}}}}}});
  // A connection the host does not hold, as after a Remove that came while fetching.
  auto c = start(base::Background(), base::Background(), spec);
  // start() connects without registering the connection with the host, so the host will not close
  // it either; the test does that itself at the end.
  ASSERT_TRUE(c) << c.error().Message();
  auto sink = std::make_shared<hostTestSink>();
  host->fetchPrompts(base::Background(), *c, sink);
  // The request did reach the server. The list is dropped after the fetch, when the host finds
  // that it does not hold this connection, and not because the fetch was skipped.
  EXPECT_EQ(count(logOf("gone"), "prompts/list"), 1);
  EXPECT_TRUE(host->Prompts().empty());
  EXPECT_TRUE((*c)->prompts.empty());
  EXPECT_EQ(sink->size(), 0u);
  (*c)->close();
}

// ---- Close ----------------------------------------------------------------------------------

TEST_F(HostTest, CloseCancelsDeferredSpawnsAndWaitsForThem) {
  auto host = NewHost(HostOptions{.SkipPersistence = true});
  Spec spec = server("slow", {{"init", {{{"stall", 30}}}}});
  auto results = host->EnsureConnectedInBackground(base::Background(), spec);
  // Waits until the child has logged the request, so that Close meets a spawn in the middle of its
  // handshake and not one that has yet to start its process.
  ASSERT_TRUE(hostTestEventually([&] { return count(logOf("slow"), "initialize") == 1; }));
  EXPECT_THAT(host->ConnectingServers(), ElementsAre("slow"));
  host->Close();
  // The spawn has ended: its result is there, and it is not recorded as a failure.
  auto result = results->TryRecv();
  // TryRecv does not wait. A result here shows that Close returned only after the spawn had ended
  // and delivered its answer.
  ASSERT_TRUE(result);
  EXPECT_TRUE(base::Is(result->Err, base::Canceled)) << result->Err.Message();
  EXPECT_TRUE(host->Failures().empty());
  EXPECT_TRUE(host->ConnectingServers().empty());
  EXPECT_EQ(running(), 0);
  host->Close();  // at once

  // Everything that would connect now fails.
  auto late = host->EnsureConnectedInBackground(base::Background(), spec);
  auto closed = late->TryRecv();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Err.Message(), "plugin host is closed");
  EXPECT_TRUE(base::Is(host->Add(base::Background(), spec).error(), errHostClosed));
  EXPECT_TRUE(base::Is(host->ToolsFor(base::Background(), "slow").error(), errHostClosed));
  // A closed host hands out generation 0, which stands for no registration.
  EXPECT_EQ(host->registerDeferredCancel("slow", base::CancelFunc()), 0u);
  EXPECT_FALSE(host->beginDeferredSpawn());
  // The late attempts above were refused before any process was started.
  EXPECT_EQ(running(), 0);
}

TEST_F(HostTest, CloseClosesEveryClientButKeepsTheViews) {
  auto r = Start(base::Background(), {server("a", Json::object())},
                 StartPolicy{.SkipPersistence = true});
  ASSERT_TRUE(r);
  r->host->Close();
  EXPECT_EQ(running(), 0);
  // Close ends the processes but leaves the list of servers, so a view can still show what was
  // connected. Remove is what takes a server off the list.
  EXPECT_THAT(r->host->ServerNames(), ElementsAre("a"));
  EXPECT_EQ(r->host->Servers().size(), 1u);
}

// ---- One connection per name ----------------------------------------------------------------

TEST_F(HostTest, ConcurrentAddsMakeOneConnection) {
  auto host = NewHost(HostOptions{.SkipPersistence = true});
  // The half second in the handshake gives the other callers time to arrive while the first
  // attempt is still under way.
  Spec spec = server("fs", {{"init", {{{"stall", 0.5}}, hostTestInitReply()}}});
  // The placeholder is an error of another kind, so a slot that no caller filled would fail the
  // check below instead of passing as "already connected".
  std::vector<base::Result<ToolPtrs>> results(4, base::Fail(base::NewError("unset")));
  {
    // The inner scope ends the jthreads, which joins them, so the results are read only after all
    // four calls have returned. Each lambda refers to the vector element itself, which outlives
    // the loop pass.
    std::vector<std::jthread> callers;
    for (auto& r : results) {
      callers.emplace_back([&] { r = host->Add(base::Background(), spec); });
    }
  }
  int ok = 0;
  for (const auto& r : results) {
    // A caller that came after the registration gets "already connected"; the others share the
    // one attempt.
    if (!r) {
      EXPECT_TRUE(IsServerAlreadyConnected(r.error())) << r.error().Message();
      continue;
    }
    ++ok;
    EXPECT_THAT(hostTestNames(*r), ElementsAre("mcp__fs__echo"));
  }
  // At least one caller besides the owner has to receive the tools. This tells sharing an attempt
  // apart from refusing everyone but the first.
  EXPECT_GE(ok, 2);
  EXPECT_EQ(count(logOf("fs"), "initialize"), 1);
  EXPECT_EQ(running(), 1);
  // Connected: EnsureConnected answers from the listed tools without asking again.
  auto tools = host->EnsureConnected(base::Background(), spec);
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->size(), 1u);
  EXPECT_EQ(count(logOf("fs"), "tools/list"), 1);
  EXPECT_EQ(host->Add(base::Background(), spec).error().Message(),
            R"(plugin server already connected: "fs")");
}

TEST_F(HostTest, JoinerWhoseContextEndsFirst) {
  auto host = NewHost(HostOptions{.SkipPersistence = true});
  Spec spec = server("fs", {{"init", {{{"stall", 1.0}}, hostTestInitReply()}}});
  std::jthread owner([&] { EXPECT_TRUE(host->Add(base::Background(), spec)); });
  // The owner's attempt has to be under way before the second Add; otherwise that call could
  // become the owner, and its short deadline would end the only attempt.
  ASSERT_TRUE(hostTestEventually([&] { return count(logOf("fs"), "initialize") == 1; }));
  // 50 ms is well below the stall of one second, so the joiner's wait ends while the shared
  // attempt is still running.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  auto joined = host->Add(ctx, spec);
  cancel();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(base::Is(joined.error(), base::DeadlineExceeded)) << joined.error().Message();
  owner.join();
  // The joiner's deadline ended its own wait and nothing more: the shared attempt went on and
  // connected with a single handshake.
  EXPECT_TRUE(host->HasClient("fs"));
  EXPECT_EQ(count(logOf("fs"), "initialize"), 1);
}

TEST_F(HostTest, OrdinaryAndDeferredAttemptsListTheServerOnce) {
  auto host = NewHost(HostOptions{.SkipPersistence = true});
  Spec spec = server("fs", {{"init", {{{"stall", 1.0}}, hostTestInitReply()}}});
  std::jthread ordinary([&] {
    // Whichever registers second loses with "already connected".
    auto r = host->Add(base::Background(), spec);
    if (!r) {
      EXPECT_TRUE(IsServerAlreadyConnected(r.error())) << r.error().Message();
    }
  });
  auto background = host->EnsureConnectedInBackground(base::Background(), spec);
  // Two attempts under different keys: two processes.
  ASSERT_TRUE(hostTestEventually([&] { return count(logOf("fs"), "initialize") == 2; }));
  // Two attempts are running for one name, yet the name is listed once. The stall of one second
  // keeps both in the handshake while this is checked.
  EXPECT_THAT(host->ConnectingServers(), ElementsAre("fs"));
  ordinary.join();
  auto result = background->Recv();
  ASSERT_TRUE(result);
  // The loser of the registration closed its own connection; the deferred caller gets the tools
  // of the connected server either way.
  EXPECT_FALSE(result->Err) << result->Err.Message();
  EXPECT_EQ(result->Tools.size(), 1u);
  EXPECT_TRUE(hostTestEventually([&] { return running() == 1; }));
  // Losing the registration to the other attempt does not count as a failure of the server.
  EXPECT_TRUE(host->Failures().empty());
}

// ---- Remove ---------------------------------------------------------------------------------

TEST_F(HostTest, RemoveDuringADeferredSpawn) {
  auto host = NewHost(HostOptions{.SkipPersistence = true});
  Spec spec = server("fs", {{"init", {{{"stall", 30}}}}});
  auto results = host->EnsureConnectedInBackground(base::Background(), spec);
  ASSERT_TRUE(hostTestEventually([&] { return count(logOf("fs"), "initialize") == 1; }));
  // Remove returns the server's tool prefix and whether there was anything to remove. A spawn
  // still in its handshake counts, although no client is registered yet.
  EXPECT_EQ(host->Remove("fs"), std::make_pair(std::string("mcp__fs__"), true));
  auto result = results->Recv();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->Err);
  // A spawn ended by Remove gives its caller an error but leaves no failure behind, as the server
  // was taken away on purpose.
  EXPECT_TRUE(host->Failures().empty());
  EXPECT_FALSE(host->HasClient("fs"));

  // A spawn that completes its handshake after Remove made it stale loses at registration and
  // closes its connection.
  Spec quick = server("q", Json::object());
  // Registers a generation without starting a spawn, so the test can make it stale at an exact
  // point. The empty cancel function shows that Remove copes with having nothing to call.
  const uint64_t gen = host->registerDeferredCancel("q", base::CancelFunc());
  EXPECT_TRUE(host->deferredGenerationCurrent("q", gen));
  host->Remove("q");
  EXPECT_FALSE(host->deferredGenerationCurrent("q", gen));
  auto stale = host->addConnectedWithLifecycle(base::Background(), base::Background(), gen, quick);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "deferred MCP spawn cancelled");
  EXPECT_TRUE(base::Is(stale.error(), errDeferredSpawnCancelled));
  // The listing was requested, so the attempt got through handshake and listing and was turned
  // away only at registration. Its process then has to end, which the next check waits for.
  EXPECT_EQ(count(logOf("q"), "tools/list"), 1);
  EXPECT_TRUE(hostTestEventually([&] { return running() == 0; }));
  EXPECT_FALSE(host->HasClient("q"));
  // Before contacting anything, a stale generation is refused outright.
  EXPECT_EQ(host->EnsureConnectedWithLifecycle(base::Background(), base::Background(), gen, quick)
                .error()
                .Message(),
            "deferred MCP spawn cancelled");
  // Still the one handshake from the attempt above, so the second call started no process.
  EXPECT_EQ(count(logOf("q"), "initialize"), 1);
}

TEST_F(HostTest, RemoveResults) {
  auto host = NewHost(HostOptions{.SkipPersistence = true});
  Spec kept;
  kept.Name = "gone";
  host->RecordFailure(base::NewError("boom"), kept);
  // Neither connected nor pending: nothing removed, its failure kept.
  EXPECT_EQ(host->Remove("gone"), std::make_pair(std::string(), false));
  EXPECT_EQ(host->Failures().size(), 1u);

  // A pending deferred spawn: cancelled, reported as removed.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  host->registerDeferredCancel("pending", cancel);
  EXPECT_EQ(host->Remove("pending"), std::make_pair(std::string("mcp__pending__"), true));
  // Remove called the registered cancel function, which is seen here through the context that
  // belongs to it.
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(host->Remove("pending"), std::make_pair(std::string(), false));

  ASSERT_TRUE(host->Add(base::Background(), server("github", Json::object())));
  ASSERT_TRUE(host->Add(base::Background(), server("my server", Json::object())));
  ASSERT_TRUE(host->Add(base::Background(), server("third", Json::object())));
  EXPECT_EQ(host->Remove("github"), std::make_pair(std::string("mcp__github__"), true));
  EXPECT_EQ(host->Remove("my server"), std::make_pair(ToolPrefix("my server"), true));
  // The space becomes an underscore. Only the beginning of the prefix is pinned here; the check
  // above compares the whole of it with what ToolPrefix returns.
  EXPECT_THAT(ToolPrefix("my server"), StartsWith("mcp__my_server_"));
  EXPECT_THAT(host->ServerNames(), ElementsAre("third"));
  EXPECT_TRUE(hostTestEventually([&] { return running() == 1; }));
}

// ---- Failures -------------------------------------------------------------------------------

TEST_F(HostTest, RecordFailure) {
  auto host = NewHost();
  Spec a;
  a.Name = "a";
  // Blanks and capitals are there on purpose: the recorded transport is expected as "http". Spec b
  // sets no type and is recorded as "stdio".
  a.Type = " HTTP ";
  Spec b;
  b.Name = "b";
  host->RecordFailure(base::NewError("first"), a);
  // Each run of line breaks and tabs becomes a single space, so the recorded error fits on one
  // line: "\r\n\t" gives one space, not three.
  host->RecordFailure(base::NewError("line one\nline two\r\n\tend"), b);
  // A start time in the past gives an elapsed time of at least 1500 ms without the test having to
  // wait.
  auto started = std::chrono::steady_clock::now() - 1500ms;
  // The startup failure is wrapped in another error, so its stage, stderr and elapsed time have to
  // be found through the wrapping. It is recorded for "a" again and replaces the first entry
  // without moving behind "b".
  host->RecordFailure(
      base::Errorf("wrapped: {}", newStartupFailure("initialize", started, "  oops  ",
                                                    base::NewError(std::string(600, 'x')))),
      a);
  auto failures = host->Failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].Name, "a");  // replaced in place
  EXPECT_EQ(failures[0].Transport, "http");
  EXPECT_EQ(failures[0].Stage, "initialize");
  EXPECT_EQ(failures[0].Stderr, "oops");
  EXPECT_GE(failures[0].Elapsed, 1500ms);
  // The message with its 600 characters is cut to 500, and the three dots make it 503.
  EXPECT_EQ(failures[0].Error.size(), 503u);
  EXPECT_THAT(failures[0].Error, ::testing::EndsWith("..."));
  EXPECT_EQ(failures[1].Transport, "stdio");
  EXPECT_EQ(failures[1].Error, "line one line two end");
  EXPECT_EQ(failures[1].Stage, "");
  EXPECT_EQ(failures[1].Elapsed, base::Duration::zero());

  host->RecordLaunchApprovalRequired(b);
  failures = host->Failures();
  // The approval notice takes the place of the earlier failure of "b" at the same index, so a name
  // has at most one entry.
  EXPECT_TRUE(failures[1].RequiresLaunchApproval);
  EXPECT_EQ(failures[1].Error,
            R"(project-provided MCP server "b" is blocked before process or network startup )"
            "until the user authorizes it");

  host->ClearFailure("a");
  ASSERT_EQ(host->Failures().size(), 1u);
  EXPECT_EQ(host->Failures()[0].Name, "b");
  // A successful connect clears the failure of its name.
  ASSERT_TRUE(host->Add(base::Background(), server("b", Json::object())));
  EXPECT_TRUE(host->Failures().empty());
}

TEST_F(HostTest, BackgroundConnectFailureIsRecordedWithItsStage) {
  auto host = NewHost(HostOptions{.SkipPersistence = true});
  Spec spec = server("broken", {{"init", {{{"stderr", "cannot start"}}, {{"exit", 1}}}}});
  auto result = host->EnsureConnectedInBackground(base::Background(), spec)->Recv();
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->Err);
  auto failures = host->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Stage, "initialize");  // the innermost stage wins over "connect"
  EXPECT_EQ(failures[0].Stderr, "cannot start");
  // The ended spawn dropped its registration: nothing is left to remove, the failure stays.
  EXPECT_EQ(host->Remove("broken"), std::make_pair(std::string(), false));
  EXPECT_EQ(host->Failures().size(), 1u);
}

// A connect that ends in the background is announced on the surface sink, so that a view of the
// servers can refresh: connected (then its prompts), failed; a cleared sink hears nothing.
TEST_F(HostTest, SurfaceSinkHearsOfConnectsThatEnd) {
  auto host = NewHost(HostOptions{.SkipPersistence = true});
  auto sink = std::make_shared<hostTestSink>();
  host->SetSurfaceSink(sink);
  // Copies the texts under the sink's lock, because the host may emit from another thread while
  // the test reads.
  const auto texts = [&] {
    std::lock_guard lock(sink->mu);
    std::vector<std::string> out;
    for (const auto& e : sink->events) {
      EXPECT_EQ(e.Kind, event::Kind::MCPSurfaceReady);
      out.push_back(e.Text);
    }
    return out;
  };
  Json prompts = {{"capabilities", {{"tools", Json::object()}, {"prompts", Json::object()}}},
                  {"on", {{"prompts/list", {{{"reply", {{"prompts", {{{"name", "fix"}}}}}}}}}}}};
  auto done =
      host->EnsureConnectedInBackground(base::Background(), server("Docs", prompts))->Recv();
  ASSERT_TRUE(done && !done->Err);
  // The connect starts the prompt fetch by itself, without StartPhaseB. The tools event comes
  // first, as the prompts are fetched after the connection stands.
  ASSERT_TRUE(hostTestEventually([&] { return sink->size() == 2; }));
  EXPECT_THAT(texts(), ElementsAre("Docs: tools ready (1 items)", "Docs: prompts ready (1 items)"));

  Spec broken = server("broken", {{"init", {{{"exit", 1}}}}});
  done = host->EnsureConnectedInBackground(base::Background(), broken)->Recv();
  ASSERT_TRUE(done && done->Err);
  // Checked without polling: the failure event is emitted before the waiting caller receives its
  // result.
  ASSERT_EQ(sink->size(), 3u);
  EXPECT_EQ(texts().back(), "broken: failed");

  host->SetSurfaceSink(nullptr);
  host->Remove("Docs");
  ASSERT_TRUE(host->EnsureConnected(base::Background(), server("Docs", prompts)));
  host->RecordFailure(base::NewError("again"), broken);
  // The stored prompt shows that the connect and its fetch ran to the end, so the unchanged count
  // below means silence and not merely an event still to come.
  ASSERT_TRUE(hostTestEventually([&] { return host->Prompts().size() == 1; }));
  EXPECT_EQ(sink->size(), 3u);
}

// ---- Identity -------------------------------------------------------------------------------

TEST(HostIdentity, RuntimeSpecMatching) {
  Spec base_spec;
  base_spec.Name = "fs";
  base_spec.Command = "node";
  base_spec.Env = {{"A", "1"}};
  // The first two managers differ in their state file but share the workspace, while the third
  // shares the file with the first but not the workspace. The cases below show that the workspace
  // decides.
  auto manager = std::make_shared<mcplaunch::Manager>("/nonexistent/state.json", "ws-1");
  auto other_manager = std::make_shared<mcplaunch::Manager>("/elsewhere/state.json", "ws-1");
  auto third_manager = std::make_shared<mcplaunch::Manager>("/nonexistent/state.json", "ws-2");
  struct Case {
    const char* what;
    // Receives both specs, since some cases need a value on each side. Cases that edit only b
    // compare against the plain base.
    std::function<void(Spec&, Spec&)> change;
    bool match;
  } cases[] = {
      {"same", [](Spec&, Spec&) {}, true},
      {"env value", [](Spec&, Spec& b) { b.Env["A"] = "2"; }, false},
      {"env added", [](Spec&, Spec& b) { b.Env["B"] = "1"; }, false},
      {"authorized", [](Spec&, Spec& b) { b.Authorized = true; }, true},
      {"stderr writer", [](Spec&, Spec& b) { b.Stderr = [](std::string_view) {}; }, true},
      {"empty args vs none",
       [](Spec& a, Spec& b) {
         a.Args = {};
         b.Args.clear();
       },
       true},
      {"args", [](Spec&, Spec& b) { b.Args = {"x"}; }, false},
      {"HTTP vs streamable_http",
       [](Spec& a, Spec& b) {
         // Type is compared after trimming and lowering, and "http" and "streamable_http" count as
         // the same transport. "sse" remains a different one.
         a.Type = " HTTP ";
         b.Type = "streamable_http";
       },
       true},
      {"blank type vs stdio", [](Spec&, Spec& b) { b.Type = "STDIO"; }, true},
      {"sse vs http",
       [](Spec& a, Spec& b) {
         a.Type = "sse";
         b.Type = "http";
       },
       false},
      {"name blanks", [](Spec&, Spec& b) { b.Name = " fs "; }, true},
      {"command", [](Spec&, Spec& b) { b.Command = "bun"; }, false},
      {"process mode case", [](Spec&, Spec& b) { b.ProcessMode = "Confined"; }, true},
      {"process mode", [](Spec&, Spec& b) { b.ProcessMode = "confined"; }, false},
      {"tool timeouts", [](Spec&, Spec& b) { b.ToolTimeouts["x"] = 1s; }, false},
      {"sandbox roots", [](Spec&, Spec& b) { b.Sandbox.ReadRoots = {"/r"}; }, false},
      {"manager, same workspace",
       [&](Spec& a, Spec& b) {
         a.LaunchManager = manager;
         b.LaunchManager = other_manager;
       },
       true},
      {"manager, other workspace",
       [&](Spec& a, Spec& b) {
         a.LaunchManager = manager;
         b.LaunchManager = third_manager;
       },
       false},
      {"config source blanks",
       [](Spec& a, Spec& b) {
         a.ConfigSource = "user_config";
         b.ConfigSource = " user_config";
       },
       true},
  };
  for (const Case& tc : cases) {
    // Fresh copies for each case, so that a change made by one does not carry over into the next.
    Spec a = base_spec, b = base_spec;
    tc.change(a, b);
    EXPECT_EQ(MCPRuntimeSpecMatches(a, b), tc.match) << tc.what;
  }
}

TEST_F(HostTest, ToolsForSpecChecksTheIdentity) {
  auto host = NewHost(HostOptions{.SkipPersistence = true});
  Spec spec = server("fs", Json::object());
  auto tools = host->Add(base::Background(), spec);
  ASSERT_TRUE(tools);
  Spec authorized = spec;
  // The authorization flag is not part of the identity, so granting it later does not cut a spec
  // off from its running connection.
  authorized.Authorized = true;
  EXPECT_TRUE(host->HasClientForSpec(authorized));
  EXPECT_TRUE(host->ToolsForSpec(base::Background(), authorized));
  EXPECT_TRUE(MCPToolMatchesSpec(tools->front(), authorized));

  Spec changed = spec;
  // The name still matches, but the running process was started with the old environment. The call
  // is refused instead of handing out tools of a differently configured server.
  changed.Env["TOKEN"] = "new";
  EXPECT_FALSE(host->HasClientForSpec(changed));
  EXPECT_FALSE(MCPToolMatchesSpec(tools->front(), changed));
  auto r = host->ToolsForSpec(base::Background(), changed);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message(),
      R"(connected MCP server "fs" identity does not match the current runtime configuration)");
  Spec other = spec;
  other.Name = "other";
  EXPECT_EQ(host->ToolsForSpec(base::Background(), other).error().Message(),
            R"(client "other" not found on shared host)");
  EXPECT_FALSE(MCPToolMatchesSpec(nullptr, spec));

  // A tool whose connection is gone belongs to no server.
  host->Remove("fs");
  // The test still holds the tool after both the server and the host are gone. The tool does not
  // keep its connection alive, so client() gives null and even the original spec no longer
  // matches.
  host.reset();
  EXPECT_FALSE(std::dynamic_pointer_cast<remoteTool>(tools->front())->client());
  EXPECT_FALSE(MCPToolMatchesSpec(tools->front(), spec));
}

// ---- Status ---------------------------------------------------------------------------------

TEST_F(HostTest, ServersDoesNotWaitForAToolListing) {
  auto host = NewHost(HostOptions{.SkipPersistence = true});
  ASSERT_TRUE(host->Add(base::Background(), server("fs", Json::object())));
  auto c = host->client("fs");
  ASSERT_TRUE(c);
  // A listing holds toolsMu over its round trips; the status view must not wait for it.
  std::unique_lock hold(c->toolsMu);
  auto servers = std::async(std::launch::async, [&] { return host->Servers(); });
  // The wait is bounded so that a Servers() call blocked on toolsMu shows up as a failed check and
  // not as a hanging test.
  const bool ready = servers.wait_for(10s) == std::future_status::ready;
  // Unlocked before the ASSERT, which returns from the test when it fails. The future's destructor
  // waits for the task and runs before that of hold, so a Servers() call stuck on the lock would
  // otherwise block forever.
  hold.unlock();
  ASSERT_TRUE(ready);
  auto list = servers.get();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "fs");
  EXPECT_EQ(list[0].Transport, "stdio");
  ASSERT_EQ(list[0].ToolList.size(), 1u);
}

TEST(HostErrors, AlreadyConnectedIsRecognisedThroughWrapping) {
  base::Error err = serverAlreadyConnectedError("fs");
  EXPECT_EQ(err.Message(), R"(plugin server already connected: "fs")");
  EXPECT_TRUE(IsServerAlreadyConnected(base::Errorf("add: {}", err)));
  // The same words in an unrelated error are not enough: recognition goes by the error's identity
  // and not by its text.
  EXPECT_FALSE(IsServerAlreadyConnected(base::NewError("plugin server already connected")));
}

}  // namespace
}  // namespace kestovan::mcp
