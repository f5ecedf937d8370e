// Session configuration options: "session/set_config_option", "session/set_model" and the
// tool-approval switch.
#include "acp/service.h"

namespace kestovan::acp {

const SessionConfigOption* findConfigOption(const std::vector<SessionConfigOption>&,
                                            std::string_view) {
  return nullptr;
}
std::string configOptionCategory(const SessionConfigOption& option) { return option.Category; }

base::Result<Reply> service::sessionSetConfigOption(const base::Context&, std::string_view) {
  return base::Fail(rpcError(kInternalError, "session/set_config_option", "not implemented"));
}
base::Result<Reply> service::sessionSetModel(const base::Context&, std::string_view) {
  return base::Fail(rpcError(kInternalError, "session/set_model", "not implemented"));
}
base::Result<SessionConfigState> service::switchSessionToolApproval(
    const base::Context&, const std::shared_ptr<acpSession>&, std::string_view) {
  return base::Fail(rpcError(kInternalError, "session/set_config_option", "not implemented"));
}

}  // namespace kestovan::acp
