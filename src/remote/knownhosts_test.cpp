#include "remote/knownhosts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "fileutil/atomic.h"
#include "remote/keyfile.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote {
namespace knownhosts_test {

std::string sshString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// An Ed25519 public key whose 32 key bytes are all `fill`.
HostKey ed25519(char fill) {
  return HostKey{"ssh-ed25519", sshString("ssh-ed25519") + sshString(std::string(32, fill))};
}

std::string entry(std::string_view patterns, const HostKey& key) {
  return std::string(patterns) + " " + key.Type + " " + base::Base64Encode(key.Blob);
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(KnownHostsTest, PatternsMatchTheLookupForm) {
  struct Case {
    std::vector<std::string> patterns;
    std::string host;
    bool want;
  } cases[] = {
      {{"example"}, "example", true},
      {{"Example"}, "example", true},
      {{"example"}, "[example]:2222", false},
      {{"[example]:2222"}, "[example]:2222", true},
      {{"*.example.org"}, "a.example.org", true},
      {{"*.example.org"}, "example.org", false},
      {{"host?"}, "host1", true},
      {{"host?"}, "host12", false},
      {{"*", "!secret"}, "secret", false},
      {{"!secret", "*"}, "secret", false},
      {{"*", "!secret"}, "other", true},
      {{"!secret"}, "other", false},
      {{"[*]:2222"}, "[example]:2222", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchHostPatterns(c.patterns, c.host), c.want)
        << c.host << " against " << c.patterns.front();
  }
}

TEST(KnownHostsTest, NormalisesAddresses) {
  EXPECT_EQ(NormalizeKnownHostsAddress("example:22"), "example");
  EXPECT_EQ(NormalizeKnownHostsAddress("example:2222"), "[example]:2222");
  EXPECT_EQ(NormalizeKnownHostsAddress("[2001:db8::1]:22"), "2001:db8::1");
  EXPECT_EQ(NormalizeKnownHostsAddress("[2001:db8::1]:2200"), "[2001:db8::1]:2200");
  EXPECT_EQ(NormalizeKnownHostsAddress("example"), "example");
  EXPECT_EQ(NormalizeKnownHostsAddress("[example]"), "example");
}

TEST(KnownHostsTest, FingerprintAndRecordLine) {
  // The fingerprint of an empty blob is the well-known SHA-256 of nothing.
  EXPECT_EQ(KeyFingerprint(""), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  HostKey key = ed25519('a');
  EXPECT_EQ(FormatKnownHostsLine({"[127.0.0.1]:2222"}, key),
            "[127.0.0.1]:2222 ssh-ed25519 " + base::Base64Encode(key.Blob) + "\n");
}

TEST(KnownHostsTest, ParsesRecordsAndRejectsBadLines) {
  HostKey key = ed25519('k');
  std::string b64 = base::Base64Encode(key.Blob);
  auto skip = ParseKnownHostsLine("  \t# a comment");
  ASSERT_TRUE(skip.has_value());
  EXPECT_FALSE(skip->has_value());

  auto rec = ParseKnownHostsLine("@cert-authority *.example.org,!bad ssh-ed25519 " + b64 + " ca");
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  ASSERT_TRUE(rec->has_value());
  EXPECT_EQ((*rec)->Marker, "@cert-authority");
  EXPECT_EQ((*rec)->Patterns, (std::vector<std::string>{"*.example.org", "!bad"}));
  EXPECT_EQ((*rec)->Key.Blob, key.Blob);

  struct Bad {
    std::string line;
    std::string want;
  } bad[] = {
      {"@trusted host ssh-ed25519 " + b64, "unknown marker @trusted"},
      {"host ssh-ed25519", "missing key"},
      {"host", "missing key type"},
      {"host ssh-ed25519 !!!!", "illegal base64 data at input byte 0"},
      {"host ssh-rsa " + b64, "key type ssh-rsa does not match the key's ssh-ed25519"},
      {"|1|zzz host ssh-ed25519 " + b64, "malformed hashed host |1|zzz"},
  };
  for (const Bad& b : bad) {
    auto r = ParseKnownHostsLine(b.line);
    ASSERT_FALSE(r.has_value()) << b.line;
    EXPECT_EQ(r.error().Message(), b.want);
  }
}

class CheckerTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"kestovan-knownhosts-"};
};

TEST_F(CheckerTest, MalformedLineNamesFileAndLine) {
  std::string file = dir_ / "known_hosts";
  writeFile(file, "# header\n\nexample ssh-ed25519\n");
  auto checker = KnownHostsChecker::Load({file});
  ASSERT_FALSE(checker.has_value());
  EXPECT_EQ(checker.error().Message(), "knownhosts: " + file + ":3: missing key");
  EXPECT_FALSE(KnownHostsChecker::Load({dir_ / "missing"}).has_value());
}

TEST_F(CheckerTest, AcceptsMismatchesAndRevokes) {
  std::string a = dir_ / "a", b = dir_ / "b";
  HostKey k1 = ed25519('1'), k2 = ed25519('2'), k3 = ed25519('3'), bad = ed25519('r');
  writeFile(a, "# comment\n" + entry("example", k1) + "\n" + entry("[example]:2222", k2) + "\n");
  writeFile(b, "@cert-authority *.org " + entry("", k3).substr(1) + "\n@revoked * " +
                   entry("", bad).substr(1) + "\n" + entry("example", k3) + "\n");
  auto checker = KnownHostsChecker::Load({a, b});
  ASSERT_TRUE(checker.has_value()) << checker.error().Message();

  EXPECT_FALSE(checker->Check("example:22", "192.0.2.7:22", k1));
  EXPECT_FALSE(checker->Check("example:22", "", k3));  // second record of the host, other file
  EXPECT_FALSE(checker->Check("example:2222", "", k2));
  EXPECT_FALSE(checker->Check("", "example:22", k1));  // remote address only without a dial one

  base::Error mismatch = checker->Check("example:22", "", k2);
  const auto* key_err = base::As<KnownHostsKeyError>(mismatch);
  ASSERT_NE(key_err, nullptr);
  ASSERT_EQ(key_err->Want().size(), 2u);
  EXPECT_EQ(key_err->Want()[0].Filename, a);
  EXPECT_EQ(key_err->Want()[0].Line, 2);
  EXPECT_EQ(key_err->Want()[1].Filename, b);
  EXPECT_EQ(key_err->Want()[1].Line, 3);

  // The dial address decides: a recorded remote address does not help a different host name.
  base::Error other = checker->Check("other:22", "example:22", k1);
  key_err = base::As<KnownHostsKeyError>(other);
  ASSERT_NE(key_err, nullptr);
  EXPECT_TRUE(key_err->Want().empty());

  // An authority record is matched like a host key.
  base::Error authority = checker->Check("a.org:22", "", k1);
  key_err = base::As<KnownHostsKeyError>(authority);
  ASSERT_NE(key_err, nullptr);
  ASSERT_EQ(key_err->Want().size(), 1u);
  EXPECT_EQ(key_err->Want()[0].Line, 1);

  base::Error revoked = checker->Check("example:22", "", bad);
  EXPECT_EQ(revoked.Message(), "knownhosts: key is revoked (" + b + ":2)");
  EXPECT_EQ(base::As<KnownHostsKeyError>(revoked), nullptr);

  HostKey certificate{"ssh-ed25519-cert-v01@openssh.com", "x"};
  base::Error cert_err = checker->Check("a.org:22", "", certificate);
  ASSERT_TRUE(cert_err);
  EXPECT_EQ(base::As<KnownHostsKeyError>(cert_err), nullptr);

  base::Error split = checker->Check("example", "", k1);
  EXPECT_EQ(split.Message(), "knownhosts: address example: missing port in address");
}

TEST_F(CheckerTest, HashedEntriesFromSshKeygen) {
  std::string file = dir_ / "known_hosts";
  HostKey k1 = ed25519('1'), k2 = ed25519('2');
  writeFile(file, entry("example", k1) + "\n" + entry("[example]:2222", k2) + "\n");
  std::string cmd = "ssh-keygen -q -H -f '" + file + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto text = fileutil::ReadFile(file);
  ASSERT_TRUE(text.has_value());
  ASSERT_EQ(text->rfind("|1|", 0), 0u) << *text;
  ASSERT_EQ(text->find("example"), std::string::npos);

  auto checker = KnownHostsChecker::Load({file});
  ASSERT_TRUE(checker.has_value()) << checker.error().Message();
  EXPECT_FALSE(checker->Check("example:22", "", k1));
  EXPECT_FALSE(checker->Check("EXAMPLE:2222", "", k2));
  base::Error mismatch = checker->Check("example:22", "", k2);
  EXPECT_NE(base::As<KnownHostsKeyError>(mismatch), nullptr);
  base::Error other = checker->Check("other:22", "", k1);
  const auto* unknown = base::As<KnownHostsKeyError>(other);
  ASSERT_NE(unknown, nullptr);
  EXPECT_TRUE(unknown->Want().empty());
}

TEST_F(CheckerTest, MarkerLookupRereadsTheLine) {
  std::string file = dir_ / "known_hosts";
  HostKey k1 = ed25519('1'), k2 = ed25519('2');
  writeFile(file, "\n@cert-authority * " + entry("", k1).substr(1) + "\n" + entry("h", k2));
  auto marker = knownHostMarker(k1, file, 2);
  ASSERT_TRUE(marker.has_value()) << marker.error().Message();
  EXPECT_EQ(*marker, "@cert-authority");
  marker = knownHostMarker(k2, file, 3);  // last line without a line feed
  ASSERT_TRUE(marker.has_value()) << marker.error().Message();
  EXPECT_EQ(*marker, "");

  struct Case {
    std::string filename;
    int line;
    std::string want;
  } cases[] = {
      {file, 2, "known_hosts record changed while connecting: " + file + ":2"},
      {file, 1, "known_hosts record changed while connecting: " + file + ":1"},
      {file, 4, "known_hosts record no longer exists: " + file + ":4"},
      {"", 1, "known_hosts record has no source location"},
      {file, 0, "known_hosts record has no source location"},
  };
  for (const Case& c : cases) {
    auto r = knownHostMarker(k2, c.filename, c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto missing = knownHostMarker(k2, dir_ / "gone", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      missing.error().Message().rfind("open known_hosts record " + (dir_ / "gone") + ":1: ", 0),
      0u);

  writeFile(file, "# " + std::string(70 * 1024, 'x') + "\n" + entry("h", k2) + "\n");
  auto long_line = knownHostMarker(k2, file, 2);
  ASSERT_FALSE(long_line.has_value());
  EXPECT_EQ(long_line.error().Message().rfind("read known_hosts record " + file + ":2: ", 0), 0u);

  writeFile(file, "h ssh-ed25519 !!\n");
  auto parse = knownHostMarker(k2, file, 1);
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(parse.error().Message().rfind("parse known_hosts record " + file + ":1: ", 0), 0u);
}

}  // namespace knownhosts_test
}  // namespace kestovan::remote
