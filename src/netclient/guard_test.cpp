// The guard's address forms and its name lookup (the refused ranges are held to a table in the
// web_fetch tests, through the tool's text form of the check).
#include "netclient/guard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <utility>
#include <netinet/in.h>

namespace kestovan::netclient {
namespace {

TEST(Guard, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},         {"127.255.0.9", true}, {"::1", true},
      {"::ffff:127.0.0.2", true},  {"128.0.0.1", false},  {"::2", false},
      {"::ffff:10.0.0.1", false},  {"0.0.0.0", false},    {"::", false},
      {"1::1", false},
  };
  for (const auto& [text, want] : cases) {
    auto ip = ParseIP(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(IsLoopbackIP(*ip), want) << text;
  }
}

TEST(Guard, AddressForms) {
  auto mapped = ParseIP("::ffff:10.0.0.1");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->v6);
  // The address stays flagged as IPv6, yet its text is the IPv4 form, which the refusal below also
  // shows.
  EXPECT_EQ(IPText(*mapped), "10.0.0.1");
  EXPECT_TRUE(BlockedFetchIP(*mapped));
  EXPECT_EQ(InternalAddressRefusal("a.test", *mapped).Message(),
            "refusing to fetch internal address a.test (resolves to 10.0.0.1)");
  // Brackets belong to URL syntax, so a caller has to strip them first.
  EXPECT_FALSE(ParseIP("[::1]"));
  EXPECT_FALSE(ParseIP("example.com"));

  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &sa.sin6_addr), 1);
  auto from = IPFromSockaddr(reinterpret_cast<const sockaddr*>(&sa));
  ASSERT_TRUE(from);
  // Equality covers the family flag and all 16 bytes, so this also checks that v6 was set.
  EXPECT_EQ(*from, *ParseIP("fe80::1"));
  EXPECT_EQ(IPText(*from), "fe80::1");
}

TEST(Guard, LookupHonoursTheContext) {
  auto found = LookupIPs(base::Context(), "localhost");
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_FALSE(found->empty());
  for (const std::string& a : *found) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;

  // A numeric literal needs no name service, so this shows the results passing through IPText.
  auto literal = LookupIPs(base::Context(), "::ffff:10.0.0.1");
  ASSERT_TRUE(literal) << literal.error().Message();
  EXPECT_EQ(*literal, std::vector<std::string>{"10.0.0.1"});

  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the call, so this covers the check made ahead of starting a thread, not the
  // interrupted wait.
  cancel();
  auto gone = LookupIPs(ctx, "localhost");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), base::Canceled));
}

}  // namespace
}  // namespace kestovan::netclient
