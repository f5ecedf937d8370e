#include "cli/chat_repl.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "boot/provider.h"
#include "boot/workspace.h"
#include "cli/console.h"
#include "cli/run_flags.h"
#include "cli/run_signals.h"
#include "cli/telemetry.h"
#include "cli/theme.h"
#include "cli/tui_diagnostics.h"
#include "config/accessors.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "control/binding.h"
#include "fileutil/fd.h"
#include "i18n/i18n.h"
#include "paths/locations.h"
#include "session/lease.h"
#include "session/list.h"
#include "session/load.h"
#include "telemetry/telemetry.h"
#include "trust/apply.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// How long the chat's end waits for a runtime switch that is still building.
constexpr auto kSwitchBuildGrace = std::chrono::seconds(10);

// The configuration as the chat may use it: loaded for the working folder and passed through the
// workspace's trust, so that an untrusted project's loosening values (its status-line command
// among them) never take effect. None when it does not load.
std::optional<trust::TrustedConfig> chatLoadConfig(const std::string& workspace) {
  auto cfg = config::Load();
  if (!cfg) return std::nullopt;
  return trust::ApplyWorkspaceTrust(std::move(*cfg), workspace);
}

// The signal thread of a running chat: hang-up and termination become the chat's shutdown
// message (given up once the program has ended; Send never blocks), a window-size change a
// resize of the program. A stop from outside (kill -TSTP) becomes the program's own suspend, so
// the terminal is handed back before the process stops; a continue, however the stop came, puts
// the terminal and the screen right again.
class chatSignals {
 public:
  explicit chatSignals(tui::Program& program) : program_(program) {}
  ~chatSignals() { Stop(); }

  base::Error Start() {
    auto watcher = signalWatcher::Start({SIGHUP, SIGTERM, SIGWINCH, SIGTSTP, SIGCONT},
                                        [this](int sig) {
                                          switch (sig) {
                                            case SIGWINCH:
                                              program_.NotifyResize();
                                              break;
                                            case SIGTSTP:
                                              program_.Suspend();
                                              break;
                                            case SIGCONT:
                                              program_.NotifyContinued();
                                              break;
                                            default:
                                              program_.Send(tuiShutdownMsg{});
                                              break;
                                          }
                                        },
                                        // Threads started before the watcher do not block the stop
                                        // signal: its handler brings it here from any of them.
                                        {SIGTSTP});
    if (!watcher) return watcher.error();
    watcher_ = std::move(*watcher);
    return {};
  }

  void Stop() {
    if (watcher_) watcher_->Release();
    watcher_.reset();
  }

 private:
  tui::Program& program_;
  std::unique_ptr<signalWatcher> watcher_;
};

// What a started chat owns, given up in this order on every way out: the event sink turns to
// discard mode (a controller task blocked on the full queue wakes, and the turn cancelled below
// can still report its end), the replaced controllers are released oldest first, the bound one
// is closed (its running turn is cancelled and saves on its way out, under the lease), the lease
// goes, the diagnostic log closes.
struct chatResources {
  std::unique_ptr<tuiDiagnostics> diag;
  std::shared_ptr<control::SessionLeaseKeeper> lease =
      std::make_shared<control::SessionLeaseKeeper>();
  std::shared_ptr<eventSink> sink;
  std::vector<std::shared_ptr<control::Controller>> older;
  std::shared_ptr<control::Controller> bound;

  ~chatResources() { Shutdown(); }
  void Shutdown() {
    if (done) return;
    done = true;
    if (sink) sink->Discard();
    control::ShutdownSession(older, bound, lease.get());
    if (diag) diag->Close();
  }
  bool done = false;
};

}  // namespace

sessionPickerFunc& pickSessionToResume() {
  static sessionPickerFunc picker = pickSessionToResumeUnavailable;
  return picker;
}

std::pair<std::string, int> pickSessionToResumeUnavailable() {
  const auto& msgs = *i18n::Current();
  auto sessions = session::ListSessions(resolveCLISessionDir());
  if (!sessions || sessions->empty()) {
    printPlainLine(stderr, msgs.NoSessionToResume);
    return {"", 1};
  }
  if (!isInteractive()) {
    printPlainLine(stderr, msgs.ResumeRequiresTTY);
    return {"", 1};
  }
  printPlainLine(stderr, "session picker: not available in this build");
  return {"", 1};
}

interactiveSetupFunc& interactiveSetup() {
  static interactiveSetupFunc setup;
  return setup;
}

base::Error adoptCarriedHistoryPreservingProfileAndGrants(
    control::Controller& next, std::vector<provider::Message> carried, const std::string& path,
    const std::shared_ptr<control::SessionAPI>& previous) {
  // The new runtime's system prompt (its profile, tools and instructions) wins.
  provider::SharedMessages own = next.History();
  if (!own.empty() && own.front().Role == "system") {
    if (!carried.empty() && carried.front().Role == "system") {
      carried.front() = own.front();
    } else {
      carried.insert(carried.begin(), own.front());
    }
  }
  next.AdoptHistory(std::move(carried), path);
  if (previous) next.RestoreSessionAuthorizations(previous->SessionAuthorizations());
  if (!path.empty()) {
    if (auto err = next.Snapshot()) return base::Errorf("snapshot after runtime switch: {}", err);
  }
  return {};
}

buildControllerFunc newChatRebuild(chatRebuildState state) {
  auto shared = std::make_shared<chatRebuildState>(std::move(state));
  return [shared](const controllerBuildSpec& spec, std::vector<provider::Message> carried,
                  std::string path, std::shared_ptr<control::SessionAPI> previous)
             -> base::Result<std::shared_ptr<control::SessionAPI>> {
    cliBuildOverrides overrides = *shared->overrides;
    if (spec.EffortOverride) overrides.Effort = spec.EffortOverride;
    auto built = setupQuietProfile(shared->ctx, spec.ModelRef, shared->max_steps, false,
                                   shared->sink, spec.RuntimeProfile, std::move(overrides));
    if (!built) return base::Fail(built.error());
    if (spec.EffortOverride) shared->overrides->Effort = spec.EffortOverride;
    std::shared_ptr<control::Controller> next = *built;
    if (path.empty() && !next->SessionDir().empty()) {
      path = session::NewSessionPath(next->SessionDir(), next->Label());
    }
    if (auto err = adoptCarriedHistoryPreservingProfileAndGrants(*next, std::move(carried), path,
                                                                 previous)) {
      next->Close();
      return base::Fail(err);
    }
    // The session goes on: the replaced controller's session end never runs (it is released,
    // not closed), so the new one must know the session started, or it would start it again and
    // its own close would skip the end. (Taken only once the build succeeded: a failed one is
    // closed above, and must not end the session that goes on.)
    next->InheritLifecycleFrom(std::dynamic_pointer_cast<control::Controller>(previous));
    next->EnableInteractiveApproval();
    next->applyPlanMode(spec.PlanMode);
    if (!spec.ToolApprovalMode.empty()) next->ApplyToolApprovalMode(spec.ToolApprovalMode);
    return std::shared_ptr<control::SessionAPI>(next);
  };
}

void prepareNativeScrollback(int fd, int rows) {
  std::string bytes = "\x1b[3J\x1b[2J\x1b[H";
  if (rows > 0) bytes.append(static_cast<size_t>(rows), '\n');
  fileutil::WriteAll(fd, bytes);  // best effort: the frame draws over whatever is there
}

int chatREPL(const std::vector<std::string>& args, std::string_view version) {
  const auto& msgs = *i18n::Current();
  ignoreSigpipe();

  // 1. Options (the optional "--resume" value joined first).
  chatOptions opts;
  if (parseChatOptions(args, opts, stderr) != optionParse::kOK) return 2;

  // 2. Rules, profile and permission mode (plan mode included).
  auto rules = splitAllowedToolRules(opts.allowed_tools);
  if (!rules) {
    printErrorLine(stderr, rules.error().Message());
    return 2;
  }
  auto profile = parseRuntimeProfile(opts.profile);
  if (!profile) {
    printErrorLine(stderr, profile.error().Message());
    return 2;
  }
  auto mode = parsePermissionMode(opts.permission_mode);
  if (!mode) {
    printErrorLine(stderr, mode.error().Message());
    return 2;
  }
  std::vector<std::string> allow = *rules;
  allow.insert(allow.end(), mode->allow.begin(), mode->allow.end());
  allow = uniqueStrings(allow);

  // 3. Working folder.
  if (int rc = chdirTo(opts.dir, stderr); rc != 0) return rc;
  auto root = workspaceRootForDir(opts.dir);
  if (!root) {
    printErrorLine(stderr, root.error().Message());
    return 1;
  }
  const std::string workspace = boot::resolveWorkspaceRoot(*root);

  // 4. Configuration and theme.
  auto trusted = chatLoadConfig(workspace);
  std::optional<config::Config> cfg;
  std::string trust_notice;
  if (trusted) {
    cfg = std::move(trusted->config);
    trust_notice = std::move(trusted->notice);
    configureCLIThemeWithStyle(config::UITheme(&*cfg), config::UIThemeStyle(&*cfg));
    setCLICursorShape(config::UICursorShape(&*cfg));
  }
  config::Config* cfgp = cfg ? &*cfg : nullptr;

  // 5. Diagnostic log: from here no record reaches the terminal.
  chatResources res;
  res.diag = startTUIDiagnostics(paths::KestovanHomeDir());

  // 6. Session to resume.
  std::string resume = base::Trimmed(opts.resume);
  if (base::ToLowerASCII(resume) == "true") resume = std::string(kResumePickerSentinel);
  if (base::ToLowerASCII(resume) == "false") resume.clear();
  const std::string start_kind = frontEndStartKind(opts.copy, resume, opts.continue_session);
  std::string session_path;
  if (resume == kResumePickerSentinel) {
    auto [picked, code] = pickSessionToResume()();
    if (code != 0) return code;
    session_path = picked;
  } else if (!resume.empty()) {
    auto found = resolveSessionQuery(resolveCLISessionDir(), resume);
    if (!found) {
      printErrorLine(stderr, found.error().Message());
      return 1;
    }
    session_path = *found;
  } else if (opts.continue_session) {
    auto sessions = session::ListSessions(resolveCLISessionDir());
    if (!sessions || sessions->empty()) {
      printPlainLine(stderr, msgs.NoSessionToResume);
      return 1;
    }
    session_path = sessions->front().Path;
  }

  // 7. Copy.
  if (opts.copy) {
    if (session_path.empty()) {
      printErrorLine(stderr, "--copy requires --resume or --continue");
      return 2;
    }
    auto copy = copySessionForWriting(session_path);
    if (!copy) {
      printErrorLine(stderr, copy.error().Message());
      return 1;
    }
    session_path = *copy;
    std::fprintf(stdout, "continuing in a session copy: %s\n", session_path.c_str());
    std::fflush(stdout);
  }

  // 8. Telemetry.
  telemetry::StartOptions topts;
  topts.Mode = "tui";
  topts.Version = std::string(version);
  topts.DefaultOn = isInteractive();
  topts.Profile = runtimeProfileWorkMode(*profile);
  topts.PermissionMode = opts.permission_mode;
  topts.SessionMode = start_kind;
  auto reporter = startCLITelemetryWithIO(cfgp, std::cin, std::cout, std::cerr, topts);

  // 9. Lease of the session to resume.
  if (!session_path.empty()) {
    if (auto lerr = res.lease->Rebind(session_path)) {
      if (base::Is(lerr, session::ErrSessionLeaseHeld)) {
        printErrorLine(stderr,
                       control::SessionInUseMessage(lerr) +
                           "; close the other Kestovan window or process, or rerun with --copy to "
                           "continue in a duplicated session");
      } else {
        printErrorLine(stderr, lerr.Message());
      }
      return 1;
    }
  }

  // 10. The model of a resumed session.
  std::string model = opts.model;
  if (!session_path.empty()) model = modelForResumePath(model, session_path, cfgp);

  // 11. The event queue and the sinks, innermost first.
  const base::Context ctx = base::Background();
  auto queue = std::make_shared<agentEventQueue>(kAgentEventQueueSize);
  res.sink = std::make_shared<eventSink>(queue);
  std::shared_ptr<event::Sink> sink = withNotifications(ctx, res.sink, cfgp);
  sink = telemetry::Wrap(reporter, sink);

  // 12. Overrides: build warnings go to the diagnostic log, never over the screen.
  auto overrides = std::make_shared<cliBuildOverrides>();
  if (!base::TrimSpace(opts.effort).empty()) overrides->Effort = opts.effort;
  overrides->PermissionAllow = allow;
  overrides->AdditionalDirs = opts.add_dirs;
  overrides->WorkspaceRoot = *root;
  overrides->Stderr = &res.diag->Stream();
  overrides->OnSessionRecovered = [keeper = res.lease](const control::SessionRecoveryInfo& info) {
    return keeper->HandleSessionRecovered(info);
  };

  // 13-15. Build, with one setup run when the configured model disappeared and nothing is
  // configured at all.
  auto build = [&] {
    return setupProfileWithOverrides(ctx, model, opts.max_steps, false, sink, *profile, *overrides);
  };
  auto built = build();
  if (!built && base::Is(built.error(), boot::ErrUnknownModel) && isInteractive() &&
      paths::SourcePathForRoot(".").empty() && interactiveSetup()) {
    printPlainLine(stderr, msgs.ReconfigureOnUnknownModel);
    std::string cfg_path = paths::UserConfigPath();
    if (cfg_path.empty()) cfg_path = "kestovan.toml";
    if (int rc = interactiveSetup()(cfg_path, paths::UserCredentialsPath()); rc != 0) return rc;
    built = build();
  }
  if (!built) {
    printErrorLine(stderr, built.error().Message());
    return 1;
  }
  res.bound = *built;
  control::Controller& ctl = *res.bound;

  // 16. The resumed conversation, or a fresh session path.
  if (!session_path.empty()) {
    auto loaded = session::LoadResumableSession(session_path);
    if (!loaded) {
      printErrorLine(stderr, loaded.error().Message());
      return 1;
    }
    ctl.Resume(*loaded, session_path);
  }
  ctl.EnsureSessionPath();

  // 17. The lease follows the controller's session.
  if (auto lerr = res.lease->Rebind(ctl.SessionPath())) {
    printErrorLine(stderr, control::SessionInUseAdvice(lerr));
    return 1;
  }

  // 18. Start-up warning, from the configuration as it is now (a setup run may have written one);
  // the chat model takes the same.
  std::string warning;
  auto again = chatLoadConfig(workspace);
  if (again) {
    auto resolved = resolveModelForCLI(opts.model, &again->config);
    if (!resolved) {
      warning = resolved.error().Message();
    } else if (!resolved->ref.empty()) {
      if (auto verr = config::Validate(&again->config, resolved->ref)) warning = verr.Message();
    }
  }

  // 19. Width.
  int width = isTTY(STDOUT_FILENO) ? terminalWidth(STDOUT_FILENO) : 80;
  if (width < 1) width = 80;

  // 20. Approvals.
  ctl.EnableInteractiveApproval();
  applyPermissionMode(&ctl, mode->mode, mode->plan);
  if (opts.skip_permissions) ctl.SetAutoApproveTools(true);

  // 21. The chat model.
  auto chat = newChatTUI(res.bound, warning, queue, width);
  chat->planMode = mode->plan;
  chat->leases = res.lease;
  if (again) {
    chat->outputStyle = again->config.agent.output_style;
    chat->statuslineCmd = again->config.statusline.command;
    chat->showReasoning = again->config.ui.show_reasoning;
    chat->cfg = std::make_shared<const config::Config>(std::move(again->config));
  }
  chat->buildController = newChatRebuild(chatRebuildState{
      .ctx = ctx, .max_steps = opts.max_steps, .sink = sink, .overrides = overrides});
  chat->runtimeProfile = *profile;
  if (!base::TrimSpace(opts.effort).empty()) chat->effortOverride = base::Trimmed(opts.effort);
  chat->refreshEffortStatus();
  if (!base::TrimSpace(trust_notice).empty()) chat->startupNotices.push_back(trust_notice);

  // 22. A native-scrollback chat starts at the bottom of an empty terminal.
  if (chat->nativeScrollback) prepareNativeScrollback(STDOUT_FILENO, chat->bottomRows());

  // 23-25. The program, with the signal task, until the chat quits.
  base::Error run_err;
  {
    tui::Program program(*chat);
    chatSignals signals(program);
    if (auto serr = signals.Start()) base::log::Warn("chat: signals", {{"err", serr}});
    // Run makes this thread the update thread, the one reader of the event queue.
    res.sink->SetConsumerThread(std::this_thread::get_id());
    run_err = program.Run();
    signals.Stop();
  }

  // A switch still building when the chat ended, or whose message came after the end: its
  // controller goes with the replaced ones (a build that outlasts the wait releases its own).
  for (auto& c : chat->switches->finish(kSwitchBuildGrace)) {
    chat->oldControllers.push_back(std::move(c));
  }

  // 26. The controllers of the final model: the replaced ones, then the bound one. Each one's
  // recovery metrics go to the reporter: a replaced one's before it is released, the bound one's
  // once it is closed (a turn that quitting cancelled ends there).
  for (const auto& old : chat->oldControllers) {
    if (!old) continue;
    telemetry::RecordRecovery(reporter, old->DrainRecoveryMetrics());
    if (auto c = std::dynamic_pointer_cast<control::Controller>(old)) res.older.push_back(c);
  }
  if (auto bound = std::dynamic_pointer_cast<control::Controller>(chat->ctrl)) {
    // A switch files the first controller among the older ones; it is released either way.
    if (bound != res.bound && std::ranges::find(res.older, res.bound) == res.older.end()) {
      telemetry::RecordRecovery(reporter, res.bound->DrainRecoveryMetrics());
      res.older.insert(res.older.begin(), res.bound);
    }
    res.bound = bound;
  }
  chat.reset();
  res.Shutdown();
  if (res.bound) telemetry::RecordRecovery(reporter, res.bound->DrainRecoveryMetrics());

  // 27. The program's own failure, after the controllers are closed.
  if (run_err) {
    printErrorLine(stderr, run_err.Message());
    return 1;
  }
  return 0;
}

}  // namespace kestovan::cli
