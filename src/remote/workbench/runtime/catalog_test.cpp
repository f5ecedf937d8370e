// The catalogue queries: the one workspace, the models the admitted client lends through the
// broker (over the runtime's socket, the client answering "broker/catalog"), the session list
// with the sessions the registry brings back, and one session's catalogue.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/types.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_session.h"
#include "remote/workbench/runtime/registry.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"
#include "remote/workbench/runtime/server_testing.h"
#include "remote/workbench/runtime/workbench.h"
#include "rpcwire/conn.h"

namespace kestovan::remote::workbench::runtime::testing {
// Named, not anonymous: the test files of this package share unity batches.
namespace catalog_test {

namespace fs = std::filesystem;
using base::Json;

// The digits are random, so tests can check just the shape: the 8 characters of "catalog_" and
// then 16 lower-case hex digits, 24 in all.
bool IsCatalogRevision(const std::string& rev) {
  // The length is tested first, so substr(8) below is in range and leaves exactly 16 characters to
  // check.
  if (rev.size() != 24 || !rev.starts_with("catalog_")) return false;
  for (char c : rev.substr(8)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The rows "/m" and "p/" expect an empty part: the split reports what it finds, and filling the
// gap from the descriptor is left to workspaceCatalog. The empty ref takes the path without a
// slash and gives two empty parts.
TEST(CatalogModelRef, SplitsAtTheFirstSlash) {
  struct row {
    std::string ref, provider, model;
  };
  for (const row& r : {row{"p/m", "p", "m"}, row{"m", "m", "m"}, row{"p/m/x", "p", "m/x"},
                       row{"/m", "", "m"}, row{"p/", "p", ""}, row{"", "", ""}}) {
    SCOPED_TRACE(r.ref);
    EXPECT_EQ(Server::splitModelRef(r.ref), std::make_pair(r.provider, r.model));
  }
}

// A runtime serving the workbench operations whose client lends the given models.
struct lendingRuntime {
  // Brings the pieces up in the order they depend on: the runtime listens, the client connects to
  // its socket with the broker handler registered, then the handshake runs. The result of the
  // handshake is checked with EXPECT, because gtest's ASSERT returns from the function and cannot
  // be used in a constructor.
  explicit lendingRuntime(Json providers, const std::function<void(Options&)>& tweak = {})
      : live(tweak, [](Server& s) { s.operations = WorkbenchOperations(); }) {
    live.Start();
    // The models are captured by value in both lambdas, since the handler is called long after the
    // constructor's argument is gone.
    client = std::make_unique<RemoteClient>(live.socketPath, [providers](rpcwire::Conn& c) {
      c.Handle("broker/catalog",
               [providers](const base::Context&,
                           std::string_view) -> base::Result<rpcwire::HandlerResponse> {
                 return rpcwire::HandlerResponse(Json{{"providers", providers}});
               });
    });
    init = client->Initialize(live.server());
    EXPECT_TRUE(init) << init.error().Message();
  }
  // One round trip that contains another: while this call waits, the runtime asks the same client
  // for "broker/catalog" and builds its answer from what the handler above returns.
  base::Result<Json> catalog() {
    return client->Call("catalog/workspace", {{"expectedHostEpoch", live.server().hostEpoch},
                                              {"workspaceId", live.server().workspaceID}});
  }

  // Declared before the client, so it is destroyed after it: the connection goes away while the
  // runtime still exists.
  LiveServer live;
  std::unique_ptr<RemoteClient> client;
  // Starts as a failure, so nothing reads as initialised before the handshake has answered.
  base::Result<Json> init = base::Fail(base::NewError("not initialised"));
};

// Each descriptor the client lends becomes one model of the catalogue, in its order; the
// display name stands in for an empty provider part, the descriptor's model for an empty model
// part; efforts are copied, an empty list when there are none.
TEST(CatalogWorkspace, ModelsOfTheAdmittedClient) {
  // The refs take the different branches of the split. "solo" has no slash, so both parts are
  // "solo" and its display name and model go unused; "/bare" lacks the provider part and "local/"
  // the model part, so those two draw on the descriptor.
  lendingRuntime rt(Json::array({
      Json{{"ref", "vendor/large"},
           {"displayName", "Vendor"},
           {"supportedEfforts", {"low", "high"}},
           {"defaultEffort", "high"}},
      Json{{"ref", "solo"}, {"displayName", "Shown"}, {"model", "other"}},
      Json{{"ref", "p/m/x"}},
      Json{{"ref", "/bare"}, {"displayName", "Named"}},
      Json{{"ref", "local/"}, {"model", "deep"}, {"supportedEfforts", {"max"}}},
  }));
  auto cat = rt.catalog();
  ASSERT_TRUE(cat) << cat.error().Message();
  // A model without a default effort has no "default" key at all in the JSON, while "levels" stays
  // as an empty array.
  const Json want_models = Json::parse(R"([
    {"ref": "vendor/large", "provider": "vendor", "model": "large",
     "effort": {"supported": true, "default": "high", "levels": ["low", "high"]}},
    {"ref": "solo", "provider": "solo", "model": "solo",
     "effort": {"supported": false, "levels": []}},
    {"ref": "p/m/x", "provider": "p", "model": "m/x",
     "effort": {"supported": false, "levels": []}},
    {"ref": "/bare", "provider": "Named", "model": "bare",
     "effort": {"supported": false, "levels": []}},
    {"ref": "local/", "provider": "local", "model": "deep",
     "effort": {"supported": true, "levels": ["max"]}}
  ])");
  // Arrays compare element by element, so this also fixes the order of the models.
  EXPECT_EQ((*cat)["models"], want_models) << (*cat)["models"].dump();
  EXPECT_EQ((*cat)["collaborationModes"], Json::parse(R"(["normal", "plan", "goal"])"));
  EXPECT_EQ((*cat)["tokenModes"], Json::parse(R"(["full", "economy", "delivery"])"));
  EXPECT_EQ((*cat)["toolApprovalModes"], Json::parse(R"(["ask", "auto", "yolo"])"));
  // Model and effort come from the first descriptor, "vendor/large" with its default "high"; the
  // three modes are constants of the server.
  EXPECT_EQ((*cat)["defaultProfile"], Json::parse(R"({"model": "vendor/large", "effort": "high",
      "collaborationMode": "normal", "tokenMode": "full", "toolApprovalMode": "ask"})"));

  const std::string first = (*cat)["revision"];
  EXPECT_TRUE(IsCatalogRevision(first)) << first;
  auto again = rt.catalog();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(IsCatalogRevision((*again)["revision"]));
  // Same models, new revision: a client cannot take a changed revision as proof of changed
  // content.
  EXPECT_NE((*again)["revision"], first);
  EXPECT_EQ((*again)["models"], want_models);
}

// Default profiles: the first model without a default effort gives "default"; with no model
// source at all the model is "unavailable". Host and workspace are checked first.
TEST(CatalogWorkspace, DefaultProfilesAndChecks) {
  {
    // The second model has a default effort and the first has none; the profile must say "default"
    // and not borrow "low" from the second.
    lendingRuntime rt(
        Json::array({Json{{"ref", "only"}}, Json{{"ref", "v/m"}, {"defaultEffort", "low"}}}));
    auto cat = rt.catalog();
    ASSERT_TRUE(cat) << cat.error().Message();
    EXPECT_EQ((*cat)["defaultProfile"]["model"], "only");
    EXPECT_EQ((*cat)["defaultProfile"]["effort"], "default");
  }
  // From here the server's methods are called directly, without socket or client, so the typed
  // results and error data can be looked at.
  TestServer ts;
  Server& s = *ts.server;
  protocol::WorkspaceCatalogParams p;
  p.ExpectedHostEpoch = protocol::HostEpoch(s.hostEpoch);
  p.WorkspaceID = protocol::WorkspaceID(s.workspaceID);
  auto none = s.workspaceCatalog(base::Background(), p);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->Models.empty());
  // With an empty catalogue the model and effort fall back to their fixed words, and the profile
  // is still complete.
  EXPECT_EQ(none->DefaultProfile, (protocol::ResolvedProfile{.Model = "unavailable",
                                                             .Effort = "default",
                                                             .CollaborationMode = "normal",
                                                             .TokenMode = "full",
                                                             .ToolApprovalMode = "ask"}));

  // Each bad request is a copy of the good one with a single field changed, so the error can be
  // put down to that field.
  auto stale_p = p;
  stale_p.ExpectedHostEpoch = protocol::HostEpoch("host_000000000000000000000000");
  auto stale = s.workspaceCatalog(base::Background(), stale_p);
  ASSERT_FALSE(stale);
  EXPECT_EQ(codeOf(stale.error()), "STALE_HOST_EPOCH");
  const auto* r = base::As<protocol::RemoteError>(stale.error());
  ASSERT_NE(r, nullptr);
  // Expected is the epoch the caller sent and Actual the one the server holds, which lets a client
  // see that it speaks to a different host.
  EXPECT_EQ(r->Data.Expected, "host_000000000000000000000000");
  EXPECT_EQ(r->Data.Actual, s.hostEpoch);
  auto other_p = p;
  other_p.WorkspaceID = protocol::WorkspaceID("workspace_0000000000000000");
  auto other = s.workspaceCatalog(base::Background(), other_p);
  ASSERT_FALSE(other);
  EXPECT_EQ(codeOf(other.error()), "WORKSPACE_NOT_FOUND");
}

// The single workspace, whatever the cursor and limit; its name is the folder's own.
TEST(CatalogWorkspace, ListAnswersTheOneWorkspace) {
  // Filled by the tweak while the runtime is constructed, so the later comparison has the exact
  // text the server was given.
  std::string configured;
  lendingRuntime rt(Json::array(), [&](Options& o) {
    // The added slash tells the two fields apart: the name must drop it and be "ws", while the
    // display path must keep it.
    o.Workspace += "/";
    configured = o.Workspace;
  });
  Server& s = rt.live.server();
  // The cursor asks for a later page, yet the one workspace is returned and nothing is reported to
  // follow.
  auto list = rt.client->Call(
      "workspace/list", {{"expectedHostEpoch", s.hostEpoch}, {"cursor", "page:2"}, {"limit", 1}});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(*list, (Json{{"items", Json::array({Json{{"workspaceId", s.workspaceID},
                                                     {"name", "ws"},
                                                     {"displayPath", configured}}})},
                         {"hasMore", false}}))
      << list->dump();
  // The same check as in the direct calls, here seen from the client: the code must survive the
  // trip over the wire.
  auto stale = rt.client->Call("workspace/list", {{"expectedHostEpoch", "host_x"}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(RemoteCode(stale.error()), "STALE_HOST_EPOCH");
}

// ---- sessions

protocol::SessionListParams listParams(const Server& s) {
  protocol::SessionListParams p;
  p.ExpectedHostEpoch = protocol::HostEpoch(s.hostEpoch);
  p.WorkspaceID = protocol::WorkspaceID(s.workspaceID);
  return p;
}

// An empty epoch asks for the session whatever its runtime epoch is; one that is filled in has to
// match the live session's.
protocol::SessionCatalogParams catalogParams(const Server& s, const protocol::SessionID& id,
                                             std::string epoch = "") {
  protocol::SessionCatalogParams p;
  p.ExpectedHostEpoch = protocol::HostEpoch(s.hostEpoch);
  p.Target = protocol::RuntimeTarget{protocol::WorkspaceID(s.workspaceID), id};
  p.ExpectedRuntimeEpoch = protocol::RuntimeEpoch(std::move(epoch));
  return p;
}

// After a restart the sessions of the registry are live again only once "session/list" ran:
// before it, "catalog/session" does not find them.
TEST(CatalogSessions, ListRestoresTheRegistrysSessionsNewestFirst) {
  TestServer ts;
  Server& s = *ts.server;
  // Makes records whose ids differ in one repeated digit. The creation time is the same in them
  // all, so the order of the list can come from the update time alone.
  auto rec = [&](char digit, int64_t updated, std::string title) {
    registryRecord r;
    r.id = "session_" + std::string(24, digit);
    r.path = ts.sessionDir + "/" + std::string(1, digit) + ".jsonl";
    r.model = "vendor/model";
    r.topicId = "topic_" + std::string(16, digit);
    r.title = std::move(title);
    r.createdAtMs = 1000;
    r.updatedAtMs = updated;
    return r;
  };
  // In the file the times run 2000, 9000, 5000. The expected order is neither this one nor its
  // reverse, so a list that skipped the sort would fail.
  const std::vector<registryRecord> recs = {rec('a', 2000, "Older"), rec('b', 9000, "Newer"),
                                            rec('c', 5000, "Middle")};
  fs::create_directories(fs::path(ts.registryPath).parent_path());
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the server reads it.
  std::ofstream(ts.registryPath) << encodeRegistryFile(ts.workspace, recs);

  // The registry file is already in place here, which shows that this query does not read it by
  // itself.
  auto before =
      s.sessionCatalog(base::Background(), catalogParams(s, protocol::SessionID(recs[1].id)));
  ASSERT_FALSE(before);
  EXPECT_EQ(codeOf(before.error()), "SESSION_NOT_FOUND");

  auto list = s.list(base::Background(), listParams(s));
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_FALSE(list->HasMore);
  EXPECT_TRUE(list->NextCursor.empty());
  std::vector<std::string> order;
  // Titles stand for the sessions in the comparison, which makes a wrong order easy to read in the
  // failure message.
  for (const auto& item : list->Items) order.push_back(item.Title);
  EXPECT_EQ(order, (std::vector<std::string>{"Newer", "Middle", "Older"}));
  const protocol::SessionSummary& newest = list->Items.front();
  EXPECT_EQ(newest.Target.WorkspaceID, s.workspaceID);
  EXPECT_EQ(newest.Target.SessionID, recs[1].id);
  EXPECT_EQ(newest.TopicID, recs[1].topicId);
  EXPECT_EQ(newest.CreatedAtMs, 1000);
  EXPECT_EQ(newest.LastActivityAtMs, 9000);
  ASSERT_TRUE(newest.Runtime);
  // The record written above sets no runtime epoch, so the one seen here was given to the session
  // when it was brought back.
  EXPECT_TRUE(newest.Runtime->RuntimeEpoch.starts_with("runtime_"));

  // The same request as before the list, now successful: the restored session is in the table the
  // query looks at.
  auto after =
      s.sessionCatalog(base::Background(), catalogParams(s, protocol::SessionID(recs[1].id)));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(IsCatalogRevision(after->Revision));
  // The session exists but the epoch is not its own, so the answer is a stale epoch and not a
  // missing session.
  auto stale = s.sessionCatalog(
      base::Background(),
      catalogParams(s, protocol::SessionID(recs[1].id), "runtime_000000000000000000000000"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(codeOf(stale.error()), "STALE_RUNTIME_EPOCH");
}

// The file holds JSON that breaks off in the middle. The list has to fail as a whole instead of
// answering with no sessions, which a client would take for the truth.
TEST(CatalogSessions, UnreadableRegistryFailsTheList) {
  TestServer ts;
  fs::create_directories(fs::path(ts.registryPath).parent_path());
  std::ofstream(ts.registryPath) << "{\"version\": 1,";
  auto list = ts.server->list(base::Background(), listParams(*ts.server));
  ASSERT_FALSE(list);
  EXPECT_EQ(codeOf(list.error()), "SESSION_PERSIST_FAILED");
  // The file must be left byte for byte as it was: writing an empty registry over it would lose
  // the sessions it still describes.
  std::ifstream in(ts.registryPath);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"version\": 1,");
}

// A summary's preview is the newest user message that is not blank, whole and untrimmed; the
// turn count and the running flag are the controller's; prompts and jobs are not reported.
TEST(CatalogSessions, SummaryPreviewTurnsAndRunning) {
  using M = provider::Message;
  struct row {
    const char* name;
    std::vector<M> history;
    std::string preview;
  };
  // Blank means white space of any kind or no text. The last row also shows that assistant and
  // tool messages are stepped over and that the blank newest message gives way to the one before
  // it.
  const std::vector<row> rows = {
      {"empty history", {}, ""},
      {"only blank user messages",
       {M{.Role = "user", .Content = " \n\t"}, M{.Role = "assistant", .Content = "answer"},
        M{.Role = "user", .Content = ""}},
       ""},
      {"newest user message",
       {M{.Role = "user", .Content = "a"}, M{.Role = "user", .Content = "b"}},
       "b"},
      {"blank newest, kept untrimmed",
       {M{.Role = "user", .Content = "  fix the build\n"}, M{.Role = "assistant", .Content = "ok"},
        M{.Role = "tool", .Content = "result"}, M{.Role = "user", .Content = "   "}},
       "  fix the build\n"},
  };
  TestServer ts;
  Server& s = *ts.server;
  // An error value is true when it holds a failure, so this asserts that the restore worked. It
  // runs before the test adds any session of its own.
  ASSERT_FALSE(s.ensureSessionsRestored(base::Background()));
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    sessionPtr sp = ts.AddSession();
    auto fake = TestServer::Fake(sp);
    fake->SetHistory(r.history);
    // The turn count is tied to the length of the history, 0, 3, 2 and 4 in the rows, and the
    // running flag to its being odd, so just the second row runs.
    fake->SetTurn(static_cast<int64_t>(r.history.size()));
    // The pending prompt and the three jobs are set on purpose, to show below that the summary
    // leaves them out.
    fake->SetRuntimeStatus(
        {.Running = r.history.size() % 2 == 1, .PendingPrompt = true, .BackgroundJobs = 3});
    // summaryLocked expects mu to be held. The lock ends with each turn of the loop, which it
    // must, as list takes mu itself afterwards.
    std::lock_guard l(s.mu);
    const protocol::SessionSummary sum = s.summaryLocked(*sp);
    EXPECT_EQ(sum.Preview, r.preview);
    EXPECT_EQ(sum.Turns, static_cast<int64_t>(r.history.size()));
    EXPECT_EQ(sum.Title, "New session");
    EXPECT_FALSE(sum.BranchSource);
    EXPECT_FALSE(sum.RecoveryInterrupted);
    ASSERT_TRUE(sum.Runtime);
    EXPECT_EQ(sum.Runtime->RuntimeEpoch, sp->runtimeEpoch);
    EXPECT_EQ(sum.Runtime->Running, r.history.size() % 2 == 1);
    EXPECT_FALSE(sum.Runtime->PendingPrompt);
    EXPECT_EQ(sum.Runtime->ActiveJobs, 0);
  }
  auto list = s.list(base::Background(), listParams(s));
  ASSERT_TRUE(list) << list.error().Message();
  // The loop added one session per row to the same server, and a session with an empty preview is
  // listed like the others.
  EXPECT_EQ(list->Items.size(), rows.size());
}

// A session's catalogue is its controller's; a controller without the abilities has empty
// lists.
TEST(CatalogSessions, SessionCatalogueOfTheController) {
  TestServer ts;
  Server& s = *ts.server;
  // The fake has its commands and MCP servers scripted; the bare controller next to it offers no
  // such abilities and must still give a valid answer.
  auto fake = std::make_shared<FakeController>();
  fake->ScriptAbilities([](FakeController::Abilities& a) {
    a.commands = {{.Name = "deploy", .Description = "Ship it"}};
    a.configuredMCP = {"search"};
  });
  sessionPtr full = ts.AddSession(fake);
  sessionPtr bare = ts.AddSession(std::make_shared<BareController>());

  // This call names the session's exact runtime epoch and the one for the bare session leaves it
  // empty; both are accepted.
  auto cat = s.sessionCatalog(base::Background(), catalogParams(s, full->id, full->runtimeEpoch));
  ASSERT_TRUE(cat) << cat.error().Message();
  ASSERT_EQ(cat->Commands.size(), 1u);
  EXPECT_EQ(cat->Commands[0].Name, "deploy");
  ASSERT_EQ(cat->MCPServers.size(), 1u);
  EXPECT_EQ(cat->MCPServers[0].Name, "search");
  // The script names the server as configured and nothing more, so it is listed but not available.
  EXPECT_FALSE(cat->MCPServers[0].Available);

  auto empty = s.sessionCatalog(base::Background(), catalogParams(s, bare->id));
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Commands.empty());
  EXPECT_TRUE(empty->MCPServers.empty());
  EXPECT_TRUE(empty->Skills.empty());
  EXPECT_TRUE(empty->Plugins.empty());
  EXPECT_NE(empty->Revision, cat->Revision);
}

}  // namespace catalog_test
}  // namespace kestovan::remote::workbench::runtime::testing
