/*
 * Holds the clean-ups of normalize.h to hand-written expectations. Small builders make the
 * messages, a clean-up runs over them, and Render flattens the outcome to one line per message so
 * that a whole list can be compared at a glance. The pairing cases run in request mode and in
 * session mode, which differ in what may be dropped or reordered. Besides the contents, several
 * tests compare addresses, because a clean list must come back as the same storage and an
 * unchanged message must not be copied. The input vectors therefore have to stay alive and
 * unmodified while a result is being read.
 */
#include "provider/normalize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::provider {
namespace {

using ::testing::ElementsAre;

// The default arguments are already valid JSON, so a case that leaves them out can be changed by
// the pairing rules but not by argument repair.
ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  ToolCall c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Arguments = std::move(args);
  return c;
}

Message Msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

Message User(std::string content) { return Msg("user", std::move(content)); }

// The content stays empty, so Render shows such a turn as its calls alone.
Message Turn(std::vector<ToolCall> calls) {
  Message m = Msg("assistant", "");
  m.ToolCalls = std::move(calls);
  return m;
}

Message Result(std::string id, std::string name, std::string content) {
  Message m = Msg("tool", std::move(content));
  m.ToolCallID = std::move(id);
  m.Name = std::move(name);
  return m;
}

using CleanUp = MessageList (*)(const std::vector<Message>&);
// The function type picks the const reference overload of each name, so the tests that loop over
// this array keep ownership of their input and can compare addresses with it.
const CleanUp kBothModes[] = {&SanitizeToolPairing, &NormalizeSessionMessages};

Message LocalOnly(Message m) {
  m.LocalOnly = true;
  return m;
}

// One line per message: "user: text", "assistant: [id name args; ...]", "tool id name: text",
// with "(local)" for local-only messages and "PH" for the placeholder content.
std::vector<std::string> Render(const std::vector<Message>& msgs) {
  std::vector<std::string> out;
  for (const Message& m : msgs) {
    std::string line = m.Role;
    // Id and name are printed even when empty, which leaves their spaces in the line: an empty id
    // with the name read gives "tool  read:" with two spaces, and id d without a name gives "tool
    // d :".
    if (m.Role == "tool") line += " " + m.ToolCallID + " " + m.Name;
    line += ":";
    if (!m.ToolCalls.empty()) {
      line += " [";
      for (size_t k = 0; k < m.ToolCalls.size(); k++) {
        const auto& c = m.ToolCalls[k];
        if (k > 0) line += "; ";
        line += c.ID + " " + c.Name + " " + c.Arguments;
      }
      line += "]";
    }
    if (!m.Content.empty()) line += " " + (m.Content == InterruptedToolResult ? "PH" : m.Content);
    if (m.LocalOnly) line += " (local)";
    out.push_back(line);
  }
  return out;
}

// The second call has empty arguments, yet the list must come back borrowed in both modes: an
// empty argument text is not something to repair.
TEST(NormalizeTest, WellFormedListIsReturnedItself) {
  std::vector<Message> msgs = {
      User("hi"),
      Turn({Call("c1", "read", R"({"path":"a"})"), Call("c2", "list", "")}),
      Result("c1", "read", "A"),
      Result("c2", "list", "B"),
      Msg("assistant", "done"),
  };
  for (CleanUp f : kBothModes) {
    auto out = f(msgs);
    EXPECT_TRUE(out.Borrowed());
    // Equal addresses prove more than equal contents: get() has to hand back the caller's vector
    // and not a copy that looks the same.
    EXPECT_EQ(&out.get(), &msgs);
  }
  // A local-only message is passed over in session mode only.
  std::vector<Message> with_local = msgs;
  with_local.push_back(LocalOnly(User("note")));
  EXPECT_TRUE(NormalizeSessionMessages(with_local).Borrowed());
  EXPECT_FALSE(SanitizeToolPairing(with_local).Borrowed());

  // Handed over by value, a clean list comes back as the same storage.
  std::vector<Message> owned = msgs;
  // The address is read before the move, because afterwards the buffer belongs to the result and
  // owned no longer refers to it.
  const Message* data = owned.data();
  auto out = SanitizeToolPairing(std::move(owned));
  EXPECT_FALSE(out.Changed());
  EXPECT_EQ(out.get().data(), data);
}

struct PairingCase {
  std::string name;
  std::vector<Message> in;
  // The expected Render lines in request mode, where results are reordered, renamed to match their
  // calls, or dropped when they pair with no call.
  std::vector<std::string> request;
  // The expected Render lines in session mode, where each input message must survive in its place
  // and only repairs and placeholders are added.
  std::vector<std::string> session;
};

// Some cases fix rules that are easy to break. With two results for call a, request mode keeps the
// later one, A2. When two calls share id d, the results pair by position, so the second result, q
// w, is sent as d y. Dropping a local-only turn also drops the result that belonged to it. A
// local-only result does not answer its call: the placeholder goes in before it.
TEST(NormalizeTest, PairingTable) {
  std::vector<PairingCase> cases = {
      {"results in reverse order",
       {Turn({Call("a", "x"), Call("b", "y")}), Result("b", "y", "B"), Result("a", "x", "A")},
       {"assistant: [a x {}; b y {}]", "tool a x: A", "tool b y: B"},
       {"assistant: [a x {}; b y {}]", "tool b y: B", "tool a x: A"}},
      {"interrupted call then user",
       {Turn({Call("a", "x")}), User("next")},
       {"assistant: [a x {}]", "tool a x: PH", "user: next"},
       {"assistant: [a x {}]", "tool a x: PH", "user: next"}},
      {"second of two results missing",
       {Turn({Call("a", "x"), Call("b", "y")}), Result("a", "x", "A"), User("next")},
       {"assistant: [a x {}; b y {}]", "tool a x: A", "tool b y: PH", "user: next"},
       {"assistant: [a x {}; b y {}]", "tool a x: A", "tool b y: PH", "user: next"}},
      {"stray tool message after a user message",
       {User("hi"), Result("z", "x", "Z"), Msg("assistant", "ok")},
       {"user: hi", "assistant: ok"},
       {"user: hi", "tool z x: Z", "assistant: ok"}},
      {"two calls with the same id pair by position",
       {Turn({Call("d", "x"), Call("d", "y")}), Result("d", "", "1"), Result("q", "w", "2")},
       {"assistant: [d x {}; d y {}]", "tool d x: 1", "tool d y: 2"},
       {"assistant: [d x {}; d y {}]", "tool d : 1", "tool q w: 2"}},
      {"same ids, one result: placeholder from its position on",
       {Turn({Call("d", "x"), Call("d", "y")}), Result("d", "x", "1")},
       {"assistant: [d x {}; d y {}]", "tool d x: 1", "tool d y: PH"},
       {"assistant: [d x {}; d y {}]", "tool d x: 1", "tool d y: PH"}},
      {"surplus and unmatched results",
       {Turn({Call("a", "x")}), Result("zz", "q", "Z"), Result("a", "x", "A1"),
        Result("a", "x", "A2")},
       {"assistant: [a x {}]", "tool a x: A2"},
       {"assistant: [a x {}]", "tool zz q: Z", "tool a x: A1", "tool a x: A2"}},
      {"empty name taken from the result",
       {Turn({Call("a", "")}), Result("a", "read", "A")},
       {"assistant: [a read {}]", "tool a read: A"},
       {"assistant: [a read {}]", "tool a read: A"}},
      {"empty name and id taken by position",
       {Turn({Call("", "")}), Result("", "read", "A")},
       {"assistant: [ read {}]", "tool  read: A"},
       {"assistant: [ read {}]", "tool  read: A"}},
      {"local-only tool turn",
       {User("hi"), LocalOnly(Turn({Call("a", "x")})), Result("a", "x", "A"), User("more")},
       {"user: hi", "user: more"},
       {"user: hi", "assistant: [a x {}] (local)", "tool a x: A", "user: more"}},
      {"local-only result ends the run",
       {Turn({Call("a", "x")}), LocalOnly(Result("a", "x", "A"))},
       {"assistant: [a x {}]", "tool a x: PH"},
       {"assistant: [a x {}]", "tool a x: PH", "tool a x: A (local)"}},
  };
  for (const auto& c : cases) {
    auto request = SanitizeToolPairing(c.in);
    // Render takes a vector, so the MessageList converts through get(); for a view this makes a
    // copy inside the result and leaves c.in alone.
    EXPECT_THAT(Render(request), ::testing::ElementsAreArray(c.request)) << c.name;
    auto session = NormalizeSessionMessages(c.in);
    EXPECT_THAT(Render(session), ::testing::ElementsAreArray(c.session)) << c.name;
    // The moving overload gives the same lists.
    auto moved = NormalizeMessages(std::vector<Message>(c.in));
    // The moving overload was given a copy because request may still point into c.in. This also
    // holds NormalizeMessages to the same output as SanitizeToolPairing.
    EXPECT_EQ(moved.get(), request.get()) << c.name;
    auto moved_session = NormalizeSessionMessages(std::vector<Message>(c.in));
    EXPECT_EQ(moved_session.get(), session.get()) << c.name;
  }
}

TEST(NormalizeTest, RebuiltListRefersToUnchangedMessages) {
  // Call a has no result, so three messages become four: the placeholder takes index 2 and the
  // last user message moves from index 2 to index 3.
  std::vector<Message> in = {User("hi"), Turn({Call("a", "read")}), User("next")};
  auto out = SanitizeToolPairing(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(out.Changed());
  // Nothing the clean-up did not change was copied.
  EXPECT_EQ(&out[0], &in[0]);
  // The elements are reached by index because get() on a view would copy them into a new vector
  // and the addresses would differ.
  EXPECT_EQ(&out[1], &in[1]);
  EXPECT_EQ(&out[3], &in[2]);
  EXPECT_EQ(out[2].Content, InterruptedToolResult);
  // Taken as a value, the list is the caller's own copy.
  std::vector<Message> taken = std::move(out).Take();
  EXPECT_THAT(Render(taken),
              ElementsAre("user: hi", "assistant: [a read {}]", "tool a read: PH", "user: next"));
}

TEST(NormalizeTest, PlaceholderCarriesOnlyTheCall) {
  std::vector<Message> in = {Turn({Call("a", "read")})};
  auto out = SanitizeToolPairing(in);
  ASSERT_EQ(out.size(), 2u);
  Message want;
  want.Role = "tool";
  want.ToolCallID = "a";
  want.Name = "read";
  // The text is spelled out instead of using InterruptedToolResult, so changing the constant makes
  // this test fail.
  want.Content = "[no result: the previous turn was interrupted before this tool call completed]";
  EXPECT_EQ(out[1], want);
}

TEST(NormalizeTest, ResultKeepsItsOtherFields) {
  // The name disagrees with the call's, which forces a changed copy of the result. The call's name
  // wins, while the image and the creation time must be carried over.
  Message r = Result("a", "wrong", "A");
  r.Images = {"data:image/png;base64,AA=="};
  r.CreatedAt = 42;
  std::vector<Message> in = {Turn({Call("a", "read")}), r};
  auto out = SanitizeToolPairing(in);
  ASSERT_EQ(out.size(), 2u);
  Message want = r;
  want.Name = "read";
  EXPECT_EQ(out[1], want);
}

TEST(NormalizeTest, CloseTruncatedJSONTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"path":"src/ma)", R"({"path":"src/ma"})"},
      {R"({"a":1,)", R"({"a":1})"},
      {"{\"a\":1, \n\t", R"({"a":1})"},
      {R"({"a":)", R"({"a":null})"},
      {R"({"a":  )", R"({"a":null})"},
      {R"([1,[2,3)", R"([1,[2,3]])"},
      {R"({"a":[{"b":"c\"d)", R"({"a":[{"b":"c\"d"}]})"},
      {R"({"a":"x\)", R"({"a":"x"})"},
      {R"({"a":"\u00)", "{}"},
      {R"({"ok":tr)", "{}"},
      {R"({"a")", "{}"},
      {"", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(CloseTruncatedJSON(c.in), c.want) << c.in;
}

// In the bad list, "\"tab\there\"" holds a real tab character, which JSON forbids unescaped inside
// a string, whereas the raw literals keep their backslashes. The last three are a byte that is not
// UTF-8, half of a surrogate pair, and a number beyond the range of a double.
TEST(NormalizeTest, ValidJSONTable) {
  for (std::string_view ok : {R"({})", R"( {"a":[1,-2.5e+3,true,false,null,"\u00e9\n"]} )",
                              R"("s")", "0", "[[],{}]", "\"caf\xc3\xa9\""}) {
    EXPECT_TRUE(ValidJSON(ok)) << ok;
  }
  for (std::string_view bad :
       {"", " ", "{", R"({"a":1,})", "[1,]", "01", "1.", "-", ".5", R"({"a" 1})", R"({a:1})",
        "\"tab\there\"", R"("\x")", R"("\u12")", "{} {}", "tru", "nul", R"({"a":1]})", "[1}",
        // What no other reader accepts either.
        "\"a\xff\"", R"({"a":"\ud83d"})", "[1e400]"}) {
    EXPECT_FALSE(ValidJSON(bad)) << bad;
  }
  // The explicit length keeps the zero byte in the view; built from the literal alone, the text
  // would end before it. A trailing zero byte must not pass as white space or as the end of the
  // text.
  EXPECT_FALSE(ValidJSON(std::string_view("{}\0", 3)));
}

// The first call's arguments can be closed and keep their path; the second's cannot and become {}.
// The results already match their calls, so only the assistant turn differs.
TEST(NormalizeTest, RepairsArgumentsWithoutTouchingTheInput) {
  std::vector<Message> in = {
      Turn({Call("a", "read", R"({"path":"x)"), Call("b", "list", R"({"ok":tr)")}),
      Result("a", "read", "A"),
      Result("b", "list", "B"),
  };
  const std::vector<Message> before = in;
  for (CleanUp f : kBothModes) {
    auto out = f(in);
    EXPECT_TRUE(out.Changed());
    EXPECT_THAT(Render(out), ElementsAre(R"(assistant: [a read {"path":"x"}; b list {}])",
                                         "tool a read: A", "tool b list: B"));
  }
  EXPECT_EQ(in, before);
}

// The first message carries all three content fields, so it shows both the replacement and the
// clearing; the local-only one must vanish, which moves the last message to index 1.
TEST(NormalizeTest, ModelMessages) {
  Message user = User("Y");
  user.ProviderContent = "X";
  user.RawContent = "raw";
  std::vector<Message> in = {user, LocalOnly(Msg("assistant", "local")), Msg("assistant", "ok")};
  auto out = ModelMessages(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Content, "X");
  EXPECT_TRUE(out[0].ProviderContent.empty());
  EXPECT_TRUE(out[0].RawContent.empty());
  EXPECT_EQ(out[1].Content, "ok");
  EXPECT_EQ(in[0].Content, "Y");  // the input is untouched

  auto moved = ModelMessages(std::vector<Message>(in));
  EXPECT_EQ(moved.get(), out.get());

  std::vector<Message> clean = {User("a"), Msg("assistant", "b")};
  // The MessageList is a temporary, but a borrowed one refers to clean itself, so the address
  // stays good after it is gone.
  EXPECT_EQ(&ModelMessages(clean).get(), &clean);
}

TEST(NormalizeTest, ChainedCleanUpsKeepTheirLists) {
  Message user = User("Y");
  user.ProviderContent = "X";
  // This vector must outlive the chained result, which may still point at the assistant turn that
  // neither step changes.
  std::vector<Message> in = {user, Turn({Call("a", "read")})};
  // ModelMessages builds a new list; SanitizeToolPairing takes it over rather than borrowing a
  // temporary.
  auto out = SanitizeToolPairing(ModelMessages(in));
  EXPECT_THAT(Render(out), ElementsAre("user: X", "assistant: [a read {}]", "tool a read: PH"));
  // A borrowed list stays borrowed from its owner.
  std::vector<Message> clean = {User("a")};
  EXPECT_EQ(&SanitizeToolPairing(ModelMessages(clean)).get(), &clean);
}

TEST(NormalizeTest, ChainedCleanUpReportsAnEarlierChange) {
  Message user = User("Y");
  user.ProviderContent = "X";
  const std::vector<Message> in = {user, Msg("assistant", "ok")};
  // The model view changes the list; the session repair then finds nothing to do.
  EXPECT_TRUE(NormalizeSessionMessages(ModelMessages(in)).Changed());
  // Handing the list over by value takes another path than the borrowing call above, and the
  // changed flag must survive it too.
  EXPECT_TRUE(NormalizeSessionMessages(ModelMessages(std::vector<Message>(in))).Changed());
  const std::vector<Message> clean = {User("a"), Msg("assistant", "b")};
  // Without these two clean inputs, a flag that was always true would pass the checks above.
  EXPECT_FALSE(NormalizeSessionMessages(ModelMessages(clean)).Changed());
  EXPECT_FALSE(NormalizeSessionMessages(std::vector<Message>(clean)).Changed());
}

}  // namespace
}  // namespace kestovan::provider
