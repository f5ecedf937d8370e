// The session service driven as an editor drives it: Serve on real pipes, a factory that builds
// real controllers over the scripted model vendor on 127.0.0.1, session files in a temporary
// folder.
#include "acp/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acp/acp.h"
#include "acp/service_testing.h"
#include "acp/status.h"
#include "agent/agent.h"
#include "base/context.h"
#include "base/json.h"
#include "control/binding.h"
#include "control/controller.h"
#include "jobs/jobs.h"
#include "jobs/jobs_testing.h"
#include "provider/openai/openai.h"
#include "provider/types.h"
#include "sandbox/confine.h"
#include "session/lease.h"
#include "session/session.h"
#include "session/sidefiles.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"
#include "tool/registry.h"

namespace kestovan::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace svctest;  // NOLINT(google-build-using-namespace)
using ServiceTest = svcTest;

// The same factory with configuration states: a stored model "gone" no longer resolves.
class svcConfigFactory final : public Factory,
                               public SessionDirProvider,
                               public SessionConfigStateProvider {
 public:
  // The wrapped factory stays shared with the fixture, so a test that serves this one can still
  // read the folders and set the options of the inner one.
  explicit svcConfigFactory(std::shared_ptr<svcFactory> inner) : inner_(std::move(inner)) {}
  base::Result<std::shared_ptr<control::Controller>> NewSession(const base::Context& ctx,
                                                                SessionParams params) override {
    // The model is noted before params is moved into the inner factory; after the move the string
    // could already be emptied.
    models.push_back(params.Model);
    return inner_->NewSession(ctx, std::move(params));
  }
  std::string SessionDir() override { return inner_->SessionDir(); }
  base::Result<acp::SessionConfigState> SessionConfigState(
      const base::Context&, SessionConfigStateParams params) override {
    // A failure here stands for a model that can't be resolved. The service is expected to ask
    // again without the stored choices and not to build with "gone", which the reopen test checks
    // through models.
    if (params.Model == "gone") return base::Fail(base::NewError("unknown model \"gone\""));
    acp::SessionConfigState state;
    // Empty parameters mean "use the default", so a request without stored choices yields
    // "acme/m1" and "balanced". A non-empty value comes back as it was given, apart from "gone",
    // which failed above.
    state.Model = params.Model.empty() ? "acme/m1" : params.Model;
    state.RuntimeProfile = params.RuntimeProfile.empty() ? "balanced" : params.RuntimeProfile;
    // Just the model option is reported here. The service adds its own "tool_approval" option
    // after it, so a client sees two options with this factory and one with the plain one.
    state.ConfigOptions.push_back(SessionConfigOption{.ID = "model",
                                                      .Name = "Model",
                                                      .Category = "model",
                                                      .Type = "select",
                                                      .CurrentValue = state.Model});
    return state;
  }

  // No lock guards this list, so read it after the answer to the request that caused the build,
  // not while an open is still running.
  std::vector<std::string> models;  // the model of every build, in order

 private:
  std::shared_ptr<svcFactory> inner_;
};

TEST_F(ServiceTest, InitializeAnswersVersionOneAndAuthenticateTakesTheSetupMethod) {
  svcClient c(factory);
  // The client asks for version 2 and is answered with 1: the service states the version it speaks
  // and doesn't echo the one requested.
  Json r =
      c.call("initialize", {{"protocolVersion", 2}, {"clientCapabilities", {{"terminal", true}}}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  // The result is compared as compact text and not as a JSON value, so the order of the keys is
  // pinned too, and a member added to the capabilities makes this fail until the text is updated.
  EXPECT_EQ(
      base::CompactJson(r["result"]),
      R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,)"
      R"("sessionCapabilities":{"list":{},"resume":{},"close":{},"delete":{}},)"
      R"("promptCapabilities":{"image":false,"audio":false,"embeddedContext":true},)"
      R"("mcpCapabilities":{"http":true,"sse":false},"_meta":{"kestovan":{"sessionSteer":)"
      R"({"method":"_kestovan/session/steer"}},"_kestovan/session/status":{"schemaVersion":1},)"
      R"("_kestovan/session/status_update":{"schemaVersion":1}}},)"
      R"("agentInfo":{"name":"kestovan","version":"9.9.9"},"authMethods":[{"id":"kestovan-setup",)"
      R"("name":"Kestovan setup","description":"Configure Kestovan providers and credentials in )"
      R"(a terminal","type":"terminal","args":["setup"]}]})");
  // Undecodable params are answered all the same.
  EXPECT_TRUE(c.call("initialize", {{"clientCapabilities", "yes"}}).contains("result"));

  // The method id is matched without its surrounding blanks, while an id that doesn't match is
  // refused and named in the error.
  EXPECT_EQ(c.call("authenticate", {{"methodId", " kestovan-setup "}})["result"], Json::object());
  Json bad = c.call("authenticate", {{"methodId", "other"}});
  EXPECT_EQ(errorCode(bad), kInvalidParams);
  EXPECT_EQ(errorText(bad), "authenticate: unknown methodId other");
  // The session requests check the session first.
  Json later = c.call("session/set_mode", Json::object());
  EXPECT_EQ(errorCode(later), kInvalidParams);
  // The request carried no sessionId, so the message ends right after the blank where the id would
  // stand.
  EXPECT_EQ(errorText(later), "session/set_mode: unknown session ");
}

TEST_F(ServiceTest, NewSessionTakesTheProcessFolderOrAnAbsoluteOne) {
  svcClient c(factory);
  Json r = c.call("session/new");
  ASSERT_TRUE(r.contains("result")) << r.dump();
  const Json& res = r["result"];
  EXPECT_EQ(res["sessionId"].get<std::string>().size(), 36u);
  EXPECT_EQ(res["modes"]["currentModeId"], "normal");
  ASSERT_EQ(res["configOptions"].size(), 1u);
  EXPECT_EQ(res["configOptions"][0]["id"], "tool_approval");
  EXPECT_EQ(res["configOptions"][0]["currentValue"], "ask");
  ASSERT_EQ(factory->cwds().size(), 1u);
  // Without a cwd in the request, the session is built in the folder the process runs in.
  EXPECT_EQ(factory->cwds()[0], fs::current_path().string());
  // No file before the first turn, but the lease is held.
  const std::string path = transcript(res["sessionId"].get<std::string>());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(session::SessionLeaseHeld(path));

  Json rel = c.call("session/new", {{"cwd", "src/app"}});
  EXPECT_EQ(errorCode(rel), kInvalidParams);
  EXPECT_EQ(errorText(rel), "session/new: cwd must be an absolute path");
  // The blanks around the path are trimmed and its dots resolved: "/./x/.." after the workspace
  // cancels itself out, so the factory gets the plain workspace path, with no trailing slash.
  Json cleaned = c.call("session/new", {{"cwd", " " + workspace() + "/./x/.. "}});
  ASSERT_TRUE(cleaned.contains("result")) << cleaned.dump();
  EXPECT_EQ(factory->cwds().back(), workspace());

  // The lease is given up as the service shuts down, so the test waits for Serve to return before
  // it looks; checking right after closeInput would race with the shutdown.
  c.closeInput();
  ASSERT_TRUE(c.served());
  EXPECT_FALSE(session::SessionLeaseHeld(path));
}

TEST_F(ServiceTest, PromptRunsATurnAndSavesTheSessionMetadata) {
  svcClient c(factory);
  const std::string id = newSession(c);
  vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText("hello there"));
  // send returns the request's id without waiting, which is needed below to find the place of its
  // answer among the messages. The image block doesn't spoil the prompt: the text beside it is
  // enough for a turn.
  const int64_t req =
      c.send("session/prompt", {{"sessionId", id},
                                {"prompt", Json::array({{{"type", "text"}, {"text", "say   hello"}},
                                                        {{"type", "image"}, {"data", "AAAA"}}})}});
  Json r = c.response(req);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["stopReason"], "end_turn");
  EXPECT_EQ(r["result"]["transcriptPath"], transcript(id));
  // The answer's text reached the client before the answer to the prompt.
  auto msgs = c.messages();
  // The kinds are gathered up to the index of the answer, so a chunk that arrived after it would
  // not count and the check would fail.
  auto kinds = updateKinds(msgs, indexOfResponse(msgs, req));
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "agent_message_chunk"), kinds.end());
  EXPECT_EQ(vendor.Requests(testvendor::kChatPath).size(), 1u);

  const std::string meta_path = sessions() + "/" + id + ".acp.json";
  struct stat st {};
  ASSERT_EQ(::stat(meta_path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the metadata can be read and
  // written by its owner and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(meta_path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto meta = decodeACPMeta(text);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->SessionID, id);
  EXPECT_EQ(meta->Cwd, workspace());
  // The title comes from the prompt's text with runs of blanks made single: "say   hello" with
  // three blanks is stored as "say hello".
  EXPECT_EQ(meta->Title, "say hello");
  EXPECT_EQ(meta->ToolApprovalMode, "ask");
  EXPECT_EQ(meta->CollaborationMode, "normal");
  ASSERT_TRUE(meta->UpdatedAt);
  EXPECT_EQ(encodeACPMeta(*meta), text);  // keys in order, the times as written
  EXPECT_EQ(text.substr(0, 17), "{\n  \"sessionId\": ");
  EXPECT_NE(text.find("\"updatedAt\": \"" + base::FormatRfc3339(*meta->UpdatedAt) + "\""),
            std::string::npos);
  EXPECT_EQ(text.back(), '\n');

  // With the image block left out no text remains, so the prompt is refused before a turn starts.
  // That is why no vendor reply is queued for it.
  Json image_only =
      c.call("session/prompt",
             {{"sessionId", id}, {"prompt", Json::array({{{"type", "image"}, {"data", "AAAA"}}})}});
  EXPECT_EQ(errorCode(image_only), kInvalidParams);
  EXPECT_EQ(errorText(image_only), "session/prompt: empty prompt");
  Json unknown = c.call("session/prompt", {{"sessionId", "nope"}, {"prompt", textPrompt("x")}});
  EXPECT_EQ(errorText(unknown), "session/prompt: unknown session nope");
}

TEST_F(ServiceTest, ABusySessionRefusesASecondPromptTakesSteeringAndCancels) {
  svcClient c(factory);
  const std::string id = newSession(c);
  const std::string steer(kSteerMethod);
  // Steering adds to a running turn and doesn't start one, so an idle session refuses it with an
  // invalid request error, not with invalid params.
  Json idle = c.call(steer, {{"sessionId", id}, {"prompt", textPrompt("faster")}});
  EXPECT_EQ(errorCode(idle), kInvalidRequest);
  EXPECT_EQ(errorText(idle), steer + ": session has no active prompt");

  testvendor::Gate stall;
  // The vendor streams one piece of text and then holds at the gate, which keeps the turn running
  // for as long as the test needs a busy session.
  vendor.Enqueue(testvendor::kChatPath, testvendor::ChatStream().Text("thinking").Pause(stall));
  const int64_t first = c.send("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("go")}});
  // Waiting until the vendor has reached the pause makes sure the first prompt is active;
  // otherwise the second one could arrive first and be accepted.
  ASSERT_TRUE(stall.WaitReached());

  // This call gets its answer while the first prompt is still unanswered, so it also shows that a
  // running turn doesn't block the requests behind it.
  Json second = c.call("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("again")}});
  EXPECT_EQ(errorCode(second), kInvalidRequest);
  EXPECT_EQ(errorText(second), "session/prompt: session already has an active prompt");
  EXPECT_EQ(c.call(steer, {{"sessionId", id}, {"prompt", textPrompt("faster")}})["result"],
            Json::object());

  // A cancel is a notification and has no answer of its own; its effect shows in the answer to the
  // first prompt. The gate stays shut, so the turn must end through the cancel and not because the
  // vendor finished.
  c.notify("session/cancel", {{"sessionId", id}});
  Json r = c.response(first);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["stopReason"], "cancelled");
  EXPECT_EQ(r["result"]["transcriptPath"], transcript(id));
  // The turn's last status tells the same.
  auto updates = statusUpdates(c.messages());
  ASSERT_FALSE(updates.empty());
  // Each entry pairs the message's index with the params of the notification, so second is the
  // part with the event and the status.
  const Json& last = updates.back().second;
  EXPECT_EQ(last["event"], "completion");
  EXPECT_EQ(last["status"]["phase"], "cancelled");
  EXPECT_EQ(last["status"]["turnOutcome"], (Json{{"kind", "cancelled"}}));
  EXPECT_EQ(last["status"]["goal"], (Json{{"status", "cancelled"}}));
}

TEST_F(ServiceTest, ATurnSendsItsStatusUpdatesInOrderAndTheRequestAnswersTheSame) {
  factory->pricing = std::make_shared<const provider::Pricing>(
      provider::Pricing{.CacheHit = 0.1, .Input = 1, .Output = 2, .Currency = "USD"});
  svcClient c(factory);
  const std::string id = newSession(c);
  const std::string method(kStatusMethod);

  // A new session's status.
  Json fresh = c.call(method, {{"sessionId", id}});
  ASSERT_TRUE(fresh.contains("result")) << fresh.dump();
  const Json& st = fresh["result"];
  // The sequence starts at 0 and grows as the status changes. Asking for the status doesn't move
  // it, as the comparison with the last notification further down shows.
  EXPECT_EQ(st["sequence"], 0);
  EXPECT_EQ(st["sessionId"], id);
  EXPECT_EQ(st["state"], "idle");
  EXPECT_EQ(st["phase"], "idle");
  EXPECT_EQ(st["effort"], "auto");
  EXPECT_EQ(st["mode"], "normal");
  EXPECT_EQ(st["workMode"], "balanced");
  EXPECT_EQ(st["plannerMode"], "on");
  EXPECT_EQ(st["goal"], (Json{{"status", "none"}}));
  EXPECT_EQ(st["turnOutcome"], (Json{{"kind", "none"}}));
  EXPECT_EQ(st["sandbox"]["engine"], "bubblewrap");
  // The expected value is taken from the host itself, so the test holds on machines with and
  // without bubblewrap.
  EXPECT_EQ(st["sandbox"]["available"], sandbox::HostBwrap().has_value());
  EXPECT_EQ(st["sandbox"]["writeRoots"], Json::array({workspace()}));
  EXPECT_TRUE(statusUpdates(c.messages()).empty());  // opening sends none

  // Its errors.
  Json bad = c.call(method, {{"sessionId", 3}});
  EXPECT_EQ(errorCode(bad), kInvalidParams);
  EXPECT_EQ(errorText(bad), method +
                                ": json: cannot unmarshal number into Go struct field "
                                "SessionStatusParams.sessionId of type string");
  Json unknown = c.call(method, {{"sessionId", "nope"}});
  EXPECT_EQ(errorCode(unknown), kInvalidParams);
  EXPECT_EQ(errorText(unknown), method + ": unknown session nope");

  // A turn of two model calls: a tool call (the tool is unknown here), then the answer.
  vendor.Enqueue(testvendor::kChatPath,
                 testvendor::ChatToolCalls({{"c1", "read_file", R"({"path":"a.txt"})"}},
                                           {.prompt = 1000, .completion = 100, .cache_hit = 800}));
  vendor.Enqueue(testvendor::kChatPath,
                 testvendor::ChatText("all done", {.prompt = 2000, .completion = 10}));
  const int64_t req = c.send("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("go")}});
  Json r = c.response(req);
  ASSERT_EQ(r["result"].value("stopReason", ""), "end_turn") << r.dump();
  auto msgs = c.messages();
  // The place of the prompt's answer is the upper bound for the status updates: the loop checks
  // that each of them was sent before it.
  const size_t answered = indexOfResponse(msgs, req);
  auto updates = statusUpdates(msgs);
  std::vector<std::string> events;
  for (const auto& [at, params] : updates) {
    events.push_back(params["event"]);
    EXPECT_EQ(params["schemaVersion"], 1);
    EXPECT_EQ(params["sessionId"], id);
    // The sequence is carried twice, beside the status and inside it, and the two must agree so
    // that a client can order updates by either.
    EXPECT_EQ(params["sequence"], params["status"]["sequence"]);
    EXPECT_LT(at, answered);
  }
  // The turn makes two model calls, and each reports its usage once. The tool call between them
  // has no event of its own, so it must not show up in this list.
  ASSERT_EQ(events, (std::vector<std::string>{"phase", "usage", "usage", "completion"}))
      << Json(events).dump();
  // "starting" before anything else of the turn.
  const Json& starting = updates.front().second["status"];
  EXPECT_EQ(starting["phase"], "starting");
  EXPECT_EQ(starting["state"], "running");
  EXPECT_EQ(starting["sequence"], 1);
  // The messages before the first status update are searched for session/update, so content that
  // overtook the "starting" status would be caught here.
  for (size_t i = 0; i < updates.front().first; ++i) {
    EXPECT_NE(msgs[i].value("method", ""), "session/update") << msgs[i].dump();
  }
  // The second usage shows the silent tool dispatch: its phase and a sequence that skipped.
  const Json& second_usage = updates[2].second["status"];
  EXPECT_EQ(second_usage["phase"], "implementing");
  // A plain successor would be the first usage's sequence plus 1. A larger step proves that at
  // least one status change in between took a number without being sent.
  EXPECT_GT(second_usage["sequence"].get<uint64_t>(),
            updates[1].second["status"]["sequence"].get<uint64_t>() + 1);
  const Json& done = updates.back().second["status"];
  EXPECT_EQ(done["state"], "idle");
  EXPECT_EQ(done["phase"], "completed");
  EXPECT_EQ(done["turnOutcome"], (Json{{"kind", "completed"}}));
  EXPECT_EQ(done["finalReadiness"],
            (Json{{"readyForReview", true}, {"summary", "all done"}, {"risks", Json::array()}}));
  const Json& turn = done["usage"]["turn"];
  // The turn's usage is the sum over its model calls: 1000 + 2000 prompt tokens here, and 100 + 10
  // completion tokens below.
  EXPECT_EQ(turn["promptTokens"], 3000);
  EXPECT_EQ(turn["completionTokens"], 110);
  EXPECT_EQ(turn["currency"], "USD");
  // Prices are per million tokens. The first call costs 800 x 0.1 for cached, 200 x 1 for other
  // prompt tokens and 100 x 2 for the completion, 480 in all or 0.00048. The second costs 2000 x 1
  // + 10 x 2, which is 2020 or 0.00202.
  EXPECT_DOUBLE_EQ(turn["estimatedCost"].get<double>(), 0.00048 + 0.00202);
  // This is the session's first turn, so the running total and the turn's usage are still the same
  // object, cost and currency included.
  EXPECT_EQ(done["usage"]["cumulative"], turn);

  // The request answers what the last notification showed; the metadata file stores it.
  EXPECT_EQ(c.call(method, {{"sessionId", id}})["result"], done);
  auto stored = loadACPMeta(transcript(id));
  // Three things are checked in order before the status is used: the load did not fail, a metadata
  // record was found, and that record holds a status.
  ASSERT_TRUE(stored && *stored && (*stored)->Status);
  EXPECT_EQ((*stored)->Status->Sequence, done["sequence"].get<uint64_t>());
  EXPECT_EQ((*stored)->Status->Phase, "completed");
  EXPECT_EQ((*stored)->Status->Cumulative.PromptTokens, 3000);

  // A failed turn: "error", the goal shown as failed, the turn usage fresh.
  vendor.Enqueue(testvendor::kChatPath, testvendor::ChatError(400, "bad request"));
  Json failed = c.call("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("again")}});
  // A failed model call is still answered with a result whose stop reason is "error"; it doesn't
  // become an error of the request itself.
  EXPECT_EQ(failed["result"].value("stopReason", ""), "error") << failed.dump();
  // This must be a copy: the list of updates is a temporary that is gone at the end of the
  // statement, and a reference into it would dangle.
  const Json last = statusUpdates(c.messages()).back().second;
  EXPECT_EQ(last["event"], "error");
  EXPECT_EQ(last["status"]["phase"], "error");
  EXPECT_EQ(last["status"]["goal"], (Json{{"status", "failed"}}));
  EXPECT_NE(last["status"]["turnOutcome"].value("reason", "").find("bad request"),
            std::string::npos)
      << last.dump();
  // The failed call reported no tokens, so the new turn stands at 0, while the total keeps the
  // 3000 of the turn before.
  EXPECT_EQ(last["status"]["usage"]["turn"]["promptTokens"], 0);
  EXPECT_EQ(last["status"]["usage"]["cumulative"]["promptTokens"], 3000);
}

TEST_F(ServiceTest, AStatusStoredWhileRunningReopensRecoveryPaused) {
  const std::string id = storedSession();
  const std::string meta_path = sessions() + "/" + id + ".acp.json";
  auto meta = loadACPMeta(transcript(id));
  ASSERT_TRUE(meta && *meta && (*meta)->Status);
  // The stored record is changed to look like that of a process that stopped in the middle of a
  // turn. It is written back before the client starts, so the reopen reads the changed file.
  acpSessionMeta m = **meta;
  m.Status->Sequence = 7;
  m.Status->State = "running";
  m.Status->Phase = "implementing";
  m.Status->Cumulative.PromptTokens = 1234;
  writeFile(meta_path, encodeACPMeta(m));

  svcClient c(factory);
  Json r = c.call("session/resume", {{"sessionId", id}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  Json st = c.call(std::string(kStatusMethod), {{"sessionId", id}})["result"];
  // The restored status counts as one more change: the stored 7 becomes 8. A client that saw 7 can
  // therefore tell this status is newer.
  EXPECT_EQ(st["sequence"], 8);
  EXPECT_EQ(st["state"], "idle");
  EXPECT_EQ(st["phase"], "recovery_paused");
  EXPECT_EQ(st["turnOutcome"], (Json{{"kind", "paused"}, {"reason", "previous turn interrupted"}}));
  EXPECT_FALSE(st["finalReadiness"]["readyForReview"].get<bool>());
  // The interrupted turn is given up, but the tokens counted before it are kept in the session's
  // total.
  EXPECT_EQ(st["usage"]["cumulative"]["promptTokens"], 1234);
  // The restored status is not pushed to the client on reopening; it has to be asked for, as was
  // done above.
  EXPECT_TRUE(statusUpdates(c.messages()).empty());
  // The reopened session's metadata holds the restored status at once.
  auto rewritten = loadACPMeta(transcript(id));
  ASSERT_TRUE(rewritten && *rewritten && (*rewritten)->Status);
  // No prompt has run since the reopen, so the file can hold 8 and "idle" only if opening the
  // session wrote it.
  EXPECT_EQ((*rewritten)->Status->Sequence, 8u);
  EXPECT_EQ((*rewritten)->Status->State, "idle");
}

// One rule for "cancelled": the turn failed and its context was cancelled; a cancel that comes
// after a clean end leaves "end_turn".
TEST(StopReasonTest, CancelledOnlyForAFailedCancelledTurn) {
  const base::Error failed = base::NewError("boom");
  // The four cases pair success or failure with a cancelled or live context. A success wins over
  // the cancel, so the second case is "end_turn" as well.
  EXPECT_EQ(stopReasonFor({}, false), "end_turn");
  EXPECT_EQ(stopReasonFor({}, true), "end_turn");
  EXPECT_EQ(stopReasonFor(failed, true), "cancelled");
  EXPECT_EQ(stopReasonFor(failed, false), "error");

  // The status telemetry is told the same: a clean end after a cancel completed the turn.
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(turnWasCancelled({}, ended));
  EXPECT_TRUE(turnWasCancelled(failed, ended));
  EXPECT_FALSE(turnWasCancelled(failed, base::Background()));
  statusTelemetry t;
  EXPECT_EQ(t.finishTurn({}, turnWasCancelled({}, ended), "stopped", "done"), "completion");
  EXPECT_EQ(t.snapshot().phase, "completed");
}

TEST_F(ServiceTest, InputClosedDuringATurnCancelsItAndReleasesTheLease) {
  // The client is held by pointer so that the test can destroy it at a chosen moment, before the
  // vendor's gate is opened.
  auto c = std::make_unique<svcClient>(factory);
  const std::string id = newSession(*c);
  testvendor::Gate stall;
  vendor.Enqueue(testvendor::kChatPath, testvendor::ChatStream().Text("working").Pause(stall));
  const int64_t req = c->send("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("go")}});
  ASSERT_TRUE(stall.WaitReached());
  c->closeInput();
  // The result has two layers: the outer one tells whether Serve returned within the wait, the
  // inner one is the error it returned. Closed input is a normal end, so the inner one must be
  // empty.
  auto served = c->served();
  ASSERT_TRUE(served);
  EXPECT_FALSE(*served) << served->Message();
  // Closing the input ends the requests but not the output: the cancelled prompt is still answered
  // before Serve returns.
  Json r = c->response(req);
  EXPECT_EQ(r["result"].value("stopReason", ""), "cancelled") << r.dump();
  EXPECT_FALSE(session::SessionLeaseHeld(transcript(id)));
  // The client goes first and the gate is opened after it, so nothing above can have depended on
  // the vendor finishing its stream.
  c.reset();
  stall.Open();
}

TEST_F(ServiceTest, LoadChecksTheIdAndLeavesNothingBehindForAnUnknownSession) {
  svcClient c(factory);
  // The id becomes part of a file name, so separators, dot names, blanks around it and characters
  // outside ASCII are refused. It is not trimmed to make it fit: " a" is invalid, whereas an id of
  // nothing but blanks counts as missing.
  struct {
    std::string id;
    std::string text;
  } cases[] = {
      {" a", "invalid sessionId"},  {"..", "invalid sessionId"},        {".", "invalid sessionId"},
      {"a/b", "invalid sessionId"}, {"caf\u00e9", "invalid sessionId"}, {"  ", "missing sessionId"},
      {"", "missing sessionId"},
  };
  for (const auto& tc : cases) {
    Json r = c.call("session/load", {{"sessionId", tc.id}});
    EXPECT_EQ(errorCode(r), kInvalidParams) << tc.id;
    EXPECT_EQ(errorText(r), "session/load: " + tc.text) << tc.id;
  }
  // The ids above were refused before the factory was asked for a controller.
  EXPECT_TRUE(factory->cwds().empty());

  // This id is well formed, so the open gets further than those above: a controller is built, and
  // then no stored session is found for it.
  Json unknown = c.call("session/resume", {{"sessionId", "nope"}, {"cwd", workspace()}});
  EXPECT_EQ(errorCode(unknown), kInvalidParams);
  EXPECT_EQ(errorText(unknown), "session/resume: unknown session nope");
  EXPECT_EQ(factory->cwds().size(), 1u);  // built, then closed
  EXPECT_FALSE(session::SessionLeaseHeld(transcript("nope")));
  // A metadata file left here would make a session that never existed appear as a stored one.
  EXPECT_FALSE(fs::exists(sessions() + "/nope.acp.json"));

  Json rel = c.call("session/load", {{"sessionId", "nope"}, {"cwd", "rel"}});
  EXPECT_EQ(errorText(rel), "session/load: cwd must be an absolute path");

  // The id and the folder are acceptable here, so the refusal is about the setup, not the request,
  // and carries the internal error code instead of invalid params.
  factory->persist = false;
  Json off = c.call("session/load", {{"sessionId", "nope"}, {"cwd", workspace()}});
  EXPECT_EQ(errorCode(off), kInternalError);
  EXPECT_EQ(errorText(off), "session/load: persistence is disabled");
}

TEST_F(ServiceTest, LoadReplaysBeforeItsAnswerAndResumeSendsNoContent) {
  const std::string id = storedSession();
  {
    // This client lives in a block of its own. Its end closes the session and gives up the lease,
    // so the second client below really opens the session from its files.
    svcClient c(factory);
    const int64_t req = c.send("session/load", {{"sessionId", id}});
    Json r = c.response(req);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["modes"]["currentModeId"], "normal");
    EXPECT_FALSE(r["result"].contains("sessionId"));
    EXPECT_EQ(factory->cwds().back(), workspace());  // the stored folder
    auto msgs = c.messages();
    auto kinds = updateKinds(msgs, indexOfResponse(msgs, req));
    // The replay follows the order of the conversation, the user's message and then the answer.
    // The system prompt is part of the history too, but it is not sent to the client.
    EXPECT_EQ(kinds, (std::vector<std::string>{"user_message_chunk", "agent_message_chunk"}));

    // The session is live now: a second load replays without building again.
    const size_t builds = factory->cwds().size();
    // The folder given here differs from the session's own, yet the live session is reused as it
    // is, so the number of builds stays the same.
    Json again = c.call("session/load", {{"sessionId", id}, {"cwd", "/elsewhere"}});
    ASSERT_TRUE(again.contains("result")) << again.dump();
    EXPECT_EQ(factory->cwds().size(), builds);
  }
  svcClient c(factory);
  const int64_t req = c.send("session/resume", {{"sessionId", id}});
  Json r = c.response(req);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  // No content may be sent at any point, so the messages are not cut at the answer as they were
  // for the load.
  EXPECT_TRUE(updateKinds(c.messages()).empty());
  // The reopened session goes on in its transcript.
  vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText("resumed"));
  Json turn = c.call("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("next")}});
  EXPECT_EQ(turn["result"]["stopReason"], "end_turn") << turn.dump();
  auto reqs = vendor.Requests(testvendor::kChatPath);
  ASSERT_FALSE(reqs.empty());
  // The first prompt's text shows up in the request to the vendor, so the resumed session has its
  // history back for the model even though the client was sent none of it.
  EXPECT_NE(reqs.back().body.find("remember me"), std::string::npos);
}

TEST_F(ServiceTest, ALeaseHeldElsewhereRefusesTheOpen) {
  const std::string id = storedSession();
  // The lease is taken by the test itself, in the same process as the service: it excludes a
  // second holder there too, not just another process.
  auto held = session::TryAcquireSessionLease(transcript(id));
  ASSERT_TRUE(held) << held.error().Message();
  svcClient c(factory);
  Json r = c.call("session/load", {{"sessionId", id}});
  EXPECT_EQ(errorCode(r), kInvalidRequest);
  const std::string text = errorText(r);
  // Finding the text at position 0 is a prefix check. Together with the suffix check below it
  // leaves the middle of the message open.
  EXPECT_EQ(text.rfind("session/load: this session is in use by another Kestovan", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("; close the other Kestovan window or process first")) << text;
  (*held)->Release();
  // The same client succeeds once the lease is free, so the refused open left nothing behind that
  // blocks the id.
  EXPECT_TRUE(c.call("session/load", {{"sessionId", id}}).contains("result"));
}

TEST_F(ServiceTest, TwoOpensOfOneStoredSessionLeaveOneLive) {
  const std::string id = storedSession();
  // Both builds wait for each other, so both opens pass the look-up of live sessions first.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // The hook runs inside each build and holds it until both have arrived. With one build running
  // ahead, the other open could find the live session and reuse it, and the race would not be
  // tested.
  factory->onBuild = [&] {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // The wait is bounded, so if the second build never comes the test fails on its checks instead
    // of hanging.
    cv.wait_for(lock, kSvcWait, [&] { return arrived >= 2; });
  };
  svcClient c(factory);
  const int64_t a = c.send("session/load", {{"sessionId", id}});
  const int64_t b = c.send("session/resume", {{"sessionId", id}});
  Json ra = c.response(a), rb = c.response(b);
  // The two booleans add up to the number of opens that succeeded. It must be exactly 1, but
  // either of them may win.
  ASSERT_EQ(ra.contains("result") + rb.contains("result"), 1) << ra.dump() << rb.dump();
  const Json& refused = ra.contains("result") ? rb : ra;
  EXPECT_EQ(errorCode(refused), kInvalidRequest);
  EXPECT_TRUE(errorText(refused).ends_with("close the other Kestovan window or process first"));
  c.closeInput();
  ASSERT_TRUE(c.served());
  // The loser must not leave a lease behind either: after the shutdown the transcript is free
  // again.
  EXPECT_FALSE(session::SessionLeaseHeld(transcript(id)));
}

TEST_F(ServiceTest, AStoredModelThatNoLongerResolvesReopensWithTheDefaults) {
  const std::string id = storedSession();
  // The record is replaced by one with no title, with a model that fails to resolve and with the
  // approval mode in capitals. The open has to repair these and still take over the valid parts.
  writeFile(sessions() + "/" + id + ".acp.json", Json{{"sessionId", id},
                                                      {"cwd", workspace()},
                                                      {"model", "gone"},
                                                      {"runtimeProfile", "delivery"},
                                                      {"toolApprovalMode", "YOLO"}}
                                                     .dump());
  auto configured = std::make_shared<svcConfigFactory>(factory);
  svcClient c(configured);
  Json r = c.call("session/resume", {{"sessionId", id}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  const Json& options = r["result"]["configOptions"];
  ASSERT_EQ(options.size(), 2u) << options.dump();
  // The stored choices are dropped together: the model falls back to the default, and so does the
  // profile, where "delivery" becomes "balanced" in the record checked below.
  EXPECT_EQ(options[0]["currentValue"], "acme/m1");
  EXPECT_EQ(options[1]["id"], "tool_approval");
  // The approval mode is not part of that fallback. The stored "YOLO" is kept and brought to its
  // lower-case form.
  EXPECT_EQ(options[1]["currentValue"], "yolo");
  // One build with the default model means the fallback was settled before the factory was asked
  // for a controller, with no failed build for "gone".
  EXPECT_EQ(configured->models, std::vector<std::string>{"acme/m1"});
  auto stored = loadACPMeta(transcript(id));
  ASSERT_TRUE(stored && *stored);
  // The repaired choices are written back, so the next open doesn't run into the missing model
  // again.
  EXPECT_EQ((*stored)->Model, "acme/m1");
  EXPECT_EQ((*stored)->RuntimeProfile, "balanced");
  EXPECT_EQ((*stored)->ToolApprovalMode, "yolo");
  EXPECT_EQ((*stored)->Title, "remember me");  // derived from the conversation
}

TEST_F(ServiceTest, StoredFolderMustBeAbsolute) {
  // The transcript exists, so the open can't be refused for an unknown session and gets as far as
  // the stored folder.
  writeFile(transcript("rel1"), "");
  writeFile(sessions() + "/rel1.acp.json", R"({"sessionId":"rel1","cwd":"src/app"})");
  svcClient c(factory);
  Json r = c.call("session/load", {{"sessionId", "rel1"}});
  EXPECT_EQ(errorCode(r), kInvalidParams);
  // The message says "stored cwd", which sets it apart from the error for a relative folder in the
  // request. No controller is built with such a path.
  EXPECT_EQ(errorText(r), "session/load: stored cwd must be an absolute path");
  EXPECT_TRUE(factory->cwds().empty());
}

TEST_F(ServiceTest, ACorruptMetadataFileRefusesTheOpenWithItsPath) {
  writeFile(transcript("bad1"), "");
  const std::string meta = sessions() + "/bad1.acp.json";
  // The record breaks off after its first key, so it can't be decoded. The open must fail rather
  // than treat the session as one without metadata.
  writeFile(meta, "{\"sessionId\": ");
  svcClient c(factory);
  Json r = c.call("session/load", {{"sessionId", "bad1"}});
  EXPECT_EQ(errorCode(r), kInternalError);
  // The prefix names the file to repair. What follows comes from the JSON decoder and is left
  // open.
  EXPECT_TRUE(errorText(r).starts_with("session/load: decode ACP session metadata " + meta + ": "))
      << errorText(r);
  EXPECT_TRUE(factory->cwds().empty());
}

TEST_F(ServiceTest, ActiveTranscriptRedirectsOnlyToTheSessionsOwnBranch) {
  const std::string d = sessions();
  auto meta = [&](const std::string& stem, std::string_view json) {
    writeFile(d + "/" + stem + ".acp.json", json);
  };
  // A redirect target has to be a transcript file in the sessions folder whose own record carries
  // the same session id; this pair meets those conditions.
  writeFile(d + "/branch.jsonl", "");
  meta("branch", R"({"sessionId":"s1"})");
  writeFile(d + "/stranger.jsonl", "");
  meta("stranger", R"({"sessionId":"other"})");
  fs::create_directories(d + "/folder.jsonl");
  writeFile(d + "/branch.events.jsonl", "");  // a side file whose own record claims the id
  meta("branch.events", R"({"sessionId":"s1"})");
  // The redirect has to be a bare file name, trimmed of blanks. "../sessions/branch.jsonl" would
  // lead to the very file that the first case accepts, yet it is refused for its folders. The
  // refused names fall back to the session's plain transcript.
  struct {
    std::string active;
    std::string want;
  } cases[] = {
      {" branch.jsonl ", d + "/branch.jsonl"},
      {"", d + "/s1.jsonl"},
      {"s1.jsonl", d + "/s1.jsonl"},
      {"sub/branch.jsonl", d + "/s1.jsonl"},
      {"../sessions/branch.jsonl", d + "/s1.jsonl"},
      {"missing.jsonl", d + "/s1.jsonl"},
      {"stranger.jsonl", d + "/s1.jsonl"},
      {"folder.jsonl", d + "/s1.jsonl"},
      {"branch.events.jsonl", d + "/s1.jsonl"},
  };
  for (const auto& tc : cases) {
    // The session's own record is rewritten in each round, with the redirect under test as its
    // single difference.
    meta("s1", Json{{"sessionId", "s1"}, {"activeTranscript", tc.active}}.dump());
    EXPECT_EQ(resolveTranscriptPath(d, "s1"), tc.want) << tc.active;
  }
  // An unreadable record can't redirect, so the path falls back to the plain transcript and no
  // error is raised at this point.
  meta("s1", "not json");
  EXPECT_EQ(resolveTranscriptPath(d, "s1"), d + "/s1.jsonl");
}

TEST_F(ServiceTest, RecoveryMovesTheLeaseAndLeavesARedirectBehind) {
  // The pipes just give the connection valid descriptors. No client is at the other end: the test
  // calls the service's methods directly and doesn't run Serve.
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  {
    service svc(std::make_shared<Conn>(in[0], out[1]), factory, AgentInfo{"kestovan", "1"},
                base::Background());
    // The handler takes the params as JSON text and returns its result as text, so the id has to
    // be parsed out of it.
    auto opened = svc.sessionNew(base::Background(), Json{{"cwd", workspace()}}.dump());
    ASSERT_TRUE(opened) << opened.error().Message();
    auto created = base::ParseJson(opened->result);
    ASSERT_TRUE(created);
    const std::string id = (*created)["sessionId"];
    const std::string plain = transcript(id);
    const std::string branch = sessions() + "/branch-1.jsonl";
    writeFile(branch, "");  // the controller has written the branch before it calls back

    control::SessionRecoveryInfo info;
    info.OriginalPath = plain;
    // The blanks around the path are there on purpose: the lease, the redirect and the session
    // must use the trimmed path.
    info.RecoveryPath = " " + branch + " ";
    EXPECT_FALSE(svc.sessionRecoveredHandler(id)(info));
    // After the move the service holds one lease, on the branch. Keeping the old one would block
    // the plain transcript, and failing to take the new one would leave the file being written
    // unprotected.
    EXPECT_FALSE(session::SessionLeaseHeld(plain));
    EXPECT_TRUE(session::SessionLeaseHeld(branch));
    auto redirect = loadACPMeta(plain);
    ASSERT_TRUE(redirect && *redirect);
    EXPECT_EQ((*redirect)->SessionID, id);
    EXPECT_EQ((*redirect)->Cwd, workspace());
    // The redirect holds the bare file name and not the path that the controller passed, since the
    // resolver refuses names with folders. The next check reads it back through that resolver.
    EXPECT_EQ((*redirect)->ActiveTranscript, "branch-1.jsonl");
    EXPECT_EQ(resolveTranscriptPath(sessions(), id), branch);
    EXPECT_EQ(svc.session(id)->currentTranscript(), branch);

    // A session deleted meanwhile keeps nothing of the next branch.
    const std::string second = sessions() + "/branch-2.jsonl";
    {
      // The flag is guarded by the session's mutex. The block ends before the handler is called,
      // so the lock is free again when the handler looks at the session.
      auto s = svc.session(id);
      std::lock_guard lock(s->mu);
      s->deleted = true;
    }
    info.RecoveryPath = second;
    EXPECT_EQ(svc.sessionRecoveredHandler(id)(info).Message(),
              "bind recovery session: session is deleted");
    // The handler refused the branch, so a lease taken on it along the way would have to be given
    // back by now.
    EXPECT_FALSE(session::SessionLeaseHeld(second));
    // An id with no live session is not followed.
    EXPECT_FALSE(svc.sessionRecoveredHandler("gone")(info));
    // For an unknown id the handler returns no error but does nothing either, so the branch stays
    // without a lease.
    EXPECT_FALSE(session::SessionLeaseHeld(second));
    svc.closeAll();
    // Closing must release the lease where it is now, on the branch, and not the one on the path
    // the session started with.
    EXPECT_FALSE(session::SessionLeaseHeld(branch));
  }
  // The inner block has ended the service by now, so the descriptors are not closed while it still
  // uses them.
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
}

// The "sessions" of a "session/list" answer.
Json listedSessions(svcClient& c, const Json& params = Json::object()) {
  // On an error answer this records a failure and returns a null value, so the caller's own
  // comparison fails as well without reading a missing member.
  Json r = c.call("session/list", params);
  EXPECT_TRUE(r.contains("result")) << r.dump();
  return r.contains("result") ? r["result"]["sessions"] : Json();
}
// Whether pred() held within the bound (checked every few milliseconds: the background removal
// of a session reports to nobody).
bool eventually(const std::function<bool()>& pred) {
  // The steady clock keeps the limit right when the system time is changed. The condition is
  // tested before the time, so it is tried at least once, and once more after the last sleep.
  const auto end = std::chrono::steady_clock::now() + kSvcWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(ServiceTest, ListShowsLiveAndStoredSessionsCloseKeepsTheFilesDeleteRemovesThem) {
  svcClient c(factory);
  // Closing an id that isn't live succeeds with an empty result, so a client may repeat a close
  // without handling an error.
  EXPECT_EQ(c.call("session/close", {{"sessionId", "unknown"}})["result"], Json::object());
  EXPECT_EQ(listedSessions(c), Json::array());
  const std::string id = newSession(c);
  // A live session without a conversation: no count, and not stored yet.
  Json fresh = listedSessions(c);
  ASSERT_EQ(fresh.size(), 1u) << fresh.dump();
  EXPECT_EQ(fresh[0]["sessionId"], id);
  EXPECT_EQ(fresh[0]["_meta"], (Json{{"messageCount", 1}})) << fresh.dump();  // the system prompt

  vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText("one"));
  vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText("two"));
  for (const char* text : {"first   prompt", "second"}) {
    Json r = c.call("session/prompt", {{"sessionId", id}, {"prompt", textPrompt(text)}});
    ASSERT_EQ(r["result"].value("stopReason", ""), "end_turn") << r.dump();
  }
  auto meta = loadACPMeta(transcript(id));
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->Title, "first prompt");
  EXPECT_EQ(formatACPMetaTime((*meta)->UpdatedAt).back(), 'Z');
  Json live = listedSessions(c);
  ASSERT_EQ(live.size(), 1u) << live.dump();
  // The count is the system prompt plus two messages for each of the two turns: 1 + 2 x 2 = 5. The
  // title stays that of the first prompt, and comparing the whole entry rules out further fields.
  EXPECT_EQ(live[0], (Json{{"sessionId", id},
                           {"cwd", workspace()},
                           {"title", "first prompt"},
                           {"updatedAt", formatACPMetaTime((*meta)->UpdatedAt)},
                           {"_meta", {{"messageCount", 5}}}}));

  // Closed: the files stay, the lease goes, the stored entry is listed.
  EXPECT_EQ(c.call("session/close", {{"sessionId", id}})["result"], Json::object());
  EXPECT_FALSE(session::SessionLeaseHeld(transcript(id)));
  Json stored = listedSessions(c);
  ASSERT_EQ(stored.size(), 1u);
  // The count belongs to live sessions; its absence shows that this entry was made from the stored
  // metadata.
  EXPECT_FALSE(stored[0].contains("_meta"));
  EXPECT_EQ(stored[0]["title"], "first prompt");
  EXPECT_EQ(
      c.call("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("x")}})["error"].value(
          "message", ""),
      "session/prompt: unknown session " + id);
  // ...and the session loads again, with its createdAt as it was.
  ASSERT_TRUE(c.call("session/load", {{"sessionId", id}}).contains("result"));
  // The session is live again, so the count is back, and 5 shows that the reload read the whole
  // conversation and added nothing to it.
  EXPECT_EQ(listedSessions(c)[0]["_meta"], (Json{{"messageCount", 5}}));
  auto reopened = loadACPMeta(transcript(id));
  ASSERT_TRUE(reopened && *reopened);
  EXPECT_EQ((*reopened)->CreatedAt, (*meta)->CreatedAt);

  // Deleted while live: everything goes at once, the lease too.
  EXPECT_EQ(c.call("session/delete", {{"sessionId", id}})["result"], Json::object());
  EXPECT_FALSE(fs::exists(transcript(id)));
  EXPECT_FALSE(fs::exists(sessions() + "/" + id + ".acp.json"));
  EXPECT_FALSE(session::SessionLeaseHeld(transcript(id)));
  EXPECT_EQ(listedSessions(c), Json::array());
  // An iterator equal to the end iterator means that the folder is empty, so no lease file, marker
  // or other side file is left either.
  EXPECT_EQ(fs::directory_iterator(sessions()), fs::directory_iterator());
}

TEST_F(ServiceTest, DeleteDuringATurnCancelsItAndTheTurnWritesNothingAfter) {
  svcClient c(factory);
  const std::string id = newSession(c);
  vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText("saved"));
  ASSERT_TRUE(c.call("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("one")}})
                  .contains("result"));
  testvendor::Gate stall;
  vendor.Enqueue(testvendor::kChatPath, testvendor::ChatStream().Text("working").Pause(stall));
  const int64_t turn = c.send("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("two")}});
  ASSERT_TRUE(stall.WaitReached());
  // The session has files from the first turn and a second turn held at the gate, so the delete
  // has to stop the turn and remove what was saved.
  EXPECT_EQ(c.call("session/delete", {{"sessionId", id}})["result"], Json::object());
  EXPECT_EQ(c.response(turn)["result"].value("stopReason", ""), "cancelled");
  // The folder is looked at after the answer to the cancelled prompt, so a save at the end of that
  // turn would have put a file back and be noticed.
  EXPECT_EQ(fs::directory_iterator(sessions()), fs::directory_iterator());
  stall.Open();
}

// A job of the session that does not stop within the grace: the answer comes at once, the session
// is hidden behind its marker, and the files go when the job has ended.
TEST_F(ServiceTest, DeleteWithAJobThatDoesNotStopFinishesInTheBackground) {
  factory->withJobs = true;
  svcClient c(factory);
  const std::string id = newSession(c);
  vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText("saved"));
  ASSERT_TRUE(c.call("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("one")}})
                  .contains("result"));
  const std::string path = transcript(id);
  const std::string meta = sessions() + "/" + id + ".acp.json";
  ASSERT_TRUE(fs::exists(path));
  ASSERT_TRUE(fs::exists(meta));
  // The manager of the session's controller is needed so that the job belongs to the session the
  // delete will stop.
  auto manager = factory->lastManager();
  ASSERT_TRUE(manager);
  jobs::jobtest::JobGate gate;
  // The branch id taken from the transcript path ties the job to this session. What runs is the
  // gate's function, which goes on until the gate is opened, whatever the command text says.
  auto job = manager->StartForSession(session::BranchID(path), "bash", "trap '' TERM; sleep 60",
                                      gate.Func("", "", false));

  EXPECT_EQ(c.call("session/delete", {{"sessionId", id}})["result"], Json::object());
  EXPECT_FALSE(job->Finished());
  EXPECT_TRUE(session::IsCleanupPending(path));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(meta));
  EXPECT_FALSE(session::SessionLeaseHeld(path));  // the jobs are dying; no lease is kept
  EXPECT_EQ(listedSessions(c), Json::array());
  Json reopen = c.call("session/load", {{"sessionId", id}});
  // To a client the hidden session looks like one that never existed: the error is the one for an
  // unknown id, though the files are still there.
  EXPECT_EQ(errorText(reopen), "session/load: unknown session " + id);
  // Neither a second delete nor the reconciliation of a controller build finishes the removal
  // early: the job still runs.
  EXPECT_EQ(c.call("session/delete", {{"sessionId", id}})["result"], Json::object());
  EXPECT_FALSE(ReconcileCleanupPending(sessions()));
  EXPECT_TRUE(session::IsCleanupPending(path));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(meta));

  gate.Open();
  // The marker has to be the last file removed. If it went earlier, a session with some of its
  // files left would show up again, and the check of the folder right after this would fail.
  EXPECT_TRUE(eventually([&] { return !fs::exists(session::CleanupPendingPath(path)); }));
  EXPECT_EQ(fs::directory_iterator(sessions()), fs::directory_iterator());
}

// Requests on one live id that come while its delete is under way (the delete waits out the job
// grace here) wait for it and then act on what it left: a second delete and a close answer {},
// an open finds no session (or, when it came first, reused the live one). None of them meets
// this process's own lease.
TEST_F(ServiceTest, RequestsOnAnIdBeingDeletedWaitForTheDelete) {
  factory->withJobs = true;
  svcClient c(factory);
  const std::string id = newSession(c);
  vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText("saved"));
  ASSERT_TRUE(c.call("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("one")}})
                  .contains("result"));
  const std::string path = transcript(id);
  auto manager = factory->lastManager();
  ASSERT_TRUE(manager);
  jobs::jobtest::JobGate gate;
  // The job hears its stop once the first delete has claimed the id and begun the destroy.
  std::atomic<bool> stopping = false;
  // The job's function is wrapped so that the test learns when the stop arrives. The flag is
  // atomic because the cancel callback may run on another thread than the test.
  auto job = manager->StartForSession(
      session::BranchID(path), "bash", "trap '' TERM; sleep 60",
      [&gate, &stopping](const base::Context& ctx, jobs::Writer& w) -> base::Result<std::string> {
        // The registration is kept in a variable so that it lasts while the gate's function runs;
        // the job itself takes no notice of the cancel.
        auto heard = ctx.OnCancel([&stopping] { stopping = true; });
        return gate.Func("", "", false)(ctx, w);
      });

  const int64_t first = c.send("session/delete", {{"sessionId", id}});
  // The others come while that delete waits out the job's grace (requests run concurrently, so
  // without this a close could come first and an open reopen the session under the deletes).
  EXPECT_TRUE(eventually([&] { return stopping.load(); }));
  // These are sent without waiting for answers, so they meet the first delete while it is under
  // way. With call, the first of them would hold back the rest.
  const int64_t second = c.send("session/delete", {{"sessionId", id}});
  const int64_t close = c.send("session/close", {{"sessionId", id}});
  const int64_t load = c.send("session/load", {{"sessionId", id}});
  for (int64_t r : {first, second, close}) {
    const Json answer = c.response(r);
    EXPECT_EQ(answer["result"], Json::object()) << r << ": " << answer.dump();
  }
  const Json loaded = c.response(load);
  // Either result of the load is accepted, but a refusal must name an unknown session. A message
  // about a lease in use would mean that the open ran into the delete.
  if (!loaded.contains("result")) {
    EXPECT_EQ(errorText(loaded), "session/load: unknown session " + id);
  }
  EXPECT_EQ(listedSessions(c), Json::array());

  gate.Open();
  EXPECT_TRUE(eventually([&] { return !fs::exists(session::CleanupPendingPath(path)); }));
  EXPECT_TRUE(
      eventually([&] { return fs::directory_iterator(sessions()) == fs::directory_iterator(); }));
}

// Times written by another writer with their own offset go back unchanged; the update of a turn
// is in UTC.
TEST_F(ServiceTest, AReopenedSessionKeepsTheOffsetsOfItsStoredTimes) {
  const std::string id = storedSession();
  const std::string meta_path = sessions() + "/" + id + ".acp.json";
  auto stored = loadACPMeta(transcript(id));
  ASSERT_TRUE(stored && *stored);
  acpSessionMeta m = **stored;
  // The two times have unusual offsets so that a conversion would show: the first is 22:20:06.5 of
  // the day before in UTC, the second 03:00 of the same day.
  m.CreatedAt = *parseACPMetaTime("2024-02-03T04:05:06.5+05:45");
  m.UpdatedAt = *parseACPMetaTime("2024-02-04T00:00:00-03:00");
  writeFile(meta_path, encodeACPMeta(m));

  svcClient c(factory);
  ASSERT_TRUE(c.call("session/resume", {{"sessionId", id}}).contains("result"));
  // The file is searched for the text as it was written, with its half second and its offset; the
  // same instant in another form would not do.
  EXPECT_NE(testsupport::FileText(meta_path).find("\"createdAt\": \"2024-02-03T04:05:06.5+05:45\""),
            std::string::npos);
  Json listed = listedSessions(c);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["updatedAt"], "2024-02-04T00:00:00-03:00");

  vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText("later"));
  ASSERT_TRUE(c.call("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("next")}})
                  .contains("result"));
  auto after = loadACPMeta(transcript(id));
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(formatACPMetaTime((*after)->CreatedAt), "2024-02-03T04:05:06.5+05:45");
  // The turn replaces the update time with one in UTC, while the creation time keeps its +05:45.
  EXPECT_EQ((*after)->UpdatedAt->offsetSeconds, 0);
  // The instants are compared, not the texts, as the two times have different offsets and their
  // texts would not sort by time.
  EXPECT_GT((*after)->UpdatedAt->time, m.UpdatedAt->time);
}

TEST(ACPMetaTest, TitlesPathsAndIds) {
  EXPECT_EQ(previewTitle("  fix\tthe\n bug  "), "fix the bug");
  const std::string long_text(100, 'x');
  // The limit is 80 characters with the dots included: 100 are cut to 77 plus "...", while exactly
  // 80, as in the next check, stay whole.
  EXPECT_EQ(previewTitle(long_text), std::string(77, 'x') + "...");
  EXPECT_EQ(previewTitle(std::string(80, 'y')), std::string(80, 'y'));
  // The system message is skipped for its role and the first user message because it is blank, so
  // the title comes from the third entry.
  EXPECT_EQ(titleFromHistory({{.Role = "system", .Content = "sys"},
                              {.Role = "user", .Content = "  "},
                              {.Role = "user", .Content = "second one"}}),
            "second one");

  EXPECT_EQ(acpMetaPath("/s/abc.jsonl"), "/s/abc.acp.json");
  // The dot in the folder's name must not be taken for the start of an extension, so the suffix is
  // added to the whole path here instead of replacing part of it.
  EXPECT_EQ(acpMetaPath("/s.d/abc"), "/s.d/abc.acp.json");
  EXPECT_EQ(acpMetaPath(""), "");
  EXPECT_EQ(sessionIDFromTranscript("/s/abc.jsonl"), "abc");

  // The result is an error value, so false means that the id is accepted. The first argument is
  // the method name that is put in front of the message.
  EXPECT_FALSE(validateSessionID("m", "A-z_0.9"));
  EXPECT_EQ(validateSessionID("m", "a b").Message(), "m: invalid sessionId");

  acpSessionMeta m{.SessionID = "id",
                   .Cwd = "/w",
                   .EffortOverride = "",
                   .ToolApprovalMode = "ask",
                   .CreatedAt = base::Time(std::chrono::seconds(1700000000)),
                   .UpdatedAt = base::Time(std::chrono::milliseconds(1700000000500))};
  // Fields that were not set, such as the title, are left out of the text. Times carry a fraction
  // only when there is one: 1700000000 seconds end in "20Z", 500 milliseconds more in "20.5Z".
  EXPECT_EQ(encodeACPMeta(m),
            "{\n  \"sessionId\": \"id\",\n  \"cwd\": \"/w\",\n  \"effortOverride\": \"\",\n"
            "  \"toolApprovalMode\": \"ask\",\n  \"createdAt\": \"2023-11-14T22:13:20Z\",\n"
            "  \"updatedAt\": \"2023-11-14T22:13:20.5Z\"\n}\n");
  auto back = decodeACPMeta(encodeACPMeta(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // A member of the wrong type makes the whole decode fail and is named in the error; it is not
  // skipped or replaced by a default.
  EXPECT_EQ(decodeACPMeta(R"({"cwd": 3})").error().Message(),
            "json: cannot unmarshal number into Go struct field acpSessionMeta.cwd of type string");
}

}  // namespace
}  // namespace kestovan::acp
