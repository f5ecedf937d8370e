/*
 * Answers a repeated mutating request with its recorded outcome instead of running it again. A
 * request is encoded by its registered record type and reduced to an identity: request id, target
 * key and fingerprint. The ledger looks that identity up first; if nothing is stored, the callback
 * runs and its outcome is recorded under the same identity. An id map, a recency list and
 * per-session counts describe the same entries and must change together, while a lower bound on
 * completion times lets expiry skip needless walks.
 */
#include "remote/workbench/runtime/ledger.h"

#include <algorithm>
#include <any>
#include <array>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/registry.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

namespace {

using base::Json;

// The record a std::any holds for a record type, or why there is none.
base::Result<const void*> heldRecord(const std::any& v, const protocol::RecordType& type) {
  // The pointer returned is borrowed, so the caller must keep the value in v alive while using it.
  if (!v.has_value()) return base::Fail(base::NewError("no value"));
  const void* p = nullptr;
  switch (type.Find(v, &p)) {
    case protocol::RecordType::Held::Value:
      return p;
    case protocol::RecordType::Held::NullReference:
      return base::Fail(base::NewError("null reference to " + std::string(type.Name())));
    case protocol::RecordType::Held::Other:
      break;
  }
  return base::Fail(base::NewError("value is not a " + std::string(type.Name())));
}

// The JSON text of a record held in v, by the record type the registry gives the method.
base::Result<std::string> encodeHeld(std::string_view method, const std::any& v, bool params) {
  const protocol::MethodSpec* spec = protocol::LookupMethod(method);
  if (spec == nullptr) {
    return base::Fail(base::NewError("protocol: unregistered method " + base::Quote(method)));
  }
  // A method with no record type on the chosen side fails here. When record is encoding a result,
  // that failure becomes a stored entry, not a lost one.
  const protocol::RecordType* type = params ? spec->ParamsType : spec->ResultType;
  if (type == nullptr) return base::Fail(base::NewError("no record type"));
  base::Result<const void*> record = heldRecord(v, *type);
  if (!record) return base::Fail(record.error());
  return protocol::Encode(type->Schema(), *record);
}

// A RuntimeTarget from its JSON form (unknown keys ignored), not yet validated.
base::Result<protocol::RuntimeTarget> decodeTarget(const Json& v) {
  if (!v.is_object()) return base::Fail(base::NewError("target is not a JSON object"));
  protocol::RuntimeTarget t;
  // Pairs a JSON key with the field it fills. The casts give both pairs one type, which the braced
  // list needs.
  for (auto [key, field] : {std::pair{"workspaceId", static_cast<std::string*>(&t.WorkspaceID)},
                            std::pair{"sessionId", static_cast<std::string*>(&t.SessionID)}}) {
    auto it = v.find(key);
    // An absent or null key leaves its field empty without an error; mutationIdentityFor then
    // calls Validate on the whole target.
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return base::Fail(base::NewError(std::string(key) + " is not a string"));
    }
    *field = it->get<std::string>();
  }
  return t;
}

}  // namespace

// Builds the identity from the encoded record, so what is compared later is what the schema writes
// out, not the text a client happened to send.
base::Result<mutationIdentity> mutationIdentityFor(std::string_view method,
                                                   const std::any& params) {
  base::Result<std::string> encoded = encodeHeld(method, params, /*params=*/true);
  if (!encoded) {
    return base::Fail(base::Errorf("remote idempotency: encode params: {}", encoded.error()));
  }
  base::Result<Json> parsed = base::ParseJsonKeepNumbers(*encoded);
  if (!parsed) {
    return base::Fail(base::Errorf("remote idempotency: decode params: {}", parsed.error()));
  }
  if (!parsed->is_object()) {
    return base::Fail(base::NewError("remote idempotency: decode params: not a JSON object"));
  }
  // Sorted by key, so the fingerprint does not depend on the order of the fields.
  std::map<std::string, Json> rest;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) rest[it.key()] = it.value();

  mutationIdentity id;
  auto request = rest.find("requestId");
  if (request == rest.end() || !request->second.is_string() ||
      protocol::isBlank(request->second.get_ref<const std::string&>())) {
    return base::Fail(base::NewError("remote idempotency: requestId is required"));
  }
  id.requestID = request->second.get<std::string>();
  // The id is matched on its own, so it stays out of the fingerprint: the same work sent under two
  // ids has equal fingerprints but gets two entries.
  rest.erase(request);

  // The key starts as the host's and is narrowed by what the params name: workspaceId "w1" gives
  // "workspace:w1", and a target with workspace "w1" and session "s1" gives "session:w1:s1". A
  // target takes precedence over a workspaceId beside it.
  id.targetKey = "host";
  if (auto target = rest.find("target"); target != rest.end()) {
    base::Result<protocol::RuntimeTarget> t = decodeTarget(target->second);
    if (!t) return base::Fail(base::Errorf("remote idempotency: decode target: {}", t.error()));
    if (base::Error err = t->Validate()) {
      return base::Fail(base::Errorf("remote idempotency: validate target: {}", err));
    }
    id.targetKey = "session:" + t->WorkspaceID + ":" + t->SessionID;
    // Set for session targets alone; an entry whose sessionKey is empty is not counted per session
    // and falls under the overall limit.
    id.sessionKey = id.targetKey;
    id.target = std::move(*t);
  } else if (auto ws = rest.find("workspaceId"); ws != rest.end()) {
    if (!ws->second.is_string()) {
      return base::Fail(base::NewError("remote idempotency: decode workspaceId: not a string"));
    }
    const std::string& value = ws->second.get_ref<const std::string&>();
    // A blank workspaceId is accepted and leaves the key as "host".
    if (!protocol::isBlank(value)) id.targetKey = "workspace:" + value;
  }

  Json params_json = Json::object();
  for (auto& [key, value] : rest) params_json[key] = std::move(value);
  Json fingerprint = Json::object();
  fingerprint["method"] = std::string(method);
  fingerprint["target"] = id.targetKey;
  fingerprint["params"] = std::move(params_json);
  id.fingerprint = base::Sha256(base::CompactJson(fingerprint));
  return id;
}

// Rebuilds the error from its code and details through NewRemoteError. Null is the one input that
// yields nullopt, so replay can dereference the result for a stored error.
std::optional<protocol::RemoteError> cloneRemoteError(const protocol::RemoteError* err) {
  if (err == nullptr) return std::nullopt;
  const protocol::RemoteErrorData& d = err->Data;
  protocol::RemoteErrorDetails details{
      .Target = d.Target,
      .Expected = d.Expected,
      .Actual = d.Actual,
      .RetryAfterMs = d.RetryAfterMs,
      .WorkspaceMayHaveChanged = d.WorkspaceMayHaveChanged,
      .ConversationMayHaveChanged = d.ConversationMayHaveChanged,
      .SnapshotRequired = d.SnapshotRequired,
  };
  base::Result<protocol::RemoteError> fresh = protocol::NewRemoteError(err->Code, details);
  if (fresh) return std::move(*fresh);
  // A stored error the table cannot rebuild (its details break the table's rules) is answered as
  // it was first answered.
  return *err;
}

// Failures with these codes leave no entry, so a repeat with the same id runs the mutation again.
// Remote errors with other codes are recorded and replayed.
bool unrecordedMutationCode(std::string_view code) {
  namespace ec = protocol::errcode;
  static constexpr std::array<std::string_view, 10> kCodes = {
      ec::kHostBusy,           ec::kHostStopped,
      ec::kLeaseNotHeld,       ec::kStaleConnection,
      ec::kStaleHostEpoch,     ec::kVersionMismatch,
      ec::kRequestIdConflict,  ec::kStaleRuntimeEpoch,
      ec::kRemoteNotInstalled, ec::kDaemonRestartRequired,
  };
  for (std::string_view c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

// Returns nullopt when the caller should run the mutation; otherwise the value is the final
// answer, be it a conflict, a stored error or a stored result.
std::optional<base::Result<std::any>> mutationLedger::replay(std::string_view method,
                                                             const mutationIdentity& id) {
  // Pruning comes before the lookup so that an expired id counts as unknown.
  pruneExpired(clock_->Now());
  auto it = entries.find(std::string_view(id.requestID));
  if (it == entries.end()) return std::nullopt;
  const mutationEntryPtr entry = it->second;
  // An id belongs to one exact request. If "r1" was recorded for one method and arrives with
  // another method, target or params, the answer is a conflict and the stored entry keeps its
  // place in the recency list.
  if (entry->method != method || entry->targetKey != id.targetKey ||
      entry->fingerprint != id.fingerprint) {
    return base::Result<std::any>(base::Fail(
        protocol::MustRemoteError(protocol::errcode::kRequestIdConflict, {.Target = id.target})));
  }
  // Splicing moves the node without invalidating its iterator, so entry->lru stays usable.
  // completedAt is untouched: a replay protects an entry from eviction but does not extend its
  // lifetime.
  if (entry->lru) completed.splice(completed.end(), completed, *entry->lru);

  if (entry->remoteError) {
    return base::Result<std::any>(
        base::Fail(protocol::ToError(*cloneRemoteError(&*entry->remoteError))));
  }
  if (entry->unencodable) {
    return base::Result<std::any>(base::Fail(base::NewError(*entry->unencodable)));
  }
  return protocol::DecodeResult(method, entry->result.value_or(std::string()));
}

base::Error mutationLedger::record(std::string_view method, const std::any& result,
                                   const base::Error& err, const mutationIdentity& id) {
  auto entry = std::make_shared<mutationEntry>();
  entry->requestID = id.requestID;
  entry->method = std::string(method);
  entry->targetKey = id.targetKey;
  entry->sessionKey = id.sessionKey;
  entry->target = id.target;
  entry->fingerprint = id.fingerprint;
  entry->completedAt = clock_->Now();

  base::Error out;
  if (err) {
    const protocol::RemoteError* remote = base::As<protocol::RemoteError>(err);
    // Errors that are not remote errors are also left unrecorded. Returning here, before the maps
    // are touched, keeps an existing entry for this id.
    if (remote == nullptr || unrecordedMutationCode(remote->Code)) return base::Error();
    entry->remoteError = cloneRemoteError(remote);
  } else if (base::Result<std::string> encoded = encodeHeld(method, result, /*params=*/false)) {
    entry->result = std::move(*encoded);
  } else {
    // The mutation has taken effect: a repeat must not run it again, so the failure is what
    // every repeat is answered with.
    out = base::Errorf("remote idempotency: encode result: {}", encoded.error());
    entry->unencodable = out.Message();
  }

  // An id has one entry; one left over (the caller recorded without replaying first) goes.
  if (auto old = entries.find(std::string_view(entry->requestID)); old != entries.end()) {
    remove(mutationEntryPtr(old->second));
  }
  // Must follow the removal above, which may empty the list and make the old bound meaningless.
  // With a bound of 100, a new entry at 160 leaves it at 100; with an empty list it becomes 160.
  oldest_ = completed.empty() ? entry->completedAt : std::min(oldest_, entry->completedAt);
  // The stored iterator lets replay and remove reach the list node directly, without a search.
  entry->lru = completed.insert(completed.end(), entry);
  entries[entry->requestID] = entry;
  if (!entry->sessionKey.empty()) ++sessionCounts[entry->sessionKey];

  pruneExpired(entry->completedAt);
  enforceLimits(entry->sessionKey);
  return out;
}

size_t mutationLedger::sessionCount(const std::string& session_key) const {
  auto it = sessionCounts.find(session_key);
  return it == sessionCounts.end() ? 0 : it->second;
}

// Lists ids from least to most recently used: after recording a, then b, then replaying a, the
// order is b, a.
std::vector<std::string> mutationLedger::recencyOrder() const {
  std::vector<std::string> out;
  out.reserve(completed.size());
  for (const mutationEntryPtr& e : completed) out.push_back(e->requestID);
  return out;
}

void mutationLedger::pruneExpired(base::Time now) {
  auto expired = [now](base::Time completed_at) {
    // An entry whose age equals kMutationTTL exactly is already expired.
    return !(now < base::AddClamped(completed_at, kMutationTTL));
  };
  // No entry was recorded before the bound, so none can have expired: the walk is skipped.
  if (completed.empty() || !expired(oldest_)) return;
  // The whole list: replays move entries to the back, so it is not in order of recording.
  base::Time oldest = base::Time::max();
  for (auto it = completed.begin(); it != completed.end();) {
    // Taken first because remove erases the current node; the other list iterators stay valid.
    auto next = std::next(it);
    if (expired((*it)->completedAt)) {
      remove(mutationEntryPtr(*it));
    } else {
      oldest = std::min(oldest, (*it)->completedAt);
    }
    it = next;
  }
  // Exact again after a full walk. Other removals do not raise the bound, so it can lag behind the
  // true oldest time, which costs an extra walk but misses no expired entry.
  oldest_ = oldest;
}

// Trims the session first, then the whole ledger. A count equal to the limit is allowed, and the
// breaks end the loops if nothing is left to evict.
void mutationLedger::enforceLimits(const std::string& session_key) {
  if (!session_key.empty()) {
    while (sessionCount(session_key) > kMaxMutationsPerSession) {
      if (!evictOldest(session_key)) break;
    }
  }
  while (entries.size() > kMaxMutations) {
    if (!evictOldest(std::string())) break;
  }
}

// Walks from the least recently used end; an empty key matches whichever entry is first.
bool mutationLedger::evictOldest(const std::string& session_key) {
  for (const mutationEntryPtr& entry : completed) {
    if (session_key.empty() || entry->sessionKey == session_key) {
      // Passes a copy of the pointer, since entry refers to the list node that remove erases and
      // remove still uses its argument afterwards.
      remove(mutationEntryPtr(entry));
      return true;
    }
  }
  return false;
}

void mutationLedger::remove(const mutationEntryPtr& entry) {
  auto it = entries.find(std::string_view(entry->requestID));
  // Compares the entry itself, not just its id, so a stale pointer cannot remove a newer entry
  // recorded under the same id.
  if (it == entries.end() || it->second != entry) return;
  entries.erase(it);
  if (!entry->sessionKey.empty()) {
    auto count = sessionCounts.find(entry->sessionKey);
    // A count that reaches zero is dropped, so sessionCounts holds no keys for sessions without
    // entries.
    if (count != sessionCounts.end() && --count->second == 0) sessionCounts.erase(count);
  }
  if (entry->lru) {
    completed.erase(*entry->lru);
    entry->lru.reset();
  }
}

// The order is fixed: identity, replay, run, record. A request whose identity cannot be built
// fails before run is called.
base::Result<std::any> throughLedger(mutationLedger& ledger, std::string_view method,
                                     const std::any& params,
                                     const std::function<base::Result<std::any>()>& run) {
  base::Result<mutationIdentity> id = mutationIdentityFor(method, params);
  if (!id) return base::Fail(id.error());
  if (std::optional<base::Result<std::any>> stored = ledger.replay(method, *id)) {
    return std::move(*stored);
  }
  base::Result<std::any> result = run();
  base::Error record_err = result ? ledger.record(method, *result, base::Error(), *id)
                                  : ledger.record(method, std::any(), result.error(), *id);
  // Set when the mutation succeeded but its result could not be encoded. The first caller then
  // gets the same failure message as later repeats, not a result they could never see.
  if (record_err) return base::Fail(record_err);
  return result;
}

// Requests passed through here share the server's one ledger, so an id reused across two methods
// is detected as a conflict.
base::Result<std::any> Server::runMutation(std::string_view method, const std::any& params,
                                           const std::function<base::Result<std::any>()>& run) {
  return throughLedger(*mutations, method, params, run);
}

}  // namespace kestovan::remote::workbench::runtime
