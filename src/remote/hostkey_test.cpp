#include "remote/hostkey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "fileutil/atomic.h"
#include "remote/keyfile.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote {
namespace hostkey_test {

std::string sshString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

HostKey makeKey(std::string type, char fill) {
  return HostKey{type, sshString(type) + sshString(std::string(32, fill))};
}

std::string entry(std::string_view patterns, const HostKey& key) {
  return std::string(patterns) + " " + key.Type + " " + base::Base64Encode(key.Blob) + "\n";
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string& path) {
  auto text = fileutil::ReadFile(path);
  return text ? *text : std::string("<unreadable>");
}

class HostKeyPolicyTest : public ::testing::Test {
 protected:
  HostKeyPolicy policy(bool with_prompt, bool answer = true) {
    HostKeyPolicy p;
    p.SystemKnownHosts = {system_, dir_ / "missing"};
    p.ManagedPath = managed_;
    if (with_prompt) {
      p.Prompt = [this, answer](const base::Context&, HostKeyQuestion q) -> base::Result<bool> {
        asked_.push_back(q);
        return answer;
      };
    }
    p.Verified = [this](HostKeyQuestion q) { verified_.push_back(q); };
    return p;
  }

  testsupport::TempDir dir_{"kestovan-hostkey-"};
  std::string system_ = dir_ / "system_known_hosts";
  std::string managed_ = dir_ / "state/remote/known_hosts";
  std::vector<HostKeyQuestion> asked_;
  std::vector<HostKeyQuestion> verified_;
  HostKey ed_ = makeKey("ssh-ed25519", 'e');
  HostKey other_ = makeKey("ssh-ed25519", 'o');
  HostKey rsa_ = makeKey("ssh-rsa", 'r');
};

TEST_F(HostKeyPolicyTest, RecordedKeyIsAcceptedAndOtherKeyIsAMismatch) {
  writeFile(system_, entry("example", ed_));
  HostKeyPolicy p = policy(true);
  EXPECT_FALSE(p.CheckHostKey(base::Background(), "alice@example", "example:22", "", ed_));
  ASSERT_EQ(verified_.size(), 1u);
  EXPECT_EQ(verified_[0].Host, "alice@example");
  EXPECT_EQ(verified_[0].Address, "example:22");  // blank remote address: the dial address
  EXPECT_EQ(verified_[0].Fingerprint, KeyFingerprint(ed_.Blob));

  base::Error err =
      p.CheckHostKey(base::Background(), "alice@example", "example:22", "192.0.2.7:22", other_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrHostKeyMismatch));
  EXPECT_FALSE(base::Is(err, ErrHostKeyRejected));
  EXPECT_EQ(err.Message(), "remote: host key mismatch for alice@example: presented " +
                               KeyFingerprint(other_.Blob) +
                               "; known_hosts records a different key (" + system_ + ":1)");
  const auto* mismatch = base::As<HostKeyMismatchError>(err);
  ASSERT_NE(mismatch, nullptr);
  ASSERT_EQ(mismatch->Locations.size(), 1u);
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(verified_.size(), 1u);
  // Created on first use, empty, owner only.
  struct stat st {};
  ASSERT_EQ(::stat(managed_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat((dir_ / "state/remote").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HostKeyPolicyTest, FirstUseAppendsOneLineAndIsThenRecorded) {
  struct Case {
    std::string dial, remote, want;
  } cases[] = {
      {"example:22", "192.0.2.7:22", "example,192.0.2.7"},
      {"192.0.2.7:22", "192.0.2.7:22", "192.0.2.7"},
      {"example:2222", "192.0.2.7:2222", "[example]:2222,[192.0.2.7]:2222"},
      {"127.0.0.1:2222", "", "[127.0.0.1]:2222"},
  };
  int n = 0;
  for (const Case& c : cases) {
    HostKeyPolicy p = policy(true);
    p.ManagedPath = managed_ + std::to_string(++n);
    ASSERT_FALSE(p.CheckHostKey(base::Background(), "label", c.dial, c.remote, ed_)) << c.dial;
    EXPECT_EQ(readFile(p.ManagedPath),
              c.want + " ssh-ed25519 " + base::Base64Encode(ed_.Blob) + "\n");
    // Read again on the next call: the key is now on record and no question is asked.
    size_t asked = asked_.size();
    EXPECT_FALSE(p.CheckHostKey(base::Background(), "label", c.dial, c.remote, ed_));
    EXPECT_EQ(asked_.size(), asked);
  }
  ASSERT_EQ(asked_.size(), 4u);
  EXPECT_EQ(asked_[0].Address, "192.0.2.7:22");
  EXPECT_EQ(asked_[0].KeyType, "ssh-ed25519");
  EXPECT_EQ(verified_.size(), 8u);
}

TEST_F(HostKeyPolicyTest, AppendKeepsRecordsWholeAndFollowsNoLink) {
  // A managed file whose last line has no line feed gets one before the new record, in the same
  // write, so the two records are not fused into one malformed line.
  HostKeyPolicy p = policy(true);
  std::string old = entry("old", other_);
  old.pop_back();
  ASSERT_FALSE(fileutil::MkdirAll(dir_ / "state/remote", 0700));
  writeFile(managed_, old);
  ASSERT_FALSE(p.CheckHostKey(base::Background(), "example", "example:22", "", ed_));
  EXPECT_EQ(readFile(managed_), old + "\n" + entry("example", ed_));
  ASSERT_FALSE(p.CheckHostKey(base::Background(), "old", "old:22", "", other_));

  // A managed path that is a link (dangling or not) is neither created through nor appended to.
  std::string target = dir_ / "elsewhere";
  writeFile(target, "keep\n");
  for (const std::string& link_target : {target, std::string(dir_ / "dangling")}) {
    std::string link = dir_ / "link_known_hosts";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(link_target.c_str(), link.c_str()), 0);
    p.ManagedPath = link;
    EXPECT_TRUE(p.CheckHostKey(base::Background(), "example", "new:22", "", ed_)) << link_target;
  }
  EXPECT_EQ(readFile(target), "keep\n");
  struct stat st {};
  EXPECT_NE(::lstat((dir_ / "dangling").c_str(), &st), 0);
}

TEST_F(HostKeyPolicyTest, DialAddressThatCannotBeARecordIsNotWritten) {
  // A host name with a wildcard, separator or line break would write a record matching other
  // hosts (or a second record); the key is refused and the file stays as it was.
  for (const char* dial : {"*:22", "a,b:22", "!x:22", "|1|x:22", "@revoked:22", "#x:22", "a b:22",
                           "a\n* ssh-ed25519 AAAA:22", "?:2222", ":22"}) {
    HostKeyPolicy p = policy(true);
    base::Error err = p.CheckHostKey(base::Background(), "label", dial, "", ed_);
    EXPECT_TRUE(err) << dial;
    EXPECT_EQ(readFile(managed_), "") << dial;
  }
  EXPECT_TRUE(verified_.empty());
}

TEST_F(HostKeyPolicyTest, CheckOutlivesThePolicyValue) {
  // The check keeps what it needs: a policy copied or gone before the handshake is no fault.
  HostKeyCheck check = [&] {
    auto p = std::make_unique<HostKeyPolicy>(policy(true));
    auto made = p->Callback(base::Background(), "example");
    EXPECT_TRUE(made.has_value());
    return made ? *made : HostKeyCheck{};
  }();
  ASSERT_TRUE(check);
  EXPECT_FALSE(check("example:22", "", ed_));
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_EQ(verified_.size(), 1u);
  EXPECT_EQ(readFile(managed_), entry("example", ed_));
}

TEST_F(HostKeyPolicyTest, UnknownHostRefusals) {
  HostKeyPolicy silent = policy(false);
  base::Error err = silent.CheckHostKey(base::Background(), "example", "example:22", "", ed_);
  EXPECT_TRUE(base::Is(err, ErrHostKeyRejected));
  EXPECT_EQ(err.Message(), "remote: host key rejected for example: unknown host key " +
                               KeyFingerprint(ed_.Blob) + " (no confirmation available)");

  HostKeyPolicy no = policy(true, false);
  err = no.CheckHostKey(base::Background(), "example", "example:22", "", ed_);
  EXPECT_TRUE(base::Is(err, ErrHostKeyRejected));
  EXPECT_EQ(err.Message(), "remote: host key rejected for example");

  base::Error cancelled = base::NewError("prompt cancelled");
  HostKeyPolicy failing = policy(false);
  failing.Prompt = [&](const base::Context&, HostKeyQuestion) -> base::Result<bool> {
    return base::Fail(cancelled);
  };
  EXPECT_EQ(failing.CheckHostKey(base::Background(), "example", "example:22", "", ed_), cancelled);

  EXPECT_EQ(readFile(managed_), "");
  EXPECT_TRUE(verified_.empty());
}

TEST_F(HostKeyPolicyTest, LoadFailures) {
  writeFile(system_, "example ssh-ed25519\n");
  HostKeyPolicy p = policy(true);
  auto check = p.Callback(base::Background(), "example");
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().Message(),
            "load known_hosts: knownhosts: " + system_ + ":1: missing key");
  auto algos = p.HostKeyAlgorithms("example:22", "");
  ASSERT_FALSE(algos.has_value());

  // A managed path whose folder cannot be made fails unchanged.
  writeFile(system_, "");
  writeFile(dir_ / "plain", "");
  p.ManagedPath = dir_ / "plain/known_hosts";
  check = p.Callback(base::Background(), "example");
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().Message().rfind("mkdir ", 0), 0u) << check.error().Message();
}

TEST_F(HostKeyPolicyTest, MissingSystemFileIsSkippedAndHostIsUnknown) {
  HostKeyPolicy p = policy(true);
  p.SystemKnownHosts = {dir_ / "missing",
                        dir_.path()};  // neither a missing file nor a folder is read
  ASSERT_FALSE(p.CheckHostKey(base::Background(), "example", "example:22", "", ed_));
  EXPECT_EQ(asked_.size(), 1u);
  auto algos = p.HostKeyAlgorithms("other:22", "");
  ASSERT_TRUE(algos.has_value());
  EXPECT_TRUE(algos->empty());
}

TEST_F(HostKeyPolicyTest, AlgorithmPreferencesFollowTheRecordedKeys) {
  const std::vector<std::string> c = hostKeyAlgorithmCandidates();
  ASSERT_EQ(c.size(), 14u);
  auto pick = [&](std::vector<int> order) {
    std::vector<std::string> out;
    for (int i : order) out.push_back(c[i - 1]);
    return out;
  };
  writeFile(system_, entry("rsaonly", rsa_) + entry("both", ed_) + entry("both", rsa_) +
                         "@cert-authority caonly " + entry("", ed_).substr(1) +
                         entry("legacy", makeKey("ssh-dss", 'd')));
  HostKeyPolicy p = policy(true);
  auto algos = p.HostKeyAlgorithms("rsaonly:22", "");
  ASSERT_TRUE(algos.has_value()) << algos.error().Message();
  EXPECT_EQ(*algos, pick({7, 8, 13, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 14}));
  algos = p.HostKeyAlgorithms("both:22", "");
  ASSERT_TRUE(algos.has_value());
  EXPECT_EQ(*algos, pick({7, 8, 12, 13, 1, 2, 3, 4, 5, 6, 9, 10, 11, 14}));
  for (const char* host : {"caonly:22", "legacy:22", "nobody:22"}) {
    algos = p.HostKeyAlgorithms(host, "");
    ASSERT_TRUE(algos.has_value()) << host;
    EXPECT_TRUE(algos->empty()) << host;
  }
  // A plain key presented to a host known only through an authority is a mismatch naming it.
  base::Error err = p.CheckHostKey(base::Background(), "caonly", "caonly:22", "", other_);
  EXPECT_TRUE(base::Is(err, ErrHostKeyMismatch));
  EXPECT_NE(err.Message().find("(" + system_ + ":4)"), std::string::npos) << err.Message();
}

TEST_F(HostKeyPolicyTest, RecordEditedAfterLoadFailsTheMarkerCheck) {
  // The preference list re-reads each record it counts; a file rewritten between the load and
  // that re-read is caught.
  writeFile(system_, entry("example", ed_));
  HostKeyPolicy p = policy(true);
  auto ok = p.HostKeyAlgorithms("example:22", "");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->front(), "ssh-ed25519");

  auto checker = KnownHostsChecker::Load({system_});
  ASSERT_TRUE(checker.has_value());
  writeFile(system_, entry("example", other_));
  auto changed = knownHostMarker(checker->Records()[0].Key, system_, 1);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().Message(),
            "known_hosts record changed while connecting: " + system_ + ":1");
}

TEST(HostKeyProbeTest, ProbeIsItsOwnName) {
  HostKey probe = hostKeyLookupProbe();
  EXPECT_EQ(probe.Type, "kestovan-host-key-lookup-probe");
  EXPECT_EQ(probe.Blob.size(), 30u);
}

}  // namespace hostkey_test
}  // namespace kestovan::remote
