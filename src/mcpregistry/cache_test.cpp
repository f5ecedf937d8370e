/*
 * Checks the cache's key format, the exact bytes of its file and which stored answers still count,
 * by way of cacheKey, storeCache and loadCache. Tests of the writer store entries and compare the
 * raw text, while tests of the reader write raw text and ask loadCache for a key, so that a fault
 * shared by both sides cannot hide. Times are handed in as offsets from kStoredAt, which keeps the
 * results independent of the real clock. The tests that touch files do so in a temporary directory
 * of their own.
 */
#include "mcpregistry/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fileutil/atomic.h"
#include "testsupport/temp_dir.h"

namespace kestovan::mcpregistry {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr base::Duration kDay = hours(24);

// 2023-11-14T22:13:20.1234567Z
const base::Time kStoredAt = base::Time(seconds(1'700'000'000)) + nanoseconds(123'456'700);

// A failed read comes back as the error message in angle brackets, so a text comparison in the
// caller fails and shows the reason.
std::string readCacheText(const std::string& path) {
  auto data = fileutil::ReadFile(path);
  return data ? *data : "<" + data.error().Message() + ">";
}

// The write yields an error object that tests false on success. ASSERT_FALSE needs a void function
// and leaves just this helper, so the calling test runs on after a failed write.
void writeCacheText(const std::string& path, std::string_view text) {
  ASSERT_FALSE(fileutil::AtomicWriteFile(base::Background(), path, text, 0600));
}

// The description holds the characters the file must escape, and the members left empty here must
// be absent from the expected text.
Entry cacheSampleEntry() {
  Entry e;
  e.Name = "io.github.acme/Tool";
  e.SuggestedName = "tool";
  e.Description = "a <b> & c";
  e.Installable = true;
  e.Transport = "stdio";
  e.Command = "npx";
  e.Args = {"-y", "tool@1"};
  return e;
}

// The literals are split after \0 because "\020" would be read as one octal escape. The explicit
// length keeps the NUL in the string: 12 bytes of query, 1 NUL and 2 digits make 15.
TEST(McpRegistryCacheTest, KeyIsTrimmedLowerCasedQueryNulAndLimit) {
  EXPECT_EQ(cacheKey("  GitHub Tools\t", 20), std::string("github tools\0"
                                                          "20",
                                                          15));
  EXPECT_EQ(cacheKey("", 100), std::string("\0"
                                           "100",
                                           4));
  // Lengths count bytes: three two-byte letters, a space, "k", NUL and "5" make 10. The Kelvin
  // sign U+212A takes three bytes but lower-cases to the one-byte "k".
  EXPECT_EQ(cacheKey("ÄÖÜ \u212A", 5), std::string("äöü k\0"
                                                   "5",
                                                   10));
  // A byte that is not UTF-8 is kept as the file keeps it.
  EXPECT_EQ(cacheKey("A\xff", 1), std::string("a\uFFFD\0"
                                              "1",
                                              6));
}

TEST(McpRegistryCacheTest, FileIsWrittenIndentedSortedAndWithoutFinalLineFeed) {
  testsupport::TempDir dir;
  // Neither parent directory exists yet, so the store has to create them; the mode of the inner
  // one is checked below.
  const std::string path = dir / "cache/sub/mcp-registry-v0.1.json";
  const auto ctx = base::Background();
  storeCache(ctx, path, cacheKey("Tool", 20), {cacheSampleEntry()}, kStoredAt);
  // Stored second but listed first, as its key starts with NUL, which sorts before "t". The empty
  // list must appear as null, and the later time must not move "fetchedAt".
  storeCache(ctx, path, cacheKey("", 100), {}, kStoredAt + hours(1));
  EXPECT_EQ(readCacheText(path), R"({
  "fetchedAt": "2023-11-14T22:13:20.1234567Z",
  "queryFetchedAt": {
    "\u0000100": "2023-11-14T23:13:20.1234567Z",
    "tool\u000020": "2023-11-14T22:13:20.1234567Z"
  },
  "queries": {
    "\u0000100": null,
    "tool\u000020": [
      {
        "name": "io.github.acme/Tool",
        "suggestedName": "tool",
        "description": "a \u003cb\u003e \u0026 c",
        "installable": true,
        "transport": "stdio",
        "command": "npx",
        "args": [
          "-y",
          "tool@1"
        ]
      }
    ]
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "cache/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A later store of a key replaces its entries and time; "fetchedAt" stays.
  storeCache(ctx, path, cacheKey("TOOL ", 20), {}, kStoredAt + hours(2));
  const std::string text = readCacheText(path);
  EXPECT_THAT(text, ::testing::HasSubstr(R"("fetchedAt": "2023-11-14T22:13:20.1234567Z")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("tool\u000020": "2023-11-15T00:13:20.1234567Z")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("tool\u000020": null)"));

  // A stored null is a hit with no entries, not a miss. The time asked for is an hour before this
  // key was stored, which must count as fresh.
  auto back = loadCache(path, cacheKey("", 100), kStoredAt);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

// Parsing the stored text and writing it again with the general JSON writer must give the same
// bytes, whatever escapes the strings need.
TEST(McpRegistryCacheTest, FileBytesAreThoseOfTheJsonWriter) {
  testsupport::TempDir dir;
  const std::string path = dir / "c.json";
  Entry odd = cacheSampleEntry();
  odd.Name = "q\"uote\\ \u2028 \x01 tab\t <html> & bad\xff";
  odd.Title = "ünïcödé 😀";
  odd.Args = {"", "a\nb"};
  odd.URL = "https://x.example/?a=1&b=<2>";
  storeCache(base::Background(), path, cacheKey("<&>", 7), {odd, Entry{}}, kStoredAt);
  // This store rewrites the file around the first key, so the odd strings also have to survive
  // being read and written again.
  storeCache(base::Background(), path, cacheKey("zz", 1), {cacheSampleEntry()}, kStoredAt);
  const std::string text = readCacheText(path);
  auto value = base::ParseJson(text);
  ASSERT_TRUE(value) << value.error().Message();
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  EXPECT_EQ(base::WriteJson(*value, opts), text);
}

TEST(McpRegistryCacheTest, StoredEntriesReadBack) {
  testsupport::TempDir dir;
  const std::string path = dir / "c.json";
  Entry other = cacheSampleEntry();
  other.Name = "b";
  other.Args.clear();
  other.Installable = false;
  other.UnavailableReason = "why";
  storeCache(base::Background(), path, cacheKey("q\xfe", 3), {cacheSampleEntry(), other},
             kStoredAt);
  // The invalid byte, the capital and the trailing space must all lead to the key used for
  // storing.
  auto back = loadCache(path, cacheKey("Q\xfe ", 3), kStoredAt);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<Entry>{cacheSampleEntry(), other}));
}

TEST(McpRegistryCacheTest, FreshnessAndFallbackTimes) {
  testsupport::TempDir dir;
  const std::string path = dir / "c.json";
  const std::string key = cacheKey("q", 20);
  // The JSON spelling of the same key, with NUL written as an escape, for pasting into the file
  // texts.
  const std::string quoted = "q\\u000020";
  struct Case {
    std::string what;
    std::string file;
    base::Time now;
    bool found;
  };
  const std::string at = "2023-11-14T22:13:20.1234567Z";
  // The file's own time is far too old here, so a hit proves that the key's time is the one used.
  const std::string with_query_time = R"({"fetchedAt":"2001-01-01T00:00:00Z","queryFetchedAt":{")" +
                                      quoted + R"(":")" + at + R"("},"queries":{")" + quoted +
                                      R"(":[{"name":"x"}]}})";
  const std::string file_time_only =
      R"({"fetchedAt":")" + at + R"(","queries":{")" + quoted + R"(":null}})";
  // A year 1 time stands for no time, so the file's time has to take over.
  const std::string zero_query_time = R"({"fetchedAt":")" + at + R"(","queryFetchedAt":{")" +
                                      quoted + R"(":"0001-01-01T00:00:00Z"},"queries":{")" +
                                      quoted + R"(":[]}})";
  // The limits are tested on both sides: 30 days is still a hit and one nanosecond more is a miss.
  // A malformed entry under another key must discard the whole file, not just that key.
  const Case cases[] = {
      {"29 days", with_query_time, kStoredAt + 29 * kDay, true},
      {"exactly 30 days", with_query_time, kStoredAt + 30 * kDay, true},
      {"30 days and a nanosecond", with_query_time, kStoredAt + 30 * kDay + nanoseconds(1), false},
      {"31 days", with_query_time, kStoredAt + 31 * kDay, false},
      {"stored in the future", with_query_time, kStoredAt - 400 * kDay, true},
      {"the file's time when the key has none", file_time_only, kStoredAt + 29 * kDay, true},
      {"the file's time when the key's is zero", zero_query_time, kStoredAt + 29 * kDay, true},
      {"the file's time is old too", file_time_only, kStoredAt + 31 * kDay, false},
      {"no time at all", R"({"queries":{")" + quoted + R"(":[]}})", kStoredAt, false},
      {"zero file time",
       R"({"fetchedAt":"0001-01-01T00:00:00Z","queries":{")" + quoted + R"(":[]}})", kStoredAt,
       false},
      {"missing key", R"({"fetchedAt":")" + at + R"(","queries":{"q\u000021":[]}})", kStoredAt,
       false},
      {"not JSON", "{", kStoredAt, false},
      {"wrong type", R"({"fetchedAt":")" + at + R"(","queries":{")" + quoted + R"(":{}}})",
       kStoredAt, false},
      {"bad entry elsewhere",
       R"({"fetchedAt":")" + at + R"(","queries":{")" + quoted + R"(":[],"o":[{"args":"x"}]}})",
       kStoredAt, false},
      {"bad time", R"({"fetchedAt":"yesterday","queries":{")" + quoted + R"(":[]}})", kStoredAt,
       false},
      // Texts the fast reader refuses go to the value tree, whose verdict wins.
      {"deep unknown member",
       R"({"fetchedAt":")" + at + R"(","deep":)" + std::string(2000, '[') + std::string(2000, ']') +
           R"(,"queries":{")" + quoted + R"(":[]}})",
       kStoredAt, true},
      {"byte order mark", "\xEF\xBB\xBF" + file_time_only, kStoredAt, false},
      {"trailing bytes", file_time_only + " x", kStoredAt, false},
      {"later duplicate wins",
       R"({"fetchedAt":")" + at + R"(","queries":{")" + quoted + R"(":[],")" + quoted + R"(":{}}})",
       kStoredAt, false},
      {"record keys ignore case",
       R"({"FETCHEDAT":")" + at + R"(","Queries":{")" + quoted +
           R"(":[{"NAME":"x","Args":null}]}})",
       kStoredAt, true},
  };
  // The cases reuse one path, each overwriting the last file; c.what tells which one failed.
  for (const Case& c : cases) {
    writeCacheText(path, c.file);
    EXPECT_EQ(loadCache(path, key, c.now).has_value(), c.found) << c.what;
  }
  EXPECT_FALSE(loadCache(dir / "missing.json", key, kStoredAt));
  EXPECT_FALSE(loadCache("", key, kStoredAt));
}

// The list under "old" is a string, which makes the whole file unusable. The store must start
// afresh, dropping both the old key and the 2001 time.
TEST(McpRegistryCacheTest, DamagedFileIsReplacedOnStore) {
  testsupport::TempDir dir;
  const std::string path = dir / "c.json";
  writeCacheText(path, R"({"fetchedAt":"2001-01-01T00:00:00Z","queries":{"old":"broken"}})");
  storeCache(base::Background(), path, cacheKey("new", 1), {}, kStoredAt);
  EXPECT_EQ(readCacheText(path), R"({
  "fetchedAt": "2023-11-14T22:13:20.1234567Z",
  "queryFetchedAt": {
    "new\u00001": "2023-11-14T22:13:20.1234567Z"
  },
  "queries": {
    "new\u00001": null
  }
})");
  // Without a path nothing is written.
  storeCache(base::Background(), "", cacheKey("new", 1), {}, kStoredAt);
}

}  // namespace
}  // namespace kestovan::mcpregistry
