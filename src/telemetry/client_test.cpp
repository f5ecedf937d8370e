/*
 * Runs the telemetry client against a temporary home folder, a fake collection service and a
 * frozen clock, and judges it by the requests the service received and the files left behind. The
 * fixture stores a known identifier before it builds a client, so whole request bodies can be
 * compared as text. Files carry the state between calls: a second client over the same home stands
 * in for a second process, and a modification time set against the clock gives a claim its age.
 * The identifier tests do without the fixture and start from a home that does not exist yet, the
 * last with child processes racing for it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/platform.h"
#include "telemetry/internal.h"
#include "telemetry/telemetry_testing.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeCollector;
using testing::names;
using testing::readText;
using testing::setModTime;
using testing::writeText;

const std::string kID = "0123456789abcdef0123456789abcdef";

// A client of a private home aimed at a fake collection service, on a clock that stands still
// at the real time of the test's start (file times are set against it).
class TelemetryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the client is made: newClient reads this file, and without it would create
    // a random identifier that no expected body could name.
    writeText(home_ / "cli-telemetry-install-id", kID + "\n");
    client_ = MakeClient();
  }
  // newClient points the client at the real service base, so base and clock are replaced before
  // the client is handed out. Clients made here share the home, the collector and the clock.
  std::shared_ptr<Client> MakeClient() {
    auto c = newClient(home_.path(), "v1.2.3", netclient::ProxySpec{.Mode = "off"});
    EXPECT_TRUE(c) << c.error().Message();
    (*c)->base = collector_.base();
    (*c)->clock = &clock_;
    return *c;
  }
  // Built with the client's own pingDate on the same frozen clock, so test and client agree on the
  // name even if midnight UTC passes during the run.
  std::string Claim() const { return home_ / ("cli-telemetry-ping-" + pingDate(clock_.Now())); }
  std::string Pending(const std::string& name = "") const {
    return home_ / ("cli-telemetry-pending" + (name.empty() ? "" : "/" + name));
  }
  void Store(const std::string& name, const std::string& version, const std::string& os,
             const std::vector<Counter>& counters) {
    fs::create_directories(Pending());
    writeText(Pending(name), testing::batchBytes(version, os, counters));
  }

  // Declared before client_, which keeps a bare pointer to it: members are destroyed in reverse
  // order, so the clock outlives the fixture's hold on the client.
  base::FakeClock clock_{base::RealClock().Now()};
  testsupport::TempDir home_;
  FakeCollector collector_;
  std::shared_ptr<Client> client_;
};

TEST_F(TelemetryClientTest, OnePingPerDay) {
  writeText(home_ / "cli-telemetry-ping-2001-02-03", "sent\n");  // an earlier day's claim
  ASSERT_FALSE(client_->sendDailyPing(base::Background()));
  auto pings = collector_.PostsTo("/ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].content_type, "application/json");
  // Compared as text, so the order of the keys is part of the expectation, not just their values.
  EXPECT_EQ(pings[0].body, R"({"installId":")" + kID + R"(","version":"v1.2.3","os":")" +
                               std::string(base::HostOS()) + R"(","arch":")" +
                               std::string(base::HostArch()) + R"(","surface":"cli"})");
  EXPECT_EQ(readText(Claim()), "sent\n");
  EXPECT_FALSE(fs::exists(home_ / "cli-telemetry-ping-2001-02-03"));

  // A second process of the same day finds the claim "sent".
  ASSERT_FALSE(MakeClient()->sendDailyPing(base::Background()));
  EXPECT_EQ(collector_.PostsTo("/ping").size(), 1u);
}

TEST_F(TelemetryClientTest, PingClaimOfAnotherSender) {
  struct Case {
    std::string content;
    base::Duration age;
    size_t pings;
    std::string after;
  };
  // The content is checked before the age. " sent " trims to "sent" and ends the call even after
  // 10 minutes, while an empty claim is not "sent" and is judged by age alone. At 121 s the claim
  // is unlinked, the loop creates it anew, and the successful post turns it into "sent".
  const Case cases[] = {
      {"sending\n", 30s, 0, "sending\n"},   // another process is sending
      {"sending\n", 119s, 0, "sending\n"},  // still within 120 s of a sender that crashed
      {"sending\n", 121s, 1, "sent\n"},     // stale: deleted and retaken
      {"", 10min, 1, "sent\n"},             // a torn claim, long ago
      {" sent \n", 10min, 0, " sent \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + " " + std::to_string(c.age.count()));
    // The collector keeps its posts across the cases, so each case counts only what it added.
    size_t before = collector_.PostsTo("/ping").size();
    writeText(Claim(), c.content);
    // Has to follow writeText, since writing the file sets its modification time to the present.
    setModTime(Claim(), clock_.Now() - c.age);
    EXPECT_FALSE(client_->sendDailyPing(base::Background()));
    EXPECT_EQ(collector_.PostsTo("/ping").size() - before, c.pings);
    EXPECT_EQ(readText(Claim()), c.after);
    fs::remove(Claim());
  }
}

TEST_F(TelemetryClientTest, AFailedPingLeavesNoClaim) {
  collector_.SetStatus("/ping", 503);
  base::Error err = client_->sendDailyPing(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "telemetry: HTTP 503");
  EXPECT_FALSE(fs::exists(Claim()));

  // Reaches the other error path of post, where no reply arrives at all. The call gets as far as
  // posting only because the 503 above removed the claim.
  client_->base = "http://127.0.0.1:9/v1";  // nothing listens there
  EXPECT_TRUE(client_->sendDailyPing(base::Background()));
  EXPECT_FALSE(fs::exists(Claim()));
}

TEST_F(TelemetryClientTest, UploadSumsBatchesPerVersionAndOS) {
  Store("1.json", "v1.2.3", "linux",
        {{"turns", "count", 700'000}, {"cli_exit", "success", 2}, {"turns", "count", 1}});
  Store("2.json", "v1.2.3", "linux",
        {{"turns", "count", 400'000},
         {"cache_hit", "0", 1},
         {"cli_exit", "error", 1},
         {"turns", "count", 0},           // dropped: a count of 0
         {"turns", "count", 1'000'001},   // dropped: above the limit
         {"tool_error", "not-found", 1},  // dropped: a hyphen
         {"made_up", "x", 1}});           // dropped: unknown signal
  Store("3.json", "v1.3.0", "darwin", {{"turns", "count", 5}});
  // Joins the v1.2.3/linux group without adding a count, and is deleted along with that group's
  // other files once the post succeeds.
  Store("4.json", "v1.2.3", "linux", {{"made_up", "x", 1}});  // valid file, no valid counter
  Store("bad-os.json", "v1.2.3", "Linux", {{"turns", "count", 1}});
  Store("bad-many.json", "v1.2.3", "linux",
        std::vector<Counter>(129, Counter{"turns", "count", 1}));
  writeText(Pending("torn.json"), R"({"version":"v1.2.3","os":"lin)");
  writeText(Pending("readme.txt"), "not a batch");

  ASSERT_FALSE(client_->flushPending(base::Background()));
  auto posts = collector_.PostsTo("/metrics");
  ASSERT_EQ(posts.size(), 2u);
  std::vector<std::string> bodies{posts[0].body, posts[1].body};
  // Sorted so that the checks below do not depend on which group was posted first.
  std::sort(bodies.begin(), bodies.end());
  // The turns add up to 700,000 + 1 + 400,000 = 1,100,001, but 1,000,000 is expected: a sum above
  // the limit is capped, whereas a single count above it is dropped. Counters are ordered by
  // signal, then bucket.
  EXPECT_EQ(bodies[0], R"({"installId":")" + kID +
                           R"(","version":"v1.2.3","os":"linux","surface":"cli","counters":[)"
                           R"({"signal":"cache_hit","bucket":"0","count":1},)"
                           R"({"signal":"cli_exit","bucket":"error","count":1},)"
                           R"({"signal":"cli_exit","bucket":"success","count":2},)"
                           R"({"signal":"turns","bucket":"count","count":1000000}]})");
  EXPECT_EQ(bodies[1], R"({"installId":")" + kID +
                           R"(","version":"v1.3.0","os":"darwin","surface":"cli","counters":[)"
                           R"({"signal":"turns","bucket":"count","count":5}]})");
  EXPECT_EQ(posts[0].content_type, "application/json");
  // Sent, empty and invalid files are gone; other names stay.
  EXPECT_EQ(names(Pending()), (std::vector<std::string>{"readme.txt"}));
}

TEST_F(TelemetryClientTest, AFailedUploadGivesTheBatchesBack) {
  Store("1.json", "v1.2.3", "linux", {{"turns", "count", 1}});
  // A different version makes a second group. Groups are posted in order of version and system, so
  // v1.2.3 fails first and this one is given back without having been tried.
  Store("2.json", "v1.4.0", "linux", {{"turns", "count", 1}});
  Store("3.json", "v1.2.3", "Linux", {{"turns", "count", 1}});  // invalid: deleted anyway
  const base::Time written = clock_.Now() - 1h;
  setModTime(Pending("1.json"), written);
  collector_.SetStatus("/metrics", 400);
  base::Error err = client_->flushPending(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "telemetry: HTTP 400");
  EXPECT_EQ(collector_.PostsTo("/metrics").size(), 1u);  // the first failure ends the upload
  EXPECT_EQ(names(Pending()), (std::vector<std::string>{"1.json", "2.json"}));
  EXPECT_EQ(modTimeOf(Pending("1.json")), std::optional(written));  // its 14 days still run

  collector_.SetStatus("/metrics", 200);
  ASSERT_FALSE(client_->flushPending(base::Background()));
  // One post from the failed attempt plus one for each of the two groups now.
  EXPECT_EQ(collector_.PostsTo("/metrics").size(), 3u);
  EXPECT_TRUE(names(Pending()).empty());

  fs::remove_all(Pending());
  EXPECT_FALSE(client_->flushPending(base::Background()));  // no folder: nothing to do
}

TEST_F(TelemetryClientTest, BackgroundFlushPingsThenUploads) {
  Store("1.json", "v1.2.3", "linux", {{"turns", "count", 1}});
  client_->backgroundFlush();
  auto posts = collector_.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/ping");
  EXPECT_EQ(posts[1].path, "/metrics");

  // A cancelled start sends nothing and keeps its batch for the next.
  Store("2.json", "v1.2.3", "linux", {{"turns", "count", 1}});
  // With today's claim still "sent", the ping would return before it ever met the cancelled
  // context.
  fs::remove(Claim());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  client_->backgroundFlush(ctx);
  EXPECT_EQ(collector_.Posts().size(), 2u);
  EXPECT_EQ(names(Pending()), (std::vector<std::string>{"2.json"}));
  // The claim is taken before the post, so its absence shows that the failed post removed it
  // again.
  EXPECT_FALSE(fs::exists(Claim()));
}

TEST(TelemetryInstallIDTest, ReadCreatedOrReplaced) {
  testsupport::TempDir root;
  const std::string home = root / "home";  // created on demand
  const std::string file = home + "/cli-telemetry-install-id";
  auto created = installID(home);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->size(), 32u);
  EXPECT_EQ(created->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readText(file), *created + "\n");
  EXPECT_EQ(installID(home).value_or(""), *created);

  writeText(file, "  " + kID + "\n\n");
  EXPECT_EQ(installID(home).value_or(""), kID);
  // Upper case counts as valid and is lowered on reading, so the identifier is kept rather than
  // replaced.
  writeText(file, "0123456789ABCDEF0123456789ABCDEF\n");
  EXPECT_EQ(installID(home).value_or(""), kID);

  // In turn: empty, far too short, 31 digits, 33 digits, and 32 characters with a "g" among them.
  // A readable file that fails to parse is overwritten with a fresh identifier.
  for (const char* damaged :
       {"", "xyz", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdefa",
        "0123456789abcdeg0123456789abcdef"}) {
    writeText(file, damaged);
    auto replaced = installID(home);
    ASSERT_TRUE(replaced);
    EXPECT_NE(*replaced, damaged);
    EXPECT_EQ(readText(file), *replaced + "\n") << damaged;
  }

  EXPECT_EQ(newClient(" ", "v1.2.3", {}).error().Message(), "telemetry: empty home");
}

// Waits (bounded) for the start signal, then reads or creates the identifier of args[0] and
// writes it to args[1].
KESTOVAN_TEST_CHILD(telemetry_install_id) {
  // At most 1000 waits of 5 ms, about 5 seconds; after that the child goes on even without the
  // signal.
  for (int i = 0; i < 1000 && !fs::exists(args[2]); ++i) {
    base::Background().WaitFor(std::chrono::milliseconds(5));
  }
  auto id = installID(args[0]);
  if (!id) return 1;
  writeText(args[1], *id);
  return 0;
}

TEST(TelemetryInstallIDTest, RacingProcessesAgreeOnOneIdentifier) {
  testsupport::TempDir root;
  const std::string home = root / "home";
  const std::string go = root / "go";
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = testsupport::SpawnChild("telemetry_install_id",
                                        {home, root / ("id-" + std::to_string(i)), go});
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  // Written only after all four children are spawned, so that their first reads of the missing
  // identifier overlap as far as possible.
  writeText(go, "");
  for (pid_t pid : children) EXPECT_EQ(testsupport::WaitChild(pid), 0);
  const std::string id = readText(home + "/cli-telemetry-install-id");
  // 32 hex digits and the newline. The children store the bare identifier, hence the newline added
  // in the comparison below.
  ASSERT_EQ(id.size(), 33u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(readText(root / ("id-" + std::to_string(i))) + "\n", id) << i;
  }
}

}  // namespace
}  // namespace kestovan::telemetry
