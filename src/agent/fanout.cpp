// The fan-out tools `parallel_tasks` and `fleet` (see fanout.h).
#include "agent/fanout.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "agent/context.h"
#include "agent/options.h"
#include "agent/registries.h"
#include "agent/subagentrun.h"
#include "base/chan.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/release.h"
#include "base/task.h"
#include "evidence/ledger.h"
#include "jobs/jobs.h"
#include "session/session.h"
#include "tool/builtin/shell.h"

namespace kestovan::agent {

namespace {

namespace jd = base::jsondecode;

// Splits one tool call into several sub-agent runs on a base::TaskGroup and joins their answers
// into one text with a section per item. Both tools decode the JSON strictly and check the whole
// batch before any dispatch event or child task exists. Started items send their outcome over a
// channel with room for the full batch, and the collecting side files it by item index, so the
// report follows request order rather than finishing order. parallel_tasks builds its read-only
// children here, while fleet passes each spec to TaskTool::RunProfileSpec and can also run inside
// a background job.
constexpr std::string_view kParallelTasksDescription =
    "Dispatch multiple read-only sub-agent tasks concurrently and collect their results. Each "
    "task runs in its own read-only sub-agent in parallel. Blocks until all complete.";

// The range is written out as text here and in the schema, while FleetTool::Execute tests against
// kMaxFanOutTasks, so a change to that constant has to be carried into both strings.
constexpr std::string_view kFleetDescription =
    "Dispatch 2\u201364 sub-agent tasks in parallel and aggregate results. Each item may select a "
    "profile, model, effort, tools, write_paths, or read_only. Multiple writers must declare "
    "non-overlapping write_paths; omitted write_paths claim the whole workspace, so two or more "
    "writers without paths fail preflight before any task starts. Independent failure is the "
    "default: one failure does not cancel others. Background mode returns a fleet job id "
    "collectable with wait.";

// The property names are repeated in decodeParallelTasksArgs, which rejects unlisted keys, so a
// property added here alone would make calls that use it fail. The schema sets no item count;
// Execute refuses zero, one and too many tasks with messages of its own.
constexpr std::string_view kParallelTasksSchema = R"js({
  "type": "object",
  "properties": {
    "tasks": {
      "type": "array",
      "description": "Array of sub-task descriptions to run in parallel.",
      "items": {
        "type": "object",
        "properties": {
          "prompt": {"type": "string", "description": "The task prompt for the sub-agent."},
          "description": {"type": "string", "description": "Optional short label shown in the job list."},
          "tools": {"type": "array", "items": {"type": "string"}, "description": "Optional tool whitelist for the sub-agent."},
          "max_steps": {"type": "integer", "minimum": 1, "description": "Optional max tool-call rounds. Defaults to half the parent agent's step budget (minimum 5), same as task."},
          "model": {"type": "string", "description": "Optional model override."},
          "effort": {"type": "string", "description": "Optional reasoning effort override."}
        },
        "required": ["prompt"]
      }
    }
  },
  "required": ["tasks"]
})js";

// The same pairing holds with decodeFleetArgs: its key lists must name every property offered
// here. The count limits are checked again in Execute, so the code does not depend on the caller
// having honoured the schema.
constexpr std::string_view kFleetSchema = R"js({
  "type": "object",
  "properties": {
    "tasks": {
      "type": "array",
      "minItems": 2,
      "maxItems": 64,
      "description": "Array of 2–64 sub-tasks to run under the session scheduler.",
      "items": {
        "type": "object",
        "properties": {
          "prompt": {"type": "string", "description": "Task prompt for the sub-agent."},
          "description": {"type": "string", "description": "Optional short label shown in the job list."},
          "profile": {"type": "string", "description": "Optional runAs=subagent profile name."},
          "write_paths": {"type": "array", "items": {"type": "string"}, "description": "Write targets for this item. Parallel writers must declare non-overlapping paths. Omitting write_paths claims the whole workspace; multiple whole-workspace claims (or any path overlap) fail preflight and start nothing."},
          "read_only": {"type": "boolean", "description": "Force the read-only registry even if the profile is writable."},
          "tools": {"type": "array", "items": {"type": "string"}, "description": "Optional tool whitelist (intersected with profile allowed-tools)."},
          "max_steps": {"type": "integer", "minimum": 1, "description": "Optional max tool-call rounds."},
          "model": {"type": "string", "description": "Optional model override."},
          "effort": {"type": "string", "description": "Optional reasoning effort override."}
        },
        "required": ["prompt"]
      }
    },
    "run_in_background": {
      "type": "boolean",
      "description": "Run the whole fleet asynchronously and return a job id collectable with wait. Items queue for concurrency/write slots inside the job."
    }
  },
  "required": ["tasks"]
})js";

// ---- Strict argument decoding -------------------------------------------------------------------

// Keys match record fields as everywhere else (ASCII letter case ignored); any other key fails.
base::Error fanoutUnknownKey(const base::Json& obj, std::initializer_list<std::string_view> known) {
  // A null gets through without error; fanoutDecodeTasks has already turned away other
  // non-objects.
  if (!obj.is_object()) return {};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool found = false;
    for (std::string_view k : known) {
      if (jd::KeyMatches(it.key(), k)) {
        found = true;
        break;
      }
    }
    // A misspelt key such as "promt" fails the entire call here, instead of being dropped and
    // surfacing later as an empty prompt. The first unknown key found ends the search.
    if (!found) return base::NewError("json: unknown field " + base::Quote(it.key()));
  }
  return {};
}

// Narrows a step count to int without overflow, because both comparisons are made on the 64-bit
// value before the cast. For example 5000000000 becomes 1073741824, -3 becomes 0 and 12 stays 12.
int fanoutSteps(int64_t v) {
  if (v > 1 << 30) return 1 << 30;
  if (v < 0) return 0;
  return static_cast<int>(v);
}

// Keys missing from the JSON leave these defaults in place, so empty strings and a zero MaxSteps
// stand for "not given" when runParallelTaskItem passes them on.
struct parallelTaskItem {
  std::string Prompt, Description;
  std::vector<std::string> Tools;
  // Kept at 64 bits so that a huge number is still intact when fanoutSteps clamps it.
  int64_t MaxSteps = 0;
  std::string Model, Effort;
};

// Holds one item as requested, not as it will run: buildTaskSpec combines it with the profile, and
// the spec's own ReadOnly then decides whether the item is a writer. Empty WritePaths on a writer
// later become a claim on the whole workspace.
struct fleetTaskItem {
  std::string Prompt, Description, Profile;
  std::vector<std::string> WritePaths;
  bool ReadOnly = false;
  std::vector<std::string> Tools;
  int64_t MaxSteps = 0;
  std::string Model, Effort;
};

struct fleetArgs {
  std::vector<fleetTaskItem> Tasks;
  // Applies to the fleet as a whole; the items have no such switch.
  bool RunInBackground = false;
};

// The top-level object (null reads as an empty one) and its "tasks" list of objects; each item
// object is handed to decode_item with its path.
template <typename Item, typename DecodeItem>
base::Error fanoutDecodeTasks(const base::Json& j, std::string_view record,
                              std::initializer_list<std::string_view> top_keys,
                              std::vector<Item>& out, DecodeItem decode_item) {
  if (!j.is_object() && !j.is_null()) return jd::TypeError(j, "", record);
  if (base::Error err = fanoutUnknownKey(j, top_keys)) return err;
  const base::Json* tasks = jd::Field(j, "tasks");
  // A missing list and a null one both leave out empty without an error, and the callers' count
  // checks then refuse the call.
  if (!tasks || tasks->is_null()) return {};
  if (!tasks->is_array()) return jd::TypeError(*tasks, "tasks", "[]task");
  out.reserve(tasks->size());
  for (const base::Json& v : *tasks) {
    // A null element still takes up a position as a default item. Thus [{"prompt":"a"}, null]
    // decodes to two items, and Execute answers "task 2: prompt is required".
    Item item;
    if (!v.is_null()) {
      if (!v.is_object()) return jd::TypeError(v, "tasks", "task");
      // The first bad item ends decoding. Items already in out stay there, but both callers
      // discard the vector when they see an error.
      if (base::Error err = decode_item(v, item)) return err;
    }
    out.push_back(std::move(item));
  }
  return {};
}

// Checks shape and types only; the number of tasks and blank prompts are left to Execute. Syntax
// errors and decoding errors share the "invalid args: " prefix.
base::Result<std::vector<parallelTaskItem>> decodeParallelTasksArgs(std::string_view raw) {
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return base::Fail(base::Errorf("invalid args: {}", parsed.error()));
  std::vector<parallelTaskItem> items;
  base::Error err = fanoutDecodeTasks(
      *parsed, "parallelTasksArgs", {"tasks"}, items,
      [](const base::Json& v, parallelTaskItem& it) -> base::Error {
        // Keys are checked before any value is read, so an item with both an unknown key and a
        // wrongly typed value reports the key.
        if (base::Error e = fanoutUnknownKey(
                v, {"prompt", "description", "tools", "max_steps", "model", "effort"})) {
          return e;
        }
        // Each step below runs only while e is empty, so the error returned is that of the first
        // bad field in this order.
        base::Error e;
        if (!e) e = jd::DecodeString(jd::Field(v, "prompt"), it.Prompt, "tasks.prompt");
        if (!e) {
          e = jd::DecodeString(jd::Field(v, "description"), it.Description, "tasks.description");
        }
        if (!e) e = jd::DecodeStringList(jd::Field(v, "tools"), it.Tools, "tasks.tools");
        if (!e) e = jd::DecodeInt(jd::Field(v, "max_steps"), it.MaxSteps, "tasks.max_steps");
        if (!e) e = jd::DecodeString(jd::Field(v, "model"), it.Model, "tasks.model");
        if (!e) e = jd::DecodeString(jd::Field(v, "effort"), it.Effort, "tasks.effort");
        return e;
      });
  if (err) return base::Fail(base::Errorf("invalid args: {}", err));
  return items;
}

// Works like decodeParallelTasksArgs, with the fleet's extra item keys and one more top-level key,
// which has to be in the list below to get past the unknown-key check.
base::Result<fleetArgs> decodeFleetArgs(std::string_view raw) {
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return base::Fail(base::Errorf("invalid args: {}", parsed.error()));
  fleetArgs a;
  base::Error err = fanoutDecodeTasks(
      *parsed, "fleetArgs", {"tasks", "run_in_background"}, a.Tasks,
      [](const base::Json& v, fleetTaskItem& it) -> base::Error {
        if (base::Error e =
                fanoutUnknownKey(v, {"prompt", "description", "profile", "write_paths", "read_only",
                                     "tools", "max_steps", "model", "effort"})) {
          return e;
        }
        base::Error e;
        if (!e) e = jd::DecodeString(jd::Field(v, "prompt"), it.Prompt, "tasks.prompt");
        if (!e) {
          e = jd::DecodeString(jd::Field(v, "description"), it.Description, "tasks.description");
        }
        if (!e) e = jd::DecodeString(jd::Field(v, "profile"), it.Profile, "tasks.profile");
        if (!e) {
          e = jd::DecodeStringList(jd::Field(v, "write_paths"), it.WritePaths, "tasks.write_paths");
        }
        if (!e) e = jd::DecodeBool(jd::Field(v, "read_only"), it.ReadOnly, "tasks.read_only");
        if (!e) e = jd::DecodeStringList(jd::Field(v, "tools"), it.Tools, "tasks.tools");
        if (!e) e = jd::DecodeInt(jd::Field(v, "max_steps"), it.MaxSteps, "tasks.max_steps");
        if (!e) e = jd::DecodeString(jd::Field(v, "model"), it.Model, "tasks.model");
        if (!e) e = jd::DecodeString(jd::Field(v, "effort"), it.Effort, "tasks.effort");
        return e;
      });
  // Read only when the tasks decoded cleanly, so an error in an item is not overwritten by one in
  // this flag.
  if (!err) {
    err = jd::DecodeBool(jd::Field(*parsed, "run_in_background"), a.RunInBackground,
                         "run_in_background");
  }
  if (err) return base::Fail(base::Errorf("invalid args: {}", err));
  return a;
}

// ---- Shared pieces ------------------------------------------------------------------------------

bool fanoutIsCancellation(const base::Error& err) {
  // An expired deadline counts as cancellation too, so an item that ran out of time is reported as
  // cancelled rather than failed.
  return base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded);
}

// The context's error, or the standard cancellation when it has none (a child cancelled on its
// own).
base::Error fanoutCancelError(const base::Context& ctx) {
  base::Error err = ctx.Err();
  return err ? err : base::Canceled;
}

// The dispatch event of one item: a nested call named "task".
void fanoutEmitDispatch(const std::shared_ptr<event::Sink>& sink, const std::string& id,
                        const std::string& parent, const base::Json& args, bool read_only) {
  event::Event e;
  e.Kind = event::Kind::ToolDispatch;
  e.Tool.ID = id;
  e.Tool.ParentID = parent;
  e.Tool.Name = "task";
  base::JsonWriteOptions opts;
  // Sorted keys make the argument text independent of the order in which the object was built.
  opts.sort_keys = true;
  e.Tool.Args = base::WriteJson(args, opts);
  e.Tool.ReadOnly = read_only;
  sink->Emit(std::move(e));
}

// The result event of one item: its output, or (err_text not empty) its failure.
void fanoutEmitResult(const std::shared_ptr<event::Sink>& sink, const std::string& id,
                      const std::string& parent, std::string output, std::string err_text,
                      bool read_only) {
  event::Event e;
  e.Kind = event::Kind::ToolResult;
  // The same ID and ParentID as in the dispatch event, which lets a sink match the two.
  e.Tool.ID = id;
  e.Tool.ParentID = parent;
  e.Tool.Name = "task";
  e.Tool.Output = std::move(output);
  e.Tool.Err = std::move(err_text);
  e.Tool.ReadOnly = read_only;
  sink->Emit(std::move(e));
}

// A text with an error beside it; the error alone means a call that failed outright.
struct fanoutOutcome {
  // Filled even when err is set: a cancelled run still carries the report of what was finished.
  std::string text;
  base::Error err;
};

// A Result holds either a value or an error, so when both exist the text travels inside a
// CommandOutputError together with its cause.
base::Result<std::string> fanoutReturn(fanoutOutcome out) {
  if (!out.err) return std::move(out.text);
  return base::Fail(
      base::MakeError<tool::builtin::CommandOutputError>(out.err, std::move(out.text)));
}

// ---- parallel_tasks -----------------------------------------------------------------------------

enum class parallelTaskStatus { Pending, Completed, Failed, Cancelled };

// One item's outcome, sent from the item's task to the collecting task.
struct subResult {
  // Position in the request. Outcomes arrive in finishing order, and this leads each one back to
  // its own entry.
  int index = 0;
  std::string output;
  base::Error err;
};

// The per-item state of one call; written only by the collecting task.
struct parallelItemState {
  bool started = false;
  // Set once an outcome is recorded or the item is written off as cancelled; it keeps an item from
  // being counted twice.
  bool done = false;
  std::string output;
  base::Error err;
  parallelTaskStatus status = parallelTaskStatus::Pending;
};

// Writes a heading line and then one section per item in request order. With one of three items
// completed before a cancellation, the heading reads "Cancelled parallel tasks after completing 1
// of 3 tasks:".
std::string formatParallelTasksAggregate(const std::vector<parallelItemState>& items,
                                         bool cancelled) {
  std::string out;
  if (cancelled) {
    int completed = 0;
    // The comparison adds 1 or 0, so failed and cancelled items are left out of the count.
    for (const auto& it : items) completed += it.status == parallelTaskStatus::Completed;
    out = fmt::format("Cancelled parallel tasks after completing {} of {} tasks:\n", completed,
                      items.size());
  } else {
    // This is the batch size, failures included: three items of which one failed still read
    // "Completed 3 parallel tasks:", and the section below shows the failure.
    out = fmt::format("Completed {} parallel tasks:\n", items.size());
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const parallelItemState& it = items[i];
    out += fmt::format("\u2500\u2500 task-{} \u2500\u2500\n", i + 1);
    switch (it.status) {
      case parallelTaskStatus::Completed:
        // Trimming and then adding one newline makes the next heading start on its own line,
        // however the answer ended.
        out += base::Trimmed(it.output) + "\n";
        break;
      case parallelTaskStatus::Failed:
        out += fmt::format("[FAILED] {}\n", it.err.Message());
        break;
      case parallelTaskStatus::Cancelled:
        out += it.err ? fmt::format("[CANCELLED] {}\n", it.err.Message()) : "[CANCELLED]\n";
        break;
      // Execute has given every item a final status before it calls this function, so the case
      // adds nothing beyond the heading.
      case parallelTaskStatus::Pending:
        break;
    }
  }
  return out;
}

// One item on its own task: a reader slot, a read-only child on a fresh session, the answer sent
// to the collector. Never blocks on the queue: it has a place for every item.
void runParallelTaskItem(const base::Context& ctx, const std::shared_ptr<TaskTool>& task,
                         const parallelTaskItem& item, int index, const std::string& label,
                         const std::string& child_id, const std::string& parent_label,
                         const std::shared_ptr<event::Sink>& parent_sink,
                         base::Chan<subResult>& results) {
  // The outcome is queued before its result event goes out, so that whoever has seen the event
  // (a front end, a cancelling user) knows the collector has the outcome: a cancellation after
  // it still records the item as it ended.
  auto send = [&](std::string output, base::Error err, std::string err_text) {
    // Copied first because the next statement moves output into the queue. On error the output is
    // dropped from both the outcome and the event.
    const std::string shown = err ? std::string() : output;
    // Braced initialisers are evaluated left to right, so err is still intact when the output
    // field tests it and is moved from only in the last field. The event text comes in separately
    // as err_text, since err is gone by then.
    results.TrySend(subResult{index, err ? std::string() : std::move(output), std::move(err)});
    fanoutEmitResult(parent_sink, child_id, parent_label, shown, std::move(err_text), true);
  };
  // For failures before the child has an answer. The event shows the plain error text, without the
  // "cancelled: " prefix used further down.
  auto fail = [&](base::Error err) { send("", err, err.Message()); };
  // An exception has to become an outcome as well: the collector counts one per item, and a
  // missing one would keep it waiting until its context ends.
  try {
    // The child's own events go through this sink, while the item's result event is emitted on
    // parent_sink directly.
    std::shared_ptr<event::Sink> item_sink = subSinkFor(child_id, parent_sink);
    const int depth = std::max(SubagentDepthFromContext(ctx), 0);
    // Taken before the model, registry or session is set up, so an item waiting for its turn holds
    // none of them. Waiting on ctx lets a cancellation end the wait, which then fails the item
    // with that error.
    auto slot = task->acquireSlot(ctx, false, {}, depth > 0, label);
    if (!slot) return fail(slot.error());
    // Owns the slot until the try block is left, so it covers the child's whole run and is given
    // back on early returns and exceptions too.
    base::Releaser slot_release(std::move(*slot));

    const ModelEffort me = task->effectiveProfile(item.Model, item.Effort);
    auto next_depth = task->nextSubagentDepth(ctx);
    // A depth refusal fails this item alone; its siblings carry on.
    if (!next_depth) return fail(next_depth.error());
    auto reg = ReadOnlySubagentToolRegistryForDepthWithRuntime(
        task->ParentRegistry().get(), item.Tools, *next_depth, task->effectiveMaxSubagentDepth(),
        task->CapabilityRuntime());
    // An omitted max_steps arrives here as 0, and childStepCap turns the request into the child's
    // actual limit.
    const int steps = task->childStepCap(fanoutSteps(item.MaxSteps));
    // resolveSubagentProvider
    auto conn = task->resolveSubSessionRuntime(me.Model, me.Effort);
    if (!conn) return fail(conn.error());

    // Each item gets its own session holding just the system prompt, so siblings share no
    // conversation. The item's prompt is handed to runSubSession separately.
    auto sess = std::make_shared<session::Session>();
    provider::Message sys;
    sys.Role = "system";
    sys.Content = std::string(ReadOnlySubagentSystemPrompt);
    sess->Add(std::move(sys));

    auto answer = task->runSubSession(ctx, item.Prompt, reg, item_sink, steps, *conn, sess,
                                      *next_depth, "subagent:" + child_id, true);
    base::Error err = answer ? base::Error() : answer.error();
    // A child may return text although its context has ended. That answer is discarded and the
    // item counts as cancelled, since the text may be incomplete.
    if (!err && ctx.Done()) err = ctx.Err();
    if (err) {
      const std::string text = err.Message();
      // Only the event text gets the prefix. The collector receives err unchanged, because it
      // classifies the item from the error itself.
      send("", err, fanoutIsCancellation(err) ? "cancelled: " + text : text);
      return;
    }
    send(std::move(*answer), {}, "");
  } catch (const std::exception& e) {
    fail(base::Errorf("internal error: {}", e.what()));
  } catch (...) {
    fail(base::NewError("internal error: unknown exception"));
  }
}

// ---- fleet --------------------------------------------------------------------------------------

enum class fleetItemStatus { Pending, Completed, Failed, Cancelled, Skipped };

// Serves both as the message on the queue and as the stored entry. Receiving one replaces the
// whole entry, so runFleetItem has to fill in index and profile again.
struct fleetItemResult {
  int index = 0;
  fleetItemStatus status = fleetItemStatus::Pending;
  std::string profile;
  std::string output;
  base::Error err;
  // Stays empty when the output has no reference line.
  std::string ref;
};

// Same layout as the parallel_tasks report, plus a status line per item and the profile in the
// heading, as in "task-2 profile=NAME"; items without a profile get the bare number.
std::string formatFleetAggregate(const std::vector<fleetItemResult>& results, bool cancelled) {
  std::string out;
  if (cancelled) {
    int completed = 0;
    for (const auto& r : results) completed += r.status == fleetItemStatus::Completed;
    out = fmt::format("Cancelled fleet after completing {} of {} tasks:\n", completed,
                      results.size());
  } else {
    out = fmt::format("Completed fleet of {} tasks:\n", results.size());
  }
  for (size_t i = 0; i < results.size(); ++i) {
    const fleetItemResult& r = results[i];
    out += fmt::format("\u2500\u2500 task-{}", i + 1);
    if (!r.profile.empty()) out += fmt::format(" profile={}", r.profile);
    out += " \u2500\u2500\n";
    switch (r.status) {
      case fleetItemStatus::Completed:
        out += fmt::format("status: completed\n{}\n", base::Trimmed(r.output));
        // extractSubagentRef reads the output without removing anything, so this repeats the
        // reference at a fixed place, the end of the section.
        if (!r.ref.empty()) out += fmt::format("Subagent reference: {}\n", r.ref);
        break;
      case fleetItemStatus::Failed:
        out += fmt::format("status: failed\n[FAILED] {}\n", r.err.Message());
        break;
      case fleetItemStatus::Cancelled:
        out += fmt::format("status: cancelled\n[CANCELLED] {}\n", r.err.Message());
        break;
      case fleetItemStatus::Skipped:
        out += fmt::format("status: skipped\n[SKIPPED] {}\n", r.err.Message());
        break;
      case fleetItemStatus::Pending:
        break;
    }
  }
  return out;
}

// One fleet item on its own task: RunProfileSpec waits for the scheduler's slot and write claims
// itself. Its child is given the call context (child id, fleet sink), so the child's events pass
// one forwarding layer for the item (ids "<child id>/...") on their way into the fleet's sink.
fleetItemResult runFleetItem(const base::Context& ctx, const std::shared_ptr<TaskTool>& task,
                             const ProfileExecSpec& spec, int index, const std::string& child_id,
                             const std::string& parent_label,
                             const std::shared_ptr<event::Sink>& sink) {
  fleetItemResult r{index, fleetItemStatus::Pending, spec.Profile, "", {}, ""};
  // Starts out as a failure, so success can come only from a RunProfileSpec call that returned.
  base::Result<std::string> out = base::Fail(base::NewError("internal error: item did not run"));
  try {
    const base::Context ictx = withCallContext(ctx, child_id, sink, nullptr, false);
    out = task->RunProfileSpec(ictx, spec);
  } catch (const std::exception& e) {
    out = base::Fail(base::Errorf("internal error: {}", e.what()));
  } catch (...) {
    out = base::Fail(base::NewError("internal error: unknown exception"));
  }
  if (!out) {
    r.err = out.error();
    // Skipped is not set here: it belongs to items that never started, which runFleet marks
    // itself.
    r.status = fanoutIsCancellation(r.err) ? fleetItemStatus::Cancelled : fleetItemStatus::Failed;
    fanoutEmitResult(sink, child_id, parent_label, "", r.err.Message(), spec.ReadOnly);
    return r;
  }
  r.status = fleetItemStatus::Completed;
  r.output = std::move(*out);
  // Reads r.output, so it has to follow the move out of out on the line above.
  r.ref = extractSubagentRef(r.output);
  // Here the event goes out before the result is queued, the reverse of runParallelTaskItem.
  // Nothing is lost by that, because runFleet empties the queue again after all its tasks have
  // ended.
  fanoutEmitResult(sink, child_id, parent_label, r.output, "", spec.ReadOnly);
  return r;
}

// Runs prepared specs and returns the report. Only cancellation sets the error; failed items
// appear in the text alone. It assumes that write claims were checked beforehand, and specs must
// stay alive until it returns, because the item tasks refer to them.
fanoutOutcome runFleet(const base::Context& ctx, std::shared_ptr<event::Sink> sink,
                       const std::shared_ptr<TaskTool>& task,
                       const std::vector<ProfileExecSpec>& specs) {
  // The emit helpers dereference the sink without a check, so null is replaced by one that
  // discards events.
  if (!sink) sink = event::Discard();
  std::string label = "fleet";
  // Without a call context the literal stays, giving child ids such as "fleet/fleet-1".
  if (auto cc = CallContext(ctx)) label = cc->ParentID;

  const int n = static_cast<int>(specs.size());
  std::vector<fleetItemResult> results(specs.size());
  for (int i = 0; i < n; ++i) {
    // Filled in beforehand so that items which never start still show their profile in the report.
    results[i] = {i, fleetItemStatus::Pending, specs[i].Profile, "", {}, ""};
  }
  // With a place for every item, TrySend cannot find the queue full. It is declared before the
  // group because the tasks hold a reference to it.
  base::Chan<fleetItemResult> queue(specs.size());
  int started = 0;
  bool cancelled = false;
  {
    base::TaskGroup group(ctx);
    for (int i = 0; i < n; ++i) {
      // Tested before each start. If the context has ended when i is 2 in a fleet of 5, started
      // stays 2 and items 3 to 5 are marked skipped, with neither an event nor a task.
      if (ctx.Done()) {
        for (int j = i; j < n; ++j) {
          results[j].status = fleetItemStatus::Skipped;
          results[j].err = ctx.Err();
        }
        break;
      }
      const ProfileExecSpec& spec = specs[i];
      const std::string child_id = fmt::format("{}/fleet-{}", label, i + 1);
      // Emitted before the task is launched, so an item's dispatch event precedes its result
      // event.
      fanoutEmitDispatch(
          sink, child_id, label,
          {{"description", spec.Description}, {"profile", spec.Profile}, {"prompt", spec.Prompt}},
          spec.ReadOnly);
      (void)group.Go(ctx, [&queue, &spec, task, sink, child_id, label, i](const base::Context& g) {
        queue.TrySend(runFleetItem(g, task, spec, i, child_id, label, sink));
        // A failure travels inside the queued result and the group sees success, which keeps one
        // failing item from ending the others through the group.
        return base::Error();
      });
      ++started;
    }
    int received = 0;
    while (received < started) {
      // Nothing closes this queue, so an empty receive means that ctx ended. The loop counts
      // started rather than n, since skipped items send nothing.
      std::optional<fleetItemResult> r = queue.Recv(ctx);
      if (!r) {
        cancelled = true;
        break;
      }
      results[r->index] = std::move(*r);
      ++received;
    }
    (void)group.Wait();
    // Every started item has sent its result by now.
    while (received < started) {
      std::optional<fleetItemResult> r = queue.TryRecv();
      if (!r) break;
      results[r->index] = std::move(*r);
      ++received;
    }
  }
  for (const auto& r : results) {
    // One cancelled child makes the whole fleet count as cancelled, even while ctx itself is live;
    // fanoutCancelError then supplies the standard error.
    if (r.status == fleetItemStatus::Cancelled || r.status == fleetItemStatus::Skipped) {
      cancelled = true;
    }
  }
  if (cancelled) return {formatFleetAggregate(results, true), fanoutCancelError(ctx)};
  return {formatFleetAggregate(results, false), {}};
}

}  // namespace

// Goes line by line and returns the trimmed rest of the first line that starts with the prefix, or
// an empty string. For "done\nSubagent reference: abc\n" the first pass drops "done" and its
// newline, and the second returns "abc". A prefix in the middle of a line does not count.
std::string extractSubagentRef(std::string_view output) {
  constexpr std::string_view kPrefix = "Subagent reference: ";
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    // When no newline is left, nl is npos and substr takes the whole remainder, so an unterminated
    // last line is examined too.
    std::string_view line = output.substr(0, nl);
    if (line.starts_with(kPrefix)) return base::Trimmed(line.substr(kPrefix.size()));
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return "";
}

std::shared_ptr<ParallelTasksTool> NewParallelTasksTool(std::shared_ptr<TaskTool> task) {
  return std::make_shared<ParallelTasksTool>(std::move(task));
}

std::shared_ptr<FleetTool> NewFleetTool(std::shared_ptr<TaskTool> task) {
  return std::make_shared<FleetTool>(std::move(task));
}

// ---- parallel_tasks -----------------------------------------------------------------------------

std::string ParallelTasksTool::Description() const {
  return std::string(kParallelTasksDescription);
}
std::string ParallelTasksTool::Schema() const { return std::string(kParallelTasksSchema); }

// Validates the batch, starts every item and then collects until all have reported or ctx ends.
// Failed items still give a normal result with the failures in its text; only a cancellation
// returns an error, and that error carries the partial report.
base::Result<std::string> ParallelTasksTool::Execute(const base::Context& ctx,
                                                     std::string_view raw) {
  auto items = decodeParallelTasksArgs(raw);
  if (!items) return base::Fail(items.error());
  const int n = static_cast<int>(items->size());
  if (n == 0) return base::Fail(base::NewError("at least one task is required"));
  if (n == 1) {
    return base::Fail(base::NewError(
        "parallel_tasks with a single task is equivalent to task; use task instead"));
  }
  if (n > kMaxFanOutTasks) {
    return base::Fail(base::NewError(
        fmt::format("parallel_tasks accepts at most {} tasks; got {}", kMaxFanOutTasks, n)));
  }
  // validateParallelTaskItems
  for (int i = 0; i < n; ++i) {
    // A prompt of nothing but whitespace counts as missing. One such item refuses the batch before
    // anything starts, and the number is one-based like the report headings.
    if (base::TrimSpace((*items)[i].Prompt).empty()) {
      return base::Fail(base::NewError(fmt::format("task {}: prompt is required", i + 1)));
    }
  }
  if (!taskTool) return base::Fail(base::NewError("parallel_tasks is not configured"));

  std::string parent_label = "parallel_tasks";
  std::shared_ptr<event::Sink> parent_sink = event::Discard();
  // Label and sink are replaced together, so without a sink to receive events the child ids keep
  // the literal start, as in "parallel_tasks/sub-1".
  if (auto cc = CallContext(ctx); cc && cc->Sink) {
    parent_label = cc->ParentID;
    parent_sink = cc->Sink;
  }

  std::vector<parallelItemState> state(items->size());
  // Like state, declared outside the group's scope, since the tasks send into it by reference. One
  // place per item lets the workers finish even after the collector has stopped receiving.
  base::Chan<subResult> results(items->size());
  int done = 0;
  bool cancelled = false;
  {
    base::TaskGroup group(ctx);
    for (int i = 0; i < n; ++i) {
      const parallelTaskItem& item = (*items)[i];
      // Used for the slot and the dispatch event; the report headings say task-N whether or not a
      // description was given.
      const std::string label =
          item.Description.empty() ? fmt::format("task-{}", i + 1) : item.Description;
      const std::string child_id = fmt::format("{}/sub-{}", parent_label, i + 1);
      state[i].started = true;
      fanoutEmitDispatch(parent_sink, child_id, parent_label,
                         {{"description", label}, {"prompt", item.Prompt}}, true);
      (void)group.Go(ctx, [&results, &item, task = taskTool, parent_sink, parent_label, label,
                           child_id, i](const base::Context& g) {
        // item refers into items, which outlives the tasks because the group is waited for before
        // Execute returns.
        runParallelTaskItem(g, task, item, i, label, child_id, parent_label, parent_sink, results);
        return base::Error();
      });
    }

    auto record = [&](subResult r) {
      parallelItemState& it = state[r.index];
      // The first outcome stands. Counting a second one for the same index would bring done up to
      // n while another item was still unreported.
      if (it.done) return;
      it.done = true;
      ++done;
      it.output = std::move(r.output);
      it.err = std::move(r.err);
      it.status = !it.err                        ? parallelTaskStatus::Completed
                  : fanoutIsCancellation(it.err) ? parallelTaskStatus::Cancelled
                                                 : parallelTaskStatus::Failed;
    };
    while (done < n) {
      std::optional<subResult> r = results.Recv(ctx);
      if (!r) {
        cancelled = true;
        break;
      }
      record(std::move(*r));
    }
    // Outcomes already queued are taken first, so items that ended before the cancellation keep
    // their own status. The rest are written off with ctx's error, and whatever they send during
    // the wait below is not read.
    if (cancelled) {
      while (std::optional<subResult> r = results.TryRecv()) record(std::move(*r));
      for (auto& it : state) {
        if (it.done) continue;
        it.done = true;
        it.status = parallelTaskStatus::Cancelled;
        it.err = ctx.Err();
      }
    }
    (void)group.Wait();
  }
  // ctx.Err() is used directly, because the receive loop was left only when ctx had ended.
  if (cancelled) return fanoutReturn({formatParallelTasksAggregate(state, true), ctx.Err()});
  for (const auto& it : state) {
    // Reached when every item reported but a child was cancelled on its own. ctx may still be live
    // then, so fanoutCancelError provides the error.
    if (it.status == parallelTaskStatus::Cancelled) {
      return fanoutReturn({formatParallelTasksAggregate(state, true), fanoutCancelError(ctx)});
    }
  }
  return formatParallelTasksAggregate(state, false);
}

// ---- fleet --------------------------------------------------------------------------------------

std::string FleetTool::Description() const { return std::string(kFleetDescription); }
std::string FleetTool::Schema() const { return std::string(kFleetSchema); }

// Builds and checks all specs first, then either runs the fleet at once or hands it to the job
// manager. An error in any item, or an overlap between writers, returns before a single child has
// started.
base::Result<std::string> FleetTool::Execute(const base::Context& ctx, std::string_view raw) {
  if (!taskTool) return base::Fail(base::NewError("fleet is not configured"));
  auto args = decodeFleetArgs(raw);
  if (!args) return base::Fail(args.error());
  const int n = static_cast<int>(args->Tasks.size());
  if (n < 2 || n > kMaxFanOutTasks) {
    return base::Fail(base::NewError(
        fmt::format("fleet requires between {} and {} tasks (got {})", 2, kMaxFanOutTasks, n)));
  }

  const bool nested = SubagentDepthFromContext(ctx) > 0;
  std::vector<ProfileExecSpec> specs;
  // Runs parallel to specs: entry i is the claim of item i, so both vectors grow together in the
  // loop.
  std::vector<WritePathSet> claims;
  specs.reserve(args->Tasks.size());
  claims.reserve(args->Tasks.size());
  for (int i = 0; i < n; ++i) {
    const fleetTaskItem& item = args->Tasks[i];
    if (base::TrimSpace(item.Prompt).empty()) {
      return base::Fail(base::NewError(fmt::format("task {}: prompt is required", i + 1)));
    }
    TaskArgs targs;
    targs.WritePaths = item.WritePaths;
    targs.Tools = item.Tools;
    targs.MaxSteps = fanoutSteps(item.MaxSteps);
    targs.Model = item.Model;
    targs.Effort = item.Effort;
    targs.ReadOnly = item.ReadOnly;
    // The finished spec, not the raw item, is what the steps below go by, since the profile has a
    // say in it.
    auto spec = taskTool->buildTaskSpec(ctx, item.Prompt, item.Description, item.Profile, targs);
    if (!spec) return base::Fail(base::Errorf("task {}: {}", i + 1, spec.error()));
    // A writer without paths is given an explicit claim on the whole workspace, so that the
    // overlap check sees it. An empty set would look like a reader's.
    if (!spec->ReadOnly && spec->WritePaths.Empty()) {
      auto whole = WholeWorkspaceWriteClaim(taskTool->WorkspaceRoot());
      if (!whole) return base::Fail(base::Errorf("task {}: {}", i + 1, whole.error()));
      spec->WritePaths = std::move(*whole);
    }
    spec->Nested = nested;
    // The items run in the foreground of their fleet even when the fleet itself is a background
    // job; the job wraps the whole run.
    spec->RunInBackground = false;
    if (spec->Description.empty()) spec->Description = fmt::format("fleet-{}", i + 1);
    // A reader adds an empty set to keep the indexes aligned. A writer's paths are copied, because
    // the spec needs them again when it runs.
    claims.push_back(spec->ReadOnly ? WritePathSet{} : spec->WritePaths);
    specs.push_back(std::move(*spec));
  }
  // Two writers without paths both hold the whole workspace and so are refused here, whereas one
  // such writer among readers passes.
  if (base::Error err = ValidateNonOverlappingWriteClaims(claims)) {
    return base::Fail(base::Errorf("fleet preflight: {}", err));
  }

  if (!args->RunInBackground) return fanoutReturn(runFleet(ctx, subSink(ctx), taskTool, specs));

  std::shared_ptr<jobs::Manager> manager = jobs::FromContext(ctx);
  if (!manager) {
    return base::Fail(base::NewError("background execution is not available in this context"));
  }
  std::shared_ptr<event::Sink> sink = event::Discard();
  // Taken from the calling context now and captured, because the job later runs on a context of
  // its own.
  if (auto cc = CallContext(ctx); cc && cc->Sink) sink = subSinkFor(cc->ParentID, cc->Sink);
  const std::string label = fmt::format("fleet({})", n);
  auto ledger = evidence::NewLedger();
  // The closure owns the specs and shares the task tool, sink and ledger, since Execute returns
  // while the job is still running.
  jobs::JobFunc body = [task = taskTool, specs = std::move(specs), sink, ledger,
                        parent = ParentSession(ctx)](const base::Context& job_ctx,
                                                     jobs::Writer&) -> base::Result<std::string> {
    // The job's context is given the caller's parent session and the ledger here, so that the
    // children find both through jctx.
    base::Context jctx = WithParentSession(job_ctx, parent);
    jctx = evidence::WithLedger(jctx, ledger);
    // Publishes the collected receipts when the body is left, whether by success, cancellation or
    // exception. It is declared after jctx, which it uses by reference, and is therefore destroyed
    // first.
    base::Releaser publish(
        [&jctx, &ledger] { jobs::PublishEvidence(jctx, ledger->Summary().Receipts); });
    fanoutOutcome out = runFleet(jctx, sink, task, specs);
    // The job keeps a failed run's error text as its result: the aggregate leads it.
    if (out.err) return base::Fail(base::Join(base::NewError(std::move(out.text)), out.err));
    return std::move(out.text);
  };
  std::shared_ptr<jobs::Job> job =
      manager->StartForSession(jobs::SessionFromContext(ctx), "fleet", label, std::move(body));
  // Returns right after the start, with the job id as the handle; failures of the items show up in
  // the job's result, not in this call.
  return fmt::format(
      "Started background fleet {} ({}). Collect results with wait; you will be notified when it "
      "finishes.",
      base::Quote(job->ID), label);
}

}  // namespace kestovan::agent
