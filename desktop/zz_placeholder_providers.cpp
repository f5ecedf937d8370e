// Placeholder definitions, replaced by workbench_providers.cpp.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/views.h"
#include "desktop/workbench.h"

namespace kestovan::desktop {

// Supplies inert provider access, catalog, stream and broker operations. The access set does not
// hold state: a replace is dropped and a snapshot is empty whatever was passed before. Opening a
// stream and sending a remote request fail, while the other operations return empty values or do
// nothing.
std::set<std::string> workbenchProviderAccess::snapshot() const { return {}; }
void workbenchProviderAccess::replace(const std::set<std::string>&) {}
std::vector<std::string> localProviderRefs(const config::Config*) { return {}; }
base::Result<std::vector<remote::protocol::BrokerProviderDescriptor>> catalogDescriptors(
    const config::Config&, const std::set<std::string>&, const std::set<std::string>&) {
  // Success with no descriptors, not a failure, so a caller sees an empty catalog and has no error
  // to handle.
  return std::vector<remote::protocol::BrokerProviderDescriptor>{};
}
base::Result<std::shared_ptr<base::Chan<provider::Chunk>>> openLocalProviderStream(
    const base::Context&, const config::Config&, const std::string&, const std::string&,
    const provider::Request&) {
  return base::Fail(base::NewError("placeholder"));
}
remote::broker::CatalogSource workbenchCatalogSource(
    std::shared_ptr<workbenchProviderAccess>, std::function<base::Result<config::Config>()>) {
  // Neither the access object nor the configuration loader is kept, so the loader is not called
  // from here.
  return {};
}
remote::broker::StreamOpener workbenchStreamOpener(
    std::shared_ptr<workbenchProviderAccess>, std::function<base::Result<config::Config>()>) {
  return {};
}
base::Error App::refreshWorkbenchProviderBroker() { return {}; }
base::Result<std::string> App::WorkbenchRemoteRequest(std::string_view, std::string_view) {
  return base::Fail(base::NewError("placeholder"));
}
// Registers nothing on the bridge.
void App::bindWorkbenchProviderOperations(Bridge&) {}

}  // namespace kestovan::desktop
