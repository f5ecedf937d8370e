// The recovery observation: after every call that ran, the recovery gate learns what it did, and
// advice it answers with is queued as a steer, so the model reads it before its next step.
#include <algorithm>
#include <array>

#include "agent/agent.h"
#include "agent/outputcap.h"
#include "agent/pipeline.h"
#include "agent/steer.h"
#include "base/context.h"
#include "base/format.h"
#include "base/unicode.h"
#include "evidence/verification.h"

namespace kestovan::agent {

namespace {

constexpr size_t kTaskSummaryMaxRunes = 800;

// Matched by exact, case-sensitive name after trimming; output of a tool absent from this list is
// never taken for an empty search.
constexpr std::array<std::string_view, 5> kSearchTools = {"ls", "glob", "grep", "codeindex",
                                                          "code_index"};
constexpr std::array<std::string_view, 5> kEmptySearchPhrases = {
    "no matches", "no files found", "0 matches", "not found", "no results"};

}  // namespace

bool recoveryEmptySearch(std::string_view tool, std::string_view output) {
  const std::string_view name = base::TrimSpace(tool);
  if (std::find(kSearchTools.begin(), kSearchTools.end(), name) == kSearchTools.end()) {
    return false;
  }
  if (base::TrimUnicodeSpace(output).empty()) return true;
  // The phrases are lower case, so the output must be lowered first, or "No matches" would be
  // missed.
  const std::string lower = base::ToLowerUnicode(output);
  for (std::string_view phrase : kEmptySearchPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Walks the trimmed text rune by rune and cuts at a rune start, so no character is split. The
// limit is tested only while text remains: 800 runes come back whole, 801 become the first 800
// plus an ellipsis.
std::string boundedRecoveryTaskSummary(std::string_view task) {
  const std::string_view s = base::TrimUnicodeSpace(task);
  size_t i = 0;
  for (size_t runes = 0; i < s.size(); runes++) {
    if (runes == kTaskSummaryMaxRunes) return std::string(s.substr(0, i)) + "\u2026";
    size_t size = 0;
    base::DecodeRune(s, i, size);
    i += size;
  }
  return std::string(s);
}

void Agent::observeRecoveryResult(const base::Context& ctx, std::string_view tool,
                                  std::string_view args, bool read_only, bool mutates,
                                  std::string_view output, const base::Error& err, bool blocked,
                                  bool user_rejected, uint64_t generation) {
  // The local copy of the pointer keeps the gate alive until the function ends, even if the member
  // is reset during the call.
  const std::shared_ptr<agent::RecoveryGate> gate = recovery_gate_;
  if (!gate) return;
  // Episode control is an optional interface of the gate; without it the episode ID keeps its
  // default.
  auto* episodes = dynamic_cast<RecoveryEpisodeControl*>(gate.get());

  RecoveryObservation o;
  o.AgentID = recovery_agent_id_;
  o.TaskID = recovery_task_id_;
  o.TaskScopeID = recoveryTaskScopeID(delivery_scope_id_, recovery_run_seq_.load());
  if (episodes) o.EpisodeID = episodes->EpisodeID();
  // A nonzero generation from the caller wins over the gate's current one: 5 stays 5, while 0
  // takes the episode's value, or stays 0 without episode control.
  o.Generation = generation != 0 ? generation : episodes ? episodes->Generation() : 0;
  o.Tool = std::string(tool);
  o.Args = std::string(args);
  o.Subject = recoverySubject(tool, args);
  o.ReadOnly = read_only;
  o.Mutates = mutates;
  o.Verification = tool == "bash" && evidence::bashCommandIsVerification(bashCommandFromArgs(args));
  o.Success = !err && !blocked;
  o.Blocked = blocked;
  o.UserRejected = user_rejected;
  // A context that has ended counts as cancellation even when the call returned no error, so
  // Success and Cancelled can both be true.
  o.Cancelled = base::Is(err, base::Canceled) || ctx.Done();
  o.EmptySearch = o.Success && read_only && recoveryEmptySearch(tool, output);
  // An error takes precedence; a refusal without one is summarised by the first line of its
  // output.
  if (err) {
    o.ErrSummary = std::string(firstLine(err.Message()));
  } else if (blocked) {
    o.ErrSummary = std::string(firstLine(output));
  }
  o.Output = std::string(output);

  const std::string advice = gate->ObserveResult(ctx, o);
  if (!base::TrimUnicodeSpace(advice).empty()) Steer(advice);
}

// ---- Seams of the turn start and the pipeline
// -----------------------------------------------------

std::string Seams::RecoveryTaskSummary(Agent&, std::string_view task) {
  return boundedRecoveryTaskSummary(task);
}

void Seams::ObserveRecoveryResult(Agent& a, const base::Context& ctx, std::string_view tool,
                                  std::string_view args, bool read_only, bool mutates,
                                  std::string_view output, const base::Error& err, bool blocked,
                                  bool user_rejected, uint64_t generation) {
  a.observeRecoveryResult(ctx, tool, args, read_only, mutates, output, err, blocked, user_rejected,
                          generation);
}

}  // namespace kestovan::agent
