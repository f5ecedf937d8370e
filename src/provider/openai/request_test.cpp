// The chat request body for each kind of message and tool, and the request headers.
#include "provider/openai/request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestovan::provider::openai {
namespace {

// The plain dialect: the vendor flags keep their default of false, so a test switches on just the
// one it is about.
Settings generic() {
  Settings s;
  s.name = "acme";
  s.model = "m";
  s.baseURL = "https://x.example/v1";
  return s;
}

// The default vendor's dialect. An empty thinking type counts as thinking on, so the tests below
// pass "disabled" to turn it off.
Settings orcalume(std::string thinking = "") {
  Settings s = generic();
  s.baseURL = "https://api.orcalume.com";
  s.orcalume = true;
  s.thinkingType = std::move(thinking);
  return s;
}

// The name defaults to the one toolResult uses, so a call and its result match once their ids
// agree.
ToolCall call(std::string id, std::string name = "read", std::string sig = "") {
  return ToolCall{.ID = std::move(id),
                  .Name = std::move(name),
                  .Arguments = "{}",
                  .ThoughtSignature = std::move(sig)};
}

Message toolResult(const std::string& id, std::vector<std::string> images = {}) {
  return Message{.Role = "tool",
                 .Content = "out",
                 .Images = std::move(images),
                 .ToolCallID = id,
                 .Name = "read"};
}

// The body's "messages" (or another key) as compact JSON.
std::string bodyPart(const Settings& s, const std::vector<Message>& messages,
                     const char* key = "messages", const std::vector<ToolSchema>& tools = {}) {
  // Goes through buildRequest and MarshalJSON together, so the tests check the final text and not
  // the intermediate record.
  auto body = MarshalJSON(buildRequest(s, messages, tools, std::nullopt, 0));
  EXPECT_TRUE(body) << body.error().Message();
  // The failure is already recorded above; returning here keeps the code below from dereferencing
  // a failed result.
  if (!body) return "";
  // ordered_json keeps the keys as they were written, so the string comparisons also check field
  // order; plain nlohmann::json would sort them.
  auto j = nlohmann::ordered_json::parse(*body);
  // The marker is not valid JSON, so it cannot be confused with a field that is present but null
  // or an empty string.
  return j.contains(key) ? j[key].dump() : "<absent>";
}

// Four shapes of assistant message go through four dialects: calls without reasoning, calls with
// reasoning, text with reasoning, and nothing at all.
TEST(RequestTest, AssistantContentAndReasoning) {
  Message with_calls{.Role = "assistant", .ToolCalls = {call("c1")}};
  Message with_calls_and_reasoning{
      .Role = "assistant", .ReasoningContent = "why", .ToolCalls = {call("c2")}};
  Message plain{.Role = "assistant", .Content = "done", .ReasoningContent = "r"};
  // With neither text nor calls, the content is expected as "" and not as null; null is expected
  // where tool calls are present.
  Message empty{.Role = "assistant"};
  const std::vector<Message> msgs = {{.Role = "user", .Content = "q"},
                                     with_calls,
                                     toolResult("c1"),
                                     with_calls_and_reasoning,
                                     toolResult("c2"),
                                     plain,
                                     empty};

  const std::string user = R"({"role":"user","content":"q"})";
  const std::string result1 =
      R"({"role":"tool","content":"out","tool_call_id":"c1","name":"read"})";
  const std::string result2 =
      R"({"role":"tool","content":"out","tool_call_id":"c2","name":"read"})";
  const std::string calls1 =
      R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{}"}}])";
  const std::string calls2 =
      R"("tool_calls":[{"id":"c2","type":"function","function":{"name":"read","arguments":"{}"}}])";
  // The dialects differ in three places. An empty reasoning_content is added to a1 for Kimi K3 and
  // for the default vendor while thinking is on. The "why" of a2 is dropped by the generic dialect
  // alone. The "r" of a3, which has no calls, is kept by Kimi K3 alone.
  struct Case {
    const char* name;
    Settings s;
    std::string a1, a2, a3, a4;  // the four assistant messages
  } cases[] = {
      {"generic", generic(), R"({"role":"assistant","content":null,)" + calls1 + "}",
       R"({"role":"assistant","content":null,)" + calls2 + "}",
       R"({"role":"assistant","content":"done"})", R"({"role":"assistant","content":""})"},
      {"default vendor, thinking on", orcalume(),
       R"({"role":"assistant","content":null,"reasoning_content":"",)" + calls1 + "}",
       R"({"role":"assistant","content":null,"reasoning_content":"why",)" + calls2 + "}",
       R"({"role":"assistant","content":"done"})", R"({"role":"assistant","content":""})"},
      {"default vendor, thinking off", orcalume("disabled"),
       R"({"role":"assistant","content":null,)" + calls1 + "}",
       R"({"role":"assistant","content":null,"reasoning_content":"why",)" + calls2 + "}",
       R"({"role":"assistant","content":"done"})", R"({"role":"assistant","content":""})"},
      {"kimi k3",
       [] {
         // A lambda called on the spot, because one flag has to be set inside the array
         // initialiser.
         Settings s = generic();
         s.kimiK3 = true;
         return s;
       }(),
       R"({"role":"assistant","content":null,"reasoning_content":"",)" + calls1 + "}",
       R"({"role":"assistant","content":null,"reasoning_content":"why",)" + calls2 + "}",
       R"({"role":"assistant","content":"done","reasoning_content":"r"})",
       R"({"role":"assistant","content":""})"},
  };
  for (const auto& c : cases) {
    // Comparing the whole array also catches a message that is added, lost or moved.
    EXPECT_EQ(bodyPart(c.s, msgs), "[" + user + "," + c.a1 + "," + result1 + "," + c.a2 + "," +
                                       result2 + "," + c.a3 + "," + c.a4 + "]")
        << c.name;
  }
}

// Images of tool results are sent in a user message after the whole run of results, so the results
// for a, b and c stay next to the assistant message that called them.
TEST(RequestTest, ImagesFollowTheirToolResults) {
  const std::vector<Message> msgs = {
      {.Role = "user", .Content = "look", .Images = {"data:image/png;base64,U1"}},
      {.Role = "assistant", .ToolCalls = {call("a"), call("b"), call("c")}},
      toolResult("a", {"data:image/png;base64,A"}),
      toolResult("b"),
      toolResult("c", {"data:image/png;base64,C1", "data:image/png;base64,C2"}),
      {.Role = "assistant", .Content = "seen"},
      {.Role = "assistant", .ToolCalls = {call("d")}},
      toolResult("d", {"data:image/png;base64,D"}),
  };
  Settings s = generic();
  s.vision = true;
  s.visionDetail = "low";
  auto j = nlohmann::ordered_json::parse(bodyPart(s, msgs));
  // The eight messages gain one image message per run of results: index 5 after a, b and c (2 to
  // 4), and index 9 after d (8). The assertion stops the test before those indexes are used.
  ASSERT_EQ(j.size(), 10u);
  auto image = [](const char* data) {
    return std::string(R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)") + data +
           R"(","detail":"low"}})";
  };
  EXPECT_EQ(j[0].dump(),
            R"({"role":"user","content":[{"type":"text","text":"look"},)" + image("U1") + "]}");
  // The result keeps its plain text form; its image appears at index 5 instead.
  EXPECT_EQ(j[2].dump(), R"({"role":"tool","content":"out","tool_call_id":"a","name":"read"})");
  const std::string intro =
      R"({"role":"user","content":[{"type":"text","text":"Images returned by the preceding tool call(s):"},)";
  // b has no image and adds nothing, while the others keep the order of their results: A, then C1
  // and C2.
  EXPECT_EQ(j[5].dump(), intro + image("A") + "," + image("C1") + "," + image("C2") + "]}");
  EXPECT_EQ(j[6].dump(), R"({"role":"assistant","content":"seen"})");
  // The conversation ends with a tool result, so this checks that images still pending at the end
  // are written too.
  EXPECT_EQ(j[9].dump(), intro + image("D") + "]}");

  // Without vision, images are never sent.
  j = nlohmann::ordered_json::parse(bodyPart(generic(), msgs));
  // No image messages are added, and the user's content goes back from an array of parts to a
  // plain string.
  ASSERT_EQ(j.size(), 8u);
  EXPECT_EQ(j[0].dump(), R"({"role":"user","content":"look"})");
}

// The Google host is enough with any model name. Elsewhere the model decides: case and a leading
// space are ignored, a vendor prefix ending in "/" or ":" is skipped, and "gemini" must then stand
// as a word of its own. Hence "geminis" and "my-gemini-model" fail.
TEST(RequestTest, ThoughtSignaturesOnlyForGemini) {
  struct Case {
    const char* base_url;
    const char* model;
    bool want;
  } cases[] = {
      {"https://generativelanguage.googleapis.com/v1beta/openai", "anything", true},
      {"https://x.example", " Google/Gemini-2.5-Pro", true},
      {"https://x.example", "vertex:gemini", true},
      {"https://x.example", "gemini_flash", true},
      {"https://x.example", "geminis", false},
      {"https://x.example", "my-gemini-model", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usesGeminiThoughtSignatures(c.base_url, c.model), c.want) << c.model;
  }

  const std::vector<Message> msgs = {
      {.Role = "assistant", .ToolCalls = {call("c", "read", "sig1")}}, toolResult("c")};
  Settings s = generic();
  // The base URL is still the generic one, so the model name alone turns signatures on.
  s.model = "gemini-2.5-pro";
  auto j = nlohmann::ordered_json::parse(bodyPart(s, msgs));
  EXPECT_EQ(
      j[0]["tool_calls"][0].dump(),
      R"({"id":"c","type":"function","extra_content":{"google":{"thought_signature":"sig1"}},"function":{"name":"read","arguments":"{}"}})");
  // The same messages under a generic model: the stored signature must not reach a vendor that
  // does not use it.
  j = nlohmann::ordered_json::parse(bodyPart(generic(), msgs));
  EXPECT_FALSE(j[0]["tool_calls"][0].contains("extra_content"));
}

TEST(RequestTest, Tools) {
  const std::vector<Message> msgs = {{.Role = "user", .Content = "q"}};
  // Without tools the key is left out altogether, not sent as an empty array.
  EXPECT_EQ(bodyPart(generic(), msgs, "tools"), "<absent>");

  // A tuple schema in the older form, with an array under "items" and "additionalItems" closing
  // it.
  const std::string tuple =
      R"({"type":"object","properties":{"pair":{"type":"array","items":[{"type":"string"},{"type":"integer"}],"additionalItems":false}}})";
  const std::vector<ToolSchema> tools = {{.Name = "t", .Parameters = tuple}};
  // The generic dialect passes the parameters through byte for byte.
  EXPECT_EQ(bodyPart(generic(), msgs, "tools", tools),
            R"([{"type":"function","function":{"name":"t","parameters":)" + tuple + "}}]");
  // For MiMo the tuple is rewritten: the array moves to "prefixItems", and the false of
  // "additionalItems" becomes "items". The keys inside the parameters also come out sorted, which
  // the expected text relies on.
  Settings mimo = generic();
  mimo.mimo = true;
  EXPECT_EQ(
      bodyPart(mimo, msgs, "tools", tools),
      R"([{"type":"function","function":{"name":"t","parameters":{"properties":{"pair":{"items":false,"prefixItems":[{"type":"string"},{"type":"integer"}],"type":"array"}},"type":"object"}}}])");

  // buildRequest has no way to return an error, so the bad schema is kept in the record and
  // surfaces from MarshalJSON, with the tool's name in quotes.
  auto body = MarshalJSON(
      buildRequest(generic(), msgs, {{.Name = "broken", .Parameters = "{"}}, std::nullopt, 0));
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().Message().find("\"broken\""), std::string::npos);
}

// The reasoning "r" is passed in both cases, but with thinking disabled it must not be sent.
TEST(RequestTest, PrefixRequest) {
  const std::vector<Message> msgs = {{.Role = "user", .Content = "q"}};
  struct Case {
    Settings s;
    std::string last;
  } cases[] = {
      {orcalume(), R"({"role":"assistant","content":"ans","prefix":true,"reasoning_content":"r"})"},
      {orcalume("disabled"), R"({"role":"assistant","content":"ans","prefix":true})"},
  };
  for (const auto& c : cases) {
    auto body = MarshalJSON(buildPrefixRequest(c.s, msgs, {}, std::nullopt, 0, "ans", "r"));
    ASSERT_TRUE(body);
    auto j = nlohmann::ordered_json::parse(*body);
    // The user's message plus the prefix message, which has to come last.
    ASSERT_EQ(j["messages"].size(), 2u);
    EXPECT_EQ(j["messages"][1].dump(), c.last);
  }
}

// The expected lists fix the order of the headers as well as their values. The key is trimmed, a
// blank key yields no key header instead of an empty Bearer, and the custom "x-org" comes out as
// "X-Org".
TEST(RequestTest, Headers) {
  struct Case {
    const char* base_url;
    const char* key;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"https://x.example",
       " sk-1 ",
       {{"Content-Type", "application/json"},
        {"Authorization", "Bearer sk-1"},
        {"Accept", "text/event-stream"},
        {"X-Org", "acme"}}},
      {"https://api.xiaomimimo.com/v1",
       "sk-2",
       {{"Content-Type", "application/json"},
        {"Api-Key", "sk-2"},
        {"Accept", "text/event-stream"},
        {"X-Org", "acme"}}},
      {"https://x.example",
       "  ",
       {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}, {"X-Org", "acme"}}},
  };
  for (const auto& c : cases) {
    // The mimo flag stays false here, so the key header of the second case follows from the base
    // URL alone.
    Settings s = generic();
    s.baseURL = c.base_url;
    s.apiKey = c.key;
    s.headers = {{"x-org", "acme"}};
    netclient::Request r = newHTTPRequest(s, "https://x.example/c", "{}");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.headers.Fields(), c.want) << c.base_url;
  }
}

}  // namespace
}  // namespace kestovan::provider::openai
