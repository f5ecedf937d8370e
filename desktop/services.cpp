#include "desktop/services.h"

#include <signal.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/format.h"
#include "config/accessors.h"
#include "config/load/load.h"
#include "config/load/load_edit.h"
#include "crashreport/crashreport.h"
#include "crashreport/signal_stack.h"
#include "desktop/app.h"
#include "desktop/remote_askpass.h"
#include "paths/locations.h"

namespace kestovan::desktop {

std::shared_ptr<base::ReadySignal> NewSignal() { return std::make_shared<base::ReadySignal>(); }

std::shared_ptr<base::ReadySignal> NewClosedSignal() {
  auto s = std::make_shared<base::ReadySignal>();
  s->Raise();
  return s;
}

// ---- previous run, healthy configuration, updates ----

PreviousRunObservation StartupTracker::ObservePreviousRun() const { return {}; }

StartupTracker NewStartupTracker(std::string path) { return StartupTracker(std::move(path)); }

base::Error RecordHealthyConfig(std::string_view) { return {}; }

std::pair<bool, base::Error> archiveSupersededLegacyUpdateAfterReady() { return {false, {}}; }

AskPassResult RunRemoteAskPassHelper(const base::Context& ctx, const std::vector<std::string>& args,
                                     const EnvLookup& lookupEnv, std::ostream& out) {
  if (!lookupEnv) return {};
  const RemoteAskPassHelperOutcome outcome = RunRemoteAskPassHelper(
      ctx, args, [&lookupEnv](const std::string& name) { return lookupEnv(name); },
      [&out](std::string_view data) -> base::Error {
        // A closed reader must fail the write, not end the process with a signal.
        ::signal(SIGPIPE, SIG_IGN);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.flush();
        return out ? base::Error() : base::NewError("write standard output");
      });
  return {outcome.Applied, outcome.ExitCode};
}

// ---- fatal crashes ----

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void fatalSignal(int sig) {
  crashreport::WriteSignalStack(sig);
  // Blocked while this runs; delivered with the default action on return.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void capturePreviousFatalCrash() {
  std::string home = paths::KestovanHomeDir();
  if (!home.empty()) crashreport::ConvertSignalStacks(home);
}

void installFatalCrashOutput() {
  std::string home = paths::KestovanHomeDir();
  if (home.empty()) return;
  crashreport::PrepareSignalStack(home, kProgramVersion);
  struct sigaction action {};
  action.sa_handler = fatalSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) {
    // A handler someone else installed (a sanitizer's, say) is left in place.
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        (current.sa_flags & SA_SIGINFO) == 0) {
      ::sigaction(sig, &action, nullptr);
    }
  }
}

// ---- metrics ----

bool desktopMetricsWanted(const config::Config* cfg, std::string_view version) {
  return cfg != nullptr && version != "dev" && config::DesktopMetrics(cfg);
}

base::Error MigrateLegacyCredentialsForRoot(std::string_view root) {
  // An isolated home (KESTOVAN_HOME set and not blank) has no legacy store of its own.
  if (!paths::IsolatedHomeDir().empty()) return {};
  return config::migrateLegacyCredentialsIfNeededForRoot(base::Background(), root);
}

config::Config loadUserConfigForEdit() {
  return config::loadForEdit(paths::UserConfigPath(), true);
}

// ---- the App's neighbours ----

bool App::startTray() {
  // No tray can be shown on this platform yet: the tray "starts" once with a ready signal that is
  // never raised, so a close to the background waits its 500 ms and then lets the window close.
  std::unique_lock lock(mu);
  if (!trayReadyCh) trayReadyCh = NewSignal();
  return true;
}

void App::setTray(std::shared_ptr<base::ReadySignal> readySignal) {
  std::unique_lock lock(mu);
  trayReady = false;
  trayReadyCh = std::move(readySignal);
}

void App::markTrayReady() {
  std::shared_ptr<base::ReadySignal> ch;
  {
    std::unique_lock lock(mu);
    trayReady = true;
    ch = trayReadyCh;
  }
  if (ch) ch->Raise();
}

void App::stopTray() {}

void App::flushPendingCrash() {}

void App::showMainWindowFrom(std::string_view) {
  ShellContext ctx = shellContext();
  if (!ctx) return;
  showFromBackground(ctx, backgroundMaximised.exchange(false));
}

bool App::goSafe(std::string name, std::function<void()> fn) {
  return tasks_.go(std::move(name), std::move(fn));
}

void App::joinTasks() {
  tasksCancel_();
  // Tasks hold the App by a plain pointer, so the App never ends on one of them.
  tasks_.close();
}

void App::stopBackgroundServices() {
  // The restore and every other task of the App stop now: nothing adds a tab or starts a build
  // once shutdown has begun collecting them.
  tasksCancel_();
  stopDeferredRebuildRetry();
  // The hang watchdog, the heartbeat engine and the terminals do not exist yet; the tray has
  // nothing to end. The bot runtime stops before the remote runtime.
  stopWorkbench();
  if (botRuntime) botRuntime->close("stopped", "bot runtime stopped");
  stopRemoteRuntime();
  stopTray();
}

void App::setDesktopLocale(std::string_view tag) {
  std::string t = base::LowerTrimmed(tag);
  int32_t locale = 1;
  if (t.starts_with("zh-tw") || t.starts_with("zh-hant")) {
    locale = 3;
  } else if (t.starts_with("zh")) {
    locale = 2;
  }
  desktopLocale.store(locale);
}

}  // namespace kestovan::desktop
