/*
 * Checks the file-level import functions on fixture sessions and on small inputs written to
 * temporary directories. Conversions are compared byte for byte, since key order, number text and
 * escapes are part of the result. Copies are also loaded again through the session library, to
 * show that they work as sessions. The error type tests as true on failure, so ASSERT_FALSE around
 * a call means that it succeeded.
 */
#include "migration/convert.h"

#include <gtest/gtest.h>

#include "migration/migration_testing.h"
#include "session/save.h"
#include "session/session.h"
#include "testsupport/temp_dir.h"

namespace kestovan::migration {
namespace {

using namespace testutil;

// The tests only read from the fixture home; their output goes to temporary directories.
const std::string kLegacySessions = FixtureHome() + "/.kestovan/sessions";

TEST(IsMessageFormat, OnlyARoleKeyRightAfterTheBrace) {
  testsupport::TempDir dir("kestovan-msgfmt-");
  struct Case {
    std::string text;
    bool want;
  };
  // The marker is matched as bytes, so a space inside the brace or before the colon is enough to
  // refuse a file that is valid JSON.
  const Case cases[] = {
      {R"({"role":"user"})", true},
      {" \t\r\n{\"role\":\"user\"}", true},
      {"\xEF\xBB\xBF{\"role\":\"user\"}", false},  // byte-order mark
      {R"({ "role":"user"})", false},
      {R"({"role" :"user"})", false},
      {R"({"content":"x","role":"user"})", false},
      {"", false},
      // The marker lies past the 64 bytes read.
      {std::string(64, ' ') + R"({"role":"user"})", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string p = dir / ("f" + std::to_string(i));
    WriteAll(p, cases[i].text);
    // The index in the message identifies the case, because some of the texts are empty or only
    // differ in white space.
    EXPECT_EQ(isMessageFormat(p), cases[i].want) << i << ": " << cases[i].text;
  }
  EXPECT_FALSE(isMessageFormat(dir / "missing"));
}

TEST(TransformAndCopyJsonl, FlattensNestedCallsAndKeepsEverythingElseAsRead) {
  testsupport::TempDir dir("kestovan-convert-");
  const std::string src = kLegacySessions + "/n2.jsonl";
  // Taken before the conversion, so the later comparison proves that the source was left alone.
  const std::string before = ReadAll(src);
  // The "out" folder does not exist yet; the conversion has to create it.
  const std::string target = dir / "out/n2.jsonl";
  ASSERT_FALSE(transformAndCopyJsonl(src, target));

  // Key order, whitespace-free compaction, number lexemes and escapes of records kept as read;
  // the nested call flattened (type and empty signature gone) with the record's keys sorted;
  // the bare number dropped; the cut-off last line dropped.
  EXPECT_EQ(ReadAll(target),
            R"({"role":"system","content":"You are helpful."}
{"role":"user","content":"Run the tests \u0026 report \u003call\u003e failures","createdAt":1700000000000}
{"content":"","cost":1.50,"reasoning_content":"Run them.","role":"assistant","tool_calls":[{"id":"t1","name":"bash","arguments":"{\"cmd\":\"go test ./...\"}"}]}
{"role":"tool","tool_call_id":"t1","name":"bash","content":"ok  \tpkg\t0.10s"}
{"role":"assistant","content":"All pass.","tool_calls":null}
{"role":"assistant","tool_calls":[],"content":"Empty list."}
{"role":"assistant","content":"flat","tool_calls":[{"id":"t2","name":"read","arguments":"{}"}]}
)");
  EXPECT_EQ(ReadAll(src), before);
  // The mode comes from the temporary file, as a rename keeps the permissions of the file it
  // moves.
  EXPECT_EQ(ModeOf(target), 0600u);
  // The copy is a loadable session; only the target is left in its folder.
  auto loaded = session::LoadSession(target);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // Exactly one entry means that the temporary file was renamed and not left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), fs::directory_iterator()), 1);
}

TEST(TransformAndCopyJsonl, RecordsThatStayAsRead) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The first three records come back byte for byte. In the last one the outer keys are sorted, so
  // "z" moves to the end, while the object under it keeps "b" before "a" and the number stays 2.0.
  const Case cases[] = {
      // A call without a function object is already flat.
      {R"({"role":"assistant","tool_calls":[{"id":"a","function":{"name":"x"}},{"id":"b"}]})",
       R"({"role":"assistant","tool_calls":[{"id":"a","function":{"name":"x"}},{"id":"b"}]})"},
      // A name of the wrong type: the legacy reader refused the record, so it stays.
      {R"({"role":"assistant","tool_calls":[{"id":"a","function":{"name":7}}]})",
       R"({"role":"assistant","tool_calls":[{"id":"a","function":{"name":7}}]})"},
      {R"({"role":"user","tool_calls":[{"id":"a","function":{"name":"x"}}]})",
       R"({"role":"user","tool_calls":[{"id":"a","function":{"name":"x"}}]})"},
      // Nested members of a rewritten record keep their order; a signature survives.
      {R"({"z":{"b":1,"a":2.0},"role":"assistant","tool_calls":[{"id":"a","function":{"arguments":"{}","name":"x","thought_signature":"s"}}]})",
       R"({"role":"assistant","tool_calls":[{"id":"a","name":"x","arguments":"{}","thought_signature":"s"}],"z":{"b":1,"a":2.0}})"},
  };
  for (const Case& c : cases) {
    auto out = convertLegacyRecord(c.in);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(*out, c.want);
  }
  // Valid JSON is not enough: a record has to be an object.
  EXPECT_FALSE(convertLegacyRecord("[1]"));
}

TEST(TransformAndCopyJsonl, MissingSourceLeavesNoTarget) {
  testsupport::TempDir dir("kestovan-convert-");
  // The source is opened before any folder or temporary file is made, so the failure comes before
  // anything is written.
  EXPECT_TRUE(transformAndCopyJsonl(dir / "missing.jsonl", dir / "t/x.jsonl"));
  EXPECT_FALSE(Exists(dir / "t/x.jsonl"));
}

TEST(ReconstructSession, LegacyEventLogBecomesMessages) {
  auto msgs = reconstructSession(kLegacySessions + "/e1.events.jsonl");
  ASSERT_TRUE(msgs) << msgs.error().Message();
  // Five messages: the user's request, the reply with a call, two tool results and the closing
  // text.
  ASSERT_EQ(msgs->size(), 5u);
  const auto& m = *msgs;
  EXPECT_EQ(m[0].Role, "user");
  EXPECT_EQ(m[0].Content, "Rename parse_args to parseArgs");
  EXPECT_EQ(m[1].Role, "assistant");
  EXPECT_EQ(m[1].ReasoningContent, "Find usages first.");
  ASSERT_EQ(m[1].ToolCalls.size(), 1u);
  // Compares the call as a whole, which covers the signature as well as the id, name and
  // arguments.
  EXPECT_EQ(m[1].ToolCalls[0], (provider::ToolCall{.ID = "c1",
                                                   .Name = "grep",
                                                   .Arguments = R"({"pattern":"parse_args"})",
                                                   .ThoughtSignature = "sig1"}));
  EXPECT_EQ(m[2].ToolCallID, "c1");
  // The result record has no tool name of its own; "grep" is carried over from call c1 in the
  // reply before it.
  EXPECT_EQ(m[2].Name, "grep");
  EXPECT_EQ(m[2].Content, "main.go:3: parse_args()");
  // An answer to a call no earlier reply made has no name.
  EXPECT_EQ(m[3].ToolCallID, "zz");
  EXPECT_EQ(m[3].Name, "");
  // The empty user message gives nothing; the cut-off tail ends the log.
  EXPECT_EQ(m[4].Content, "Done.");
}

TEST(ReconstructSession, StopsAtARecordOfTheWrongShape) {
  testsupport::TempDir dir("kestovan-rebuild-");
  const std::string log = dir / "x.events.jsonl";
  // The first two records share a line with nothing between them, so the reader can't rely on line
  // breaks. The numeric content in the third stops the reading, and the valid record after it is
  // never reached.
  WriteAll(log, R"({"type":"user.message","text":"one"}{"type":"model.final","content":"two"}
{"type":"model.final","content":3}
{"type":"user.message","text":"never"})");
  auto msgs = reconstructSession(log);
  ASSERT_TRUE(msgs);
  // Stopping early is still a success, and the two messages before the bad record are kept.
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[1].Content, "two");

  // An empty user text and an unknown type are both skipped, so the result is an empty list and
  // not an error.
  WriteAll(log, R"({"type":"user.message","text":""} {"type":"other"})");
  msgs = reconstructSession(log);
  ASSERT_TRUE(msgs);
  EXPECT_TRUE(msgs->empty());
  // A log that can't be opened is reported, unlike a bad record inside one.
  EXPECT_FALSE(reconstructSession(dir / "missing.events.jsonl"));
}

TEST(SaveNativeSessionCopy, KeepsMessagesOnlyTheEventLogHolds) {
  testsupport::TempDir dir("kestovan-native-");
  const std::string src = dir / "src/s.jsonl";
  fs::create_directories(dir / "src");
  session::Session s;
  s.Add(provider::Message{.Role = "user", .Content = "first"});
  ASSERT_FALSE(session::Save(s, src));
  s.Add(provider::Message{.Role = "assistant", .Content = "appended"});
  ASSERT_FALSE(session::SaveSnapshot(s, src));
  // A precondition of the test: the second message must be absent from the transcript, or the copy
  // below could succeed without replaying the event log.
  ASSERT_EQ(ReadAll(src).find("appended"), std::string::npos) << "the save should append";

  EXPECT_TRUE(isNativeSessionEventLog(dir / "src/s.events.jsonl"));
  // The legacy log has the same file suffix, so the name alone does not decide; the missing log
  // below is refused too.
  EXPECT_FALSE(isNativeSessionEventLog(kLegacySessions + "/e1.events.jsonl"));
  EXPECT_FALSE(isNativeSessionEventLog(dir / "src/none.events.jsonl"));

  const std::string target = dir / "dst/s.jsonl";
  ASSERT_FALSE(saveNativeSessionCopy(src, target));
  // Both messages load from the copy, so the one held only by the source's event log was carried
  // over.
  EXPECT_EQ(LoadedContents(target), (std::vector<std::string>{"user:first", "assistant:appended"}));
  // The load error of a missing source is passed on to the caller.
  EXPECT_TRUE(saveNativeSessionCopy(dir / "src/none.jsonl", dir / "dst/none.jsonl"));
}

}  // namespace
}  // namespace kestovan::migration
