#include "cli/telemetry.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "cli/console.h"
#include "config/accessors.h"
#include "config/edit/save.h"
#include "config/edit/setters.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "i18n/i18n.h"
#include "paths/locations.h"

namespace kestovan::cli {

namespace {

// The catalogue text with its one %v placeholder replaced by the error's message.
std::string telemetryWithError(std::string_view text, const base::Error& err) {
  std::string out(text);
  if (size_t at = out.find("%v"); at != std::string::npos) out.replace(at, 2, err.Message());
  return out;
}

bool telemetryDigits(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  return i > start;
}

}  // namespace

std::shared_ptr<event::Sink> wrapTelemetrySink(const std::shared_ptr<TelemetryReporter>& reporter,
                                               std::shared_ptr<event::Sink> inner) {
  if (!reporter) return inner;
  return reporter->Wrap(std::move(inner));
}

bool isReleaseVersion(std::string_view v) {
  size_t i = 0;
  if (i < v.size() && v[i] == 'v') ++i;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
    if (!telemetryDigits(v, i)) return false;
  }
  if (i == v.size()) return true;
  if (v[i] != '-' && v[i] != '+') return false;
  ++i;
  if (i == v.size()) return false;
  for (; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool telemetryOptedOut() {
  if (!base::env::Get("DO_NOT_TRACK").empty()) return true;
  std::string value = base::ToLowerASCII(base::env::Get("KESTOVAN_TELEMETRY"));
  return value == "0" || value == "no" || value == "off" || value == "false";
}

bool telemetryEnabled(std::string_view mode, std::string_view version, bool on_by_default) {
  if (mode == "off" || !isReleaseVersion(version) || telemetryOptedOut()) return false;
  for (const char* name :
       {"CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE", "CIRCLECI",
        "JENKINS_URL", "TEAMCITY_VERSION", "TF_BUILD"}) {
    if (!base::env::Get(name).empty()) return false;
  }
  return mode == "on" || on_by_default;
}

base::Error cleanupTelemetry(std::string_view home) {
  if (home.empty()) return {};
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(home) / "cli-telemetry-pending";
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Errorf("remove {}: {}", dir.string(), ec.message());
  }
  return {};
}

std::shared_ptr<TelemetryReporter> startTelemetryWithoutClient(const TelemetryStartOptions& opts) {
  if (opts.mode == "off" || telemetryOptedOut()) (void)cleanupTelemetry(opts.home);
  return nullptr;
}

TelemetryStarter& telemetryStarter() {
  static TelemetryStarter starter = startTelemetryWithoutClient;
  return starter;
}

base::Error writeCLITelemetryModeToUserConfig(std::string_view mode) {
  std::string path = paths::UserConfigPath();
  if (base::Trimmed(path).empty()) return base::NewError("cannot resolve config path");
  auto ctx = base::Background();
  auto lock = config::LockUserConfigEdits(ctx);
  if (!lock) return lock.error();
  auto cfg = config::LoadForEditReadOnlyStrict(path);
  if (!cfg) return cfg.error();
  if (auto err = config::SetCLITelemetryMode(*cfg, mode)) return err;
  return config::SaveTo(ctx, &*cfg, path);
}

TelemetryModeWriter& writeCLITelemetryMode() {
  static TelemetryModeWriter writer = writeCLITelemetryModeToUserConfig;
  return writer;
}

std::shared_ptr<TelemetryReporter> startCLITelemetryWithIO(config::Config* cfg, std::istream& in,
                                                           std::ostream& out, std::ostream& err,
                                                           TelemetryStartOptions opts) {
  config::Config defaults;
  if (cfg == nullptr) {
    defaults = config::Default();
    cfg = &defaults;
  }
  opts.mode = config::CLITelemetryMode(cfg);
  opts.home = paths::KestovanHomeDir();
  opts.proxy = config::NetworkProxySpec(cfg);
  opts.language = cfg->language;

  if (!config::CLITelemetryConfigured(cfg) &&
      telemetryEnabled(opts.mode, opts.version, opts.on_by_default)) {
    auto messages = i18n::Current();
    out << messages->CLITelemetryConsentNotice << "\n";
    LineReader reader(in);
    std::string mode;
    while (mode.empty()) {
      // Only an explicit yes consents: the default, an empty line and the end of input refuse.
      std::string answer =
          base::LowerTrimmed(ask(reader, out, messages->CLITelemetryConsentPrompt, "y/N"));
      if (answer == "y" || answer == "yes") {
        mode = "auto";
      } else if (answer == "n" || answer == "no" || answer == "y/n") {
        mode = "off";
      } else {
        out << messages->CLITelemetryConsentInvalid << "\n";
      }
    }
    if (auto save_err = writeCLITelemetryMode()(mode)) {
      err << telemetryWithError(messages->CLITelemetryConsentSaveFailedFmt, save_err) << "\n";
      return nullptr;
    }
    (void)config::SetCLITelemetryMode(*cfg, mode);
    opts.mode = mode;
    if (mode == "off") {
      if (auto clean_err = cleanupTelemetry(opts.home)) {
        err << telemetryWithError(messages->CLITelemetryConsentCleanupFailedFmt, clean_err) << "\n";
      }
      return nullptr;
    }
  }
  return telemetryStarter()(opts);
}

}  // namespace kestovan::cli
