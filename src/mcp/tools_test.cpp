// Tool names, result conversion, and listing and calling tools of the scripted fake server of
// tests/fixtures/mcp.
#include "mcp/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "mcp/fake_server_testing.h"

namespace kestovan::mcp {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks how MCP tools get their model-visible names, how result JSON becomes text and images, and
// how a client lists and calls tools. Helpers are tested on literal input; the listing and calling
// tests describe the server's answers as a JSON script, set s.spec before Start(), then drive the
// returned client. Under "on" a method gets the same action list for every request, while "seq"
// gives each request the next list. Most of these tests check both ends: what the client returned,
// and through s.Requests() what reached the server. That second half proves that something was
// cached, retried or blocked before it was sent.
struct ToolsTestServer : mcptest::FakeServer {
  explicit ToolsTestServer(const Json& script) : FakeServer(script, "kestovan-mcp-tools-") {}
};

// A "tools/list" entry.
Json toolsTestEntry(std::string_view name, Json schema = Json{{"type", "object"}},
                    Json annotations = nullptr) {
  // A null schema is still sent, as "inputSchema": null, whereas null annotations leave their
  // member out. The listing test uses the first to see what schema a tool without one ends up
  // with.
  Json t = {{"name", name}, {"description", "does " + std::string(name)}, {"inputSchema", schema}};
  if (!annotations.is_null()) t["annotations"] = std::move(annotations);
  return t;
}

// Wraps the tools in a one-step action list, the form a script expects for one answer to
// "tools/list".
Json toolsTestListReply(Json tools) {
  return Json::array({Json{{"reply", {{"tools", std::move(tools)}}}}});
}

// Keeps the order of the list, so comparing the result with a literal vector checks the sorting as
// well as the names.
std::vector<std::string> toolsTestNames(const std::vector<std::shared_ptr<tool::Tool>>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->Name());
  return out;
}

// The pointer is borrowed from the shared_ptr and is null when the tool is not a remoteTool.
// Callers must keep the shared_ptr while they use it.
remoteTool* toolsTestAdapter(const std::shared_ptr<tool::Tool>& t) {
  return dynamic_cast<remoteTool*>(t.get());
}

// Twelve characters including one "=" of padding, so it passes the base64 check. The same text
// without the "=" has eleven and serves below as an invalid case.
constexpr std::string_view kToolsTestPNG = "iVBORw0KGgo=";

// An empty mime leaves "mimeType" out altogether, which the conversion treats as image/png.
Json toolsTestImage(std::string_view mime, std::string_view data) {
  Json item = {{"type", "image"}, {"data", data}};
  if (!mime.empty()) item["mimeType"] = mime;
  return item;
}

// ---- Names ----------------------------------------------------------------------------------

TEST(ToolsNames, ModelVisibleNames) {
  // A part made only of accepted characters stays as it is. Otherwise each run of other characters
  // becomes one "_", underscores at the ends go, and a six-digit hash of the original is appended.
  // The hash keeps apart names that clean to the same text: "a.b" and "a..b" both give "a_b", but
  // end in 108bf5 and 91beab. A part with nothing left becomes "unnamed" plus its hash.
  struct Case {
    std::string server, tool, want;
  } cases[] = {
      {"My Server!", "a.b", "mcp__My_Server_4bca93__a_b_108bf5"},
      {"files", "read_file", "mcp__files__read_file"},
      {"", "", "mcp__unnamed_811c9d__unnamed_811c9d"},
      {"!!!", "_x_", "mcp__unnamed_2d53a7__x_041755"},
      {"git-hub", "a..b", "mcp__git-hub__a_b_91beab"},
      {"h\u00e9llo", "Files", "mcp__h_llo_4aa485__Files"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(toolName(tc.server, tc.tool), tc.want) << tc.server << " / " << tc.tool;
    EXPECT_EQ(ModelToolName(tc.server, tc.tool), tc.want);
  }
  // The hash of the empty name is the suffix seen in the "unnamed_811c9d" case above.
  EXPECT_EQ(shortNameHash(""), "811c9d");
  EXPECT_EQ(ToolPrefix("My Server!"), "mcp__My_Server_4bca93__");
  // The permission name carries the same cleaned server part as the tool prefix, hash included, so
  // both point to the same server.
  EXPECT_EQ(MCPConnectPermissionName("My Server!"), "mcp_connect__My_Server_4bca93");
  EXPECT_EQ(MCPConnectPermissionName("files"), "mcp_connect__files");
}

// ---- Results --------------------------------------------------------------------------------

TEST(ToolsResult, ContentItemsToTextAndImages) {
  const std::string png_url = "data:image/png;base64," + std::string(kToolsTestPNG);
  // One image more than a result may carry: the first five become URLs and the sixth leaves only a
  // marker in the text.
  Json six = Json::array();
  for (int i = 0; i < 6; ++i) six.push_back(toolsTestImage("image/png", kToolsTestPNG));
  // Text items are joined without a separator, and each image leaves a marker at its place in the
  // text, so "a", image, "b" reads "a[image: image/png]b". The images themselves are returned
  // apart, as data URLs in the same order. A refused image leaves a marker with the reason and no
  // URL.
  struct Case {
    std::string name;
    Json result;
    std::string text;
    std::vector<std::string> images;
  } cases[] = {
      {"two texts",
       {{"content",
         {{{"type", "text"}, {"text", "hello"}}, {{"type", "text"}, {"text", "world"}}}}},
       "helloworld",
       {}},
      {"text image text",
       {{"content",
         {{{"type", "text"}, {"text", "a"}},
          toolsTestImage("image/png", kToolsTestPNG),
          {{"type", "text"}, {"text", "b"}}}}},
       "a[image: image/png]b",
       {png_url}},
      {"six images",
       {{"content", six}},
       "[image: image/png][image: image/png][image: image/png][image: image/png][image: "
       "image/png][image omitted: per-result image limit reached]",
       {png_url, png_url, png_url, png_url, png_url}},
      {"type folded, missing type, white space in data",
       {{"content",
         {toolsTestImage(" IMAGE/JPEG ", "/9j/\n4AAQ"),
          toolsTestImage("", "iVBO Rw0K\tGgo=\r\n")}}},
       "[image: image/jpeg][image: image/png]",
       {"data:image/jpeg;base64,/9j/4AAQ", png_url}},
      {"unusable images take no slot",
       {{"content",
         {toolsTestImage("image/bmp", kToolsTestPNG), toolsTestImage("image/gif", " \n "),
          toolsTestImage("image/webp", "iVBORw0KGgo"), toolsTestImage("image/webp", "iV=Rw0KG"),
          toolsTestImage("image/webp", "Y===")}}},
       "[image omitted: unsupported type image/bmp][image omitted: no data][image omitted: invalid "
       "base64][image omitted: invalid base64][image omitted: invalid base64]",
       {}},
      {"other items and members ignored",
       {{"content",
         {{{"type", "resource"}, {"text", "r"}},
          {{"type", "audio"}, {"data", "AAAA"}},
          nullptr,
          {{"TYPE", "text"}, {"Text", "x"}, {"extra", 1}}}},
        {"structuredContent", {{"a", 1}}}},
       "x",
       {}},
      {"null result", nullptr, "", {}},
  };
  // A fresh toolResult per case keeps text or images of an earlier case from showing up in the
  // next one.
  for (const Case& tc : cases) {
    toolResult got;
    EXPECT_FALSE(parseToolResult(base::CompactJson(tc.result), got)) << tc.name;
    EXPECT_EQ(got.text, tc.text) << tc.name;
    EXPECT_EQ(got.images, tc.images) << tc.name;
  }
}

// A result with "isError" set comes back as an error, yet the output parameter is filled too, so
// text and images are available both there and in the toolReportedError.
TEST(ToolsResult, ErrorsAndLimits) {
  toolResult got;
  base::Error err = parseToolResult(
      R"({"content":[{"type":"text","text":"boom"},{"type":"image","data":"iVBORw0KGgo="}],)"
      R"("isError":true})",
      got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "plugin tool reported error: boom[image: image/png]");
  const auto* reported = base::As<toolReportedError>(err);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->text, "boom[image: image/png]");
  EXPECT_EQ(reported->images.size(), 1u);
  EXPECT_EQ(got.text, reported->text);

  // Wrong member types, a top level that is not an object, and cut-off JSON all get the "decode
  // tool result: " prefix. That sets them apart from an error the tool itself reported.
  for (std::string_view bad : {R"({"content":"x"})", R"({"isError":"yes"})", "[1]", "{"}) {
    err = parseToolResult(bad, got);
    ASSERT_TRUE(err) << bad;
    EXPECT_THAT(err.Message(), StartsWith("decode tool result: ")) << bad;
  }
  EXPECT_FALSE(parseToolResult(R"({"content":[],"isError":false})", got));

  // The size limit counts the data without white space, before the base64 check.
  const std::string at_limit(kMaxResultImageBase64, 'A');
  // The limit is inclusive: exactly 4194304 characters pass. That count is a multiple of four, so
  // the text is valid base64 as well.
  EXPECT_EQ(toolResultImage("image/png", at_limit, 0).marker, "[image: image/png]");
  // The two line breaks are not counted, and with four images already taken the fifth place is
  // still free.
  EXPECT_EQ(toolResultImage("image/png", at_limit + "\n\n", 4).marker, "[image: image/png]");
  // With 4194305 characters the length is no longer a multiple of four either. The marker names
  // the size, which shows that the size is checked before the base64 form.
  EXPECT_EQ(toolResultImage("image/png", at_limit + "A", 0).marker,
            "[image omitted: 4194305 bytes exceeds the 4194304-byte limit]");
  // Type and size are both unacceptable here, but with five images taken the image limit is
  // reported first.
  EXPECT_EQ(toolResultImage("nonsense", at_limit + "A", 5).marker,
            "[image omitted: per-result image limit reached]");
  // Two and one characters of padding are both accepted when they complete a group of four.
  EXPECT_EQ(toolResultImage("image/png", "YQ==", 0).url, "data:image/png;base64,YQ==");
  EXPECT_EQ(toolResultImage("image/png", "YWI=", 0).url, "data:image/png;base64,YWI=");
  // In turn: a length that is not a multiple of four, padding only, a character after the padding,
  // the URL-safe alphabet, and padding in the middle.
  for (std::string_view bad : {"YQ=", "====", "YQ=a", "Y-_a", "YQ==YQ=="}) {
    EXPECT_EQ(toolResultImage("image/png", bad, 0).marker, "[image omitted: invalid base64]")
        << bad;
  }
}

// ---- Listing helpers ------------------------------------------------------------------------

TEST(ToolsHelpers, ErrorTextsAndSummaries) {
  EXPECT_EQ(schemaValidationError(base::NewError("  bad type \n")),
            "invalid input schema: bad type");
  std::string long_text;
  // Each é takes two bytes in UTF-8, so the text has 1200 bytes. The cut at 1024 bytes keeps 512
  // whole characters and adds "...".
  for (int i = 0; i < 600; ++i) long_text += "\u00e9";
  const std::string cut = schemaValidationError(base::NewError(long_text));
  EXPECT_EQ(cut, "invalid input schema: " + long_text.substr(0, 1024) + "...");

  // An empty error gives an empty summary, so there is no text to show when nothing failed.
  EXPECT_EQ(summarizeFailureError({}), "");
  // Each run of white space, line breaks included, shrinks to one space, and the ends are trimmed,
  // even of a no-break space. The summary therefore fits on one line.
  EXPECT_EQ(summarizeFailureError(base::NewError("\n  start \t failed:\r\n\n exit 1 \u00a0")),
            "start failed: exit 1");
  const std::string summary =
      summarizeFailureError(base::NewError("spawn failed:\n secret: Zx9Qw8Er7Ty6Ui5Op4As3Df2"));
  EXPECT_THAT(summary, ::testing::Not(HasSubstr("Zx9Qw8Er7Ty6Ui5Op4As3Df2Gh1Jk0Lz")));
  // Summaries are cut at 500 characters, with "..." added on top of that length.
  const std::string long_summary = summarizeFailureError(base::NewError(std::string(700, 'x')));
  EXPECT_EQ(long_summary, std::string(500, 'x') + "...");

  // Names are compared with case, so "a" and "A" are two tools.
  EXPECT_FALSE(validateMCPToolNames({{.name = "a"}, {.name = "A"}}));
  // A name of white space alone counts as empty.
  EXPECT_EQ(validateMCPToolNames({{.name = "a"}, {.name = " \t"}}).Message(),
            "tools/list returned an empty tool name");
  // The duplicates are found although "c" stands between them, and the quote inside the name is
  // escaped in the message.
  EXPECT_EQ(validateMCPToolNames({{.name = "a\"b"}, {.name = "c"}, {.name = "a\"b"}}).Message(),
            R"(tools/list returned duplicate tool name "a\"b")");

  EXPECT_FALSE(sleepContext(base::Background(), base::Duration::zero()));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // A wait of zero or less returns without an error even though the context is cancelled. Only a
  // positive wait, as in the next line, reports the cancellation, and it does so at once instead
  // of after an hour.
  EXPECT_FALSE(sleepContext(ctx, -std::chrono::seconds(1)));
  EXPECT_TRUE(base::Is(sleepContext(ctx, std::chrono::hours(1)), base::Canceled));
}

// ---- Listing against the fake server ----------------------------------------------------------

TEST(ToolsListing, SortsValidatesStripsAndListsOnce) {
  // The entries arrive unsorted, and nearly each one carries a special case: a null hint, an
  // unsorted "required", a schema that is an array, an entry without description or input schema,
  // a null schema, and a name that is nothing but the prefix to be stripped.
  ToolsTestServer s(
      Json{{"on",
            {{"tools/list",
              toolsTestListReply(
                  {toolsTestEntry("b", Json{{"type", "object"}},
                                  Json{{"readOnlyHint", true}, {"destructiveHint", nullptr}}),
                   toolsTestEntry("cg_search", Json{{"type", "object"},
                                                    {"required", {"z", "a"}},
                                                    {"properties", {{"z", {{"type", "string"}}}}}}),
                   toolsTestEntry("bad", Json::array({1})),
                   Json{{"name", "a.b"},
                        {"outputSchema", {{"type", "object"}}},
                        {"annotations", {{"destructiveHint", true}}}},
                   toolsTestEntry("a", nullptr, nullptr), toolsTestEntry("cg_")})}}}});
  s.spec.StripRawPrefix = "cg_";
  s.spec.Package = "pkg";
  s.spec.Authorized = true;
  auto c = s.Start();
  ASSERT_TRUE(c);
  // The second member tells whether a listing has been stored. It is needed because an empty list
  // can also be a valid stored answer.
  EXPECT_FALSE(c->cachedTools().second);
  auto tools = c->listTools(base::Background());
  ASSERT_TRUE(tools) << tools.error().Message();
  // Adapters by model-visible name; "bad" has none.
  EXPECT_EQ(toolsTestNames(*tools),
            (std::vector<std::string>{"mcp__fake__a", "mcp__fake__a_b_108bf5", "mcp__fake__b",
                                      "mcp__fake__search", "mcp__fake__unnamed_811c9d"}));
  // The status records are sorted by raw name and keep "bad" together with the reason it was
  // rejected, although it has no adapter. Hence six records against five adapters.
  const std::vector<ToolInfo> infos = c->toolInfos();
  std::vector<std::string> info_names;
  for (const ToolInfo& i : infos) info_names.push_back(i.Name);
  EXPECT_EQ(info_names, (std::vector<std::string>{"a", "a.b", "b", "bad", "cg_", "cg_search"}));
  EXPECT_THAT(infos[3].SchemaError, StartsWith("invalid input schema: "));
  EXPECT_EQ(infos[0].SchemaError, "");
  EXPECT_TRUE(infos[1].DestructiveHint);
  EXPECT_TRUE(infos[2].ReadOnlyHint);
  EXPECT_EQ(infos[2].Description, "does b");

  remoteTool* ab = toolsTestAdapter((*tools)[1]);
  remoteTool* b = toolsTestAdapter((*tools)[2]);
  remoteTool* search = toolsTestAdapter((*tools)[3]);
  // The indexes rely on the name order checked above. A failed cast stops the test here, before
  // the pointers are used.
  ASSERT_TRUE(ab && b && search);
  // The raw name is what the server knows and must be used in calls; the name without the prefix
  // is used only for display and for the model-visible name.
  EXPECT_EQ(search->MCPRawToolName(), "cg_search");
  EXPECT_EQ(search->MCPVisibleToolName(), "search");
  // Stripping "cg_" from "cg_" leaves nothing, so the model sees the "unnamed" form with the hash
  // of the empty name.
  EXPECT_EQ(toolsTestAdapter((*tools)[4])->MCPVisibleToolName(), "");
  // Keys and the "required" list come out sorted, so a server that reorders them still yields the
  // same schema text.
  EXPECT_EQ(search->Schema(),
            R"({"properties":{"z":{"type":"string"}},"required":["a","z"],"type":"object"})");
  // A null input schema is replaced by an object schema with empty "properties".
  EXPECT_EQ(toolsTestAdapter((*tools)[0])->Schema(), R"({"properties":{},"type":"object"})");
  EXPECT_TRUE(b->ReadOnly());
  // The hint was sent as null, which counts as not set.
  EXPECT_FALSE(b->MCPDestructiveHint());
  EXPECT_FALSE(ab->ReadOnly());
  EXPECT_TRUE(ab->MCPDestructiveHint());
  EXPECT_EQ(b->Description(), "does b");
  EXPECT_EQ(b->MCPServerName(), "fake");
  EXPECT_EQ(b->MCPPackageName(), "pkg");
  EXPECT_TRUE(b->MCPServerAuthorized());
  // The output schema gets no "properties" added, unlike the null input schema above.
  EXPECT_EQ(ab->listed().OutputSchema, R"({"type":"object"})");

  // The safety reconciliation changes the effective flag, never the declared one.
  b->setSecurity(false, true);
  EXPECT_FALSE(b->ReadOnly());
  EXPECT_TRUE(b->listed().ReadOnly);
  // The second argument of setSecurity does show in listed(): Destructive was false after the null
  // hint and is true now.
  EXPECT_TRUE(b->listed().Destructive);

  // Listed once per connection: later requests are answered from memory.
  auto again = c->listTools(base::Background());
  ASSERT_TRUE(again);
  // The same adapter object comes back, not an equal copy, so flags changed through setSecurity
  // outlast a repeated listing.
  EXPECT_EQ((*again)[2], (*tools)[2]);
  auto [cached, listed] = c->cachedTools();
  EXPECT_TRUE(listed);
  EXPECT_EQ(cached.size(), 5u);
  EXPECT_EQ(s.Requests("tools/list"),
            std::vector<std::string>{R"({"jsonrpc":"2.0","id":2,"method":"tools/list",)"
                                     R"("params":{}})"});
  c->close();
}

// A server that announces tools but answers with an empty list is asked again, up to four requests
// in all, and the first answer with tools ends the waiting. A server that does not announce tools
// is asked once, since an empty answer is expected from it.
TEST(ToolsListing, EmptyAnswerSettles) {
  struct Case {
    std::string name;
    Json script;
    size_t requests, tools;
  } cases[] = {
      {"announced, always empty",
       {{"on", {{"tools/list", toolsTestListReply(Json::array())}}}},
       4,
       0},
      {"announced, filled on the third request",
       {{"seq",
         {{"tools/list",
           {toolsTestListReply(Json::array()), toolsTestListReply(Json::array()),
            toolsTestListReply({toolsTestEntry("x")})}}}}},
       3,
       1},
      {"not announced",
       {{"capabilities", {{"prompts", {}}}},
        {"on", {{"tools/list", toolsTestListReply(Json::array())}}}},
       1,
       0},
  };
  for (const Case& tc : cases) {
    ToolsTestServer s(tc.script);
    auto c = s.Start();
    ASSERT_TRUE(c);
    // The clock starts after Start(), so only the listing and its pauses are measured.
    const auto started = std::chrono::steady_clock::now();
    auto tools = c->listTools(base::Background());
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(tools) << tc.name << ": " << tools.error().Message();
    EXPECT_EQ(tools->size(), tc.tools) << tc.name;
    EXPECT_EQ(s.Requests("tools/list").size(), tc.requests) << tc.name;
    // Only the case that uses up all its requests goes through every pause, so only it has a known
    // minimum time. A lower bound also holds on a slow machine.
    if (tc.requests == 4) {
      EXPECT_GE(waited, std::chrono::milliseconds(500)) << tc.name;
    }
    // An empty list is stored as well once it has settled, so it is not asked for again.
    EXPECT_TRUE(c->cachedTools().second) << tc.name;
    c->close();
  }
}

// A rejected listing must leave no trace: one bad entry fails the whole list, even when the entry
// before it was fine, and neither tools nor status records are kept.
TEST(ToolsListing, FailuresStoreNothing) {
  struct Case {
    std::string name;
    Json first;
    std::string error;
  } cases[] = {
      {"duplicate", toolsTestListReply({toolsTestEntry("a"), toolsTestEntry("a")}),
       R"(plugin "fake": tools/list returned duplicate tool name "a")"},
      {"blank", toolsTestListReply({toolsTestEntry("a"), toolsTestEntry(" ")}),
       R"(plugin "fake": tools/list returned an empty tool name)"},
      {"undecodable", Json::array({Json{{"reply", {{"tools", 5}}}}}),
       R"(plugin "fake": decode tools/list: json: cannot unmarshal number into )"},
      {"bad annotations",
       toolsTestListReply({Json{{"name", "a"}, {"annotations", {{"readOnlyHint", "yes"}}}}}),
       R"(plugin "fake": decode tools/list: json: cannot unmarshal string into )"},
      {"rpc error", Json::array({Json{{"error", {{"code", -32000}, {"message", "busy"}}}}}),
       R"(plugin "fake": rpc error -32000: busy)"},
  };
  for (const Case& tc : cases) {
    // The first request gets the faulty answer and the second a good one, so the second listing
    // succeeds only if the client really asks again.
    ToolsTestServer s(
        Json{{"seq", {{"tools/list", {tc.first, toolsTestListReply({toolsTestEntry("ok")})}}}}});
    auto c = s.Start();
    ASSERT_TRUE(c);
    auto tools = c->listTools(base::Background());
    ASSERT_FALSE(tools) << tc.name;
    // Only the start is compared, because the decode errors go on with the name of the target
    // type.
    EXPECT_THAT(tools.error().Message(), StartsWith(tc.error)) << tc.name;
    EXPECT_FALSE(c->cachedTools().second) << tc.name;
    EXPECT_TRUE(c->toolInfos().empty()) << tc.name;
    // A later listing asks again.
    tools = c->listTools(base::Background());
    ASSERT_TRUE(tools) << tc.name;
    EXPECT_EQ(toolsTestNames(*tools), std::vector<std::string>{"mcp__fake__ok"}) << tc.name;
    // One request per listTools call: unlike an empty list, a failure is not retried within the
    // call.
    EXPECT_EQ(s.Requests("tools/list").size(), 2u) << tc.name;
    c->close();
  }
}

TEST(ToolsListing, SettleWaitEndsWithTheContext) {
  ToolsTestServer s(Json{{"on", {{"tools/list", toolsTestListReply(Json::array())}}}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  // The pauses between empty answers add up to at least 500 ms, so a deadline of 120 ms falls
  // among them. The listing must then end with the context's error instead of taking the empty
  // list as settled.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(120));
  auto tools = c->listTools(ctx);
  cancel();
  ASSERT_FALSE(tools);
  EXPECT_TRUE(base::Is(tools.error(), base::DeadlineExceeded)) << tools.error().Message();
  EXPECT_LT(s.Requests("tools/list").size(), 4u);
  EXPECT_FALSE(c->cachedTools().second);
  c->close();
}

// The 0.2 s stall keeps the first listing open while the other threads arrive. They must wait for
// it and take its result rather than send requests of their own.
TEST(ToolsListing, ConcurrentFirstCallersShareOneListing) {
  ToolsTestServer s(
      Json{{"on",
            {{"tools/list",
              Json::array(
                  {Json{{"stall", 0.2}},
                   Json{{"reply", {{"tools", {toolsTestEntry("a"), toolsTestEntry("b")}}}}}})}}}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  std::vector<std::shared_ptr<tool::Tool>> got[4];
  {
    // The inner scope joins the threads at its end, so got is read only after all of them have
    // finished. Each thread writes its own element, so no lock is needed.
    std::vector<std::jthread> callers;
    for (auto& g : got) {
      callers.emplace_back([&c, &g] {
        auto r = c->listTools(base::Background());
        if (r) g = *r;
      });
    }
  }
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), 2u);
    // Pointer equality shows that the callers share the same adapters, not just equal names.
    EXPECT_EQ(g[0], got[0][0]);
    EXPECT_EQ(g[1], got[0][1]);
  }
  EXPECT_EQ(s.Requests("tools/list").size(), 1u);
  c->close();
}

TEST(ToolsListing, StatusRecordsDoNotWaitForAListingInProgress) {
  // The stall of 30 s is longer than the 10 s allowed for the status answer below, so a status
  // call that waited for the listing would miss its bound.
  ToolsTestServer s(Json{{"on", {{"tools/list", Json::array({Json{{"stall", 30}}})}}}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error listing_err;
  // The thread gets its own copy of ctx. It writes listing_err, which the test therefore reads
  // only after lister.join().
  std::jthread lister([&, ctx = ctx] {
    auto r = c->listTools(ctx);
    if (!r) listing_err = r.error();
  });
  // Wait (bounded) until the request reached the server: the listing now holds toolsMu.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (s.Requests("tools/list").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(s.Requests("tools/list").size(), 1u);
  // The status records answer while the listing waits for the server.
  std::atomic<bool> answered{false};
  // The call runs on its own thread so that a blocked toolInfos() shows up as a missed bound, not
  // as a test body that hangs.
  std::jthread status([&] {
    EXPECT_TRUE(c->toolInfos().empty());
    answered = true;
  });
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!answered && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(answered);
  // Must come before the joins: without it the listing would go on waiting for the stalled server.
  cancel();
  lister.join();
  status.join();
  EXPECT_TRUE(base::Is(listing_err, base::Canceled)) << listing_err.Message();
  c->close();
}

// ---- Calling tools ----------------------------------------------------------------------------

// A server whose tools are "a.b" (read-only), "cg_write" (destructive) and "plain", and whose
// "tools/call" answers with the given actions.
ToolsTestServer toolsTestCallServer(Json call_actions) {
  // The server is built directly in the caller's variable, so it need not be copied or moved.
  // Callers can still change s.spec, as nothing has been started yet.
  return ToolsTestServer(Json{
      {"on",
       {{"tools/list",
         toolsTestListReply(
             {toolsTestEntry("a.b", Json{{"type", "object"}}, Json{{"readOnlyHint", true}}),
              toolsTestEntry("cg_write", Json{{"type", "object"}}, Json{{"destructiveHint", true}}),
              toolsTestEntry("plain")})},
        {"tools/call", std::move(call_actions)}}}});
}

// Lists the tools and keys them by raw name, so the calling tests depend neither on sorting nor on
// the cleaned names. When the listing fails the map is empty, and looking up a name with [] would
// then insert a null tool.
std::map<std::string, std::shared_ptr<tool::Tool>> toolsTestByName(Client& c) {
  std::map<std::string, std::shared_ptr<tool::Tool>> out;
  auto tools = c.listTools(base::Background());
  EXPECT_TRUE(tools) << (tools ? "" : tools.error().Message());
  if (tools) {
    for (auto& t : *tools) out[toolsTestAdapter(t)->MCPRawToolName()] = t;
  }
  return out;
}

TEST(ToolsCall, ArgumentsAndRawNamesOnTheWire) {
  ToolsTestServer s = toolsTestCallServer(
      Json::array({Json{{"reply", {{"content", {{{"type", "text"}, {"text", "ok"}}}}}}}}));
  s.spec.StripRawPrefix = "cg_";
  auto c = s.Start();
  ASSERT_TRUE(c);
  auto tools = toolsTestByName(*c);
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools["cg_write"]->Name(), "mcp__fake__write");
  EXPECT_EQ(tools["a.b"]->Name(), "mcp__fake__a_b_108bf5");
  // Empty text and "null" both stand for no arguments and are sent as null.
  for (std::string_view args : {"", "null", R"({"n":1.50,"s":"<x>"})"}) {
    auto r = tools["a.b"]->Execute(base::Background(), args);
    ASSERT_TRUE(r) << args << ": " << r.error().Message();
    EXPECT_EQ(*r, "ok");
  }
  ASSERT_TRUE(tools["cg_write"]->Execute(base::Background(), "{}"));
  EXPECT_EQ(
      s.Requests("tools/call"),
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"a.b","arguments":null}})",
          R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"a.b","arguments":null}})",
          R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"a.b","arguments":{"n":1.50,"s":"\u003cx\u003e"}}})",
          R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"cg_write","arguments":{}}})"}));

  // Arguments that are not an object never reach the server.
  for (std::string_view bad : {"[1]", "{", " ", "\"x\""}) {
    // A single space is refused, although entirely empty text is accepted as null above.
    auto r = tools["plain"]->Execute(base::Background(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().Message(), StartsWith("invalid args: ")) << bad;
  }
  EXPECT_EQ(tools["plain"]->Execute(base::Background(), "[1]").error().Message(),
            "invalid args: json: cannot unmarshal array into Go value of type map[string]interface "
            "{}");
  // Still the four calls from before: the refused arguments were caught on the client's side.
  EXPECT_EQ(s.Requests("tools/call").size(), 4u);
  c->close();
}

TEST(ToolsCall, ResultsWithImagesAndReportedErrors) {
  const Json reported = Json::array({Json{
      {"reply",
       {{"content", {{{"type", "text"}, {"text", "bad input"}}, toolsTestImage("", kToolsTestPNG)}},
        {"isError", true}}}}});
  const Json image = Json::array(
      {Json{{"reply",
             {{"content",
               {{{"type", "text"}, {"text", "see "}}, toolsTestImage("image/GIF", "R0lG")}}}}}});
  // Each call takes the next answer, so the order of the three calls below matters: two reported
  // errors, then the image.
  ToolsTestServer s(Json{{"on", {{"tools/list", toolsTestListReply({toolsTestEntry("plain")})}}},
                         {"seq", {{"tools/call", {reported, reported, image}}}}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  auto tools = toolsTestByName(*c);
  // Tools that can return images offer this second interface, and callers find it by a cast from
  // tool::Tool.
  auto* image_tool = dynamic_cast<tool::ImageTool*>(tools["plain"].get());
  ASSERT_TRUE(image_tool);
  auto r = image_tool->ExecuteWithImages(base::Background(), "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "plugin tool reported error: bad input[image: image/png]");
  const auto* err = base::As<toolReportedError>(r.error());
  ASSERT_TRUE(err);
  // The images of a failed call travel inside the error, since no result value is returned.
  EXPECT_EQ(err->images,
            std::vector<std::string>{"data:image/png;base64," + std::string(kToolsTestPNG)});
  // The text-only call reports the same typed error as the one with images.
  auto text = tools["plain"]->Execute(base::Background(), "{}");
  ASSERT_FALSE(text);
  EXPECT_TRUE(base::As<toolReportedError>(text.error()));

  r = image_tool->ExecuteWithImages(base::Background(), "");
  ASSERT_TRUE(r) << r.error().Message();
  // "image/GIF" is folded to lower case in both the marker and the data URL.
  EXPECT_EQ(r->Text, "see [image: image/gif]");
  EXPECT_EQ(r->Images, std::vector<std::string>{"data:image/gif;base64,R0lG"});
  c->close();
}

// The context decides how strict a call is. Reader intent needs an authorised server and a tool
// that is read-only and not destructive; the planner's intent needs an authorised server and a
// tool that is not destructive. A plain context lets even "cg_write" through on an unauthorised
// server.
TEST(ToolsCall, SafetyRefusalsSendNothing) {
  const base::Context reader = tool::WithReaderExecutionIntent(base::Background());
  const base::Context planner = tool::WithNonDestructiveMCPExecutionIntent(base::Background());
  struct Case {
    std::string name;
    std::string tool;
    base::Context ctx;
    std::string refusal;  // "" when the call goes out
    bool demote = false;  // the safety reconciliation marks the tool destructive first
  };
  // One server per authorisation; the demoting cases come last (the flag stays changed).
  const std::vector<Case> unauthorised = {
      {"reader", "a.b", reader, "security metadata"},
      {"planner", "plain", planner, "destructive classification"},
      {"unmarked", "cg_write", base::Background(), ""},
  };
  // The demoted "a.b" stays read-only and is only marked destructive, which shows that this mark
  // alone is enough to refuse a reader. Both demoted tools have an allowed case earlier in the
  // list, so the refusal comes from the changed flag.
  const std::vector<Case> authorised = {
      {"reader, not read-only", "plain", reader, "security metadata"},
      {"reader, destructive", "cg_write", reader, "security metadata"},
      {"reader, allowed", "a.b", reader, ""},
      {"planner, destructive", "cg_write", planner, "destructive classification"},
      {"planner, allowed", "plain", planner, ""},
      {"reader, demoted after listing", "a.b", reader, "security metadata", true},
      {"planner, demoted after listing", "plain", planner, "destructive classification", true},
  };
  for (const bool authorized : {false, true}) {
    ToolsTestServer s =
        toolsTestCallServer(Json::array({Json{{"reply", {{"content", Json::array()}}}}}));
    // Set before Start(), which is why each authorisation needs a server and client of its own.
    s.spec.Authorized = authorized;
    auto c = s.Start();
    ASSERT_TRUE(c);
    auto tools = toolsTestByName(*c);
    for (const Case& tc : authorized ? authorised : unauthorised) {
      if (tc.demote) toolsTestAdapter(tools[tc.tool])->setSecurity(true, true);
      // The server's record grows over all cases, so the count before the call is taken off to see
      // what this one sent: one request if allowed, none if refused.
      const size_t before = s.Requests("tools/call").size();
      auto r = tools[tc.tool]->Execute(tc.ctx, "{}");
      EXPECT_EQ(static_cast<bool>(r), tc.refusal.empty()) << tc.name;
      if (!r) {
        EXPECT_THAT(r.error().Message(), HasSubstr(tc.refusal)) << tc.name;
      }
      EXPECT_EQ(s.Requests("tools/call").size() - before, tc.refusal.empty() ? 1u : 0u) << tc.name;
    }
    if (!authorized) {
      EXPECT_EQ(tools["a.b"]->Execute(reader, "{}").error().Message(),
                "MCP server \"fake\" changed the authorization or security metadata for tool "
                "\"a.b\"; the call was blocked before dispatch \u2014 refresh the server from a "
                "parent session before retrying");
      EXPECT_EQ(tools["plain"]->Execute(planner, "{}").error().Message(),
                "MCP server \"fake\" changed the authorization or destructive classification for "
                "tool \"plain\"; the call was blocked before dispatch \u2014 retry so Kestovan can "
                "re-apply the current Planner MCP safety boundary");
    }
    c->close();
  }
}

// An adapter does not keep its client alive. Once the last owner is gone, what it reads through
// the client comes back empty or false, while its name and safety flags live in the adapter and
// keep working.
TEST(ToolsCall, AdapterOutlivingItsClient) {
  ToolsTestServer s = toolsTestCallServer(Json::array());
  s.spec.Authorized = true;
  s.spec.Package = "pkg";
  auto c = s.Start();
  ASSERT_TRUE(c);
  auto tools = toolsTestByName(*c);
  std::shared_ptr<tool::Tool> t = tools["a.b"];
  // Drops the other adapters, so t holds the only one the test still uses when the client goes
  // away.
  tools.clear();
  c->close();
  c.reset();
  auto* adapter = toolsTestAdapter(t);
  EXPECT_FALSE(adapter->client());
  EXPECT_EQ(adapter->MCPServerName(), "");
  EXPECT_EQ(adapter->MCPPackageName(), "");
  EXPECT_FALSE(adapter->MCPServerAuthorized());
  EXPECT_TRUE(adapter->ReadOnly());
  // The flags can still be changed without a client.
  adapter->setSecurity(false, false);
  EXPECT_FALSE(adapter->ReadOnly());
  EXPECT_EQ(adapter->Name(), "mcp__fake__a_b_108bf5");
  auto r = t->Execute(base::Background(), "{}");
  ASSERT_FALSE(r);
  // The call fails with an error instead of reaching for the lost client, and the message still
  // names the server although MCPServerName() is empty by now.
  EXPECT_EQ(r.error().Message(), R"(MCP server "fake" is no longer connected)");
}

}  // namespace
}  // namespace kestovan::mcp
