/*
 * Exercises the gate through Check with scripted approvers, then the rule texts offered for
 * remembering. The approvers record the questions they get, so the tests can tell a call settled
 * by the policy from one that was approved. Most gates start in "ask" mode with few rules, which
 * makes any allowed call traceable to a read-only command, an option, a rule or an answer. The
 * concurrent test shares one gate and one approver between threads, so its recording and its
 * callback take locks of their own.
 */
#include "permission/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace kestovan::permission {
namespace {

// Builds the raw JSON arguments of a shell call. The background key is left out when false, so the
// plain form carries the command alone.
std::string gateTestShell(std::string_view command, bool background = false) {
  base::Json args = {{"command", command}};
  if (background) args["run_in_background"] = true;
  return base::CompactJson(args);
}

std::string gateTestPath(std::string_view path) {
  return base::CompactJson(base::Json{{"path", path}});
}

// Answers every question the same way and records what it was asked.
class ScriptedApprover : public Approver {
 public:
  // A default-constructed error means none, so tests that pass just an answer get that answer
  // back.
  explicit ScriptedApprover(Approval answer, base::Error err = {}) : answer_(answer), err_(err) {}

  base::Result<Approval> Approve(const base::Context&, std::string_view tool,
                                 std::string_view subject, std::string_view raw_args) override {
    // ConcurrentRemember calls this from several threads at once, and the vector cannot take
    // unguarded appends.
    std::lock_guard lock(mu_);
    asked.push_back(std::string(tool) + "|" + std::string(subject) + "|" + std::string(raw_args));
    // The question is recorded before the error is returned, so failed approvals can be checked
    // for what they were asked too.
    if (err_) return base::Fail(err_);
    return answer_;
  }

  // Takes the lock, unlike direct reads of asked, which need all checks to have finished.
  size_t Count() {
    std::lock_guard lock(mu_);
    return asked.size();
  }

  std::vector<std::string> asked;

 private:
  std::mutex mu_;
  Approval answer_;
  base::Error err_;
};

// Implements every approver interface; only the richest may be used.
class EveryInterfaceApprover : public Approver,
                               public ReasonedApprover,
                               public PolicyReasonedApprover {
 public:
  base::Result<Approval> Approve(const base::Context&, std::string_view, std::string_view,
                                 std::string_view) override {
    calls.push_back("Approve");
    return Approval{true, false};
  }
  base::Result<ReasonedApproval> ApproveWithReason(const base::Context&, std::string_view,
                                                   std::string_view, std::string_view) override {
    calls.push_back("ApproveWithReason");
    return ReasonedApproval{true, false, ""};
  }
  // Refuses while the two other methods approve, so a wrong choice of interface would show in the
  // verdict as well as in the recorded calls.
  base::Result<ReasonedApproval> ApproveWithPolicyReason(const base::Context&, std::string_view,
                                                         std::string_view, std::string_view,
                                                         std::string_view reason) override {
    calls.push_back("ApproveWithPolicyReason:" + std::string(reason));
    return ReasonedApproval{false, false, "not now"};
  }
  std::vector<std::string> calls;
};

// Lacks the policy-reason interface, which makes the gate take its second choice. The plain
// Approve would allow the call, so the refusal text proves it was bypassed.
class ReasonOnlyApprover : public Approver, public ReasonedApprover {
 public:
  base::Result<Approval> Approve(const base::Context&, std::string_view, std::string_view,
                                 std::string_view) override {
    return Approval{true, false};
  }
  base::Result<ReasonedApproval> ApproveWithReason(const base::Context&, std::string_view,
                                                   std::string_view, std::string_view) override {
    return ReasonedApproval{false, false, "use the staging copy"};
  }
};

const base::Context kGateCtx;

TEST(GateTest, ReadOnlyShellCommandsAreUpgraded) {
  // With "ask" mode, no rules and no approver, a call is allowed only if the gate itself finds it
  // read-only.
  Gate gate(New("ask", {}, {}, {}), nullptr);
  EXPECT_TRUE(gate.Check(kGateCtx, "bash", gateTestShell("git status"), false).allowed);
  EXPECT_TRUE(gate.Check(kGateCtx, "bash", gateTestShell("ls && cat a"), false).allowed);
  // The same command run in the background is not upgraded; it stays an ask and ends in the
  // declined text.
  const CheckResult bg = gate.Check(kGateCtx, "bash", gateTestShell("git status", true), false);
  EXPECT_FALSE(bg.allowed);
  EXPECT_EQ(bg.message, kDeclinedMessage);
  // Only the shell tool's arguments are read this way.
  EXPECT_FALSE(gate.Check(kGateCtx, "Bash", gateTestShell("git status"), false).allowed);
}

TEST(GateTest, AsksWithoutApprover) {
  const Policy p = New("ask", {}, {}, {});
  // Both gates get the same policy, so the option alone accounts for the different verdicts.
  Gate strict(p, nullptr);
  const CheckResult r = strict.Check(kGateCtx, "write_file", gateTestPath("a"), false);
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.message, kDeclinedMessage);
  // A missing approver is an ordinary refusal; the error is kept for an approver that failed.
  EXPECT_FALSE(r.err);

  Gate yes(p, nullptr, {.allow_asks_without_approver = true});
  const CheckResult y = yes.Check(kGateCtx, "write_file", gateTestPath("a"), false);
  EXPECT_TRUE(y.allowed);
  EXPECT_EQ(y.message, "");
  // The switch lets asks through, never denies.
  Gate yes_deny(New("deny", {}, {}, {}), nullptr, {.allow_asks_without_approver = true});
  EXPECT_FALSE(yes_deny.Check(kGateCtx, "write_file", gateTestPath("a"), false).allowed);
}

TEST(GateTest, ApproverAnswers) {
  const Policy p = New("ask", {}, {}, {});
  struct Case {
    Approval answer;
    base::Error err;
    bool allowed;
    std::string message;
  };
  const base::Error broken = base::NewError("terminal closed");
  // The last row pairs an approving, remembering answer with an error: the error must win and
  // reach the caller unchanged.
  const std::vector<Case> cases = {
      {{true, false}, {}, true, ""},
      {{false, false}, {}, false, std::string(kDeclinedMessage)},
      {{true, true}, broken, false, "approval aborted"},
  };
  for (const Case& c : cases) {
    // A fresh approver and gate for each row keep the recorded questions down to one.
    auto approver = std::make_shared<ScriptedApprover>(c.answer, c.err);
    Gate gate(p, approver);
    const CheckResult r =
        gate.Check(kGateCtx, "move_file", R"({"source_path":"a","destination_path":"b"})", false);
    EXPECT_EQ(r.allowed, c.allowed);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.err, c.err);
    // The subject is the first one; the arguments go through unchanged.
    EXPECT_EQ(approver->asked, std::vector<std::string>{
                                   R"(move_file|a|{"source_path":"a","destination_path":"b"})"});
  }
  Gate reasoned(p, std::make_shared<ReasonOnlyApprover>());
  EXPECT_EQ(reasoned.Check(kGateCtx, "write_file", gateTestPath("a"), false).message,
            "use the staging copy");
}

TEST(GateTest, AllowAndDenyNeedNoApprover) {
  auto approver = std::make_shared<ScriptedApprover>(Approval{true, false});
  // The deny rule ends in "*" without a colon or blank before it, so it is matched as a glob and
  // not as a word prefix.
  Gate gate(New("ask", {"Bash(make:*)"}, {}, {"Bash(rm -rf*)"}), approver);
  const CheckResult denied = gate.Check(kGateCtx, "bash", gateTestShell("rm -rf dist"), false);
  EXPECT_FALSE(denied.allowed);
  // A refusal by rule names the rule on a line of its own ahead of the fixed text.
  EXPECT_EQ(denied.message,
            "Matched permission rule: deny Bash(rm -rf*)\n" + std::string(kDenyMessage));
  EXPECT_TRUE(gate.Check(kGateCtx, "bash", gateTestShell("make all"), false).allowed);
  // Neither the deny nor the allow above may have reached the approver.
  EXPECT_EQ(approver->Count(), 0u);
  EXPECT_TRUE(gate.ExplicitlyDenies("bash", gateTestShell("rm -rf dist")));
  // ExplicitlyDenies tests the command as a whole without splitting it. This one starts with ls,
  // so the glob "rm -rf*" does not fit.
  EXPECT_FALSE(gate.ExplicitlyDenies("bash", gateTestShell("ls && rm -rf dist")));

  // Here the mode denies and no rule matches, so the message is the fixed text with nothing in
  // front.
  Gate by_mode(New("deny", {}, {}, {}), approver);
  const CheckResult mode = by_mode.Check(kGateCtx, "write_file", gateTestPath("a"), false);
  EXPECT_FALSE(mode.allowed);
  EXPECT_EQ(mode.message, kDenyMessage);
  // Pins the dash in the text to its three UTF-8 bytes, whatever encoding the compiler assumes for
  // literals.
  EXPECT_NE(kDenyMessage.find("policy \xe2\x80\x94 this"), std::string_view::npos);
}

TEST(GateTest, RichestApproverInterfaceOnly) {
  auto approver = std::make_shared<EveryInterfaceApprover>();
  Gate gate(New("ask", {}, {"Bash(git push:*)"}, {}), approver);
  // The ask rule matches this command, so its text has to arrive as the policy reason; the call to
  // make below arrives with an empty one.
  const CheckResult r = gate.Check(kGateCtx, "bash", gateTestShell("git push origin"), false);
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.message, "not now");
  gate.Check(kGateCtx, "bash", gateTestShell("make"), false);  // asked by the mode: no rule
  EXPECT_EQ(approver->calls,
            (std::vector<std::string>{
                "ApproveWithPolicyReason:Matched permission rule: ask Bash(git push:*)",
                "ApproveWithPolicyReason:"}));
}

TEST(GateTest, RememberedApprovals) {
  auto approver = std::make_shared<ScriptedApprover>(Approval{true, true});
  Gate gate(New("ask", {}, {}, {}), approver);
  std::vector<std::string> told;
  // Captures told by reference; the gate calls back before Check returns, so the vector is up to
  // date after each call.
  gate.SetOnRemember([&](std::string_view rule) { told.emplace_back(rule); });

  // Other tools: the tool-wide rule of the tool itself (not "Edit").
  EXPECT_TRUE(gate.Check(kGateCtx, "edit_file", gateTestPath("a"), false).allowed);
  // Passes without a question, because the first approval stored a rule for the whole tool and not
  // for path a.
  EXPECT_TRUE(gate.Check(kGateCtx, "edit_file", gateTestPath("b"), false).allowed);
  // The gate stores the called tool's own name, so approving edit_file must not open write_file,
  // as an "Edit" rule would.
  EXPECT_FALSE(gate.CurrentPolicy().Decide("write_file", false, gateTestPath("a")) ==
               Decision::kAllow);

  // The shell: the command's prefix rule, never every plain command.
  EXPECT_TRUE(gate.Check(kGateCtx, "bash", gateTestShell("git commit -m msg"), false).allowed);
  // Covered by the prefix remembered from the commit before it, although the arguments differ.
  EXPECT_TRUE(gate.Check(kGateCtx, "bash", gateTestShell("git commit --amend"), false).allowed);
  EXPECT_TRUE(gate.Check(kGateCtx, "bash", gateTestShell("rm -rf dist"), false).allowed);
  // Five calls, three questions: the second edit and the amended commit were settled by remembered
  // rules.
  EXPECT_EQ(approver->Count(), 3u);
  const Policy p = gate.CurrentPolicy();
  EXPECT_EQ(p.Decide("bash", false, gateTestShell("make")), Decision::kAsk);
  EXPECT_EQ(p.Decide("bash", false, gateTestShell("rm -rf dist")), Decision::kAllow);
  // The rm approval was stored as a literal, so another directory has to be asked about again.
  EXPECT_EQ(p.Decide("bash", false, gateTestShell("rm -rf src")), Decision::kAsk);
  EXPECT_EQ(told,
            (std::vector<std::string>{"edit_file", "Bash(git commit:*)", "Bash=rm -rf dist"}));
  // The fields are tool, subject and the literal flag; only the rm rule, which has no prefix form,
  // is literal.
  EXPECT_EQ(p.Allow, (std::vector<Rule>{{"edit_file", "", false},
                                        {"Bash", "git commit:*", false},
                                        {"Bash", "rm -rf dist", true}}));

  // Without a callback nothing is remembered.
  auto again = std::make_shared<ScriptedApprover>(Approval{true, true});
  Gate forgetful(New("ask", {}, {}, {}), again);
  forgetful.Check(kGateCtx, "grep", R"({"pattern":"x"})", false);
  forgetful.Check(kGateCtx, "grep", R"({"pattern":"x"})", false);
  // Both identical calls were asked, and the approver's wish to remember left the allow list
  // empty.
  EXPECT_EQ(again->Count(), 2u);
  EXPECT_TRUE(forgetful.CurrentPolicy().Allow.empty());
}

// Up to 8 read-only calls run at once while others remember approvals: no rule may be lost and
// every check must see a whole policy.
TEST(GateTest, ConcurrentRemember) {
  auto approver = std::make_shared<ScriptedApprover>(Approval{true, true});
  Gate gate(New("ask", {}, {}, {"Bash(rm:*)"}), approver);
  // The gate notifies outside its own lock, so callbacks from different threads can overlap and
  // the set needs this one.
  std::mutex told_mu;
  std::set<std::string> told;
  gate.SetOnRemember([&](std::string_view rule) {
    std::lock_guard lock(told_mu);
    told.emplace(rule);
  });
  constexpr int kThreads = 8, kPerThread = 25;
  std::atomic<int> wrong{0};
  {
    // The inner block ends the jthreads' lifetime, which joins them; the counts below are read
    // only after every thread is done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kPerThread; ++k) {
          // Thread and round make each name unique, so each of these calls is asked and adds
          // exactly one rule.
          const std::string tool = "tool_" + std::to_string(t) + "_" + std::to_string(k);
          if (!gate.Check(kGateCtx, tool, "{}", false).allowed) ++wrong;
          // A read-only command is allowed without a question and so adds no rule, which keeps the
          // final count exact.
          if (!gate.Check(kGateCtx, "bash", gateTestShell("git log -1"), false).allowed) ++wrong;
          // The deny rule must survive each republished policy; losing it would let the scripted
          // approver allow this.
          if (gate.Check(kGateCtx, "bash", gateTestShell("rm x"), false).allowed) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  const Policy p = gate.CurrentPolicy();
  // 8 threads times 25 rounds give 200 rules; an overwritten update would leave fewer.
  EXPECT_EQ(p.Allow.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(told.size(), size_t{kThreads * kPerThread});
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(p.Decide("tool_" + std::to_string(t) + "_0", false, "{}"), Decision::kAllow);
  }
}

TEST(RememberRuleTest, Scopes) {
  struct Case {
    std::string tool, subject, want;
  };
  // Covers the word count of prefixes, the literal fallback, blank commands and other tools. "Yarn
  // RUN test" keeps its spelling though the check ignores case, and tool "Bash" is not taken for
  // the shell, so its command is ignored.
  const std::vector<Case> cases = {
      {"bash", "git commit -m msg", "Bash(git commit:*)"},
      {"bash", "  git commit -m msg ", "Bash(git commit:*)"},
      {"bash", "ls", "Bash=ls"},
      {"bash", "npm run build --watch", "Bash(npm run build:*)"},
      {"bash", "Yarn RUN test", "Bash(Yarn RUN test:*)"},
      {"bash", "npm install x", "Bash(npm install:*)"},
      {"bash", "npm run", "Bash(npm run:*)"},
      {"bash", "rm -rf dist", "Bash=rm -rf dist"},
      {"bash", "ls *.txt", "Bash=ls *.txt"},
      {"bash", "", "bash"},
      {"bash", "  ", "bash"},
      {"write_file", "a.go", "Edit"},
      {"delete_symbol", "", "Edit"},
      {"grep", "x", "grep"},
      {"Bash", "ls", "Bash"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RememberRuleForScope(c.tool, c.subject), c.want) << c.tool << " " << c.subject;
    // Session grants must give the same text for each row, so both functions share the table.
    EXPECT_EQ(SessionGrantRuleForScope(c.tool, c.subject), c.want) << c.tool << " " << c.subject;
  }
}

TEST(RememberRuleTest, BashCommandPrefix) {
  struct Case {
    std::string command, want;
  };
  // The quoted row loses its quotes in the result. Rows with an empty result are those for which
  // RememberRuleForScope falls back to a literal rule, or to the tool name for the empty command.
  const std::vector<Case> cases = {
      {"git commit -m msg", "git commit:*"},
      {"'git' \"commit\" -m msg", "git commit:*"},
      {"pnpm run lint", "pnpm run lint:*"},
      {"ls | head", ""},
      {"ls > out.txt", ""},
      {"echo $HOME x", ""},
      {"git push --force", ""},  // danger label
      {"bash -c ls", ""},
      {"make", ""},
      {"", ""},
      {"git 'a b' c", ""},  // the rule would read back as three words
      {"git ';' c", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BashCommandPrefix(c.command), c.want) << c.command;
}

}  // namespace
}  // namespace kestovan::permission
