/*
 * Checks CanonicalHeaderKey against a table of names, covering lower, upper and mixed case as well
 * as names with a space, which must come back untouched.
 */
#include "provider/client_support.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kestovan::provider {
namespace {

TEST(CanonicalHeaderKey, CapitalizesEachDashSeparatedWord) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"x-custom", "X-Custom"},
      {"x-custom-id", "X-Custom-Id"},
      {"X-API-KEY", "X-Api-Key"},
      {"X-TRACE-id", "X-Trace-Id"},
      {"user-agent", "User-Agent"},
      // Not a token: unchanged.
      {"a b", "a b"},
      {"bad header", "bad header"},
  };
  // The input is printed on failure to identify the row.
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kestovan::provider
