// The turn orchestrator: one admitted turn from the user's text through the run, and the goal
// loop around it that runs host-written continuation turns on the same task while the goal
// machine asks for them. Way-out steps run on every way out in reverse order of registration.

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "agent/context.h"
#include "agent/language.h"
#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/wayout.h"
#include "control/compose.h"
#include "control/controller.h"
#include "control/plantodos.h"
#include "evidence/serial.h"
#include "tool/tool.h"

namespace kestovan::control {

namespace {

// Shared answer for a null runner_: the turn ends with an ordinary error after its normal setup,
// so the steps that follow a failed run still happen.
base::Error orchestratorNoRunner() { return base::NewError("controller: no turn runner"); }

}  // namespace

class turnOrchestrator::wayOut : public base::WayOut {};

// Reads only the last non-blank line, scanning from the end, so a marker quoted earlier in the
// answer is ignored. For "done\n[goal:blocked: Need Key ]\n\n" the trailing empty lines are
// dropped and the result is status "blocked" with reason "Need Key". Text without a marker on that
// line gives nullopt.
std::optional<GoalStatusMarker> parseGoalStatusMarker(std::string_view text) {
  std::string_view line;
  while (!text.empty()) {
    size_t nl = text.rfind('\n');
    std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
    // Once no newline is left the remainder becomes empty, which ends the loop when the whole text
    // is blank.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl);
    if (!base::TrimUnicodeSpace(last).empty()) {
      line = base::TrimUnicodeSpace(last);
      break;
    }
  }
  if (line.empty()) return std::nullopt;
  std::string lower(line);
  for (char& ch : lower) {
    // Only ASCII letters change and each byte maps to one byte, so multi-byte characters in a
    // reason pass through and lower stays as long as line.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (lower == "[goal:complete]") return GoalStatusMarker{"complete", ""};
  if (lower == "[goal:continue]") return GoalStatusMarker{"running", ""};
  constexpr std::string_view kBlocked = "[goal:blocked:";
  // The prefix ends in a colon, so a line that also ends in "]" has at least one byte more than
  // the prefix and the length below cannot underflow. "[goal:blocked:]" is 15 bytes against a
  // prefix of 14, giving 15 - 14 - 1 = 0 and an empty reason.
  if (lower.starts_with(kBlocked) && lower.ends_with("]")) {
    // The reason keeps the writer's letter case (lower-casing kept the byte offsets).
    std::string_view reason = line.substr(kBlocked.size(), line.size() - kBlocked.size() - 1);
    return GoalStatusMarker{"blocked", std::string(base::TrimUnicodeSpace(reason))};
  }
  return std::nullopt;
}

// A single turn outside the goal loop: no checkpoint is opened, no display text is recorded and
// the goal is not advanced. The way-out steps undo the setup in reverse: clear the marker, run the
// Stop hook, then save.
base::Error Controller::Run(const base::Context& ctx, std::string_view text) {
  maybeSessionStart(ctx);
  base::Context tctx = turnContext(ctx, text, std::string(text));
  std::string composed = compose(text, text, true, nullptr);
  // Taken before the run adds anything, so it is the index of this turn's first new message: 0 in
  // an empty session, 1 when only a system message is there.
  int64_t start = messageCount();
  base::Error result;
  turnOrchestrator::wayOut out;
  out.Add([this, start] { saver_->snapshotActivityIfChanged(start); });
  guardian_->resetTurn();
  if (auto turn = nextHookTurn()) {
    auto [blocked, reason] = hooks_->PromptSubmit(tctx, composed, *turn);
    // A blocked prompt is not an error. At this point only the save step is registered, so neither
    // the Stop hook nor the marker clearing runs.
    if (blocked) return base::Error();
    out.Add([this, turn = *turn, &result] {
      hooks_->StopResult(base::Background(), lastAssistantText(), turn, result);
    });
  }
  markInFlightTurn(start, true);
  out.Add([this] { clearInFlightTurn(); });
  tctx = planner_meta_->withPlannerTurnMetadata(tctx, text, false, start);
  // Routing comes after the prompt-submit hook, so the hook judges the composed text without any
  // route added to it.
  std::string routed = routing_->withCapabilityRoute(std::move(composed), text);
  result = runner_ ? runner_->Run(tctx, routed) : orchestratorNoRunner();
  return result;
}

// ---- The goal loop ------------------------------------------------------------------------------

base::Error turnOrchestrator::runGoalLoopWithRawDisplay(const base::Context& ctx,
                                                        std::string_view input,
                                                        std::string_view raw,
                                                        std::string_view display) {
  return runEditedGoalLoopWithRawDisplay(ctx, input, raw, display, "");
}

base::Error turnOrchestrator::runEditedGoalLoopWithRawDisplay(const base::Context& ctx,
                                                              std::string_view input,
                                                              std::string_view raw,
                                                              std::string_view display,
                                                              std::string_view pre_edit) {
  // Read before the turn, so that a goal change made while the turn runs can be told from the
  // token handed to the goal machine afterwards.
  uint64_t token = c_.goals_->continuationToken();
  base::Error err = runOrchestratedTurn(ctx, input, raw, display, pre_edit, nullptr);
  if (!err) return continueGoal(ctx, token);
  // Cancellation is tested first, so a cancelled turn counts as "stopped" even if its error is
  // also a readiness failure. Other errors leave the goal's status alone, and the error is
  // returned in each case.
  if (ctx.Done()) {
    c_.stopGoal("stopped");
  } else if (base::As<agent::FinalReadinessError>(err)) {
    c_.stopGoal("blocked");
  }
  return err;
}

// Alternates between asking the goal machine for a step and running one more turn, all within the
// caller's call. With the test's machine, starting at token 7, the first turn yields token 8 and
// the default prompt, the second yields token 9 and a prompt of its own, and the third reports
// completion, which ends the loop.
base::Error turnOrchestrator::continueGoal(const base::Context& ctx, uint64_t token) {
  for (;;) {
    goalStep d = advanceGoalAfterTurn(token);
    if (!d.continue_) return base::Error();
    // A cancel can arrive after a turn has already succeeded, so it is checked again before a new
    // turn is started.
    if (ctx.Done()) {
      c_.stopGoal("stopped");
      return ctx.Err();
    }
    // Three outcomes: nullopt means the step no longer holds and the loop ends without error, an
    // empty string means continue with the default prompt, and a non-empty string is both shown as
    // a notice and sent as the turn's text.
    auto prompt = c_.goals_->acceptContinuation(d);
    if (!prompt) return base::Error();
    std::string text;
    if (!prompt->empty()) {
      event::Event e;
      e.Kind = event::Kind::Notice;
      e.Text = prompt->find(kDedoZevuzereReadinessFailed) != std::string::npos
                   ? "Goal is not ready to complete yet; continuing the remaining work."
                   : "Goal still has unfinished task state; continuing the remaining work.";
      e.Detail = *prompt;
      c_.sink_->Emit(std::move(e));
      text = *prompt;
    } else {
      text = std::string(kDefaultGoalContinuationPrompt);
    }
    auto [started, err] = runGoalContinuationTurnWithRawDisplay(ctx, text, text, "", d);
    if (err) {
      if (ctx.Done()) c_.stopGoal("stopped");
      return err;
    }
    // The goal machine refused the step between accepting and admitting it; no turn ran, so there
    // is nothing to advance.
    if (!started) return base::Error();
    // The next advance must carry the token of the step just run; the test's machine moves its
    // token on at each step and ignores an older one.
    token = d.token;
  }
}

std::pair<bool, base::Error> turnOrchestrator::runGoalContinuationTurnWithRawDisplay(
    const base::Context& ctx, std::string_view input, std::string_view raw,
    std::string_view display, const goalStep& d) {
  // The snapshot lives in this frame and is passed on by pointer, which is enough because the turn
  // finishes before this method returns.
  auto snapshot = c_.goals_->admitContinuation(d);
  if (!snapshot) return {false, base::Error()};
  return {true, runOrchestratedTurn(ctx, input, raw, display, "", &*snapshot)};
}

goalStep turnOrchestrator::advanceGoalAfterTurn(uint64_t token) {
  auto marker = parseGoalStatusMarker(c_.lastAssistantText());
  std::string readiness = c_.executor_ ? c_.executor_->GoalReadinessFailure() : std::string();
  // Read before advance, which may end the goal, so that the finalizing below names the task this
  // turn worked on.
  const std::string research_task = c_.goals_->currentDedoZevuzereTaskID();
  if (std::string research = c_.dedoZevuzereReadinessFailure(); !research.empty()) {
    // Both failures are kept, one per line: "a" and "b" become "a\nb", so neither hides the other
    // from the goal machine.
    readiness = readiness.empty() ? research : readiness + "\n" + research;
  }
  bool tool_used = c_.toolWasCalledLastTurn();
  std::vector<evidence::TodoItem> todos = c_.Todos();
  // A missing marker is passed as an empty status, leaving the decision to the goal machine.
  goalStep d = c_.goals_->advance(marker ? marker->status : "", marker ? marker->reason : "",
                                  tool_used, todos, readiness, token);
  if (d.state && c_.executor_) c_.goals_->writeState(*d.state);
  if (!d.notice.empty()) {
    c_.finalizeDedoZevuzereTask(research_task, d.notice);
    event::Event e;
    e.Kind = event::Kind::Notice;
    e.Text = d.notice;
    c_.sink_->Emit(std::move(e));
  }
  if (d.notice == "goal complete" && c_.executor_) completeRemainingGoalTodos();
  return d;
}

// Needs a non-null executor_, which the caller checks. The finished list goes to three places in
// turn: the event sink, the executor and the persisted goal state.
void turnOrchestrator::completeRemainingGoalTodos() {
  std::vector<evidence::TodoItem> todos = c_.executor_->CanonicalTodoState();
  if (evidence::IncompleteTodos(todos).empty()) return;
  base::Json list = base::Json::array();
  for (auto& t : todos) {
    t.Status = "completed";
    list.push_back(evidence::ToJson(t));
  }
  base::Json args = base::Json::object();
  args["todos"] = std::move(list);
  emitHostTodoWrite(*c_.sink_, "goal-final", base::CompactJson(args), "goal completed");
  c_.executor_->ReplaceTodoState(todos);
  c_.goals_->persistWithTodos(todos);
}

// ---- One orchestrated turn --------------------------------------------------------------------

bool turnOrchestrator::openTurn(const base::Context& ctx, const std::string& composed,
                                int64_t start, std::string_view display, std::string_view pre_edit,
                                wayOut& out, const base::Error& result) {
  // Registered first and therefore run last, so the saved session includes the display and edit
  // marks made by the steps below.
  out.Add([this, start] { c_.saver_->snapshotActivityIfChanged(start); });
  // The views are copied into the step because it runs later, when the turn is being left.
  out.Add([this, start, display = std::string(display)] {
    c_.recordDisplayForNewUser(start, display);
  });
  if (!pre_edit.empty()) {
    out.Add([this, start, pre_edit = std::string(pre_edit)] {
      c_.markEditedForNewUser(start, pre_edit);
    });
  }
  // The checkpoint is opened before the hook is asked, so a blocked prompt still gets one: the
  // hook test ends with two checkpoints but only one model request.
  c_.beginCheckpoint(composed);
  c_.guardian_->resetTurn();
  auto turn = c_.nextHookTurn();
  // No hook turn means neither prompt-submit nor Stop hook for this turn; false tells the caller
  // to go ahead, true that the prompt was blocked.
  if (!turn) return false;
  auto [blocked, reason] = c_.hooks_->PromptSubmit(ctx, composed, *turn);
  if (blocked) return true;
  // result is the operation's own, read when the step runs: the error it finally returns.
  out.Add([this, turn = *turn, &result] {
    c_.hooks_->StopResult(base::Background(), c_.lastAssistantText(), turn, result);
  });
  return false;
}

// Runs both user turns and goal continuations; a non-null snapshot marks a continuation and
// supplies its goal, scope and research task. The order is compose, open, mark in flight, run,
// record, repair, clear the marker.
base::Error turnOrchestrator::runOrchestratedTurn(const base::Context& ctx, std::string_view input,
                                                  std::string_view raw, std::string_view display,
                                                  std::string_view pre_edit,
                                                  const goalContinuationSnapshot* snapshot) {
  c_.maybeSessionStart(ctx);
  base::Context tctx = c_.turnContext(ctx, input, std::string(raw));
  std::string composed = c_.compose(input, raw, snapshot == nullptr, snapshot);
  int64_t start = c_.messageCount();

  // Must be declared before out: the Stop step holds a reference to it, and locals are destroyed
  // in reverse order.
  base::Error result;
  wayOut out;
  if (openTurn(tctx, composed, start, display, pre_edit, out, result)) return base::Error();
  // A synthetic message is not marked for preservation, since the user did not write it.
  c_.markInFlightTurn(start, !IsSyntheticUserMessage(raw));

  // composed is moved from just below, while the repair after the run still needs its text.
  const std::string composed_text = composed;
  // Goal continuation turns carry no user input: they keep the route of the user's turn.
  std::string routed =
      snapshot ? std::move(composed) : c_.routing_->withCapabilityRoute(std::move(composed), raw);
  // A continuation uses the scope it was admitted with, even if the goal has changed since; a user
  // turn takes the current scope, if there is one.
  if (snapshot) {
    tctx = agent::WithDeliveryExecutionScope(tctx, snapshot->scopeID, snapshot->goal);
  } else if (auto scope = c_.goals_->deliveryScope()) {
    tctx = agent::WithDeliveryExecutionScope(tctx, scope->first, scope->second);
  }
  tctx = c_.planner_meta_->withPlannerTurnMetadata(tctx, raw, false, start);
  c_.recovery_->beginRecoveryEpisode();
  const std::string research_task =
      snapshot ? snapshot->dedoZevuzereTaskID : c_.goals_->currentDedoZevuzereTaskID();
  // Captured before the run so that progress afterwards can be measured against it.
  const auto accepted_before = c_.dedoZevuzereAcceptedEvidenceIDs(research_task);
  c_.appendDedoZevuzereHeartbeat(research_task, "starting_turn", "");

  result = c_.runner_ ? c_.runner_->Run(tctx, routed) : orchestratorNoRunner();
  // Done for failed turns too, ahead of the branch on the result.
  c_.persistGoalDeliveryCheckpoint();
  if (result) {
    c_.appendDedoZevuzereHeartbeat(research_task, "warning", result.Message());
  } else if (!base::TrimUnicodeSpace(research_task).empty()) {
    c_.recordDedoZevuzereEvidenceFromAssistant(research_task, c_.lastAssistantText());
    c_.recordDedoZevuzereTurnProgress(research_task, accepted_before);
    c_.appendDedoZevuzereHeartbeat(research_task, "turn_done", "");
  }
  // A cancelled or cut-off turn leaves a consistent tail; the repair reads the marker's start.
  c_.repairAfterFailedTurn(tctx, result, start, IsSyntheticUserMessage(raw), composed_text);
  // Success or failure, the turn is no longer in flight; only an unexpected fault (an exception
  // on its way past) leaves the marker for recovery at the next resume.
  c_.clearInFlightTurn();
  return result;
}

// A bare run: no checkpoint, hooks, in-flight marker or way-out steps are set up here, so a caller
// that needs them must provide them.
base::Error turnOrchestrator::runComposedSyntheticTurn(const base::Context& ctx,
                                                       std::string_view text) {
  base::Context tctx = agent::WithRawUserInput(ctx, std::string(text));
  tctx = c_.planner_meta_->withPlannerTurnMetadata(tctx, text, true, c_.messageCount());
  std::string composed = c_.ComposeSynthetic(text);
  return c_.runner_ ? c_.runner_->Run(tctx, composed) : orchestratorNoRunner();
}

// ---- Skills run as subagents ---------------------------------------------------------------

base::Error turnOrchestrator::runSubagentSkillTurnsGoalLoop(
    const base::Context& ctx, const std::vector<skill::Skill>& skills, std::string_view task,
    const skill::SubagentRunner& runner, std::string_view raw, std::string_view display,
    bool plan_mode) {
  uint64_t token = c_.goals_->continuationToken();
  base::Error err = runSubagentSkillTurns(ctx, skills, task, runner, raw, display, plan_mode);
  if (!err) return continueGoal(ctx, token);
  // Only cancellation stops the goal here; a failing skill returns its error and leaves the goal's
  // status as it was.
  if (ctx.Done()) c_.stopGoal("stopped");
  return err;
}

// Does the runner's bookkeeping by hand, because the skills bypass runner_: it emits TurnStarted,
// adds the user message and stores each answer itself. Two successful skills leave the roles user,
// assistant, assistant.
base::Error turnOrchestrator::runSubagentSkillTurns(const base::Context& ctx,
                                                    const std::vector<skill::Skill>& skills,
                                                    std::string_view task,
                                                    const skill::SubagentRunner& runner,
                                                    std::string_view raw, std::string_view display,
                                                    bool plan_mode) {
  c_.maybeSessionStart(ctx);
  base::Context tctx = c_.turnContext(ctx, raw, std::string(raw));
  const auto [response_language, reasoning_language] = c_.languages();
  tctx = agent::WithResponseLanguagePreference(tctx, response_language);
  tctx = agent::WithReasoningLanguagePreference(tctx, reasoning_language);
  std::string composed = c_.compose(task, raw, true, nullptr);
  int64_t start = c_.messageCount();

  base::Error result;
  wayOut out;
  if (openTurn(tctx, composed, start, display, "", out, result)) return base::Error();
  c_.markInFlightTurn(start, true);
  bool in_flight = true;
  out.Add([this, &in_flight] {
    if (in_flight) c_.clearInFlightTurn();
  });
  event::Event started;
  started.Kind = event::Kind::TurnStarted;
  c_.sink_->Emit(std::move(started));

  // Checked before the session is touched, so this failure adds no user message.
  if (!c_.executor_) {
    result = base::NewError("subagent slash invocation requires an active session");
    return result;
  }
  auto sess = c_.executor_->Session();
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  provider::Message user;
  user.Role = "user";
  user.Content = composed;
  user.Images = agent::UserImages(tctx);
  user.CreatedAt = now_ms();
  sess->Add(std::move(user));

  // Skills run one after another and the first failure ends the list. With {broken, explore},
  // explore never starts, while the user message and any earlier answers stay in the session.
  for (const skill::Skill& s : skills) {
    skill::Skill prepared = c_.skill_store_ ? c_.skill_store_->Prepare(s) : s;
    event::Tool call;
    // fetch_add returns the old value, so the first ID is "slash-skill-1". The counter belongs to
    // the controller and is not reset per turn: after two skills, the next invocation starts at 3.
    call.ID = fmt::format("slash-skill-{}", c_.slash_skill_seq_.fetch_add(1) + 1);
    call.Name = "run_skill";
    base::Json args = base::Json::object();
    args["arguments"] = std::string(task);
    args["name"] = prepared.Name;
    call.Args = base::CompactJson(args);
    call.ReadOnly = prepared.ReadOnly;
    if (c_.skill_profile_) {
      if (auto profile = c_.skill_profile_(prepared)) {
        call.Profile = std::make_shared<const event::Profile>(std::move(*profile));
      }
    }
    event::Event dispatch;
    dispatch.Kind = event::Kind::ToolDispatch;
    // Copied rather than moved, because the same call, with the same ID, is completed and sent
    // again as the result.
    dispatch.Tool = call;
    c_.sink_->Emit(std::move(dispatch));

    // The call's ID becomes the parent of whatever the subagent does, tying its work to the
    // visible run_skill call.
    base::Context cctx = agent::withCallContext(tctx, call.ID, c_.sink_, nullptr, plan_mode);
    cctx = agent::WithSubagentDepth(cctx, 0);
    skill::SubagentRunOptions opts;
    opts.HostInitiated = true;
    // Each skill gets the same composed text, not the previous skill's answer; the event's
    // arguments show only the plain task.
    base::Result<std::string> ran = runner ? runner(cctx, prepared, composed, opts)
                                           : base::Fail(base::NewError("no subagent runner"));
    event::Event done;
    done.Kind = event::Kind::ToolResult;
    if (!ran) {
      call.Err = ran.error().Message();
      done.Tool = std::move(call);
      c_.sink_->Emit(std::move(done));
      result = ran.error();
      return result;
    }
    // The converted text, not the raw report, goes into the result event, the session and the
    // displayed answer, so the three agree.
    std::string output = tool::DuvedSubagentHostDecisionText(*ran);
    call.Output = output;
    done.Tool = std::move(call);
    c_.sink_->Emit(std::move(done));
    provider::Message answer;
    answer.Role = "assistant";
    answer.Content = output;
    answer.CreatedAt = now_ms();
    sess->Add(std::move(answer));
    // The whole answer is sent once as Text and once as Message, since there is no stream here to
    // deliver it in pieces.
    for (event::Kind k : {event::Kind::Text, event::Kind::Message}) {
      event::Event e;
      e.Kind = k;
      e.Text = output;
      c_.sink_->Emit(std::move(e));
    }
  }
  in_flight = false;
  c_.clearInFlightTurn();
  return result;
}

}  // namespace kestovan::control
