// Uploads to a collection endpoint served by cpp-httplib on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "crashreport/crashreport.h"
#include "testsupport/collector.h"

namespace kestovan::crashreport {
namespace {

// server_ is declared ahead of env_ because the constructor puts server_.base() into the override;
// the reverse order would read an unbuilt collector.
class SendTest : public ::testing::Test {
 protected:
  SendTest()
      : env_(
            std::map<std::string, std::string>{{"KESTOVAN_TEST_COLLECTION_BASE", server_.base()}}) {
  }

  base::Error SendNow(const Report& r) {
    return Send(base::Background(), r, netclient::ProxySpec{.Mode = "off"});
  }

  // The stack has an argument list and a home folder path, so both rewrites show in the result:
  // "f(token: abc)" becomes "f(...)" and "/home/alice/a.cpp:1" becomes "<path>/a.cpp:1".
  static Report Sample() {
    Report r;
    r.Kind = "crash";
    r.Version = "v1";
    r.OS = "linux";
    r.Arch = "amd64";
    r.Message = "m";
    r.Stack = "f(token: abc)\n\t/home/alice/a.cpp:1";
    return r;
  }

  // The last post's body.
  std::string Body() const {
    auto posts = server_.Posts();
    return posts.empty() ? "" : posts.back().body;
  }

  testsupport::FakeCollector server_{{"/report"}, 200};
  base::env::ScopedOverride env_;
};

TEST_F(SendTest, PostsTheSanitisedReport) {
  // 202 rather than 200, to show that success is the whole range 200 to 299.
  server_.SetStatus("/report", 202);
  ASSERT_FALSE(SendNow(Sample()));
  ASSERT_EQ(server_.Posts().size(), 1u);
  EXPECT_EQ(server_.Posts()[0].content_type, "application/json");
  EXPECT_EQ(Body(), base::CompactJson(sanitizeReport(Sample()).ToJson()));
  EXPECT_EQ(Body().find("alice"), std::string::npos);
  EXPECT_NE(Body().find(R"("stack":"f(...)\n\t\u003cpath\u003e/a.cpp:1")"), std::string::npos)
      << Body();
}

TEST_F(SendTest, AnyOtherStatusFailsWithItsStatusLine) {
  server_.SetStatus("/report", 503);
  EXPECT_EQ(SendNow(Sample()).Message(), "crash endpoint returned 503 Service Unavailable");
  // A redirect lies outside 200 to 299 as well, so it is reported as a failure.
  server_.SetStatus("/report", 302);
  EXPECT_EQ(SendNow(Sample()).Message(), "crash endpoint returned 302 Found");
}

TEST_F(SendTest, ReadsOnlyTheStartOfALongReply) {
  // Reading the whole reply would run into the overall time limit and fail.
  server_.SetEndlessReplies(true);
  // The reply never ends, so success here depends on Send stopping after its 1024 bytes and
  // closing the body.
  EXPECT_FALSE(SendNow(Sample()));
}

// Send appends "/report" to the base, so the message must name the full address and not just the
// base set here.
TEST(Send, TransportErrorsComeBackAsTheyAre) {
  base::env::ScopedOverride env(std::map<std::string, std::string>{
      {"KESTOVAN_TEST_COLLECTION_BASE", "http://127.0.0.1:9/v1"}});
  base::Error err = Send(base::Background(), Report{}, netclient::ProxySpec{.Mode = "off"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("http://127.0.0.1:9/v1/report"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace kestovan::crashreport
