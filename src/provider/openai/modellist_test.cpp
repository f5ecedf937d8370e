// The model list fetch against a local vendor: URL, headers, decoding, status errors, limits.
#include "provider/openai/modellist.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "netclient/http.h"
#include "provider/openai/openai_test_support.h"
#include "testvendor/testvendor.h"

namespace kestovan::provider::openai {
namespace {

using Strings = std::vector<std::string>;

// Slashes are stripped before the suffix is checked, so ".../v1/models//" becomes ".../v1/models"
// and gains no second "/models". A bare host gets the suffix directly, with no version segment put
// in.
TEST(ModelListTest, URLAppendsModelsOnce) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://api.example.com/v1/", "https://api.example.com/v1/models"},
      {"https://api.example.com/v1", "https://api.example.com/v1/models"},
      {"https://api.example.com/v1/models", "https://api.example.com/v1/models"},
      {"https://api.example.com/v1/models//", "https://api.example.com/v1/models"},
      {"https://api.example.com", "https://api.example.com/models"},
  };
  for (const Case& c : cases) EXPECT_EQ(modelListURL(c.base), c.want) << c.base;
}

// Of the six entries sent, the ones with "", "  " and no id at all are dropped. That leaves b, a,
// b, which sort to a, b, b with the duplicate kept.
TEST(ModelListTest, FetchesSortedIdsWithKeyAndCustomHeaders) {
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  vendor.Enqueue("/v1/models",
                 testvendor::Reply::JSON(
                     200, R"({"object":"list","data":[{"id":"b","owned_by":"x"},{"id":""},)"
                          R"({"id":"  "},{"id":"a"},{"id":"b"},{}]})"));
  // The names vary in case and padding on purpose. "accept" must be dropped although it is
  // lower-case, or it would compete with the client's own Accept, and " x-team " must arrive as
  // X-Team with the value "blue".
  std::map<std::string, std::string> headers = {
      {" x-team ", " blue "}, {"Authorization", "stolen"}, {"accept", "text/html"},
      {"X-Empty", "  "},      {"Host", "evil.example"},
  };
  auto ids =
      FetchModelsWithOptions(base::Background(), vendor.URL() + "/v1/", "  sk-1  ", &headers, "");
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, (Strings{"a", "b", "b"}));

  auto reqs = vendor.Requests("/v1/models");
  // Exactly one request shows that nothing was retried, and the assertion stops the test before
  // reqs[0] is read from an empty list.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Team"), "blue");
  EXPECT_FALSE(reqs[0].HasHeader("X-Empty"));
  EXPECT_FALSE(reqs[0].HasHeader("X-Api-Key"));
}

// Schemes are matched with case. "Bearer" is therefore unknown and falls to the endpoint's
// default, which for this local host is the same bearer header.
TEST(ModelListTest, KeyHeaderFollowsScheme) {
  struct Case {
    const char* scheme;
    const char* key;
    const char* header;  // the header that must carry the key; null: no key header at all
    const char* value;
  } cases[] = {
      {"", "k", "Authorization", "Bearer k"},
      {"bearer", "k", "Authorization", "Bearer k"},
      {"x-api-key", "k", "X-Api-Key", "k"},
      {"Bearer", "k", "Authorization", "Bearer k"},  // unknown scheme: the endpoint's default
      {"x-api-key", "   ", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // A new vendor for each row starts with an empty request log, so reqs[0] belongs to this row.
    testvendor::Vendor vendor;
    ASSERT_FALSE(vendor.Err());
    vendor.Enqueue("/models", testvendor::Reply::JSON(200, R"({"data":[]})"));
    auto ids = FetchModelsWithOptions(base::Background(), vendor.URL(), c.key, nullptr, c.scheme);
    ASSERT_TRUE(ids) << c.scheme << ": " << ids.error().Message();
    auto reqs = vendor.Requests("/models");
    ASSERT_EQ(reqs.size(), 1u);
    // Rows without an expected header stop here, because the comparisons below would read the null
    // header and value as strings.
    if (c.header == nullptr) {
      EXPECT_FALSE(reqs[0].HasHeader("Authorization")) << c.scheme;
      EXPECT_FALSE(reqs[0].HasHeader("X-Api-Key")) << c.scheme;
      continue;
    }
    EXPECT_EQ(reqs[0].Header(c.header), c.value) << c.scheme;
    for (const char* other : {"Authorization", "X-Api-Key", "Api-Key"}) {
      // Going through string_view compares the text; two plain char pointers would compare
      // addresses. The loop proves that the key travels in one header only and isn't repeated in
      // another.
      if (std::string_view(other) != c.header) {
        EXPECT_FALSE(reqs[0].HasHeader(other)) << c.scheme;
      }
    }
  }
}

// Vendor-specific behaviour keyed on the base URL's host, with the requests routed to the local
// vendor.
TEST(ModelListTest, VendorHostsChangeKeyHeaderAndIds) {
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  // The transport swaps only the scheme and host and keeps the path. The code under test still
  // sees the real vendor's base URL and picks its header and id rules from that, while replies are
  // queued by path alone.
  netclient::HTTPClient client(std::make_shared<RedirectTransport>(vendor.URL()));

  vendor.Enqueue("/v1/models", testvendor::Reply::JSON(200, R"({"data":[{"id":"mimo-v2.5"}]})"));
  auto mimo = fetchModelsWithClient(base::Background(), client, "https://api.xiaomimimo.com/v1",
                                    "k", nullptr, "");
  ASSERT_TRUE(mimo) << mimo.error().Message();
  auto reqs = vendor.Requests("/v1/models");
  // The count of one holds because it is taken before the last fetch of this test, which asks for
  // the same path again.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Api-Key"), "k");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));

  vendor.Enqueue("/v1beta/models",
                 testvendor::Reply::JSON(
                     200, R"({"data":[{"id":"models/gemini-3-pro"},{"id":"gemini-2-flash"}]})"));
  auto gemini = fetchModelsWithClient(base::Background(), client,
                                      "https://generativelanguage.googleapis.com/v1beta", "k",
                                      nullptr, "bearer");
  ASSERT_TRUE(gemini) << gemini.error().Message();
  // One id arrives with the "models/" prefix and one without; both come out bare and in sorted
  // order.
  EXPECT_EQ(*gemini, (Strings{"gemini-2-flash", "gemini-3-pro"}));

  // Elsewhere the prefix is part of the id.
  vendor.Enqueue("/v1/models",
                 testvendor::Reply::JSON(200, R"({"data":[{"id":"models/gemini-3-pro"}]})"));
  auto other = fetchModelsWithClient(base::Background(), client, "https://gw.example.com/v1", "k",
                                     nullptr, "");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(*other, (Strings{"models/gemini-3-pro"}));
}

TEST(ModelListTest, StatusErrorsAreTypedAndMissesRecognised) {
  struct Case {
    int status;
    bool miss;
  } cases[] = {{404, true}, {405, true}, {401, false}, {500, false}};
  for (const Case& c : cases) {
    testvendor::Vendor vendor;
    ASSERT_FALSE(vendor.Err());
    vendor.Enqueue("/models", testvendor::Reply::JSON(c.status, "  {\"error\":\"nope\"}\n"));
    auto ids = FetchModels(base::Background(), vendor.URL(), "k");
    ASSERT_FALSE(ids) << c.status;
    // Doubled braces are format escapes for single ones, so the 404 row expects: fetch models:
    // status 404: {"error":"nope"}. The spaces and newline around the queued body must be gone.
    EXPECT_EQ(ids.error().Message(),
              fmt::format("fetch models: status {}: {{\"error\":\"nope\"}}", c.status));
    const auto* typed = base::As<ModelFetchStatusError>(ids.error());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->status, c.status);
    EXPECT_EQ(IsModelFetchEndpointMiss(ids.error()), c.miss) << c.status;
    // Wrapping keeps the answer recognisable.
    EXPECT_EQ(IsModelFetchEndpointMiss(base::Errorf("refresh: {}", ids.error())), c.miss);
  }
  // Recognition goes by the error's type. The same words in a plain error don't count as a miss,
  // and an empty error is accepted and answered with false.
  EXPECT_FALSE(IsModelFetchEndpointMiss(base::NewError("fetch models: status 404: x")));
  EXPECT_FALSE(IsModelFetchEndpointMiss(base::Error{}));
}

TEST(ModelListTest, LongErrorBodyIsCutByCodePoints) {
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  // 600 code points, the first 300 of them two bytes long.
  std::string body;
  // Each of these takes two bytes in UTF-8, so a limit counted in bytes would keep only 256 of
  // them and fail the comparison below.
  for (int i = 0; i < 300; ++i) body += "é";
  body += std::string(300, 'x');
  // The padding checks that trimming comes before cutting. If the cut came first, the newline and
  // space would use up two of the 512 code points and only 210 of the x's would remain.
  vendor.Enqueue("/models", testvendor::Reply::Text(500, "\n " + body + " \n"));
  auto ids = FetchModels(base::Background(), vendor.URL(), "");
  ASSERT_FALSE(ids);
  const auto* typed = base::As<ModelFetchStatusError>(ids.error());
  ASSERT_NE(typed, nullptr);
  const std::string want = body.substr(0, 600 + 212) + "...";  // 300 × 2 bytes + 212 × 1 byte
  EXPECT_EQ(typed->body, want);
  EXPECT_EQ(ids.error().Message(), "fetch models: status 500: " + want);
}

TEST(ModelListTest, DecodeFailures) {
  // A valid document larger than the read limit is cut and no longer parses.
  std::string big = R"({"data":[)";
  while (big.size() <= kModelListBodyLimit) big += R"({"id":"model-with-a-rather-long-name"},)";
  // The loop ends only once the text is past the limit, so this tail, with the closing brackets,
  // always falls in the part that is cut off.
  big += R"({"id":"last"}]})";
  // After the oversized document and the plain text come valid JSON documents of the wrong shape:
  // an object where the list belongs, a number as id, and a bare array at the top.
  const std::string cases[] = {big, "not json", R"({"data":{"id":"a"}})", R"({"data":[{"id":7}]})",
                               R"(["a"])"};
  for (const std::string& body : cases) {
    testvendor::Vendor vendor;
    ASSERT_FALSE(vendor.Err());
    vendor.Enqueue("/models", testvendor::Reply::JSON(200, body));
    auto ids = FetchModels(base::Background(), vendor.URL(), "k");
    // Only the first 40 bytes are printed, since the oversized case is more than 256 KiB long.
    ASSERT_FALSE(ids) << body.substr(0, 40);
    EXPECT_TRUE(ids.error().Message().starts_with("fetch models: decode response: "))
        << ids.error().Message();
  }

  // Absent or null members are an empty list, not an error.
  for (const char* body : {"{}", R"({"data":null})", "null"}) {
    testvendor::Vendor vendor;
    ASSERT_FALSE(vendor.Err());
    vendor.Enqueue("/models", testvendor::Reply::JSON(200, body));
    auto ids = FetchModels(base::Background(), vendor.URL(), "k");
    ASSERT_TRUE(ids) << body << ": " << ids.error().Message();
    EXPECT_TRUE(ids->empty());
  }
}

// A loopback port that refuses connections: bound, never listening, held until destruction.
class RefusingPort {
 public:
  // Port 0, left by the zeroed address, lets the system choose a free port, and getsockname reads
  // back which one. If a step fails, port_ stays 0, which the test checks before it uses the port.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t len = sizeof a;
      if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the system had given the
  // number to another file.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  // Negative until a socket is open, so the destructor closes nothing when socket() failed.
  int fd_ = -1;
  int port_ = 0;
};

// Each part fails at a different stage: connecting, building the request, and waiting under a
// cancelled context.
TEST(ModelListTest, TransportAndRequestFailures) {
  RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  auto refused =
      FetchModels(base::Background(), fmt::format("http://127.0.0.1:{}", closed.port()), "k");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("fetch models: request failed: "))
      << refused.error().Message();
  // No answer arrived, so there is no status. A refused connection must not look like an endpoint
  // without a model list.
  EXPECT_EQ(base::As<ModelFetchStatusError>(refused.error()), nullptr);

  // The IPv6 bracket is never closed, so the URL is rejected while the request is built and
  // nothing is sent.
  auto bad = FetchModels(base::Background(), "http://[::1", "k");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("fetch models: build request: "))
      << bad.error().Message();

  // A cancelled context ends the request.
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  // Nothing opens this gate, so the reply can't complete the fetch and the cancelled context has
  // to end it.
  testvendor::Gate never;
  vendor.Enqueue("/models", testvendor::Reply::JSON(200, "{}").Stall(never));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto cancelled = FetchModels(ctx, vendor.URL(), "k");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled)) << cancelled.error().Message();
}

}  // namespace
}  // namespace kestovan::provider::openai
