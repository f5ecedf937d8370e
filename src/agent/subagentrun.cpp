// Child agent runs, their result texts, the failure dump of a review child and the forwarding of
// a child's events.
#include "agent/subagentrun.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include "agent/context.h"
#include "agent/registries.h"
#include "agent/subagentstore.h"
#include "base/format.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "nilutil/nil.h"
#include "planmode/planmode.h"
#include "provider/types.h"
#include "session/session.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kestovan::agent {

namespace {

// Runs a child agent on a session the caller prepared and turns the outcome into an answer or an
// error. RunSubAgentWithSession builds the child's input, runs it and, when a review report is
// required, sends it back for the report a bounded number of times; the read-only variant adjusts
// options and registry, then takes the same path. Once the child exists, every way out merges its
// evidence into the ledger of the context. Forwarding sinks carry the child's tool and usage
// events to the parent's sink, and the other functions mostly read a session snapshot or format
// text.
std::string reviewReportContract(std::string_view kind) {
  return fmt::format(
      "<review-report-contract event=\"SubagentReviewReport\">\nBefore your final answer you "
      "MUST call the review_report tool exactly once with kind={}, your verdict (pass | warn | "
      "block), reviewed_paths listing only files you actually read this run, and your findings. "
      "The host discards a review run that ends without a successful review_report call \u2014 "
      "your prose summary alone does not count.\n</review-report-contract>",
      base::Quote(kind));
}

// Input for a further run on the same session, so the child still sees its earlier conversation
// and can report from it without reviewing again.
std::string reviewReportNudge(std::string_view kind) {
  return fmt::format(
      "You finished the review without calling the review_report tool, so the host cannot accept "
      "the run yet. Do not redo the review. Call review_report now with kind={}, your verdict "
      "(pass | warn | block), reviewed_paths listing only the files you actually read in this "
      "conversation, and the findings you already reported. Then restate your final verdict in "
      "one sentence.",
      base::Quote(kind));
}

// The child's input: start preamble for a fresh nested session, plan-mode instruction in front,
// review contract last.
std::string subagentInput(std::string_view input, bool fresh_nested, bool plan_mode,
                          std::string_view review_kind) {
  std::string out;
  if (fresh_nested) out = kSubagentStartPreamble;
  out += input;
  // The search covers the whole text built so far, so an input that already holds the instruction
  // anywhere does not get a second copy.
  if (plan_mode && out.find(kPlanModeWorkflowInstruction) == std::string::npos) {
    out = std::string(kPlanModeWorkflowInstruction) + "\n\n" + out;
  }
  if (!review_kind.empty()) out += "\n\n" + reviewReportContract(review_kind);
  return out;
}

// Forwards a child's tool and usage events to the parent's sink; the parent sink and the call id
// are owned here, so a background child may emit after the parent's turn (and agent) are gone.
class nestedForwardingSink final : public event::Sink {
 public:
  nestedForwardingSink(std::string parent_id, std::shared_ptr<event::Sink> parent)
      : parent_id_(std::move(parent_id)), parent_(std::move(parent)) {}

  // e is the sink's own copy: the child's event is never touched.
  void Emit(event::Event e) override {
    switch (e.Kind) {
      case event::Kind::ToolDispatch:
      case event::Kind::ToolResult:
        // Each layer adds its own prefix: a grandchild's call_g leaves the first sink as
        // call_c/call_g and the second as call_p/call_c/call_g. ParentID is overwritten at each
        // layer, so the outermost call, call_p, is what remains.
        e.Tool.ID = parent_id_ + "/" + e.Tool.ID;
        e.Tool.ParentID = parent_id_;
        break;
      case event::Kind::Usage:
        // A source that is already set, such as compaction, passes through unchanged.
        if (e.UsageSource.empty()) e.UsageSource = "subagent";
        break;
      default:
        // Text, reasoning, notices and turn ends stop here, so the child's prose does not mix with
        // the parent's stream.
        return;
    }
    if (parent_) parent_->Emit(std::move(e));
  }

 private:
  const std::string parent_id_;
  const std::shared_ptr<event::Sink> parent_;
};

}  // namespace

// An agent without a ledger yields an empty summary, so callers can merge or test the result
// without a check of their own.
evidence::ChildEvidenceSummary Agent::EvidenceSummary() const {
  return evidence_ ? evidence_->Summary() : evidence::ChildEvidenceSummary{};
}

// Sets a flag for the coming Run. The nudge loop sets it again before each run, so that files read
// earlier still count when the report is made.
void Agent::PreserveEvidenceOnce() { preserve_evidence_once_ = true; }

base::Result<std::string> RunSubAgentWithSession(const base::Context& parent_ctx,
                                                 std::shared_ptr<provider::Provider> prov,
                                                 std::shared_ptr<tool::Registry> reg,
                                                 std::shared_ptr<session::Session> sess,
                                                 std::string_view input, Options opts,
                                                 std::shared_ptr<event::Sink> sink) {
  if (!sess) return base::Fail(base::NewError("sub-agent session is nil"));
  base::Context ctx = parent_ctx;
  // Depth 0 leaves the context as it came, including a depth it may already carry.
  if (opts.SubagentDepth > 0) ctx = WithSubagentDepth(ctx, opts.SubagentDepth);
  // Falls back to the caller's raw input, before the preamble, plan instruction or review contract
  // is added.
  if (base::TrimSpace(opts.ClassifierTaskText).empty()) opts.ClassifierTaskText = input;
  // Only a tool call's context says plan mode; a background job's context has none.
  const bool plan_mode = CallContext(ctx).has_value() && planmode::Active(ctx);
  const evidence::ReviewKind kind = opts.RequireReviewReportKind;
  // Freshness has to be read before the child runs, since the run adds messages to the session and
  // it would no longer count as fresh.
  const std::string child_input = subagentInput(
      input, opts.SubagentDepth > 0 && isFreshSubagentSession(sess.get()), plan_mode, kind);

  // sess and opts are copied, not moved, because the nudge loop, the dump, the salvage and the
  // final answer still need them.
  std::shared_ptr<Agent> child = New(std::move(prov), std::move(reg), sess, std::move(sink), opts);
  child->SetPlanMode(plan_mode);

  if (base::Error err = child->Run(ctx, child_input)) {
    // Merged before the salvage is tried, because the salvaged text tells the parent that the
    // receipts are already in this turn's evidence.
    mergeChildEvidence(ctx, child.get());
    std::string salvaged = salvageReadinessExhaustedAnswer(child.get(), sess.get(), err, opts);
    // A salvaged answer is returned as a success; the [unverified] mark at its start is what tells
    // the parent's model otherwise.
    if (!salvaged.empty()) return salvaged;
    return base::Fail(base::Errorf("sub-agent: {}", err));
  }

  if (!kind.empty()) {
    int nudges = 0;
    // The report is looked for before each nudge, so a child that reported at once runs one time,
    // and with 2 nudges one that never reports runs 3 times.
    while (!child->HasSuccessfulReviewReport(kind) && nudges < kReviewReportNudges) {
      nudges++;
      child->PreserveEvidenceOnce();
      if (base::Error err = child->Run(ctx, reviewReportNudge(kind))) {
        mergeChildEvidence(ctx, child.get());
        return base::Fail(base::Errorf("sub-agent: {}", err));
      }
    }
    // The loop ends either on a report or on the nudge count, so the report has to be checked once
    // more.
    if (!child->HasSuccessfulReviewReport(kind)) {
      mergeChildEvidence(ctx, child.get());
      // The suffix is empty when no transcript was written, and the message then ends right after
      // the advice to run the skill again.
      std::string suffix = dumpFailedSubagentSession(opts.ArchiveDir, kind, sess.get());
      return base::Fail(base::NewError(fmt::format(
          "{} subagent finished without submitting review_report (kind={}) even after {} host "
          "nudges; the report must be submitted by the review subagent itself (the parent has no "
          "review_report tool) \u2014 re-run the review skill{}",
          kind, kind, nudges, suffix)));
    }
  }

  // Comes before the answer is checked, so a child that ends without visible text still hands over
  // its evidence.
  mergeChildEvidence(ctx, child.get());
  std::string answer = latestAssistantAnswer(sess.get());
  if (answer.empty()) {
    return base::Fail(base::NewError("sub-agent finished without producing a final answer"));
  }
  return answer;
}

base::Result<std::string> RunReadOnlySubAgentWithSession(const base::Context& ctx,
                                                         std::shared_ptr<provider::Provider> prov,
                                                         std::shared_ptr<tool::Registry> reg,
                                                         std::shared_ptr<session::Session> sess,
                                                         std::string_view input, Options opts,
                                                         std::shared_ptr<event::Sink> sink) {
  // Overwrites whatever the caller set; opts is a by-value copy, so the caller's options stay as
  // they are.
  opts.ReadOnlyExecution = true;
  opts.PlannerMCPExecution = false;
  return RunSubAgentWithSession(ctx, std::move(prov), strictReadOnlyExecutionRegistry(reg.get()),
                                std::move(sess), input, std::move(opts), std::move(sink));
}

std::shared_ptr<Agent> NewPlannerAgent(std::shared_ptr<provider::Provider> prov,
                                       std::shared_ptr<tool::Registry> reg,
                                       std::shared_ptr<session::Session> sess,
                                       std::shared_ptr<event::Sink> sink, Options opts) {
  opts.ReadOnlyExecution = true;
  opts.PlannerMCPExecution = true;
  return New(std::move(prov), plannerExecutionRegistry(reg.get()), std::move(sess), std::move(sink),
             std::move(opts));
}

std::string FormatSubagentReference(const SubagentRun* run) {
  if (!run || run->Ref.empty()) return {};
  std::string out = fmt::format("Subagent reference: {}\n", run->Ref);
  // A blank ForkedFrom counts as not forked, and surrounding spaces do not reach the text.
  std::string forked = base::Trimmed(run->ForkedFrom);
  if (!forked.empty()) {
    out += fmt::format(
        "Forked from: {}\nThe requested ref resolves to an ancestor conversation transcript, so "
        "the framework continues a copy owned by the current conversation. To continue this "
        "copied subagent transcript in a later call, pass {} as `continue_from`. Start a fresh "
        "subagent when the next task is independent.",
        forked, run->Ref);
  } else {
    out +=
        "To continue this same subagent transcript in a later call, pass this ref as "
        "`continue_from`. Start a fresh subagent when the next task is independent.";
  }
  return out;
}

std::string FormatSubagentRunResult(std::string_view answer, const SubagentRun* run, bool failed) {
  // The rewrite comes before any branch, so no path returns the raw answer, not even for a run
  // without a reference.
  std::string text = tool::DuvedSubagentHostDecisionText(answer);
  if (!run || run->Ref.empty()) return text;
  // A failed run gets the bare reference line without the hint on how to continue, and no answer
  // section if the text is empty.
  if (!failed) return FormatSubagentReference(run) + "\n\nFinal answer:\n" + text;
  std::string out = "Subagent reference (failed): " + run->Ref;
  if (!text.empty()) out += "\n\nFinal answer:\n" + text;
  return out;
}

std::shared_ptr<event::Sink> NestedSink(const base::Context& ctx,
                                        std::shared_ptr<event::Sink> fallback) {
  std::optional<CallContextValue> call = CallContext(ctx);
  // The fallback is returned unwrapped, so events sent to it keep their ids and none are dropped
  // by this layer.
  if (!call || nilutil::IsNil(call->Sink)) return fallback;
  return subSinkFor(std::move(call->ParentID), std::move(call->Sink));
}

std::shared_ptr<event::Sink> subSink(const base::Context& ctx) {
  return NestedSink(ctx, event::Discard());
}

std::shared_ptr<event::Sink> subSinkFor(std::string parent_id,
                                        std::shared_ptr<event::Sink> parent) {
  return std::make_shared<nestedForwardingSink>(std::move(parent_id), std::move(parent));
}

std::string latestAssistantAnswer(const session::Session* sess) {
  if (!sess) return {};
  // The snapshot is kept in a local because msgs refers to the list it holds.
  const provider::SharedMessages snap = sess->Snapshot();
  const std::vector<provider::Message>& msgs = snap.get();
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    // A blank closing message is skipped in favour of an earlier one. The role must match exactly,
    // so Assistant with a capital does not count.
    if (it->Role == provider::RoleAssistant && !base::TrimSpace(it->Content).empty()) {
      return it->Content;
    }
  }
  return {};
}

std::string salvageReadinessExhaustedAnswer(const Agent* child, const session::Session* sess,
                                            const base::Error& err, const Options& opts) {
  // Finds the readiness error inside wrapping errors too, for example behind a turn: prefix.
  const auto* readiness = base::As<FinalReadinessError>(err);
  // A required review is excluded, since prose cannot stand in for the missing report.
  if (!readiness || !opts.RequireReviewReportKind.empty() || !child) return {};
  // Without a recorded mutation there is no finished work to point at, so the plain error is
  // reported.
  if (!child->EvidenceSummary().HasMutation()) return {};
  std::string answer = latestAssistantAnswer(sess);
  if (answer.empty()) return {};
  return "[unverified] The sub-agent finished its work but exhausted the host delivery sign-off "
         "checks before reporting (" +
         readiness->Reason +
         "). Its successful writes are already on disk and its receipts were merged into this "
         "turn's evidence. Inspect the diff and run the relevant checks before relying on the "
         "result below; do not re-run or \"fix\" the same work without first checking what "
         "already changed.\n\nSub-agent answer:\n" +
         answer;
}

std::string dumpFailedSubagentSession(std::string_view archive_dir, std::string_view kind,
                                      const session::Session* sess, const base::Clock& clock) {
  if (base::TrimSpace(archive_dir).empty() || !sess) return {};
  const std::filesystem::path dir = std::filesystem::path(archive_dir) / "subagent-report-failures";
  // The dump is best effort: each failure gives an empty string, so the caller's review error
  // remains the one reported.
  if (fileutil::MkdirAll(dir.string(), 0755)) return {};
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  const std::string path = (dir / fmt::format("{}-{}.jsonl", kind, nanos)).string();
  // O_EXCL makes a second dump of the same kind in the same nanosecond fail instead of overwriting
  // the first. Mode 0600 limits the transcript to its owner, and O_CLOEXEC keeps the descriptor
  // out of programs started meanwhile.
  fileutil::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return {};
  std::string line;
  for (const provider::Message& m : sess->Snapshot()) {
    // AppendMessage adds to the buffer, so without this each line would repeat the messages before
    // it.
    line.clear();
    provider::AppendMessage(line, m);
    line += '\n';
    // The partly written file stays on disk, but its path is not reported.
    if (fileutil::WriteAll(fd.get(), line) != 0) return {};
  }
  // A write error may show up only at close, so the path is reported after that has succeeded.
  if (fd.Close() != 0) return {};
  return "; transcript dumped to " + path;
}

void mergeChildEvidence(const base::Context& ctx, const Agent* child) {
  if (!child) return;
  std::shared_ptr<evidence::Ledger> parent = evidence::FromContext(ctx);
  // Without a ledger in the context the child's evidence is simply not passed on.
  if (parent) parent->MergeChild(child->EvidenceSummary());
}

bool isFreshSubagentSession(const session::Session* sess) {
  if (!sess) return false;
  const provider::SharedMessages msgs = sess->Snapshot();
  // The size test comes first and keeps front() from being called on an empty session.
  return msgs.size() == 1 && msgs.front().Role == provider::RoleSystem;
}

}  // namespace kestovan::agent
