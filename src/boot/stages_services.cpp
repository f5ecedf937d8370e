// Stages 6 to 9 of Build: the job manager with the delivery workspace lease, the pending
// session clean-ups, the proxy-aware HTTP client with the executor provider, and the shell.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <utility>

#include "boot/build_stages.h"
#include "boot/provider.h"
#include "boot/services.h"
#include "config/accessors.h"
#include "control/binding.h"
#include "jobs/jobs.h"
#include "paths/locations.h"

namespace kestovan::boot {

namespace {

constexpr int64_t kServicesDefaultStalledSeconds = 900;
constexpr int64_t kServicesMaxStalledSeconds = 86400;

}  // namespace

base::Duration stalledWarningSpan(const std::optional<int64_t>& seconds) {
  int64_t s = seconds.value_or(-1);
  if (s < 0) s = kServicesDefaultStalledSeconds;
  s = std::min(s, kServicesMaxStalledSeconds);
  return std::chrono::seconds(s);
}

base::Error stageJobs(const base::Context&, buildState& st) {
  st.stalled_warning = stalledWarningSpan(st.cfg.tools.background_jobs.stalled_warning_seconds);
  st.job_options = {stalledWarningOption(st.stalled_warning), sessionOwnershipOption()};
  if (st.opts.JobTeardownGrace > base::Duration::zero()) {
    st.job_options.push_back(jobs::WithTeardownGrace(st.opts.JobTeardownGrace));
  }
  if (st.delivery) {
    auto owner = workspacelease::New(st.workspace_root, paths::WorkspaceLeaseDir(),
                                     leaseWaitNotice(st.sink));
    if (!owner) return base::Errorf("initialize Delivery workspace lease: {}", owner.error());
    st.lease = std::move(*owner);
    st.job_options.push_back(jobStartOption(st.lease));
  }
  st.jobs = jobs::NewManager(st.sink, st.job_options);
  return {};
}

base::Error stageCleanupPending(const base::Context&, buildState& st) {
  st.session_dir = st.opts.SessionDir.empty() ? paths::SessionDir() : st.opts.SessionDir;
  const auto& reconcile = st.opts.CleanupPendingReconciler;
  const base::Error err =
      reconcile ? reconcile(st.session_dir) : control::ReconcileCleanupPending(st.session_dir);
  if (err) {
    event::Event e;
    e.Kind = event::Kind::Notice;
    e.Level = event::Level::Warn;
    e.Text = "cleanup-pending reconciliation failed: " + err.Message();
    st.sink->Emit(std::move(e));
  }
  return {};
}

base::Error stageNetwork(const base::Context&, buildState& st) {
  st.proxy = config::NetworkProxySpec(&st.cfg);
  if (auto chooser = netclient::ProxyFunc(st.proxy); !chooser) return chooser.error();
  auto http = netclient::NewHTTPClient({}, st.proxy);
  if (!http) return http.error();
  st.http = std::move(*http);
  // A front end's resolver builds its own providers. Otherwise the provider is built from this
  // build's entry, so the effort override's "adaptive" thinking of stage 3 reaches it (a fresh
  // lookup of the reference would drop it, and an anthropic entry then sends no effort at all).
  auto p = st.opts.ProviderResolver
               ? resolveProvider(st.cfg, st.resolved_model, st.opts.EffortOverride,
                                 st.opts.ProviderResolver.get(), st.proxy)
               : NewProviderWithProxy(st.entry, st.proxy);
  if (!p) return p.error();
  st.provider = std::move(*p);
  return {};
}

base::Error stageShell(const base::Context& ctx, buildState& st) {
  st.shell = sandbox::ResolveShell(ctx, ShellSettingFor(st.cfg, st.workspace_root),
                                   st.opts.Stderr ? st.opts.Stderr : &std::cerr);
  return {};
}

sandbox::ShellSetting ShellSettingFor(const config::Config& cfg, std::string_view workspace_root) {
  const auto& shell = cfg.tools.shell;
  // A shell path the project file names must lie outside the workspace (sandbox's rule).
  const bool from_project = cfg.project_keys.contains({"tools", "shell", "path"});
  return sandbox::ShellSetting{
      .prefer = shell.prefer,
      .path = shell.path,
      .path_origin =
          from_project ? sandbox::SettingOrigin::kProject : sandbox::SettingOrigin::kUser,
      .workspace_root = std::string(workspace_root),
  };
}

}  // namespace kestovan::boot
