// One chat's session runtime: its controller, the forwarding event sink, the session lease and the
// prompts waiting for an answer from the chat.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "bot/controller.h"
#include "bot/model.h"
#include "control/binding.h"
#include "event/event.h"

namespace kestovan::bot {

// The event sink handed to a chat session's controller: forwards to the running turn's render
// sink, drops events between turns. The lock is never held while an event is delivered.
class sessionEventSink final : public event::Sink {
 public:
  void setTarget(std::shared_ptr<event::Sink> target);
  std::shared_ptr<event::Sink> target() const;
  void Emit(event::Event e) override;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<event::Sink> target_;
};

struct sessionState {
  std::shared_ptr<botController> ctrl;
  std::shared_ptr<sessionEventSink> sink;
  std::shared_ptr<control::SessionLeaseKeeper> leases;
  // Everything below is read and written under the gateway's mu.
  Platform platform;
  std::string connectionID;
  std::string model;
  std::string workspaceRoot;
  std::string toolApprovalMode;
  std::string sessionPath;
  std::function<void()> cancel;
  std::map<std::string, std::vector<event::AskQuestion>> pendingAsks;
  std::map<std::string, event::Approval> pendingApprovals;
  std::string lastApprovalID;
  std::string lastAskID;
};

}  // namespace kestovan::bot
