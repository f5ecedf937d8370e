#include "remote/workbench/trust/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "fileutil/atomic.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote::workbench::trust {
namespace {

using Refs = std::vector<std::string>;

constexpr std::string_view kFP = "SHA256:q1w2e3r4t5y6u7i8o9p0AbCdEfGhIjKlMnOpQrStUv";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class TrustStoreTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"trust-store-"};
  // A folder that does not exist yet: the first save creates it.
  std::string path_ = dir_ / "state/nested/remote-provider-trust.json";
  base::FakeClock clock_{base::Time(std::chrono::seconds(1'700'000'000)) +
                         std::chrono::milliseconds(250)};
  Store store_{path_, &clock_};
};

TEST_F(TrustStoreTest, FirstAuthorizationWritesNormalisedRefsInExactBytes) {
  const Refs refs{" openai/gpt-4o ", "anthropic/sonnet", "", "openai/gpt-4o", "  "};
  auto missing = store_.MissingRefs("h1", kFP, refs);
  ASSERT_TRUE(missing.has_value()) << missing.error().Message();
  EXPECT_EQ(*missing, (Refs{"anthropic/sonnet", "openai/gpt-4o"}));

  ASSERT_FALSE(store_.AuthorizeAll(" h1 ", "ssh-ed25519", std::string(kFP) + "\t", refs));
  EXPECT_EQ(modeOf(dir_ / "state/nested"), 0700u);
  EXPECT_EQ(modeOf(path_), 0600u);
  EXPECT_EQ(readFile(path_), R"({
  "version": 1,
  "records": [
    {
      "hostId": "h1",
      "keyType": "ssh-ed25519",
      "fingerprintSha256": "SHA256:q1w2e3r4t5y6u7i8o9p0AbCdEfGhIjKlMnOpQrStUv",
      "allowedProviderRefs": [
        "anthropic/sonnet",
        "openai/gpt-4o"
      ],
      "updatedAt": "2023-11-14T22:13:20.25Z"
    }
  ]
})");
  auto again = store_.MissingRefs("h1", kFP, refs);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

TEST_F(TrustStoreTest, WideningKeepsOtherFieldsAndKeysAreSeparatePerFingerprint) {
  ASSERT_FALSE(fileutil::MkdirAll(dir_ / "state/nested", 0700));
  // A record written elsewhere with an identity digest, an unknown key, a version of 0 and
  // references not in their written form (the widened list is).
  writeFile(path_, R"({"version":0,"records":[{"hostId":"h1","keyType":"ssh-rsa",
    "fingerprintSha256":"SHA256:q1w2e3r4t5y6u7i8o9p0AbCdEfGhIjKlMnOpQrStUv",
    "identityDigest":"d1g3st","allowedProviderRefs":["d/4"," b/2 ",""],
    "updatedAt":"2020-01-02T03:04:05Z","extra":true}]})");

  ASSERT_FALSE(store_.AuthorizeAll("h1", "ssh-ed25519", kFP, {"c/3", "a/1", "b/2"}));
  auto rec = store_.Get("h1", kFP);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  ASSERT_TRUE(rec->has_value());
  EXPECT_EQ((*rec)->AllowedProviderRefs, (Refs{"a/1", "b/2", "c/3", "d/4"}));
  EXPECT_EQ((*rec)->KeyType, "ssh-ed25519");
  EXPECT_EQ((*rec)->IdentityDigest, "d1g3st");
  EXPECT_EQ((*rec)->UpdatedAt, clock_.Now());
  const std::string text = readFile(path_);
  EXPECT_NE(text.find("\"version\": 1,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"identityDigest\": \"d1g3st\""), std::string::npos) << text;

  for (const Refs& subset : {Refs{"a/1"}, Refs{"d/4", "b/2"}, Refs{"a/1", "b/2", "c/3", "d/4"}}) {
    auto missing = store_.MissingRefs("h1", kFP, subset);
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->empty()) << subset.front();
  }

  // Another key of the same host is a record of its own, appended after the first.
  const std::string other = "SHA256:ZZZZ";
  auto missing = store_.MissingRefs("h1", other, {"b/2", "a/1"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, (Refs{"a/1", "b/2"}));
  ASSERT_FALSE(store_.AuthorizeAll("h1", "", other, {"a/1"}));
  auto first = store_.Get("h1", kFP);
  auto second = store_.Get("h1", other);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ((*first)->AllowedProviderRefs.size(), 4u);
  EXPECT_EQ((*second)->AllowedProviderRefs, (Refs{"a/1"}));
  EXPECT_LT(readFile(path_).find(std::string(kFP)), readFile(path_).find(other));
  // Without a key type the member is left out.
  EXPECT_EQ(ToJson(**second).count("keyType"), 0u);
}

TEST_F(TrustStoreTest, FingerprintsAndHostsCompareExactly) {
  ASSERT_FALSE(store_.AuthorizeAll("h1", "ssh-ed25519", kFP, {"a/1"}));
  std::string lower(kFP);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto [host, fp] : std::vector<std::pair<std::string, std::string>>{
           {"h1", lower}, {"H1", std::string(kFP)}, {"h1", "SHA256:" + lower.substr(7)}}) {
    auto rec = store_.Get(host, fp);
    ASSERT_TRUE(rec.has_value());
    EXPECT_FALSE(rec->has_value()) << host << " " << fp;
    auto missing = store_.MissingRefs(host, fp, {"a/1"});
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, (Refs{"a/1"}));
  }
}

TEST_F(TrustStoreTest, DamagedFileFailsEveryOperationAndIsKept) {
  ASSERT_FALSE(fileutil::MkdirAll(dir_ / "state/nested", 0700));
  const std::vector<std::string> damaged{
      "{\"version\":1,\"records\":[",
      "[]",
      "{\"version\":\"1\"}",
      "{\"records\":[{\"hostId\":7}]}",
      "{\"records\":[{\"updatedAt\":\"yesterday\"}]}",
  };
  for (const auto& text : damaged) {
    writeFile(path_, text);
    auto get = store_.Get("h1", kFP);
    ASSERT_FALSE(get.has_value()) << text;
    EXPECT_TRUE(get.error().Message().starts_with("trust store corrupt: "))
        << get.error().Message();
    EXPECT_GT(get.error().Message().size(), std::string("trust store corrupt: ").size());
    auto missing = store_.MissingRefs("h1", kFP, {"a/1"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Message(), get.error().Message());
    auto err = store_.AuthorizeAll("h1", "ssh-ed25519", kFP, {"a/1"});
    EXPECT_EQ(err.Message(), get.error().Message());
    EXPECT_EQ(readFile(path_), text);
  }
}

TEST_F(TrustStoreTest, VersionlessAndNullDocumentsReadAsVersionOne) {
  ASSERT_FALSE(fileutil::MkdirAll(dir_ / "state/nested", 0700));
  for (const std::string text : {"{}", "null", "{\"version\":0,\"records\":null}"}) {
    writeFile(path_, text);
    auto rec = store_.Get("h1", kFP);
    ASSERT_TRUE(rec.has_value()) << text << ": " << rec.error().Message();
    EXPECT_FALSE(rec->has_value());
    ASSERT_FALSE(store_.AuthorizeAll("h1", "k", kFP, {"a/1"}));
    EXPECT_TRUE(readFile(path_).starts_with("{\n  \"version\": 1,\n  \"records\": [\n"))
        << readFile(path_);
  }
}

// Each operation is one read-modify-write: concurrent grants on one store lose nothing.
TEST_F(TrustStoreTest, ConcurrentGrantsOnOneStoreAllLand) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  Refs want;
  for (int i = 0; i < kThreads; ++i) {
    want.push_back("p/m" + std::to_string(i));
    threads.emplace_back([this, ref = want.back()] {
      EXPECT_FALSE(store_.AuthorizeAll("h1", "ssh-ed25519", kFP, {ref}));
    });
  }
  for (auto& t : threads) t.join();
  auto rec = store_.Get("h1", kFP);
  ASSERT_TRUE(rec.has_value() && rec->has_value());
  EXPECT_EQ((*rec)->AllowedProviderRefs, want);
}

TEST(TrustDefaultStoreTest, StateDirectoryOrNone) {
  testsupport::TempDir dir("trust-default-");
  {
    base::env::ScopedOverride env({{"KESTOVAN_STATE_HOME", dir.path() + "/state/"}});
    Store store = DefaultStore();
    EXPECT_EQ(store.Path(), dir.path() + "/state/remote-provider-trust.json");
  }
  paths::ScopedOSFolders folders(paths::OSFolders{});
  base::env::ScopedOverride env({});
  Store store = DefaultStore();
  EXPECT_EQ(store.Path(), "");
  auto missing = store.MissingRefs("h1", kFP, {"b", " a", "b"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, (Refs{"a", "b"}));
  auto rec = store.Get("h1", kFP);
  ASSERT_TRUE(rec.has_value());
  EXPECT_FALSE(rec->has_value());
  EXPECT_EQ(store.AuthorizeAll("h1", "k", kFP, {"a"}).Message(), "trust store path unavailable");
}

TEST(TrustUniqueSortedTest, TrimsDropsAndSortsByBytes) {
  EXPECT_EQ(uniqueSorted({}), Refs{});
  EXPECT_EQ(uniqueSorted({" ", ""}), Refs{});
  EXPECT_EQ(uniqueSorted({"b/x", "B/x", " a/y\n", "b/x", "a/y"}), (Refs{"B/x", "a/y", "b/x"}));
}

}  // namespace
}  // namespace kestovan::remote::workbench::trust
