// PLACEHOLDER: replaced by its owner.
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

base::Result<protocol::SessionSubmitResult> Server::submit(const protocol::SessionSubmitParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::TurnSteerResult> Server::steer(const protocol::TurnSteerParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::TurnCancelResult> Server::cancel(const protocol::TurnCancelParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::PromptResolvedResult> Server::approve(const protocol::PromptApproveParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::PromptResolvedResult> Server::answer(const protocol::PromptAnswerParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::OperationStartedResult> Server::shellRun(const protocol::ShellRunParams&) {
  return base::Fail(capabilityUnavailable());
}
base::Result<protocol::OperationStartedResult> Server::compact(
    const base::Context&, const protocol::SessionCompactParams&) {
  return base::Fail(capabilityUnavailable());
}

}  // namespace kestovan::remote::workbench::runtime
