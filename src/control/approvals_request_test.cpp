// The approval road through a real controller: prompts on the recording sink, answers through
// Approve from the test's task (as a front end gives them), and hooks that are real shell scripts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/json.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "hook/runner.h"
#include "testsupport/text.h"
#include "trust/trust.h"

namespace kestovan::control {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Decision = Controller::approvalDecision;

constexpr std::string_view kApprreqAllowJSON =
    R"({"hookSpecificOutput":{"decision":{"behavior":"allow"}}})";

// An empty hook list installs no runner, and the zero time-out makes a prompt wait without limit,
// so a default build ends a wait only by an answer, a cancelled context or closing.
struct apprreqOptions {
  std::vector<hook::ResolvedHook> hooks;
  base::Duration timeout{0};
};

// A request blocks until it is answered, so the helpers start it on a task of its own and hand
// back a future. The test then waits for the prompt on the recording sink, answers it by its id
// through Approve, and reads the future. The sink belongs to the driver and outlives a rebuild:
// prompt counts run on across the controllers of one test, while approval ids start again at "1"
// in each.
class ApprovalRequestTest : public ::testing::Test {
 protected:
  std::shared_ptr<Controller> Build() { return Build(apprreqOptions{}); }
  std::shared_ptr<Controller> Build(apprreqOptions o) {
    // The driver holds one controller at a time; closing the old one ends any prompt still waiting
    // in it.
    if (drv_.ctl) drv_.ctl->Close();
    Parts p = drv_.Base();
    p.Policy = permission::New("ask", {}, {}, {});
    p.ApprovalTimeout = o.timeout;
    if (!o.hooks.empty()) {
      p.Hooks =
          hook::NewRunner(std::move(o.hooks), drv_.Workspace(), nullptr, [](const std::string&) {});
    }
    // Runs on the task that made the request, while the test's task may read the list, hence the
    // lock. The prepared result is copied and given the actual rule, so the notice names what was
    // asked for.
    p.OnRemember = [this](const std::string& rule) {
      std::lock_guard lock(mu_);
      remembered_.push_back(rule);
      RememberResult r = remember_result_;
      r.Rule = rule;
      return r;
    };
    return drv_.Build(std::move(p));
  }
  // A hook whose command is a real script file with that body.
  hook::ResolvedHook Hook(std::string_view event, const std::string& name, const std::string& body,
                          std::string format = "") {
    const std::string path = drv_.dir.path() + "/" + name + ".sh";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // script must be complete and no longer open for writing before it can be run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // Replaces the mode with read, write and execute for the owner; a newly written file has no
    // execute bit, and the path itself is the command.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    hook::ResolvedHook h;
    h.event = std::string(event);
    h.scope = "global";
    h.Command = path;
    h.PayloadFormat = std::move(format);
    return h;
  }
  // The script reads its whole input before it answers, so the payload's writer does not meet a
  // closed pipe. The JSON holds no single quote and can therefore stand inside the shell's quotes.
  hook::ResolvedHook AllowingHook() {
    return Hook(hook::EventPermissionRequest, "allow",
                "cat >/dev/null; echo '" + std::string(kApprreqAllowJSON) + "'", "claude");
  }
  // Refuses through exit status 2 alone, without printing a decision.
  hook::ResolvedHook DenyingHook() {
    return Hook(hook::EventPermissionRequest, "deny", "cat >/dev/null; exit 2", "claude");
  }

  // The copied captures keep the controller and the texts alive for the whole wait; the call
  // itself takes only views of the strings. This road returns the session and persist flags to the
  // caller but neither grants nor saves anything; use Ask to test those effects.
  std::future<Decision> Request(std::string tool, std::string subject, std::string raw = "",
                                bool fresh = false, base::Context ctx = base::Background()) {
    auto c = drv_.ctl;
    return std::async(std::launch::async, [=] {
      return c->requestApprovalDecisionWithOptions(ctx, tool, subject, "", raw, fresh, false);
    });
  }
  // Takes the road that also stores session grants and saves rules. A refusal and an error both
  // come back as false, so a test that must tell them apart needs Request.
  std::future<bool> Ask(std::string tool, std::string subject, bool fresh = false) {
    auto c = drv_.ctl;
    return std::async(std::launch::async, [=] {
      auto r = c->requestApprovalWithReasonOptions(base::Background(), tool, subject, "", "", fresh,
                                                   false);
      return r && r->approved;
    });
  }
  std::vector<event::Event> Prompts() const { return drv_.sink->Of(event::Kind::ApprovalRequest); }
  // The n-th approval prompt of the test (1-based), waited for.
  event::Approval Prompt(size_t n) {
    // An ASSERT cannot be used in a function that returns a value. After a failed wait the caller
    // gets an empty approval instead of an index past the end.
    EXPECT_TRUE(drv_.sink->WaitFor(event::Kind::ApprovalRequest, n)) << "no prompt " << n;
    auto all = Prompts();
    return all.size() >= n ? all[n - 1].Approval : event::Approval{};
  }
  std::vector<std::string> Remembered() {
    std::lock_guard lock(mu_);
    return remembered_;
  }

  ControllerDriver drv_;
  std::mutex mu_;
  std::vector<std::string> remembered_;
  // The default outcome of saving a rule; Rule stays empty here because the callback fills it in.
  RememberResult remember_result_{.Path = "/p/kestovan.toml", .Saved = true};
};

TEST_F(ApprovalRequestTest, OnePromptPerRequestAnsweredByItsID) {
  auto c = Build();
  auto first = Request("bash", "ls -la", R"({"command":"ls -la"})");
  event::Approval a = Prompt(1);
  EXPECT_EQ(a.ID, "1");
  EXPECT_EQ(a.Tool, "bash");
  EXPECT_EQ(a.Subject, "ls -la");
  EXPECT_EQ(a.RawInput, R"({"command":"ls -la"})");
  EXPECT_FALSE(a.Fresh);
  EXPECT_EQ(a.Kind, "");
  EXPECT_TRUE(c->PendingPrompt());
  c->Approve("7", false, false, false);  // no such prompt: nothing happens
  c->Approve("1", true, false, false);
  Decision d = first.get();
  EXPECT_TRUE(d.allow);
  EXPECT_FALSE(d.session);
  EXPECT_FALSE(d.err);
  EXPECT_FALSE(c->PendingPrompt());

  // Marked fresh, so it goes through the other registration call, yet it takes the next id from
  // the same counter.
  auto second = Request("config_write", "write Kestovan config: /u/c.toml", "", true);
  event::Approval b = Prompt(2);
  EXPECT_EQ(b.ID, "2");
  EXPECT_TRUE(b.Fresh);
  // Session and persist are set on a refusal to show that they do not turn it into an allow.
  c->Approve("2", false, true, true);
  d = second.get();
  EXPECT_FALSE(d.allow);
  // A refusal is an answer, not a failure: the error stays empty, unlike after a time-out or a
  // cancellation.
  EXPECT_FALSE(d.err);
  EXPECT_EQ(Prompts().size(), 2u);
}

TEST_F(ApprovalRequestTest, ASessionAnswerLetsTheQueuedRequestsPassWithoutAPrompt) {
  auto c = Build();
  auto first = Ask("web_fetch", "https://a.test/1");
  event::Approval a = Prompt(1);
  // Queued behind the prompt lock (or arriving after the answer): either way no second prompt.
  auto second = Ask("web_fetch", "https://b.test/2");
  // The grant is stored before the first request gives up the prompt lock. The second request
  // checks the grants again once it has the lock, and so returns without registering anything.
  c->Approve(a.ID, true, true, false);
  EXPECT_TRUE(first.get());
  // A plain get() would hang if a second prompt had appeared, since nobody answers it. Closing is
  // needed before the failure return too, because the future of an async task blocks in its
  // destructor until the task ends.
  if (second.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    c->Close();  // ends the stray second prompt's wait
    FAIL() << "the queued request was prompted again";
  }
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(Ask("web_fetch", "https://c.test/3").get());
  EXPECT_EQ(Prompts().size(), 1u);
  // The grant for this tool is the bare name without the URL, which is why three different
  // addresses pass on one answer.
  EXPECT_THAT(c->SessionAuthorizations().Grants, ElementsAre("web_fetch"));

  // What the user granted carries into a replacement controller.
  auto auth = c->SessionAuthorizations();
  // The new controller starts without grants; only the restored texts let the next request pass.
  auto next = Build();
  next->RestoreSessionAuthorizations(auth);
  EXPECT_TRUE(Ask("web_fetch", "https://d.test/4").get());
  EXPECT_EQ(Prompts().size(), 1u);
}

TEST_F(ApprovalRequestTest, PermissionRequestHookDecisions) {
  struct Case {
    const char* name;
    bool allowing_hook;
    const char* tool;
    bool fresh;
    bool want_prompt;
    bool want_allow;  // the user answers allow when prompted
  };
  // A hook's deny counts for any tool that reaches it, while its allow is ignored for a fresh
  // request or a protected tool. The config_write rows leave fresh false, so the tool's name alone
  // forces the prompt; the third row does it with the flag alone. The last row pairs a denying
  // hook with exit_plan_mode: getting a prompt at all proves that the hook was skipped.
  const Case cases[] = {
      {"hook allow passes an ordinary call", true, "web_fetch", false, false, true},
      {"hook allow of config_write still prompts", true, "config_write", false, true, true},
      {"hook allow of a fresh request still prompts", true, "web_fetch", true, true, true},
      {"hook deny refuses config_write at once", false, "config_write", false, false, false},
      {"hook deny refuses an ordinary call at once", false, "web_fetch", false, false, false},
      {"exit_plan_mode never runs the hook", false, "exit_plan_mode", false, true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Build({.hooks = {tc.allowing_hook ? AllowingHook() : DenyingHook()}});
    // Earlier rows leave their prompts in the shared sink, so each row counts from here: with one
    // prompt already there, its own is number 2.
    const size_t before = Prompts().size();
    auto f = Request(tc.tool, "subject", "", tc.fresh);
    if (tc.want_prompt) {
      event::Approval a = Prompt(before + 1);
      EXPECT_EQ(a.Tool, tc.tool);
      c->Approve(a.ID, true, false, false);
    }
    Decision d = f.get();
    EXPECT_EQ(d.allow, tc.want_allow);
    EXPECT_FALSE(d.err);
    EXPECT_EQ(Prompts().size(), before + (tc.want_prompt ? 1 : 0));
  }
}

TEST_F(ApprovalRequestTest, NotificationHookGetsTheRedactedText) {
  const std::string out = drv_.dir.path() + "/notified.json";
  // The script writes beside the target and then renames. A rename within one directory is atomic,
  // so the poll below cannot find a half-written file.
  auto c =
      Build({.hooks = {Hook(hook::EventNotification, "notify",
                            "cat > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'")}});
  const std::string token = "abcdefghijklmnopqrstuvwxyz012345";
  const std::string command = "curl -H 'Authorization: Bearer " + token + "' https://api.test";
  auto f = Request("bash", command);
  event::Approval a = Prompt(1);
  EXPECT_EQ(a.Subject, command);  // the event keeps the whole subject

  // The hook runs on a task of its own: a bounded poll for its file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto payload = base::ParseJson(testsupport::FileText(out));
  ASSERT_TRUE(payload) << testsupport::FileText(out);
  const std::string message = (*payload)["message"].get<std::string>();
  EXPECT_THAT(message, HasSubstr("approval needed: bash curl -H"));
  // Redaction applies to the hook's text only; the same token was still present in the event
  // checked above.
  EXPECT_THAT(message, Not(HasSubstr(token)));
  EXPECT_EQ((*payload)["notificationType"], "permission_prompt");
  c->Approve(a.ID, true, false, false);
  EXPECT_TRUE(f.get().allow);
}

// The first three rows have subjects that must not show up because of the tool's name; the fourth
// has nothing to show. Only the last row takes the format with a subject.
TEST(ApprovalNotificationText, FreshToolsAndEmptySubjectsShowTheToolAlone) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"remember", "my bank PIN is 1234", "approval needed: remember"},
      {"sandbox_escape", "run unconfined once: make", "approval needed: sandbox_escape"},
      {"config_write", "write Kestovan config: /u/c", "approval needed: config_write"},
      {"web_fetch", "", "approval needed: web_fetch"},
      {"bash", "ls -la", "approval needed: bash ls -la"},
  };
  for (const auto& [tool, subject, want] : cases) {
    EXPECT_EQ(approvalNotificationText(tool, subject), want) << tool;
  }
}

TEST_F(ApprovalRequestTest, PersistAnswersSaveTheRuleExceptForTheFreshTools) {
  auto c = Build();
  auto saved = Ask("bash", "git status --short");
  c->Approve(Prompt(1).ID, true, false, true);
  // Waiting for the result comes first: the rule is saved and the notice emitted on the request's
  // task before it returns, so both can be read without polling.
  EXPECT_TRUE(saved.get());
  // The saved rule is wider than the approved command: "git status --short" becomes a prefix rule
  // for "git status", with the option dropped.
  EXPECT_THAT(Remembered(), ElementsAre("Bash(git status:*)"));
  auto notices = drv_.sink->Of(event::Kind::Notice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Text, "permission saved to /p/kestovan.toml: Bash(git status:*)");
  EXPECT_EQ(notices[0].Level, event::Level::Info);

  // A sandbox escape answered "always, for the session" saves nothing, says nothing and grants
  // nothing: the next escape is asked about again.
  auto escape = Ask("sandbox_escape", "run unconfined once: make", true);
  c->Approve(Prompt(2).ID, true, true, true);
  EXPECT_TRUE(escape.get());
  EXPECT_EQ(Remembered().size(), 1u);
  EXPECT_EQ(drv_.sink->Count(event::Kind::Notice), 1u);
  // The same subject as before, so a stored session grant would have let this pass and Prompt(3)
  // would find nothing.
  auto again = Ask("sandbox_escape", "run unconfined once: make", true);
  c->Approve(Prompt(3).ID, false, false, false);
  EXPECT_FALSE(again.get());
}

TEST_F(ApprovalRequestTest, PersistenceNotices) {
  auto c = Build();
  const base::Error boom = base::Errorf("disk full");
  struct Case {
    RememberResult r;
    std::string want;  // "" for no notice
    event::Level level;
  };
  // The first row sets both Saved and Err to pin the order of the checks: the error wins. In the
  // last row CoveredBy holds only blanks, which counts as empty, so no notice is sent.
  const Case remember[] = {
      {{.Rule = "Bash(ls:*)", .Path = "/p", .Saved = true, .Err = boom},
       "permission save failed for Bash(ls:*): disk full",
       event::Level::Warn},
      {{.Rule = "Bash(ls:*)", .Path = "/p", .Saved = true},
       "permission saved to /p: Bash(ls:*)",
       event::Level::Info},
      {{.Rule = "Bash(ls -l:*)", .Path = "/p", .CoveredBy = "Bash(ls:*)"},
       "permission already covered in /p: Bash(ls:*)",
       event::Level::Info},
      {{.Rule = "Bash(ls:*)", .Path = "/p", .CoveredBy = "  "}, "", event::Level::Info},
  };
  for (const Case& tc : remember) {
    const size_t before = drv_.sink->Count(event::Kind::Notice);
    c->emitRememberResult(tc.r);
    auto notices = drv_.sink->Of(event::Kind::Notice);
    if (tc.want.empty()) {
      EXPECT_EQ(notices.size(), before);
      continue;
    }
    ASSERT_EQ(notices.size(), before + 1);
    EXPECT_EQ(notices.back().Text, tc.want);
    EXPECT_EQ(notices.back().Level, tc.level);
  }

  c->emitPlanModeReadOnlyCommandTrustResult({.Prefix = " git log ", .Path = "/s", .Saved = true});
  // Prefix and CoveredBy differ on purpose: the notice must name the covering "git log", not the
  // longer prefix that was asked for.
  c->emitPlanModeReadOnlyCommandTrustResult(
      {.Prefix = "git log -p", .Path = "/s", .CoveredBy = "git log"});
  c->emitPlanModeReadOnlyCommandTrustResult({.Prefix = "git log ", .Err = boom});
  auto notices = drv_.sink->Of(event::Kind::Notice);
  ASSERT_GE(notices.size(), 3u);
  // Indexed from the end because the table above has already left three notices in the sink; these
  // three calls bring it to six.
  EXPECT_EQ(notices[notices.size() - 3].Text,
            "plan-mode read-only command trust saved to /s: git log");
  EXPECT_EQ(notices[notices.size() - 2].Text,
            "plan-mode read-only command trust already saved in /s: git log");
  EXPECT_EQ(notices.back().Text,
            "plan-mode read-only command trust save failed for git log: disk full");
  EXPECT_EQ(notices.back().Level, event::Level::Warn);
}

TEST_F(ApprovalRequestTest, TimeOutsCancellationAndClosingEndTheWait) {
  // A time-out: the deadline error, the prompt gone, a late answer ignored.
  auto c = Build({.timeout = std::chrono::milliseconds(20)});
  // Nobody answers, so only the 20 ms limit can end this call.
  Decision d = Request("web_fetch", "https://a.test").get();
  EXPECT_TRUE(base::Is(d.err, base::DeadlineExceeded)) << d.err.Message();
  EXPECT_FALSE(d.allow);
  EXPECT_FALSE(c->PendingPrompt());
  c->Approve("1", true, true, true);
  EXPECT_THAT(c->SessionAuthorizations().Grants, IsEmpty());

  // Without a time-out the request waits until its context ends.
  c = Build();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto cancelled = Request("web_fetch", "https://a.test", "", false, ctx);
  // Number 2 in the sink, as the timed-out prompt of the first controller was number 1. Waiting
  // for it makes sure that the request is pending before it is cancelled.
  Prompt(2);
  EXPECT_TRUE(c->PendingPrompt());
  // A zero wait only looks at the state: the request must still be blocked here.
  EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  cancel();
  d = cancelled.get();
  EXPECT_TRUE(base::Is(d.err, base::Canceled)) << d.err.Message();
  EXPECT_FALSE(c->PendingPrompt());

  // A request whose context never ends is ended by closing the controller.
  auto forever = Request("web_fetch", "https://a.test");
  Prompt(3);
  c->Close();
  d = forever.get();
  // The background context carries no error of its own, so the request reports base::Canceled for
  // a wait that ended without an answer.
  EXPECT_TRUE(base::Is(d.err, base::Canceled)) << d.err.Message();
  EXPECT_FALSE(d.allow);
}

TEST_F(ApprovalRequestTest, ReplayEmitsEveryWaitingPromptAgain) {
  auto c = Build();
  auto f = Request("bash", "make", R"({"command":"make"})");
  event::Approval a = Prompt(1);
  // Registered directly with the manager, which emits nothing. The single question event seen
  // further down therefore comes from the replay.
  auto [ask_id, ask_reply] =
      c->approvals().registerAsk({event::AskQuestion{.ID = "q", .Prompt = "which?"}});
  c->ReplayPendingPrompts();
  auto prompts = Prompts();
  ASSERT_EQ(prompts.size(), 2u);
  // The replay keeps the original id, so an answer to either copy of the prompt reaches the same
  // waiting request.
  EXPECT_EQ(prompts[1].Approval.ID, a.ID);
  EXPECT_EQ(prompts[1].Approval.Subject, "make");
  EXPECT_EQ(prompts[1].Approval.RawInput, R"({"command":"make"})");
  auto asks = drv_.sink->Of(event::Kind::AskRequest);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].Ask.ID, ask_id);
  EXPECT_EQ(asks[0].Ask.Questions[0].Prompt, "which?");
  c->Approve(a.ID, true, false, false);
  EXPECT_TRUE(f.get().allow);
  // Answering took the approval out of the map, while the question was not resolved: the prompt
  // count stays at 2 and the question count rises from 1 to 2.
  c->ReplayPendingPrompts();  // only the question is left
  EXPECT_EQ(Prompts().size(), 2u);
  EXPECT_EQ(drv_.sink->Count(event::Kind::AskRequest), 2u);
}

TEST_F(ApprovalRequestTest, WorkspaceTrustIsRecordedOnAnExplicitAllowOnly) {
  for (const char* sub : {"home", "state"}) {
    std::filesystem::create_directories(drv_.dir.path() + "/" + sub);
  }
  // Starts from the current environment and redirects just these two folders into the test's own
  // directory, so that recording trust leaves the user's real folders alone.
  auto vars = base::env::Snapshot();
  vars["KESTOVAN_HOME"] = drv_.dir.path() + "/home";
  vars["KESTOVAN_STATE_HOME"] = drv_.dir.path() + "/state";
  base::env::ScopedOverride env(vars);
  auto c = Build();
  const std::vector<std::string> items = {"permissions.allow (2)", "hooks (1)"};

  auto declined = std::async(std::launch::async,
                             [&] { return c->RequestWorkspaceTrust(base::Background(), items); });
  event::Approval a = Prompt(1);
  EXPECT_EQ(a.Tool, kWorkspaceTrustApprovalTool);
  // The items form one subject, joined by line breaks with none at the end.
  EXPECT_EQ(a.Subject, "permissions.allow (2)\nhooks (1)");
  EXPECT_THAT(a.Reason, HasSubstr(drv_.Workspace()));
  EXPECT_TRUE(a.Fresh);
  c->Approve(a.ID, false, false, false);
  auto r = declined.get();
  ASSERT_TRUE(r) << r.error().Message();
  // Declining gives a successful result holding false; an error would mean that the wait or the
  // recording failed.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(trust::Trusted(drv_.Workspace()));

  // A session answer is no standing grant: the next request is asked again.
  auto granted = std::async(std::launch::async,
                            [&] { return c->RequestWorkspaceTrust(base::Background(), items); });
  c->Approve(Prompt(2).ID, true, true, false);
  r = granted.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(trust::Trusted(drv_.Workspace()));
  EXPECT_THAT(c->SessionAuthorizations().Grants, IsEmpty());

  // Nothing to trust: nothing asked.
  r = c->RequestWorkspaceTrust(base::Background(), {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(Prompts().size(), 2u);
}

}  // namespace
}  // namespace kestovan::control
