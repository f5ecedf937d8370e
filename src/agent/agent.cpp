// Construction, setters and accessors of the agent, its pause errors, the parent write reservation
// and the hook runner's ToolHooks side.
#include "agent/agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "agent/scheduler.h"
#include "agent/writeclaim.h"
#include "base/format.h"
#include "event/event.h"
#include "evidence/ledger.h"
#include "hook/runner.h"
#include "nilutil/nil.h"
#include "session/session.h"
#include "tool/registry.h"

namespace kestovan::agent {

// ---- Errors -------------------------------------------------------------------------------------

std::string maxStepsPause::Message() const {
  // The key fills two placeholders, once naming the limit that was hit and once naming the setting
  // to raise, so steps 25 with key "max_steps" yields "paused after 25 tool-call rounds
  // (max_steps)" and later "set max_steps higher".
  return fmt::format(
      "paused after {} tool-call rounds ({}) \u2014 the work so far is saved; send another "
      "message to continue, or set {} higher or to 0 for no limit",
      steps, key, key);
}

std::string todoStallPause::Message() const {
  return fmt::format(
      "paused after {} tool-call rounds without advancing the current todo \u2014 the work so far "
      "is saved; inspect the blocker or send another message to continue",
      rounds);
}

std::string FinalReadinessError::Message() const {
  // Missing is left out of the text; a caller that wants the individual items has to read the
  // field.
  return fmt::format("final-answer readiness failed {} times: {}", Attempts, Reason);
}

std::string RecoveryPauseError::Message() const {
  // Trimming only decides whether the message counts as blank. A message with real text is
  // returned with its surrounding whitespace intact, while "  \n" falls through to the default.
  if (!base::TrimSpace(Message_).empty()) return Message_;
  return std::string(kRecoveryPauseDefaultMessage);
}

// Covers only the two pauses of the tool loop; a FinalReadinessError or a RecoveryPauseError on
// its own answers false.
bool isToolLoopPause(const base::Error& err) {
  return base::As<maxStepsPause>(err) != nullptr || base::As<todoStallPause>(err) != nullptr;
}

// ---- Construction
// ---------------------------------------------------------------------------------

Agent::Agent() : seams_(std::make_shared<agent::Seams>()) {}
Agent::~Agent() = default;

namespace {
// Turns whatever nilutil::IsNil reports as nil into a plain null pointer, so that code using the
// stored collaborators can rely on a simple pointer test.
template <typename T>
std::shared_ptr<T> presentOrNull(std::shared_ptr<T> v) {
  return nilutil::IsNil(v) ? nullptr : std::move(v);
}
}  // namespace

// opts is taken by value, so the defaults below are written into a local copy and its members can
// then be moved into the agent. Zero and negative ratios both count as unset.
std::shared_ptr<Agent> New(std::shared_ptr<provider::Provider> prov,
                           std::shared_ptr<tool::Registry> tools,
                           std::shared_ptr<session::Session> session,
                           std::shared_ptr<event::Sink> sink, Options opts) {
  // Defaults, in this order: soft, snip, compact, snip clamped to compact, force, recent keep.
  if (opts.SoftCompactRatio <= 0) opts.SoftCompactRatio = 0.5;
  if (opts.ToolResultSnipRatio <= 0) opts.ToolResultSnipRatio = 0.6;
  if (opts.CompactRatio <= 0) opts.CompactRatio = 0.8;
  // Keeps snipping from starting later than compaction. With the snip ratio unset and CompactRatio
  // 0.5, snip first becomes 0.6 and is then lowered to 0.5. This must follow the CompactRatio
  // default, since an unset 0 would drag the snip ratio down to 0.
  if (opts.ToolResultSnipRatio >= opts.CompactRatio) opts.ToolResultSnipRatio = opts.CompactRatio;
  if (opts.CompactForceRatio <= 0) opts.CompactForceRatio = 0.9;
  // An explicit 1 is kept; only zero and below become 2.
  if (opts.RecentKeep <= 0) opts.RecentKeep = 2;

  // The constructor already installs default seams, which the language setters at the end of this
  // function dereference.
  auto a = std::make_shared<Agent>();
  a->prov_ = std::move(prov);
  a->tools_ = std::move(tools);
  a->session_ = std::move(session);
  a->sink_ = nilutil::IsNil(sink) ? event::Discard() : std::move(sink);
  a->max_steps_ = opts.MaxSteps;
  a->max_steps_key_ = base::Trimmed(opts.MaxStepsKey);
  // The key must not be blank because maxStepsPause quotes it to tell the user which setting to
  // change.
  if (a->max_steps_key_.empty()) a->max_steps_key_ = "max_steps";
  a->temperature_ = opts.Temperature;
  a->pricing_ = std::move(opts.Pricing);
  a->usage_source_ = base::Trimmed(opts.UsageSource);
  if (a->usage_source_.empty()) a->usage_source_ = "executor";
  a->gate_ = presentOrNull(std::move(opts.Gate));
  a->read_only_execution_ = opts.ReadOnlyExecution;
  a->planner_mcp_execution_ = opts.PlannerMCPExecution;
  a->plan_mode_read_only_trust_ = presentOrNull(std::move(opts.PlanModeReadOnlyTrustGate));
  a->sandbox_escape_approver_ = presentOrNull(std::move(opts.SandboxEscapeApprover));
  a->config_write_approver_ = presentOrNull(std::move(opts.ConfigWriteApprover));
  a->hooks_ = presentOrNull(std::move(opts.Hooks));
  a->recovery_gate_ = std::move(opts.RecoveryGate);
  a->recovery_agent_id_ = base::Trimmed(opts.RecoveryAgentID);
  a->recovery_task_id_ = base::Trimmed(opts.RecoveryTaskID);
  a->write_workspace_root_ = base::Trimmed(opts.WriteWorkspaceRoot);
  a->missing_reasoning_warn_state_dir_ = base::Trimmed(opts.MissingReasoningWarnStateDir);
  // The ledger does not come from the options, so each new agent starts with its own.
  a->evidence_ = evidence::NewLedger();
  a->project_checks_ = std::move(opts.ProjectChecks);
  a->context_window_ = opts.ContextWindow;
  a->soft_compact_ratio_ = opts.SoftCompactRatio;
  a->tool_result_snip_ratio_ = opts.ToolResultSnipRatio;
  a->compact_ratio_ = opts.CompactRatio;
  a->compact_force_ratio_ = opts.CompactForceRatio;
  a->recent_keep_ = opts.RecentKeep;
  a->archive_dir_ = std::move(opts.ArchiveDir);
  a->keep_policy_ = opts.KeepPolicy;
  a->jobs_ = std::move(opts.Jobs);
  // When this ends up null, reserveParentWrite skips reservation altogether.
  a->write_scheduler_ = presentOrNull(std::move(opts.WriteScheduler));
  a->workspace_lease_ = std::move(opts.WorkspaceLease);
  a->delivery_profile_ = opts.DeliveryProfile;
  a->classifier_task_text_ = std::move(opts.ClassifierTaskText);
  a->capability_ledger_ = std::move(opts.CapabilityLedger);
  a->capability_audit_ = std::move(opts.CapabilityAudit);
  // A negative depth counts as 0, the only depth at which reserveParentWrite makes a reservation.
  a->subagent_depth_ = std::max(opts.SubagentDepth, 0);
  // Zero means unset and gives 2, any negative value gives 1, and a positive value is taken as is:
  // 0 becomes 2, -3 becomes 1, 5 stays 5.
  a->max_subagent_depth_ =
      opts.MaxSubagentDepth == 0 ? 2 : (opts.MaxSubagentDepth < 0 ? 1 : opts.MaxSubagentDepth);
  // Going through the setters stores the normalised form and leaves both language pointers
  // non-null.
  a->SetResponseLanguage(opts.ResponseLanguage);
  a->SetReasoningLanguage(opts.ReasoningLanguage);
  return a;
}

// ---- Setters and accessors
// --------------------------------------------------------------------------

void Agent::SetPlanMode(bool on) { plan_mode_.store(on); }

void Agent::SetTools(std::shared_ptr<tool::Registry> tools) {
  std::lock_guard lock(tools_mu_);
  tools_ = std::move(tools);
}

// Hands out a shared copy, so a caller's registry stays alive even if SetTools replaces it
// meanwhile.
std::shared_ptr<tool::Registry> Agent::Tools() const {
  std::lock_guard lock(tools_mu_);
  return tools_;
}

// Publishes a new immutable string by swapping an atomic pointer. A concurrent reader sees either
// the old value or the new one in full, without a lock.
void Agent::SetReasoningLanguage(std::string_view v) {
  reasoning_language_.store(
      std::make_shared<const std::string>(seams_->NormalizeReasoningLanguage(v)));
}

void Agent::SetResponseLanguage(std::string_view v) {
  response_language_.store(
      std::make_shared<const std::string>(seams_->NormalizeResponseLanguage(v)));
}

std::string Agent::ReasoningLanguage() const {
  auto v = reasoning_language_.load();
  // The pointer is null until the first set, which reads as an empty string.
  return v ? *v : std::string();
}

std::string Agent::ResponseLanguage() const {
  auto v = response_language_.load();
  return v ? *v : std::string();
}

void Agent::SetGate(std::shared_ptr<agent::Gate> gate) { gate_ = presentOrNull(std::move(gate)); }

void Agent::SetRecoveryGate(std::shared_ptr<agent::RecoveryGate> gate) {
  recovery_gate_ = presentOrNull(std::move(gate));
}

void Agent::SetRecoveryIdentity(std::string_view agent_id, std::string_view task_id) {
  recovery_agent_id_ = base::Trimmed(agent_id);
  recovery_task_id_ = base::Trimmed(task_id);
}

std::shared_ptr<agent::RecoveryGate> Agent::RecoveryGate() const { return recovery_gate_; }

void Agent::SetPlanModeReadOnlyTrustGate(std::shared_ptr<agent::PlanModeReadOnlyTrustGate> gate) {
  plan_mode_read_only_trust_ = presentOrNull(std::move(gate));
}

void Agent::SetSandboxEscapeApprover(std::shared_ptr<sandbox::EscapeApprover> approver) {
  sandbox_escape_approver_ = presentOrNull(std::move(approver));
}

void Agent::SetConfigWriteApprover(std::shared_ptr<tool::ConfigWriteApprover> approver) {
  config_write_approver_ = presentOrNull(std::move(approver));
}

void Agent::SetAsker(std::shared_ptr<agent::Asker> asker) { asker_ = std::move(asker); }

void Agent::SetMemoryQueue(std::shared_ptr<MemoryQueue> queue) { mem_queue_ = std::move(queue); }

void Agent::SetPreEditHook(std::function<void(const diff::Change&)> hook) {
  on_pre_edit_ = std::move(hook);
}

void Agent::SetStepBoundaryHook(std::function<void()> hook) { on_step_boundary_ = std::move(hook); }

void Agent::stepBoundary() {
  // Calling an empty std::function would throw, so an agent without a hook does nothing here.
  if (on_step_boundary_) on_step_boundary_();
}

std::shared_ptr<session::Session> Agent::Session() const {
  std::lock_guard lock(sess_mu_);
  return session_;
}

void Agent::SetSession(std::shared_ptr<session::Session> s) {
  {
    // The lock covers only the swap. sess_mu_ is not recursive, so code that calls Session() must
    // run after this block closes.
    std::lock_guard lock(sess_mu_);
    session_ = s;
  }
  // From here on, everything counted or cached for the previous session is dropped, so that its
  // cache totals, warnings, repeated failures and prepared request do not carry over into the new
  // one.
  sess_cache_hit_.store(0);
  sess_cache_miss_.store(0);
  warned_missing_tool_call_reasoning_ = false;
  missing_reasoning_warn_state_checked_ = false;
  repeat_failure_counts_.clear();
  repeat_failure_scope_.clear();
  request_cache_ = {};
  if (s) {
    // The local handle keeps the snapshot's messages alive while the rebuild reads them through
    // the raw pointer. With a null session the resets above still happen, but no rebuild runs.
    provider::SharedMessages snap = s->Snapshot();
    seams_->RebuildTodoState(*this, snap.get());
  }
}

std::shared_ptr<const provider::Usage> Agent::LastUsage() const { return last_usage_.load(); }

std::pair<int64_t, int64_t> Agent::SessionCache() const {
  return {sess_cache_hit_.load(), sess_cache_miss_.load()};
}

base::Error Agent::CompactNow(const base::Context& ctx, std::string_view instructions) {
  return seams_->CompactNow(*this, ctx, instructions);
}

void Agent::SetSeams(std::shared_ptr<agent::Seams> seams) {
  // seams_ must never become null, because the methods that delegate to it do not test it.
  seams_ = seams ? std::move(seams) : std::make_shared<agent::Seams>();
}

// The agent keeps a plain pointer and does not own the clock, so a clock passed in must outlive
// the agent or be replaced first.
void Agent::SetClock(base::Clock* clock) { clock_ = clock ? clock : &base::RealClock(); }

std::string Agent::WithTurnPreferences(std::string content) {
  return seams_->WithTurnPreferences(*this, std::move(content));
}

// ---- Parent write reservation ------------------------------------------------------------------

base::Result<std::function<void()>> Agent::reserveParentWrite(const tool::ToolPtr& tool,
                                                              std::string_view args,
                                                              bool read_only) {
  // Serves the cases that need no reservation: they succeed with a callable no-op, so the caller
  // need not tell them apart from a real one.
  auto nothing = [] {};
  // Only a top-level agent with a scheduler reserves, and only for a call that may write. The null
  // test on tool must stay ahead of the Name() call below.
  if (!write_scheduler_ || subagent_depth_ > 0 || read_only || !tool) {
    return std::function<void()>(nothing);
  }
  std::string name = tool->Name();
  // Besides the known writer tools, bash and names starting with "mcp__" also reserve. For
  // example, "mcp__files__save" matches by prefix, while "mcp_files" with one underscore does not.
  if (!isWriterToolName(name) && name != "bash" && !name.starts_with("mcp__")) {
    return std::function<void()>(nothing);
  }
  auto claim = parentWriteReservation(write_workspace_root_, name, args);
  // A claim that cannot be built is returned as an error before the scheduler is asked, so nothing
  // has been reserved at that point.
  if (!claim) return base::Fail(claim.error());
  return write_scheduler_->ReserveParentWrite(*claim);
}

// ---- Hook runner as ToolHooks
// ----------------------------------------------------------------------

namespace {

// Adapts a hook::Runner to the agent's ToolHooks interface. Calls are forwarded unchanged except
// for PreToolUse, whose verdict is inverted. The methods use r_ untested, so it must not be null;
// HookRunnerToolHooks ensures that.
class hookRunnerHooks final : public ToolHooks {
 public:
  explicit hookRunnerHooks(std::shared_ptr<hook::Runner> r) : r_(std::move(r)) {}
  bool HasPostLLMCall() override { return r_->HasPostLLMCall(); }
  std::string PostLLMCall(const base::Context& ctx, std::string_view reasoning,
                          int64_t step) override {
    return r_->PostLLMCall(ctx, reasoning, step);
  }
  void PostToolUse(const base::Context& ctx, std::string_view name, std::string_view args,
                   std::string_view output) override {
    r_->PostToolUse(ctx, name, args, output);
  }
  void PostToolUseFailure(const base::Context& ctx, std::string_view name, std::string_view args,
                          std::string_view output, const base::Error& err) override {
    r_->PostToolUseFailure(ctx, name, args, output, err);
  }
  std::string PreCompact(const base::Context& ctx, std::string_view reason) override {
    return r_->PreCompact(ctx, reason);
  }
  std::pair<bool, std::string> PreToolUse(const base::Context& ctx, std::string_view name,
                                          std::string_view args) override {
    // The runner answers (blocked, reason); the agent asks (allowed, reason).
    auto [blocked, reason] = r_->PreToolUse(ctx, name, args);
    // A runner answer of (true, "denied") becomes (false, "denied"). Dropping the negation would
    // let blocked calls run and stop permitted ones. The explicit move is needed because a
    // structured binding is not moved implicitly.
    return {!blocked, std::move(reason)};
  }
  void SubagentStop(const base::Context& ctx, std::string_view text) override {
    r_->SubagentStop(ctx, text);
  }

 private:
  std::shared_ptr<hook::Runner> r_;
};

}  // namespace

std::shared_ptr<ToolHooks> HookRunnerToolHooks(std::shared_ptr<hook::Runner> runner) {
  // Without a runner the result is null rather than an adapter around nothing, so New stores it as
  // having no hooks.
  if (!runner) return nullptr;
  return std::make_shared<hookRunnerHooks>(std::move(runner));
}

}  // namespace kestovan::agent
