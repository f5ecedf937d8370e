// Request bodies as the vendor receives them: message grouping, system blocks, images, tool
// results, cache marks, thinking and effort settings, and the default vendor's dialect.
#include "provider/anthropic/request.h"

#include <gtest/gtest.h>

#include <string>

#include "provider/anthropic/test_support.h"

namespace kestovan::provider::anthropic {
namespace {

using namespace testing;
using testvendor::Reply;

// A data URL that passes the image check; the expected bodies show it split into the media type
// "image/png" and the part after the comma.
constexpr std::string_view kPNG = "data:image/png;base64,iVBORw0KGgo=";

// A message with just a role and text; the tests fill in images, reasoning or tool calls
// afterwards.
Message Msg(std::string_view role, std::string content) {
  Message m;
  m.Role = std::string(role);
  m.Content = std::move(content);
  return m;
}

// The id must equal that of a tool call in an earlier assistant message for the two to form a
// pair.
Message ToolMsg(std::string id, std::string name, std::string content) {
  Message m = Msg(RoleTool, std::move(content));
  m.ToolCallID = std::move(id);
  m.Name = std::move(name);
  return m;
}

class RequestTest : public VendorFixture {
 protected:
  // The body the vendor received for req, sent by a client of cfg.
  std::string BodyOf(const Config& cfg, const Request& req, std::string path = std::string(kPath)) {
    // The reply is queued before the client runs, so that the request finds an answer waiting on
    // its path.
    vendor_.Enqueue(path, Done());
    auto p = Client(cfg);
    // The empty string then fails to parse in JSONOf, so a client that could not be built still
    // shows up as a test failure there.
    if (!p) return {};
    auto chunks = Run(*p, req);
    EXPECT_EQ(Types(chunks).back(), ChunkDone);
    // A test may send several requests to the same path, and the last entry is the one just made.
    auto reqs = vendor_.Requests(path);
    EXPECT_FALSE(reqs.empty());
    return reqs.empty() ? std::string() : reqs.back().body;
  }

  base::Json JSONOf(const Config& cfg, const Request& req, std::string path = std::string(kPath)) {
    auto j = base::ParseJson(BodyOf(cfg, req, std::move(path)));
    // The message after the check is evaluated only on failure, so error() is not called on a good
    // result.
    EXPECT_TRUE(j) << j.error().Message();
    return j ? *j : base::Json();
  }
};

// Sends one long conversation and compares the whole body as text, which pins member order,
// escaping and compaction as well as the grouping of blocks.
TEST_F(RequestTest, ConversationWireForm) {
  Request req;
  req.Messages.push_back(Msg(RoleSystem, "You are terse."));
  req.Messages.push_back(Msg(RoleUser, "Look at this <img>"));
  // The second entry is an ordinary web address and not a data URL, so only the first turns into
  // an image block.
  req.Messages.back().Images = {std::string(kPNG), "https://example.com/x.png"};
  req.Messages.push_back(Msg(RoleSystem, "Second system."));
  Message call = Msg(RoleAssistant, "Reading both.");
  call.ReasoningContent = "Need files.";
  // With adaptive thinking the reasoning is sent only when it has a signature, so both are set
  // here.
  call.ReasoningSignature = "sig==";
  call.ToolCalls = {{.ID = "t1", .Name = "read", .Arguments = R"({"path": "a.txt"})"},
                    {.ID = "t2", .Name = "list", .Arguments = ""}};
  req.Messages.push_back(call);
  req.Messages.push_back(ToolMsg("t1", "read", "alpha"));
  // Empty text with an image covers two rules at once: the placeholder text, and the array form of
  // a result's content.
  req.Messages.push_back(ToolMsg("t2", "list", ""));
  req.Messages.back().Images = {std::string(kPNG)};
  // Follows two tool results, so its text block is expected in the same user message as theirs.
  req.Messages.push_back(Msg(RoleUser, "Thanks."));
  req.Messages.push_back(Msg(RoleAssistant, ""));  // yields no block: dropped
  // System messages are gathered from anywhere in the conversation, so this one ends up as the
  // third system block and carries the cache mark.
  req.Messages.push_back(Msg(RoleSystem, "Last system."));
  Message local = Msg(RoleUser, "never sent");
  local.LocalOnly = true;
  req.Messages.push_back(local);
  // One tool has a description and a spaced schema, the other has neither, to show compaction, the
  // omitted member and the default schema.
  req.Tools = {{.Name = "read",
                .Description = "Reads a file.",
                .Parameters = R"({"type": "object", "properties": {"path": {"type": "string"}}})"},
               {.Name = "list", .Description = "", .Parameters = ""}};
  req.Temperature = 0.7;  // only the default vendor receives a temperature

  // Padding and capitals are deliberate: the body must show "adaptive" and "high".
  auto cfg = MakeConfig(
      {{"vision", true}, {"thinking", std::string(" Adaptive ")}, {"effort", std::string("HIGH")}});
  EXPECT_EQ(
      BodyOf(cfg, req),
      R"({"model":"claude-test","max_tokens":32768,)"
      R"("system":[{"type":"text","text":"You are terse."},{"type":"text","text":"Second system."},)"
      R"({"type":"text","text":"Last system.","cache_control":{"type":"ephemeral"}}],)"
      R"("messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"Look at this \u003cimg\u003e"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"Need files.","signature":"sig=="},)"
      R"({"type":"text","text":"Reading both."},)"
      R"({"type":"tool_use","id":"t1","name":"read","input":{"path":"a.txt"}},)"
      R"({"type":"tool_use","id":"t2","name":"list","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"alpha"},)"
      R"({"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":")"
      "(no output)"
      R"("},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}}]},)"
      R"({"type":"text","text":"Thanks.","cache_control":{"type":"ephemeral"}}]}],)"
      R"("tools":[{"name":"read","description":"Reads a file.",)"
      R"("input_schema":{"type":"object","properties":{"path":{"type":"string"}}}},)"
      R"({"name":"list","input_schema":{"type":"object","properties":{}}}],)"
      R"("thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"high"},)"
      R"("stream":true})");
}

// The other half of the marking rule: without system blocks the mark moves to the last tool, while
// the conversation's last block keeps its own.
TEST_F(RequestTest, CacheMarksWithoutSystemGoToLastToolAndLastBlock) {
  Request req = UserText("hello");
  req.Messages.push_back(Msg(RoleAssistant, "hi"));
  req.Tools = {{.Name = "a", .Parameters = R"({"type":"object"})"},
               {.Name = "b", .Parameters = R"({"type":"object"})"}};
  // A positive limit must replace the default.
  req.MaxTokens = 1000;
  auto j = JSONOf(MakeConfig(), req);
  EXPECT_EQ(j["max_tokens"], 1000);
  EXPECT_FALSE(j.contains("system"));
  EXPECT_FALSE(j["tools"][0].contains("cache_control"));
  EXPECT_EQ(j["tools"][1]["cache_control"], base::Json({{"type", "ephemeral"}}));
  // The user and the assistant message each hold one block, so a mark on the first would mean the
  // splice point is wrong.
  EXPECT_FALSE(j["messages"][0]["content"][0].contains("cache_control"));
  EXPECT_EQ(j["messages"][1]["content"][0]["cache_control"], base::Json({{"type", "ephemeral"}}));
  // Nothing is configured for these three, so the members must be absent and not merely null or
  // empty.
  EXPECT_FALSE(j.contains("temperature"));
  EXPECT_FALSE(j.contains("thinking"));
  EXPECT_FALSE(j.contains("output_config"));
}

TEST_F(RequestTest, ImagesNeedVisionAndAValidDataURL) {
  Request req = UserText("see");
  // The first lacks a media type, the second lacks the base64 marker, and only the third is
  // complete.
  req.Messages[0].Images = {"data:;base64,AAAA", "data:image/png,AAAA", std::string(kPNG)};
  Message call = Msg(RoleAssistant, "");
  call.ToolCalls = {{.ID = "s1", .Name = "shot", .Arguments = "{}"}};
  req.Messages.push_back(call);
  req.Messages.push_back(ToolMsg("s1", "shot", "taken"));
  // The tool result has an image entry, but not a usable one, so it must fall back to string
  // content.
  req.Messages.back().Images = {"not a data url"};

  // Without vision no image goes out, valid or not.
  auto without = JSONOf(MakeConfig(), req);
  EXPECT_EQ(base::CompactJson(without["messages"][0]["content"]),
            R"([{"type":"text","text":"see"}])");
  // With vision only the valid one does; a tool result without a valid image keeps text content.
  auto with = JSONOf(MakeConfig({{"vision", true}}), req);
  const auto& blocks = with["messages"][0]["content"];
  // Stops the test here on a wrong count, because the next lines index blocks[1].
  ASSERT_EQ(blocks.size(), 2u) << base::CompactJson(with);
  EXPECT_EQ(blocks[1]["source"]["media_type"], "image/png");
  EXPECT_EQ(blocks[1]["source"]["data"], "iVBORw0KGgo=");
  // Index 2 is the tool result: user text, then the assistant's call, then the user message that
  // holds the result.
  EXPECT_EQ(with["messages"][2]["content"][0]["content"], "taken");
}

// Covers the endpoints other than the default vendor. An effort of "enabled" or "disabled" takes
// over the thinking type, output_config appears only with adaptive thinking and a non-empty
// effort, and an unknown or missing thinking value sends neither member.
TEST_F(RequestTest, ThinkingAndEffortSettings) {
  struct Case {
    std::string thinking, effort;
    std::string want_thinking;  // compact JSON, empty: absent
    std::string want_output;    // compact JSON, empty: absent
  } cases[] = {
      {"enabled", "", R"({"type":"enabled"})", ""},
      {"enabled", "disabled", R"({"type":"disabled"})", ""},
      {"Disabled", "Enabled", R"({"type":"enabled"})", ""},
      {"enabled", "high", R"({"type":"enabled"})", ""},
      {"adaptive", "", R"({"type":"adaptive","display":"summarized"})", ""},
      {"adaptive", "xhigh", R"({"type":"adaptive","display":"summarized"})",
       R"({"effort":"xhigh"})"},
      {"", "high", "", ""},
      {"auto", "high", "", ""},
  };
  for (const auto& c : cases) {
    auto j = JSONOf(MakeConfig({{"thinking", c.thinking}, {"effort", c.effort}}), UserText("x"));
    // An absent member is mapped to the empty string, so one comparison checks both presence and
    // content.
    EXPECT_EQ(j.contains("thinking") ? base::CompactJson(j["thinking"]) : "", c.want_thinking)
        << c.thinking << "/" << c.effort;
    EXPECT_EQ(j.contains("output_config") ? base::CompactJson(j["output_config"]) : "",
              c.want_output)
        << c.thinking << "/" << c.effort;
  }
}

// Runs each effort through one plain and two pro models. The padded, mixed-case name checks that
// the model is normalized before it is matched, and the opus name checks the prefix rule. Efforts
// outside the scale, such as "adaptive", must give an empty result.
TEST(OrcaLumeEffortTest, Mapping) {
  struct Case {
    std::string effort, plain, pro;
  } cases[] = {
      {"low", "low", "high"},   {"medium", "high", "high"}, {"high", "high", "high"},
      {"xhigh", "high", "max"}, {"max", "max", "max"},      {"", "", ""},
      {"adaptive", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeOrcaLumeEffort("orcalume-v4-flash", c.effort), c.plain) << c.effort;
    EXPECT_EQ(NormalizeOrcaLumeEffort(" OrcaLume-V4-Pro ", c.effort), c.pro) << c.effort;
    EXPECT_EQ(NormalizeOrcaLumeEffort("claude-opus-5", c.effort), c.pro) << c.effort;
  }
}

// The default vendor's endpoint, reached through the local vendor acting as its proxy.
TEST_F(RequestTest, OrcaLumeDialect) {
  const std::string host = "api.orcalume.com";
  // A plain HTTP request sent through a proxy carries the full URL in its request line, so the
  // fixture has to look it up under this form and not under the bare path.
  const std::string path = "http://" + host + "/anthropic/v1/messages";
  Request req;
  req.Messages.push_back(Msg(RoleSystem, "sys"));
  req.Messages.push_back(Msg(RoleUser, "go"));
  Message step = Msg(RoleAssistant, "");
  step.ReasoningContent = "plan";
  // This endpoint gets reasoning without a signature, so the value must not appear in the body.
  step.ReasoningSignature = "ignored";
  step.ToolCalls = {{.ID = "c1", .Name = "run", .Arguments = "{}"}};
  req.Messages.push_back(step);
  req.Messages.push_back(ToolMsg("c1", "run", "ok"));
  req.Messages.push_back(Msg(RoleAssistant, "done"));  // no tool calls: its reasoning stays home
  req.Messages.back().ReasoningContent = "quiet";
  req.Tools = {{.Name = "run", .Parameters = R"({"type":"object"})"}};
  req.Temperature = 0.5;

  // The first two rows differ only in the model, which is what turns "xhigh" into "max" or "high".
  // The third shows that empty settings still enable thinking, and the last two that "disabled" in
  // either setting wins and drops output_config.
  struct Case {
    std::string model, thinking, effort;
    std::string want_thinking, want_output;
  } cases[] = {
      {"orcalume-v4-pro", "enabled", "xhigh", R"({"type":"enabled"})", R"({"effort":"max"})"},
      {"orcalume-v4-flash", "enabled", "xhigh", R"({"type":"enabled"})", R"({"effort":"high"})"},
      {"orcalume-v4-flash", "", "", R"({"type":"enabled"})", ""},
      {"orcalume-v4-pro", "enabled", "disabled", R"({"type":"disabled"})", ""},
      {"orcalume-v4-pro", "disabled", "max", R"({"type":"disabled"})", ""},
  };
  for (const auto& c : cases) {
    auto cfg =
        ProxiedConfig(host + "/anthropic/v1/", {{"thinking", c.thinking}, {"effort", c.effort}});
    // Set after the config is built, so that each row picks its own model for the effort mapping.
    cfg.Model = c.model;
    auto j = JSONOf(cfg, req, path);
    // Names the row in each failure below, as the checks themselves do not say which case they
    // belong to.
    SCOPED_TRACE(c.model + "/" + c.thinking + "/" + c.effort);
    EXPECT_EQ(base::CompactJson(j["thinking"]), c.want_thinking);
    EXPECT_EQ(j.contains("output_config") ? base::CompactJson(j["output_config"]) : "",
              c.want_output);
    EXPECT_EQ(j["temperature"], 0.5);
    // No cache marks anywhere.
    EXPECT_EQ(base::CompactJson(j).find("cache_control"), std::string::npos);
    // The tool-call step carries its reasoning back, unsigned; the plain answer does not.
    EXPECT_EQ(base::CompactJson(j["messages"][1]),
              R"({"role":"assistant","content":[{"type":"thinking","thinking":"plan"},)"
              R"({"type":"tool_use","id":"c1","name":"run","input":{}}]})");
    // The system message is not in "messages", so the order is user, tool-call step, tool result,
    // and then this answer at index 3.
    EXPECT_EQ(base::CompactJson(j["messages"][3]),
              R"({"role":"assistant","content":[{"type":"text","text":"done"}]})");
  }
}

// In the legacy form "items" is an array with one schema per position. The rewrite is expected to
// move that array to "prefixItems" and the value of "additionalItems" to "items".
TEST_F(RequestTest, MiMoRewritesLegacyTupleSchemas) {
  const std::string host = "api.xiaomimimo.com";
  const std::string path = "http://" + host + "/v1/messages";
  Request req = UserText("x");
  req.Tools = {{.Name = "pair",
                .Parameters = R"({"type":"object","properties":{"p":{"type":"array",)"
                              R"("items":[{"type":"string"},{"type":"number"}],)"
                              R"("additionalItems":false}}})"}};
  auto j = JSONOf(ProxiedConfig(host), req, path);
  const auto& p = j["tools"][0]["input_schema"]["properties"]["p"];
  EXPECT_EQ(base::CompactJson(p["prefixItems"]), R"([{"type":"string"},{"type":"number"}])");
  EXPECT_EQ(p["items"], false);
  EXPECT_FALSE(p.contains("additionalItems"));

  // Elsewhere the schema goes out as written (compacted).
  auto plain = JSONOf(MakeConfig(), req);
  // The same request through an ordinary client must keep the legacy member, which shows that the
  // rewrite depends on the endpoint.
  EXPECT_TRUE(plain["tools"][0]["input_schema"]["properties"]["p"].contains("additionalItems"));
}

// Broken schema text must surface as an error from Stream itself, and not as an error chunk later
// on.
TEST_F(RequestTest, InvalidRawJSONFailsBeforeSending) {
  Request bad_schema = UserText("x");
  bad_schema.Tools = {{.Name = "t", .Parameters = "{not json"}};
  auto p = Client();
  auto ch = p->Stream(base::Background(), bad_schema);
  // Ends the test if the call succeeded, since error() is read next.
  ASSERT_FALSE(ch);
  EXPECT_TRUE(ch.error().Message().starts_with("acme: marshal request: ")) << ch.error().Message();
  // The body is built before anything is sent, so the vendor must have seen no request at all.
  EXPECT_EQ(vendor_.RequestCount(), 0u);
}

}  // namespace
}  // namespace kestovan::provider::anthropic
