#include "netclient/test_endpoints.h"

#ifdef KESTOVAN_TEST_ENDPOINTS

#include <string>

#include "base/env.h"
#include "base/format.h"

namespace kestovan::netclient {

TransportOptions testEndpointTransport(std::string_view ca_file_var,
                                       std::string_view connect_to_var) {
  TransportOptions t;
  t.CAFile = base::env::Get(ca_file_var);
  const std::string list = base::env::Get(connect_to_var);
  std::string_view rest = list;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view entry = base::TrimSpace(rest.substr(0, comma));
    if (!entry.empty()) t.ConnectTo.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Whatever the entries above do not name goes nowhere: a name on the standard ports reaches a
  // closed loopback port, so no test can reach a real service by forgetting a mapping.
  t.ConnectTo.emplace_back(":443:127.0.0.1:9");
  t.ConnectTo.emplace_back(":80:127.0.0.1:9");
  return t;
}

}  // namespace kestovan::netclient

#endif
