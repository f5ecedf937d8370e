// Release downloads against an HTTPS fake that answers under the official host names (test builds
// route them to 127.0.0.1), with archives made in the test; the checks that need no server run
// on their own.
#include "releaseasset/releaseasset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "netclient/https_fake_testing.h"
#include "releaseasset/release_testing.h"
#include "releaseasset/releaseasset_testing.h"

namespace kestovan::releaseasset {
namespace {

using testing::Entry;
using testing::SumLine;
using testing::TarGz;

constexpr std::string_view kFolderPath = "/kestovan/kestovan/releases/download/";
const std::string kArchive = "kestovan-linux-amd64.tar.gz";
const std::string kBinary = std::string(
    "\x7f"
    "ELF-kestovan-binary\n",
    21);

// A release served by the fake under its official address.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef KESTOVAN_TEST_ENDPOINTS
    GTEST_SKIP() << "the official host names reach the fake in test builds only";
#endif
    ASSERT_TRUE(fake.ready());
  }

  static std::string path(std::string_view version, std::string_view file) {
    return fmt::format("{}{}/{}", kFolderPath, version, file);
  }
  static std::string url(std::string_view version, std::string_view file) {
    return "https://github.com" + path(version, file);
  }
  // Serves archive and a checksum list for it (list, when given) in release version.
  void publish(std::string_view version, const std::string& archive,
               std::optional<std::string> list = std::nullopt) {
    fake.Serve(path(version, kArchive), 200, archive);
    fake.Serve(path(version, "SHA256SUMS"), 200, list ? *list : SumLine(archive, kArchive));
  }
  base::Result<std::string> download(std::string_view version, const ReleaseTrust& trust = {}) {
    return download(fake.Client(), version, trust);
  }
  base::Result<std::string> download(const netclient::HTTPClient& client, std::string_view version,
                                     const ReleaseTrust& trust = {}) {
    return downloadCLIFromBase(base::Background(), client, releaseDownloadBase(), version, "linux",
                               "amd64", trust);
  }

  netclient::testing::HTTPSFake fake;
};

std::string goodArchive() {
  return TarGz({{"kestovan-v1.2.3", "", Entry::kDir},
                {"kestovan-v1.2.3/README.md", "read me"},
                {"kestovan-v1.2.3/kestovan", kBinary}});
}

TEST_F(ReleaseTest, DownloadsFromTheOfficialFolderThroughTheDownloadHost) {
  const std::string archive = goodArchive();
  const std::string cdn = "/release-assets/1234/kestovan-linux-amd64?sig=abc";
  fake.Redirect(path("v1.2.3", kArchive), "https://objects.githubusercontent.com" + cdn);
  fake.Serve("/release-assets/1234/kestovan-linux-amd64", 200, archive);
  fake.Serve(path("v1.2.3", "SHA256SUMS"), 200,
             "# checksums\n" + SumLine("other", "kestovan-darwin-arm64.tar.gz") +
                 SumLine(archive, kArchive));
  netclient::HTTPClient client = fake.Client();

  // Surrounding blanks are trimmed off the tag.
  auto binary = DownloadCLI(base::Background(), client, " v1.2.3\n", "linux", "amd64");
  ASSERT_TRUE(binary) << binary.error().Message();
  EXPECT_EQ(*binary, kBinary);

  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 3u);  // no signature is looked for without a release key
  EXPECT_EQ(seen[0].host, "github.com");
  EXPECT_EQ(seen[0].path, path("v1.2.3", kArchive));
  EXPECT_EQ(seen[1].host, "objects.githubusercontent.com");
  EXPECT_EQ(seen[1].path, "/release-assets/1234/kestovan-linux-amd64");
  EXPECT_EQ(seen[2].path, path("v1.2.3", "SHA256SUMS"));
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.headers.Get("Accept"), "application/octet-stream");
    EXPECT_EQ(s.headers.Get("User-Agent"), "kestovan-remote-bootstrap");
  }

  // The caller's client keeps following redirects anywhere: the policy was set on a copy.
  fake.Redirect("/elsewhere", "https://evil.example/landed");
  fake.Serve("/landed", 200, "ok");
  auto other =
      client.Do(base::Background(), netclient::Request{.url = "https://github.com/elsewhere"});
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(fake.Requests().back().host, "evil.example");
}

TEST_F(ReleaseTest, ChecksTagSystemAndArchitectureBeforeAnyRequest) {
  struct Case {
    std::string version, os, arch, error;
  };
  for (const Case& c : {
           Case{"1.19.3", "linux", "amd64",
                "remote CLI download requires a released version, got \"1.19.3\""},
           Case{"v01.2.3", "linux", "amd64",
                "remote CLI download requires a released version, got \"v01.2.3\""},
           Case{"v1.2.3-beta.1", "linux", "amd64",
                "remote CLI download requires a released version, got \"v1.2.3-beta.1\""},
           Case{"v1.2.3-rc", "linux", "amd64",
                "remote CLI download requires a released version, got \"v1.2.3-rc\""},
           Case{"v1.2.3-rc.01", "linux", "amd64",
                "remote CLI download requires a released version, got \"v1.2.3-rc.01\""},
           Case{"v1.2", "linux", "amd64",
                "remote CLI download requires a released version, got \"v1.2\""},
           Case{"v1.2.3/../x", "linux", "amd64",
                "remote CLI download requires a released version, got \"v1.2.3/../x\""},
           Case{"\tv1.2.3 x", "linux", "amd64",
                "remote CLI download requires a released version, got \"\\tv1.2.3 x\""},
           Case{"v1.2.3", "windows", "amd64",
                "remote CLI download does not support OS \"windows\""},
           Case{"v1.2.3", "Linux", "amd64", "remote CLI download does not support OS \"Linux\""},
           Case{"v1.2.3", "linux", "x86_64",
                "remote CLI download does not support architecture \"x86_64\""},
           Case{"v1.2.3", "darwin", "ARM64",
                "remote CLI download does not support architecture \"ARM64\""},
       }) {
    auto got = DownloadCLI(base::Background(), fake.Client(), c.version, c.os, c.arch);
    ASSERT_FALSE(got) << c.version;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  EXPECT_EQ(fake.RequestCount(), 0u);

  // Accepted tags go on to the release folder of that tag (which the fake does not have).
  for (const char* version : {"v1.19.3", "v1.2.3-rc.1", "v1.2.3-preview.4", "v0.0.0"}) {
    auto got = DownloadCLI(base::Background(), fake.Client(), version, "darwin", "arm64");
    ASSERT_FALSE(got);
    const std::string asset = url(version, "kestovan-darwin-arm64.tar.gz");
    EXPECT_EQ(got.error().Message(), fmt::format("download kestovan-darwin-arm64.tar.gz: GET {}: "
                                                 "404 Not Found",
                                                 asset));
    EXPECT_EQ(fake.Requests().back().path, path(version, "kestovan-darwin-arm64.tar.gz"));
  }
}

TEST_F(ReleaseTest, FailuresNameTheirStep) {
  const std::string archive = goodArchive();
  const std::string twice = TarGz({{"a/kestovan", kBinary}, {"b/kestovan", kBinary}});
  const std::string gone = url("v2.0.0", kArchive);
  fake.Serve(path("v2.0.1", kArchive), 200, archive);
  fake.Serve(path("v2.0.2", kArchive), 200, archive);
  fake.Serve(path("v2.0.2", "SHA256SUMS"), 200, std::string((1 << 20) + 1, '#'));
  publish("v2.0.3", archive, SumLine(archive + "x", kArchive));
  publish("v2.0.4", archive, SumLine(archive, "kestovan-linux-arm64.tar.gz"));
  publish("v2.0.5", twice);
  fake.Serve(path("v2.0.6", kArchive), 503, "busy");

  struct Case {
    std::string version, error;
  };
  for (const Case& c : {
           Case{"v2.0.0", fmt::format("download {}: GET {}: 404 Not Found", kArchive, gone)},
           Case{"v2.0.1", fmt::format("download SHA256SUMS: GET {}: 404 Not Found",
                                      url("v2.0.1", "SHA256SUMS"))},
           Case{"v2.0.2", "download SHA256SUMS: asset exceeds 1048576-byte limit"},
           Case{"v2.0.3", "SHA-256 mismatch for " + kArchive},
           Case{"v2.0.4", "SHA256SUMS has no valid entry for " + kArchive},
           Case{"v2.0.5", "extract " + kArchive + ": kestovan archive contains duplicate binaries"},
           Case{"v2.0.6", fmt::format("download {}: GET {}: 503 Service Unavailable", kArchive,
                                      url("v2.0.6", kArchive))},
       }) {
    auto got = download(c.version);
    ASSERT_FALSE(got) << c.version;
    EXPECT_EQ(got.error().Message(), c.error) << c.version;
  }
  auto none = downloadCLIFromBase(base::Background(), netclient::HTTPClient(),
                                  releaseDownloadBase(), "v1.2.3", "linux", "amd64");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "remote CLI download requires an HTTP client");
}

TEST(ReleaseChecksum, Lines) {
  const std::string archive = "archive bytes";
  const std::string hex = base::Sha256Hex(archive);
  const std::string upper = base::ToUpperASCII(hex);
  const std::string name = kArchive;
  struct Case {
    const char* what;
    std::string list;
    std::string error;  // "" = verified
  };
  for (const Case& c : {
           Case{"plain", hex + "  " + name + "\n", ""},
           Case{"upper case, binary marker", upper + " *" + name + "\n", ""},
           Case{"CRLF, tabs, no final line feed", "\r\n" + hex + "\t" + name + "\r", ""},
           Case{"three fields ignored", hex + "  " + name + " extra\n" + hex + "  " + name, ""},
           Case{"only three fields", hex + "  " + name + " extra\n",
                "SHA256SUMS has no valid entry for " + name},
           Case{"duplicates that agree", hex + "  " + name + "\n" + upper + " *" + name + "\n",
                "SHA256SUMS contains duplicate entries for " + name},
           Case{"missing", hex + "  kestovan-linux-arm64.tar.gz\n",
                "SHA256SUMS has no valid entry for " + name},
           Case{"empty", "", "SHA256SUMS has no valid entry for " + name},
           Case{"short digest", hex.substr(1) + "  " + name + "\n",
                "SHA256SUMS has no valid entry for " + name},
           Case{"not hex", "g" + hex.substr(1) + "  " + name + "\n",
                "SHA256SUMS has an invalid digest for " + name},
           Case{"mismatch", base::Sha256Hex("other") + "  " + name + "\n",
                "SHA-256 mismatch for " + name},
           Case{"two markers", hex + "  **" + name + "\n",
                "SHA256SUMS has no valid entry for " + name},
       }) {
    EXPECT_EQ(verifyChecksum(archive, name, c.list).Message(), c.error) << c.what;
  }
}

TEST(ReleaseArchive, TakesOutTheOneBinary) {
  const std::string other = "#!/bin/sh\n";
  struct Case {
    const char* what;
    std::string archive;
    std::string error;  // "" = kBinary extracted
  };
  for (const Case& c : {
           Case{"in a release folder", goodArchive(), ""},
           Case{"at the top", TarGz({{"kestovan", kBinary}}), ""},
           Case{"names cleaned", TarGz({{"./x//y/../kestovan", kBinary}, {"kestovan.sh", other}}),
                ""},
           Case{"look-alikes skipped",
                TarGz({{"kestovan-cli", other}, {"kestovan/..", other}, {"bin/kestovan", kBinary}}),
                ""},
           Case{"a symbolic link", TarGz({{"kestovan", "/bin/sh", Entry::kSymlink}}),
                "kestovan archive entry is not a bounded regular file"},
           Case{"a hard link", TarGz({{"sh", other}, {"release/kestovan", "sh", Entry::kHardlink}}),
                "kestovan archive entry is not a bounded regular file"},
           Case{"a folder", TarGz({{"kestovan/", "", Entry::kDir}, {"kestovan/kestovan", kBinary}}),
                "kestovan archive entry is not a bounded regular file"},
           Case{"empty", TarGz({{"kestovan", ""}}),
                "kestovan archive entry is not a bounded regular file"},
           Case{"twice", TarGz({{"kestovan", kBinary}, {"v1/kestovan", kBinary}}),
                "kestovan archive contains duplicate binaries"},
           Case{"a link after the binary",
                TarGz({{"kestovan", kBinary}, {"v1/kestovan", "x", Entry::kSymlink}}),
                "kestovan archive entry is not a bounded regular file"},
           Case{"none", TarGz({{"README.md", other}}), "kestovan binary not found in archive"},
           Case{"no entries", TarGz({}), "kestovan binary not found in archive"},
       }) {
    auto got = extractCLI(c.archive);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_EQ(*got, kBinary) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Message(), c.error) << c.what;
    }
  }
}

TEST(ReleaseArchive, RefusesWhatIsNotACompleteTarGz) {
  // A bare tar: a release archive is gzip-compressed or refused.
  const std::string tar = TarGz({{"kestovan", kBinary}}, /*compressed=*/false);
  EXPECT_EQ(extractCLI(tar).error().Message(), "gzip: invalid header");
  // The archive ends inside the binary: libarchive holds the entry to its declared size, so the
  // short read fails as such and no part of the binary comes back.
  std::string noise(200000, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string whole = TarGz({{"kestovan", noise}});
  // A header whose checksum does not hold, between good entries: the archive is damaged, even
  // though the tar reader could pick up again at the binary after it.
  const std::string three = TarGz({{"a.txt", "a"}, {"b.txt", "b"}, {"kestovan", kBinary}}, false);
  ASSERT_TRUE(extractCLI(testing::Gzip(three)));
  std::string damaged = three;
  damaged[2 * 512 + 148] ^= 1;  // b.txt's header (after a.txt's header and one data block)
  for (const auto& [what, bytes] : std::vector<std::pair<const char*, std::string>>{
           {"not an archive", "hello"},
           {"empty", ""},
           {"cut inside the binary", whole.substr(0, whole.size() / 2)},
           {"a damaged header", testing::Gzip(damaged)},
       }) {
    auto got = extractCLI(bytes);
    ASSERT_FALSE(got) << what << ": " << got->size() << " bytes";
    EXPECT_FALSE(got.error().Message().empty()) << what;
  }
  ASSERT_TRUE(extractCLI(whole));
}

TEST(ReleaseRedirect, Policy) {
  const std::string unsafe = "remote CLI download refused an unsafe redirect";
  struct Case {
    std::string url;
    std::string error;  // "" = allowed
  };
  for (const Case& c : {
           Case{"https://github.com/kestovan/kestovan/releases/download/v1/x", ""},
           Case{"https://objects.githubusercontent.com/a?b=c", ""},
           Case{"HTTPS://Release-Assets.GitHubUserContent.com./a", ""},
           Case{"https://github.com./a", ""},
           Case{"https://a.b.githubusercontent.com/a", ""},
           Case{"http://objects.githubusercontent.com/a", unsafe},
           Case{"ftp://github.com/a", unsafe},
           Case{"https://user@github.com/a", unsafe},
           Case{"https://user:secret@github.com/a", unsafe},
           Case{"https://github.com:443/a", unsafe},
           Case{"https://objects.githubusercontent.com:8443/a", unsafe},
           Case{"not a url", unsafe},
           Case{"https://evil.example/a",
                "remote CLI download refused redirect host \"evil.example\""},
           Case{"https://EVIL.example./a",
                "remote CLI download refused redirect host \"EVIL.example.\""},
           Case{"https://githubusercontent.com/a",
                "remote CLI download refused redirect host \"githubusercontent.com\""},
           Case{"https://evilgithubusercontent.com/a",
                "remote CLI download refused redirect host \"evilgithubusercontent.com\""},
           Case{"https://github.com.evil.example/a",
                "remote CLI download refused redirect host \"github.com.evil.example\""},
           Case{"https://api.github.com/a",
                "remote CLI download refused redirect host \"api.github.com\""},
           Case{"https://github.com../a",
                "remote CLI download refused redirect host \"github.com..\""},
           // A name that is not plain ASCII is refused as it stands: no IDNA mapping (of a
           // full-width solidus, here) can move the host after the check.
           Case{"https://evil.example\uff0f.githubusercontent.com/a", unsafe},
       }) {
    EXPECT_EQ(validateOfficialRedirect(netclient::Request{.url = c.url}, 1).Message(), c.error)
        << c.url;
  }
  const netclient::Request ok{.url = "https://github.com/a"};
  EXPECT_FALSE(validateOfficialRedirect(ok, 9));
  EXPECT_EQ(validateOfficialRedirect(ok, 10).Message(),
            "remote CLI download stopped after 10 redirects");
}

TEST_F(ReleaseTest, RedirectsAreFollowedOnlyWithinTheOfficialHosts) {
  const std::string archive = goodArchive();
  const std::string cdn = "https://objects.githubusercontent.com";
  struct Case {
    std::string version;
    std::string location;       // where the archive's address sends the client
    std::string refusal;        // "" = downloaded
    std::string resolved = "";  // the hop as checked, when location is relative
  };
  const std::vector<Case> cases{
      {"v3.0.0", cdn + "/hop/1", ""},
      {"v3.0.5", "/hop/1", ""},  // on github.com, which the fake also answers for
      {"v3.0.6", "//evil.example/hop/1",
       "remote CLI download refused redirect host \"evil.example\"", "https://evil.example/hop/1"},
      {"v3.0.1", "http://objects.githubusercontent.com/hop/1",
       "remote CLI download refused an unsafe redirect"},
      {"v3.0.2", "https://evil.example/hop/1",
       "remote CLI download refused redirect host \"evil.example\""},
      {"v3.0.3", "https://objects.githubusercontent.com:443/hop/1",
       "remote CLI download refused an unsafe redirect"},
      {"v3.0.4", "https://someone@objects.githubusercontent.com/hop/1",
       "remote CLI download refused an unsafe redirect"},
  };
  fake.Serve("/hop/1", 200, archive);
  for (const Case& c : cases) {
    publish(c.version, archive);
    fake.Redirect(path(c.version, kArchive), c.location);
  }
  for (const Case& c : cases) {
    size_t before = fake.RequestCount();
    auto got = download(c.version);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << c.version << ": " << got.error().Message();
      EXPECT_EQ(fake.RequestCount() - before, 3u);
      continue;
    }
    ASSERT_FALSE(got) << c.version;
    EXPECT_EQ(got.error().Message(),
              fmt::format("download {}: Get {}: {}", kArchive,
                          base::Quote(c.resolved.empty() ? c.location : c.resolved), c.refusal));
    EXPECT_EQ(fake.RequestCount() - before, 1u) << c.version;  // the refused hop never went out
  }
}

TEST_F(ReleaseTest, NineRedirectsAreFollowedAndTheTenthRefused) {
  const std::string archive = goodArchive();
  // /chain/<n>/<i> sends the client on to hop i + 1 until n hops were made, then serves.
  for (int n : {9, 10}) {
    for (int i = 0; i < n; ++i) {
      fake.Redirect(fmt::format("/chain/{}/{}", n, i),
                    fmt::format("https://objects.githubusercontent.com/chain/{}/{}", n, i + 1));
    }
    fake.Serve(fmt::format("/chain/{}/{}", n, n), 200, archive);
    std::string version = fmt::format("v4.0.{}", n);
    publish(version, archive);
    fake.Redirect(path(version, kArchive),
                  fmt::format("https://objects.githubusercontent.com/chain/{}/1", n));
  }
  // The download's own policy counts the hops, whatever limit the caller's client has.
  for (int callers_limit : {10, 1, 0}) {
    size_t before = fake.RequestCount();
    auto nine = download(fake.Client().WithMaxRedirects(callers_limit), "v4.0.9");
    ASSERT_TRUE(nine) << callers_limit << ": " << nine.error().Message();
    EXPECT_EQ(fake.RequestCount() - before, 10u + 1u);  // 10 for the archive, the list
  }

  size_t before = fake.RequestCount();
  auto ten = download("v4.0.10");
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().Message(),
            fmt::format("download {}: Get \"https://objects.githubusercontent.com/chain/10/10\": "
                        "remote CLI download stopped after 10 redirects",
                        kArchive));
  EXPECT_EQ(fake.RequestCount() - before, 10u);
}

// A server that declares an archive above the limit is refused on its headers: the fake holds
// the body back, and the refusal arrives while it still does.
TEST_F(ReleaseTest, ADeclaredLengthAboveTheLimitIsRefusedWithoutReading) {
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    bool holding = false;
  };
  auto hold = std::make_shared<Hold>();
  fake.Handle(path("v5.0.0", kArchive), [hold](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        size_t{300} << 20, "application/octet-stream", [hold](size_t, size_t, httplib::DataSink&) {
          std::unique_lock lock(hold->mu);
          hold->holding = true;
          hold->cv.notify_all();
          hold->cv.wait_for(lock, std::chrono::seconds(20), [&] { return hold->released; });
          return false;
        });
  });
  auto got = download("v5.0.0");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "download " + kArchive + ": asset exceeds 268435456-byte limit");
  {
    std::lock_guard lock(hold->mu);
    EXPECT_TRUE(hold->holding);  // headers were out, not one byte of the body
    hold->released = true;
    hold->cv.notify_all();
  }
  EXPECT_EQ(fake.RequestCount(), 1u);
}

// Without a declared length the client reads the limit and one byte more, then stops; the
// stream never ends by itself and is never held in the test.
TEST_F(ReleaseTest, AnUndeclaredLengthIsCutOffAfterTheLimit) {
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  const size_t stop_at = size_t{1} << 30;  // a bound for the fake, should the client not stop
  fake.Handle(path("v5.0.1", kArchive),
              [sent, stop_at](const httplib::Request&, httplib::Response& res) {
                res.set_content_provider("application/octet-stream",
                                         [sent, stop_at](size_t offset, httplib::DataSink& sink) {
                                           static const std::string chunk(size_t{1} << 20, 'z');
                                           if (offset >= stop_at) {
                                             sink.done();
                                             return true;
                                           }
                                           if (!sink.write(chunk.data(), chunk.size()))
                                             return false;
                                           *sent += chunk.size();
                                           return true;
                                         });
              });
  auto got = download("v5.0.1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "download " + kArchive + ": asset exceeds 268435456-byte limit");
  netclient::testing::WaitUntil([&] { return fake.RequestCount() == 1; });
  size_t total = *sent;
  EXPECT_GT(total, kArchiveLimit);
  EXPECT_LT(total, kArchiveLimit + (size_t{64} << 20)) << "the client read on past the limit";
}

TEST_F(ReleaseTest, SignatureOfTheChecksumList) {
  const std::string archive = goodArchive();
  const std::string list = SumLine(archive, kArchive);
  const std::string good = testing::Sign(list, testkeys::kReleaseSecretKeyFile);
  const std::string stranger = testing::Sign(list, testkeys::kWrongSecretKeyFile);
  const std::string other_list = testing::Sign(list + "\n", testkeys::kReleaseSecretKeyFile);
  ASSERT_FALSE(good.empty() || stranger.empty() || other_list.empty());
  const ReleaseTrust optional{testkeys::kReleasePublicKey, false};
  const ReleaseTrust required{testkeys::kReleasePublicKey, true};

  struct Case {
    const char* what;
    std::optional<std::string> signature;  // nullopt: the release has none (404)
    ReleaseTrust trust;
    std::string error;  // "" = downloaded
  };
  const std::string invalid = "SHA256SUMS signature is not valid: ";
  const std::vector<Case> cases{
      {"good", good, optional, ""},
      {"good, required", good, required, ""},
      {"missing, optional", std::nullopt, optional, ""},
      {"missing, required", std::nullopt, required,
       "SHA256SUMS signature is missing: the release has no SHA256SUMS.minisig"},
      {"another key", stranger, optional, invalid + "signed with key "},
      {"another list", other_list, optional, invalid + "the signature does not match SHA256SUMS"},
      {"garbage", std::string("not a signature\n"), required, invalid + "malformed signature file"},
      {"too large", std::string((64 << 10) + 1, 'x'), optional,
       "download SHA256SUMS.minisig: asset exceeds 65536-byte limit"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string version = fmt::format("v6.0.{}", i);
    publish(version, archive, list);
    if (c.signature) fake.Serve(path(version, "SHA256SUMS.minisig"), 200, *c.signature);
    auto got = download(version, c.trust);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_EQ(*got, kBinary);
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().Message().starts_with(c.error))
          << c.what << ": " << got.error().Message();
    }
    EXPECT_EQ(fake.Paths().back(), path(version, "SHA256SUMS.minisig")) << c.what;
  }

  // A failure other than a missing file is not taken for an unsigned release.
  publish("v6.1.0", archive, list);
  fake.Serve(path("v6.1.0", "SHA256SUMS.minisig"), 500, "oops");
  auto broken = download("v6.1.0", optional);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(),
            fmt::format("download SHA256SUMS.minisig: GET {}: 500 Internal Server Error",
                        url("v6.1.0", "SHA256SUMS.minisig")));
}

}  // namespace
}  // namespace kestovan::releaseasset
