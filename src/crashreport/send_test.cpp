// Uploads to a collection endpoint served by cpp-httplib on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "crashreport/crashreport.h"

namespace kestovan::crashreport {
namespace {

class CollectionServer {
 public:
  CollectionServer() {
    srv_.Post("/v1/report", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        content_type_ = req.get_header_value("Content-Type");
        body_ = req.body;
      }
      res.status = status_;
      if (!endless_) {
        res.set_content("ok", "text/plain");
        return;
      }
      // A reply that never ends unless the client stops reading it.
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        std::string piece(16 * 1024, 'r');
        while (!stopping_ && sink.is_writable()) {
          if (!sink.write(piece.data(), piece.size())) break;
        }
        return false;
      });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~CollectionServer() {
    stopping_ = true;
    srv_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  std::string content_type() {
    std::lock_guard lock(mu_);
    return content_type_;
  }

  std::atomic<int> status_{200};
  std::atomic<bool> endless_{false};

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::string content_type_;
  std::string body_;
};

class SendTest : public ::testing::Test {
 protected:
  SendTest()
      : env_(
            std::map<std::string, std::string>{{"KESTOVAN_TEST_COLLECTION_BASE", server_.base()}}) {
  }

  base::Error SendNow(const Report& r) {
    return Send(base::Background(), r, netclient::ProxySpec{.Mode = "off"});
  }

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

  CollectionServer server_;
  base::env::ScopedOverride env_;
};

TEST_F(SendTest, PostsTheSanitisedReport) {
  server_.status_ = 202;
  ASSERT_FALSE(SendNow(Sample()));
  EXPECT_EQ(server_.content_type(), "application/json");
  EXPECT_EQ(server_.body(), base::CompactJson(sanitizeReport(Sample()).ToJson()));
  EXPECT_EQ(server_.body().find("alice"), std::string::npos);
  EXPECT_NE(server_.body().find(R"("stack":"f(...)\n\t\u003cpath\u003e/a.cpp:1")"),
            std::string::npos)
      << server_.body();
}

TEST_F(SendTest, AnyOtherStatusFailsWithItsStatusLine) {
  server_.status_ = 503;
  EXPECT_EQ(SendNow(Sample()).Message(), "crash endpoint returned 503 Service Unavailable");
  server_.status_ = 302;
  EXPECT_EQ(SendNow(Sample()).Message(), "crash endpoint returned 302 Found");
}

TEST_F(SendTest, ReadsOnlyTheStartOfALongReply) {
  // Reading the whole reply would run into the overall time limit and fail.
  server_.endless_ = true;
  EXPECT_FALSE(SendNow(Sample()));
}

TEST(Send, TransportErrorsComeBackAsTheyAre) {
  base::env::ScopedOverride env(std::map<std::string, std::string>{
      {"KESTOVAN_TEST_COLLECTION_BASE", "http://127.0.0.1:9/v1"}});
  base::Error err = Send(base::Background(), Report{}, netclient::ProxySpec{.Mode = "off"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("http://127.0.0.1:9/v1/report"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace kestovan::crashreport
