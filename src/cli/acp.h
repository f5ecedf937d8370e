// The "acp" command: the editor protocol server on standard input and output, with the session
// factory that builds one controller per editor session through runtime assembly.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/acp.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"
#include "config/config.h"
#include "control/controller.h"

namespace kestovan::cli {

// The session factory of the command: every session's controller is built through
// controllerBuilder() from the session's parameters and the command's options. It also tells the
// server a session's configuration options (model, effort, work mode) and runtime state (planner
// and shell sandbox) from the configuration of the session's folder, read anew on every call.
//
// The command fills the fields once before the server starts; afterwards they are only read, so
// the server may call the operations concurrently.
class acpFactory final : public acp::Factory,
                         public acp::SessionDirProvider,
                         public acp::SessionConfigStateProvider,
                         public acp::SessionRuntimeStateProvider {
 public:
  // The "--model" value as typed: the model of sessions that name none.
  std::string model;
  // The runtime profile of sessions that name none: "economy", "full" or "delivery".
  std::string profile = "full";
  // No planner coordinator, whatever the configuration names.
  bool plannerOff = false;
  // Replaces the configuration's [sandbox] network switch; none leaves it.
  std::optional<bool> networkOverride;
  // The "--sandbox-bash" word: "auto" or "enforce".
  std::string bashOverride = "auto";
  // Only the session's folder is writable.
  bool workspaceOnly = false;
  // A session whose shell cannot be confined is refused ("--sandbox-bash enforce").
  bool requireSandbox = false;
  // Whether the host can confine shell commands; without a probe an enforced sandbox counts as
  // unavailable.
  std::function<bool()> sandboxAvailable;
  // The teardown grace of background jobs; zero: the job manager's own.
  base::Duration jobTeardownGrace{0};

  // Refuses a working folder that is not absolute: "session cwd must be an absolute path: <cwd>".
  base::Result<std::shared_ptr<control::Controller>> NewSession(const base::Context& ctx,
                                                                acp::SessionParams params) override;
  // The global session folder.
  std::string SessionDir() override;
  // The folder checked as NewSession does, its one-time migrations run and its configuration
  // loaded; the model resolved (the given one, else the command's, else the configuration's
  // model for new sessions: "unknown model %q", "provider %q requires <KEY>", "model %q is not
  // configured", "no default_model configured"); the options "model", "effort" (only for a
  // provider with effort levels) and "work_mode".
  base::Result<acp::SessionConfigState> SessionConfigState(
      const base::Context& ctx, acp::SessionConfigStateParams params) override;
  // From the configuration of the folder: the planner mode and the shell sandbox. Fails with
  // "effective bash sandbox unavailable: <reason>" when the command requires the sandbox and the
  // host cannot confine commands.
  base::Result<acp::SessionRuntimeState> SessionRuntimeState(
      const base::Context& ctx, acp::SessionRuntimeStateParams params) override;
};

// "on" when a planner coordinator runs the session: a configuration is given, the command does
// not switch planning off, the profile is not economy, and agent.planner_model and the session's
// model both resolve, to different model ids (whatever their providers). "off" otherwise.
std::string effectiveACPPlannerMode(const config::Config* cfg, bool plannerOff,
                                    std::string_view model, std::string_view profile);

// The models sessions may pick: one select option and one model info per chat model of every
// usable provider, in configuration order, named "<provider>/<model>" and described by the
// provider's name. Both lists are empty without a configuration.
std::pair<std::vector<acp::SessionConfigSelectOption>, std::vector<acp::ModelInfo>> acpModelOptions(
    const config::Config* cfg);

// One select option per effort level, in order: "xhigh" is "XHigh", any other level is named with
// its first letter upper-cased.
std::vector<acp::SessionConfigSelectOption> acpEffortOptions(
    const std::vector<std::string>& levels);

// The factory the command's options describe. A refused option (or a help request) has been
// reported on err (the parser's usage, or one error line) when the result is an error; the
// command then exits 2.
base::Result<std::shared_ptr<acpFactory>> acpFactoryFromArgs(const ArgList& args, std::FILE* err);

// Runs the server until the client closes its input (0), the server fails (1) or the options
// are refused (2).
int acpCommand(const ArgList& args, std::string_view version);

}  // namespace kestovan::cli
