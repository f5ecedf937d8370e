// Usage statistics of the command line: the consent question asked the first time it matters,
// the stored answer, and the start of the reporter (package telemetry holds the policy, the
// counting and the upload).
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "telemetry/telemetry.h"

namespace kestovan::cli {

// The reporter start: returns the reporter or null. Replaceable (tests); telemetry::Start by
// default.
using TelemetryStarter =
    std::function<std::shared_ptr<telemetry::Reporter>(const telemetry::StartOptions&)>;
TelemetryStarter& telemetryStarter();

// Stores the command-line telemetry mode in the user configuration file. Replaceable.
using TelemetryModeWriter = std::function<base::Error(std::string_view mode)>;
TelemetryModeWriter& writeCLITelemetryMode();
// The built-in writer: under the user configuration edit lock, loads the user file alone for
// editing (strictly), sets telemetry.cli_metrics and saves it to the same path.
base::Error writeCLITelemetryModeToUserConfig(std::string_view mode);

// Asks for consent when the configuration has no explicit telemetry.cli_metrics and statistics
// would be on by policy ("y/N": only an explicit yes consents), stores the answer, then starts the
// reporter. The caller fills Version, DefaultOn, Mode, Profile, PermissionMode and SessionMode;
// this fills Setting, Home, Proxy and Language from cfg, which may be null (the built-in
// defaults); an answer sets its mode.
std::shared_ptr<telemetry::Reporter> startCLITelemetryWithIO(config::Config* cfg, std::istream& in,
                                                             std::ostream& out, std::ostream& err,
                                                             telemetry::StartOptions opts);

}  // namespace kestovan::cli
