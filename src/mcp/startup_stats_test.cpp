/*
 * Checks the start-up history from the bytes on disk up to the advice drawn from them. Most tests
 * run on a fixture that points the cache root at a temporary folder and supplies a fake clock, so
 * no real cache is touched and times are fixed. Histories are planted either through the writer
 * under test or as raw text, the latter for content the writer would not produce. The last test
 * runs several threads against one file to show what holds without a lock.
 */
#include "mcp/startup_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
#include "mcp/schema_cache.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"

namespace kestovan::mcp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A failed ASSERT leaves only this helper, not the test that called it; the test goes on with the
// failure recorded.
void startupStatsWrite(const std::string& path, std::string_view text) {
  ASSERT_FALSE(fileutil::AtomicWriteFile(base::Background(), path, text, 0600));
}

// The order of the members matters: env_ takes its value from dir_, so dir_ must be built first.
// Destruction runs the other way, which ends the override before the folder object goes.
class StartupStatsTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"mcp-startup-stats-"};
  base::env::ScopedOverride env_{{{"KESTOVAN_CACHE_HOME", dir_.path()}}};
  base::FakeClock clock_{base::Time(std::chrono::seconds(1'700'000'000)) + 250ms};

  // Writes a history for name at its current path.
  void seed(std::string_view name, std::vector<int64_t> samples, std::string owner) {
    ASSERT_FALSE(writeStatsAtomic(
        statsPath(name),
        StartupStats{1, std::move(samples), "2023-11-14T22:13:20Z", std::move(owner)}));
  }
};

TEST_F(StartupStatsTest, FileIsCompactGolden) {
  ASSERT_FALSE(RecordStartup("fs", 1999'900us, clock_));  // stored as 1999
  // The step between the two records lets the check on "last_seen" prove that the second record
  // renewed the time stamp.
  clock_.Advance(1s);
  ASSERT_FALSE(RecordStartup("fs", -3ms, clock_));  // negative as 0
  const std::string path = statsPath("fs");
  // The hash is spelled out instead of computed, so a change of hash or naming fails here; it
  // would leave histories already on disk unfound.
  EXPECT_EQ(path, dir_.path() + "/mcp/fs-" + "5622d55e" + ".stats.json");
  // The time stamp is local time; its form is checked separately.
  const std::string seen = formatLocalRfc3339(clock_.Now());
  EXPECT_EQ(fileutil::ReadFile(path).value_or(""),
            R"({"version":1,"samples_ms":[1999,0],"last_seen":")" + seen + R"(","name":"fs"})");
  EXPECT_EQ(loadStats(path), (StartupStats{1, {1999, 0}, seen, "fs"}));
  // Nothing else in the folder: no temporary files left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path() + "/mcp"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(StartupStatsFormat, Pieces) {
  EXPECT_EQ(base::Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(base::Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(base::Fnv1a32("foobar"), 0xbf9cf968u);
  // The local form reads back as the same instant, with "Z" or a numeric offset.
  const base::Time t = base::Time(std::chrono::seconds(1'700'000'000)) + 1500us;
  const std::string text = formatLocalRfc3339(t);
  EXPECT_THAT(
      text,
      ::testing::MatchesRegex(
          R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.0015(Z|[+-][0-9]{2}:[0-9]{2}))"));
  auto back = base::ParseRfc3339(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  // An empty sample list must be written as [] and an empty time stamp kept, while an empty name
  // leaves its key out.
  EXPECT_EQ(encodeStartupStats(StartupStats{1, {}, "", ""}),
            R"({"version":1,"samples_ms":[],"last_seen":""})");
}

TEST(StartupStatsP99, Index) {
  EXPECT_EQ(p99({}), 0ms);
  EXPECT_EQ(p99({7}), 7ms);
  EXPECT_EQ(p99({9, 1, 20, 3}), 20ms);
  // Filled in falling order, so a missing sort would show: unsorted, index 98 would hold 2 instead
  // of 99.
  std::vector<int64_t> hundred;
  for (int64_t i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(p99(hundred), 99ms);    // the 99th smallest
  EXPECT_EQ(hundred.front(), 100);  // the caller's order is kept
}

TEST_F(StartupStatsTest, KeepsTheNewestTwenty) {
  for (int i = 1; i <= 25; ++i)
    ASSERT_FALSE(RecordStartup("srv", std::chrono::milliseconds(i), clock_));
  const StartupStats s = loadStats(statsPath("srv"));
  std::vector<int64_t> want;
  // Of 25 records the first five fall out, which leaves 6 to 25, still oldest first.
  for (int i = 6; i <= 25; ++i) want.push_back(i);
  EXPECT_EQ(s.SamplesMs, want);
}

TEST_F(StartupStatsTest, RecommendThresholds) {
  struct Case {
    std::string what;
    std::vector<int64_t> samples;
    base::Duration budget;
    int n;
    bool demote;
    base::Duration p99;
  };
  // In the "one below budget" row the last three are 5000, 4999 and 8000, so 4999 alone prevents
  // demotion. The 9000 before them lies outside the run but still sets the percentile, which is
  // taken over the whole history.
  const std::vector<Case> cases = {
      {"last three at or over budget", {100, 5000, 7000, 5000}, 5s, 3, true, 7000ms},
      {"one below budget", {9000, 5000, 4999, 8000}, 5s, 3, false, 9000ms},
      {"fewer than n", {9000, 9000}, 5s, 3, false, 9000ms},
      {"n of 0 means 3", {9000, 9000}, 5s, 0, false, 9000ms},
      {"n of -1 means 3", {6000, 6000, 6000}, 5s, -1, true, 6000ms},
      {"n of 1", {1, 6000}, 5s, 1, true, 6000ms},
      {"budget truncated to ms", {5000, 5000, 5000}, 5000ms + 900us, 3, true, 5000ms},
      {"zero budget", {9000, 9000, 9000}, 0s, 3, false, 0ms},
      {"negative budget", {9000, 9000, 9000}, -1s, 3, false, 0ms},
  };
  for (const Case& c : cases) {
    // Each case replaces the same file, so no samples carry over from the row before.
    seed("slow", c.samples, "slow");
    const StartupRecommendation r = Recommend("slow", c.budget, c.n);
    EXPECT_EQ(r.demote, c.demote) << c.what;
    EXPECT_EQ(r.p99, c.p99) << c.what;
    EXPECT_EQ(r.reason.empty(), !c.demote) << c.what;
  }
  // The empty owner shows that a current file without a name is still used. The quotes in the name
  // test the escaping, and 5000 in the notice is the newest sample, not the largest, 7000.
  seed("My \"srv\"", {5000, 7000, 5000}, "");
  EXPECT_EQ(Recommend("My \"srv\"", 5s, 3).reason,
            "plugin \"My \\\"srv\\\"\" has been slow 3 startups in a row (last 5000ms, budget "
            "5000ms); demoting to background startup this session");
  // No history, or a history of another version: never demoted.
  EXPECT_FALSE(Recommend("unknown", 5s, 3).demote);
  // The percentile is checked here because it tells the two outcomes apart: had version 2 been
  // accepted, it would be 9000 ms and not 0.
  ASSERT_FALSE(writeStatsAtomic(statsPath("v2"), StartupStats{2, {9000, 9000, 9000}, "", ""}));
  EXPECT_EQ(Recommend("v2", 5s, 3).p99, 0ms);
}

TEST_F(StartupStatsTest, FileOfAnotherServerIsIgnoredAndReplaced) {
  seed("srv", {9000, 9000, 9000}, "other");
  EXPECT_FALSE(Recommend("srv", 5s, 3).demote);
  // The foreign samples are not taken over: the record starts from an empty history and replaces
  // the file, so 42 stands alone.
  ASSERT_FALSE(RecordStartup("srv", 42ms, clock_));
  const StartupStats s = loadStats(statsPath("srv"));
  EXPECT_EQ(s.Name, "srv");
  EXPECT_THAT(s.SamplesMs, ElementsAre(42));
}

TEST_F(StartupStatsTest, BadFilesStartAfresh) {
  struct Case {
    std::string what, content;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"version\":1,"},
      {"samples of the wrong type", R"({"version":1,"samples_ms":"9000"})"},
      {"fractional sample", R"({"version":1,"samples_ms":[9000.5],"name":"srv"})"},
      {"version 2", R"({"version":2,"samples_ms":[9000,9000,9000],"name":"srv"})"},
  };
  for (const Case& c : cases) {
    startupStatsWrite(statsPath("srv"), c.content);
    // A budget of 1 ms and a run of 1 are the loosest terms, so a single 9000 let through from the
    // bad file would be enough to demote.
    EXPECT_FALSE(Recommend("srv", 1ms, 1).demote) << c.what;
    ASSERT_FALSE(RecordStartup("srv", 7ms, clock_)) << c.what;
    EXPECT_THAT(loadStats(statsPath("srv")).SamplesMs, ElementsAre(7)) << c.what;
  }
  // Unknown keys are ignored and names match in any letter case.
  startupStatsWrite(statsPath("srv"),
                    R"({"Version":1,"SAMPLES_MS":[8000],"name":"srv","more":{}})");
  EXPECT_TRUE(Recommend("srv", 5s, 1).demote);
}

TEST_F(StartupStatsTest, LegacyFileIsAdoptedOnlyWithItsName) {
  startupStatsWrite(legacyStatsPath("srv"),
                    R"({"version":1,"samples_ms":[6000,6000,6000],"last_seen":"x","name":"srv"})");
  EXPECT_EQ(legacyStatsPath("srv"), dir_.path() + "/mcp/srv.stats.json");
  EXPECT_TRUE(Recommend("srv", 5s, 3).demote);
  // The first record carries the legacy samples into the current file and adds its own behind
  // them.
  ASSERT_FALSE(RecordStartup("srv", 100ms, clock_));
  EXPECT_THAT(loadStats(statsPath("srv")).SamplesMs, ElementsAre(6000, 6000, 6000, 100));
  // The legacy file stays as it was; the current file now shadows it.
  EXPECT_THAT(loadStats(legacyStatsPath("srv")).SamplesMs, ElementsAre(6000, 6000, 6000));
  // The last three are now 6000, 6000 and 100, so 100 breaks the run. Reading the legacy file
  // again would still give a demotion.
  EXPECT_FALSE(Recommend("srv", 5s, 3).demote);

  // Without a name, or with another server's name, a legacy file is never adopted.
  startupStatsWrite(legacyStatsPath("anon"), R"({"version":1,"samples_ms":[6000,6000,6000]})");
  startupStatsWrite(legacyStatsPath("case"),
                    R"({"version":1,"samples_ms":[6000,6000,6000],"name":"Case"})");
  EXPECT_FALSE(Recommend("anon", 5s, 3).demote);
  // The stored "Case" differs from "case" only in its first letter, which shows that owner names
  // are compared exactly, unlike the JSON keys.
  EXPECT_FALSE(Recommend("case", 5s, 3).demote);
  ASSERT_FALSE(RecordStartup("anon", 1ms, clock_));
  EXPECT_THAT(loadStats(statsPath("anon")).SamplesMs, ElementsAre(1));
}

TEST_F(StartupStatsTest, FileNames) {
  // Names that share a slug get files of their own.
  EXPECT_NE(statsPath("My Server"), statsPath("my-server"));
  const std::string long_name(300, 'a');
  const std::string file = std::filesystem::path(statsPath(long_name)).filename();
  EXPECT_EQ(file.size(), 235u + 1 + 8 + std::string(".stats.json").size());
  EXPECT_EQ(file.substr(0, 235), std::string(235, 'a'));
  EXPECT_THAT(file.substr(235), ::testing::MatchesRegex(R"(-[0-9a-f]{8}\.stats\.json)"));
  // Recording under the long name shows that the file system really takes a file name of the full
  // 255 bytes.
  ASSERT_FALSE(RecordStartup(long_name, 1ms, clock_));
  EXPECT_THAT(loadStatsForOwner(long_name).SamplesMs, ElementsAre(1));
  // The legacy path keeps the whole slug.
  EXPECT_EQ(legacyStatsPath("nul"), dir_.path() + "/mcp/" + slug("nul") + ".stats.json");
}

// Does without the fixture, which would set a cache root. With the environment and the system
// folders both emptied there is no place to write, and recording then reports success, not an
// error.
TEST(StartupStatsNoRoot, NothingRecordedNothingRecommended) {
  base::env::ScopedOverride env({});
  paths::ScopedOSFolders folders(paths::OSFolders{});
  EXPECT_EQ(statsPath("x"), "");
  EXPECT_EQ(legacyStatsPath("x"), "");
  EXPECT_FALSE(RecordStartup("x", 9s));
  EXPECT_FALSE(Recommend("x", 1ms, 1).demote);
}

TEST_F(StartupStatsTest, WriteFailureIsReturned) {
  // The "mcp" folder cannot be made: a file stands in its place.
  startupStatsWrite(dir_.path() + "/mcp", "");
  // The record first tries to load a history below that plain file; this failure only counts as an
  // empty history. The error returned comes from the write, which needs the folder.
  EXPECT_TRUE(RecordStartup("srv", 1ms, clock_));
}

// Records from several tasks at once: every record leaves one whole file, per server.
TEST_F(StartupStatsTest, ConcurrentRecords) {
  // 15 rounds stay under the limit of 20 samples, so each "own-" history can be checked for its
  // exact length without any trimming.
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([w] {
      base::FakeClock clock;
      const std::string own = "own-" + std::to_string(w);
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_FALSE(RecordStartup(own, std::chrono::milliseconds(i), clock));
        EXPECT_FALSE(RecordStartup("shared", std::chrono::milliseconds(w), clock));
        // This thread has already recorded to "shared", so the file exists. Other threads may
        // replace it at this moment, yet a read must find a whole file with version and name.
        const StartupStats s = loadStatsForOwner("shared");
        EXPECT_EQ(s.Version, 1);
        EXPECT_EQ(s.Name, "shared");
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int w = 0; w < 4; ++w) {
    // Only one thread writes each of these files, so no record may be lost.
    EXPECT_EQ(loadStatsForOwner("own-" + std::to_string(w)).SamplesMs.size(),
              static_cast<size_t>(kRounds));
  }
  const StartupStats shared = loadStatsForOwner("shared");
  // The 60 shared records can overwrite one another between load and rename, so the final count is
  // not fixed. Only the bounds hold: at least one sample and at most 20.
  EXPECT_GE(shared.SamplesMs.size(), 1u);
  EXPECT_LE(shared.SamplesMs.size(), kStartupStatsSamples);
}

}  // namespace
}  // namespace kestovan::mcp
