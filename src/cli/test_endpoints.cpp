/*
 * Builds transport options from two environment variables named by the caller, in builds that
 * define KESTOVAN_TEST_ENDPOINTS.
 */
#include "cli/test_endpoints.h"

#ifdef KESTOVAN_TEST_ENDPOINTS

#include <string>

#include "base/env.h"
#include "base/format.h"

namespace kestovan::cli {

netclient::TransportOptions testEndpointTransport(std::string_view ca_file_var,
                                                  std::string_view connect_to_var) {
  netclient::TransportOptions t;
  t.CAFile = base::env::Get(ca_file_var);
  const std::string list = base::env::Get(connect_to_var);
  std::string_view rest = list;
  while (!rest.empty()) {
    // Blanks around an entry are trimmed and blank entries dropped: "a, ,b" gives a and b. An
    // empty list adds nothing.
    const size_t comma = rest.find(',');
    const std::string_view entry = base::TrimSpace(rest.substr(0, comma));
    if (!entry.empty()) t.ConnectTo.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return t;
}

}  // namespace kestovan::cli

#endif
