/*
 * Settles whether usage statistics start for a command-line run, asking for consent first when
 * that is needed. Settings from the configuration go into the start options; the question is put
 * only when no mode is configured, and its answer is saved through the replaceable writer before
 * anything else acts on it. The replaceable starter is reached only after a saved yes or when
 * there was nothing to ask. A refusal or a failed save ends with null instead.
 */
#include "cli/telemetry.h"

#include "base/context.h"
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
  // Only the first %v is replaced; a text without one comes back unchanged.
  if (size_t at = out.find("%v"); at != std::string::npos) out.replace(at, 2, err.Message());
  return out;
}

}  // namespace

TelemetryStarter& telemetryStarter() {
  static TelemetryStarter starter = telemetry::Start;
  return starter;
}

base::Error writeCLITelemetryModeToUserConfig(std::string_view mode) {
  std::string path = paths::UserConfigPath();
  if (base::Trimmed(path).empty()) return base::NewError("cannot resolve config path");
  auto ctx = base::Background();
  // Held until the function returns, so that load, change and save are one step against other
  // edits that take the same lock.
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

std::shared_ptr<telemetry::Reporter> startCLITelemetryWithIO(config::Config* cfg, std::istream& in,
                                                             std::ostream& out, std::ostream& err,
                                                             telemetry::StartOptions opts) {
  // Declared at function level because cfg may point to it until the function returns.
  config::Config defaults;
  if (cfg == nullptr) {
    defaults = config::Default();
    cfg = &defaults;
  }
  opts.Setting = config::CLITelemetryMode(cfg);
  opts.Home = paths::KestovanHomeDir();
  opts.Proxy = config::NetworkProxySpec(cfg);
  opts.Language = cfg->language;

  // With a configured mode, a build that does not report or a policy that says off, the question
  // is skipped and the starter gets the setting as it is.
  if (!config::CLITelemetryConfigured(cfg) && telemetry::BuildReports() &&
      telemetry::Enabled(opts.Setting, opts.Version, opts.DefaultOn)) {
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
        // The "y/N" default handed to ask arrives here lowercased as "y/n", so it must count as a
        // refusal or the loop would ask again.
        mode = "off";
      } else {
        out << messages->CLITelemetryConsentInvalid << "\n";
      }
    }
    // Saved before *cfg is changed: when the save fails, nothing starts and the running
    // configuration keeps its unset mode.
    if (auto save_err = writeCLITelemetryMode()(mode)) {
      err << telemetryWithError(messages->CLITelemetryConsentSaveFailedFmt, save_err) << "\n";
      return nullptr;
    }
    (void)config::SetCLITelemetryMode(*cfg, mode);
    opts.Setting = mode;
    if (mode == "off") {
      // A cleanup failure is only reported; the refusal stands and null is returned either way.
      if (auto clean_err = telemetry::Cleanup(opts.Home)) {
        err << telemetryWithError(messages->CLITelemetryConsentCleanupFailedFmt, clean_err) << "\n";
      }
      return nullptr;
    }
  }
  return telemetryStarter()(opts);
}

}  // namespace kestovan::cli
