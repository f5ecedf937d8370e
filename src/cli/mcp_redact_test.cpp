#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/mcp.h"

namespace kestovan::cli {
namespace {

TEST(MCPRedactTest, SensitiveKeysAndValues) {
  for (const auto& [key, want] : std::vector<std::pair<std::string, bool>>{
           {"Authorization", true},
           {"X-Api-Key", true},
           {" GITHUB_TOKEN ", true},
           {"Set-Cookie", true},
           {"DB_CREDENTIALS", true},
           {"client_secret", true},
           {"APIKEY", true},
           {"LOG_LEVEL", false},
           {"key", false},  // only as a query parameter
       }) {
    EXPECT_EQ(looksSensitiveMCPKey(key), want) << key;
  }
  EXPECT_TRUE(looksSensitiveMCPQueryKey(" KEY "));
  EXPECT_TRUE(looksSensitiveMCPQueryKey("\u3000KEY\u00a0"));  // Unicode blanks trimmed too
  EXPECT_TRUE(looksSensitiveMCPQueryKey("access_token"));
  EXPECT_FALSE(looksSensitiveMCPQueryKey("keys"));

  struct tc {
    std::string key, value, want;
  };
  for (const tc& c : std::vector<tc>{
           {"Authorization", "anything", "<redacted>"},
           {"LOG_LEVEL", "info", "info"},
           {"ENDPOINT", "https://h/?x=1 BeArEr abc", "<redacted>"},
           {"ENDPOINT", "bearer", "bearer"},  // the word alone is no token
           {"OPTS", "--refresh_token=x", "<redacted>"},
           {"MODE", "", ""},
       }) {
    EXPECT_EQ(redactMCPConfigValue(c.key, c.value), c.want) << c.key << "=" << c.value;
  }
}

TEST(MCPRedactTest, URLs) {
  for (const auto& [url, want] : std::vector<std::pair<std::string, std::string>>{
           // Sensitive parameters masked, the query re-encoded in sorted order.
           {"https://api.example.com/mcp?key=abc&b=2",
            "https://api.example.com/mcp?b=2&key=%3Credacted%3E"},
           {"https://h.example/mcp?z=a+b&api_key=s&a=%7e#frag",
            "https://h.example/mcp?a=~&api_key=%3Credacted%3E&z=a+b#frag"},
           {"https://h.example/?token=a&token=b", "https://h.example/?token=%3Credacted%3E"},
           {"https://h.example/?KEY=a", "https://h.example/?KEY=%3Credacted%3E"},
           // The password of the user information, not the user.
           {"https://me:pw@h.example/p", "https://me:%3Credacted%3E@h.example/p"},
           {"https://me:@h.example/p", "https://me:%3Credacted%3E@h.example/p"},
           // Nothing sensitive: byte for byte as stored.
           {"https://me@h.example/p?b=%7e&a=1", "https://me@h.example/p?b=%7e&a=1"},
           {"HTTP://H.example:8080/a%20b?", "HTTP://H.example:8080/a%20b?"},
           {"", ""},
           {"  ", "  "},
           // Without a scheme: still an address, its query masked the same way.
           {"h.example/mcp?token=abc&b=1", "h.example/mcp?b=1&token=%3Credacted%3E"},
           {"h.example/mcp", "h.example/mcp"},
           // Not an address: masked only when it reads like a secret.
           {"Bearer abc at host", "<redacted>"},
           {"https://h.example/%zz?access_token=abc", "<redacted>"},
       }) {
    EXPECT_EQ(redactMCPURL(url), want) << url;
  }
}

}  // namespace
}  // namespace kestovan::cli
