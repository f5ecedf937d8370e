// The upgrade command's rules (syntax, versions, releases, assets, redirects, checksum lines,
// sizes), its downloads against the loopback HTTPS fake, the archives it unpacks and the swap
// beside an executable in a temporary folder. The whole command against the built program is in
// tests/cli/upgrade_e2e_test.cpp.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/env.h"
#include "cli/upgrade_internal.h"
#include "netclient/https_fake_testing.h"
#include "netclient/test_support.h"
#include "releaseasset/release_testing.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using releaseasset::testing::Entry;
using releaseasset::testing::TarGz;

constexpr std::string_view kTag = "v1.20.0";

std::string assetURL(std::string_view tag, std::string_view name) {
  return fmt::format("https://github.com/kestovan/kestovan/releases/download/{}/{}", tag, name);
}

// A complete release: the seven required assets, valid for tag.
ghRelease completeRelease(std::string tag = std::string(kTag)) {
  ghRelease r{tag, false, {}};
  for (std::string_view name :
       {"kestovan-darwin-amd64.tar.gz", "kestovan-darwin-arm64.tar.gz",
        "kestovan-linux-amd64.tar.gz", "kestovan-linux-arm64.tar.gz", "kestovan-windows-amd64.zip",
        "kestovan-windows-arm64.zip", "SHA256SUMS"}) {
    r.assets.push_back({std::string(name), assetURL(tag, name), 1000});
  }
  return r;
}

TEST(UpgradeSyntaxTest, UsageErrorsExitTwoWithOneLine) {
  struct Case {
    ArgList args;
    std::string line;
  } cases[] = {
      {{"nightly"},
       "error: release channel \"nightly\" is unsupported; Kestovan now uses the official "
       "release\n"},
      {{"  "}, "error: channel is required\n"},
      {{"beta", "next"}, "error: upgrade accepts at most one deprecated positional channel\n"},
      {{"--channel", " "}, "error: --channel requires a legacy channel value\n"},
      {{"--channel=nightly"},
       "error: release channel \"nightly\" is unsupported; Kestovan now uses the official "
       "release\n"},
      {{"--bogus"}, "error: upgrade: unknown or ambiguous flag: --bogus\n"},
      {{"--channel"}, "error: upgrade: flag needs an argument: --channel\n"},
      {{"--help"}, "error: upgrade: help requested\n"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    std::FILE* out = std::fopen((dir / "out").c_str(), "w+");
    std::FILE* err = std::fopen((dir / "err").c_str(), "w+");
    upgradeDeps deps;
    deps.load_config = [] { return base::Result<config::Config>(config::Config{}); };
    EXPECT_EQ(upgradeCommandWith(c.args, "v1.19.3", out, err, deps), 2) << c.args[0];
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(testsupport::FileText(dir / "err"), c.line);
    EXPECT_EQ(testsupport::FileText(dir / "out"), "");
  }
}

TEST(UpgradeSyntaxTest, RetiredChannelsAndFlagsAnywhere) {
  auto got = parseCLIUpgradeSyntax({"beta", "--check", "--channel", " Canary ", "--force"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->check);
  EXPECT_TRUE(got->force);
  EXPECT_EQ(got->positional, "stable");
  EXPECT_EQ(got->channel, "stable");
  for (std::string_view word : {"", "beta", "NEXT", " canary ", "stable", "Preview"}) {
    EXPECT_EQ(parseCLIReleaseChannel(word).value_or("?"), "stable") << word;
  }
  auto resolved = resolveCLIUpgradeChannel(std::nullopt, std::nullopt);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->channel, "stable");
  EXPECT_FALSE(resolved->differs);
}

TEST(UpgradeVersionTest, NormalizeAndChannelPattern) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  } cases[] = {
      {"1.19.3", "v1.19.3"},
      {" v1.2 ", "v1.2.0"},
      {"v2", "v2.0.0"},
      {"v1.20.0-rc.1+b7", "v1.20.0-rc.1"},
      {"dev", std::nullopt},
      {"", std::nullopt},
      {"v1.2-rc.1", std::nullopt},
      {"v01.2.3", std::nullopt},
      {"v1.2.3-01", std::nullopt},
      {"banana", std::nullopt},
      {"v1.2.3.4", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeVersion(c.in), c.want) << c.in;

  for (std::string_view tag : {"v0.0.0", "v1.19.3", "v10.200.3000"}) {
    EXPECT_TRUE(versionBelongsToCLIChannel(tag, "stable")) << tag;
  }
  for (std::string_view tag : {"v1.2", "v01.2.3", "1.2.3", "v1.2.3-beta", "v1.2.3 ", "v1.2.3+b"}) {
    EXPECT_FALSE(versionBelongsToCLIChannel(tag, "stable")) << tag;
  }
  EXPECT_FALSE(versionBelongsToCLIChannel("v1.2.3", "beta"));
  EXPECT_TRUE(isCLITag(" v1x"));
  EXPECT_FALSE(isCLITag("v"));
  EXPECT_FALSE(isCLITag("version"));

  EXPECT_EQ(compareCLIVersions("v1.20.0-rc.1", "v1.19.3"), 1);
  EXPECT_EQ(compareCLIVersions("v1.20.0-rc.1", "v1.20.0"), -1);
  EXPECT_EQ(compareCLIVersions("v1.20.0-rc.2", "v1.20.0-rc.10"), -1);
  EXPECT_EQ(compareCLIVersions("v1.10.0", "v1.9.9"), 1);
}

TEST(UpgradeReleaseTest, PickTheNewestCompleteStableRelease) {
  auto named = [](std::string tag, std::string marker = "") {
    ghRelease r = completeRelease(tag);
    // The marker rides on an asset outside the required set to tell equal tags apart.
    if (!marker.empty()) r.assets.push_back({marker, "", 0});
    return r;
  };
  auto prerelease = named("v9.0.0");
  prerelease.prerelease = true;
  auto duplicate = named("v8.0.0");
  duplicate.assets.push_back(duplicate.assets[2]);
  auto empty_asset = named("v7.0.0");
  empty_asset.assets[0].size = 0;
  auto no_sums = named("v6.0.0");
  no_sums.assets.pop_back();

  struct Case {
    std::string name;
    std::vector<ghRelease> list;
    std::optional<std::string> tag;
    std::string marker;
  } cases[] = {
      {"newest wins", {named("v1.2.3"), named("v1.10.0"), named("v1.9.0")}, "v1.10.0", ""},
      {"first of equal tags",
       {named("v2.0.0", "first"), named("v2.0.0", "second")},
       "v2.0.0",
       "first"},
      {"unfit skipped",
       {prerelease, duplicate, empty_asset, no_sums, named("v1.2"), named("v01.2.3"),
        named("1.2.3"), named("v1.2.3-beta"), named("v1.0.0")},
       "v1.0.0",
       ""},
      {"none", {prerelease, named("v1.2")}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto got = pickCLIRelease(c.list, "stable");
    ASSERT_EQ(got.has_value(), c.tag.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->tag_name, *c.tag) << c.name;
    if (!c.marker.empty()) {
      EXPECT_EQ(got->assets.back().name, c.marker) << c.name;
    }
  }
}

TEST(UpgradeReleaseTest, AssetAddressesMustBeTheExactReleasePath) {
  const std::string name = "kestovan-linux-amd64.tar.gz";
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {assetURL(kTag, name), true},
      {"  " + assetURL(kTag, name) + " ", true},
      {"HTTPS://GitHub.com/kestovan/kestovan/releases/download/v1.20.0/" + name, true},
      {assetURL(kTag, name) + "?x=1", false},
      {assetURL(kTag, name) + "#top", false},
      {"https://github.com:443/kestovan/kestovan/releases/download/v1.20.0/" + name, false},
      {"http://github.com/kestovan/kestovan/releases/download/v1.20.0/" + name, false},
      {"https://u:p@github.com/kestovan/kestovan/releases/download/v1.20.0/" + name, false},
      {"https://evil.example/kestovan/kestovan/releases/download/v1.20.0/" + name, false},
      {"https://objects.githubusercontent.com/kestovan/kestovan/releases/download/v1.20.0/" + name,
       false},
      {assetURL("v1.19.0", name), false},
      {assetURL(kTag, "kestovan-linux-arm64.tar.gz"), false},
      {"https://github.com/other/kestovan/releases/download/v1.20.0/" + name, false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isExpectedCLIAssetURL(c.url, kTag, name), c.ok) << c.url;
    ghRelease r = completeRelease();
    r.assets[2].browser_download_url = c.url;
    EXPECT_EQ(releaseHasCompleteCLIAssets(r), c.ok) << c.url;
  }
  // Sizes: 1 B to 1 GiB.
  for (int64_t size : {int64_t{0}, int64_t{-1}, kCLIUpgradeMaxAssetSize + 1}) {
    ghRelease r = completeRelease();
    r.assets[6].size = size;
    EXPECT_FALSE(releaseHasCompleteCLIAssets(r)) << size;
    EXPECT_FALSE(findCLIReleaseAsset(&r, "SHA256SUMS")) << size;
  }
  // An invalid asset of the name is passed over for a later valid one.
  ghRelease r = completeRelease();
  r.assets.insert(r.assets.begin(), {name, assetURL("v0.0.1", name), 5});
  EXPECT_FALSE(releaseHasCompleteCLIAssets(r));  // a required name twice
  auto found = findCLIPlatformAsset(r, "linux", "amd64");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size, 1000);
  EXPECT_FALSE(findCLIReleaseAsset(nullptr, name));
  EXPECT_EQ(cliPlatformAssetName("windows", "amd64"), "kestovan-windows-amd64.zip");
  EXPECT_EQ(cliPlatformAssetName("linux", "arm64"), "kestovan-linux-arm64.tar.gz");
}

TEST(UpgradeReleaseTest, RedirectPolicy) {
  struct Case {
    std::string url;
    int made;
    std::string want;  // "" follows
  } cases[] = {
      {"https://objects.githubusercontent.com/a", 1, ""},
      {"https://a.b.githubusercontent.com./a", 9, ""},
      {"https://GITHUB.com/a", 1, ""},
      {"https://objects.githubusercontent.com/a", 10, "upgrade: stopped after 10 redirects"},
      {"", 1, "upgrade: redirect has no target URL"},
      {"http://github.com/a", 1,
       "upgrade: refusing redirect to non-HTTPS URL \"http://github.com/a\""},
      {"http://u:secret@github.com/a", 1,
       "upgrade: refusing redirect to non-HTTPS URL \"http://u:xxxxx@github.com/a\""},
      {"https://u:secret@github.com/a", 1,
       "upgrade: refusing redirect with userinfo \"https://u:xxxxx@github.com/a\""},
      {"https://github.com:8443/a", 1,
       "upgrade: refusing redirect to untrusted host \"github.com:8443\""},
      {"https://githubusercontent.com/a", 1,
       "upgrade: refusing redirect to untrusted host \"githubusercontent.com\""},
      {"https://evilgithubusercontent.com/a", 1,
       "upgrade: refusing redirect to untrusted host \"evilgithubusercontent.com\""},
      {"https://api.github.com/a", 1,
       "upgrade: refusing redirect to untrusted host \"api.github.com\""},
      {"https://releases.kestovan.dev/a", 1,
       "upgrade: refusing redirect to untrusted host \"releases.kestovan.dev\""},
  };
  for (const Case& c : cases) {
    base::Error err = validateCLIUpgradeRedirect(netclient::Request{.url = c.url}, c.made);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.url;
  }
}

TEST(UpgradeVerifyTest, ChecksumLines) {
  const std::string archive = "archive bytes";
  const std::string sum = base::Sha256Hex(archive);
  const std::string wrong(64, 'a');
  const std::string name = "kestovan-linux-amd64.tar.gz";
  struct Case {
    std::string list;
    std::string want;
  } cases[] = {
      {sum + "  " + name + "\n", ""},
      {"\n\n  " + base::ToUpperASCII(sum) + "\t" + name + "  extra\n\n", ""},
      {"x\n" + wrong + "  other\n" + sum + "  " + name, ""},
      {sum + "  *" + name + "\n", name + " not found in SHA256SUMS"},
      {sum + "\n" + name + "\n", name + " not found in SHA256SUMS"},
      {"", name + " not found in SHA256SUMS"},
      {wrong + "  " + name + "\n" + sum + "  " + name + "\n",
       "SHA256 mismatch: got " + sum + ", want " + wrong},
  };
  for (const Case& c : cases) {
    base::Error err = verifyChecksum(archive, name, c.list);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.list;
  }
}

// The signature rules the command shares with the remote-host download.
TEST(UpgradeVerifyTest, SignatureOverTheChecksumList) {
  const std::string sums = "abc  kestovan-linux-amd64.tar.gz\n";
  const std::string good = releaseasset::testing::Sign(sums, testkeys::kReleaseSecretKeyFile);
  const std::string stranger = releaseasset::testing::Sign(sums, testkeys::kWrongSecretKeyFile);
  ASSERT_FALSE(good.empty());
  const releaseasset::ReleaseTrust required{testkeys::kReleasePublicKey, true};
  const releaseasset::ReleaseTrust optional{testkeys::kReleasePublicKey, false};
  EXPECT_FALSE(releaseasset::checkChecksumListSignature(required, sums, good));
  EXPECT_FALSE(releaseasset::checkChecksumListSignature({}, sums, std::nullopt));
  EXPECT_FALSE(releaseasset::checkChecksumListSignature(optional, sums, std::nullopt));
  base::Error missing = releaseasset::checkChecksumListSignature(required, sums, std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(),
            "SHA256SUMS signature is missing: the release has no "
            "SHA256SUMS.minisig");
  base::Error foreign = releaseasset::checkChecksumListSignature(optional, sums, stranger);
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(foreign.Message().starts_with("SHA256SUMS signature is not valid: "))
      << foreign.Message();
  EXPECT_TRUE(releaseasset::checkChecksumListSignature(required, sums + "x", good));
}

TEST(UpgradeSizeTest, HumanSize) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},
               {1048575, "1024.0 KiB"},
               {1048576, "1.0 MiB"},
               {104857600, "100.0 MiB"}};
  for (const Case& c : cases) EXPECT_EQ(humanSize(c.n), c.want) << c.n;
}

// A zip archive of entries (a name ending in "/" is a folder).
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  releaseasset::testing::OpenOnto(a, out);
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    const bool dir = name.ends_with('/');
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    if (!dir) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TEST(UpgradeExtractTest, ArchivesOfBothKinds) {
  const std::string exe = "kestovan.exe";
  struct Case {
    std::string name;
    std::string archive, asset;
    std::string want;  // the bytes, or "!" + the error
  } cases[] = {
      {"zip in a folder, folder entry skipped",
       zipOf({{"kestovan.exe/", ""}, {"pkg\\bin/kestovan.exe", "ZIPEXE"}, {"kestovan.exe", "2nd"}}),
       "kestovan-windows-amd64.zip", "ZIPEXE"},
      {"zip without it", zipOf({{"readme.txt", "hi"}}), "kestovan-windows-amd64.zip",
       "!\"kestovan.exe\" not found in zip archive"},
      {"tar in a folder",
       TarGz({{"dist/xkestovan.exe", "no"},
              {"dist/kestovan.exe", "", Entry::kDir},
              {"dist/kestovan.exe", "TAREXE"}}),
       "kestovan-linux-amd64.tar.gz", "TAREXE"},
      {"tar, a look-alike name only", TarGz({{"xkestovan.exe", "no"}}),
       "kestovan-linux-amd64.tar.gz", "!\"kestovan.exe\" not found in archive"},
      {"tar link skipped", TarGz({{"kestovan.exe", "/etc/passwd", Entry::kSymlink}}),
       "kestovan-linux-amd64.tar.gz", "!\"kestovan.exe\" not found in archive"},
      {"not gzip", "plain bytes", "kestovan-linux-amd64.tar.gz", "!gzip: invalid header"},
  };
  for (const Case& c : cases) {
    auto got = extractBinary(c.archive, c.asset, exe);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // A cut-off archive fails with the reader's error.
  const std::string whole = TarGz({{"kestovan.exe", std::string(200000, 'x')}});
  EXPECT_FALSE(extractFromTarGz(std::string_view(whole).substr(0, whole.size() / 2), exe));
}

class UpgradeDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.ready()); }
  netclient::testing::HTTPSFake fake_;
};

TEST_F(UpgradeDownloadTest, SizedDownloads) {
  fake_.Serve("/a", 200, "12345");
  fake_.Serve("/gone", 404, "");
  const netclient::HTTPClient client = fake_.Client();
  auto got = fetchBytesSized(client, fake_.URL("/a"), 5);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "12345");
  struct Case {
    std::string path;
    int64_t size;
    std::string want;  // after "GET <url>: "
    int64_t limit = kCLIUpgradeMaxAssetSize;
  } cases[] = {
      {"/a", 4, "downloaded size mismatch: got 5 want 4"},
      {"/a", 6, "downloaded size mismatch: got 5 want 6"},
      {"/gone", 5, "404 Not Found"},
      {"/a", 0, "invalid expected asset size 0"},
      {"/a", kCLIUpgradeMaxAssetSize + 1, "invalid expected asset size 1073741825"},
      // A caller's own cap (the signature's 64 KiB) holds before anything is asked...
      {"/a", 65537, "invalid expected asset size 65537", 65536},
      // ...and the 1 GiB cap holds above a larger one.
      {"/a", kCLIUpgradeMaxAssetSize + 1, "invalid expected asset size 1073741825",
       kCLIUpgradeMaxAssetSize * 2},
  };
  // The body fits the cap exactly.
  EXPECT_TRUE(fetchBytesSized(client, fake_.URL("/a"), 5, 5));
  for (const Case& c : cases) {
    const size_t before = fake_.RequestCount();
    auto r = fetchBytesSized(client, fake_.URL(c.path), c.size, c.limit);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), "GET " + fake_.URL(c.path) + ": " + c.want);
    // An out-of-range size never asks.
    if (c.want.starts_with("invalid")) {
      EXPECT_EQ(fake_.RequestCount(), before);
    }
  }
}

TEST(UpgradeReplaceTest, TheLinkTargetIsReplacedAndLeftoversCleared) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "bin");
  const fs::path target = dir / "bin/kestovan";
  testsupport::WriteFile(target, "old program");
  testsupport::WriteFile(dir / "bin/.kestovan.old", "an earlier upgrade's old image");
  // The leftover is a hard link to a file of the user's: the link goes, the file keeps its bytes.
  testsupport::WriteFile(dir / "notes", "the user's notes");
  fs::create_hard_link(dir / "notes", dir / "bin/.kestovan.new");
  fs::create_symlink(target, dir / "link");
  const fs::path link = dir / "link";

  // The running program keeps the image it has open.
  const int running = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  // A narrow umask does not narrow the program's mode.
  const mode_t mask = ::umask(0077);
  base::Error replaced =
      replaceBinary("new program", [&] { return base::Result<std::string>(link); });
  ::umask(mask);
  char image[16] = {};
  const ssize_t got = ::pread(running, image, sizeof image, 0);
  ::close(running);
  ASSERT_FALSE(replaced) << replaced.Message();
  EXPECT_EQ(std::string(image, got > 0 ? static_cast<size_t>(got) : 0), "old program");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), target);
  EXPECT_EQ(testsupport::FileText(link), "new program");
  EXPECT_EQ(testsupport::FileText(target), "new program");
  EXPECT_EQ(testsupport::FileText(dir / "notes"), "the user's notes");
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0755));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "bin")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"kestovan"});

  base::Error lost = replaceBinary("x", [] {
    return base::Result<std::string>(base::Fail(base::NewError("no such process image")));
  });
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost.Message(), "locate executable: no such process image");
}

TEST(UpgradeReplaceTest, AFailedRenameLeavesTheProgramAndRemovesTheNewFile) {
  testsupport::TempDir dir;
  // The path names a folder that is not empty: nothing can be renamed over it.
  fs::create_directories(dir / "kestovan");
  testsupport::WriteFile(dir / "kestovan/inside", "kept");
  base::Error failed =
      replaceBinary("new program", [&] { return base::Result<std::string>(dir / "kestovan"); });
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed.Message().starts_with("rename new binary: rename " + (dir / ".kestovan.new")))
      << failed.Message();
  EXPECT_EQ(testsupport::FileText(dir / "kestovan/inside"), "kept");
  EXPECT_FALSE(fs::exists(dir / ".kestovan.new"));
}

TEST(UpgradeReplaceTest, FailedSwapsRestoreOrKeepTheProgram) {
  testsupport::TempDir dir;
  const std::string exe = dir / "kestovan";
  const std::string fresh = dir / ".kestovan.new";
  // The running executable is missing: it cannot be moved aside; the new file goes.
  testsupport::WriteFile(fresh, "new");
  base::Error aside = commitWindows(exe, fresh, "kestovan", dir.path());
  ASSERT_TRUE(aside);
  EXPECT_TRUE(aside.Message().starts_with("rename running exe aside: ")) << aside.Message();
  EXPECT_FALSE(fs::exists(fresh));
  // The new file is missing: the old program is put back.
  testsupport::WriteFile(exe, "old");
  base::Error back = commitWindows(exe, fresh, "kestovan", dir.path());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back.Message().starts_with("rename new binary: ")) << back.Message();
  EXPECT_EQ(testsupport::FileText(exe), "old");
  EXPECT_EQ(resolveSymlinks(dir / "missing"), dir / "missing");
}

// A configured channel is cleared before anything goes out, also with --check; a failed clear
// stops the command.
TEST(UpgradeConfigTest, ConfiguredChannelIsClearedBeforeAnyRequest) {
  testsupport::TempDir dir;
  for (bool fail : {false, true}) {
    std::FILE* out = std::fopen((dir / "out").c_str(), "w+");
    std::FILE* err = std::fopen((dir / "err").c_str(), "w+");
    std::vector<std::string> persisted;
    upgradeDeps deps;
    deps.load_config = [] {
      config::Config cfg;
      cfg.cli.update_channel = " beta ";
      cfg.network.proxy_mode = "off";
      return base::Result<config::Config>(cfg);
    };
    deps.persist_channel = [&](std::string_view channel) {
      persisted.emplace_back(channel);
      return fail ? base::NewError("disk full") : base::Error();
    };
    // Nothing answers here: discovery fails once it starts.
    const std::string closed = "127.0.0.1:" + std::to_string(netclient::testing::FreePort());
    deps.transport.ConnectTo = {"releases.kestovan.dev:443:" + closed,
                                "api.github.com:443:" + closed};
    EXPECT_EQ(upgradeCommandWith({"--check"}, "v1.19.3", out, err, deps), 1);
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(persisted, std::vector<std::string>{"stable"});
    const std::string text = testsupport::FileText(dir / "err");
    if (fail) {
      EXPECT_EQ(text, "error: cannot save CLI update channel: disk full\n");
      EXPECT_EQ(testsupport::FileText(dir / "out"), "");
    } else {
      EXPECT_TRUE(
          text.starts_with("Release channels are retired; using the official release.\n"
                           "error: failed to check for updates: "))
          << text;
    }
  }
}

// persistCLIUpdateChannel against a private home: the key goes, the rest stays.
TEST(UpgradeConfigTest, PersistClearsTheRetiredChannel) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "home");
  base::env::ScopedOverride env({{"KESTOVAN_HOME", dir / "home"}, {"HOME", dir.path()}});
  testsupport::WriteFile(dir / "home/config.toml",
                         "default_model = \"acme/m1\"\n\n[cli]\nupdate_channel = \"beta\"\n");
  ASSERT_FALSE(persistCLIUpdateChannel("stable"));
  const std::string text = testsupport::FileText(dir / "home/config.toml");
  EXPECT_EQ(text.find("update_channel = \"beta\""), std::string::npos) << text;
  EXPECT_NE(text.find("acme/m1"), std::string::npos) << text;
}

#ifdef KESTOVAN_TEST_ENDPOINTS
// The whole command in process against the HTTPS fake under the official names, for what the
// built program cannot show: its own version is fixed when it is built. A pre-release build is
// offered the newest release even when that is older; a stable build only a newer one.
TEST(UpgradeCommandTest, APreReleaseBuildIsOfferedTheNewestReleaseEvenAnOlderOne) {
  netclient::testing::HTTPSFake fake("DNS:releases.kestovan.dev,DNS:github.com,IP:127.0.0.1");
  ASSERT_TRUE(fake.ready());
  const std::string tag = "v1.19.3";
  const std::string name = "kestovan-linux-amd64.tar.gz";
  const std::string archive = TarGz({{"kestovan", "the v1.19.3 program"}});
  const std::string sums = releaseasset::testing::SumLine(archive, name);
  nlohmann::json assets = nlohmann::json::array();
  for (const ghAsset& a : completeRelease(tag).assets) {
    const size_t size = a.name == name ? archive.size() : a.name == "SHA256SUMS" ? sums.size() : 1;
    assets.push_back(
        {{"name", a.name}, {"browser_download_url", a.browser_download_url}, {"size", size}});
  }
  fake.Serve("/v1/cli/releases/stable/latest.json", 200,
             nlohmann::json{{"tag_name", tag}, {"assets", assets}}.dump());
  const std::string folder = "/kestovan/kestovan/releases/download/" + tag + "/";
  fake.Serve(folder + name, 200, archive);
  fake.Serve(folder + "SHA256SUMS", 200, sums);

  testsupport::TempDir dir;
  const fs::path program = dir / "kestovan";
  testsupport::WriteFile(program, "the running program");
  upgradeDeps deps;
  deps.load_config = [] {
    config::Config cfg;
    cfg.network.proxy_mode = "off";
    return base::Result<config::Config>(cfg);
  };
  deps.locate_executable = [&] { return base::Result<std::string>(program.string()); };
  deps.trust = {};
  deps.transport = fake.Options();
  deps.os = "linux";
  deps.arch = "amd64";
  auto run = [&](std::string_view version, const ArgList& args, std::string& out_text) {
    std::FILE* out = std::fopen((dir / "out").c_str(), "w+");
    std::FILE* err = std::fopen((dir / "err").c_str(), "w+");
    const int code = upgradeCommandWith(args, version, out, err, deps);
    std::fclose(out);
    std::fclose(err);
    out_text = testsupport::FileText(dir / "out");
    EXPECT_EQ(testsupport::FileText(dir / "err"), "") << version;
    return code;
  };

  struct Case {
    std::string current;
    std::string offer;  // the line after "Checking for updates…"
  } cases[] = {
      {"v1.20.0-rc.1", "Current: v1.20.0-rc.1 → Latest: v1.19.3"},
      {"1.19.2", "Current: v1.19.2 → Latest: v1.19.3"},
      {"v1.19.3", "Already on the latest version."},
      {"v1.20.0", "Already on the latest version."},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(run(c.current, {"--check"}, out), 0) << c.current;
    EXPECT_EQ(out, "Checking for updates…\n" + c.offer + "\n") << c.current;
  }
  EXPECT_EQ(testsupport::FileText(program), "the running program");

  std::string out;
  ASSERT_EQ(run("v1.20.0-rc.1", {}, out), 0) << out;
  EXPECT_TRUE(out.ends_with("Updated v1.20.0-rc.1 → v1.19.3\n")) << out;
  EXPECT_EQ(testsupport::FileText(program), "the v1.19.3 program");
}
#endif

}  // namespace
}  // namespace kestovan::cli
