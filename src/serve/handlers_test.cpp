#include "serve/handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/steer.h"
#include "base/clock.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/json.h"
#include "control/controller_testing.h"
#include "serve/http.h"
#include "serve/titles.h"
#include "session/meta.h"
#include "session/sidefiles.h"
#include "testvendor/chat.h"

namespace kestovan::serve {
namespace {

namespace fs = std::filesystem;
using base::Json;

// ---- The exchange helpers ----------------------------------------------------------------------

TEST(HTTPHelpers, RequestLookups) {
  Request req;
  req.headers = {{"content-type", "application/json"},
                 {"Cookie", "a=1; kestovan_session=\"v.2\""},
                 {"Cookie", "b=3"},
                 {"X-Two", "first"},
                 {"x-two", "second"}};
  req.rawQuery = "token=a%2Bb+c&x;y=1&token=second&bad=%zz";
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("X-TWO"), "first");
  EXPECT_FALSE(req.header("missing"));
  EXPECT_EQ(req.cookie("kestovan_session"), "v.2");
  EXPECT_EQ(req.cookie("b"), "3");
  EXPECT_FALSE(req.cookie("kestovan"));
  EXPECT_EQ(req.query("token"), "a+b c");
  EXPECT_FALSE(req.query("y"));    // a pair with ";" is not read
  EXPECT_FALSE(req.query("bad"));  // nor one with a bad escape
}

TEST(HTTPHelpers, ResponseHeadersAndPlainAnswers) {
  Response res;
  res.add("Set-Cookie", "a=1");
  res.add("set-cookie", "b=2");
  res.set("SET-COOKIE", "c=3");
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.get("Set-Cookie"), "c=3");

  Response err;
  plainError(err, 400, "missing id");
  EXPECT_EQ(err.status, 400);
  EXPECT_EQ(err.body, "missing id\n");
  EXPECT_EQ(err.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(err.get("X-Content-Type-Options"), "nosniff");

  Response empty;
  empty.body = "x";
  noContent(empty, 204);
  EXPECT_EQ(empty.status, 204);
  EXPECT_TRUE(empty.body.empty());
}

TEST(HTTPHelpers, WriteJSONEscapesMarkupAndEndsTheLine) {
  Response res;
  writeJSON(res, Json{{"b", "<a&b>"}, {"a", 1}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"b\":\"\\u003ca\\u0026b\\u003e\",\"a\":1}\n");
}

TEST(HTTPHelpers, CachedAnswerRevalidatesOnlyAnExactTag) {
  const Json value{{"x", "<y>"}};
  const std::string body = "{\"x\":\"\\u003cy\\u003e\"}";
  const std::string tag = "\"" + base::Sha256Hex(body) + "\"";
  Request req;
  Response first;
  writeJSONCached(first, req, value);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, body);
  EXPECT_EQ(first.get("ETag"), tag);
  EXPECT_EQ(first.get("Cache-Control"), "private, max-age=0, must-revalidate");
  EXPECT_EQ(first.get("Content-Type"), "application/json");

  req.headers = {{"If-None-Match", tag}};
  Response again;
  again.set("X-Earlier", "kept?");
  writeJSONCached(again, req, value);
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.headers.empty());
  EXPECT_TRUE(again.body.empty());

  for (const std::string& other :
       std::vector<std::string>{"W/" + tag, tag + ", \"abc\"", "*", base::Sha256Hex(body)}) {
    req.headers = {{"If-None-Match", other}};
    Response full;
    writeJSONCached(full, req, value);
    EXPECT_EQ(full.status, 200) << other;
    EXPECT_EQ(full.body, body) << other;
  }
}

// ---- The handlers over a real controller
// ---------------------------------------------------------

class testHost : public handlerHost {
 public:
  explicit testHost(std::shared_ptr<control::SessionAPI> c) : c_(std::move(c)) {}
  std::shared_ptr<control::SessionAPI> ctl() override { return c_; }
  std::mutex& bindMu() override { return mu_; }
  control::SessionLeaseKeeper* leases() override { return nullptr; }
  base::Clock& clock() override { return clock_; }

  base::FakeClock clock_;

 private:
  std::shared_ptr<control::SessionAPI> c_;
  std::mutex mu_;
};

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = d_.dir.path() + "/home";
    fs::create_directories(home_);
    env_.emplace(std::map<std::string, std::string>{
        {"KESTOVAN_HOME", home_}, {"KESTOVAN_STATE_HOME", home_}, {"HOME", home_}});
  }

  void Start() {
    if (!d_.ctl) d_.Build();
    host_ = std::make_unique<testHost>(d_.ctl);
    api_ = std::make_unique<apiHandlers>(*host_);
    for (Route& r : api_->routes()) routes_[r.method + " " + r.path] = std::move(r.handler);
  }

  Response Call(const std::string& method, const std::string& path, std::string body = "") {
    Request req;
    req.method = method;
    req.path = path;
    req.body = std::move(body);
    return Call(req);
  }
  Response Call(const Request& req) {
    Response res;
    auto it = routes_.find(req.method + " " + req.path);
    EXPECT_NE(it, routes_.end()) << req.method << " " << req.path;
    if (it != routes_.end()) it->second(req, res);
    return res;
  }
  Json Get(const std::string& path) {
    Response res = Call("GET", path);
    EXPECT_EQ(res.status, 200) << path << ": " << res.body;
    auto v = base::ParseJson(res.body);
    EXPECT_TRUE(v.has_value()) << res.body;
    return v ? *v : Json();
  }

  // A user configuration with the provider "acme" (models m1 and m2) on the scripted vendor.
  void WriteConfig(const std::string& extra = "") {
    std::ofstream(home_ + "/config.toml")
        << "default_model = \"acme/m1\"\n"
        << extra << "[[providers]]\nname = \"acme\"\n"
        << "kind = \"openai\"\nbase_url = \"" << d_.vendor.URL() << "/v1\"\n"
        << "model = \"m1\"\nmodels = [\"m1\", \"m2\"]\n";
  }

  control::ControllerDriver d_;
  std::string home_;
  std::optional<base::env::ScopedOverride> env_;
  std::unique_ptr<testHost> host_;
  std::unique_ptr<apiHandlers> api_;
  std::map<std::string, Handler> routes_;
};

TEST_F(HandlersTest, RoutesInTableOrder) {
  Start();
  std::vector<std::string> got;
  for (const Route& r : api_->routes()) got.push_back(r.method + " " + r.path);
  const std::vector<std::string> want = {"GET /history",
                                         "GET /context",
                                         "POST /submit",
                                         "POST /cancel",
                                         "POST /approve",
                                         "POST /plan",
                                         "POST /compact",
                                         "POST /new",
                                         "POST /rewind",
                                         "POST /fork",
                                         "POST /summarize",
                                         "POST /tool-approval-mode",
                                         "POST /auto-approve-tools",
                                         "POST /bypass",
                                         "POST /goal",
                                         "POST /answer",
                                         "POST /resume",
                                         "POST /forget",
                                         "GET /checkpoints",
                                         "GET /branches",
                                         "GET /models",
                                         "GET /status",
                                         "GET /sessions",
                                         "GET /skills",
                                         "GET /todos",
                                         "POST /delete-session"};
  EXPECT_EQ(got, want);
}

// Every refused body leaves the session as it was.
TEST_F(HandlersTest, BadBodiesAreRefusedAndChangeNothing) {
  Start();
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/submit", "", 400, "missing input"},
      {"/submit", "{}", 400, "missing input"},
      {"/submit", "{\"input\":\"\"}", 400, "missing input"},
      {"/submit", "{\"input\":5}", 400, "missing input"},
      {"/submit", "[\"hi\"]", 400, "missing input"},
      {"/submit", "{\"input\":\"hi\"", 400, "missing input"},
      {"/submit", "  ! ls -la  ", 400, "missing input"},
      {"/submit", "{\"Input\":\"  !ls  \"}", 403, "shell commands are unavailable over HTTP"},
      {"/approve", "{\"allow\":true}", 400, "missing id"},
      {"/approve", "{\"id\":\"a1\",\"allow\":\"yes\"}", 400, "missing id"},
      {"/plan", "", 400, "bad body"},
      {"/plan", "{\"on\":1}", 400, "bad body"},
      {"/rewind", "{\"turn\":-1}", 400, "missing turn"},
      {"/rewind", "{\"turn\":1.5}", 400, "missing turn"},
      {"/rewind", "{\"turn\":\"1\"}", 400, "missing turn"},
      {"/summarize", "{\"turn\":-3,\"mode\":\"from\"}", 400, "missing turn"},
      {"/summarize", "{\"turn\":0,\"mode\":\"FROM\"}", 400, "mode must be 'from' or 'upto'"},
      {"/summarize", "{\"turn\":0}", 400, "mode must be 'from' or 'upto'"},
      {"/tool-approval-mode", "{\"mode\":\"deny\"}", 400, "mode must be ask, auto, or yolo"},
      {"/tool-approval-mode", "{\"mode\":true}", 400, "bad body"},
      {"/tool-approval-mode", "nope", 400, "bad body"},
      {"/auto-approve-tools", "{\"on\":\"true\"}", 400, "bad body"},
      {"/bypass", "", 400, "bad body"},
      {"/goal", "{\"goal\":[\"x\"]}", 400, "bad body"},
      {"/answer", "{\"answers\":[]}", 400, "missing id"},
      {"/answer", "{\"id\":\"q\",\"answers\":[{\"selected\":\"a\"}]}", 400, "missing id"},
      {"/forget", "{\"name\":\"\"}", 400, "missing name"},
      {"/forget", "{}", 400, "missing name"},
  };
  const Json before = Get("/status");
  for (const Case& c : cases) {
    Response res = Call("POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(res.body, c.message + "\n") << c.path << " " << c.body;
    EXPECT_EQ(res.get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(Get("/status"), before);
  EXPECT_TRUE(d_.Requests().empty());
  EXPECT_TRUE(Get("/history").empty());
}

TEST_F(HandlersTest, StatusIsOneAlphabeticalMap) {
  Start();
  Response res = Call("GET", "/status");
  ASSERT_EQ(res.status, 200);
  auto v = base::ParseJson(res.body);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->items()) keys.push_back(k);
  const std::vector<std::string> want = {"autoApproveTools",
                                         "bypass",
                                         "cacheHit",
                                         "cacheMiss",
                                         "cwd",
                                         "goal",
                                         "goalStatus",
                                         "label",
                                         "plan",
                                         "running",
                                         "toolApprovalMode",
                                         "used",
                                         "window"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ((*v)["cwd"], d_.Workspace());
  EXPECT_EQ((*v)["toolApprovalMode"], "ask");
}

}  // namespace
}  // namespace kestovan::serve
