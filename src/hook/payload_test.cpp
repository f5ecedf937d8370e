/*
 * Pins the exact text sent to hooks and the reading of what they answer. The encoding tests
 * compare whole strings, so a change in key order, escaping, number literals or the final line
 * feed fails them. The argument, answer and decision rules are checked through tables whose rows
 * each give an input and the expected result. No hook command is run: payloads and spawn results
 * are filled in by hand.
 */
#include "hook/payload.h"

#include <gtest/gtest.h>

namespace kestovan::hook {
namespace {

// The relative path and the literal 1.50 are chosen to show the difference between the forms:
// native leaves the path alone, Claude renames and joins it, and both must keep the trailing zero.
Payload readFilePayload() {
  Payload p;
  p.event = std::string(EventPreToolUse);
  p.SessionID = "s1";
  p.Cwd = "/w";
  p.ToolName = "read_file";
  p.ToolArgs = R"({"path": "src/a.go", "limit": 1.50})";
  return p;
}

TEST(PayloadTest, NativeFormKeepsFieldOrderAndOmitsEmptyValues) {
  auto text = marshalPayload("", readFilePayload());
  ASSERT_TRUE(text);
  // The arguments keep their key order and the literal 1.50, but lose the spaces after the colons
  // and commas.
  EXPECT_EQ(*text,
            R"({"event":"PreToolUse","sessionId":"s1","cwd":"/w","toolName":"read_file",)"
            R"("toolArgs":{"path":"src/a.go","limit":1.50}})"
            "\n");

  Payload empty;
  empty.event = std::string(EventStop);
  // event and cwd are the two keys that survive when nothing else is set.
  EXPECT_EQ(*marshalPayload("", empty), "{\"event\":\"Stop\",\"cwd\":\"\"}\n");

  Payload full;
  full.event = std::string(EventPostToolUseFailure);
  full.Turn = 3;
  full.Error = "boom <&>";
  full.IsInterrupt = true;
  EXPECT_EQ(*marshalPayload("", full),
            R"({"event":"PostToolUseFailure","cwd":"","turn":3,"error":"boom \u003c\u0026\u003e",)"
            R"("isInterrupt":true})"
            "\n");
}

TEST(PayloadTest, ClaudeFormCarriesAllFifteenKeysSorted) {
  auto text = marshalPayload(PayloadFormatClaude, readFilePayload());
  ASSERT_TRUE(text);
  // Empty values stay in this form. Since the call has no result yet, tool_response is the empty
  // JSON string rather than null.
  EXPECT_EQ(*text,
            R"({"cwd":"/w","error":"","hook_event_name":"PreToolUse","is_interrupt":false,)"
            R"("last_assistant_message":"","message":"","notification_type":"","prompt":"",)"
            R"("reason":"","session_id":"s1","source":"",)"
            R"("tool_input":{"file_path":"/w/src/a.go","limit":1.50},"tool_name":"Read",)"
            R"("tool_response":"","trigger":""})"
            "\n");

  Payload prompt;
  prompt.event = std::string(EventUserPromptSubmit);
  prompt.Prompt = "hi";
  // Turn is set to show that it does not reach the Claude form; the expected text has no key for
  // it.
  prompt.Turn = 2;
  EXPECT_EQ(*marshalPayload(PayloadFormatClaude, prompt),
            R"({"cwd":"","error":"","hook_event_name":"UserPromptSubmit","is_interrupt":false,)"
            R"("last_assistant_message":"","message":"","notification_type":"","prompt":"hi",)"
            R"("reason":"","session_id":"","source":"","tool_input":null,"tool_name":"",)"
            R"("tool_response":"","trigger":""})"
            "\n");
}

TEST(PayloadTest, ArgumentsThatAreNotJSONCannotBeEncoded) {
  Payload p = readFilePayload();
  p.ToolArgs = "{not json";
  EXPECT_FALSE(marshalPayload("", p));
  // This failure takes another way than the native one: claudeFacingToolInput hands the broken
  // text back unchanged, and only the check after it fails.
  EXPECT_FALSE(marshalPayload(PayloadFormatClaude, p));
}

TEST(PayloadTest, ClaudeToolInput) {
  struct Case {
    const char* tool;
    const char* args;
    const char* want;
  };
  // Where the expected text equals the input, spaces included, the row proves that the original
  // bytes were returned. In the changed rows the keys are sorted and the spacing is gone.
  const Case cases[] = {
      // Unknown tools, non-objects and blanks pass unchanged, byte for byte.
      {"grep", R"({ "pattern" : "x" })", R"({ "pattern" : "x" })"},
      {"read_file", R"([1, 2])", R"([1, 2])"},
      {"read_file", "", ""},
      // Nothing changes: the bytes as received.
      {"read_file", R"({"offset": 1})", R"({"offset": 1})"},
      {"read_file", R"({"path": "/abs/x", "b": 1})", R"({"b":1,"file_path":"/abs/x"})"},
      // A repeated key keeps its last value.
      {"read_file", R"({"path": "a", "path": "b"})", R"({"file_path":"/w/b"})"},
      {"notebook_edit", R"({"path": "n.ipynb"})", R"({"new_source":"","notebook_path":"/w/n.ipynb"})"},
      {"notebook_edit", R"({"content": "", "source": "x"})",
       R"({"content":"","new_source":"x","source":"x"})"},
      {"bash_output", R"({"job_id": "j1"})", R"({"block":false,"task_id":"j1","timeout":0})"},
      {"wait", R"({"job_ids": ["j1"], "timeout_seconds": 30})",
       R"({"block":true,"job_ids":["j1"],"task_id":"j1","timeout":30000,"timeout_seconds":30})"},
      {"wait", R"({"job_ids": ["j1", "j2"], "timeout_seconds": 0})",
       R"({"block":true,"job_ids":["j1","j2"],"timeout_seconds":0})"},
      {"task", R"({"prompt": "do it"})", R"({"description":"Run delegated subagent task","prompt":"do it"})"},
      {"task", R"({"prompt": "do it", "description": "mine"})",
       R"({"prompt": "do it", "description": "mine"})"},
      {"explore", R"({"task": "look"})", R"({"description":"Explore the codebase","prompt":"look"})"},
      {"parallel_tasks", R"({"tasks": [{"prompt": " a "}, {"prompt": " "}, {"prompt": "b"}]})",
       R"({"description":"Run parallel subagent tasks","prompt":"a\n\nb",)"
       R"("tasks":[{"prompt":" a "},{"prompt":" "},{"prompt":"b"}]})"},
      {"ask", R"({"questions": [{"q": 1, "options": [{"label": "x"}]}]})",
       R"({"questions":[{"multiSelect":false,"options":[{"description":"","label":"x"}],"q":1}]})"},
      {"todo_write", R"({"todos": [{"content": " c "}, {"content": "d", "activeForm": "D"}]})",
       R"({"todos":[{"activeForm":" c ","content":" c "},{"activeForm":"D","content":"d"}]})"},
      {"run_skill", R"({"name": "s", "arguments": "x"})", R"({"args":"x","skill":"s"})"},
  };
  for (const Case& c : cases) {
    // All rows use "/w" as the workspace, so a relative path gains that prefix, while "/abs/x"
    // does not.
    EXPECT_EQ(claudeFacingToolInput(c.tool, c.args, "/w"), c.want) << c.tool << " " << c.args;
  }
}

TEST(PayloadTest, ClaudeToolResponse) {
  Payload p;
  p.event = std::string(EventPostToolUse);
  p.ToolName = "bash";
  p.ToolResult = "out";
  EXPECT_EQ(claudeToolResponse(p), R"({"stdout":"out","stderr":"","interrupted":false})");
  // The same payload is reused with one thing changed at a time; here the event stays and only the
  // tool is no longer a shell, so the three-part object disappears.
  p.ToolName = "read_file";
  // The outer blanks are trimmed, but the space inside the object is kept, because valid JSON is
  // passed on as text.
  p.ToolResult = " {\"a\": [1, 2]} \n";
  EXPECT_EQ(claudeToolResponse(p), "{\"a\": [1, 2]}");
  p.ToolResult = "plain <text>";
  EXPECT_EQ(claudeToolResponse(p), R"("plain \u003ctext\u003e")");
  // The tool alone is not enough: before the call, bash too falls back to the plain string form.
  p.event = std::string(EventPreToolUse);
  p.ToolName = "bash";
  p.ToolResult = "";
  EXPECT_EQ(claudeToolResponse(p), R"("")");
}

TEST(PayloadTest, ParseOutput) {
  struct Case {
    std::string_view event;
    const char* out;
    HookOutput want;
    const char* problem;  // "" for none
  };
  // Upper case and padding are deliberate: "DENY" must still deny, and " no " must arrive as "no".
  // The same text is used for a second event to show the mismatch report.
  const char* deny =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"DENY",)"
      R"("permissionDecisionReason":" no "}})";
  // The expected HookOutput is given in field order: context, deny, reason, allow. The top-level
  // additionalContext row expects nothing, since context is read only from inside
  // hookSpecificOutput.
  const Case cases[] = {
      {EventPreToolUse, "  ", {}, ""},
      {EventPreToolUse, deny, {"", true, "no", false}, ""},
      {EventPostToolUse, deny, {}, R"(hook output event "PreToolUse" does not match current event "PostToolUse")"},
      {EventPreToolUse, "denied", {}, ""},
      {EventSessionStart, "  some context \n", {"some context", false, "", false}, ""},
      {EventSessionStart, R"({"additionalContext": "top"})", {}, ""},
      {EventSessionStart,
       R"({"hookSpecificOutput": {"additionalContext": " ctx "}})",
       {"ctx", false, "", false},
       ""},
      {EventUserPromptSubmit, R"({"Decision": "Block", "reason": " r "})", {"", true, "r", false}, ""},
      {EventPreToolUse, R"({"decision": "block", "reason": "r"})", {}, ""},
      {EventPermissionRequest,
       R"({"hookSpecificOutput": {"decision": {"behavior": "Allow"}}})",
       {"", false, "", true},
       ""},
      {EventPermissionRequest,
       R"({"hookSpecificOutput": {"decision": {"behavior": "deny"}}})",
       {"", true, "", false},
       ""},
  };
  for (const Case& c : cases) {
    auto [got, problems] = ParseOutput(c.event, c.out);
    EXPECT_EQ(got, c.want) << c.event << " " << c.out;
    if (std::string_view(c.problem).empty()) {
      EXPECT_TRUE(problems.empty()) << c.out;
    } else {
      ASSERT_EQ(problems.size(), 1u) << c.out;
      EXPECT_EQ(problems[0], c.problem);
    }
  }

  // One case for each way to fail: text that does not parse, a number where a string belongs, and
  // an array where an object belongs.
  for (const char* bad : {"{oops", R"({"decision": 5})", R"({"hookSpecificOutput": []})"}) {
    auto [got, problems] = ParseOutput(EventSessionStart, bad);
    EXPECT_EQ(got, HookOutput{}) << bad;
    ASSERT_EQ(problems.size(), 1u) << bad;
    // Only the start of the text is compared, so the details of the JSON error may change.
    EXPECT_TRUE(problems[0].starts_with("hook SessionStart returned invalid JSON stdout: json: "))
        << problems[0];
  }
}

TEST(PayloadTest, ClaudeDenyAndAllowOnlyWhereTheyApply) {
  const char* deny = R"({"hookSpecificOutput": {"permissionDecision": "deny"}})";
  EXPECT_EQ(claudeJSONDeny(EventPreToolUse, deny), std::pair(true, std::string()));
  // This text names no event, so ParseOutput alone would report a denial here. It is the event
  // test in claudeJSONDeny that makes it false.
  EXPECT_EQ(claudeJSONDeny(EventPostToolUse, deny), std::pair(false, std::string()));
  // Broken JSON gives no denial and no reason.
  EXPECT_EQ(claudeJSONDeny(EventPreToolUse, "{bad"), std::pair(false, std::string()));
  const char* allow = R"({"hookSpecificOutput": {"decision": {"behavior": "allow"}}})";
  EXPECT_TRUE(claudeJSONAllow(EventPermissionRequest, allow));
  // An allow has a meaning only for "PermissionRequest"; the same text for another event must not
  // grant anything.
  EXPECT_FALSE(claudeJSONAllow(EventPreToolUse, allow));
}

TEST(PayloadTest, DecisionTable) {
  struct Case {
    std::string_view event;
    const char* format;
    SpawnResult res;
    std::string_view want;
  };
  SpawnResult exit0, exit1, exit2, timedOut, failed, timedOutAndFailed;
  exit1.ExitCode = 1;
  exit2.ExitCode = 2;
  timedOut.TimedOut = true;
  // Set to -1 as a spawner reports it; the result must come from TimedOut, since -1 alone would
  // only warn.
  timedOut.ExitCode = -1;
  failed.SpawnErr = base::NewError("no such program");
  failed.ExitCode = -1;
  // Both conditions at once, to fix their order: the start error must win even for an event that
  // can block.
  timedOutAndFailed = timedOut;
  timedOutAndFailed.SpawnErr = failed.SpawnErr;
  // The rows with exit code 2 show the rule for blocking: "PermissionRequest" blocks in Claude
  // format and warns in native format, and "PostToolUse" warns.
  const Case cases[] = {
      {EventPreToolUse, "", exit0, DecisionPass},
      {EventPreToolUse, "", exit1, DecisionWarn},
      {EventPreToolUse, "", exit2, DecisionBlock},
      {EventUserPromptSubmit, "", exit2, DecisionBlock},
      {EventPostToolUse, "", exit2, DecisionWarn},
      {EventPermissionRequest, "", exit2, DecisionWarn},
      {EventPermissionRequest, "claude", exit2, DecisionBlock},
      {EventPreToolUse, "claude", timedOut, DecisionBlock},
      {EventSessionStart, "", timedOut, DecisionWarn},
      {EventPermissionRequest, "", timedOut, DecisionWarn},
      {EventStop, "", failed, DecisionError},
      {EventPreToolUse, "", failed, DecisionError},
      {EventPreToolUse, "", timedOutAndFailed, DecisionError},
  };
  for (const Case& c : cases) {
    // Only the event and the format are filled in, as decideOutcome reads nothing else of the
    // hook.
    ResolvedHook h;
    h.event = std::string(c.event);
    h.PayloadFormat = c.format;
    EXPECT_EQ(decideOutcome(h, c.res), c.want) << c.event << " " << c.format;
  }
}

}  // namespace
}  // namespace kestovan::hook
