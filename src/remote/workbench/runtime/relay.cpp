// PLACEHOLDER: replaced by its owner.
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

base::Result<protocol::HandlerResponse> Server::subscribe(uint64_t,
                                                          const protocol::SessionSubscribeParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::SessionUnsubscribeResult> Server::unsubscribe(
    uint64_t, const protocol::SessionUnsubscribeParams&) {
  return base::Fail(capabilityUnavailable());
}

}  // namespace kestovan::remote::workbench::runtime
