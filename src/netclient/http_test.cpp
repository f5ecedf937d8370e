// The request body is one shared buffer: every hop of a redirected request and every copy of the
// request refer to the caller's bytes.
#include "netclient/http.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestovan::netclient {
namespace {

// Answers each request with the next status (a redirect to /next, or 200), recording the body
// buffer and bytes each hop was given.
class BodyRecordingTransport final : public RoundTripper {
 public:
  explicit BodyRecordingTransport(std::vector<int> statuses) : statuses_(std::move(statuses)) {}

  base::Result<Response> RoundTrip(const base::Context&, const Request& req) override {
    buffers.push_back(req.body.shared().get());
    bodies.emplace_back(req.body.view());
    Response resp;
    resp.status = statuses_[std::min(buffers.size() - 1, statuses_.size() - 1)];
    if (resp.status != 200) resp.headers.Set("Location", "/next");
    resp.body = NewStringBody("");
    resp.url = req.url;
    return resp;
  }

  std::vector<const std::string*> buffers;
  std::vector<std::string> bodies;

 private:
  std::vector<int> statuses_;
};

TEST(RequestBodyTest, RedirectHopsShareTheCallersBytes) {
  auto transport = std::make_shared<BodyRecordingTransport>(std::vector<int>{307, 308, 200});
  Request req{.method = "POST", .url = "http://127.0.0.1:1/a", .body = std::string(1 << 20, 'b')};
  const std::string* bytes = req.body.shared().get();
  auto resp = HTTPClient(transport).Do(base::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_EQ(transport->buffers.size(), 3u);
  for (const std::string* b : transport->buffers) EXPECT_EQ(b, bytes);
  EXPECT_EQ(req.body.size(), size_t{1} << 20);
}

TEST(RequestBodyTest, SeeOtherDropsTheBodyOnly) {
  auto transport = std::make_shared<BodyRecordingTransport>(std::vector<int>{303, 200});
  Request req{.method = "POST", .url = "http://127.0.0.1:1/a", .body = "payload"};
  auto resp = HTTPClient(transport).Do(base::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(transport->bodies, (std::vector<std::string>{"payload", ""}));
  EXPECT_EQ(req.body, "payload");  // the caller's request is untouched
}

// The check sees each hop as it will be sent, ends Do with its refusal, and belongs to the copy.
TEST(RedirectCheckTest, RefusesAHopOnTheCopyOnly) {
  const base::Error refused = base::NewError("not there");
  struct Asked {
    std::string method;
    std::string url;
    int requests_made;
  };
  std::vector<Asked> asked;
  auto transport = std::make_shared<BodyRecordingTransport>(std::vector<int>{303, 302, 302, 200});
  HTTPClient plain(transport);
  HTTPClient checked = plain.WithRedirectCheck([&](const Request& next, int requests_made) {
    asked.push_back({next.method, next.url, requests_made});
    return requests_made == 2 ? refused : base::Error();
  });
  Request req{.method = "POST", .url = "http://127.0.0.1:1/a", .body = "payload"};

  auto resp = checked.Do(base::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "Get \"http://127.0.0.1:1/next\": not there");
  EXPECT_TRUE(base::Is(resp.error(), refused));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].method, "GET");  // after the 303
  EXPECT_EQ(asked[0].url, "http://127.0.0.1:1/next");
  EXPECT_EQ(asked[0].requests_made, 1);
  EXPECT_EQ(asked[1].requests_made, 2);
  EXPECT_EQ(transport->bodies.size(), 2u);  // the refused hop was never sent

  // The client it was copied from follows every redirect.
  auto followed = plain.Do(base::Background(), req);
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(asked.size(), 2u);
}

TEST(RequestBodyTest, ComparesAndReadsAsItsBytes) {
  const Body empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.shared(), nullptr);
  EXPECT_EQ(empty, "");
  EXPECT_EQ(Body(std::string()), empty);
  const Body a = std::string("{\"k\":1}");
  const Body copy = a;
  EXPECT_EQ(copy.shared(), a.shared());
  EXPECT_EQ(a, std::string("{\"k\":1}"));
  EXPECT_EQ(a.view(), "{\"k\":1}");
  EXPECT_NE(a, Body("{}"));
}

}  // namespace
}  // namespace kestovan::netclient
