// The delegation tools driven through real parent turns against the scripted model vendor, which
// tells the parent and child requests apart by the first line of their system message; the real
// file, shell and wait tools on a temporary workspace; stored transcripts in a real session
// folder; background runs as jobs of the real job manager.
#include "agent/tasktool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "agent/agent_testing.h"
#include "agent/context.h"
#include "agent/subagentrun.h"
#include "agent/subagentstore.h"
#include "base/env.h"
#include "base/json.h"
#include "config/config.h"
#include "jobs/jobs.h"
#include "paths/locations.h"
#include "provider/openai/openai.h"
#include "session/session.h"
#include "skill/store.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "testvendor/router.h"
#include "tool/builtin/workspace.h"
#include "tool/registry.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testvendor::ChatText;
using testvendor::ChatToolCalls;
using TaskStrings = std::vector<std::string>;

std::string taskJson(const base::Json& v) { return base::CompactJson(v); }

std::string firstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

const std::string kTaskChild = firstLine(DefaultSubagentSystemPrompt);
const std::string kReadOnlyChild = firstLine(ReadOnlySubagentSystemPrompt);

// The messages of one request of one agent with that role, in order.
TaskStrings taskContents(const testvendor::Router& model, const std::string& who, size_t req,
                         std::string_view role) {
  auto reqs = model.Requests(who);
  if (req >= reqs.size()) return {};
  return testvendor::MessageContents(reqs[req], role);
}

// The tools offered in the first request of one agent, by name.
std::map<std::string, base::Json> taskOffered(const testvendor::Router& model,
                                              const std::string& who) {
  std::map<std::string, base::Json> out;
  auto reqs = model.Requests(who);
  if (reqs.empty()) return out;
  for (const auto& f : testvendor::OfferedFunctions(reqs[0])) out[f.value("name", "")] = f;
  return out;
}

class TaskToolTest : public AgentFixture {
 protected:
  TaskToolTest() {
    tool::builtin::RegisterBuiltins();
    tool::builtin::Workspace ws;
    ws.WorkDir = dir.path();
    for (auto& t : ws.Tools({"read_file", "write_file", "bash", "wait"})) tools->Add(t);
    provider::Message sys;
    sys.Role = "system";
    sys.Content = "parent agent";
    sess->Add(std::move(sys));
    std::filesystem::create_directories(SessionDir());
    TaskToolOptions o;
    o.Provider = prov;
    o.ParentRegistry = tools;
    o.MaxSteps = 30;
    task = NewTaskToolWithOptions(std::move(o));
    task->WithTranscripts(store, dir.path(), "m1", "");
    tools->Add(task);
    tools->Add(NewReadOnlyTaskTool(task));
  }
  ~TaskToolTest() override { vendor.Stop(); }

  std::string Path(std::string_view rel) const {
    return (std::filesystem::path(dir.path()) / rel).string();
  }
  std::string SessionDir() const { return session_dir.path(); }

  // One parent turn: the parent calls `name` with args, then answers "done".
  base::Error ParentCalls(const base::Context& ctx, std::string_view name, const base::Json& args,
                          Options opts = {}) {
    model.Queue("parent agent", ChatToolCalls({{"call_t", std::string(name), taskJson(args)}}));
    model.Queue("parent agent", ChatText("done"));
    auto a = MakeAgent(std::move(opts));
    return a->Run(ctx, "delegate");
  }
  // The parent's tool message after its n-th request.
  std::string ParentToolMessage(size_t req) const {
    auto tools_msgs = taskContents(model, "parent agent", req, "tool");
    return tools_msgs.empty() ? "" : tools_msgs.back();
  }

  testsupport::TempDir dir{"kestovan-task-ws-"};
  testsupport::TempDir session_dir{"kestovan-task-sess-"};
  // The agents, told apart by the first line of their system message.
  testvendor::Router model{vendor};
  SubagentStorePtr store = NewSubagentStore(session_dir.path() + "/subagents");
  std::shared_ptr<TaskTool> task;
};

// A plain foreground task without a persisted parent session: the child gets the default system
// prompt, the start preamble and the workspace block before the prompt, a cut-down tool set with
// a foreground-only shell; its answer comes back without a reference line.
TEST_F(TaskToolTest, ForegroundEphemeralRun) {
  model.Queue(kTaskChild,
              ChatToolCalls({{"w", "write_file",
                              taskJson({{"path", Path("out.txt")}, {"content", "hi\n"}})}}));
  model.Queue(kTaskChild, ChatText("wrote out.txt"));
  ASSERT_FALSE(ParentCalls(base::Background(), "task",
                           {{"prompt", "write hi"}, {"description", "write file"}}));

  const TaskStrings users = taskContents(model, kTaskChild, 0, "user");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0], std::string(kSubagentStartPreamble) +
                          "<workspace-context event=\"SubagentWorkspace\">\nCurrent workspace: \"" +
                          dir.path() +
                          "\"\nFile tools interpret relative paths against this workspace. For "
                          "project inspection, prefer \".\" or relative paths unless the user "
                          "explicitly named another absolute path.\n</workspace-context>\n\nwrite "
                          "hi");
  EXPECT_EQ(taskContents(model, kTaskChild, 0, "system")[0], DefaultSubagentSystemPrompt);
  const auto offered = taskOffered(model, kTaskChild);
  EXPECT_TRUE(offered.count("write_file"));
  EXPECT_TRUE(offered.count("task"));  // one more delegation layer is left
  EXPECT_FALSE(offered.count("wait"));
  ASSERT_TRUE(offered.count("bash"));
  EXPECT_EQ(offered.at("bash")["parameters"]["properties"].size(), 1u);  // command only
  EXPECT_EQ(testsupport::FileText(Path("out.txt")), "hi\n");
  EXPECT_EQ(ParentToolMessage(1), "wrote out.txt");
}

// With a persisted parent session the run is stored: the answer carries the reference, the meta
// ends "completed", and a later call continues the transcript (no start preamble, the earlier
// exchange in the child's request).
TEST_F(TaskToolTest, StoredRunContinues) {
  const base::Context ctx = WithParentSession(base::Background(), "parent1");
  model.Queue(kTaskChild, ChatText("first answer"));
  ASSERT_FALSE(ParentCalls(ctx, "task", {{"prompt", "first"}}));
  const std::string reply = ParentToolMessage(1);
  ASSERT_THAT(reply, HasSubstr("Subagent reference: sa_"));
  const size_t at = reply.find("sa_");
  const std::string ref = reply.substr(at, reply.find_first_of(" \n", at) - at);
  auto meta = LoadMeta(store, ref);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->Status, kSubagentCompleted);
  EXPECT_EQ(meta->ParentSession, "parent1");
  EXPECT_EQ(meta->ParentToolCallID, "call_t");
  EXPECT_EQ(meta->Model, "m1");

  model.Queue(kTaskChild, ChatText("second answer"));
  ASSERT_FALSE(ParentCalls(ctx, "task", {{"prompt", "second"}, {"continue_from", ref}}));
  const TaskStrings users = taskContents(model, kTaskChild, 1, "user");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_THAT(users[0], HasSubstr("first"));
  EXPECT_THAT(users[1], Not(StartsWith("<subagent-context")));
  EXPECT_THAT(users[1], HasSubstr("second"));
  EXPECT_THAT(ParentToolMessage(3), HasSubstr("second answer"));
  EXPECT_THAT(ParentToolMessage(3), HasSubstr(ref));
}

// A read-only child may read, but its destructive command is refused and the file stays; it is
// offered no writer.
TEST_F(TaskToolTest, ReadOnlyChildCannotDestroy) {
  std::ofstream(Path("a.txt")) << "keep me\n";
  model.Queue(
      kReadOnlyChild,
      ChatToolCalls({{"r", "read_file", taskJson({{"path", Path("a.txt")}})},
                     {"b", "bash", taskJson({{"command", "rm -f a.txt"}, {"cwd", dir.path()}})}}));
  model.Queue(kReadOnlyChild, ChatText("a.txt says keep me"));
  ASSERT_FALSE(ParentCalls(base::Background(), "read_only_task", {{"prompt", "inspect a.txt"}}));
  EXPECT_EQ(testsupport::FileText(Path("a.txt")), "keep me\n");
  const auto offered = taskOffered(model, kReadOnlyChild);
  EXPECT_FALSE(offered.count("write_file"));
  EXPECT_FALSE(offered.count("task"));
  EXPECT_TRUE(offered.count("read_file"));
  ASSERT_TRUE(offered.count("bash"));
  EXPECT_THAT(offered.at("bash")["parameters"]["properties"]["command"].value("description", ""),
              HasSubstr("Read-only shell command"));
  const TaskStrings results = taskContents(model, kReadOnlyChild, 1, "tool");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_THAT(results[1], HasSubstr("blocked: read-only subagents"));
  EXPECT_EQ(ParentToolMessage(1), "a.txt says keep me");
}

// A writer bound to "sub" writes there and is refused outside; without an enforced sandbox its
// shell is dropped.
TEST_F(TaskToolTest, PathBoundWriter) {
  std::filesystem::create_directories(Path("sub"));
  model.Queue(
      kTaskChild,
      ChatToolCalls(
          {{"in", "write_file", taskJson({{"path", Path("sub/ok.txt")}, {"content", "in\n"}})},
           {"out", "write_file", taskJson({{"path", Path("no.txt")}, {"content", "out\n"}})}}));
  model.Queue(kTaskChild, ChatText("done writing"));
  ASSERT_FALSE(
      ParentCalls(base::Background(), "task", {{"prompt", "write"}, {"write_paths", {"sub"}}}));
  EXPECT_EQ(testsupport::FileText(Path("sub/ok.txt")), "in\n");
  EXPECT_FALSE(std::filesystem::exists(Path("no.txt")));
  EXPECT_FALSE(taskOffered(model, kTaskChild).count("bash"));
}

// Failures before any child starts, called directly.
TEST_F(TaskToolTest, Refusals) {
  task->WithProfileLookup([](std::string_view name) -> std::optional<ProfileDefinition> {
    if (name != "reader") return std::nullopt;
    ProfileDefinition d;
    d.Name = "reader";
    d.Body = "reader profile";
    d.ReadOnly = true;
    return d;
  });
  const base::Context top = withCallContext(base::Background(), "call_x", nullptr, nullptr, false);
  struct Case {
    std::string name;
    base::Context ctx;
    std::string tool;
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bad json", top, "task", "{", "invalid args: "},
      {"wrong type", top, "task", R"({"prompt":3})", "invalid args: "},
      {"blank prompt", top, "task", R"({"prompt":"  "})", "prompt is required"},
      {"ro blank prompt", top, "read_only_task", R"({"prompt":""})", "prompt is required"},
      {"both refs", WithParentSession(top, "p"), "task",
       R"({"prompt":"x","continue_from":"sa_a","fork_from":"sa_b"})",
       "continue_from and fork_from are mutually exclusive; pass only continue_from"},
      {"continue without session", top, "task", R"({"prompt":"x","continue_from":"sa_a"})",
       "subagent continuation requires a persisted session; none is active in this run"},
      {"depth", WithSubagentDepth(top, 2), "task", R"({"prompt":"x"})",
       "subagent delegation depth limit reached (max_subagent_depth=2)"},
      {"ro depth", WithSubagentDepth(top, 2), "read_only_task", R"({"prompt":"x"})",
       "subagent delegation depth limit reached (max_subagent_depth=2)"},
      {"read-only profile with paths", top, "task",
       R"({"prompt":"x","profile":"reader","write_paths":["a"]})",
       "write_paths is not valid for read-only tasks"},
      {"unknown profile", top, "task", R"({"prompt":"x","profile":"nope"})",
       "unknown profile \"nope\""},
      {"dropped writers", top, "task", R"({"prompt":"x","tools":["bash"],"write_paths":["."]})",
       "no path-bound write tools available after dropping unbound writers: bash"},
      {"background without jobs", top, "task", R"({"prompt":"x","run_in_background":true})",
       "background execution is not available in this context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tools->Get(c.tool)->Execute(c.ctx, c.args);
    ASSERT_FALSE(got) << *got;
    EXPECT_THAT(got.error().Message(), StartsWith(c.want));
  }
  EXPECT_TRUE(model.Requests(kTaskChild).empty());
  EXPECT_TRUE(model.Requests(kReadOnlyChild).empty());

  // With limit 1 no subagent may delegate.
  task->WithMaxSubagentDepth(0);
  auto got = task->Execute(WithSubagentDepth(top, 1), R"({"prompt":"x"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "subagent delegation depth limit reached (max_subagent_depth=1)");
}

TEST(TaskToolStepsTest, DefaultCap) {
  struct Case {
    int parent, requested, want;
  };
  for (const auto& c :
       std::vector<Case>{{0, 0, 0}, {7, 0, 5}, {30, 0, 15}, {30, 3, 3}, {-1, 0, 0}}) {
    TaskToolOptions o;
    o.MaxSteps = c.parent;
    EXPECT_EQ(NewTaskToolWithOptions(std::move(o))->childStepCap(c.requested), c.want)
        << c.parent << " " << c.requested;
  }
}

}  // namespace
}  // namespace kestovan::agent

namespace kestovan::agent {
namespace {

// A child tool that holds its caller until opened (at most a minute, so a broken test ends).
struct taskGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;

  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::minutes(1), [&] { return entered >= n; });
  }
  static std::shared_ptr<tool::Tool> Tool(const std::shared_ptr<taskGate>& g) {
    auto t = std::make_shared<tool::testing::FakeTool>("gate", true, R"({"type":"object"})");
    t->OnRun([g](const base::Context&, std::string_view) -> base::Result<std::string> {
      std::unique_lock l(g->mu);
      g->entered++;
      g->cv.notify_all();
      g->cv.wait_for(l, std::chrono::minutes(1), [&] { return g->open; });
      return std::string("opened");
    });
    return t;
  }
};

// The job id a background reply names.
std::string taskJobOf(const std::string& text) {
  const size_t at = text.find("task-");
  if (at == std::string::npos) return "";
  return text.substr(at, text.find('"', at) - at);
}

std::string taskRefOf(const std::string& text) {
  const size_t at = text.find("sa_");
  if (at == std::string::npos) return "";
  return text.substr(at, text.find_first_of(" \n", at) - at);
}

class TaskToolBackgroundTest : public TaskToolTest {
 protected:
  TaskToolBackgroundTest() { tools->Add(taskGate::Tool(gate)); }
  ~TaskToolBackgroundTest() override {
    gate->Open();
    manager->Close();
  }

  std::shared_ptr<taskGate> gate = std::make_shared<taskGate>();
  std::shared_ptr<jobs::Manager> manager = jobs::NewManager(nullptr);
  base::Context ctx = WithParentSession(jobs::WithSession(base::Background(), "S"), "parent1");
};

// A background task is a job of the session: the reply names the job and the reference at once;
// the child keeps emitting into the parent's sink after the parent's turn ended; `wait` in a
// later turn returns its answer, and the stored run ends "completed".
TEST_F(TaskToolBackgroundTest, CollectedWithWait) {
  model.Queue(kTaskChild, ChatToolCalls({{"g", "gate", "{}"}}));
  model.Queue(kTaskChild, ChatText("background answer"));
  Options opts;
  opts.Jobs = manager;
  ASSERT_FALSE(ParentCalls(
      ctx, "task", {{"prompt", "slow"}, {"description", "slow job"}, {"run_in_background", true}},
      opts));
  const std::string reply = ParentToolMessage(1);
  EXPECT_THAT(reply, StartsWith("Started background task \"task-"));
  EXPECT_THAT(reply, HasSubstr("(slow job).\nSubagent reference: sa_"));
  EXPECT_THAT(reply, HasSubstr("\nIt runs across turns; collect its final answer with wait"));
  const std::string ref = taskRefOf(reply);
  ASSERT_TRUE(gate->WaitEntered(1));
  // The parent's turn is over; the child now finishes.
  gate->Open();

  // Named explicitly: a wait without ids covers only jobs still running, and the child may have
  // finished by now.
  const std::string job_id =
      reply.substr(reply.find("\"task-") + 1,
                   reply.find('"', reply.find("\"task-") + 1) - reply.find("\"task-") - 1);
  model.Queue("parent agent",
              ChatToolCalls({{"call_w", "wait", R"({"job_ids":[")" + job_id + R"("]})"}}));
  model.Queue("parent agent", ChatText("collected"));
  ASSERT_FALSE(MakeAgent(opts)->Run(ctx, "collect"));
  const std::string waited = ParentToolMessage(3);
  EXPECT_THAT(waited, HasSubstr("background answer"));
  EXPECT_THAT(waited, HasSubstr(ref));

  bool nested_result = false;
  for (const auto& e : sink->Of(event::Kind::ToolResult)) {
    if (e.Tool.ID == "call_t/g" && e.Tool.ParentID == "call_t") nested_result = true;
  }
  EXPECT_TRUE(nested_result);
  auto meta = LoadMeta(store, ref);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->Status, kSubagentCompleted);
  // The job's context carries no call context: the recovery task id falls back to the
  // reference, and no plan-mode prefix reaches the child.
  EXPECT_THAT(taskContents(model, kTaskChild, 0, "user")[0], StartsWith("<subagent-context"));
}

// A background child that fails leaves the failed reference as the job's text and the stored
// run "failed".
TEST_F(TaskToolBackgroundTest, FailedChildKeepsItsReference) {
  Options opts;
  opts.Jobs = manager;
  ASSERT_FALSE(ParentCalls(ctx, "task", {{"prompt", "fail"}, {"run_in_background", true}}, opts));
  const std::string reply = ParentToolMessage(1);
  const std::string ref = taskRefOf(reply);
  ASSERT_FALSE(ref.empty());
  model.Queue("parent agent",
              ChatToolCalls({{"call_w", "wait", taskJson({{"job_ids", {taskJobOf(reply)}}})}}));
  model.Queue("parent agent", ChatText("collected"));
  ASSERT_FALSE(MakeAgent(opts)->Run(ctx, "collect"));
  EXPECT_THAT(ParentToolMessage(3), HasSubstr("Subagent reference (failed): " + ref));
  auto meta = LoadMeta(store, ref);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->Status, kSubagentFailed);
}

// A sink that throws once a child's tool call reaches it.
class taskThrowingSink final : public event::Sink {
 public:
  void Emit(event::Event e) override {
    if (e.Kind == event::Kind::ToolDispatch && !e.Tool.ParentID.empty()) {
      throw std::runtime_error("sink broke");
    }
  }
};

// A fault escaping the child inside the job becomes the job's failed text with the reference and
// the stored run "failed".
TEST_F(TaskToolBackgroundTest, FaultInsideTheJob) {
  const base::Context call = jobs::WithManager(
      withCallContext(ctx, "call_f", std::make_shared<taskThrowingSink>(), nullptr, false),
      manager);
  model.Queue(kTaskChild, ChatToolCalls({{"g", "gate", "{}"}}));
  gate->Open();
  auto got = task->Execute(call, R"({"prompt":"boom","run_in_background":true})");
  ASSERT_TRUE(got) << got.error().Message();
  const std::string ref = taskRefOf(*got);
  auto waited = tools->Get("wait")->Execute(call, taskJson({{"job_ids", {taskJobOf(*got)}}}));
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_THAT(*waited, HasSubstr("Subagent reference (failed): " + ref));
  EXPECT_THAT(*waited, HasSubstr("internal error: panic: sink broke"));
  auto meta = LoadMeta(store, ref);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->Status, kSubagentFailed);
}

// Without a scheduler a session runs at most three background tasks; with one, a further task is
// accepted and may queue.
TEST_F(TaskToolBackgroundTest, PerSessionLimitAndQueue) {
  // Plan mode is on for the parent's call; the jobs' contexts do not carry it.
  const base::Context call = jobs::WithManager(
      withCallContext(jobs::WithSession(base::Background(), "S"), "call_b", sink, nullptr, true),
      manager);
  // Every child asks for the gate first and answers only once it opens.
  for (int i = 0; i < 4; i++) model.Queue(kTaskChild, ChatToolCalls({{"g", "gate", "{}"}}));
  for (int i = 0; i < 4; i++) model.Queue(kTaskChild, ChatText("bg answer"));
  const std::string args = R"({"prompt":"slow","run_in_background":true})";
  for (int i = 0; i < 3; i++) {
    auto got = task->Execute(call, args);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_THAT(*got, HasSubstr("(task). It runs across turns"));  // no reference: not stored
  }
  ASSERT_TRUE(gate->WaitEntered(3));
  auto refused = task->Execute(call, args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "3 background tasks are already running for this session (limit 3); collect their "
            "results with wait \u2014 or run this sub-task in the foreground \u2014 before "
            "starting more");

  task->WithScheduler(NewSubagentScheduler(0, 0));
  auto queued = task->Execute(call, args);
  ASSERT_TRUE(queued) << queued.error().Message();
  EXPECT_THAT(*queued,
              HasSubstr("(task). It may wait in the session queue until a concurrency/write "
                        "slot is free. It runs across turns"));
  gate->Open();
  auto waited = tools->Get("wait")->Execute(call, "{}");
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(model.Requests(kTaskChild).size(), 8u);
  EXPECT_THAT(*waited, Not(HasSubstr("failed")));
  EXPECT_THAT(taskContents(model, kTaskChild, 0, "user")[0], StartsWith("<subagent-context"));
}

}  // namespace
}  // namespace kestovan::agent

namespace kestovan::agent {
namespace {

void taskWriteFile(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Profiles are skills with runAs "subagent" in the workspace's skills folder; the model and the
// effort follow the configuration, the arguments and the front matter in that order, through the
// provider resolver built over the configuration.
TEST_F(TaskToolTest, ProfileFromSkillStore) {
  testsupport::TempDir home{"kestovan-task-home-"};
  base::env::ScopedOverride env({});
  paths::ScopedOSFolders folders(
      {paths::Platform::kPosix, [h = home.path()] { return h; }, {}, {}});
  taskWriteFile(Path(".kestovan/skills/auditor/SKILL.md"),
                "---\ndescription: audits\nrunAs: subagent\nmodel: m-front\neffort: high\n"
                "read-only: true\nallowed-tools: [read_file, bash, write_file]\n---\nYou audit "
                "the code.\n");
  skill::Options so;
  so.HomeDir = home.path();
  so.KestovanHomeDir = home.path() + "/.kestovan";
  so.ProjectRoot = dir.path();
  so.Stderr = [](std::string_view) {};
  config::AgentConfig cfg;
  cfg.subagent_models["auditor"] = "m-cfg";

  std::vector<std::string> resolved;
  TaskToolOptions o;
  o.Provider = prov;
  o.ParentRegistry = tools;
  o.ResolveProvider = [&](std::string_view m,
                          std::string_view e) -> base::Result<SubagentConnection> {
    resolved.push_back(std::string(m) + "/" + std::string(e));
    provider::Config pc;
    pc.Name = "acme";
    pc.BaseURL = vendor.URL() + "/v1";
    pc.Model = std::string(m);
    auto p = provider::openai::New(pc, {});
    if (!p) return base::Fail(p.error());
    return SubagentConnection{*p, nullptr, 1000};
  };
  auto t = NewTaskToolWithOptions(std::move(o));
  t->WithTranscripts(store, dir.path(), "m1", "")
      .WithProfileLookup(SkillProfileLookup(skill::New(so)))
      .WithProfileConfigResolvers([&](std::string_view n) { return profileConfigModel(cfg, n); },
                                  [&](std::string_view n) { return profileConfigEffort(cfg, n); });
  tools->Add(t);

  const std::string args =
      taskJson({{"prompt", "audit"}, {"profile", "auditor"}, {"model", "m-arg"}});
  auto profile = t->ResolveProfile(args);
  ASSERT_TRUE(profile);
  EXPECT_EQ(*profile, (event::Profile{"m-cfg", "high"}));

  std::ofstream(Path("a.txt")) << "keep me\n";
  const std::string who = "You audit the code.";
  model.Queue(
      who,
      ChatToolCalls({{"b", "bash", taskJson({{"command", "rm -f a.txt"}, {"cwd", dir.path()}})}}));
  model.Queue(who, ChatText("audited"));
  ASSERT_FALSE(ParentCalls(WithParentSession(base::Background(), "parent1"), "task",
                           base::Json::parse(args)));
  EXPECT_EQ(resolved, std::vector<std::string>{"m-cfg/high"});
  ASSERT_EQ(model.Requests(who).size(), 2u);
  EXPECT_EQ(model.Requests(who)[0].value("model", ""), "m-cfg");
  // A read-only profile runs as a read-only child: no writer, a guarded shell; the file stays.
  const auto offered = taskOffered(model, who);
  EXPECT_FALSE(offered.count("write_file"));
  EXPECT_TRUE(offered.count("read_file"));
  EXPECT_EQ(testsupport::FileText(Path("a.txt")), "keep me\n");
  const std::string reply = ParentToolMessage(1);
  EXPECT_THAT(reply, HasSubstr("audited"));
  auto meta = LoadMeta(store, taskRefOf(reply));
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->Kind, "skill");
  EXPECT_EQ(meta->Name, "auditor");
  EXPECT_EQ(meta->Model, "m-cfg");
  EXPECT_EQ(meta->Effort, "high");
}

}  // namespace
}  // namespace kestovan::agent

namespace kestovan::agent {
namespace {

// The writer's claim: none for a foreground writer of a tool with neither scheduler nor
// workspace root; the whole workspace once any of the three asks for it; explicit paths resolved.
TEST(TaskToolClaimTest, WriterClaims) {
  testsupport::TempDir ws{"kestovan-task-claim-"};
  std::filesystem::create_directories(ws.path() + "/sub");
  const std::string root = std::filesystem::canonical(ws.path()).string();
  struct Case {
    std::string name;
    std::string workspace;
    bool scheduler;
    TaskArgs args;
    bool whole;
    std::vector<std::string> paths;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no root foreground", "", false, {}, false, {}, ""},
      {"scheduler", ws.path(), true, {}, true, {}, ""},
      {"root", ws.path(), false, {}, true, {}, ""},
      {"background", ws.path(), false, {.RunInBackground = true}, true, {}, ""},
      {"paths", ws.path(), false, {.WritePaths = {"sub"}}, false, {root + "/sub"}, ""},
      {"escape", ws.path(), false, {.WritePaths = {"../x"}}, false, {}, "write_paths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewTaskToolWithOptions({});
    t->WithTranscripts(nullptr, c.workspace, "", "");
    if (c.scheduler) t->WithScheduler(NewSubagentScheduler(0, 0));
    auto spec = t->buildTaskSpec(base::Background(), "p", "", "", c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(spec);
      EXPECT_THAT(spec.error().Message(), HasSubstr(c.err));
      continue;
    }
    ASSERT_TRUE(spec) << spec.error().Message();
    EXPECT_EQ(spec->WritePaths.WholeWorkspace, c.whole);
    EXPECT_EQ(spec->WritePaths.Paths, c.paths);
    EXPECT_EQ(spec->Kind, "task");
    EXPECT_EQ(spec->SystemPrompt, DefaultSubagentSystemPrompt);
  }
}

}  // namespace
}  // namespace kestovan::agent
