/*
 * Runs both tools on real session files in a temporary folder and compares the text they return.
 * saveSess writes sessions through the session code, into the tools' folder or beside it when a
 * test needs a file that must stay out of reach. The fixture gives each test a fresh folder, which
 * does not exist until something is saved or created there. Tests of refusals compare whole
 * messages where the tool words them, and only the beginning where other code supplies the rest.
 */
#include "sessiontool/sessiontool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "provider/types.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"
#include "session/sidefiles.h"
#include "testsupport/temp_dir.h"
#include "testsupport/time_zone.h"

namespace kestovan::sessiontool {
namespace {

namespace fs = std::filesystem;
using provider::Message;

// Only tool results get a call id. It is built as in sessCalls, so a result and the call of the
// same tool name belong together.
Message sessMsg(std::string role, std::string content, std::string name = {}) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  // Must run before name is moved away on the next line, and reads m.Role because role has already
  // been moved from.
  if (m.Role == "tool") m.ToolCallID = "call_" + name;
  m.Name = std::move(name);
  return m;
}

Message sessCalls(std::string content, std::vector<std::pair<std::string, std::string>> calls) {
  Message m = sessMsg("assistant", std::move(content));
  for (auto& [name, args] : calls) {
    provider::ToolCall c;
    // The id comes from the tool name alone, so two calls of one tool would share an id; the tests
    // here use each name once per message.
    c.ID = "call_" + name;
    c.Name = name;
    c.Arguments = args;
    m.ToolCalls.push_back(std::move(c));
  }
  return m;
}

// Saves msgs through the session code as dir/file; with updated set, ".meta" records that
// last-activity time.
std::string saveSess(const std::string& dir, const std::string& file, std::vector<Message> msgs,
                     std::optional<base::Time> updated = std::nullopt) {
  const std::string path = dir + "/" + file;
  session::Session s;
  s.Replace(std::move(msgs));
  // Save returns an error, so false means success.
  EXPECT_FALSE(session::Save(s, path)) << path;
  if (updated) {
    auto meta = session::LoadBranchMeta(path);
    // Two layers: the load itself must succeed, and it must have found a record. Only then is the
    // double dereference below valid.
    EXPECT_TRUE(meta && *meta);
    session::BranchMeta m = **meta;
    m.UpdatedAt = updated;
    // The time just set must survive this save, since the listing test expects exactly these times
    // back.
    EXPECT_FALSE(session::SaveBranchMetaPreserveUpdated(path, m));
  }
  return path;
}

base::Time utcTime(int y, int mo, int d, int h, int mi) {
  // tm counts years from 1900 and months from 0, so 2026 and 6 are stored as 126 and 5. timegm
  // reads the fields as UTC whatever the local zone, which keeps the times fixed under
  // ScopedTimeZone.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

class SessionToolTest : public ::testing::Test {
 protected:
  // The order of the members matters: dir_ is built from tmp_, and both tools are built from dir_.
  // The folder dir_ names is not created here.
  testsupport::TempDir tmp_{"sessiontool-"};
  std::string dir_ = tmp_ / "sessions";
  ReadSessionTool read_{dir_};
  ListSessionsTool list_{dir_};

  base::Result<std::string> readS(const std::string& args) {
    return read_.Execute(base::Background(), args);
  }
  // The error text of a call that must fail. If the call succeeds, the test is marked failed and
  // goes on with an empty string.
  std::string readErr(const std::string& args) {
    auto r = readS(args);
    // The streamed part is evaluated only when the check fails, that is when r holds a value, so
    // the dereference is valid.
    EXPECT_FALSE(r) << *r;
    return r ? "" : r.error().Message();
  }
};

// Three user turns with replies, tool calls, a tool result with and without content, and a
// system prompt that is never shown.
std::vector<Message> threeTurns() {
  return {sessMsg("system", "SYSTEM PROMPT"),
          sessMsg("user", "first question"),
          sessCalls("looking", {{"read_file", R"({"path":"a.go"})"}}),
          sessMsg("tool", "package a", "read_file"),
          sessCalls("", {{"bash", R"({"cmd":"ls"})"}, {"grep", R"({"q":"x"})"}}),
          sessMsg("tool", "", "bash"),
          sessMsg("tool", "match", "grep"),
          sessMsg("assistant", "answer one"),
          sessMsg("user", "second question"),
          sessMsg("assistant", "answer two"),
          sessMsg("user", "third question"),
          sessMsg("assistant", "answer three")};
}

TEST_F(SessionToolTest, ReadSessionRendersBoundedTranscript) {
  saveSess(dir_, "20260618-231556.000000000-gpt-4.jsonl", threeTurns());
  // By default a tool result is its heading alone. The second assistant message has calls but no
  // text, so no assistant heading stands before its calls. The system prompt does not appear.
  const std::string turnOne =
      "# Session: 20260618-231556.000000000-gpt-4.jsonl\n"
      "## User (turn 1)\nfirst question\n\n"
      "## Assistant (turn 1)\nlooking\n\n"
      "### Tool Calls\n\n- `read_file({\"path\":\"a.go\"})`\n\n"
      "### Tool Result: read_file\n\n"
      "### Tool Calls\n\n- `bash({\"cmd\":\"ls\"})`\n- `grep({\"q\":\"x\"})`\n\n"
      "### Tool Result: bash\n\n"
      "### Tool Result: grep\n\n"
      "## Assistant (turn 1)\nanswer one\n\n";
  const std::string rest =
      "## User (turn 2)\nsecond question\n\n## Assistant (turn 2)\nanswer two\n\n"
      "## User (turn 3)\nthird question\n\n## Assistant (turn 3)\nanswer three\n\n";
  const std::string cut = "... (truncated, use max_turns to increase limit)\n";
  // Only a limit of 1 cuts here. With 0, with -5 and without the argument all three turns appear,
  // as the default of 50 is well above them.
  struct {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"session":"20260618-231556.000000000-gpt-4.jsonl","max_turns":1})", turnOne + cut},
      {R"({"session":"20260618-231556.000000000-gpt-4.jsonl","max_turns":0})", turnOne + rest},
      {R"({"session":"20260618-231556.000000000-gpt-4.jsonl","max_turns":-5})", turnOne + rest},
      {R"({"session":"20260618-231556.000000000-gpt-4.jsonl"})", turnOne + rest},
      // A full path inside the folder reads the same.
      {R"({"session":")" + dir_ + R"(/./20260618-231556.000000000-gpt-4.jsonl","max_turns":1})",
       turnOne + cut},
  };
  for (const auto& c : cases) {
    auto got = readS(c.args);
    ASSERT_TRUE(got) << c.args << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.args;
  }

  auto withResults =
      readS(R"({"session":"20260618-231556.000000000-gpt-4.jsonl","show_tool_results":true})");
  ASSERT_TRUE(withResults);
  EXPECT_NE(withResults->find("### Tool Result: read_file\n\npackage a\n\n"), std::string::npos);
  EXPECT_NE(withResults->find("### Tool Result: grep\n\nmatch\n\n"), std::string::npos);
  // Empty content: the heading alone, also when results are shown.
  EXPECT_NE(withResults->find("### Tool Result: bash\n\n### Tool Result: grep"), std::string::npos);
}

TEST_F(SessionToolTest, ReadSessionCutsMessagesAndRedactsSecrets) {
  // Exactly at the limit: the blanks and the newline added around it when it is saved are trimmed
  // first, so nothing is cut and no "..." follows.
  const std::string exact(2000, 'a');
  // 2001 clusters, the last one a letter with a combining accent.
  const std::string over = std::string(2000, 'b') + "e\xCC\x81";
  // 8 characters, 1300 times "c" and 2 closing ones make 1310, above the limit of 1200 for
  // arguments. What remains is the opening 8 and 1192 times "c".
  const std::string args = "{\"cmd\":\"" + std::string(1300, 'c') + "\"}";
  const std::string key = "sk-proj-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcd";
  saveSess(dir_, "20260101-000000.000000000-long.jsonl",
           {sessMsg("user", "  " + exact + "\n"), sessCalls(over, {{"bash", args}}),
            sessMsg("user", "my key is OPENAI_API_KEY=" + key),
            sessMsg("tool", "token: Bearer " + key, "bash")});
  // Tool results are switched on so that the key in the "Bearer" line would show up if it were not
  // redacted.
  auto got =
      readS(R"({"session":"20260101-000000.000000000-long.jsonl","show_tool_results":true})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(got->find("## User (turn 1)\n" + exact + "\n\n"), std::string::npos);
  // The accented letter takes three bytes and two code points but is one cluster, number 2001, so
  // it goes as a whole.
  EXPECT_NE(got->find("## Assistant (turn 1)\n" + std::string(2000, 'b') + "...\n\n"),
            std::string::npos);
  EXPECT_NE(got->find("- `bash(" + args.substr(0, 1200) + "...)`\n"), std::string::npos);
  EXPECT_EQ(got->find(key), std::string::npos) << *got;
  // Only the value is masked; the name before it stays readable.
  EXPECT_NE(got->find("OPENAI_API_KEY="), std::string::npos);
}

TEST_F(SessionToolTest, ReadSessionRefusesPathsOutsideAndBadArgs) {
  const std::string name = "20260101-000000.000000000-s.jsonl";
  saveSess(dir_, name, {sessMsg("user", "hi")});
  // A real session outside the folder, so that a refusal comes from the path test and not from a
  // missing file.
  saveSess(tmp_.path(), "20260101-000000.000000000-outside.jsonl", {sessMsg("user", "secret")});
  // Differs from the session folder only in the case of one letter; the test on paths must tell
  // them apart.
  fs::create_directories(tmp_ / "Sessions");
  const std::string outside = "is outside the session directory";
  struct {
    std::string session;
    std::string want;
  } cases[] = {
      {"..", "read_session: path \"..\" " + outside},
      {"../20260101-000000.000000000-outside.jsonl",
       "read_session: path \"../20260101-000000.000000000-outside.jsonl\" " + outside},
      {tmp_ / "20260101-000000.000000000-outside.jsonl",
       "read_session: path \"" + (tmp_ / "20260101-000000.000000000-outside.jsonl") + "\" " +
           outside},
      {dir_ + "/../20260101-000000.000000000-outside.jsonl",
       "read_session: path \"" + dir_ + "/../20260101-000000.000000000-outside.jsonl\" " + outside},
      {"sessions/" + name, "read_session: path \"sessions/" + name + "\" " + outside},
      {tmp_ / "Sessions/" + name,
       "read_session: path \"" + (tmp_ / "Sessions/") + name + "\" " + outside},
      {dir_ + "x/" + name, "read_session: path \"" + dir_ + "x/" + name + "\" " + outside},
      {"..\\" + name, "read_session: path \"..\\\\" + name + "\" " + outside},
      {"nope.jsonl", "read_session: open " + dir_ + "/nope.jsonl: no such file or directory"},
  };
  // The paths leave the folder in different ways. ".." has no separator, so it is joined first and
  // then cleaned to the parent. "sessions/" plus the name is relative and is not joined. The
  // folder name with an "x" added shares its beginning but not the slash after it. The last case
  // lies inside the folder and fails only because the file is missing.
  for (const auto& c : cases) {
    // Built as JSON and dumped, so that the backslash in one of the names is escaped properly. The
    // tool's message quotes it again, hence the doubled backslash expected above.
    nlohmann::json args = {{"session", c.session}};
    EXPECT_EQ(readErr(args.dump()), c.want) << c.session;
  }
  EXPECT_EQ(readErr("{}"), "read_session: 'session' argument is required");
  EXPECT_EQ(readErr(R"({"session":""})"), "read_session: 'session' argument is required");
  // Wrong types and broken JSON: only the start is compared, since the rest is worded by the
  // decoder.
  EXPECT_TRUE(readErr(R"({"session":1})").starts_with("read_session: invalid args: "));
  EXPECT_TRUE(
      readErr(R"({"session":"x","max_turns":"3"})").starts_with("read_session: invalid args: "));
  EXPECT_TRUE(readErr("{").starts_with("read_session: invalid args: "));
}

TEST_F(SessionToolTest, ReadSessionRefusesLinksAndPendingCleanup) {
  const std::string outside =
      saveSess(tmp_.path(), "20260101-000000.000000000-outside.jsonl", {sessMsg("user", "secret")});
  const std::string inside =
      saveSess(dir_, "20260101-000000.000000000-in.jsonl", {sessMsg("user", "hi")});
  fs::create_symlink(outside, dir_ + "/20260101-000000.000000000-link.jsonl");
  EXPECT_EQ(readErr(R"({"session":"20260101-000000.000000000-link.jsonl"})"),
            "read_session: session \"20260101-000000.000000000-link.jsonl\" is a symbolic link");

  // A transcript whose event log is a link to another session's log is refused as well.
  const std::string plain = dir_ + "/20260101-000000.000000000-plain.jsonl";
  // A true copy, so the transcript itself is a regular file and only the event log beside it can
  // cause the refusal.
  fs::copy_file(inside, plain);
  // Dropping the 6 characters of ".jsonl" and adding ".events.jsonl" gives the event log's name.
  fs::create_symlink(outside.substr(0, outside.size() - 6) + ".events.jsonl",
                     dir_ + "/20260101-000000.000000000-plain.events.jsonl");
  EXPECT_EQ(readErr(R"({"session":"20260101-000000.000000000-plain.jsonl"})"),
            "read_session: session \"20260101-000000.000000000-plain.jsonl\" is a symbolic link");

  // A pipe would block the loader, a folder cannot be read: neither is opened for reading.
  ASSERT_EQ(::mkfifo((dir_ + "/20260101-000000.000000000-fifo.jsonl").c_str(), 0600), 0);
  fs::create_directories(dir_ + "/20260101-000000.000000000-dir.jsonl");
  // mkfifo fails when the name is taken, so this also shows that saving the session left no event
  // log there. The transcript stays regular, and the pipe beside it is what gets the session
  // refused.
  ASSERT_EQ(::mkfifo((dir_ + "/20260101-000000.000000000-in.events.jsonl").c_str(), 0600), 0);
  for (std::string name :
       {"20260101-000000.000000000-fifo.jsonl", "20260101-000000.000000000-dir.jsonl",
        "20260101-000000.000000000-in.jsonl"}) {
    EXPECT_EQ(readErr(R"({"session":")" + name + R"("})"),
              "read_session: session \"" + name + "\" is not a regular file");
  }
  // With the pipe gone, the cleanup mark is the only reason left for the next refusal.
  fs::remove(dir_ + "/20260101-000000.000000000-in.events.jsonl");

  ASSERT_FALSE(session::MarkCleanupPending(inside, "delete"));
  // The full path is passed, but this message names the file alone.
  EXPECT_EQ(readErr(R"({"session":")" + inside + R"("})"),
            "read_session: session \"20260101-000000.000000000-in.jsonl\" is pending cleanup");

  // A session saved without messages is answered with a sentence, not with an error.
  saveSess(dir_, "20260101-000000.000000000-empty.jsonl", {});
  auto empty = readS(R"({"session":"20260101-000000.000000000-empty.jsonl"})");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(*empty, "Session is empty.\n");
}

TEST_F(SessionToolTest, ListSessionsTableNewestFirstInLocalTime) {
  // In this notation the sign is reversed: "JST-9" lies nine hours ahead of UTC. So 23:15 on 18
  // June is listed as 08:15 on 19 June, and 15:05 on 20 June as 00:05 on 21 June.
  testsupport::ScopedTimeZone tz("JST-9");
  saveSess(dir_, "20260618-231556.000000000-gpt-4.jsonl",
           {sessMsg("user", "old | question"), sessMsg("assistant", "a"), sessMsg("user", "more")},
           utcTime(2026, 6, 18, 23, 15));
  saveSess(dir_, "20260620-101010.000000000-solo.jsonl", {sessMsg("user", std::string(81, 'x'))},
           utcTime(2026, 6, 20, 15, 5));
  // No hyphen and no user message: the row shows "(unknown)", 0 turns and an empty preview.
  saveSess(dir_, "nohyphen.jsonl", {sessMsg("assistant", "no user")}, utcTime(2026, 6, 19, 0, 0));
  const std::string pending = saveSess(dir_, "20260621-000000.000000000-gone.jsonl",
                                       {sessMsg("user", "x")}, utcTime(2026, 6, 21, 0, 0));
  // By its time this session would stand above "solo", so its absence comes from the mark. The
  // total of five is three saved sessions, the link and the pipe.
  ASSERT_FALSE(session::MarkCleanupPending(pending, "delete"));
  saveSess(tmp_.path(), "20260101-000000.000000000-outside.jsonl", {sessMsg("user", "secret")});
  fs::create_symlink(tmp_ / "20260101-000000.000000000-outside.jsonl", dir_ + "/single-link.jsonl");
  // A pipe is listed but never opened: reading it would block the listing.
  ASSERT_EQ(::mkfifo((dir_ + "/pipe-p.jsonl").c_str(), 0600), 0);

  auto got = list_.Execute(base::Background(), R"({"ignored":true})");
  ASSERT_TRUE(got) << got.error().Message();
  const std::string rows = got->substr(got->find("|---"));
  // The link's and the pipe's times are their own modification times (now), so they come first.
  EXPECT_TRUE(
      got->starts_with("# Saved Sessions (5 total)\n\n"
                       "| # | Timestamp | Model | Turns | Preview | File\n"
                       "|---|-----------|-------|-------|-----------------|-----\n"
                       "| 1 | "))
      << *got;
  // The number and time of these two rows are left out of the comparison, as they depend on the
  // clock. The model is what follows the single hyphen in the name.
  EXPECT_NE(got->find(" | link | 0 |  | `single-link.jsonl`\n"), std::string::npos) << *got;
  EXPECT_NE(got->find(" | p | 0 |  | `pipe-p.jsonl`\n"), std::string::npos) << *got;
  // The remaining rows have fixed times, so they are compared whole, together with their numbers
  // and the closing hint. The 81 characters of the "solo" message are cut to 77 and an ellipsis.
  EXPECT_NE(
      got->find("| 3 | 2026-06-21 00:05 | solo | 1 | " + std::string(77, 'x') +
                "… | `20260620-101010.000000000-solo.jsonl`\n"
                "| 4 | 2026-06-19 09:00 | (unknown) | 0 |  | `nohyphen.jsonl`\n"
                "| 5 | 2026-06-19 08:15 | gpt-4 | 2 | old | question | "
                "`20260618-231556.000000000-gpt-4.jsonl`\n"
                "\nUse `read_session` with the filename under \"File\" to view the session.\n"),
      std::string::npos)
      << *got;
  EXPECT_EQ(got->find("gone"), std::string::npos);
  // This is the text of the session behind the link, so its absence shows that the link was not
  // followed.
  EXPECT_EQ(got->find("secret"), std::string::npos);
}

// A preview shows the first user message: a key in it is masked like in read_session.
TEST_F(SessionToolTest, ListSessionsRedactsPreviews) {
  const std::string key = "sk-proj-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcd";
  saveSess(dir_, "20260101-000000.000000000-k.jsonl", {sessMsg("user", "OPENAI_API_KEY=" + key)});
  auto got = list_.Execute(base::Background(), "{}");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->find(key), std::string::npos) << *got;
  // The variable name opens the preview cell, which shows that the message was listed and only its
  // value masked.
  EXPECT_NE(got->find("| OPENAI_API_KEY="), std::string::npos) << *got;
}

TEST_F(SessionToolTest, ListSessionsEmptyMissingAndUnreadable) {
  // The folder does not exist yet; that gives the same answer as the empty folder created next.
  EXPECT_EQ(*list_.Execute(base::Background(), "{}"), "No sessions found.\n");
  fs::create_directories(dir_);
  // The arguments are not parsed, so even an empty text is accepted.
  EXPECT_EQ(*list_.Execute(base::Background(), ""), "No sessions found.\n");
  // Made before the file exists, which works because the tool only stores the path and reads it in
  // Execute. The stream below is a temporary that closes at the end of its statement, so the file
  // is complete by then.
  ListSessionsTool onFile(tmp_ / "file");
  { std::ofstream(tmp_ / "file") << "x"; }
  auto r = onFile.Execute(base::Background(), "{}");
  ASSERT_FALSE(r);
  // Only the prefix is compared; the reason after it comes from the session code.
  EXPECT_TRUE(r.error().Message().starts_with("list_sessions: ")) << r.error().Message();
}

TEST(SessionToolNames, ModelFromPathAndTruncate) {
  struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/s/20260618-231556.000000000-gpt-4.jsonl", "gpt-4"},
      {"nohyphen.jsonl", "(unknown)"},
      {"single-name.jsonl", "name"},
      {"a-b-c-d", "c-d"},
  };
  for (const auto& c : cases) EXPECT_EQ(modelFromPath(c.path), c.want) << c.path;
  // Trimming comes first: the three letters left fit the limit and get no dots.
  EXPECT_EQ(truncateRunes("  abc \n", 3), "abc");
  // The dots are added to the 3 characters kept, so the result is longer than the limit.
  EXPECT_EQ(truncateRunes("abcd", 3), "abc...");
}

TEST(SessionToolSchemas, ExactSchemasAndReadOnly) {
  // Nothing is read from "/s": the name, schema and read-only flag do not depend on the folder.
  ListSessionsTool list("/s");
  ReadSessionTool read("/s");
  EXPECT_EQ(list.Schema(), R"({"type":"object","properties":{},"required":[]})");
  EXPECT_TRUE(list.ReadOnly());
  EXPECT_TRUE(read.ReadOnly());
  // Parsed before comparing, so the order of keys and the spacing do not matter here.
  auto schema = nlohmann::json::parse(read.Schema());
  EXPECT_EQ(schema["required"], nlohmann::json::array({"session"}));
  EXPECT_EQ(schema["properties"]["max_turns"]["type"], "integer");
  EXPECT_EQ(schema["properties"]["show_tool_results"]["type"], "boolean");
}

}  // namespace
}  // namespace kestovan::sessiontool
