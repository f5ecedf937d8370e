// The runtime's session operations (rewind, fork, summarize, operation cancel) and what they
// share: the turn a checkpoint ID names, the error a controller reports when a rewind stopped
// part-way, and the owner of the tasks that outlive a request (summaries, the registry writes after
// an operation ended).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestovan::remote::workbench::runtime {

// The turn of "checkpoint_<n>" (n decimal digits, 0 or more); anything else: "invalid checkpoint".
base::Result<int64_t> checkpointTurn(std::string_view id);

// What a controller's Rewind returns (anywhere in its error's chain) when it failed after it had
// changed something: the workspace files, the conversation, or both. Clients must then refresh
// what may have changed instead of trusting their view. The agent's controller says so through
// its adapter (AdaptController).
class RewindPartialError final : public base::ErrorObject {
 public:
  RewindPartialError(base::Error cause, bool workspace_changed, bool conversation_changed)
      : WorkspaceMayHaveChanged(workspace_changed),
        ConversationMayHaveChanged(conversation_changed),
        cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<base::Error> Causes() const override {
    return cause_ ? std::vector<base::Error>{cause_} : std::vector<base::Error>{};
  }

  const bool WorkspaceMayHaveChanged;
  const bool ConversationMayHaveChanged;

 private:
  base::Error cause_;
};

// The tasks of a server that outlive the request that started them. Each gets a context that
// ends when the server closes or the owner goes; both join them all (but the calling task, when
// the last reference to the server was dropped on it: that one is ending anyway, unjoined, so
// whoever must outlive the server closes it first).
class operationTasks {
 public:
  operationTasks();
  ~operationTasks();
  operationTasks(const operationTasks&) = delete;
  operationTasks& operator=(const operationTasks&) = delete;

  // The context every task's and every operation's context derives from.
  const base::Context& ctx() const { return ctx_; }
  // Starts fn on a thread of its own; finished threads are reaped on the way.
  void go(std::function<void(const base::Context&)> fn);
  // Waits until no task runs but the caller, when it is one of them (tests, shutdown).
  void wait();
  // Ends the context of every task, then waits as wait() does (the server's close, the
  // destructor).
  void cancelAndWait();

 private:
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<task> tasks_;
};

}  // namespace kestovan::remote::workbench::runtime
