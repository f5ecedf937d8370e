/*
 * Checks the protocol records from both sides: JSON text is parsed, decoded and compared with
 * expected values, and records are serialised and compared with exact text. Most tests run a table
 * of cases through one function and compare complete error messages, so a change of wording fails
 * here too. The helpers parse and flatten carry the shared first steps and mark the running test
 * as failed themselves when a step goes wrong. The tests share no state, so they can run in any
 * order.
 */
#include "acp/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "base/json.h"

namespace kestovan::acp {
namespace {

// EXPECT is used because a fatal ASSERT needs a function that returns void. On bad JSON the test
// is marked failed and a null value is returned, so the caller can go on.
base::Json parse(std::string_view text) {
  auto v = base::ParseJsonKeepNumbers(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : base::Json();
}

// Runs decoding and joining together. A decoding error also yields "", but the EXPECT has by then
// marked the test as failed, so it cannot pass for an empty prompt.
std::string flatten(std::string_view blocks_json) {
  base::Json v = parse(blocks_json);
  auto blocks = DecodeContentBlocks(&v, "prompt");
  EXPECT_TRUE(blocks.has_value()) << (blocks ? "" : blocks.error().Message());
  return blocks ? FlattenPrompt(*blocks) : "";
}

// The image is dropped without a gap, and the outer spaces and the last line break are trimmed
// away. The mixed-case entries show that member names match in any case but values do not: "TEXT"
// as a type is ignored, so "c" is lost, while "TYPE":"text" keeps "d".
TEST(FlattenPromptTest, KeepsTextAndResourceTextInOrder) {
  EXPECT_EQ(flatten(R"([{"type":"text","text":"  look at this"},
                        {"type":"image","mimeType":"image/png","data":"AAAA"},
                        {"type":"resource","resource":{"uri":"file:///a.go","text":"package a\n"}}])"),
            "look at this\n\npackage a");
  EXPECT_EQ(flatten(R"([{"type":"image","mimeType":"image/png","data":"AAAA"}])"), "");
  // Empty texts, resource links and resources without text leave no empty paragraphs behind.
  EXPECT_EQ(flatten(R"([{"type":"text","text":""},{"type":"resource_link","text":"x"},
                        {"type":"resource","resource":{"uri":"u"}},{"type":"text","text":"b"},
                        {"Type":"TEXT","text":"c"},{"TYPE":"text","TEXT":"d"}])"),
            "b\n\nd");
  EXPECT_EQ(flatten("null"), "");
}

// The type in the message tells which level failed: an object where the list belongs names
// []acp.ContentBlock, while the element 7 names acp.ContentBlock. Paths carry member names but no
// index, hence "prompt.text".
TEST(FlattenPromptTest, WrongTypesFailInTheDecodersWords) {
  struct Case {
    std::string_view json, error;
  } cases[] = {
      {R"({"type":"text"})",
       "json: cannot unmarshal object into prompt of type []acp.ContentBlock"},
      {R"([{"type":"text","text":5}])",
       "json: cannot unmarshal number into prompt.text of type string"},
      {R"([{"type":"resource","resource":"x"}])",
       "json: cannot unmarshal string into prompt.resource of type acp.ResourceContents"},
      {R"([7])", "json: cannot unmarshal number into prompt of type acp.ContentBlock"},
  };
  for (const Case& c : cases) {
    base::Json v = parse(c.json);
    auto blocks = DecodeContentBlocks(&v, "prompt");
    ASSERT_FALSE(blocks.has_value()) << c.json;
    EXPECT_EQ(blocks.error().Message(), c.error);
  }
}

TEST(TextBlockTest, KeepsEmptyText) {
  EXPECT_EQ(base::CompactJson(TextBlock("")), R"({"type":"text","text":""})");
  EXPECT_EQ(base::CompactJson(TextBlock("a<b")), R"({"type":"text","text":"a\u003cb"})");
}

// An empty error marks a case that must succeed. A null element, a missing name and a blank name
// all reach the name check and report their index, whereas a value of the wrong type or a bare
// string fails as a wrong shape. {"A":1} is tried as a string map and ends in the same words.
TEST(NameValueMapTest, BothFormsAndTheirErrors) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string_view json;
    Map want;
    std::string_view error;
  } cases[] = {
      {R"([{"name":"A","value":"1"}])", {{"A", "1"}}, ""},
      {R"({"A":"1"})", {{"A", "1"}}, ""},
      {"null", {}, ""},
      {"[]", {}, ""},
      // Names are kept as written; a later entry replaces an earlier one.
      {R"([{"name":" A ","value":"1"},{"Name":"B","Value":"2"},{"name":"B","value":"3"}])",
       {{" A ", "1"}, {"B", "3"}},
       ""},
      {R"([{"name":"  ","value":"1"}])", {}, "env[0].name is required"},
      {R"([{"name":"A","value":"1"},{"value":"2"}])", {}, "env[1].name is required"},
      {R"([null])", {}, "env[0].name is required"},
      {R"([{"name":"A","value":1}])", {}, "env must be an array of {name,value} objects"},
      {R"({"A":1})", {}, "env must be an array of {name,value} objects"},
      {R"("A=1")", {}, "env must be an array of {name,value} objects"},
      {R"(["A=1"])", {}, "env must be an array of {name,value} objects"},
  };
  for (const Case& c : cases) {
    base::Json v = parse(c.json);
    auto got = unmarshalNameValueMap(&v, "env");
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a good result.
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().Message(), c.error) << c.json;
    }
  }
  auto absent = unmarshalNameValueMap(nullptr, "headers");
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->empty());
}

TEST(MCPServersTest, DecodesBothMapFormsAndStopsAtTheirError) {
  base::Json v = parse(R"([{"name":"fs","command":"npx","args":["-y","srv"],
                             "env":[{"name":"TOKEN","value":"t"}],"extra":true},
                            {"name":"web","type":"http","url":"http://127.0.0.1:1/mcp",
                             "headers":{"Authorization":"Bearer x"}}])");
  auto servers = DecodeMCPServers(&v, "mcpServers");
  ASSERT_TRUE(servers.has_value()) << servers.error().Message();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].Args, (std::vector<std::string>{"-y", "srv"}));
  EXPECT_EQ((*servers)[0].Env.at("TOKEN"), "t");
  EXPECT_EQ((*servers)[1].Headers.at("Authorization"), "Bearer x");

  // The entry's name is empty, so the map decoder's message comes back without the "mcpServers"
  // path. The wrong type in args further down does show the path, because that member is decoded
  // with a dotted one.
  base::Json bad = parse(R"([{"name":"h","type":"http","headers":[{"name":"","value":"v"}]}])");
  auto failed = DecodeMCPServers(&bad, "mcpServers");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "headers[0].name is required");

  base::Json args = parse(R"([{"name":"s","args":"x"}])");
  auto wrong = DecodeMCPServers(&args, "mcpServers");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(),
            "json: cannot unmarshal string into mcpServers.args of type []string");
}

// type is the transport expected after normalising, and a filled error means the case must fail,
// in which case type is not looked at. Members left out of a designated initialiser keep their
// defaults, so the first row has an empty Type and must come out as "stdio".
TEST(MCPServersTest, SpecsCheckEachServerAndNormaliseTheTransport) {
  struct Case {
    MCPServerSpec in;
    std::string_view type, error;
  } cases[] = {
      {{.Name = " fs ", .Command = " npx ", .Args = {"a"}}, "stdio", ""},
      {{.Name = "web", .Type = " Streamable-HTTP ", .URL = " http://h/mcp "}, "http", ""},
      {{.Name = "web", .Type = "streamable_http", .URL = "http://h"}, "http", ""},
      {{.Name = "web", .Type = "HTTP", .URL = "http://h"}, "http", ""},
      {{.Name = "ev", .Type = "SSE", .URL = "http://h/sse"}, "sse", ""},
      // A stdio server may carry a URL, an HTTP one a command: kept as sent.
      {{.Name = "both", .Type = "stdio", .Command = "c", .URL = "http://h"}, "stdio", ""},
      {{.Name = "  ", .Command = "c"}, "", "MCP server name is required"},
      {{.Name = "fs"}, "", R"(MCP server "fs" command is required)"},
      {{.Name = "web", .Type = "sse", .URL = " "}, "", R"(MCP server "web" url is required)"},
      {{.Name = "we\"b", .Type = "Websocket", .URL = "ws://h"},
       "",
       R"(MCP server "we\"b" uses unsupported transport "Websocket")"},
  };
  for (const Case& c : cases) {
    auto specs = mcpSpecs({c.in}, "/work/proj");
    if (!c.error.empty()) {
      ASSERT_FALSE(specs.has_value()) << c.in.Name;
      EXPECT_EQ(specs.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(specs.has_value()) << specs.error().Message();
    ASSERT_EQ(specs->size(), 1u);
    const mcp::Spec& s = specs->front();
    EXPECT_EQ(s.Type, c.type) << c.in.Name;
    EXPECT_EQ(s.Name, base::Trimmed(c.in.Name));
    EXPECT_EQ(s.Command, base::Trimmed(c.in.Command));
    EXPECT_EQ(s.URL, base::Trimmed(c.in.URL));
    EXPECT_EQ(s.Args, c.in.Args);
    EXPECT_EQ(s.Dir, "/work/proj");
    EXPECT_EQ(s.WorkspaceRoot, "/work/proj");
  }
  // The first bad element fails the whole list.
  auto mixed = mcpSpecs({{.Name = "ok", .Command = "c"}, {.Name = "bad"}}, "/w");
  // The valid first server is not returned: one bad entry leaves no partial list. An empty input,
  // below, is a success with no specs.
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().Message(), R"(MCP server "bad" command is required)");
  auto none = mcpSpecs({}, "/w");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(SessionIDTest, VersionFourUUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = newSessionID();
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    ASSERT_EQ(id->size(), 36u) << *id;
    for (size_t j = 0; j < id->size(); ++j) {
      const char c = (*id)[j];
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(c, '-') << *id;
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
      }
    }
    // Bytes 0 to 3 fill characters 0 to 7, a hyphen sits at 8, bytes 4 and 5 fill 9 to 12 and a
    // hyphen sits at 13, so byte 6 starts at 14 with its fixed digit 4. By the same count byte 8
    // starts at 19, where the two fixed top bits allow only 8, 9, a or b.
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
    seen.insert(*id);
  }
  // With 122 random bits in an id, a repeat among 64 is not to be expected.
  EXPECT_EQ(seen.size(), 64u);
}

// Each input runs through both normalisers, which know different words: "GOAL" is a collaboration
// mode and so falls back to "ask" for approval. "auto-edit" shows that a known prefix is not
// enough.
TEST(NormaliseTest, ModesAndConfigIDs) {
  struct Case {
    std::string_view in, approval, collaboration;
  } modes[] = {
      {"", "ask", "normal"},       {" AUTO ", "auto", "normal"},   {"Yolo", "yolo", "normal"},
      {"\tPlan\n", "ask", "plan"}, {"GOAL", "ask", "goal"},        {"ask", "ask", "normal"},
      {"never", "ask", "normal"},  {"auto-edit", "ask", "normal"},
  };
  for (const Case& c : modes) {
    EXPECT_EQ(normalizeACPToolApprovalMode(c.in), c.approval) << c.in;
    EXPECT_EQ(normalizeACPCollaborationMode(c.in), c.collaboration) << c.in;
  }
  // Canonical ids map to themselves and unknown ones are only trimmed. "Model" shows that ids,
  // unlike modes, are case-sensitive.
  std::pair<std::string_view, std::string_view> ids[] = {
      {" models ", "model"},
      {"model", "model"},
      {"profile", "work_mode"},
      {"token_mode", "work_mode"},
      {"runtime_profile", "work_mode"},
      {"approval", "tool_approval"},
      {"approval_mode", "tool_approval"},
      {"tool_approval_mode", "tool_approval"},
      {"thought_level", "effort"},
      {"reasoning_effort", "effort"},
      {"Model", "Model"},
      {" custom ", "custom"},
  };
  for (auto [in, want] : ids) EXPECT_EQ(normalizeConfigID(in), want) << in;
}

TEST(ToolApprovalConfigTest, ReplacesInPlaceOrAppends) {
  SessionConfigState state;
  // The padded alias in the middle has to be found through normalizeConfigID, and its neighbours
  // show that the replacement keeps the position.
  state.ConfigOptions = {{.ID = "model", .Name = "Model", .Type = "select"},
                         {.ID = " approval_mode ", .Name = "Old", .Type = "select"},
                         {.ID = "work_mode", .Name = "Work Mode", .Type = "select"}};
  // state is passed by value, so it still holds the old entry when it is used again further down.
  SessionConfigState merged = withToolApprovalConfig(state, " YOLO");
  ASSERT_EQ(merged.ConfigOptions.size(), 3u);
  EXPECT_EQ(merged.ConfigOptions[1].ID, "tool_approval");
  EXPECT_EQ(merged.ConfigOptions[1].CurrentValue, "yolo");
  EXPECT_EQ(merged.ConfigOptions[2].ID, "work_mode");

  SessionConfigState empty = withToolApprovalConfig({}, "bogus");
  ASSERT_EQ(empty.ConfigOptions.size(), 1u);
  EXPECT_EQ(
      base::CompactJson(ConfigOptionsJson(empty.ConfigOptions)),
      R"([{"id":"tool_approval","name":"Tool Approval","category":"tool_approval",)"
      R"("type":"select","currentValue":"ask","options":[)"
      R"({"value":"ask","name":"Ask","description":"Ask before permission-gated tool calls"},)"
      R"({"value":"auto","name":"Auto","description":"Follow configured permission rules )"
      R"(without fallback prompts"},)"
      R"({"value":"yolo","name":"Yolo","description":"Approve tool calls except protected )"
      R"(decisions"}]}])");

  SessionConfigState appended = withToolApprovalConfig(state, "auto");
  // The first call replaced the entry at index 1. Erasing it leaves only "model" and "work_mode",
  // so the second call finds no match and has to append, which brings the size from 2 to 3.
  appended.ConfigOptions.erase(appended.ConfigOptions.begin() + 1);
  appended = withToolApprovalConfig(appended, "auto");
  ASSERT_EQ(appended.ConfigOptions.size(), 3u);
  EXPECT_EQ(appended.ConfigOptions.back().ID, "tool_approval");
}

// Comparing serialised text fixes the key order as well as the content. Empty descriptions and an
// empty category vanish, while an empty currentValue and an empty options list stay.
TEST(WireJsonTest, ConfigModelAndModeForms) {
  SessionConfigOption bare{.ID = "effort", .Name = "Effort", .Type = "select", .CurrentValue = ""};
  EXPECT_EQ(base::CompactJson(ToJson(bare)),
            R"({"id":"effort","name":"Effort","type":"select","currentValue":"","options":[]})");
  SessionConfigOption full{.ID = "model",
                           .Name = "Model",
                           .Description = "d",
                           .Category = "model",
                           .Type = "select",
                           .CurrentValue = "p/m",
                           .Options = {{"p/m", "m", ""}, {"p/n", "n", "fast"}}};
  EXPECT_EQ(base::CompactJson(ToJson(full)),
            R"({"id":"model","name":"Model","description":"d","category":"model","type":"select",)"
            R"("currentValue":"p/m","options":[{"value":"p/m","name":"m"},)"
            R"({"value":"p/n","name":"n","description":"fast"}]})");
  SessionModelState models{.AvailableModels = {{"p/m", "M", ""}, {"p/n", "N", "d"}},
                           .CurrentModelID = "p/m"};
  EXPECT_EQ(base::CompactJson(ToJson(models)),
            R"({"availableModels":[{"modelId":"p/m","name":"M"},)"
            R"({"modelId":"p/n","name":"N","description":"d"}],"currentModelId":"p/m"})");
  EXPECT_EQ(base::CompactJson(ToJson(SessionModelState{})),
            R"({"availableModels":[],"currentModelId":""})");
  EXPECT_EQ(base::CompactJson(SessionModesJson("plan")),
            R"({"currentModeId":"plan","availableModes":[)"
            R"({"id":"normal","name":"Normal","description":"Work directly and pause when user )"
            R"(input is required"},)"
            R"({"id":"plan","name":"Plan","description":"Research and propose a plan before )"
            R"(making changes"},)"
            R"({"id":"goal","name":"Goal","description":"Keep advancing the next prompt as a goal )"
            R"(until complete or blocked"}]})");
}

TEST(ParseParamsTest, BlankNullAndErrors) {
  auto empty = ParseParams(" \n", true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(base::CompactJson(*empty), "{}");
  // Null gives an empty object although allow_empty is false, since that flag concerns blank text
  // only.
  auto null = ParseParams("null", false);
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(base::CompactJson(*null), "{}");
  // The trailing zero of 1.50 must survive, which it would not after conversion to a
  // floating-point number.
  auto kept = ParseParams(R"({"n":1.50,"s":"x"})", false);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(base::CompactJson(*kept), R"({"n":1.50,"s":"x"})");

  // Comparing with the parser's own message checks that ParseParams passes the error through,
  // without fixing its wording here.
  auto blank = ParseParams("", false);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), base::ParseJsonKeepNumbers("").error().Message());
  auto broken = ParseParams(R"({"a":)", true);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message(), base::ParseJsonKeepNumbers(R"({"a":)").error().Message());
  auto array = ParseParams("[1]", true);
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().Message(), "json: cannot unmarshal array into Go value of type object");
}

}  // namespace
}  // namespace kestovan::acp
