// Runtime rebuilds of editor sessions: the service's switches called directly (through a test
// method on the connection, so that their answers are ordered with the updates on the wire),
// real controllers over the scripted model vendor on 127.0.0.1 whose replies wait at gates, and
// session files in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acp/acp.h"
#include "acp/conn.h"
#include "acp/pipe_testing.h"
#include "acp/service.h"
#include "acp/service_testing.h"
#include "acp/wire.h"
#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "control/approvals.h"
#include "control/binding.h"
#include "control/controller.h"
#include "jobs/jobs.h"
#include "jobs/jobs_testing.h"
#include "permission/policy.h"
#include "provider/openai/openai.h"
#include "provider/types.h"
#include "session/lease.h"
#include "session/load.h"
#include "session/session.h"
#include "session/sidefiles.h"
#include "testsupport/temp_dir.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"
#include "tool/registry.h"

namespace kestovan::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr auto kRbWait = std::chrono::seconds(10);

bool rbEventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + kRbWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A latch the factory waits at before building one controller.
class rbLatch {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Marks the latch reached and waits (up to the bound) until it is open.
  void pass() {
    std::unique_lock lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, kRbWait, [&] { return open_; });
  }
  bool waitReached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kRbWait, [&] { return reached_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool reached_ = false;
};

// What one build of the factory got and made.
struct rbBuild {
  std::string model;
  std::optional<std::string> effort;
  std::string profile;
  std::weak_ptr<control::Controller> ctrl;
  std::shared_ptr<jobs::Manager> jobs;
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
};

// Builds controllers on an agent over the scripted vendor, with configuration states over a
// model list that a test may change. Each model's runtime starts with its own system prompt,
// or none.
class rbFactory final : public Factory,
                        public SessionDirProvider,
                        public SessionConfigStateProvider {
 public:
  rbFactory(std::string dir, std::string url) : dir_(std::move(dir)), url_(std::move(url)) {}

  base::Result<std::shared_ptr<control::Controller>> NewSession(const base::Context&,
                                                                SessionParams params) override {
    size_t index = 0;
    std::shared_ptr<rbLatch> latch;
    {
      std::lock_guard lock(mu_);
      index = builds_.size();
      if (auto it = latches_.find(index); it != latches_.end()) latch = it->second;
    }
    if (latch) latch->pass();
    if (failing) return base::Fail(base::NewError("no runtime for you"));
    const std::string model = params.Model;
    auto parts = svctest::vendorParts(url_, params, model, systemPrompt(model));
    if (!parts) return base::Fail(parts.error());
    rbBuild b{.model = model, .effort = params.EffortOverride, .profile = params.RuntimeProfile};
    b.jobs =
        jobs::NewManager(params.Sink, {jobs::WithTeardownGrace(std::chrono::milliseconds(50))});
    control::Parts p = std::move(*parts);
    p.SessionDir = persist ? dir_ : "";
    p.WorkspaceRoot = params.Cwd;
    p.OnSessionRecovered = params.OnSessionRecovered;
    p.Policy = permission::New("ask", {}, {}, {});
    p.Jobs = control::newManagerJobs(b.jobs);
    p.Cleanup = [released = b.released] { *released = true; };
    auto ctrl = control::New(std::move(p));
    b.ctrl = ctrl;
    std::lock_guard lock(mu_);
    builds_.push_back(std::move(b));
    return ctrl;
  }
  std::string SessionDir() override { return persist ? dir_ : ""; }

  base::Result<acp::SessionConfigState> SessionConfigState(
      const base::Context&, SessionConfigStateParams params) override {
    std::function<bool(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = std::exchange(onState_, nullptr);
    }
    if (hook && !hook(params.Model)) {
      std::lock_guard lock(mu_);
      if (!onState_) onState_ = std::move(hook);
    }
    std::lock_guard lock(mu_);
    if (bare) return acp::SessionConfigState{};
    acp::SessionConfigState state;
    state.Model = params.Model.empty() ? defaultModel : params.Model;
    if (std::find(models_.begin(), models_.end(), state.Model) == models_.end()) {
      return base::Fail(base::NewError("unknown model \"" + state.Model + "\""));
    }
    const std::string effort = params.EffortOverride.value_or("");
    if (!effort.empty() && effort != "low" && effort != "high") {
      return base::Fail(base::NewError("unknown effort \"" + effort + "\""));
    }
    state.EffortOverride = params.EffortOverride;
    state.RuntimeProfile = params.RuntimeProfile.empty() ? "balanced" : params.RuntimeProfile;
    SessionModelState models{.CurrentModelID = state.Model};
    SessionConfigOption model{.ID = "model",
                              .Name = "Model",
                              .Category = "model",
                              .Type = "select",
                              .CurrentValue = state.Model};
    for (const std::string& m : models_) {
      models.AvailableModels.push_back(ModelInfo{.ModelID = m, .Name = m});
      model.Options.push_back(SessionConfigSelectOption{.Value = m, .Name = m});
    }
    SessionConfigOption thought{.ID = "effort",
                                .Name = "Effort",
                                .Category = "thought_level",
                                .Type = "select",
                                .CurrentValue = effort.empty() ? "auto" : effort};
    for (const char* v : {"auto", "low", "high"}) {
      thought.Options.push_back(SessionConfigSelectOption{.Value = v, .Name = v});
    }
    SessionConfigOption work{.ID = "work_mode",
                             .Name = "Work Mode",
                             .Category = "work_mode",
                             .Type = "select",
                             .CurrentValue = state.RuntimeProfile};
    for (const char* v : {"economy", "balanced", "delivery"}) {
      work.Options.push_back(SessionConfigSelectOption{.Value = v, .Name = v});
    }
    state.Models = std::move(models);
    state.ConfigOptions = {std::move(model), std::move(thought), std::move(work)};
    return state;
  }

  // Build number index (0 for the first) waits at the returned latch.
  std::shared_ptr<rbLatch> holdBuild(size_t index) {
    std::lock_guard lock(mu_);
    auto latch = std::make_shared<rbLatch>();
    latches_[index] = latch;
    return latch;
  }
  // Each configuration state asked for runs fn first with the model asked for, until fn
  // returns true.
  void onNextState(std::function<bool(const std::string&)> fn) {
    std::lock_guard lock(mu_);
    onState_ = std::move(fn);
  }
  void removeModel(const std::string& model) {
    std::lock_guard lock(mu_);
    std::erase(models_, model);
  }
  void setSystemPrompt(const std::string& model, std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    systems_[model] = std::move(text);
  }
  void setDefaultModel(std::string model) {
    std::lock_guard lock(mu_);
    defaultModel = std::move(model);
  }
  std::vector<rbBuild> builds() {
    std::lock_guard lock(mu_);
    return builds_;
  }
  size_t buildCount() {
    std::lock_guard lock(mu_);
    return builds_.size();
  }

  std::atomic<bool> failing = false;
  // Controllers with a session folder; without one nothing is saved.
  std::atomic<bool> persist = true;
  // No configuration states, as a factory without them.
  std::atomic<bool> bare = false;

 private:
  std::optional<std::string> systemPrompt(const std::string& model) {
    std::lock_guard lock(mu_);
    auto it = systems_.find(model);
    if (it != systems_.end()) return it->second;
    return "you are a test on " + model;
  }

  std::string dir_;
  std::string url_;
  std::mutex mu_;
  std::vector<std::string> models_ = {"acme/m1", "acme/m2", "acme/m3"};
  std::string defaultModel = "acme/m1";
  std::map<std::string, std::optional<std::string>> systems_;
  std::map<size_t, std::shared_ptr<rbLatch>> latches_;
  std::vector<rbBuild> builds_;
  std::function<bool(const std::string&)> onState_;
};

// The service on a served connection over pipes: the test writes requests and reads every line
// the service writes. Besides the method table, "test/switch" ({"sessionId", "axis": "model",
// "effort" or "profile", "value"}) calls the switch of that axis and answers its options.
class rbHarness : public pipetest::pipePeer {
 public:
  explicit rbHarness(std::shared_ptr<rbFactory> factory) : pipePeer(kRbWait) {
    conn_ = std::make_shared<Conn>(serverIn(), serverOut());
    svc_ = std::make_unique<service>(conn_, std::move(factory), AgentInfo{"kestovan", "1"},
                                     base::Background());
    svc_->registerMethods();
    conn_->Handle("test/switch", [this](const base::Context& ctx, std::string_view params) {
      return switchHandler(ctx, params);
    });
    server_ = std::jthread([this] { (void)conn_->Serve(base::Background()); });
  }
  ~rbHarness() {
    closeInput();
    server_.join();
    svc_->closeAll();
    svc_.reset();
    conn_.reset();
    closeServerOut();
  }

  service& svc() { return *svc_; }

  // A new session in cwd, its updates released as the wire answer would; the live record.
  std::shared_ptr<acpSession> newSession(const std::string& cwd) {
    auto reply = svc_->sessionNew(base::Background(), base::CompactJson(Json{{"cwd", cwd}}));
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().Message());
    if (!reply) return nullptr;
    if (reply->after) reply->after();
    auto result = base::ParseJson(reply->result);
    return svc_->session(result ? result->value("sessionId", "") : "");
  }

 private:
  base::Result<Reply> switchHandler(const base::Context& ctx, std::string_view params) {
    auto obj = base::ParseJson(params);
    if (!obj) return base::Fail(obj.error());
    auto s = svc_->session(obj->value("sessionId", ""));
    if (!s) return base::Fail(NewRPCError(kInvalidParams, "test/switch: unknown session"));
    const std::string axis = obj->value("axis", "");
    const std::string value = obj->value("value", "");
    base::Result<SessionConfigState> state =
        axis == "model"    ? svc_->switchSessionModel(ctx, s, value)
        : axis == "effort" ? svc_->switchSessionEffort(ctx, s, value)
                           : svc_->switchSessionRuntimeProfile(ctx, s, value);
    if (!state) return base::Fail(state.error());
    return JsonReply(Json{{"configOptions", ConfigOptionsJson(state->ConfigOptions)}});
  }

  std::shared_ptr<Conn> conn_;
  std::unique_ptr<service> svc_;
  std::jthread server_;
};

Json rbPrompt(const std::string& id, std::string_view text) {
  return Json{{"sessionId", id}, {"prompt", svctest::textPrompt(text)}};
}
Json rbSwitch(const std::string& id, std::string_view axis, std::string_view value) {
  return Json{{"sessionId", id}, {"axis", axis}, {"value", value}};
}
// The current value of an option of an option list.
std::string rbCurrent(const Json& options, std::string_view id) {
  for (const Json& o : options) {
    if (o.value("id", "") == id) return o.value("currentValue", "");
  }
  return "<missing>";
}
// The session updates among msgs[from, to): {index, update}.
std::vector<std::pair<size_t, Json>> rbUpdates(const std::vector<Json>& msgs, size_t from = 0,
                                               size_t to = SIZE_MAX) {
  std::vector<std::pair<size_t, Json>> out;
  for (size_t i = from; i < msgs.size() && i < to; ++i) {
    if (msgs[i].value("method", "") == "session/update") {
      out.emplace_back(i, msgs[i]["params"]["update"]);
    }
  }
  return out;
}
std::vector<std::pair<size_t, Json>> rbOptionUpdates(const std::vector<Json>& msgs, size_t from = 0,
                                                     size_t to = SIZE_MAX) {
  std::vector<std::pair<size_t, Json>> out;
  for (auto& [i, u] : rbUpdates(msgs, from, to)) {
    if (u.value("sessionUpdate", "") == "config_option_update") out.emplace_back(i, u);
  }
  return out;
}
// The roles and texts of a conversation, "role: text" each.
std::vector<std::string> rbConversation(const std::vector<provider::Message>& msgs) {
  std::vector<std::string> out;
  for (const provider::Message& m : msgs) out.push_back(m.Role + ": " + m.Content);
  return out;
}

class RebuildTest : public ::testing::Test {
 protected:
  RebuildTest() {
    fs::create_directories(sessions());
    fs::create_directories(workspace());
    factory = std::make_shared<rbFactory>(sessions(), vendor.URL());
  }
  std::string sessions() const { return dir / "sessions"; }
  std::string workspace() const { return dir / "ws"; }

  // One finished turn on the session.
  void turn(rbHarness& h, const std::string& id, std::string_view text, std::string_view answer) {
    vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText(answer));
    Json r = h.call("session/prompt", rbPrompt(id, text));
    ASSERT_EQ(r["result"].value("stopReason", ""), "end_turn") << r.dump();
  }
  // A reply that waits at gate before it ends.
  void enqueueStalled(const testvendor::Gate& gate, std::string_view answer) {
    vendor.Enqueue(
        testvendor::kChatPath,
        testvendor::ChatStream().Text("working").Pause(gate).Text(answer).Finish("stop").Done());
  }
  // The model the vendor was last asked for.
  std::string lastRequestedModel() {
    auto reqs = vendor.Requests(testvendor::kChatPath);
    if (reqs.empty()) return "";
    auto body = reqs.back().JSON();
    return body ? body->value("model", "") : "";
  }

  testsupport::TempDir dir{"kestovan-acp-rebuild-"};
  testvendor::Vendor vendor;
  std::shared_ptr<rbFactory> factory;
};

TEST_F(RebuildTest, AModelChangeOnAnIdleSessionContinuesTheSameSessionOnANewRuntime) {
  rbHarness h(factory);
  auto s = h.newSession(workspace());
  ASSERT_TRUE(s);
  turn(h, s->id, "remember the plan", "noted");
  auto old = s->currentCtrl();
  const std::string path = old->SessionPath();
  ASSERT_FALSE(path.empty());
  const size_t before = h.messages().size();

  const int64_t req = h.send("test/switch", rbSwitch(s->id, "model", "acme/m2"));
  Json r = h.response(req);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(rbCurrent(r["result"]["configOptions"], "model"), "acme/m2");
  EXPECT_EQ(rbCurrent(r["result"]["configOptions"], "tool_approval"), "ask");

  // The rebuild's updates came before the answer: the commands (when the runtime has any),
  // then the options of the new model.
  auto msgs = h.messages();
  auto updates = rbUpdates(msgs, before, h.indexOf(msgs, req));
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().second.value("sessionUpdate", ""), "config_option_update");
  EXPECT_EQ(rbCurrent(updates.back().second["configOptions"], "model"), "acme/m2");
  for (size_t i = 0; i + 1 < updates.size(); ++i) {
    EXPECT_EQ(updates[i].second.value("sessionUpdate", ""), "available_commands_update");
  }

  // A new runtime for the new model, on the same file with the same conversation under the new
  // system prompt; the old one's resources released (its conversation copy dropped), the lease
  // kept.
  auto builds = factory->builds();
  ASSERT_EQ(builds.size(), 2u);
  EXPECT_EQ(builds[1].model, "acme/m2");
  EXPECT_EQ(builds[1].profile, "balanced");
  auto next = s->currentCtrl();
  ASSERT_NE(next, old);
  EXPECT_EQ(builds[1].ctrl.lock(), next);
  EXPECT_TRUE(*builds[0].released);
  EXPECT_FALSE(*builds[1].released);
  EXPECT_TRUE(old->History().empty());
  EXPECT_EQ(next->SessionPath(), path);
  const std::vector<std::string> want = {"system: you are a test on acme/m2",
                                         "user: remember the plan", "assistant: noted"};
  EXPECT_EQ(rbConversation(next->History()), want);
  auto stored = session::LoadSession(path);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(rbConversation((*stored)->Snapshot()), want);
  EXPECT_TRUE(session::SessionLeaseHeld(path));
  auto meta = loadACPMeta(path);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->Model, "acme/m2");
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->model, "acme/m2");
    EXPECT_FALSE(s->maintenanceDone);
    EXPECT_TRUE(s->pendingConfig.empty());
  }

  // The next turn runs on the new runtime and extends the same file.
  turn(h, s->id, "go on", "going");
  EXPECT_EQ(lastRequestedModel(), "m2");
  stored = session::LoadSession(path);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Snapshot().size(), 5u);

  // "auto" clears the configured effort: the runtime gets an empty override, not none.
  Json effort = h.call("test/switch", rbSwitch(s->id, "effort", " auto "));
  ASSERT_TRUE(effort.contains("result")) << effort.dump();
  builds = factory->builds();
  ASSERT_EQ(builds.size(), 3u);
  EXPECT_EQ(builds[2].effort, std::optional<std::string>(""));
  EXPECT_EQ(builds[2].model, "acme/m2");
  Json high = h.call("test/switch", rbSwitch(s->id, "effort", " high "));
  EXPECT_EQ(rbCurrent(high["result"]["configOptions"], "effort"), "high");
  EXPECT_EQ(factory->builds().back().effort, std::optional<std::string>("high"));
}

// A change during a turn is answered at once with the options to come; the rebuild runs when the
// turn ends, before the prompt's answer, and turns wait until it is done.
TEST_F(RebuildTest, AChangeDuringATurnIsAppliedAfterItBeforeThePromptsAnswer) {
  rbHarness h(factory);
  auto s = h.newSession(workspace());
  ASSERT_TRUE(s);
  testvendor::Gate stall;
  enqueueStalled(stall, " done");
  const int64_t prompt = h.send("session/prompt", rbPrompt(s->id, "long work"));
  ASSERT_TRUE(stall.WaitReached());

  const size_t before = h.messages().size();
  Json r = h.call("test/switch", rbSwitch(s->id, "model", "acme/m2"));
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(rbCurrent(r["result"]["configOptions"], "model"), "acme/m2");
  auto queued = rbOptionUpdates(h.messages(), before);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(rbCurrent(queued[0].second["configOptions"], "model"), "acme/m2");
  EXPECT_EQ(factory->buildCount(), 1u);
  {
    std::lock_guard lock(s->mu);
    ASSERT_EQ(s->pendingConfig.size(), 1u);
    EXPECT_EQ(s->pendingConfig[0].model, "acme/m2");
    EXPECT_EQ(s->model, "acme/m1");
  }

  // The turn ends; its rebuild waits in the factory: the prompt is not answered yet and a new
  // prompt is refused.
  auto build = factory->holdBuild(1);
  const size_t after_switch = h.messages().size();
  stall.Open();
  ASSERT_TRUE(build->waitReached());
  EXPECT_FALSE(h.answered(prompt));
  Json refused = h.call("session/prompt", rbPrompt(s->id, "too soon"));
  EXPECT_EQ(svctest::errorCode(refused), kInvalidRequest);
  EXPECT_EQ(svctest::errorText(refused), "session/prompt: session already has an active prompt");
  build->open();

  Json answer = h.response(prompt);
  EXPECT_EQ(answer["result"].value("stopReason", ""), "end_turn") << answer.dump();
  auto msgs = h.messages();
  auto applied = rbOptionUpdates(msgs, after_switch, h.indexOf(msgs, prompt));
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(rbCurrent(applied[0].second["configOptions"], "model"), "acme/m2");
  ASSERT_EQ(factory->buildCount(), 2u);
  EXPECT_EQ(factory->builds()[1].model, "acme/m2");
  {
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->pendingConfig.empty());
    EXPECT_EQ(s->model, "acme/m2");
  }
  const std::vector<std::string> want = {"system: you are a test on acme/m2", "user: long work",
                                         "assistant: working done"};
  EXPECT_EQ(rbConversation(s->currentCtrl()->History()), want);

  // Prompts are taken again, on the new runtime.
  turn(h, s->id, "next", "fine");
  EXPECT_EQ(lastRequestedModel(), "m2");
}

// Changes during one turn merge by axis: the last model wins, the effort joins it, and one
// rebuild applies both.
TEST_F(RebuildTest, ChangesDuringOneTurnAreMergedIntoOneRebuild) {
  rbHarness h(factory);
  auto s = h.newSession(workspace());
  ASSERT_TRUE(s);
  testvendor::Gate stall;
  enqueueStalled(stall, " done");
  const int64_t prompt = h.send("session/prompt", rbPrompt(s->id, "work"));
  ASSERT_TRUE(stall.WaitReached());

  EXPECT_EQ(rbCurrent(h.call("test/switch",
                             rbSwitch(s->id, "model", "acme/m2"))["result"]["configOptions"],
                      "model"),
            "acme/m2");
  Json effort = h.call("test/switch", rbSwitch(s->id, "effort", "high"));
  // The answer shows the effort to come and, since the model change is not applied yet, the
  // model in force.
  EXPECT_EQ(rbCurrent(effort["result"]["configOptions"], "effort"), "high");
  EXPECT_EQ(rbCurrent(effort["result"]["configOptions"], "model"), "acme/m1");
  EXPECT_TRUE(h.call("test/switch", rbSwitch(s->id, "model", "acme/m3")).contains("result"));
  {
    std::lock_guard lock(s->mu);
    ASSERT_EQ(s->pendingConfig.size(), 2u);
    EXPECT_EQ(s->pendingConfig[0].axis, "model");
    EXPECT_EQ(s->pendingConfig[0].model, "acme/m3");
    EXPECT_EQ(s->pendingConfig[1].axis, "thought_level");
  }
  EXPECT_EQ(factory->buildCount(), 1u);

  stall.Open();
  EXPECT_EQ(h.response(prompt)["result"].value("stopReason", ""), "end_turn");
  auto builds = factory->builds();
  ASSERT_EQ(builds.size(), 2u);
  EXPECT_EQ(builds[1].model, "acme/m3");
  EXPECT_EQ(builds[1].effort, std::optional<std::string>("high"));
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->model, "acme/m3");
  EXPECT_EQ(s->effortOverride, std::optional<std::string>("high"));
  EXPECT_TRUE(s->pendingConfig.empty());
}

// A change that finds a rebuild holding the session is queued and answered at once; the running
// rebuild applies it when it ends, and its own answer shows both.
TEST_F(RebuildTest, AChangeDuringARebuildIsQueuedAndAppliedRightAfterIt) {
  rbHarness h(factory);
  auto s = h.newSession(workspace());
  ASSERT_TRUE(s);
  auto build = factory->holdBuild(1);
  const int64_t first = h.send("test/switch", rbSwitch(s->id, "model", "acme/m2"));
  ASSERT_TRUE(build->waitReached());
  {
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->maintenanceDone);
  }

  Json second = h.call("test/switch", rbSwitch(s->id, "effort", "low"));
  ASSERT_TRUE(second.contains("result")) << second.dump();
  EXPECT_EQ(rbCurrent(second["result"]["configOptions"], "effort"), "low");
  EXPECT_FALSE(h.answered(first));
  Json refused = h.call("session/prompt", rbPrompt(s->id, "now?"));
  EXPECT_EQ(svctest::errorText(refused), "session/prompt: session already has an active prompt");
  // A bad change is still refused at once, and queues nothing.
  Json bad = h.call("test/switch", rbSwitch(s->id, "model", "acme/none"));
  EXPECT_EQ(svctest::errorCode(bad), kInvalidParams);
  EXPECT_EQ(svctest::errorText(bad), "session/set_model: unknown model \"acme/none\"");
  build->open();

  Json r = h.response(first);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(rbCurrent(r["result"]["configOptions"], "model"), "acme/m2");
  EXPECT_EQ(rbCurrent(r["result"]["configOptions"], "effort"), "low");
  auto builds = factory->builds();
  ASSERT_EQ(builds.size(), 3u);
  EXPECT_EQ(builds[1].model, "acme/m2");
  EXPECT_EQ(builds[2].model, "acme/m2");
  EXPECT_EQ(builds[2].effort, std::optional<std::string>("low"));
  EXPECT_TRUE(*builds[1].released);
  {
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->pendingConfig.empty());
    EXPECT_FALSE(s->maintenanceDone);
  }
  turn(h, s->id, "now", "yes");
}

// Work in progress refuses a change with -32600 and its reason, and nothing changes.
TEST_F(RebuildTest, PendingPromptsAndBackgroundJobsRefuseAChange) {
  rbHarness h(factory);
  auto s = h.newSession(workspace());
  ASSERT_TRUE(s);
  turn(h, s->id, "hello", "hi");
  auto old = s->currentCtrl();

  // A permission request waits for the client.
  auto asked = std::async(std::launch::async, [old] {
    auto r = old->requestApprovalWithReasonOptions(base::Background(), "web_fetch",
                                                   "https://a.test/x", "", "", false, false);
    return r && r->approved;
  });
  ASSERT_TRUE(rbEventually([&] { return old->PendingPrompt(); }));
  Json r = h.call("test/switch", rbSwitch(s->id, "model", "acme/m2"));
  EXPECT_EQ(svctest::errorCode(r), kInvalidRequest);
  EXPECT_EQ(svctest::errorText(r), "session config: answer pending prompts before switching config");
  // Answered for the session: the grant is the user's and goes along with the session.
  old->Approve("1", true, true, false);
  ASSERT_EQ(asked.wait_for(kRbWait), std::future_status::ready);
  EXPECT_TRUE(asked.get());
  ASSERT_FALSE(old->SessionAuthorizations().Grants.empty());

  // A background job of the session runs.
  jobs::jobtest::JobGate gate;
  auto job = factory->builds()[0].jobs->StartForSession(session::BranchID(old->SessionPath()),
                                                        "bash", "sleep 60", gate.Func());
  ASSERT_TRUE(rbEventually([&] { return old->RuntimeStatus().BackgroundJobs > 0; }));
  r = h.call("test/switch", rbSwitch(s->id, "work_mode", "economy"));
  EXPECT_EQ(svctest::errorCode(r), kInvalidRequest);
  EXPECT_EQ(svctest::errorText(r), "session config: stop background jobs before switching config");
  EXPECT_EQ(factory->buildCount(), 1u);
  EXPECT_EQ(s->currentCtrl(), old);
  {
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->pendingConfig.empty());
    EXPECT_FALSE(s->maintenanceDone);
    EXPECT_EQ(s->runtimeProfile, "balanced");
  }

  gate.Open();
  ASSERT_TRUE(rbEventually([&] { return old->RuntimeStatus().BackgroundJobs == 0; }));
  r = h.call("test/switch", rbSwitch(s->id, "work_mode", "economy"));
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(rbCurrent(r["result"]["configOptions"], "work_mode"), "economy");
  auto next = s->currentCtrl();
  EXPECT_EQ(factory->builds().back().profile, "economy");
  EXPECT_EQ(next->SessionAuthorizations(), old->SessionAuthorizations());
  std::lock_guard lock(s->mu);
  // The economy profile has no planner.
  EXPECT_EQ(s->runtimeState.PlannerMode, "off");
}

// Changes that cannot be resolved, a factory without model states and a factory that fails.
TEST_F(RebuildTest, ChangesThatCannotBeMadeLeaveTheSessionAsItIs) {
  rbHarness h(factory);
  auto s = h.newSession(workspace());
  ASSERT_TRUE(s);
  turn(h, s->id, "hello", "hi");
  auto old = s->currentCtrl();
  struct Case {
    const char* name;
    std::function<void()> setup;
    Json change;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unknown model", [] {}, rbSwitch(s->id, "model", "acme/zz"), kInvalidParams,
       "session/set_model: unknown model \"acme/zz\""},
      {"unknown effort reads as an option change", [] {}, rbSwitch(s->id, "effort", "max"),
       kInvalidParams, "session/set_config_option: unknown effort \"max\""},
      {"no model states", [&] { factory->bare = true; }, rbSwitch(s->id, "model", "acme/m2"),
       kInvalidRequest, "session/set_model: model switching is unavailable in this session"},
      {"factory failure",
       [&] {
         factory->bare = false;
         factory->failing = true;
       },
       rbSwitch(s->id, "model", "acme/m2"), kInternalError, "session config: no runtime for you"},
  };
  for (const Case& c : cases) {
    c.setup();
    Json r = h.call("test/switch", c.change);
    EXPECT_EQ(svctest::errorCode(r), c.code) << c.name;
    EXPECT_EQ(svctest::errorText(r), c.text) << c.name;
    EXPECT_EQ(s->currentCtrl(), old) << c.name;
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->model, "acme/m1") << c.name;
    EXPECT_FALSE(s->maintenanceDone) << c.name;
    EXPECT_TRUE(s->pendingConfig.empty()) << c.name;
  }
  // The old runtime goes on working.
  factory->failing = false;
  turn(h, s->id, "still there?", "yes");
  EXPECT_EQ(lastRequestedModel(), "m1");
}

// A pending change whose model left the configuration during the turn: the client is told after
// the turn, sees the options in force, and the change does not hold later turns back.
TEST_F(RebuildTest, APendingChangeThatFailsIsReportedAfterTheTurnAndDropped) {
  rbHarness h(factory);
  auto s = h.newSession(workspace());
  ASSERT_TRUE(s);
  testvendor::Gate stall;
  enqueueStalled(stall, " done");
  const int64_t prompt = h.send("session/prompt", rbPrompt(s->id, "work"));
  ASSERT_TRUE(stall.WaitReached());
  ASSERT_TRUE(h.call("test/switch", rbSwitch(s->id, "model", "acme/m2")).contains("result"));
  factory->removeModel("acme/m2");
  const size_t before = h.messages().size();
  stall.Open();
  EXPECT_EQ(h.response(prompt)["result"].value("stopReason", ""), "end_turn");

  auto msgs = h.messages();
  auto updates = rbUpdates(msgs, before, h.indexOf(msgs, prompt));
  size_t warning = SIZE_MAX;
  for (size_t i = 0; i < updates.size(); ++i) {
    const Json& u = updates[i].second;
    if (u.value("sessionUpdate", "") == "agent_message_chunk" &&
        u["content"].value("text", "").find("[warning]") != std::string::npos) {
      warning = i;
    }
  }
  ASSERT_NE(warning, SIZE_MAX);
  EXPECT_EQ(updates[warning].second["content"].value("text", ""),
            "\n\n[warning] session config switch failed after turn: unknown model \"acme/m2\"");
  ASSERT_LT(warning + 1, updates.size());
  EXPECT_EQ(updates[warning + 1].second.value("sessionUpdate", ""), "config_option_update");
  EXPECT_EQ(rbCurrent(updates[warning + 1].second["configOptions"], "model"), "acme/m1");
  EXPECT_EQ(factory->buildCount(), 1u);
  {
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->pendingConfig.empty());
    EXPECT_EQ(s->model, "acme/m1");
  }
  turn(h, s->id, "again", "ok");
}

// The warnings among the session updates of msgs[from, to), in order.
std::vector<std::string> rbWarnings(const std::vector<Json>& msgs, size_t from, size_t to) {
  std::vector<std::string> out;
  for (auto& [i, u] : rbUpdates(msgs, from, to)) {
    const std::string text =
        u.value("sessionUpdate", "") == "agent_message_chunk" ? u["content"].value("text", "") : "";
    if (text.starts_with("\n\n[warning] ")) out.push_back(text.substr(12));
  }
  return out;
}

// A change queued during a turn that finds a background job running when the turn ends is
// refused after the turn and dropped; the next prompt is accepted.
TEST_F(RebuildTest, APendingChangeRefusedForABackgroundJobIsDroppedAfterTheTurn) {
  rbHarness h(factory);
  auto s = h.newSession(workspace());
  ASSERT_TRUE(s);
  turn(h, s->id, "hello", "hi");
  auto old = s->currentCtrl();
  testvendor::Gate stall;
  enqueueStalled(stall, " done");
  const int64_t prompt = h.send("session/prompt", rbPrompt(s->id, "work"));
  ASSERT_TRUE(stall.WaitReached());
  ASSERT_TRUE(h.call("test/switch", rbSwitch(s->id, "model", "acme/m2")).contains("result"));
  jobs::jobtest::JobGate gate;
  auto job = factory->builds()[0].jobs->StartForSession(session::BranchID(old->SessionPath()),
                                                        "bash", "sleep 60", gate.Func());
  ASSERT_TRUE(rbEventually([&] { return old->RuntimeStatus().BackgroundJobs > 0; }));
  const size_t before = h.messages().size();
  stall.Open();
  EXPECT_EQ(h.response(prompt)["result"].value("stopReason", ""), "end_turn");
  auto msgs = h.messages();
  EXPECT_EQ(rbWarnings(msgs, before, h.indexOf(msgs, prompt)),
            std::vector<std::string>{"session config switch failed after turn: session config: "
                                     "stop background jobs before switching config"});
  EXPECT_EQ(factory->buildCount(), 1u);
  {
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->pendingConfig.empty());
    EXPECT_EQ(s->model, "acme/m1");
  }
  turn(h, s->id, "again", "ok");
  gate.Open();
  ASSERT_TRUE(rbEventually([&] { return old->RuntimeStatus().BackgroundJobs == 0; }));
}

// Two failures in one application of pending changes: a rebuild that fails and a change that
// arrived during it and no longer resolves. The first is the result (reported after the turn),
// the second is reported on its own, first.
TEST_F(RebuildTest, TheFirstFailureIsTheResultAndALaterOneIsReportedOnItsOwn) {
  rbHarness h(factory);
  auto s = h.newSession(workspace());
  ASSERT_TRUE(s);
  testvendor::Gate stall;
  enqueueStalled(stall, " done");
  const int64_t prompt = h.send("session/prompt", rbPrompt(s->id, "work"));
  ASSERT_TRUE(stall.WaitReached());
  ASSERT_TRUE(h.call("test/switch", rbSwitch(s->id, "model", "acme/m2")).contains("result"));
  auto build = factory->holdBuild(1);
  const size_t before = h.messages().size();
  stall.Open();
  ASSERT_TRUE(build->waitReached());
  // Queued behind the rebuild in progress.
  ASSERT_TRUE(h.call("test/switch", rbSwitch(s->id, "model", "acme/m3")).contains("result"));
  factory->removeModel("acme/m3");
  factory->failing = true;
  build->open();
  EXPECT_EQ(h.response(prompt)["result"].value("stopReason", ""), "end_turn");
  auto msgs = h.messages();
  EXPECT_EQ(rbWarnings(msgs, before, h.indexOf(msgs, prompt)),
            (std::vector<std::string>{
                "session config switch failed after failed maintenance: unknown model "
                "\"acme/m3\"",
                "session config switch failed after turn: session config: no runtime for you"}));
  factory->failing = false;
  {
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->pendingConfig.empty());
    EXPECT_EQ(s->model, "acme/m1");
  }
  turn(h, s->id, "again", "ok");
}

// A close that lands after the turn ended but before its pending change is rebuilt: the client
// that closed the session hears nothing more of it.
TEST_F(RebuildTest, APendingChangeOfASessionClosedAfterTheTurnIsNotReported) {
  rbHarness h(factory);
  auto s = h.newSession(workspace());
  ASSERT_TRUE(s);
  testvendor::Gate stall;
  enqueueStalled(stall, " done");
  const int64_t prompt = h.send("session/prompt", rbPrompt(s->id, "work"));
  ASSERT_TRUE(stall.WaitReached());
  ASSERT_TRUE(h.call("test/switch", rbSwitch(s->id, "model", "acme/m2")).contains("result"));
  auto old = s->currentCtrl();
  // The pending change is resolved after the turn's end; the close takes the session then.
  std::atomic<bool> taken = false;
  factory->onNextState([&](const std::string& model) {
    if (model != "acme/m2") return false;
    taken = h.svc().takeSession(s->id) == s;
    return true;
  });
  const size_t before = h.messages().size();
  stall.Open();
  EXPECT_EQ(h.response(prompt)["result"].value("stopReason", ""), "end_turn");
  EXPECT_TRUE(taken);
  auto msgs = h.messages();
  EXPECT_TRUE(rbWarnings(msgs, before, h.indexOf(msgs, prompt)).empty());
  EXPECT_TRUE(rbOptionUpdates(msgs, before, h.indexOf(msgs, prompt)).empty());
  EXPECT_EQ(factory->buildCount(), 1u);
  s->abortAndWait();
  old->Close();
  s->releaseSessionLease();
}

// A delete that has taken the session from the registry counts as a delete at once.
TEST_F(RebuildTest, ARebuildOfASessionBeingDeletedAnswersDeleted) {
  rbHarness h(factory);
  auto s = h.newSession(workspace());
  ASSERT_TRUE(s);
  turn(h, s->id, "hello", "hi");
  factory->onNextState([&](const std::string&) {
    h.send("session/delete", Json{{"sessionId", s->id}});
    EXPECT_TRUE(rbEventually([&] { return h.svc().session(s->id) == nullptr; }));
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->deleted);
    return true;
  });
  auto r = h.svc().switchSessionModel(base::Background(), s, "acme/m2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "session config: session is deleted");
  EXPECT_EQ(factory->buildCount(), 1u);
}

// A delete while the rebuild builds: the delete waits for it, the rebuild ends as deleted and
// gives its new runtime up, and the delete removes the session with the old runtime.
TEST_F(RebuildTest, ADeleteDuringARebuildEndsItAsDeleted) {
  rbHarness h(factory);
  auto s = h.newSession(workspace());
  ASSERT_TRUE(s);
  turn(h, s->id, "hello", "hi");
  const std::string path = s->currentTranscript();
  ASSERT_TRUE(fs::exists(path));
  auto build = factory->holdBuild(1);
  const int64_t change = h.send("test/switch", rbSwitch(s->id, "model", "acme/m2"));
  ASSERT_TRUE(build->waitReached());
  const int64_t del = h.send("session/delete", Json{{"sessionId", s->id}});
  ASSERT_TRUE(rbEventually([&] {
    std::lock_guard lock(s->mu);
    return s->deleted;
  }));
  EXPECT_FALSE(h.answered(del));
  build->open();

  Json r = h.response(change);
  EXPECT_EQ(svctest::errorCode(r), kInvalidRequest);
  EXPECT_EQ(svctest::errorText(r), "session config: session is deleted");
  EXPECT_EQ(h.response(del)["result"], Json::object());
  auto builds = factory->builds();
  ASSERT_EQ(builds.size(), 2u);
  EXPECT_TRUE(*builds[1].released);
  EXPECT_TRUE(*builds[0].released);
  EXPECT_EQ(h.svc().session(s->id), nullptr);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(session::SessionLeaseHeld(path));
  {
    std::lock_guard lock(s->mu);
    EXPECT_NE(s->ctrl, builds[1].ctrl.lock());
    EXPECT_FALSE(s->maintenanceDone);
  }
}

// A close takes the session out of the registry and then waits for its rebuild; a rebuild that
// would begin after that wait looked is refused, so no runtime outlives the closed session.
TEST_F(RebuildTest, ASessionBeingClosedIsNotRebuilt) {
  rbHarness h(factory);
  auto s = h.newSession(workspace());
  ASSERT_TRUE(s);
  turn(h, s->id, "hello", "hi");
  auto old = s->currentCtrl();
  ASSERT_EQ(h.svc().takeSession(s->id), s);
  auto r = h.svc().switchSessionModel(base::Background(), s, "acme/m2");
  ASSERT_FALSE(r);
  const auto* rpc = base::As<RPCError>(r.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, kInvalidRequest);
  EXPECT_EQ(r.error().Message(), "session config: session is closed");
  EXPECT_EQ(factory->buildCount(), 1u);
  EXPECT_EQ(s->currentCtrl(), old);
  {
    std::lock_guard lock(s->mu);
    EXPECT_FALSE(s->maintenanceDone);
  }
  s->abortAndWait();
  old->Close();
  s->releaseSessionLease();
}

// The new runtime's system prompt replaces the carried one, goes in front of a conversation
// without one, and a runtime without one takes the conversation unchanged. (A conversation
// without a system prompt cannot be saved, so that one lives without a session folder.)
TEST_F(RebuildTest, TheNewRuntimesSystemPromptReplacesTheCarriedOne) {
  factory->setSystemPrompt("acme/m3", std::nullopt);
  rbHarness h(factory);
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    bool persist;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"replaced",
       "acme/m1",
       "acme/m2",
       true,
       {"system: you are a test on acme/m2", "user: q", "assistant: a"}},
      {"put in front",
       "acme/m3",
       "acme/m1",
       false,
       {"system: you are a test on acme/m1", "user: q", "assistant: a"}},
      {"kept",
       "acme/m2",
       "acme/m3",
       true,
       {"system: you are a test on acme/m2", "user: q", "assistant: a"}},
  };
  for (const Case& c : cases) {
    factory->setDefaultModel(c.from);
    factory->persist = c.persist;
    auto s = h.newSession(workspace());
    ASSERT_TRUE(s) << c.name;
    turn(h, s->id, "q", "a");
    Json r = h.call("test/switch", rbSwitch(s->id, "model", c.to));
    ASSERT_TRUE(r.contains("result")) << c.name << ": " << r.dump();
    EXPECT_EQ(rbConversation(s->currentCtrl()->History()), c.want) << c.name;
    if (!c.persist) continue;
    auto stored = session::LoadSession(s->currentTranscript());
    ASSERT_TRUE(stored && *stored) << c.name;
    EXPECT_EQ(rbConversation((*stored)->Snapshot()), c.want) << c.name;
  }
}

// The session's collaboration state moves over: a running goal in goal mode, plan mode in plan
// mode, and the tool approval mode.
TEST_F(RebuildTest, GoalPlanModeAndToolApprovalSurviveARebuild) {
  rbHarness h(factory);
  auto s = h.newSession(workspace());
  ASSERT_TRUE(s);
  turn(h, s->id, "hello", "hi");
  s->currentCtrl()->SetGoal("ship the release");
  ASSERT_EQ(s->currentCtrl()->GoalStatus(), "running");
  s->currentCtrl()->ApplyToolApprovalMode("auto");
  {
    std::lock_guard lock(s->mu);
    s->modeID = "goal";
    s->toolApprovalMode = "auto";
  }
  Json r = h.call("test/switch", rbSwitch(s->id, "model", "acme/m2"));
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(rbCurrent(r["result"]["configOptions"], "tool_approval"), "auto");
  auto next = s->currentCtrl();
  EXPECT_EQ(next->GoalStatus(), "running");
  EXPECT_EQ(next->Goal(), "ship the release");
  EXPECT_FALSE(next->PlanMode());
  EXPECT_EQ(next->ToolApprovalMode(), "auto");
  EXPECT_EQ(s->currentModeID(), "goal");

  next->ClearGoal();
  next->SetPlanMode(true);
  s->swapModeID("plan");
  r = h.call("test/switch", rbSwitch(s->id, "model", "acme/m3"));
  ASSERT_TRUE(r.contains("result")) << r.dump();
  next = s->currentCtrl();
  EXPECT_TRUE(next->PlanMode());
  EXPECT_EQ(s->currentModeID(), "plan");
  auto meta = loadACPMeta(s->currentTranscript());
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->CollaborationMode, "plan");
  EXPECT_EQ((*meta)->ToolApprovalMode, "auto");
  EXPECT_EQ((*meta)->Model, "acme/m3");
}

TEST(RebuildErrorTest, WorkInProgressRefusalsCarryTheirCodeAndText) {
  const base::Error err = activeSessionConfigWorkError("session config: busy");
  EXPECT_EQ(err.Message(), "session config: busy");
  const auto* rpc = base::As<RPCError>(err);
  ASSERT_NE(rpc, nullptr);
  EXPECT_NE(static_cast<const void*>(rpc), static_cast<const void*>(err.get()));
  EXPECT_EQ(rpc->Code, kInvalidRequest);
  EXPECT_EQ(rpc->Msg, "session config: busy");
}

}  // namespace
}  // namespace kestovan::acp
