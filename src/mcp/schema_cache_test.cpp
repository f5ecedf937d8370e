/*
 * Exercises the tool schema cache from its pure helpers up to files on disk. The first tests pin
 * slugs, keys and URL normalisation with fixed tables. Those built on the fixture save and load
 * real files under a temporary cache root, with one shared sample schema as the usual content.
 * They cover the round trip, quiet misses, lenient reading, migration from the previous key and
 * racing writers. The remaining tests cover a missing cache root and the conversion and validation
 * of tools.
 */
#include "mcp/schema_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/env.h"
#include "fileutil/atomic.h"
#include "mcp/identity_url.h"
#include "mcp/server_spec.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"

namespace kestovan::mcp {
namespace {

using namespace std::chrono_literals;

// Plants raw text, bypassing the encoder behind SaveCachedSchema, so a test can store content that
// a save would not produce. A failed write ends only this helper: ASSERT returns from the function
// it stands in, and the calling test runs on, marked as failed.
void schemaCacheWrite(const std::string& path, std::string_view text) {
  ASSERT_FALSE(fileutil::AtomicWriteFile(base::Background(), path, text, 0600));
}

// A cache root of its own for each test.
class SchemaCacheTest : public ::testing::Test {
 protected:
  // Must stay declared before env_, whose initialiser reads dir_.path(). Destruction runs in
  // reverse, so the override ends before the folder object does.
  testsupport::TempDir dir_{"mcp-schema-cache-"};
  base::env::ScopedOverride env_{{{"KESTOVAN_CACHE_HOME", dir_.path()}}};

  std::string fileOf(std::string_view name) { return dir_.path() + "/mcp/" + slug(name) + ".json"; }
};

// The values are picked to show losses in a round trip. Capabilities are listed out of key order,
// the description holds characters that some JSON writers escape, and the output schema has "type"
// before "properties" and the number 1.50, so sorting the members or reprinting the number would
// be noticed.
CachedSchema SchemaCacheSample() {
  CachedSchema s;
  s.CacheKey = std::string(64, 'a');
  s.Capabilities = {{"tools", true}, {"resources", false}, {"prompts", true}};
  s.Tools = {
      CachedTool{"search", "Find <things> & more",
                 R"({"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"})",
                 R"({"type":"object","properties":{"hits":{"type":"number","minimum":1.50}}})",
                 true, false},
      CachedTool{"delete_file", "", R"({"properties":{},"type":"object"})", "", false, true},
  };
  // A time that is set keeps SaveCachedSchema from stamping the current one, which would change
  // the bytes on each run. The 120 ms check that fractions of a second survive.
  s.LastValidated = base::Time(std::chrono::seconds(1'700'000'000)) + 120ms;
  return s;
}

// The hash is taken over the name as given, not over its cleaned form. That keeps "Files" and
// "files" apart: both clean to "files", but only the first differs from its cleaned form and gets
// the suffix. In "a -b" the blank becomes "-" beside the existing one, giving "a--b".
TEST(SchemaCacheSlug, Table) {
  auto hashed = [](std::string_view clean, std::string_view name) {
    return std::string(clean) + "-" + base::Sha256Hex(name).substr(0, 12);
  };
  struct Case {
    std::string name, want;
  };
  const std::vector<Case> cases = {
      {"github", "github"},
      {"my_server-2", "my_server-2"},
      {"My Server", hashed("my-server", "My Server")},
      {"Files", hashed("files", "Files")},
      {"files", "files"},
      // Reserved device names are never file names of their own, in any case.
      {"nul", hashed("nul", "nul")},
      {"com1", hashed("com1", "com1")},
      {"LPT9", hashed("lpt9", "LPT9")},
      {"com10", "com10"},
      // Nothing allowed left: "_".
      {"!!!", hashed("_", "!!!")},
      {"", hashed("_", "")},
      // Runs become one "-", existing "-" kept, ends trimmed.
      {"a  b//c", hashed("a-b-c", "a  b//c")},
      {"a -b", hashed("a--b", "a -b")},
      {"-x-", hashed("x", "-x-")},
      {"süd", hashed("s-d", "süd")},
  };
  for (const Case& c : cases) EXPECT_EQ(slug(c.name), c.want) << c.name;
}

// The first digest is a literal, so a change of layout fails here even if code and test were
// altered alike. Such a change would turn existing cache files into misses.
TEST(SchemaCacheKey, FieldLayout) {
  Spec spec;
  spec.Name = "s";
  spec.Command = "npx";
  spec.Args = {"-y", "pkg"};
  // label, 0x00, value, 0x01 for name, type, command, url, dir, each arg, then "env" and
  // "headers" with empty values when there are none.
  EXPECT_EQ(SchemaCacheKey(spec),
            "9df954b0f588692e484635cbd5e7f5a9e5ef1b59ce8fa1abbe4fc396203ddaf2");

  // Listed as B, A but hashed as A, B, because the map iterates in key order. Only the names reach
  // the hash; each value is replaced by the word "present".
  spec.Env = {{"B", "1"}, {"A", "2"}};
  spec.Headers = {{"X-Key", "secret"}};
  using namespace std::string_literals;
  // The s suffix is needed: without it the text would end at the first 0x00. An octal escape takes
  // up to three octal digits, so a digit placed right after \0 or \1 would become part of the
  // escape.
  const std::string input =
      "name\0s\1type\0\1command\0npx\1url\0\1dir\0\1arg\0-y\1arg\0pkg\1"
      "env.A\0present\1env.B\0present\1headers.X-Key\0present\1"s;
  EXPECT_EQ(SchemaCacheKey(spec), base::Sha256Hex(input));
}

// Each row changes a fresh copy of one Spec, so rows do not build on each other. Rows marked false
// matter as much as the others: a key that moved with a rotated token or a new timeout would throw
// away a usable cache.
TEST(SchemaCacheKey, WhatChangesTheKey) {
  Spec base_spec;
  base_spec.Name = "fs";
  base_spec.Type = "http";
  base_spec.Command = "server";
  base_spec.Args = {"--root", "/w"};
  base_spec.Dir = "/w";
  base_spec.URL = "https://Example.COM:443/mcp#frag";
  base_spec.Env = {{"TOKEN", "one"}};
  base_spec.Headers = {{"Authorization", "Bearer one"}};
  const std::string key = SchemaCacheKey(base_spec);
  EXPECT_EQ(key.size(), 64u);

  struct Case {
    std::string what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(Spec&);
    bool changes;
  };
  const std::vector<Case> cases = {
      {"env value", [](Spec& s) { s.Env["TOKEN"] = "two"; }, false},
      {"header value", [](Spec& s) { s.Headers["Authorization"] = "Bearer two"; }, false},
      {"host case and default port", [](Spec& s) { s.URL = "https://example.com/mcp"; }, false},
      {"timeouts and launch state",
       [](Spec& s) {
         s.CallTimeout = 5s;
         s.Authorized = true;
         s.WorkspaceRoot = "/other";
       },
       false},
      {"env added", [](Spec& s) { s.Env["OTHER"] = "x"; }, true},
      {"env renamed",
       [](Spec& s) {
         s.Env = {{"TOKEN2", "one"}};
       },
       true},
      {"env removed", [](Spec& s) { s.Env.clear(); }, true},
      {"header added", [](Spec& s) { s.Headers["X-Other"] = "1"; }, true},
      {"headers removed", [](Spec& s) { s.Headers.clear(); }, true},
      {"type case", [](Spec& s) { s.Type = "HTTP"; }, true},
      {"type blanks", [](Spec& s) { s.Type = " http"; }, true},
      {"name", [](Spec& s) { s.Name = "fs2"; }, true},
      {"command", [](Spec& s) { s.Command = "server2"; }, true},
      {"arg order",
       [](Spec& s) {
         s.Args = {"/w", "--root"};
       },
       true},
      {"args split differently", [](Spec& s) { s.Args = {"--root /w"}; }, true},
      {"dir", [](Spec& s) { s.Dir = "/x"; }, true},
      {"url path", [](Spec& s) { s.URL = "https://example.com/mcp2"; }, true},
      {"url port", [](Spec& s) { s.URL = "https://example.com:8443/mcp"; }, true},
  };
  for (const Case& c : cases) {
    Spec s = base_spec;
    c.change(s);
    EXPECT_EQ(SchemaCacheKey(s) != key, c.changes) << c.what;
  }
}

// The two normalisations part only where a URL carries credentials. The current one replaces user
// info and credential query values with a fixed word, and in that query row also orders the
// parameters by name and then value, so a=a comes before a=b. Port 443 stays on an http URL, since
// it is the default of https only.
TEST(SchemaCacheIdentityURL, Table) {
  struct Case {
    std::string in, current, legacy;
  };
  const std::vector<Case> cases = {
      {"  HTTPS://Example.COM:443/Path?b=2#top ", "https://example.com/Path?b=2",
       "https://example.com/Path?b=2"},
      {"http://h:80/", "http://h/", "http://h/"},
      {"http://h:443/", "http://h:443/", "http://h:443/"},
      {"http://[::1]:8080/mcp", "http://[::1]:8080/mcp", "http://[::1]:8080/mcp"},
      {"https://[FE80::1]:443", "https://[fe80::1]", "https://[fe80::1]"},
      {"https://user:pw@h/x", "https://__redacted__:__redacted__@h/x", "https://user:pw@h/x"},
      {"https://user@h/x", "https://__redacted__@h/x", "https://user@h/x"},
      {"https://h/x?z=2&api_key=s1&a=b&a=a&X-Amz-Signature=q&Access-Key=k",
       "https://h/x?Access-Key=__redacted__&X-Amz-Signature=__redacted__&a=a&a=b&api_key=__"
       "redacted__&z=2",
       "https://h/x?z=2&api_key=s1&a=b&a=a&X-Amz-Signature=q&Access-Key=k"},
      {"https://h/x?q=a+b%21", "https://h/x?q=a+b%21", "https://h/x?q=a+b%21"},
      // Not a URL with scheme and host: the trimmed text.
      {" not a url ", "not a url", "not a url"},
      {"mailto:someone", "mailto:someone", "mailto:someone"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeIdentityURL(c.in), c.current) << c.in;
    EXPECT_EQ(legacyNormalizeIdentityURL(c.in), c.legacy) << c.in;
  }
  // Letter case and surrounding blanks do not matter, as "ID_TOKEN" and " client-secret " show.
  for (std::string_view key : {"token", "ID_TOKEN", " client-secret ", "sig", "key", "passwd",
                               "subscription_key", "Authorization"}) {
    EXPECT_TRUE(credentialURLQueryKey(key)) << key;
  }
  // Near misses: "keys" and "tokens" are one letter away from names that do count, so a prefix or
  // substring match would fail here.
  for (std::string_view key : {"q", "keys", "signed", "page", "tokens"}) {
    EXPECT_FALSE(credentialURLQueryKey(key)) << key;
  }
}

// Compares the bytes on disk with a stored fixture, then reads them back, so a format change that
// writer and reader share is still caught.
TEST_F(SchemaCacheTest, FileIsGoldenAndPrivate) {
  ASSERT_FALSE(SaveCachedSchema("My Server", SchemaCacheSample()));
  const std::string path = fileOf("My Server");
  EXPECT_EQ(path, cachePath("My Server"));
  const auto golden = fileutil::ReadFile(std::string(KESTOVAN_FIXTURES) + "/mcp/schema_cache.json");
  ASSERT_TRUE(golden);
  EXPECT_EQ(fileutil::ReadFile(path).value_or(""), *golden);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits, leaving just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Read back: the schemas come back canonical, everything else as written.
  auto [loaded, matches] = LoadCachedSchemaAny("My Server", std::string(64, 'a'));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(matches);
  // Only Version differs from the sample, which leaves it 0 while the save writes 2. The output
  // schema must keep its own member order and 1.50; it does not get the sorting that input schemas
  // get.
  CachedSchema want = SchemaCacheSample();
  want.Version = 2;
  want.Tools[0].Schema =
      R"({"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"})";
  want.Tools[0].OutputSchema =
      R"({"type":"object","properties":{"hits":{"type":"number","minimum":1.50}}})";
  EXPECT_EQ(*loaded, want);
}

// LastValidated stays at the epoch here, which makes the save take the time from the fake clock:
// 1,800,000,000 seconds is 2027-01-15T08:00:00Z. A whole second is written without a fraction, and
// nothing follows the closing brace.
TEST_F(SchemaCacheTest, SaveStampsTimeAndKeepsEmptyLists) {
  base::FakeClock clock(base::Time(std::chrono::seconds(1'800'000'000)));
  CachedSchema s;
  s.CacheKey = "k";
  ASSERT_FALSE(SaveCachedSchema("empty", s, clock));
  EXPECT_EQ(fileutil::ReadFile(fileOf("empty")).value_or(""),
            "{\n  \"version\": 2,\n  \"spec_hash\": \"k\",\n  \"capabilities\": {},\n  \"tools\": "
            "[],\n  \"last_validated\": \"2027-01-15T08:00:00Z\"\n}");
}

// One unreadable tool schema fails the whole save, although the other tool is fine, and no file
// appears. Loading is more forgiving and drops single tools.
TEST_F(SchemaCacheTest, SchemaThatIsNotJSONFailsToSave) {
  CachedSchema s = SchemaCacheSample();
  s.Tools[1].Schema = "{not json";
  EXPECT_TRUE(SaveCachedSchema("bad", s));
  EXPECT_FALSE(std::filesystem::exists(fileOf("bad")));
}

TEST_F(SchemaCacheTest, QuietMisses) {
  const std::string key(64, 'a');
  EXPECT_FALSE(LoadCachedSchemaAny("missing", key).first);

  struct Case {
    std::string what, content;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"version\": 2,"},
      {"empty", ""},
      {"version 1", R"({"version":1,"spec_hash":"aaaa","tools":[]})"},
      {"no version", R"({"spec_hash":"aaaa","tools":[]})"},
      {"tools of the wrong type", R"({"version":2,"tools":{}})"},
      {"flag of the wrong type", R"({"version":2,"tools":[{"name":"a","read_only":"yes"}]})"},
      {"capability of the wrong type", R"({"version":2,"capabilities":{"tools":1}})"},
      {"bad time", R"({"version":2,"last_validated":"yesterday"})"},
  };
  for (const Case& c : cases) {
    schemaCacheWrite(fileOf("srv"), c.content);
    // This form returns content whatever its key, so a miss here comes from the content itself and
    // not from a key mismatch.
    EXPECT_FALSE(LoadCachedSchemaAny("srv", key).first) << c.what;
    EXPECT_FALSE(LoadCachedSchema("srv", key)) << c.what;
  }
}

TEST_F(SchemaCacheTest, ReadingIsLenientAboutNamesAndDropsInvalidTools) {
  // Member names in any letter case and unknown members ignored; a tool whose
  // schema root is not an object is dropped and the rest still loads.
  schemaCacheWrite(fileOf("srv"), R"({"VERSION":2,"Spec_Hash":"kk","extra":[1],"tools":[
    {"name":"a","schema":{"type":"object","required":["z","b"]},"Read_Only":true},
    {"name":"b","schema":[1,2]},
    {"name":"c","schema":{"type":"string"}},
    {"name":"d","schema":{"type":"object"},"destructive":true}]})");
  // The stored key is "kk", so asking with "other" still yields the content, with the flag false.
  auto [loaded, matches] = LoadCachedSchemaAny("srv", "other");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(matches);
  EXPECT_FALSE(LoadCachedSchema("srv", "other"));
  ASSERT_TRUE(LoadCachedSchema("srv", "kk"));
  ASSERT_EQ(loaded->Tools.size(), 2u);
  EXPECT_EQ(loaded->Tools[0].Name, "a");
  // Canonical form fills in the absent "properties" and sorts "required", turning z, b into b, z.
  EXPECT_EQ(loaded->Tools[0].Schema, R"({"properties":{},"required":["b","z"],"type":"object"})");
  EXPECT_TRUE(loaded->Tools[0].ReadOnly);
  EXPECT_EQ(loaded->Tools[1].Name, "d");
  EXPECT_TRUE(loaded->Tools[1].Destructive);
  // An absent time reads as the epoch, whereas a malformed one makes the whole file a miss.
  EXPECT_EQ(loaded->LastValidated, base::Time{});
}

TEST_F(SchemaCacheTest, LegacyKeyIsFoundOnceAndRewritten) {
  Spec spec;
  spec.Name = "remote";
  spec.Type = "http";
  // User info and a token parameter make the two normalisations differ; without them there would
  // be no previous key to test.
  spec.URL = "https://me:pw@Example.com/mcp?token=abc";
  const std::string key = SchemaCacheKey(spec);
  const auto legacy = legacySchemaCacheKey(spec);
  ASSERT_TRUE(legacy);
  EXPECT_NE(*legacy, key);
  EXPECT_EQ(*legacy, schemaCacheKeyForURL("https://me:pw@example.com/mcp?token=abc", spec));

  CachedSchema old = SchemaCacheSample();
  old.CacheKey = *legacy;
  ASSERT_FALSE(SaveCachedSchema("remote", old));

  // The lookup misses under the current key, hits under the previous one and saves the file again.
  // The time must stay the old one, since a re-save does not mean that a server was contacted.
  auto hit = LoadCachedSchemaForSpec(spec);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->CacheKey, key);
  EXPECT_EQ(hit->LastValidated, old.LastValidated);
  EXPECT_EQ(hit->Tools.size(), 2u);
  // The file now holds the current key, with the same tools and time stamp.
  auto stored = LoadCachedSchema("remote", key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *hit);

  // No previous key without a URL, or when both normalisations agree.
  Spec plain = spec;
  plain.URL = " ";
  EXPECT_FALSE(legacySchemaCacheKey(plain));
  plain.URL = "https://Example.com:443/mcp?a=1";
  EXPECT_FALSE(legacySchemaCacheKey(plain));

  // A file under neither key is a miss.
  Spec other = spec;
  // Arguments enter both keys, so neither the current nor the previous one matches the stored
  // file.
  other.Args = {"x"};
  EXPECT_FALSE(LoadCachedSchemaForSpec(other));
}

TEST(SchemaCacheNoRoot, SaveWritesNothingAndLoadMisses) {
  // Environment and system folders are both emptied, as either could supply a cache root. The
  // assertion on CacheDir guards the rest: with a root left, the save below would write a real
  // file.
  base::env::ScopedOverride env({});
  paths::ScopedOSFolders folders(paths::OSFolders{});
  ASSERT_EQ(paths::CacheDir(), "");
  EXPECT_EQ(cachePath("x"), "");
  EXPECT_FALSE(SaveCachedSchema("x", SchemaCacheSample()));
  EXPECT_FALSE(LoadCachedSchemaAny("x", "k").first);
  Spec spec;
  spec.Name = "x";
  EXPECT_FALSE(LoadCachedSchemaForSpec(spec));
}

TEST(SchemaCacheTools, CacheableToolsKeepOrderAndHints) {
  // "b" comes before "a" so that sorting would show. It also carries both hints at once, a
  // contradictory pair that must be copied as declared.
  const std::vector<ListedTool> listed = {
      {"b", "second", R"({"properties":{},"type":"object"})", R"({"type":"object"})", true, true},
      {"a", "first", R"({"properties":{},"type":"object"})", "", false, false},
  };
  const auto cached = cacheableToolsOf(listed);
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_EQ(cached[0], (CachedTool{"b", "second", R"({"properties":{},"type":"object"})",
                                   R"({"type":"object"})", true, true}));
  EXPECT_EQ(cached[1].Name, "a");

  // Validation: canonical bytes, or the validator's complaint.
  auto ok = normalizeAndValidateToolSchema(R"({"type":"object","properties":{"x":{}}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, R"({"properties":{"x":{}},"type":"object"})");
  EXPECT_FALSE(normalizeAndValidateToolSchema(R"({"type":"array"})"));
  EXPECT_FALSE(normalizeAndValidateToolSchema(R"({"type":"object","properties":5})"));
}

// Writers of one file race without a lock: every reader sees one whole file of one writer.
TEST_F(SchemaCacheTest, ConcurrentWritersReplaceWholeFiles) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  // Counted in the reader thread instead of asserting there, then checked after the join.
  std::atomic<int> bad_reads{0};
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([w] {
      CachedSchema s = SchemaCacheSample();
      // Each writer fills the key with its own letter, a to d for w from 0 to 3, so a file mixed
      // from two writers would show two letters.
      s.CacheKey = std::string(64, static_cast<char>('a' + w));
      for (int i = 0; i < kRounds; ++i) EXPECT_FALSE(SaveCachedSchema("shared", s));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds * 2; ++i) {
      auto [loaded, matches] = LoadCachedSchemaAny("shared", "");
      (void)matches;
      // An empty result is no failure, because the reader may run before the first file is in
      // place.
      if (loaded && (loaded->Tools.size() != 2 || loaded->CacheKey.size() != 64)) ++bad_reads;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad_reads.load(), 0);
  auto [last, matches] = LoadCachedSchemaAny("shared", "");
  (void)matches;
  ASSERT_TRUE(last);
  // The pattern has to match the whole key, so it accepts one repeated letter and no mixture.
  // Which writer comes last is left open.
  EXPECT_THAT(last->CacheKey, ::testing::MatchesRegex("(a+|b+|c+|d+)"));
  // No temporary files are left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path() + "/mcp")) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace kestovan::mcp
