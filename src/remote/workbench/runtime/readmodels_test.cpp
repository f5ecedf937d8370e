/*
 * Checks what a client gets from the session read models: the subscription snapshot, transcript
 * chunks, history pages, context figures, balance and jobs. A test scripts a controller double,
 * reads through the server, and compares the answer with the scripted values. Some tests go over a
 * socket with RemoteClient, which shows the JSON form and the request path; the others call the
 * Server methods directly. Direct calls to snapshotLocked and direct access to the content table
 * hold the server's mu, while sessionContent and the query methods take mu themselves and are
 * called after it is released.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/json.h"
#include "billing/balance.h"
#include "event/event.h"
#include "jobs/jobs.h"
#include "provider/types.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_files.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"
#include "remote/workbench/runtime/server_testing.h"
#include "remote/workbench/runtime/workbench.h"

namespace kestovan::remote::workbench::runtime {
namespace {

using testing::BareController;
using testing::codeOf;
using testing::FakeController;
using testing::LiveServer;
using testing::RemoteClient;
using testing::TestServer;

// Writes bytes as the session's transcript file.
void writeTranscript(const sessionPtr& s, const std::string& bytes) {
  // Truncating lets one session's transcript be rewritten several times: a shorter text must not
  // keep the tail of a longer one. The stream closes on return, so the bytes are in the file
  // before a snapshot reads it.
  std::ofstream out(s->ctrl->SessionPath(), std::ios::binary | std::ios::trunc);
  out << bytes;
}

// JSON lines with quotes to escape, of exactly n bytes.
std::string transcriptOf(size_t n) {
  std::string s;
  // Whole lines are added until at least n bytes are there, then the surplus is cut, so the last
  // line may end in the middle of its JSON. That does no harm here, as the transcript is stored as
  // plain bytes. For n = 0 the loop does not run and the result is empty.
  for (int i = 0; s.size() < n; ++i) {
    s += R"({"role":"user","content":"step )" + std::to_string(i) + "\"}\n";
  }
  s.resize(n);
  return s;
}

// The part that the read requests share, filled with the live epochs so that the server accepts
// it. Tests of refusals overwrite one epoch afterwards.
protocol::RuntimeQuery queryOf(TestServer& ts, const sessionPtr& s) {
  return {.ExpectedHostEpoch = protocol::HostEpoch(ts.server->hostEpoch),
          .Target = ts.Target(s),
          .ExpectedRuntimeEpoch = s->runtimeEpoch};
}

provider::Message userMessage(std::string text) {
  provider::Message m;
  m.Role = "user";
  m.Content = std::move(text);
  return m;
}

provider::Message assistantMessage(std::string text) {
  provider::Message m;
  m.Role = "assistant";
  m.Content = std::move(text);
  return m;
}

// Equal as JSON values, whatever the order of the members (the externalized form sorts them).
bool sameJson(const base::Json& a, const base::Json& b) {
  // Going through text puts both sides into nlohmann::json, which keeps object keys sorted, so the
  // order of members drops out. The order of array elements still counts.
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// A server behind a socket with the real workbench operations installed, so that calls by method
// name reach the read models. The caller keeps the returned pointer for as long as its clients are
// in use.
std::shared_ptr<LiveServer> readModelsLive() {
  auto live = std::make_shared<LiveServer>(std::function<void(Options&)>{},
                                           [](Server& s) { s.operations = WorkbenchOperations(); });
  live->Start();
  return live;
}

// The parameters of "session/subscribe" for a page of up to ten turns. The key
// "replaceSubscriptionId" is sent only when replace is not empty, so a first subscription leaves
// it out altogether.
base::Json subscribeJson(const Server& srv, const protocol::RuntimeTarget& t,
                         const std::string& replace = "") {
  base::Json p = {{"expectedHostEpoch", srv.hostEpoch},
                  {"target", {{"workspaceId", t.WorkspaceID}, {"sessionId", t.SessionID}}},
                  {"pageTurns", 10}};
  if (!replace.empty()) p["replaceSubscriptionId"] = replace;
  return p;
}

// Every key of the snapshot as a client receives it, from a controller with every ability.
TEST(ReadModelSnapshot, EveryKeyOverTheWire) {
  auto live = readModelsLive();
  auto s = live->ts.AddSession();
  auto fake = TestServer::Fake(s);
  // Three messages but two turns: a turn starts at a user message, so the unanswered "second"
  // counts as a turn of its own. The history checks below expect exactly this.
  fake->SetHistory({userMessage("first"), assistantMessage("one"), userMessage("second")});
  fake->ScriptAbilities([&](FakeController::Abilities& a) {
    // The blanks around the goal are there to be trimmed: the snapshot must show "ship it".
    a.goal = "  ship it  ";
    a.goalStatus = "running";
    a.todos = {{.Content = "write", .Status = "in_progress", .ActiveForm = "Writing", .Level = 1},
               {.Content = "odd", .Status = "cancelled"},
               {.Content = "test", .Status = "pending", .Level = -2}};
    // One path lies inside the workspace and one outside. Only the first may appear in the
    // checkpoint, with the workspace prefix removed.
    a.checkpoints = {{.Turn = 1,
                      .Time = "2024-05-01T10:00:00Z",
                      .Prompt = "first",
                      .Paths = {live->ts.workspace + "/src/a.cpp", "/elsewhere/b.cpp"}}};
    a.contextSnapshot = {1200, 64000};
    // Prompt, completion, reasoning, cache hit and cache miss counts all differ, so a figure
    // copied into the wrong field shows up in the checks below.
    a.lastUsage = std::make_shared<provider::Usage>(provider::Usage{.PromptTokens = 900,
                                                                    .CompletionTokens = 300,
                                                                    .TotalTokens = 1200,
                                                                    .CacheHitTokens = 700,
                                                                    .CacheMissTokens = 200,
                                                                    .ReasoningTokens = 50});
    a.sessionCache = {7000, 2000};
    a.jobs = {
        {.ID = "job_1", .Kind = "bash", .Label = "", .Status = "running", .StartedAt = 5},
        {.ID = "job_2", .Kind = "task", .Label = "review", .Status = "running", .StartedAt = 6}};
  });
  {
    // The record is written directly, under mu like every access to it from a snapshot. No turn is
    // started in the controller, which is why the snapshot below shows a current turn and yet
    // "running" false.
    std::lock_guard l(live->server().mu);
    s->currentTurn = "turn_000000000000000000bb";
    s->lastOutcome = "failed";
    s->lastError = "provider: overloaded";
  }
  // Both events must end up in the live events, in the order they are emitted. The approval
  // request must also become the pending prompt.
  event::Event text{.Kind = event::Kind::Text};
  text.Text = "working";
  fake->EmitEvent(text);
  event::Event approval{.Kind = event::Kind::ApprovalRequest};
  approval.Approval = {.ID = "approval-1", .Tool = "bash", .Subject = "make"};
  fake->EmitEvent(approval);
  writeTranscript(s, "{\"role\":\"user\"}\n");

  RemoteClient c(live->socketPath);
  ASSERT_TRUE(c.Initialize(live->server()));
  auto sub = c.Call("session/subscribe", subscribeJson(live->server(), live->ts.Target(s)));
  ASSERT_TRUE(sub) << sub.error().Message();
  // A reference into the answer held by sub, like the ones taken from it below, so sub has to stay
  // alive and unchanged until the end of the test.
  const base::Json& snap = (*sub)["snapshot"];

  // The keys are compared as one complete list, so a key added to the wire form or lost from it
  // fails here, even if no check below looks at its value.
  std::vector<std::string> keys;
  for (const auto& [k, v] : snap.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"boundarySeq", "checkpoints", "context", "externalized",
                                            "history", "hostEpoch", "jobs", "meta", "mirror",
                                            "pendingPrompt", "runtime", "runtimeEpoch",
                                            "snapshotId", "target", "todos"}))
      << "the externalized form is written with sorted keys";
  const std::string id = snap["snapshotId"];
  // The prefix has 9 characters and randomHex(10) adds 20 hex digits, which makes 29.
  EXPECT_TRUE(id.starts_with("snapshot_") && id.size() == 29) << id;
  EXPECT_EQ(snap["hostEpoch"], live->server().hostEpoch);
  EXPECT_EQ(snap["target"]["workspaceId"], live->server().workspaceID);
  EXPECT_EQ(snap["target"]["sessionId"], s->id);
  EXPECT_EQ(snap["runtimeEpoch"], s->runtimeEpoch);
  EXPECT_EQ(snap["boundarySeq"], 0);

  const base::Json& meta = snap["meta"];
  EXPECT_EQ(meta["topicId"], s->topicID);
  EXPECT_EQ(meta["title"], "New session");
  EXPECT_TRUE(sameJson(meta["resolvedProfile"], {{"model", s->model},
                                                 {"effort", "default"},
                                                 {"collaborationMode", "normal"},
                                                 {"tokenMode", "full"},
                                                 {"toolApprovalMode", "ask"}}))
      << meta["resolvedProfile"];
  EXPECT_EQ(meta["goal"], "ship it");
  EXPECT_EQ(meta["goalStatus"], "running");
  // The capabilities in the snapshot must be the same as those the host reports when asked
  // directly, so a client may rely on either.
  auto caps = c.Call("host/capabilities", {{"expectedHostEpoch", live->server().hostEpoch}});
  ASSERT_TRUE(caps);
  EXPECT_TRUE(sameJson(meta["capabilities"], (*caps)["capabilities"]));

  const base::Json& rt = snap["runtime"];
  // "running" is derived from the controller's Running() and from the current operation, not from
  // the current turn, so the turn ID set above does not change it.
  EXPECT_EQ(rt["running"], false);
  EXPECT_TRUE(sameJson(rt["currentTurn"],
                       {{"turnId", "turn_000000000000000000bb"}, {"cancelRequested", false}}))
      << rt["currentTurn"];
  // Optional fields without a value are left out of the runtime state instead of being sent as
  // null.
  EXPECT_FALSE(rt.contains("currentOperation"));
  EXPECT_FALSE(rt.contains("interruption"));
  EXPECT_EQ(rt["cancelRequested"], false);
  EXPECT_EQ(rt["lastOutcome"], "failed");
  EXPECT_EQ(rt["lastError"], "provider: overloaded");
  ASSERT_EQ(rt["liveEvents"].size(), 2u);
  EXPECT_EQ(rt["liveEvents"][0]["text"], "working");
  EXPECT_EQ(rt["liveEvents"][1]["kind"], "approval_request");

  // The first history page carries the ID of the snapshot it came with. With room for ten turns,
  // both turns and all three messages fit into it.
  EXPECT_EQ(snap["history"]["snapshotId"], id);
  EXPECT_EQ(snap["history"]["totalTurns"], 2);
  EXPECT_EQ(snap["history"]["messages"].size(), 3u);
  EXPECT_EQ(snap["pendingPrompt"]["kind"], "approval");
  // The approval was emitted without a reason; the key is still expected, holding null.
  EXPECT_EQ(snap["pendingPrompt"]["approval"]["reason"], nullptr);

  ASSERT_EQ(snap["todos"].size(), 2u);
  EXPECT_EQ(snap["todos"][0]["content"], "write");
  EXPECT_EQ(snap["todos"][1]["content"], "test");
  EXPECT_FALSE(snap["todos"][1].contains("level")) << "a negative level is 0, left out";

  const base::Json& ctx = snap["context"];
  EXPECT_EQ(ctx["usedTokens"], 1200);
  EXPECT_EQ(ctx["windowTokens"], 64000);
  EXPECT_EQ(ctx["promptTokens"], 900);
  EXPECT_EQ(ctx["completionTokens"], 300);
  EXPECT_EQ(ctx["totalTokens"], 1200);
  EXPECT_EQ(ctx["reasoningTokens"], 50);
  EXPECT_EQ(ctx["cacheHitTokens"], 700);
  EXPECT_EQ(ctx["cacheMissTokens"], 200);
  EXPECT_EQ(ctx["sessionCacheHitTokens"], 7000);
  EXPECT_EQ(ctx["sessionCacheMissTokens"], 2000);
  // sessionContextView never sets the fields from here on, so they show their defaults: the counts
  // are written as 0, the cost and currency are left out, and the lists are written as empty
  // arrays.
  EXPECT_EQ(ctx["sessionCompletionTokens"], 0);
  EXPECT_EQ(ctx["requestCount"], 0);
  EXPECT_EQ(ctx["elapsedMs"], 0);
  EXPECT_FALSE(ctx.contains("sessionCost"));
  EXPECT_FALSE(ctx.contains("sessionCurrency"));
  EXPECT_EQ(ctx["sources"], base::Json::array());
  EXPECT_EQ(ctx["readFiles"], base::Json::array());

  ASSERT_EQ(snap["jobs"].size(), 2u);
  EXPECT_TRUE(sameJson(snap["jobs"][0], {{"id", "job_1"},
                                         {"kind", "bash"},
                                         {"label", "job_1"},
                                         {"status", "running"},
                                         {"startedAt", 5}}))
      << "a job without a label shows its ID: " << snap["jobs"][0];
  EXPECT_EQ(snap["jobs"][1]["label"], "review");
  ASSERT_EQ(snap["checkpoints"].size(), 1u);
  EXPECT_EQ(snap["checkpoints"][0]["files"], (base::Json{"src/a.cpp"}));

  // The key stays in the mirror with null as its value. The entry in "externalized" points at this
  // very place with its JSON pointer and names the object that holds the bytes.
  EXPECT_EQ(snap["mirror"], (base::Json{{"session.jsonl", nullptr}}));
  ASSERT_EQ(snap["externalized"].size(), 1u);
  const base::Json& ext = snap["externalized"][0];
  EXPECT_EQ(ext["jsonPointer"], "/mirror/session.jsonl");
  EXPECT_EQ(ext["totalBytes"], 16);
  EXPECT_EQ(ext["sha256"], base::Sha256Hex("{\"role\":\"user\"}\n"));
  EXPECT_EQ(ext["truncated"], false);
  const std::string ref = ext["contentRef"];
  // The prefix has 8 characters and randomHex(12) adds 24 hex digits, which makes 32.
  EXPECT_TRUE(ref.starts_with("content_") && ref.size() == 32) << ref;
  // The request names only the reference and an offset, no session and no epoch: sessionContent
  // looks the object up in the server-wide table.
  auto chunk = c.Call("session/content", {{"contentRef", ref}, {"offset", 0}});
  ASSERT_TRUE(chunk) << chunk.error().Message();
  EXPECT_EQ((*chunk)["dataBase64"], base::Base64Encode("{\"role\":\"user\"}\n"));
  EXPECT_EQ((*chunk)["encoding"], "utf-8");
}

// A session during a shell operation runs without a turn; a controller without abilities
// shows no goal, no lists, zero figures and, without a transcript, no mirror.
TEST(ReadModelSnapshot, ShellOperationOnABareController) {
  TestServer ts;
  auto s = ts.AddSession(std::make_shared<BareController>());
  protocol::SessionSnapshot snap;
  {
    std::lock_guard l(ts.server->mu);
    // Setting the operation is enough for "running": snapshotLocked reports a session as running
    // when the controller runs or when an operation is recorded. The turn ID stays empty, so no
    // current turn is shown.
    s->currentOp =
        protocol::OperationState{.OperationID = "operation_00000000000000000001", .Kind = "shell"};
    snap = ts.server->snapshotLocked(*s, 20);
  }
  // validateDecoded returns an error value that is true when something is wrong, so false means
  // the record keeps the protocol's rules even with nearly everything empty.
  EXPECT_FALSE(protocol::validateDecoded(snap)) << protocol::validateDecoded(snap).Message();
  EXPECT_TRUE(snap.Runtime.Running);
  EXPECT_FALSE(snap.Runtime.CurrentTurn);
  ASSERT_TRUE(snap.Runtime.CurrentOperation);
  EXPECT_EQ(snap.Runtime.CurrentOperation->Kind, "shell");
  EXPECT_FALSE(snap.Meta.Goal);
  EXPECT_TRUE(snap.Meta.GoalStatus.empty());
  EXPECT_TRUE(snap.Todos.empty());
  EXPECT_TRUE(snap.Jobs.empty());
  EXPECT_TRUE(snap.Checkpoints.empty());
  // Comparing with a default view covers all figures at once: without the reporting abilities
  // sessionContextView fills in nothing.
  EXPECT_EQ(snap.Context, protocol::ContextView{});
  EXPECT_FALSE(snap.Mirror.SessionJSONL);
  EXPECT_TRUE(snap.Externalized.empty());
  EXPECT_FALSE(snap.PendingPrompt);
}

// What fetchAll collected: the chunks joined in order, and for each chunk its offset and decoded
// size at the same index of the two vectors.
struct fetched {
  std::string bytes;
  std::vector<int64_t> offsets;
  std::vector<size_t> sizes;
};

// Every chunk of ref from offset 0 on, following "nextOffset"; each must repeat the object's
// size and hash.
fetched fetchAll(RemoteClient& c, const std::string& ref, int64_t total, const std::string& sha) {
  fetched out;
  int64_t offset = 0;
  for (;;) {
    auto chunk = c.Call("session/content", {{"contentRef", ref}, {"offset", offset}});
    // Without an answer there is no next offset to follow, so the chunks so far are returned and
    // the caller's comparisons fail as well.
    if (!chunk) {
      ADD_FAILURE() << "offset " << offset << ": " << chunk.error().Message();
      return out;
    }
    EXPECT_EQ((*chunk)["contentRef"], ref);
    EXPECT_EQ((*chunk)["offset"], offset);
    EXPECT_EQ((*chunk)["totalBytes"], total);
    EXPECT_EQ((*chunk)["sha256"], sha);
    auto data = base::Base64Decode((*chunk)["dataBase64"].get<std::string>());
    EXPECT_TRUE(data);
    out.offsets.push_back(offset);
    out.sizes.push_back(data ? data->size() : 0);
    if (data) out.bytes += *data;
    // The server sends "nextOffset" only while bytes remain after the chunk, so its absence marks
    // the last one. A transcript whose size is an exact multiple of the chunk size therefore ends
    // without an extra empty chunk.
    if (!chunk->contains("nextOffset")) return out;
    offset = (*chunk)["nextOffset"];
  }
}

// Transcripts around the content limit travel as chunks of at most 256 KiB; one byte above it,
// or an empty one, has no mirror. The 8 MiB snapshot fits its frame because the transcript is
// sent as null.
TEST(ReadModelContent, TranscriptsAroundTheLimit) {
  auto live = readModelsLive();
  auto s = live->ts.AddSession();
  RemoteClient c(live->socketPath);
  ASSERT_TRUE(c.Initialize(live->server()));
  // 600000 bytes need two full chunks and a rest. 8388608 bytes are exactly 8 MiB, the largest
  // transcript kept, and one byte more is refused by the size check in readBoundedFile. An empty
  // file is refused there too, so it gives no object at all.
  const struct {
    size_t bytes;
    bool mirrored;
    std::vector<int64_t> offsets;  // empty: not checked
  } cases[] = {
      {600000, true, {0, 262144, 524288}},
      {8388608, true, {}},
      {8388609, false, {}},
      {0, false, {}},
  };
  // The subscription of the previous round, which the next one replaces. It is empty in the first
  // round, so subscribeJson then leaves the key out.
  std::string last;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.bytes);
    const std::string bytes = transcriptOf(tc.bytes);
    writeTranscript(s, bytes);
    auto sub = c.Call("session/subscribe", subscribeJson(live->server(), live->ts.Target(s), last));
    ASSERT_TRUE(sub) << sub.error().Message();
    last = (*sub)["subscriptionId"];
    const base::Json& snap = (*sub)["snapshot"];
    // This is null in every case, so it does not tell whether there is a transcript; only
    // "externalized" does.
    EXPECT_EQ(snap["mirror"]["session.jsonl"], nullptr);
    if (!tc.mirrored) {
      EXPECT_EQ(snap["externalized"], base::Json::array());
      continue;
    }
    ASSERT_EQ(snap["externalized"].size(), 1u);
    const base::Json& ext = snap["externalized"][0];
    const std::string sha = base::Sha256Hex(bytes);
    EXPECT_EQ(ext["sha256"], sha);
    EXPECT_EQ(ext["totalBytes"], tc.bytes);
    fetched got = fetchAll(c, ext["contentRef"], static_cast<int64_t>(tc.bytes), sha);
    // Compared inside EXPECT_TRUE, so a mismatch reports the message and not two texts of up to 8
    // MiB.
    EXPECT_TRUE(got.bytes == bytes) << "the chunks put together are the transcript";
    // The size divided by the chunk size, rounded up: 600000 bytes give 862143 / 262144 = 3
    // chunks, and 8388608 bytes give exactly 32.
    EXPECT_EQ(got.offsets.size(), (tc.bytes + 262143) / 262144);
    // Every chunk but the last must be full. Writing i + 1 < size() keeps the unsigned arithmetic
    // from wrapping when nothing was fetched.
    for (size_t i = 0; i + 1 < got.sizes.size(); ++i) EXPECT_EQ(got.sizes[i], 262144u);
    if (!tc.offsets.empty()) {
      EXPECT_EQ(got.offsets, tc.offsets);
      // The rest after two full chunks: 600000 - 2 * 262144 = 75712.
      EXPECT_EQ(got.sizes.back(), 75712u);
    }
  }
}

// An offset equal to the size is a valid request for nothing; only an offset past it is refused.
// With the 5 bytes of "hello", offset 5 gives an empty last chunk, offset 2 gives "llo", and
// offset 6 fails.
TEST(ReadModelContent, OffsetsAtAndBeyondTheEnd) {
  TestServer ts;
  auto s = ts.AddSession();
  writeTranscript(s, "hello");
  protocol::ContentRef ref;
  {
    // The lock is confined to this block because sessionContent, called below, takes mu itself.
    // The reference is copied out, so it outlives the snapshot.
    std::lock_guard l(ts.server->mu);
    auto snap = ts.server->snapshotLocked(*s, 10);
    ASSERT_EQ(snap.Externalized.size(), 1u);
    ref = snap.Externalized[0].ContentRef;
    EXPECT_FALSE(snap.Mirror.SessionJSONL) << "the transcript is read through its reference";
  }
  auto at_end = ts.server->sessionContent({.ContentRef = ref, .Offset = 5});
  ASSERT_TRUE(at_end) << at_end.error().Message();
  EXPECT_EQ(at_end->DataBase64, "");
  EXPECT_FALSE(at_end->NextOffset);
  EXPECT_EQ(at_end->TotalBytes, 5);
  auto mid = ts.server->sessionContent({.ContentRef = ref, .Offset = 2});
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->DataBase64, base::Base64Encode("llo"));
  EXPECT_FALSE(protocol::validateDecoded(*mid)) << protocol::validateDecoded(*mid).Message();

  // All three get the same error code, so a client cannot tell a bad offset from a reference that
  // is gone.
  const struct {
    const char* name;
    std::string ref;
    int64_t offset;
  } expired[] = {
      {"one byte beyond", ref, 6},
      {"negative", ref, -1},
      {"unknown reference", "content_000000000000000000000000", 0},
  };
  for (const auto& c : expired) {
    SCOPED_TRACE(c.name);
    auto r =
        ts.server->sessionContent({.ContentRef = protocol::ContentRef(c.ref), .Offset = c.offset});
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), "CONTENT_REF_EXPIRED");
  }
  std::lock_guard l(ts.server->mu);
  EXPECT_EQ(ts.server->contents.size(), 1u) << "reading changes nothing";
}

// Every snapshot stores a new object; the 65th evicts the first, also when all were made at the
// same moment.
TEST(ReadModelContent, The65thSnapshotEvictsTheFirst) {
  TestServer ts;
  auto s = ts.AddSession();
  writeTranscript(s, "x\n");
  std::vector<protocol::ContentRef> refs;
  // 65 snapshots are one more than the table holds. The guard belongs to the loop body, so mu is
  // released after each round.
  for (int i = 0; i < 65; ++i) {
    std::lock_guard l(ts.server->mu);
    auto snap = ts.server->snapshotLocked(*s, 10);
    ASSERT_EQ(snap.Externalized.size(), 1u);
    refs.push_back(snap.Externalized[0].ContentRef);
  }
  {
    std::lock_guard l(ts.server->mu);
    EXPECT_EQ(ts.server->contents.size(), kMaxContentObjects);
  }
  auto first = ts.server->sessionContent({.ContentRef = refs[0], .Offset = 0});
  ASSERT_FALSE(first);
  EXPECT_EQ(codeOf(first.error()), "CONTENT_REF_EXPIRED");
  // The second and the newest object are still there: exactly one was evicted, and storing never
  // evicts the object it has just added.
  EXPECT_TRUE(ts.server->sessionContent({.ContentRef = refs[1], .Offset = 0}));
  EXPECT_TRUE(ts.server->sessionContent({.ContentRef = refs[64], .Offset = 0}));

  // The oldest by creation time goes first, whatever the order of storing: an object dated
  // earlier (a system clock set back meanwhile) goes before refs[1].
  {
    std::lock_guard l(ts.server->mu);
    // The table is full with refs[1] to refs[64], so the next snapshot must evict one. Dated an
    // hour back, refs[10] is now the oldest, although nine remaining objects were stored before
    // it.
    ts.server->contents.at(refs[10]).createdAt -= std::chrono::hours(1);
    (void)ts.server->snapshotLocked(*s, 10);
  }
  EXPECT_FALSE(ts.server->sessionContent({.ContentRef = refs[10], .Offset = 0}));
  EXPECT_TRUE(ts.server->sessionContent({.ContentRef = refs[1], .Offset = 0}));
}

// Five turns, pages of two: cursors name end turns; anything but "turn:<digits>" is stale.
TEST(ReadModelHistory, CursorsPagesAndStaleCursors) {
  TestServer ts;
  auto s = ts.AddSession();
  std::vector<provider::Message> msgs;
  for (int t = 1; t <= 5; ++t) {
    msgs.push_back(userMessage("u" + std::to_string(t)));
    msgs.push_back(assistantMessage("a" + std::to_string(t)));
  }
  TestServer::Fake(s)->SetHistory(msgs);
  // Turns are counted from 0 and the end is exclusive, so 3 to 5 means the messages of u4 and u5.
  // The cursor names the end of the page: "turn:3" with two turns per page gives 1 to 3, and the
  // next cursor is "turn:1". No cursor, 0 or an end beyond the last turn all give the newest page.
  // A page that starts at 0 has nothing older and an empty next cursor.
  const struct {
    std::string cursor;
    int64_t start, end;
    std::string next;
  } pages[] = {
      {"", 3, 5, "turn:3"},       {"turn:3", 1, 3, "turn:1"}, {"turn:0", 3, 5, "turn:3"},
      {"turn:9", 3, 5, "turn:3"}, {"turn:2", 0, 2, ""},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.cursor);
    protocol::SessionHistoryParams p;
    // Assigns only the base part of the parameters, the epochs and the target; the fields of the
    // request itself are set separately.
    static_cast<protocol::RuntimeQuery&>(p) = queryOf(ts, s);
    p.SnapshotID = "snapshot_0000000000000000000a";
    p.Cursor = protocol::Cursor(c.cursor);
    p.PageTurns = 2;
    auto page = ts.server->history(p);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_FALSE(protocol::validateDecoded(*page)) << protocol::validateDecoded(*page).Message();
    EXPECT_EQ(page->SnapshotID, "snapshot_0000000000000000000a") << "carried back unchecked";
    EXPECT_EQ(page->StartTurn, c.start);
    EXPECT_EQ(page->EndTurn, c.end);
    EXPECT_EQ(page->ActualTurns, c.end - c.start);
    EXPECT_EQ(page->TotalTurns, 5);
    EXPECT_EQ(page->HasOlder, c.start > 0);
    EXPECT_EQ(page->NextCursor, c.next);
    // Each turn was built from one user and one assistant message, hence twice the number of
    // turns. The first message is that of turn start + 1, because the texts are numbered from 1.
    ASSERT_EQ(page->Messages.size(), static_cast<size_t>(2 * (c.end - c.start)));
    EXPECT_EQ(page->Messages.front().Content, "u" + std::to_string(c.start + 1));
  }
  // Each of these breaks the form in its own way: letters, a sign, no digits, a blank, another
  // prefix, no prefix.
  for (const char* bad : {"turn:abc", "turn:-1", "turn:", "turn: 3", "page:3", "3"}) {
    SCOPED_TRACE(bad);
    protocol::SessionHistoryParams p;
    static_cast<protocol::RuntimeQuery&>(p) = queryOf(ts, s);
    p.SnapshotID = "snapshot_0000000000000000000a";
    p.Cursor = protocol::Cursor(bad);
    p.PageTurns = 2;
    auto page = ts.server->history(p);
    ASSERT_FALSE(page);
    EXPECT_EQ(codeOf(page.error()), "STALE_CURSOR");
    // The code alone is not enough: the error must also name the session it concerns, so its
    // details are checked too.
    const auto* re = base::As<protocol::RemoteError>(page.error());
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Data.Target, std::optional<protocol::RuntimeTarget>(ts.Target(s)));
  }
}

// A stale host or runtime epoch is refused by every read model before the controller is asked,
// and a refused cancel kills nothing.
TEST(ReadModelQueries, StaleEpochsAreRefusedFirst) {
  TestServer ts;
  auto s = ts.AddSession();
  auto fake = TestServer::Fake(s);
  fake->ScriptAbilities(
      [](FakeController::Abilities& a) { a.cancelJob = [](std::string_view) { return true; }; });
  Server& srv = *ts.server;
  // Wraps each read model in the same signature, returning an empty error on success, so that one
  // loop can put all of them through the same three requests. A new operation that checks epochs
  // can be added as another entry.
  const std::function<base::Error(const protocol::RuntimeQuery&)> calls[] = {
      [&](const protocol::RuntimeQuery& q) {
        protocol::SessionHistoryParams p;
        static_cast<protocol::RuntimeQuery&>(p) = q;
        p.SnapshotID = "snapshot_0000000000000000000a";
        p.PageTurns = 1;
        auto r = srv.history(p);
        return r ? base::Error() : r.error();
      },
      [&](const protocol::RuntimeQuery& q) {
        protocol::SessionContextParams p;
        static_cast<protocol::RuntimeQuery&>(p) = q;
        auto r = srv.sessionContext(p);
        return r ? base::Error() : r.error();
      },
      [&](const protocol::RuntimeQuery& q) {
        protocol::SessionBalanceParams p;
        static_cast<protocol::RuntimeQuery&>(p) = q;
        auto r = srv.sessionBalance(base::Background(), p);
        return r ? base::Error() : r.error();
      },
      [&](const protocol::RuntimeQuery& q) {
        protocol::JobListParams p;
        static_cast<protocol::RuntimeQuery&>(p) = q;
        auto r = srv.jobList(p);
        return r ? base::Error() : r.error();
      },
      [&](const protocol::RuntimeQuery& q) {
        // A cancel request carries more than a query, so the helper builds it for the session and
        // only the two epochs are taken from q.
        auto p = testing::mutation<protocol::JobCancelParams>(ts, s);
        p.ExpectedHostEpoch = q.ExpectedHostEpoch;
        p.ExpectedRuntimeEpoch = q.ExpectedRuntimeEpoch;
        p.JobID = "job_1";
        auto r = srv.jobCancel(p);
        return r ? base::Error() : r.error();
      },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    auto q = queryOf(ts, s);
    q.ExpectedRuntimeEpoch = "runtime_000000000000000000000000";
    EXPECT_EQ(codeOf(calls[i](q)), "STALE_RUNTIME_EPOCH");
    // The query is built anew, so that only the host epoch is wrong this time and the expected
    // code is unambiguous.
    q = queryOf(ts, s);
    q.ExpectedHostEpoch = "host_000000000000000000000000";
    EXPECT_EQ(codeOf(calls[i](q)), "STALE_HOST_EPOCH");
    EXPECT_FALSE(calls[i](queryOf(ts, s))) << "the same request with the live epochs";
  }
  // jobCancel was called three times, but the two stale requests returned before the controller
  // was reached. The same holds for the history call below.
  EXPECT_EQ(fake->Count("CancelJob"), 1) << "only the request with the live epochs cancelled";
  EXPECT_EQ(fake->Count("History"), 1);
}

TEST(ReadModelContext, FiguresComeFromTheAbilitiesThatExist) {
  TestServer ts;
  auto s = ts.AddSession();
  TestServer::Fake(s)->ScriptAbilities([](FakeController::Abilities& a) {
    a.contextSnapshot = {10, 100};
    a.sessionCache = {3, 4};  // no last usage yet: its figures stay 0
  });
  protocol::SessionContextParams p;
  static_cast<protocol::RuntimeQuery&>(p) = queryOf(ts, s);
  auto r = ts.server->sessionContext(p);
  ASSERT_TRUE(r);
  // Only the four scripted figures are set, and the whole view is compared, so the usage figures
  // are checked to be 0 as well.
  protocol::ContextView want;
  want.UsedTokens = 10;
  want.WindowTokens = 100;
  want.SessionCacheHitTokens = 3;
  want.SessionCacheMissTokens = 4;
  EXPECT_EQ(r->Context, want);

  auto bare = ts.AddSession(std::make_shared<BareController>());
  // The same parameters are pointed at the other session: the assignment replaces its target and
  // its runtime epoch together.
  static_cast<protocol::RuntimeQuery&>(p) = queryOf(ts, bare);
  auto zero = ts.server->sessionContext(p);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->Context, protocol::ContextView{});
}

// Available in the answer says that a balance was obtained, not that the account is usable. Having
// no ability or no source is a normal answer with false and an empty display; only a source that
// fails gives an error.
TEST(ReadModelBalance, AvailableMeansABalanceWasObtained) {
  using balanceFn =
      std::function<base::Result<std::optional<billing::Balance>>(const base::Context&)>;
  // The account is flagged unavailable on purpose, and it holds two currencies, so that the
  // requested one has to be picked: "USD" must show "$5.00". The lambdas below refer to this
  // object, so it is declared before them.
  const billing::Balance closed{.Available = false,
                                .Infos = {{.Currency = "CNY", .TotalBalance = "36.00"},
                                          {.Currency = "USD", .TotalBalance = "5.00"}}};
  // A non-empty code means that the call must fail with it; the available and display columns are
  // then not looked at.
  const struct {
    const char* name;
    bool bare;
    balanceFn fn;
    std::string currency;
    std::string code;
    bool available;
    std::string display;
  } cases[] = {
      {"no balance ability", true, {}, "", "", false, ""},
      {"no balance source", false, {}, "", "", false, ""},
      {"an account flagged unavailable", false,
       [&](const base::Context&) { return base::Result<std::optional<billing::Balance>>(closed); },
       "", "", true, billing::DisplayForCurrency(closed, "")},
      {"the requested currency", false,
       [&](const base::Context&) { return base::Result<std::optional<billing::Balance>>(closed); },
       "USD", "", true, "$5.00"},
      {"the source fails", false,
       [](const base::Context&) -> base::Result<std::optional<billing::Balance>> {
         return base::Fail(base::NewError("balance: status 500: oops"));
       },
       "", "QUERY_FAILED", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    auto s = c.bare ? ts.AddSession(std::make_shared<BareController>()) : ts.AddSession();
    // Only the scripted controller can be given a balance function. The bare one stands for a
    // controller without the ability, for which sessionBalance returns its default answer.
    if (!c.bare) {
      TestServer::Fake(s)->ScriptAbilities([&](FakeController::Abilities& a) { a.balance = c.fn; });
    }
    protocol::SessionBalanceParams p;
    static_cast<protocol::RuntimeQuery&>(p) = queryOf(ts, s);
    p.Currency = c.currency;
    auto r = ts.server->sessionBalance(base::Background(), p);
    // The source's own text is not passed on: sessionBalance answers with the general query error
    // and the target.
    if (!c.code.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(codeOf(r.error()), c.code);
      const auto* re = base::As<protocol::RemoteError>(r.error());
      ASSERT_NE(re, nullptr);
      EXPECT_EQ(re->Data.Target, std::optional<protocol::RuntimeTarget>(ts.Target(s)));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Available, c.available);
    EXPECT_EQ(r->Display, c.display);
  }
}

TEST(ReadModelJobs, EveryRunningJobInOnePage) {
  TestServer ts;
  auto s = ts.AddSession();
  TestServer::Fake(s)->ScriptAbilities([](FakeController::Abilities& a) {
    for (int i = 1; i <= 3; ++i) {
      a.jobs.push_back({.ID = "job_" + std::to_string(i),
                        .Kind = "bash",
                        .Label = "make " + std::to_string(i),
                        .Status = "running",
                        .StartedAt = 100 + i});
    }
  });
  protocol::JobListParams p;
  static_cast<protocol::RuntimeQuery&>(p) = queryOf(ts, s);
  // A limit of 1 and a made-up cursor would cut the list or fail if they were used; all three jobs
  // must come back anyway, with no further page.
  p.Limit = 1;
  p.Cursor = "cursor_ignored";
  auto r = ts.server->jobList(p);
  ASSERT_TRUE(r);
  EXPECT_FALSE(protocol::validateDecoded(*r)) << protocol::validateDecoded(*r).Message();
  ASSERT_EQ(r->Jobs.size(), 3u);
  EXPECT_EQ(r->Jobs[2].ID, "job_3");
  EXPECT_EQ(r->Jobs[2].StartedAt, 103);
  EXPECT_FALSE(r->HasMore);
  EXPECT_TRUE(r->NextCursor.empty());
}

// The controller's answer decides between two successful results: false means there was nothing to
// cancel and is not an error. A controller that cannot cancel at all gives an error, even for the
// job ID that succeeds on the other session.
TEST(ReadModelJobs, CancelDispositions) {
  TestServer ts;
  auto s = ts.AddSession();
  TestServer::Fake(s)->ScriptAbilities([](FakeController::Abilities& a) {
    a.cancelJob = [](std::string_view id) { return id == "job_running"; };
  });
  auto bare = ts.AddSession(std::make_shared<BareController>());
  const struct {
    const char* job;
    bool bare;
    std::string want;  // a disposition, or the error's code
  } cases[] = {
      {"job_running", false, "cancelled"},
      {"job_done", false, "not_running"},
      {"job_running", true, "CAPABILITY_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    auto p = testing::mutation<protocol::JobCancelParams>(ts, c.bare ? bare : s);
    p.JobID = c.job;
    auto r = ts.server->jobCancel(p);
    if (r) {
      EXPECT_EQ(r->Disposition, c.want);
    } else {
      EXPECT_EQ(codeOf(r.error()), c.want);
    }
  }
}

// A repeated "job/cancel" is answered from the mutation ledger: the job is not killed again.
TEST(ReadModelJobs, RepeatedCancelIsAnsweredFromTheLedger) {
  // The repetition has to go through the socket: jobCancel itself asks the controller each time
  // its epochs are accepted, so two direct calls would not show the ledger at work.
  auto live = readModelsLive();
  auto s = live->ts.AddSession();
  auto fake = TestServer::Fake(s);
  fake->ScriptAbilities(
      [](FakeController::Abilities& a) { a.cancelJob = [](std::string_view) { return true; }; });
  RemoteClient c(live->socketPath);
  ASSERT_TRUE(c.Initialize(live->server()));
  const auto t = live->ts.Target(s);
  // Both rounds send this same object, and with it the same request ID, which makes the second a
  // repetition and not a new request.
  base::Json p = {{"requestId", "request_cancel_1"},
                  {"expectedHostEpoch", live->server().hostEpoch},
                  {"target", {{"workspaceId", t.WorkspaceID}, {"sessionId", t.SessionID}}},
                  {"expectedRuntimeEpoch", s->runtimeEpoch},
                  {"jobId", "job_1"}};
  for (int i = 0; i < 2; ++i) {
    auto r = c.Call("job/cancel", p);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, (base::Json{{"disposition", "cancelled"}}));
  }
  // Both answers were the same, so only the controller's count tells that the second did not reach
  // it.
  EXPECT_EQ(fake->Count("CancelJob"), 1);
}

}  // namespace
}  // namespace kestovan::remote::workbench::runtime
