// The per-runtime hook runner: the one object through which the agent (around tool calls, after
// model steps, at compaction, when a subagent finishes) and the session controller (prompt
// submission, turn end, session start and end, approvals, notifications) fire hooks. Each hook
// point fills a Payload, runs the event's hooks (Run) and turns the outcomes into what its caller
// needs; every outcome that is not "pass" is reported through the notify callback.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hook/config.h"
#include "hook/exec.h"
#include "hook/payload.h"

namespace kestovan::hook {

// Receives one report line; called from any thread.
using Notify = std::function<void(const std::string&)>;

// The one-line report of an outcome: "hook [<scope>/<event>] <command> — <decision>", then
// " (output truncated)" when output was cut, then ": " and the detail when there is one.
std::string FormatOutcome(const Outcome& o);

class Runner {
 public:
  // project_trusted: the workspace is trusted, so a project hook's "allow" of a permission
  // request counts (user and plugin hooks always count).
  Runner(std::vector<ResolvedHook> hooks, std::string cwd, Spawner spawner, Notify notify,
         bool project_trusted = false);
  // Waits for the asynchronous hooks still running (each ends by its own time limit).
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  const std::vector<ResolvedHook>& Hooks() const { return hooks_; }
  bool Enabled() const { return !hooks_.empty(); }
  bool Has(std::string_view event) const;
  void SetSessionID(std::string id);
  // Blocks until the asynchronous hooks started so far have ended.
  void WaitAsync();

  // The hook points the agent calls.
  bool HasPostLLMCall() const;
  // The text to show and keep as the step's reasoning.
  std::string PostLLMCall(const base::Context& ctx, std::string_view reasoning, int64_t step);
  void PostToolUse(const base::Context& ctx, std::string_view tool, std::string_view args,
                   std::string_view output);
  void PostToolUseFailure(const base::Context& ctx, std::string_view tool, std::string_view args,
                          std::string_view output, const base::Error& err);
  // Text to append to the compaction instructions.
  std::string PreCompact(const base::Context& ctx, std::string_view trigger);
  // Blocked, and the reason.
  std::pair<bool, std::string> PreToolUse(const base::Context& ctx, std::string_view tool,
                                          std::string_view args);
  void SubagentStop(const base::Context& ctx, std::string_view final_text);

  // The hook points of the controller and the approval flow.
  // Absent: ask the user; false: deny; true: allow.
  std::pair<std::optional<bool>, std::string> PermissionRequest(const base::Context& ctx,
                                                                std::string_view tool,
                                                                std::string_view subject,
                                                                std::string_view args);
  std::pair<bool, std::string> PromptSubmit(const base::Context& ctx, std::string_view prompt,
                                            int64_t turn);
  void Stop(const base::Context& ctx, std::string_view last_assistant, int64_t turn);
  void StopResult(const base::Context& ctx, std::string_view last_assistant, int64_t turn,
                  const base::Error& err);
  // Context texts for the next turn.
  std::vector<std::string> SessionStart(const base::Context& ctx,
                                        std::optional<std::string_view> source = std::nullopt);
  void SessionEnd(const base::Context& ctx, std::optional<std::string_view> reason = std::nullopt);
  void Notification(const base::Context& ctx, std::string_view message,
                    std::optional<std::string_view> type = std::nullopt);

 private:
  Payload payload(std::string_view event) const;
  RunResult run(const base::Context& ctx, const std::vector<ResolvedHook>& hooks, const Payload& p);
  // Reports the outcomes that are not "pass"; blocked and the last block's report line.
  std::pair<bool, std::string> handle(const RunResult& r) const;
  // The hooks of event whose payload format is native.
  std::vector<ResolvedHook> nativeHooks(std::string_view event) const;
  bool allowCounts(const ResolvedHook& hook) const;

  const std::vector<ResolvedHook> hooks_;
  const std::string cwd_;
  const Spawner spawner_;
  const Notify notify_;
  const bool project_trusted_;
  mutable std::shared_mutex mu_;
  std::string session_id_;
  AsyncHooks async_;
};

// A runner shared by the session controller and the agent.
std::shared_ptr<Runner> NewRunner(std::vector<ResolvedHook> hooks, std::string cwd, Spawner spawner,
                                  Notify notify, bool project_trusted = false);

}  // namespace kestovan::hook
