// The sandbox-escape, configuration-write, plan-mode trust and planner approvers on a real
// controller: prompts seen on the recording sink, answered through Approve (or AnswerQuestion)
// from the test's task as a front end answers them.
#include "control/approvers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "base/json.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "i18n/i18n.h"

namespace kestovan::control {
namespace {

// Runs each approver call on a std::async task, because the call blocks until its prompt is
// answered, while the test's own thread reads the sink and gives the answer. A test therefore
// answers or cancels a prompt it expects before it calls get() on the future; a get() without an
// answer is itself a check that no prompt was needed.
class ApproversTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(true); }
  // with_saver: runtime assembly installed a saver of trusted plan-mode prefixes.
  void Build(bool with_saver) {
    // SetUp has already built a controller, so a test that calls Build again closes that one
    // before it is replaced.
    if (drv_.ctl) drv_.ctl->Close();
    Parts p = drv_.Base();
    // With "ask" and nothing else listed, an ordinary call is not let through by itself, so
    // OrdinaryCallPasses turns true only when the plan switch does it.
    p.Policy = permission::New("ask", {}, {}, {});
    if (with_saver) {
      // The saver is called while a request runs on its async task, hence the lock around saved_.
      // It reads save_fails_ without the lock, so a test sets that flag before it starts the
      // request.
      p.OnRememberPlanModeReadOnlyCommand = [this](const std::string& prefix) {
        std::lock_guard lock(mu_);
        saved_.push_back(prefix);
        return PlanModeReadOnlyCommandTrustResult{
            .Prefix = prefix,
            .Path = "/p/kestovan.toml",
            .Saved = !save_fails_,
            .Err = save_fails_ ? base::NewError("disk full") : base::Error()};
      };
    }
    c_ = drv_.Build(std::move(p));
  }

  // Counts the approval prompts raised so far, answered or not; comparing it with the number of
  // answers given shows that a later call asked nothing.
  size_t Prompts() const { return drv_.sink->Count(event::Kind::ApprovalRequest); }
  // The n-th approval prompt of the test (1-based), waited for.
  event::Approval Prompt(size_t n) {
    // EXPECT is used because ASSERT cannot return from a function with a result. When the prompt
    // never comes the test is marked failed and an empty Approval is returned.
    EXPECT_TRUE(drv_.sink->WaitFor(event::Kind::ApprovalRequest, n)) << "no prompt " << n;
    auto all = drv_.sink->Of(event::Kind::ApprovalRequest);
    return all.size() >= n ? all[n - 1].Approval : event::Approval{};
  }
  // Waits for the n-th prompt and answers it.
  event::Approval Answer(size_t n, bool allow, bool session = false, bool persist = false) {
    event::Approval a = Prompt(n);
    // The answer is matched to its request by the ID taken from the prompt, so prompts must be
    // answered by their position in the sink's record.
    c_->Approve(a.ID, allow, session, persist);
    return a;
  }
  // Returns a copy made under the lock, so the caller can look at it while a request is still
  // running.
  std::vector<std::string> Saved() {
    std::lock_guard lock(mu_);
    return saved_;
  }

  std::future<sandbox::EscapeDecision> Escape(std::string command, std::string reason = "",
                                              base::Context ctx = base::Background()) {
    auto a = c_->SandboxEscapeApprover();
    // Captures by value: the task may outlive this helper's frame, so it needs its own copies of
    // the approver, the strings and the context.
    return std::async(std::launch::async, [=] {
      // The raw input is the same fixed JSON whatever the command is, so a test can tell that it
      // reaches the prompt unchanged and is not rebuilt from the command.
      return a->ApproveSandboxEscape(ctx, {command, R"({"command":"x"})", reason});
    });
  }
  bool EscapeSessionAllowed(std::string command) {
    auto a = c_->SandboxEscapeApprover();
    // The session check is a second interface of the same approver object, reached by a cast from
    // the first. The null test below keeps a failed cast from crashing the whole run.
    auto* checker = dynamic_cast<sandbox::EscapeSessionChecker*>(a.get());
    EXPECT_NE(checker, nullptr);
    return checker != nullptr &&
           checker->SandboxEscapeSessionAllowed(base::Background(), {command, "", ""});
  }
  std::future<base::Result<tool::ConfigWriteDecision>> ConfigWrite(
      std::string path, base::Context ctx = base::Background()) {
    auto a = c_->ConfigWriteApprover();
    return std::async(std::launch::async,
                      [=] { return a->ApproveManagedConfigWrite(ctx, {path}); });
  }
  bool ConfigWriteSessionAllowed(std::string path) {
    auto a = c_->ConfigWriteApprover();
    auto* checker = dynamic_cast<tool::ConfigWriteSessionChecker*>(a.get());
    EXPECT_NE(checker, nullptr);
    return checker != nullptr &&
           checker->ManagedConfigWriteSessionAllowed(base::Background(), {path});
  }
  std::future<agent::PlanModeReadOnlyTrustResult> Trust(std::string prefix, std::string command,
                                                        std::string args = "",
                                                        base::Context ctx = base::Background()) {
    auto g = c_->PlanModeReadOnlyTrustGate();
    return std::async(std::launch::async, [=] {
      // The helper takes the prefix before the command, while the request takes the tool, the
      // command and then the prefix. All are strings, so a swap would still compile.
      return g->CheckPlanModeReadOnlyTrust(ctx, {"bash", command, prefix, args});
    });
  }
  // Whether an ordinary call would pass without asking (the plan switch in mode "ask").
  bool OrdinaryCallPasses() { return c_->approvals().preApproved("bash", "ls", ""); }

  ControllerDriver drv_;
  // A second strong reference beside drv_.ctl. Approvers hold the controller weakly, so a test
  // that wants it gone has to drop both.
  std::shared_ptr<Controller> c_;
  // Guards saved_, which the saver fills from a request's task while the test reads it through
  // Saved().
  std::mutex mu_;
  std::vector<std::string> saved_;
  bool save_fails_ = false;
};

// Goes through a refusal, an allow for once and a session grant in turn. n rises with each prompt
// that is expected, so comparing it with Prompts() near the end shows that the granted command
// asked nothing.
TEST_F(ApproversTest, SandboxEscapePromptAndAnswers) {
  struct Case {
    std::string command, reason;
    std::string subject, shown_reason;
  };
  const std::string runtime(i18n::Current()->SandboxEscapeRuntimeReason);
  // "  make test \n" is trimmed before it enters the subject, and the reason is trimmed too. " \t
  // " trims to nothing, so the fixed fallback subject appears, and the empty reason is replaced by
  // the catalogue's text.
  const Case cases[] = {
      {"  make test \n", "  bubblewrap failed  ", "run unconfined once: make test",
       "bubblewrap failed"},
      {" \t ", "", "run shell command unconfined once", runtime},
  };
  size_t n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.command);
    auto refused = Escape(tc.command, tc.reason);
    event::Approval a = Answer(++n, false);
    EXPECT_EQ(a.Tool, "sandbox_escape");
    EXPECT_EQ(a.Subject, tc.subject);
    EXPECT_EQ(a.Reason, tc.shown_reason);
    EXPECT_EQ(a.RawInput, R"({"command":"x"})");
    EXPECT_TRUE(a.Fresh);
    sandbox::EscapeDecision d = refused.get();
    EXPECT_FALSE(d.approved);
    // Being refused is a normal outcome: err stays unset and the refusal text carries the message.
    // A wait that ends unanswered sets both.
    EXPECT_FALSE(d.err);
    EXPECT_EQ(d.refusal, i18n::Current()->SandboxEscapeDeclined);
  }

  // An allow once grants nothing: the same command asks again.
  auto once = Escape("make test");
  Answer(++n, true);
  EXPECT_TRUE(once.get().approved);
  // Only an answer with the session flag leaves a grant behind; this one came without it.
  EXPECT_FALSE(EscapeSessionAllowed("make test"));

  // A session answer covers that exact command only.
  auto session = Escape("make test");
  Answer(++n, true, true);
  sandbox::EscapeDecision d = session.get();
  EXPECT_TRUE(d.approved);
  EXPECT_EQ(d.refusal, "");
  // The grant was made for "make test" and is found for " make test ", so the command is trimmed
  // before it is compared.
  EXPECT_TRUE(EscapeSessionAllowed(" make test "));
  EXPECT_FALSE(EscapeSessionAllowed("rm -rf ~"));
  // Nobody answers this request; get() can return only because the session grant decides it.
  EXPECT_TRUE(Escape("make test").get().approved);
  EXPECT_EQ(Prompts(), n);
  auto other = Escape("rm -rf ~");
  Answer(++n, false);
  EXPECT_FALSE(other.get().approved);
}

// The path starts with a space on purpose. The subject and the session grant use the trimmed path,
// while the raw input keeps it exactly as it was given.
TEST_F(ApproversTest, ConfigWritePromptAndAnswers) {
  const std::string path = " /home/u/.kestovan/config.toml";
  auto refused = ConfigWrite(path);
  event::Approval a = Answer(1, false);
  EXPECT_EQ(a.Tool, "config_write");
  EXPECT_EQ(a.Subject, "write Kestovan config: /home/u/.kestovan/config.toml");
  EXPECT_EQ(a.Reason, i18n::Current()->ConfigWriteReason);
  // Compares parsed JSON, so the check does not depend on how the object is spaced.
  EXPECT_EQ(base::ParseJson(a.RawInput).value(), (base::Json{{"path", path}}));
  EXPECT_TRUE(a.Fresh);
  auto r = refused.get();
  // A refusal is a successful Result holding a decision with Approved false; an error would mean
  // that no decision was reached.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Approved);
  EXPECT_EQ(r->Reason, i18n::Current()->ConfigWriteDeclined);

  auto session = ConfigWrite(path);
  // Sets session and persist together: the session grant must take effect, and the persist flag
  // must add nothing to it.
  Answer(2, true, true, true);
  r = session.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Approved);
  EXPECT_TRUE(ConfigWriteSessionAllowed("/home/u/.kestovan/config.toml"));
  // Another file in the same folder stays ungranted, so the grant is for the path and not for its
  // directory.
  EXPECT_FALSE(ConfigWriteSessionAllowed("/home/u/.kestovan/settings.json"));
  EXPECT_TRUE(ConfigWrite(path).get()->Approved);
  EXPECT_EQ(Prompts(), 2u);
  // The persist answer saved no rule anywhere.
  EXPECT_EQ(drv_.sink->Count(event::Kind::Notice), 0u);
}

// Turns on both automatic approvals and then refuses each prompt. If either setting answered for
// the user, the test would fail twice: the awaited prompt would be missing and the result would be
// approved.
TEST_F(ApproversTest, YoloAndThePlanSwitchAnswerNoneOfTheFreshPrompts) {
  c_->approvals().setMode("yolo");
  c_->approvals().setPlanAutoApprove(true);
  auto escape = Escape("make");
  EXPECT_EQ(Answer(1, false).Tool, "sandbox_escape");
  EXPECT_FALSE(escape.get().approved);
  auto write = ConfigWrite("/u/c.toml");
  EXPECT_EQ(Answer(2, false).Tool, "config_write");
  EXPECT_FALSE(write.get()->Approved);
  auto trust = Trust("jq", "jq .a f.json");
  EXPECT_EQ(Answer(3, false).Tool, "plan_mode_read_only_command");
  EXPECT_FALSE(trust.get().trusted);
}

// One context serves all three requests. Waiting for the first prompt makes sure that the escape
// request has asked before the cancel; the other two may meet the cancel before or after they have
// asked, and must end the same way in both cases.
TEST_F(ApproversTest, UnansweredPromptsEndAborted) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto escape = Escape("make", "", ctx);
  Prompt(1);
  auto write = ConfigWrite("/u/c.toml", ctx);
  auto trust = Trust("jq", "jq .", "", ctx);
  cancel();
  sandbox::EscapeDecision e = escape.get();
  EXPECT_FALSE(e.approved);
  EXPECT_EQ(e.refusal, "approval aborted");
  EXPECT_TRUE(base::Is(e.err, base::Canceled));
  auto w = write.get();
  // The configuration write reports an ended wait as the Result's error, whereas the other two
  // return a result that holds both the "approval aborted" text and the error.
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), base::Canceled));
  agent::PlanModeReadOnlyTrustResult t = trust.get();
  EXPECT_FALSE(t.trusted);
  EXPECT_EQ(t.text, "approval aborted");
  EXPECT_TRUE(base::Is(t.err, base::Canceled));
  // A cancelled request must also be removed from the pending ones, not just return to its caller.
  EXPECT_FALSE(c_->approvals().hasPending());
}

TEST_F(ApproversTest, PlanModeTrustPromptAndRefusals) {
  // An empty prefix and one of white space alone are refused before anything is asked, so get()
  // needs no answer here.
  for (std::string_view blank : {"", "  \t\n"}) {
    agent::PlanModeReadOnlyTrustResult r = Trust(std::string(blank), "jq .").get();
    EXPECT_FALSE(r.trusted);
    EXPECT_EQ(r.text, "missing plan-mode read-only command prefix");
  }
  EXPECT_EQ(Prompts(), 0u);

  // The command shown falls back to the raw arguments; the prefix is normalised and quoted.
  auto refused = Trust("  jq \t -r ", "  ", R"(  {"command":"jq -r \"x\" f"} )");
  event::Approval a = Answer(1, false);
  EXPECT_EQ(a.Tool, "plan_mode_read_only_command");
  // "  jq \t -r " becomes "jq -r": the ends are trimmed and the inner run of white space shrinks
  // to one space. The blank command gives way to the raw arguments, which are trimmed only at the
  // ends, so the JSON keeps its escaped quotes.
  EXPECT_EQ(a.Subject,
            "Trust \"jq -r\" as a read-only command prefix while planning\n"
            R"(Command: {"command":"jq -r \"x\" f"})");
  EXPECT_EQ(a.Reason, i18n::Current()->PlanModeBashTrustReason);
  EXPECT_TRUE(a.Fresh);
  agent::PlanModeReadOnlyTrustResult r = refused.get();
  EXPECT_FALSE(r.trusted);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.text, i18n::Current()->PlanModeBashTrustDeclined);

  auto shown = Trust("jq", " jq .a f.json ");
  EXPECT_EQ(Answer(2, false).Subject,
            "Trust \"jq\" as a read-only command prefix while planning\nCommand: jq .a f.json");
  EXPECT_FALSE(shown.get().trusted);
}

// Takes the three kinds of allow in turn: once, for the session and persisted. Each uses a prefix
// not trusted before, so an earlier answer cannot hide a missing prompt.
TEST_F(ApproversTest, PlanModeTrustAnswers) {
  // Allowed once: trusted for this call, nothing remembered.
  auto once = Trust("jq", "jq .");
  Answer(1, true);
  EXPECT_TRUE(once.get().trusted);
  EXPECT_FALSE(c_->approvals().planModeReadOnlyCommandTrusted("jq"));

  // For the session: later calls with that prefix pass without a prompt.
  auto session = Trust("jq  -r", "jq -r .");
  // Trusted as "jq  -r" with two spaces and asked again as "jq -r" with one: both normalise to the
  // same prefix, so the second call passes without a prompt.
  Answer(2, true, true);
  EXPECT_TRUE(session.get().trusted);
  EXPECT_TRUE(Trust("jq -r", "jq -r .b").get().trusted);
  EXPECT_EQ(Prompts(), 2u);
  EXPECT_TRUE(Saved().empty());

  // Persisted: saved through the saver, its outcome shown, trusted for the session too; a
  // failed save still trusts.
  struct Case {
    bool fails;
    std::string prefix, notice;
    event::Level level;
  };
  // An empty notice means that the text is not compared as a whole; for the failing save only the
  // level and the saver's "disk full" are checked.
  const Case cases[] = {
      {false, "yq", "plan-mode read-only command trust saved to /p/kestovan.toml: yq",
       event::Level::Info},
      {true, "tokei", "", event::Level::Warn},
  };
  // Two prompts were answered above, so the first case expects the third.
  size_t n = 2;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.prefix);
    save_fails_ = tc.fails;
    const size_t notices = drv_.sink->Count(event::Kind::Notice);
    auto persist = Trust(" " + tc.prefix + " ", tc.prefix + " x");
    // Persist is set without session, so the session trust checked below comes from the persist
    // answer alone.
    Answer(++n, true, false, true);
    EXPECT_TRUE(persist.get().trusted);
    EXPECT_EQ(Saved().back(), tc.prefix);
    EXPECT_TRUE(c_->approvals().planModeReadOnlyCommandTrusted(tc.prefix));
    auto all = drv_.sink->Of(event::Kind::Notice);
    // Checked right after get(), so exactly one notice must have been sent before the approver
    // returned, whether the save worked or not.
    ASSERT_EQ(all.size(), notices + 1);
    EXPECT_EQ(all.back().Level, tc.level);
    if (!tc.notice.empty()) {
      EXPECT_EQ(all.back().Text, tc.notice);
    }
    if (tc.fails) {
      EXPECT_NE(all.back().Text.find("disk full"), std::string::npos);
    }
  }
  // The failing save counts as well, because the saver records the prefix before it reports the
  // failure. The session answer never reached it.
  EXPECT_EQ(Saved().size(), 2u);
}

// With no saver a persist answer counts as a plain allow: this call passes, no notice is sent, and
// the next call with the same prefix asks again.
TEST_F(ApproversTest, PlanModeTrustPersistWithoutSaverTrustsOnce) {
  Build(false);
  auto persist = Trust("jq", "jq .");
  Answer(1, true, false, true);
  EXPECT_TRUE(persist.get().trusted);
  EXPECT_FALSE(c_->approvals().planModeReadOnlyCommandTrusted("jq"));
  EXPECT_EQ(drv_.sink->Count(event::Kind::Notice), 0u);
  auto again = Trust("jq", "jq .");
  Answer(2, false);
  EXPECT_FALSE(again.get().trusted);
}

class PlannerApproverTest : public ApproversTest {
 protected:
  // Runs the plan approval on its own task; next records that it ran and whether the plan switch
  // let ordinary calls through meanwhile, then returns result.
  std::future<base::Error> RunPlan(std::string plan, base::Error result = {},
                                   std::function<void()> during = nullptr) {
    auto a = c_->PlannerPlanApprover();
    return std::async(std::launch::async, [=, this] {
      // The switch is sampled inside next, the only time it should be on; by the time the future
      // is ready it must be off again.
      return a->RunWithPlannerApproval(base::Background(), plan, [=, this](const base::Context&) {
        ran_ = true;
        switch_during_ = OrdinaryCallPasses();
        if (during) during();
        return result;
      });
    });
  }
  // Written on the run's task and read from the test's thread, hence atomic.
  std::atomic<bool> ran_ = false;
  std::atomic<bool> switch_during_ = false;
};

TEST_F(PlannerApproverTest, RefusedPlanNeverRuns) {
  auto run = RunPlan("1. a\n2. b\n");
  // Refuses with session and persist both set. Neither may turn the refusal into a grant, which
  // the second run shows by asking again.
  event::Approval a = Answer(1, false, true, true);
  EXPECT_EQ(a.Tool, "exit_plan_mode");
  EXPECT_EQ(a.Subject, "");
  EXPECT_EQ(a.Reason, "Planner requested host approval before execution.");
  EXPECT_EQ(a.RawInput, "");
  // Declining a plan is no failure: the approver returns an empty error, and ran_ is what tells
  // that nothing was executed.
  EXPECT_FALSE(run.get());
  EXPECT_FALSE(ran_);
  EXPECT_FALSE(OrdinaryCallPasses());
  EXPECT_TRUE(c_->Todos().empty());
  // Not granted for the session by the answer either.
  auto again = RunPlan("1. a\n");
  Answer(2, false);
  EXPECT_FALSE(again.get());
}

// The "Plan:" line yields no item and the list numbers are dropped, so "1. parse" becomes "parse".
// next succeeds without touching the list, so both seeded items end as completed.
TEST_F(PlannerApproverTest, ApprovedPlanSeedsRunsAndCompletesTheList) {
  auto run = RunPlan("Plan:\n1. parse\n2. emit\n");
  Answer(1, true);
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(ran_);
  EXPECT_TRUE(switch_during_);
  EXPECT_FALSE(OrdinaryCallPasses());
  EXPECT_EQ(c_->Todos(), (std::vector<evidence::TodoItem>{{"parse", "completed", ""},
                                                          {"emit", "completed", ""}}));
}

TEST_F(PlannerApproverTest, ARunThatTouchedTheListKeepsIt) {
  auto run = RunPlan("1. parse\n2. emit\n", {}, [this] {
    drv_.agent->Session()->Add(provider::Message{
        .Role = "assistant", .ToolCalls = {{.ID = "1", .Name = "todo_write", .Arguments = "{}"}}});
  });
  Answer(1, true);
  EXPECT_FALSE(run.get());
  EXPECT_EQ(c_->Todos(), (std::vector<evidence::TodoItem>{{"parse", "in_progress", ""},
                                                          {"emit", "pending", ""}}));
}

TEST_F(PlannerApproverTest, AFailedRunReturnsItsErrorAndTurnsTheSwitchOff) {
  const base::Error boom = base::NewError("executor failed");
  auto run = RunPlan("1. parse\n2. emit\n", boom);
  Answer(1, true);
  // Equality with boom shows that next's error comes back as it is, without another error wrapped
  // around it.
  EXPECT_EQ(run.get(), boom);
  EXPECT_TRUE(switch_during_);
  EXPECT_FALSE(OrdinaryCallPasses());
  // Seeded but not completed.
  EXPECT_EQ(c_->Todos(), (std::vector<evidence::TodoItem>{{"parse", "in_progress", ""},
                                                          {"emit", "pending", ""}}));
}

TEST_F(PlannerApproverTest, UnansweredPlanReturnsTheWaitsError) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto a = c_->PlannerPlanApprover();
  // The init-capture gives the task its own copy of ctx, a structured binding, instead of a
  // reference to it.
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return a->RunWithPlannerApproval(ctx, "1. a\n", [this](const base::Context&) {
      ran_ = true;
      return base::Error();
    });
  });
  // Waits for the prompt first, so the cancel meets a request that has already been put to the
  // user.
  Prompt(1);
  cancel();
  EXPECT_TRUE(base::Is(run.get(), base::Canceled));
  EXPECT_FALSE(ran_);
}

TEST(PlannerUserDecisionAnswerTest, PicksTheQuestionsEntries) {
  const event::AskQuestion q{.ID = "q2"};
  struct Case {
    std::vector<event::AskAnswer> answers;
    std::string want;
  };
  // In the first case q1 is skipped, "  A " is trimmed, the blank entry is dropped and "B" is
  // kept, giving "A, B". The second answer for q2 is not added, so the first match decides.
  const Case cases[] = {
      {{{"q1", {"X"}}, {"q2", {"  A ", " ", "B"}}, {"q2", {"C"}}}, "A, B"},
      {{{"q2", {"", " \t"}}}, ""},
      {{{"q1", {"A"}}}, ""},
      {{}, ""},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(plannerUserDecisionAnswer(tc.answers, q), tc.want);
  }
}

TEST_F(ApproversTest, PlannerQuestionReachesRunOnlyWithAnAnswer) {
  const event::AskQuestion q{.ID = "q1", .Prompt = "Which way?"};
  struct Case {
    std::vector<std::string> selected;
    bool runs;
    std::string answer;
  };
  // { " ", "B" } leaves "B" once blanks are dropped, so next runs with it. An empty selection
  // leaves "", which ends the call without running next and without an error.
  const Case cases[] = {{{" ", "B"}, true, "B"}, {{}, false, ""}};
  size_t n = 0;
  for (const Case& tc : cases) {
    auto asker = c_->PlannerUserDecisionAsker();
    std::string got;
    bool ran = false;
    auto done = std::async(std::launch::async, [&] {
      return asker->RunWithPlannerUserDecision(base::Background(), "the plan", q,
                                               [&](const base::Context&, std::string_view a) {
                                                 ran = true;
                                                 got = std::string(a);
                                                 // An error that only next can produce, so finding it
                                                 // in the result shows that next's outcome is passed
                                                 // back.
                                                 return base::NewError("from run");
                                               });
    });
    ASSERT_TRUE(drv_.sink->WaitFor(event::Kind::AskRequest, ++n));
    event::Ask ask = drv_.sink->Of(event::Kind::AskRequest).back().Ask;
    EXPECT_EQ(ask.Questions, std::vector<event::AskQuestion>{q});
    c_->AnswerQuestion(ask.ID, {{.QuestionID = "q1", .Selected = tc.selected}});
    base::Error err = done.get();
    EXPECT_EQ(ran, tc.runs);
    EXPECT_EQ(got, tc.answer);
    EXPECT_EQ(err ? err.Message() : "", tc.runs ? "from run" : "");
  }

  // An unanswered question returns the wait's error and never runs.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto asker = c_->PlannerUserDecisionAsker();
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return asker->RunWithPlannerUserDecision(
        ctx, "", q, [](const base::Context&, std::string_view) { return base::Error(); });
  });
  // The loop raised two questions, so this one is the third.
  ASSERT_TRUE(drv_.sink->WaitFor(event::Kind::AskRequest, n + 1));
  cancel();
  EXPECT_TRUE(base::Is(done.get(), base::Canceled));
}

TEST_F(ApproversTest, ApproversOfAClosedControllerFail) {
  // The approvers are fetched while the controller is alive and then outlive it, as those kept by
  // a tool or a planner can.
  auto escape = c_->SandboxEscapeApprover();
  auto write = c_->ConfigWriteApprover();
  auto plan = c_->PlannerPlanApprover();
  c_->Close();
  // Closing alone does not end the controller's life; this test's two strong references, c_ and
  // drv_.ctl, have to go before the approvers' weak pointers can expire.
  c_.reset();
  drv_.ctl.reset();
  EXPECT_TRUE(escape->ApproveSandboxEscape(base::Background(), {"make", "", ""}).err);
  // A false Result is an error and not a refusal, which would be a successful Result with Approved
  // false.
  EXPECT_FALSE(write->ApproveManagedConfigWrite(base::Background(), {"/u/c.toml"}));
  bool ran = false;
  EXPECT_TRUE(plan->RunWithPlannerApproval(base::Background(), "1. a\n", [&](const base::Context&) {
    ran = true;
    return base::Error();
  }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kestovan::control
