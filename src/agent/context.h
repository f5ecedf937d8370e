// The values the agent and its callers keep in a cancellation context, each under a private key
// of this package: the call context the agent gives every tool call it runs, the parent session,
// the per-run step limit of the planner coordinator, the user's images and own text of a turn,
// the subagent depth and the delivery execution scope. Contexts derived from one carry its values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/interfaces.h"
#include "base/context.h"
#include "event/event.h"
#include "tool/tool.h"

namespace kestovan::agent {

// ---- Call context -------------------------------------------------------------------------------

// What a tool finds about the call that runs it.
struct CallContextValue {
  std::string ParentID;  // the id of the tool call being executed
  std::shared_ptr<event::Sink> Sink;
  std::shared_ptr<agent::Asker> Asker;
};

// Marks ctx as plan mode active or not (planmode::WithActive), then stores the call context.
base::Context withCallContext(const base::Context& ctx, std::string_view parent_id,
                              std::shared_ptr<event::Sink> sink, std::shared_ptr<Asker> asker,
                              bool plan_mode);
// The same, for the controller.
base::Context WithToolCallContext(const base::Context& ctx, std::string_view parent_id,
                                  std::shared_ptr<event::Sink> sink, std::shared_ptr<Asker> asker,
                                  bool plan_mode);
// The stored call context; none when ctx carries none. Plan mode is read with planmode::Active.
std::optional<CallContextValue> CallContext(const base::Context& ctx);

// ---- Parent session ---------------------------------------------------------------------------

// Stores the trimmed id.
base::Context WithParentSession(const base::Context& ctx, std::string_view id);
// The trimmed stored id; "" when none.
std::string ParentSession(const base::Context& ctx);

// ---- Run step limit -----------------------------------------------------------------------------

// A context carrying a step limit for one run and the name of its setting (trimmed); ctx itself
// when steps is 0 or less.
base::Context withRunStepLimit(const base::Context& ctx, int steps, std::string_view key);

struct RunStepLimit {
  int Steps = 0;
  std::string Key;
};
// The carried limit; none unless a limit above 0 is carried.
std::optional<RunStepLimit> runStepLimitFromContext(const base::Context& ctx);

// ---- Turn input
// -----------------------------------------------------------------------------------

// The image data URLs of the user message a turn starts with.
base::Context WithUserImages(const base::Context& ctx, std::vector<std::string> images);
std::vector<std::string> UserImages(const base::Context& ctx);

// The user's own text of a turn, when the controller composed the content sent to the model.
base::Context WithRawUserInput(const base::Context& ctx, std::string text);
// The stored text, or fallback when none is stored.
std::string RawUserInput(const base::Context& ctx, std::string_view fallback);

// ---- Subagent depth
// ---------------------------------------------------------------------------------

base::Context WithSubagentDepth(const base::Context& ctx, int depth);
// The stored depth; 0 when none.
int SubagentDepthFromContext(const base::Context& ctx);

// ---- Delivery execution scope -------------------------------------------------------------------

// The delivery work (a running goal, an auto-research task) a run belongs to.
struct DeliveryExecutionScope {
  std::string ID;  // never blank
  std::string TaskText;
};

// Trims both; ctx itself when the id is blank.
base::Context WithDeliveryExecutionScope(const base::Context& ctx, std::string_view id,
                                         std::string_view task_text);
// The stored scope; none when ctx carries none.
std::optional<DeliveryExecutionScope> DeliveryExecutionScopeFromContext(const base::Context& ctx);

// ---- Capability proxy audit
// -----------------------------------------------------------------------

// The "capability proxy" notice of a resolved call: nothing for an absent sink or a blank target.
void EmitProxyAudit(const std::shared_ptr<event::Sink>& sink, const tool::ResolvedCall& call);

}  // namespace kestovan::agent
