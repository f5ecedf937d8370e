// The stages of Build and the record that carries each stage's results to the next.
//
// The front stages (1-9) settle the workspace, migrate and load the configuration, choose the
// model, emit the start-up notices and make the job manager, the delivery lease owner, the HTTP
// client, the executor provider and the shell. The controller stages (10-25: system prompt,
// memory, skills, tools, MCP servers, language servers, policy, hooks, subagents, the executor,
// planner, guardian and the controller itself) sit behind one seam, assemblyStages, which takes
// the front stages' state and returns the controller.
//
// A failed build closes what it had already made (see closeBuildState); files the migrations
// changed and notices already emitted stay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "boot/build.h"
#include "config/config.h"
#include "config/migrate/migrate.h"
#include "config/retired.h"
#include "control/controller.h"
#include "event/event.h"
#include "jobs/jobs.h"
#include "netclient/http.h"
#include "netclient/netclient.h"
#include "provider/types.h"
#include "sandbox/shell.h"
#include "tool/registry.h"
#include "workspacelease/workspacelease.h"

namespace kestovan::boot {

// Everything the stages hand on, in the order they fill it.
struct buildState {
  Options opts;  // Build's own copy

  // Stage 1: the workspace root (empty when the working folder cannot be read), the normalised
  // extra folders, and the four legacy migrations' outcomes (reported in stage 5).
  std::string workspace_root;
  std::vector<std::string> additional_dirs;
  config::LegacyMigrationOutcome settings_migration;
  config::MigrationResult step_limits_migration;
  config::MigrationResult redact_migration;
  config::MigrationResult memory_compiler_migration;

  // Stage 2: the configuration snapshot every later stage and callback reads.
  config::Config cfg;

  // Stage 3: the requested and resolved references, the build's private provider entry, the
  // normalised token mode, the profile word with its two flags, and the keep policy.
  std::string requested_model;
  std::string resolved_model;
  config::ProviderEntry entry;
  std::string token_mode;  // "economy", "delivery" or "full"
  std::string profile;     // "economy", "delivery" or "balanced"
  bool economy = false;
  bool delivery = false;
  uint32_t keep_policy = 0;

  // Stage 5: the runtime's sink (serialising wrapper, or the discarding sink).
  std::shared_ptr<event::Sink> sink;

  // Stage 6: the stalled-job span, the job manager's options in the order given, the manager,
  // and the lease owner (delivery profile only; absent otherwise).
  base::Duration stalled_warning{0};
  std::vector<jobs::Option> job_options;
  std::shared_ptr<jobs::Manager> jobs;
  workspacelease::Owner lease;

  // Stage 7: the session folder, whose pending clean-ups stage 7 has reconciled (the controller's
  // own reconciliation at construction need not run again).
  std::string session_dir;

  // Stage 8: the proxy settings (also for every later provider), the HTTP client and the
  // executor provider.
  netclient::ProxySpec proxy;
  std::optional<netclient::HTTPClient> http;
  std::shared_ptr<provider::Provider> provider;

  // Stage 9: the shell commands run in.
  sandbox::Shell shell;

  // Stage 13 (controller stages): the runtime's tool registry, in the order tools were added.
  std::shared_ptr<tool::Registry> registry;
};

// Stages 10 to 25: turn the front stages' state into the controller. On an error Build closes
// what the state holds; a finisher that made more (servers, language servers) closes that itself.
class assemblyStages {
 public:
  virtual ~assemblyStages() = default;
  virtual base::Result<std::shared_ptr<control::Controller>> finish(const base::Context& ctx,
                                                                    buildState& st) = 0;
};

// The controller stages of this build.
std::shared_ptr<assemblyStages> defaultAssemblyStages();

// Build with the given controller stages.
base::Result<std::shared_ptr<control::Controller>> buildWith(const base::Context& ctx, Options opts,
                                                             assemblyStages& stages);

// Closes what the front stages made: the job manager and the lease owner.
void closeBuildState(buildState& st);

// The front stages, in order.
base::Error stageWorkspace(const base::Context& ctx, buildState& st);       // 1
base::Error stageConfiguration(const base::Context& ctx, buildState& st);   // 2
base::Error stageModel(const base::Context& ctx, buildState& st);           // 3
base::Error stageValidation(const base::Context& ctx, buildState& st);      // 4
base::Error stageNotices(const base::Context& ctx, buildState& st);         // 5
base::Error stageJobs(const base::Context& ctx, buildState& st);            // 6
base::Error stageCleanupPending(const base::Context& ctx, buildState& st);  // 7
base::Error stageNetwork(const base::Context& ctx, buildState& st);         // 8
base::Error stageShell(const base::Context& ctx, buildState& st);           // 9

// Helpers of the stages, exposed for their tests.

// The stalled-job span of `stalled_warning_seconds`: unset or negative 900 s, at most 86400 s, 0
// stays 0.
base::Duration stalledWarningSpan(const std::optional<int64_t>& seconds);
// The keep policy of `keep` in [agent]: absent 1; else "errors" adds 1, "user_marked" adds 2
// (entries trimmed, compared exactly).
uint32_t agentKeepPolicy(const std::optional<config::StringList>& keep);
// One notice of the build at level on the runtime's sink (nothing before stage 5 made the sink).
void emitBuildNotice(const buildState& st, event::Level level, std::string text,
                     std::string detail = "");
// The runtime's sink: the discarding sink for a null one, else a serialising wrapper.
std::shared_ptr<event::Sink> runtimeSink(std::shared_ptr<event::Sink> sink);

}  // namespace kestovan::boot
