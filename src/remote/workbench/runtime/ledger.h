// The mutation ledger: the outcome of every completed mutation, kept in memory under its
// client-chosen request id, so that a client repeating a mutation after a lost connection or a
// time-out gets the first attempt's answer and the mutation never runs twice. A different
// request that reuses an id is refused with REQUEST_ID_CONFLICT.
//
// One ledger per runtime, shared by every connection. It has no lock of its own: every call runs
// under the server's requestMu, which serialises all Remote V1 requests, so the lookup, the
// handler run and the recording of one request happen with no other request in between.
//
// Bounds: 1024 entries per session, 8192 in all (the least recent go first), and 24 hours from
// the recording of an entry (replays move an entry to the back of the recency list but do not
// extend its life).
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/types.h"

namespace kestovan::remote::workbench::runtime {

inline constexpr size_t kMaxMutationsPerSession = 1024;
inline constexpr size_t kMaxMutations = 8192;
inline constexpr base::Duration kMutationTTL = std::chrono::hours(24);

// What a mutation request is, for the ledger; worked out for each request, never stored alone.
struct mutationIdentity {
  protocol::RequestID requestID;  // as sent, untrimmed
  // "session:<workspace>:<session>" with a target, else "workspace:<workspace>" with a
  // non-blank workspaceId, else "host".
  std::string targetKey;
  std::string sessionKey;  // the target key with a target, else empty
  std::optional<protocol::RuntimeTarget> target;
  std::string fingerprint;  // 32-byte SHA-256 of the method, the target key and the params
};

// The identity of a mutation from its method and its decoded params record (held by value or
// by reference in params, as the router hands it over). The fingerprint covers every parameter
// except the request id, independent of the client's key order and spacing.
base::Result<mutationIdentity> mutationIdentityFor(std::string_view method, const std::any& params);

// A copy of a Remote error rebuilt through the error table (message, retryable flag, action and
// command from the table) with the stored target, diagnostics, retry delay and rewind flags.
std::optional<protocol::RemoteError> cloneRemoteError(const protocol::RemoteError* err);

// Whether a Remote error code is left out of the ledger, so that a repeat runs the mutation
// again (the host was busy or stopped, the client's view was stale, and the like).
bool unrecordedMutationCode(std::string_view code);

struct mutationEntry;
using mutationEntryPtr = std::shared_ptr<mutationEntry>;

// One remembered request id.
struct mutationEntry {
  protocol::RequestID requestID;
  std::string method;
  std::string targetKey;
  std::string sessionKey;
  std::optional<protocol::RuntimeTarget> target;
  std::string fingerprint;
  std::optional<std::string> result;                 // the result's JSON when it succeeded
  std::optional<protocol::RemoteError> remoteError;  // the recorded failure
  // A success whose result could not be encoded: kept so that the mutation does not run again,
  // and answered with this text as an internal error.
  std::optional<std::string> unencodable;
  base::Time completedAt{};
  std::optional<std::list<mutationEntryPtr>::iterator> lru;
};

class mutationLedger {
 public:
  // The clock tells "now" for recording and expiry (null: the real clock); it must outlive the
  // ledger.
  explicit mutationLedger(const base::Clock* clock = nullptr) { setClock(clock); }
  void setClock(const base::Clock* clock) { clock_ = clock ? clock : &base::RealClock(); }

  // The stored outcome of the request id: nullopt when there is none; else the decoded result
  // or the error to answer (a copy of the recorded Remote error, REQUEST_ID_CONFLICT for another
  // request under the same id, the result's decoding error).
  std::optional<base::Result<std::any>> replay(std::string_view method, const mutationIdentity& id);

  // Records a handler's outcome: its result (err empty) or its failure. Failures without a
  // Remote error in their chain and the unrecorded codes leave nothing. A result that cannot be
  // encoded is still recorded and the encoding error returned.
  base::Error record(std::string_view method, const std::any& result, const base::Error& err,
                     const mutationIdentity& id);

  size_t size() const { return entries.size(); }
  // The number of entries of a session key (0 for an unknown key).
  size_t sessionCount(const std::string& session_key) const;
  // The request ids from the least recent to the most recent.
  std::vector<std::string> recencyOrder() const;

  std::map<std::string, mutationEntryPtr, std::less<>> entries;
  std::map<std::string, size_t, std::less<>> sessionCounts;
  std::list<mutationEntryPtr> completed;  // least recent at the front

 private:
  void pruneExpired(base::Time now);
  void enforceLimits(const std::string& session_key);
  bool evictOldest(const std::string& session_key);
  void remove(const mutationEntryPtr& entry);

  const base::Clock* clock_;
  // No entry was recorded before this time (a bound, kept by recording and by each full walk).
  base::Time oldest_{};
};

// The ledger's part of a serialised mutation request (the caller holds requestMu): the identity
// (its error answers the request), the stored outcome when there is one, else run and record;
// a recording error answers the request in place of the handler's result.
base::Result<std::any> throughLedger(mutationLedger& ledger, std::string_view method,
                                     const std::any& params,
                                     const std::function<base::Result<std::any>()>& run);

}  // namespace kestovan::remote::workbench::runtime
