/*
 * Exercises the pending store against real files in temporary folders, checking names, modes,
 * times and bytes on disk. PendingFolder sets up batches, claims and temporary files with chosen
 * ages; the tests then run append, prune or claim and compare the names that remain. Ages are
 * measured from the folder's fixed now, which is also passed to the prune and claim calls, so
 * cases right at a limit do not depend on how fast the test runs. The last two tests touch no
 * files and cover validation and JSON decoding.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "telemetry/internal.h"
#include "telemetry/telemetry_testing.h"
#include "testsupport/temp_dir.h"

namespace kestovan::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::names;
using testing::readText;
using testing::setModTime;
using testing::writeText;

const std::vector<Counter> kOne = {{"turns", "count", 1}};

// The mask drops the file type bits, so the result compares directly with 0700 or 0600.
int modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<int>(st.st_mode & 07777);
}

// A pending folder with files of given names, each modified `age` before now.
class PendingFolder {
 public:
  PendingFolder() { fs::create_directories(dir()); }
  std::string home() const { return home_.path(); }
  std::string dir() const { return home_ / "cli-telemetry-pending"; }
  std::string path(const std::string& name) const { return dir() + "/" + name; }
  // The time is set after the write, because writing would move it to the present.
  void Add(const std::string& name, base::Duration age) {
    writeText(path(name), testing::batchBytes("v1.2.3", "linux", kOne));
    setModTime(path(name), now - age);
  }
  std::vector<std::string> Names() const { return names(dir()); }

  // Read once per fixture, so all files of a test share one reference time.
  const base::Time now = base::RealClock().Now();

 private:
  testsupport::TempDir home_;
};

TEST(TelemetryStoreTest, AppendWritesOnePrivateBatchFile) {
  testsupport::TempDir home;
  // An Error that tests false means success: both calls return quietly, before the folder would be
  // created.
  EXPECT_FALSE(appendPending(home.path(), "v1.2.3", "linux", {}));
  EXPECT_FALSE(appendPending("", "v1.2.3", "linux", kOne));
  EXPECT_FALSE(fs::exists(home / "cli-telemetry-pending"));

  // All nine fractional digits are nonzero, so a loss of precision would show in the file name
  // checked below.
  base::FakeClock clock(base::Time(std::chrono::nanoseconds(1'760'000'000'123'456'789)));
  ASSERT_FALSE(appendPending(home.path(), "v1.2.3", "linux",
                             {{"turns", "count", 2}, {"cli_exit", "success", 1}}, clock));
  const std::string dir = home / "cli-telemetry-pending";
  EXPECT_EQ(modeOf(dir), 0700);
  auto files = names(dir);
  // A single name also proves that the temporary file was renamed and not left beside the batch,
  // since names lists dot files too.
  ASSERT_EQ(files.size(), 1u);
  const std::string prefix = "1760000000123456789-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(files[0].starts_with(prefix)) << files[0];
  std::string hex = files[0].substr(prefix.size());
  // Eight random bytes give 16 hex digits, and ".json" adds 5 characters.
  ASSERT_EQ(hex.size(), 16u + 5u);
  EXPECT_EQ(hex.substr(16), ".json");
  // The first character that is not a lowercase hex digit must be the dot at index 16.
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), 16u);
  EXPECT_EQ(modeOf(dir + "/" + files[0]), 0600);
  // Compared as exact text, which fixes the key order and the absence of spaces as well as the
  // values.
  EXPECT_EQ(readText(dir + "/" + files[0]),
            R"({"version":"v1.2.3","os":"linux","counters":[{"signal":"turns","bucket":"count",)"
            R"("count":2},{"signal":"cli_exit","bucket":"success","count":1}]})");
}

TEST(TelemetryStoreTest, AFullStoreDeletesTheOldestStoredBatchFirst) {
  PendingFolder f;
  // 63 stored batches, the first the oldest, and one young claim in flight.
  for (int i = 0; i < 63; ++i) f.Add("b" + std::to_string(100 + i) + ".json", 1h - i * 1s);
  f.Add("inflight.json.uploading", 5s);
  // The 63 batches and the claim make 64, which is not below the limit, so exactly one batch has
  // to go before the new one is written.
  ASSERT_FALSE(appendPending(f.home(), "v1.2.3", "linux", kOne));
  auto files = f.Names();
  EXPECT_EQ(files.size(), 64u);
  EXPECT_FALSE(fs::exists(f.path("b100.json")));
  EXPECT_TRUE(fs::exists(f.path("b101.json")));
  // The claim took up one of the 64 places but was not open to deletion.
  EXPECT_TRUE(fs::exists(f.path("inflight.json.uploading")));
}

TEST(TelemetryStoreTest, SixtyFourBatchesInFlightDropTheNewOne) {
  PendingFolder f;
  // At 10 seconds these claims are far from stale, so pruning finds no stored batch that it could
  // delete.
  for (int i = 0; i < 64; ++i) f.Add("c" + std::to_string(i) + ".json.uploading", 10s);
  // Dropping the batch is not reported as an error; only the unchanged folder shows it.
  ASSERT_FALSE(appendPending(f.home(), "v1.2.3", "linux", kOne));
  auto files = f.Names();
  EXPECT_EQ(files.size(), 64u);
  for (const auto& name : files) EXPECT_TRUE(name.ends_with(".json.uploading")) << name;
}

TEST(TelemetryStoreTest, PruningDropsOldFilesAndTakesBackStaleClaims) {
  PendingFolder f;
  f.Add("old.json", 14 * 24h + 1s);       // past 14 days: deleted
  f.Add("old.json.uploading", 15 * 24h);  // so is an old claim
  f.Add("keep.json", 14 * 24h - 1min);    // within 14 days
  f.Add("stale.json.uploading", 120s);    // 120 s old: given back
  f.Add("young.json.uploading", 119s);    // still in flight
  f.Add(".dead.json.tmp", 121s);          // a writer died before its rename
  f.Add(".writing.json.tmp", 30s);        // a writer still at work
  f.Add(".foreign.tmp", 1h);              // not ours
  f.Add("notes.txt", 30 * 24h);           // not ours
  // Named like a batch, but it must survive because it is a folder.
  fs::create_directories(f.path("folder.json"));
  EXPECT_TRUE(prunePending(f.dir(), f.now));
  // "stale.json" appears without its claim suffix, while "young.json.uploading" keeps its own: one
  // second separates the two outcomes.
  EXPECT_EQ(f.Names(), (std::vector<std::string>{".foreign.tmp", ".writing.json.tmp", "folder.json",
                                                 "keep.json", "notes.txt", "stale.json",
                                                 "young.json.uploading"}));
  EXPECT_FALSE(prunePending(f.dir() + "/missing", f.now));  // unreadable: no room
}

TEST(TelemetryStoreTest, ClaimingRenamesStoredBatchesAndStaleClaims) {
  PendingFolder f;
  f.Add("a.json", 1min);
  f.Add("b.json.uploading", 121s);  // left by a process that ended
  f.Add("c.json.uploading", 3s);    // another process's upload
  f.Add("d.txt", 1min);
  auto claimed = claimPendingFiles(f.dir(), f.now);
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->size(), 2u);
  // The claim reports the time from before claiming, one minute ago, although the file itself now
  // carries a fresh stamp.
  EXPECT_EQ((*claimed)[0], (pendingClaim{f.path("a.json.uploading"), f.now - 1min}));
  EXPECT_EQ((*claimed)[1].path, f.path("b.json.uploading"));
  // "b" carries the claim suffix again, but as a new claim: it was first renamed back to "b.json"
  // and then claimed like "a.json".
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"a.json.uploading", "b.json.uploading",
                                                 "c.json.uploading", "d.txt"}));
  EXPECT_GE(*modTimeOf(f.path("a.json.uploading")), f.now);
  // A second claimant finds nothing left to take: a claim's age counts from its claiming, not
  // from the batch's writing.
  auto again = claimPendingFiles(f.dir(), f.now);
  // Finding nothing is a success with an empty list, unlike the folder that does not exist below.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  auto missing = claimPendingFiles(f.dir() + "/none", f.now);
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);

  giveBackClaim((*claimed)[1]);  // back with the time it had before it was claimed
  // The time matches to the full precision of base::Time, so it was restored and not just left at
  // the stamp made on claiming.
  EXPECT_EQ(modTimeOf(f.path("b.json")), std::optional(f.now - 121s));

  // One path exists and the other never did, which covers both ways in which removeClaim settles
  // an entry.
  std::set<std::string> outstanding{f.path("a.json.uploading"), f.path("gone.json.uploading")};
  removeClaim(f.path("a.json.uploading"), outstanding);
  removeClaim(f.path("gone.json.uploading"), outstanding);  // already gone: settled too
  EXPECT_TRUE(outstanding.empty());
  EXPECT_FALSE(fs::exists(f.path("a.json.uploading")));
}

TEST(TelemetryStoreTest, ValidationAtUpload) {
  // One counter over the limit of 128; the next vector sits exactly on it.
  std::vector<Counter> many(129, {"turns", "count", 1});
  std::vector<Counter> most(128, {"turns", "count", 1});
  // "v1.2.3-" has 7 characters and 57 more make 64, the longest version accepted; the case that
  // appends "b" has 65 and fails.
  std::string long_version = "v1.2.3-" + std::string(57, 'a');  // 64 bytes
  struct PayloadCase {
    std::string version, os;
    const std::vector<Counter>* counters;
    bool want;
  };
  // Each refused row breaks one rule and keeps the other fields valid, so a failure points at that
  // rule. "Linux" shows that the system name is matched by case, and " v1.2.3 " that spaces around
  // a version are accepted.
  const PayloadCase payloads[] = {
      {"v1.2.3", "linux", &kOne, true},       {" v1.2.3 ", "darwin", &kOne, true},
      {long_version, "windows", &most, true}, {long_version + "b", "linux", &kOne, false},
      {"dev", "linux", &kOne, false},         {"v1.2.3", "Linux", &kOne, false},
      {"v1.2.3", "plan9", &kOne, false},      {"v1.2.3", "linux", &many, false},
  };
  const std::vector<Counter> none;
  EXPECT_FALSE(validPendingPayload("v1.2.3", "freebsd", none));
  for (const auto& c : payloads) {
    EXPECT_EQ(validPendingPayload(c.version, c.os, *c.counters), c.want)
        << c.version << " " << c.os << " " << c.counters->size();
  }

  struct CounterCase {
    std::string signal, bucket;
    int64_t count;
    bool want;
  };
  // Limits are tested from both sides: 96 and 97 bytes of bucket, 1'000'000 and 1'000'001 for the
  // count, with 1 and 0 at the lower end.
  const CounterCase counters[] = {
      {"turns", "count", 1, true},
      {"cli_exit", std::string(96, 'a'), 1'000'000, true},
      {"turns", "count", 0, false},
      {"turns", "count", 1'000'001, false},
      {"turns", "count", -1, false},
      {"turns", "a-b", 1, false},
      {"turns", "Count", 1, false},
      {"turns", "", 1, false},
      {"turns", std::string(97, 'a'), 1, false},
      {"made_up", "count", 1, false},
  };
  for (const auto& c : counters) {
    EXPECT_EQ(validCounter(c.signal, c.bucket, c.count), c.want)
        << c.signal << " " << c.bucket << " " << c.count;
  }
}

TEST(TelemetryStoreTest, PendingPayloadDecoding) {
  // "VERSION" and "Signal" show that keys match regardless of case, "extra" that unknown keys are
  // ignored, and the null item that it decodes to a default Counter.
  auto p = parsePendingPayload(
      R"({"VERSION":"v1.2.3","os":"linux","extra":[1],"counters":[{"Signal":"turns","bucket":"count","count":3},null]})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Version, "v1.2.3");
  EXPECT_EQ(p->Counters, (std::vector<Counter>{{"turns", "count", 3}, {}}));
  // One value of the wrong type fails the whole payload, even deep inside a counter; no partial
  // result is returned.
  for (const char* bad : {"", "{", "[]", R"({"version":1})", R"({"counters":{}})",
                          R"({"counters":[{"count":1.5}]})", R"({"counters":[{"count":"1"}]})"}) {
    EXPECT_FALSE(parsePendingPayload(bad)) << bad;
  }
}

}  // namespace
}  // namespace kestovan::telemetry
