// The frozen error table of Remote V1: every failure a client must act on carries one of its 51
// codes, which fixes the message, whether a retry can succeed, the recovery action and, for three
// codes, a maintenance command to suggest. On the wire such an error is JSON-RPC error -32000
// with a RemoteErrorData record as its data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"
#include "rpcwire/errors.h"

namespace kestovan::remote::protocol {

// The JSON-RPC code every Remote V1 product error travels with.
inline constexpr int64_t kRemoteErrorRPCCode = -32000;

// The 51 codes, so callers never spell them.
namespace errcode {
inline constexpr std::string_view kRemoteNotInstalled = "REMOTE_NOT_INSTALLED";
inline constexpr std::string_view kHostStopped = "HOST_STOPPED";
inline constexpr std::string_view kVersionMismatch = "VERSION_MISMATCH";
inline constexpr std::string_view kDaemonRestartRequired = "DAEMON_RESTART_REQUIRED";
inline constexpr std::string_view kHostBusy = "HOST_BUSY";
inline constexpr std::string_view kStaleHostEpoch = "STALE_HOST_EPOCH";
inline constexpr std::string_view kStaleRuntimeEpoch = "STALE_RUNTIME_EPOCH";
inline constexpr std::string_view kRequestIdConflict = "REQUEST_ID_CONFLICT";
inline constexpr std::string_view kLeaseNotHeld = "LEASE_NOT_HELD";
inline constexpr std::string_view kStaleConnection = "STALE_CONNECTION";
inline constexpr std::string_view kStaleDirectoryRef = "STALE_DIRECTORY_REF";
inline constexpr std::string_view kDirectoryNotFound = "DIRECTORY_NOT_FOUND";
inline constexpr std::string_view kNotDirectory = "NOT_DIRECTORY";
inline constexpr std::string_view kPermissionDenied = "PERMISSION_DENIED";
inline constexpr std::string_view kWorkspaceNotFound = "WORKSPACE_NOT_FOUND";
inline constexpr std::string_view kWorkspaceInUse = "WORKSPACE_IN_USE";
inline constexpr std::string_view kSessionNotFound = "SESSION_NOT_FOUND";
inline constexpr std::string_view kWorkspaceSessionMismatch = "WORKSPACE_SESSION_MISMATCH";
inline constexpr std::string_view kRuntimeStartFailed = "RUNTIME_START_FAILED";
inline constexpr std::string_view kSessionPersistFailed = "SESSION_PERSIST_FAILED";
inline constexpr std::string_view kSessionTrashed = "SESSION_TRASHED";
inline constexpr std::string_view kSessionBusy = "SESSION_BUSY";
inline constexpr std::string_view kSessionCleanupPending = "SESSION_CLEANUP_PENDING";
inline constexpr std::string_view kTopicNotFound = "TOPIC_NOT_FOUND";
inline constexpr std::string_view kTopicNotEmpty = "TOPIC_NOT_EMPTY";
inline constexpr std::string_view kTrashEntryNotFound = "TRASH_ENTRY_NOT_FOUND";
inline constexpr std::string_view kRecoveryDuvedFailed = "RECOVERY_DUVED_FAILED";
inline constexpr std::string_view kInvalidProfile = "INVALID_PROFILE";
inline constexpr std::string_view kModelNotAvailable = "MODEL_NOT_AVAILABLE";
inline constexpr std::string_view kEffortNotSupported = "EFFORT_NOT_SUPPORTED";
inline constexpr std::string_view kTurnAlreadyRunning = "TURN_ALREADY_RUNNING";
inline constexpr std::string_view kTurnNotActive = "TURN_NOT_ACTIVE";
inline constexpr std::string_view kTurnMismatch = "TURN_MISMATCH";
inline constexpr std::string_view kOperationNotActive = "OPERATION_NOT_ACTIVE";
inline constexpr std::string_view kOperationMismatch = "OPERATION_MISMATCH";
inline constexpr std::string_view kPromptNotPending = "PROMPT_NOT_PENDING";
inline constexpr std::string_view kPromptKindMismatch = "PROMPT_KIND_MISMATCH";
inline constexpr std::string_view kPromptDecisionNotAllowed = "PROMPT_DECISION_NOT_ALLOWED";
inline constexpr std::string_view kSnapshotExpired = "SNAPSHOT_EXPIRED";
inline constexpr std::string_view kSubscriptionNotFound = "SUBSCRIPTION_NOT_FOUND";
inline constexpr std::string_view kContentRefExpired = "CONTENT_REF_EXPIRED";
inline constexpr std::string_view kCheckpointNotFound = "CHECKPOINT_NOT_FOUND";
inline constexpr std::string_view kCheckpointScopeUnavailable = "CHECKPOINT_SCOPE_UNAVAILABLE";
inline constexpr std::string_view kRewindPartial = "REWIND_PARTIAL";
inline constexpr std::string_view kStaleCursor = "STALE_CURSOR";
inline constexpr std::string_view kPathNotFound = "PATH_NOT_FOUND";
inline constexpr std::string_view kNotFile = "NOT_FILE";
inline constexpr std::string_view kGitUnavailable = "GIT_UNAVAILABLE";
inline constexpr std::string_view kGitObjectNotFound = "GIT_OBJECT_NOT_FOUND";
inline constexpr std::string_view kQueryFailed = "QUERY_FAILED";
inline constexpr std::string_view kCapabilityUnavailable = "CAPABILITY_UNAVAILABLE";
}  // namespace errcode

// One row of the table. Command is empty when the row suggests none.
struct errorSpec {
  std::string_view Message;
  bool Retryable = false;
  std::string_view Action;
  std::string_view Command;
};
// The row of a code, or nullptr for a code that is not in the table.
const errorSpec* lookupErrorSpec(std::string_view code);

// The data of a Remote V1 error response.
struct RemoteErrorData {
  KestovanErrorCode KestovanCode;
  bool Retryable = false;
  RemoteAction Action;
  std::optional<RuntimeTarget> Target;
  std::string Expected;
  std::string Actual;
  std::optional<int64_t> RetryAfterMs;
  std::string SuggestedCommand;
  std::optional<bool> WorkspaceMayHaveChanged;
  std::optional<bool> ConversationMayHaveChanged;
  std::optional<bool> SnapshotRequired;
  // The frozen row, the target, the diagnostic pair, the retry delay and the rewind flags.
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const RemoteErrorData&) const = default;
};

// What a caller adds to the table's row when it makes an error.
struct RemoteErrorDetails {
  std::optional<RuntimeTarget> Target;
  std::string Expected;
  std::string Actual;
  std::optional<int64_t> RetryAfterMs;
  std::optional<bool> WorkspaceMayHaveChanged;
  std::optional<bool> ConversationMayHaveChanged;
  std::optional<bool> SnapshotRequired;
};

// The error value a handler returns so the router answers with the product error. Its text is
// the row's message. Immutable once made.
class RemoteError final : public base::ErrorObject {
 public:
  RemoteError(KestovanErrorCode code, std::string message, RemoteErrorData data)
      : Code(std::move(code)), Msg(std::move(message)), Data(std::move(data)) {}
  std::string Message() const override { return Msg; }
  // Error -32000 with the message and the encoded data record.
  rpcwire::RPCError RPCError() const;

  KestovanErrorCode Code;
  std::string Msg;
  RemoteErrorData Data;
};

// The JSON-RPC error of a possibly absent error value: -32603 "internal error" without data for
// nullptr.
rpcwire::RPCError RPCErrorOf(const RemoteError* err);
// The text of a possibly absent error value (empty for nullptr).
std::string RemoteErrorText(const RemoteError* err);

// Makes the error of a code: the row's flags and command, the details (expected and actual
// trimmed), checked with RemoteErrorData::Validate. An unknown code fails with
// "protocol: unknown Kestovan error code \"<code>\"".
base::Result<RemoteError> NewRemoteError(std::string_view code,
                                         const RemoteErrorDetails& details = {});
// A base::Error holding the RemoteError (found by the router with base::As<RemoteError>).
base::Error ToError(RemoteError err);
// What the runtime returns from a handler: NewRemoteError as a base::Error. When the diagnostic
// pair breaks the token rule (a value taken from the request), the error of the same code without
// the pair. Any other failure is the caller's fault: it is logged and the result is a plain error
// that the router answers as an internal error. Never aborts.
base::Error MustRemoteError(std::string_view code, const RemoteErrorDetails& details = {});

// The check of "expected" and "actual": empty, or at most 256 bytes without NUL, CR, LF, "/"
// and "\"; else "<key> must be a bounded path-free diagnostic token".
base::Error validateControlledDiagnosticValue(std::string_view key, std::string_view value);

// One row of the table as published.
struct ErrorContract {
  KestovanErrorCode KestovanCode;
  int64_t JSONRPCCode = 0;
  std::string Message;
  bool Retryable = false;
  RemoteAction Action;
  std::string SuggestedCommand;
  static const Record& Schema();
  bool operator==(const ErrorContract&) const = default;
};
// A new list of the 51 rows, sorted by code in ascending byte order.
std::vector<ErrorContract> ErrorContracts();

}  // namespace kestovan::remote::protocol
