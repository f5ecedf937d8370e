// Usage statistics of the command line: the policy that decides whether they are on, the consent
// question asked the first time it matters, and the start of the reporter. The statistics client
// itself is not part of this build: the reporter starter is a replaceable function value whose
// built-in form starts nothing (and still deletes pending statistics when they are switched off).
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "event/event.h"
#include "netclient/netclient.h"

namespace kestovan::cli {

// The options of a reporter start, in the order the callers think of them. The caller fills
// version, on_by_default, surface, profile, permission_mode and start_kind;
// startCLITelemetryWithIO fills mode, home, proxy and language.
struct TelemetryStartOptions {
  std::string mode;  // "on", "off" or "auto"
  std::string version;
  std::string home;
  bool on_by_default = false;
  netclient::ProxySpec proxy;
  std::string surface;  // "run" or "tui"
  std::string profile;
  std::string permission_mode;
  std::string start_kind;  // "fresh", "resume", "continue" or "copy"
  std::string language;
};

// A started usage reporter. Wrap puts its counting sink around inner; RecordRecovery adds the
// counters of one recovery. A missing reporter (null) does nothing: use the free functions.
class TelemetryReporter {
 public:
  virtual ~TelemetryReporter() = default;
  virtual std::shared_ptr<event::Sink> Wrap(std::shared_ptr<event::Sink> inner) = 0;
};
std::shared_ptr<event::Sink> wrapTelemetrySink(const std::shared_ptr<TelemetryReporter>& reporter,
                                               std::shared_ptr<event::Sink> inner);

// Whether the version is a release version: "v1.2.3", "1.2.3", "v1.2.3-rc.1", "v1.2.3+build".
bool isReleaseVersion(std::string_view version);
// Whether the environment opts out (DO_NOT_TRACK set, KESTOVAN_TELEMETRY 0/no/off/false).
bool telemetryOptedOut();
// Whether statistics are on by policy: never for mode "off", a non-release version, an opt-out or
// a continuous-integration environment; else always for "on" and on_by_default otherwise.
bool telemetryEnabled(std::string_view mode, std::string_view version, bool on_by_default);
// Removes "cli-telemetry-pending" of the home folder with its content; a missing folder is no
// error, an empty home does nothing.
base::Error cleanupTelemetry(std::string_view home);

// The reporter start: returns the reporter or null. Replaceable (the statistics client sets it).
using TelemetryStarter =
    std::function<std::shared_ptr<TelemetryReporter>(const TelemetryStartOptions&)>;
TelemetryStarter& telemetryStarter();
// The built-in starter: no client in this build, so no reporter; when the mode is "off" or the
// environment opts out it deletes the pending statistics.
std::shared_ptr<TelemetryReporter> startTelemetryWithoutClient(const TelemetryStartOptions& opts);

// Stores the command-line telemetry mode in the user configuration file. Replaceable.
using TelemetryModeWriter = std::function<base::Error(std::string_view mode)>;
TelemetryModeWriter& writeCLITelemetryMode();
// The built-in writer: under the user configuration edit lock, loads the user file alone for
// editing (strictly), sets telemetry.cli_metrics and saves it to the same path.
base::Error writeCLITelemetryModeToUserConfig(std::string_view mode);

// Asks for consent when the configuration has no explicit telemetry.cli_metrics and statistics
// would be on by policy ("y/N": only an explicit yes consents), stores the answer, then starts the
// reporter. cfg may be null (the built-in defaults); an answer sets its mode.
std::shared_ptr<TelemetryReporter> startCLITelemetryWithIO(config::Config* cfg, std::istream& in,
                                                           std::ostream& out, std::ostream& err,
                                                           TelemetryStartOptions opts);

}  // namespace kestovan::cli
