// Candidate model-list URLs of a provider entry, and the fetch that tries them against a local
// vendor.
#include "config/modellist/modellist_urls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "config/credentials_test_fixture.h"
#include "provider/openai/modellist.h"
#include "testvendor/testvendor.h"

namespace kestovan::config {
namespace {

TEST(ModelFetchURLsTest, Candidates) {
  struct {
    const char* base;
    const char* models_url;
    StringList want;
  } cases[] = {
      {"https://x.example/v1/", "", {"https://x.example/v1/models"}},
      {" https://open.bigmodel.cn/api/paas/v4 ",
       "",
       {"https://open.bigmodel.cn/api/paas/v4/models",
        "https://open.bigmodel.cn/api/paas/v4/v1/models"}},
      {"https://x.example", "", {"https://x.example/models", "https://x.example/v1/models"}},
      {"https://x.example/api/anthropic",
       "",
       {"https://x.example/api/anthropic/models", "https://x.example/api/anthropic/v1/models",
        "https://x.example/models", "https://x.example/v1/models"}},
      {"https://x.example/gw/anthropic//",
       "",
       {"https://x.example/gw/anthropic/models", "https://x.example/gw/anthropic/v1/models",
        "https://x.example/gw/models", "https://x.example/gw/v1/models"}},
      {"https://x.example/api/claudecode",
       "",
       {"https://x.example/api/claudecode/models", "https://x.example/api/claudecode/v1/models",
        "https://x.example/models", "https://x.example/v1/models"}},
      {"https://api.stepfun.com/step_plan",
       "",
       {"https://api.stepfun.com/step_plan/models", "https://api.stepfun.com/step_plan/v1/models",
        "https://api.stepfun.com/models", "https://api.stepfun.com/v1/models"}},
      {"/anthropic", "", {"/anthropic/models", "/anthropic/v1/models"}},  // empty prefix
      {"", " https://m.example/list ", {"https://m.example/list"}},
      {"https://x.example/v1", "https://m.example/list", {"https://m.example/list"}},
  };
  for (const auto& c : cases) {
    auto urls = BuildModelFetchURLs(c.base, c.models_url);
    ASSERT_TRUE(urls) << c.base << ": " << urls.error().Message();
    EXPECT_EQ(*urls, c.want) << c.base;
  }
  for (const char* blank : {"", " / ", "//"}) {
    auto urls = BuildModelFetchURLs(blank, "  ");
    ASSERT_FALSE(urls) << blank;
    EXPECT_EQ(urls.error().Message(), "fetch models: base_url is required");
  }
}

TEST(ModelFetchURLsTest, VersionSegmentsAndAuthModes) {
  for (const char* url : {"v1", "https://x/v4", "https://x/api/v12"}) {
    EXPECT_TRUE(endsWithVersionSegment(url)) << url;
  }
  for (const char* url :
       {"", "https://x/v", "https://x/v1beta", "https://x/V1", "https://x/v1/", "https://x/api"}) {
    EXPECT_FALSE(endsWithVersionSegment(url)) << url;
  }

  ProviderEntry e;
  e.kind = "openai";
  e.auth_header = true;
  EXPECT_EQ(modelFetchAuthMode(e), "");
  e.kind = " Anthropic ";
  EXPECT_EQ(modelFetchAuthMode(e), "bearer");
  e.auth_header = false;
  EXPECT_EQ(modelFetchAuthMode(e), "x-api-key");
}

// Keys come from the credentials file of a temporary home only.
class ModelFetchTest : public testing::CredentialsFixture {
 protected:
  ProviderEntry Entry(std::string base_url) {
    ProviderEntry e;
    e.name = "gw";
    e.kind = "openai";
    e.base_url = std::move(base_url);
    e.api_key_env = "GW_KEY";
    e.resolved_api_key = "sk-gw";
    return e;
  }
};

TEST_F(ModelFetchTest, MissesMoveOnToTheNextCandidate) {
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  vendor.Enqueue("/api/anthropic/models", testvendor::Reply::JSON(404, "{}"));
  vendor.Enqueue("/api/anthropic/v1/models", testvendor::Reply::JSON(405, "{}"));
  vendor.Enqueue("/models", testvendor::Reply::JSON(200, R"({"data":[{"id":"k2"},{"id":"k1"}]})"));

  ProviderEntry e = Entry(vendor.URL() + "/api/anthropic");
  e.kind = "anthropic";
  e.headers = {{"X-Team", "blue"}};
  auto ids = FetchModels(base::Background(), e);
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, (StringList{"k1", "k2"}));

  auto reqs = vendor.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/anthropic/models");
  EXPECT_EQ(reqs[1].path, "/api/anthropic/v1/models");
  EXPECT_EQ(reqs[2].path, "/models");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("X-Api-Key"), "sk-gw");  // an Anthropic-kind entry without auth_header
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_EQ(r.Header("X-Team"), "blue");
  }
}

TEST_F(ModelFetchTest, FirstRealFailureWins) {
  struct {
    int first, second;
    int want;
  } cases[] = {
      {401, 404, 401},  // the miss after a real failure does not hide it
      {404, 500, 500},
      {404, 405, 405},  // only misses: the last one
      {500, 401, 500},
  };
  for (const auto& c : cases) {
    testvendor::Vendor vendor;
    ASSERT_FALSE(vendor.Err());
    vendor.Enqueue("/models", testvendor::Reply::JSON(c.first, "first"));
    vendor.Enqueue("/v1/models", testvendor::Reply::JSON(c.second, "second"));
    auto ids = FetchModels(base::Background(), Entry(vendor.URL()));
    ASSERT_FALSE(ids);
    const auto* status = base::As<provider::openai::ModelFetchStatusError>(ids.error());
    ASSERT_NE(status, nullptr) << ids.error().Message();
    EXPECT_EQ(status->status, c.want) << c.first << "," << c.second;
    EXPECT_EQ(vendor.RequestCount(), 2u);
  }
}

TEST_F(ModelFetchTest, ExplicitModelsURLAndKeySchemes) {
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  vendor.Enqueue("/catalog/models", testvendor::Reply::JSON(200, R"({"data":[{"id":"m"}]})"));
  ProviderEntry e = Entry(vendor.URL() + "/v1");
  e.models_url = vendor.URL() + "/catalog/models/";
  auto ids = FetchModels(base::Background(), e);
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, (StringList{"m"}));
  auto reqs = vendor.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/catalog/models");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-gw");

  // A local endpoint needs no key: without one, none is sent.
  vendor.Enqueue("/catalog/models", testvendor::Reply::JSON(200, R"({"data":[]})"));
  e.resolved_api_key.clear();
  ASSERT_TRUE(FetchModels(base::Background(), e));
  reqs = vendor.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
}

TEST_F(ModelFetchTest, EntryErrorsComeBeforeAnyRequest) {
  ProviderEntry no_url = Entry("");
  auto a = FetchModels(base::Background(), no_url);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "fetch models: provider \"gw\" has no base_url");

  // A public host with a key variable but no key (the credentials file does not hold it).
  ProviderEntry keyless = Entry("https://gw.example.com/v1");
  keyless.resolved_api_key.clear();
  auto b = FetchModels(base::Background(), keyless);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(),
            "fetch models: provider \"gw\" has no API key (set GW_KEY in .env)");

  ProviderEntry blank = Entry(" ");
  auto c = FetchModels(base::Background(), blank);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "fetch models: base_url is required");

  // A cancelled context tries nothing.
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto d = FetchModels(ctx, Entry(vendor.URL()));
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), base::Canceled)) << d.error().Message();
  EXPECT_EQ(vendor.RequestCount(), 0u);
}

}  // namespace
}  // namespace kestovan::config
