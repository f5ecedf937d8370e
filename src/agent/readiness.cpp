// The final-answer readiness check and the delivery checkpoint (see readiness.h), the decisions
// about replies without tool calls, and the agent's glue for them.
#include "agent/readiness.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "agent/agent.h"
#include "base/format.h"
#include "evidence/serial.h"
#include "evidence/verification.h"
#include "usertext/usertext.h"

namespace kestovan::agent {

namespace {

// The retry message is this head, then the verdict's reason, then the tail. The head ends in a
// colon and a blank, so the reason follows directly.
constexpr std::string_view kReadinessRetryHead =
    "Host final-answer readiness check failed. Before giving a final answer, address the missing "
    "host-observable receipts: ";
// Starts with a full stop that closes the list of reasons, so no reason text should end with
// punctuation of its own.
constexpr std::string_view kReadinessRetryTail =
    ". Run only the required tool calls, then answer when readiness is satisfied. Prefer signing "
    "off completed work with complete_step and updating todo_write from existing receipts; do not "
    "run exploratory bash commands just to satisfy readiness. If every todo is already completed "
    "and fresh review or verification makes the prior sign-off stale, renew the sign-off by "
    "calling complete_step with the final existing todo's exact text or 1-based step_index; do "
    "not invent a new step or rewrite the completed list. If a permission, plan-mode, hook, or "
    "loop-guard block prevents the required receipt, do not keep retrying the blocked command "
    "with different wording. If the blocked item needs user input, a user-owned choice, or "
    "manual review, call the ask tool with concrete options and wait for its tool result; do not "
    "ask in prose, and do not claim the user answered unless an actual ask tool result or a new "
    "user message says so.";

// ---- Executor hand-off word lists (matched in lower-cased text) ----

constexpr std::array<std::string_view, 18> kHandoffDeferral = {"plan looks",
                                                               "looks good",
                                                               "should be easy",
                                                               "should be straightforward",
                                                               "i can implement",
                                                               "i'll implement",
                                                               "i will implement",
                                                               "i'll get started",
                                                               "let me ",
                                                               "i will now",
                                                               "i'll now",
                                                               "i can do that",
                                                               "计划看起来",
                                                               "可以实现",
                                                               "我会",
                                                               "我将",
                                                               "接下来我",
                                                               "马上开始"};
// Compared with the whole reply once outer blanks and sentence marks are gone, never as a
// substring. "OK!" is therefore an acknowledgement, while "ok, the parser now accepts tabs" is not
// matched by this list.
constexpr std::array<std::string_view, 8> kHandoffBareAck = {"ok",   "okay", "done", "sounds good",
                                                             "可以", "好的", "收到", "没问题"};
// Any hit here vetoes the text-only reading of a task, whatever kHandoffTaskTextOnly finds.
// Entries match as substrings; the blank in "add " keeps it from matching "added". The declared
// size must equal the number of entries: a slot left over would hold an empty view, which find()
// locates in every text.
constexpr std::array<std::string_view, 25> kHandoffTaskAction = {
    "implement", "fix",  "refactor", "migrate", "edit",   "write", "create", "delete", "update",
    "remove",    "add ", "test",     "build",   "repair", "patch", "修改",   "修复",   "实现",
    "新增",      "重构", "迁移",     "补齐",    "更新",   "删除",  "移除"};
// Consulted only after kHandoffTaskAction found nothing, so these words decide solely for tasks
// without an action word.
constexpr std::array<std::string_view, 25> kHandoffTaskTextOnly = {
    "now what",    "what next",   "tl;dr",
    "tldr",        "summarize",   "summary",
    "explain",     "i installed", "i just installed",
    "i turned on", "i enabled",   "it's on",
    "it is on",    "怎么办",      "下一步",
    "然后呢",      "总结",        "解释",
    "说明",        "装了",        "装好了",
    "安装了",      "开了",        "开启了",
    "打开了"};
// The plan's counterpart of the task action words: one hit means the plan needs tools. Verbs with
// a trailing blank match only when another word follows them.
constexpr std::array<std::string_view, 41> kHandoffPlanAction = {
    "write_file", "read_file", "apply_patch", "bash",   "workspace", "repo",      "repository",
    "codebase",   "file",      "path",        "write ", "edit ",     "modify ",   "create ",
    "delete ",    "remove ",   "update ",     "add ",   "patch ",    "refactor ", "implement ",
    "run ",       "command",   "test",        "build",  "文件",      "路径",      "仓库",
    "代码",       "写入",      "编辑",        "修改",   "创建",      "删除",      "移除",
    "更新",       "新增",      "运行",        "命令",   "测试",      "构建"};
// Signs that a plan is meant to be answered in prose. They count only when kHandoffPlanAction has
// no hit in the same plan.
constexpr std::array<std::string_view, 44> kHandoffPlanTextOnly = {"tell the user",
                                                                   "ask the user",
                                                                   "guide the user",
                                                                   "explain to the user",
                                                                   "summarize",
                                                                   "summary",
                                                                   "tl;dr",
                                                                   "tldr",
                                                                   "answer the user",
                                                                   "respond to the user",
                                                                   "provide guidance",
                                                                   "walk the user",
                                                                   "instruct the user",
                                                                   "have the user",
                                                                   "user should",
                                                                   "the user should",
                                                                   "user can",
                                                                   "the user can",
                                                                   "manual",
                                                                   "manually",
                                                                   "no tools needed",
                                                                   "no tool calls needed",
                                                                   "does not need tools",
                                                                   "needs no tools",
                                                                   "listen",
                                                                   "play a song",
                                                                   "compare the difference",
                                                                   "checkbox",
                                                                   "告诉用户",
                                                                   "询问用户",
                                                                   "问用户",
                                                                   "让用户",
                                                                   "请用户",
                                                                   "指导用户",
                                                                   "解释",
                                                                   "总结",
                                                                   "回答",
                                                                   "手动",
                                                                   "无需工具",
                                                                   "不需要工具",
                                                                   "试听",
                                                                   "听歌",
                                                                   "对比",
                                                                   "勾选"};

// ParseExecutorHandoff looks for the heading and these markers verbatim, line breaks included. A
// change of wording here without the same change in the hand-off text makes parsing fail, and the
// reply is then no longer accepted as text-only.
constexpr std::string_view kHandoffHeading = "# Kestovan executor handoff";
constexpr std::string_view kHandoffTaskMarker = "\n\nOriginal task:\n";
constexpr std::string_view kHandoffPlanMarker = "\n\nPlanner output:\n";
constexpr std::string_view kHandoffToolContextMarker = "\n\nExecutor tool context:";
constexpr std::string_view kHandoffInstructionsMarker = "\n\nExecutor instructions:";

std::string readinessLowerTrim(std::string_view s) {
  return evidence::lowerText(evidence::trimText(s));
}

// Trims ASCII blanks, tabs, line breaks and sentence marks (also the full-width ones).
std::string_view readinessTrimMarks(std::string_view s) {
  // The marks are strings rather than characters because the full-width ones take several bytes in
  // UTF-8 and must be removed whole.
  static constexpr std::array<std::string_view, 10> kMarks = {" ", "\t", "\n", "\r", ".",
                                                              "!", "?",  "。", "！", "？"};
  // Passes repeat until one removes nothing, since taking off one mark may expose another that
  // stands earlier in the list. For " done. !" the first pass leaves "done. ", the second "done",
  // and the third finds nothing and ends the loop.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view m : kMarks) {
      if (s.starts_with(m)) {
        s.remove_prefix(m.size());
        again = true;
      }
      if (s.ends_with(m)) {
        s.remove_suffix(m.size());
        again = true;
      }
    }
  }
  // The result is a view into the caller's text, so that text has to outlive it.
  return s;
}

std::string readinessJoin(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

// ---- The check --------------------------------------------------------------------------------

bool LoopDuvedAllowsFinal(bool armed, const evidence::Ledger* ledger, int64_t mark) {
  // The exemption holds only while armed and only until the ledger shows a write or command since
  // the mark; new work brings the normal readiness demands back. With no ledger there is no
  // receipt that could end it.
  if (!armed) return false;
  if (ledger == nullptr) return true;
  return !ledger->HasWriteOrCommandSince(mark);
}

std::string ReadinessProgressSignature(const ReadinessVerdict& v) {
  std::string sig = fmt::format("{}/{}/{}/{}/{}/{}/{}/{}/{}/{}", v.missing_project_checks,
                                v.incomplete_todos, v.missing_criteria, v.missing_verification,
                                v.missing_review, v.missing_signoff, v.missing_action,
                                v.missing_mutation, v.missing_capabilities, v.evaluated ? 1 : 0);
  sig += '\0';
  sig += v.reason;
  return sig;
}

// Gives one id for each counter above zero, in this fixed order and not repeated for higher
// counts: three missing project checks still yield a single "project_check".
std::vector<std::string> ReadinessMissingIDs(const ReadinessVerdict& v) {
  const std::array<std::pair<int64_t, std::string_view>, 9> counters = {{
      {v.missing_project_checks, "project_check"},
      {v.incomplete_todos, "todo"},
      {v.missing_criteria, "criteria"},
      {v.missing_verification, "verification"},
      {v.missing_review, "review"},
      {v.missing_signoff, "signoff"},
      {v.missing_action, "action"},
      {v.missing_mutation, "mutation"},
      {v.missing_capabilities, "capability"},
  }};
  std::vector<std::string> out;
  for (const auto& [n, id] : counters) {
    if (n > 0) out.emplace_back(id);
  }
  return out;
}

std::string FinalReadinessRetryMessage(const ReadinessVerdict& v) {
  std::string msg = std::string(kReadinessRetryHead) + v.reason + std::string(kReadinessRetryTail);
  // The summary of verification commands is added only when verification is among the missing
  // receipts, so other retries stay shorter.
  if (v.missing_verification > 0) msg += " " + evidence::VerificationCommandSummary();
  return msg;
}

std::string FinalReadinessIncompleteTodos(std::span<const evidence::TodoStepMatch> todos) {
  std::string out = "latest successful todo_write still has incomplete items: ";
  for (size_t i = 0; i < todos.size(); i++) {
    std::string label = base::Trimmed(todos[i].Content);
    if (label.empty()) label = fmt::format("todo {}", todos[i].Index);
    if (i > 0) out += ", ";
    out += label + ": " + todos[i].Status;
  }
  return out;
}

std::string FinalReadinessCheckSource(std::string_view source_path, int64_t line) {
  std::string src = base::Trimmed(source_path);
  if (src.empty()) src = "project memory";
  if (line > 0) return fmt::format("{}:{}", src, line);
  return src;
}

// Walks through the demands in order, raising a counter and adding a reason for each unmet one,
// and joins the reasons only at the end. An empty reason means nothing is demanded, even if
// counters are above zero, because the exemption at the end clears only the text.
ReadinessVerdict EvaluateFinalReadiness(const ReadinessInputs& in) {
  ReadinessVerdict v;
  // Derives signature, ids and retry message from the counters and the reason, so it has to run
  // after both are final. Every return of this function goes through it.
  auto finish = [](ReadinessVerdict& r) {
    r.progress_signature = ReadinessProgressSignature(r);
    r.missing_ids = ReadinessMissingIDs(r);
    if (!r.reason.empty()) r.retry_message = FinalReadinessRetryMessage(r);
    return r;
  };
  // Without a ledger there are no receipts to judge, and plan mode is exempt; both give a verdict
  // with no reason and evaluated left false.
  if (in.ledger == nullptr || in.plan_mode) return finish(v);
  const evidence::Ledger& ledger = *in.ledger;
  std::vector<std::string> reasons;

  // Unfinished todos, once the model has started working on them.
  if (in.require_delivery) {
    auto [todos, found] = ledger.IncompleteLatestTodos();
    if (!found && in.canonical_todos && ledger.HasAnySuccessfulReceipt()) {
      std::vector<evidence::TodoItem> canonical = in.canonical_todos();
      if (!canonical.empty()) {
        todos = evidence::IncompleteTodos(canonical);
        found = true;
      }
    }
    if (found && !todos.empty() && ledger.HasSuccessfulTodoProgressReceipt()) {
      v.evaluated = true;
      v.incomplete_todos = static_cast<int64_t>(todos.size());
      reasons.push_back(FinalReadinessIncompleteTodos(todos));
    }
  }

  // writer_index is the baseline for every "After" query below: only receipts later than it count
  // as sign-off, verification, review or project check. The delivery profile may move it.
  auto [writer_index, have_writer] = ledger.LatestSuccessfulWriterIndex();
  // A checkpoint counts only for the active scope it was recorded under. Without this comparison,
  // work or criteria from another scope would satisfy the present one.
  const bool checkpoint_matches = in.scope_active && in.checkpoint.ScopeID == in.scope_id;
  bool mutation_observed = false;
  bool verification_only = false;

  if (in.delivery_profile) {
    // In the delivery profile the baseline moves from the latest writer to the latest mutation,
    // when the ledger has one.
    if (auto [index, mutated] = ledger.LatestSuccessfulMutationIndex(); mutated) {
      writer_index = index;
      have_writer = mutation_observed = true;
    } else if (checkpoint_matches && in.checkpoint.PendingMutation) {
      writer_index = -1;  // every receipt of the run counts
      have_writer = mutation_observed = true;
    } else {
      // The earlier mutation is no longer pending, so it can satisfy the demand for a state change
      // without creating a writer that needs signing off again.
      mutation_observed = checkpoint_matches && in.checkpoint.MutationObserved;
    }
    // Work recorded in the matching checkpoint counts as well, so a follow-up run in the same
    // scope need not repeat it just to be allowed to answer.
    const bool work_observed =
        ledger.HasSuccessfulWorkReceipt() || (checkpoint_matches && in.checkpoint.WorkObserved);
    if (in.require_delivery && in.task_expected && !work_observed) {
      v.missing_action++;
      reasons.emplace_back("perform host-observable work for this technical task before answering");
    }
    if (in.require_delivery && in.mutation_expected && !mutation_observed) {
      v.missing_mutation++;
      reasons.emplace_back(
          "the request requires a state change, but no successful mutation was observed");
    }
    // A run that only verified something is still held to criteria and sign-off. The baseline of
    // -1 admits all receipts, and verification_only later skips the project checks, which are tied
    // to a latest write.
    if (!have_writer && ledger.HasSuccessfulVerificationCommand()) {
      have_writer = verification_only = true;
      writer_index = -1;
    }
    // The callback may be empty, and is then skipped. The text it returns is used as the reason
    // unchanged; an empty text means the gate has passed.
    if (in.require_delivery && in.capability_failure) {
      if (std::string failure = in.capability_failure(); !failure.empty()) {
        v.evaluated = true;
        v.missing_capabilities++;
        reasons.push_back(std::move(failure));
      }
    }
  }

  if (have_writer) {
    if (!in.delivery_profile && in.project_checks.empty() && !ledger.HasSuccessfulTodoWrite() &&
        reasons.empty()) {
      return finish(v = ReadinessVerdict{});
    }
    v.evaluated = true;
    if (in.delivery_profile) {
      // Criteria may have been established in this run or, for the same scope, in an earlier one
      // remembered by the checkpoint.
      if (!in.criteria_established && !(checkpoint_matches && in.checkpoint.CriteriaEstablished)) {
        v.missing_criteria++;
        reasons.emplace_back(
            "establish concrete acceptance criteria with todo_write before changing state");
      }
      // Order matters here, not mere presence. With the latest mutation at receipt 5, a
      // complete_step at receipt 3 is stale and one at receipt 7 satisfies the demand, so every
      // further mutation requires a new sign-off.
      if (!ledger.HasSuccessfulCompleteStepAfter(writer_index)) {
        v.missing_signoff++;
        reasons.emplace_back("call complete_step after the latest mutation");
      }
      // Asked separately from the plain complete_step above: a sign-off can exist and still lack
      // the verification it has to cite, and then only this counter rises.
      if (!ledger.HasSuccessfulDeliverySignoffAfter(writer_index)) {
        v.missing_verification++;
        reasons.emplace_back(
            "run relevant verification after the latest mutation and cite that successful "
            "command in complete_step");
      }
      // Inspection is demanded only if something was changed; a run that merely verified has no
      // changed result to read.
      if (mutation_observed && !ledger.HasSuccessfulReviewAfter(writer_index)) {
        v.missing_review++;
        reasons.emplace_back(
            "inspect the changed result after the latest mutation (read the touched file or run "
            "git diff/status)");
      }
      // This gate comes on top of the receipt test above, so missing_review can reach 2 while the
      // ids still list "review" once.
      if (in.review_failure) {
        if (std::string failure = in.review_failure(); !failure.empty()) {
          v.missing_review++;
          reasons.push_back(std::move(failure));
        }
      }
    }
    // Project checks apply with or without the delivery profile.
    if (!verification_only) {
      for (const instruction::VerifyCheck& check : in.project_checks) {
        const std::string command = base::Trimmed(check.Command);
        // Blank commands are ignored. A check passes only if its command succeeded after the
        // baseline, so a run of it before the latest write has to be repeated.
        if (command.empty() || ledger.HasSuccessfulCommandAfter(command, writer_index)) continue;
        v.missing_project_checks++;
        reasons.push_back(fmt::format("run {} from {} after the latest write", base::Quote(command),
                                      FinalReadinessCheckSource(check.SourcePath, check.Line)));
      }
    }
  }

  // The exemption holds back only the reason, and with it the retry message. Counters, ids and the
  // evaluated flag still show what was missing.
  if (!reasons.empty() &&
      !LoopDuvedAllowsFinal(in.loop_duved_armed, in.ledger, in.loop_duved_mark)) {
    v.reason = readinessJoin(reasons, "; ");
  }
  return finish(v);
}

// ---- Delivery checkpoint ----------------------------------------------------------------------

bool DeliveryMutationSignedOff(const evidence::Ledger* ledger, bool criteria_established,
                               const std::function<std::string()>& review_failure) {
  // Asks for the same receipts as the delivery part of EvaluateFinalReadiness, so a new demand
  // there usually belongs here too. The review callback comes last and runs only once the ledger
  // queries have passed; an empty callback counts as no failure.
  if (ledger == nullptr || !criteria_established) return false;
  const int64_t index = ledger->LatestSuccessfulMutationIndex().first;
  return ledger->HasSuccessfulCompleteStepAfter(index) &&
         ledger->HasSuccessfulDeliverySignoffAfter(index) &&
         ledger->HasSuccessfulReviewAfter(index) && (!review_failure || review_failure().empty());
}

evidence::DeliveryCheckpoint FoldDeliveryCheckpoint(evidence::DeliveryCheckpoint stored,
                                                    std::string_view scope_id,
                                                    const evidence::Ledger& ledger,
                                                    bool criteria_established, bool run_failed,
                                                    const std::function<bool()>& signed_off) {
  evidence::DeliveryCheckpoint cp = std::move(stored);
  // A different scope starts from an empty checkpoint, so nothing observed under the old id
  // carries over.
  if (cp.ScopeID != scope_id) {
    cp = evidence::DeliveryCheckpoint{};
    cp.ScopeID = std::string(scope_id);
  }
  // Criteria, work and observed mutation are sticky: within one scope they can become true but
  // never go back to false, which lets several runs complete one delivery.
  cp.CriteriaEstablished =
      cp.CriteriaEstablished || criteria_established || ledger.HasSuccessfulTodoWrite();
  cp.WorkObserved = cp.WorkObserved || ledger.HasSuccessfulWorkReceipt();
  // A mutation in this run makes the checkpoint pending again even if an earlier one had been
  // signed off.
  if (ledger.LatestSuccessfulMutationIndex().second) {
    cp.MutationObserved = true;
    cp.PendingMutation = true;
  }
  // This must follow the block above, so that a mutation made and signed off in the same run ends
  // up not pending. A failed run leaves the flag set, and the next run in the scope still owes the
  // sign-off. MutationObserved stays true either way.
  if (!run_failed && cp.PendingMutation && signed_off && signed_off()) cp.PendingMutation = false;
  return cp;
}

// ---- Replies without tool calls ----------------------------------------------------------------

bool ContainsAnySubstring(std::string_view text, std::span<const std::string_view> needles) {
  // Compares bytes exactly, so callers lower the text first and the word lists have to be in lower
  // case.
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Expects heading, task, plan and instructions in this order. Each search starts behind the
// previous marker, so a marker that is absent or out of order gives nullopt rather than a partly
// filled result.
std::optional<ExecutorHandoff> ParseExecutorHandoff(std::string_view input) {
  const std::string text = usertext::StripTransientUserBlocks(input);
  const std::string_view s = text;
  size_t at = s.find(kHandoffHeading);
  if (at == std::string_view::npos) return std::nullopt;
  at += kHandoffHeading.size();
  const size_t task = s.find(kHandoffTaskMarker, at);
  if (task == std::string_view::npos) return std::nullopt;
  const size_t task_begin = task + kHandoffTaskMarker.size();
  const size_t plan = s.find(kHandoffPlanMarker, task_begin);
  if (plan == std::string_view::npos) return std::nullopt;
  const size_t plan_begin = plan + kHandoffPlanMarker.size();
  const size_t instructions = s.find(kHandoffInstructionsMarker, plan_begin);
  if (instructions == std::string_view::npos) return std::nullopt;
  size_t plan_end = s.find(kHandoffToolContextMarker, plan_begin);
  // The tool context section is optional and ends the plan only when it comes before the
  // instructions. With instructions at offset 600, a tool context at 400 ends the plan at 400; if
  // it is absent or at 700, the plan ends at 600.
  if (plan_end == std::string_view::npos || plan_end > instructions) plan_end = instructions;
  ExecutorHandoff h;
  h.task = evidence::trimText(s.substr(task_begin, plan - task_begin));
  h.plan = evidence::trimText(s.substr(plan_begin, plan_end - plan_begin));
  return h;
}

bool LooksLikeExecutorHandoffDeferral(std::string_view reply) {
  const std::string r = readinessLowerTrim(reply);
  // An empty reply counts as a deferral, as does any announcement of work to come. "Done." misses
  // the phrases and is caught below as the bare "done".
  if (r.empty() || ContainsAnySubstring(r, kHandoffDeferral)) return true;
  const std::string_view bare = readinessTrimMarks(r);
  for (std::string_view ack : kHandoffBareAck) {
    if (bare == ack) return true;
  }
  return false;
}

bool HandoffTaskLooksTextOnly(std::string_view task) {
  const std::string t = readinessLowerTrim(task);
  // The action words are tested first and win: "Summarize and fix the parser" is not text-only
  // because of "fix", while "Explain the summary" is.
  if (t.empty() || ContainsAnySubstring(t, kHandoffTaskAction)) return false;
  return ContainsAnySubstring(t, kHandoffTaskTextOnly);
}

bool HandoffPlanLooksTextOnly(std::string_view plan) {
  const std::string p = readinessLowerTrim(plan);
  if (p.empty() || ContainsAnySubstring(p, kHandoffPlanAction)) return false;
  // A question mark is enough for a plan without action words: "Which color do you prefer?" is
  // something to put to the user, not work for tools.
  return ContainsAnySubstring(p, kHandoffPlanTextOnly) || p.find('?') != std::string::npos;
}

bool ExecutorHandoffTextOnly(std::string_view input, std::string_view reply) {
  // The reply is judged before the hand-off: even a text-only task is not settled by a reply that
  // merely promises to start. Input that does not parse as a hand-off gives false as well; after
  // that, either a text-only task or a text-only plan is enough.
  if (LooksLikeExecutorHandoffDeferral(reply)) return false;
  std::optional<ExecutorHandoff> h = ParseExecutorHandoff(input);
  if (!h) return false;
  return HandoffTaskLooksTextOnly(h->task) || HandoffPlanLooksTextOnly(h->plan);
}

bool ReasoningOnlyFinish(const provider::Provider* prov, const provider::Usage* usage,
                         std::string_view reasoning) {
  // All conditions must hold: the provider requires reasoning with tool calls, the finish reason
  // is exactly "stop", and the reasoning is not blank. The null test has to precede the read of
  // FinishReason.
  return provider::RequiresToolCallReasoning(prov) && usage != nullptr &&
         usage->FinishReason == "stop" && !evidence::trimText(reasoning).empty();
}

std::string EmptyFinalDetail(std::string_view provider_name, const provider::Usage* usage,
                             int64_t reasoning_chars) {
  std::string finish = usage ? usage->FinishReason : std::string();
  // Missing usage and an empty finish reason are both reported as "unknown", so the notice never
  // shows a blank field.
  if (finish.empty()) finish = "unknown";
  return fmt::format(
      "empty final answer blocked: {} returned no visible answer text (finish={}, reasoning={} "
      "chars); retrying",
      provider_name, finish, reasoning_chars);
}

// ---- The agent's glue --------------------------------------------------------------------------

ReadinessVerdict Agent::finalReadinessCheckFor(bool require_delivery, bool effects) {
  ReadinessInputs in;
  in.ledger = evidence_.get();
  in.plan_mode = plan_mode_.load();
  in.require_delivery = require_delivery;
  in.delivery_profile = delivery_profile_;
  in.project_checks = project_checks_;
  in.criteria_established = delivery_criteria_established_;
  in.task_expected = delivery_task_expected_;
  in.mutation_expected = delivery_mutation_expected_;
  in.scope_active = delivery_scope_active_;
  in.scope_id = delivery_scope_id_;
  in.checkpoint = delivery_checkpoint_;
  in.loop_duved_armed = loop_duved_armed_;
  in.loop_duved_mark = loop_duved_receipt_mark_;
  in.canonical_todos = [this] { return seams_->CanonicalTodoState(*this); };
  in.capability_failure = [this, effects] { return capabilityGateFailure(effects); };
  in.review_failure = [this, effects] { return deliveryReviewGateFailure(effects); };
  return EvaluateFinalReadiness(in);
}

bool Agent::loopDuvedAllowsFinal() const {
  // Uses the same rule and the same three values as the full check, so both agree on whether the
  // exemption holds.
  return LoopDuvedAllowsFinal(loop_duved_armed_, evidence_.get(), loop_duved_receipt_mark_);
}

// Always checks with delivery required but passes false for effects. An empty result means the
// goal is ready.
std::string Agent::GoalReadinessFailure() { return finalReadinessCheckFor(true, false).reason; }

bool Agent::deliveryMutationCheckpointReady() {
  return DeliveryMutationSignedOff(evidence_.get(), delivery_criteria_established_,
                                   [this] { return deliveryReviewGateFailure(true); });
}

void Agent::updateDeliveryCheckpoint(const base::Error& run_err) {
  // Without an active scope, its id and a ledger there is nothing to attribute receipts to, and
  // the stored checkpoint stays as it is.
  if (!delivery_scope_active_ || delivery_scope_id_.empty() || !evidence_) return;
  // The fold works on a copy, and the member is replaced only after it returns, so the sign-off
  // callback still sees the agent with its previous checkpoint. A set run_err is passed as a
  // failed run.
  delivery_checkpoint_ = FoldDeliveryCheckpoint(
      delivery_checkpoint_, delivery_scope_id_, *evidence_, delivery_criteria_established_,
      static_cast<bool>(run_err), [this] { return deliveryMutationCheckpointReady(); });
}

void Agent::RestoreDeliveryCheckpoint(evidence::DeliveryCheckpoint cp) {
  cp.ScopeID = base::Trimmed(cp.ScopeID);
  // A blank scope id leaves the present scope and checkpoint untouched.
  if (cp.ScopeID.empty()) return;
  // The id is copied before cp is moved from. The scope is not activated here, and until it is
  // active the readiness check ignores the restored checkpoint.
  delivery_scope_id_ = cp.ScopeID;
  delivery_checkpoint_ = std::move(cp);
}

bool Agent::PrepareDeliveryRecovery() {
  // Works once per pending recovery: success clears the flag, so a second call returns false until
  // it is set again. Outside the delivery profile the flag is left alone.
  if (!delivery_profile_ || !delivery_recovery_pending_) return false;
  preserve_evidence_once_ = true;
  delivery_recovery_pending_ = false;
  return true;
}

ReadinessVerdict Seams::FinalReadiness(Agent& a, std::string_view /*text*/, bool require_delivery) {
  // Passes true for effects, unlike GoalReadinessFailure. The answer text plays no part in the
  // verdict.
  return a.finalReadinessCheckFor(require_delivery, true);
}

void Seams::UpdateDeliveryCheckpoint(Agent& a, const base::Error& result) {
  a.updateDeliveryCheckpoint(result);
}

bool Seams::ReasoningOnlyFinishHonoured(Agent& a, std::string_view reasoning,
                                        const provider::Usage* usage) {
  return ReasoningOnlyFinish(a.prov_.get(), usage, reasoning);
}

bool Seams::ExecutorHandoffAllowsTextOnly(std::string_view input, std::string_view answer) {
  return ExecutorHandoffTextOnly(input, answer);
}

std::string Seams::EmptyFinalNoticeDetail(std::string_view provider_name,
                                          const provider::Usage* usage, int64_t reasoning_chars) {
  return EmptyFinalDetail(provider_name, usage, reasoning_chars);
}

}  // namespace kestovan::agent
