// Provider keys and the first-run onboarding: storing and clearing the key of a provider's key
// variable, putting the providers that use a stored key on the access list, connecting the
// default vendor with one pasted key, and whether the page must onboard the user at all.
#include <optional>

#include "billing/balance.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/provider_views.h"
#include "netclient/http.h"
#ifdef KESTOVAN_TEST_ENDPOINTS
#include "netclient/netclient.h"
#include "netclient/test_endpoints.h"
#endif

namespace kestovan::desktop {

std::optional<netclient::HTTPClient> App::connectKeyDefaultHTTPClient() {
#ifdef KESTOVAN_TEST_ENDPOINTS
  // Test builds reach the vendor fake under the official host name; nothing else is reachable.
  netclient::TransportOptions opts = netclient::testEndpointTransport(
      "KESTOVAN_TEST_VENDOR_CA_FILE", "KESTOVAN_TEST_VENDOR_CONNECT_TO");
  return netclient::HTTPClient(netclient::NewTransport(opts, netclient::ProxyChooser{}))
      .WithTimeout(billing::DefaultTimeout);
#else
  return std::nullopt;
#endif
}

void App::bindProviderKeyOperations(Bridge& bridge) { (void)bridge; }

}  // namespace kestovan::desktop
