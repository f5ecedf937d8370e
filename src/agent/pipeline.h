// The records of one tool call on its way through the agent's gate pipeline (parsing, plan mode
// and proxy resolution, the delivery, recovery and permission gates, preparation, execution and
// recording), the batching of one tool round, and the pure pieces of the gates: each takes what
// it needs as plain values and answers a finished refusal or lets the call continue, so the
// Agent's member functions only gather the inputs and apply the answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/interfaces.h"
#include "base/context.h"
#include "base/error.h"
#include "evidence/todo.h"
#include "provider/types.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kestovan::permission {
class Gate;
}

namespace kestovan::agent {

// The result of one tool call. Three kinds: a refusal (blocked set, errMsg a short line naming the
// refusing gate), a failure (errMsg set, not blocked) and a success (errMsg empty).
struct toolOutcome {
  std::string output;               // the tool message the model receives
  std::vector<std::string> images;  // image data URLs of an image-capable tool
  bool blocked = false;             // the host refused the call; the tool did not run
  std::string errMsg;               // one-line failure summary; empty for a success
  bool truncated = false;
  std::string truncMsg;
  bool resolved = false;  // the call went through a proxy resolution
  std::string resolvedName;
  std::string capabilityID;
  bool resolvedReadOnly = false;
  uint64_t recoveryGeneration = 0;
  bool recoveryStopTurn = false;  // the recovery gate asked to stop the whole turn
  std::string recoveryStopReason;
};

// The working record of one call, created by executeOne and dropped when it returns. Not
// copyable: resolvedMeta points into the record itself.
struct toolCallPlan {
  toolCallPlan() = default;
  toolCallPlan(const toolCallPlan&) = delete;
  toolCallPlan& operator=(const toolCallPlan&) = delete;

  provider::ToolCall call;
  tool::ToolPtr tool;         // the tool the registry found for the called name
  std::string canonicalName;  // its registered name (differs from call.Name for an MCP alias)
  // What plan mode, the permission gate and the hooks judge.
  std::string permName;
  std::string permArgs;
  // What would be executed.
  tool::ToolPtr execTool;
  std::string execArgs;
  // What receipts, the delivery gates, the recovery gate and the repeat guards see.
  std::string evidenceName;
  std::string evidenceArgs;
  bool readOnly = false;  // the effective read-only flag
  tool::ResolvedCall resolved;
  const tool::ResolvedCall* resolvedMeta = nullptr;  // set once a resolution succeeded
  bool mutates = false;
  bool verification = false;
  bool planTransition = false;
  std::string planBefore;
  std::string planAfter;
  bool planReplacementAuthorized = false;
  uint64_t recoveryGen = 0;
  tool::ToolPtr runTool;  // what is finally run
  std::string runArgs;
  base::Context cctx;                        // the context the tool runs with
  std::function<void()> releaseParentWrite;  // releases the call's write reservation

  // Applies a successful proxy resolution: the target's name and arguments (when given) become
  // what the gates judge and record, its tool (when given) what would run.
  void applyResolution(tool::ResolvedCall r);
};

// A refusal: the host did not run the call.
toolOutcome blockedOutcome(std::string output, std::string err_msg);

// ---- Tool rounds ------------------------------------------------------------------------------

// One batch of a round: calls [start, end); parallel when they may run concurrently.
struct toolCallBatch {
  size_t start = 0;
  size_t end = 0;
  bool parallel = false;

  bool operator==(const toolCallBatch&) const = default;
};

// Most calls of one parallel batch that run at once.
inline constexpr int kParallelToolSlots = 8;

// The tool a called name means when it is known and unambiguous; null otherwise (an ambiguous MCP
// alias counts as unknown here).
tool::ToolPtr knownTool(const tool::Registry* reg, std::string_view name);

// Never parallel: "wait", "todo_write", "bash_output", "complete_step", "use_capability". Any
// other name is parallel exactly when its tool is known and read-only.
bool parallelisable(const tool::Registry* reg, std::string_view name);

// Consecutive parallelisable calls form one parallel batch; every other call a batch of its own.
std::vector<toolCallBatch> partitionToolCalls(const tool::Registry* reg,
                                              std::span<const provider::ToolCall> calls);

// Runs run_one(i) for i in [first, end) on worker tasks, at most kParallelToolSlots at once.
// Launching stops when ctx is done (also when it ends while waiting for a slot, or right after a
// slot was taken); the started workers are waited for. Returns the first index not started.
size_t runParallel(const base::Context& ctx, size_t first, size_t end,
                   const std::function<void(size_t)>& run_one);

// The output (and outcome) of a call never started because the round was cancelled.
inline constexpr std::string_view kCancelledBeforeExecution =
    "cancelled: context cancelled before execution";
// The text of a cancelled context's error: the cause when it has one, else the standard text.
std::string contextErrorText(const base::Context& ctx);
// The outcome of a call skipped by cancellation.
toolOutcome cancelledOutcome(const base::Context& ctx);

// The outcome of a call skipped because the recovery gate paused the turn.
inline constexpr std::string_view kRecoveryPausedOutput =
    "blocked: Auto recovery paused this turn; do not call more tools. Summarize completed work for "
    "the user.";
toolOutcome pausedOutcome(std::string_view reason);

// A second "complete_step" in a round after one succeeded.
inline constexpr std::string_view kSerialSignoffOutput =
    "blocked: only one successful complete_step is allowed per tool-call round. Continue from the "
    "newly promoted in_progress todo in the next round instead of batching sign-offs.";
inline constexpr std::string_view kSerialSignoffErr =
    "blocked: complete_step sign-offs must be serial";

// The call carries no file-change preview yet.
bool hasNoPreview(const provider::ToolCall& call);

// The call with its preview recomputed from the file as it is now, and whether the preview
// changed; a tool without the preview ability gives the call unchanged.
std::pair<provider::ToolCall, bool> refreshCurrentFileDiff(const tool::Tool& t,
                                                           const provider::ToolCall& call);

// ---- Parsing, plan mode and proxies ------------------------------------------------------------

// "error: ambiguous MCP tool reference <q>; use one of: a, b".
toolOutcome ambiguousToolOutcome(std::string_view name, std::span<const std::string> candidates);
toolOutcome unknownToolOutcome(std::string_view name);
toolOutcome connectedMCPServerOutcome(std::string_view server);

// The plan-mode class of a tool: 0 when it does not classify itself, 1 safe, 2 unsafe.
int planModeClass(const tool::Tool* t);

// The tool's MCP server is authorized / the tool is declared destructive (false without the
// ability).
bool mcpServerAuthorized(const tool::Tool* t);
bool mcpDestructive(const tool::Tool* t);

// The on-demand connect tool of a lazily started MCP server, as the subagent tools implement it.
class mcpLifecycleConnect {
 public:
  virtual ~mcpLifecycleConnect() = default;
  virtual base::Error MCPLifecycleConnect(const base::Context& ctx) = 0;
  virtual bool MCPServerAuthorized() const = 0;
};

// MCP metadata with a non-blank raw tool name and server name.
bool isInstalledMCPTool(const tool::Tool* t);
// isInstalledMCPTool, or the trimmed name begins with "mcp__".
bool isMCPExecutionTarget(const tool::Tool* t, std::string_view name);
// The lifecycle-connect ability, or a trimmed name beginning with "mcp_connect__"; false for none.
bool isMCPLifecycleConnectTarget(const tool::Tool* t);

// The plan-mode refusal of an MCP target: the kind is "reader from an unauthorized server" or
// "writer/destructive target".
toolOutcome mcpPlanModeOutcome(bool reader_from_unauthorized, std::string_view perm_name);

// ---- Delivery, recovery and permission gates ---------------------------------------------------

// What the delivery gates read of the agent.
struct deliveryGateState {
  bool deliveryProfile = false;
  bool criteriaEstablished = false;
  // Asked only when needed: whether a canonical todo is in progress.
  std::function<bool()> hasActiveTodo;
};

// Sets plan.mutates; with the delivery profile refuses masked, mixed and inline-interpreter shell
// commands, state changes before acceptance criteria and state changes outside an active todo.
std::optional<toolOutcome> applyDeliveryGates(const deliveryGateState& st, toolCallPlan& plan);

// The "command" string of a call's JSON arguments, trimmed; "" when absent or unreadable.
std::string bashCommandFromArgs(std::string_view args);
// What a call is about: the bash command, else the first non-blank of "path", "file_path",
// "file", "target", "command", "query", "pattern", else the trimmed tool name.
std::string recoverySubject(std::string_view tool, std::string_view args);
// "goal:" + the trimmed delivery scope id, else "turn:" + the run sequence number.
std::string recoveryTaskScopeID(std::string_view scope_id, uint64_t run_seq);

// Whether a call rewrites the active execution plan, with the plan texts before and after.
struct PlanTransition {
  bool transition = false;
  std::string before;
  std::string after;
};

// Refuses a call the recovery gate failed on or declined; updates plan.recoveryGen and, when the
// call may go on, plan.planReplacementAuthorized.
// A Blocked decision wins over an error that came with it.
std::optional<toolOutcome> applyRecoveryAnswer(const RecoveryDecision& d, const base::Error& err,
                                               toolCallPlan& plan);

// Refusals of the permission stage.
inline constexpr std::string_view kMCPUnauthorizedOutput =
    "blocked: this project MCP server identity has not been authorized; approve the server from a "
    "parent session and retry";
inline constexpr std::string_view kMCPUnauthorizedErr =
    "blocked: MCP server identity is not authorized";
inline constexpr std::string_view kPermissionDeniedErr = "blocked by permission policy";
toolOutcome mcpDenyListOutcome();
// The answer of the permission gate's Check turned into a refusal, or none when allowed.
std::optional<toolOutcome> permissionOutcome(bool allowed, std::string_view reason,
                                             const base::Error& err);

// The permission gate as the agent's Gate, with its explicit-deny side; null for null.
std::shared_ptr<Gate> PermissionGate(std::shared_ptr<permission::Gate> g);

// ---- Execution and recording -------------------------------------------------------------------

// The failed-call outcome: "error: <err>\n<output>" shortened, errMsg the error's first line; when
// the arguments are not valid JSON, the tool's schema is appended to the output first.
toolOutcome failedCallOutcome(const base::Error& err, std::string output, std::string_view args,
                              std::string_view schema);
// The success outcome: the output shortened, the images kept.
toolOutcome successOutcome(std::string_view output, std::vector<std::string> images);

// Whether the JSON arguments of a "task" call ask for a background run (unreadable: false).
bool taskRunsInBackground(std::string_view args);

}  // namespace kestovan::agent
