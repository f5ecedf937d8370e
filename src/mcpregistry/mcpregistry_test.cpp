#include "mcpregistry/mcpregistry.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/env.h"
#include "mcpregistry/registry_fake_testing.h"
#include "netclient/netclient.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"
#include "testvendor/testvendor.h"

namespace kestovan::mcpregistry {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testvendor::Reply;

using EnvVars = std::map<std::string, std::string>;

constexpr std::string_view kServersPath = "/v0.1/servers";

// A registry answer with the given "server" objects.
std::string registryAnswer(std::initializer_list<std::string_view> servers) {
  std::string out = R"({"servers":[)";
  bool first = true;
  for (std::string_view s : servers) {
    if (!first) out += ',';
    first = false;
    out += fmt::format(R"({{"server":{},"_meta":{{"x":1}}}})", s);
  }
  return out + "],\"metadata\":{\"count\":1}}";
}

// A registry on 127.0.0.1 and a client pointed at it that connects directly.
class McpRegistryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(registry_.Err());
    auto client = mcpregistry::testing::DirectClient(
        registry_.URL(), dir_ / "cache/mcp-registry-v0.1.json", &clock_);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
  }

  void answer(std::string body, int times = 1) {
    registry_.Enqueue(std::string(kServersPath), Reply::JSON(200, std::move(body)), times);
  }

  testvendor::Vendor registry_;
  testsupport::TempDir dir_;
  base::FakeClock clock_;
  Client client_;
  base::Context ctx_ = base::Background();
};

TEST_F(McpRegistryClientTest, SearchSendsSortedQueryWithClampedLimit) {
  struct Case {
    std::string query;
    int limit;
    std::string target;
  };
  const Case cases[] = {
      {"", 0, "/v0.1/servers?limit=20&version=latest"},
      {"  ", -5, "/v0.1/servers?limit=20&version=latest"},
      {"github", 500, "/v0.1/servers?limit=100&search=github&version=latest"},
      {"  My Tools/ä&x=1 ", 7,
       "/v0.1/servers?limit=7&search=My+Tools%2F%C3%A4%26x%3D1&version=latest"},
      {"a~b.c_d-e", 100, "/v0.1/servers?limit=100&search=a~b.c_d-e&version=latest"},
  };
  answer(R"({"servers":[]})", std::size(cases));
  for (const Case& c : cases) {
    auto got = client_.Search(ctx_, c.query, c.limit);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->Entries.empty());
    EXPECT_FALSE(got->FromCache);
  }
  auto requests = registry_.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, cases[i].target) << cases[i].query;
    EXPECT_EQ(requests[i].Header("Accept"), "application/json");
    EXPECT_EQ(requests[i].Header("User-Agent"), "kestovan-mcp-registry/dev");
  }
}

TEST_F(McpRegistryClientTest, BaseURLIsTrimmedOfSpacesAndSlashes) {
  client_.BaseURL = "  " + registry_.URL() + "///  ";
  answer(registryAnswer({R"({"name":"io.x/one"})"}));
  auto got = client_.Search(ctx_, "one", 5);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Entries.size(), 1u);
  EXPECT_EQ(registry_.Requests()[0].target, "/v0.1/servers?limit=5&search=one&version=latest");
}

TEST_F(McpRegistryClientTest, DefaultClientAndAddressComeFromTheEnvironmentFacade) {
  // No proxy variables in the facade: the default client connects directly.
  base::env::ScopedOverride env(EnvVars{{std::string(kBaseURLEnv), registry_.URL() + "/mirror"}});
  EXPECT_EQ(DefaultBaseURL(), registry_.URL() + "/mirror");
  registry_.Enqueue("/mirror/v0.1/servers",
                    Reply::JSON(200, registryAnswer({R"({"name":"a/b"})"})));
  Client c = New("");
  EXPECT_EQ(c.BaseURL, registry_.URL() + "/mirror");
  c.BaseURL = " ";  // blank: the default, read again
  auto got = c.Search(ctx_, "", 0);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Entries.size(), 1u);
  EXPECT_EQ(registry_.Requests()[0].path, "/mirror/v0.1/servers");

  base::env::ScopedOverride blank(EnvVars{{std::string(kBaseURLEnv), "  "}});
  EXPECT_EQ(DefaultBaseURL(), "https://registry.modelcontextprotocol.io");
}

TEST_F(McpRegistryClientTest, FailuresAreWrappedAndErrorBodiesCapped) {
  client_.CachePath.clear();  // no fallback to an earlier answer
  registry_.Enqueue(std::string(kServersPath), Reply::Text(503, "  registry busy \n"));
  auto got = client_.Search(ctx_, "x", 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "query MCP Registry: http 503: registry busy");

  // Only the first 4096 bytes of a refusal are read.
  registry_.Enqueue(std::string(kServersPath),
                    Reply::Text(400, testsupport::Repeat("e", 4096) + "TAIL"));
  got = client_.Search(ctx_, "x", 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "query MCP Registry: http 400: " + testsupport::Repeat("e", 4096));

  // A 2xx other than 200 is an answer.
  registry_.Enqueue(std::string(kServersPath),
                    Reply::JSON(203, registryAnswer({R"({"name":"n"})"})));
  got = client_.Search(ctx_, "x", 1);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Entries.size(), 1u);

  // A malformed answer, and one cut off by the connection.
  registry_.Enqueue(std::string(kServersPath), Reply::JSON(200, R"({"servers":"none"})"));
  got = client_.Search(ctx_, "x", 1);
  ASSERT_FALSE(got);
  EXPECT_THAT(
      got.error().Message(),
      StartsWith("decode MCP Registry response: json: cannot unmarshal string into servers"));
  registry_.Enqueue(std::string(kServersPath), Reply(200).Raw(R"({"servers":[)").Drop());
  got = client_.Search(ctx_, "x", 1);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("decode MCP Registry response: "));

  // Nobody listening.
  std::string url = registry_.URL();
  registry_.Stop();
  got = client_.Search(ctx_, "x", 1);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(),
              StartsWith("query MCP Registry: Get \"" + url +
                         "/v0.1/servers?limit=1&search=x&version=latest\": "));

  // A base URL that does not parse is reported as it is.
  client_.BaseURL = "http://[::1";
  got = client_.Search(ctx_, "x", 1);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("parse "));
}

TEST_F(McpRegistryClientTest, PlainHTTPOnlyForALoopbackRegistry) {
  client_.CachePath.clear();
  struct Case {
    std::string base;
    bool refused;
  };
  const Case cases[] = {
      {"http://registry.example.com", true},
      {"HTTP://user:secret@10.0.0.5:8080/mirror", true},
      {"ftp://registry.example.com", true},
      {"http://127.0.0.2:1", false},
      {"http://[::1]:1", false},
      {"http://LOCALHOST:1", false},
  };
  for (const Case& c : cases) {
    client_.BaseURL = c.base;
    auto got = client_.Search(ctx_, "x", 1);
    ASSERT_FALSE(got) << c.base;  // nothing listens at the loopback ones
    const bool refused = got.error().Message().find("must use https") != std::string::npos;
    EXPECT_EQ(refused, c.refused) << c.base << ": " << got.error().Message();
    EXPECT_EQ(got.error().Message().find("secret"), std::string::npos);
  }
  client_.BaseURL = "http://registry.example.com/";
  auto got = client_.Resolve(ctx_, "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "query MCP Registry: the registry address \"http://registry.example.com\" must use "
            "https (plain http only for a loopback host)");
  EXPECT_TRUE(registry_.Requests().empty());
}

TEST_F(McpRegistryClientTest, AnswerIsReadUpToEightMiB) {
  // A value that ends exactly at the cap is read whole; one byte more cuts it and fails.
  client_.CachePath.clear();
  const std::string head = R"({"servers":[{"server":{"name":"big","description":")";
  const std::string tail = R"("}}]})";
  const std::string fits =
      head + std::string(kMaxResponseBytes - head.size() - tail.size(), 'd') + tail;
  ASSERT_EQ(fits.size(), kMaxResponseBytes);
  const std::string over =
      head + std::string(kMaxResponseBytes + 1 - head.size() - tail.size(), 'd') + tail;
  answer(fits);
  answer(over);
  auto got = client_.Search(ctx_, "big", 1);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Entries.size(), 1u);
  EXPECT_EQ(got->Entries[0].Description.size(), kMaxResponseBytes - head.size() - tail.size());
  got = client_.Search(ctx_, "big", 1);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("decode MCP Registry response: "));
}

TEST_F(McpRegistryClientTest, SearchFallsBackToAFreshCachedAnswer) {
  answer(registryAnswer(
      {R"({"name":"io.github/Tool","version":"1.0.0","remotes":[{"type":"sse","url":"https://t.example/sse"}]})"}));
  answer(R"({"servers":[]})");
  auto stored = client_.Search(ctx_, "  Tool ", 0);
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_EQ(stored->Entries.size(), 1u);
  auto empty = client_.Search(ctx_, "nothing", 0);
  ASSERT_TRUE(empty);

  // A refusal and an undecodable answer fall back as well.
  registry_.Enqueue(std::string(kServersPath), Reply::Text(502, "bad gateway"));
  answer(R"({"servers":[{"server":{"name":1}}]})");
  auto refused = client_.Search(ctx_, "tool", 20);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_TRUE(refused->FromCache);
  EXPECT_EQ(refused->Warning, "query MCP Registry: http 502: bad gateway");
  auto undecodable = client_.Search(ctx_, "tool", 20);
  ASSERT_TRUE(undecodable) << undecodable.error().Message();
  EXPECT_EQ(undecodable->Entries, stored->Entries);
  EXPECT_THAT(undecodable->Warning, StartsWith("decode MCP Registry response: json: "));
  registry_.Stop();

  clock_.Advance(std::chrono::hours(24 * 29));
  // Letter case and surrounding spaces share the key.
  auto cached = client_.Search(ctx_, "TOOL", 20);
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_TRUE(cached->FromCache);
  EXPECT_EQ(cached->Entries, stored->Entries);
  EXPECT_THAT(cached->Warning, StartsWith("query MCP Registry: Get "));
  // A fresh answer without entries is still an answer.
  auto none = client_.Search(ctx_, "nothing", 20);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->FromCache);
  EXPECT_TRUE(none->Entries.empty());
  // Another limit is another key.
  EXPECT_FALSE(client_.Search(ctx_, "tool", 21));

  clock_.Advance(std::chrono::hours(24 * 2));  // 31 days
  auto stale = client_.Search(ctx_, "tool", 20);
  ASSERT_FALSE(stale);
  EXPECT_THAT(stale.error().Message(), StartsWith("query MCP Registry: "));

  // Without a cache path nothing is cached or read.
  client_.CachePath.clear();
  EXPECT_FALSE(client_.Search(ctx_, "tool", 20));
}

TEST_F(McpRegistryClientTest, CacheProblemsNeverFailASearch) {
  // The cache path is a folder: the store fails silently.
  client_.CachePath = dir_.path();
  answer(registryAnswer({R"({"name":"a"})"}));
  auto got = client_.Search(ctx_, "a", 1);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Entries.size(), 1u);
}

TEST_F(McpRegistryClientTest, ResolveFindsTheFirstNameIgnoringCase) {
  const std::string body = registryAnswer({
      R"({"name":"io.github.other/straße-tool"})",
      R"({"name":"IO.Github.Acme/Tool","title":"first"})",
      R"({"name":"io.github.acme/tool","title":"second"})",
  });
  answer(body, 3);
  auto got = client_.Resolve(ctx_, "  io.github.acme/TOOL ");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Match.Title, "first");
  EXPECT_EQ(got->Found.Entries.size(), 3u);
  EXPECT_FALSE(got->Found.FromCache);
  EXPECT_TRUE(got->Found.Warning.empty());
  EXPECT_EQ(registry_.Requests()[0].target,
            "/v0.1/servers?limit=100&search=io.github.acme%2FTOOL&version=latest");

  // Simple case folding beyond ASCII: "ß" has no simple fold to "ss", "ſ" folds to "s".
  auto folded = client_.Resolve(ctx_, "IO.GITHUB.OTHER/STRAſSE-TOOL");
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().Message(),
            "MCP Registry has no server named \"IO.GITHUB.OTHER/STRAſSE-TOOL\"");
  folded = client_.Resolve(ctx_, "IO.GITHUB.OTHER/STRAẞE-TOOL");
  ASSERT_TRUE(folded) << folded.error().Message();
  EXPECT_EQ(folded->Match.Name, "io.github.other/straße-tool");

  auto blank = client_.Resolve(ctx_, " \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "registry server name is required");
  EXPECT_EQ(registry_.RequestCount(), 3u);
}

TEST_F(McpRegistryClientTest, ResolveNeverUsesTheCache) {
  answer(registryAnswer({R"({"name":"acme/tool"})"}));
  ASSERT_TRUE(client_.Resolve(ctx_, "Acme/Tool"));
  registry_.Stop();
  auto got = client_.Resolve(ctx_, "Acme/Tool");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("query MCP Registry: "));
  // The answer was stored under (name, 100), where a search finds it.
  auto cached = client_.Search(ctx_, "acme/tool", 100);
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_TRUE(cached->FromCache);
  ASSERT_EQ(cached->Entries.size(), 1u);
  EXPECT_EQ(cached->Entries[0].Name, "acme/tool");
}

// ---- Answers and entries ----

struct NormalizeCase {
  std::string what;
  std::string server;
  Entry want;
};

TEST(McpRegistryAnswerTest, ServersBecomeEntries) {
  auto stdio = [](std::string name, std::string command, std::vector<std::string> args) {
    Entry e;
    e.Name = name;
    e.SuggestedName = SuggestedName(name);
    e.Installable = true;
    e.Transport = "stdio";
    e.Command = std::move(command);
    e.Args = std::move(args);
    return e;
  };
  auto remote = [](std::string name, std::string transport, std::string url) {
    Entry e;
    e.Name = name;
    e.SuggestedName = SuggestedName(name);
    e.Installable = true;
    e.Transport = std::move(transport);
    e.URL = std::move(url);
    return e;
  };
  auto manual = [](std::string name, std::string reason) {
    Entry e;
    e.Name = name;
    e.SuggestedName = SuggestedName(name);
    e.UnavailableReason = std::move(reason);
    return e;
  };
  Entry full = remote("io.github.acme/Weather", "http", " https://w.example/mcp");
  full.Title = "Weather";
  full.Description = "Forecasts";
  full.Version = "2.1.0";
  full.RepositoryURL = "https://github.com/acme/weather";

  const NormalizeCase cases[] = {
      {"streamable remote, fields as received",
       R"({"name":"io.github.acme/Weather","title":"Weather","description":"Forecasts","version":"2.1.0",
           "repository":{"url":"https://github.com/acme/weather","source":"github"},
           "remotes":[{"type":" Streamable-HTTP ","url":" https://w.example/mcp"}],
           "packages":[{"registryType":"npm","identifier":"weather"}]})",
       full},
      {"sse remote after skipped ones",
       R"({"name":"s","remotes":[{"type":"websocket","url":"wss://x"},{"type":"http","url":"  "},
           {"type":"SSE","url":"https://s.example/sse","headers":[],"variables":{}}]})",
       remote("s", "sse", "https://s.example/sse")},
      {"remote needs headers, npm package without variables",
       R"({"name":"n","version":" 1.2.3 ","remotes":[{"type":"http","url":"https://n","headers":[{"name":"Authorization"}]}],
           "packages":[{"registryType":"NPM","identifier":" @acme/n ","transport":{"type":"stdio"}}]})",
       [&] {
         Entry e = stdio("n", "npx", {"-y", "@acme/n@1.2.3"});
         e.Version = " 1.2.3 ";  // as received
         return e;
       }()},
      {"package version wins over the server's",
       R"({"name":"p","version":"9","packages":[{"registryType":"pypi","identifier":"acme-p","version":"0.4"}]})",
       [&] {
         Entry e = stdio("p", "uvx", {"acme-p==0.4"});
         e.Version = "9";
         return e;
       }()},
      {"no version at all",
       R"({"name":"p","packages":[{"registryType":" PyPI","identifier":"acme-p","transport":{"type":""}}]})",
       stdio("p", "uvx", {"acme-p"})},
      {"first convertible package wins; blank identifiers and other registries passed over",
       R"({"name":"m","packages":[{"registryType":"npm","identifier":"  "},{"registryType":"oci","identifier":"img"},
           {"registryType":"npm","identifier":"first"},{"registryType":"pypi","identifier":"second"}]})",
       stdio("m", "npx", {"-y", "first"})},
      {"only another registry type",
       R"({"name":"o","packages":[{"registryType":"oci","identifier":"docker.io/acme/o"}]})",
       manual("o", "no supported stdio, Streamable HTTP, or SSE transport")},
      {"remote needs variables, package needs arguments",
       R"({"name":"v","remotes":[{"type":"sse","url":"https://{tenant}.v","variables":{"tenant":{}}}],
           "packages":[{"registryType":"npm","identifier":"v","packageArguments":[{"type":"positional"}]}]})",
       manual("v", "package requires environment variables or arguments")},
      {"remote needs headers only",
       R"({"name":"h","remotes":[{"type":"http","url":"https://h","headers":[{}]}]})",
       manual("h", "remote transport requires headers or URL variables")},
      {"variables and runtime arguments block a package of any registry",
       R"({"name":"e","packages":[{"registryType":"oci","identifier":"x","environmentVariables":[{}]},
           {"registryType":"npm","identifier":"y","runtimeArguments":[{}]}]})",
       manual("e", "package requires environment variables or arguments")},
      {"packages with other transports do not count",
       R"({"name":"t","packages":[{"registryType":"npm","identifier":"t","transport":{"type":"streamable-http"}},
           {"registryType":"npm","identifier":"u","transport":{"type":"sse"},"environmentVariables":[{}]}]})",
       manual("t", "no supported stdio, Streamable HTTP, or SSE transport")},
      {"nothing listed", R"({"name":"z","packages":null,"remotes":null,"repository":null})",
       manual("z", "no supported stdio, Streamable HTTP, or SSE transport")},
  };
  for (const NormalizeCase& c : cases) {
    auto got = decodeAnswer(registryAnswer({c.server}));
    ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
    ASSERT_EQ(got->size(), 1u) << c.what;
    EXPECT_EQ(EntryToJson(got->front()).dump(), EntryToJson(c.want).dump()) << c.what;
  }
}

TEST(McpRegistryAnswerTest, PackagesMustBeNamedAndVersionedAsTheirRegistrySpells) {
  struct Case {
    const char* type;
    const char* identifier;
    const char* version;
    const char* reason;  // "" when installable
  };
  const char* npm_name = "package name is not a valid npm package name";
  const char* pypi_name = "package name is not a valid PyPI package name";
  const char* semver = "package version is not a valid semantic version";
  const char* pep440 = "package version is not a valid PEP 440 version";
  const Case cases[] = {
      {"npm", "@acme/tools", "1.2.0", ""},
      {"npm", "tools.js~x", "1.0.0-rc.1+build.5", ""},
      {"npm", "tools", "", ""},
      {"npm", "-y", "1.0.0", npm_name},
      {"npm", "--registry=https://evil.example", "1.0.0", npm_name},
      {"npm", "Tools", "1.0.0", npm_name},
      {"npm", ".hidden", "1.0.0", npm_name},
      {"npm", "_under", "1.0.0", npm_name},
      {"npm", "@acme", "1.0.0", npm_name},
      {"npm", "@/tools", "1.0.0", npm_name},
      {"npm", "@acme/-x", "1.0.0", npm_name},
      {"npm", "../local", "1.0.0", npm_name},
      {"npm", "git+https://x/y", "1.0.0", npm_name},
      {"npm", "a b", "1.0.0", npm_name},
      {"npm", "tools", "-1.0.0", semver},
      {"npm", "tools", "latest", semver},
      {"npm", "tools", "^1.2.0", semver},
      {"npm", "tools", "01.2.3", semver},
      {"npm", "tools", "1.2", semver},
      {"pypi", "Acme_Tools.x-y", "2.0.post1", ""},
      {"pypi", "a", "1!2.0rc1.dev3+local.7", ""},
      {"pypi", "acme", "v1.0", ""},
      {"pypi", "-acme", "1.0", pypi_name},
      {"pypi", "acme-", "1.0", pypi_name},
      {"pypi", "acme tools", "1.0", pypi_name},
      {"pypi", "acme[extra]", "1.0", pypi_name},
      {"pypi", "acme", "-1.0", pep440},
      {"pypi", "acme", ">=1.0", pep440},
      {"pypi", "acme", "1.0; rm", pep440},
  };
  for (const Case& c : cases) {
    base::Json pkg = {{"registryType", c.type}, {"identifier", c.identifier}};
    if (*c.version) pkg["version"] = c.version;
    const base::Json server = {{"name", "io.x/p"}, {"packages", base::Json::array({pkg})}};
    auto got = decodeAnswer(registryAnswer({server.dump()}));
    ASSERT_TRUE(got && got->size() == 1u) << c.identifier;
    const Entry& e = got->front();
    const std::string what = fmt::format("{} {} {}", c.type, c.identifier, c.version);
    EXPECT_EQ(e.Installable, !*c.reason) << what;
    EXPECT_EQ(e.UnavailableReason, c.reason) << what;
    if (*c.reason) {
      EXPECT_TRUE(e.Command.empty() && e.Args.empty()) << what;
      ASSERT_FALSE(e.PluginEntry(""));
      EXPECT_EQ(e.PluginEntry("").error().Message(),
                std::string("registry server \"io.x/p\" requires manual setup: ") + c.reason);
    }
  }

  // A refused package gives way to a later one that is fine.
  auto got = decodeAnswer(
      registryAnswer({R"({"name":"m","packages":[{"registryType":"npm","identifier":"-bad"},
          {"registryType":"pypi","identifier":"good","version":"1.0"}]})"}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->front().Args, std::vector<std::string>{"good==1.0"});
}

TEST(McpRegistryAnswerTest, AnswersDecodeStrictlyAndDropBlankNames) {
  auto got = decodeAnswer(
      R"({"Servers":[{"server":{"name":" "}},{"server":null},null,{"SERVER":{"NAME":"b"}},{"server":{"name":"a","extra":[1]}}]})");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "b");
  EXPECT_EQ((*got)[1].Name, "a");
  // One value is read; what follows it is not.
  for (std::string_view empty :
       {"null", "{}", R"({"servers":null})", " {\"servers\":[]}\n{\"x\":1}",
        R"({"servers":[{"server":{"name":""}}]}])"}) {
    got = decodeAnswer(empty);
    ASSERT_TRUE(got) << empty;
    EXPECT_TRUE(got->empty());
  }

  struct Bad {
    std::string body;
    std::string error;
  };
  const Bad bad[] = {
      {"", "json: unexpected end of JSON input"},
      {R"({"servers":[} trailing)", "json: "},
      {R"({"servers":[]]})", "json: "},
      {"[]", "json: cannot unmarshal array into registry answer"},
      {R"({"servers":{}})", "json: cannot unmarshal object into servers of type"},
      {R"({"servers":[{"server":{"name":5}}]})",
       "json: cannot unmarshal number into servers.server.name of type string"},
      {R"({"servers":[{"server":{"name":"a","repository":"r"}}]})",
       "json: cannot unmarshal string into servers.server.repository"},
      {R"({"servers":[{"server":{"name":"a","remotes":[{"headers":{}}]}}]})",
       "json: cannot unmarshal object into servers.server.remotes.headers"},
      {R"({"servers":[{"server":{"name":"a","remotes":[{"variables":[]}]}}]})",
       "json: cannot unmarshal array into servers.server.remotes.variables"},
      {R"({"servers":[{"server":{"name":"a","packages":[{"transport":"stdio"}]}}]})",
       "json: cannot unmarshal string into servers.server.packages.transport"},
      {R"({"servers":[7]})", "json: cannot unmarshal number into servers of type"},
  };
  for (const Bad& b : bad) {
    got = decodeAnswer(b.body);
    ASSERT_FALSE(got) << b.body;
    EXPECT_THAT(got.error().Message(), StartsWith(b.error)) << b.body;
  }
}

TEST(McpRegistryNameTest, SuggestedName) {
  const std::pair<std::string, std::string> cases[] = {
      {"io.github.acme/Weather-Server", "weather-server"},
      {"  a/b/c/My Tool  ", "my-tool"},
      {"io.github.acme/", "mcp-server"},
      {"acme/--..__", "mcp-server"},
      {"acme/!!!", "mcp-server"},
      {"", "mcp-server"},
      {"_.-Hello__World-._", "hello__world"},
      {"a  @@ b", "a-b"},
      {"a-@b", "a--b"},
      {"Grüße Tool", "gr-e-tool"},
      {"\u212Aelvin \u0130d", "kelvin-id"},  // Kelvin sign and dotted capital I lower-case to ASCII
      {"bad\xff"
       "byte",
       "bad-byte"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + "-.b", std::string(63, 'a')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SuggestedName(in), want) << in;
}

TEST(McpRegistryEntryTest, PluginEntryConversion) {
  Entry stdio;
  stdio.Name = "io.github.acme/Tool";
  stdio.SuggestedName = "tool";
  stdio.Installable = true;
  stdio.Transport = "stdio";
  stdio.Command = "npx";
  stdio.Args = {"-y", "@acme/tool@1.0.0"};
  auto p = stdio.PluginEntry("  ");
  ASSERT_TRUE(p) << p.error().Message();
  config::PluginEntry want;
  want.name = "tool";
  want.command = "npx";
  want.args = {"-y", "@acme/tool@1.0.0"};
  EXPECT_EQ(*p, want);  // no type: the stdio default
  p = stdio.PluginEntry(" mine ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "mine");

  for (std::string transport : {"http", "sse"}) {
    Entry r;
    r.Name = "acme/remote";
    r.Installable = true;
    r.Transport = transport;
    r.URL = "https://r.example/mcp";
    r.Command = "ignored";
    auto got = r.PluginEntry("");
    ASSERT_TRUE(got) << got.error().Message();
    config::PluginEntry w;
    w.name = "remote";
    w.type = transport;
    w.url = "https://r.example/mcp";
    EXPECT_EQ(*got, w);
  }

  Entry manual;
  manual.Name = "acme/\"q\"";
  manual.UnavailableReason = "package requires environment variables or arguments";
  auto err = manual.PluginEntry("x");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "registry server \"acme/\\\"q\\\"\" requires manual setup: package requires "
            "environment variables or arguments");
  manual.UnavailableReason.clear();
  err = manual.PluginEntry("x");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "registry server \"acme/\\\"q\\\"\" requires manual setup: the registry entry has no "
            "directly installable transport");

  Entry odd = stdio;
  odd.Transport = "Stdio";
  err = odd.PluginEntry("");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "registry server \"io.github.acme/Tool\" has unsupported transport \"Stdio\"");
}

TEST(McpRegistryEntryTest, JsonFormKeepsOrderAndOmitsEmptyFields) {
  Entry e;
  e.Name = "a/b";
  e.SuggestedName = "b";
  e.Version = "1";
  e.Installable = true;
  e.Transport = "stdio";
  e.Command = "uvx";
  e.Args = {"b==1"};
  EXPECT_EQ(base::CompactJson(EntryToJson(e)),
            R"({"name":"a/b","suggestedName":"b","version":"1","installable":true,)"
            R"("transport":"stdio","command":"uvx","args":["b==1"]})");
  Entry bare;
  EXPECT_EQ(base::CompactJson(EntryToJson(bare)),
            R"({"name":"","suggestedName":"","installable":false})");

  Entry all = e;
  all.Title = "T";
  all.Description = "D <&>";
  all.RepositoryURL = "https://r";
  all.UnavailableReason = "why";
  all.URL = "https://u";
  auto back = EntryFromJson(EntryToJson(all));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, all);
  // Keys are matched without regard to case; wrong types fail.
  auto mixed = base::ParseJson(R"({"NAME":"x","Installable":true,"ARGS":["a"],"other":1})");
  ASSERT_TRUE(mixed);
  back = EntryFromJson(*mixed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "x");
  EXPECT_TRUE(back->Installable);
  EXPECT_THAT(back->Args, ElementsAre("a"));
  auto wrong = base::ParseJson(R"({"installable":"yes"})");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(EntryFromJson(*wrong));
}

}  // namespace
}  // namespace kestovan::mcpregistry
