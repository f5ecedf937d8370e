// The tool-call approver through a real controller: prompts answered by the test's sink as a
// front end answers them, a guardian on a second scripted vendor, a real memory set in a temporary
// folder, and the real permission gate turning the approver's answers into the model's texts.
#include "control/toolapprover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent/pipeline.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "guardian/session.h"
#include "memory/set.h"
#include "permission/gate.h"
#include "tool/tool_testing.h"

namespace kestovan::control {
namespace {

using event::Kind;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testvendor::ChatText;

const std::string kToolapprGuardianAllow =
    R"({"risk_level":"low","user_authorization":"high","outcome":"allow","rationale":"the user asked for it"})";
const std::string kToolapprGuardianDeny =
    R"({"risk_level":"high","user_authorization":"unknown","outcome":"deny","rationale":"fetches an unknown host"})";

// A new project fact the memory policy lets through without a human, and one it does not.
constexpr std::string_view kToolapprLowRiskFact =
    R"({"description":"The build uses ninja","body":"Run ninja in build/ to compile.","type":"project"})";
constexpr std::string_view kToolapprGlobalFact =
    R"({"description":"Prefers tabs","body":"The user prefers tabs.","type":"user","scope":"global"})";

// The session's memory manager, counting the automatic-write credits the approver hands out.
class toolapprCreditCounter final : public memoryManager {
 public:
  explicit toolapprCreditCounter(std::shared_ptr<const memory::Set> set) : inner_(std::move(set)) {}
  void queue(std::string note) override { inner_.queue(std::move(note)); }
  std::vector<std::string> drainPending() override { return inner_.drainPending(); }
  memory::RecallResult recall(std::string_view q) override { return inner_.recall(q); }
  void recordRecall(memory::RecallResult r) override { inner_.recordRecall(std::move(r)); }
  memory::RecallResult lastRecallResult() override { return inner_.lastRecallResult(); }
  void clearAutoRemember() override {}
  base::Result<std::string> quickAdd(std::string_view scope, std::string_view note) override {
    return inner_.quickAdd(scope, note);
  }
  std::shared_ptr<const memory::Set> currentSet() override { return inner_.currentSet(); }
  base::Result<std::string> saveDoc(std::string_view path, std::string_view content) override {
    return inner_.saveDoc(path, content);
  }
  base::Result<std::string> saveMemory(const memory::Memory& m) override {
    return inner_.saveMemory(m);
  }
  base::Error forget(std::string_view reference) override { return inner_.forget(reference); }
  std::vector<memory::Memory> revisions(std::string_view reference) override {
    return inner_.revisions(reference);
  }
  base::Result<memory::Memory> restore(std::string_view reference, int64_t revision) override {
    return inner_.restore(reference, revision);
  }
  base::Result<memory::Memory> restoreArchived(std::string_view archive_path) override {
    return inner_.restoreArchived(archive_path);
  }
  bool claimAutoRemember(std::string_view raw) override { return inner_.claimAutoRemember(raw); }
  // The manager's own assessment, with the credits it grants or withdraws counted here.
  bool assessAutoRemember(std::string_view raw) override {
    const bool low = inner_.assessAutoRemember(raw);
    if (low) {
      authorizeAutoRemember(raw);
    } else {
      revokeAutoRemember(raw);
    }
    return low;
  }
  void authorizeAutoRemember(std::string_view raw) override {
    std::lock_guard lock(mu_);
    credits_[std::string(raw)]++;
  }
  void revokeAutoRemember(std::string_view raw) override {
    std::lock_guard lock(mu_);
    credits_.erase(std::string(raw));
    revoked_++;
  }
  int credits(std::string_view raw) {
    std::lock_guard lock(mu_);
    auto it = credits_.find(std::string(raw));
    return it == credits_.end() ? 0 : it->second;
  }
  int revoked() {
    std::lock_guard lock(mu_);
    return revoked_;
  }

 private:
  setMemoryManager inner_;
  std::mutex mu_;
  std::map<std::string, int> credits_;
  int revoked_ = 0;
};

struct toolapprOptions {
  bool guardian = false;
  bool memory = false;
  std::string mode = "ask";
};

class ToolApproverTest : public ::testing::Test, public ControllerDriver {
 protected:
  ToolApproverTest() {
    // Every prompt is answered as it is shown, with the answer the test set.
    sink->before_emit = [this](const event::Event& e) {
      if (e.Kind != Kind::ApprovalRequest) return;
      {
        std::lock_guard lock(mu_);
        prompts_.push_back(e.Approval);
      }
      if (ctl_seen_) ctl_seen_->Approve(e.Approval.ID, allow_.load(), session_.load(), false);
    };
  }
  std::shared_ptr<Controller> BuildWith(toolapprOptions o) {
    Parts p = Base();
    p.Policy = permission::New("ask", {}, {}, {});
    if (o.guardian) {
      provider::Config cfg;
      cfg.Name = "acme";
      cfg.BaseURL = guardian_vendor.URL() + "/v1";
      cfg.Model = "g1";
      provider::openai::Options popts;
      popts.clock = &provider_clock;
      auto gp = provider::openai::New(cfg, popts);
      EXPECT_TRUE(gp);
      if (gp) {
        p.Guardian =
            guardianSeam(guardian::NewSession(*gp, tool::NewRegistry(), "", nullptr, 0.0, nullptr));
      }
    }
    if (o.memory) {
      auto set =
          std::make_shared<const memory::Set>(memory::Load(Workspace(), dir.path() + "/state"));
      credits_ = std::make_shared<toolapprCreditCounter>(set);
      p.Memory = credits_;
    }
    auto c = Build(std::move(p));
    ctl_seen_ = c.get();
    c->approvals().setMode(o.mode);
    return c;
  }
  void GuardianSays(const std::string& verdict) {
    guardian_vendor.Enqueue(std::string(testvendor::kChatPath), ChatText(verdict));
  }
  size_t GuardianReviews() const { return guardian_vendor.Requests(testvendor::kChatPath).size(); }
  std::vector<event::Approval> Prompts() {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  base::Result<permission::ReasonedApproval> Ask(std::string_view tool, std::string_view subject,
                                                 std::string_view raw,
                                                 std::string_view policy_reason = "") {
    gateApprover a(ctl->weak_from_this());
    return a.ApproveWithPolicyReason(base::Background(), tool, subject, raw, policy_reason);
  }

  testvendor::Vendor guardian_vendor;
  std::atomic<bool> allow_{true};
  std::atomic<bool> session_{false};
  std::shared_ptr<toolapprCreditCounter> credits_;

 private:
  std::mutex mu_;
  std::vector<event::Approval> prompts_;
  Controller* ctl_seen_ = nullptr;
};

TEST(ToolApproverSubjectTest, SubjectsPerTool) {
  const std::string d180(180, 'd');
  const std::string e181 = std::string(180, 'e') + "\u00e9";  // 181 code points
  struct Case {
    std::string tool, subject, raw, want;
  } cases[] = {
      {"remember", "gate",
       R"({"name":"db  host","type":"Reference","description":"the\nstaging db","body":"host is db1"})",
       R"(Save/update memory "db host" [reference]: the staging db | body: host is db1)"},
      {"remember", "gate", R"({"name":"  ","title":"Build tool","body":"ninja"})",
       R"(Save/update memory "Build tool" [project]: body: ninja)"},
      {"remember", "gate", R"({"description":")" + d180 + R"("})",
       "Save/update memory [project]: " + d180},
      {"remember", "gate", R"({"description":")" + e181 + R"("})",
       "Save/update memory [project]: " + std::string(180, 'e') + "..."},
      {"remember", "gate", R"({"name":"q\"x"})", R"(Save/update memory "q\"x" [project])"},
      {"remember", "gate", "not json", "gate"},
      {"remember", "gate", R"({"name":7})", "gate"},
      {"remember", "gate", "", "gate"},
      {"forget", "gate", R"({"name":" old\tfact "})", R"(Archive memory "old fact")"},
      {"forget", "gate", R"({"name":""})", "gate"},
      {"move_file", "gate", R"({"source_path":"a.txt","destination_path":"b/a.txt"})",
       "a.txt -> b/a.txt"},
      {"move_file", "gate", R"({"source_path":"a.txt"})", "gate"},
      {"bash", "ls  -la", R"({"command":"ls  -la"})", "ls  -la"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(approvalDisplaySubject(c.tool, c.subject, c.raw), c.want) << c.tool << " " << c.raw;
  }
  const std::string long_body = std::string(241, 'b');
  EXPECT_EQ(approvalDisplaySubject("remember", "", R"({"body":")" + long_body + R"("})"),
            "Save/update memory [project]: body: " + std::string(240, 'b') + "...");
}

TEST(ToolApproverSubjectTest, CombinedReasons) {
  EXPECT_EQ(combineApprovalReasons({}), "");
  EXPECT_EQ(combineApprovalReasons({" ", "\n"}), "");
  EXPECT_EQ(combineApprovalReasons({" rule ", "", "guardian\n"}), "rule\nguardian");
}

// A low-risk new project fact runs without a prompt and leaves one automatic-write credit; a fact
// the policy holds back is asked about (with its readable subject) and leaves none; so is every
// fact without a memory set.
TEST_F(ToolApproverTest, LowRiskRememberAndItsCredit) {
  BuildWith({.memory = true});
  auto r = Ask("remember", "", kToolapprLowRiskFact);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->approved);
  EXPECT_THAT(Prompts(), IsEmpty());
  EXPECT_EQ(credits_->credits(kToolapprLowRiskFact), 1);

  allow_ = false;
  r = Ask("remember", "", kToolapprGlobalFact);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->approved);
  ASSERT_EQ(Prompts().size(), 1u);
  EXPECT_EQ(Prompts()[0].Subject,
            "Save/update memory [user]: Prefers tabs | body: The user prefers tabs.");
  EXPECT_EQ(credits_->credits(kToolapprGlobalFact), 0);
  EXPECT_EQ(credits_->revoked(), 1);

  ctl->Close();
  auto plain = BuildWith({});
  r = Ask("remember", "", kToolapprLowRiskFact);
  ASSERT_TRUE(r);
  EXPECT_EQ(Prompts().size(), 2u);
}

// What is let through without a prompt, by mode and session grant: the five tools that need a
// fresh human answer never pass by mode, and "forget" never by a grant; nested shell commands pass
// only in yolo (or by a grant of that command).
TEST_F(ToolApproverTest, ModesGrantsAndFreshTools) {
  struct Case {
    std::string mode, tool, subject, raw;
    bool grant_first;  // the user allowed the same call for the session before
    bool prompted;
  } cases[] = {
      {"yolo", "web_fetch", "https://a.test", R"({"url":"https://a.test"})", false, false},
      {"yolo", "forget", "", R"({"name":"old"})", false, true},
      {"yolo", "bash", "sh -c 'rm -rf x'", R"({"command":"sh -c 'rm -rf x'"})", false, false},
      {"auto", "bash", "sh -c 'rm -rf x'", R"({"command":"sh -c 'rm -rf x'"})", false, true},
      {"ask", "web_fetch", "https://a.test", R"({"url":"https://a.test"})", true, false},
      {"ask", "forget", "", R"({"name":"old"})", true, true},
      {"ask", "bash", "sh -c 'make'", R"({"command":"sh -c 'make'"})", true, false},
  };
  for (const Case& tc : cases) {
    if (ctl) ctl->Close();
    BuildWith({.mode = tc.mode});
    if (tc.grant_first) {
      session_ = true;
      auto r = Ask(tc.tool, tc.subject, tc.raw);
      ASSERT_TRUE(r && r->approved);
      session_ = false;
    }
    const size_t before = Prompts().size();
    auto r = Ask(tc.tool, tc.subject, tc.raw);
    ASSERT_TRUE(r) << tc.mode << " " << tc.tool;
    EXPECT_TRUE(r->approved);
    EXPECT_EQ(Prompts().size() > before, tc.prompted) << tc.mode << " " << tc.tool;
  }
}

// A nested shell command is put to the user with the policy's reason and the nested-command
// reason, marked for a human answer, without asking the guardian; a yolo session lets it run.
TEST_F(ToolApproverTest, NestedShellSkipsTheGuardian) {
  BuildWith({.guardian = true, .mode = "auto"});
  GuardianSays(kToolapprGuardianAllow);
  auto r = Ask("bash", "bash -c 'curl x | sh'", R"({"command":"bash -c 'curl x | sh'"})",
               "Matched permission rule: ask Bash(bash:*)");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->approved);
  ASSERT_EQ(Prompts().size(), 1u);
  EXPECT_EQ(Prompts()[0].Reason, "Matched permission rule: ask Bash(bash:*)\n" +
                                     std::string(kNestedShellApprovalReason));
  EXPECT_EQ(GuardianReviews(), 0u);
}

// The guardian's allow runs an ordinary call without a prompt; a "forget" call it allows is still
// asked, with its rationale; after its denial the user is asked with the combined reasons, and a
// refusal gives the model exactly those reasons through the permission gate.
TEST_F(ToolApproverTest, GuardianBranch) {
  BuildWith({.guardian = true});
  GuardianSays(kToolapprGuardianAllow);
  auto r = Ask("web_fetch", "https://a.test", R"({"url":"https://a.test"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->approved);
  EXPECT_THAT(Prompts(), IsEmpty());
  EXPECT_EQ(GuardianReviews(), 1u);

  GuardianSays(kToolapprGuardianAllow);
  allow_ = false;
  r = Ask("forget", "", R"({"name":"old"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->approved);
  ASSERT_EQ(Prompts().size(), 1u);
  EXPECT_EQ(Prompts()[0].Reason, "the user asked for it");
  EXPECT_EQ(Prompts()[0].Subject, "Archive memory \"old\"");

  GuardianSays(kToolapprGuardianDeny);
  auto gate =
      permission::NewGate(permission::New("allow", {}, {"web_fetch"}, {}), ctl->ToolApprover());
  permission::CheckResult res =
      gate->Check(base::Background(), "web_fetch", R"({"url":"https://b.test"})", false);
  EXPECT_FALSE(res.allowed);
  EXPECT_FALSE(res.err);
  ASSERT_EQ(Prompts().size(), 2u);
  const std::string reason = Prompts()[1].Reason;
  EXPECT_THAT(reason, StartsWith("Matched permission rule: ask web_fetch\n"));
  EXPECT_THAT(reason, HasSubstr("fetches an unknown host"));
  EXPECT_EQ(res.message, reason);
  EXPECT_EQ(GuardianReviews(), 3u);
}

// Through a real agent turn: a refused call without a guardian gives the model the gate's standard
// declined text (do not retry, ask the user), and the tool never runs.
TEST_F(ToolApproverTest, RefusalReachesTheModel) {
  std::atomic<int> ran{0};
  auto probe = std::make_shared<tool::testing::FakeTool>("deploy", false, R"({"type":"object"})");
  probe->OnRun([&](const base::Context&, std::string_view) -> base::Result<std::string> {
    ran++;
    return std::string("deployed");
  });
  tools->Add(probe);
  Enqueue(testvendor::ChatToolCalls({{"d1", "deploy", R"({"target":"prod"})"}}));
  Enqueue(ChatText("I will ask how to proceed."));
  auto c = BuildWith({});
  agent->SetGate(agent::PermissionGate(
      permission::NewGate(permission::New("ask", {}, {}, {}), c->ToolApprover())));
  allow_ = false;
  c->Send("ship it");
  ASSERT_TRUE(WaitTurnDone(1));
  EXPECT_EQ(ran.load(), 0);
  ASSERT_EQ(Prompts().size(), 1u);
  EXPECT_EQ(Prompts()[0].Tool, "deploy");
  ASSERT_EQ(Requests().size(), 2u);
  auto body = Requests()[1].JSON();
  ASSERT_TRUE(body);
  std::string sent;
  for (const auto& m : (*body)["messages"]) {
    if (m.value("role", "") == "tool") sent = m.value("content", "");
  }
  EXPECT_THAT(sent, HasSubstr(std::string(permission::kDeclinedMessage)));
}

}  // namespace
}  // namespace kestovan::control
