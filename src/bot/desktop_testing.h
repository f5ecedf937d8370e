// A desktop bridge for tests: records every call in order, answers from scripted state, and notes
// a call made while the gateway lock was held.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bot/desktop.h"
#include "event/event.h"

namespace kestovan::bot::testing {

class RecordingDesktopBridge : public DesktopBridge {
 public:
  // One call: the operation's name and its arguments ("" / false where it has none).
  struct Call {
    std::string op;
    DesktopWatchRoute route;
    std::string id;  // question, approval or tab ID
    bool flag = false;
    std::string text;
    std::vector<event::AskAnswer> answers;
  };

  // mu: the gateway lock, which must be free whenever the bridge is called (null: not checked).
  // Set before the first call.
  void CheckLockFree(std::mutex* mu) { gatewayMu_ = mu; }

  // Scripting (before the calls).
  std::vector<DesktopSessionInfo> sessions;
  std::map<std::string, std::vector<event::AskQuestion>> questions;  // pending questions by ID
  std::string takeoverTab;                                           // what TakeoverTab gives
  bool watching = false;
  base::Error watchErr;                                                      // what SetWatch gives
  std::pair<std::string, base::Error> reply{"bridge reply", base::Error()};  // text operations

  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  bool LockedCall() {
    std::lock_guard l(mu_);
    return locked_;
  }

  std::pair<std::string, base::Error> Answer(
      std::string_view question_id, const std::vector<event::AskAnswer>& answers) override {
    record({.op = "Answer", .id = std::string(question_id), .answers = answers});
    return reply;
  }
  std::pair<std::string, base::Error> Approve(std::string_view approval_id, bool approve) override {
    record({.op = "Approve", .id = std::string(approval_id), .flag = approve});
    return reply;
  }
  std::pair<std::vector<event::AskQuestion>, bool> AskQuestions(
      std::string_view question_id) override {
    record({.op = "AskQuestions", .id = std::string(question_id)});
    auto it = questions.find(std::string(question_id));
    if (it == questions.end()) return {{}, false};
    return {it->second, true};
  }
  std::pair<std::string, base::Error> DriveInput(const DesktopWatchRoute& route,
                                                 std::string_view text) override {
    record({.op = "DriveInput", .route = route, .text = std::string(text)});
    return reply;
  }
  std::pair<std::string, base::Error> Release(const DesktopWatchRoute& route) override {
    record({.op = "Release", .route = route});
    return reply;
  }
  std::vector<DesktopSessionInfo> Sessions() override {
    record({.op = "Sessions"});
    return sessions;
  }
  base::Error SetWatch(const DesktopWatchRoute& route, bool on) override {
    record({.op = "SetWatch", .route = route, .flag = on});
    return watchErr;
  }
  std::pair<std::string, base::Error> Takeover(const DesktopWatchRoute& route,
                                               std::string_view tab_id) override {
    record({.op = "Takeover", .route = route, .id = std::string(tab_id)});
    return reply;
  }
  std::string TakeoverTab(const DesktopWatchRoute& route) override {
    record({.op = "TakeoverTab", .route = route});
    return takeoverTab;
  }
  bool Watching(const DesktopWatchRoute& route) override {
    record({.op = "Watching", .route = route});
    return watching;
  }

 private:
  void record(Call c) {
    bool locked = false;
    if (gatewayMu_ != nullptr) {
      std::unique_lock probe(*gatewayMu_, std::try_to_lock);
      locked = !probe.owns_lock();
    }
    std::lock_guard l(mu_);
    locked_ = locked_ || locked;
    calls_.push_back(std::move(c));
  }

  std::mutex* gatewayMu_ = nullptr;
  std::mutex mu_;
  std::vector<Call> calls_;
  bool locked_ = false;
};

}  // namespace kestovan::bot::testing
