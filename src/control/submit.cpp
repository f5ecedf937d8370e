// The submit pipeline: every prompt a front end sends passes the recognisers below in a fixed
// order (quick memory note, "/remember", "/goal", "!", the session commands, reference lines,
// history commands, plan execution and planning, management commands, custom commands and
// skills) and otherwise becomes an ordinary turn with its "@" references resolved. A command
// answers with notices, starts a background task or admits a guarded turn; nothing here returns
// an error to the front end.

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/context.h"
#include "agent/coordinator.h"
#include "agent/language.h"
#include "base/format.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "base/unicode.h"
#include "control/commandline.h"
#include "control/compose.h"
#include "control/controller.h"
#include "i18n/i18n.h"
#include "jobs/jobs.h"
#include "session/session.h"
#include "tool/tool.h"

namespace kestovan::control {

namespace {

// Empty text and text of white space alone both count as blank; the callers use this to treat an
// absent value and a blank one alike.
bool submitBlank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// The first word (Unicode white space separates words) and the trimmed text after it.
std::pair<std::string, std::string_view> submitSplitFirstWord(std::string_view trimmed) {
  auto words = base::UnicodeFields(trimmed);
  if (words.empty()) return {"", ""};
  // Nothing but white space can stand before the first word, so the first match of find is its
  // start and not a later repeat.
  size_t at = trimmed.find(words.front());
  std::string_view rest = trimmed.substr(at + words.front().size());
  // The word is returned as a copy, but the rest is a view into the caller's text, which must
  // outlive it. "/branch 3 fix" gives "/branch" and "3 fix".
  return {words.front(), base::TrimUnicodeSpace(rest)};
}

// applyPlanExec puts this between the step list and its closing goal line, so it opens with its
// own heading and ends with a line break.
constexpr std::string_view kPlanExecRoutingRules =
    "## Routing rules\n"
    "1. Group steps by MODULE \u2014 same module = serial, different modules = parallel batches\n"
    "2. Research/exploration across modules = use parallel_tasks\n"
    "3. Dispatch each batch via parallel_tasks \u2014 each sub-agent gets one module\u2019s "
    "context\n"
    "4. Verify each batch before the next\n"
    "5. Failures: fix before moving on\n";

// Ends with the request heading and an empty line, so applyPrometheus can append the user's text
// directly. kPrometheusClosing follows the request.
constexpr std::string_view kPrometheusPreamble =
    "You are Prometheus, a strategic planner. Interview the user one question at a time until "
    "the work is clear: its scope, the modules and files it touches, the constraints it must "
    "respect and the tests that will prove it. Then output a numbered plan in which every step "
    "is tagged with the module it belongs to (for example \"[module: api]\"). End with "
    "[goal:complete]. Do not implement. Before planning, use parallel_tasks for independent "
    "research directions.\n"
    "\n"
    "## User request\n"
    "\n";

constexpr std::string_view kPrometheusClosing =
    "Begin the interview by asking your first clarifying question.";

}  // namespace

// Fills the placeholders %s, %v, %d and %q of a message text from left to right with args, all of
// which are already text. Placeholders left over once args run out are copied as they stand, and
// surplus args are dropped. A '%' before another character, or at the very end, is copied too.
std::string fillCatalogueText(std::string_view text, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && i + 1 < text.size() && next != args.end() &&
        (text[i + 1] == 's' || text[i + 1] == 'v' || text[i + 1] == 'd' || text[i + 1] == 'q')) {
      out += text[i + 1] == 'q' ? base::Quote(*next) : std::string(*next);
      next++;
      // Steps over the letter after '%'. The inserted argument went straight to out and is not
      // scanned again, so a goal that itself contains "%s" is shown unchanged.
      i++;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Lets submitCommandOrTurn send pasted source that begins with a comment as an ordinary turn,
// instead of taking its leading slash for a command.
bool SlashCodeCommentLine(std::string_view line) {
  std::string_view t = base::TrimUnicodeSpace(line);
  return t.starts_with("//") || t.starts_with("/*");
}

// Makes a goal fit a one-line notice: each run of white space, line breaks included, becomes one
// space, and the result is cut by characters rather than bytes. A text of 200 characters comes out
// as its first 160 plus "...", 163 in all; one of exactly 160 stays whole.
std::string ShortGoalForNotice(std::string_view text) {
  std::string out;
  for (const std::string& w : base::UnicodeFields(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  constexpr size_t kMax = 160;
  if (base::RuneCount(out) <= kMax) return out;
  return std::string(base::FirstRunes(out, kMax)) + "...";
}

// The keys must stay the same as those FromJson reads.
base::Json ToJson(const InvocationRequest& r) {
  base::Json j = base::Json::object();
  j["name"] = r.Name;
  j["kind"] = r.Kind;
  j["offset"] = r.Offset;
  return j;
}

// Reads what ToJson writes. A null leaves out untouched and is no error, while any other value
// that is not an object is a type error. Fields are decoded one after another straight into out,
// so an error in a later field leaves the earlier ones already set.
base::Error FromJson(const base::Json& v, InvocationRequest& out) {
  namespace jd = base::jsondecode;
  if (v.is_null()) return {};
  if (!v.is_object()) return jd::TypeError(v, "", "control.InvocationRequest");
  if (auto err = jd::DecodeString(jd::Field(v, "name"), out.Name, "InvocationRequest.name")) {
    return err;
  }
  if (auto err = jd::DecodeString(jd::Field(v, "kind"), out.Kind, "InvocationRequest.kind")) {
    return err;
  }
  // Decoded in 64 bits first, so that a number too large for int is seen and rejected below
  // instead of being cut off by the cast.
  int64_t offset = out.Offset;
  if (auto err = jd::DecodeInt(jd::Field(v, "offset"), offset, "InvocationRequest.offset")) {
    return err;
  }
  // The starting value came from an int and is in range, so a value outside it must have been read
  // from the document; the field therefore exists and can be dereferenced for the error.
  if (offset < std::numeric_limits<int>::min() || offset > std::numeric_limits<int>::max()) {
    return jd::TypeError(*jd::Field(v, "offset"), "InvocationRequest.offset", "int");
  }
  out.Offset = static_cast<int>(offset);
  return {};
}

// ---- Entry points -------------------------------------------------------------------------------

void Controller::Submit(std::string_view text) { submit(text, "", ""); }

// The public calls take the display text first, while submit takes the text first; keep the swap
// when adding another entry point.
void Controller::SubmitDisplay(std::string_view display, std::string_view text) {
  submit(text, display, "");
}

// pre_edit reaches only what becomes a prompt turn: reference turns, MCP prompts, custom commands
// and inline skills. Memory notes, goal commands, shell lines and session commands ignore it.
void Controller::SubmitEditedDisplay(std::string_view display, std::string_view text,
                                     std::string_view pre_edit) {
  submit(text, display, pre_edit);
}

// Differs from Submit in two ways: "!" lines are refused, and references are resolved by the
// scoped resolver.
void Controller::SubmitHTTP(std::string_view text) { submitHTTP(text, ""); }

void Controller::SubmitInvocationDisplay(std::string_view display, std::string_view text,
                                         const std::vector<InvocationRequest>& invocations) {
  submitInvocations(text, display, invocations);
}

// Bypasses the recognisers, so a text that begins with "/" or "!" is sent as an ordinary turn. The
// same text serves as the prompt and as the source of references.
void Controller::SubmitUserTurn(std::string_view text, std::string_view display) {
  runRefTurnWithRefs(text, text, display);
}

void Controller::SubmitDeliveryRecovery(std::string_view display, std::string_view text) {
  // The closure owns copies of both strings, because the caller's views may be gone by the time
  // the turn runs. The other admitted turns below do the same.
  admit(
      [this, text = std::string(text), display = std::string(display)](const base::Context& ctx) {
        // A no-op unless the agent runs the delivery profile with a recovery pending.
        if (executor_) executor_->PrepareDeliveryRecovery();
        // Comes after PrepareDeliveryRecovery so that the loop runs with the recovery already
        // prepared.
        return turnOrchestrator(*this).runGoalLoopWithRawDisplay(ctx, text, text, display);
      },
      false);
}

// ---- The pipeline -------------------------------------------------------------------------------

void Controller::notice(std::string text) {
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Text = std::move(text);
  sink_->Emit(std::move(e));
}

// The first recogniser that accepts the line ends the call. The recognisers look at the trimmed
// copy, but the original text is passed on as well, so an ordinary turn keeps the user's own
// leading and trailing white space.
void Controller::submit(std::string_view text, std::string_view display,
                        std::string_view pre_edit) {
  const std::string trimmed(base::TrimUnicodeSpace(text));
  if (auto note = MemoryQuickAddNote(trimmed)) return rememberProjectNote(*note);
  if (auto note = RememberCommandNote(trimmed)) return rememberProjectNote(*note);
  if (applyGoalCommand(trimmed, display)) return;
  // Only the "!" is removed: "!ls -l" runs "ls -l".
  if (trimmed.starts_with('!')) return RunShell(std::string_view(trimmed).substr(1));
  submitCommandOrTurn(trimmed, text, display, false, pre_edit);
}

// Keep the order of recognisers the same as in submit, or one line would mean different things
// depending on the front end. There is no edited text on this path, so pre_edit is empty.
void Controller::submitHTTP(std::string_view text, std::string_view display) {
  const std::string trimmed(base::TrimUnicodeSpace(text));
  if (auto note = MemoryQuickAddNote(trimmed)) return rememberProjectNote(*note);
  if (auto note = RememberCommandNote(trimmed)) return rememberProjectNote(*note);
  if (applyGoalCommand(trimmed, display)) return;
  if (trimmed.starts_with('!')) return notice("shell commands are unavailable from this frontend");
  submitCommandOrTurn(trimmed, text, display, true, "");
}

void Controller::rememberProjectNote(std::string_view note) {
  // A memory command with a blank note still counts as recognised. It ends here with a notice and
  // does not fall through to become a turn.
  if (submitBlank(note)) return notice("nothing to remember");
  // On success the result is the path shown to the user in the notice; on failure the error's
  // message takes its place.
  auto path = memory_->quickAdd("project", note);
  if (!path) return notice("memory: " + path.error().Message());
  notice("remembered \u2192 " + *path);
}

// Returns whether the line was a goal command at all, not whether anything changed: asking for the
// status returns true too, which keeps the line from being handled further.
bool Controller::applyGoalCommand(std::string_view text, std::string_view display) {
  auto cmd = ParseGoalCommand(text);
  if (!cmd) return false;
  auto texts = i18n::Current();
  switch (cmd->Action) {
    case GoalCommandAction::kSet:
      // Plan mode is left before the goal is set and its turn admitted. applyPlanExec and
      // applyPrometheus follow the same sequence: plan mode off, goal, strictness, notice, turn.
      applyPlanMode(false);
      SetGoalWithResearchMode(cmd->Text, cmd->ResearchMode);
      GoalStrict(cmd->Strict);
      notice(fillCatalogueText(texts->GoalSetFmt, {ShortGoalForNotice(cmd->Text)}));
      // Without a runner the goal is still stored and announced, but no turn is started for it.
      if (runner_) {
        // The prompt is a fixed sentence, and the goal's own text goes along as the raw text of
        // the turn.
        admitGoalLoopTurn("Start pursuing the active goal now.", cmd->Text, std::string(display),
                          "");
      }
      break;
    case GoalCommandAction::kClear:
      // Clearing is setting an empty goal; the status branch below reads a blank goal as none.
      SetGoalWithResearchMode("", GoalResearchMode::kDefault);
      notice(std::string(texts->GoalCleared));
      break;
    case GoalCommandAction::kStatus: {
      std::string goal = goals_->snapshot().goal;
      if (!submitBlank(goal)) {
        notice(fillCatalogueText(texts->GoalCurrentFmt, {goal}));
      } else {
        notice(std::string(texts->GoalEmpty));
      }
      break;
    }
  }
  return true;
}

// Handles whatever submit and submitHTTP did not take themselves. The order of the checks decides
// which meaning wins when a line fits several: session commands, MCP prompts, plain text, file
// paths, built-in words, management commands, custom commands, then skills. scoped selects the
// reference resolver, and a blank pre_edit means that nothing was edited.
void Controller::submitCommandOrTurn(std::string_view trimmed, std::string_view text,
                                     std::string_view display, bool scoped,
                                     std::string_view pre_edit) {
  const bool edited = !submitBlank(pre_edit);
  // scoped is tested first, so a scoped submission never takes the edited route. turn_text is what
  // the turn says, refs is the text its references are read from; the two differ when a path line
  // is recognised below.
  auto ref_turn = [&](std::string_view turn_text, std::string_view refs) {
    if (scoped) {
      runScopedRefTurnWithRefs(turn_text, refs, display);
    } else if (edited) {
      runEditedRefTurnWithRefs(turn_text, refs, display, pre_edit);
    } else {
      runRefTurnWithRefs(turn_text, refs, display);
    }
  };
  auto goal_turn = [&](std::string input) {
    // Copied before input is moved from in the next statement; here the prompt and the raw text
    // are the same.
    std::string raw = input;
    admitGoalLoopTurn(std::move(input), std::move(raw), std::string(display),
                      edited ? std::string(pre_edit) : std::string());
  };

  // Lifecycle commands run outside turn admission; their operations keep turns out meanwhile.
  if (trimmed == "/compact" || trimmed.starts_with("/compact ")) {
    // "/compact" has 8 characters, so the bare command yields an empty focus and "/compact keep
    // the API" yields "keep the API". The condition asks for a space after the word, so
    // "/compacted" is not taken for it.
    std::string focus(base::TrimUnicodeSpace(trimmed.substr(8)));
    auto cmds = session_cmds_;
    return startSessionCommand(
        [cmds, focus](const base::Context& ctx) { return cmds->compact(ctx, focus); }, "compacted",
        "compaction failed: ", true);
  }
  // Only the exact line matches, here and for "/clear". With anything after the word, the line
  // goes on to the checks below.
  if (trimmed == "/new") {
    auto cmds = session_cmds_;
    return startSessionCommand([cmds](const base::Context& ctx) { return cmds->newSession(ctx); },
                               "new session", "new session failed: ", false);
  }
  if (trimmed == "/clear") {
    auto cmds = session_cmds_;
    return startSessionCommand([cmds](const base::Context& ctx) { return cmds->clearSession(ctx); },
                               "context cleared", "clear context failed: ", false);
  }
  if (trimmed.starts_with("/mcp__")) {
    // The prompt is fetched inside the admitted turn, so it works under that turn's context.
    // edited and pre_edit are settled now, as they refer to the caller's data.
    admit(
        [this, line = std::string(trimmed), display = std::string(display),
         pre = edited ? std::string(pre_edit) : std::string()](const base::Context& ctx) {
          auto prompt = MCPPrompt(ctx, line);
          if (!prompt) return prompt.error();
          // Fetching has three outcomes: an error ends the turn with it, an empty optional means
          // that no prompt has this name, and a text becomes the turn's prompt. The unknown name
          // is reported by a notice, and the turn then ends without an error.
          if (!*prompt) {
            notice("unknown command: " + line);
            return base::Error();
          }
          return turnOrchestrator(*this).runEditedGoalLoopWithRawDisplay(ctx, **prompt, **prompt,
                                                                         display, pre);
        },
        false);
    return;
  }
  // From here on the line begins with a slash and is no code comment. Ordinary text leaves with
  // its original, untrimmed form.
  if (SlashCodeCommentLine(trimmed) || !trimmed.starts_with('/')) return ref_turn(text, text);

  // Slash lines that name files become reference turns.
  if (auto ref = refs_->fileRefLine(trimmed)) return ref_turn(*ref, *ref);
  // The three path checks differ in what they send: the one above replaces the line by the
  // reference, this one keeps the line and takes only the reference from the match, and the next
  // sends the line unchanged. They must stay before the command words, or a path would be answered
  // as an unknown command.
  if (auto ref = refs_->slashPathLineRef(trimmed)) return ref_turn(text, *ref);
  if (refs_->slashPathLikeLine(trimmed)) return ref_turn(text, text);

  // Whole words are compared below, so "/branches" does not run "/branch".
  auto [word, rest] = submitSplitFirstWord(trimmed);
  if (word == "/tree") return notice(session_cmds_->branchTreeText());
  if (word == "/branch") {
    auto target = session_cmds_->parseBranchTarget(rest);
    if (!target) return notice(target.error().Message());
    // With a turn given, the session is forked, and the number is passed on less one: a parsed
    // turn 3 becomes 2. Without one, a branch is made by name alone.
    base::Error err = target->turn ? session_cmds_->fork(*target->turn - 1, target->name)
                                   : session_cmds_->branch(target->name);
    if (err) notice(err.Message());
    return;
  }
  if (word == "/rewind") {
    // The target is parsed against the current checkpoints; when that fails the usage is shown and
    // nothing is rewound.
    auto target = session_cmds_->parseRewind(rest, Checkpoints());
    if (!target) return notice("usage: /rewind [turn] [code|conversation|both]");
    if (base::Error err = session_cmds_->rewind(target->turn, target->scope)) {
      notice(err.Message());
    }
    return;
  }
  if (word == "/switch") {
    if (base::Error err = session_cmds_->switchBranch(rest)) notice(err.Message());
    return;
  }
  if (word == "/plan-exec") return applyPlanExec(trimmed, display);
  if (word == "/prometheus") return applyPrometheus(trimmed, display);

  // Built-in and management commands are tried before custom commands, and those before skills, so
  // a custom command or skill with the name of a built-in one is not reached from here.
  if (management_->managementNotice(trimmed)) return;
  if (auto body = CustomCommand(trimmed)) return goal_turn(std::move(*body));
  if (auto inv = resolveSkillInvocation(trimmed)) {
    if (inv->skill.RunAs == skill::kRunAsSubagent) {
      // A subagent skill needs a task to work on. An inline skill may be called without arguments,
      // since its rendered text is the prompt.
      if (submitBlank(inv->arguments)) return notice("usage: /" + inv->skill.Name + " <task>");
      return runSubagentSkillSlash(inv->arguments, trimmed, display, inv->skill);
    }
    return goal_turn(skills_->render(inv->skill, inv->arguments));
  }
  // A slash line that gets this far is answered by this notice and is not sent to the model.
  notice("unknown command: " + std::string(trimmed));
}

// Runs op as a background task with the background context, not that of a turn. The callables and
// texts are taken by value because the task can outlive the caller's frame.
void Controller::startSessionCommand(std::function<base::Error(const base::Context&)> op,
                                     std::string done_notice, std::string failed_prefix,
                                     bool save_after) {
  startTask([this, op = std::move(op), done_notice = std::move(done_notice),
             failed_prefix = std::move(failed_prefix), save_after] {
    // A failed operation gives only the failure notice: no success notice follows and no snapshot
    // is taken.
    if (base::Error err = op(base::Background())) {
      notice(failed_prefix + err.Message());
      return;
    }
    notice(done_notice);
    if (!save_after) return;
    // The user has already been told that the operation succeeded, so a failed snapshot is only
    // logged.
    if (base::Error err = SnapshotRewrite()) {
      base::log::Warn("controller: snapshot after compact", {{"err", err}});
    }
  });
}

base::Result<std::optional<std::string>> Controller::MCPPrompt(const base::Context& ctx,
                                                               std::string_view line) {
  std::vector<mcp::Prompt> prompts = mcp_->prompts();
  auto call = FindMCPPrompt(prompts, line);
  // An unknown name is a success holding no text, which lets the caller tell it from a prompt that
  // was found but could not be fetched.
  if (!call) return std::optional<std::string>();
  auto text = call->Prompt->Get(ctx, call->Args);
  if (!text) return base::Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Renders the skill's prompt without admitting a turn, and without looking at whether the skill
// runs as a subagent. Empty when the line names no skill.
std::optional<std::string> Controller::RunSkill(std::string_view line) {
  auto inv = resolveSkillInvocation(base::TrimUnicodeSpace(line));
  if (!inv) return std::nullopt;
  return skills_->render(inv->skill, inv->arguments);
}

// Splits a line into a skill and its arguments. One leading slash is optional, so "review a.cpp"
// and "/review a.cpp" resolve alike. A blank line or an unknown name gives nothing.
std::optional<Controller::skillInvocation> Controller::resolveSkillInvocation(
    std::string_view line) {
  auto words = base::UnicodeFields(line);
  if (words.empty()) return std::nullopt;
  std::string_view name = words.front();
  if (name.starts_with('/')) name.remove_prefix(1);
  auto s = skills_->bySlashName(name);
  if (!s) return std::nullopt;
  skillInvocation inv;
  // Arguments are joined again with single spaces, so "/review  a   b" has the arguments "a b",
  // and line breaks in a longer task are flattened as well.
  for (size_t i = 1; i < words.size(); i++) {
    if (i > 1) inv.arguments += ' ';
    inv.arguments += words[i];
  }
  inv.skill = std::move(*s);
  return inv;
}

// ---- Turns --------------------------------------------------------------------------------------

void Controller::admitGoalLoopTurn(std::string input, std::string raw, std::string display,
                                   std::string pre_edit) {
  // The common way into the goal loop for goals, commands, inline skills and plans. An empty
  // pre_edit means that the turn replaces no edited text.
  admit(
      [this, input = std::move(input), raw = std::move(raw), display = std::move(display),
       pre_edit = std::move(pre_edit)](const base::Context& ctx) {
        return turnOrchestrator(*this).runEditedGoalLoopWithRawDisplay(ctx, input, raw, display,
                                                                       pre_edit);
      },
      false);
}

// The common body of the three wrappers below. kind decides which resolver is used and whether
// pre_edit counts.
void Controller::runRefTurn(refTurnKind kind, std::string_view text, std::string_view refs,
                            std::string_view display, std::string_view pre_edit) {
  // The text before the edit is dropped unless the kind is edited and the text is not blank.
  std::string pre = kind == refTurnKind::kEdited && !submitBlank(pre_edit) ? std::string(pre_edit)
                                                                           : std::string();
  admit(
      [this, kind, text = std::string(text), refs = std::string(refs),
       display = std::string(display), pre = std::move(pre)](const base::Context& ctx) {
        // References are resolved once the turn has been admitted and under its context, not at
        // the time of submitting.
        refsResolution r = kind == refTurnKind::kScoped ? refs_->resolveScopedRefs(ctx, refs)
                                                        : refs_->resolveRefs(ctx, refs);
        // Warnings are shown before the loop starts, but they do not stop the turn.
        for (auto& w : r.warnings) notice(std::move(w));
        // Only the prompt carries the referenced content; the raw text passed next to it stays as
        // the user wrote it.
        std::string input = WithReferencedContext(r.block, text);
        return turnOrchestrator(*this).runEditedGoalLoopWithRawDisplay(ctx, input, text, display,
                                                                       pre);
      },
      false);
}

void Controller::runRefTurnWithRefs(std::string_view text, std::string_view refs,
                                    std::string_view display) {
  runRefTurn(refTurnKind::kPlain, text, refs, display, "");
}

void Controller::runScopedRefTurnWithRefs(std::string_view text, std::string_view refs,
                                          std::string_view display) {
  runRefTurn(refTurnKind::kScoped, text, refs, display, "");
}

void Controller::runEditedRefTurnWithRefs(std::string_view text, std::string_view refs,
                                          std::string_view display, std::string_view pre_edit) {
  runRefTurn(refTurnKind::kEdited, text, refs, display, pre_edit);
}

// ---- Skills -------------------------------------------------------------------------------------

void Controller::submitInvocations(std::string_view text, std::string_view display,
                                   const std::vector<InvocationRequest>& invocations) {
  // With no invocations this is an ordinary submission and passes all recognisers. Otherwise they
  // are skipped, and the text is taken as it is.
  if (invocations.empty()) return submit(text, display, "");
  std::vector<InvocationRequest> ordered = invocations;
  // Skills apply in the order of their place in the text. The sort is stable, so requests with
  // equal offsets keep the order they came in: offsets 12, 0, 12 become 0, then the first 12, then
  // the second.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.Offset < b.Offset; });
  std::vector<skill::Skill> subagents;
  std::vector<skill::Skill> inline_skills;
  for (const InvocationRequest& inv : ordered) {
    std::string name(base::TrimUnicodeSpace(inv.Name));
    // Uses the same lookup as a typed slash command, so both accept the same names. Arguments are
    // not used here, as the task is the submitted text.
    auto found = resolveSkillInvocation("/" + name);
    if (!found) return notice("unknown invocation: /" + name);
    const skill::Skill& s = found->skill;
    const bool subagent = s.RunAs == skill::kRunAsSubagent;
    std::string_view kind = subagent ? "subagent" : "skill";
    // The kind the front end sent must agree with how the skill runs now. Nothing has been
    // admitted yet, so one unknown name or mismatch rejects the whole submission.
    if (kind != inv.Kind) {
      return notice(fmt::format("invocation /{} is {}, not {}", s.SlashName(), kind, inv.Kind));
    }
    (subagent ? subagents : inline_skills).push_back(s);
  }
  std::string joined;
  // Parts are separated by an empty line, with none before the first. Two inline skills and a text
  // give the first skill, the second skill and then the text.
  auto append = [&](std::string_view part) {
    if (!joined.empty()) joined += "\n\n";
    joined += part;
  };
  for (const skill::Skill& s : inline_skills) append(skills_->render(s, ""));
  if (!submitBlank(text)) append(text);

  if (subagents.empty()) {
    return admitGoalLoopTurn(std::move(joined), std::string(text), std::string(display), "");
  }
  // Inline skills alone can form a prompt, but a subagent needs a task from the user, even when
  // rendered skills have already filled joined.
  if (submitBlank(text)) return notice("subagent invocation requires a task");
  admit(
      [this, subagents = std::move(subagents), joined = std::move(joined), text = std::string(text),
       display = std::string(display)](const base::Context& ctx) {
        // Tested inside the turn, so a missing runner ends that turn with an error instead of a
        // notice.
        if (!skill_runner_) return base::NewError("subagent skill runner is unavailable");
        // Plan mode is read when the turn runs, so a change made after submitting still counts.
        return turnOrchestrator(*this).runSubagentSkillTurnsGoalLoop(
            ctx, subagents, joined, skill_runner_, text, display, PlanMode());
      },
      false);
}

void Controller::runSubagentSkillSlash(std::string_view task, std::string_view text,
                                       std::string_view display, const skill::Skill& s) {
  // Prepared before admission, so the turn works on its own prepared copy; without a store the
  // skill is used as it was found. task holds only the arguments, while text is the whole slash
  // line.
  skill::Skill prepared = skill_store_ ? skill_store_->Prepare(s) : s;
  admit(
      [this, prepared = std::move(prepared), task = std::string(task), text = std::string(text),
       display = std::string(display)](const base::Context& ctx) {
        if (!skill_runner_) {
          return base::Errorf("subagent skill runner is unavailable for /{}", prepared.Name);
        }
        return turnOrchestrator(*this).runSubagentSkillTurnsGoalLoop(
            ctx, {prepared}, task, skill_runner_, text, display, PlanMode());
      },
      false);
}

// Runs a subagent for a caller that waits for its result. Unlike the slash command it admits no
// turn and returns errors instead of sending notices.
base::Result<std::string> Controller::RunSubagentProfile(const base::Context& ctx,
                                                         std::string_view name,
                                                         std::string_view task, bool read_only) {
  name = base::TrimUnicodeSpace(name);
  task = base::TrimUnicodeSpace(task);
  if (name.empty()) return base::Fail(base::NewError("subagent name is required"));
  if (task.empty()) return base::Fail(base::NewError("subagent task is required"));
  auto s = skills_->bySlashName(name);
  if (!s) {
    return base::Fail(base::Errorf("unknown or disabled subagent profile {}", base::Quote(name)));
  }
  if (s->RunAs != skill::kRunAsSubagent) {
    return base::Fail(base::Errorf("skill {} is not runAs=subagent", base::Quote(name)));
  }
  skill::Skill prepared = skill_store_ ? skill_store_->Prepare(*s) : *s;
  // The caller's choice selects one of two runners, and each may be unset. A missing read-only
  // runner is an error; the ordinary one does not stand in for it.
  const skill::SubagentRunner& runner = read_only ? read_only_skill_runner_ : skill_runner_;
  if (!runner) {
    return base::Fail(
        base::Errorf("subagent skill runner is unavailable for {}", base::Quote(name)));
  }
  // Reached only after all checks have passed, so a rejected call does not touch the session.
  maybeSessionStart(ctx);
  // The id derived from the session's path is set for both the agent and the background jobs,
  // which ties the two to the same parent session.
  std::string parent = session::BranchID(SessionPath());
  base::Context rctx = agent::WithParentSession(ctx, parent);
  rctx = jobs::WithSession(rctx, parent);
  auto images = images_->inputImages(task);
  // Each With call wraps the context built so far, so the runner receives all of the values;
  // images are added only when the task has some.
  if (!images.empty()) rctx = agent::WithUserImages(rctx, std::move(images));
  const auto [response_language, reasoning_language] = languages();
  rctx = agent::WithResponseLanguagePreference(rctx, response_language);
  rctx = agent::WithReasoningLanguagePreference(rctx, reasoning_language);
  rctx = agent::WithSubagentDepth(rctx, 0);
  skill::SubagentRunOptions opts;
  opts.HostInitiated = true;
  auto ran = runner(rctx, prepared, task, opts);
  if (!ran) return base::Fail(ran.error());
  return tool::DuvedSubagentHostDecisionText(*ran);
}

// ---- Plan execution and planning ----------------------------------------------------------------

void Controller::applyPlanExec(std::string_view text, std::string_view display) {
  std::vector<evidence::TodoItem> todos = Todos();
  // Checked before plan mode or the goal is touched, so a refused command leaves both as they
  // were. A list whose steps are all completed is not refused.
  if (todos.empty()) return notice("no active plan with todos to execute");
  bool strict = false;
  // The flag counts anywhere in the line, unlike in applyPrometheus, where it must come first.
  for (const std::string& w : base::UnicodeFields(text)) strict = strict || w == "--strict";
  size_t completed = 0;
  for (const auto& t : todos) completed += t.Status == "completed" ? 1 : 0;
  std::vector<std::string> modules = detectProjectModules();

  std::string prompt =
      "You are the execution conductor. Route each step to the right sub-agent by module.\n\n";
  if (!modules.empty()) {
    prompt += "## Project modules detected\n\n";
    for (const auto& m : modules) prompt += fmt::format("- {}/\n", m);
    prompt +=
        "\nRoute steps to the module they belong to. Steps in different modules can run in "
        "parallel.\n\n";
  }
  prompt += "## Plan steps\n\n";
  for (const auto& t : todos) {
    // A finished step reads "- [x] Add tests (completed)". One without a status is shown as "- [ ]
    // Add tests (pending)".
    prompt += fmt::format("- [{}] {} ({})\n", t.Status == "completed" ? "x" : " ", t.Content,
                          t.Status.empty() ? "pending" : t.Status);
  }
  prompt += "\n";
  prompt += kPlanExecRoutingRules;
  prompt += "\nGoal: each sub-agent focuses on one module and does not carry irrelevant context.\n";
  // With 2 of 5 steps done the note says "2/5" and asks for the remaining 3; with none done it is
  // left out.
  if (completed > 0) {
    prompt +=
        fmt::format("\nNote: {}/{} steps are already completed. Focus on the remaining {} steps.\n",
                    completed, todos.size(), todos.size() - completed);
  }

  if (!modules.empty()) {
    notice(fmt::format("plan-exec: detected {} modules \u2014 {}", modules.size(),
                       fmt::join(modules, ", ")));
  }
  applyPlanMode(false);
  // The goal is named after the first step of the list, whether or not that step is completed, and
  // is shortened like a notice.
  SetGoalWithResearchMode("execute plan: " + ShortGoalForNotice(todos.front().Content),
                          GoalResearchMode::kDefault);
  GoalStrict(strict);
  notice(fmt::format("plan-exec: dispatching {} plan steps (strict={})", todos.size(), strict));
  // The whole generated text serves as both prompt and raw text. Without a runner only the goal
  // and its strictness are set.
  if (runner_) admitGoalLoopTurn(prompt, prompt, std::string(display), "");
}

void Controller::applyPrometheus(std::string_view text, std::string_view display) {
  std::string_view rest = text;
  if (rest.starts_with("/prometheus")) rest.remove_prefix(std::string_view("/prometheus").size());
  rest = base::TrimUnicodeSpace(rest);
  // A flag without a task is treated like an empty request. Since rest is trimmed, a lone
  // "--strict" has no space after it and is caught here.
  if (rest.empty() || rest == "--strict") {
    return notice("usage: /prometheus <your task description>");
  }
  // The flag must lead and be followed by a space, 9 characters in all: "--strict add login" gives
  // the request "add login", while "--strictly typed API" stays a request as a whole.
  const bool strict = rest.starts_with("--strict ");
  std::string_view request = strict ? rest.substr(9) : rest;
  std::string prompt = std::string(kPrometheusPreamble);
  prompt += request;
  prompt += "\n\n";
  prompt += kPrometheusClosing;

  applyPlanMode(false);
  // The goal holds a shortened request, at most 160 characters and "..."; the prompt built above
  // carries it in full.
  SetGoalWithResearchMode("plan: " + ShortGoalForNotice(request), GoalResearchMode::kDefault);
  GoalStrict(strict);
  notice("prometheus: starting planning interview");
  if (runner_) admitGoalLoopTurn(prompt, prompt, std::string(display), "");
}

}  // namespace kestovan::control
