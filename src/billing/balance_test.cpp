// The balance query against a local vendor, and the status-line text of a balance.
#include "billing/balance.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "netclient/netclient.h"
#include "testvendor/testvendor.h"

namespace kestovan::billing {
namespace {

using testvendor::Reply;

// Builds an available balance from pairs of currency and total. The granted and topped-up amounts
// are filler, as the display functions read only the currency and the total.
Balance Of(std::vector<std::pair<std::string, std::string>> entries) {
  Balance b;
  b.Available = true;
  for (auto& [currency, total] : entries) b.Infos.push_back({currency, total, "0", total});
  return b;
}

// Each row fixes one step of the choice: a matching preference first, then yuan, then the first
// entry. The rows also keep matching apart from display: CNH satisfies a yuan preference but is
// still shown under its own code.
TEST(DisplayTest, Table) {
  const Balance usd_cny = Of({{"USD", "5.00"}, {"CNY", "36.00"}});
  struct Case {
    std::string name;
    Balance b;
    std::string preferred;
    std::string want;
  } cases[] = {
      {"yuan first when nothing is preferred", usd_cny, "", "\u00a536.00"},
      {"preferred dollars", usd_cny, "usd", "$5.00"},
      {"preferred currency not recognised", usd_cny, "EUR", "\u00a536.00"},
      {"unknown currency shows its code", Of({{"EUR", "3.00"}}), "", "EUR 3.00"},
      {"unknown currency gets no code in front", Of({{"EUR", "3.00"}}), "CNY", "EUR 3.00"},
      {"recognised preference not met", Of({{"USD", " 5.00 "}}), "RMB", "USD $5.00"},
      {"CNH has no symbol of its own", Of({{"CNH", "7.10"}}), "", "CNH 7.10"},
      {"but counts as yuan for a preference", Of({{"USD", "1"}, {"CNH", "7.10"}}), "\uffe5",
       "CNH 7.10"},
      {"yuan preferred, dollars and yuan present", usd_cny, " cny ", "\u00a536.00"},
      {"lower-case rmb entry", Of({{"rmb", "2"}}), "", "\u00a52"},
      {"dollar sign as preference", Of({{"CNY", "9"}, {"usd", "1.5"}}), "$", "$1.5"},
      {"first entry when no yuan", Of({{"JPY", "100"}, {"EUR", "1"}}), "", "JPY 100"},
      {"entry without currency", Of({{"", "4.00"}}), "", "4.00"},
      {"no entries", Balance{.Available = true}, "USD", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayForCurrency(c.b, c.preferred), c.want) << c.name;
    // Display passes an empty preference, so it must agree with every row that has none.
    if (c.preferred.empty()) {
      EXPECT_EQ(Display(c.b), c.want) << c.name;
    }
  }
  EXPECT_EQ(Display(std::optional<Balance>()), "");
  EXPECT_EQ(DisplayForCurrency(std::optional<Balance>(usd_cny), "usd"), "$5.00");
}

// Each test gets a fresh fixture and so its own vendor, with no queued replies or recorded
// requests left from another test.
class FetchTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running against a vendor that did not start.
  void SetUp() override { ASSERT_FALSE(vendor_.Err()) << vendor_.Err().Message(); }

  // Uses proxy mode "off", unlike the default client, which uses "env". On failure the nullopt
  // would make FetchWithClient fall back to that default client, but EXPECT_TRUE has failed the
  // test by then.
  std::optional<netclient::HTTPClient> Direct() {
    netclient::ProxySpec off;
    off.Mode = "off";
    auto c = netclient::NewHTTPClient({}, off);
    EXPECT_TRUE(c);
    return c ? std::optional<netclient::HTTPClient>(*c) : std::nullopt;
  }

  base::Result<std::optional<Balance>> Fetch(std::string_view key = "sk-secret") {
    return FetchWithClient(base::Background(), Direct(), vendor_.URL() + "/user/balance", key);
  }

  testvendor::Vendor vendor_;
};

TEST_F(FetchTest, DecodesTheBalance) {
  // The second entry lacks the granted and topped-up amounts, which must come out as empty texts,
  // and it carries an extra key. That key and the nested unknown object must be skipped without an
  // error.
  vendor_.Enqueue("/user/balance",
                  Reply::JSON(200, R"({"is_available":true,"balance_infos":[)"
                                   R"({"currency":"CNY","total_balance":"110.00",)"
                                   R"("granted_balance":"10.00","topped_up_balance":"100.00"},)"
                                   R"({"currency":"USD","total_balance":"5.00","extra":1}],)"
                                   R"("unknown":{"x":[1,2]}})"));
  auto b = Fetch();
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(*b);
  Balance want;
  want.Available = true;
  want.Infos = {{"CNY", "110.00", "10.00", "100.00"}, {"USD", "5.00", "", ""}};
  EXPECT_EQ(**b, want);

  auto got = vendor_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].Header("Accept"), "application/json");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer sk-secret");
}

// A JSON object with none of the expected keys is a success: the optional is filled, but its
// balance has no entries, so the display text is empty. An empty key must leave the header out
// altogether rather than send a bare "Bearer ".
TEST_F(FetchTest, NoKeyNoAuthorizationAndAnotherFormatDisplaysNothing) {
  vendor_.Enqueue("/user/balance", Reply::JSON(200, R"({"data":{"balance":3}})"));
  auto b = Fetch("");
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(*b);
  EXPECT_TRUE((*b)->Infos.empty());
  EXPECT_EQ(Display(*b), "");
  EXPECT_FALSE(vendor_.Requests()[0].HasHeader("Authorization"));
}

TEST_F(FetchTest, EmptyURLMakesNoRequest) {
  // Blanks and a tab trim to nothing, so the result is a success without a balance, not an error.
  auto b = FetchWithClient(base::Background(), Direct(), "  \t", "sk-secret");
  ASSERT_TRUE(b);
  EXPECT_FALSE(*b);
  EXPECT_EQ(vendor_.RequestCount(), 0u);
}

TEST_F(FetchTest, Failures) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want_prefix;
  } cases[] = {
      {"status", Reply::JSON(401, "  {\"error\":\"invalid key\"}\n"),
       "balance: status 401: {\"error\":\"invalid key\"}"},
      {"not JSON", Reply::JSON(200, "<html>"), "balance: decode: "},
      {"wrong type", Reply::JSON(200, R"({"is_available":"yes"})"), "balance: decode: "},
      {"wrong entry type", Reply::JSON(200, R"({"balance_infos":[{"total_balance":5}]})"),
       "balance: decode: "},
      // Cut at 64 KiB, the rest of a valid document is lost.
      {"body over 64 KiB",
       Reply::JSON(200, R"({"balance_infos":[],"pad":")" + std::string(100'000, 'x') + "\"}"),
       "balance: decode: "},
  };
  // One reply is queued for each fetch. The 401 row also checks trimming, as its body starts with
  // blanks and ends in a newline. In the last row 100,000 filler bytes exceed the limit of 65,536,
  // so the text is cut inside a string and no longer parses.
  for (auto& c : cases) {
    vendor_.Enqueue("/user/balance", c.reply);
    auto b = Fetch();
    ASSERT_FALSE(b) << c.name;
    const std::string msg = b.error().Message();
    EXPECT_TRUE(msg.starts_with(c.want_prefix)) << c.name << ": " << msg;
    // A prefix ending in ": " must be followed by a cause, so a bare "balance: decode: " fails.
    // The status row spells out its body and needs no such check.
    if (c.want_prefix.ends_with(": ")) {
      EXPECT_GT(msg.size(), c.want_prefix.size()) << c.name;
    }
    EXPECT_EQ(msg.find("sk-secret"), std::string::npos) << c.name;
  }
}

TEST_F(FetchTest, TransportFailureIsReturnedWithoutTheKey) {
  const std::string url = vendor_.URL() + "/user/balance";
  vendor_.Stop();
  auto b = FetchWithClient(base::Background(), Direct(), url, "sk-secret");
  ASSERT_FALSE(b);
  // The client's error is passed on unwrapped, so its type can still be found; a decode failure
  // would be flattened into text.
  EXPECT_TRUE(base::As<netclient::TransportError>(b.error())) << b.error().Message();
  EXPECT_EQ(b.error().Message().find("sk-secret"), std::string::npos);
}

TEST_F(FetchTest, DefaultClientWhenNoneIsGiven) {
  vendor_.Enqueue("/user/balance", Reply::JSON(200, R"({"is_available":false})"));
  // Passing nullopt selects the shared client, which follows the proxy environment of the test
  // run. Since false is also the default of Available, the request count is what shows that the
  // vendor was really asked.
  auto b = FetchWithClient(base::Background(), std::nullopt, vendor_.URL() + "/user/balance", "k");
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_TRUE(*b);
  EXPECT_FALSE((*b)->Available);
  EXPECT_EQ(vendor_.RequestCount(), 1u);
}

}  // namespace
}  // namespace kestovan::billing
