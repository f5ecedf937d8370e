// Prompts and resources of a server against the scripted fake server of tests/fixtures/mcp: the
// requests on the wire, the rendered texts and the decoding failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "mcp/client.h"
#include "mcp/fake_server_testing.h"

namespace kestovan::mcp {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The fake server under the name "docs".
struct PromptsTestServer : mcptest::FakeServer {
  explicit PromptsTestServer(const Json& script)
      : mcptest::FakeServer(script, "kestovan-mcp-prompts-") {
    // Set in the constructor so that it is in place before a test calls Start. The expected names
    // such as "mcp__docs__summarize" and the error prefix naming "docs" depend on it.
    spec.Name = "docs";
  }
};

// Wraps a result as a script of one step, a list holding a single "reply" object. The failure test
// below also uses steps of the kinds "error" and "raw".
Json promptsTestReply(Json result) { return Json::array({Json{{"reply", std::move(result)}}}); }

// Follows prompts from the listing to the rendered text. The "on" entry serves the listing, while
// the "seq" entry holds three answers for "prompts/get", used up in order by the three calls
// below.
TEST(PromptsClient, ListAndGetPrompts) {
  const Json messages = {
      {"messages",
       {{{"role", "user"}, {"content", {{"type", "text"}, {"text", "a"}}}},
        {{"role", "user"}, {"content", {{"type", "image"}, {"data", "AAAA"}}}},
        {{"role", "assistant"}, {"content", {{"type", "text"}, {"text", ""}}}},
        {{"role", "assistant"}, {"content", {{"type", "text"}, {"text", "b"}}}}}}};
  // The second prompt carries an unknown member "extra" and no description or arguments, which
  // checks that the decoder ignores the one and accepts the lack of the others.
  PromptsTestServer s(Json{
      {"capabilities", {{"prompts", Json::object()}}},
      {"on",
       {{"prompts/list",
         promptsTestReply({{"prompts",
                            {{{"name", "summarize"},
                              {"description", "Sums up"},
                              {"arguments",
                               {{{"name", "path"}, {"description", "file"}, {"required", true}},
                                {{"name", "style"}}}}},
                             {{"name", "code review"}, {"extra", 1}}}}})}}},
      {"seq",
       {{"prompts/get",
         {promptsTestReply(messages), promptsTestReply(messages),
          promptsTestReply({{"messages", {{{"role", "user"}, {"content", nullptr}}}}})}}}}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->hasPrompts);
  auto prompts = c->listPrompts(base::Background());
  ASSERT_TRUE(prompts) << prompts.error().Message();
  // The whole request is compared, its id included, so a further request sent ahead of the listing
  // would also fail this check.
  EXPECT_EQ(
      s.Requests("prompts/list"),
      std::vector<std::string>{R"({"jsonrpc":"2.0","id":2,"method":"prompts/list","params":{}})"});
  ASSERT_EQ(prompts->size(), 2u);
  const Prompt& p = (*prompts)[0];
  EXPECT_EQ(p.Name, "mcp__docs__summarize");
  EXPECT_EQ(p.Server, "docs");
  EXPECT_EQ(p.Raw, "summarize");
  EXPECT_EQ(p.Description, "Sums up");
  ASSERT_EQ(p.Args.size(), 2u);
  EXPECT_EQ(p.Args[0].name, "path");
  EXPECT_EQ(p.Args[0].description, "file");
  EXPECT_TRUE(p.Args[0].required);
  EXPECT_EQ(p.Args[1].name, "style");
  // The second argument was sent with a name alone, so this covers the absent "required" member.
  EXPECT_FALSE(p.Args[1].required);
  // The prompt has to point back to the very client that listed it, as Get goes through that link.
  EXPECT_EQ(p.client.lock(), c);
  // The space is not kept in the public name: it turns into an underscore and six hex digits are
  // added. The digits are matched by pattern, so the test does not depend on their value.
  EXPECT_THAT((*prompts)[1].Name, MatchesRegex("mcp__docs__code_review_[0-9a-f]{6}"));
  EXPECT_EQ((*prompts)[1].Raw, "code review");
  EXPECT_TRUE((*prompts)[1].Args.empty());

  // Texts of text messages joined by a blank line; roles, images and empty texts left out.
  auto text = p.Get(base::Background(), {});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "a\n\nb");
  // Calls the client directly with arguments. The reply is scripted, so the arguments cannot
  // change the text; they are checked further down in the recorded requests.
  text = c->getPrompt(base::Background(), "summarize", {{"path", "x.go"}, {"style", "short"}});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "a\n\nb");
  // Takes the third answer, whose single message has null content: the call succeeds with an empty
  // text instead of failing.
  text = (*prompts)[1].Get(base::Background(), {});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "");
  c->close();

  // No "arguments" member without arguments; the map as given otherwise.
  const auto sent = s.Requests("prompts/get");
  // Three calls were made, two for "summarize" and one for "code review", and the checks below
  // rely on that order.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_THAT(sent[0], HasSubstr(R"("method":"prompts/get","params":{"name":"summarize"}})"));
  EXPECT_THAT(sent[1], HasSubstr(R"("params":{"name":"summarize","arguments":)"
                                 R"({"path":"x.go","style":"short"}}})"));
  EXPECT_THAT(sent[2], HasSubstr(R"("params":{"name":"code review"}})"));
}

// A prompt may outlive its connection. Get then has to fail with its own message and must not
// reach the server.
TEST(PromptsClient, GetThroughAConnectionThatIsGone) {
  PromptsTestServer s(
      Json{{"on", {{"prompts/list", promptsTestReply({{"prompts", {{{"name", "p"}}}}})}}}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  auto prompts = c->listPrompts(base::Background());
  ASSERT_TRUE(prompts) << prompts.error().Message();
  ASSERT_EQ(prompts->size(), 1u);
  c->close();
  // Closing alone would leave the client object alive through this pointer. Dropping the pointer
  // is what makes the weak link in the prompt expire.
  c.reset();
  auto text = (*prompts)[0].Get(base::Background(), {{"a", "b"}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), R"(MCP server "docs" is no longer connected)");
  // Shows that Get gave up before sending: the server recorded no request.
  EXPECT_TRUE(s.Requests("prompts/get").empty());
}

// Covers the listing with a null item in it and the three shapes of text that readResource can
// build.
TEST(PromptsClient, ListAndReadResources) {
  // The length is what the placeholder line must show, so it has to agree with the 1024 in the
  // first expected text.
  const std::string blob(1024, 'A');
  PromptsTestServer s(
      Json{{"capabilities", {{"resources", Json::object()}}},
           {"on",
            {{"resources/list", promptsTestReply({{"resources",
                                                   {{{"uri", "file:///r/a.txt"},
                                                     {"name", "a"},
                                                     {"description", "first"},
                                                     {"mimeType", "text/plain"}},
                                                    nullptr}}})}}},
           {"seq",
            {{"resources/read",
              {promptsTestReply(
                   {{"contents",
                     {{{"uri", "file:///r/a.txt"}, {"text", "hello"}},
                      {{"uri", "file:///r/b.png"}, {"mimeType", "image/png"}, {"blob", blob}}}}}),
               promptsTestReply({{"contents", {{{"text", "hello"}}, {{"uri", "file:///r/c"}}}}}),
               promptsTestReply({{"contents",
                                  {{{"uri", "file:///r/c"}},
                                   {{"uri", "u"}, {"text", "t"}, {"blob", "QQ=="}}}}})}}}}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->hasResources);
  auto resources = c->listResources(base::Background());
  ASSERT_TRUE(resources) << resources.error().Message();
  // The null item of the listing counts as a resource, so there are two.
  ASSERT_EQ(resources->size(), 2u);
  const Resource& r = (*resources)[0];
  EXPECT_EQ(r.Server, "docs");
  EXPECT_EQ(r.URI, "file:///r/a.txt");
  EXPECT_EQ(r.Name, "a");
  EXPECT_EQ(r.Description, "first");
  EXPECT_EQ(r.MimeType, "text/plain");
  // An empty record still gets the server name, because the name is set after decoding.
  EXPECT_EQ((*resources)[1].Server, "docs");
  EXPECT_EQ((*resources)[1].URI, "");

  // The expected texts stand in the order of the scripted "resources/read" answers; moving one
  // means moving the other.
  struct Case {
    std::string want;
  } cases[] = {
      // A blob is never decoded: a line names it.
      {"hello\n\n[binary resource file:///r/b.png, image/png \u2014 1024 base64 bytes omitted]"},
      // An item with neither text nor blob adds only the blank line.
      {"hello\n\n"},
      // Nothing before an empty first item; text wins over blob.
      {"t"},
  };
  for (const Case& tc : cases) {
    // The URI is the same each time. What differs between the cases is the next answer in the
    // script.
    auto text = c->readResource(base::Background(), "file:///r/a.txt");
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, tc.want);
  }
  c->close();
  EXPECT_THAT(s.Requests("resources/list").at(0),
              HasSubstr(R"("method":"resources/list","params":{}})"));
  EXPECT_THAT(s.Requests("resources/read").at(0),
              HasSubstr(R"("method":"resources/read","params":{"uri":"file:///r/a.txt"}})"));
}

// Runs each of the four methods through three results that do not decode and then one error
// response. The wrong results range from a member of the wrong type, deep or shallow, to a whole
// result that is no record and a response with neither result nor error.
TEST(PromptsClient, FailuresOfTheRequestsAndOfTheirResults) {
  // Each method answers in turn with these results; the last request gets an error response.
  const Json bad_lists = {
      {"prompts/list",
       {promptsTestReply({{"prompts", 7}}),
        promptsTestReply({{"prompts", {{{"name", "p"}, {"arguments", {{{"required", "yes"}}}}}}}}),
        promptsTestReply(Json::array()),
        Json::array({Json{{"error", {{"code", -32601}, {"message", "Method not found"}}}}})}},
      {"prompts/get",
       {promptsTestReply({{"messages", {{{"content", "text"}}}}}),
        promptsTestReply({{"messages", {{{"role", 1}}}}}), promptsTestReply("x"),
        Json::array({Json{{"error", {{"code", -32602}, {"message", "no such prompt"}}}}})}},
      {"resources/list",
       {promptsTestReply({{"resources", {{{"uri", 1}}}}}), promptsTestReply({{"resources", {7}}}),
        promptsTestReply(true),
        Json::array({Json{{"error", {{"code", -1}, {"message", "down"}}}}})}},
      {"resources/read",
       {promptsTestReply({{"contents", {{{"blob", false}}}}}),
        promptsTestReply({{"contents", {{"uri", "u"}}}}),
        Json::array({Json{{"raw", R"({"jsonrpc":"2.0","id":$ID})"}}}),
        Json::array({Json{{"error", {{"code", -2}, {"message", "gone"}}}}})}}};
  // The script announces no capabilities. The requests are sent all the same, since these methods
  // do not look at hasPrompts or hasResources.
  PromptsTestServer s(Json{{"seq", bad_lists}});
  auto c = s.Start();
  ASSERT_TRUE(c);
  const base::Context ctx = base::Background();
  // One message is checked in full, with path and type. This uses up the first "prompts/list"
  // answer, which is why the loop below starts at 1 for that method.
  EXPECT_EQ(c->listPrompts(ctx).error().Message(),
            "plugin \"docs\": decode prompts/list: json: cannot unmarshal number into .prompts of "
            "type []struct");
  // The four methods return different result types, so this reduces each call to its error. An
  // unexpected success gives an empty error, which the assertions in the loop catch.
  auto errorOf = [&](std::string_view method) -> base::Error {
    if (method == "prompts/list") {
      auto r = c->listPrompts(ctx);
      return r ? base::Error() : r.error();
    }
    if (method == "prompts/get") {
      auto r = c->getPrompt(ctx, "p", {});
      return r ? base::Error() : r.error();
    }
    if (method == "resources/list") {
      auto r = c->listResources(ctx);
      return r ? base::Error() : r.error();
    }
    auto r = c->readResource(ctx, "u");
    return r ? base::Error() : r.error();
  };
  for (const std::string method :
       {"prompts/list", "prompts/get", "resources/list", "resources/read"}) {
    SCOPED_TRACE(method);
    const std::string prefix = "plugin \"docs\": decode " + method + ": ";
    // Counts the undecodable answers that are left: two for "prompts/list", three for each other
    // method. Reading one too many or too few would shift the error response out of place.
    for (int i = method == "prompts/list" ? 1 : 0; i < 3; ++i) {
      base::Error err = errorOf(method);
      ASSERT_TRUE(err) << i;
      EXPECT_THAT(err.Message(), StartsWith(prefix)) << i;
      // A result that does not decode must stay distinguishable from an error the server reported.
      EXPECT_FALSE(base::As<rpcError>(err)) << i;
    }
    // The fourth answer is the error response. It has to come through as an rpcError and without
    // the "decode" prefix, because requestList hands on call errors unchanged.
    base::Error err = errorOf(method);
    ASSERT_TRUE(err);
    const rpcError* rpc = base::As<rpcError>(err);
    ASSERT_TRUE(rpc) << err.Message();
    EXPECT_THAT(err.Message(), Not(HasSubstr("decode")));
    EXPECT_THAT(err.Message(), StartsWith("plugin \"docs\": rpc error "));
  }
  c->close();
}

}  // namespace
}  // namespace kestovan::mcp
