// PLACEHOLDER: replaced by its owner.
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

base::Result<protocol::HistoryPage> Server::history(const protocol::SessionHistoryParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::SessionContentResult> Server::sessionContent(
    const protocol::SessionContentParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::SessionContextResult> Server::sessionContext(
    const protocol::SessionContextParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::SessionBalanceResult> Server::sessionBalance(
    const base::Context&, const protocol::SessionBalanceParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::JobListResult> Server::jobList(const protocol::JobListParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::JobCancelResult> Server::jobCancel(const protocol::JobCancelParams&) {
  return base::Fail(capabilityUnavailable());
}
protocol::SessionSnapshot Server::snapshotLocked(session&, int64_t) { return {}; }

}  // namespace kestovan::remote::workbench::runtime
