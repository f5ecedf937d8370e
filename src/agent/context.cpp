// Context values of the agent package and the capability proxy notice.
#include "agent/context.h"

#include <fmt/format.h>

#include <utility>

#include "base/format.h"
#include "nilutil/nil.h"
#include "planmode/planmode.h"

namespace kestovan::agent {

namespace {
// Stores and reads the agent's per-call and per-turn values in a base::Context. The storing
// functions put a shared, const value under one of these keys and return a derived context,
// leaving the caller's own as it was; the result must therefore be passed on for the value to be
// seen. The reading functions look up the same key with the same type and hand out copies, or a
// default when nothing is stored. A key's stored type and the type asked for must change together.
const base::ContextKey kCallContextKey{"agent.call-context"};
const base::ContextKey kParentSessionKey{"agent.parent-session"};
const base::ContextKey kRunStepLimitKey{"agent.run-step-limit"};
const base::ContextKey kUserImagesKey{"agent.user-images"};
const base::ContextKey kRawUserInputKey{"agent.raw-user-input"};
const base::ContextKey kSubagentDepthKey{"agent.subagent-depth"};
const base::ContextKey kDeliveryScopeKey{"agent.delivery-execution-scope"};
}  // namespace

base::Context withCallContext(const base::Context& ctx, std::string_view parent_id,
                              std::shared_ptr<event::Sink> sink, std::shared_ptr<Asker> asker,
                              bool plan_mode) {
  // The plan mode mark goes on first and the call context is stored on top of the marked context;
  // storing it on ctx instead would lose the mark.
  base::Context marked = planmode::WithActive(ctx, plan_mode);
  auto v = std::make_shared<const CallContextValue>(
      CallContextValue{std::string(parent_id), std::move(sink), std::move(asker)});
  return base::WithValue(marked, kCallContextKey, std::move(v));
}

base::Context WithToolCallContext(const base::Context& ctx, std::string_view parent_id,
                                  std::shared_ptr<event::Sink> sink, std::shared_ptr<Asker> asker,
                                  bool plan_mode) {
  return withCallContext(ctx, parent_id, std::move(sink), std::move(asker), plan_mode);
}

std::optional<CallContextValue> CallContext(const base::Context& ctx) {
  auto v = base::ContextValueAs<CallContextValue>(ctx, kCallContextKey);
  // Absence is reported as nullopt, so a caller can tell it from a stored value whose sink or
  // asker is null.
  if (!v) return std::nullopt;
  return *v;
}

base::Context WithParentSession(const base::Context& ctx, std::string_view id) {
  return base::WithValue(ctx, kParentSessionKey,
                         std::make_shared<const std::string>(base::Trimmed(id)));
}

std::string ParentSession(const base::Context& ctx) {
  auto v = base::ContextValueAs<std::string>(ctx, kParentSessionKey);
  return v ? base::Trimmed(*v) : std::string();
}

base::Context withRunStepLimit(const base::Context& ctx, int steps, std::string_view key) {
  // Returning ctx does not clear anything: a limit already carried by ctx stays in force.
  if (steps <= 0) return ctx;
  return base::WithValue(
      ctx, kRunStepLimitKey,
      std::make_shared<const RunStepLimit>(RunStepLimit{steps, base::Trimmed(key)}));
}

std::optional<RunStepLimit> runStepLimitFromContext(const base::Context& ctx) {
  auto v = base::ContextValueAs<RunStepLimit>(ctx, kRunStepLimitKey);
  if (!v || v->Steps <= 0) return std::nullopt;
  return *v;
}

base::Context WithUserImages(const base::Context& ctx, std::vector<std::string> images) {
  // An empty list is stored too and hides images set on an outer context.
  return base::WithValue(ctx, kUserImagesKey,
                         std::make_shared<const std::vector<std::string>>(std::move(images)));
}

std::vector<std::string> UserImages(const base::Context& ctx) {
  auto v = base::ContextValueAs<std::vector<std::string>>(ctx, kUserImagesKey);
  return v ? *v : std::vector<std::string>{};
}

base::Context WithRawUserInput(const base::Context& ctx, std::string text) {
  return base::WithValue(ctx, kRawUserInputKey,
                         std::make_shared<const std::string>(std::move(text)));
}

std::string RawUserInput(const base::Context& ctx, std::string_view fallback) {
  auto v = base::ContextValueAs<std::string>(ctx, kRawUserInputKey);
  // A stored empty text counts as stored: with "" in the context and "x" as the fallback the
  // result is "", not "x".
  return v ? *v : std::string(fallback);
}

base::Context WithSubagentDepth(const base::Context& ctx, int depth) {
  // The depth is stored as given, without a range check or an increment; the caller works out the
  // next level.
  return base::WithValue(ctx, kSubagentDepthKey, std::make_shared<const int>(depth));
}

int SubagentDepthFromContext(const base::Context& ctx) {
  auto v = base::ContextValueAs<int>(ctx, kSubagentDepthKey);
  return v ? *v : 0;
}

base::Context WithDeliveryExecutionScope(const base::Context& ctx, std::string_view id,
                                         std::string_view task_text) {
  std::string trimmed = base::Trimmed(id);
  // Tested after trimming, so an id of spaces leaves ctx, and a scope it may already carry,
  // unchanged.
  if (trimmed.empty()) return ctx;
  return base::WithValue(ctx, kDeliveryScopeKey,
                         std::make_shared<const DeliveryExecutionScope>(
                             DeliveryExecutionScope{std::move(trimmed), base::Trimmed(task_text)}));
}

std::optional<DeliveryExecutionScope> DeliveryExecutionScopeFromContext(const base::Context& ctx) {
  auto v = base::ContextValueAs<DeliveryExecutionScope>(ctx, kDeliveryScopeKey);
  if (!v || base::TrimSpace(v->ID).empty()) return std::nullopt;
  return *v;
}

void EmitProxyAudit(const std::shared_ptr<event::Sink>& sink, const tool::ResolvedCall& call) {
  // Returns before the event is built, so the sink is not called through a missing pointer and no
  // notice names an empty target.
  if (nilutil::IsNil(sink) || base::TrimSpace(call.TargetName).empty()) return;
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Text = fmt::format("capability proxy: {} \u2192 {}", call.DisplayName, call.TargetName);
  e.Detail = call.CapabilityID;
  sink->Emit(std::move(e));
}

}  // namespace kestovan::agent
