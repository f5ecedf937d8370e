// The fan-out tools driven through real parent turns and direct calls against the scripted model
// vendor, which answers the parent by its system message and each child by the prompt its first
// user message ends with; the real task tool, scheduler, transcript store and job manager; the
// real wait tool for background fleets.
#include "agent/fanout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "agent/agent_testing.h"
#include "agent/context.h"
#include "agent/scheduler.h"
#include "agent/subagentstore.h"
#include "base/json.h"
#include "jobs/jobs.h"
#include "session/session.h"
#include "testsupport/temp_dir.h"
#include "testvendor/router.h"
#include "tool/builtin/shell.h"
#include "tool/builtin/workspace.h"
#include "tool/registry.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testvendor::ChatText;
using testvendor::ChatToolCalls;

std::string fanJson(const base::Json& v) { return base::CompactJson(v); }

// The parent ("") is told apart by its system message; a child by its prompt, the end of its
// first user message (after the start preamble and the workspace block).
std::string fanRoute(const base::Json& body) {
  std::string system, user;
  for (const auto& m : body["messages"]) {
    const std::string role = m.value("role", "");
    if (role == "system" && system.empty()) system = m.value("content", "");
    if (role == "user" && user.empty()) user = m.value("content", "");
  }
  if (system == "parent agent") return "";
  const size_t cut = user.rfind("\n\n");
  return cut == std::string::npos ? user : user.substr(cut + 2);
}

// The parent answers from its queue; a child without a script of its own answers
// "answer <prompt>" to each request.
testvendor::Router fanRouter(testvendor::Vendor& vendor) {
  testvendor::Router r(vendor, fanRoute);
  r.Fallback("", testvendor::ChatError(400, "fanout test: no parent reply"));
  r.Default([](const std::string& prompt, int) { return ChatText("answer " + prompt); });
  return r;
}

// The requests of every child.
size_t fanChildRequests(const testvendor::Router& model) {
  size_t n = 0;
  for (const auto& who : model.Routes()) n += who.empty() ? 0 : model.Requests(who).size();
  return n;
}

// The last tool message of the parent's request req.
std::string fanParentToolMessage(const testvendor::Router& model, size_t req) {
  auto reqs = model.Requests("");
  if (req >= reqs.size()) return "";
  const std::vector<std::string> tools = testvendor::MessageContents(reqs[req], "tool");
  return tools.empty() ? "" : tools.back();
}

// A reply that waits at gate before anything is sent.
testvendor::Router::Script fanStalled(testvendor::Gate gate) {
  return [gate](int) {
    testvendor::Reply r = ChatText("late");
    r.Stall(gate);
    return r;
  };
}

// A provider whose every request runs under a deadline that has already passed: the child that
// uses it ends with a deadline error of its own while its parent's context is live.
class fanExpiredProvider final : public provider::Provider {
 public:
  explicit fanExpiredProvider(std::shared_ptr<provider::Provider> inner)
      : inner_(std::move(inner)) {}
  std::string Name() const override { return inner_->Name(); }
  base::Result<std::shared_ptr<base::Chan<provider::Chunk>>> Stream(
      const base::Context& ctx, const provider::Request& req) override {
    auto [expired, cancel] = base::WithTimeout(ctx, base::Duration::zero());
    return inner_->Stream(expired, req);
  }

 private:
  std::shared_ptr<provider::Provider> inner_;
};

// Records every event and cancels once a dispatch with the given id arrives.
class fanCancellingSink final : public event::Sink {
 public:
  fanCancellingSink(std::shared_ptr<RecordingSink> inner, std::string id, base::CancelFunc cancel)
      : inner_(std::move(inner)), id_(std::move(id)), cancel_(std::move(cancel)) {}
  void Emit(event::Event e) override {
    const bool hit = e.Kind == event::Kind::ToolDispatch && e.Tool.ID == id_;
    inner_->Emit(std::move(e));
    if (hit) cancel_();
  }

 private:
  std::shared_ptr<RecordingSink> inner_;
  std::string id_;
  base::CancelFunc cancel_;
};

class FanOutTest : public AgentFixture {
 protected:
  FanOutTest() {
    tool::builtin::RegisterBuiltins();
    tool::builtin::Workspace ws;
    ws.WorkDir = dir.path();
    for (auto& t : ws.Tools({"read_file", "wait"})) tools->Add(t);
    tools->Add(std::make_shared<tool::testing::FakeTool>("probe", true, R"({"type":"object"})"));
    provider::Message sys;
    sys.Role = "system";
    sys.Content = "parent agent";
    sess->Add(std::move(sys));
    std::filesystem::create_directories(session_dir.path());
    task = MakeTaskTool(30);
    tools->Add(task);
    tools->Add(NewParallelTasksTool(task));
    tools->Add(NewFleetTool(task));
  }
  ~FanOutTest() override {
    gate.Open();
    manager->Close();
    vendor.Stop();
  }

  // A task tool over the fixture's registry and store with a scheduler; the model "expired"
  // resolves to the provider whose requests are past their deadline.
  std::shared_ptr<TaskTool> MakeTaskTool(int max_steps) {
    TaskToolOptions o;
    o.Provider = prov;
    o.ParentRegistry = tools;
    o.MaxSteps = max_steps;
    o.ResolveProvider = [p = prov](std::string_view model,
                                   std::string_view) -> base::Result<SubagentConnection> {
      if (model == "expired") return SubagentConnection{std::make_shared<fanExpiredProvider>(p)};
      return SubagentConnection{p};
    };
    auto t = NewTaskToolWithOptions(std::move(o));
    t->WithTranscripts(store, dir.path(), "m1", "").WithScheduler(NewSubagentScheduler(6, 3));
    return t;
  }

  // One parent turn: the parent calls `name` with args as call `id`, then answers "done".
  base::Error ParentCalls(const base::Context& ctx, const std::string& id, const std::string& name,
                          const base::Json& args, Options opts = {}) {
    model.Queue("", ChatToolCalls({{id, name, fanJson(args)}}));
    model.Queue("", ChatText("done"));
    return MakeAgent(std::move(opts))->Run(ctx, "fan out");
  }

  // A direct call as the tool call "C" whose sink is `events`.
  base::Result<std::string> Call(const std::string& name, const base::Json& args,
                                 const base::Context& parent = base::Background()) {
    return tools->Get(name)->Execute(withCallContext(parent, "C", events, nullptr, false),
                                     fanJson(args));
  }

  // The event of kind k with this tool id; a default event when none.
  event::Event EventOf(event::Kind k, const std::string& id) const {
    for (const auto& e : sink->Of(k)) {
      if (e.Tool.ID == id) return e;
    }
    for (const auto& e : events->Of(k)) {
      if (e.Tool.ID == id) return e;
    }
    return {};
  }

  testsupport::TempDir dir{"kestovan-fanout-ws-"};
  testsupport::TempDir session_dir{"kestovan-fanout-sess-"};
  testvendor::Router model = fanRouter(vendor);
  SubagentStorePtr store = NewSubagentStore(session_dir.path() + "/subagents");
  std::shared_ptr<TaskTool> task;
  std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
  std::shared_ptr<jobs::Manager> manager = jobs::NewManager(nullptr);
  testvendor::Gate gate;
};

base::Json fanTasks(int n, const base::Json& extra = base::Json::object()) {
  base::Json tasks = base::Json::array();
  for (int i = 1; i <= n; ++i) {
    base::Json t = extra;
    t["prompt"] = "p" + std::to_string(i);
    tasks.push_back(t);
  }
  return tasks;
}

// Refusals before anything starts: no event reaches the sink and no child request is sent.
TEST_F(FanOutTest, Refusals) {
  const base::Json ro = {{"read_only", true}};
  struct Case {
    std::string name;
    std::string tool;
    base::Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no tasks", "parallel_tasks", base::Json::object(), "at least one task is required"},
      {"one task",
       "parallel_tasks",
       {{"tasks", fanTasks(1)}},
       "parallel_tasks with a single task is equivalent to task; use task instead"},
      {"65 tasks",
       "parallel_tasks",
       {{"tasks", fanTasks(65)}},
       "parallel_tasks accepts at most 64 tasks; got 65"},
      {"blank prompt",
       "parallel_tasks",
       {{"tasks", {{{"prompt", "a"}}, {{"prompt", " \t"}}, {{"prompt", "c"}}}}},
       "task 2: prompt is required"},
      {"item profile",
       "parallel_tasks",
       {{"tasks", {{{"prompt", "a"}}, {{"prompt", "b"}, {"profile", "x"}}}}},
       "invalid args: json: unknown field \"profile\""},
      {"item write_paths",
       "parallel_tasks",
       {{"tasks", {{{"prompt", "a"}, {"write_paths", {"a"}}}, {{"prompt", "b"}}}}},
       "invalid args: json: unknown field \"write_paths\""},
      {"top-level key",
       "parallel_tasks",
       {{"tasks", fanTasks(2)}, {"run_in_background", true}},
       "invalid args: json: unknown field \"run_in_background\""},
      {"wrong type", "parallel_tasks", {{"tasks", "p1"}}, "invalid args: json: cannot unmarshal"},
      {"fleet one",
       "fleet",
       {{"tasks", fanTasks(1)}},
       "fleet requires between 2 and 64 tasks (got 1)"},
      {"fleet 65",
       "fleet",
       {{"tasks", fanTasks(65, ro)}},
       "fleet requires between 2 and 64 tasks (got 65)"},
      {"fleet item key",
       "fleet",
       {{"tasks", {{{"prompt", "a"}, {"continue_from", "sa_x"}}, {{"prompt", "b"}}}}},
       "invalid args: json: unknown field \"continue_from\""},
      {"fleet top-level key",
       "fleet",
       {{"tasks", fanTasks(2, ro)}, {"parallel", true}},
       "invalid args: json: unknown field \"parallel\""},
      {"fleet blank prompt",
       "fleet",
       {{"tasks", {{{"prompt", "a"}}, {{"prompt", ""}}}}},
       "task 2: prompt is required"},
      {"fleet unknown profile",
       "fleet",
       {{"tasks",
         {{{"prompt", "a"}, {"read_only", true}}, {{"prompt", "b"}, {"profile", "nope"}}}}},
       "task 2: "},
      {"fleet writers without paths",
       "fleet",
       {{"tasks", fanTasks(2)}},
       "fleet preflight: write path conflict between task 1 and task 2"},
      {"fleet overlapping paths",
       "fleet",
       {{"tasks",
         {{{"prompt", "a"}, {"write_paths", {"src"}}},
          {{"prompt", "b"}, {"read_only", true}},
          {{"prompt", "c"}, {"write_paths", {"src/x"}}}}}},
       "fleet preflight: write path conflict between task 1 and task 3"},
      {"fleet background without jobs",
       "fleet",
       {{"tasks", fanTasks(2, ro)}, {"run_in_background", true}},
       "background execution is not available in this context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Call(c.tool, c.args);
    ASSERT_FALSE(got) << *got;
    EXPECT_THAT(got.error().Message(), StartsWith(c.want));
  }
  EXPECT_TRUE(events->Events().empty());
  EXPECT_EQ(fanChildRequests(model), 0u);

  // Without a task tool: fleet says so before it reads the arguments, parallel_tasks after
  // checking the items.
  auto fleet = NewFleetTool(nullptr)->Execute(base::Background(), "{");
  ASSERT_FALSE(fleet);
  EXPECT_EQ(fleet.error().Message(), "fleet is not configured");
  auto bad = NewParallelTasksTool(nullptr)->Execute(base::Background(), R"({"tasks":[{}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "parallel_tasks with a single task is equivalent to task; use task instead");
  auto none =
      NewParallelTasksTool(nullptr)->Execute(base::Background(), fanJson({{"tasks", fanTasks(2)}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "parallel_tasks is not configured");
}

// 64 items all start and finish through the scheduler's six slots; each is a nested "task" call
// under the parent's call, labelled by its description or "task-<n>", and the aggregate numbers
// the items by position.
TEST_F(FanOutTest, ParallelSixtyFourItems) {
  base::Json tasks = fanTasks(64);
  tasks[1]["description"] = "second look";
  ASSERT_FALSE(ParentCalls(base::Background(), "call_p", "parallel_tasks", {{"tasks", tasks}}));

  const std::string reply = fanParentToolMessage(model, 1);
  EXPECT_THAT(reply, StartsWith("Completed 64 parallel tasks:\n\u2500\u2500 task-1 \u2500\u2500\n"
                                "answer p1\n\u2500\u2500 task-2 \u2500\u2500\nanswer p2\n"));
  EXPECT_THAT(reply, HasSubstr("\u2500\u2500 task-64 \u2500\u2500\nanswer p64\n"));
  int dispatched = 0;
  for (const auto& e : sink->Of(event::Kind::ToolDispatch))
    dispatched += e.Tool.ParentID == "call_p";
  EXPECT_EQ(dispatched, 64);
  for (int i = 1; i <= 64; ++i) {
    const event::Event r = EventOf(event::Kind::ToolResult, "call_p/sub-" + std::to_string(i));
    EXPECT_EQ(r.Tool.Output, "answer p" + std::to_string(i));
    EXPECT_EQ(r.Tool.Name, "task");
  }
  const event::Event first = EventOf(event::Kind::ToolDispatch, "call_p/sub-1");
  EXPECT_EQ(first.Tool.ParentID, "call_p");
  EXPECT_EQ(first.Tool.Args, R"({"description":"task-1","prompt":"p1"})");
  EXPECT_TRUE(first.Tool.ReadOnly);
  EXPECT_EQ(EventOf(event::Kind::ToolDispatch, "call_p/sub-2").Tool.Args,
            R"({"description":"second look","prompt":"p2"})");
  // Every child is a read-only research child.
  ASSERT_EQ(model.Requests("p1").size(), 1u);
  EXPECT_EQ(model.Requests("p1")[0]["messages"][0].value("content", ""),
            ReadOnlySubagentSystemPrompt);
  std::set<std::string> offered;
  const std::vector<base::Json> p1 = model.Requests("p1");
  for (const auto& t : p1[0]["tools"]) offered.insert(t["function"]["name"]);
  EXPECT_TRUE(offered.count("probe"));
  EXPECT_FALSE(offered.count("parallel_tasks"));
  EXPECT_FALSE(offered.count("fleet"));
  EXPECT_EQ(task->Scheduler()->Usage(), SchedulerUsage{});
}

// One failing child: its block reads "[FAILED] ...", the others keep their answers, and the call
// itself succeeds. The same holds for a fleet.
TEST_F(FanOutTest, FailedItemAmongSuccesses) {
  model.Fallback("p2", [](int) { return testvendor::ChatError(400, "model refused"); });
  auto got = Call("parallel_tasks", {{"tasks", fanTasks(3)}});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, StartsWith("Completed 3 parallel tasks:\n\u2500\u2500 task-1 \u2500\u2500\n"
                               "answer p1\n\u2500\u2500 task-2 \u2500\u2500\n[FAILED] "));
  EXPECT_THAT(*got, HasSubstr("model refused"));
  EXPECT_THAT(*got, HasSubstr("\u2500\u2500 task-3 \u2500\u2500\nanswer p3\n"));
  EXPECT_THAT(EventOf(event::Kind::ToolResult, "C/sub-2").Tool.Err, HasSubstr("model refused"));

  auto fleet = Call("fleet", {{"tasks", fanTasks(3, {{"read_only", true}})}});
  ASSERT_TRUE(fleet) << fleet.error().Message();
  EXPECT_THAT(*fleet, StartsWith("Completed fleet of 3 tasks:\n\u2500\u2500 task-1 \u2500\u2500\n"
                                 "status: completed\nanswer p1\n\u2500\u2500 task-2 \u2500\u2500\n"
                                 "status: failed\n[FAILED] "));
  EXPECT_THAT(*fleet,
              HasSubstr("\u2500\u2500 task-3 \u2500\u2500\nstatus: completed\nanswer p3\n"));
}

// Cancelling a parallel_tasks call mid-way: the collector stops at once, the unfinished items
// become "[CANCELLED] context canceled", and the call returns only after every item task ended
// (each emitted its result).
TEST_F(FanOutTest, ParallelCancelledMidway) {
  model.Fallback("p2", fanStalled(gate));
  model.Fallback("p3", fanStalled(gate));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::optional<base::Result<std::string>> got;
  std::jthread call([&, ctx = ctx] {
    got = Call("parallel_tasks", {{"tasks", fanTasks(3)}}, ctx);
  });
  ASSERT_TRUE(gate.WaitReached(2));
  ASSERT_TRUE(events->WaitFor(event::Kind::ToolResult, 1));
  cancel();
  call.join();

  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(base::Is(got->error(), base::Canceled));
  EXPECT_EQ(got->error().Message(), "context canceled");
  const auto* cancelled = base::As<tool::builtin::CommandOutputError>(got->error());
  ASSERT_NE(cancelled, nullptr);
  EXPECT_THAT(cancelled->Output,
              StartsWith("Cancelled parallel tasks after completing 1 of 3 tasks:\n"
                         "\u2500\u2500 task-1 \u2500\u2500\nanswer p1\n"
                         "\u2500\u2500 task-2 \u2500\u2500\n[CANCELLED] "));
  EXPECT_THAT(cancelled->Output, HasSubstr("\u2500\u2500 task-3 \u2500\u2500\n[CANCELLED] "));
  EXPECT_THAT(cancelled->Output, HasSubstr("context canceled"));
  EXPECT_EQ(events->Of(event::Kind::ToolResult).size(), 3u);
  EXPECT_THAT(EventOf(event::Kind::ToolResult, "C/sub-2").Tool.Err, StartsWith("cancelled: "));
  EXPECT_EQ(task->Scheduler()->Usage(), SchedulerUsage{});
}

// Cancelling a fleet while it starts items: items not started yet are "skipped" (never
// dispatched, no request), started ones report their real outcome, and the call returns the
// cancelled aggregate with the context's error.
TEST_F(FanOutTest, FleetCancelledSkipsUnstarted) {
  model.Fallback("p1", fanStalled(gate));
  model.Fallback("p2", fanStalled(gate));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto cancelling = std::make_shared<fanCancellingSink>(events, "C/C/fleet-2", cancel);
  const base::Context call = withCallContext(ctx, "C", cancelling, nullptr, false);
  auto got =
      tools->Get("fleet")->Execute(call, fanJson({{"tasks", fanTasks(4, {{"read_only", true}})}}));

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "context canceled");
  const auto* cancelled = base::As<tool::builtin::CommandOutputError>(got.error());
  ASSERT_NE(cancelled, nullptr);
  EXPECT_THAT(cancelled->Output, StartsWith("Cancelled fleet after completing 0 of 4 tasks:\n"
                                            "\u2500\u2500 task-1 \u2500\u2500\n"
                                            "status: cancelled\n[CANCELLED] "));
  EXPECT_THAT(cancelled->Output,
              HasSubstr("\u2500\u2500 task-2 \u2500\u2500\nstatus: cancelled\n"));
  EXPECT_THAT(cancelled->Output,
              HasSubstr("\u2500\u2500 task-3 \u2500\u2500\nstatus: skipped\n[SKIPPED] context "
                        "canceled\n\u2500\u2500 task-4 \u2500\u2500\nstatus: skipped\n[SKIPPED] "
                        "context canceled\n"));
  EXPECT_EQ(events->Of(event::Kind::ToolDispatch).size(), 2u);
  EXPECT_EQ(events->Of(event::Kind::ToolResult).size(), 2u);
  EXPECT_TRUE(model.Requests("p3").empty());
  EXPECT_TRUE(model.Requests("p4").empty());
  EXPECT_EQ(task->Scheduler()->Usage(), SchedulerUsage{});
}

// A child that ends with a deadline of its own makes its item cancelled and the call fail with
// "context canceled", but the parent's turn goes on: the model sees the error line followed by
// the aggregate and answers.
TEST_F(FanOutTest, ChildDeadlineDoesNotEndTheTurn) {
  base::Json tasks = fanTasks(2);
  tasks[1]["model"] = "expired";
  ASSERT_FALSE(ParentCalls(base::Background(), "call_p", "parallel_tasks", {{"tasks", tasks}}));
  ASSERT_EQ(model.Requests("").size(), 2u);
  const std::string reply = fanParentToolMessage(model, 1);
  EXPECT_THAT(reply, StartsWith("error: context canceled\nCancelled parallel tasks after "
                                "completing 1 of 2 tasks:\n\u2500\u2500 task-1 \u2500\u2500\n"
                                "answer p1\n\u2500\u2500 task-2 \u2500\u2500\n[CANCELLED] "));
  EXPECT_THAT(reply, HasSubstr("deadline"));
  EXPECT_EQ(EventOf(event::Kind::ToolResult, "call_p").Tool.Err, "context canceled");
  EXPECT_EQ(sess->Snapshot().back().Content, "done");
}

// Nested ids as the agent's sink receives them for a call C: a parallel item is C/sub-n under C
// with its child's tools below it; a blocking fleet item is C/C/fleet-n (the fleet's own events
// pass through the call's forwarding sink too), with its child's tools one level below. A stored
// fleet item's reference is repeated after its output.
TEST_F(FanOutTest, NestedEventIDs) {
  model.Fallback("p1", [](int n) {
    if (n == 0) return ChatToolCalls({{"t1", "probe", "{}"}});
    return ChatText("probed");
  });
  ASSERT_FALSE(ParentCalls(base::Background(), "C", "parallel_tasks", {{"tasks", fanTasks(2)}}));
  EXPECT_EQ(EventOf(event::Kind::ToolDispatch, "C/sub-1").Tool.ParentID, "C");
  EXPECT_EQ(EventOf(event::Kind::ToolResult, "C/sub-1/t1").Tool.ParentID, "C/sub-1");
  EXPECT_EQ(EventOf(event::Kind::ToolResult, "C/sub-1/t1").Tool.Output, "probe {}");

  model.Fallback("p1", [](int n) {
    if (n % 2 == 0) return ChatToolCalls({{"t2", "probe", "{}"}});
    return ChatText("probed again");
  });
  const base::Context stored = WithParentSession(base::Background(), "parent1");
  ASSERT_FALSE(ParentCalls(
      stored, "F", "fleet",
      {{"tasks",
        {{{"prompt", "p1"}, {"read_only", true}}, {{"prompt", "p2"}, {"write_paths", {"out"}}}}}}));
  const event::Event d1 = EventOf(event::Kind::ToolDispatch, "F/F/fleet-1");
  EXPECT_EQ(d1.Tool.ParentID, "F");
  EXPECT_EQ(d1.Tool.Name, "task");
  EXPECT_EQ(d1.Tool.Args, R"({"description":"fleet-1","profile":"","prompt":"p1"})");
  EXPECT_TRUE(d1.Tool.ReadOnly);
  EXPECT_FALSE(EventOf(event::Kind::ToolDispatch, "F/F/fleet-2").Tool.ReadOnly);
  EXPECT_EQ(EventOf(event::Kind::ToolResult, "F/F/fleet-1/t2").Tool.ParentID, "F");

  const std::string reply = fanParentToolMessage(model, 3);
  ASSERT_THAT(reply, StartsWith("Completed fleet of 2 tasks:\n\u2500\u2500 task-1 \u2500\u2500\n"
                                "status: completed\nSubagent reference: sa_"));
  const std::string ref = extractSubagentRef(reply);
  ASSERT_THAT(ref, StartsWith("sa_"));
  EXPECT_THAT(reply, HasSubstr("Final answer:\nprobed again\nSubagent reference: " + ref +
                               "\n\u2500\u2500 task-2 \u2500\u2500\nstatus: completed\n"));
  auto meta = LoadMeta(store, ref);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->ParentToolCallID, "F/fleet-1");
  EXPECT_EQ(meta->Status, kSubagentCompleted);
}

// A background fleet is one "fleet" job: the call returns at once, the items report under the
// starting call's id (C/fleet/fleet-n, the job has no call context of its own), and wait
// collects the aggregate in a later turn.
TEST_F(FanOutTest, BackgroundFleetCollectedWithWait) {
  model.Fallback("p1", [g = gate](int) {
    testvendor::Reply r = ChatText("answer p1");
    r.Stall(g);
    return r;
  });
  Options opts;
  opts.Jobs = manager;
  const base::Context ctx =
      WithParentSession(jobs::WithSession(base::Background(), "S"), "parent1");
  ASSERT_FALSE(ParentCalls(
      ctx, "B", "fleet",
      {{"tasks", fanTasks(2, {{"read_only", true}})}, {"run_in_background", true}}, opts));
  const std::string started = fanParentToolMessage(model, 1);
  EXPECT_THAT(started, StartsWith("Started background fleet \"fleet-"));
  EXPECT_THAT(started, HasSubstr("\" (fleet(2)). Collect results with wait; you will be notified "
                                 "when it finishes."));
  // The turn is over while the first item still waits for its answer.
  ASSERT_TRUE(gate.WaitReached(1));
  gate.Open();

  // The fleet may have finished by now: wait for it by its id (a bare wait only waits for jobs
  // still running).
  const size_t id_at = started.find('"') + 1;
  const std::string job_id = started.substr(id_at, started.find('"', id_at) - id_at);
  model.Queue("",
              ChatToolCalls({{"W", "wait", fanJson({{"job_ids", base::Json::array({job_id})}})}}));
  model.Queue("", ChatText("collected"));
  ASSERT_FALSE(MakeAgent(opts)->Run(ctx, "collect"));
  const std::string waited = fanParentToolMessage(model, 3);
  EXPECT_THAT(waited, HasSubstr("Completed fleet of 2 tasks:\n\u2500\u2500 task-1 \u2500\u2500\n"
                                "status: completed\nSubagent reference: sa_"));
  EXPECT_THAT(waited, HasSubstr("Final answer:\nanswer p1\nSubagent reference: sa_"));

  const event::Event d1 = EventOf(event::Kind::ToolDispatch, "B/fleet/fleet-1");
  EXPECT_EQ(d1.Tool.ParentID, "B");
  EXPECT_THAT(EventOf(event::Kind::ToolResult, "B/fleet/fleet-2").Tool.Output,
              HasSubstr("answer p2"));
}

// Without "max_steps" an item runs with half the task tool's budget, at least 5, and without a
// limit of its own when the budget is 0.
TEST_F(FanOutTest, DefaultStepCap) {
  struct Case {
    int budget;
    std::string want;  // in the looping item's block
  };
  const std::vector<Case> cases = {
      {8, "paused after 5 tool-call rounds"},
      {30, "paused after 15 tool-call rounds"},
      {0, "finished after 20 rounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    const std::string loop = "loop" + std::to_string(c.budget);
    model.Fallback(loop, [](int n) {
      if (n >= 20) return ChatText("finished after 20 rounds");
      return ChatToolCalls({{"s" + std::to_string(n), "probe", fanJson({{"n", n}})}});
    });
    auto t = MakeTaskTool(c.budget);
    auto got = NewParallelTasksTool(t)->Execute(
        base::Background(),
        fanJson({{"tasks", {{{"prompt", loop}}, {{"prompt", "p" + std::to_string(c.budget)}}}}}));
    ASSERT_TRUE(got) << got.error().Message();
    const std::string& text = *got;
    EXPECT_THAT(text, HasSubstr(c.want));
    EXPECT_THAT(text, HasSubstr("answer p" + std::to_string(c.budget)));
  }
}

}  // namespace
}  // namespace kestovan::agent
