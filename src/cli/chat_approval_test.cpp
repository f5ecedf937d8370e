// The approval prompt over a real controller (its prompts answered by the chat's keys, the
// decisions seen where the controller's waiting call gets them), the choice labels by request,
// the banner and the todo panel texts, and their place in the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "cli/render.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "event/event.h"
#include "permission/policy.h"
#include "recovery/gate_testing.h"
#include "tool/tool_testing.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {
namespace {

using Decision = control::Controller::approvalDecision;
using testing::key;
using testing::sizedChat;
using testing::typed;

// By default the record grants nothing. The change kind and scope are stored exactly as given, so
// tests can check that the code under test trims and folds them.
std::shared_ptr<event::RecoveryApproval> record(std::string change, bool grant = false,
                                                std::string scope = "") {
  auto r = std::make_shared<event::RecoveryApproval>();
  r->ChangeKind = std::move(change);
  r->CanGrantTask = grant;
  r->TaskGrantScope = std::move(scope);
  return r;
}

event::Approval request(std::string tool, std::string subject = "", bool fresh = false) {
  event::Approval a;
  // A fixed ID is enough for tests that only build or draw a request. Tests that need an answer to
  // reach a waiting call use the prompt issued by the controller instead.
  a.ID = "1";
  a.Tool = std::move(tool);
  a.Subject = std::move(subject);
  a.Fresh = fresh;
  return a;
}

// The flags of each choice: A allow, S for the session, P saved, X leaves plan mode, - none.
std::string flags(const std::vector<approvalChoice>& choices) {
  // The four choices of an ordinary tool read "A,AS,ASP,-". One string per request shows the order
  // as well as the flags, and the order is what the digit keys depend on.
  std::string out;
  for (const approvalChoice& c : choices) {
    if (!out.empty()) out += ",";
    std::string f = std::string(c.allow ? "A" : "") + (c.allowForSession ? "S" : "") +
                    (c.persistToConfig ? "P" : "") + (c.exitPlan ? "X" : "");
    out += f.empty() ? "-" : f;
  }
  return out;
}

// A panel's text lines without colour, the left padding and the padding on the right.
std::vector<std::string> plainLines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string line : tui::SplitLines(tui::StripAnsi(text))) {
    while (line.ends_with(' ')) line.pop_back();
    out.push_back(line);
  }
  return out;
}
// The same inside a box: the rules above and below and the one column of padding dropped.
std::vector<std::string> boxLines(std::string_view text) {
  std::vector<std::string> lines = plainLines(text);
  // Anything shorter than two lines has no frame to remove and gives an empty list, which the
  // comparison then reports.
  if (lines.size() < 2) return {};
  std::vector<std::string> out;
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    // One byte is cut because the padding is a single space. A blank row lost its spaces in
    // plainLines, and substr(1) on an empty string would throw.
    out.push_back(lines[i].empty() ? "" : lines[i].substr(1));
  }
  return out;
}

std::string rule(int width) {
  std::string out;
  // The rule character is several bytes long in UTF-8, so it is appended as a string and not
  // repeated as a char.
  for (int i = 0; i < width; i++) out += "─";
  return out;
}

int lineCount(std::string_view s) {
  // An empty text takes no row. Any other takes one more than its line feeds, so a text ending in
  // a line feed counts the empty row after it.
  return s.empty() ? 0 : static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1;
}

// ---- Choices and labels -------------------------------------------------------------------------

TEST(ApprovalChoicesTest, LabelsAndFlagsByRequest) {
  // This suite has no fixture to set the profile, so the test does it itself.
  tui::SetColorProfile(tui::ColorProfile::kNone);
  event::Approval recovery = request("bash", "make install");
  // Only Kind marks this one as recovery; its record stays null, which covers the paths that must
  // not read through the pointer.
  recovery.Kind = "recovery";
  event::Approval granting = recovery;
  granting.Recovery = record("", true, "  make targets in ./build ");
  event::Approval blankScope = recovery;
  blankScope.Recovery = record("", true, "   ");
  event::Approval planChange = request("update_plan", "Update the active execution plan");
  // The spaces and the capital letter check that the change kind is normalised before it is
  // compared.
  planChange.Recovery = record(" Scope ");
  event::Approval grantingPlanChange = planChange;
  // A new record is assigned, leaving the one planChange refers to untouched. It offers a grant
  // although it is a plan change, and the grant must be ignored.
  grantingPlanChange.Recovery = record("strategy", true, "all");

  struct Case {
    std::string name;
    event::Approval a;
    // An empty list skips the label comparison and checks the flags alone, as the MCP row does.
    std::vector<std::string> labels;
    std::string flags;
  } cases[] = {
      {"edit_file",
       request("edit_file", "src/a.go"),
       {"Allow once", "Allow Edit for this session", "Always allow Edit (save to config)", "Deny"},
       "A,AS,ASP,-"},
      {"bash with a prefix",
       request("bash", "git commit -m wip"),
       {"Allow once", "Allow commands starting with Bash(git commit:*) for this session",
        "Always allow commands starting with Bash(git commit:*) (save to config)", "Deny"},
       "A,AS,ASP,-"},
      {"bash with one word",
       request("bash", "ls"),
       {"Allow once", "Allow Bash=ls for this session", "Always allow Bash=ls (save to config)",
        "Deny"},
       "A,AS,ASP,-"},
      {"fresh bash keeps to once or deny",
       request("bash", "git commit -m wip", true),
       {"Allow once", "Deny"},
       "A,-"},
      {"remember", request("remember", "tabs"), {"Allow once", "Deny"}, "A,-"},
      {"sandbox_escape",
       request("sandbox_escape", "curl x"),
       {"Allow once", "Use real environment for this session", "Deny"},
       "A,AS,-"},
      {"config_write",
       request("config_write", "~/.kestovan/config.toml"),
       {"Allow once", "Allow for this session", "Deny"},
       "A,AS,-"},
      {"exit_plan_mode",
       request("exit_plan_mode"),
       {"Start execution", "Revise plan (keep planning)", "Exit without executing"},
       "A,-,X"},
      {"plan-mode read-only command",
       request("plan_mode_read_only_command", "git log"),
       {"Trust once", "Trust this prefix for this session",
        "Always trust this prefix for plan mode (save to config)", "Deny"},
       "A,AS,ASP,-"},
      {"fresh plan-mode read-only command",
       request("plan_mode_read_only_command", "git log", true),
       {"Allow once", "Deny"},
       "A,-"},
      {"MCP tool", request("mcp__vision__shot", "x"), {}, "A,AS,ASP,-"},
      {"recovery of a shell command keeps the recovery labels",
       recovery,
       {"Continue once", "Try another approach"},
       "A,-"},
      {"recovery with a task grant names its scope",
       granting,
       {"Continue once",
        "Continue and allow similar actions in this task — make targets in ./build",
        "Try another approach"},
       "A,AS,-"},
      {"task grant with a blank scope",
       blankScope,
       {"Continue once", "Continue and allow similar actions in this task", "Try another approach"},
       "A,AS,-"},
      {"plan change",
       planChange,
       {"Adopt the new plan and continue", "Do not adopt; let Auto adjust"},
       "A,-"},
      // Its second label declines the plan: it must never stand for the task grant.
      {"plan change that could grant",
       grantingPlanChange,
       {"Adopt the new plan and continue", "Do not adopt; let Auto adjust"},
       "A,-"},
  };
  for (const Case& c : cases) {
    std::vector<approvalChoice> choices = approvalChoices(c.a);
    EXPECT_EQ(flags(choices), c.flags) << c.name;
    if (c.labels.empty()) continue;
    EXPECT_EQ(approvalChoiceLabels(c.a), c.labels) << c.name;
    std::vector<std::string> shown;
    for (const approvalChoice& ch : choices) shown.push_back(ch.label);
    // Comparing the labels carried by the choices with the full list also ties the two lengths
    // together: a missing label would show up as an empty string, and a surplus one would be
    // absent.
    EXPECT_EQ(shown, c.labels) << c.name;
  }
  // The model's subject reaches the label on one line with its controls made visible.
  std::vector<std::string> labels = approvalChoiceLabels(request("bash", "echo \x1b[31mred"));
  // A fatal check, because the next line reads the second label.
  ASSERT_EQ(labels.size(), 4u);
  EXPECT_EQ(labels[1].find('\x1b'), std::string::npos) << labels[1];
}

// ---- Keys against a real controller
// ---------------------------------------------------------------

class ApprovalKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control::Parts p = d.Base();
    // The "ask" policy has no rules of its own, so the requests of these tests reach the prompt.
    p.Policy = permission::New("ask", {}, {}, {});
    // Stands in for saving a rule: it reports success without touching a file, so choices that
    // persist can be tested.
    p.OnRemember = [](const std::string& rule) {
      return control::RememberResult{.Rule = rule, .Path = "/p/kestovan.toml", .Saved = true};
    };
    c = d.Build(std::move(p));
    m = sizedChat(c, 80, 30);
  }

  // A request waiting in the controller on a task of its own, as a tool call waits; its prompt
  // is shown by the chat and a frame with it was written.
  std::future<Decision> Ask(const std::string& tool, const std::string& subject,
                            bool fresh = false) {
    // The task gets its own copy of the controller pointer, and [=] copies the strings too, since
    // the references passed to Ask may be gone before the task reads them.
    auto ctl = c;
    // The async policy is needed: a deferred task would not start until get(), and the prompt
    // awaited below would not be raised.
    auto f = std::async(std::launch::async, [=] {
      return ctl->requestApprovalDecisionWithOptions(base::Background(), tool, subject, "", "",
                                                     fresh, false);
    });
    // Waiting for the prompt before returning makes sure that the next key meets a request the
    // controller already holds. The counter covers the whole test, as the sink keeps earlier
    // prompts.
    Show(Prompt(++prompts));
    return f;
  }
  event::Approval Prompt(size_t n) {
    EXPECT_TRUE(d.sink->WaitFor(event::Kind::ApprovalRequest, n)) << "no prompt " << n;
    auto all = d.sink->Of(event::Kind::ApprovalRequest);
    // After a failed wait an empty request is returned, so the test reports the missing prompt
    // instead of reading past the end.
    return all.size() >= n ? all[n - 1].Approval : event::Approval{};
  }
  void Show(event::Approval a) {
    event::Event e;
    e.Kind = event::Kind::ApprovalRequest;
    e.Approval = std::move(a);
    // Goes through Update as a real event would, so the pending request and its first highlight
    // are set by the chat and not by the test.
    m->Update(agentEventMsg{e});
    // Without this frame time handleApprovalKey would ignore whatever the test types next.
    m->FrameWritten(std::chrono::steady_clock::now());
  }
  // Counts what the controller still holds. The chat can close its prompt while the controller
  // keeps waiting, so tests look at both sides.
  size_t Waiting() { return c->approvals().snapshotPrompts().first.size(); }
  static Decision Get(std::future<Decision>& f) {
    // A bounded wait: an unanswered request is recorded as a failure with its cause before get()
    // could block on it.
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the request got no answer";
      return {};
    }
    return f.get();
  }

  // Declared first and so destroyed last, after the chat and the controller built from it.
  control::ControllerDriver d;
  std::shared_ptr<control::Controller> c;
  std::unique_ptr<chatTUI> m;
  size_t prompts = 0;
};

TEST_F(ApprovalKeysTest, KeysDecideWithTheirChoice) {
  // An empty Want leaves decided false, which marks a row whose last key must not answer either.
  struct Want {
    bool decided;
    bool allow = false;
    bool session = false;
    bool persist = false;
  };
  // Esc typed just before a letter arrives as an alt chord.
  tui::KeyMsg altY{.key = "alt+y", .text = "y", .alt = true};
  // Space carries a text of one character, yet the handler uses its name, so it is not treated as
  // a shortcut letter.
  tui::KeyMsg space{.key = "space", .text = " "};
  // Rows start with the first choice highlighted. Down, j and ctrl+n lead from 0 to 3, the denial.
  // Down twice and up three times gives 1, 2, 1, 0 and again 0, so Enter allows once. For
  // remember, with two choices, 3, p and a are ignored and 4 denies. For a fresh bash request 2 is
  // the denial, where an ordinary request would have granted the session.
  struct Case {
    std::string tool;
    bool fresh;
    std::vector<tui::KeyMsg> keys;  // all but the last leave the prompt open
    Want want;
  } cases[] = {
      {"edit_file", false, {typed("2")}, {true, true, true, false}},
      {"edit_file", false, {typed("3")}, {true, true, true, true}},
      {"edit_file", false, {typed("4")}, {true, false}},
      {"edit_file", false, {typed("Y")}, {true, true}},
      {"edit_file", false, {typed("A")}, {true, true, true, false}},
      {"edit_file", false, {typed("p")}, {true, true, true, true}},
      {"edit_file", false, {typed("N")}, {true, false}},
      {"edit_file", false, {key("esc")}, {true, false}},
      {"edit_file", false, {key("enter")}, {true, true}},
      {"edit_file", false, {key("down"), key("j"), key("ctrl+n"), key("enter")}, {true, false}},
      {"edit_file",
       false,
       {key("down"), key("down"), key("up"), key("k"), key("ctrl+p"), key("enter")},
       {true, true}},
      {"edit_file", false, {typed("J"), typed("9"), typed("x"), space, altY}, {}},
      {"remember", false, {typed("3"), typed("p"), typed("a"), typed("4")}, {true, false}},
      {"remember", false, {typed("1")}, {true, true}},
      {"sandbox_escape", false, {typed("a")}, {true, true, true, false}},
      {"sandbox_escape", false, {typed("p"), typed("4")}, {true, false}},
      {"bash", true, {typed("p"), typed("a"), typed("2")}, {true, false}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.tool + " " + tc.keys.back().key);
    // The controller and the chat are shared by the rows, so each request has to be answered
    // before the next one starts.
    auto f = Ask(tc.tool, "x.go", tc.fresh);
    // The earlier keys must leave the request open on both sides. Checking after each one names
    // the key that answered too soon.
    for (size_t i = 0; i + 1 < tc.keys.size(); i++) {
      m->handleApprovalKey(tc.keys[i]);
      ASSERT_TRUE(m->pendingApproval) << tc.keys[i].key;
      ASSERT_EQ(Waiting(), 1u) << tc.keys[i].key;
    }
    m->handleApprovalKey(tc.keys.back());
    if (!tc.want.decided) {
      EXPECT_TRUE(m->pendingApproval);
      ASSERT_EQ(Waiting(), 1u);
      // The waiting call needs an answer before its future goes out of scope, because the
      // destructor of a future from std::async blocks until the task ends.
      m->handleApprovalKey(key("esc"));  // let the request go
      EXPECT_FALSE(Get(f).allow);
      continue;
    }
    EXPECT_FALSE(m->pendingApproval);
    // Once the prompt is closed the composer must be visible again.
    EXPECT_FALSE(m->hideComposer());
    Decision got = Get(f);
    EXPECT_EQ(got.allow, tc.want.allow);
    EXPECT_EQ(got.session, tc.want.session);
    // The flags are compared where the waiting call receives them, so this covers the whole way
    // from the key through the chosen entry to the controller.
    EXPECT_EQ(got.persist, tc.want.persist);
  }
}

TEST_F(ApprovalKeysTest, ExitPlanModeLeavesPlanModeUnlessRevised) {
  struct Case {
    std::string key;
    bool allow;
    bool planAfter;
  } cases[] = {{"1", true, false}, {"2", false, true}, {"3", false, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    // The mode is turned on in both places for every row, as the row before may have turned it off
    // in both.
    c->SetPlanMode(true);
    m->planMode = true;
    // Fresh is set, yet three choices remain: this tool is matched by name before the protected
    // rule applies.
    auto f = Ask("exit_plan_mode", "", true);
    m->handleApprovalKey(typed(tc.key));
    EXPECT_EQ(Get(f).allow, tc.allow);
    // Choice 3 denies like choice 2 but ends plan mode, so the allow flag alone cannot tell them
    // apart. The chat and the controller must agree on the mode afterwards.
    EXPECT_EQ(m->planMode, tc.planAfter);
    EXPECT_EQ(c->PlanMode(), tc.planAfter);
  }
}

// A key decoded before the first frame that showed the banner was typed for something else.
TEST_F(ApprovalKeysTest, KeysTypedAheadOfTheBannerNeverDecide) {
  // The request is started by hand because Ask writes a frame at once, and this test needs the gap
  // between the request and its first frame.
  auto ctl = c;
  auto f = std::async(std::launch::async, [=] {
    return ctl->requestApprovalDecisionWithOptions(base::Background(), "bash", "rm -rf build", "",
                                                   "", false, false);
  });
  event::Event e;
  e.Kind = event::Kind::ApprovalRequest;
  e.Approval = Prompt(1);
  // Taken before the chat learns of the request, so a key with this time is older than any frame
  // showing it.
  auto before = std::chrono::steady_clock::now();
  tui::KeyMsg early = typed("1");
  early.decoded = before;
  m->Update(agentEventMsg{e});

  // No frame yet: neither a typed key nor one made by code answers.
  m->handleApprovalKey(early);
  // This key has no decode time, so the missing frame alone must stop it.
  m->handleApprovalKey(typed("1"));
  EXPECT_TRUE(m->pendingApproval);
  EXPECT_EQ(Waiting(), 1u);

  // The times are made up from one base, so the order of key and frame is certain without
  // sleeping.
  auto shown = before + std::chrono::milliseconds(5);
  m->FrameWritten(shown);
  m->FrameWritten(shown + std::chrono::seconds(1));  // later frames keep the first time
  EXPECT_EQ(m->approvalShownAt, shown);
  // Now a frame exists, and the key is refused because it was decoded 5 ms before that frame.
  m->handleApprovalKey(early);
  EXPECT_TRUE(m->pendingApproval);
  EXPECT_EQ(Waiting(), 1u);

  // A paste never reaches the prompt as keys.
  EXPECT_TRUE(m->View().bracketed_paste);
  m->Update(tui::PasteMsg{"1"});
  m->Update(tui::PasteMsg{"y\n"});
  EXPECT_TRUE(m->pendingApproval);
  EXPECT_EQ(Waiting(), 1u);

  tui::KeyMsg late = typed("1");
  // One millisecond after the frame is enough; there is no further delay to wait out.
  late.decoded = shown + std::chrono::milliseconds(1);
  m->handleApprovalKey(late);
  EXPECT_FALSE(m->pendingApproval);
  EXPECT_TRUE(Get(f).allow);

  // The next request waits for a frame of its own.
  f = std::async(std::launch::async, [=] {
    return ctl->requestApprovalDecisionWithOptions(base::Background(), "bash", "make", "", "",
                                                   false, false);
  });
  e.Approval = Prompt(2);
  m->Update(agentEventMsg{e});
  // Deciding the first request cleared its frame time. Had it been kept, the late key would have
  // answered a prompt not yet on screen.
  EXPECT_FALSE(m->approvalShownAt);
  // The key that answered the first request is sent again, and this time it must do nothing.
  m->handleApprovalKey(late);
  EXPECT_EQ(Waiting(), 1u);
  m->FrameWritten(std::chrono::steady_clock::now());
  m->handleApprovalKey(typed("n"));  // made by code: counts as typed after the frame
  EXPECT_FALSE(Get(f).allow);
}

TEST_F(ApprovalKeysTest, CtrlCCancelsTheTurnAndDenies) {
  // Atomic, as the tool may run on the controller's thread while the test reads the count.
  std::atomic<int> ran{0};
  auto deploy = std::make_shared<tool::testing::FakeTool>("deploy", false, R"({"type":"object"})");
  deploy->OnRun([&](const base::Context&, std::string_view) -> base::Result<std::string> {
    ran++;
    return std::string("deployed");
  });
  d.tools->Add(deploy);
  // Here the prompt comes from a real turn, where the model's tool call asks for approval, and not
  // from a direct call to the controller.
  c->EnableInteractiveApproval();
  d.Enqueue(testvendor::ChatToolCalls({{"d1", "deploy", R"({"target":"prod"})"}}));
  // The second reply is queued to be left over: a turn that survived the denial would use it and
  // raise the request count to two.
  d.Enqueue(testvendor::ChatText("Denied, so I stopped."));
  c->Send("ship it");
  Show(Prompt(1));
  EXPECT_EQ(m->pendingApproval->Tool, "deploy");
  m->handleApprovalKey(key("ctrl+c"));
  EXPECT_FALSE(m->pendingApproval);
  // The counts below are read after the turn has ended; earlier, a zero could merely mean that the
  // tool had not started yet.
  ASSERT_TRUE(d.WaitTurnDone(1));
  EXPECT_EQ(ran.load(), 0);
  // A plain deny would have let the turn go on to its second request.
  EXPECT_EQ(d.Requests().size(), 1u);
  EXPECT_EQ(Waiting(), 0u);
}

// ---- Recovery prompts against a real gate ----------------------------------------------------

// The logger hands records over one at a time; read them after the writer was replaced.
class RecordingLog final : public base::log::Writer {
 public:
  // Records are joined into one text, enough for a search by substring.
  void Write(std::string_view record) override { text += record; }
  std::string text;
};

class ApprovalRecoveryTest : public ApprovalKeysTest {
 protected:
  // Does not call the base SetUp: the recovery gate must be requested in the parts before the
  // controller is built, so the whole setup is done here instead.
  void SetUp() override {
    control::Parts p = d.Base();
    p.Policy = permission::New("ask", {}, {}, {});
    p.InitRecoveryGate = true;
    c = d.Build(std::move(p));
    c->approvals().setMode("auto");  // the gate acts in the "auto" mode only
    m = sizedChat(c, 80, 30);
  }
  std::future<recovery::MutationDecision> PlanChange() {
    // The task holds the gate through its own pointer and does not reach back into the fixture.
    std::shared_ptr<recovery::Gate> gate = c->recoveryGate();
    return std::async(std::launch::async, [gate] {
      return gate->DecideMutation(base::Background(), recovery::testing::PlanChange());
    });
  }
  // Hides the Get of the base class, which takes a future of another type; tests of this fixture
  // get the recovery version.
  static recovery::MutationDecision Get(std::future<recovery::MutationDecision>& f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the decision did not return";
      return {};
    }
    return f.get();
  }
};

TEST_F(ApprovalRecoveryTest, APlanChangeIsAdoptedOnlyByAnExplicitChoice) {
  auto f = PlanChange();
  event::Approval a = Prompt(1);
  // A fatal check: as any other kind of request it would start with a highlight, and the steps
  // below would mean something else.
  ASSERT_TRUE(isRecoveryPlanChangeApproval(a)) << (a.Recovery ? a.Recovery->ChangeKind : "");
  Show(a);
  EXPECT_EQ(m->approvalSelection, -1);
  // Enter without a highlight has nothing to choose, so both the chat and the controller must
  // still be waiting.
  m->handleApprovalKey(key("enter"));
  EXPECT_TRUE(m->pendingApproval);
  EXPECT_EQ(Waiting(), 1u);
  m->handleApprovalKey(key("up"));  // from no highlight to the first
  EXPECT_EQ(m->approvalSelection, 0);
  m->handleApprovalKey(key("enter"));
  EXPECT_FALSE(m->pendingApproval);
  recovery::MutationDecision d1 = Get(f);
  EXPECT_TRUE(d1.Decision.Allow);
  // The replacement is authorised separately from the plain allow, so both fields are checked.
  EXPECT_TRUE(d1.Decision.AuthorizePlanReplacement);

  f = PlanChange();
  Show(Prompt(2));
  // Choice 2 is the denial, which decideApproval turns into "revise" for a recovery request. A
  // digit works without any highlight.
  m->handleApprovalKey(typed("2"));
  EXPECT_TRUE(Get(f).Decision.Blocked);  // "revise"
}

TEST_F(ApprovalRecoveryTest, TheTaskGrantAsksForContinueTask) {
  auto f = PlanChange();
  // The gate offers no task grant for a plan change; the prompt as a grantable step shows which
  // action the chat sends: the gate refuses "continue_task" for it and keeps it waiting.
  event::Approval a = Prompt(1);
  ASSERT_TRUE(a.Recovery);
  // The changes go into a copy, so the record kept with the recorded event stays as the gate made
  // it.
  auto r = std::make_shared<event::RecoveryApproval>(*a.Recovery);
  // Any kind other than scope or strategy ends the plan-change treatment, and with the grant flag
  // the prompt shows three choices. The gate still holds the original plan change.
  r->ChangeKind = "retry";
  r->CanGrantTask = true;
  r->TaskGrantScope = "make targets";
  a.Recovery = r;
  Show(a);
  EXPECT_NE(m->renderApprovalBanner().find("similar actions in this task — make targets"),
            std::string::npos);
  auto log = std::make_shared<RecordingLog>();
  // The log writer is shared, so it is replaced just around the key press and restored before the
  // text is read.
  auto saved = base::log::SetWriter(log);
  m->handleApprovalKey(typed("a"));
  base::log::SetWriter(saved);
  EXPECT_FALSE(m->pendingApproval);
  // The chat has closed its prompt while the controller still holds the request, since the refused
  // action decided nothing.
  EXPECT_EQ(Waiting(), 1u);
  EXPECT_NE(log->text.find("cannot grant similar actions"), std::string::npos) << log->text;
  // An error converts to true, so false means success. This answer also releases the task, which
  // would otherwise block the end of the test.
  ASSERT_FALSE(c->ResolveRecovery(a.ID, "continue", ""));
  EXPECT_TRUE(Get(f).Decision.Allow);
}

// ---- Banner
// --------------------------------------------------------------------------------------

TEST(ApprovalBannerTest, TextsByRequest) {
  tui::SetColorProfile(tui::ColorProfile::kNone);
  event::Approval plan = request("update_plan", "Update the active execution plan");
  plan.Reason = " needs a decision ";
  // The record is filled in before it is stored in the request, which keeps the plan texts
  // together in one expression.
  plan.Recovery = [] {
    auto r = record(" Scope ");
    // The spaces and the closing line feed must disappear: this reads "1. build · 2. test" in the
    // banner.
    r->PlanBefore = "  1. build\n2.   test  \n";
    // The blank line between the steps is kept as a second separator, giving "1. build · · 2.
    // deploy".
    r->PlanAfter = "1. build\n\n2. deploy";
    return r;
  }();
  event::Approval reasoned = request("web_fetch", "  https://example.com  ");
  // The line feed must become a space, or the reason would take a row of its own in the banner.
  reasoned.Reason = "outside the allow list\nsecond line";

  struct Case {
    std::string name;
    event::Approval a;
    // The choice rows are worked out below from approvalChoices, so the table holds just the texts
    // that depend on the header. In the row with 60 letters, 80 - 28 leaves 52 columns: 51 letters
    // and the ellipsis, with the full stop coming from the catalogue text.
    std::vector<std::string> head;  // the lines before the choice rows
  } cases[] = {
      {"shell command without a subject",
       request("bash", "   "),
       {"⏸ Permission required", "", "Will call tool bash.", "Source: built-in tool"}},
      {"subject cut at width - 28",
       request("edit_file", std::string(60, 'x')),
       {"⏸ Permission required", "", "Will call tool edit file " + std::string(51, 'x') + "….",
        "Source: built-in tool"}},
      {"reason after the source",
       reasoned,
       {"⏸ Permission required", "", "Will call tool web fetch https://example.com.",
        "Source: built-in tool · outside the allow list second line"}},
      {"MCP image tool",
       request("mcp__vision__Understand_Image", "cat.png"),
       {"⏸ Permission required", "", "Will call tool Understand_Image cat.png.",
        "It will read provided image input for image understanding.", "Source: vision"}},
      {"MCP tool",
       request("mcp__git__log"),
       {"⏸ Permission required", "", "Will call tool log.", "Source: git"}},
      {"unknown tool",
       request("deploy"),
       {"⏸ Permission required", "", "Will call tool deploy.", "Source: built-in tool"}},
      {"config write",
       request("config_write"),
       {"⏸ Permission required", "", "Will call tool Kestovan config write.",
        "Source: built-in tool"}},
      {"plan approval",
       request("exit_plan_mode"),
       {"⏸ Plan ready above — choose what to do next"}},
      {"recovery plan change",
       plan,
       {"⏸ The execution plan needs your decision · needs a decision",
        "Previous plan: 1. build · 2. test", "Proposed plan: 1. build · · 2. deploy"}},
  };
  for (const Case& tc : cases) {
    // Drawing needs no controller, and a new chat for each row shows that nothing is drawn before
    // a request is set.
    auto m = sizedChat(nullptr, 80, 30);
    EXPECT_EQ(m->renderApprovalBanner(), "");
    m->pendingApproval = tc.a;
    // The request is set directly and not through an event, so the first highlight has to be
    // supplied: none for a plan change, the first row otherwise.
    m->approvalSelection = isRecoveryPlanChangeApproval(tc.a) ? -1 : 0;
    std::string banner = m->renderApprovalBanner();
    std::vector<std::string> plain = plainLines(banner);
    // Fatal, because front() and back() need lines to read.
    ASSERT_GE(plain.size(), 2u) << tc.name;
    EXPECT_EQ(plain.front(), rule(80)) << tc.name;
    EXPECT_EQ(plain.back(), rule(80)) << tc.name;
    std::vector<std::string> lines = boxLines(banner);
    std::vector<std::string> want = tc.head;
    std::vector<approvalChoice> choices = approvalChoices(tc.a);
    for (size_t i = 0; i < choices.size(); i++) {
      bool selected = static_cast<int>(i) == m->approvalSelection;
      want.push_back((selected ? "❯ " : "  ") + std::to_string(i + 1) + ". " + choices[i].label);
    }
    want.push_back("↑/↓ navigate · Enter select · y/a/p/n shortcuts");
    EXPECT_EQ(lines, want) << tc.name;
    // Measured in columns and not bytes, as the marker, the arrows and the rules take several
    // bytes each.
    for (const std::string& l : plain) EXPECT_LE(tui::Width(l), 80) << tc.name;
  }
}

TEST(ApprovalBannerTest, SmallHelpers) {
  EXPECT_EQ(compactApprovalPlan("  a\n b\t\tc \n\n"), "a · b c");
  EXPECT_EQ(compactApprovalPlan(" \n "), "");
  EXPECT_EQ(truncateSubject("abcdef", 10), "abcdef");
  // Width 10 falls under the floor of 16 columns, so 17 letters are cut to 15 and the ellipsis,
  // while the six above fit untouched.
  EXPECT_EQ(truncateSubject(std::string(17, 'a'), 10), std::string(15, 'a') + "…");
  EXPECT_EQ(truncateSubject("\x1b[1m" + std::string(16, 'a') + "\x1b[0m", 44),
            "\x1b[1m" + std::string(16, 'a') + "\x1b[0m");  // escapes take no column
  EXPECT_EQ(approvalToolLabel("multi_edit"), "multi edit");
  EXPECT_EQ(approvalToolLabel("grep"), "grep");
  EXPECT_EQ(approvalToolDetails("mcp____x").first, "mcp____x");  // no server: not an MCP name

  tui::SetColorProfile(tui::ColorProfile::kTrueColor);
  std::string selected = rowLine(true, 2, "", "Deny", false);
  std::string other = rowLine(false, 3, "h ", "Deny", false);
  std::string warned = rowLine(false, 3, "", "Deny", true);
  EXPECT_EQ(tui::StripAnsi(selected), "❯ 2. Deny");
  EXPECT_EQ(tui::StripAnsi(other), "  3. h Deny");
  // The number and the label share one bold span, and the marker stands before it.
  EXPECT_NE(selected.find("\x1b[1m2. Deny"), std::string::npos) << selected;
  // The two columns of indent stay outside the colour, which keeps labels aligned with the
  // selected row.
  EXPECT_EQ(other, "  " + dim("3. h Deny"));
  EXPECT_EQ(warned, "  " + yellow("3. Deny"));
  // The profile is restored by hand, as no fixture does it for this suite.
  tui::SetColorProfile(tui::ColorProfile::kNone);
  EXPECT_EQ(rowLine(true, 1, "", "Allow once", false), "❯ 1. Allow once");
}

// ---- Todo panel
// ----------------------------------------------------------------------------------

// A plan of n items: the first `done` completed, the item at `active` in progress, the rest
// pending; item i is "task i" ("doing i" while active).
std::string plan(int n, int done, int active = -1) {
  std::string out = R"({"todos":[)";
  for (int i = 0; i < n; i++) {
    // Completed is tested first, so an active index below done has no effect. The default of -1
    // matches no item and leaves none in progress.
    std::string status = i < done ? "completed" : i == active ? "in_progress" : "pending";
    // The comma goes before every item but the first, which keeps the JSON valid for any n, zero
    // included.
    out += std::string(i ? "," : "") + R"({"content":"task )" + std::to_string(i) +
           R"(","status":")" + status + R"(","activeForm":"doing )" + std::to_string(i) + R"("})";
  }
  return out + "]}";
}

TEST(TodoPanelTest, Windows) {
  // An empty want means no panel at all, which holds alike for a finished plan, an empty one and
  // one that cannot be parsed. The last valid row mixes forms: an empty activeForm falls back to
  // the content, "blocked" is drawn as open, and two items in progress are both marked.
  struct Case {
    std::string name;
    std::string args;
    std::vector<std::string> want;  // header, then rows
  } cases[] = {
      {"all done", plan(3, 3), {}},
      {"one open", plan(3, 2), {"To-dos 2/3", "  ✔ task 0", "  ✔ task 1", "  ○ task 2"}},
      {"eight",
       plan(8, 0, 7),
       {"To-dos 0/8", "  ○ task 0", "  ○ task 1", "  ○ task 2", "  ○ task 3", "  ○ task 4",
        "  ○ task 5", "  ○ task 6", "  ▶ doing 7"}},
      {"twelve, active at 10",
       plan(12, 10, 10),
       {"To-dos 10/12", "  +4 above", "  ✔ task 4", "  ✔ task 5", "  ✔ task 6", "  ✔ task 7",
        "  ✔ task 8", "  ✔ task 9", "  ▶ doing 10", "  ○ task 11"}},
      {"twelve, active at 2",
       plan(12, 2, 2),
       {"To-dos 2/12", "  ✔ task 0", "  ✔ task 1", "  ▶ doing 2", "  ○ task 3", "  ○ task 4",
        "  ○ task 5", "  ○ task 6", "  ○ task 7", "  +4 more"}},
      {"twelve, none in progress",
       plan(12, 0),
       {"To-dos 0/12", "  ○ task 0", "  ○ task 1", "  ○ task 2", "  ○ task 3", "  ○ task 4",
        "  ○ task 5", "  ○ task 6", "  ○ task 7", "  +4 more"}},
      {"forms and levels",
       R"({"todos":[{"content":"Phase","status":"in_progress","activeForm":""},)"
       R"({"content":"Step","status":"blocked","level":1,"extra":true},)"
       R"({"content":"Run tests","status":"in_progress","activeForm":"Running tests","level":1},)"
       R"({"content":"Line\nbreak","status":"pending","activeForm":null,"level":0}]})",
       {"To-dos 0/4", "  ▶ Phase", "      ○ Step", "      ▶ Running tests", "  ○ Line break"}},
      {"not JSON", "{\"todos\":[", {}},
      {"no todos", R"({"todos":[]})", {}},
      {"todos not a list", R"({"todos":{}})", {}},
      {"a todo of the wrong type", R"({"todos":[{"content":"a","status":"pending"},3]})", {}},
      {"a field of the wrong type", R"({"todos":[{"content":5,"status":"pending"}]})", {}},
  };
  for (const Case& tc : cases) {
    // A new chat for each row starts without a cached plan, so no result can come from the row
    // before.
    auto m = sizedChat(nullptr, 40, 30);
    m->todoArgs = tc.args;
    std::string panel = m->renderTodoPanel();
    if (tc.want.empty()) {
      EXPECT_EQ(panel, "") << tc.name;
      continue;
    }
    std::vector<std::string> lines = plainLines(panel);
    ASSERT_FALSE(lines.empty()) << tc.name;
    EXPECT_EQ(lines.front(), rule(40)) << tc.name;
    // The panel has a rule above and none below, so one line is removed here where boxLines would
    // drop two.
    lines.erase(lines.begin());
    for (std::string& l : lines) l = l.substr(1);  // the left padding
    EXPECT_EQ(lines, tc.want) << tc.name;
  }
}

TEST(TodoPanelTest, ColoursOfTheRows) {
  tui::SetColorProfile(tui::ColorProfile::kTrueColor);
  // No size message or controller is needed: the panel reads just the width and the plan text.
  chatTUI m;
  m.width = 40;
  m.todoArgs = plan(3, 1, 1);
  std::string panel = m.renderTodoPanel();
  EXPECT_NE(panel.find(accent("To-dos") + " " + dim("1/3")), std::string::npos) << panel;
  // A finished row has two colours, the mark and the dimmed text, while the active row below is
  // one span from mark to end.
  EXPECT_NE(panel.find(colorText(palette().success, "✔") + " " + dim("task 0")), std::string::npos);
  EXPECT_NE(panel.find(colorText(palette().warn, "▶ doing 1")), std::string::npos);
  EXPECT_NE(panel.find(dim("○ task 2")), std::string::npos);
  // Set back for the tests that follow, which compare plain text.
  tui::SetColorProfile(tui::ColorProfile::kNone);
}

// ---- The frame
// -----------------------------------------------------------------------------------

TEST(ApprovalFrameTest, PanelThenBannerAboveTheHiddenComposer) {
  control::ControllerDriver d;
  auto m = sizedChat(d.Build(), 60, 40);
  m->input.SetValue("draft");
  // The layout is renewed in Update, so after a direct change to the chat's state an empty message
  // is sent before any height is read.
  m->Update(tui::Msg{});
  // The base line: the later heights are compared with this one, so the test does not depend on
  // how many rows the composer takes.
  const int composerRows = m->bottomRows();
  m->todoArgs = plan(3, 1, 1);
  m->Update(tui::Msg{});
  const std::string panel = m->renderTodoPanel();
  // The panel is added above the composer and must not take rows from it.
  EXPECT_EQ(m->bottomRows(), composerRows + lineCount(panel));
  tui::Frame f = m->View();
  ASSERT_TRUE(f.cursor);
  // The caret moved down by the panel's rows.
  EXPECT_EQ(f.cursor->row, m->viewport.Height() + lineCount(panel) + 1);

  m->pendingApproval = request("bash", "make test");
  // A request set directly bypasses the event that would pick the first highlight.
  m->approvalSelection = 0;
  m->Update(tui::Msg{});
  const std::string banner = m->renderApprovalBanner();
  // The composer's rows are gone: what remains is the panel, the banner and the status lines.
  EXPECT_EQ(m->bottomRows(), lineCount(panel) + lineCount(banner) + m->statusLineCount);
  // The transcript gives up as many rows as the bottom gains, so the frame fills the terminal
  // height exactly.
  EXPECT_EQ(m->viewport.Height() + m->bottomRows(), 40);
  f = m->View();
  // With the composer hidden there is no place for typing, so the frame carries no caret.
  EXPECT_FALSE(f.cursor);
  std::vector<std::string> lines = tui::SplitLines(f.content);
  ASSERT_EQ(static_cast<int>(lines.size()), 40);
  // Taken from below the transcript to the end, this holds the panel, the banner and then the
  // status lines, which are left out of the comparison.
  std::vector<std::string> bottom(lines.begin() + m->viewport.Height(), lines.end());
  std::vector<std::string> want = tui::SplitLines(panel);
  for (const std::string& l : tui::SplitLines(banner)) want.push_back(l);
  ASSERT_GE(bottom.size(), want.size());
  // Compared with their colours, so the frame must place the panel and the banner without altering
  // them.
  EXPECT_EQ(std::vector<std::string>(bottom.begin(), bottom.begin() + want.size()), want);
  EXPECT_EQ(tui::StripAnsi(f.content).find("draft"), std::string::npos);  // no composer

  // Deciding gives the composer back.
  m->FrameWritten(std::chrono::steady_clock::now());
  m->handleApprovalKey(typed("n"));
  m->Update(tui::Msg{});
  EXPECT_EQ(m->bottomRows(), composerRows + lineCount(panel));
  // The draft was hidden and not cleared, so the text typed before the request is still there.
  EXPECT_NE(tui::StripAnsi(m->View().content).find("draft"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::cli
