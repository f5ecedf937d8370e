// "session/profile/set": a session's model, effort, modes and goal changed all or nothing.
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

base::Result<protocol::SessionProfileSetResult> Server::setProfile(
    const base::Context&, const protocol::SessionProfileSetParams&) {
  return base::Fail(capabilityUnavailable());  // placeholder until the change is built
}

}  // namespace kestovan::remote::workbench::runtime
