/*
 * Carries one task through a headless agent run, from option parsing to the exit code. Options
 * that contradict each other or do not parse end it with 2 before the working folder changes or a
 * session is touched. The order after that matters: a resumed session is leased before it is
 * loaded, and the sinks are stacked before the controller that feeds them is built. Events enter
 * at the telemetry wrapper and pass inward through notifications and optional metrics to the
 * output. Once the task has run, a failure no longer returns early, so telemetry, notification,
 * metrics and closing record still follow.
 */
#include "cli/run.h"

#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>

#include "agent/textsink.h"
#include "base/clock.h"
#include "base/format.h"
#include "cli/cli_build.h"
#include "cli/console.h"
#include "cli/dispatch.h"
#include "cli/machineid.h"
#include "cli/markdown.h"
#include "cli/run_flags.h"
#include "cli/run_metrics.h"
#include "cli/run_output.h"
#include "cli/run_signals.h"
#include "cli/telemetry.h"
#include "config/load/load.h"
#include "control/binding.h"
#include "event/event.h"
#include "i18n/i18n.h"
#include "notify/notify.h"
#include "session/lease.h"
#include "session/list.h"
#include "session/load.h"
#include "session/meta.h"
#include "telemetry/telemetry.h"

namespace kestovan::cli {

namespace {

// Words are joined by one space each and the result is trimmed, so words of blanks alone give an
// empty task and the caller turns to standard input. An empty word in the middle still adds its
// space: "fix", "", "it" becomes "fix  it" with two.
std::string runJoinTask(const std::vector<std::string>& words) {
  std::string task;
  for (const auto& w : words) {
    if (!task.empty()) task += ' ';
    task += w;
  }
  return base::Trimmed(task);
}

// The run's owned resources, released in order on every way out: the controller, the signal
// context, the lease.
struct runResources {
  // Declared first, so destroyed last: the controller's recovery callback holds a plain pointer to
  // this keeper.
  control::SessionLeaseKeeper lease;
  std::unique_ptr<signalContext> signals;
  std::shared_ptr<control::Controller> controller;

  // An early return may leave the controller or the signals unset, hence the null checks. The
  // controller closes first because it was built on the signal context and its session is covered
  // by the lease.
  ~runResources() {
    if (controller) controller->Close();
    if (signals) signals->Release();
    lease.Release();
  }
};

}  // namespace

int runAgent(const std::vector<std::string>& args, std::string_view version) {
  return runAgentWith(runStreams{}, args, version);
}

int runAgentWith(const runStreams& io, const std::vector<std::string>& args,
                 std::string_view version) {
  std::FILE* err = io.err != nullptr ? io.err : stderr;
  const auto& msgs = *i18n::Current();
  ignoreSigpipe();

  // 1. Options.
  runOptions opts;
  if (parseRunOptions(args, opts, err) != optionParse::kOK) return 2;

  // 2. --auto.
  std::string permission_text = opts.permission_mode;
  // The shorthand becomes the text "auto" and goes through the same parser as a typed mode. Asking
  // whether the option was given, not what it holds, keeps a default value from counting as a
  // conflict.
  if (opts.auto_approve) {
    if (opts.Given("permission-mode")) {
      printErrorLine(err, "--auto/-y cannot be combined with --permission-mode");
      return 2;
    }
    permission_text = "auto";
  }
  // 3. Allowed-tool rules.
  auto rules = splitAllowedToolRules(opts.allowed_tools);
  if (!rules) {
    printErrorLine(err, rules.error().Message());
    return 2;
  }
  // 4. Output format.
  auto format = parseRunOutputFormat(opts.output_format);
  if (!format) {
    printErrorLine(err, format.error().Message());
    return 2;
  }
  if (opts.events_jsonl) {
    if (opts.Given("output-format")) {
      printErrorLine(err, "--events-jsonl cannot be combined with --output-format");
      return 2;
    }
    *format = runOutputFormat::EventsJSONL;
  }
  // 5. Profile and permission mode.
  auto profile = parseRuntimeProfile(opts.profile);
  if (!profile) {
    printErrorLine(err, profile.error().Message());
    return 2;
  }
  auto mode = parsePermissionMode(permission_text);
  if (!mode) {
    printErrorLine(err, mode.error().Message());
    return 2;
  }
  if (mode->plan) {
    printErrorLine(err, "--permission-mode plan requires an interactive session");
    return 2;
  }
  // Rules from the option come first, then those the permission mode brings; a rule named by both
  // is passed on once.
  std::vector<std::string> allow = *rules;
  allow.insert(allow.end(), mode->allow.begin(), mode->allow.end());
  allow = uniqueStrings(allow);

  // 6. Working folder.
  if (int rc = chdirTo(opts.dir, err); rc != 0) return rc;
  auto root = workspaceRootForDir(opts.dir);
  if (!root) {
    printErrorLine(err, root.error().Message());
    return 1;
  }

  // 7. Configuration.
  std::optional<config::Config> cfg;
  // A failed load does not end the run here: cfgp stays null, the later steps receive that null,
  // and the closing notification is skipped.
  if (auto loaded = config::Load()) cfg = std::move(*loaded);
  configureCLIThemeFromConfigForTTYOutput();
  config::Config* cfgp = cfg ? &*cfg : nullptr;

  // 8. Task.
  std::string task = runJoinTask(opts.positional);
  // Input is read only when the command line gives no task, so piped text is never appended to
  // words already given.
  if (task.empty()) task = readAllUnlessTerminal(io.in_fd);
  if (task.empty()) {
    printPlainLine(err, msgs.UsageRunHint);
    return 2;
  }

  // 9. Machine identity.
  std::string machine_key;
  // Only the event-line format needs the key, which later turns the session id into the one
  // written to the closing record. Loading it now makes a failure end the run before any session
  // is opened or copied.
  if (*format == runOutputFormat::EventsJSONL) {
    auto key = loadMachineIdentityKey();
    if (!key) {
      printErrorLine(err, "machine identity is unavailable");
      return 1;
    }
    machine_key = *key;
  }

  // 10. Session to resume.
  std::string resume = base::Trimmed(opts.resume);
  // An explicit session wins over --continue, which takes the first entry of the session list.
  if (resume.empty() && opts.continue_session) {
    auto sessions = session::ListSessions(resolveCLISessionDir());
    if (!sessions || sessions->empty()) {
      printPlainLine(err, msgs.NoSessionToResume);
      return 1;
    }
    resume = sessions->front().Path;
  }
  // 11. Copy.
  const bool text_output = *format == runOutputFormat::Text && !opts.print;
  if (opts.copy) {
    if (resume.empty()) {
      printErrorLine(err, "--copy requires --resume or --continue");
      return 2;
    }
    auto copy = copySessionForWriting(resume);
    if (!copy) {
      printErrorLine(err, copy.error().Message());
      return 1;
    }
    // From here on the lease, the load and the model choice all concern the copy, not the session
    // it came from.
    resume = *copy;
    std::string line = "continuing in a session copy: " + resume + "\n";
    // With any other output, standard output is kept for the result, so the notice goes to the
    // error stream.
    if (text_output) {
      agent::FdTextWriter(io.out_fd)(line);
    } else {
      std::fputs(line.c_str(), err);
    }
  }

  // 12. Telemetry.
  telemetry::StartOptions topts;
  topts.Mode = "run";
  topts.Version = std::string(version);
  topts.DefaultOn = false;
  topts.Profile = runtimeProfileWorkMode(*profile);
  topts.PermissionMode = permission_text;
  // Uses the options as typed, because the local resume path may by now come from --continue or be
  // a copy.
  topts.SessionMode = frontEndStartKind(opts.copy, opts.resume, opts.continue_session);
  auto reporter =
      startCLITelemetryWithIO(cfgp, io.in ? *io.in : std::cin, io.out ? *io.out : std::cout,
                              io.errs ? *io.errs : std::cerr, topts);

  // 13. Lease of the session to resume.
  runResources res;
  std::shared_ptr<session::Session> loaded;
  if (!resume.empty()) {
    // The lease comes before the load, so the history read below belongs to a session this run
    // already holds.
    if (auto lerr = res.lease.Rebind(resume)) {
      printErrorLine(err,
                     leaseRefusalText(lerr,
                                      "; close the other Kestovan window or process, or "
                                      "rerun with --copy to continue in a duplicated session"));
      return 1;
    }
    auto s = session::LoadResumableSession(resume);
    if (!s) {
      printErrorLine(err, s.error().Message());
      return 1;
    }
    loaded = *s;
  }

  // 14. Signals.
  auto signals = signalContext::Start(base::Background());
  if (!signals) {
    printErrorLine(err, signals.error().Message());
    return 1;
  }
  res.signals = std::move(*signals);
  // A reference into res.signals, valid only while res keeps that object.
  const base::Context& ctx = res.signals->ctx();
  base::Time start = base::RealClock().Now();

  // 15. Sinks, innermost first.
  std::shared_ptr<runOutputSink> output;
  std::shared_ptr<event::Sink> sink;
  if (!text_output) {
    output = std::make_shared<runOutputSink>(*format, fdOutputWriter(io.out_fd));
    sink = output;
  } else {
    // Answers are drawn as Markdown only on a terminal; piped output keeps the raw text.
    std::shared_ptr<agent::Renderer> renderer;
    const bool tty = isTTY(io.out_fd);
    int width = tty ? terminalWidth(io.out_fd) : 80;
    // A terminal that reports a width of 0 is treated as 80 columns, the same as piped output.
    if (width < 1) width = 80;
    if (tty) renderer = std::make_shared<mdRenderer>(newMarkdownRenderer(width));
    auto text = std::make_shared<agent::TextSink>(agent::FdTextWriter(io.out_fd), renderer, width);
    text->SetShowReasoning(opts.show_thinking);
    sink = text;
  }
  std::shared_ptr<metricsSink> metrics;
  if (!opts.metrics.empty()) {
    metrics = std::make_shared<metricsSink>(sink);
    sink = metrics;
  }
  sink = withNotifications(ctx, sink, cfgp);
  // The cast has to come before the telemetry wrapper replaces the outer sink. It gives null when
  // the outer sink is not a notify::Sink.
  auto notify_sink = std::dynamic_pointer_cast<notify::Sink>(sink);
  sink = telemetry::Wrap(reporter, sink);

  // 16. Model of a resumed session.
  std::string model = opts.model;
  if (!resume.empty()) model = modelForResumePath(model, resume, cfgp);

  // 17. Build.
  cliBuildOverrides overrides;
  if (!base::TrimSpace(opts.effort).empty()) overrides.Effort = opts.effort;
  overrides.PermissionAllow = allow;
  overrides.AdditionalDirs = opts.add_dirs;
  overrides.WorkspaceRoot = *root;
  overrides.HeadlessApprovalMode = mode->mode;
  overrides.OnSessionRecovered = [keeper = &res.lease](const control::SessionRecoveryInfo& info) {
    return keeper->HandleSessionRecovered(info);
  };
  auto built = setupProfileWithOverrides(ctx, model, opts.max_steps, true, sink, *profile,
                                         std::move(overrides));
  if (!built) {
    // Machine formats get a closing record even when the build fails; its session id is empty
    // because no controller exists yet.
    if (output && *format != runOutputFormat::Text) {
      if (auto ferr = output->Finalize("", start, built.error())) {
        printErrorLine(err, ferr.Message());
      }
    } else {
      printErrorLine(err, built.error().Message());
    }
    return 1;
  }
  // 18. From here the controller is closed on every way out.
  res.controller = *built;
  auto& ctl = *res.controller;
  ctl.ApplyHeadlessApprovalMode(mode->mode);
  if (loaded) ctl.Resume(loaded, resume);
  ctl.EnsureSessionPath();

  // 19. The lease follows the controller's session.
  if (auto lerr = res.lease.Rebind(ctl.SessionPath())) {
    printErrorLine(err, control::SessionInUseAdvice(lerr));
    return 1;
  }

  // 20. The task.
  base::Error run_err = ctl.Run(ctx, task);
  telemetry::RecordRecovery(reporter, ctl.DrainRecoveryMetrics());

  // 21. Completion.
  runCompletion completion = classifyRunCompletion(run_err);
  // The run emits no "turn_done" of its own: its turn's telemetry batch is stored here.
  {
    event::Event finished;
    finished.Kind = event::Kind::TurnDone;
    finished.Err = run_err;
    finished.Outcome = completion.Outcome;
    telemetry::EndTurn(sink, finished);
  }

  // 22. The closing notification decision.
  if (cfgp != nullptr) {
    event::Event done;
    done.Kind = event::Kind::TurnDone;
    done.Err = run_err;
    done.Outcome = completion.Outcome;
    auto sender = newNotificationSender()();
    notify::SendRunEnd(ctx, notify_sink.get(), sender.get(), notificationSettings(*cfgp), done);
  }

  // 23. Metrics file.
  if (metrics) {
    RunMetrics m = metrics->Metrics();
    if (auto executor = ctl.Executor()) {
      if (auto audit = executor->CapabilityAudit()) {
        MergeCapabilityAuditCounters(&m, audit.Snapshot());
      }
    }
    // A metrics file that cannot be written is reported but leaves the exit code as it was.
    if (auto werr = writeMetrics(opts.metrics, m)) printErrorLine(err, werr.Message());
  }

  // 24. The closing record.
  int exit_code = completion.ExitCode;
  if (output) {
    std::string session_id = session::BranchID(ctl.SessionPath());
    if (*format == runOutputFormat::EventsJSONL) {
      session_id = machineSessionIDWithKey(session_id, machine_key);
    }
    // A closing record that cannot be written forces exit code 1, even after a successful run.
    if (auto ferr = output->Finalize(session_id, start, run_err)) {
      printErrorLine(err, ferr.Message());
      exit_code = 1;
    }
  }

  // 25. The run's error.
  if (run_err) {
    // Machine formats match none of these branches, since their closing record was already given
    // the error. An ending that is not classed as an error prints its message as a plain line.
    if (completion.IsError && !output) {
      std::fputs("\n", err);
      printErrorLine(err, run_err.Message());
    } else if (completion.IsError && *format == runOutputFormat::Text) {
      // "--print" in the text form writes only a final answer to standard output: the failure
      // goes to standard error, or nobody would learn of it.
      printErrorLine(err, run_err.Message());
    } else if (!completion.IsError && *format == runOutputFormat::Text) {
      std::fputs("\n", err);
      printPlainLine(err, run_err.Message());
    }
  }
  std::fflush(err);
  return exit_code;
}

}  // namespace kestovan::cli
