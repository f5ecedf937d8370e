// What the workbench runtime needs of a session controller: a small required interface and
// optional abilities, each its own interface, found by type at the time of a request
// (`As<Ability>(ctrl)`); a controller without an ability answers "capability unavailable" or
// shows nothing for it. `AdaptController` maps the agent's `control::Controller` onto all of them;
// runtime_testing.h has a scriptable fake with every ability.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "billing/balance.h"
#include "checkpoint/checkpoint.h"
#include "command/command.h"
#include "control/controller.h"
#include "event/event.h"
#include "evidence/todo.h"
#include "jobs/jobs.h"
#include "mcp/host.h"
#include "memory/set.h"
#include "provider/types.h"
#include "skill/skill.h"

namespace kestovan::remote::workbench::runtime {

using control::RewindScope;

// The required part.
class SessionController {
 public:
  virtual ~SessionController() = default;
  // With messages: resumes from the transcript at path when it is compatible with them, else
  // starts a new session holding them; without: resumes from path, or only binds it.
  virtual void AdoptHistory(std::vector<provider::Message> messages, std::string_view path) = 0;
  virtual void Cancel() = 0;
  virtual void Close() = 0;
  virtual void EnsureSessionPath() = 0;
  virtual provider::SharedMessages History() = 0;
  virtual std::string Label() = 0;
  virtual std::string ModelRef() = 0;
  virtual bool Running() = 0;
  virtual control::RuntimeStatus RuntimeStatus() = 0;
  virtual std::string SessionPath() = 0;
  virtual void SetSessionPath(std::string_view path) = 0;
  // Starts a turn for text, or handles it without one (a note, a settings-only command, a
  // refusal). A turn that starts makes Running() true before Submit returns (the agent's
  // controller does); the runtime relies on it: a return with Running() false and no turn-start
  // event reported means that no turn started.
  virtual void Submit(std::string_view text) = 0;
  virtual int64_t Turn() = 0;
};

using SessionControllerPtr = std::shared_ptr<SessionController>;

// The ability T of a controller, or null.
template <class T>
T* As(const SessionControllerPtr& c) {
  return dynamic_cast<T*>(c.get());
}

// ---- session operations (rewind, fork, summarize)
class Rewinding {
 public:
  virtual ~Rewinding() = default;
  virtual base::Error Rewind(int64_t turn, RewindScope scope) = 0;
};
class Forking {
 public:
  virtual ~Forking() = default;
  // The new transcript's path.
  virtual base::Result<std::string> ForkSession(int64_t turn, std::string_view name) = 0;
};
class Summarizing {
 public:
  virtual ~Summarizing() = default;
  virtual base::Error SummarizeFrom(const base::Context& ctx, int64_t turn) = 0;
  virtual base::Error SummarizeUpTo(const base::Context& ctx, int64_t turn) = 0;
};

// ---- goals
class GoalControl {
 public:
  virtual ~GoalControl() = default;
  virtual std::string Goal() = 0;
  virtual std::string GoalStatus() = 0;
  virtual bool ResumeGoal() = 0;
  virtual void SetGoal(std::string_view text) = 0;  // empty clears
};
// Goals written durably: a research task it starts carries the create token's marker; when the
// goal state cannot be written the previous one is restored and the write error returned.
class DurableGoalControl : public virtual GoalControl {
 public:
  virtual base::Error SetGoalDurable(std::string_view text, std::string_view create_token) = 0;
};

// ---- projections (catalogue, composer, checkpoint views, workspace changes)
class RuntimeCapabilities {
 public:
  virtual ~RuntimeCapabilities() = default;
  virtual std::vector<command::Command> Commands() = 0;
  virtual std::vector<std::string> ConfiguredMCPNames() = 0;
  virtual std::vector<std::string> DisconnectedMCPNames() = 0;
  virtual std::vector<skill::Skill> DisabledSkills() = 0;
  virtual std::vector<skill::Skill> Skills() = 0;
  virtual std::vector<skill::Skill> SlashSkills() = 0;
  virtual std::shared_ptr<mcp::Host> Host() = 0;  // none: null
};
class RuntimeMemoryCatalog {
 public:
  virtual ~RuntimeMemoryCatalog() = default;
  virtual std::shared_ptr<const memory::Set> Memory() = 0;  // none: null
};
class CheckpointListing {
 public:
  virtual ~CheckpointListing() = default;
  virtual std::vector<checkpoint::Meta> Checkpoints() = 0;
};
class CheckpointBoundaries {
 public:
  virtual ~CheckpointBoundaries() = default;
  virtual bool CheckpointHasBoundary(int64_t turn) = 0;
};
class CheckpointFileStates {
 public:
  virtual ~CheckpointFileStates() = default;
  // The state from the earliest checkpoint that recorded path; none when none did.
  virtual std::optional<checkpoint::FileState> CheckpointFileState(std::string_view path) = 0;
};
class TodoListing {
 public:
  virtual ~TodoListing() = default;
  virtual std::vector<evidence::TodoItem> Todos() = 0;
};

// ---- turn and session operations of the handler table
class Steering {
 public:
  virtual ~Steering() = default;
  virtual bool TrySteer(std::string_view text) = 0;
};
class Approving {
 public:
  virtual ~Approving() = default;
  virtual void Approve(std::string_view id, bool allow, bool session, bool persist) = 0;
};
class QuestionAnswering {
 public:
  virtual ~QuestionAnswering() = default;
  virtual void AnswerQuestion(std::string_view id, std::vector<event::AskAnswer> answers) = 0;
};
class PromptReplaying {
 public:
  virtual ~PromptReplaying() = default;
  virtual void ReplayPendingPrompts() = 0;
};
class ShellRunning {
 public:
  virtual ~ShellRunning() = default;
  // Runs command as a turn of the controller's own, or refuses it. As with Submit, a turn that
  // starts makes Running() true before RunShell returns; a return with Running() false and no
  // turn-start event means no shell operation runs.
  virtual void RunShell(std::string_view command) = 0;
};
class SessionRotation {
 public:
  virtual ~SessionRotation() = default;
  virtual base::Error NewSession() = 0;
};
class SessionClearing {
 public:
  virtual ~SessionClearing() = default;
  virtual base::Error ClearSession() = 0;
};
class Compacting {
 public:
  virtual ~Compacting() = default;
  virtual base::Error Compact(const base::Context& ctx, std::string_view instructions) = 0;
};
class PlanModeSetting {
 public:
  virtual ~PlanModeSetting() = default;
  virtual void SetPlanMode(bool on) = 0;
};
class ToolApprovalModeSetting {
 public:
  virtual ~ToolApprovalModeSetting() = default;
  virtual void SetToolApprovalMode(std::string_view mode) = 0;
};
class ContextSnapshotReporting {
 public:
  virtual ~ContextSnapshotReporting() = default;
  virtual std::pair<int64_t, int64_t> ContextSnapshot() = 0;
};
class LastUsageReporting {
 public:
  virtual ~LastUsageReporting() = default;
  virtual std::shared_ptr<const provider::Usage> LastUsage() = 0;
};
class SessionCacheReporting {
 public:
  virtual ~SessionCacheReporting() = default;
  virtual std::pair<int64_t, int64_t> SessionCache() = 0;
};
class BalanceQuery {
 public:
  virtual ~BalanceQuery() = default;
  virtual base::Result<std::optional<billing::Balance>> Balance(const base::Context& ctx) = 0;
};
class JobListing {
 public:
  virtual ~JobListing() = default;
  virtual std::vector<jobs::View> Jobs() = 0;
};
class JobCancelling {
 public:
  virtual ~JobCancelling() = default;
  virtual bool CancelJob(std::string_view id) = 0;
};

// Every ability above, for a controller that offers them all (the agent's, the tests' fake).
class EveryAbility : public Rewinding,
                     public Forking,
                     public Summarizing,
                     public DurableGoalControl,
                     public RuntimeCapabilities,
                     public RuntimeMemoryCatalog,
                     public CheckpointListing,
                     public CheckpointBoundaries,
                     public CheckpointFileStates,
                     public TodoListing,
                     public Steering,
                     public Approving,
                     public QuestionAnswering,
                     public PromptReplaying,
                     public ShellRunning,
                     public SessionRotation,
                     public SessionClearing,
                     public Compacting,
                     public PlanModeSetting,
                     public ToolApprovalModeSetting,
                     public ContextSnapshotReporting,
                     public LastUsageReporting,
                     public SessionCacheReporting,
                     public BalanceQuery,
                     public JobListing,
                     public JobCancelling {};

// The runtime's view of an agent controller: every ability above, each call passed through.
SessionControllerPtr AdaptController(std::shared_ptr<control::Controller> ctrl);
// The agent controller behind an adapted one; null for any other controller.
std::shared_ptr<control::Controller> AdaptedController(const SessionControllerPtr& c);

// Makes a session controller: context, model reference, effort (none: the model's default) and
// the session's event sink.
using ControllerBuilder = std::function<base::Result<SessionControllerPtr>(
    const base::Context& ctx, std::string_view model, const std::optional<std::string>& effort,
    std::shared_ptr<event::Sink> sink)>;

}  // namespace kestovan::remote::workbench::runtime
