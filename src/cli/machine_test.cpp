/*
 * Checks the machine commands from the outside in: time and document formatting, identifier rules,
 * the three option parsers and the status of a hook entry. Most tests walk a table of inputs and
 * expected texts, and the parser tables go through outcome, which reduces a parse to "ok" or its
 * message. Exact messages and bytes are compared, so a change of wording or key order in the
 * output shows up here. Files are made in a temporary folder owned by the test that needs them.
 */
#include "cli/machine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

using Args = std::vector<std::string>;

// What a parse gave: "ok" or the failure's message (every failure is a usage error).
template <typename R>
std::string outcome(const R& r) {
  // EXPECT rather than ASSERT below, since gtest's ASSERT macros need a function returning void;
  // the message is still returned for the table to compare.
  if (r) return "ok";
  EXPECT_EQ(r.error().code, "invalid_argument") << r.error().message;
  return r.error().message;
}

TEST(MachineTimeTest, UTCWithTheFractionItNeeds) {
  using namespace std::chrono;
  const base::Time second(seconds(1767225605));  // 2026-01-01T00:00:05Z
  // The fraction is cut after its last non-zero digit: 120 ns is .000000120 in nine digits and
  // prints as .00000012, while 999999999 ns keeps all nine. The unset time prints as an empty
  // string.
  const struct {
    base::Time t;
    std::string want;
  } cases[] = {
      {base::Time{}, ""},
      {second, "2026-01-01T00:00:05Z"},
      {second + milliseconds(500), "2026-01-01T00:00:05.5Z"},
      {second + nanoseconds(120), "2026-01-01T00:00:05.00000012Z"},
      {second + nanoseconds(999999999), "2026-01-01T00:00:05.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(machineTime(c.t), c.want);
  // Zero and a negative count both pass through machineMillisTime as the unset time, so neither
  // prints a date in or before 1970.
  EXPECT_EQ(machineUnixMillis(0), "");
  EXPECT_EQ(machineUnixMillis(-5), "");
  // The last three digits are the milliseconds: 250 after second 1767225605 prints as .25.
  EXPECT_EQ(machineUnixMillis(1767225605250), "2026-01-01T00:00:05.25Z");
}

// Writes four documents to one stream, so the comparison also proves the line feed after each one
// and that nothing else comes between them.
TEST(MachineDocumentTest, CompactUnescapedAndExitCodesByErrorCode) {
  testsupport::TempDir dir;
  const std::string path = dir / "out";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  base::Json doc = machineDocument("hook.list");
  // The innermost braces are one key and value, the next an object and the outer ones the array's
  // elements, which gives [{"match":...}]. The value holds the three characters that HTML escaping
  // would rewrite.
  doc["hooks"] = base::Json::array({{{"match", "a<b>&c"}}});
  EXPECT_EQ(writeMachineJSON(f, doc), 0);
  EXPECT_EQ(writeMachineError(f, "session", "invalid_argument", "x"), 2);
  EXPECT_EQ(writeMachineError(f, "session.x", "unknown_command", "y"), 2);
  // A code other than the two usage codes gives 1, even though the document itself was written.
  EXPECT_EQ(writeMachineError(f, "task.show", "task_not_found", "task was not found"), 1);
  std::fclose(f);
  EXPECT_EQ(
      testsupport::FileText(path),
      "{\"schema_version\":1,\"command\":\"hook.list\",\"hooks\":[{\"match\":\"a<b>&c\"}]}\n"
      "{\"schema_version\":1,\"command\":\"session\",\"error\":{\"code\":\"invalid_argument\","
      "\"message\":\"x\"}}\n"
      "{\"schema_version\":1,\"command\":\"session.x\",\"error\":{\"code\":\"unknown_command\","
      "\"message\":\"y\"}}\n"
      "{\"schema_version\":1,\"command\":\"task.show\",\"error\":{\"code\":\"task_not_found\","
      "\"message\":\"task was not found\"}}\n");

  // An output that cannot be written: 1 whatever the code.
  std::FILE* full = std::fopen("/dev/full", "w");
  // /dev/full is a Linux device that opens normally and fails writes with "no space left", so the
  // error arises in writing and not in fopen.
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(writeMachineJSON(full, doc), 1);
  // "invalid_argument" would give 2 had the document been written; the failed write takes
  // precedence and gives 1.
  EXPECT_EQ(writeMachineError(full, "session", "invalid_argument", "x"), 1);
  std::fclose(full);
}

// Blanks around an identifier are tolerated, blanks alone are not. "../x" fails because of its
// slash, as dots are not tested.
TEST(MachineIDTest, ValidIdentifiers) {
  EXPECT_TRUE(validMachineID("session_0a"));
  EXPECT_TRUE(validMachineID("  bg-1 "));
  for (const char* bad : {"", "  ", "a/b", "a\\b", "../x"})
    EXPECT_FALSE(validMachineID(bad)) << bad;
}

// Covers the identifier rules per operation: "list" takes none, "show" and "status" need exactly
// one, and "recovery" may have one. A blank identifier counts as absent, and " -x" is reported as
// an unknown option despite its leading blank. The last row parses although "--json" was consumed
// as the folder, because the missing flag is refused later, in machineScopeFor.
TEST(SessionMachineOptionsTest, Table) {
  const struct {
    std::string op;
    Args args;
    std::string want;
  } cases[] = {
      {"list", {"--json"}, "ok"},
      {"list", {"--json", "--dir", "/tmp/s"}, "ok"},
      {"list", {"--json", "abc"}, "invalid session identifier"},
      {"show", {"--json"}, "a session identifier is required"},
      {"status", {"--json", "   "}, "a session identifier is required"},
      {"show", {"--json", "a", "b"}, "invalid session identifier"},
      {"show", {"--json", "a/b"}, "invalid session identifier"},
      {"show", {"--json", "a\\b"}, "invalid session identifier"},
      {"recovery", {"--json"}, "ok"},
      {"recovery", {"--json", "session_1"}, "ok"},
      {"list", {"--json", "--verbose"}, "unknown session option"},
      {"list", {"--json", " -x"}, "unknown session option"},
      {"list", {"--help"}, "use the documented machine interface"},
      {"list", {"--json", "-h"}, "use the documented machine interface"},
      {"list", {"--json", "--dir"}, "--dir requires a value"},
      {"list", {"--json", "--dir", " "}, "--dir requires a value"},
      {"list", {"--json", "--project-root"}, "--project-root requires a value"},
      {"list",
       {"--dir", "a", "--project-root", "b", "--json"},
       "--dir and --project-root cannot be combined"},
      // The value of "--dir" is taken as it is, even when it looks like an option.
      {"list", {"--dir", "--json"}, "ok"},
  };
  // The operation and arguments are printed on a mismatch, since the rows have no names of their
  // own.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parseSessionMachineOptions(c.args, c.op)), c.want)
        << c.op << " " << testing::PrintToString(c.args);
  }
  // The identifier is trimmed while the folder keeps its blanks, which may be a real part of a
  // path. The identifier also comes before the options here, so its position is free.
  auto parsed = parseSessionMachineOptions({" session_9 ", "--dir", " d ", "--json"}, "show");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->session_id, "session_9");
  EXPECT_EQ(parsed->dir, " d ");
  EXPECT_TRUE(parsed->json);
  // No arguments at all still parse for "list"; the result just has json unset.
  EXPECT_FALSE(parseSessionMachineOptions({}, "list")->json);
}

// A missing, blank or slashed "--session" value gives one and the same message, unlike "--dir" and
// "--project-root", whose message speaks of a missing value. The last two rows leave out "--json"
// and still get their own message, so the parse does not depend on the flag.
TEST(TaskMachineOptionsTest, Table) {
  const struct {
    std::string op;
    Args args;
    std::string want;
  } cases[] = {
      {"list", {"--json"}, "ok"},
      {"list", {"--json", "bg-1"}, "invalid task identifier"},
      {"show", {"--json"}, "a task identifier is required"},
      {"show", {"--json", "bg-1", "bg-2"}, "invalid task identifier"},
      {"show", {"--json", "a/b"}, "invalid task identifier"},
      {"show", {"--json", "bg-1", "--session", "session_1"}, "ok"},
      {"list", {"--json", "--session"}, "--session requires a valid identifier"},
      {"list", {"--json", "--session", " "}, "--session requires a valid identifier"},
      {"list", {"--json", "--session", "a/b"}, "--session requires a valid identifier"},
      {"list", {"--json", "--session", "a\\b"}, "--session requires a valid identifier"},
      {"list", {"--json", "--all"}, "unknown task option"},
      {"list", {"--help"}, "use the documented machine interface"},
      {"list", {"--project-root", " "}, "--project-root requires a value"},
      {"list",
       {"--project-root", "p", "--dir", "d"},
       "--dir and --project-root cannot be combined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parseTaskMachineOptions(c.args, c.op)), c.want)
        << c.op << " " << testing::PrintToString(c.args);
  }
  // The session filter is taken untrimmed, the task id trimmed.
  auto parsed = parseTaskMachineOptions({"--session", " s1", " bg-3 "}, "show");
  // ASSERT stops the test here, because reading through a failed result below would be undefined.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->session, " s1");
  EXPECT_EQ(parsed->task_id, "bg-3");
}

// The hook parser takes no positional argument, so an event name and an unknown flag end in the
// same message. Its value messages name the role of the option, hence "--dir" with an empty value
// speaks of the project root.
TEST(HookMachineOptionsTest, Table) {
  const struct {
    Args args;
    std::string want;
  } cases[] = {
      {{"--json"}, "ok"},
      {{"--json", "--dir", "p", "--home-dir", "h"}, "ok"},
      {{"--json", "PreToolUse"}, "unknown hook option"},
      {{"--json", "--verbose"}, "unknown hook option"},
      {{"-h"}, "use the documented machine interface"},
      {{"--project-root"}, "project root requires a value"},
      {{"--dir", ""}, "project root requires a value"},
      {{"--home-dir", " "}, "home directory requires a value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parseHookMachineOptions(c.args)), c.want) << testing::PrintToString(c.args);
  }
  auto by_dir = parseHookMachineOptions({"--dir", "p", "--home-dir", "h", "--json"});
  ASSERT_TRUE(by_dir);
  EXPECT_EQ(by_dir->project_root, "p");
  EXPECT_EQ(by_dir->home_dir, "h");
  // Also shows that the longer spelling fills the same field and that the parse succeeds without
  // "--json".
  EXPECT_EQ(parseHookMachineOptions({"--project-root", "p"})->project_root, "p");
}

TEST(MachineHookEntryStatusTest, Table) {
  testsupport::TempDir dir;
  const std::string context = dir / "context.md";
  // The unnamed stream is destroyed at the end of the statement, so the text is on disk before an
  // entry is judged.
  std::ofstream(context) << "notes";
  // A path that exists but is a folder, to show that existence alone does not make a context file
  // usable.
  std::filesystem::create_directories(dir / "folder");
  // The defaults stand for a hook without a matcher or context file, so a row spells out only what
  // it tests.
  auto entry = [](std::string event, std::string scope, std::string command, std::string match = "",
                  std::string context_file = "") {
    hook::Entry e;
    e.event = std::move(event);
    e.scope = std::move(scope);
    e.Command = std::move(command);
    e.Match = std::move(match);
    e.ContextFile = std::move(context_file);
    return e;
  };
  // Neighbouring rows differ in little, to pin down which field decides: "Stop" against "stop"
  // shows that event names are case-sensitive, and "(unclosed" under PreToolUse against Stop shows
  // where the matcher counts. In the last row the context file is usable, so the bad matcher alone
  // makes the entry invalid.
  const struct {
    hook::Entry e;
    std::string want;
  } cases[] = {
      {entry("Stop", "project", "echo hi"), "active"},
      {entry("Stop", "project", "  "), "invalid"},
      {entry("stop", "project", "echo hi"), "invalid"},
      {entry("BeforeEverything", "global", "echo hi"), "invalid"},
      {entry("PreToolUse", "global", "echo", "(unclosed"), "invalid"},
      {entry("Stop", "global", "echo", "(unclosed"), "active"},
      {entry("PermissionRequest", "project", "echo", "Bash|Edit"), "active"},
      {entry("PostToolUseFailure", "project", "echo", "*"), "active"},
      // A project or global hook's context file is not looked at.
      {entry("Stop", "project", "echo", "", dir / "absent.md"), "active"},
      {entry("Stop", "plugin", "echo"), "active"},
      {entry("Stop", "plugin", " ", "", context), "active"},
      {entry("Stop", "plugin", ""), "invalid"},
      {entry("Stop", "plugin", "echo", "", dir / "absent.md"), "invalid"},
      {entry("Stop", "plugin", "", "", dir / "folder"), "invalid"},
      {entry("PostToolUse", "plugin", "", "(", context), "invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machineHookEntryStatus(c.e), c.want)
        << c.e.event << " " << c.e.scope << " [" << c.e.Command << "] " << c.e.Match << " "
        << c.e.ContextFile;
  }
}

}  // namespace
}  // namespace kestovan::cli
