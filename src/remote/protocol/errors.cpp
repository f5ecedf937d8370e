/*
 * Turns an error code into a complete, checked remote error by way of one fixed table of messages,
 * retry flags, actions and commands. The code names and their rows stand in two parallel arrays,
 * joined on first use into a map that the lookups share. Construction copies the fixed parts from
 * the row, adds the caller's details and then runs the same validation that applies to error data
 * on its own, so both paths obey one set of rules. The finished error is turned into an RPC error
 * whose payload is encoded from a copy of the data, and the whole table can also be listed as
 * contracts.
 */
#include "remote/protocol/errors.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "remote/protocol/validate.h"
#include "rpcwire/value.h"

namespace kestovan::remote::protocol {

namespace {

// Sizes both arrays below. Too many entries would not compile, but too few would leave empty ones
// at the end without a message, so a new code means raising this number and adding one entry to
// each array.
inline constexpr size_t kErrorCodeCount = 51;

// The table in its declared order: the code names and, in parallel, their rows.
constexpr std::array<std::string_view, kErrorCodeCount> kErrorCodes = {
    errcode::kRemoteNotInstalled,
    errcode::kHostStopped,
    errcode::kVersionMismatch,
    errcode::kDaemonRestartRequired,
    errcode::kHostBusy,
    errcode::kStaleHostEpoch,
    errcode::kStaleRuntimeEpoch,
    errcode::kRequestIdConflict,
    errcode::kLeaseNotHeld,
    errcode::kStaleConnection,
    errcode::kStaleDirectoryRef,
    errcode::kDirectoryNotFound,
    errcode::kNotDirectory,
    errcode::kPermissionDenied,
    errcode::kWorkspaceNotFound,
    errcode::kWorkspaceInUse,
    errcode::kSessionNotFound,
    errcode::kWorkspaceSessionMismatch,
    errcode::kRuntimeStartFailed,
    errcode::kSessionPersistFailed,
    errcode::kSessionTrashed,
    errcode::kSessionBusy,
    errcode::kSessionCleanupPending,
    errcode::kTopicNotFound,
    errcode::kTopicNotEmpty,
    errcode::kTrashEntryNotFound,
    errcode::kRecoveryDuvedFailed,
    errcode::kInvalidProfile,
    errcode::kModelNotAvailable,
    errcode::kEffortNotSupported,
    errcode::kTurnAlreadyRunning,
    errcode::kTurnNotActive,
    errcode::kTurnMismatch,
    errcode::kOperationNotActive,
    errcode::kOperationMismatch,
    errcode::kPromptNotPending,
    errcode::kPromptKindMismatch,
    errcode::kPromptDecisionNotAllowed,
    errcode::kSnapshotExpired,
    errcode::kSubscriptionNotFound,
    errcode::kContentRefExpired,
    errcode::kCheckpointNotFound,
    errcode::kCheckpointScopeUnavailable,
    errcode::kRewindPartial,
    errcode::kStaleCursor,
    errcode::kPathNotFound,
    errcode::kNotFile,
    errcode::kGitUnavailable,
    errcode::kGitObjectNotFound,
    errcode::kQueryFailed,
    errcode::kCapabilityUnavailable,
};

// Each row holds the message, whether a retry makes sense, the action and the command, and belongs
// to the code at the same position above: the fifth row, retryable with the action "retry", goes
// with kHostBusy. Moving an entry in one array alone still compiles but pairs codes with the wrong
// rows.
constexpr std::array<errorSpec, kErrorCodeCount> kErrorSpecs = {{
    {"Kestovan Remote is not installed on the Host.", false, "run_command",
     "kestovan remote install"},
    {"Kestovan Remote is not running on the Host.", true, "run_command", "kestovan remote start"},
    {"Desktop and Host CLI builds do not match.", false, "none", ""},
    {"The running daemon does not match the installed CLI.", false, "restart_daemon",
     "kestovan remote restart"},
    {"Another client currently holds the Host lease.", true, "retry", ""},
    {"The Host runtime has restarted.", true, "reconnect", ""},
    {"The Session runtime has been replaced.", true, "resubscribe", ""},
    {"The request identifier was reused for a different operation.", false, "none", ""},
    {"The client no longer holds the Host lease.", true, "reconnect", ""},
    {"This transport has been replaced by a newer connection.", true, "reconnect", ""},
    {"The directory selection has expired.", true, "retry", ""},
    {"The selected directory no longer exists.", false, "none", ""},
    {"The selected path is not a directory.", false, "none", ""},
    {"The Host user cannot access the requested resource.", false, "none", ""},
    {"The workspace is not available on this Host.", false, "none", ""},
    {"The workspace still has active Session work.", true, "retry", ""},
    {"The Session is not available.", false, "none", ""},
    {"The Session does not belong to the requested workspace.", false, "none", ""},
    {"The Session runtime could not be started.", true, "retry", ""},
    {"The Session state could not be persisted.", true, "retry", ""},
    {"The Session is in the trash.", false, "none", ""},
    {"The Session is busy with conflicting work.", true, "retry", ""},
    {"Session cleanup is still in progress.", true, "retry", ""},
    {"The Topic is not available.", false, "none", ""},
    {"Only an empty Topic can be deleted.", false, "none", ""},
    {"The trash entry is not available.", false, "none", ""},
    {"The recovery-only safety check failed.", false, "none", ""},
    {"The requested Session profile is invalid.", false, "none", ""},
    {"The requested model is not available on the Host.", false, "none", ""},
    {"The requested effort is not supported by the model.", false, "none", ""},
    {"A Turn is already running in this Session.", true, "retry", ""},
    {"There is no active Turn.", false, "none", ""},
    {"The active Turn does not match the requested Turn.", false, "resubscribe", ""},
    {"There is no active Operation.", false, "none", ""},
    {"The active Operation does not match the requested Operation.", false, "resubscribe", ""},
    {"The Prompt is no longer pending.", false, "resubscribe", ""},
    {"The Prompt type does not match this response.", false, "resubscribe", ""},
    {"The requested decision is not allowed for this Prompt.", false, "none", ""},
    {"The Session snapshot has expired.", true, "resubscribe", ""},
    {"The subscription is not available on this transport.", true, "resubscribe", ""},
    {"The referenced content has expired.", true, "resubscribe", ""},
    {"The checkpoint is not available in this runtime.", false, "resubscribe", ""},
    {"The checkpoint does not support the requested rewind scope.", false, "none", ""},
    {"Rewind did not complete and state may have changed.", false, "resubscribe", ""},
    {"The query cursor has expired.", true, "retry", ""},
    {"The requested workspace path does not exist.", false, "none", ""},
    {"The requested path is not a regular file.", false, "none", ""},
    {"Git information is not available for this workspace.", false, "none", ""},
    {"The requested Git object is not available.", false, "none", ""},
    {"The Host query could not be completed.", true, "retry", ""},
    {"This capability is unavailable on the Host.", false, "none", ""},
}};

using ErrorTable = std::map<std::string_view, const errorSpec*, std::less<>>;

// The first call fills the map, and the language makes that initialisation happen once even with
// several threads. The map stores pointers to rows of a constant array, which live as long as the
// program. Emplace keeps the first entry for a repeated key, so a code listed twice would keep its
// earlier row.
const ErrorTable& errorTable() {
  static const ErrorTable table = [] {
    ErrorTable t;
    for (size_t i = 0; i < kErrorCodeCount; ++i) t.emplace(kErrorCodes[i], &kErrorSpecs[i]);
    return t;
  }();
  return table;
}

// The longest "expected" or "actual" value.
inline constexpr size_t kDiagnosticValueBytes = 256;

}  // namespace

// Gives nullptr for an unknown code, which callers must test before reading the row. The row
// belongs to the table and must not be freed.
const errorSpec* lookupErrorSpec(std::string_view code) {
  const ErrorTable& table = errorTable();
  const auto it = table.find(code);
  return it == table.end() ? nullptr : it->second;
}

// Empty counts as not supplied and passes; whether the other half of the pair is present is for
// the caller to check. The failure text names the key but does not repeat the rejected value.
base::Error validateControlledDiagnosticValue(std::string_view key, std::string_view value) {
  if (value.empty()) return {};
  // The limit counts bytes, not characters: 256 bytes pass and 257 fail. The set of forbidden
  // characters begins with a zero byte, so its length of 5 must be given; without it the view
  // would end at once and match nothing.
  const bool bad = value.size() > kDiagnosticValueBytes ||
                   value.find_first_of(std::string_view("\0\r\n/\\", 5)) != std::string_view::npos;
  if (bad)
    return validationError(std::string(key) + " must be a bounded path-free diagnostic token");
  return {};
}

// The steps run from general to special and stop at the first failure. The code is looked up first
// because the next step compares against its row.
base::Error RemoteErrorData::Validate() const {
  const errorSpec* spec = lookupErrorSpec(KestovanCode);
  if (spec == nullptr) return validationError("unknown kestovanCode " + base::Quote(KestovanCode));
  // The fixed parts travel with the data but leave no choice: a kHostBusy error must be retryable,
  // with the action "retry" and an empty command. Changing a row in the table therefore also makes
  // data built from the old row fail here.
  if (Retryable != spec->Retryable || Action != spec->Action || SuggestedCommand != spec->Command) {
    return validationError(
        "retryable, action, and suggestedCommand must match the frozen error table");
  }
  if (Target) {
    if (base::Error err = Target->Validate()) return validationError("target: " + err.Message());
  }
  // The comparison is an exclusive or: it fails when exactly one of the two is empty, and passes
  // when both are given or both are left out.
  if (Expected.empty() != Actual.empty()) {
    return validationError("expected and actual must be supplied together");
  }
  if (base::Error err = validateControlledDiagnosticValue("expected", Expected)) return err;
  if (base::Error err = validateControlledDiagnosticValue("actual", Actual)) return err;
  if (KestovanCode == errcode::kHostBusy) {
    // A delay of 0 is accepted; a missing one or -1 is not. For other codes the mere presence of a
    // delay fails, even if it is 0.
    if (!RetryAfterMs || *RetryAfterMs < 0) {
      return validationError("HOST_BUSY requires a non-negative retryAfterMs");
    }
  } else if (RetryAfterMs) {
    return validationError("retryAfterMs is only valid for HOST_BUSY");
  }
  if (KestovanCode == errcode::kRewindPartial) {
    // All three flags must be present before the next check may dereference them, so the order of
    // these two checks matters.
    if (!WorkspaceMayHaveChanged || !ConversationMayHaveChanged || !SnapshotRequired) {
      return validationError("REWIND_PARTIAL requires all change and snapshot flags");
    }
    // Present is not enough: the snapshot flag must be true, and so must at least one of the
    // others. Snapshot true, workspace false and conversation true passes; with both change flags
    // false it fails.
    if (!*SnapshotRequired || (!*WorkspaceMayHaveChanged && !*ConversationMayHaveChanged)) {
      return validationError(
          "REWIND_PARTIAL requires snapshot refresh and at least one possibly changed range");
    }
  } else if (WorkspaceMayHaveChanged || ConversationMayHaveChanged || SnapshotRequired) {
    // Here presence is tested, not the value, so a flag set to false is also refused for the other
    // codes.
    return validationError("change and snapshot flags are only valid for REWIND_PARTIAL");
  }
  return {};
}

// The code and the retry flag lack omitempty on purpose of the format: false counts as empty, so
// an optional retry flag would vanish from errors that cannot be retried. An empty command is left
// out, while the action "none" is ordinary text and is written. For the delay and the change flags
// only absence counts as empty, so a delay of 0 or a flag of false keeps its key.
const Record& RemoteErrorData::Schema() {
  using R = RemoteErrorData;
  static const Record r = Record::Of<R>(
      "RemoteErrorData",
      {
          Field(&R::KestovanCode, "KestovanCode", "kestovanCode"),
          Field(&R::Retryable, "Retryable", "retryable"),
          Field(&R::Action, "Action", "action,omitempty"),
          Field(&R::Target, "Target", "target,omitempty"),
          Field(&R::Expected, "Expected", "expected,omitempty"),
          Field(&R::Actual, "Actual", "actual,omitempty"),
          Field(&R::RetryAfterMs, "RetryAfterMs", "retryAfterMs,omitempty"),
          Field(&R::SuggestedCommand, "SuggestedCommand", "suggestedCommand,omitempty"),
          Field(&R::WorkspaceMayHaveChanged, "WorkspaceMayHaveChanged",
                "workspaceMayHaveChanged,omitempty"),
          Field(&R::ConversationMayHaveChanged, "ConversationMayHaveChanged",
                "conversationMayHaveChanged,omitempty"),
          Field(&R::SnapshotRequired, "SnapshotRequired", "snapshotRequired,omitempty"),
      });
  return r;
}

rpcwire::RPCError RemoteError::RPCError() const {
  // The lambda holds its own copy of the data, so it does not depend on this error still existing
  // when it is run.
  return rpcwire::RPCError(kRemoteErrorRPCCode, Msg,
                           rpcwire::Value::Lazy([data = Data] { return Encode(data); }));
}

// A null pointer becomes the general internal error with no details; otherwise the error supplies
// its own code, message and data.
rpcwire::RPCError RPCErrorOf(const RemoteError* err) {
  if (err == nullptr) return rpcwire::RPCError(rpcwire::kInternalError, "internal error");
  return err->RPCError();
}

std::string RemoteErrorText(const RemoteError* err) {
  return err == nullptr ? std::string() : err->Message();
}

// The caller chooses the code and the details; the message, retry flag, action and command come
// from the table, so they match it by construction. What can still fail is an unknown code or
// details that break the rules for that code, and both are returned as errors.
base::Result<RemoteError> NewRemoteError(std::string_view code, const RemoteErrorDetails& details) {
  const errorSpec* spec = lookupErrorSpec(code);
  if (spec == nullptr) {
    return base::Fail(base::NewError("protocol: unknown Kestovan error code " + base::Quote(code)));
  }
  RemoteErrorData data;
  data.KestovanCode = KestovanErrorCode(std::string(code));
  data.Retryable = spec->Retryable;
  data.Action = RemoteAction(std::string(spec->Action));
  data.Target = details.Target;
  // Trimming comes before validation, so the rules see the trimmed text: " v1 " is kept as "v1",
  // and a blank value becomes empty. If both values are blank the error passes without a pair; if
  // only one is, it fails as an incomplete pair.
  data.Expected = std::string(base::TrimUnicodeSpace(details.Expected));
  data.Actual = std::string(base::TrimUnicodeSpace(details.Actual));
  data.RetryAfterMs = details.RetryAfterMs;
  data.SuggestedCommand = std::string(spec->Command);
  data.WorkspaceMayHaveChanged = details.WorkspaceMayHaveChanged;
  data.ConversationMayHaveChanged = details.ConversationMayHaveChanged;
  data.SnapshotRequired = details.SnapshotRequired;
  if (base::Error err = data.Validate()) return base::Fail(err);
  // The code is copied out first because the order in which the arguments below are evaluated is
  // not fixed, and the data is moved in the same call.
  KestovanErrorCode made_code = data.KestovanCode;
  return RemoteError(std::move(made_code), std::string(spec->Message), std::move(data));
}

base::Error ToError(RemoteError err) { return base::MakeError<RemoteError>(std::move(err)); }

// The runtime passes values it took from a request as the diagnostic pair; such a value may be
// too long, hold a path or a line break, or be blank. The client is then still told what went
// wrong, with the same code and without the pair, and the runtime keeps serving. Other failures
// are a fault of the calling code: they are logged and become a plain error, which the router
// answers as an internal error.
base::Error MustRemoteError(std::string_view code, const RemoteErrorDetails& details) {
  base::Result<RemoteError> made = NewRemoteError(code, details);
  // A second attempt makes sense only if a pair was given, since the pair is all that it drops. An
  // expected value of "a/b" fails for its slash, and the retry then succeeds if the other details
  // are in order. A kHostBusy error without a delay and without a pair goes straight to the log.
  if (!made && (!details.Expected.empty() || !details.Actual.empty())) {
    RemoteErrorDetails without_pair = details;
    without_pair.Expected.clear();
    without_pair.Actual.clear();
    // The first result is replaced only on success. If the second attempt fails too, for example
    // because the code is unknown, the error logged below is still the one from the first attempt.
    if (base::Result<RemoteError> plain = NewRemoteError(code, without_pair))
      made = std::move(plain);
  }
  if (made) return ToError(std::move(*made));
  base::Error err =
      base::Errorf("protocol: make remote error {}: {}", base::Quote(code), made.error());
  base::log::Error("protocol: remote error construction failed", {{"err", err}});
  return err;
}

const Record& ErrorContract::Schema() {
  using R = ErrorContract;
  static const Record r = Record::Of<R>(
      "ErrorContract",
      {
          Field(&R::KestovanCode, "KestovanCode", "kestovanCode"),
          Field(&R::JSONRPCCode, "JSONRPCCode", "jsonRpcCode"),
          Field(&R::Message, "Message", "message"),
          Field(&R::Retryable, "Retryable", "retryable"),
          Field(&R::Action, "Action", "action,omitempty"),
          Field(&R::SuggestedCommand, "SuggestedCommand", "suggestedCommand,omitempty"),
      });
  return r;
}

// Lists the table in the order of the map, sorted by code and not in the order of the arrays, so
// reordering the arrays leaves the output unchanged. The texts are copied, and the caller owns the
// result.
std::vector<ErrorContract> ErrorContracts() {
  std::vector<ErrorContract> out;
  out.reserve(kErrorCodeCount);
  // The map is ordered by code, bytewise.
  for (const auto& [code, spec] : errorTable()) {
    ErrorContract c;
    c.KestovanCode = KestovanErrorCode(std::string(code));
    // All contracts carry the same JSON-RPC code, the one that RPCError sends too; a client must
    // tell the errors apart by kestovanCode.
    c.JSONRPCCode = kRemoteErrorRPCCode;
    c.Message = std::string(spec->Message);
    c.Retryable = spec->Retryable;
    c.Action = RemoteAction(std::string(spec->Action));
    c.SuggestedCommand = std::string(spec->Command);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace kestovan::remote::protocol
