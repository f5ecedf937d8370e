// The "acp" command: the editor protocol server on standard input and output, with the session
// factory that builds one controller per editor session through runtime assembly.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "acp/acp.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"
#include "control/controller.h"

namespace kestovan::cli {

// The command's settings of the runtimes it builds, besides model and work mode. The zero value
// leaves every choice to the configuration.
struct acpRuntimeOptions {
  // No planner coordinator, whatever the configuration names.
  bool DisablePlanner = false;
  // The shell sandbox forced to "enforce"; a host that cannot enforce it refuses the session.
  bool RequireSandbox = false;
  // Replaces the configuration's [sandbox] network switch.
  std::optional<bool> SandboxNetwork;
  // Only the session's folder is writable.
  bool WorkspaceOnly = false;
};

// The session factory of the command: every session's controller is built through
// controllerBuilder() from the session's parameters and the command's defaults. It also tells the
// server a session's configuration options (model, effort, work mode) and runtime state (planner
// and shell sandbox) from the configuration of the session's folder.
class acpFactory final : public acp::Factory,
                         public acp::SessionDirProvider,
                         public acp::SessionConfigStateProvider,
                         public acp::SessionRuntimeStateProvider {
 public:
  explicit acpFactory(std::string model = {}, std::string profile = "full",
                      base::Duration job_teardown_grace = {}, acpRuntimeOptions runtime = {})
      : model_(std::move(model)),
        profile_(std::move(profile)),
        job_teardown_grace_(job_teardown_grace),
        runtime_(std::move(runtime)) {}

  // Refuses a working folder that is not absolute: "session cwd must be an absolute path: <cwd>".
  base::Result<std::shared_ptr<control::Controller>> NewSession(const base::Context& ctx,
                                                                acp::SessionParams params) override;
  // The global session folder.
  std::string SessionDir() override;
  // The folder checked as NewSession does, its legacy configuration migrated and its
  // configuration loaded; the model resolved (the given one, else the command's, else the
  // configuration's model for new sessions: "unknown model %q", "provider %q requires <KEY>",
  // "model %q is not configured", "no default_model configured"); the options "model", "effort"
  // (only for a provider with effort levels) and "work_mode".
  base::Result<acp::SessionConfigState> SessionConfigState(
      const base::Context& ctx, acp::SessionConfigStateParams params) override;
  // From the configuration of the folder, loaded read-only: the planner mode ("on" when the
  // runtime gets a planner coordinator) and the shell sandbox. Fails with "effective bash sandbox
  // unavailable: <reason>" when the command requires the sandbox and the host cannot enforce it.
  base::Result<acp::SessionRuntimeState> SessionRuntimeState(
      const base::Context& ctx, acp::SessionRuntimeStateParams params) override;

 private:
  std::string model_;                  // the model of sessions that name none
  std::string profile_;                // the runtime profile of sessions that name none
  base::Duration job_teardown_grace_;  // zero: the job manager's own
  acpRuntimeOptions runtime_;
};

// Runs the server until the client closes its input (0), the server fails (1) or the arguments
// are refused (2).
int acpCommand(const ArgList& args, std::string_view version);

}  // namespace kestovan::cli
