/*
 * Translates between the program's hook data and the text a hook command reads and prints. On the
 * way out, marshalPayload builds either the native object, which drops empty values, or the Claude
 * form, for which claudeFacingToolInput reshapes the tool arguments and claudeToolResponse the
 * result. On the way back, ParseOutput decodes printed JSON through decodeAnswer, and
 * claudeJSONDeny and claudeJSONAllow narrow that reading to a yes or no. decideOutcome judges a
 * run by its start error, time-out and exit code, without looking at what was printed. The
 * functions share no state beyond two constant lookup tables.
 */
#include "hook/payload.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "paths/paths.h"

namespace kestovan::hook {

namespace {

using base::Json;

using Renames = std::vector<std::pair<std::string_view, std::string_view>>;

const Renames* argumentRenames(std::string_view tool) {
  // The map is allocated once and never freed, so the returned pointer stays valid even during
  // static destruction. std::less<> lets find take a string_view without building a string.
  static const auto* table = new std::map<std::string, Renames, std::less<>>{
      {"read_file", {{"path", "file_path"}}},
      {"write_file", {{"path", "file_path"}}},
      {"edit_file", {{"path", "file_path"}}},
      {"multi_edit", {{"path", "file_path"}}},
      {"notebook_edit", {{"path", "notebook_path"}}},
      {"run_skill", {{"name", "skill"}, {"arguments", "args"}}},
      {"read_only_skill", {{"name", "skill"}, {"arguments", "args"}}},
      {"bash_output", {{"job_id", "task_id"}}},
      {"kill_shell", {{"job_id", "task_id"}}},
      {"explore", {{"task", "prompt"}}},
      {"research", {{"task", "prompt"}}},
      {"review", {{"task", "prompt"}}},
      {"security_review", {{"task", "prompt"}}},
  };
  auto it = table->find(tool);
  return it == table->end() ? nullptr : &it->second;
}

// Default descriptions of the subagent tools.
std::string_view subagentDescription(std::string_view tool) {
  // An empty view is the answer for a tool without a description, and claudeFacingToolInput uses
  // that to tell subagent tools from the rest.
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"task", "Run delegated subagent task"},
      {"read_only_task", "Run read-only research task"},
      {"parallel_tasks", "Run parallel subagent tasks"},
      {"explore", "Explore the codebase"},
      {"research", "Research external references"},
      {"review", "Review the current changes"},
      {"security_review", "Review security risks"},
  };
  auto it = table->find(tool);
  return it == table->end() ? std::string_view() : std::string_view(it->second);
}

// A missing value and a value of another type both count as blank, so callers that must keep a
// non-string value have to test for it themselves.
bool isBlankText(const Json* v) {
  return v == nullptr || !v->is_string() ||
         base::TrimSpace(v->get_ref<const std::string&>()).empty();
}

bool isNonBlankText(const Json* v) { return v != nullptr && !isBlankText(v); }

// Looks up without inserting, unlike operator[]. The pointer leads into obj, so it must not be
// used after a member has been added or erased.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Stores v under key; true when that changed the object.
bool setMember(Json& obj, std::string_view key, Json v) {
  const Json* old = member(obj, key);
  // Comparing the written text keeps number literals apart: an existing 0 equals a new 0, while
  // 0.0 is replaced. The false result matters, because an object with no change at all is sent on
  // with its original bytes.
  if (old != nullptr && base::WriteJson(*old) == base::WriteJson(v)) return false;
  obj[std::string(key)] = std::move(v);
  return true;
}

// A whole number of at least 1 (from its literal text) whose milliseconds fit 64 bits.
std::optional<int64_t> positiveSeconds(const Json& v) {
  // Numbers parsed with ParseJsonKeepNumbers are held as raw literals; a value of another kind,
  // such as the string "30", is refused here.
  if (!base::IsRawJson(v)) return std::nullopt;
  const std::string text = base::RawJsonText(v);
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // The whole literal must be consumed and name a whole number: 30 and 3e1 both give 30, while 1.5
  // fails the trunc test and 0 fails the minimum.
  if (end != text.c_str() + text.size() || d < 1 || d != std::trunc(d)) return std::nullopt;
  if (d > static_cast<double>(std::numeric_limits<int64_t>::max() / 1000)) return std::nullopt;
  return static_cast<int64_t>(d);
}

bool fillAskDefaults(Json& args) {
  // contains comes first because operator[] on a missing key would insert a null member.
  Json* questions = args.contains("questions") ? &args["questions"] : nullptr;
  if (questions == nullptr || !questions->is_array()) return false;
  bool changed = false;
  for (Json& q : *questions) {
    if (!q.is_object()) continue;
    // Only a missing key is filled in; a multiSelect that is present keeps its value, whatever its
    // type. This happens before the options test, so a question without options still gets it.
    if (!q.contains("multiSelect")) {
      q["multiSelect"] = false;
      changed = true;
    }
    if (!q.contains("options") || !q["options"].is_array()) continue;
    for (Json& opt : q["options"]) {
      if (opt.is_object() && !opt.contains("description")) {
        opt["description"] = "";
        changed = true;
      }
    }
  }
  return changed;
}

bool fillTodoDefaults(Json& args) {
  if (!args.contains("todos") || !args["todos"].is_array()) return false;
  bool changed = false;
  for (Json& item : args["todos"]) {
    if (!item.is_object()) continue;
    const Json* active = member(item, "activeForm");
    const Json* content = member(item, "content");
    // A missing activeForm or a blank string is filled, but a null or a number is left alone.
    // isBlankText by itself would call those blank too, hence the is_string test.
    const bool active_blank = active == nullptr || (active->is_string() && isBlankText(active));
    if (active_blank && isNonBlankText(content)) {
      // The right side is evaluated first, so content is copied before the insertion can move the
      // members it points into. The copy is not trimmed: " c " stays " c ".
      item["activeForm"] = content->get<std::string>();
      changed = true;
    }
  }
  return changed;
}

// Builds one top-level prompt out of the prompts of the single tasks: " a ", " " and "b" become
// "a", an empty line and "b". An existing top-level prompt is replaced, but only when at least one
// task has text.
bool joinParallelPrompts(Json& args) {
  const Json* tasks = member(args, "tasks");
  if (tasks == nullptr || !tasks->is_array()) return false;
  std::string joined;
  for (const Json& t : *tasks) {
    if (!t.is_object()) continue;
    const Json* prompt = member(t, "prompt");
    if (!isNonBlankText(prompt)) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += base::TrimSpace(prompt->get_ref<const std::string&>());
  }
  if (joined.empty()) return false;
  return setMember(args, "prompt", joined);
}

std::string absoluteAgainst(std::string_view workspace, const std::string& path) {
  return paths::Join({workspace, path});
}

}  // namespace

std::string claudeFacingToolInput(std::string_view tool, std::string_view args,
                                  std::string_view workspace) {
  const Renames* renames = argumentRenames(tool);
  const std::string_view description = subagentDescription(tool);
  // A tool must pass this gate to reach the steps below, so a new special case for a tool without
  // renames or a description has to be named here as well.
  if (renames == nullptr && description.empty() && tool != "ask" && tool != "todo_write" &&
      tool != "wait") {
    return std::string(args);
  }
  if (base::TrimSpace(args).empty()) return std::string(args);
  // Number literals are kept as written, so 1.50 does not turn into 1.5. Text that does not parse
  // goes back unchanged, and marshalPayload is the one that reports it.
  auto parsed = base::ParseJsonKeepNumbers(args);
  if (!parsed || !parsed->is_object()) return std::string(args);
  Json obj = std::move(*parsed);
  bool changed = false;

  // Renaming has to come first, since later steps look for the new names: the default description
  // needs "prompt" and the path step needs "file_path" or "notebook_path". If both the old and the
  // new key are present, the old key's value wins.
  if (renames != nullptr) {
    for (const auto& [from, to] : *renames) {
      auto it = obj.find(from);
      if (it == obj.end()) continue;
      // The value is moved out before erase destroys the member it lives in.
      Json v = std::move(*it);
      obj.erase(it);
      obj[std::string(to)] = std::move(v);
      changed = true;
    }
  }
  if (tool == "notebook_edit" && !obj.contains("new_source")) {
    std::string source;
    // The first non-empty string wins, so an empty "content" with "source" set to "x" gives "x".
    // The test is for empty, not blank, so a source of spaces is kept. The keys read here stay in
    // the object, and if none has text new_source becomes "".
    for (std::string_view key : {"content", "source", "new_string"}) {
      const Json* v = member(obj, key);
      if (v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty()) {
        source = v->get<std::string>();
        break;
      }
    }
    obj["new_source"] = source;
    changed = true;
  }
  if (tool == "bash_output") {
    // Both values are forced, even over what the caller sent: this tool's call is presented as one
    // that does not wait.
    changed |= setMember(obj, "block", false);
    changed |= setMember(obj, "timeout", base::RawJson("0"));
  }
  if (tool == "wait") {
    changed |= setMember(obj, "block", true);
    // Looked up only after "block" is stored, because adding a member could invalidate an earlier
    // pointer.
    const Json* ids = member(obj, "job_ids");
    // A task_id is set only for a single job: ["j1"] gives "j1", while ["j1","j2"] adds nothing.
    // job_ids itself stays.
    if (ids != nullptr && ids->is_array() && ids->size() == 1 && (*ids)[0].is_string()) {
      changed |= setMember(obj, "task_id", (*ids)[0].get<std::string>());
    }
    const Json* secs = member(obj, "timeout_seconds");
    if (secs != nullptr) {
      // Seconds become milliseconds: 30 gives a timeout of 30000. A 0 or a fraction adds no
      // timeout, and timeout_seconds is kept either way.
      if (auto s = positiveSeconds(*secs)) {
        changed |= setMember(obj, "timeout", base::RawJson(std::to_string(*s * 1000)));
      }
    }
  }
  if (tool == "ask") changed |= fillAskDefaults(obj);
  if (tool == "todo_write") changed |= fillTodoDefaults(obj);
  // Must run before the description step, which requires a prompt that parallel_tasks may only
  // receive here.
  if (tool == "parallel_tasks") changed |= joinParallelPrompts(obj);
  // A default description is added only next to a prompt with text. A caller's own text is kept; a
  // blank or non-string description is replaced.
  if (!description.empty() && isNonBlankText(member(obj, "prompt")) &&
      isBlankText(member(obj, "description"))) {
    changed |= setMember(obj, "description", std::string(description));
  }
  if (!workspace.empty()) {
    for (std::string_view key : {"file_path", "notebook_path"}) {
      const Json* v = member(obj, key);
      if (v == nullptr || !v->is_string()) continue;
      const std::string& path = v->get_ref<const std::string&>();
      // Empty and absolute paths stay as they are; with workspace "/w", "src/a.go" becomes
      // "/w/src/a.go".
      if (path.empty() || paths::IsAbs(path)) continue;
      // path refers to the value being replaced. The joined string is complete before the
      // assignment overwrites it.
      obj[std::string(key)] = absoluteAgainst(workspace, path);
      changed = true;
    }
  }
  // Without a change the caller's bytes are returned, spacing and key order included, rather than
  // a rewritten copy.
  if (!changed) return std::string(args);
  base::JsonWriteOptions opts;
  // Sorting hides the order in which keys were erased and added above, and it reaches nested
  // objects too.
  opts.sort_keys = true;
  return base::WriteJson(obj, opts);
}

std::string claudeToolResponse(const Payload& p) {
  // Only the two events after a call give the three-part object; a Bash call in another event
  // falls through to the general rule. "stderr" carries the payload's Error text.
  if ((p.event == EventPostToolUse || p.event == EventPostToolUseFailure) &&
      claudeFacingToolName(p.ToolName) == "Bash") {
    Json obj = Json::object();
    obj["stdout"] = p.ToolResult;
    obj["stderr"] = p.Error;
    obj["interrupted"] = p.IsInterrupt;
    return base::WriteJson(obj);
  }
  const std::string_view trimmed = base::TrimSpace(p.ToolResult);
  // A result that is already JSON is embedded as that value, so the text 42 arrives as a number.
  // Anything else, empty text included, becomes a JSON string.
  if (!trimmed.empty() && base::ValidJson(trimmed)) return std::string(trimmed);
  return base::WriteJson(Json(p.ToolResult));
}

base::Result<std::string> marshalPayload(std::string_view format, const Payload& p) {
  base::JsonWriteOptions opts;
  opts.trailing_newline = true;
  Json obj = Json::object();
  if (format == PayloadFormatClaude) {
    std::string input;
    if (!p.ToolArgs.empty()) input = claudeFacingToolInput(p.ToolName, p.ToolArgs, p.Cwd);
    // Has to precede RawJson below, which embeds the text without quoting it. Arguments that do
    // not parse come through claudeFacingToolInput untouched and are stopped here.
    if (!input.empty() && !base::ValidJson(input)) {
      return base::Fail(base::NewError("hook payload: tool_input is not valid JSON"));
    }
    obj["hook_event_name"] = p.event;
    obj["session_id"] = p.SessionID;
    obj["cwd"] = p.Cwd;
    obj["tool_name"] = claudeFacingToolName(p.ToolName);
    // No arguments means null, not an empty object or string. Turn, Subject and Reasoning have no
    // key in this form.
    obj["tool_input"] = input.empty() ? Json(nullptr) : base::RawJson(input);
    obj["tool_response"] = base::RawJson(claudeToolResponse(p));
    obj["prompt"] = p.Prompt;
    obj["last_assistant_message"] = p.LastAssistant;
    obj["source"] = p.Source;
    obj["reason"] = p.Reason;
    obj["notification_type"] = p.NotificationType;
    obj["message"] = p.Message;
    obj["trigger"] = p.Trigger;
    obj["error"] = p.Error;
    obj["is_interrupt"] = p.IsInterrupt;
    // With sorted keys the order of the assignments above has no effect on the text.
    opts.sort_keys = true;
    return base::WriteJson(obj, opts);
  }
  if (!p.ToolArgs.empty() && !base::ValidJson(p.ToolArgs)) {
    return base::Fail(base::NewError("hook payload: toolArgs is not valid JSON"));
  }
  // From here on the order of statements is the order of keys in the output, so moving one changes
  // what hooks receive. Empty strings are dropped; event and cwd are assigned directly because
  // they must always appear.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) obj[key] = v;
  };
  obj["event"] = p.event;
  text("sessionId", p.SessionID);
  obj["cwd"] = p.Cwd;
  text("toolName", p.ToolName);
  if (!p.ToolArgs.empty()) obj["toolArgs"] = base::RawJson(p.ToolArgs);
  text("subject", p.Subject);
  text("toolResult", p.ToolResult);
  text("prompt", p.Prompt);
  text("lastAssistantText", p.LastAssistant);
  // Turn 0 is treated as not set, so a reader cannot tell the two apart.
  if (p.Turn != 0) obj["turn"] = p.Turn;
  text("message", p.Message);
  text("trigger", p.Trigger);
  text("reasoning", p.Reasoning);
  text("error", p.Error);
  text("source", p.Source);
  text("reason", p.Reason);
  text("notificationType", p.NotificationType);
  if (p.IsInterrupt) obj["isInterrupt"] = true;
  return base::WriteJson(obj, opts);
}

namespace {

// Flattens the nested answer. Decision and Reason are top-level keys; the other fields come from
// inside "hookSpecificOutput", Behavior one level deeper, in its "decision" object.
struct hookJSONOutput {
  std::string Decision;
  std::string Reason;
  std::string HookEventName;
  std::string AdditionalContext;
  std::string PermissionDecision;
  std::string PermissionDecisionReason;
  std::string Behavior;
};

// Stops at the first value of the wrong type, possibly with out half filled, so the caller must
// ignore out when an error comes back. Missing or null nested objects are fine and end the
// decoding early.
base::Error decodeAnswer(const Json& doc, hookJSONOutput& out) {
  using base::jsondecode::DecodeString;
  using base::jsondecode::Field;
  using base::jsondecode::TypeError;
  if (!doc.is_object()) return TypeError(doc, "", "hook.hookJSONOutput");
  if (auto err = DecodeString(Field(doc, "decision"), out.Decision, "hookJSONOutput.decision")) {
    return err;
  }
  if (auto err = DecodeString(Field(doc, "reason"), out.Reason, "hookJSONOutput.reason")) {
    return err;
  }
  const Json* specific = Field(doc, "hookSpecificOutput");
  if (specific == nullptr || specific->is_null()) return {};
  if (!specific->is_object()) {
    return TypeError(*specific, "hookJSONOutput.hookSpecificOutput", "hook.hookSpecificOutput");
  }
  const std::string path = "hookJSONOutput.hookSpecificOutput.";
  for (auto [name, dest] : {std::pair{"hookEventName", &out.HookEventName},
                            std::pair{"additionalContext", &out.AdditionalContext},
                            std::pair{"permissionDecision", &out.PermissionDecision},
                            std::pair{"permissionDecisionReason", &out.PermissionDecisionReason}}) {
    // The path is only for the error text, so that it names the exact member that failed.
    if (auto err = DecodeString(Field(*specific, name), *dest, path + name)) return err;
  }
  const Json* decision = Field(*specific, "decision");
  if (decision == nullptr || decision->is_null()) return {};
  if (!decision->is_object()) {
    return TypeError(*decision, path + "decision", "hook.permissionDecision");
  }
  return DecodeString(Field(*decision, "behavior"), out.Behavior, path + "decision.behavior");
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return base::jsondecode::KeyMatches(a, b);
}

}  // namespace

std::pair<HookOutput, std::vector<std::string>> ParseOutput(std::string_view event,
                                                            std::string_view stdout_text) {
  const std::string_view text = base::TrimSpace(stdout_text);
  if (text.empty()) return {};
  // Text that does not start with "{" is no error. At session start it is the context itself; for
  // other events it is ignored without a problem text.
  if (text.front() != '{') {
    HookOutput out;
    if (event == EventSessionStart) out.AdditionalContext = std::string(text);
    return {out, {}};
  }
  hookJSONOutput answer;
  base::Error err;
  if (auto doc = base::ParseJsonKeepNumbers(text)) {
    err = decodeAnswer(*doc, answer);
  } else {
    err = doc.error();
  }
  // An answer that cannot be decoded neither denies nor allows; it only yields a problem text.
  if (err) {
    return {{}, {fmt::format("hook {} returned invalid JSON stdout: {}", event, err.Message())}};
  }
  // The top-level "decision" counts only for a submitted prompt. {"decision":"block"} printed for
  // "PreToolUse" has no effect.
  const bool block_by_decision =
      event == EventUserPromptSubmit && equalFoldASCII(answer.Decision, "block");
  const bool deny = equalFoldASCII(answer.PermissionDecision, "deny") ||
                    equalFoldASCII(answer.Behavior, "deny") || block_by_decision;
  const bool allow = event == EventPermissionRequest && equalFoldASCII(answer.Behavior, "allow");
  // Nothing usable and no event name: quietly empty. An answer that has a name goes on, so that a
  // wrong one is still reported.
  if (answer.HookEventName.empty() && base::TrimSpace(answer.AdditionalContext).empty() && !deny &&
      !allow) {
    return {};
  }
  // The name may be absent, but if given it must match exactly. A denial meant for another event
  // is therefore dropped, with a problem text.
  if (!answer.HookEventName.empty() && answer.HookEventName != event) {
    return {{},
            {fmt::format("hook output event {} does not match current event {}",
                         base::Quote(answer.HookEventName), base::Quote(event))}};
  }
  HookOutput out;
  out.AdditionalContext = std::string(base::TrimSpace(answer.AdditionalContext));
  if (deny) {
    out.Deny = true;
    // The reason is taken from the level the denial came from; if both levels deny, the top-level
    // one is used.
    out.Reason = std::string(
        base::TrimSpace(block_by_decision ? answer.Reason : answer.PermissionDecisionReason));
  }
  out.Allow = allow;
  return {out, {}};
}

std::pair<bool, std::string> claudeJSONDeny(std::string_view event, std::string_view stdout_text) {
  if (event != EventPreToolUse && event != EventPermissionRequest &&
      event != EventUserPromptSubmit) {
    return {false, ""};
  }
  // Problem texts are dropped, so an unreadable answer counts as no denial.
  auto [out, problems] = ParseOutput(event, stdout_text);
  return {out.Deny, out.Reason};
}

bool claudeJSONAllow(std::string_view event, std::string_view stdout_text) {
  if (event != EventPermissionRequest) return false;
  return ParseOutput(event, stdout_text).first.Allow;
}

bool IsBlocking(std::string_view event) {
  return event == EventPreToolUse || event == EventUserPromptSubmit;
}

// The same event in native format cannot block: there exit code 2 only warns.
bool claudePermissionBlocking(const ResolvedHook& hook) {
  return hook.event == EventPermissionRequest && hook.PayloadFormat == PayloadFormatClaude;
}

bool canBlock(const ResolvedHook& hook) {
  return IsBlocking(hook.event) || claudePermissionBlocking(hook);
}

Decision decideOutcome(const ResolvedHook& hook, const SpawnResult& res) {
  // The order of the tests matters. A start error outranks a time-out when both are set, and the
  // time-out must be seen before the exit code, because such a run reports -1 and would otherwise
  // only warn.
  if (res.SpawnErr) return Decision(DecisionError);
  if (res.TimedOut) return Decision(canBlock(hook) ? DecisionBlock : DecisionWarn);
  if (res.ExitCode == 0) return Decision(DecisionPass);
  // Exit code 2 is the one code that blocks, and only where blocking applies; for "PostToolUse" it
  // warns, as code 1 does everywhere.
  if (res.ExitCode == 2 && canBlock(hook)) return Decision(DecisionBlock);
  return Decision(DecisionWarn);
}

}  // namespace kestovan::hook
