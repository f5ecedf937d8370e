// The "acp" command: the editor protocol server on standard input and output, with the session
// factory that builds one controller per editor session through runtime assembly.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "acp/acp.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"
#include "control/controller.h"

namespace kestovan::cli {

// The session factory of the command: every session's controller is built through
// controllerBuilder() from the session's parameters and the command's defaults.
class acpFactory final : public acp::Factory, public acp::SessionDirProvider {
 public:
  explicit acpFactory(std::string model = {}, std::string profile = "full",
                      base::Duration job_teardown_grace = {})
      : model_(std::move(model)),
        profile_(std::move(profile)),
        job_teardown_grace_(job_teardown_grace) {}

  // Refuses a working folder that is not absolute: "session cwd must be an absolute path: <cwd>".
  base::Result<std::shared_ptr<control::Controller>> NewSession(const base::Context& ctx,
                                                                acp::SessionParams params) override;
  // The global session folder.
  std::string SessionDir() override;

 private:
  std::string model_;                  // the model of sessions that name none
  std::string profile_;                // the runtime profile of sessions that name none
  base::Duration job_teardown_grace_;  // zero: the job manager's own
};

// The teardown grace of background jobs the environment asks for: KESTOVAN_JOB_TEARDOWN_GRACE, a
// duration such as "500ms" or "2s". Zero (the job manager's default) when unset or blank; a value
// that does not read as a duration, or a negative one, is ignored with a logged warning.
base::Duration acpJobTeardownGrace();

// Runs the server until the client closes its input (0), the server fails (1) or the arguments
// are refused (2).
int acpCommand(const ArgList& args, std::string_view version);

}  // namespace kestovan::cli
