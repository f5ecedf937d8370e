// The submit pipeline: which prompts answer with notices, which start background tasks and
// which become turns (and with what input), against a real agent on the scripted vendor with
// recording doubles of the session commands, references, goals and skills.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/context.h"
#include "base/format.h"
#include "base/unicode.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "i18n/i18n.h"
#include "memory/set.h"
#include "tool/tool.h"

namespace kestovan::control {
namespace {

using event::Kind;
using testvendor::ChatText;

// Session commands that record what they were asked; every operation fails with fail when set.
class submitCommands final : public sessionCommands {
 public:
  // The focus follows the colon even when it is empty, so a bare "/compact" records "compact:" and
  // stays distinct from "compact:focus on tests".
  base::Error compact(const base::Context&, std::string_view focus) override {
    return record("compact:" + std::string(focus));
  }
  base::Error newSession(const base::Context&) override { return record("new"); }
  base::Error clearSession(const base::Context&) override { return record("clear"); }
  std::string branchTreeText() override { return "* main\n  fix"; }
  // Splits on white space: the first word is the name, the second the turn as typed, counted from
  // 1. "fix 3" gives {fix, 3} and "whole" leaves the turn unset, which is how the pipeline chooses
  // between fork and branch. Further words are ignored.
  base::Result<branchTarget> parseBranchTarget(std::string_view arg) override {
    auto words = base::UnicodeFields(arg);
    if (words.empty()) return base::Fail(base::NewError("usage: /branch <name> [turn]"));
    branchTarget t{words[0], std::nullopt};
    if (words.size() > 1) t.turn = std::stoll(words[1]);
    return t;
  }
  // Records the turn as it arrives, counted from 0, so the recorded number is one less than the
  // one typed after "/branch".
  base::Error fork(int64_t turn, std::string_view name) override {
    return record(fmt::format("fork:{}:{}", turn, name));
  }
  base::Error branch(std::string_view name) override {
    return record("branch:" + std::string(name));
  }
  // Fails whatever fail holds, after recording the call, so one submission shows both that the
  // target arrived and how the error text becomes a notice.
  base::Error switchBranch(std::string_view target) override {
    record("switch:" + std::string(target));
    return base::NewError("no branch named " + std::string(target));
  }
  // Accepts exactly "2 code" and ignores the checkpoint list, so no checkpoints are needed. The
  // "bad rewind" text never shows up in the expected notices: the pipeline answers a parse failure
  // with its own usage line.
  base::Result<rewindTarget> parseRewind(std::string_view arg,
                                         const std::vector<checkpoint::Meta>&) override {
    if (arg == "2 code") return rewindTarget{2, RewindScope::kCode};
    return base::Fail(base::NewError("bad rewind"));
  }
  // The scope is written as its enum number, so kCode gives "rewind:2:0".
  base::Error rewind(int64_t turn, RewindScope scope) override {
    return record(fmt::format("rewind:{}:{}", turn, static_cast<int>(scope)));
  }

  // Returns a copy taken under the lock, because the lifecycle commands record from background
  // tasks while the test holds the object.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // An empty error means success. The mutex does not cover writes to this field, so set it before
  // submitting anything that reads it from a background task.
  base::Error fail;

 private:
  // The common path of the recording operations: it appends under the lock, then returns fail, so
  // a call that is made to fail still appears in Calls().
  base::Error record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    return fail;
  }
  // Guards calls_, which the submitting thread and the background tasks both append to.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// References: every "@" word becomes one line of the block; lines naming files are recognised
// by fixed prefixes.
class submitRefs final : public referenceResolver {
 public:
  refsResolution resolveRefs(const base::Context&, std::string_view text) override {
    return resolve("", text);
  }
  refsResolution resolveScopedRefs(const base::Context&, std::string_view text) override {
    return resolve("scoped ", text);
  }
  // Matches the whole line, so the returned reference can stand in for the line as the prompt.
  std::optional<std::string> fileRefLine(std::string_view line) override {
    if (line == "/ws/app.go") return "@/ws/app.go";
    return std::nullopt;
  }
  // Matches a prefix, so "/src/app.go explain it" counts too. The reference covers the path alone;
  // the words after it reach the model because the pipeline keeps the typed line.
  std::optional<std::string> slashPathLineRef(std::string_view line) override {
    if (line.starts_with("/src/app.go")) return "@src/app.go";
    return std::nullopt;
  }
  // Stands for a path that names no known file: the line goes to the model as typed, without a
  // context block, instead of being answered as an unknown command.
  bool slashPathLikeLine(std::string_view line) override { return line.starts_with("/tmp/"); }
  // Accepts an "@" anywhere, even inside a word, while resolve() needs it at the start of one. A
  // text can therefore hold references here and still resolve to an empty block.
  bool hasRefs(std::string_view text) override { return text.find('@') != std::string::npos; }
  std::vector<ref> detectRefs(std::string_view) override { return {}; }
  std::string refRoot(const ref& r) override { return r.baseDir; }

 private:
  static refsResolution resolve(std::string_view kind, std::string_view text) {
    refsResolution r;
    for (const auto& w : base::UnicodeFields(text)) {
      if (!w.starts_with('@')) continue;
      // The newline goes before each line but the first, so the block has no trailing newline and
      // an empty block stays "".
      if (!r.block.empty()) r.block += "\n";
      r.block += fmt::format("<{}file {}>", kind, w.substr(1));
      if (w == "@big.log") r.warnings.push_back("big.log is large; only its start is shown");
    }
    return r;
  }
};

// A goal machine that records the goal commands and shows the goal it was given.
class submitGoals final : public noGoalMachine {
 public:
  // The status is "running" as soon as a goal text is stored and empty before that, which lets
  // "/goal" answer "goal: none" on a fresh harness.
  goalView snapshot() override {
    std::lock_guard lock(mu_);
    return {goal_, goal_.empty() ? "" : "running", GoalResearchMode::kDefault, ""};
  }
  // Records the text untouched, inner blanks included, and the mode as its number, so a test can
  // tell what the pipeline trimmed and which flag it understood. The stored text is what
  // snapshot() shows from then on.
  std::optional<goalStateWrite> set(std::string_view text, GoalResearchMode mode, std::string_view,
                                    const std::vector<evidence::TodoItem>&) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("set:{}:{}", text, static_cast<int>(mode)));
    goal_ = std::string(text);
    return std::nullopt;
  }
  // Records into the same list as set(), so the order of the two calls can be checked: the goal
  // first, then its strictness.
  std::optional<goalStateWrite> setStrict(bool strict,
                                          const std::vector<evidence::TodoItem>&) override {
    std::lock_guard lock(mu_);
    calls_.push_back(strict ? "strict" : "lenient");
    return std::nullopt;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::string goal_;
  std::vector<std::string> calls_;
};

// A skill set over a fixed list. Names are compared exactly, so "/Lint" does not find "lint", and
// the first of two equal names would win. render() returns a recognisable text such as "rendered
// lint with src tests", leaving out " with " when there are no arguments.
class submitSkills final : public skillSet {
 public:
  explicit submitSkills(std::vector<skill::Skill> list) : list_(std::move(list)) {}
  std::optional<skill::Skill> bySlashName(std::string_view name) override {
    for (const auto& s : list_) {
      if (s.SlashName() == name) return s;
    }
    return std::nullopt;
  }
  std::vector<skill::Skill> slashList() override { return list_; }
  std::string render(const skill::Skill& s, std::string_view arguments) override {
    return "rendered " + s.Name + (arguments.empty() ? "" : " with " + std::string(arguments));
  }

 private:
  std::vector<skill::Skill> list_;
};

// Claims "/mcp" alone or followed by a blank, and emits no notice itself, so a claimed line leaves
// the notice list empty. "/mcp__x" shares the prefix but is not claimed, and goes on through the
// pipeline.
class submitManagement final : public managementCommands {
 public:
  bool managementNotice(std::string_view trimmed) override {
    return trimmed == "/mcp" || trimmed.starts_with("/mcp ");
  }
};

// An empty run_as leaves an ordinary skill that is rendered into the prompt; skill::kRunAsSubagent
// makes one that needs a task and a runner.
skill::Skill submitSkill(std::string name, std::string_view run_as = "") {
  skill::Skill s;
  s.Name = std::move(name);
  s.RunAs = std::string(run_as);
  return s;
}

// The controller driver with every recording double in place.
class submitHarness : public ControllerDriver {
 public:
  // Starts from Base() and replaces the neighbours. Commands and goals are the harness's own
  // objects, so calls from several controllers add up in one record, while references, skills and
  // management are new on each call. "$1" in the command body takes the first argument: "/deploy
  // web" becomes "Deploy web to production."
  Parts Full() {
    Parts p = Base();
    p.SessionCommands = commands;
    p.References = std::make_shared<submitRefs>();
    p.Goals = goals;
    p.Skills = std::make_shared<submitSkills>(std::vector<skill::Skill>{
        submitSkill("lint"), submitSkill("fmt"), submitSkill("review", skill::kRunAsSubagent)});
    p.Management = std::make_shared<submitManagement>();
    command::Command deploy;
    deploy.Name = "deploy";
    deploy.Body = "Deploy $1 to production.";
    p.Commands = {deploy};
    return p;
  }
  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    for (const auto& e : sink->Of(Kind::Notice)) out.push_back(e.Text);
    return out;
  }

  // Shared with the controllers, so the recorded calls can still be read after a controller is
  // closed.
  std::shared_ptr<submitCommands> commands = std::make_shared<submitCommands>();
  std::shared_ptr<submitGoals> goals = std::make_shared<submitGoals>();
};

// Gives each test one harness for its whole length. The table tests use plain TEST and make a
// harness per case instead.
class SubmitTest : public ::testing::Test, public submitHarness {};

// Prompts that answer at once (or from a background task) and never reach the model.
TEST(SubmitPipelineTest, CommandsAnsweredWithNotices) {
  const std::string usage_shell(i18n::English().ShellExecEmpty);
  struct Case {
    std::string text;
    bool http;
    std::vector<std::string> notices;
    bool turn_done = false;  // an admitted turn that ends without a model request
  };
  // Near misses matter here: "/compactly" and "/compact" followed by a tab are not "/compact", and
  // "/clear" takes no argument, yet "/tree" ignores one. "/mcp" expects no notice because the
  // double claims it silently.
  const std::vector<Case> cases = {
      {"! ", false, {usage_shell}},
      {"!ls", true, {"shell commands are unavailable from this frontend"}},
      {"/remember", false, {"nothing to remember"}},
      {"/remember \t ", true, {"nothing to remember"}},
      {"/compactly", false, {"unknown command: /compactly"}},
      {"/compact\tnow", false, {"unknown command: /compact\tnow"}},
      {"/newx", false, {"unknown command: /newx"}},
      {"/clear now", false, {"unknown command: /clear now"}},
      {"  /tree extra  ", false, {"* main\n  fix"}},
      {"/branch", false, {"usage: /branch <name> [turn]"}},
      {"/rewind foo", false, {"usage: /rewind [turn] [code|conversation|both]"}},
      {"/switch nowhere", false, {"no branch named nowhere"}},
      {"/review", false, {"usage: /review <task>"}},
      {"/review   ", true, {"usage: /review <task>"}},
      {"/prometheus", false, {"usage: /prometheus <your task description>"}},
      {"/prometheus --strict", false, {"usage: /prometheus <your task description>"}},
      {"/plan-exec --strict", false, {"no active plan with todos to execute"}},
      {"/mcp", false, {}},
      {"/goal", false, {"goal: none \u2014 set one with /goal <objective>"}},
      {"/goal off", false, {"goal cleared"}},
      {"/mcp__x", false, {"unknown command: /mcp__x"}, true},
  };
  // A new harness per case keeps notices, requests and finished turns of one prompt out of the
  // next one's counts.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    submitHarness f;
    auto c = f.Build(f.Full());
    if (tc.http) {
      c->SubmitHTTP(tc.text);
    } else {
      c->Submit(tc.text);
    }
    // Waits only where a turn is expected; for the other cases there would be no TurnDone event to
    // wait for. "/mcp__x" shows that a line can be admitted as a turn, be answered with a notice
    // and end without an error.
    if (tc.turn_done) {
      ASSERT_TRUE(f.WaitTurnDone(1));
      EXPECT_FALSE(f.sink->Of(Kind::TurnDone)[0].Err);
    }
    c->Close();
    EXPECT_EQ(f.Notices(), tc.notices);
    EXPECT_EQ(f.sink->Count(Kind::TurnDone), tc.turn_done ? 1u : 0u);
    EXPECT_TRUE(f.Requests().empty());
  }
}

// Prompts that become turns, and the input the model receives.
TEST(SubmitPipelineTest, TurnsAndTheirInput) {
  struct Case {
    std::string text;
    bool http;
    std::string input;  // the end of the last user message the model got
    std::vector<std::string> notices;
  };
  // A line naming a file is replaced by its reference, so "/ws/app.go" ends as "@/ws/app.go",
  // whereas "/src/app.go explain it" keeps the typed line below the block. The multi-line "#" text
  // is a prompt, not a quick note.
  const std::vector<Case> cases = {
      {"// comment", false, "// comment", {}},
      {"/* block */ why", false, "/* block */ why", {}},
      {"# heading\nsecond line", false, "# heading\nsecond line", {}},
      {"read @notes.md and @big.log",
       false,
       "Referenced context:\n\n<file notes.md>\n<file big.log>\n\nread @notes.md and @big.log",
       {"big.log is large; only its start is shown"}},
      {"read @notes.md",
       true,
       "Referenced context:\n\n<scoped file notes.md>\n\nread @notes.md",
       {}},
      {"/ws/app.go", false, "Referenced context:\n\n<file /ws/app.go>\n\n@/ws/app.go", {}},
      {"/src/app.go explain it",
       false,
       "Referenced context:\n\n<file src/app.go>\n\n/src/app.go explain it",
       {}},
      {"/tmp/out.txt what is this", false, "/tmp/out.txt what is this", {}},
      {"/deploy web", false, "Deploy web to production.", {}},
      {"/lint src tests", false, "rendered lint with src tests", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    submitHarness f;
    f.Enqueue(ChatText("ok"));
    auto c = f.Build(f.Full());
    if (tc.http) {
      c->SubmitHTTP(tc.text);
    } else {
      c->Submit(tc.text);
    }
    ASSERT_TRUE(f.WaitTurnDone(1));
    c->Close();
    EXPECT_FALSE(f.sink->Of(Kind::TurnDone)[0].Err);
    EXPECT_EQ(f.Notices(), tc.notices);
    std::string got = f.LastUserText(0);
    // Compares the end alone, so text placed ahead of the prompt in the same message does not
    // affect the case.
    EXPECT_TRUE(got.ends_with(tc.input)) << got;
  }
}

// A user turn skips command recognition; an edited prompt marks the new user message; a
// delivery-recovery prompt is an ordinary turn when no recovery is pending.
TEST_F(SubmitTest, EntryPointsWithoutCommandRecognition) {
  Enqueue(ChatText("one"));
  Enqueue(ChatText("two"));
  Enqueue(ChatText("three"));
  auto c = Build(Full());
  c->SubmitUserTurn("/tree", "");
  ASSERT_TRUE(WaitTurnDone(1));
  // The second argument is the new prompt; the third is the earlier text, kept in the message's
  // Original field.
  c->SubmitEditedDisplay("", "fix the parser", "fix the lexer");
  ASSERT_TRUE(WaitTurnDone(2));
  c->SubmitDeliveryRecovery("", "/new");
  ASSERT_TRUE(WaitTurnDone(3));
  c->Close();
  EXPECT_TRUE(LastUserText(0).ends_with("/tree")) << LastUserText(0);
  EXPECT_TRUE(LastUserText(2).ends_with("/new")) << LastUserText(2);
  // Proves that "/tree" was not recognised: the double's branchTreeText() records no call, so a
  // recognised command would show as a notice and nowhere else. For "/new" the recorded calls are
  // checked as well.
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(commands->Calls().empty());
  std::vector<provider::Message> users;
  // Three user messages in one session also show that "/new" did not start another one.
  for (const auto& m : sess->Snapshot()) {
    if (m.Role == "user") users.push_back(m);
  }
  ASSERT_EQ(users.size(), 3u);
  EXPECT_FALSE(users[0].Edited);
  EXPECT_TRUE(users[1].Edited);
  EXPECT_EQ(users[1].Original, "fix the lexer");
}

// "#" quick notes and "/remember" append to the project's memory document, under its notes
// heading.
TEST_F(SubmitTest, QuickNotesGoToTheProjectMemory) {
  auto set = std::make_shared<memory::Set>(memory::Load(Workspace(), ""));
  const std::string doc = set->DocPath("project");
  Parts p = Full();
  p.MemorySet = set;
  auto c = Build(std::move(p));
  // Blanks after "#" are dropped, and a tab separates "/remember" from its text just as a blank
  // would.
  c->Submit("#  buy milk");
  c->SubmitHTTP("/remember\tcall the bank");
  c->Close();
  EXPECT_EQ(Notices(),
            (std::vector<std::string>{"remembered \u2192 " + doc, "remembered \u2192 " + doc}));
  // The whole document is compared, so the headings must be written once and the second note must
  // join the same list.
  std::ifstream in(doc);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_EQ(body.str(), "# Project memory\n\n## Notes\n\n- buy milk\n- call the bank\n");
}

// "/compact", "/new" and "/clear" run on background tasks and report success or failure;
// without session commands they all fail with the same text.
TEST_F(SubmitTest, LifecycleCommandsRunInTheBackground) {
  auto c = Build(Full());
  c->Submit("/compact focus on tests");
  c->Submit("/compact");
  c->Submit("/new");
  c->Submit("/clear");
  // The test relies on Close to let the background tasks finish; without it the calls and notices
  // below could be incomplete.
  c->Close();
  auto calls = commands->Calls();
  // Sorted because the tasks are independent and may finish in any order; the notices are sorted
  // for the same reason.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"clear", "compact:", "compact:focus on tests", "new"}));
  auto notices = Notices();
  std::sort(notices.begin(), notices.end());
  EXPECT_EQ(notices,
            (std::vector<std::string>{"compacted", "compacted", "context cleared", "new session"}));
  EXPECT_TRUE(sink->Of(Kind::TurnDone).empty());
}

// First a failing compaction, whose error follows "compaction failed: ", then a second controller
// built from Base() alone. Both report to the same sink, so the first is closed before the second
// starts, which fixes the position of its notice.
TEST_F(SubmitTest, LifecycleFailuresAndTheNeutralCommands) {
  commands->fail = base::NewError("turn running");
  auto c = Build(Full());
  c->Submit("/compact x");
  c->Close();
  Parts p = Base();
  auto neutral = Build(std::move(p));
  // The controller's own lifecycle and history commands.
  neutral->Submit("/clear");
  neutral->Submit("/rewind 1");
  neutral->Close();
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0], "compaction failed: turn running");
  // Leaves out the compaction notice, then sorts: "/clear" answers from a background task, so its
  // notice may come before or after that of "/rewind".
  std::vector<std::string> rest(notices.begin() + 1, notices.end());
  std::sort(rest.begin(), rest.end());
  // The arguments parse; a turn without a checkpoint is refused with the usage text.
  EXPECT_EQ(rest, (std::vector<std::string>{"context cleared",
                                            "usage: /rewind [turn] [code|conversation|both]"}));
}

// "/branch name N" forks after turn N; "/branch name" branches everything; "/rewind" passes its
// parsed target on.
TEST_F(SubmitTest, HistoryCommandsReachTheSessionCommands) {
  auto c = Build(Full());
  c->Submit("/branch fix 3");
  c->Submit("/branch whole");
  c->Submit("/rewind 2 code");
  c->Submit("/switch main");
  c->Close();
  // Compared unsorted, unlike the lifecycle commands, so these calls must arrive in the order
  // submitted. The typed turn 3, counted from 1, becomes 2, counted from 0.
  EXPECT_EQ(commands->Calls(),
            (std::vector<std::string>{"fork:2:fix", "branch:whole", "rewind:2:0", "switch:main"}));
  // Successful fork, branch and rewind calls add no notice. "/switch main" fails because the
  // double refuses every target, even one that its tree text lists.
  EXPECT_EQ(Notices(), (std::vector<std::string>{"no branch named main"}));
}

// A goal set with flags leaves plan mode, sets goal then strictness, and starts pursuing it.
TEST_F(SubmitTest, GoalSetStartsATurn) {
  Enqueue(ChatText("on it"));
  auto c = Build(Full());
  // Plan mode is switched on first, so that finding it off afterwards proves the goal command left
  // it.
  c->applyPlanMode(true);
  c->SubmitDisplay("shown", "/goal --strict --no-research Port   the parser");
  ASSERT_TRUE(WaitTurnDone(1));
  c->Submit("/goal");
  c->Close();
  EXPECT_FALSE(c->PlanMode());
  // The flags are stripped and "--no-research" arrives as mode 2. The goal keeps its three inner
  // blanks here and in the "/goal" answer, while the "goal set" notice shows them collapsed.
  EXPECT_EQ(goals->Calls(), (std::vector<std::string>{"set:Port   the parser:2", "strict"}));
  EXPECT_EQ(Notices(), (std::vector<std::string>{"goal set \u2192 Port the parser",
                                                 "goal: Port   the parser"}));
  EXPECT_TRUE(LastUserText(0).ends_with("Start pursuing the active goal now.")) << LastUserText(0);
}

// "--strict" and two blanks: the request keeps one leading blank; the goal is shortened.
TEST_F(SubmitTest, PrometheusStrictPlanningInterview) {
  Enqueue(ChatText("first question?"));
  auto c = Build(Full());
  c->Submit("/prometheus --strict  build X");
  ASSERT_TRUE(WaitTurnDone(1));
  c->Close();
  // The goal is "plan: " and the request with its leading blank removed, in mode 0; the model's
  // text below still carries that blank.
  EXPECT_EQ(goals->Calls(), (std::vector<std::string>{"set:plan: build X:0", "strict"}));
  EXPECT_EQ(Notices(), (std::vector<std::string>{"prometheus: starting planning interview"}));
  const std::string got = LastUserText(0);
  EXPECT_NE(got.find("You are Prometheus, a strategic planner."), std::string::npos);
  EXPECT_TRUE(
      got.ends_with("## User request\n\n build X\n\nBegin the interview by asking your "
                    "first clarifying question."))
      << got;
}

TEST_F(SubmitTest, PlanExecRoutesTheTodosByModule) {
  Enqueue(ChatText("dispatching"));
  // A project in the workspace with two source folders.
  std::filesystem::create_directories(Workspace() + "/.git");
  for (const char* file : {"/api/main.go", "/web/index.js"}) {
    std::filesystem::create_directories(std::filesystem::path(Workspace() + file).parent_path());
    std::ofstream(Workspace() + file) << "x";
  }
  auto c = Build(Full());
  // One finished and one open step make the counts differ: the notice speaks of 2 steps, the
  // closing note of 1/2 completed. The goal takes its text from the first step, blanks collapsed,
  // although that step is completed. The step seeded as pending is expected as in_progress.
  agent->SeedTodoState({{"write   the parser", "completed", ""}, {"test it", "pending", ""}});
  c->Submit("/plan-exec --strict");
  ASSERT_TRUE(WaitTurnDone(1));
  c->Close();
  EXPECT_EQ(goals->Calls(),
            (std::vector<std::string>{"set:execute plan: write the parser:0", "strict"}));
  EXPECT_EQ(Notices(),
            (std::vector<std::string>{"plan-exec: detected 2 modules \u2014 api, web",
                                      "plan-exec: dispatching 2 plan steps (strict=true)"}));
  const std::string want =
      "You are the execution conductor. Route each step to the right sub-agent by module.\n\n"
      "## Project modules detected\n\n- api/\n- web/\n\n"
      "Route steps to the module they belong to. Steps in different modules can run in "
      "parallel.\n\n"
      "## Plan steps\n\n- [x] write   the parser (completed)\n- [ ] test it (in_progress)\n\n"
      "## Routing rules\n"
      "1. Group steps by MODULE \u2014 same module = serial, different modules = parallel batches\n"
      "2. Research/exploration across modules = use parallel_tasks\n"
      "3. Dispatch each batch via parallel_tasks \u2014 each sub-agent gets one module\u2019s "
      "context\n"
      "4. Verify each batch before the next\n"
      "5. Failures: fix before moving on\n"
      "\nGoal: each sub-agent focuses on one module and does not carry irrelevant context.\n"
      "\nNote: 1/2 steps are already completed. Focus on the remaining 1 steps.\n";
  const std::string got = LastUserText(0);
  EXPECT_TRUE(got.ends_with(want)) << got;
}

// Invocation lists: rendered in Offset order with the text last; an unknown or mistyped one
// cancels the whole submission; subagent skills need a task and a runner.
TEST_F(SubmitTest, InvocationLists) {
  Enqueue(ChatText("ok"));
  auto c = Build(Full());
  // Offsets 9 and 2 are given in reverse, so "lint" must be rendered before "fmt". The blanks
  // around " lint " show that names are trimmed before the lookup.
  c->SubmitInvocationDisplay("shown", "tidy up", {{"fmt", "skill", 9}, {" lint ", "skill", 2}});
  ASSERT_TRUE(WaitTurnDone(1));
  c->SubmitInvocationDisplay("", "x", {{"lint", "skill", 0}, {"nope", "skill", 1}});
  c->SubmitInvocationDisplay("", "x", {{"review", "skill", 0}});
  c->SubmitInvocationDisplay("", "  ", {{"review", "subagent", 0}});
  // Passes the checks that stop the three lists above, so it is admitted as a turn and fails there
  // for want of a runner. That is why its error is in the second TurnDone and not among the
  // notices.
  c->SubmitInvocationDisplay("", "check it", {{"review", "subagent", 0}});
  ASSERT_TRUE(WaitTurnDone(2));
  c->Close();
  EXPECT_TRUE(LastUserText(0).ends_with("rendered lint\n\nrendered fmt\n\ntidy up"))
      << LastUserText(0);
  EXPECT_EQ(Notices(), (std::vector<std::string>{"unknown invocation: /nope",
                                                 "invocation /review is subagent, not skill",
                                                 "subagent invocation requires a task"}));
  auto done = sink->Of(Kind::TurnDone);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].Err.Message(), "subagent skill runner is unavailable");
  // The one request belongs to the first list; the failed turn ended before reaching the model.
  EXPECT_EQ(Requests().size(), 1u);
}

// A subagent skill typed as a slash command runs through the skill runner as a visible call.
TEST_F(SubmitTest, SubagentSkillSlashCommand) {
  std::vector<std::string> tasks;
  Parts p = Full();
  p.SkillRunner = [&](const base::Context&, const skill::Skill& s, std::string_view task,
                      const skill::SubagentRunOptions&) -> base::Result<std::string> {
    tasks.push_back(s.Name + ":" + std::string(task));
    return std::string("reviewed");
  };
  auto c = Build(std::move(p));
  c->Submit("/review   the  diff");
  ASSERT_TRUE(WaitTurnDone(1));
  c->Close();
  EXPECT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].substr(0, 7), "review:");
  // Searches for the task instead of comparing it whole, so other text may surround it. The extra
  // blanks typed in "the  diff" must be collapsed.
  EXPECT_NE(tasks[0].find("the diff"), std::string::npos);
  auto results = sink->Of(Kind::ToolResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Tool.Name, "run_skill");
  EXPECT_EQ(results[0].Tool.Output, tool::DuvedSubagentHostDecisionText("reviewed"));

  // Without a runner the turn fails with the skill's name.
  auto none = Build(Full());
  none->Submit("/review the diff");
  // Both controllers share one sink, so this turn is the second TurnDone event and its error is at
  // index 1.
  ASSERT_TRUE(WaitTurnDone(2));
  none->Close();
  EXPECT_EQ(sink->Of(Kind::TurnDone)[1].Err.Message(),
            "subagent skill runner is unavailable for /review");
}

// RunSkill only resolves and renders: no turn, no notice, no skill run.
TEST_F(SubmitTest, RunSkillRendersTheInvocationAndRunsNothing) {
  bool ran = false;
  Parts p = Full();
  p.SkillRunner = [&](const base::Context&, const skill::Skill&, std::string_view,
                      const skill::SubagentRunOptions&) -> base::Result<std::string> {
    ran = true;
    return std::string();
  };
  auto c = Build(std::move(p));
  struct Case {
    std::string line;
    std::optional<std::string> want;
  };
  // The slash is optional, outer blanks are dropped and inner ones collapsed. A subagent skill is
  // rendered like any other, and a name that finds no skill gives nullopt instead of an error.
  for (const Case& tc : std::vector<Case>{
           {"/lint", "rendered lint"},
           {"  /fmt  src   lib \t", "rendered fmt with src lib"},
           {"/review the diff", "rendered review with the diff"},
           {"lint", "rendered lint"},
           {"/deploy web", std::nullopt},  // a custom command, not a skill
           {"/Lint", std::nullopt},
           {"/nope", std::nullopt},
           {"   ", std::nullopt},
       }) {
    EXPECT_EQ(c->RunSkill(tc.line), tc.want) << tc.line;
  }
  c->Close();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(sink->Events().empty());
  EXPECT_TRUE(Requests().empty());
}

// Each failing row would also trip a later check or isolates one: a blank name is reported before
// a blank task, and a blank task before the unknown name "nope". The last row is read-only and
// fails although SkillRunner is set, so that runner does not serve read-only runs.
TEST_F(SubmitTest, RunSubagentProfileChecksInOrder) {
  struct seenRun {
    std::string task;
    bool host_initiated;
    std::string parent;
  };
  std::vector<seenRun> seen;
  Parts p = Full();
  p.SkillRunner = [&](const base::Context& ctx, const skill::Skill&, std::string_view task,
                      const skill::SubagentRunOptions& opts) -> base::Result<std::string> {
    seen.push_back({std::string(task), opts.HostInitiated, agent::ParentSession(ctx)});
    return std::string("profile answer");
  };
  auto c = Build(std::move(p));
  struct Case {
    std::string name, task;
    bool read_only;
    std::string err;
  };
  for (const auto& tc : std::vector<Case>{
           {" ", " ", false, "subagent name is required"},
           {"nope", "\t", false, "subagent task is required"},
           {"nope", "t", false, "unknown or disabled subagent profile \"nope\""},
           {"lint", "t", false, "skill \"lint\" is not runAs=subagent"},
           {" review ", "t", true, "subagent skill runner is unavailable for \"review\""},
       }) {
    SCOPED_TRACE(tc.name + "/" + tc.task);
    auto got = c->RunSubagentProfile(base::Background(), tc.name, tc.task, tc.read_only);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), tc.err);
  }
  auto got = c->RunSubagentProfile(base::Background(), "review", "  audit the diff ", false);
  c->Close();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, tool::DuvedSubagentHostDecisionText("profile answer"));
  // One entry proves that none of the rejected calls reached the runner.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].task, "audit the diff");
  EXPECT_TRUE(seen[0].host_initiated);
  // The caller passes a plain background context, so the parent session seen by the runner must
  // have been added by the controller.
  EXPECT_EQ(seen[0].parent, "abc");
}

// Writing uses a fixed key order; reading accepts another order and ignores the unknown key "x".
// FromJson returns an error, so a false result means success.
TEST(InvocationRequestTest, JsonForm) {
  InvocationRequest r{"review", "subagent", 12};
  EXPECT_EQ(base::CompactJson(ToJson(r)), R"({"name":"review","kind":"subagent","offset":12})");
  InvocationRequest back;
  auto parsed =
      base::ParseJsonKeepNumbers(R"({"offset":12,"kind":"subagent","name":"review","x":true})");
  ASSERT_TRUE(parsed);
  ASSERT_FALSE(FromJson(*parsed, back));
  EXPECT_EQ(back, r);
  // Each text is valid JSON, so the failure must come from FromJson: a string offset, a numeric
  // name, an offset of 2^32, which needs more than 32 bits, and an array in place of an object.
  for (std::string_view bad :
       {R"({"offset":"1"})", R"({"name":3})", R"({"offset":4294967296})", R"([1])"}) {
    SCOPED_TRACE(bad);
    InvocationRequest out;
    auto v = base::ParseJsonKeepNumbers(bad);
    ASSERT_TRUE(v);
    EXPECT_TRUE(FromJson(*v, out));
  }
}

// Checks the limit from both sides: 160 characters stay as they are, and 170 become 160 plus
// "...", 163 in total. The last line shows that a placeholder without an argument stays in the
// text.
TEST(ShortGoalForNoticeTest, CollapsesAndCuts) {
  EXPECT_EQ(ShortGoalForNotice("  port \t the\n parser "), "port the parser");
  const std::string long_goal(170, 'g');
  EXPECT_EQ(ShortGoalForNotice(long_goal), std::string(160, 'g') + "...");
  EXPECT_EQ(ShortGoalForNotice(std::string(160, 'g')), std::string(160, 'g'));
  EXPECT_EQ(fillCatalogueText("a %s b %v c %d", {"1", "2"}), "a 1 b 2 c %d");
}

}  // namespace
}  // namespace kestovan::control
