/*
 * Tests the pointer checks, the tree edits and the owner encoding of externalized fields. Small
 * builders make a history page, a session event and a snapshot whose other content is fixed, so a
 * case varies only the pointers in the owner's lists. The large table runs whole owners through
 * their encoders and compares full bytes, a piece of the output or the failure text. The later
 * tests call the single functions directly, which reaches messages that the owner encoders cover
 * with an earlier check.
 */
#include "remote/protocol/externalized.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_testing.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {
namespace externalized_test {

using recordstest::J;

const std::string kSha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Everything but the pointer is valid, so a failing case can be blamed on the pointer; tests of
// the other rules change a field afterwards.
ExternalizedField entry(std::string pointer) {
  return ExternalizedField{.JSONPointer = std::move(pointer),
                           .ContentRef = "content_1",
                           .TotalBytes = 2,
                           .SHA256 = kSha};
}
std::vector<ExternalizedField> entries(std::vector<std::string> pointers) {
  std::vector<ExternalizedField> out;
  for (std::string& p : pointers) out.push_back(entry(std::move(p)));
  return out;
}
// The keys stand in ascending order, which is how the encoder writes them when a list has entries.
std::string entryJSON(std::string_view pointer) {
  return "{'contentRef':'content_1','jsonPointer':'" + std::string(pointer) + "','sha256':'" +
         kSha + "','totalBytes':2,'truncated':false}";
}

HistoryPage page(std::vector<std::string> pointers = {}) {
  HistoryPage p;
  p.SnapshotID = "snapshot_1";
  // Two messages, so indexes 0 and 1 exist. The second has no creation time, and the expected
  // bytes show that its key is left out.
  p.Messages = {{.Role = "user", .Content = "hi", .CreatedAtMs = 1},
                {.Role = "assistant", .Content = "there"}};
  p.EndTurn = 1;
  p.TotalTurns = 1;
  p.ActualTurns = 1;
  p.Externalized = entries(std::move(pointers));
  return p;
}

SessionEvent event(std::vector<std::string> pointers) {
  SessionEvent e;
  e.SubscriptionID = "subscription_1";
  e.HostEpoch = "host_1";
  e.Target = {.WorkspaceID = "workspace_1", .SessionID = "session_1"};
  e.RuntimeEpoch = "runtime_1";
  e.Seq = 3;
  // The cost 1.50 would lose its last zero if the event passed through a floating-point number, so
  // it shows whether literals survive the rewrite.
  e.Event.text = J(
      "{'kind':'tool_result','tool':{'id':'t1','output':'long','err':''},'usage':{'cost':1.50}}");
  e.Externalized = entries(std::move(pointers));
  return e;
}

// Two lists are at play: own holds pointers from the snapshot's root, in_page those from the root
// of the nested page.
SessionSnapshot snapshot(std::vector<std::string> own, std::vector<std::string> in_page = {}) {
  SessionSnapshot s;
  s.SnapshotID = "snapshot_1";
  s.History = page(std::move(in_page));
  s.Meta.Goal = "ship it";
  // A single live event, so index 1 passes the type walk and fails only in the data.
  s.Runtime.LiveEvents = {RawJSON{J("{'kind':'text','text':'hello'}")}};
  s.Mirror.SessionJSONL = "{}\n";
  s.Externalized = entries(std::move(own));
  return s;
}

// One table row; encode is a callable so that the owner is built and encoded inside the loop,
// under the row's trace.
struct EncodeCase {
  std::string_view name;
  std::function<base::Result<std::string>()> encode;
  std::string want;    // the bytes, a piece of them, or the failure's text
  bool whole = true;   // want is the whole encoding (else a piece of it)
  bool fails = false;  // want is a failure text
};

const std::string kNotMarked = "jsonPointer does not identify a schema-marked externalizable string";
// An entry's own check gives this text before the pointer parser is reached, so the parser's RFC
// wording does not appear in this table.
const std::string kBadPointer = "params.jsonPointer must be a non-empty RFC 6901 pointer";

TEST(ExternalizedTest, OwnersEncodeTable) {
  // The pointers are captured by value because the inner function runs later, after the outer
  // call's argument is gone.
  auto pageOf = [](std::vector<std::string> p) { return [p] { return Encode(page(p)); }; };
  auto eventOf = [](std::vector<std::string> p) { return [p] { return event(p).MarshalJSON(); }; };
  auto snapOf = [](std::vector<std::string> own, std::vector<std::string> in_page = {}) {
    return [own, in_page] { return snapshot(own, in_page).MarshalJSON(); };
  };
  // /messages/0/role has a good form but no mark; /messages/5/content fits the types but the page
  // has two messages; /messages/0/summary names a field the encoder left out, which is absent
  // rather than null. The nested row shows that a page inside a snapshot applies its own list: the
  // snapshot's /history/messages/1/content nulls the second message while the page's
  // /messages/0/content nulls the first.
  const std::vector<EncodeCase> cases = {
      {"page content: null, sorted keys", pageOf({"/messages/0/content"}),
       J("{'actualTurns':1,'endTurn':1,'externalized':[" + entryJSON("/messages/0/content") +
         "],'hasOlder':false,'messages':[{'content':null,'createdAtMs':1,'role':'user'},{"
         "'content':'there','role':'assistant'}],'snapshotId':'snapshot_1','startTurn':0,"
         "'totalTurns':1}")},
      {"empty list: the ordinary encoding", pageOf({}),
       J("{'snapshotId':'snapshot_1','messages':[{'role':'user','content':'hi','createdAtMs':1},{"
         "'role':'assistant','content':'there'}],'startTurn':0,'endTurn':1,'totalTurns':1,"
         "'actualTurns':1,'hasOlder':false,'externalized':[]}")},
      {"index with a leading zero", pageOf({"/messages/00/content"}), kNotMarked, true, true},
      {"field not marked", pageOf({"/messages/0/role"}), kNotMarked, true, true},
      {"a record, not a field", pageOf({"/messages/0"}), kNotMarked, true, true},
      {"no leading slash", pageOf({"messages/0/content"}), kBadPointer, true, true},
      {"empty pointer", pageOf({""}), kBadPointer, true, true},
      {"tilde escape", pageOf({"/a~2b"}), kBadPointer, true, true},
      {"twice", pageOf({"/messages/0/content", "/messages/0/content"}),
       "externalized jsonPointer values must be unique", true, true},
      {"index beyond the list", pageOf({"/messages/5/content"}),
       "externalized pointer array index is out of range", true, true},
      {"optional field left out", pageOf({"/messages/0/summary"}),
       "externalized pointer target is absent", true, true},
      {"tool call below an absent list", pageOf({"/messages/0/toolCalls/0/diff"}),
       "externalized pointer parent is absent", true, true},
      {"event tool output, literal numbers kept", eventOf({"/event/tool/output"}),
       J("'event':{'kind':'tool_result','tool':{'err':'','id':'t1','output':null},'usage':{"
         "'cost':1.50}}"),
       false},
      {"event place not marked", eventOf({"/event/tool/id"}), kNotMarked, true, true},
      {"event kind not marked", eventOf({"/event/kind"}), kNotMarked, true, true},
      {"event option below an absent ask", eventOf({"/event/ask/questions/0/options/1/description"}),
       "externalized pointer parent is absent", true, true},
      {"event list index not canonical", eventOf({"/event/ask/questions/01/prompt"}), kNotMarked,
       true, true},
      {"snapshot transcript key with a full stop", snapOf({"/mirror/session.jsonl"}),
       J("'mirror':{'session.jsonl':null}"), false},
      {"snapshot goal", snapOf({"/meta/goal"}), J("'goal':null"), false},
      {"snapshot live event", snapOf({"/runtime/liveEvents/0/text"}),
       J("'liveEvents':[{'kind':'text','text':null}]"), false},
      {"snapshot live event beyond the list", snapOf({"/runtime/liveEvents/1/text"}),
       "externalized pointer array index is out of range", true, true},
      {"snapshot live event kind", snapOf({"/runtime/liveEvents/0/kind"}), kNotMarked, true, true},
      {"snapshot pending prompt subject (null prompt)", snapOf({"/pendingPrompt/approval/subject"}),
       "externalized pointer parent is absent", true, true},
      {"snapshot nested page and own list", snapOf({"/history/messages/1/content"},
                                                   {"/messages/0/content"}),
       J("'messages':[{'content':null,'createdAtMs':1,'role':'user'},{'content':null,'role':"
         "'assistant'}]"),
       false},
      {"snapshot page places need /history", snapOf({"/messages/0/content"}), kNotMarked, true,
       true},
      {"nested page's own list fails the snapshot", snapOf({}, {"/messages/9/content"}),
       "externalized pointer array index is out of range", true, true},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = c.encode();
    if (c.fails) {
      // ASSERT leaves the whole test, so the rows after a wrongly successful one are not run; the
      // unexpected-failure branch below records the failure and goes on.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    } else if (!got) {
      ADD_FAILURE() << got.error().Message();
    } else if (c.whole) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_NE(got->find(c.want), std::string::npos) << *got;
    }
  }
}

// An entry is checked by its own rules before its place.
TEST(ExternalizedTest, EntriesPassTheirOwnRulesFirst) {
  std::vector<ExternalizedField> list = entries({"/messages/0/content"});
  list[0].SHA256 = "ABC";
  EXPECT_EQ(validateExternalizedPointers(HistoryPage::Schema(), list).Message(),
            "params.sha256 must be a lowercase SHA-256 hex value");
  // This pointer is not marked either, yet the truncation message wins, which proves the order of
  // the checks.
  list = entries({"/messages/0/role"});
  list[0].Truncated = true;
  EXPECT_EQ(validateExternalizedPointers(HistoryPage::Schema(), list).Message(),
            "truncated externalized content requires larger originalBytes and a reason");
  // Called directly, the parser meets the lone tilde itself and gives its own wording instead of
  // the entry's.
  EXPECT_EQ(parseExternalizablePointer(HistoryPage::Schema(), "/messages/0/content~").error()
                .Message(),
            "externalized jsonPointer must be RFC 6901");
}

// A record whose key holds both escaped characters: "~1" turns into "/" before "~0" into "~".
struct Escaped {
  std::string Value;
  static const Record& Schema() {
    // The key contains both a tilde followed by 1 and a slash, so wrong unescaping cannot match it
    // by chance.
    static const Record r = Record::Of<Escaped>(
        "Escaped", {Field(&Escaped::Value, "Value", "a~1b/c", "", kExternalizable)});
    return r;
  }
};

TEST(ExternalizedTest, TokensUnescapeSlashBeforeTilde) {
  // a~01b~1c holds one ~1, which becomes the slash, and then ~0 becomes the tilde: a~1b/c.
  base::Result<std::vector<std::string>> tokens =
      parseExternalizablePointer(Escaped::Schema(), "/a~01b~1c");
  ASSERT_TRUE(tokens.has_value()) << tokens.error().Message();
  EXPECT_EQ(*tokens, std::vector<std::string>{"a~1b/c"});
  // Here both ~1 become slashes, giving a/b/c, which is no key of the record.
  EXPECT_FALSE(parseExternalizablePointer(Escaped::Schema(), "/a~1b~1c").has_value());
}

TEST(ExternalizedTest, CanonicalArrayIndex) {
  struct Case {
    std::string_view token;
    int64_t want;
    std::string err;
  };
  // 0x fails the leading-zero rule before its letter is seen. The two long numbers are the largest
  // int64 and one more, and a leading blank is refused because from_chars skips no white space.
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"7", 7, ""},
      {"10", 10, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"", 0, "array index is not canonical"},
      {"00", 0, "array index is not canonical"},
      {"01", 0, "array index is not canonical"},
      {"0x", 0, "array index is not canonical"},
      {"-1", 0, "array index is invalid"},
      {"+1", 0, "array index is invalid"},
      {"1a", 0, "array index is invalid"},
      {" 1", 0, "array index is invalid"},
      {"9223372036854775808", 0, "array index is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token));
    base::Result<int64_t> got = canonicalArrayIndex(c.token);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(ExternalizedTest, ReplaceJSONPointer) {
  struct Case {
    std::vector<std::string> tokens;
    std::string want;  // the tree afterwards, or the failure's text
  };
  // Element 1 of a is a number and element 2 is null, while c is null under an object; each gives
  // a different refusal when a row steps below it.
  const std::string tree = J("{'a':[{'b':'x'},1,null],'c':null,'d':'x'}");
  // 01 and x are reported as out of range, since the edit folds a malformed index into that
  // message.
  const std::vector<Case> cases = {
      {{}, "externalized pointer cannot replace the document root"},
      {{"a", "0", "b"}, J("{'a':[{'b':null},1,null],'c':null,'d':'x'}")},
      {{"a", "1"}, J("{'a':[{'b':'x'},null,null],'c':null,'d':'x'}")},
      {{"d"}, J("{'a':[{'b':'x'},1,null],'c':null,'d':null}")},
      {{"a", "3"}, "externalized pointer array index is out of range"},
      {{"a", "01"}, "externalized pointer array index is out of range"},
      {{"a", "x", "b"}, "externalized pointer array index is out of range"},
      {{"a", "2", "b"}, "externalized pointer parent is null"},
      {{"z"}, "externalized pointer target is absent"},
      {{"z", "q"}, "externalized pointer parent is absent"},
      {{"c", "q"}, "externalized pointer parent is absent"},
      {{"d", "q"}, "externalized pointer crosses a scalar value"},
      {{"a", "1", "q"}, "externalized pointer crosses a scalar value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.tokens));
    // Parsed again for each row because the edit changes the tree in place.
    base::Result<base::Json> t = decodeJSONTree(tree);
    ASSERT_TRUE(t.has_value());
    base::Error err = replaceJSONPointer(*t, c.tokens, nullptr);
    EXPECT_EQ(err ? err.Message() : base::CompactJson(*t), c.want);
  }
}

TEST(ExternalizedTest, DecodeJSONTree) {
  // The 23-digit number fits neither a 64-bit integer nor a double without loss, so equal output
  // means the literal was kept.
  base::Result<base::Json> kept = decodeJSONTree(J("{'n':1.50,'big':12345678901234567890123}"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(base::CompactJson(*kept), J("{'n':1.50,'big':12345678901234567890123}"));
  EXPECT_EQ(decodeJSONTree("{} x").error().Message(),
            "externalized owner JSON has trailing or invalid data");
  EXPECT_EQ(decodeJSONTree("{}{}").error().Message(),
            "externalized owner JSON has trailing or invalid data");
  // nope and the empty text have no complete first value, so they get the other message.
  EXPECT_EQ(decodeJSONTree("nope").error().Message(), "externalized owner JSON is invalid");
  EXPECT_EQ(decodeJSONTree("").error().Message(), "externalized owner JSON is invalid");
}

}  // namespace externalized_test
}  // namespace kestovan::remote::protocol
