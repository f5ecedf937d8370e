// The desktop core's neighbours as far as the application object needs them today: the build's
// version, the previous-run observation, the healthy-configuration record, the ask-pass helper
// check, fatal-crash capture, the metrics switch and the project-file helpers of tab restoration.
// Each has the least behaviour that keeps the start-up, close and shutdown paths true; the services
// behind them (tray, metrics, heartbeat, bots, terminals, remote hosts, update transactions)
// replace these as they arrive.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ready_signal.h"
#include "config/config.h"
#include "desktop/tabs_file.h"
#include "desktop/version.h"

namespace kestovan::desktop {

// A signal not yet raised, and one raised already.
std::shared_ptr<base::ReadySignal> NewSignal();
std::shared_ptr<base::ReadySignal> NewClosedSignal();

// What the previous run left behind.
struct PreviousRunObservation {
  bool Abnormal = false;
  std::string Phase;
  std::string Version;
  std::string InstallProfile;
  std::string UpdateFrom;
  std::string UpdateTo;
  std::string UptimeBucket;
};

class StartupTracker {
 public:
  explicit StartupTracker(std::string path) : path_(std::move(path)) {}
  // No start-up state is kept yet: never abnormal.
  PreviousRunObservation ObservePreviousRun() const;

 private:
  std::string path_;
};

// path empty: the default state file.
StartupTracker NewStartupTracker(std::string path);

// Records the user configuration as the last known good one (nothing kept yet).
base::Error RecordHealthyConfig(std::string_view version);
// Archives a legacy pending update the running version supersedes: (archived, error).
std::pair<bool, base::Error> archiveSupersededLegacyUpdateAfterReady();

// The SSH ask-pass helper mode: (handled, exit code).
struct AskPassResult {
  bool handled = false;
  int code = 0;
};
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// With KESTOVAN_REMOTE_ASKPASS "1" the process is the helper: it asks the broker named by its
// environment and writes the answer and a line break to out (code 0), or fails (code 1).
// Otherwise not handled.
AskPassResult RunRemoteAskPassHelper(const base::Context& ctx, const std::vector<std::string>& args,
                                     const EnvLookup& lookupEnv, std::ostream& out);

// Fatal-crash output of earlier processes becomes crash reports; this process's fatal signals
// leave their raw stack in the report folder of the program's home.
void capturePreviousFatalCrash();
void installFatalCrashOutput();

// The usage-metrics aggregator (metrics_app.h).
class metricsAggregator;

// Whether metrics are collected: the configuration loaded, desktop.metrics not set to false, and
// not a development build. desktop.telemetry switches only the start-up ping.
bool desktopMetricsWanted(const config::Config* cfg, std::string_view version);

// Moves the credentials of the legacy store that the configuration of root declares into the
// credentials file; nothing while KESTOVAN_HOME points the program at a home of its own.
base::Error MigrateLegacyCredentialsForRoot(std::string_view root);

// The user configuration for editing, with credentials and without saving: the normalised
// defaults when it cannot be read.
config::Config loadUserConfigForEdit();

}  // namespace kestovan::desktop
