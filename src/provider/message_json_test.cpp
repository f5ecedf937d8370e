/*
 * Checks the JSON forms of the provider records against exact bytes, exact error texts and each
 * other. Message cases go through two helpers: WriteBoth compares the direct writer with the tree
 * writer, and ReadBoth compares the transcript reader with the tree reader over two kinds of
 * parse. A case that states one expected result therefore holds for every path. Tables cover
 * well-formed records, wrong types, malformed lines and the edges of the grammar. The other
 * records, which have only tree forms here, are tested directly at the end.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "provider/types.h"

// Designated initializers name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestovan::provider {
namespace {

using base::Json;

// Both writers of a message must produce the same bytes.
std::string WriteBoth(const Message& m) {
  // The direct form is returned after the comparison, so a caller that checks it against a golden
  // line has checked both writers.
  const std::string fast = MarshalMessage(m);
  EXPECT_EQ(fast, base::WriteJson(ToJson(m)));
  return fast;
}

// Every reader of a line must agree: the transcript reader, and the tree reader over either parse.
base::Result<Message> ReadBoth(std::string_view line) {
  auto fast = UnmarshalMessage(line);
  auto tree = base::ParseJson(line);
  // This parse keeps numbers as written, as raw values, so the tree reader must convert them
  // before it can read them. That covers a path the plain parse does not.
  auto kept = base::ParseJsonKeepNumbers(line);
  EXPECT_EQ(tree.has_value(), kept.has_value()) << line;
  // Without a tree there is nothing to decode, so the transcript reader must have failed too, and
  // with the tree parser's own message behind the usual prefix. Returns before the trees are used.
  if (!tree) {
    EXPECT_FALSE(fast) << line;
    if (!fast) {
      EXPECT_EQ(fast.error().Message(), "provider: decode message: " + tree.error().Message());
    }
    return fast;
  }
  // Pointers, so that the two trees are compared in turn without being copied.
  for (const Json* j : {&*tree, &*kept}) {
    auto slow = MessageFromJson(*j);
    EXPECT_EQ(fast.has_value(), slow.has_value()) << line;
    // Values or errors are compared only when both sides agree on the verdict; a disagreement has
    // been reported by the check above, and reading the missing side would be wrong.
    if (fast && slow) {
      EXPECT_EQ(*fast, *slow) << line;
    } else if (!fast && !slow) {
      EXPECT_EQ(fast.error().Message(), slow.error().Message()) << line;
    }
  }
  return fast;
}

// line holds the exact bytes expected for message, and is also the input for reading it back. name
// only labels a failure.
struct Golden {
  const char* name;
  Message message;
  const char* line;
};

std::vector<Golden> Goldens() {
  std::vector<Golden> out;

  // The smallest message: role is the one key written without a condition.
  out.push_back({"role only", Message{.Role = "user"}, R"({"role":"user"})"});

  {
    ToolCall read{.ID = "call_1",
                  .Name = "read_file",
                  .Arguments = R"({"path":"a<b>&c.go"})",
                  .ResolvedName = "fs_read",
                  .CapabilityID = "cap.fs",
                  .ResolvedReadOnly = true};
    // Has a read-only flag of false, which must still be written, unlike an unset one. The empty
    // arguments must appear as well.
    ToolCall edit{.ID = "call_2",
                  .Name = "edit",
                  .Arguments = "",
                  .ThoughtSignature = "ts==",
                  .Diff = "@@ -1 +1 @@\n-a\n+b\n",
                  .Added = 1,
                  .Removed = 1,
                  .ResolvedReadOnly = false};
    // Shows that id, name and arguments are written when empty, while the unset flag leaves no
    // key.
    ToolCall bare{.ID = "", .Name = "x", .Arguments = ""};
    // The tab and newlines in the message are real characters, but in the raw literals of the
    // expected line \t and \n are the two-character JSON escapes.
    out.push_back(
        {"assistant with tool calls",
         Message{.Role = "assistant",
                 .Content = "Checking.",
                 .ReasoningContent = "think\tfirst",
                 .ReasoningSignature = "sig",
                 .ToolCalls = {read, edit, bare},
                 .WorkDurationMs = 1234,
                 .CreatedAt = 1733412934512},
         R"({"role":"assistant","content":"Checking.","reasoning_content":"think\tfirst",)"
         R"("reasoning_signature":"sig","tool_calls":[)"
         R"({"id":"call_1","name":"read_file","arguments":"{\"path\":\"a\u003cb\u003e\u0026c.go\"}",)"
         R"("resolved_name":"fs_read","capability_id":"cap.fs","resolved_read_only":true},)"
         R"({"id":"call_2","name":"edit","arguments":"","thought_signature":"ts==",)"
         R"("diff":"@@ -1 +1 @@\n-a\n+b\n","added":1,"removed":1,"resolved_read_only":false},)"
         R"({"id":"","name":"x","arguments":""}],"workDurationMs":1234,"createdAt":1733412934512})"});
  }

  // The second citation sets only source, so its zero line numbers and empty strings must vanish.
  // The negative createdAt shows that only zero counts as unset.
  out.push_back(
      {"user with citations and images",
       Message{.Role = "user",
               .Content = "fix it\n<prefs>terse</prefs>",
               .RawContent = "fix it",
               .ProviderContent = "legacy",
               .Images = {"data:image/png;base64,AAAA", "data:image/jpeg;base64,"},
               .MemoryCitations = {{.ID = "m1",
                                    .Source = "memory/notes.md",
                                    .LineStart = 3,
                                    .LineEnd = 9,
                                    .Note = "build flags",
                                    .Kind = "project"},
                                   {.Source = "global.md"}},
               .CreatedAt = -5,
               .Edited = true,
               .Original = "fix",
               .LocalOnly = true},
       R"({"role":"user","content":"fix it\n\u003cprefs\u003eterse\u003c/prefs\u003e",)"
       R"("raw_content":"fix it","provider_content":"legacy",)"
       R"("images":["data:image/png;base64,AAAA","data:image/jpeg;base64,"],)"
       R"("memoryCitations":[{"id":"m1","source":"memory/notes.md","lineStart":3,"lineEnd":9,)"
       R"("note":"build flags","kind":"project"},{"source":"global.md"}],)"
       R"("createdAt":-5,"edited":true,"original":"fix","local_only":true})"});

  // Ordinary non-ASCII text stays as UTF-8, but U+2028 and the control character 0x01 are written
  // as escapes. The expected line is not a raw literal, so its backslashes are doubled.
  out.push_back({"tool result with non-ASCII text",
                 Message{.Role = "tool",
                         .Content = "Grüße 注意 😀\u2028\x01",
                         .ToolCallID = "call_1",
                         .Name = "read_file"},
                 "{\"role\":\"tool\",\"content\":\"Grüße 注意 😀\\u2028\\u0001\","
                 "\"tool_call_id\":\"call_1\",\"name\":\"read_file\"}"});

  // The first completed tool fills every field and the second only its name, so both forms of an
  // item stand in one list.
  out.push_back({"interrupted turn",
                 Message{.Role = "assistant",
                         .InterruptedTurn =
                             InterruptedTurnRecovery{.Pending = true,
                                                     .CompletedTools = {{.ID = "c1",
                                                                         .Name = "write_file",
                                                                         .Files = {"a.go", "b.go"},
                                                                         .Added = 4,
                                                                         .Removed = 2},
                                                                        {.Name = "grep"}},
                                                     .InterruptedTools = {"shell"},
                                                     .DroppedPartialText = true,
                                                     .DroppedPartialReasoning = true}},
                 R"({"role":"assistant","interrupted_turn":{"pending":true,"completed_tools":[)"
                 R"({"id":"c1","name":"write_file","files":["a.go","b.go"],"added":4,"removed":2},)"
                 R"({"name":"grep"}],"interrupted_tools":["shell"],"dropped_partial_text":true,)"
                 R"("dropped_partial_reasoning":true}})"});

  // A present but empty record is still written.
  out.push_back({"empty interrupted turn",
                 Message{.Role = "assistant", .InterruptedTurn = InterruptedTurnRecovery{}},
                 R"({"role":"assistant","interrupted_turn":{}})"});
  return out;
}

// Each golden is checked both ways: the message must write as the line, and the line must read as
// the message.
TEST(MessageJson, GoldenLinesAndRoundTrip) {
  for (const auto& g : Goldens()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(WriteBoth(g.message), g.line);
    // Reads the golden line rather than the writer's output, so a fault in the writer can't hide
    // one in the reader.
    auto back = ReadBoth(g.line);
    // Must be an ASSERT, since the next line uses the value. It ends the whole test, so goldens
    // after a failed one are not tried.
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, g.message);
  }
}

TEST(MessageJson, InvalidUTF8IsReplacedWhenWritten) {
  // The literal is split in two because a hex escape takes all hex digits that follow: "\xffb"
  // would be one escape, not the byte 0xFF and a b.
  Message m{.Role = "user",
            .Content =
                "a\xff"
                "b"};
  EXPECT_EQ(WriteBoth(m), R"({"role":"user","content":"a\ufffdb"})");
}

TEST(MessageJson, ReadingIgnoresUnknownKeysAndNulls) {
  // content comes first as null and then as text, and the later one counts. "Content" differs in
  // case, so it is an unknown key and must not touch the field. createdAt is the largest int64_t.
  auto m = ReadBoth(
      R"({"role":"assistant","extra":{"deep":[1,{"x":null}]},"content":null,)"
      R"("tool_calls":[{"id":"a","name":"n","arguments":"{}","future":true,"resolved_read_only":null}],)"
      R"("images":null,"interrupted_turn":null,"createdAt":9223372036854775807,)"
      R"("Content":"case matters","content":"last wins"})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Role, "assistant");
  EXPECT_EQ(m->Content, "last wins");
  ASSERT_EQ(m->ToolCalls.size(), 1u);
  EXPECT_EQ(m->ToolCalls[0].Arguments, "{}");
  // Null leaves the flag unset, which is not the same as false.
  EXPECT_EQ(m->ToolCalls[0].ResolvedReadOnly, std::nullopt);
  EXPECT_TRUE(m->Images.empty());
  EXPECT_FALSE(m->InterruptedTurn);
  EXPECT_EQ(m->CreatedAt, INT64_MAX);

  auto escaped = ReadBoth(R"({"role":"user","content":"\u003c\ud83d\ude00\n"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->Content, "<😀\n");
}

TEST(MessageJson, ReadingRejectsWrongTypes) {
  // Each error names the path to the bad value, through lists and nested records. 1e3 is refused
  // although it equals 1000, and 9223372036854775808 is one past the largest int64_t. In
  // "files":[null,3] the null is accepted but still counts, so the fault is at files[1].
  const std::pair<const char*, const char*> cases[] = {
      {R"({"role":1})", "provider: decode message: role: expected string, got number"},
      {R"({"role":"user","edited":"yes"})",
       "provider: decode message: edited: expected boolean, got string"},
      {R"({"createdAt":1.5})",
       "provider: decode message: createdAt: expected integer, got non-integer number"},
      {R"({"createdAt":1e3})",
       "provider: decode message: createdAt: expected integer, got non-integer number"},
      {R"({"createdAt":9223372036854775808})",
       "provider: decode message: createdAt: integer out of range"},
      {R"({"images":"data:x"})", "provider: decode message: images: expected array, got string"},
      {R"({"images":["a",2]})", "provider: decode message: images[1]: expected string, got number"},
      {R"({"tool_calls":[{"id":"a"},{"added":true}]})",
       "provider: decode message: tool_calls[1].added: expected integer, got boolean"},
      {R"({"tool_calls":[{"resolved_read_only":"true"}]})",
       "provider: decode message: tool_calls[0].resolved_read_only: expected boolean, got string"},
      {R"({"memoryCitations":[{"lineStart":{}}]})",
       "provider: decode message: memoryCitations[0].lineStart: expected integer, got object"},
      {R"({"interrupted_turn":{"completed_tools":[{"files":[null,3]}]}})",
       "provider: decode message: interrupted_turn.completed_tools[0].files[1]: expected string, "
       "got number"},
      {R"({"interrupted_turn":[]})",
       "provider: decode message: interrupted_turn: expected object, got array"},
      {R"(["role"])", "provider: decode message: expected object, got array"},
      {R"("user")", "provider: decode message: expected object, got string"},
  };
  for (const auto& [line, want] : cases) {
    auto m = ReadBoth(line);
    ASSERT_FALSE(m) << line;
    EXPECT_EQ(m.error().Message(), want);
  }
}

TEST(MessageJson, ReadingRejectsMalformedLines) {
  // In turn: an empty line, an unclosed object, trailing text, a trailing comma, invalid UTF-8,
  // and a second object after the first.
  for (const char* line : {"", "{", R"({"role":"user"} x)", R"({"role":"user",})",
                           "{\"role\":\"a\xff\"}", R"({"role":"user"}{"role":"user"})"}) {
    auto m = ReadBoth(line);
    ASSERT_FALSE(m) << line;
    // The "json: " part marks a syntax error, as against a wrong type in a valid line. The rest is
    // not spelled out here, but ReadBoth has compared it between the readers.
    EXPECT_TRUE(m.error().Message().starts_with("provider: decode message: json: "))
        << m.error().Message();
  }
}

// Lines at the edges of the JSON grammar, where simdjson and the tree parser used to part: every
// reader gives the same verdict, and what it accepts is written and read back the same.
TEST(MessageJson, ReadersAgreeAtTheEdgesOfTheGrammar) {
  using namespace std::string_literals;
  // With the object around them these nest 2001 and 10001 levels deep. The first must pass and the
  // second fail; the exact limit between them is not fixed by this test.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const std::string too_deep = std::string(10000, '[') + std::string(10000, ']');
  const struct {
    // A std::string rather than a C string, because some lines hold a raw NUL, which would end a C
    // string early. Those literals use the s suffix for the same reason.
    std::string line;
    std::optional<Message> want;  // none: rejected with error
    // Set exactly when want is empty, and then compared in full.
    const char* error;
  } cases[] = {
      // Integers past 64 bits are valid JSON: ignored in an unknown key, out of range in a field.
      {R"({"role":"user","x":123456789012345678901234567890})", Message{.Role = "user"}, nullptr},
      {R"({"role":"user","x":[18446744073709551616,-9223372036854775809]})",
       Message{.Role = "user"}, nullptr},
      {R"({"createdAt":123456789012345678901234567890})", std::nullopt,
       "provider: decode message: createdAt: integer out of range"},
      {R"({"createdAt":18446744073709551615})", std::nullopt,
       "provider: decode message: createdAt: integer out of range"},
      {R"({"createdAt":1e30})", std::nullopt,
       "provider: decode message: createdAt: integer out of range"},
      // Numbers beyond double range are an error wherever they are.
      {R"({"role":"user","x":1e400})", std::nullopt,
       "provider: decode message: json: number out of range"},
      {R"({"role":"user","x":[1e-400]})", Message{.Role = "user"}, nullptr},
      // Zero is 0 however it is written.
      {R"({"role":"user","createdAt":-0})", Message{.Role = "user"}, nullptr},
      {R"({"role":"user","workDurationMs":-0.0,"createdAt":0e3})", Message{.Role = "user"},
       nullptr},
      {R"({"role":"user","createdAt":-9223372036854775808})",
       Message{.Role = "user", .CreatedAt = INT64_MIN}, nullptr},
      // NUL: escaped it is a character, raw it is an error.
      {R"({"role":"user","content":"a\u0000b"})", Message{.Role = "user", .Content = "a\0b"s},
       nullptr},
      {"{\"role\":\"user\",\"content\":\"a\0b\"}"s, std::nullopt,
       "provider: decode message: json: invalid character '\\x00' in string literal"},
      {"{\"role\":\"user\"}\0"s, std::nullopt,
       "provider: decode message: json: invalid character '\\x00' after top-level value"},
      {"{\"role\":\"user\"}\0{\"role\":\"x\"}"s, std::nullopt,
       "provider: decode message: json: invalid character '\\x00' after top-level value"},
      // Invalid text in strings, a byte order mark, trailing bytes.
      {"{\"role\":\"user\",\"x\":\"\xc0\xaf\"}", std::nullopt,
       "provider: decode message: json: invalid UTF-8 in string literal"},
      {R"({"role":"user","content":"\ud83d"})", std::nullopt,
       "provider: decode message: json: unpaired surrogate in \\u escape"},
      {"\xEF\xBB\xBF{\"role\":\"user\"}", std::nullopt,
       "provider: decode message: json: invalid character '\xc3\xaf' looking for beginning of "
       "value"},
      {"{\"role\":\"user\"}\r\n", Message{.Role = "user"}, nullptr},
      {R"({"role":"user"}])", std::nullopt,
       "provider: decode message: json: invalid character ']' after top-level value"},
      // Nesting: deeper than simdjson goes is still valid; past the grammar's limit it is not.
      {R"({"role":"user","x":)" + deep + "}", Message{.Role = "user"}, nullptr},
      {R"({"role":"user","x":)" + too_deep + "}", std::nullopt,
       "provider: decode message: json: exceeded max depth"},
      // A repeated key keeps its first place and its last value.
      {R"({"role":1,"content":"c","role":"user"})", Message{.Role = "user", .Content = "c"},
       nullptr},
      {R"({"role":"user","content":5,"role":7})", std::nullopt,
       "provider: decode message: role: expected string, got number"},
      {R"({"tool_calls":[{"id":"a","id":"b","name":"n","arguments":"{}"}],"role":"assistant"})",
       Message{.Role = "assistant", .ToolCalls = {{.ID = "b", .Name = "n", .Arguments = "{}"}}},
       nullptr},
  };
  for (const auto& c : cases) {
    // Only the first 80 bytes are shown, which keeps the deep nesting cases, up to some 20,000
    // brackets, out of the failure output.
    SCOPED_TRACE(base::Quote(c.line.substr(0, 80)));
    auto m = ReadBoth(c.line);
    // A rejected line has no message to compare, so the case ends here, before m is used.
    if (!c.want) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(*m, *c.want);
    // The accepted line may be spelled differently from what is written: a createdAt of -0 reads
    // as 0 and is then left out. So the message, not the text, must survive a second trip.
    auto back = ReadBoth(WriteBoth(*m));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, *m);
  }
}

// The transcript reader reads values as it goes and checks what the message does not read: a
// fault anywhere in a line, in a field or deep in a member it ignores, is the tree reader's to
// report; lines it does not take on itself still read as the tree reads them.
TEST(MessageJson, ReaderChecksEveryPartOfTheLine) {
  // Each line has a fault in its syntax or text. Most sit in the value of the unknown key x, which
  // a reader that merely skipped ignored members would miss. The last two hold a cut-off UTF-8
  // sequence and a surrogate encoded as UTF-8.
  const char* const rejected[] = {
      R"({"role":"user","x":[1,]})",
      R"({"role":"user","x":{"a":1,}})",
      R"({"role":"user","x":{"a" 1}})",
      R"({"role":"user","x":{1:2}})",
      R"({"role":"user","x":[1 2]})",
      R"({"role":"user","x":[}})",
      R"({"role":"user","x":{]})",
      R"({"role":"user","x":01})",
      R"({"role":"user","x":-})",
      R"({"role":"user","x":1.})",
      R"({"role":"user","x":.5})",
      R"({"role":"user","x":+1})",
      R"({"role":"user","x":1e})",
      R"({"role":"user","x":0x1F})",
      R"({"role":"user","x":nul})",
      R"({"role":"user","x":tru})",
      R"({"role":"user","x":nullx})",
      R"({"role":"user","x":"\q"})",
      R"({"role":"user","x":"\u12G4"})",
      R"({"role":"user","x":"\u12"})",
      R"({"role":"user","x":"\udc00"})",
      R"({"role":"user","x":{"\ud800":1}})",
      R"({"role":"user","createdAt":01})",
      R"({"role":"user","edited":tru})",
      R"({"role":"user","content":nul})",
      R"({"role":"user","images":[,]})",
      R"({"role":"user","images":["a"})",
      R"({"role":"user","tool_calls":[{}])",
      R"({"role":"user","content":"a\"})",
      R"({"role":"user" "content":"a"})",
      R"({"role":"user",,"content":"a"})",
      R"({"role":"user":"content"})",
      R"({"role":"user"}})",
      R"({"role":"user"} {})",
      R"({"role":"user","x":"a)"
      "\t"
      R"(b"})",
      "{\"role\":\"us\xe2\x80\"}",
      "{\"role\":\"user\",\"x\":[\"\xed\xa0\x80\"]}",
  };
  for (const char* line : rejected) {
    // Only the rejection is asserted here; that the error is the tree parser's is checked inside
    // ReadBoth.
    auto m = ReadBoth(line);
    EXPECT_FALSE(m) << line;
  }
  const std::pair<const char*, Message> accepted[] = {
      // Escapes in keys, surrogate pairs, numbers other than short integers, nesting, white space.
      {R"({"r\u006fle":"user","content":"\ud83d\ude00 \u00e9\u4e2d\/"})",
       Message{.Role = "user", .Content = "😀 é中/"}},
      {R"({"role":"user","x":[1.5,-2e-3,1E+2,0,-0,123456789012345678901],"createdAt":1234567890123})",
       Message{.Role = "user", .CreatedAt = 1234567890123}},
      {R"({"role":"user","x":{"a":{"b":[[[{}]]],"c":"d"},"e":[true,false,null]}})",
       Message{.Role = "user"}},
      {" \t\r\n{ \"role\" : \"user\" , \"images\" : [ \"a\" , \"b\" ] , \"edited\" : true } \n",
       Message{.Role = "user", .Images = {"a", "b"}, .Edited = true}},
      {R"({"role":"user","createdAt":-999999999999999999,"workDurationMs":999999999999999999})",
       Message{
           .Role = "user", .WorkDurationMs = 999999999999999999, .CreatedAt = -999999999999999999}},
      {R"({"role":"user","createdAt":-1234567890123456789})",
       Message{.Role = "user", .CreatedAt = -1234567890123456789}},
  };
  for (const auto& [line, want] : accepted) {
    auto m = ReadBoth(line);
    // The message on failure includes the line, as there is no trace for this table.
    ASSERT_TRUE(m) << line << ": " << m.error().Message();
    EXPECT_EQ(*m, want) << line;
  }
}

TEST(MessageJson, ReusedReaderHandlesLinesOfAnySize) {
  // The per-thread buffer grows and shrinks between lines; each line is read on its own.
  const Message big{.Role = "tool", .Content = std::string(100'000, 'x')};
  const Message small{.Role = "user", .Content = "y"};
  // Big, small, big: the middle line runs after a much longer one, and the last must grow again
  // from whatever the small one left.
  for (const Message* m : {&big, &small, &big}) {
    auto back = UnmarshalMessage(MarshalMessage(*m));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *m);
  }
  // A shorter line read after a longer one must not see the old bytes.
  auto back = UnmarshalMessage(R"({"role":"u"})");
  // Checked before use; the role alone then shows whether the short line was read by its own
  // length.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Role, "u");
}

TEST(ToolSchemaJson, ParametersAreEmbeddedJson) {
  // The schema text has spaces and a newline that must go, and a 1.50 that must not turn into 1.5.
  // The angle brackets in the description are escaped as in any string.
  auto j = ToJson(ToolSchema{.Name = "read",
                             .Description = "Read <file>",
                             .Parameters = "{ \"type\": \"object\",\n \"properties\": "
                                           "{\"n\": {\"maximum\": 1.50}} }"});
  ASSERT_TRUE(j);
  EXPECT_EQ(base::WriteJson(*j),
            R"({"name":"read","description":"Read \u003cfile\u003e",)"
            R"("parameters":{"type":"object","properties":{"n":{"maximum":1.50}}}})");

  // A schema with nothing set still writes all three keys, with null for the parameters.
  auto empty = ToJson(ToolSchema{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(base::WriteJson(*empty), R"({"name":"","description":"","parameters":null})");

  // Text that is not JSON is refused when encoding instead of being embedded. Only the front of
  // the error is compared, up to where the parser's own words begin.
  auto bad = ToJson(ToolSchema{.Name = "t", .Parameters = "{oops"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("provider: encode tool schema t: parameters: "));

  // Numbers must be kept as written in this parse for the 1.50 to reach Parameters unchanged. The
  // unknown key x is passed over.
  auto parsed = base::ParseJsonKeepNumbers(
      R"({"name":"read","parameters":{"type":"object","maximum":1.50},"x":1})");
  ASSERT_TRUE(parsed);
  auto schema = ToolSchemaFromJson(*parsed);
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->Name, "read");
  EXPECT_EQ(schema->Parameters, R"({"type":"object","maximum":1.50})");

  // The reverse of the empty schema above: null comes back as empty text, not as the text "null".
  auto null_params = base::ParseJson(R"({"name":"n","parameters":null})");
  ASSERT_TRUE(null_params);
  auto no_params = ToolSchemaFromJson(*null_params);
  ASSERT_TRUE(no_params);
  EXPECT_EQ(no_params->Parameters, "");

  // A wrong type in name is reported with the schema's own prefix, which ToolSchemaFromJson
  // supplies itself.
  auto wrong = base::ParseJson(R"({"name":["n"]})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(ToolSchemaFromJson(*wrong).error().Message(),
            "provider: decode tool schema: name: expected string, got array");
}

// Effort has three states to keep apart when writing: absent, present but empty, and set.
TEST(SelectionJson, PresentEmptyEffortIsWritten) {
  EXPECT_EQ(base::WriteJson(ToJson(Selection{.Ref = "p/m"})), R"({"ref":"p/m"})");
  EXPECT_EQ(base::WriteJson(ToJson(Selection{.Ref = "p/m", .Effort = ""})),
            R"({"ref":"p/m","effort":""})");
  EXPECT_EQ(base::WriteJson(ToJson(Selection{.Ref = "p/m", .Effort = "high"})),
            R"({"ref":"p/m","effort":"high"})");

  // The vector's type is spelled out so that the inner braces build a Selection. Null and a
  // missing key must both give an absent effort, while "" must stay present.
  for (const auto& [text, want] : std::vector<std::pair<const char*, Selection>>{
           {R"({"ref":"p/m","effort":""})", {.Ref = "p/m", .Effort = ""}},
           {R"({"ref":"p/m"})", {.Ref = "p/m"}},
           {R"({"ref":"p/m","effort":null})", {.Ref = "p/m"}},
       }) {
    // The parsed tree is a temporary that lives until the end of this statement, long enough for
    // the decoder to read it.
    auto s = SelectionFromJson(*base::ParseJson(text));
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(*s, want) << text;
  }
  // Null is the only other type let through for effort; a number is an error.
  EXPECT_FALSE(SelectionFromJson(*base::ParseJson(R"({"ref":"p","effort":1})")));
}

TEST(DescriptorJson, GoldenAndRoundTrip) {
  // vision and two of the reasoning flags are left false, so the expected text also shows that
  // false flags are dropped.
  const Descriptor d{.Ref = "orcalume/v4-flash",
                     .DisplayName = "V4 Flash",
                     .Model = "v4-flash",
                     .ContextWindow = 1000000,
                     .PricingCurrency = "USD",
                     .CacheHitPerMillion = 0.0028,
                     .InputPerMillion = 0.14,
                     .OutputPerMillion = 0.28,
                     .Tools = true,
                     .Reasoning = true,
                     .Efforts = {"low", "high"},
                     .DefaultEffort = "high",
                     .ReasoningRoundTrip = true};
  // Serves as both expected output and input. The prices must come out as short as they were
  // given, 0.0028 and not a longer run of digits.
  const std::string want =
      R"({"ref":"orcalume/v4-flash","displayName":"V4 Flash","model":"v4-flash",)"
      R"("contextWindow":1000000,"pricingCurrency":"USD","cacheHitPerMillion":0.0028,)"
      R"("inputPerMillion":0.14,"outputPerMillion":0.28,"tools":true,"reasoning":true,)"
      R"("efforts":["low","high"],"defaultEffort":"high","reasoningRoundTrip":true})";
  EXPECT_EQ(base::WriteJson(ToJson(d)), want);
  auto back = DescriptorFromJson(*base::ParseJson(want));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  // Prices kept as raw literals read as numbers too.
  auto raw = DescriptorFromJson(*base::ParseJsonKeepNumbers(want));
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(*raw, d);

  // With only ref set, all the zero numbers, empty strings and false flags disappear.
  EXPECT_EQ(base::WriteJson(ToJson(Descriptor{.Ref = "x"})), R"({"ref":"x"})");
}

// Calls the readers for the nested records on their own, not through a message.
TEST(RecordJson, SubRecordsFromJson) {
  auto call = ToolCallFromJson(*base::ParseJson(R"({"id":"a","name":"n","arguments":""})"));
  ASSERT_TRUE(call);
  // An empty arguments string equals the field's default, so the expected value need not name it.
  EXPECT_EQ(*call, (ToolCall{.ID = "a", .Name = "n"}));
  auto citation = MemoryCitationFromJson(*base::ParseJson(R"({"source":"s","lineEnd":"x"})"));
  ASSERT_FALSE(citation);
  // The path starts at the record that was passed in: lineEnd alone, without the
  // memoryCitations[0] it would have inside a message.
  EXPECT_EQ(citation.error().Message(),
            "provider: decode memory citation: lineEnd: expected integer, got string");
  auto summary = InterruptedToolSummaryFromJson(*base::ParseJson(R"({"name":"w","files":["a"]})"));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->Files, std::vector<std::string>{"a"});
  auto turn = InterruptedTurnRecoveryFromJson(*base::ParseJson(R"({"pending":true})"));
  ASSERT_TRUE(turn);
  EXPECT_TRUE(turn->Pending);
}

}  // namespace
}  // namespace kestovan::provider
