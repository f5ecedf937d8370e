// The marketplace operations against a fake registry on 127.0.0.1: searches and their cache on
// the App's fake clock, resolves that never use the cache, the installability checks and the JSON
// the front end reads.
#include "desktop/mcp_marketplace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/env.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "mcpregistry/registry_fake_testing.h"
#include "paths/locations.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
namespace rf = mcpregistry::testing;
using ::testing::StartsWith;

// A count of hours, so multiples of it fit the hour-based ages of the cache test without a cast.
constexpr auto kDay = std::chrono::hours(24);

class MCPMarketplaceTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // A fatal failure here keeps the test body from running, so no test goes on with a fake that
    // did not start.
    ASSERT_FALSE(registry_.Err());
    app_->mcpRegistryBaseURL = registry_.URL();
  }

  // Spelled out by hand instead of calling mcpRegistryCachePath(), so that comparing the two
  // checks the real location. The test without a cache folder also uses it, as the place where a
  // stray file would appear.
  std::string CachePath() const { return home_ + "/cache/mcp-registry-v0.1.json"; }

  rf::RegistryFake registry_;
};

// A server whose only package needs an environment variable.
base::Json needsEnvServer(std::string_view name) {
  base::Json s = rf::NPMServer(name, "1.0.0", "@acme/needs-env");
  // One variable with nothing but a name is enough to make the entry not installable.
  s["packages"][0]["environmentVariables"] = base::Json::array({{{"name", "ACME_KEY"}}});
  return s;
}

TEST_F(MCPMarketplaceTest, EmptyQuerySearchesWithoutFilterAndCachesPrivately) {
  // The three servers cover the three shapes of an entry: a package run through a command, a
  // remote reached by URL, and one that is listed but cannot be installed.
  registry_.Add(rf::NPMServer("io.github.acme/Tools", "1.2.0", "@acme/tools", "Acme tools"));
  registry_.Add(rf::RemoteServer("io.acme/remote", "2.0.0", "sse", "https://acme.example/sse"));
  registry_.Add(needsEnvServer("io.acme/needs-env"));

  auto view = app_->MCPMarketplace("");
  ASSERT_TRUE(view) << view.error().Message();
  ASSERT_EQ(registry_.Queries().size(), 1u);
  // A literal, not kMCPMarketplaceSearchLimit, so changing the constant fails here.
  EXPECT_EQ(registry_.Queries()[0].limit, 50);
  EXPECT_EQ(registry_.Queries()[0].search, "");
  EXPECT_FALSE(view->cached);
  ASSERT_EQ(view->servers.size(), 3u);

  const base::Json json = ToJson(*view);
  // The expected text is parsed and dumped again, so its layout does not matter but every field
  // does. Absent fields are checked too: no "warning" when it is empty, and no "transport" or
  // "command" on the entry that cannot be installed. The suggested name is the part after the
  // slash in lower case: "io.github.acme/Tools" gives "tools".
  EXPECT_EQ(json.dump(), base::Json::parse(R"({"servers":[
      {"name":"io.github.acme/Tools","suggestedName":"tools","title":"Acme tools",
       "version":"1.2.0","installable":true,"transport":"stdio","command":"npx",
       "args":["-y","@acme/tools@1.2.0"]},
      {"name":"io.acme/remote","suggestedName":"remote","version":"2.0.0","installable":true,
       "transport":"sse","args":[],"url":"https://acme.example/sse"},
      {"name":"io.acme/needs-env","suggestedName":"needs-env","version":"1.0.0",
       "installable":false,"unavailableReason":"package requires environment variables or arguments",
       "args":[]}],
      "cached":false})")
                             .dump());

  struct stat st {};
  ASSERT_EQ(::stat(CachePath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner only, for the file and
  // below for its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_ + "/cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(mcpRegistryCachePath(), CachePath());
}

TEST_F(MCPMarketplaceTest, UnreachableRegistryFallsBackToAFreshCacheOfTheSameQuery) {
  registry_.Add(rf::NPMServer("io.github.acme/GitHub-Tools", "1.0.0", "@acme/gh"));
  auto first = app_->MCPMarketplace("  GitHub ");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->servers.size(), 1u);
  // The registry gets the query trimmed but with its case kept; only the cache key is lower-cased.
  EXPECT_EQ(registry_.Queries().back().search, "GitHub");
  // From here on no request can succeed, so an answer can only come from the cache.
  registry_.Stop();

  struct Case {
    std::chrono::hours age;
    bool cached;
  };
  // Ages count from the first search. Exactly 30 days is still fresh and 31 is not. The hit at 30
  // days also shows that reading the cache does not renew it, or the last case would succeed.
  const Case cases[] = {{10 * kDay, true}, {30 * kDay, true}, {31 * kDay, false}};
  auto at = std::chrono::hours(0);
  for (const Case& c : cases) {
    // Advance takes a step, not a total: ages of 10, 30 and 31 days become steps of 10, 20 and 1.
    // The cases must therefore stay in ascending order.
    clock_.Advance(c.age - at);
    at = c.age;
    auto got = app_->MCPMarketplace("github");  // same key: trimmed, lower-cased
    if (!c.cached) {
      ASSERT_FALSE(got) << c.age.count();
      EXPECT_THAT(got.error().Message(), StartsWith("query MCP Registry: "));
      continue;
    }
    ASSERT_TRUE(got) << c.age.count() << ": " << got.error().Message();
    EXPECT_TRUE(got->cached);
    EXPECT_THAT(got->warning, StartsWith("query MCP Registry: "));
    EXPECT_EQ(got->servers, first->servers);
    EXPECT_EQ(ToJson(*got)["warning"], got->warning);
  }
  // Another query has nothing cached.
  EXPECT_FALSE(app_->MCPMarketplace("gitlab"));
}

TEST_F(MCPMarketplaceTest, ResolveChecksInstallabilityAndNeverUsesTheCache) {
  registry_.Add(rf::NPMServer("io.github.acme/Tools", "1.2.0", "@acme/tools"));
  registry_.Add(needsEnvServer("io.acme/needs-env"));
  registry_.Add(rf::NPMServer("io.acme/dash", "1.0.0", "-y"));
  // A range does not name one exact version, so it cannot be pinned.
  registry_.Add(rf::NPMServer("io.acme/range", "^1.0.0", "@acme/range"));
  registry_.Add([] {
    // Starts from the npm shape and turns its package into a PyPI one, whose version is checked by
    // other rules.
    base::Json s = rf::NPMServer("io.acme/py", "", "acme_py");
    s["packages"][0]["registryType"] = "pypi";
    s["packages"][0]["version"] = "-1";
    return s;
  }());

  // Blanks around the name and its case are ignored in the lookup; the result carries the
  // registry's own spelling.
  auto got = app_->MCPMarketplaceResolve(" io.github.acme/TOOLS ");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name, "io.github.acme/Tools");
  EXPECT_EQ(got->Args, (std::vector<std::string>{"-y", "@acme/tools@1.2.0"}));
  // A resolve asks for up to 100 servers, where a search asks for 50.
  EXPECT_EQ(registry_.Queries().back().limit, 100);

  struct Case {
    const char* name;
    const char* message;
  };
  // The first four names exist in the registry but cannot be installed, the fifth is unknown, and
  // the last is empty once trimmed.
  const Case cases[] = {
      {"io.acme/needs-env",
       R"(registry server "io.acme/needs-env" requires manual setup: package requires environment variables or arguments)"},
      {"io.acme/dash",
       R"(registry server "io.acme/dash" requires manual setup: package name is not a valid npm package name)"},
      {"io.acme/range",
       R"(registry server "io.acme/range" requires manual setup: package version is not a valid semantic version)"},
      {"io.acme/py",
       R"(registry server "io.acme/py" requires manual setup: package version is not a valid PEP 440 version)"},
      {"io.acme/absent", R"(MCP Registry has no server named "io.acme/absent")"},
      {"  ", "registry server name is required"},
  };
  for (const Case& c : cases) {
    auto bad = app_->MCPMarketplaceResolve(c.name);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().Message(), c.message);
  }

  // The resolve was cached under its key, but a resolve always asks the registry.
  registry_.Stop();
  auto offline = app_->MCPMarketplaceResolve("io.github.acme/Tools");
  ASSERT_FALSE(offline);
  EXPECT_THAT(offline.error().Message(), StartsWith("query MCP Registry: "));
}

TEST_F(MCPMarketplaceTest, WithoutACacheFolderSearchesWorkUncached) {
  // No KESTOVAN_HOME or KESTOVAN_CACHE_HOME, and an OS without a cache folder.
  base::env::ScopedOverride env(std::map<std::string, std::string>{{"HOME", user_home_}});
  // A named object, like the one above, so that it stays in force for the searches below.
  paths::ScopedOSFolders folders(paths::OSFolders{});
  EXPECT_EQ(mcpRegistryCachePath(), "");

  registry_.Add(rf::NPMServer("io.acme/a", "1.0.0", "a"));
  auto got = app_->MCPMarketplace("a");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->servers.size(), 1u);
  EXPECT_FALSE(fs::exists(CachePath()));

  // Unlike Stop(), the fake still answers, with an HTTP error. The query is the one that just
  // succeeded, so a result kept anywhere would show up here.
  registry_.Fail();
  got = app_->MCPMarketplace("a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "query MCP Registry: http 503: registry unavailable");
}

TEST_F(MCPMarketplaceTest, BoundForTheFrontEnd) {
  registry_.Add(
      rf::RemoteServer("io.acme/remote", "2.0.0", "streamable-http", "https://a.example"));
  Bridge bridge;
  // Has to match the origin passed to each Dispatch below.
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  auto search = bridge.Dispatch("kestovan://app", R"({"op":"MCPMarketplace","args":["remote"]})");
  ASSERT_TRUE(search) << search.error().Message();
  EXPECT_EQ(base::Json::parse(*search)["servers"][0]["url"], "https://a.example");
  auto resolve = bridge.Dispatch("kestovan://app",
                                 R"({"op":"MCPMarketplaceResolve","args":["io.acme/remote"]})");
  ASSERT_TRUE(resolve) << resolve.error().Message();
  // The registry's "streamable-http" reaches the front end as "http".
  EXPECT_EQ(base::Json::parse(*resolve)["transport"], "http");
  EXPECT_EQ(base::Json::parse(*resolve)["args"], base::Json::array());
}

}  // namespace
}  // namespace kestovan::desktop
