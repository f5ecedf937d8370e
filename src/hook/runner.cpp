/*
 * Turns events of the program into hook runs and their results into answers for the caller. Each
 * event method fills a payload that already holds the session and working directory, sends it
 * through run, and passes the result to handle, which reports what did not pass and returns the
 * block verdict. Methods whose hooks can give something back, such as context, replaced reasoning
 * or a permission, then read the outcomes again. The session ID is shared under a lock, and
 * background runs are tracked in async_, which the destructor waits for.
 */
#include "hook/runner.h"

#include <mutex>

#include "base/format.h"

namespace kestovan::hook {

namespace {

constexpr size_t kShownCommandRunes = 60;

// The first n characters of s and "…" when s is longer.
std::string clipRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size(); ++count) {
    // Checked only while text is left, so a text of exactly n characters gets no ellipsis: with n
    // = 3, "abc" stays and "abcd" becomes "abc…". Stepping by decoded size keeps the cut between
    // characters, not inside one.
    if (count == n) return std::string(s.substr(0, i)) + "…";
    size_t size = 0;
    base::DecodeRune(s, i, size);
    i += size;
  }
  return std::string(s);
}

// An absent value and a blank one both give the fallback; " x " gives "x".
std::string firstTrimmed(std::optional<std::string_view> v, std::string_view fallback) {
  if (v && !base::TrimSpace(*v).empty()) return std::string(base::TrimSpace(*v));
  return std::string(fallback);
}

}  // namespace

std::string FormatOutcome(const Outcome& o) {
  std::string detail(base::TrimSpace(o.Stderr));
  // Standard output is shown only when standard error is blank. SessionStart relies on this to
  // show a problem text placed in Stdout.
  if (detail.empty()) detail = std::string(base::TrimSpace(o.Stdout));
  std::string command = o.Hook.Command;
  // A hook without a command is shown by its context file, so the line still says which hook it
  // was.
  if (command.empty() && !o.Hook.ContextFile.empty()) command = "context:" + o.Hook.ContextFile;
  // Only the command is clipped; the detail added below keeps its full length.
  std::string text = fmt::format("hook [{}/{}] {} — {}{}", o.Hook.scope, o.Hook.event,
                                 clipRunes(command, kShownCommandRunes), o.decision,
                                 o.Truncated ? " (output truncated)" : "");
  if (!detail.empty()) text += ": " + detail;
  return text;
}

Runner::Runner(std::vector<ResolvedHook> hooks, std::string cwd, Spawner spawner, Notify notify,
               bool project_trusted)
    : hooks_(std::move(hooks)),
      cwd_(std::move(cwd)),
      spawner_(std::move(spawner)),
      notify_(std::move(notify)),
      project_trusted_(project_trusted) {}

// Run is given a pointer to async_, so background runs must end before the members are destroyed.
Runner::~Runner() { async_.Wait(); }

std::shared_ptr<Runner> NewRunner(std::vector<ResolvedHook> hooks, std::string cwd, Spawner spawner,
                                  Notify notify, bool project_trusted) {
  return std::make_shared<Runner>(std::move(hooks), std::move(cwd), std::move(spawner),
                                  std::move(notify), project_trusted);
}

bool Runner::Has(std::string_view event) const {
  for (const auto& h : hooks_) {
    if (h.event == event) return true;
  }
  return false;
}

bool Runner::HasPostLLMCall() const { return Has(EventPostLLMCall); }

void Runner::SetSessionID(std::string id) {
  std::unique_lock lock(mu_);
  session_id_ = std::move(id);
}

void Runner::WaitAsync() { async_.Wait(); }

Payload Runner::payload(std::string_view event) const {
  Payload p;
  p.event = std::string(event);
  {
    // The ID can be changed by SetSessionID while events are being sent, so it is copied under the
    // lock, which is released before any hook runs.
    std::shared_lock lock(mu_);
    p.SessionID = session_id_;
  }
  p.Cwd = cwd_;
  return p;
}

// Does not select by event: apart from the native reruns, callers pass hooks_ whole and the event
// travels in the payload. &async_ is what lets WaitAsync and the destructor wait for background
// runs.
RunResult Runner::run(const base::Context& ctx, const std::vector<ResolvedHook>& hooks,
                      const Payload& p) {
  return Run(ctx, hooks, spawner_, p, &async_);
}

// Passing outcomes are silent; each other one gives a line to the notifier, if there is one. The
// verdict is r.Blocked, and the reason is the line of the last blocking outcome, so with two
// blocks the later one is returned.
std::pair<bool, std::string> Runner::handle(const RunResult& r) const {
  std::string reason;
  for (const Outcome& o : r.Outcomes) {
    if (o.decision == DecisionPass) continue;
    std::string line = FormatOutcome(o);
    if (notify_) notify_(line);
    if (o.decision == DecisionBlock) reason = std::move(line);
  }
  return {r.Blocked, reason};
}

std::vector<ResolvedHook> Runner::nativeHooks(std::string_view event) const {
  std::vector<ResolvedHook> out;
  for (const auto& h : hooks_) {
    if (h.event == event && h.PayloadFormat != PayloadFormatClaude) out.push_back(h);
  }
  return out;
}

// Project hooks count only in a trusted project, and a scope not named here never does.
bool Runner::allowCounts(const ResolvedHook& hook) const {
  if (hook.scope == ScopeGlobal || hook.scope == ScopePlugin) return true;
  return hook.scope == ScopeProject && project_trusted_;
}

std::pair<bool, std::string> Runner::PreToolUse(const base::Context& ctx, std::string_view tool,
                                                std::string_view args) {
  if (!Enabled()) return {false, ""};
  Payload p = payload(EventPreToolUse);
  p.ToolName = std::string(tool);
  p.ToolArgs = std::string(args);
  return handle(run(ctx, hooks_, p));
}

void Runner::PostToolUse(const base::Context& ctx, std::string_view tool, std::string_view args,
                         std::string_view output) {
  if (!Enabled()) return;
  Payload p = payload(EventPostToolUse);
  p.ToolName = std::string(tool);
  p.ToolArgs = std::string(args);
  p.ToolResult = std::string(output);
  handle(run(ctx, hooks_, p));
}

void Runner::PostToolUseFailure(const base::Context& ctx, std::string_view tool,
                                std::string_view args, std::string_view output,
                                const base::Error& err) {
  if (!Enabled()) return;
  Payload p = payload(EventPostToolUseFailure);
  p.ToolName = std::string(tool);
  p.ToolArgs = std::string(args);
  p.ToolResult = std::string(output);
  // Without an error the payload has an empty Error and IsInterrupt false. Only a cancellation
  // sets the flag.
  if (err) {
    p.Error = err.Message();
    p.IsInterrupt = base::Is(err, base::Canceled);
  }
  handle(run(ctx, hooks_, p));
  // Native "PostToolUse" hooks see failed calls too; Claude-format ones never do.
  std::vector<ResolvedHook> native = nativeHooks(EventPostToolUse);
  if (native.empty()) return;
  // The second pass reuses the payload, so these hooks also see the error and the interrupt flag;
  // only the event has to change. The list was filtered beforehand to keep Claude-format hooks
  // out.
  p.event = std::string(EventPostToolUse);
  handle(run(ctx, native, p));
}

// The first value has three states: false refuses, true grants, and no value means the hooks
// decided nothing.
std::pair<std::optional<bool>, std::string> Runner::PermissionRequest(const base::Context& ctx,
                                                                      std::string_view tool,
                                                                      std::string_view subject,
                                                                      std::string_view args) {
  if (!Enabled()) return {std::nullopt, ""};
  Payload p = payload(EventPermissionRequest);
  p.ToolName = std::string(tool);
  p.Subject = std::string(subject);
  p.ToolArgs = std::string(args);
  RunResult r = run(ctx, hooks_, p);
  auto [blocked, reason] = handle(r);
  // Tested before any allow, so one blocking hook outweighs all that allow.
  if (blocked) return {false, reason};
  if (r.PermissionAllowed) {
    // An allow skips the user's approval: it counts only from hooks the user stands behind.
    for (const Outcome& o : r.Outcomes) {
      // PermissionAllowed does not say which hook allowed, so each answer is read again together
      // with its hook's scope. If the only allow comes from a project hook in an untrusted
      // project, the loop finds nothing and no value is returned.
      if (o.decision == DecisionPass && o.Hook.PayloadFormat == PayloadFormatClaude &&
          allowCounts(o.Hook) && claudeJSONAllow(EventPermissionRequest, o.Stdout)) {
        return {true, reason};
      }
    }
  }
  return {std::nullopt, reason};
}

std::pair<bool, std::string> Runner::PromptSubmit(const base::Context& ctx, std::string_view prompt,
                                                  int64_t turn) {
  if (!Enabled()) return {false, ""};
  Payload p = payload(EventUserPromptSubmit);
  p.Prompt = std::string(prompt);
  p.Turn = turn;
  return handle(run(ctx, hooks_, p));
}

void Runner::Stop(const base::Context& ctx, std::string_view last_assistant, int64_t turn) {
  if (!Enabled()) return;
  Payload p = payload(EventStop);
  p.LastAssistant = std::string(last_assistant);
  p.Turn = turn;
  handle(run(ctx, hooks_, p));
}

void Runner::StopResult(const base::Context& ctx, std::string_view last_assistant, int64_t turn,
                        const base::Error& err) {
  // A turn that ended well takes the ordinary path; the rest of the method handles failures only.
  if (!err) {
    Stop(ctx, last_assistant, turn);
    return;
  }
  if (!Enabled()) return;
  Payload p = payload(EventStopFailure);
  p.LastAssistant = std::string(last_assistant);
  p.Turn = turn;
  p.Error = err.Message();
  p.IsInterrupt = base::Is(err, base::Canceled);
  handle(run(ctx, hooks_, p));
  // As with failed tool calls, native "Stop" hooks also hear of a failed turn, with the error
  // still in the payload.
  std::vector<ResolvedHook> native = nativeHooks(EventStop);
  if (native.empty()) return;
  p.event = std::string(EventStop);
  handle(run(ctx, native, p));
}

std::vector<std::string> Runner::SessionStart(const base::Context& ctx,
                                              std::optional<std::string_view> source) {
  if (!Enabled()) return {};
  Payload p = payload(EventSessionStart);
  p.Source = firstTrimmed(source, "startup");
  RunResult r = run(ctx, hooks_, p);
  // Reports failed hooks first; the loop below then deals only with those that passed.
  handle(r);
  std::vector<std::string> contexts;
  for (const Outcome& o : r.Outcomes) {
    if (o.decision != DecisionPass) continue;
    auto [out, problems] = ParseOutput(EventSessionStart, o.Stdout);
    // handle said nothing about these outcomes because they passed, so an unreadable answer is
    // reported as a made-up warning carrying the same hook. It changes no outcome and does not
    // stop the session.
    for (const std::string& problem : problems) {
      if (!notify_) break;
      Outcome warn;
      warn.Hook = o.Hook;
      warn.decision = DecisionWarn;
      warn.Stdout = problem;
      notify_(FormatOutcome(warn));
    }
    // Contexts are collected in the order of the outcomes, and empty ones are left out.
    if (!out.AdditionalContext.empty()) contexts.push_back(std::move(out.AdditionalContext));
  }
  return contexts;
}

void Runner::SessionEnd(const base::Context& ctx, std::optional<std::string_view> reason) {
  if (!Enabled()) return;
  Payload p = payload(EventSessionEnd);
  p.Reason = firstTrimmed(reason, "other");
  handle(run(ctx, hooks_, p));
}

void Runner::SubagentStop(const base::Context& ctx, std::string_view final_text) {
  if (!Enabled()) return;
  Payload p = payload(EventSubagentStop);
  p.LastAssistant = std::string(final_text);
  handle(run(ctx, hooks_, p));
}

void Runner::Notification(const base::Context& ctx, std::string_view message,
                          std::optional<std::string_view> type) {
  if (!Enabled()) return;
  Payload p = payload(EventNotification);
  p.Message = std::string(message);
  // Without a type the field stays empty, and the native payload then omits its key.
  if (type) p.NotificationType = std::string(base::TrimSpace(*type));
  handle(run(ctx, hooks_, p));
}

std::string Runner::PostLLMCall(const base::Context& ctx, std::string_view reasoning,
                                int64_t step) {
  // Asks for this very event, so without such a hook the reasoning is returned before any payload
  // is built.
  if (!HasPostLLMCall()) return std::string(reasoning);
  Payload p = payload(EventPostLLMCall);
  p.Reasoning = std::string(reasoning);
  p.Turn = step;
  RunResult r = run(ctx, hooks_, p);
  handle(r);
  // The first passing hook with text replaces the reasoning: outputs "", "b" and "c" give "b". The
  // hooks have all been run by then, and the text is used as printed, not read as JSON.
  for (const Outcome& o : r.Outcomes) {
    const std::string_view text = base::TrimSpace(o.Stdout);
    if (o.decision == DecisionPass && !text.empty()) return std::string(text);
  }
  return std::string(reasoning);
}

std::string Runner::PreCompact(const base::Context& ctx, std::string_view trigger) {
  if (!Enabled()) return "";
  Payload p = payload(EventPreCompact);
  p.Trigger = std::string(trigger);
  RunResult r = run(ctx, hooks_, p);
  handle(r);
  std::string joined;
  // Joins the output of the hooks with line feeds, skipping blank ones. The decision is not
  // consulted, so text from a hook that ended with a warning is included as well.
  for (const Outcome& o : r.Outcomes) {
    const std::string_view text = base::TrimSpace(o.Stdout);
    if (text.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  return joined;
}

}  // namespace kestovan::hook
