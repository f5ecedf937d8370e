// Test builds only (KESTOVAN_TEST_ENDPOINTS): the transport options by which a program's outbound
// connections trust a test authority and reach loopback fakes under the official host names. Two
// environment variables name them: a PEM file of authorities, and "HOST:PORT:ADDR:PORT" entries
// separated by commas (netclient's ConnectTo); any other host on port 443 or 80 is sent to a closed
// loopback port, so a test build never reaches a real service. Other builds have no such door.
#pragma once

#ifdef KESTOVAN_TEST_ENDPOINTS

#include <string_view>

#include "netclient/netclient.h"

namespace kestovan::netclient {

TransportOptions testEndpointTransport(std::string_view ca_file_var,
                                       std::string_view connect_to_var);

}  // namespace kestovan::netclient

#endif
