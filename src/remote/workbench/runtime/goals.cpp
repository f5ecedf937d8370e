// The goal requests of a session and the profile transaction (see goals.h).
#include "remote/workbench/runtime/goals.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "dedozevuzere/store.h"
#include "fileutil/atomic.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_session.h"
#include "remote/workbench/runtime/controller.h"
#include "remote/workbench/runtime/registry.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

namespace errcode = protocol::errcode;

// ---- goal view

std::pair<std::string, protocol::GoalStatus> protocolGoal(GoalControl& c) {
  // A status outside the four known words is replaced by one derived from the trimmed goal. A goal
  // "fix it" with an empty status gives "running", while a goal of blanks trims to empty and gives
  // an empty status. A known status passes through even when the goal is empty.
  std::string goal(base::TrimSpace(c.Goal()));
  std::string status = c.GoalStatus();
  if (status != "running" && status != "complete" && status != "blocked" && status != "stopped") {
    status = goal.empty() ? "" : "running";
  }
  return {std::move(goal), protocol::GoalStatus(std::move(status))};
}

// The state file sits beside the session file: "/s/a.jsonl" gives "/s/a.goal-state.json". A path
// without the ".jsonl" suffix keeps its whole name and gets the new ending appended. The
// transaction reads and restores the goal through this function, so both steps reach the same
// file.
std::string goalStatePath(std::string_view session_path) {
  std::string base(session_path);
  if (base.ends_with(".jsonl")) base.resize(base.size() - 6);
  return base + ".goal-state.json";
}

// ---- goal requests

namespace {

// The session's controller as a goal controller, or CAPABILITY_UNAVAILABLE.
base::Result<std::pair<sessionPtr, SessionControllerPtr>> goalSession(
    Server& srv, const protocol::SessionMutation& m) {
  // Epochs and target are checked by the lookup, and its error goes back to the caller unchanged.
  auto found = srv.sessionForQuery(m.ExpectedHostEpoch, m.Target, m.ExpectedRuntimeEpoch);
  if (!found) return base::Fail(found.error());
  SessionControllerPtr ctrl;
  {
    // The lock covers just the copy of the controller pointer. The goal calls that follow run on
    // this copy, outside the lock taken here.
    std::lock_guard l(srv.mu);
    ctrl = (*found)->ctrl;
  }
  if (!As<GoalControl>(ctrl)) {
    return base::Fail(protocol::MustRemoteError(errcode::kCapabilityUnavailable));
  }
  return std::make_pair(*found, ctrl);
}

}  // namespace

base::Result<protocol::SessionGoalSetResult> Server::setGoal(
    const protocol::SessionGoalSetParams& p) {
  auto gs = goalSession(*this, p);
  if (!gs) return base::Fail(gs.error());
  // No null check is needed, since goalSession has already refused a controller that fails this
  // same cast. The plain pointer comes from gs->second, so gs has to stay in scope while it is
  // used.
  auto* goals = As<GoalControl>(gs->second);
  goals->SetGoal(p.Goal);
  // The goal is read back from the controller rather than echoed from the request, so the answer
  // carries the trimmed text and the normalised status.
  auto [goal, status] = protocolGoal(*goals);
  notifyStateChanged(gs->first->id);
  protocol::SessionGoalSetResult r;
  r.Goal = std::move(goal);
  r.Status = std::move(status);
  return r;
}

base::Result<protocol::SessionGoalResumeResult> Server::resumeGoal(
    const protocol::SessionGoalResumeParams& p) {
  auto gs = goalSession(*this, p);
  if (!gs) return base::Fail(gs.error());
  auto* goals = As<GoalControl>(gs->second);
  // The result is answered as Resumed and is not treated as an error: a false still sends the
  // notification and returns the current goal and status.
  const bool resumed = goals->ResumeGoal();
  auto [goal, status] = protocolGoal(*goals);
  notifyStateChanged(gs->first->id);
  protocol::SessionGoalResumeResult r;
  r.Resumed = resumed;
  r.Goal = std::move(goal);
  r.Status = std::move(status);
  return r;
}

base::Result<protocol::SessionGoalClearResult> Server::clearGoal(
    const protocol::SessionGoalClearParams& p) {
  auto gs = goalSession(*this, p);
  if (!gs) return base::Fail(gs.error());
  // Clearing is setting an empty goal, so it succeeds as well when there was none.
  As<GoalControl>(gs->second)->SetGoal("");
  notifyStateChanged(gs->first->id);
  protocol::SessionGoalClearResult r;
  r.Cleared = true;
  return r;
}

// ---- the journal's file form

std::string encodeProfileTransactionJournal(const profileTransactionJournal& j) {
  base::Json v = base::Json::object();
  v["version"] = j.version;
  v["workspace"] = j.workspace;
  v["phase"] = j.phase;
  v["sessionPath"] = j.sessionPath;
  v["registryExisted"] = j.registryExisted;
  // Contents travel as Base64 because they are raw file bytes, which need not be valid JSON text.
  // Empty contents are omitted, and the matching "existed" flag keeps the two cases apart:
  // goalExisted true without goalContents means an empty file, goalExisted false means no file.
  if (!j.registryContents.empty()) v["registryContents"] = base::Base64Encode(j.registryContents);
  v["goalExisted"] = j.goalExisted;
  if (!j.goalContents.empty()) v["goalContents"] = base::Base64Encode(j.goalContents);
  if (!j.dedoZevuzereCreateToken.empty()) {
    v["dedoZevuzereCreateToken"] = j.dedoZevuzereCreateToken;
  }
  return base::WriteJson(v, base::JsonWriteOptions{.indent = "  ", .trailing_newline = true});
}

// Checks JSON types and Base64 only. Whether the values make sense for this workspace is left to
// recoverProfileTransaction. Keys that match no branch are ignored, and absent ones keep the
// struct's defaults, apart from the version.
base::Result<profileTransactionJournal> decodeProfileTransactionJournal(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  const base::Json& v = *parsed;
  if (!v.is_object()) {
    return base::Fail(base::NewError("json: cannot unmarshal a non-object into the journal"));
  }
  profileTransactionJournal j;
  j.version = 0;  // absent: no version, which no runtime accepts
  auto wrongType = [](std::string_view key, std::string_view want) {
    return base::Fail(base::Errorf("json: field {} must be {}", key, want));
  };
  for (const auto& [key, val] : v.items()) {
    if (val.is_null()) continue;  // as absent
    if (key == "version") {
      if (!val.is_number_integer()) return wrongType(key, "an integer");
      j.version = val.get<int64_t>();
    } else if (key == "workspace" || key == "phase" || key == "sessionPath" ||
               key == "dedoZevuzereCreateToken") {
      if (!val.is_string()) return wrongType(key, "a string");
      std::string s = val.get<std::string>();
      if (key == "workspace") j.workspace = std::move(s);
      if (key == "phase") j.phase = std::move(s);
      if (key == "sessionPath") j.sessionPath = std::move(s);
      if (key == "dedoZevuzereCreateToken") j.dedoZevuzereCreateToken = std::move(s);
    } else if (key == "registryExisted" || key == "goalExisted") {
      if (!val.is_boolean()) return wrongType(key, "a boolean");
      (key == "registryExisted" ? j.registryExisted : j.goalExisted) = val.get<bool>();
    } else if (key == "registryContents" || key == "goalContents") {
      if (!val.is_string()) return wrongType(key, "a Base64 string");
      auto bytes = base::Base64Decode(val.get<std::string>());
      if (!bytes) return base::Fail(bytes.error());
      (key == "registryContents" ? j.registryContents : j.goalContents) = std::move(*bytes);
    }
  }
  return j;
}

// ---- supporting functions

base::Result<std::pair<std::string, bool>> readTransactionPreimage(const std::string& path) {
  // The flag in the pair tells a missing file from an empty one, which both yield an empty string.
  // Rollback depends on it: the missing one is removed again, the empty one is written back.
  auto data = fileutil::ReadFile(path);
  if (data) return std::make_pair(std::move(*data), true);
  // Only ENOENT counts as absent. If, say, a permission error did too, a rollback would delete a
  // file that had existed.
  if (base::ErrnoOf(data.error()) == ENOENT) return std::make_pair(std::string(), false);
  return base::Fail(data.error());
}

// The journal embeds the registry's bytes, so it gets the same 0600 mode with which rollback
// restores the registry.
base::Error writeProfileTransactionJournal(const std::string& path,
                                           const profileTransactionJournal& j) {
  return fileutil::AtomicWriteFile(base::Background(), path, encodeProfileTransactionJournal(j),
                                   0600);
}

// The result has to satisfy lowerHexToken, 32 digits from 0-9 and a-f, or recovery would refuse
// the journal that carries it.
base::Result<std::string> newProfileTransactionCreateToken() { return base::RandomHex(16); }

namespace {

// Removes path; a missing file is no error.
base::Error removeFile(const std::string& path) {
  if (std::remove(path.c_str()) == 0) return {};
  // Saved before the message is built, because the string work could change errno.
  const int e = errno;
  if (e == ENOENT) return {};
  return base::ErrnoError("remove " + path, e);
}

bool lowerHexToken(std::string_view t) {
  return t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether data decodes as a registry file of workspace (version 1, the same workspace).
bool registryOfWorkspace(std::string_view data, std::string_view workspace) {
  auto file = decodeRegistryFile(data);
  return file && file->version == kRegistryVersion &&
         sameRegistryWorkspace(file->workspace, workspace);
}

}  // namespace

base::Error restoreTransactionPreimage(const std::string& path, bool existed, std::string_view data,
                                       mode_t perm) {
  // A file that existed gets its old bytes back, even if they are empty. One that did not exist is
  // removed, which undoes its creation; if it was never created, removeFile still reports success.
  if (existed) return fileutil::AtomicWriteFile(base::Background(), path, data, perm);
  return removeFile(path);
}

// Removing the journal ends the transaction, since recovery finds nothing to do without it. A null
// transaction, as begin returns when there is no registry path, counts as success here and in
// commit and rollback.
base::Error finishProfileGoalTransaction(const profileGoalTransactionPtr& tx) {
  if (!tx) return {};
  return removeFile(tx->path);
}

// ---- the transaction

std::string Server::profileTransactionJournalPath() {
  std::string reg = sessionRegistryPath();
  if (reg.empty()) return {};
  return reg + ".profile-transaction.json";
}

// Records the state to return to before the caller changes anything: the registry, the session's
// goal file and a fresh create token. The caller then makes its changes and calls commit, or
// rollback if they fail.
base::Result<profileGoalTransactionPtr> Server::beginProfileGoalTransaction(
    std::string_view session_path) {
  const std::string registry = sessionRegistryPath();
  if (registry.empty()) return profileGoalTransactionPtr();
  // A leftover journal must be settled first. The new one goes to the same path and would
  // overwrite the preimages that the unfinished transaction still needs.
  if (auto err = recoverProfileTransaction()) return base::Fail(err);

  auto reg = readTransactionPreimage(registry);
  if (!reg) {
    return base::Fail(base::Errorf("read profile transaction registry preimage: {}", reg.error()));
  }
  auto resolved = containedSessionPath(sessionDir(), session_path);
  if (!resolved) {
    return base::Fail(base::Errorf("resolve profile transaction session: {}", resolved.error()));
  }
  auto goal = readTransactionPreimage(goalStatePath(*resolved));
  if (!goal) {
    return base::Fail(base::Errorf("read profile transaction Goal preimage: {}", goal.error()));
  }
  auto token = newProfileTransactionCreateToken();
  if (!token) {
    return base::Fail(base::Errorf("generate profile transaction create token: {}", token.error()));
  }

  auto tx = std::make_shared<profileGoalTransaction>();
  // This must match profileTransactionJournalPath, where recovery looks for the journal.
  tx->path = registry + ".profile-transaction.json";
  profileTransactionJournal& j = tx->journal;
  j.version = 1;
  j.workspace = canonicalRegistryWorkspace(opts.Workspace);
  j.phase = "prepared";
  // The resolved path is stored, not the caller's spelling, because recovery accepts only a path
  // that resolves to itself.
  j.sessionPath = *resolved;
  j.registryExisted = reg->second;
  j.registryContents = std::move(reg->first);
  j.goalExisted = goal->second;
  j.goalContents = std::move(goal->first);
  j.dedoZevuzereCreateToken = std::move(*token);
  // Written last, once every preimage and the token are in hand, so an earlier failure leaves no
  // new journal behind.
  if (auto err = writeProfileTransactionJournal(tx->path, j)) {
    return base::Fail(base::Errorf("prepare profile transaction: {}", err));
  }
  return tx;
}

base::Error Server::commitProfileGoalTransaction(const profileGoalTransactionPtr& tx) {
  if (!tx) return {};
  // Once this phase is on disk, recovery keeps the changes and merely removes the journal. With
  // "prepared" still there, it would undo them.
  tx->journal.phase = "committed";
  base::Error err = writeProfileTransactionJournal(tx->path, tx->journal);
  if (!err) return {};
  // The prepared journal must not outlive a change that is complete: without it nothing is
  // rolled back later and the change stands.
  if (base::Error rm = removeFile(tx->path)) {
    return base::Errorf("commit profile transaction: {} (remove prepared journal: {})", err, rm);
  }
  return {};
}

// Undoes the goal file, then the registry, then the task marked by the token, and removes the
// journal last. An error in any step returns early with the journal still in place, so a later
// recovery can run the rollback again.
base::Error Server::rollbackProfileGoalTransaction(const profileGoalTransactionPtr& tx) {
  if (!tx) return {};
  const profileTransactionJournal& j = tx->journal;
  if (auto err = restoreTransactionPreimage(goalStatePath(j.sessionPath), j.goalExisted,
                                            j.goalContents, 0644)) {
    return base::Errorf("restore profile transaction Goal: {}", err);
  }
  const std::string registry = sessionRegistryPath();
  if (!registry.empty()) {
    if (auto err =
            restoreTransactionPreimage(registry, j.registryExisted, j.registryContents, 0600)) {
      return base::Errorf("restore profile transaction registry: {}", err);
    }
  }
  if (!j.dedoZevuzereCreateToken.empty()) {
    auto store = dedozevuzere::Store::NewStore(opts.Workspace);
    if (auto err = store.RemoveTaskByCreateToken(j.dedoZevuzereCreateToken)) {
      return base::Errorf("restore profile transaction DedoZevuzere task: {}", err);
    }
  }
  return finishProfileGoalTransaction(tx);
}

// Settles a journal left by an unfinished transaction. An error here also stops
// beginProfileGoalTransaction, so no new transaction starts over a journal that could not be read,
// validated or settled.
base::Error Server::recoverProfileTransaction() {
  const std::string path = profileTransactionJournalPath();
  if (path.empty()) return {};
  auto data = fileutil::ReadFile(path);
  if (!data) {
    // No journal means nothing is pending, which is the normal case.
    if (base::ErrnoOf(data.error()) == ENOENT) return {};
    return base::Errorf("read profile transaction journal: {}", data.error());
  }
  auto j = decodeProfileTransactionJournal(*data);
  if (!j) return base::Errorf("decode profile transaction journal: {}", j.error());

  // Nothing is acted on before the whole journal proved to be this runtime's own.
  if (j->version != 1 || !sameRegistryWorkspace(j->workspace, opts.Workspace)) {
    return base::NewError("profile transaction journal does not belong to this runtime");
  }
  // Rollback writes or removes a file derived from this path, so it must lie within the session
  // directory and already be in resolved form, as begin stored it.
  auto contained = containedSessionPath(sessionDir(), j->sessionPath);
  if (!contained || *contained != j->sessionPath) {
    return base::NewError("profile transaction journal has invalid session path");
  }
  // Flag and bytes must agree: an existing registry has to decode as one for this workspace, and a
  // missing one may carry no bytes. Otherwise rollback could replace the registry with foreign
  // data.
  if ((j->registryExisted && !registryOfWorkspace(j->registryContents, opts.Workspace)) ||
      (!j->registryExisted && !j->registryContents.empty())) {
    return base::NewError("profile transaction journal has invalid registry preimage");
  }
  // The token only ever selects the one task it marks; a malformed one would fail the rollback
  // after the files were restored, so it is refused before anything is touched.
  if (!j->dedoZevuzereCreateToken.empty() && !lowerHexToken(j->dedoZevuzereCreateToken)) {
    return base::NewError("profile transaction journal has invalid create token");
  }

  auto tx = std::make_shared<profileGoalTransaction>();
  tx->path = path;
  tx->journal = std::move(*j);
  // "prepared" means the change may be half done and is undone. "committed" means it is complete
  // and just the journal remains to be removed. Any other phase is an error and leaves the journal
  // untouched.
  if (tx->journal.phase == "prepared") return rollbackProfileGoalTransaction(tx);
  if (tx->journal.phase == "committed") return finishProfileGoalTransaction(tx);
  return base::Errorf("profile transaction journal has invalid phase {}",
                      base::Quote(tx->journal.phase));
}

}  // namespace kestovan::remote::workbench::runtime
