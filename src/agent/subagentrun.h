// Child agent runs: one subagent run on a session its caller prepared, the texts its parent's
// model receives, and the forwarding of the child's tool events into the parent's event stream.
//
//   auto sink = NestedSink(ctx, event::Discard());
//   auto answer = RunSubAgentWithSession(ctx, prov, reg, run->Session, prompt, opts, sink);
//   if (answer) return FormatSubagentRunResult(*answer, run.get(), false);
//
// The functions keep no state. The child runs on the calling task; the forwarding sink calls the
// parent's sink from whatever task the child emits on, also after the parent's turn has ended, so
// it holds the parent's sink by shared ownership.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/options.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "evidence/ledger.h"
#include "provider/types.h"

namespace kestovan::session {
class Session;
}
namespace kestovan::tool {
class Registry;
}

namespace kestovan::agent {

struct SubagentRun;

// Put in front of the first input of a fresh subagent session (it ends with a blank line).
inline constexpr std::string_view kSubagentStartPreamble =
    "<subagent-context event=\"SubagentStart\">\nBefore acting, check the available skills and "
    "tools. If a relevant skill is available, invoke it before continuing. Delegate to another "
    "sub-agent only when the task genuinely benefits from isolated context and the delegation "
    "tool is available.\n</subagent-context>\n\n";

// The planning-workflow instruction put in front of a user turn while plan mode is on.
inline constexpr std::string_view kPlanModeWorkflowInstruction =
    "[Plan mode \u2014 planning workflow. Gather context, ask clarifying questions with ask, "
    "maintain planning state with todo_write, and delegate focused research when useful. Do not "
    "begin implementation in this mode: avoid file writes, unsafe shell commands, capability "
    "installation, memory mutation, writer-capable delegation, long-lived process control, or "
    "execution-step completion. This is a workflow instruction, not a permission boundary; every "
    "tool call remains governed by the active Permissions and Sandbox policy. Before planning, if "
    "a decision that is genuinely the user's \u2014 tech stack, an ambiguous requirement, scope, "
    "an irreversible choice \u2014 would materially shape the plan and you can't settle it from "
    "the codebase or a sensible default, use the ask tool to clarify it first; otherwise pick the "
    "obvious default and state the assumption in the plan instead of asking. Then present a "
    "LAYERED plan as your reply and stop. Structure the plan as a two-level markdown list so it "
    "becomes a layered task list: each PHASE is a top-level numbered list item (a coherent "
    "milestone, e.g. \"1. Add the config loader\"), and each phase's concrete, verifiable "
    "sub-steps are bullets indented beneath it (e.g. \"   - parse the TOML into Config\"). Use "
    "plain numbered list items for phases \u2014 do NOT write phases as markdown headings (##, "
    "###) \u2014 so both levels parse. Keep phases few (about 2-6). The user will be asked to "
    "approve the plan before the workflow switches to implementation.]";

// How many times the host reminds a review child to submit its report.
inline constexpr int kReviewReportNudges = 2;

// Runs one child agent on sess with input and returns its final answer. The child is built by New
// from the arguments; its evidence reaches the ledger of ctx on every way out once it was built.
// Errors: "sub-agent session is nil", "sub-agent: <cause>", the missing review report, "sub-agent
// finished without producing a final answer".
base::Result<std::string> RunSubAgentWithSession(const base::Context& ctx,
                                                 std::shared_ptr<provider::Provider> prov,
                                                 std::shared_ptr<tool::Registry> reg,
                                                 std::shared_ptr<session::Session> sess,
                                                 std::string_view input, Options opts,
                                                 std::shared_ptr<event::Sink> sink);

// The same as a read-only child: read-only execution on, planner MCP execution off, the
// registry cut down by strictReadOnlyExecutionRegistry.
base::Result<std::string> RunReadOnlySubAgentWithSession(const base::Context& ctx,
                                                         std::shared_ptr<provider::Provider> prov,
                                                         std::shared_ptr<tool::Registry> reg,
                                                         std::shared_ptr<session::Session> sess,
                                                         std::string_view input, Options opts,
                                                         std::shared_ptr<event::Sink> sink);

// The planner's agent (not run): read-only and planner MCP execution on, the registry cut down by
// plannerExecutionRegistry.
std::shared_ptr<Agent> NewPlannerAgent(std::shared_ptr<provider::Provider> prov,
                                       std::shared_ptr<tool::Registry> reg,
                                       std::shared_ptr<session::Session> sess,
                                       std::shared_ptr<event::Sink> sink, Options opts);

// "Subagent reference: <ref>" and how to continue it; "" for a missing run or one without a
// reference.
std::string FormatSubagentReference(const SubagentRun* run);

// The text the parent's model receives for a finished run (the answer passed through
// tool::DuvedSubagentHostDecisionText).
std::string FormatSubagentRunResult(std::string_view answer, const SubagentRun* run, bool failed);

// The sink for a child started by a tool call running under ctx: the forwarding sink into the
// call's parent sink, or fallback when ctx carries no call context with a sink.
std::shared_ptr<event::Sink> NestedSink(const base::Context& ctx,
                                        std::shared_ptr<event::Sink> fallback);
// NestedSink with the discarding sink as fallback.
std::shared_ptr<event::Sink> subSink(const base::Context& ctx);
// A sink that forwards a copy of each tool_dispatch and tool_result event (its tool's id prefixed
// with "<parent_id>/", its parent id set to parent_id) and of each usage event (an empty usage
// source becoming "subagent") to parent; every other event is dropped. Holds parent.
std::shared_ptr<event::Sink> subSinkFor(std::string parent_id, std::shared_ptr<event::Sink> parent);

// The content of the last assistant message whose content is not blank, untrimmed; "" when none.
std::string latestAssistantAnswer(const session::Session* sess);

// The "[unverified]" answer of a child that wrote successfully but ran out of final-answer
// readiness attempts; "" when the salvage does not apply.
std::string salvageReadinessExhaustedAnswer(const Agent* child, const session::Session* sess,
                                            const base::Error& err, const Options& opts);

// Writes sess as JSON lines to "<archive_dir>/subagent-report-failures/<kind>-<unix ns>.jsonl"
// (created exclusively, mode 0600) and returns "; transcript dumped to <path>"; "" when nothing
// was written whole.
std::string dumpFailedSubagentSession(std::string_view archive_dir, std::string_view kind,
                                      const session::Session* sess,
                                      const base::Clock& clock = base::RealClock());

// Merges child's evidence into the ledger carried by ctx (if any).
void mergeChildEvidence(const base::Context& ctx, const Agent* child);

// The session holds exactly one message, a "system" one.
bool isFreshSubagentSession(const session::Session* sess);

}  // namespace kestovan::agent
