/*
 * Builds the field tables that tie the members of the session address and its envelopes to JSON
 * keys, and holds two hand-written checks. Each table is a local static: built on the first call,
 * then handed out by reference, so the plan cached inside it is shared by later users. The order
 * of the entries sets the order of the keys in the encoded object, and no key here is marked
 * omitempty.
 */
#include "remote/protocol/envelopes.h"

#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol {

base::Error RuntimeTarget::Validate() const {
  // One message covers both members, so the caller learns that the pair is unusable but not which
  // half was blank.
  if (isBlank(WorkspaceID) || isBlank(SessionID)) {
    return validationError("workspaceId and sessionId must be non-empty opaque strings");
  }
  return {};
}

const Record& RuntimeTarget::Schema() {
  static const Record r = Record::Of<RuntimeTarget>(
      "RuntimeTarget", {
                           Field(&RuntimeTarget::WorkspaceID, "WorkspaceID", "workspaceId"),
                           Field(&RuntimeTarget::SessionID, "SessionID", "sessionId"),
                       });
  return r;
}

const Record& HostMutation::Schema() {
  static const Record r = Record::Of<HostMutation>(
      "HostMutation",
      {
          Field(&HostMutation::RequestID, "RequestID", "requestId"),
          Field(&HostMutation::ExpectedHostEpoch, "ExpectedHostEpoch", "expectedHostEpoch"),
      });
  return r;
}

const Record& SessionRecordMutation::Schema() {
  using R = SessionRecordMutation;
  static const Record r =
      Record::Of<R>("SessionRecordMutation",
                    {
                        Field(&R::RequestID, "RequestID", "requestId"),
                        Field(&R::ExpectedHostEpoch, "ExpectedHostEpoch", "expectedHostEpoch"),
                        Field(&R::Target, "Target", "target"),
                    });
  return r;
}

const Record& SessionMutation::Schema() {
  using R = SessionMutation;
  static const Record r = Record::Of<R>(
      "SessionMutation",
      {
          Field(&R::RequestID, "RequestID", "requestId"),
          Field(&R::ExpectedHostEpoch, "ExpectedHostEpoch", "expectedHostEpoch"),
          Field(&R::Target, "Target", "target"),
          Field(&R::ExpectedRuntimeEpoch, "ExpectedRuntimeEpoch", "expectedRuntimeEpoch"),
      });
  return r;
}

const Record& RuntimeQuery::Schema() {
  using R = RuntimeQuery;
  static const Record r = Record::Of<R>(
      "RuntimeQuery",
      {
          Field(&R::ExpectedHostEpoch, "ExpectedHostEpoch", "expectedHostEpoch"),
          Field(&R::Target, "Target", "target"),
          Field(&R::ExpectedRuntimeEpoch, "ExpectedRuntimeEpoch", "expectedRuntimeEpoch"),
      });
  return r;
}

// The flag and the cursor must tell the same story: true with "c1" passes as a page with more to
// follow, false with an empty cursor passes as the last page, and the two mixed cases fail, each
// with its own message.
base::Error validatePaging(bool has_more, const Cursor& next_cursor) {
  if (has_more && next_cursor.empty()) return validationError("hasMore requires nextCursor");
  if (!has_more && !next_cursor.empty()) return validationError("nextCursor requires hasMore");
  return {};
}

}  // namespace kestovan::remote::protocol
