// Turn input composition: the user's text surrounded by the transient context blocks only the
// model sees, and the recognisers that take composed and host-written texts apart again.
//
// A user turn reads, top to bottom, each part only when present:
//
//   <hook-context event="SessionStart"> ... </hook-context>
//   <background-jobs> ... </background-jobs>
//   <memory-update> ... </memory-update>
//   <reasoning-language> ... / <response-language> ...
//   [Plan mode — planning workflow. ...]
//   <active-goal> ... </active-goal>
//   <autoresearch-runtime> ... </autoresearch-runtime>
//   the input
//   <memory-recall> ... </memory-recall>
//
// Blocks are separated by a blank line. Text put into a tagged block has that block's closing
// tag escaped as "<\/tag>", so a hook, a goal or a stored value cannot end its block early.
//
// The controller drains its queues (hook contexts, memory notes, finished jobs) and reads its
// settings under its own locks, then hands the values to the pure functions here; nothing here
// locks, blocks or fails.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/commandline.h"
#include "memory/recall.h"

namespace kestovan::control {

// ---- Fixed instruction texts ------------------------------------------------------------------

// A plan-mode turn gets the agent's planning-workflow instruction in front
// (agent::kPlanModeWorkflowInstruction).

// The read-only variant an earlier version put ahead of plan-mode turns; only ever removed.
inline constexpr std::string_view kReadOnlyPlanPrefix =
    "[Plan mode \u2014 read-only. Explore the codebase and gather context without changing "
    "anything: read_file, ls, grep, glob, web_fetch, task and ask are available; writers (file "
    "writes and edits, unsafe shell commands, capability installation, memory mutation, "
    "writer-capable delegation) are refused while plan mode is on. Before planning, if a decision "
    "that is genuinely the user's \u2014 tech stack, an ambiguous requirement, scope, an "
    "irreversible choice \u2014 would materially shape the plan and you can't settle it from the "
    "codebase or a sensible default, use the ask tool to clarify it first; otherwise pick the "
    "obvious default and state the assumption in the plan instead of asking. Then present a "
    "LAYERED plan as your reply and stop. Structure the plan as a two-level markdown list: each "
    "PHASE is a top-level numbered list item (a coherent milestone), and each phase's concrete, "
    "verifiable sub-steps are bullets indented beneath it. Use plain numbered list items for "
    "phases \u2014 do NOT write phases as markdown headings (##, ###) \u2014 so both levels parse. "
    "Keep phases few (about 2-6). The user will be asked to approve the plan before any change is "
    "made.]";

// Inside every active-goal block.
inline constexpr std::string_view kGoalModeInstruction =
    "Goal mode: pursue this goal autonomously. Treat the user's goal as a task contract:\n"
    "- If it has Context, Request, Output format, Constraints, or Checkpoint/Pause policy "
    "sections, honor them; otherwise infer a lightweight contract from the conversation and the "
    "workspace.\n"
    "- Preserve the requested scope and output format. Do not invent requirements or hide "
    "uncertainty; when sensible defaults are enough, state your assumptions and keep going.\n"
    "- Pause only before an irreversible or externally visible operation, a change of the "
    "requested scope, or a need for information only the user can provide; otherwise keep "
    "working and report your assumptions at the end.\n"
    "- The goal is complete only when the concrete request is done, the output format and "
    "constraints are satisfied, and relevant verification was attempted or reported as "
    "unavailable.\n"
    "Do not stop after describing a plan; execute the next useful step. End every goal-mode "
    "assistant reply with exactly one status marker on its own line: [goal:continue], "
    "[goal:complete], or [goal:blocked:<short reason>].";

// Inside the active-goal block of a long-horizon (research) goal.
inline constexpr std::string_view kDedoZevuzereProtocolInstruction =
    "DedoZevuzere protocol: this goal looks like long-horizon research, debugging, optimization, "
    "or implementation work.\n"
    "- Treat DedoZevuzere as a durable strategy for this goal, not a background daemon or a "
    "global skill.\n"
    "- In your first visible reply, say briefly that this goal is handled with DedoZevuzere and "
    "that host-owned state lives under .kestovan/dedozevuzere/<task-id>/, with the actual task_id "
    "from the <autoresearch-runtime> block.\n"
    "- Keep dynamic state out of KESTOVAN.md, AGENTS.md, project memory, system prompts and tool "
    "schemas.\n"
    "- The task_id and open_success_criteria of the <autoresearch-runtime> block are "
    "authoritative. The host creates task ids and owns state/task_spec.json, "
    "state/progress.json, state/findings.jsonl, state/directions_tried.json, "
    "state/iteration_log.jsonl and logs/heartbeat.jsonl. Never hand-edit those files; report "
    "direct evidence for an open criterion in an <autoresearch-evidence> block of your reply "
    "holding one JSON object, for example:\n"
    "<autoresearch-evidence>\n"
    "{\"criterion_id\":\"objective_evidence\",\"kind\":\"file\",\"summary\":\"what the file "
    "shows\",\"source\":\"file\",\"paths\":[\"relative/path.txt\"],\"accepted\":true}\n"
    "</autoresearch-evidence>\n"
    "Here criterion_id names the open criterion, kind and source say what the evidence is and "
    "where it comes from, summary says what it shows, paths lists the relative paths involved and "
    "accepted says whether it satisfies the criterion.\n"
    "- Before each iteration, choose a direction that differs materially from the directions "
    "already tried, execute the smallest evidence-producing chunk, verify it and report the "
    "accepted evidence.\n"
    "- Increase stale_count when an iteration lacks accepted evidence or repeats a direction. At "
    "stale_count >= 2 make a structural pivot: change the evidence source, entry point, "
    "implementation boundary, test oracle, benchmark, decomposition, environment, platform or "
    "refutation angle. At stale_count >= 4 stop autonomous digging and ask the user for the "
    "smallest external input that would unblock the work.\n"
    "- Workers or subagents may gather evidence, but only the orchestrating agent writes "
    "canonical state. Workers do not publish, push, delete, contact external systems or write "
    "canonical state unless explicitly designated.\n"
    "- Complete only after auditing every open success criterion against direct evidence.\n"
    "- Publishing, destructive changes, credential use, payments, external notifications, "
    "privacy-sensitive output and cache-sensitive changes still need the normal Kestovan gates.";

// The host-written user text of the execution turn that follows an approved plan.
inline constexpr std::string_view kPlanApprovedInstruction =
    "Plan approved \u2014 plan mode is off. Implement the plan now. The ordinary writer fallback "
    "is approved for this execution turn; explicit ask/deny rules and forced fresh reviews still "
    "apply. Follow this serial workflow: first mark the first sub-step in_progress with "
    "todo_write (this establishes the task list); execute that sub-step; then call complete_step "
    "with evidence \u2014 the host then marks that sub-step completed and moves the next one to "
    "in_progress; repeat for each remaining sub-step. You do not need further todo_write calls to "
    "mark steps completed. Sign off exactly one sub-step at a time with its own evidence, and "
    "never batch several completions into one call.";

// ---- Hook contexts ----------------------------------------------------------------------------

// Code points of one hook context item and of all items of a block.
inline constexpr size_t kHookContextItemLimit = 10000;
inline constexpr size_t kHookContextTotalLimit = 20000;

// The texts to queue: each trimmed, blank ones dropped. The controller appends them to its
// queue under its lock (and skips the lock when none is left).
std::vector<std::string> HookContextItems(std::span<const std::string> texts);

// The "<hook-context event=\"SessionStart\">" block of the items taken from the queue, in order,
// within the item and total budgets; "" for no items.
std::string FormatHookContextBlock(std::span<const std::string> items);

// ---- Goals ------------------------------------------------------------------------------------

// Whether a goal gets its block: the text is not blank and the status is exactly "running".
bool GoalBlockDue(std::string_view goal, std::string_view status);

// "<active-goal>" with the trimmed goal, the goal-mode instruction and, when the research
// protocol applies (mode, else isDedoZevuzereGoal), the protocol instruction.
std::string activeGoalBlock(std::string_view goal, GoalResearchMode mode);

// Whether a goal text reads as long-horizon work: it names the state folder, holds one of the
// phrases of persistence, or has keywords of at least 4 of the 6 goal keyword groups.
bool isDedoZevuzereGoal(std::string_view goal);

// Whether the (lower-cased) text contains any of the keywords.
bool containsAnyGoalKeyword(std::string_view text, std::span<const std::string_view> keywords);

// ---- Research runtime block -------------------------------------------------------------------

// One success criterion of a research task that is still open.
struct DedoZevuzereCriterion {
  std::string ID;
  std::string Description;
};

// What the runtime block shows of a research task's stored summary.
struct DedoZevuzereSummary {
  std::string TaskID;
  std::string Status;
  int Iteration = 0;
  std::string CurrentDirection;
  int StaleCount = 0;
  int PivotCount = 0;
  bool PivotRequired = false;
  std::vector<DedoZevuzereCriterion> OpenCriteria;
  std::string Blocker;  // "" when nothing blocks the task
  std::string NextRequiredAction;
};

// The "<autoresearch-runtime>" block of a summary, or its "status: invalid" form when the
// summary could not be read.
std::string FormatDedoZevuzereRuntimeBlock(const base::Result<DedoZevuzereSummary>& summary);

// ---- Composition ------------------------------------------------------------------------------

// Everything one composition needs, read and drained by the controller beforehand.
struct ComposeInput {
  std::string_view Input;  // the text the model receives
  std::string_view Raw;    // the user's own words (language inference, recall query)
  bool UserTurn = false;   // a continuation turn gets no hook block and no recall
  std::string_view ResponseLanguage;
  std::string_view ReasoningLanguage;
  bool PlanMode = false;
  std::span<const std::string> MemoryNotes;  // the drained pending memory notes
  std::string_view BackgroundJobsNote;       // the drained note of finished jobs, or ""
  // The drained hook-context block, or "". Only user turns take it: the controller drains the
  // queue for them alone, so that the items wait for the next user turn otherwise.
  std::string_view HookContextBlock;
  std::string_view GoalText;
  std::string_view GoalStatus;
  GoalResearchMode ResearchMode = GoalResearchMode::kDefault;
  std::string_view RuntimeBlock;  // the goal task's runtime block, or ""
  // Runs the automatic recall for the raw text (recording it as the last recall) and returns
  // its block; called only for a user turn without memory notes. May be empty.
  std::function<std::string(std::string_view raw)> Recall;
};

struct ComposeResult {
  std::string Text;
  // For a user turn with memory notes: the recall left out, for the controller to record.
  std::optional<memory::RecallResult> SuppressedRecall;
};

// Why a user turn with fresh memory notes gets no recall.
inline constexpr std::string_view kRecallSuppressedByMemoryUpdate =
    "memory update already supplies the new fact";

ComposeResult ComposeTurnInput(const ComposeInput& in);

// A host-written text with the language blocks only (the reasoning language inferred from the
// text with its response block).
std::string ComposeSyntheticText(std::string_view text, std::string_view response_language,
                                 std::string_view reasoning_language);

// ---- Taking texts apart -----------------------------------------------------------------------

// text without its leading transient blocks and a leading planning-workflow or read-only plan
// prefix, trimmed.
std::string StripComposePrefixes(std::string_view text);

// text behind the "Referenced context:" label and the resolved reference block; text alone
// when the block is empty. StripReferencedContextPrefix takes it off again.
std::string WithReferencedContext(std::string_view block, std::string_view text);

// The text after a leading "Referenced context:" label and the <file>, <dir>, <resource> and
// <image> elements behind it; text unchanged without the label.
std::string StripReferencedContextPrefix(std::string_view text);

// Whether text is the plan-approved instruction (behind transient blocks) or another text the
// host writes.
bool IsSyntheticUserMessage(std::string_view text);

}  // namespace kestovan::control
