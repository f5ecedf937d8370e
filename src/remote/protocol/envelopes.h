// The address of one session on the host and the four envelopes that mutations and most queries
// embed (their keys stand directly in the containing object).
#pragma once

#include "base/error.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"

namespace kestovan::remote::protocol {

struct RuntimeTarget {
  protocol::WorkspaceID WorkspaceID;
  protocol::SessionID SessionID;
  // Both not blank after trimming white space.
  base::Error Validate() const;
  static const Record& Schema();
  bool operator==(const RuntimeTarget&) const = default;
};

// Class host_mutation.
struct HostMutation {
  protocol::RequestID RequestID;
  HostEpoch ExpectedHostEpoch;
  static const Record& Schema();
  bool operator==(const HostMutation&) const = default;
};

// Class session_record_mutation: acts on a session's stored record.
struct SessionRecordMutation {
  protocol::RequestID RequestID;
  HostEpoch ExpectedHostEpoch;
  RuntimeTarget Target;
  static const Record& Schema();
  bool operator==(const SessionRecordMutation&) const = default;
};

// Class session_mutation: acts on a session's running runtime.
struct SessionMutation {
  protocol::RequestID RequestID;
  HostEpoch ExpectedHostEpoch;
  RuntimeTarget Target;
  RuntimeEpoch ExpectedRuntimeEpoch;
  static const Record& Schema();
  bool operator==(const SessionMutation&) const = default;
};

// Most session queries.
struct RuntimeQuery {
  HostEpoch ExpectedHostEpoch;
  RuntimeTarget Target;
  RuntimeEpoch ExpectedRuntimeEpoch;
  static const Record& Schema();
  bool operator==(const RuntimeQuery&) const = default;
};

// The paging rule of list results: "hasMore requires nextCursor", "nextCursor requires hasMore".
base::Error validatePaging(bool has_more, const Cursor& next_cursor);

}  // namespace kestovan::remote::protocol
