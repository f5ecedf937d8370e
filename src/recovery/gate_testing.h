// Test support for the recovery gate's tests: a gate with a switchable mode, a fake clock and a
// recording Persist callback; a scripted reviewer; builders of observations and proposals.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "recovery/gate.h"

namespace kestovan::recovery::testing {

// Answers Review calls from a script, in order; an exhausted script fails the call.
class ScriptedReviewer final : public Reviewer {
 public:
  void Push(base::Result<ReviewVerdict> answer) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(answer));
  }
  base::Result<ReviewVerdict> Review(const base::Context&, const FailureEvent* failure,
                                     const std::vector<std::string>& diagnosis,
                                     const agent::RecoveryProposal& proposal,
                                     const std::string& task_summary) override {
    std::lock_guard lock(mu_);
    ++calls_;
    last_summary_ = task_summary;
    last_had_failure_ = failure != nullptr;
    last_diagnosis_ = diagnosis;
    last_high_risk_ = proposal.HighRisk;
    if (script_.empty()) return base::Fail(base::NewError("reviewer: script exhausted"));
    auto answer = std::move(script_.front());
    script_.pop_front();
    return answer;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string LastSummary() {
    std::lock_guard lock(mu_);
    return last_summary_;
  }
  bool LastHadFailure() {
    std::lock_guard lock(mu_);
    return last_had_failure_;
  }
  std::vector<std::string> LastDiagnosis() {
    std::lock_guard lock(mu_);
    return last_diagnosis_;
  }
  bool LastHighRisk() {
    std::lock_guard lock(mu_);
    return last_high_risk_;
  }

 private:
  std::mutex mu_;
  std::deque<base::Result<ReviewVerdict>> script_;
  int calls_ = 0;
  std::string last_summary_;
  bool last_had_failure_ = false;
  std::vector<std::string> last_diagnosis_;
  bool last_high_risk_ = false;
};

inline ReviewVerdict Verdict(std::string outcome, std::string kind, std::string rationale = "") {
  ReviewVerdict v;
  v.Outcome = std::move(outcome);
  v.ChangeKind = std::move(kind);
  v.Rationale = std::move(rationale);
  return v;
}

// A gate whose mode the test switches, on a fake clock, persisting into a list.
class Harness {
 public:
  // Options are adjusted by the caller before Build (Mode, Now and Persist are set here).
  Options opts;
  base::FakeClock clock;
  std::shared_ptr<Gate> gate;

  Harness() {
    opts.Mode = [this] {
      std::lock_guard lock(mu_);
      return mode_;
    };
    opts.Now = [this] { return clock.Now(); };
    opts.PersistenceKey = [] { return std::string("s.jsonl"); };
    opts.Persist = [this](const std::string& key, const Snapshot& snap) {
      std::lock_guard lock(mu_);
      writes_.push_back({key, snap});
    };
  }
  // The gate goes first: its writer task writes into this harness.
  ~Harness() { gate.reset(); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Gate& Build() {
    gate = NewGate(opts);
    return *gate;
  }
  void SetMode(std::string mode) {
    std::lock_guard lock(mu_);
    mode_ = std::move(mode);
  }
  std::vector<std::pair<std::string, Snapshot>> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::string mode_ = "auto";
  std::vector<std::pair<std::string, Snapshot>> writes_;
};

// A failed shell command that mutates.
inline agent::RecoveryObservation FailedCommand(const std::string& command,
                                                const std::string& err = "exit status 1") {
  agent::RecoveryObservation o;
  o.Tool = "bash";
  o.Args = R"({"command":")" + command + R"("})";
  o.Subject = command;
  o.Mutates = true;
  o.ErrSummary = err;
  o.Output = "boom";
  return o;
}

// A failed verification command.
inline agent::RecoveryObservation FailedCheck(const std::string& command) {
  agent::RecoveryObservation o = FailedCommand(command, "tests failed");
  o.Mutates = false;
  o.Verification = true;
  return o;
}

// A mutating shell command the model proposes.
inline agent::RecoveryProposal Command(const std::string& command) {
  agent::RecoveryProposal p;
  p.Tool = "bash";
  p.Args = R"({"command":")" + command + R"("})";
  p.Subject = command;
  p.Preview = command;
  p.Mutates = true;
  return p;
}

inline agent::RecoveryProposal Check(const std::string& command) {
  agent::RecoveryProposal p = Command(command);
  p.Mutates = false;
  p.Verification = true;
  return p;
}

inline agent::RecoveryProposal PlanChange(const std::string& after = "1. new plan") {
  agent::RecoveryProposal p;
  p.Tool = "update_plan";
  p.Subject = "Update the active execution plan";
  p.Preview = after;
  p.PlanTransition = true;
  p.PlanBefore = "1. old plan";
  p.PlanAfter = after;
  return p;
}

}  // namespace kestovan::recovery::testing
