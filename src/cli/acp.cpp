// The "acp" command and its session factory.
#include "cli/acp.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "acp/acp.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "boot/build.h"
#include "boot/subagents.h"
#include "cli/cli_build.h"
#include "cli/run_signals.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::cli {

base::Result<std::shared_ptr<control::Controller>> acpFactory::NewSession(
    const base::Context& ctx, acp::SessionParams params) {
  std::string cwd = base::Trimmed(params.Cwd);
  if (cwd.empty()) {
    if (auto abs = paths::Abs(".")) cwd = *abs;
  } else if (!paths::IsAbs(cwd)) {
    return base::Fail(base::NewError("session cwd must be an absolute path: " + cwd));
  }
  boot::Options o;
  o.RequireKey = true;
  o.Model = boot::firstNonEmpty({params.Model, model_});
  o.TokenMode = boot::firstNonEmpty({params.RuntimeProfile, profile_});
  o.Sink = std::move(params.Sink);
  o.EffortOverride = std::move(params.EffortOverride);
  o.OnSessionRecovered = std::move(params.OnSessionRecovered);
  o.FileOverlay = std::move(params.FileOverlay);
  o.TerminalRunner = std::move(params.Terminal);
  o.ExtraPlugins = std::move(params.MCPServers);
  o.Stderr = &std::cerr;
  o.WorkspaceRoot = cwd;
  o.ReportTrustNotice = true;
  o.JobTeardownGrace = job_teardown_grace_;
  // A deletion an earlier process left unfinished completes with the session's metadata file.
  o.CleanupPendingReconciler = acp::ReconcileCleanupPending;
  return controllerBuilder()(ctx, std::move(o));
}

std::string acpFactory::SessionDir() { return paths::SessionDir(); }

base::Duration acpJobTeardownGrace() {
  constexpr std::string_view kVariable = "KESTOVAN_JOB_TEARDOWN_GRACE";
  const std::string value = base::Trimmed(base::env::Get(kVariable));
  if (value.empty()) return {};
  auto grace = base::ParseDuration(value);
  if (!grace || grace->count() < 0) {
    base::log::Warn(
        "acp: ignoring KESTOVAN_JOB_TEARDOWN_GRACE",
        {{"value", value}, {"err", grace ? base::NewError("negative duration") : grace.error()}});
    return {};
  }
  return *grace;
}

int acpCommand(const ArgList& args, std::string_view version) {
  if (!args.empty()) {
    std::fputs("usage: kestovan-cli acp\n", stderr);
    return 2;
  }
  ignoreSigpipe();
  // The dispatcher keeps the interrupt, termination and hang-up blocked for this command, so only
  // this signal thread takes them; each ends the server's context.
  auto signals = signalContext::Start(base::Background());
  if (!signals) {
    printErrorLine(stderr, signals.error().Message());
    return 1;
  }
  const std::unique_ptr<signalContext> watch = std::move(*signals);
  base::Error err =
      acp::Serve(watch->ctx(), STDIN_FILENO, STDOUT_FILENO,
                 std::make_shared<acpFactory>(std::string(), "full", acpJobTeardownGrace()),
                 "kestovan", version);
  watch->Release();
  if (err) {
    printErrorLine(stderr, err.Message());
    return 1;
  }
  return 0;
}

}  // namespace kestovan::cli
