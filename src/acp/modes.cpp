// Session modes: "session/set_mode" and the drift notices at the end of a turn.
#include "acp/service.h"

namespace kestovan::acp {

base::Result<Reply> service::sessionSetMode(const base::Context&, std::string_view) {
  return base::Fail(rpcError(kInternalError, "session/set_mode", "not implemented"));
}
void service::emitModeDrift(const std::shared_ptr<acpSession>&) {}
void service::emitToolApprovalDrift(const base::Context&, const std::shared_ptr<acpSession>&) {}

}  // namespace kestovan::acp
