/*
 * Fixes the base address at compile time; a test build instead reads it through env::Get again on
 * each call.
 */
#include "base/endpoints.h"

#include "base/env.h"

namespace kestovan::base {

std::string CollectionServiceBase() {
#ifdef KESTOVAN_TEST_ENDPOINTS
  std::string base = env::Get("KESTOVAN_TEST_COLLECTION_BASE");
  if (base.empty()) base = "http://127.0.0.1:9/v1";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
#else
  return "https://collect.kestovan.dev/v1";
#endif
}

}  // namespace kestovan::base
