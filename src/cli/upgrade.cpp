// The "upgrade" command's flow: syntax, the retired channel words, the configured channel
// cleared, discovery of the newest release, then download, verification and replacement
// (upgrade_release.cpp, upgrade_apply.cpp). Nothing is written before the replacement but the
// configuration change, and nothing unverified is written at all.
#include "cli/upgrade.h"

#include <fmt/format.h>
#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "base/platform.h"
#include "cli/cli_build.h"
#include "cli/remote_attach_workspace.h"
#include "cli/render.h"
#include "cli/run_flags.h"
#include "cli/upgrade_internal.h"
#include "config/accessors.h"
#include "config/edit/save.h"
#include "config/edit/setters.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "netclient/test_endpoints.h"
#include "paths/locations.h"

namespace kestovan::cli {

namespace {

using namespace std::chrono_literals;

enum upgradeFlagID : int { kUpgradeFlagCheck = 1000, kUpgradeFlagForce, kUpgradeFlagChannel };

constexpr runFlagSpec kUpgradeFlagSpecs[] = {
    {"check", no_argument, kUpgradeFlagCheck, 0, nullptr, "check for updates without installing"},
    {"force", no_argument, kUpgradeFlagForce, 0, nullptr,
     "reinstall even if already on the latest version"},
    {"channel", required_argument, kUpgradeFlagChannel, 0, "string",
     "deprecated compatibility option; updates use the official release"},
    {"help", no_argument, 'h', 'h', nullptr, "show this help"},
};

// The parser's own text (its one failure line, or the listing of a help request), kept from
// every stream.
class upgradeParserOutput {
 public:
  upgradeParserOutput() : file_(open_memstream(&buf_, &len_)) {}
  ~upgradeParserOutput() {
    if (file_) std::fclose(file_);
    std::free(buf_);
  }
  upgradeParserOutput(const upgradeParserOutput&) = delete;
  upgradeParserOutput& operator=(const upgradeParserOutput&) = delete;

  std::FILE* file() const { return file_; }
  std::string firstLine() {
    if (!file_) return "";
    std::fflush(file_);
    std::string_view text(buf_ ? buf_ : "", len_);
    return std::string(base::TrimSpace(text.substr(0, text.find('\n'))));
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* file_;
};

std::string upgradeFill(std::string_view format, std::initializer_list<std::string_view> args) {
  return control::fillCatalogueText(format, args);
}

// "<prefix> <text>" on err. The text may carry a server's bytes (status texts, checksum lines,
// names, parser messages): they are shown, never obeyed, by the terminal.
void upgradeErrorLine(std::FILE* err, std::string_view text) {
  printErrorLine(err, sanitizeOutsideLine(text));
}

// "<prefix> " + the catalogue format filled with the error, on err.
void upgradeErrorThrough(std::FILE* err, std::string_view format, const base::Error& cause) {
  upgradeErrorLine(err, upgradeFill(format, {cause.Message()}));
}

// A release tag with "v" in front.
std::string upgradeLatestTag(std::string_view tag) {
  return tag.starts_with('v') ? std::string(tag) : "v" + std::string(tag);
}

// Whether latest is offered over current: a stable current version only for a greater latest;
// any other build (a pre-release, say) always.
bool upgradeIsNewer(const std::string& current, const std::string& latest) {
  if (!versionBelongsToCLIChannel(current, "stable")) return true;
  auto order = compareCLIVersions(latest, current);
  return order && *order > 0;
}

}  // namespace

base::Result<cliUpgradeSyntax> parseCLIUpgradeSyntax(const ArgList& args) {
  cliUpgradeSyntax out;
  auto apply = [&](const runFlagSpec& spec, std::string value) -> std::optional<std::string> {
    switch (spec.id) {
      case kUpgradeFlagCheck:
        out.check = true;
        break;
      case kUpgradeFlagForce:
        out.force = true;
        break;
      case kUpgradeFlagChannel:
        out.channel = std::move(value);
        break;
      default:
        return "unknown flag";
    }
    return std::nullopt;
  };
  std::vector<std::string> positional;
  upgradeParserOutput parser_text;
  std::FILE* sink = parser_text.file();
  if (!sink) return base::Fail(base::ErrnoError("upgrade: option parser"));
  const optionParse parsed =
      parseOptions("upgrade", kUpgradeFlagSpecs, ":h", args, sink, apply, positional);
  if (parsed == optionParse::kHelp) return base::Fail(base::NewError("upgrade: help requested"));
  if (parsed == optionParse::kError) return base::Fail(base::NewError(parser_text.firstLine()));

  if (positional.size() > 1) {
    return base::Fail(base::NewError("upgrade accepts at most one deprecated positional channel"));
  }
  if (positional.size() == 1) {
    if (base::TrimSpace(positional[0]).empty()) {
      return base::Fail(base::NewError("channel is required"));
    }
    auto channel = parseCLIReleaseChannel(positional[0]);
    if (!channel) return base::Fail(channel.error());
    out.positional = *channel;
  }
  if (out.channel) {
    if (base::TrimSpace(*out.channel).empty()) {
      return base::Fail(base::NewError("--channel requires a legacy channel value"));
    }
    auto channel = parseCLIReleaseChannel(*out.channel);
    if (!channel) return base::Fail(channel.error());
    out.channel = *channel;
  }
  return out;
}

base::Result<std::string> parseCLIReleaseChannel(std::string_view word) {
  const std::string w = base::LowerTrimmed(word);
  if (w.empty() || w == "beta" || w == "next" || w == "canary" || w == "stable" || w == "preview") {
    return std::string("stable");
  }
  return base::Fail(base::NewError(
      fmt::format("release channel {} is unsupported; Kestovan now uses the official release",
                  base::Quote(word))));
}

base::Result<cliUpgradeChannel> resolveCLIUpgradeChannel(
    const std::optional<std::string>& positional, const std::optional<std::string>& flag) {
  std::string word = positional ? *positional : flag ? *flag : "stable";
  auto channel = parseCLIReleaseChannel(word);
  if (!channel) return base::Fail(channel.error());
  return cliUpgradeChannel{*channel, *channel != "stable"};
}

base::Error persistCLIUpdateChannel(std::string_view channel) {
  const std::string path = paths::UserConfigPath();
  // No home folder, no user file: nothing is configured there to clear.
  if (path.empty()) return {};
  const base::Context& ctx = base::Background();
  auto lock = config::LockConfigFilesEdits(ctx, {path});
  if (!lock) return lock.error();
  auto cfg = config::LoadForEditReadOnlyStrict(path);
  if (!cfg) return cfg.error();
  if (base::Error err = config::SetCLIUpdateChannel(*cfg, channel)) return err;
  return config::SaveTo(ctx, &*cfg, path);
}

int upgradeCommandWith(const ArgList& args, std::string_view version, std::FILE* out,
                       std::FILE* err, const upgradeDeps& deps) {
  const auto texts = i18n::Current();
  // 1. Syntax.
  auto syntax = parseCLIUpgradeSyntax(args);
  if (!syntax) {
    upgradeErrorLine(err, syntax.error().Message());
    return 2;
  }
  // 2. Only a release build knows what it would replace.
  auto current = normalizeVersion(version);
  if (!current) {
    upgradeErrorLine(err, texts->UpgradeDevBuild);
    return 1;
  }
  // 3. Configuration: the user's alone, so that a workspace's project file cannot name the proxy.
  auto cfg = deps.load_config ? deps.load_config() : loadUserConfigAlone();
  if (!cfg) {
    upgradeErrorLine(err, "cannot load config: " + cfg.error().Message());
    return 1;
  }
  // 4. There is one channel.
  auto channel = resolveCLIUpgradeChannel(syntax->positional, syntax->channel);
  // Unreachable today: the syntax step already refused every word the resolution would refuse.
  if (!channel) {
    upgradeErrorLine(err, channel.error().Message());
    return 2;
  }
  // 5. A retired configured channel is cleared before anything goes out, --check included.
  const bool configured = !base::TrimSpace(cfg->cli.update_channel).empty();
  if (configured) {
    const auto& persist = deps.persist_channel ? deps.persist_channel : persistCLIUpdateChannel;
    if (base::Error e = persist("stable")) {
      upgradeErrorLine(err, "cannot save CLI update channel: " + e.Message());
      return 1;
    }
  }
  // 6.
  if (syntax->positional || syntax->channel || configured) {
    printPlainLine(err, texts->UpgradeChannelDeprecated);
  }
  // 7. One client for discovery and downloads, held to the redirect policy.
  netclient::TransportOptions opts = deps.transport;
  opts.ResponseHeaderTimeout = 60s;
  auto built = netclient::NewHTTPClient(opts, config::NetworkProxySpec(&*cfg));
  if (!built) {
    upgradeErrorLine(err, built.error().Message());
    return 1;
  }
  const netclient::HTTPClient client =
      built->WithMaxRedirects(kCLIUpgradeMaxRequests).WithRedirectCheck(validateCLIUpgradeRedirect);
  // 8-9. Discovery.
  printPlainLine(out, texts->UpgradeChecking);
  auto release = fetchLatestRelease(client, channel->channel);
  if (!release) {
    upgradeErrorThrough(err, texts->UpgradeFetchFailed, release.error());
    return 1;
  }
  // 10-13. Newer, same, or older.
  const std::string latest = upgradeLatestTag(release->tag_name);
  if (latest == *current || !upgradeIsNewer(*current, latest)) {
    if (!syntax->force) {
      printPlainLine(out, texts->UpgradeAlreadyLatest);
      return 0;
    }
    printPlainLine(out, texts->UpgradeForcing);
  } else {
    printPlainLine(out, upgradeFill(texts->UpgradeAvailableFmt, {*current, latest}));
  }
  if (syntax->check) return 0;

  // 14. The assets of this build.
  const std::string os = deps.os.empty() ? std::string(base::HostOS()) : deps.os;
  const std::string arch = deps.arch.empty() ? std::string(base::HostArch()) : deps.arch;
  auto asset = findCLIPlatformAsset(*release, os, arch);
  if (!asset) {
    upgradeErrorLine(err, upgradeFill(texts->UpgradeNoAssetFmt, {"kestovan-" + os + "-" + arch}));
    return 1;
  }
  auto sums_asset = findCLIReleaseAsset(&*release, releaseasset::kChecksumListName);
  if (!sums_asset) {
    upgradeErrorThrough(err, texts->UpgradeChecksumFailed,
                        base::NewError("release is missing a valid SHA256SUMS asset"));
    return 1;
  }
  // 15-16. The archive.
  printPlainLine(out,
                 upgradeFill(texts->UpgradeDownloadingFmt, {asset->name, humanSize(asset->size)}));
  auto archive = fetchBytesSized(client, asset->browser_download_url, asset->size);
  if (!archive) {
    upgradeErrorThrough(err, texts->UpgradeDownloadFailed, archive.error());
    return 1;
  }
  // 17-18. The checksum list, its signature when the build has a release key, the digest.
  printPlainLine(out, texts->UpgradeVerifying);
  auto sums = fetchBytesSized(client, sums_asset->browser_download_url, sums_asset->size,
                              static_cast<int64_t>(releaseasset::kChecksumListLimit));
  if (!sums) {
    upgradeErrorThrough(err, texts->UpgradeChecksumFailed, sums.error());
    return 1;
  }
  if (!deps.trust.public_key.empty()) {
    std::optional<std::string> signature;
    if (auto sig_asset = findCLIReleaseAsset(&*release, releaseasset::kSignatureName)) {
      auto fetched = fetchBytesSized(client, sig_asset->browser_download_url, sig_asset->size,
                                     static_cast<int64_t>(releaseasset::kSignatureLimit));
      if (!fetched) {
        upgradeErrorThrough(err, texts->UpgradeChecksumFailed, fetched.error());
        return 1;
      }
      signature = std::move(*fetched);
    }
    if (base::Error bad = releaseasset::checkChecksumListSignature(deps.trust, *sums, signature)) {
      upgradeErrorLine(err, bad.Message());
      return 1;
    }
  }
  if (base::Error bad = verifyChecksum(*archive, asset->name, *sums)) {
    upgradeErrorLine(err, bad.Message());
    return 1;
  }
  // 19. The executable, in memory.
  const std::string exe_name = os == "windows" ? "kestovan.exe" : "kestovan";
  auto binary = extractBinary(*archive, asset->name, exe_name);
  if (!binary) {
    upgradeErrorThrough(err, texts->UpgradeExtractFailed, binary.error());
    return 1;
  }
  archive->clear();
  archive->shrink_to_fit();
  // 20-21. The swap.
  printPlainLine(out, texts->UpgradeApplying);
  const executableLocator locate = deps.locate_executable ? deps.locate_executable : programPath;
  if (base::Error failed = replaceBinary(*binary, locate)) {
    upgradeErrorThrough(err, texts->UpgradeApplyFailed, failed);
    return 1;
  }
  printPlainLine(out, upgradeFill(texts->UpgradeSuccessFmt, {*current, latest}));
  return 0;
}

int upgradeCommand(const ArgList& args, std::string_view version) {
  upgradeDeps deps;
#ifdef KESTOVAN_TEST_ENDPOINTS
  // Test builds may reach loopback fakes under the official names, and trust a test release key
  // (which then must sign every release).
  deps.transport = netclient::testEndpointTransport("KESTOVAN_TEST_RELEASE_CA_FILE",
                                                    "KESTOVAN_TEST_RELEASE_CONNECT_TO");
  if (std::string key = base::env::Get("KESTOVAN_TEST_RELEASE_PUBLIC_KEY"); !key.empty()) {
    deps.trust = {std::move(key), true};
  }
#endif
  return upgradeCommandWith(args, version, stdout, stderr, deps);
}

}  // namespace kestovan::cli
