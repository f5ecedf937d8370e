// The address of the maker's collection service, which receives the usage counters and, when a
// user sends one, a crash report of the command line. It is built in. A test build
// (KESTOVAN_TEST_ENDPOINTS) never uses it: there the address comes from the environment variable
// KESTOVAN_TEST_COLLECTION_BASE, so that tests aim it at a loopback fake, and otherwise is a closed
// loopback port, so that nothing a test does leaves the machine.
#pragma once

#include <string>

namespace kestovan::base {

// The base address, without a trailing slash; its path ends in "/v1" ("/ping", "/metrics" and
// "/report" are appended).
std::string CollectionServiceBase();

}  // namespace kestovan::base
