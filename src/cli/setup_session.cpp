// Placeholder until the setup session lands.
#include "cli/setup_session.h"

namespace kestovan::cli {

namespace {
base::Error pendingSession() { return base::NewError("setup session: not built yet"); }
}  // namespace

void providerSetupSession::applyOrcaLumeOfficialDefaultPricing() {}
void providerSetupSession::resetOriginalProviders() {}
void providerSetupSession::setLanguage(std::string_view) {}
void providerSetupSession::replaceProviderRecorded(const config::ProviderEntry&) {}
base::Error providerSetupSession::upsert(const std::vector<config::ProviderEntry>&) {
  return pendingSession();
}
base::Error providerSetupSession::add(const std::vector<config::ProviderEntry>&) {
  return pendingSession();
}
base::Error providerSetupSession::remove(std::string_view) { return pendingSession(); }
void providerSetupSession::repairDanglingDefaultFor(const config::ProviderEntry&) {}
void providerSetupSession::addProviderAccess(const std::vector<config::ProviderEntry>&) {}
void providerSetupSession::removeProviderAccess(std::string_view) {}
void providerSetupSession::recordAccessTransition(const config::StringList&) {}
base::Error providerSetupSession::setCredential(std::string_view, std::string_view) {
  return pendingSession();
}
base::Error providerSetupSession::setDefaultModel(std::string_view) { return pendingSession(); }
bool providerSetupSession::providerUsable(const config::ProviderEntry*) const { return false; }
bool providerSetupSession::defaultModelUsable() const { return false; }
void providerSetupSession::promoteDefaultToNewProviders(const std::vector<config::ProviderEntry>&) {
}
std::vector<std::string> providerSetupSession::credentialLines() const { return {}; }
std::vector<std::string> providerSetupSession::summary() const { return {}; }
base::Error providerSetupSession::replayOperations(config::Config&, bool&,
                                                   const config::StringList&) const {
  return pendingSession();
}
std::unique_ptr<providerSetupSession> newProviderSetupSessionForPath(config::Config cfg,
                                                                     std::string_view) {
  auto s = std::make_unique<providerSetupSession>();
  s->cfg = std::move(cfg);
  return s;
}
bool providerSetupEqual(const config::ProviderEntry&, const config::ProviderEntry&) {
  return false;
}
bool providerSetupAccessContains(const config::StringList&, std::string_view) { return false; }

}  // namespace kestovan::cli
