// Stored subagent transcripts: each subagent run of a conversation may keep its transcript in the
// "subagents" folder of the session folder, so that a later call continues it by reference.
//
// Per run, with <ref> its reference ("sa_<yyyymmdd>_<hhmmss>_<nanoseconds>_<12 hex>"):
//   <ref>.jsonl       the child's transcript (saved by the session package, with its side files)
//   <ref>.meta.json   the SubagentMeta record: two-space JSON, fixed key order, final line feed
//   .subagent-meta.*.tmp  only while a meta file is written (then moved onto the meta file)
//
// A run is prepared fresh, continued in place (the transcript belongs to the current
// conversation), or continued from a copy of a transcript of an ancestor conversation (found by
// walking the branch metadata of the session chain). A stored transcript is continued only when
// its status allows it and its identity (kind, name, workspace, persona, tool scope and schemas,
// model and effort) matches the run about to start.
//
//   auto store = NewSubagentStore(session_dir + "/subagents");
//   if (auto r = CleanupStaleRunning(store); r.Err) return r.Err;
//   auto run = PrepareContinue(store, ref, spec);   // Result<std::shared_ptr<SubagentRun>>
//   ...
//   SaveCompleted(store, run.get());
//   ReleaseSubagentRun(*run);
//
// An absent store (nullptr) is a valid argument of every operation: runtimes without a session
// folder have none. Every reference that comes from outside is checked against the reference rule
// before any file is touched, so a reference never names a path outside the folder.
//
// Concurrency: the store's mutex guards only its set of references in use and is never held
// during file work. Meta files are replaced atomically. Across processes the parent session's
// lease keeps CleanupStaleRunning away from runs that may still be alive; two stores of one
// process do not share reference locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/release.h"
#include "provider/types.h"

namespace kestovan::session {
class Session;
}
namespace kestovan::tool {
class Registry;
}

namespace kestovan::agent {

// "running", "completed", "failed" or "interrupted".
using SubagentStatus = std::string;
inline constexpr std::string_view kSubagentRunning = "running";
inline constexpr std::string_view kSubagentCompleted = "completed";
inline constexpr std::string_view kSubagentFailed = "failed";
inline constexpr std::string_view kSubagentInterrupted = "interrupted";

// The name of the store's folder inside a session folder.
inline constexpr std::string_view kSubagentsFolder = "subagents";
inline constexpr std::string_view kSubagentMetaSuffix = ".meta.json";

// The ".meta.json" record of one stored run. Keys in this order: "ref", "createdAt",
// "updatedAt", "status", "kind", "name", "workspaceRoot", "parentSession" (omitted when empty),
// "parentToolCallId" (omitted when empty), "forkedFrom" (omitted when empty), "systemPromptHash",
// "toolScope" (null when the run had no tool set), "toolSchemaHash", "model", "effort".
struct SubagentMeta {
  std::string Ref;
  base::Time CreatedAt{};  // UTC; RFC 3339 with the fraction digits needed
  base::Time UpdatedAt{};
  SubagentStatus Status;
  std::string Kind;  // "task" for the task tool, "skill" for a profile or subagent skill
  std::string Name;
  std::string WorkspaceRoot;
  std::string ParentSession;     // parent session id
  std::string ParentToolCallID;  // the parent's tool call that started the latest run
  std::string ForkedFrom;        // the reference this transcript was copied from
  std::string SystemPromptHash;  // bytesHash of the child's system prompt
  std::optional<std::vector<std::string>> ToolScope;  // sorted tool names
  std::string ToolSchemaHash;
  std::string Model;
  std::string Effort;

  bool operator==(const SubagentMeta&) const = default;
};

// The file bytes of a meta record.
std::string EncodeSubagentMeta(const SubagentMeta& meta);
// Reads a meta record: one JSON object; other keys are ignored, missing keys (and null) read as
// empty; a value of the wrong type or a bad time fails.
base::Result<SubagentMeta> DecodeSubagentMeta(std::string_view text);

// What a run is prepared from; filled by the caller.
struct SubagentSpec {
  std::string Kind;
  std::string Name;
  std::string WorkspaceRoot;
  std::string ParentSession;  // parent session id
  std::string ParentToolCallID;
  std::string SystemPrompt;
  std::shared_ptr<tool::Registry> Registry;  // may be absent
  std::string Model;
  std::string Effort;
};

class SubagentStore;

// One prepared run, owned by the caller until it ends (shared, so that a background job can hold
// it). Release gives the reference lock back.
struct SubagentRun {
  std::string Ref;  // empty for a run that is never stored
  std::shared_ptr<session::Session> Session;
  SubagentMeta Meta;
  std::string ForkedFrom;  // the source reference when the run continues or starts a copy
  std::shared_ptr<SubagentStore> Store;

  SubagentRun() = default;
  SubagentRun(const SubagentRun&) = delete;
  SubagentRun& operator=(const SubagentRun&) = delete;

  // Calls the release function once and forgets it; later calls do nothing. Any task may call it.
  void Release();
  // Installs the release function (the store does, when it prepares the run).
  void setRelease(base::Releaser release);

 private:
  std::mutex release_mu_;
  base::Releaser release_;
};

// Release of a run that may be absent.
void ReleaseSubagentRun(const std::shared_ptr<SubagentRun>& run);

// One stored run, as listed.
struct SubagentArtifact {
  std::string Ref;
  std::string SessionPath;  // "<folder>/subagents/<ref>.jsonl", whether or not it exists
  std::string MetaPath;     // "<folder>/subagents/<ref>.meta.json"
  SubagentMeta Meta;
};

// True while the parent session of that id is being destroyed.
using SubagentDestroyedCheck = std::function<bool(std::string_view parent_session)>;

class SubagentStore : public std::enable_shared_from_this<SubagentStore> {
 public:
  // Use NewSubagentStore.
  SubagentStore(std::string folder, base::Clock& clock);
  SubagentStore(const SubagentStore&) = delete;
  SubagentStore& operator=(const SubagentStore&) = delete;

  const std::string& Folder() const { return folder_; }
  base::Clock& clock() const { return clock_; }

  // Sets the destroyed check; set it before the store is shared.
  void setDestroyedChecker(SubagentDestroyedCheck check);
  // The destroyed check's answer for parent (false without a check).
  bool parentDestroying(std::string_view parent) const;

  // Takes the reference for one run of this store: "invalid subagent reference %q" for a
  // reference outside the rule, "subagent reference %q is already running; retry after it
  // finishes" while another run of this store holds it. The releaser gives it back.
  base::Result<base::Releaser> lock(std::string_view ref);

  // The paths of a reference in the folder.
  std::string sessionPath(std::string_view ref) const;
  std::string metaPath(std::string_view ref) const;

 private:
  std::string folder_;
  base::Clock& clock_;
  SubagentDestroyedCheck destroyed_;
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> locked_;  // guarded by mu_
};

using SubagentStorePtr = std::shared_ptr<SubagentStore>;

// --- Construction ---

// A store over folder with an empty lock set; null when the folder text is blank.
SubagentStorePtr NewSubagentStore(std::string_view folder, base::Clock& clock = base::RealClock());
// Sets the destroyed check and returns the store (null stays null).
SubagentStorePtr WithDestroyedChecker(SubagentStorePtr store, SubagentDestroyedCheck check);

// --- Identity ---

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string bytesHash(std::string_view bytes);
// The registry's tool names sorted ascending (null without a registry) and the hash of a stable
// serialisation of its schemas sorted by normalizeToolSchemas (bytesHash("") without a registry).
struct ToolIdentity {
  std::optional<std::vector<std::string>> Names;
  std::string SchemaHash;
};
ToolIdentity toolIdentity(const tool::Registry* registry);
// The same over schemas as given (the registry's names are their names).
ToolIdentity toolIdentityOfSchemas(std::vector<provider::ToolSchema> schemas);
// A meta for ref with those values, the spec's fields trimmed, the persona hash of the prompt
// as given and the spec registry's tool identity; ForkedFrom empty.
SubagentMeta metaFromSpec(std::string_view ref, std::string_view status, base::Time created,
                          base::Time updated, const SubagentSpec& spec);

// --- References ---

// "sa_" + date + "_" + time + "_" + nine nanosecond digits + "_" + 12 random hex digits, from t
// in UTC and six bytes of getrandom(2). A failure of the random source is returned.
base::Result<std::string> newRef(base::Time t);
// Begins with "sa_" and holds only ASCII letters, digits, "-" and "_".
bool validSubagentRef(std::string_view ref);

// --- Preparing runs ---

base::Result<std::shared_ptr<SubagentRun>> PrepareFresh(const SubagentStorePtr& store,
                                                        const SubagentSpec& spec);
// The "continue_from" argument.
base::Result<std::shared_ptr<SubagentRun>> PrepareContinue(const SubagentStorePtr& store,
                                                           std::string_view ref,
                                                           const SubagentSpec& spec);
// The older "fork_from" argument.
base::Result<std::shared_ptr<SubagentRun>> PrepareLegacyForkFrom(const SubagentStorePtr& store,
                                                                 std::string_view ref,
                                                                 const SubagentSpec& spec);
// A run that is never stored: no reference, store or release; its session holds one "system"
// message with the prompt (none when the prompt is empty).
std::shared_ptr<SubagentRun> EphemeralSubagentRun(std::string_view system_prompt);

// --- Recording progress (no-ops that succeed for an absent store or run, a run without
// reference, or a parent session being destroyed) ---

// Writes the run's meta with status "running" and UpdatedAt now; the run's copy stays as it was.
base::Error MarkRunning(const SubagentStorePtr& store, const SubagentRun* run);
// Saves the transcript (a failure is returned and the meta left alone), then "completed".
base::Error SaveCompleted(const SubagentStorePtr& store, SubagentRun* run);
// Saves the transcript when there is a session, then "failed" whatever the save gave; both
// failures joined.
base::Error SaveFailed(const SubagentStorePtr& store, SubagentRun* run);

// --- Reading and housekeeping ---

base::Result<SubagentMeta> LoadMeta(const SubagentStorePtr& store, std::string_view ref);
// What CleanupStaleRunning did: the number of meta files changed, also when it stopped on a
// failure.
struct SubagentCleanupResult {
  int Changed = 0;
  base::Error Err;
};
// Marks "running" metas "interrupted" where no runtime (of this process or another) holds the
// parent session's lease. A meta file that does not decode (or vanishes meanwhile) is skipped,
// the undecodable one with a warning in the log: one damaged file must not fail every runtime
// build over the session folder.
SubagentCleanupResult CleanupStaleRunning(const SubagentStorePtr& store);
// The runs of one parent session in "<session_folder>/subagents", in file-name order.
base::Result<std::vector<SubagentArtifact>> ListSubagentsByParent(std::string_view session_folder,
                                                                  std::string_view parent);
// The runs of every parent session at once (one pass over the folder, for callers that go
// through all sessions of a folder): ListSubagentsByParent of each parent, keyed by the trimmed
// parent id; runs without a parent are left out.
base::Result<std::map<std::string, std::vector<SubagentArtifact>>> ListSubagentsByParents(
    std::string_view session_folder);
// Removes the transcript, the meta file and the transcript's side files of every listed run
// (and its save lock file when nobody holds it). Missing files are no failure.
base::Error DeleteSubagentsByParent(std::string_view session_folder, std::string_view parent);

// --- Internals, for tests ---

// The meta written for a run, atomically through a temporary file in the folder.
base::Error saveMeta(const SubagentStore& store, const SubagentMeta& meta);
// The status and identity check of a stored meta against the run about to start.
base::Error validateMeta(const SubagentMeta& stored, const SubagentSpec& spec);
// The ancestors of a session id, nearest first, from the branch metadata in the session folder
// (the store folder's parent).
base::Result<std::vector<std::string>> sessionAncestors(const SubagentStore& store,
                                                        std::string_view session_id);
base::Result<bool> isAncestorSession(const SubagentStore& store, std::string_view ancestor,
                                     std::string_view session_id);
// "<session folder>/<id>.jsonl" for an id that is a plain file stem; nullopt otherwise.
std::optional<std::string> parentSessionPath(const SubagentStore& store, std::string_view id);

}  // namespace kestovan::agent
