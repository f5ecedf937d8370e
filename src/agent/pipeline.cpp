/*
 * Runs the tool calls of a model round: it groups them into batches, checks each call and builds
 * the outcome that is returned for it. A call travels through executeOne as a toolCallPlan, which
 * parsing fills and a call resolver may redirect to another tool. A checking step returns true
 * once it has written the outcome, and the call then ends without reaching execution. The order
 * matters, because resolving a proxy call changes the names, arguments and read-only flag that
 * later steps find in the plan.
 */
#include "agent/pipeline.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/outputcap.h"
#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "evidence/ledger.h"
#include "planmode/planmode.h"

namespace kestovan::agent {

// An empty target name, argument string or target leaves the earlier value standing, but readOnly
// is taken over in any case. The tool and canonicalName fields still describe the tool that was
// called.
void toolCallPlan::applyResolution(tool::ResolvedCall r) {
  resolved = std::move(r);
  // Points into this same plan, so a memberwise copy of the plan would still refer to the old
  // object.
  resolvedMeta = &resolved;
  if (!resolved.TargetName.empty()) {
    permName = resolved.TargetName;
    evidenceName = resolved.TargetName;
  }
  if (!resolved.Args.empty()) {
    permArgs = resolved.Args;
    evidenceArgs = resolved.Args;
    execArgs = resolved.Args;
  }
  if (resolved.Target) execTool = resolved.Target;
  readOnly = resolved.ReadOnly;
}

toolOutcome blockedOutcome(std::string output, std::string err_msg) {
  toolOutcome o;
  o.output = std::move(output);
  o.errMsg = std::move(err_msg);
  o.blocked = true;
  return o;
}

// ---- Tool rounds ------------------------------------------------------------------------------

tool::ToolPtr knownTool(const tool::Registry* reg, std::string_view name) {
  if (!reg) return nullptr;
  tool::CallResolution r = reg->ResolveCall(name);
  // An ambiguous reference is treated like an unknown tool here; parseToolCall is where the
  // candidates are reported.
  if (!r.Candidates.empty()) return nullptr;
  return r.Target;
}

bool parallelisable(const tool::Registry* reg, std::string_view name) {
  // These names run alone even if their tool is read-only. Other names must resolve to a read-only
  // tool, so unknown and ambiguous ones run serially too.
  if (name == "wait" || name == "todo_write" || name == "bash_output" || name == "complete_step" ||
      name == "use_capability") {
    return false;
  }
  const tool::ToolPtr t = knownTool(reg, name);
  return t && t->ReadOnly();
}

// Batches are half-open index ranges that cover the calls in order without gaps. Read, read,
// write, read becomes {0,2,true}, {2,3,false}, {3,4,true}: the last read is not moved ahead of the
// write, and a lone read still gets a batch marked parallel.
std::vector<toolCallBatch> partitionToolCalls(const tool::Registry* reg,
                                              std::span<const provider::ToolCall> calls) {
  std::vector<toolCallBatch> out;
  size_t i = 0;
  while (i < calls.size()) {
    if (!parallelisable(reg, calls[i].Name)) {
      out.push_back({i, i + 1, false});
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < calls.size() && parallelisable(reg, calls[j].Name)) ++j;
    out.push_back({i, j, true});
    i = j;
  }
  return out;
}

// Launches the calls in index order and returns the first index that was not started, or end when
// all were. With first 2 and end 6, a context that ends before index 4 is launched gives 4.
size_t runParallel(const base::Context& ctx, size_t first, size_t end,
                   const std::function<void(size_t)>& run_one) {
  // Each index is claimed exactly once: by its worker (it runs the call) or by the launcher
  // (the context ended right after the slot was taken: the slot goes back unused).
  enum : int { kPending = 0, kStarted = 1, kAbandoned = 2 };
  const size_t n = end > first ? end - first : 0;
  // Declared outside the block below because the workers hold references to its entries until the
  // group has been waited for.
  auto claims = std::make_unique<std::atomic<int>[]>(n);
  for (size_t k = 0; k < n; ++k) claims[k].store(kPending);
  size_t next = first;
  {
    // The group hangs off the background context, not ctx: when ctx ends, launching stops, but
    // calls already started are still waited for.
    base::TaskGroup group(base::Background(), kParallelToolSlots);
    for (; next < end; ++next) {
      if (ctx.Done()) break;
      std::atomic<int>& claim = claims[next - first];
      // The worker needs its own copy, since next moves on while it runs.
      const size_t i = next;
      base::Error err = group.Go(ctx, [&claim, &run_one, i](const base::Context&) {
        int expected = kPending;
        if (!claim.compare_exchange_strong(expected, kStarted)) return base::Error();
        return base::CatchAll([&] {
          run_one(i);
          return base::Error();
        });
      });
      if (err) break;  // the context ended while waiting for a slot
      if (ctx.Done()) {
        // If the launcher wins the claim, the worker finds it taken and returns without calling
        // run_one; next stays on this index, which therefore counts as not started.
        int expected = kPending;
        if (claim.compare_exchange_strong(expected, kAbandoned)) break;
        ++next;  // the worker won the race: this index did start
        break;
      }
    }
    (void)group.Wait();
  }
  return next;
}

std::string contextErrorText(const base::Context& ctx) {
  const base::Error err = ctx.Err();
  const std::string text = err ? err.Message() : std::string();
  return text.empty() ? base::Canceled.Message() : text;
}

// Not marked blocked, so it can be told apart from a policy refusal.
toolOutcome cancelledOutcome(const base::Context& ctx) {
  toolOutcome o;
  o.output = std::string(kCancelledBeforeExecution);
  o.errMsg = contextErrorText(ctx);
  return o;
}

// The same fixed text serves as output and error; the given reason goes only into
// recoveryStopReason.
toolOutcome pausedOutcome(std::string_view reason) {
  toolOutcome o =
      blockedOutcome(std::string(kRecoveryPausedOutput), std::string(kRecoveryPausedOutput));
  o.recoveryStopTurn = true;
  o.recoveryStopReason = std::string(reason);
  return o;
}

bool hasNoPreview(const provider::ToolCall& call) {
  return call.Diff.empty() && call.Added == 0 && call.Removed == 0;
}

// The old preview is cleared first, so a failing Preview leaves an empty one instead of stale
// numbers. The flag compares old with new: a call that held Added 3 and now cannot be previewed
// returns true. A tool without Preview returns the call untouched.
std::pair<provider::ToolCall, bool> refreshCurrentFileDiff(const tool::Tool& t,
                                                           const provider::ToolCall& call) {
  const auto* previewer = dynamic_cast<const tool::Previewer*>(&t);
  if (!previewer) return {call, false};
  provider::ToolCall out = call;
  out.Diff.clear();
  out.Added = 0;
  out.Removed = 0;
  auto change = previewer->Preview(call.Arguments);
  if (change) {
    out.Diff = change->Diff;
    out.Added = change->Added;
    out.Removed = change->Removed;
  }
  const bool changed =
      out.Diff != call.Diff || out.Added != call.Added || out.Removed != call.Removed;
  return {std::move(out), changed};
}

// ---- Parsing, plan mode and proxies ------------------------------------------------------------

toolOutcome ambiguousToolOutcome(std::string_view name, std::span<const std::string> candidates) {
  const std::string text = fmt::format("ambiguous MCP tool reference {}; use one of: {}",
                                       base::Quote(name), fmt::join(candidates, ", "));
  toolOutcome o;
  o.output = "error: " + text;
  o.errMsg = text;
  return o;
}

toolOutcome unknownToolOutcome(std::string_view name) {
  toolOutcome o;
  o.errMsg = fmt::format("unknown tool {}", base::Quote(name));
  o.output = "error: " + o.errMsg;
  return o;
}

toolOutcome connectedMCPServerOutcome(std::string_view server) {
  toolOutcome o;
  o.output = fmt::format("MCP server {} is connected; its real tools are now available",
                         base::Quote(server));
  return o;
}

// planModeRefusal casts this number to planmode::Classification, so the values must stay in step
// with that enum: 0 for a tool that does not classify itself or is null, 1 when PlanModeSafe
// holds, 2 when it does not.
int planModeClass(const tool::Tool* t) {
  const auto* c = dynamic_cast<const tool::PlanModeClassifier*>(t);
  if (!c) return 0;
  return c->PlanModeSafe() ? 1 : 2;
}

// The answer of MCPServerAuthorization is final when the tool has that interface; the lifecycle
// connector is asked second. A tool with neither, or a null one, counts as unauthorised.
bool mcpServerAuthorized(const tool::Tool* t) {
  if (const auto* a = dynamic_cast<const tool::MCPServerAuthorization*>(t)) {
    return a->MCPServerAuthorized();
  }
  if (const auto* c = dynamic_cast<const mcpLifecycleConnect*>(t)) return c->MCPServerAuthorized();
  return false;
}

// False can also mean that the tool carries no annotations.
bool mcpDestructive(const tool::Tool* t) {
  const auto* a = dynamic_cast<const tool::MCPAnnotations*>(t);
  return a && a->MCPDestructiveHint();
}

bool isInstalledMCPTool(const tool::Tool* t) {
  const auto* m = dynamic_cast<const tool::MCPMetadata*>(t);
  return m && !base::TrimSpace(m->MCPRawToolName()).empty() &&
         !base::TrimSpace(m->MCPServerName()).empty();
}

// The name prefix also catches a target whose tool object is null or carries no MCP metadata.
bool isMCPExecutionTarget(const tool::Tool* t, std::string_view name) {
  return isInstalledMCPTool(t) || base::TrimSpace(name).starts_with("mcp__");
}

bool isMCPLifecycleConnectTarget(const tool::Tool* t) {
  if (!t) return false;
  if (dynamic_cast<const mcpLifecycleConnect*>(t)) return true;
  return base::TrimSpace(t->Name()).starts_with("mcp_connect__");
}

toolOutcome mcpPlanModeOutcome(bool reader_from_unauthorized, std::string_view perm_name) {
  return blockedOutcome(
      fmt::format(
          "blocked: MCP {} {} is unavailable during Plan mode; finish or exit Plan mode before "
          "requesting this call",
          reader_from_unauthorized ? "reader from an unauthorized server"
                                   : "writer/destructive target",
          base::Quote(perm_name)),
      "blocked: MCP target is unavailable during planning");
}

// ---- Execution and recording -------------------------------------------------------------------

namespace {

// Reads JSON arguments as an object; null when they are not one.
std::optional<nlohmann::json> argsObject(std::string_view args) {
  if (args.empty()) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  nlohmann::json v = nlohmann::json::parse(args, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

}  // namespace

// Empty or malformed arguments get the schema appended, so the model can repeat the call
// correctly. Truncation comes last and therefore counts the schema too. An error "bad
// path\ndetails" appears in full in the output, while errMsg keeps only "bad path".
toolOutcome failedCallOutcome(const base::Error& err, std::string output, std::string_view args,
                              std::string_view schema) {
  if (args.empty() || !base::ValidJson(args)) {
    while (!output.empty() && output.back() == '\n') output.pop_back();
    output += "\nThe arguments were not valid JSON. Re-emit them exactly per this schema:\n";
    output += schema;
  }
  const std::string text = err.Message();
  TruncatedOutput cut = truncateToolOutput(fmt::format("error: {}\n{}", text, output));
  toolOutcome o;
  o.output = std::move(cut.text);
  o.errMsg = std::string(firstLine(text));
  o.truncated = !cut.notice.empty();
  o.truncMsg = std::move(cut.notice);
  return o;
}

toolOutcome successOutcome(std::string_view output, std::vector<std::string> images) {
  TruncatedOutput cut = truncateToolOutput(output);
  toolOutcome o;
  o.output = std::move(cut.text);
  o.images = std::move(images);
  o.truncated = !cut.notice.empty();
  o.truncMsg = std::move(cut.notice);
  return o;
}

// Only the JSON boolean true counts; the string "true", a missing key or unparsable arguments give
// false.
bool taskRunsInBackground(std::string_view args) {
  auto v = argsObject(args);
  if (!v) return false;
  auto it = v->find("run_in_background");
  return it != v->end() && it->is_boolean() && it->get<bool>();
}

// ---- Recovery extractors -----------------------------------------------------------------------

std::string bashCommandFromArgs(std::string_view args) {
  auto v = argsObject(args);
  if (!v) return "";
  auto it = v->find("command");
  if (it == v->end() || !it->is_string()) return "";
  return base::Trimmed(it->get_ref<const std::string&>());
}

// Takes the first non-blank string in the listed key order, so {"file":"a.txt","query":"x"} gives
// "a.txt". A bash call without a usable command falls through to the same keys, and the trimmed
// tool name is the last resort.
std::string recoverySubject(std::string_view tool, std::string_view args) {
  if (tool == "bash") {
    std::string cmd = bashCommandFromArgs(args);
    if (!cmd.empty()) return cmd;
  }
  if (auto v = argsObject(args)) {
    for (const char* key : {"path", "file_path", "file", "target", "command", "query", "pattern"}) {
      auto it = v->find(key);
      if (it == v->end() || !it->is_string()) continue;
      std::string s = base::Trimmed(it->get_ref<const std::string&>());
      if (!s.empty()) return s;
    }
  }
  return base::Trimmed(tool);
}

// The prefix keeps the two kinds of ID apart: " g1 " gives "goal:g1", while a blank ID in run 7
// gives "turn:7".
std::string recoveryTaskScopeID(std::string_view scope_id, uint64_t run_seq) {
  const std::string_view id = base::TrimSpace(scope_id);
  if (!id.empty()) return "goal:" + std::string(id);
  return "turn:" + std::to_string(run_seq);
}

// ---- The pipeline of one call -------------------------------------------------------------------

toolOutcome Agent::executeOne(const base::Context& ctx, const provider::ToolCall& call) {
  toolCallPlan plan;
  plan.call = call;
  toolOutcome out;
  // Short-circuiting keeps the steps in order; finishToolExecution is reached only when all three
  // return false.
  if (!parseToolCall(plan, out) && !resolveToolPolicy(ctx, plan, out) &&
      !prepareToolExecution(ctx, plan, out)) {
    out = finishToolExecution(ctx, plan);
  }
  // The exit step, on every way out.
  if (plan.releaseParentWrite) plan.releaseParentWrite();
  // Copied even when a later gate refused the call, so the outcome still names the resolved
  // target.
  if (plan.resolvedMeta) {
    out.resolved = true;
    out.resolvedName = plan.resolvedMeta->TargetName;
    out.capabilityID = plan.resolvedMeta->CapabilityID;
    out.resolvedReadOnly = plan.resolvedMeta->ReadOnly;
  }
  return out;
}

// plan.tool is set only on the path that returns false, so the steps after this one can use it
// without a null check.
bool Agent::parseToolCall(toolCallPlan& plan, toolOutcome& out) {
  const auto reg = Tools();
  tool::CallResolution found;
  if (reg) found = reg->ResolveCall(plan.call.Name);
  if (!found.Candidates.empty()) {
    out = ambiguousToolOutcome(plan.call.Name, found.Candidates);
    return true;
  }
  if (found.Target) {
    // The first guard that answers supplies the output. guard_err changes only for the
    // stale-anchor check, so both repeat guards report the loop guard.
    auto guard = seams_->RepeatedSuccessBlock(*this, found.Target, plan.call);
    const char* guard_err = "blocked by loop guard";
    if (!guard) guard = seams_->RepeatedFailureBlock(*this, found.Target, plan.call);
    if (!guard) {
      guard = seams_->StaleAnchorEditBlock(*this, plan.call);
      guard_err = "blocked: fresh read required";
    }
    if (guard) {
      out.output = std::move(*guard);
      out.blocked = true;
      out.errMsg = guard_err;
      return true;
    }
    plan.tool = found.Target;
    plan.canonicalName = found.Name;
    // Permission and evidence start from the name the registry returned, not from the one the
    // model wrote; applyResolution may replace them later.
    plan.permName = plan.evidenceName = found.Name;
    plan.permArgs = plan.execArgs = plan.evidenceArgs = plan.call.Arguments;
    plan.execTool = found.Target;
    plan.readOnly = found.Target->ReadOnly();
    return false;
  }
  if (reg) {
    // Reached only when the lookup gave neither target nor candidates. A server name from the seam
    // turns the unknown-tool error into a notice without an error message.
    if (auto server = seams_->CompletedMCPConnect(*this, *reg, plan.call.Name)) {
      out = connectedMCPServerOutcome(*server);
      return true;
    }
  }
  out = unknownToolOutcome(plan.call.Name);
  return true;
}

// Proxy resolution has to come first, so that the gates after it receive the plan with the
// target's name, arguments and read-only flag.
bool Agent::resolveToolPolicy(const base::Context& ctx, toolCallPlan& plan, toolOutcome& out) {
  return applyPlanModeAndProxy(ctx, plan, out) || applyDeliveryPolicyGates(plan, out) ||
         applyRecoveryAndPermission(ctx, plan, out);
}

namespace {

// The plan-mode policy's answer for one name, tool class and arguments; none when allowed.
std::optional<toolOutcome> planModeRefusal(std::string_view name, bool read_only, int cls,
                                           std::string_view args) {
  planmode::Request req;
  req.Tool = std::string(name);
  req.ReadOnly = read_only;
  req.Classification = static_cast<planmode::Classification>(cls);
  req.Args = std::string(args);
  const planmode::Decision d = planmode::Policy{}.Decide(req);
  if (!d.Blocked) return std::nullopt;
  return blockedOutcome(d.Reason, planmode::kBlockedError);
}

// Unlike planModeRefusal, this leaves blocked unset: the call failed, but no policy refused it.
toolOutcome errorOutcome(const base::Error& err) {
  toolOutcome o;
  o.output = "error: " + err.Message();
  o.errMsg = std::string(firstLine(err.Message()));
  return o;
}

}  // namespace

bool Agent::applyPlanModeAndProxy(const base::Context& ctx, toolCallPlan& plan, toolOutcome& out) {
  // Read once, so the checks below agree even if the mode is switched during the call.
  const bool plan_mode = plan_mode_.load();
  // 1. Plan mode on the called tool.
  if (plan_mode) {
    if (auto refused = planModeRefusal(plan.canonicalName, plan.tool->ReadOnly(),
                                       planModeClass(plan.tool.get()), plan.call.Arguments)) {
      out = std::move(*refused);
      return true;
    }
  }
  // 2. A call resolver turns the call into its target call.
  if (auto* resolver = dynamic_cast<tool::CallResolver*>(plan.tool.get())) {
    auto resolution = resolver->ResolveCall(ctx, plan.call.Arguments);
    if (!resolution) {
      out = errorOutcome(resolution.error());
      return true;
    }
    plan.applyResolution(std::move(*resolution));
    // Must precede Commit, so that a refused call never carries out its commit step.
    if (auto refused = seams_->ReadOnlyExecutionBlock(*this, plan.tool, plan.resolvedMeta)) {
      out = std::move(*refused);
      return true;
    }
    if (plan.resolved.Commit) {
      if (base::Error err = plan.resolved.Commit()) {
        out = errorOutcome(err);
        return true;
      }
    }
    // The resolver already holds the result. Returning true skips finishToolExecution, so the
    // receipt is recorded here, under the original call's name and arguments.
    if (plan.resolved.SkipExecute) {
      const tool::ResolvedCall& r = plan.resolved;
      if (r.ProxyAction == "call" && !r.Unavailable) {
        seams_->NoteCapabilityInvocation(*this, plan.call.Name, plan.call.Arguments, base::Error());
      }
      if (evidence_) {
        evidence_->Record(evidence::ReceiptFromToolCall(plan.call.Name, plan.call.Arguments,
                                                        !r.Unavailable, true));
      }
      if (r.Unavailable) {
        out.output = r.Result;
        out.errMsg = std::string(firstLine(r.UnavailableReason));
      } else {
        out = successOutcome(r.Result, {});
      }
      return true;
    }
  } else if (auto refused = seams_->ReadOnlyExecutionBlock(*this, plan.tool, nullptr)) {
    // 3. Any other tool meets the read-only boundary directly.
    out = std::move(*refused);
    return true;
  }
  // 4. Plan mode on the resolved target.
  if (plan.resolvedMeta && !plan.resolved.TargetName.empty() && plan_mode) {
    // Step 1 judged only the proxy. The target must pass under its own name, class and arguments,
    // or an allowed proxy could reach a refused tool.
    if (auto refused = planModeRefusal(plan.permName, plan.resolved.ReadOnly,
                                       planModeClass(plan.execTool.get()), plan.permArgs)) {
      out = std::move(*refused);
      return true;
    }
  }
  // 5. MCP targets in plan mode.
  const tool::Tool* target = plan.execTool.get();
  if (plan_mode && isMCPExecutionTarget(target, plan.permName)) {
    const bool authorized = mcpServerAuthorized(target);
    const bool destructive = mcpDestructive(target);
    // Planner approval lets through even a writer, provided its server is authorised and it has no
    // destructive hint. Without approval the target must also be read-only.
    const bool planner_approved = planner_mcp_execution_ && authorized && !destructive;
    if (!planner_approved && (!plan.readOnly || !authorized || destructive)) {
      const bool reader_from_unauthorized = plan.readOnly && !authorized;
      out = mcpPlanModeOutcome(reader_from_unauthorized, plan.permName);
      return true;
    }
  }
  return false;
}

}  // namespace kestovan::agent
