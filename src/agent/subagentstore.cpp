/*
 * Keeps subagent runs on disk as one ".jsonl" transcript and one meta file per reference, and
 * decides when a later run may pick one up again. A Prepare function takes an in-process lock on a
 * reference, builds or checks its meta and returns a run that carries the lock's releaser.
 * MarkRunning, SaveCompleted and SaveFailed then write the run's progress, and Release gives the
 * lock back. A transcript belongs to one parent session, so continuing an ancestor session's
 * transcript goes through a copy. The store's folder sits directly inside the session folder,
 * which is how the parent sessions' own files and leases are found.
 */
#include "agent/subagentstore.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/step.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "base/random.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/paths.h"
#include "session/lease.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"
#include "session/sidefiles.h"
#include "store/naming.h"
#include "tool/registry.h"

namespace kestovan::agent {

namespace jd = base::jsondecode;

namespace {

using RunResult = base::Result<std::shared_ptr<SubagentRun>>;

// A temp file left behind ends in ".tmp", not in the meta suffix, so metaRefsIn never takes it for
// a record.
constexpr std::string_view kMetaTempPrefix = ".subagent-meta.";
constexpr std::string_view kMetaTempSuffix = ".tmp";

base::Error invalidRef(std::string_view ref) {
  return base::NewError(fmt::format("invalid subagent reference {}", base::Quote(ref)));
}

// A parent made only of white space counts as missing. The parent is what listing and deleting go
// by, so a run recorded without one would never show up in either.
base::Error requireParentSession(const SubagentSpec& spec) {
  if (base::TrimSpace(spec.ParentSession).empty()) {
    return base::NewError("subagent transcript parent session is required");
  }
  // A default Error tests false, which is how callers here read success.
  return {};
}

base::Error noContinuation() {
  return base::NewError("subagent continuation is not available in this session");
}

// Without an owner there is no lineage to check the current session against, so such a transcript
// can be neither continued nor copied.
base::Error noParentSession(std::string_view ref) {
  return base::NewError(
      fmt::format("subagent reference {} has no parent session; run a fresh subagent instead",
                  base::Quote(ref)));
}

// The system prompt becomes the first message. An empty prompt adds no message at all instead of
// an empty system message.
std::shared_ptr<session::Session> newSubagentSession(std::string_view system_prompt) {
  auto s = std::make_shared<session::Session>();
  if (!system_prompt.empty()) {
    provider::Message m;
    m.Role = provider::RoleSystem;
    m.Content = std::string(system_prompt);
    s->Add(std::move(m));
  }
  return s;
}

// The session folder that holds the store's folder.
std::string sessionFolderOf(const SubagentStore& store) { return paths::Dir(store.Folder()); }

// The names of the meta files of folder in file-name order, with their references: entries that
// are not folders, end in ".meta.json" and whose rest is a valid reference. A missing folder
// gives none.
base::Result<std::vector<std::string>> metaRefsIn(const std::string& folder) {
  auto entries = session::readSessionFolder(folder);
  if (!entries) {
    // The folder is first made by saveMeta, so a missing one only means that nothing has been
    // recorded yet.
    if (base::ErrnoOf(entries.error()) == ENOENT) return std::vector<std::string>{};
    return base::Fail(entries.error());
  }
  std::vector<std::string> refs;
  refs.reserve(entries->size());
  for (session::sessionFolderEntry& e : *entries) {
    if (e.dir || !e.name.ends_with(kSubagentMetaSuffix)) continue;
    // Cuts the suffix in place: "sa_1.meta.json" has 14 characters, loses 10 and leaves "sa_1".
    e.name.resize(e.name.size() - kSubagentMetaSuffix.size());
    // Names that pass here can go into sessionPath and metaPath without another check;
    // "notes.meta.json" is dropped because "notes" lacks the "sa_" start.
    if (validSubagentRef(e.name)) refs.push_back(std::move(e.name));
  }
  // File-name order: every name has the same ending, so the references sort the same way.
  std::sort(refs.begin(), refs.end());
  return refs;
}

// A meta file read and decoded, with the two ways it can fail kept apart.
struct metaRead {
  // Set exactly when both errors below are empty.
  std::optional<SubagentMeta> meta;
  base::Error read_err;    // the file could not be read
  base::Error decode_err;  // it was read but does not decode
};

// Fills one of the three fields. CleanupStaleRunning depends on the split: it skips a file that
// does not decode but stops on one that cannot be read.
metaRead readMetaFile(const std::string& path) {
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) return {std::nullopt, text.error(), {}};
  auto meta = DecodeSubagentMeta(*text);
  if (!meta) return {std::nullopt, {}, meta.error()};
  return {std::move(*meta), {}, {}};
}

// Takes over the lock's releaser, so from here on the reference stays locked until the run is
// released. Callers must already hold the lock on ref.
base::Result<std::shared_ptr<SubagentRun>> newRun(const SubagentStorePtr& store, std::string ref,
                                                  std::shared_ptr<session::Session> s,
                                                  SubagentMeta meta, base::Releaser release) {
  auto run = std::make_shared<SubagentRun>();
  run->Ref = std::move(ref);
  run->Session = std::move(s);
  run->Meta = std::move(meta);
  run->Store = store;
  run->setRelease(std::move(release));
  return run;
}

// Walks the branch metadata from session_id towards the root: visit is called with each id once
// its record has been checked and returns true to stop. Fails on a cycle, a missing record, a
// record naming another id, or a read failure.
base::Error walkLineage(const SubagentStore& store, std::string_view session_id,
                        const std::function<bool(const std::string&)>& visit) {
  // Trimmed here and at each step up, so stray spaces in an id or in a stored ParentID do not
  // break the match with the declared id. A blank id visits nothing and succeeds.
  std::string current = base::Trimmed(session_id);
  std::set<std::string, std::less<>> seen;
  while (!current.empty()) {
    // Guards against endless walking: with a's parent b and b's parent a, the third step meets a
    // again and fails.
    if (!seen.insert(current).second) {
      return base::NewError(fmt::format("cycle at session {}", base::Quote(current)));
    }
    // An id that cannot be a file name gives no path and is then reported just like a missing
    // record.
    const std::optional<std::string> path = parentSessionPath(store, current);
    std::optional<session::BranchMeta> meta;
    if (path) {
      auto loaded = session::LoadBranchMeta(*path);
      if (!loaded) return loaded.error();
      meta = std::move(*loaded);
    }
    if (!meta) {
      return base::NewError(
          fmt::format("missing branch metadata for session {}", base::Quote(current)));
    }
    // The record must name the session it was looked up by; otherwise its ParentID could lead into
    // the lineage of some other session.
    if (const std::string declared = base::Trimmed(meta->ID); declared != current) {
      return base::NewError(fmt::format("branch metadata for session {} declares id {}",
                                        base::Quote(current), base::Quote(declared)));
    }
    // Stopping here leaves the records further up unread, so a broken one above the match does no
    // harm.
    if (visit(current)) return {};
    // A root session has an empty ParentID, which ends the loop with success.
    current = base::Trimmed(meta->ParentID);
  }
  return {};
}

// Whether meta's transcript was copied, directly or through copies, from ref.
bool derivesFrom(const SubagentStorePtr& store, std::string_view ref, const SubagentMeta& meta) {
  std::set<std::string, std::less<>> seen;
  for (std::string link = base::Trimmed(meta.ForkedFrom); !link.empty();) {
    // Compared before the link's meta is loaded, so ref itself need not be readable. For c copied
    // from b and b copied from a, asking about a loads only b's meta and then matches.
    if (link == ref) return true;
    // Copies that point at each other in a circle end the search as not derived.
    if (!seen.insert(link).second) return false;
    auto next = LoadMeta(store, link);
    // A link whose meta is gone or does not load counts as not derived instead of failing the
    // caller, so one lost copy does not block the search through other transcripts.
    if (!next) return false;
    link = base::Trimmed(next->ForkedFrom);
  }
  return false;
}

// The nearest ancestor conversation's transcript that is ref or a copy of it.
base::Result<std::string> nearestLineageSource(const SubagentStorePtr& store, std::string_view ref,
                                               const SubagentSpec& spec) {
  // Nearest ancestor first and without the current session itself; the order decides which
  // transcript wins below.
  auto ancestors = sessionAncestors(*store, spec.ParentSession);
  if (!ancestors) return base::Fail(ancestors.error());
  const std::string folder = sessionFolderOf(*store);
  for (const std::string& ancestor : *ancestors) {
    auto listed = ListSubagentsByParent(folder, ancestor);
    if (!listed) return base::Fail(listed.error());
    const SubagentArtifact* found = nullptr;
    for (const SubagentArtifact& a : *listed) {
      if (a.Ref != ref && !derivesFrom(store, ref, a.Meta)) continue;
      // Two matches in one ancestor are ambiguous and are refused, not picked from. Matches in
      // different ancestors are no conflict, because the loop returns at the nearest ancestor that
      // has one.
      if (found != nullptr) {
        return base::Fail(
            base::NewError(fmt::format("subagent reference {} has multiple candidate transcripts "
                                       "in ancestor parent session {}",
                                       base::Quote(ref), base::Quote(ancestor))));
      }
      found = &a;
    }
    if (found != nullptr) {
      // A nearest match that does not fit the spec fails the call; farther ancestors are not tried
      // in its place.
      if (base::Error err = validateMeta(found->Meta, spec)) return base::Fail(err);
      return found->Ref;
    }
  }
  return base::Fail(base::NewError(
      fmt::format("subagent reference {} is not in current parent session {} lineage",
                  base::Quote(ref), base::Quote(base::Trimmed(spec.ParentSession)))));
}

// The transcripts of the current conversation copied from source; each must fit the spec.
base::Result<std::vector<SubagentArtifact>> compatibleCopiesFromSource(
    const SubagentStorePtr& store, std::string_view source, const SubagentSpec& spec) {
  auto listed = ListSubagentsByParent(sessionFolderOf(*store), spec.ParentSession);
  if (!listed) return base::Fail(listed.error());
  std::vector<SubagentArtifact> copies;
  for (SubagentArtifact& a : *listed) {
    // Only direct copies count: a copy made from another copy names that copy in ForkedFrom, not
    // source.
    if (base::Trimmed(a.Meta.ForkedFrom) != source) continue;
    // One unfit copy fails the whole call. Were it skipped, a copy that is still running would
    // look absent and the caller would make a second one.
    if (base::Error err = validateMeta(a.Meta, spec)) return base::Fail(err);
    copies.push_back(std::move(a));
  }
  return copies;
}

// The owner must be the current session or one of its ancestors. Both ids are trimmed before they
// are compared.
base::Error validateForkOwner(const SubagentStore& store, const SubagentMeta& meta,
                              const SubagentSpec& spec) {
  const std::string owner = base::Trimmed(meta.ParentSession);
  const std::string current = base::Trimmed(spec.ParentSession);
  // The common case passes without reading any branch metadata.
  if (owner == current) return {};
  if (owner.empty()) return noParentSession(meta.Ref);
  // Lineage that cannot be read is reported separately from lineage that was read and does not
  // hold the owner; both refuse the copy.
  auto ancestor = isAncestorSession(store, owner, current);
  if (!ancestor) {
    return base::Errorf(
        "subagent reference {} belongs to parent session {}, but current parent session {} "
        "lineage could not be verified: {}",
        base::Quote(meta.Ref), base::Quote(owner), base::Quote(current), ancestor.error());
  }
  if (!*ancestor) {
    return base::NewError(fmt::format(
        "subagent reference {} belongs to parent session {}, which is not in current parent "
        "session {} lineage",
        base::Quote(meta.Ref), base::Quote(owner), base::Quote(current)));
  }
  return {};
}

base::Result<std::shared_ptr<session::Session>> loadTranscript(const SubagentStore& store,
                                                               std::string_view ref) {
  auto loaded = session::LoadSession(store.sessionPath(ref));
  if (!loaded) {
    return base::Fail(
        base::Errorf("load subagent transcript {}: {}", base::Quote(ref), loaded.error()));
  }
  return std::move(*loaded);
}

// Copies the source transcript into a new reference of the current conversation.
RunResult prepareFork(const SubagentStorePtr& store, std::string_view source,
                      const SubagentSpec& spec) {
  if (!store) return base::Fail(noContinuation());
  if (base::Error err = requireParentSession(spec)) return base::Fail(err);
  const std::string src = base::Trimmed(source);
  if (src.empty()) return base::Fail(base::NewError("subagent copy requires a source reference"));
  std::shared_ptr<session::Session> loaded;
  {
    // Held over both the checks and the load, so that no other run in this process can take the
    // source between its meta being checked and its transcript being read.
    auto source_lock = store->lock(src);
    if (!source_lock) return base::Fail(source_lock.error());
    auto meta = LoadMeta(store, src);
    if (!meta) return base::Fail(meta.error());
    if (base::TrimSpace(meta->ParentSession).empty()) return base::Fail(noParentSession(src));
    if (base::Error err = validateMeta(*meta, spec)) return base::Fail(err);
    if (base::Error err = validateForkOwner(*store, *meta, spec)) return base::Fail(err);
    auto transcript = loadTranscript(*store, src);
    if (!transcript) return base::Fail(transcript.error());
    loaded = std::move(*transcript);
  }  // the source lock is given back here
  const base::Time now = store->clock().Now();
  auto ref = newRef(now);
  if (!ref) return base::Fail(ref.error());
  // The new reference gets its own lock, which travels with the run; the source is free again by
  // now, so others may use it while the copy runs.
  auto release = store->lock(*ref);
  if (!release) return base::Fail(release.error());
  // Built from the spec, not taken from the source's meta: the copy gets its own times, parent
  // session and tool call. The fields that describe the subagent were already found equal by
  // validateMeta.
  SubagentMeta meta = metaFromSpec(*ref, kSubagentRunning, now, now, spec);
  // The link that compatibleCopiesFromSource looks for, so the next continuation from this
  // conversation finds this copy and does not make another.
  meta.ForkedFrom = src;
  // The loaded messages now belong to a run with a different reference, so later saves go to the
  // new files and leave the source transcript as it was.
  auto run = newRun(store, *ref, std::move(loaded), std::move(meta), std::move(*release));
  if (run) (*run)->ForkedFrom = src;
  return run;
}

// The reference names a transcript of another conversation: continue the one copy of it in the
// current conversation, or make that copy.
RunResult prepareContinueFromAncestor(const SubagentStorePtr& store, std::string_view ref,
                                      const SubagentSpec& spec) {
  auto source = nearestLineageSource(store, ref, spec);
  if (!source) return base::Fail(source.error());
  auto copies = compatibleCopiesFromSource(store, *source, spec);
  if (!copies) return base::Fail(copies.error());
  if (copies->size() == 1) {
    // The copy was listed under the current parent session, so this call takes the same-parent
    // path in PrepareContinue and does not come back here.
    auto run = PrepareContinue(store, copies->front().Ref, spec);
    // Set on the run in both branches, so the caller can tell that the reference it asked for was
    // replaced by a copy.
    if (run) (*run)->ForkedFrom = *source;
    return run;
  }
  if (copies->size() > 1) {
    return base::Fail(base::NewError(fmt::format(
        "subagent reference {} has multiple copied transcripts in current parent session {}",
        base::Quote(*source), base::Quote(base::Trimmed(spec.ParentSession)))));
  }
  // Reached only with no copy yet. prepareFork locks the source itself, so the caller must have
  // given up any lock on it.
  return prepareFork(store, *source, spec);
}

// Recording is skipped for an absent store or run, a run without reference, and a parent
// session being destroyed.
bool skipRecording(const SubagentStorePtr& store, const SubagentRun* run) {
  // Callers may record without asking first: a run from EphemeralSubagentRun has no reference and
  // is passed over. A parent being destroyed is passed over too, since saving would create files
  // for a session that is going away.
  return !store || run == nullptr || run->Ref.empty() ||
         store->parentDestroying(base::Trimmed(run->Meta.ParentSession));
}

base::Error saveTranscript(const SubagentStore& store, const SubagentRun& run) {
  // A run without a session has nothing to write and counts as saved.
  if (!run.Session) return {};
  return session::Save(*run.Session, store.sessionPath(run.Ref));
}

// Changes the run's own Meta before writing it, so the run shows the new status even when the
// write fails.
base::Error saveStatus(const SubagentStore& store, SubagentRun& run, std::string_view status) {
  run.Meta.Status = std::string(status);
  run.Meta.UpdatedAt = store.clock().Now();
  return saveMeta(store, run.Meta);
}

}  // namespace

// --- Records ---

std::string EncodeSubagentMeta(const SubagentMeta& meta) {
  base::Json v = base::Json::object();
  v["ref"] = meta.Ref;
  v["createdAt"] = base::FormatRfc3339OrZero(meta.CreatedAt);
  v["updatedAt"] = base::FormatRfc3339OrZero(meta.UpdatedAt);
  v["status"] = meta.Status;
  v["kind"] = meta.Kind;
  v["name"] = meta.Name;
  v["workspaceRoot"] = meta.WorkspaceRoot;
  // The three optional links are left out when empty, while the other texts are written even when
  // empty.
  if (!meta.ParentSession.empty()) v["parentSession"] = meta.ParentSession;
  if (!meta.ParentToolCallID.empty()) v["parentToolCallId"] = meta.ParentToolCallID;
  if (!meta.ForkedFrom.empty()) v["forkedFrom"] = meta.ForkedFrom;
  v["systemPromptHash"] = meta.SystemPromptHash;
  // Null stands for a run without a tool registry and an empty list for a registry without tools.
  // DecodeSubagentMeta keeps the two apart; validateMeta treats them as equal.
  if (meta.ToolScope) {
    v["toolScope"] = *meta.ToolScope;
  } else {
    v["toolScope"] = nullptr;
  }
  v["toolSchemaHash"] = meta.ToolSchemaHash;
  v["model"] = meta.Model;
  v["effort"] = meta.Effort;
  return base::WriteJson(v, {.indent = "  ", .trailing_newline = true});
}

// Reads only the keys named below; others in the object are ignored. A listed key that fails to
// decode fails the whole record.
base::Result<SubagentMeta> DecodeSubagentMeta(std::string_view text) {
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return base::Fail(parsed.error());
  SubagentMeta meta;
  // A bare null gives an empty meta. It has no running status and no owner, so cleanup and listing
  // both pass it over.
  if (parsed->is_null()) return meta;
  if (!parsed->is_object()) {
    return base::Fail(jd::TypeError(*parsed, "Go value", "agent.SubagentMeta"));
  }
  const base::Json& obj = *parsed;
  // Pairs each key with its target. A new text field needs a row here and a line in
  // EncodeSubagentMeta, or it is lost on the next save.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"ref", &meta.Ref},
      {"status", &meta.Status},
      {"kind", &meta.Kind},
      {"name", &meta.Name},
      {"workspaceRoot", &meta.WorkspaceRoot},
      {"parentSession", &meta.ParentSession},
      {"parentToolCallId", &meta.ParentToolCallID},
      {"forkedFrom", &meta.ForkedFrom},
      {"systemPromptHash", &meta.SystemPromptHash},
      {"toolSchemaHash", &meta.ToolSchemaHash},
      {"model", &meta.Model},
      {"effort", &meta.Effort},
  };
  for (const auto& [key, out] : texts) {
    if (base::Error err = jd::DecodeString(jd::Field(obj, key), *out,
                                           fmt::format("Go struct field SubagentMeta.{}", key))) {
      return base::Fail(err);
    }
  }
  const std::pair<std::string_view, base::Time*> times[] = {{"createdAt", &meta.CreatedAt},
                                                            {"updatedAt", &meta.UpdatedAt}};
  for (const auto& [key, out] : times) {
    // Stays unset when the decoder yields no time, and the field then becomes the zero time.
    std::optional<base::Time> t;
    if (base::Error err = jd::DecodeOptionalTime(
            jd::Field(obj, key), t, fmt::format("Go struct field SubagentMeta.{}", key))) {
      return base::Fail(err);
    }
    *out = t.value_or(base::Time{});
  }
  // Absent and null both leave ToolScope unset, which is not the same as an empty list.
  if (const base::Json* scope = jd::Field(obj, "toolScope"); scope && !scope->is_null()) {
    std::vector<std::string> names;
    if (base::Error err =
            jd::DecodeStringList(scope, names, "Go struct field SubagentMeta.toolScope")) {
      return base::Fail(err);
    }
    meta.ToolScope = std::move(names);
  }
  return meta;
}

// --- Runs ---

void SubagentRun::Release() {
  // Moved out under release_mu_ and run only after that mutex is dropped. The releaser takes the
  // store's mu_, and this way the two are never held together here.
  base::Releaser release;
  {
    std::lock_guard lock(release_mu_);
    release = std::move(release_);
  }
  release.Release();
}

void SubagentRun::setRelease(base::Releaser release) {
  std::lock_guard lock(release_mu_);
  release_ = std::move(release);
}

void ReleaseSubagentRun(const std::shared_ptr<SubagentRun>& run) {
  if (run) run->Release();
}

// --- The store ---

SubagentStore::SubagentStore(std::string folder, base::Clock& clock)
    : folder_(std::move(folder)), clock_(clock) {}

// Takes mu_ because parentDestroying may be reading the check on another thread.
void SubagentStore::setDestroyedChecker(SubagentDestroyedCheck check) {
  std::lock_guard lock(mu_);
  destroyed_ = std::move(check);
}

bool SubagentStore::parentDestroying(std::string_view parent) const {
  // Copied under mu_ and called outside it, so a check that comes back into this store does not
  // deadlock on the mutex.
  SubagentDestroyedCheck check;
  {
    std::lock_guard lock(mu_);
    check = destroyed_;
  }
  // With no check set, no parent counts as being destroyed.
  return check && check(parent);
}

// Never waits: a reference already in the set fails at once, and the caller has to retry. The set
// lives in this object, so it does not keep out other processes or a second store on the same
// folder.
base::Result<base::Releaser> SubagentStore::lock(std::string_view ref) {
  // Checked first, so whatever holds a lock also has a reference that is fit to be a file name.
  if (!validSubagentRef(ref)) return base::Fail(invalidRef(ref));
  {
    std::lock_guard lock(mu_);
    // emplace reports false when the key was already there, which makes the test and the claim a
    // single step under mu_.
    if (!locked_.emplace(ref).second) {
      return base::Fail(base::NewError(fmt::format(
          "subagent reference {} is already running; retry after it finishes", base::Quote(ref))));
    }
  }
  // Captures the bare store pointer, so the store must outlive the releaser. The key is copied
  // because the view passed in may be gone by then.
  return base::Releaser([this, key = std::string(ref)] {
    std::lock_guard lock(mu_);
    locked_.erase(key);
  });
}

// Joins ref as given, without a check. Callers must have it past lock or validSubagentRef first,
// or a separator in it could lead out of the folder.
std::string SubagentStore::sessionPath(std::string_view ref) const {
  return paths::Join({folder_, std::string(ref) + ".jsonl"});
}

std::string SubagentStore::metaPath(std::string_view ref) const {
  return paths::Join({folder_, std::string(ref) + std::string(kSubagentMetaSuffix)});
}

// A blank folder gives a null store, which the rest of the code accepts: PrepareFresh and
// PrepareContinue fail with an error, and the recording calls do nothing. Otherwise the folder is
// kept as given, untrimmed.
SubagentStorePtr NewSubagentStore(std::string_view folder, base::Clock& clock) {
  if (base::TrimSpace(folder).empty()) return nullptr;
  return std::make_shared<SubagentStore>(std::string(folder), clock);
}

// A null store passes straight through, so this can wrap NewSubagentStore directly.
SubagentStorePtr WithDestroyedChecker(SubagentStorePtr store, SubagentDestroyedCheck check) {
  if (store) store->setDestroyedChecker(std::move(check));
  return store;
}

// --- Identity ---

std::string bytesHash(std::string_view bytes) { return base::Sha256Hex(bytes); }

// Names are sorted so that the order in which tools were registered does not change the scope. An
// empty list of schemas gives an empty list of names, not an unset one.
ToolIdentity toolIdentityOfSchemas(std::vector<provider::ToolSchema> schemas) {
  ToolIdentity id;
  std::vector<std::string> names;
  names.reserve(schemas.size());
  for (const provider::ToolSchema& s : schemas) names.push_back(s.Name);
  std::sort(names.begin(), names.end());
  id.Names = std::move(names);
  // Moves schemas away, so the names must have been copied out before this.
  id.SchemaHash = bytesHash(toolSchemasText(normalizeToolSchemas(std::move(schemas))));
  return id;
}

// Without a registry the names stay unset, which is stored as null and tells this case from a
// registry that has no tools.
ToolIdentity toolIdentity(const tool::Registry* registry) {
  if (registry == nullptr) return {std::nullopt, bytesHash("")};
  return toolIdentityOfSchemas(registry->Schemas());
}

// The one place where a spec is trimmed and hashed. validateMeta builds its expected meta here as
// well, so a change to this treatment can make transcripts already stored stop matching.
SubagentMeta metaFromSpec(std::string_view ref, std::string_view status, base::Time created,
                          base::Time updated, const SubagentSpec& spec) {
  SubagentMeta meta;
  meta.Ref = std::string(ref);
  meta.CreatedAt = created;
  meta.UpdatedAt = updated;
  meta.Status = std::string(status);
  meta.Kind = base::Trimmed(spec.Kind);
  meta.Name = base::Trimmed(spec.Name);
  meta.WorkspaceRoot = base::Trimmed(spec.WorkspaceRoot);
  meta.ParentSession = base::Trimmed(spec.ParentSession);
  meta.ParentToolCallID = base::Trimmed(spec.ParentToolCallID);
  // Hashed without trimming, unlike the texts around it, so even a change in white space counts as
  // a different prompt.
  meta.SystemPromptHash = bytesHash(spec.SystemPrompt);
  ToolIdentity tools = toolIdentity(spec.Registry.get());
  meta.ToolScope = std::move(tools.Names);
  meta.ToolSchemaHash = std::move(tools.SchemaHash);
  meta.Model = base::Trimmed(spec.Model);
  meta.Effort = base::Trimmed(spec.Effort);
  return meta;
}

// --- References ---

base::Result<std::string> newRef(base::Time t) {
  // The random tail keeps apart references made at the same instant; if it cannot be had, no
  // reference is made.
  auto random = base::RandomHex(6);
  if (!random) return base::Fail(random.error());
  // Rounds down, not towards zero, so the remainder lies between 0 and 999999999 even for times
  // before the epoch. For 1.25 s the parts are 1 and 250000000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  // Filled by gmtime_r in UTC, so the local time zone and its clock changes do not affect the
  // name.
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions: 124 and 2 print as 2024 and
  // 03. The padding gives each part a fixed width (nanosecond 42 prints as 000000042), so sorting
  // references as text also sorts them by creation time.
  return fmt::format("sa_{:04}{:02}{:02}_{:02}{:02}{:02}_{:09}_{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos, *random);
}

// Allows only ASCII letters, digits, '-' and '_' after the "sa_" start. Dots and slashes are out,
// so a valid reference stays a single file name inside the store's folder: "sa_a/b" and "sa_.."
// fail, while "sa_" alone passes.
bool validSubagentRef(std::string_view ref) {
  if (!ref.starts_with("sa_")) return false;
  return std::all_of(ref.begin(), ref.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// --- Preparing runs ---

RunResult PrepareFresh(const SubagentStorePtr& store, const SubagentSpec& spec) {
  if (!store) return base::Fail(base::NewError("subagent transcript store is required"));
  if (base::Error err = requireParentSession(spec)) return base::Fail(err);
  const base::Time now = store->clock().Now();
  auto ref = newRef(now);
  if (!ref) return base::Fail(ref.error());
  // Taken even though the reference is new, so that a continuation naming it is refused while this
  // run is going.
  auto release = store->lock(*ref);
  if (!release) return base::Fail(release.error());
  SubagentMeta meta = metaFromSpec(*ref, kSubagentRunning, now, now, spec);
  // Nothing is on disk yet; the meta first appears when the run is marked or saved.
  return newRun(store, *ref, newSubagentSession(spec.SystemPrompt), std::move(meta),
                std::move(*release));
}

RunResult PrepareContinue(const SubagentStorePtr& store, std::string_view ref,
                          const SubagentSpec& spec) {
  if (!store) return base::Fail(noContinuation());
  if (base::Error err = requireParentSession(spec)) return base::Fail(err);
  const std::string r = base::Trimmed(ref);
  if (r.empty()) return base::Fail(base::NewError("continue_from requires a subagent reference"));
  // Locked before the meta is read, so the status checked below is still the true one when the
  // transcript is loaded. A reference already in use fails here.
  auto release = store->lock(r);
  if (!release) return base::Fail(release.error());
  auto meta = LoadMeta(store, r);
  if (!meta) return base::Fail(meta.error());  // the releaser gives the lock back
  const std::string parent = base::Trimmed(spec.ParentSession);
  if (base::Trimmed(meta->ParentSession) != parent) {
    // Must come before the call: that path may copy this very reference, and prepareFork would
    // then find it locked and report it as already running.
    release->Release();
    return prepareContinueFromAncestor(store, r, spec);
  }
  if (base::Error err = validateMeta(*meta, spec)) return base::Fail(err);
  auto transcript = loadTranscript(*store, r);
  if (!transcript) return base::Fail(transcript.error());
  // Only the ownership fields are renewed. Creation time, ForkedFrom and the stored status stay as
  // loaded; the status on disk changes once MarkRunning or a save is called.
  meta->ParentSession = parent;
  meta->ParentToolCallID = base::Trimmed(spec.ParentToolCallID);
  return newRun(store, r, std::move(*transcript), std::move(*meta), std::move(*release));
}

RunResult PrepareLegacyForkFrom(const SubagentStorePtr& store, std::string_view ref,
                                const SubagentSpec& spec) {
  if (!store) return base::Fail(noContinuation());
  if (base::Error err = requireParentSession(spec)) return base::Fail(err);
  const std::string r = base::Trimmed(ref);
  if (r.empty()) return base::Fail(base::NewError("fork_from requires a subagent reference"));
  base::Result<SubagentMeta> meta;
  {
    // Held only for the read. It must be gone before PrepareContinue below, which locks the same
    // reference.
    auto release = store->lock(r);
    if (!release) return base::Fail(release.error());
    meta = LoadMeta(store, r);
  }
  if (!meta) return base::Fail(meta.error());
  const std::string owner = base::Trimmed(meta->ParentSession);
  if (owner.empty()) return base::Fail(noParentSession(r));
  if (owner == base::Trimmed(spec.ParentSession)) {
    // Comes before the refusal so that a transcript which could not be continued anyway gets its
    // real reason, not the advice to use continue_from.
    if (base::Error err = validateMeta(*meta, spec)) return base::Fail(err);
    return base::Fail(base::NewError(fmt::format(
        "fork_from cannot be safely converted for subagent reference {} in the current "
        "conversation; use continue_from to continue it in place or start a fresh subagent for "
        "independent work",
        base::Quote(r))));
  }
  // For another conversation's transcript, PrepareContinue already gives the copy that a fork asks
  // for, or continues the one made earlier.
  return PrepareContinue(store, r, spec);
}

// Has neither reference nor lock, so the recording calls skip it and it leaves no files.
std::shared_ptr<SubagentRun> EphemeralSubagentRun(std::string_view system_prompt) {
  auto run = std::make_shared<SubagentRun>();
  run->Session = newSubagentSession(system_prompt);
  return run;
}

// --- Recording progress ---

base::Error MarkRunning(const SubagentStorePtr& store, const SubagentRun* run) {
  if (skipRecording(store, run)) return {};
  // Works on a copy, so run->Meta keeps its earlier status; only the file says running. That entry
  // is what CleanupStaleRunning later finds if the process dies before a final save.
  SubagentMeta meta = run->Meta;
  meta.Status = std::string(kSubagentRunning);
  meta.UpdatedAt = store->clock().Now();
  return saveMeta(*store, meta);
}

base::Error SaveCompleted(const SubagentStorePtr& store, SubagentRun* run) {
  if (skipRecording(store, run)) return {};
  // Transcript first: if it cannot be written, the meta is not marked completed, and a reference
  // does not become continuable without its messages.
  if (base::Error err = saveTranscript(*store, *run)) return err;
  return saveStatus(*store, *run, kSubagentCompleted);
}

base::Error SaveFailed(const SubagentStorePtr& store, SubagentRun* run) {
  if (skipRecording(store, run)) return {};
  // Both writes are tried whatever the first one gives. Stopping early would leave the meta as
  // running, and callers get both errors joined.
  base::Error save_err = saveTranscript(*store, *run);
  base::Error meta_err = saveStatus(*store, *run, kSubagentFailed);
  return base::Join(save_err, meta_err);
}

// --- Reading and housekeeping ---

base::Result<SubagentMeta> LoadMeta(const SubagentStorePtr& store, std::string_view ref) {
  // Checked before the path is built, since ref may come straight from a stored ForkedFrom link.
  if (!validSubagentRef(ref)) return base::Fail(invalidRef(ref));
  if (!store) return base::Fail(noContinuation());
  metaRead got = readMetaFile(store->metaPath(ref));
  if (got.read_err) {
    return base::Fail(
        base::Errorf("load subagent metadata {}: {}", base::Quote(ref), got.read_err));
  }
  if (got.decode_err) {
    return base::Fail(
        base::Errorf("decode subagent metadata {}: {}", base::Quote(ref), got.decode_err));
  }
  return std::move(*got.meta);
}

base::Error saveMeta(const SubagentStore& store, const SubagentMeta& meta) {
  if (!validSubagentRef(meta.Ref)) return invalidRef(meta.Ref);
  if (base::Error err = fileutil::MkdirAll(store.Folder(), 0755)) return err;
  // Written in the store's own folder, so putting it in place need not cross file systems. The
  // target is touched only once the full text is written.
  auto tmp = fileutil::WriteTempFile(store.Folder(), kMetaTempPrefix, kMetaTempSuffix,
                                     EncodeSubagentMeta(meta), 0600);
  if (!tmp) return tmp.error().cause;
  // On failure the temp file is removed, as nothing else here would clear it away.
  if (base::Error err = fileutil::ReplaceFile(base::Background(), *tmp, store.metaPath(meta.Ref))) {
    ::unlink(tmp->c_str());
    return err;
  }
  return {};
}

// Works in two passes. The first groups the running metas by parent without any lock; the second
// takes each parent's session lease and marks its runs interrupted. A parent whose lease is held
// is left alone. On an error, Changed still counts the metas rewritten before it.
SubagentCleanupResult CleanupStaleRunning(const SubagentStorePtr& store) {
  SubagentCleanupResult out;
  if (!store) return out;
  auto refs = metaRefsIn(store->Folder());
  if (!refs) {
    out.Err = refs.error();
    return out;
  }
  // Loads a meta for the cleanup: nullopt (and no error) for a file that vanished meanwhile or
  // does not decode.
  auto load = [&](const std::string& ref) -> base::Result<std::optional<SubagentMeta>> {
    metaRead got = readMetaFile(store->metaPath(ref));
    if (got.read_err) {
      if (base::ErrnoOf(got.read_err) == ENOENT) return std::nullopt;
      return base::Fail(
          base::Errorf("load subagent metadata {}: {}", base::Quote(ref), got.read_err));
    }
    if (got.decode_err) {
      base::log::Warn("subagents: skipping undecodable metadata",
                      {{"ref", ref}, {"path", store->metaPath(ref)}, {"err", got.decode_err}});
      return std::nullopt;
    }
    return std::move(got.meta);
  };

  std::map<std::string, std::vector<std::string>> by_parent;  // ascending byte order
  for (const std::string& ref : *refs) {
    auto meta = load(ref);
    if (!meta) {
      out.Err = meta.error();
      return out;
    }
    if (!*meta || (*meta)->Status != kSubagentRunning) continue;
    std::string parent = base::Trimmed((*meta)->ParentSession);
    // A parent id that cannot name a session file has no lease to take, so its runs are left as
    // they are. This also ensures that the path looked up again in the second pass exists.
    if (!parentSessionPath(*store, parent)) continue;
    by_parent[std::move(parent)].push_back(ref);
  }

  for (const auto& [parent, parent_refs] : by_parent) {
    auto lease = session::TryAcquireSessionLease(*parentSessionPath(*store, parent));
    if (!lease) {
      if (base::Is(lease.error(), session::ErrSessionLeaseHeld)) continue;  // may be alive
      out.Err =
          base::Errorf("acquire parent session lease {}: {}", base::Quote(parent), lease.error());
      return out;
    }
    for (const std::string& ref : parent_refs) {
      // Read again now that the lease is held: since the first pass the run may have finished,
      // vanished or been given another parent, and the old reading would overwrite that.
      auto meta = load(ref);
      if (!meta) {
        out.Err = meta.error();
        // Leaves only the inner loop, so the lease is still released below before the error is
        // returned.
        break;
      }
      if (!*meta || (*meta)->Status != kSubagentRunning ||
          base::Trimmed((*meta)->ParentSession) != parent) {
        continue;
      }
      (*meta)->Status = std::string(kSubagentInterrupted);
      (*meta)->UpdatedAt = store->clock().Now();
      if (base::Error err = saveMeta(*store, **meta)) {
        out.Err = err;
        break;
      }
      out.Changed++;
    }
    session::ReleaseSessionLease(*lease);
    if (out.Err) return out;
  }
  return out;
}

namespace {

// The runs of "<folder>/subagents" whose trimmed parent session is `parent` (every parent when
// it is empty), in file-name order, each handed to take with that parent.
base::Error collectSubagents(std::string_view session_folder, std::string_view parent,
                             const std::function<void(std::string, SubagentArtifact)>& take) {
  const std::string folder = base::Trimmed(session_folder);
  const std::string id = base::Trimmed(parent);
  // A blank folder name lists nothing; joining it would give a path relative to the working
  // directory.
  if (folder.empty()) return {};
  const std::string dir = paths::Join({folder, kSubagentsFolder});
  auto refs = metaRefsIn(dir);
  if (!refs) return refs.error();
  for (std::string& ref : *refs) {
    std::string meta_path = paths::Join({dir, ref + std::string(kSubagentMetaSuffix)});
    auto text = fileutil::encoding::ReadFileUTF8(meta_path);
    // An unreadable file ends the whole listing, while one that does not decode is skipped further
    // down.
    if (!text) return text.error();
    // A meta without any escape holds the id as written: skip decoding ones that cannot match.
    if (!id.empty() && text->find(id) == std::string::npos &&
        text->find('\\') == std::string::npos) {
      continue;
    }
    auto meta = DecodeSubagentMeta(*text);
    if (!meta) continue;
    std::string owner = base::Trimmed(meta->ParentSession);
    // The text search above may have hit the id in some other field, so the decoded owner decides.
    // Metas without an owner are dropped even when every parent is wanted.
    if (owner.empty() || (!id.empty() && owner != id)) continue;
    SubagentArtifact a;
    a.SessionPath = paths::Join({dir, ref + ".jsonl"});
    a.MetaPath = std::move(meta_path);
    // Moves ref away, so the transcript path must be built before this.
    a.Ref = std::move(ref);
    a.Meta = std::move(*meta);
    take(std::move(owner), std::move(a));
  }
  return {};
}

}  // namespace

base::Result<std::vector<SubagentArtifact>> ListSubagentsByParent(std::string_view session_folder,
                                                                  std::string_view parent) {
  std::vector<SubagentArtifact> out;
  // Has to stop here: collectSubagents takes an empty parent to mean every parent, and
  // DeleteSubagentsByParent would then remove all transcripts in the folder.
  if (base::TrimSpace(parent).empty()) return out;
  base::Error err = collectSubagents(session_folder, parent, [&](std::string, SubagentArtifact a) {
    out.push_back(std::move(a));
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<std::map<std::string, std::vector<SubagentArtifact>>> ListSubagentsByParents(
    std::string_view session_folder) {
  // Scans the folder once for all parents, which is cheaper than one ListSubagentsByParent call
  // for each. Within a parent the file-name order is kept.
  std::map<std::string, std::vector<SubagentArtifact>> out;
  base::Error err =
      collectSubagents(session_folder, "", [&](std::string owner, SubagentArtifact a) {
        out[std::move(owner)].push_back(std::move(a));
      });
  if (err) return base::Fail(err);
  return out;
}

// Removes only what this parent owns; copies made in descendant conversations have another owner
// and stay. A blank parent deletes nothing, and the first failure ends the call with later
// transcripts still in place.
base::Error DeleteSubagentsByParent(std::string_view session_folder, std::string_view parent) {
  auto listed = ListSubagentsByParent(session_folder, parent);
  if (!listed) return listed.error();
  for (const SubagentArtifact& a : *listed) {
    std::vector<std::string> files = {a.SessionPath, a.MetaPath};
    for (std::string& side : store::SessionSidecarFiles(a.SessionPath)) {
      files.push_back(std::move(side));
    }
    for (const std::string& f : files) {
      if (base::Error err = session::removeSessionFileIfPresent(f)) return err;
    }
    // The transcript's save lock file too, unless someone holds it right now.
    if (base::Error err =
            session::removeStaleSessionLockSidecar(a.SessionPath, a.SessionPath + ".lock")) {
      return err;
    }
  }
  return {};
}

// --- Checks ---

base::Error validateMeta(const SubagentMeta& stored, const SubagentSpec& spec) {
  const std::string ref = base::Quote(stored.Ref);
  // Status comes before any comparison, since these three rule out reuse whatever the spec says.
  // Any other status goes on to the checks below.
  if (stored.Status == kSubagentRunning) {
    return base::NewError(fmt::format("subagent reference {} is still in progress", ref));
  }
  if (stored.Status == kSubagentFailed) {
    return base::NewError(fmt::format("subagent reference {} failed and cannot be continued", ref));
  }
  if (stored.Status == kSubagentInterrupted) {
    return base::NewError(fmt::format(
        "subagent reference {} was interrupted by a previous shutdown or crash and cannot be "
        "continued or forked; run a fresh subagent instead",
        ref));
  }
  // Status and times are passed through from stored because they are not compared. The parent
  // session and tool call are not compared either: ownership is up to the callers.
  const SubagentMeta want =
      metaFromSpec(stored.Ref, stored.Status, stored.CreatedAt, stored.UpdatedAt, spec);
  if (stored.Kind != want.Kind) {
    return base::NewError(fmt::format("subagent reference {} has kind {}, want {}", ref,
                                      base::Quote(stored.Kind), base::Quote(want.Kind)));
  }
  if (stored.Name != want.Name) {
    return base::NewError(fmt::format("subagent reference {} has name {}, want {}", ref,
                                      base::Quote(stored.Name), base::Quote(want.Name)));
  }
  if (stored.WorkspaceRoot != want.WorkspaceRoot) {
    return base::NewError(
        fmt::format("subagent reference {} belongs to workspace {}, current workspace is {}", ref,
                    base::Quote(stored.WorkspaceRoot), base::Quote(want.WorkspaceRoot)));
  }
  // Only hashes are stored, so the message can say that the prompt differs but not how.
  if (stored.SystemPromptHash != want.SystemPromptHash) {
    return base::NewError(fmt::format(
        "subagent reference {} uses a different subagent persona; run a fresh subagent to use "
        "the current persona",
        ref));
  }
  static const std::vector<std::string> kNoTools;
  // An unset scope equals an empty one here. Names are compared before the schema hash so that an
  // added or removed tool gets the more telling message.
  if (stored.ToolScope.value_or(kNoTools) != want.ToolScope.value_or(kNoTools)) {
    return base::NewError(fmt::format("subagent reference {} uses a different tool scope", ref));
  }
  // Catches tools that kept their names but whose schemas changed.
  if (stored.ToolSchemaHash != want.ToolSchemaHash) {
    return base::NewError(fmt::format("subagent reference {} uses different tool schemas", ref));
  }
  if (stored.Model != want.Model || stored.Effort != want.Effort) {
    return base::NewError(
        fmt::format("subagent reference {} uses model/effort {}/{}, current run would use {}/{}",
                    ref, base::Quote(stored.Model), base::Quote(stored.Effort),
                    base::Quote(want.Model), base::Quote(want.Effort)));
  }
  return {};
}

base::Result<std::vector<std::string>> sessionAncestors(const SubagentStore& store,
                                                        std::string_view session_id) {
  std::vector<std::string> out;
  const std::string start = base::Trimmed(session_id);
  // Never stops early, so the whole chain up to the root is checked and one broken record fails
  // the call. With c below b and b below a, asking for c gives b, then a.
  base::Error err = walkLineage(store, start, [&](const std::string& id) {
    if (id != start) out.push_back(id);
    return false;
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<bool> isAncestorSession(const SubagentStore& store, std::string_view ancestor,
                                     std::string_view session_id) {
  const std::string want = base::Trimmed(ancestor);
  const std::string start = base::Trimmed(session_id);
  // Blank ids are related to nothing, and no metadata is read for them.
  if (want.empty() || start.empty()) return false;
  bool found = false;
  base::Error err = walkLineage(store, start, [&](const std::string& id) {
    // The walk begins at the session itself, so a session counts as its own ancestor. A match ends
    // the walk, and records above it are not needed.
    found = id == want;
    return found;
  });
  if (err) return base::Fail(err);
  return found;
}

// Expects a trimmed id. It must be one plain file name, so "", "..", and "a/b" give no path;
// anything else maps to its ".jsonl" file in the session folder, one level above the store's own.
std::optional<std::string> parentSessionPath(const SubagentStore& store, std::string_view id) {
  if (id.empty() || id == "." || id == ".." || paths::Base(id) != id ||
      id.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return paths::Join({sessionFolderOf(store), std::string(id) + ".jsonl"});
}

}  // namespace kestovan::agent
