// `kestovan-cli upgrade` as a user runs it, on a copy of the built program in a folder of the
// test's own: the HTTPS fake plays the release gateway, the releases API, the web host and the
// download domain under their official names; the release carries a tar.gz with a new program,
// SHA256SUMS and its signature by the test release key, which the program is told to trust.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/platform.h"
#include "cli_harness.h"
#include "netclient/https_fake_testing.h"
#include "netclient/test_support.h"
#include "releaseasset/release_testing.h"

namespace kestovan::clitest {
namespace {

#ifdef KESTOVAN_TEST_ENDPOINTS

namespace rt = releaseasset::testing;

constexpr std::string_view kSAN =
    "DNS:releases.kestovan.dev,DNS:api.github.com,DNS:github.com,"
    "DNS:objects.githubusercontent.com,DNS:evil.example,IP:127.0.0.1";
const std::string kNewProgram = "#!/bin/sh\necho upgraded-kestovan\n";

std::string platformAsset() {
  return "kestovan-" + std::string(base::HostOS()) + "-" + std::string(base::HostArch()) +
         ".tar.gz";
}

// What identifies the installed file: replacing it changes the inode at its path.
struct FileMark {
  ino_t inode = 0;
  off_t size = 0;
  bool operator==(const FileMark&) const = default;
};
FileMark markOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_size};
}

class UpgradeE2ETest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    ASSERT_TRUE(fake_.ready());
    fs::create_directories(dir_ / "opt/bin");
    fs::create_directories(dir_ / "bin");
    fs::copy_file(KESTOVAN_CLI_PATH, installed());
    fs::create_symlink(installed(), link());
    writeConfig("");
    archive_ = rt::TarGz({{"kestovan-v1.20.0/kestovan", kNewProgram}});
    sums_ =
        rt::SumLine(archive_, platformAsset()) + rt::SumLine("mac", "kestovan-darwin-arm64.tar.gz");
    serveSums(sums_, testkeys::kReleaseSecretKeyFile);
    // The archive itself comes from the download domain, as the service redirects it.
    fake_.Redirect(folder() + platformAsset(),
                   "https://objects.githubusercontent.com/blob/archive");
    fake_.Serve("/blob/archive", 200, archive_);
  }

  fs::path installed() const { return dir_ / "opt/bin/kestovan"; }
  fs::path link() const { return dir_ / "bin/kestovan"; }

  void writeConfig(const std::string& extra) {
    std::ofstream(fs::path(home()) / "config.toml") << "[network]\nproxy_mode = \"off\"\n" << extra;
  }

  // Release tag_ as the gateway and the API describe it, with the sizes the files now have (the
  // archive's as declared_archive_ says, when set), without the names in omit_.
  nlohmann::json releaseJSON() const {
    nlohmann::json assets = nlohmann::json::array();
    for (std::string name : {"kestovan-darwin-amd64.tar.gz", "kestovan-darwin-arm64.tar.gz",
                             "kestovan-linux-amd64.tar.gz", "kestovan-linux-arm64.tar.gz",
                             "kestovan-windows-amd64.zip", "kestovan-windows-arm64.zip",
                             "SHA256SUMS", "SHA256SUMS.minisig"}) {
      if (std::find(omit_.begin(), omit_.end(), name) != omit_.end()) continue;
      size_t size = 1000;
      if (name == platformAsset()) size = declared_archive_ ? declared_archive_ : archive_.size();
      if (name == "SHA256SUMS") size = sums_size_;
      if (name == "SHA256SUMS.minisig") size = sig_size_;
      assets.push_back(
          {{"name", name},
           {"browser_download_url",
            "https://github.com/kestovan/kestovan/releases/download/" + tag_ + "/" + name},
           {"size", size},
           {"content_type", "application/octet-stream"}});
    }
    return {{"tag_name", tag_}, {"prerelease", false}, {"assets", assets}};
  }

  // The gateway's pointer to the release.
  void publish() { fake_.Serve("/v1/cli/releases/stable/latest.json", 200, releaseJSON().dump()); }

  // The release folder of tag_.
  std::string folder() const { return "/kestovan/kestovan/releases/download/" + tag_ + "/"; }

  // Serves the checksum list and its signature by the secret key.
  void serveSums(const std::string& sums, const char* secret_key) {
    const std::string sig = rt::Sign(sums, secret_key);
    ASSERT_FALSE(sig.empty());
    sums_size_ = sums.size();
    sig_size_ = sig.size();
    fake_.Serve(folder() + "SHA256SUMS", 200, sums);
    fake_.Serve(folder() + "SHA256SUMS.minisig", 200, sig);
    publish();
  }

  // The program trusts the test release key (and requires its signature) unless key is empty.
  CliResult upgrade(const std::vector<std::string>& args, const fs::path& program,
                    const std::string& key = testkeys::kReleasePublicKey) {
    std::string connect_to;
    for (const std::string& entry : fake_.Options().ConnectTo) {
      connect_to += (connect_to.empty() ? "" : ",") + entry;
    }
    CliOptions o;
    o.program = program;
    o.env = {{"KESTOVAN_TEST_RELEASE_CA_FILE", fake_.CAFile()},
             {"KESTOVAN_TEST_RELEASE_CONNECT_TO", connect_to},
             {"KESTOVAN_TEST_RELEASE_PUBLIC_KEY", key}};
    return Cli(args, o);
  }

  // What an upgrade of v1.19.3 to `to` prints: the check, the offer line, the download of the
  // archive, the steps and the result.
  std::string installLines(const std::string& offer, const std::string& to) const {
    return "Checking for updates…\n" + offer + "\nDownloading " + platformAsset() + " (" +
           std::to_string(archive_.size()) +
           " B)…\nVerifying checksum…\nReplacing binary…\nUpdated v1.19.3 → " + to + "\n";
  }

  // The names in the installed program's folder.
  std::vector<std::string> installedFolder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(installed().parent_path())) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  netclient::testing::HTTPSFake fake_{kSAN};
  std::string archive_, sums_;
  size_t sums_size_ = 0, sig_size_ = 0, declared_archive_ = 0;
  std::string tag_ = "v1.20.0";
  std::vector<std::string> omit_;
};

TEST_F(UpgradeE2ETest, ReplacesTheLinkTargetAndReportsEachStep) {
  ASSERT_LT(archive_.size(), 1024u);
  CliResult r = upgrade({"upgrade"}, link());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, installLines("Current: v1.19.3 → Latest: v1.20.0", "v1.20.0"));
  EXPECT_TRUE(fs::is_symlink(link()));
  EXPECT_EQ(FileText(installed()), kNewProgram);
  EXPECT_EQ(installedFolder(), std::vector<std::string>{"kestovan"});
  EXPECT_NE(fs::status(installed()).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(UpgradeE2ETest, EveryFailureLeavesTheInstalledCopyUntouched) {
  const std::string url =
      "https://github.com/kestovan/kestovan/releases/download/v1.20.0/" + platformAsset();
  const std::string wrong(64, 'b');
  const std::string broken = "this is no gzip archive";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string line;  // the one error line, or its start when it ends in "*"
  } cases[] = {
      {"wrong digest",
       [&] { serveSums(wrong + "  " + platformAsset() + "\n", testkeys::kReleaseSecretKeyFile); },
       "error: SHA256 mismatch: got " + base::Sha256Hex(archive_) + ", want " + wrong + "\n"},
      // A server's bytes are shown, never obeyed, by the terminal.
      {"digest with an escape byte",
       [&] {
         serveSums("\x1b[2J" + wrong + "  " + platformAsset() + "\n",
                   testkeys::kReleaseSecretKeyFile);
       },
       "error: SHA256 mismatch: got " + base::Sha256Hex(archive_) + ", want \u241b[2J" + wrong +
           "\n"},
      {"bad signature", [&] { serveSums(sums_, testkeys::kWrongSecretKeyFile); },
       "error: SHA256SUMS signature is not valid: *"},
      {"wrong size",
       [&] {
         declared_archive_ = archive_.size() + 1;
         serveSums(sums_, testkeys::kReleaseSecretKeyFile);
       },
       "error: download failed: GET " + url + ": downloaded size mismatch: got " +
           std::to_string(archive_.size()) + " want " + std::to_string(archive_.size() + 1) + "\n"},
      {"broken archive",
       [&] {
         fake_.Serve("/blob/archive", 200, broken);
         declared_archive_ = broken.size();
         serveSums(rt::SumLine(broken, platformAsset()), testkeys::kReleaseSecretKeyFile);
       },
       "error: failed to extract binary: gzip: invalid header\n"},
      {"refused redirect",
       [&] { fake_.Redirect(folder() + platformAsset(), "https://evil.example/x"); },
       "error: download failed: Get \"https://evil.example/x\": upgrade: refusing redirect to "
       "untrusted host \"evil.example\"\n"},
      {"signature missing",
       [&] {
         omit_ = {"SHA256SUMS.minisig"};
         publish();
       },
       "error: SHA256SUMS signature is missing: the release has no SHA256SUMS.minisig\n"},
      {"signature declared too large",
       [&] {
         sig_size_ = 65537;
         publish();
       },
       "error: could not fetch checksum file: GET https://github.com/kestovan/kestovan/releases/"
       "download/v1.20.0/SHA256SUMS.minisig: invalid expected asset size 65537\n"},
      {"no release anywhere",
       [&] {
         fake_.Serve("/v1/cli/releases/stable/latest.json", 404, "");
         fake_.Serve("/repos/kestovan/kestovan/releases", 403, "");
       },
       "error: failed to check for updates: release gateway: 404 Not Found; GitHub API: 403 "
       "Forbidden\n"},
      // A pointer that is refused falls back to the API, whose failure then reports both.
      {"pointer tag of no channel",
       [&] {
         tag_ = "v1.20.0-rc.1";
         publish();
         fake_.Serve("/repos/kestovan/kestovan/releases", 403, "");
       },
       "error: failed to check for updates: release gateway: pointer tag \"v1.20.0-rc.1\" does "
       "not belong to stable; GitHub API: 403 Forbidden\n"},
      {"pointer release incomplete",
       [&] {
         omit_ = {"kestovan-windows-arm64.zip"};
         publish();
         fake_.Serve("/repos/kestovan/kestovan/releases", 403, "");
       },
       "error: failed to check for updates: release gateway: pointer tag \"v1.20.0\" is missing "
       "required CLI assets; GitHub API: 403 Forbidden\n"},
  };
  const FileMark before = markOf(installed());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the good release.
    declared_archive_ = 0;
    tag_ = "v1.20.0";
    omit_.clear();
    fake_.Serve("/repos/kestovan/kestovan/releases", 404, "");
    fake_.Redirect(folder() + platformAsset(),
                   "https://objects.githubusercontent.com/blob/archive");
    fake_.Serve("/blob/archive", 200, archive_);
    serveSums(sums_, testkeys::kReleaseSecretKeyFile);
    c.arrange();
    CliResult r = upgrade({"upgrade"}, installed());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    if (c.line.ends_with('*')) {
      EXPECT_TRUE(r.err.starts_with(c.line.substr(0, c.line.size() - 1))) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.line);
    }
    EXPECT_EQ(markOf(installed()), before);
    EXPECT_EQ(installedFolder(), std::vector<std::string>{"kestovan"});
  }
}

// A cloned repository's project file cannot route the upgrade (and the user's proxy password)
// through a proxy of its choosing: the one it names here would refuse every connection.
TEST_F(UpgradeE2ETest, TheProjectFileNamesNoProxy) {
  std::ofstream(fs::path(work()) / "kestovan.toml")
      << "[network]\nproxy_mode = \"custom\"\nproxy_url = \"http://127.0.0.1:"
      << netclient::testing::FreePort() << "\"\n";
  CliResult r = upgrade({"upgrade", "--check"}, installed());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Checking for updates…\nCurrent: v1.19.3 → Latest: v1.20.0\n");
}

TEST_F(UpgradeE2ETest, CheckClearsTheConfiguredChannelAndStops) {
  writeConfig("\n[cli]\nupdate_channel = \"beta\"\n");
  // The dispatcher's start-up upgrade of the user file drops the retired key before the command
  // loads the configuration: the command finds no channel configured and says nothing of it.
  CliResult r = upgrade({"update", "--check"}, installed());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Checking for updates…\nCurrent: v1.19.3 → Latest: v1.20.0\n");
  const std::string config = FileText(fs::path(home()) / "config.toml");
  EXPECT_EQ(config.find("update_channel"), std::string::npos) << config;
  EXPECT_NE(config.find("proxy_mode = \"off\""), std::string::npos) << config;

  // The newest release is this one: nothing to do, with or without a channel word.
  tag_ = "v1.19.3";
  publish();
  r = upgrade({"upgrade", "beta"}, installed());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Release channels are retired; using the official release.\n");
  EXPECT_EQ(r.out, "Checking for updates…\nAlready on the latest version.\n");
  EXPECT_EQ(installedFolder(), std::vector<std::string>{"kestovan"});

  r = upgrade({"upgrade", "nightly"}, installed());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "error: release channel \"nightly\" is unsupported; Kestovan now uses the official "
            "release\n");
}

// A refused pointer sends discovery to the releases API, whose newest complete stable release is
// the one installed.
TEST_F(UpgradeE2ETest, RefusedPointerFallsBackToTheReleasesAPI) {
  nlohmann::json list = nlohmann::json::array();
  for (std::string tag : {"v1.19.0", "v1.20.0", "v1.20.0-rc.1", "v1.21.0"}) {
    tag_ = tag;
    // The newest tag lacks an asset: incomplete releases are passed over.
    omit_ = tag == "v1.21.0" ? std::vector<std::string>{"SHA256SUMS"} : std::vector<std::string>{};
    list.push_back(releaseJSON());
  }
  tag_ = "v1.20.0";
  omit_.clear();
  fake_.Serve("/repos/kestovan/kestovan/releases", 200, list.dump());
  struct Case {
    std::string name;
    std::function<void()> pointer;
  } cases[] = {
      {"gateway 404", [&] { fake_.Serve("/v1/cli/releases/stable/latest.json", 404, ""); }},
      {"pointer tag of no channel",
       [&] {
         tag_ = "v1.20.0-rc.1";
         publish();
         tag_ = "v1.20.0";
       }},
      {"pointer release incomplete",
       [&] {
         omit_ = {"kestovan-windows-arm64.zip"};
         publish();
         omit_.clear();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.pointer();
    CliResult r = upgrade({"upgrade", "--check"}, installed());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Checking for updates…\nCurrent: v1.19.3 → Latest: v1.20.0\n");
  }
  // The last pointer is still refused: the release installed is the API's.
  CliResult r = upgrade({"upgrade"}, installed());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Updated v1.19.3 → v1.20.0\n")) << r.out;
  EXPECT_EQ(FileText(installed()), kNewProgram);
}

TEST_F(UpgradeE2ETest, ForceReinstallsTheSameVersion) {
  tag_ = "v1.19.3";
  fake_.Serve(folder() + platformAsset(), 200, archive_);
  serveSums(sums_, testkeys::kReleaseSecretKeyFile);
  CliResult r = upgrade({"upgrade", "--force"}, installed());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, installLines("Reinstalling the same version…", "v1.19.3"));
  EXPECT_EQ(FileText(installed()), kNewProgram);
}

// A build without a release key checks the digest alone: a signature by a stranger is not looked
// at, a wrong digest still stops the upgrade.
TEST_F(UpgradeE2ETest, WithoutAReleaseKeyTheChecksumAloneDecides) {
  const std::string wrong(64, 'c');
  serveSums(wrong + "  " + platformAsset() + "\n", testkeys::kWrongSecretKeyFile);
  const FileMark before = markOf(installed());
  CliResult r = upgrade({"upgrade"}, installed(), "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "error: SHA256 mismatch: got " + base::Sha256Hex(archive_) + ", want " + wrong + "\n");
  EXPECT_EQ(markOf(installed()), before);

  serveSums(sums_, testkeys::kWrongSecretKeyFile);
  r = upgrade({"upgrade"}, installed(), "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(FileText(installed()), kNewProgram);
}

#endif

}  // namespace
}  // namespace kestovan::clitest
