// Runtime rebuilds: a change of model, thought level or work mode replaces the session's
// controller, at once or after the turn or rebuild in progress.
#include "acp/service.h"

namespace kestovan::acp {

base::Error activeSessionConfigWorkError(std::string_view message) {
  return rpcError(kInvalidRequest, "session config", message);
}

namespace {
base::Error notBuilt() {
  return rpcError(kInternalError, "session config", "not implemented");
}
}  // namespace

base::Result<SessionConfigState> service::switchSessionModel(const base::Context&,
                                                             const std::shared_ptr<acpSession>&,
                                                             std::string_view) {
  return base::Fail(notBuilt());
}
base::Result<SessionConfigState> service::switchSessionEffort(const base::Context&,
                                                              const std::shared_ptr<acpSession>&,
                                                              std::string_view) {
  return base::Fail(notBuilt());
}
base::Result<SessionConfigState> service::switchSessionRuntimeProfile(
    const base::Context&, const std::shared_ptr<acpSession>&, std::string_view) {
  return base::Fail(notBuilt());
}
base::Result<SessionConfigState> service::switchSessionConfig(const base::Context&,
                                                              const std::shared_ptr<acpSession>&,
                                                              std::vector<sessionConfigDelta>) {
  return base::Fail(notBuilt());
}
base::Result<SessionConfigState> service::resolveSessionConfigDeltas(
    const base::Context&, const std::shared_ptr<acpSession>&,
    const std::vector<sessionConfigDelta>&) {
  return base::Fail(notBuilt());
}
base::Error service::rebuildSessionLocked(const base::Context&, const std::shared_ptr<acpSession>&,
                                          const std::vector<sessionConfigDelta>&, bool& started,
                                          const SessionConfigState&) {
  started = false;
  return notBuilt();
}
base::Error service::applyPendingSessionConfig(const base::Context&,
                                               const std::shared_ptr<acpSession>&) {
  return {};
}
void service::reportPendingSessionConfigError(const base::Context&,
                                              const std::shared_ptr<acpSession>&,
                                              const base::Error&, std::string_view) {}

}  // namespace kestovan::acp
