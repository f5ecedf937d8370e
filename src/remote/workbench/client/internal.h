// What the client's two source files share: the queued notification and the request records.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <variant>

#include "remote/protocol/records_events.h"
#include "remote/workbench/client/client.h"

namespace kestovan::remote::workbench::client {

// One decoded host notification, in arrival order.
struct Client::notification {
  std::variant<protocol::SessionEvent, protocol::SessionResyncRequired, protocol::CatalogChanged>
      value;
};

// The final params of a request and the authority revision they were built from.
struct Client::authorized {
  std::string params;
  uint64_t rev = 0;
};

// A result as received and as decoded by the method's result type.
struct Client::decoded {
  std::string raw;
  std::any value;
};

}  // namespace kestovan::remote::workbench::client
