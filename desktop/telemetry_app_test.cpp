/*
 * Tests the installation identifier and the start-up ping against real files and a fake collector.
 * The identifier tests call installID on a state folder they first fill, damage or lock, then
 * compare the returned id with the file's content, also across racing threads and from a child
 * process under another user. The ping tests check the JSON body and the OS version text directly,
 * then run the App's whole send path and look at what the collector received.
 */
#include "desktop/telemetry_app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "base/platform.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "testsupport/child.h"
#include "testsupport/collector.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

bool isInstallIDText(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class InstallIDTest : public testing::AppTest {
 protected:
  std::string IDFile() const { return state_ + "/install-id"; }
};

TEST_F(InstallIDTest, MadeOnceAndKeptWhileValid) {
  fs::remove_all(state_);  // the state folder is made with it
  auto id = installID();
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_TRUE(isInstallIDText(*id)) << *id;
  EXPECT_EQ(Read(IDFile()), *id + "\n");
  // The mode must be exactly 0644; the mask leaves only the nine permission bits in the
  // comparison.
  EXPECT_EQ(fs::status(IDFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(installID().value_or(""), *id);

  // Surrounding white space is accepted and the file left as it is.
  const std::string spaced = "  \r\n" + *id + " \n\n";
  // Parsing trims the text before it counts 32 digits, and a valid id causes no rewrite, so the
  // padded bytes must survive the call.
  Write(IDFile(), spaced);
  EXPECT_EQ(installID().value_or(""), *id);
  EXPECT_EQ(Read(IDFile()), spaced);
  // So is another text encoding of the same id.
  Write(IDFile(), *id + "\n", fileutil::encoding::Kind::UTF16LEBOM);
  EXPECT_EQ(installID().value_or(""), *id);
}

TEST_F(InstallIDTest, MalformedFilesAreReplaced) {
  const std::string valid = "0123456789abcdef0123456789abcdef";
  // In order: upper-case digits, 31 digits, 33 digits, a last character outside hex, no content,
  // and a line break that trims to nothing.
  const std::string cases[] = {"0123456789ABCDEF0123456789ABCDEF",
                               valid.substr(1),
                               valid + "0",
                               "0123456789abcdef0123456789abcdeg",
                               "",
                               "\n"};
  for (const auto& bad : cases) {
    Write(IDFile(), bad);
    auto id = installID();
    ASSERT_TRUE(id) << bad;
    EXPECT_TRUE(isInstallIDText(*id)) << bad;
    // A damaged id is not repaired: lower-casing the first case or cutting the third to 32 digits
    // would give exactly this value.
    EXPECT_NE(*id, valid);
    EXPECT_EQ(Read(IDFile()), *id + "\n") << bad;
  }
}

TEST_F(InstallIDTest, RacingCallersAgreeOnOneID) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector is never resized, so the captured
  // references stay valid until the joins.
  for (auto& out : ids) {
    threads.emplace_back([&out] { out = installID().value_or(""); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  // Eight failures would also collapse to one value, the empty string; comparing with the file
  // shows that the shared value is the stored id.
  EXPECT_EQ(Read(IDFile()), ids[0] + "\n");
}

// The ping and the upload start together; a damaged file is replaced once, and every caller
// carries the id that replaced it.
TEST_F(InstallIDTest, RacingCallersReplaceADamagedFileOnce) {
  // Whether the callers collide depends on scheduling, so the race runs five times, each on a
  // freshly damaged file.
  for (int round = 0; round < 5; ++round) {
    Write(IDFile(), "not an id\n");
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (auto& out : ids) {
      threads.emplace_back([&out] { out = installID().value_or(""); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << round;
    EXPECT_TRUE(isInstallIDText(ids[0])) << ids[0];
    EXPECT_EQ(Read(IDFile()), ids[0] + "\n");
  }
}

// installID in a process that cannot read the file (an unprivileged user where the test runs as
// root): the id on its output.
KESTOVAN_TEST_CHILD(install_id_unprivileged) {
  // Root could read the file whatever its mode. The group changes first, because after setuid the
  // process may no longer change it. Exit code 3 tells a failed switch from a failed installID,
  // which gives 1.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
  auto id = installID();
  if (id) {
    std::fprintf(stdout, "%s\n", id->c_str());
  } else {
    std::fprintf(stdout, "error: %s\n", id.error().Message().c_str());
  }
  // _Exit does not flush stdio buffers, so without this the id could be lost.
  std::fflush(stdout);
  // Ended without the exit handlers: the leak check cannot trace a process that changed users.
  std::_Exit(id ? 0 : 1);
}

// A file that cannot be read is replaced like a damaged one; one that cannot be replaced either
// (a folder in its place) is an error, and the folder stays.
TEST_F(InstallIDTest, AnUnreadableFileIsReplaced) {
  const std::string old = "0123456789abcdef0123456789abcdef";
  Write(IDFile(), old + "\n");
  ASSERT_EQ(::chmod(IDFile().c_str(), 0), 0);
  // The child may be another user, and putting a new file in place takes write and search
  // permission on the folder, not on the old file.
  ASSERT_EQ(::chmod(state_.c_str(), 0777), 0);
  // The folders above must let the other user through: the test's own are opened for it.
  const fs::path own = dir_.path();
  for (fs::path p = fs::path(state_).parent_path(); p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Passing through a folder needs only its search bit. Folders outside the test's own are never
    // changed; a closed one there skips the test.
    if ((st.st_mode & S_IXOTH) != 0) continue;
    if (!p.string().starts_with(own.string())) GTEST_SKIP() << p << " is closed to other users";
    ASSERT_EQ(::chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH), 0);
  }
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = testsupport::SpawnChild("install_id_unprivileged", {}, {.out = out[1]});
  ::close(out[1]);
  ASSERT_GT(child, 0);
  std::string said;
  char buf[256];
  // The read ends only when no write end is open, hence the parent closes its copy first. Draining
  // before WaitChild also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ASSERT_EQ(testsupport::WaitChild(child), 0) << said;
  const std::string id = said.substr(0, said.find('\n'));
  EXPECT_TRUE(isInstallIDText(id)) << said;
  EXPECT_NE(id, old);
  EXPECT_EQ(Read(IDFile()), id + "\n");
  // The parent takes over the id the child stored instead of making another.
  EXPECT_EQ(installID().value_or(""), id);

  fs::remove(IDFile());
  fs::create_directory(IDFile());
  auto refused = installID();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_directory(IDFile()));
}

TEST(StartupPing, BodyInFieldOrderAndOSVersion) {
  startupPing p{"00112233445566778899aabbccddeeff", "v1.19.3", "linux", "amd64", ""};
  EXPECT_EQ(
      base::CompactJson(ToJson(p)),
      R"({"installId":"00112233445566778899aabbccddeeff","version":"v1.19.3","os":"linux","arch":"amd64"})");
  p.OSVersion = "Linux 6.1.0 (Debian GNU/Linux 12)";
  EXPECT_TRUE(base::CompactJson(ToJson(p)).ends_with(
      R"j("arch":"amd64","osVersion":"Linux 6.1.0 (Debian GNU/Linux 12)"})j"));

  // PRETTY_NAME contains "NAME=" but does not start with it, so the lookup passes on to the second
  // line.
  const std::string debian =
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID=\"12\"\nID=debian\n";
  // The version stops at the first character that is neither digit nor dot, so "6.1.0-18-amd64"
  // gives 6.1.0, and trailing dots are dropped. "custom" leaves no version, which empties the
  // whole result even though the distribution is known.
  const struct {
    std::string release, osRelease, want;
  } cases[] = {
      {"6.1.0-18-amd64", debian, "Linux 6.1.0 (Debian GNU/Linux 12)"},
      {"6.8.12", "NAME=Arch Linux\n", "Linux 6.8.12 (Arch Linux)"},
      {"5.15.0.", "", "Linux 5.15.0"},
      {"6.1.0", "VERSION_ID='3.19'\n", "Linux 6.1.0 (3.19)"},
      {"custom", debian, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(linuxOSVersion(c.release, c.osRelease), c.want) << c.release;
  EXPECT_TRUE(hostOSVersion().starts_with("Linux ")) << hostOSVersion();
}

class PingTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The base SetUp must come first, since app_ is used here. The version is set because
    // sendStartupPing returns at once for "dev".
    base::env::Set("KESTOVAN_TEST_COLLECTION_BASE", collector_.base());
    app_->telemetryVersion = std::string(kProgramVersion);
  }
  testsupport::FakeCollector collector_{{"/ping", "/metrics"}};
};

TEST_F(PingTest, OnePingEvenWhenTheServiceFails) {
  collector_.SetStatus("/ping", 500);
  app_->sendStartupPing();
  // sendStartupPing returns only after its request has ended, so the posts can be counted without
  // waiting; a retry after the 500 would make two.
  auto posts = collector_.PostsTo("/ping");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].content_type, "application/json");
  auto body = base::ParseJson(posts[0].body);
  ASSERT_TRUE(body) << posts[0].body;
  EXPECT_EQ(body->at("installId"), installID().value_or(""));
  EXPECT_EQ(body->at("arch"), std::string(base::HostArch()));
  EXPECT_TRUE(body->at("osVersion").get<std::string>().starts_with("Linux "));
}

TEST_F(PingTest, TelemetryOffSendsNothingAndMakesNoID) {
  WriteUserConfig("[desktop]\ntelemetry = false\n");
  app_->sendStartupPing();
  EXPECT_TRUE(collector_.Posts().empty());
  // The setting is checked before installID is called, so opting out leaves no identifier on disk.
  EXPECT_FALSE(fs::exists(state_ + "/install-id"));
}

TEST_F(PingTest, ABrokenConfigurationSuppressesThePing) {
  // The unclosed table header makes the configuration fail to load, which stops the ping just as
  // the switched-off setting does.
  WriteUserConfig("[desktop\n");
  app_->sendStartupPing();
  EXPECT_TRUE(collector_.Posts().empty());
}

}  // namespace
}  // namespace kestovan::desktop
