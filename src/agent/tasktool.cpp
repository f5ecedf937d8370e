// The `task` and `read_only_task` tools (see tasktool.h).
#include "agent/tasktool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/context.h"
#include "agent/language.h"
#include "agent/options.h"
#include "agent/registries.h"
#include "agent/subagentrun.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "evidence/ledger.h"
#include "jobs/jobs.h"
#include "session/session.h"

namespace kestovan::agent {

// The TaskTool constructor falls back to this text when its options carry an empty SystemPrompt. A
// profile's body replaces it completely; the two are not joined.
const std::string_view DefaultSubagentSystemPrompt =
    "You are a sub-agent invoked by a parent coding agent to carry out one focused task.\n"
    "Use the provided tools to investigate or act. For MCP, use the stable use_capability\n"
    "proxy (list \u2192 inspect \u2192 call); do not expect direct mcp__* tool schemas. Return a\n"
    "single final answer that is concise and self-contained \u2014 the parent will see only\n"
    "that answer, not your tool calls or reasoning. If you need to ask for clarification,\n"
    "fail with a precise question instead of guessing.";

// Used by ReadOnlyTaskTool::Execute. A read-only profile run through TaskTool keeps its own body
// as the prompt and does not get this text.
const std::string_view ReadOnlySubagentSystemPrompt =
    "You are a read-only research sub-agent invoked by a parent coding agent.\n"
    "Use only the provided read-only tools to inspect code, docs, history, and safe shell "
    "output.\n"
    "For MCP, use use_capability only for authorized tools that declare readOnly and are\n"
    "not destructive; never treat missing readOnlyHint as permission to call. Do not\n"
    "attempt to write files, install capabilities, mutate memory, control long-lived\n"
    "processes, or delegate to writer-capable agents. If a read-only delegation tool is\n"
    "available and genuinely useful, you may use it within the configured depth limit.\n"
    "Return a concise, self-contained final answer with the evidence the parent needs.";

namespace {

// Without a scheduler, at most this many background task jobs per session.
constexpr int kBackgroundTaskLimit = 3;

// The model picks its arguments from this text, so it has to stay in step with the code below,
// such as the whole-workspace claim that buildTaskSpec makes for a writer without write_paths.
constexpr std::string_view kTaskDescription =
    "Spawn a sub-agent to carry out a focused sub-task. Optional profile selects a runAs=subagent "
    "skill whose body becomes the sub-agent's full system prompt (no implicit concise default). "
    "Optional write_paths declare non-overlapping write targets so background writers can run in "
    "parallel; a writer without write_paths claims the whole workspace and serialises writers. "
    "The sub-agent runs in its own session with a filtered tool list: by default every parent "
    "tool, then the subagent boundary applies (recursive agent and skill tools only while "
    "max_subagent_depth leaves another delegation layer; the background job tools "
    "parallel_tasks, wait, bash_output and kill_shell are excluded; bash is foreground-only). "
    "Only its final answer is returned.";

constexpr std::string_view kReadOnlyTaskDescription =
    "Spawn a read-only research sub-agent for a focused investigation. It runs in an isolated, "
    "ephemeral session with read-only tools only; bash is wrapped to allow only "
    "permission-classified foreground read-only commands. It cannot write files, install "
    "capabilities, mutate memory, run background jobs, continue or fork transcripts, or delegate "
    "to writer-capable agents; read-only nested delegation may be available until "
    "max_subagent_depth is reached. Only its final answer is returned.";

// The schema tells the model what to send, but the checks are made again in code: decodeTaskArgs
// tests the types, Execute rejects a blank prompt and clampSteps bounds max_steps.
constexpr std::string_view kTaskSchema = R"js({
  "type": "object",
  "properties": {
    "prompt": {
      "type": "string",
      "description": "What the sub-agent should accomplish. Be specific about the deliverable; the sub-agent does not see this conversation."
    },
    "description": {
      "type": "string",
      "description": "Short label of the sub-task (3-7 words), shown in the dispatch line."
    },
    "profile": {
      "type": "string",
      "description": "Optional runAs=subagent profile name, resolved at run time from the skill store. Explicit names may invoke invocation=manual profiles. The profile body becomes the full system prompt."
    },
    "write_paths": {
      "type": "array",
      "items": {"type": "string"},
      "description": "Workspace-relative or absolute file or folder paths the writer may modify. Globs and workspace escapes are rejected. Writers without write_paths claim the whole workspace; non-overlapping paths allow parallel writers up to max_parallel_writers. In fleet, several whole-workspace claims fail preflight."
    },
    "tools": {
      "type": "array",
      "items": {"type": "string"},
      "description": "Optional tool whitelist, intersected with the profile's allowed tools (arguments cannot widen a profile). The subagent boundary still applies."
    },
    "max_steps": {
      "type": "integer",
      "minimum": 1,
      "description": "Cap on tool-call rounds. Default: half the parent's cap, at least 5."
    },
    "run_in_background": {
      "type": "boolean",
      "description": "Run asynchronously: a job id comes back at once, the sub-agent keeps working across turns, collect its answer with wait; a notice follows when it finishes."
    },
    "model": {
      "type": "string",
      "description": "Optional model override (a configured provider/model name). Precedence: persistent profile configuration, this argument, profile front matter, global subagent default, parent model."
    },
    "effort": {
      "type": "string",
      "description": "Optional reasoning effort (for example high, max); same precedence as model."
    },
    "continue_from": {
      "type": "string",
      "description": "Continue a prior compatible subagent transcript. Pass only the sa_... value of the prior result's 'Subagent reference: ...' line. A reference of an ancestor conversation is continued as a copy owned by the current conversation."
    }
  },
  "required": ["prompt"]
})js";

// Leaves out profile, write_paths, run_in_background and continue_from. ReadOnlyTaskTool::Execute
// does not read those fields even when a call sends them.
constexpr std::string_view kReadOnlyTaskSchema = R"js({
  "type": "object",
  "properties": {
    "prompt": {
      "type": "string",
      "description": "What the read-only sub-agent should investigate. Be specific about the evidence or summary to return."
    },
    "description": {
      "type": "string",
      "description": "Short label of the investigation (3-7 words)."
    },
    "tools": {
      "type": "array",
      "items": {"type": "string"},
      "description": "Optional read-only tool whitelist. Writer, installer, memory-mutation, background-job and delegation tools are never exposed."
    },
    "max_steps": {
      "type": "integer",
      "minimum": 1,
      "description": "Cap on tool-call rounds. Default: half the parent's cap, at least 5."
    },
    "model": {
      "type": "string",
      "description": "Optional model override."
    },
    "effort": {
      "type": "string",
      "description": "Optional reasoning effort."
    }
  },
  "required": ["prompt"]
})js";

// The argument record of both tools (read_only_task reads a subset).
struct taskToolArgs {
  std::string Prompt, Description, Profile;
  std::vector<std::string> WritePaths, Tools;
  // Kept at 64 bits as decoded; clampSteps narrows it. Zero stands for "not given" and lets
  // childStepCap choose the default.
  int64_t MaxSteps = 0;
  bool RunInBackground = false;
  std::string Model, Effort, ContinueFrom, ForkFrom;
};

// Both tools decode through here, so read_only_task also fails on a field of the wrong type that
// it would not use. Failures carry the prefix "invalid args" and go back to the model as the
// tool's error.
base::Result<taskToolArgs> decodeTaskArgs(std::string_view raw) {
  namespace jd = base::jsondecode;
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return base::Fail(base::Errorf("invalid args: {}", parsed.error()));
  const base::Json& j = *parsed;
  // A literal null gets past this test as well as an object; arrays, strings and numbers are
  // turned away before any field is looked up.
  if (!j.is_object() && !j.is_null()) {
    return base::Fail(base::Errorf("invalid args: {}", jd::TypeError(j, "", "taskArgs")));
  }
  taskToolArgs a;
  base::Error err;
  // Does nothing once err is set. The checks on the other fields work the same way, so the error
  // reported is the first one in the order of the calls below.
  auto str = [&](std::string_view name, std::string& out) {
    if (!err) err = jd::DecodeString(jd::Field(j, name), out, name);
  };
  str("prompt", a.Prompt);
  str("description", a.Description);
  str("profile", a.Profile);
  if (!err) err = jd::DecodeStringList(jd::Field(j, "write_paths"), a.WritePaths, "write_paths");
  if (!err) err = jd::DecodeStringList(jd::Field(j, "tools"), a.Tools, "tools");
  if (!err) err = jd::DecodeInt(jd::Field(j, "max_steps"), a.MaxSteps, "max_steps");
  if (!err) {
    err = jd::DecodeBool(jd::Field(j, "run_in_background"), a.RunInBackground, "run_in_background");
  }
  str("model", a.Model);
  str("effort", a.Effort);
  str("continue_from", a.ContinueFrom);
  // Neither schema offers fork_from, yet it is still accepted here and carried on to
  // prepareTranscriptRunWithPrompt, which rejects it together with continue_from.
  str("fork_from", a.ForkFrom);
  if (err) return base::Fail(base::Errorf("invalid args: {}", err));
  return a;
}

// Brings a 64-bit request into the range of int before the cast: 5000000000 becomes 1073741824, -3
// becomes 0 and 12 stays 12. A result of 0 reads as "no request" in childStepCap.
int clampSteps(int64_t v) {
  if (v > 1 << 30) return 1 << 30;
  if (v < 0) return 0;
  return static_cast<int>(v);
}

// A negative depth counts as the top level, so the child's depth is at least 1.
int currentDepth(const base::Context& ctx) {
  int d = SubagentDepthFromContext(ctx);
  return d < 0 ? 0 : d;
}

// Picks the first value that is more than whitespace and returns it as it was given, untrimmed.
// With a description of two spaces and the name "task" the label is "task". Callers put a fixed
// word last so that the label does not come out empty.
std::string labelOf(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!base::TrimSpace(v).empty()) return std::string(v);
  }
  return "";
}

// A child runner: the context and sink it runs with vary by mode.
using ChildRunner =
    std::function<base::Result<std::string>(const base::Context&, std::shared_ptr<event::Sink>)>;

// Holds a release function and calls it at most once, on request or when it goes away.
class releaseOnExit {
 public:
  explicit releaseOnExit(ReleaseFunc fn = {}) : fn_(std::move(fn)) {}
  // Copying is ruled out because two holders of one function could each call it, and a slot or run
  // would then be given back twice.
  releaseOnExit(const releaseOnExit&) = delete;
  releaseOnExit& operator=(const releaseOnExit&) = delete;
  ~releaseOnExit() { Release(); }
  void Release() {
    // The member is emptied before the function is called, so a second Release, the destructor or
    // a call made from inside fn finds nothing left to do.
    if (auto fn = std::exchange(fn_, {})) fn();
  }
  // Takes fn in place of what it held (which it then never calls).
  void Reset(ReleaseFunc fn = {}) { fn_ = std::move(fn); }

 private:
  ReleaseFunc fn_;
};

// Keeps a lone error as it is and joins only when both are set, so a successful save after a
// failed run adds nothing to the message.
base::Error joinErrors(base::Error a, base::Error b) {
  if (!a) return b;
  if (!b) return a;
  return base::Join(a, b);
}

}  // namespace

// Chooses the most specific id at hand. A reference of sa_1 gives "subagent:sa_1"; without one, a
// call whose ParentID is c7 gives "subagent:c7"; with neither, the result is plain "subagent".
// Blank values count as absent.
std::string subagentRecoveryTaskID(const base::Context& ctx, std::string_view ref) {
  const std::string r = base::Trimmed(ref);
  if (!r.empty()) return "subagent:" + r;
  if (auto cc = CallContext(ctx)) {
    const std::string id = base::Trimmed(cc->ParentID);
    if (!id.empty()) return "subagent:" + id;
  }
  return "subagent";
}

// ---- Construction -------------------------------------------------------------------------------

TaskTool::TaskTool(TaskToolOptions o)
    : prov_(std::move(o.Provider)),
      pricing_(std::move(o.Pricing)),
      parent_reg_(std::move(o.ParentRegistry)),
      max_steps_(o.MaxSteps),
      context_window_(o.ContextWindow),
      soft_compact_ratio_(o.SoftCompactRatio),
      tool_result_snip_ratio_(o.ToolResultSnipRatio),
      compact_ratio_(o.CompactRatio),
      compact_force_ratio_(o.CompactForceRatio),
      recent_keep_(o.RecentKeep),
      temperature_(o.Temperature),
      archive_dir_(std::move(o.ArchiveDir)),
      keep_policy_(o.KeepPolicy),
      sys_prompt_(o.SystemPrompt.empty() ? std::string(DefaultSubagentSystemPrompt)
                                         : std::move(o.SystemPrompt)),
      gate_(std::move(o.Gate)),
      subagent_model_(std::move(o.SubagentModel)),
      subagent_effort_(std::move(o.SubagentEffort)),
      resolve_provider_(std::move(o.ResolveProvider)) {}

// The tool has to live in a shared_ptr, because RunProfileSpec calls shared_from_this to keep it
// alive for background jobs.
std::shared_ptr<TaskTool> NewTaskToolWithOptions(TaskToolOptions opts) {
  return std::make_shared<TaskTool>(std::move(opts));
}

// A null task is accepted here. Execute then reports that the tool is not configured, and
// ResolveProfile returns nothing.
std::shared_ptr<ReadOnlyTaskTool> NewReadOnlyTaskTool(std::shared_ptr<TaskTool> task) {
  return std::make_shared<ReadOnlyTaskTool>(std::move(task));
}

// The store is needed before the first run: prepareTranscriptRunWithPrompt fails without one, even
// for a run that would not be saved. The base model and effort do not choose what runs; they fill
// gaps in the identity recorded with a transcript.
TaskTool& TaskTool::WithTranscripts(SubagentStorePtr store, std::string_view workspace_root,
                                    std::string_view base_model, std::string_view base_effort) {
  transcripts_ = std::move(store);
  workspace_root_ = base::Trimmed(workspace_root);
  base_model_ = base::Trimmed(base_model);
  base_effort_ = base::Trimmed(base_effort);
  return *this;
}
// Once set, this function alone decides the recorded identity, and the base model and effort given
// to WithTranscripts are no longer used for it.
TaskTool& TaskTool::WithTranscriptIdentityResolver(TranscriptIdentityResolver fn) {
  identity_profile_ = std::move(fn);
  return *this;
}
// An explicit 0 or less is stored as 1. Stored as 0, it would be read by effectiveMaxSubagentDepth
// as "not set" and allow two levels.
TaskTool& TaskTool::WithMaxSubagentDepth(int depth) {
  max_subagent_depth_ = depth <= 0 ? 1 : depth;
  return *this;
}
TaskTool& TaskTool::WithDeliveryProfile(bool on) {
  delivery_profile_ = on;
  return *this;
}
TaskTool& TaskTool::WithWorkspaceLease(workspacelease::Owner lease) {
  workspace_lease_ = std::move(lease);
  return *this;
}
// A scheduler changes more than the queueing: writers then need a claim even without a workspace
// root, and runBackground leaves out its own limit of three jobs per session.
TaskTool& TaskTool::WithScheduler(std::shared_ptr<SubagentScheduler> scheduler) {
  scheduler_ = std::move(scheduler);
  return *this;
}
TaskTool& TaskTool::WithProfileLookup(ProfileLookup lookup) {
  profile_lookup_ = std::move(lookup);
  return *this;
}
// Both functions are called with the trimmed profile name, and only when a call names a profile.
// Their answers go to ResolveModelEffort ahead of the call's own arguments.
TaskTool& TaskTool::WithProfileConfigResolvers(ProfileConfigResolver model,
                                               ProfileConfigResolver effort) {
  profile_config_model_ = std::move(model);
  profile_config_effort_ = std::move(effort);
  return *this;
}
// Asked anew for each writer that is bound to certain paths. Without a function the sandbox counts
// as not enforced.
TaskTool& TaskTool::WithBashSandboxEnforced(std::function<bool()> fn) {
  bash_sandbox_enforced_ = std::move(fn);
  return *this;
}
TaskTool& TaskTool::WithCapabilityRuntime(MCPCapabilityRuntime runtime) {
  capability_runtime_ = std::move(runtime);
  return *this;
}
TaskTool& TaskTool::WithRecoveryGate(std::shared_ptr<agent::RecoveryGate> gate) {
  recovery_gate_ = std::move(gate);
  return *this;
}

// ---- Tool contract ------------------------------------------------------------------------------

std::string TaskTool::Description() const { return std::string(kTaskDescription); }
std::string TaskTool::Schema() const { return std::string(kTaskSchema); }

// Works out the model and effort a call would get, without starting anything. Arguments that fail
// to decode give nothing here, as Execute reports the error when the call is made.
std::optional<event::Profile> TaskTool::ResolveProfile(std::string_view args) const {
  auto a = decodeTaskArgs(args);
  if (!a) return std::nullopt;
  std::string profile_model, profile_effort, configured_model, configured_effort;
  const std::string name = base::Trimmed(a->Profile);
  if (!name.empty()) {
    // An unknown profile is passed over here and the remaining sources still count, whereas
    // buildTaskSpec fails the call for it.
    if (auto def = ResolveProfileDefinition(profile_lookup_, name)) {
      profile_model = def->Model;
      profile_effort = def->Effort;
    }
    if (profile_config_model_) configured_model = profile_config_model_(name);
    if (profile_config_effort_) configured_effort = profile_config_effort_(name);
  }
  // The sources must keep the same order as in buildTaskSpec, or the profile shown for a call
  // would differ from the one it runs with.
  ModelEffort me =
      ResolveModelEffort(configured_model, configured_effort, a->Model, a->Effort, profile_model,
                         profile_effort, subagent_model_, subagent_effort_);
  if (me.Model.empty() && me.Effort.empty()) return std::nullopt;
  return event::Profile{me.Model, me.Effort};
}

base::Result<std::string> TaskTool::Execute(const base::Context& ctx, std::string_view raw) {
  auto a = decodeTaskArgs(raw);
  if (!a) return base::Fail(a.error());
  // Only the test trims; the prompt itself goes on with its whitespace intact.
  if (base::TrimSpace(a->Prompt).empty()) return base::Fail(base::NewError("prompt is required"));
  TaskArgs targs;
  targs.WritePaths = a->WritePaths;
  targs.Tools = a->Tools;
  targs.MaxSteps = clampSteps(a->MaxSteps);
  targs.Model = a->Model;
  targs.Effort = a->Effort;
  targs.ContinueFrom = a->ContinueFrom;
  targs.ForkFrom = a->ForkFrom;
  targs.RunInBackground = a->RunInBackground;
  // Profile lookup and write claims are settled in the spec first, so a bad profile or path fails
  // before a transcript or slot is taken.
  auto spec = buildTaskSpec(ctx, a->Prompt, a->Description, a->Profile, targs);
  if (!spec) return base::Fail(spec.error());
  return RunProfileSpec(ctx, std::move(*spec));
}

// ---- Building blocks ----------------------------------------------------------------------------

base::Result<ProfileExecSpec> TaskTool::buildTaskSpec(const base::Context& ctx,
                                                      std::string_view prompt,
                                                      std::string_view description,
                                                      std::string_view profile,
                                                      const TaskArgs& args) const {
  // Starts as a plain task with the tool's own prompt. A named profile then overwrites the kind,
  // name and prompt, and what follows works on the finished spec without asking which of the two
  // it was.
  ProfileExecSpec spec;
  spec.Kind = "task";
  spec.Name = "task";
  spec.Prompt = std::string(prompt);
  spec.Description = std::string(description);
  spec.CallTools = args.Tools;
  spec.MaxSteps = args.MaxSteps;
  spec.ContinueFrom = base::Trimmed(args.ContinueFrom);
  spec.ForkFrom = base::Trimmed(args.ForkFrom);
  spec.RunInBackground = args.RunInBackground;
  // Anything started below the top level is marked as nested, and the mark travels to the
  // scheduler with the slot request.
  spec.Nested = currentDepth(ctx) > 0;
  spec.SystemPrompt = sys_prompt_;
  spec.ReadOnly = args.ReadOnly;

  std::string configured_model, configured_effort, profile_model, profile_effort;
  const std::string name = base::Trimmed(profile);
  if (!name.empty()) {
    auto def = ResolveProfileDefinition(profile_lookup_, name);
    // An unknown profile stops the call. Going on with the default prompt would run the task under
    // other instructions and tool limits than the ones asked for.
    if (!def) return base::Fail(def.error());
    spec.Profile = def->Name;
    spec.Name = def->Name;
    spec.Kind = "skill";
    spec.SystemPrompt = def->Body;
    // With this set, RunProfileSpec treats an empty prompt as an error and does not fill in the
    // default one.
    spec.UseProfilePrompt = true;
    // Either side can make the run read-only, and neither can undo the other: a call cannot turn a
    // read-only profile into a writer.
    spec.ReadOnly = def->ReadOnly || args.ReadOnly;
    // Kept apart from CallTools so that RunProfileSpec can intersect the two lists, which keeps a
    // call from widening what the profile allows.
    spec.ProfileTools = def->AllowedTools;
    profile_model = def->Model;
    profile_effort = def->Effort;
    if (profile_config_model_) configured_model = profile_config_model_(name);
    if (profile_config_effort_) configured_effort = profile_config_effort_(name);
  }
  ModelEffort me =
      ResolveModelEffort(configured_model, configured_effort, args.Model, args.Effort,
                         profile_model, profile_effort, subagent_model_, subagent_effort_);
  spec.Model = me.Model;
  spec.Effort = me.Effort;

  // Settles what a writer may touch. Listed paths are normalised against the workspace root;
  // without them the claim is the whole workspace. A foreground writer with no scheduler, no root
  // and no paths is the one case that goes on without a claim.
  if (!spec.ReadOnly) {
    // resolveWriterClaims
    bool required = false;
    WritePathSet claim;
    if (!args.WritePaths.empty()) {
      required = true;
      auto c = NormalizeWritePaths(workspace_root_, args.WritePaths);
      if (!c) return base::Fail(c.error());
      claim = std::move(*c);
    } else if (scheduler_ || !workspace_root_.empty() || args.RunInBackground) {
      required = true;
      auto c = WholeWorkspaceWriteClaim(workspace_root_);
      if (!c) return base::Fail(c.error());
      claim = std::move(*c);
    }
    // A claim that was required but names nothing would look like no claim at all to the later
    // steps, so the call ends here.
    if (required && claim.Paths.empty() && !claim.WholeWorkspace) {
      return base::Fail(base::NewError("writer claim resolved empty"));
    }
    spec.WritePaths = std::move(claim);
  } else if (!args.WritePaths.empty()) {
    // Refused rather than ignored, so the caller learns that the paths have no effect on a reader.
    return base::Fail(base::NewError("write_paths is not valid for read-only tasks"));
  }
  return spec;
}

// Packs its arguments into a request for the scheduler. The caller owns the returned function and
// has to call it once the work is over; ReadOnlyTaskTool puts it in a releaseOnExit.
base::Result<ReleaseFunc> TaskTool::acquireSlot(const base::Context& ctx, bool writer,
                                                const WritePathSet& claim, bool nested,
                                                std::string_view label) const {
  AcquireRequest req;
  req.Writer = writer;
  req.WritePaths = claim;
  req.Nested = nested;
  req.Label = std::string(label);
  return Acquire(scheduler_, ctx, req);
}

// The short form of the choice for read_only_task, which has no profiles: the call's argument if
// it is not blank, otherwise the configured subagent default. Model and effort are chosen
// separately, so one can come from each source.
ModelEffort TaskTool::effectiveProfile(std::string_view model, std::string_view effort) const {
  ModelEffort me;
  me.Model = base::Trimmed(model);
  if (me.Model.empty()) me.Model = base::Trimmed(subagent_model_);
  me.Effort = base::Trimmed(effort);
  if (me.Effort.empty()) me.Effort = base::Trimmed(subagent_effort_);
  return me;
}

// Zero means WithMaxSubagentDepth was not called and gives 2 levels, a negative value gives 1, and
// anything else stands as it is.
int TaskTool::effectiveMaxSubagentDepth() const {
  if (max_subagent_depth_ == 0) return 2;
  if (max_subagent_depth_ < 0) return 1;
  return max_subagent_depth_;
}

// The child sits one level below its caller. With a limit of 2, a call from depth 0 gets 1, one
// from depth 1 gets 2, and one from depth 2 would need 3 and fails.
base::Result<int> TaskTool::nextSubagentDepth(const base::Context& ctx) const {
  const int child = currentDepth(ctx) + 1;
  const int limit = effectiveMaxSubagentDepth();
  if (child > limit) {
    return base::Fail(base::NewError(
        fmt::format("subagent delegation depth limit reached (max_subagent_depth={})", limit)));
  }
  return child;
}

// An explicit request wins, even above the parent's own cap. Otherwise the child gets half the
// parent's cap but at least 5: a cap of 25 gives 12 and a cap of 6 gives 5. A parent cap of 0 or
// less is passed on as 0.
int TaskTool::childStepCap(int requested) const {
  if (requested >= 1) return requested;
  if (max_steps_ <= 0) return 0;
  return std::max(max_steps_ / 2, 5);
}

std::shared_ptr<tool::Registry> TaskTool::buildSubReg(const std::vector<std::string>& names,
                                                      int depth) const {
  return SubagentToolRegistryForDepthWithRuntime(ParentRegistry().get(), names, depth,
                                                 effectiveMaxSubagentDepth(), capability_runtime_);
}

// The resolver is asked only when a model or an effort was chosen. In all other cases the child
// shares the tool's provider, pricing and context window, and this step cannot fail.
base::Result<SubagentConnection> TaskTool::resolveSubSessionRuntime(std::string_view model,
                                                                    std::string_view effort) const {
  if (resolve_provider_ && (!model.empty() || !effort.empty())) {
    return resolve_provider_(model, effort);
  }
  return SubagentConnection{prov_, pricing_, context_window_};
}

// Gathers the settings that foreground, background and read-only children have in common, so a new
// setting belongs here to reach them all. The languages come from the context of the run, the rest
// from the tool or the arguments.
Options TaskTool::subagentOptions(const base::Context& ctx, int steps,
                                  std::shared_ptr<const provider::Pricing> pricing,
                                  int64_t context_window, int depth,
                                  std::string_view recovery_task_id) const {
  Options o;
  o.MaxSteps = steps;
  o.Temperature = temperature_;
  o.Pricing = std::move(pricing);
  o.UsageSource = "subagent";
  o.Gate = gate_;
  o.ContextWindow = context_window;
  o.SoftCompactRatio = soft_compact_ratio_;
  o.ToolResultSnipRatio = tool_result_snip_ratio_;
  o.CompactRatio = compact_ratio_;
  o.CompactForceRatio = compact_force_ratio_;
  o.RecentKeep = recent_keep_;
  o.ArchiveDir = archive_dir_;
  o.KeepPolicy = keep_policy_;
  o.WorkspaceLease = workspace_lease_;
  o.DeliveryProfile = delivery_profile_;
  o.ReasoningLanguage = ReasoningLanguageFromContext(ctx);
  o.ResponseLanguage = ResponseLanguageFromContext(ctx);
  o.RecoveryGate = recovery_gate_;
  o.RecoveryAgentID = "subagent";
  o.RecoveryTaskID = std::string(recovery_task_id);
  o.SubagentDepth = depth;
  o.MaxSubagentDepth = effectiveMaxSubagentDepth();
  return o;
}

std::string TaskTool::withWorkspaceContext(std::string_view prompt) const {
  const std::string root = base::Trimmed(workspace_root_);
  // Without a root there is nothing to tell the child, and the prompt goes through unchanged.
  if (root.empty()) return std::string(prompt);
  return fmt::format(
      "<workspace-context event=\"SubagentWorkspace\">\nCurrent workspace: {}\nFile tools "
      "interpret relative paths against this workspace. For project inspection, prefer \".\" or "
      "relative paths unless the user explicitly named another absolute "
      "path.\n</workspace-context>\n\n{}",
      base::Quote(root), prompt);
}

base::Result<std::string> TaskTool::runSubSession(const base::Context& ctx, std::string_view prompt,
                                                  std::shared_ptr<tool::Registry> reg,
                                                  std::shared_ptr<event::Sink> sink, int steps,
                                                  const SubagentConnection& conn,
                                                  std::shared_ptr<session::Session> sess, int depth,
                                                  std::string_view recovery_task_id,
                                                  bool read_only) const {
  // Both tools end up here, for foreground and background runs alike. By this point the registry,
  // session and connection have been chosen, and what is left is the options and the choice of
  // runner.
  Options o =
      subagentOptions(ctx, steps, conn.Pricing, conn.ContextWindow, depth, recovery_task_id);
  // Takes the bare prompt, while the child's input gets the workspace block in front. Swapping the
  // two would mix the workspace text into the task text.
  o.ClassifierTaskText = std::string(prompt);
  const std::string input = withWorkspaceContext(prompt);
  // The read-only flag picks a different runner on top of the filtered registry, so both have to
  // agree: callers that build a read-only registry also pass true here.
  if (read_only) {
    return RunReadOnlySubAgentWithSession(ctx, conn.Provider, std::move(reg), std::move(sess),
                                          input, std::move(o), std::move(sink));
  }
  return RunSubAgentWithSession(ctx, conn.Provider, std::move(reg), std::move(sess), input,
                                std::move(o), std::move(sink));
}

// Gives the model and effort recorded with a transcript. The choice made for the run may be blank,
// meaning the parent's connection, so the base values fill in for it unless a resolver supplies
// the identity.
ModelEffort TaskTool::effectiveIdentity(std::string_view model, std::string_view effort) const {
  if (identity_profile_) {
    ModelEffort me = identity_profile_(model, effort);
    return {base::Trimmed(me.Model), base::Trimmed(me.Effort)};
  }
  ModelEffort me{base::Trimmed(model), base::Trimmed(effort)};
  if (me.Model.empty()) me.Model = base::Trimmed(base_model_);
  if (me.Effort.empty()) me.Effort = base::Trimmed(base_effort_);
  return me;
}

base::Result<std::shared_ptr<SubagentRun>> TaskTool::prepareTranscriptRunWithPrompt(
    std::shared_ptr<tool::Registry> reg, std::string_view model, std::string_view effort,
    std::string_view parent_session, std::string_view parent_call_id,
    std::string_view continue_from, std::string_view fork_from, std::string_view system_prompt,
    std::string_view kind, std::string_view name) const {
  const std::string cont = base::Trimmed(continue_from);
  const std::string fork = base::Trimmed(fork_from);
  const std::string parent = base::Trimmed(parent_session);
  // Checked after trimming, so a blank value next to a real one is no conflict.
  if (!cont.empty() && !fork.empty()) {
    return base::Fail(base::NewError(
        "continue_from and fork_from are mutually exclusive; pass only continue_from"));
  }
  if (!transcripts_) return base::Fail(base::NewError("subagent transcript store is required"));
  std::string prompt(system_prompt);
  if (prompt.empty()) prompt = sys_prompt_;
  // A parent session makes the run a stored one: continued, forked or fresh, in that order of
  // checks. The spec carries the prompt, registry, model and effort, so a continued transcript is
  // prepared with the same facts as a new one.
  if (!parent.empty()) {
    ModelEffort id = effectiveIdentity(model, effort);
    SubagentSpec s;
    s.Kind = kind.empty() ? "task" : std::string(kind);
    s.Name = name.empty() ? "task" : std::string(name);
    s.WorkspaceRoot = workspace_root_;
    s.ParentSession = parent;
    s.ParentToolCallID = std::string(parent_call_id);
    s.SystemPrompt = prompt;
    s.Registry = std::move(reg);
    s.Model = id.Model;
    s.Effort = id.Effort;
    if (!cont.empty()) return PrepareContinue(transcripts_, cont, s);
    if (!fork.empty()) return PrepareLegacyForkFrom(transcripts_, fork, s);
    return PrepareFresh(transcripts_, s);
  }
  // Without a parent session the child gets a throwaway session. Asking to continue or fork is an
  // error then, since a silent fresh start would lose the history the caller counts on.
  if (cont.empty() && fork.empty()) return EphemeralSubagentRun(prompt);
  return base::Fail(base::NewError(
      "subagent continuation requires a persisted session; none is active in this run"));
}

// ---- RunProfileSpec -----------------------------------------------------------------------------

base::Result<std::string> TaskTool::RunProfileSpec(const base::Context& ctx, ProfileExecSpec spec) {
  // Checked here as well as in Execute, because a spec can also be handed in directly.
  if (base::TrimSpace(spec.Prompt).empty()) {
    return base::Fail(base::NewError("prompt is required"));
  }
  if (base::TrimSpace(spec.SystemPrompt).empty()) {
    if (spec.UseProfilePrompt) return base::Fail(base::NewError("profile system prompt is empty"));
    spec.SystemPrompt = sys_prompt_;
  }
  const int steps = childStepCap(spec.MaxSteps);
  // Step cap, depth and tool lists are settled before anything is held, so the returns up to the
  // transcript step need no clean-up.
  auto depth = nextSubagentDepth(ctx);
  if (!depth) return base::Fail(depth.error());

  // Combines the profile's list with the call's list, and both kinds of registry below are built
  // from the result.
  auto names = IntersectToolLists(ParentRegistry().get(), spec.ProfileTools, spec.CallTools);
  if (!names) return base::Fail(names.error());

  std::shared_ptr<tool::Registry> reg;
  if (spec.ReadOnly) {
    reg = ReadOnlySubagentToolRegistryForDepthWithRuntime(
        ParentRegistry().get(), *names, *depth, effectiveMaxSubagentDepth(), capability_runtime_);
    // An empty registry is refused up front, since a research child without tools could only
    // answer from its prompt.
    if (!reg || reg->Len() == 0) {
      return base::Fail(base::NewError("no read-only tools available for this sub-agent"));
    }
  } else {
    reg = buildSubReg(*names, *depth);
    // Only a claim of certain paths needs binding; a claim on the whole workspace leaves the
    // registry as it was built. Tools that cannot be held to the paths are dropped, and the call
    // fails when that leaves none, naming the dropped ones.
    if (!spec.WritePaths.Paths.empty() && !spec.WritePaths.WholeWorkspace) {
      const bool enforced = bash_sandbox_enforced_ ? bash_sandbox_enforced_() : false;
      BoundWriteRegistry bound = BindWritePaths(reg, spec.WritePaths, workspace_root_, enforced);
      if (!bound.Dropped.empty() && (!bound.Registry || bound.Registry->Len() == 0)) {
        return base::Fail(base::NewError(
            fmt::format("no path-bound write tools available after dropping unbound writers: {}",
                        fmt::join(bound.Dropped, ", "))));
      }
      reg = std::move(bound.Registry);
    }
  }

  std::string parent_id;
  std::shared_ptr<event::Sink> parent_sink;
  if (auto cc = CallContext(ctx)) {
    parent_id = cc->ParentID;
    parent_sink = cc->Sink;
  }
  const std::string parent_session = ParentSession(ctx);

  // The registry is passed as a copy of the pointer because the runner below needs it too. Once
  // this succeeds the run is held, and each early return from here on has to release it.
  auto prepared = prepareTranscriptRunWithPrompt(reg, spec.Model, spec.Effort, parent_session,
                                                 parent_id, spec.ContinueFrom, spec.ForkFrom,
                                                 spec.SystemPrompt, spec.Kind, spec.Name);
  if (!prepared) return base::Fail(prepared.error());
  std::shared_ptr<SubagentRun> run = std::move(*prepared);

  auto conn = resolveSubSessionRuntime(spec.Model, spec.Effort);
  if (!conn) {
    // No guard object holds the run yet in this method, so it is released by hand before the error
    // goes back.
    run->Release();
    return base::Fail(base::Errorf("sub-agent profile: {}", conn.error()));
  }

  AcquireRequest req;
  req.Writer = !spec.ReadOnly;
  req.WritePaths = spec.WritePaths;
  req.Nested = spec.Nested;
  req.Label = labelOf({spec.Description, spec.Name, "task"});
  // Covers a spec that did not come through buildTaskSpec. A background writer without a claim
  // could overlap others unseen, so it takes the whole workspace.
  if (!spec.ReadOnly && spec.RunInBackground && spec.WritePaths.Empty()) {
    auto claim = WholeWorkspaceWriteClaim(workspace_root_);
    if (!claim) {
      run->Release();
      return base::Fail(claim.error());
    }
    // Copied into the spec first and only then moved into the request; the other way round the
    // spec would get an emptied claim.
    spec.WritePaths = *claim;
    req.WritePaths = std::move(*claim);
  }

  // The runner holds the tool and what it needs by shared ownership: a background job outlives
  // this call.
  ChildRunner child = [self = shared_from_this(), prompt = spec.Prompt, reg, steps, conn = *conn,
                       run, depth = *depth, read_only = spec.ReadOnly](
                          const base::Context& rctx, std::shared_ptr<event::Sink> sink) {
    // Worked out when the child runs, from the context it runs with. A stored run uses its
    // reference, an unsaved one falls back on the id of the call.
    const std::string rid = subagentRecoveryTaskID(rctx, run->Ref);
    return self->runSubSession(rctx, prompt, reg, std::move(sink), steps, conn, run->Session, depth,
                               rid, read_only);
  };

  // Both ways take over the release of the run from here, on failure as well as on success.
  if (spec.RunInBackground) {
    return runBackground(ctx, spec, run, req, std::move(child), parent_id, parent_sink,
                         parent_session);
  }
  return runForeground(ctx, run, req, child);
}

base::Result<std::string> TaskTool::runForeground(const base::Context& ctx,
                                                  const std::shared_ptr<SubagentRun>& run,
                                                  const AcquireRequest& req,
                                                  const ChildRunner& child) {
  // May wait for a free slot while the caller waits with it. On failure the run is released by
  // hand, because the guards below do not exist yet.
  auto slot = Acquire(scheduler_, ctx, req);
  if (!slot) {
    run->Release();
    return base::Fail(slot.error());
  }
  // Declared in this order so that the run goes back before the slot.
  releaseOnExit slot_release(std::move(*slot));
  releaseOnExit run_release([run] { run->Release(); });

  auto answer = child(ctx, subSink(ctx));
  if (!answer) {
    // The failed state is saved as well, so the transcript does not stay as if it were still
    // going. An error from that save is added to the child's own error and does not replace it.
    return base::Fail(joinErrors(answer.error(), SaveFailed(transcripts_, run.get())));
  }
  // Only a stored run with a reference is saved and has the reference in its result. Other runs
  // return the answer through DuvedSubagentHostDecisionText.
  if (!run->Ref.empty() && transcripts_) {
    if (base::Error err = SaveCompleted(transcripts_, run.get())) {
      // A finished answer whose transcript cannot be saved counts as a failure, since the caller
      // would otherwise get a reference to a transcript that is not complete.
      return base::Fail(joinErrors(err, SaveFailed(transcripts_, run.get())));
    }
    return FormatSubagentRunResult(*answer, run.get(), false);
  }
  return tool::DuvedSubagentHostDecisionText(*answer);
}

base::Result<std::string> TaskTool::runBackground(
    const base::Context& ctx, const ProfileExecSpec& spec, const std::shared_ptr<SubagentRun>& run,
    const AcquireRequest& req, ChildRunner child, std::string_view parent_id,
    std::shared_ptr<event::Sink> parent_sink, std::string_view parent_session) {
  // Guards the returns before the job starts, such as a missing job manager or a full session. It
  // is emptied further down once the job has taken over the run.
  releaseOnExit run_release([run] { run->Release(); });
  std::shared_ptr<jobs::Manager> manager = jobs::FromContext(ctx);
  if (!manager) {
    return base::Fail(base::NewError("background execution is not available in this context"));
  }
  const std::string session_id = jobs::SessionFromContext(ctx);
  // The reservation's release acts once; it is shared with the job start below.
  auto reservation = std::make_shared<releaseOnExit>();
  // Without a scheduler, a reservation is taken before the job starts, so two calls at the same
  // moment cannot both count themselves in as the third job. With a scheduler the slots set the
  // limit and the holder stays empty.
  if (!scheduler_) {
    auto [release, count, ok] =
        manager->ReserveStartForSession(session_id, "task", kBackgroundTaskLimit);
    if (!ok) {
      // A refusal may still come with a release function, and it is called before the error
      // returns.
      if (release) release();
      return base::Fail(base::NewError(fmt::format(
          "{} background tasks are already running for this session (limit {}); collect their "
          "results with wait \u2014 or run this sub-task in the foreground \u2014 before "
          "starting more",
          count, kBackgroundTaskLimit)));
    }
    reservation = std::make_shared<releaseOnExit>(std::move(release));
  }
  // Events of the job go to the sink of the call that started it, under that call's id. Without a
  // call context they are dropped.
  std::shared_ptr<event::Sink> job_sink =
      parent_sink ? subSinkFor(std::string(parent_id), parent_sink) : event::Discard();
  const std::string label = labelOf({spec.Description, spec.Name, "task"});

  if (transcripts_ && !run->Ref.empty()) {
    // Marked before the job starts. Marking it afterwards could overwrite the completed or failed
    // state of a job that was quick to end.
    if (base::Error err = MarkRunning(transcripts_, run.get())) return base::Fail(err);
  }

  auto ledger = evidence::NewLedger();
  auto store = transcripts_;
  auto scheduler = scheduler_;
  // Captures copies and shared pointers only, with no reference to this call's variables, because
  // the body can run long after runBackground has returned.
  jobs::JobFunc body = [run, store, scheduler, req, child = std::move(child), job_sink, ledger,
                        parent = std::string(parent_session)](
                           const base::Context& job_ctx,
                           jobs::Writer&) -> base::Result<std::string> {
    // The job runs under the manager's context and not the caller's, so the parent session and the
    // ledger are attached again here. The child and the slot request both use this context.
    base::Context jctx = WithParentSession(job_ctx, parent);
    jctx = evidence::WithLedger(jctx, ledger);
    // On every way out, after the slot went back: the ledger reaches the job, then the run goes
    // back.
    struct finish {
      // A reference is enough, as jctx is declared before the object and so is destroyed after it.
      const base::Context& ctx;
      std::shared_ptr<evidence::Ledger> ledger;
      std::shared_ptr<SubagentRun> run;
      ~finish() {
        jobs::PublishEvidence(ctx, ledger->Summary().Receipts);
        run->Release();
      }
    } finisher{jctx, ledger, run};
    releaseOnExit slot_release;  // destroyed before finisher
    // A failed run's text names its reference so that the model can still find the transcript;
    // the job keeps an error's text as its result, so the text leads the error.
    auto failed = [&](base::Error err) -> base::Result<std::string> {
      // Gives the slot back before the text and the saving, so that a waiting writer need not wait
      // for the disk. It does nothing when the slot was never obtained.
      slot_release.Release();
      const std::string text = FormatSubagentRunResult("", run.get(), true);
      return base::Fail(
          joinErrors(base::NewError(text), joinErrors(err, SaveFailed(store, run.get()))));
    };
    // Exceptions are turned into a failed result here, so they take the same path as other errors:
    // the slot goes back, the failure is saved and the reference reaches the model.
    try {
      // The wait for a slot happens inside the job, so the parent gets its job id at once even
      // when other writers hold the workspace.
      auto slot = Acquire(scheduler, jctx, req);
      if (!slot) return failed(slot.error());
      slot_release.Reset(std::move(*slot));
      auto answer = child(jctx, job_sink);
      if (!answer) return failed(answer.error());
      // The state is saved while the slot is still held, and a failed save turns the whole job
      // into a failed one.
      if (base::Error err = SaveCompleted(store, run.get())) return failed(err);
      slot_release.Release();
      return FormatSubagentRunResult(*answer, run.get(), false);
    } catch (const std::exception& e) {
      return failed(base::NewError(
          fmt::format("internal error: panic: {}\n(stack trace unavailable)", e.what())));
    } catch (...) {
      return failed(
          base::NewError("internal error: panic: unknown exception\n(stack trace unavailable)"));
    }
  };
  std::shared_ptr<jobs::Job> job =
      manager->StartForSession(session_id, "task", label, std::move(body));
  // Held until the start call has returned. With a scheduler the holder is empty and this does
  // nothing.
  reservation->Release();
  // A job the manager refused to start (an "invalid-" job) never runs its body: the run is
  // released here then. Otherwise the job owns the run now.
  if (!job->ID.starts_with("invalid-")) run_release.Reset();

  // Told to the model so that a job with no output yet is not taken for a stuck one.
  const std::string note =
      scheduler_ ? " It may wait in the session queue until a concurrency/write slot is free." : "";
  // The reference is handed out at the start and not just with the answer, so the transcript can
  // be found while the job is still under way.
  if (!run->Ref.empty()) {
    return fmt::format(
        "Started background task {} ({}).{}\n{}\nIt runs across turns; collect its final answer "
        "with wait (or wait will return it once done), and you'll be notified when it finishes.",
        base::Quote(job->ID), label, note, FormatSubagentReference(run.get()));
  }
  return fmt::format(
      "Started background task {} ({}).{} It runs across turns; collect its final answer with "
      "wait (or wait will return it once done), and you'll be notified when it finishes.",
      base::Quote(job->ID), label, note);
}

// ---- read_only_task -----------------------------------------------------------------------------

std::string ReadOnlyTaskTool::Description() const { return std::string(kReadOnlyTaskDescription); }
std::string ReadOnlyTaskTool::Schema() const { return std::string(kReadOnlyTaskSchema); }

std::optional<event::Profile> ReadOnlyTaskTool::ResolveProfile(std::string_view args) const {
  if (!task_) return std::nullopt;
  // Answers with TaskTool's full order of sources, which includes a profile if the arguments name
  // one.
  return task_->ResolveProfile(args);
}

base::Result<std::string> ReadOnlyTaskTool::Execute(const base::Context& ctx,
                                                    std::string_view raw) {
  if (!task_) return base::Fail(base::NewError("read_only_task is not configured"));
  auto a = decodeTaskArgs(raw);
  if (!a) return base::Fail(a.error());
  if (base::TrimSpace(a->Prompt).empty()) return base::Fail(base::NewError("prompt is required"));

  // Takes a reader's slot with an empty claim, before the depth and tool checks. The guard below
  // gives it back on each return that follows.
  auto slot = task_->acquireSlot(ctx, false, {}, currentDepth(ctx) > 0,
                                 labelOf({a->Description, "read_only_task"}));
  if (!slot) return base::Fail(slot.error());
  releaseOnExit slot_release(std::move(*slot));

  const int steps = task_->childStepCap(clampSteps(a->MaxSteps));
  // Shares the depth limit with the task tool, so a chain that mixes both tools is counted as one.
  auto depth = task_->nextSubagentDepth(ctx);
  if (!depth) return base::Fail(depth.error());

  // The call's tool list goes in directly, since there is no profile list to intersect it with.
  // Names that leave no read-only tool end in the error below.
  auto reg = ReadOnlySubagentToolRegistryForDepthWithRuntime(
      task_->ParentRegistry().get(), a->Tools, *depth, task_->effectiveMaxSubagentDepth(),
      task_->capability_runtime_);
  if (!reg || reg->Len() == 0) {
    return base::Fail(base::NewError("read_only_task has no read-only tools available"));
  }
  ModelEffort me = task_->effectiveProfile(a->Model, a->Effort);
  auto conn = task_->resolveSubSessionRuntime(me.Model, me.Effort);
  if (!conn) return base::Fail(base::Errorf("read-only sub-agent profile: {}", conn.error()));

  // The session is not saved, so a failed run needs no state written and the answer carries no
  // reference to continue from.
  auto run = EphemeralSubagentRun(ReadOnlySubagentSystemPrompt);
  // Runs in the foreground under the caller's context. The empty reference makes the recovery id
  // fall back on the call's ParentID, and the last argument selects the read-only runner.
  auto answer = task_->runSubSession(ctx, a->Prompt, reg, subSink(ctx), steps, *conn, run->Session,
                                     *depth, subagentRecoveryTaskID(ctx, ""), true);
  if (!answer) return base::Fail(answer.error());
  return tool::DuvedSubagentHostDecisionText(*answer);
}

}  // namespace kestovan::agent
