/*
 * Drives the session API's handlers by direct function calls, with no socket in between, over a
 * real controller whose model is a scripted vendor. The fixture wraps the controller in a small
 * host, takes the handlers out of the route table and files them in a map under method and path,
 * so that a request runs its handler at once and fills a Response. What a test prepares has to
 * come first: configuration and saved sessions before the request that reads them, scripted
 * replies before the request that uses them up. The helpers for requests and responses, the title
 * functions and the title cache are also tested on their own.
 */
#include "serve/handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/steer.h"
#include "base/clock.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/json.h"
#include "control/controller_testing.h"
#include "serve/http.h"
#include "serve/titles.h"
#include "session/eventlog.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/sidefiles.h"
#include "testvendor/chat.h"

namespace kestovan::serve {
namespace {

namespace fs = std::filesystem;
using base::Json;

// ---- The exchange helpers ----------------------------------------------------------------------

TEST(HTTPHelpers, RequestLookups) {
  Request req;
  // Headers are a list, not a map: repeated names and differing case are kept as they came.
  // Lookups ignore case and give the first match, so "X-TWO" finds "first" and not "second".
  req.headers = {{"content-type", "application/json"},
                 {"Cookie", "a=1; kestovan_session=\"v.2\""},
                 {"Cookie", "b=3"},
                 {"X-Two", "first"},
                 {"x-two", "second"}};
  // Splitting at "&" gives four pairs. In the first, "%2B" decodes to a plus while the bare "+"
  // becomes a blank, hence "a+b c"; the later "token=second" loses to it.
  req.rawQuery = "token=a%2Bb+c&x;y=1&token=second&bad=%zz";
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("X-TWO"), "first");
  EXPECT_FALSE(req.header("missing"));
  // The quotes around the value are not part of it. The next check finds "b" in the second Cookie
  // header, so the search does not stop at the first one.
  EXPECT_EQ(req.cookie("kestovan_session"), "v.2");
  EXPECT_EQ(req.cookie("b"), "3");
  // Names must match whole: "kestovan" is only the beginning of a cookie that is there.
  EXPECT_FALSE(req.cookie("kestovan"));
  // A value a cookie cannot carry is passed over for a later one; blanks after "=" stay.
  req.headers.emplace_back("Cookie", "c=\"a\\b\"; c=caf\xc3\xa9; c=ok; d= x ; e=\" \"");
  EXPECT_EQ(req.cookie("c"), "ok");
  // The blank before ";" is trimmed and the one after "=" is not. In the next check the quotes go
  // but the blank between them stays.
  EXPECT_EQ(req.cookie("d"), " x");
  EXPECT_EQ(req.cookie("e"), " ");
  EXPECT_EQ(req.query("token"), "a+b c");
  EXPECT_FALSE(req.query("y"));    // a pair with ";" is not read
  EXPECT_FALSE(req.query("bad"));  // nor one with a bad escape
}

TEST(HTTPHelpers, ResponseHeadersAndPlainAnswers) {
  Response res;
  res.add("Set-Cookie", "a=1");
  res.add("set-cookie", "b=2");
  // Adding appends even when the name is already there; setting replaces every entry of that name
  // whatever its case, so the two cookies become one.
  res.set("SET-COOKIE", "c=3");
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.get("Set-Cookie"), "c=3");

  Response err;
  // The message is passed without a line end and the helper adds it. "nosniff" keeps a browser
  // from treating the text as some other type.
  plainError(err, 400, "missing id");
  EXPECT_EQ(err.status, 400);
  EXPECT_EQ(err.body, "missing id\n");
  EXPECT_EQ(err.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(err.get("X-Content-Type-Options"), "nosniff");

  Response empty;
  // The body is filled first to show that noContent empties it, and does not merely set the
  // status.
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
  // Unlike the plain JSON answer, the cached one has no line end. The tag is the SHA-256 of
  // exactly these escaped bytes, set in quotes, so a change of escaping or spacing changes the tag
  // too.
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
  // A 304 drops what was set on the response before it, and it does not carry the ETag either.
  again.set("X-Earlier", "kept?");
  writeJSONCached(again, req, value);
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.headers.empty());
  EXPECT_TRUE(again.body.empty());

  // The header is compared as a whole with the quoted tag. A weak form, a list that contains the
  // tag, a star and the bare digest all differ from it, so each gets the full answer.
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
  // Holds one controller for its whole life. Each ctl() call hands out another shared owner of it,
  // so the handlers see the same session on every operation.
  explicit testHost(std::shared_ptr<control::SessionAPI> c) : c_(std::move(c)) {}
  std::shared_ptr<control::SessionAPI> ctl() override { return c_; }
  std::mutex& bindMu() override { return mu_; }
  // The interface allows a null keeper, so the handlers run here without any session lease.
  control::SessionLeaseKeeper* leases() override { return nullptr; }
  // Time stands still unless a test advances it, so a title's time limit cannot run out by chance
  // on a slow machine.
  base::Clock& clock() override { return clock_; }
  // The switches as the submit handler calls them: recorded, answered with switch_err.
  base::Error switchModel(const base::Context&, std::string_view ref) override {
    // The line is noted before the answer is given, so a refused switch shows up in the record as
    // well.
    switches.push_back("model " + std::string(ref));
    return switch_err;
  }
  base::Error switchEffort(const base::Context&, std::string_view effort) override {
    switches.push_back("effort " + std::string(effort));
    return switch_err;
  }

  base::FakeClock clock_;
  std::vector<std::string> switches;
  // Left empty it means success. A test sets it to make both switches fail with that text.
  base::Error switch_err;

 private:
  std::shared_ptr<control::SessionAPI> c_;
  std::mutex mu_;
};

// Gives each test its own home folder, controller driver and route map. A test prepares its
// configuration, sessions or controller, calls Start, and then makes requests through Call or Get.
class HandlersTest : public ::testing::Test {
 protected:
  // The home folder lies inside the driver's temporary folder, and all three variables point to
  // it, so the user's own configuration is not picked up. The override is an optional because it
  // can be made only once home_ is known.
  void SetUp() override {
    home_ = d_.dir.path() + "/home";
    fs::create_directories(home_);
    env_.emplace(std::map<std::string, std::string>{
        {"KESTOVAN_HOME", home_}, {"KESTOVAN_STATE_HOME", home_}, {"HOME", home_}});
  }

  void Start() {
    // A test that needs special parts builds its controller beforehand and it is kept; otherwise
    // the default one is built here.
    if (!d_.ctl) d_.Build();
    host_ = std::make_unique<testHost>(d_.ctl);
    api_ = std::make_unique<apiHandlers>(*host_);
    // The handlers are moved out of the returned list into the map, under keys such as "GET
    // /history". The list is a temporary that lives until the loop ends.
    for (Route& r : api_->routes()) routes_[r.method + " " + r.path] = std::move(r.handler);
  }

  Response Call(const std::string& method, const std::string& path, std::string body = "") {
    Request req;
    req.method = method;
    req.path = path;
    req.body = std::move(body);
    return Call(req);
  }
  // The handler runs on the caller's thread and has filled the response when this returns. An
  // unknown route fails the test but gives a default response, so the end iterator is never called
  // through.
  Response Call(const Request& req) {
    Response res;
    auto it = routes_.find(req.method + " " + req.path);
    EXPECT_NE(it, routes_.end()) << req.method << " " << req.path;
    if (it != routes_.end()) it->second(req, res);
    return res;
  }
  // Uses the EXPECT forms because gtest's fatal ASSERT forms work only in functions that return
  // void. If the body does not parse, the failure is recorded and the caller gets a null value.
  Json Get(const std::string& path) {
    Response res = Call("GET", path);
    EXPECT_EQ(res.status, 200) << path << ": " << res.body;
    auto v = base::ParseJson(res.body);
    EXPECT_TRUE(v.has_value()) << res.body;
    return v ? *v : Json();
  }

  // A user configuration with the provider "acme" (models m1 and m2) on the scripted vendor.
  void WriteConfig(const std::string& extra = "") {
    // The extra text goes ahead of the providers table because in TOML a key written after a table
    // header belongs to that table. The base URL is the scripted vendor's, so requests for titles
    // show up in its record. The file is closed at the end of the statement.
    std::ofstream(home_ + "/config.toml")
        << "default_model = \"acme/m1\"\n"
        << extra << "[[providers]]\nname = \"acme\"\n"
        << "kind = \"openai\"\nbase_url = \"" << d_.vendor.URL() << "/v1\"\n"
        << "model = \"m1\"\nmodels = [\"m1\", \"m2\"]\n";
  }

  // Members are destroyed in reverse order, and this order relies on it: the handlers go before
  // the api object they came from, that object before the host it refers to, and the host before
  // the driver.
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
  // The order is read from a fresh list, since the fixture's map sorts its keys and would hide it.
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
  // A value of the wrong type is refused with the same message as a missing one, and so is JSON
  // that breaks off. The bare "! ls -la" is no JSON at all and counts as missing input, while the
  // same kind of line inside a proper body is trimmed, recognised by its "!" and refused with 403.
  // The summary mode must match in case: "FROM" is not "from".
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
  // Taken before the first bad body, so that the comparison after the loop covers modes, goal,
  // running state and token counts in one go.
  const Json before = Get("/status");
  for (const Case& c : cases) {
    Response res = Call("POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(res.body, c.message + "\n") << c.path << " " << c.body;
    EXPECT_EQ(res.get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(Get("/status"), before);
  // No request went to the model and the history is still empty, so none of the refused inputs
  // began a turn.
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
  // The parsed value keeps the order of the text, so this collects the keys as the handler wrote
  // them. With a type that sorts its keys the check on order would prove nothing.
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

TEST_F(HandlersTest, SubmitHandsPromptsToTheControllerAndKeepsSwitchLinesBack) {
  Start();
  // The reply must be queued before the submit, because the turn may ask the model before the
  // submit call has even returned.
  d_.Enqueue(testvendor::ChatText("hello there"));
  // Only the first JSON value of the body is read; the bytes behind it do no harm.
  Response res = Call("POST", "/submit", "{\"input\":\"  say hi \"} trailing bytes");
  EXPECT_EQ(res.status, 202);
  EXPECT_TRUE(res.body.empty());
  // A 202 says only that the prompt was accepted. The turn goes on by itself, so the test waits
  // for its end before looking at what was sent.
  ASSERT_TRUE(d_.WaitTurnDone(1));
  EXPECT_EQ(d_.LastUserText(0).find("say hi") != std::string::npos, true);

  // The model and effort switches are the server's: answered 204, or 500 with the switch's
  // text; without an argument the line is the controller's, like any other slash command.
  for (const char* line : {"/model acme/m2", "/effort  high ", " /model x  "}) {
    Response r = Call("POST", "/submit", Json{{"input", line}}.dump());
    EXPECT_EQ(r.status, 204) << line;
    EXPECT_TRUE(r.body.empty()) << line;
  }
  EXPECT_EQ(host_->switches, (std::vector<std::string>{"model acme/m2", "effort high", "model x"}));
  host_->switch_err = base::NewError("switch model: unknown model \"x\"");
  Response refused = Call("POST", "/submit", Json{{"input", "/model x"}}.dump());
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "switch model: unknown model \"x\"\n");
  // "/models" begins like a switch but is another word, and blanks alone are no argument, so none
  // of these lines reaches the host.
  for (const char* line : {"/model", "/model   ", "/models", "/effort "}) {
    EXPECT_EQ(Call("POST", "/submit", Json{{"input", line}}.dump()).status, 202) << line;
  }
  // Three accepted switches and the refused one make four. The single model request is still the
  // one from the first prompt.
  EXPECT_EQ(host_->switches.size(), 4u);
  EXPECT_EQ(d_.Requests().size(), 1u);
}

TEST_F(HandlersTest, HistoryShowsSteeringAsNoticesAndToolCallsInOrder) {
  provider::Message user{.Role = "user", .Content = "fix it"};
  // Steering is stored as a user message in a special wrapping. The handler has to recognise the
  // wrapping and show the bare text behind an arrow, under the role "notice".
  provider::Message steer{.Role = "user", .Content = agent::midTurnSteerMessage("look left")};
  provider::Message calls{.Role = "assistant", .Content = "", .ReasoningContent = "hmm"};
  calls.ToolCalls = {{.ID = "c1", .Name = "read_file", .Arguments = "{\"path\":\"a\"}"},
                     {.ID = "c2", .Name = "ls", .Arguments = "{}"}};
  provider::Message result{
      .Role = "tool", .Content = "<ok>", .ToolCallID = "c1", .Name = "read_file"};
  // The conversation is put in place before Start builds the controller. The second tool call is
  // left without a result on purpose and must still be listed.
  d_.sess->Replace(std::vector<provider::Message>{
      {.Role = "system", .Content = "sys"}, user, steer, calls, result});
  Start();

  Response first = Call("GET", "/history");
  ASSERT_EQ(first.status, 200);
  const Json want = Json::array({
      {{"role", "system"}, {"content", "sys"}},
      {{"role", "user"}, {"content", "fix it"}},
      {{"role", "notice"}, {"content", "\u21aa look left"}},
      {{"role", "assistant"},
       {"content", ""},
       {"reasoning", "hmm"},
       {"toolCalls",
        {{{"id", "c1"}, {"name", "read_file"}, {"arguments", "{\"path\":\"a\"}"}},
         {{"id", "c2"}, {"name", "ls"}, {"arguments", "{}"}}}}},
      {{"role", "tool"}, {"content", "<ok>"}, {"toolCallId", "c1"}, {"toolName", "read_file"}},
  });
  // Compares the text and not parsed values, so key order, the escaping of "<ok>" and the absence
  // of a line end all count.
  EXPECT_EQ(first.body, base::CompactJson(want));

  Request again;
  again.method = "GET";
  again.path = "/history";
  again.headers = {{"If-None-Match", *first.get("ETag")}};
  Response cached = Call(again);
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());

  // The same request, still carrying the history's tag, now asks for another route.
  again.path = "/context";
  Response ctx = Call(again);
  EXPECT_EQ(ctx.status, 200);  // another answer, another tag
  EXPECT_EQ(ctx.body,
            "{\"used\":0,\"window\":" + std::to_string(d_.ctl->ContextSnapshot().second) + "}");
}

TEST_F(HandlersTest, ModesGoalsAndApprovalsReachTheController) {
  Start();
  auto status = [&] { return Get("/status"); };
  // The key is found whatever its case, and the value is trimmed and lowercased before it is
  // matched.
  EXPECT_EQ(Call("POST", "/tool-approval-mode", "{\"MODE\":\"  YOLO \"}").status, 204);
  EXPECT_EQ(status()["toolApprovalMode"], "yolo");
  EXPECT_EQ(status()["autoApproveTools"], true);
  // Bypass and automatic approval are two views of the one approval mode: switching either on
  // shows as "yolo" with both flags true, and switching either off from there clears it.
  EXPECT_EQ(Call("POST", "/bypass", "{\"on\":false}").status, 204);
  EXPECT_EQ(status()["toolApprovalMode"], "ask");
  EXPECT_EQ(Call("POST", "/bypass", "{\"on\":true}").status, 204);
  Json s = status();
  EXPECT_EQ(s["toolApprovalMode"], "yolo");
  EXPECT_EQ(s["bypass"], true);
  EXPECT_EQ(s["autoApproveTools"], true);
  EXPECT_EQ(Call("POST", "/auto-approve-tools", "{\"on\":false}").status, 204);
  EXPECT_EQ(status()["bypass"], false);
  EXPECT_EQ(Call("POST", "/tool-approval-mode", "{\"mode\":\"auto\"}").status, 204);
  EXPECT_EQ(status()["toolApprovalMode"], "auto");

  EXPECT_EQ(Call("POST", "/plan", "null").status, 204);  // null decodes to the zero record
  EXPECT_EQ(status()["plan"], false);
  EXPECT_EQ(Call("POST", "/plan", "{\"on\":true}").status, 204);
  EXPECT_EQ(status()["plan"], true);
  EXPECT_EQ(Call("POST", "/goal", "{\"goal\":\"  ship the fix \"}").status, 204);
  s = status();
  // Plan mode was on just before, so this shows that setting a goal ends it.
  EXPECT_EQ(s["plan"], false);
  EXPECT_EQ(s["goal"], d_.ctl->Goal());
  // A goal of blanks alone is not an error: it clears the current goal.
  EXPECT_EQ(Call("POST", "/goal", "{\"goal\":\"   \"}").status, 204);
  EXPECT_EQ(status()["goal"], "");

  // Unknown ids are the controller's to ignore.
  EXPECT_EQ(Call("POST", "/approve", "{\"id\":\"nope\",\"allow\":true,\"scope\":\"x\"}").status,
            204);
  EXPECT_EQ(Call("POST", "/answer",
                 "{\"id\":\"q1\",\"answers\":[{\"questionId\":\"a\",\"selected\":[\"x\"]}]}")
                .status,
            204);
  EXPECT_EQ(Call("POST", "/cancel").status, 204);
}

TEST_F(HandlersTest, ControllerFailuresAnswer500WithTheirText) {
  Start();
  // Each operation fails on an empty session; the same call made directly gives the text.
  struct Case {
    std::string path, body;
    // Makes the same call on the controller without HTTP. It runs after the request, so the
    // comparison relies on a failed operation leaving the session as it was.
    std::function<base::Error()> direct;
  };
  const std::vector<Case> cases = {
      {"/rewind", "{\"turn\":2}", [&] { return d_.ctl->Rewind(2, control::RewindScope::kBoth); }},
      {"/summarize", "{\"turn\":0,\"mode\":\"upto\"}",
       [&] { return d_.ctl->SummarizeUpTo(base::Background(), 0); }},
      {"/summarize", "{\"turn\":0,\"mode\":\"from\"}",
       [&] { return d_.ctl->SummarizeFrom(base::Background(), 0); }},
  };
  for (const Case& c : cases) {
    Response res = Call("POST", c.path, c.body);
    const base::Error want = c.direct();
    // Makes sure the direct call really failed; without an error there would be no text to compare
    // with.
    ASSERT_TRUE(want) << c.path;
    EXPECT_EQ(res.status, 500) << c.path;
    EXPECT_EQ(res.body, want.Message() + "\n") << c.path;
    EXPECT_EQ(res.get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(Call("POST", "/compact").status, 204);  // an empty conversation compacts to itself
}

TEST_F(HandlersTest, EmptyListsAreListsBranchesAsGiven) {
  Start();
  for (const char* path : {"/checkpoints", "/todos", "/skills", "/sessions"}) {
    Response res = Call("GET", path);
    EXPECT_EQ(res.status, 200) << path;
    // The line end shows that these lists use the plain JSON answer, not the one with a tag.
    EXPECT_EQ(res.body, "[]\n") << path;
  }
  // The one list written as the controller gives it: null for none.
  Json b = Get("/branches");
  // Must come before the null check: reading a missing key of a non-const Json object inserts a
  // null, which would then pass as the expected value.
  ASSERT_TRUE(b.contains("branches"));
  EXPECT_TRUE(b["branches"].is_null()) << b;
  ASSERT_TRUE(b.contains("tree"));
  EXPECT_TRUE(b["tree"].is_string());
}

TEST_F(HandlersTest, ModelsMarkTheCurrentProviderAndTheDefault) {
  WriteConfig();
  control::Parts p = d_.Base();
  // With a full reference such as "acme/m2" the test could not show that a bare provider name
  // marks both models. In the expected list m2 has no "default" key, since a false flag is left
  // out.
  p.ModelRef = "acme";  // a provider name: every one of its models is active
  p.Label = "m1";
  d_.Build(std::move(p));
  Start();
  Json m = Get("/models");
  const Json want = {
      {"current", "acme"},
      {"default", "acme/m1"},
      {"label", "m1"},
      {"models",
       {{{"ref", "acme/m1"},
         {"provider", "acme"},
         {"model", "m1"},
         {"kind", "openai"},
         {"active", true},
         {"default", true}},
        {{"ref", "acme/m2"},
         {"provider", "acme"},
         {"model", "m2"},
         {"kind", "openai"},
         {"active", true}}}},
  };
  EXPECT_EQ(m, want);
}

// ---- Sessions and their titles ------------------------------------------------------------------

class SessionsTest : public HandlersTest {
 protected:
  // A saved transcript with the user's words (none: no user turn) and the model it ran on.
  std::string Save(const std::string& name, const std::string& words, const std::string& model) {
    session::Session s;
    s.Add({.Role = "system", .Content = "sys"});
    if (!words.empty()) s.Add({.Role = "user", .Content = words});
    const std::string path = d_.SessionDir() + "/" + name;
    EXPECT_FALSE(session::Save(s, path));
    // Without a model no meta record is written here, and the listing has to rely on the
    // transcript alone. With one, the words serve as the preview and count as one turn, or none if
    // they are empty.
    if (!model.empty()) {
      EXPECT_FALSE(session::UpdateSessionMeta(path, model, words, words.empty() ? 0 : 1, false));
    }
    return path;
  }
  std::string CacheFile() const { return d_.SessionDir() + "/" + std::string(kTitleCacheFile); }
};

TEST_F(SessionsTest, ListNewestFirstWithoutSideLogsOrPendingRemovals) {
  Save("20260101-a.jsonl", "first words", "");
  Save("20260102-b.jsonl", "", "");
  Save("20260103-gone.jsonl", "bye", "");
  ASSERT_FALSE(session::MarkCleanupPending(d_.SessionDir() + "/20260103-gone.jsonl", "delete"));
  // Three of these names end in ".jsonl" like a transcript, and so does the folder made below, so
  // the ending alone must not be enough to be listed.
  for (const char* side : {"x.events.jsonl", "x.guardian.jsonl", "x.conflicts.jsonl", "n.txt"}) {
    std::ofstream(d_.SessionDir() + "/" + side) << "{}\n";
  }
  fs::create_directories(d_.SessionDir() + "/dir.jsonl");
  // Sixty characters are over the limit of 50, so the title becomes the first 47 and three dots.
  const std::string long60(60, 'w');
  Save("20260104-c.jsonl", long60, "");
  Start();
  const std::string dir = d_.SessionDir();
  ASSERT_FALSE(d_.ctl->Snapshot());  // nothing to write yet: the current session is not listed

  // Makes an existing file the current session. It has no user turn, and is still listed, but
  // without a title or a turn count.
  d_.ctl->SetFreshSessionPath(dir + "/20260102-b.jsonl");
  Json list = Get("/sessions");
  const Json want = Json::array({
      {{"name", "20260104-c"},
       {"path", dir + "/20260104-c.jsonl"},
       {"title", std::string(47, 'w') + "..."},
       {"turns", 1}},
      {{"name", "20260102-b"}, {"path", dir + "/20260102-b.jsonl"}, {"current", true}},
      {{"name", "20260101-a"},
       {"path", dir + "/20260101-a.jsonl"},
       {"title", "first words"},
       {"turns", 1}},
  });
  EXPECT_EQ(list, want);
  // Sessions without a model of their own never reach a model, and preview titles are not kept.
  EXPECT_TRUE(d_.Requests().empty());
  EXPECT_FALSE(fs::exists(CacheFile()));
}

// A ".meta" that keeps preview and turns (schema 1) is believed; an older one sends the listing
// to the transcript.
TEST_F(SessionsTest, PreviewAndTurnsComeFromTheMetaOnceItKeepsThem) {
  const std::string kept = Save("20260101-a.jsonl", "words in the transcript", "");
  // The words and the count of 3 differ from the transcript, which holds one turn, so the result
  // tells which source was read.
  ASSERT_FALSE(session::UpdateSessionMeta(kept, "", "words kept in meta", 3, false));
  const std::string old = Save("20260102-b.jsonl", "only in the transcript", "");
  auto meta = session::LoadBranchMeta(old);
  // Checks first that the load succeeded and then that it found a record, before the record is
  // read.
  ASSERT_TRUE(meta && *meta);
  ASSERT_EQ((*meta)->SchemaVersion, 0);
  Start();
  Json list = Get("/sessions");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["title"], "only in the transcript");
  EXPECT_EQ(list[0]["turns"], 1);
  EXPECT_EQ(list[1]["title"], "words kept in meta");
  EXPECT_EQ(list[1]["turns"], 3);
}

TEST_F(SessionsTest, TitlesComeFromEachSessionsOwnModelAndAreCached) {
  WriteConfig();
  Save("20260101-a.jsonl", "please fix the login bug", "acme/m2");
  // No configured provider has this name, so the session falls back to its preview and sends no
  // request. That is why one queued reply is enough.
  Save("20260102-b.jsonl", "unknown model here", "nobody/x");
  Start();
  d_.Enqueue(testvendor::ChatText("  \"Fix Login Bug\" "));

  Json list = Get("/sessions");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["title"], "unknown model here");
  EXPECT_EQ(list[1]["title"], "Fix Login Bug");
  auto reqs = d_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = reqs[0].JSON();
  ASSERT_TRUE(body);
  // The session's own model is asked, not the configured default m1.
  EXPECT_EQ((*body)["model"], "m2");
  EXPECT_EQ((*body)["temperature"], 0);
  EXPECT_EQ((*body)["messages"][0]["role"], "system");
  EXPECT_EQ((*body)["messages"][1]["content"], "please fix the login bug");
  EXPECT_FALSE(body->contains("tools"));

  struct stat st {};
  ASSERT_EQ(stat(CacheFile().c_str(), &st), 0);
  // The titles come from private conversations, so only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream in(CacheFile());
  std::string cached((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An entry is valid for one state of the transcript: it keeps the content's modification time as
  // whole nanoseconds since the epoch, and this computes the same number for the comparison. The
  // other session's preview title does not appear in the file.
  const int64_t mod =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          session::SessionContentModTime(d_.SessionDir() + "/20260101-a.jsonl").time_since_epoch())
          .count();
  EXPECT_EQ(cached, "{\"20260101-a.jsonl\":{\"title\":\"Fix Login Bug\",\"mod\":" +
                        std::to_string(mod) + "}}");

  // A second server over the same folder reads the file: no new request.
  api_ = std::make_unique<apiHandlers>(*host_);
  // The map still holds handlers of the api object that was just replaced and destroyed; they must
  // go before the next call.
  routes_.clear();
  for (Route& r : api_->routes()) routes_[r.method + " " + r.path] = std::move(r.handler);
  EXPECT_EQ(Get("/sessions")[1]["title"], "Fix Login Bug");
  EXPECT_EQ(d_.Requests().size(), 1u);
}

TEST_F(SessionsTest, AStalledTitleGivesThePreviewAfterTenSeconds) {
  WriteConfig();
  Save("20260101-a.jsonl", "slow model please", "acme/m1");
  Start();
  testvendor::Gate gate;
  d_.Enqueue(testvendor::ChatStream().Stall(gate));
  Json list;
  // The listing blocks until the time limit fires, and only this test moves the clock, so it has
  // to run on a second thread.
  std::thread t([&] { list = Get("/sessions"); });
  EXPECT_TRUE(gate.WaitReached());
  // Waits until the time limit is registered with the clock. Advancing earlier would let the limit
  // start from the later time; it would then never run out, and the join would hang.
  EXPECT_TRUE(host_->clock_.BlockUntilWaiters(1));
  host_->clock_.Advance(kTitleTimeout);
  // The list may be read only after the join, as the other thread writes it.
  t.join();
  EXPECT_TRUE(gate.WaitLeft());  // the request was given up, not left hanging
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "slow model please");
  EXPECT_FALSE(fs::exists(CacheFile()));
  gate.Open();
}

// The reply is trimmed, loses one pair of matching quotes around it and is trimmed again.
TEST_F(HandlersTest, GeneratedTitleTrimsOnePairOfQuotes) {
  struct Case {
    std::vector<std::string> pieces;  // the reply's text deltas
    std::string want;
  };
  // Only the first and last characters are compared, so the reply with "a" and "b" loses its outer
  // quotes although they belong to different words. A lone quote cannot be both ends of a pair and
  // stays, while two quotes with nothing between them give an empty title.
  const std::vector<Case> cases = {
      {{"  \"Fix Login", " Bug\" \n"}, "Fix Login Bug"},
      {{"' spaced out '"}, "spaced out"},
      {{"\"a\" and \"b\""}, "a\" and \"b"},
      {{"\"mixed'"}, "\"mixed'"},
      {{"\"open only"}, "\"open only"},
      {{"\""}, "\""},
      {{" \"\" "}, ""},
      {{"Plain Title"}, "Plain Title"},
  };
  // All replies are queued first and are used up in the same order, so both loops must go through
  // the cases alike.
  for (const Case& c : cases) {
    testvendor::ChatStream reply;
    for (const std::string& p : c.pieces) reply.Text(p);
    d_.Enqueue(reply.Finish("stop").Done());
  }
  for (const Case& c : cases) {
    EXPECT_EQ(generateTitle(base::Background(), *d_.prov, "fix the login bug"), c.want)
        << c.pieces[0];
  }
  // One request for each title: even an empty result is not asked for again.
  EXPECT_EQ(d_.Requests().size(), cases.size());
}

TEST(Titles, PreviewTitleCutsRunes) {
  EXPECT_EQ(previewTitle("short"), "short");
  // Exactly 50 characters are still kept whole; 51 are cut to 47 and three dots, which makes 50
  // again.
  EXPECT_EQ(previewTitle(std::string(50, 'x')), std::string(50, 'x'));
  std::string runes;
  // Each of these characters takes two bytes in UTF-8. A cut after 47 bytes would split one in
  // half, so the cut has to count characters.
  for (int i = 0; i < 51; ++i) runes += "\u00e9";
  std::string want;
  for (int i = 0; i < 47; ++i) want += "\u00e9";
  EXPECT_EQ(previewTitle(runes), want + "...");
}

TEST(Titles, CacheReadsOnceAndKeepsTheEntriesThatDecode) {
  testsupport::TempDir dir;
  // The title of "b.jsonl" is a number, which spoils that entry alone. The keys of "c.jsonl"
  // differ in case and are still read.
  std::ofstream(dir.path() + "/" + std::string(kTitleCacheFile))
      << "{\"a.jsonl\":{\"title\":\"A\",\"mod\":5},\"b.jsonl\":{\"title\":7,\"mod\":1},"
         "\"c.jsonl\":{\"Title\":\"C\",\"MOD\":9}}";
  titleCache cache(dir.path());
  EXPECT_EQ(cache.get("a.jsonl", 5), "A");
  EXPECT_FALSE(cache.get("a.jsonl", 6));  // another modification time: a miss
  EXPECT_FALSE(cache.get("b.jsonl", 1));
  EXPECT_EQ(cache.get("c.jsonl", 9), "C");
  // With the file gone, the next lookup can succeed only from memory.
  fs::remove(dir.path() + "/" + std::string(kTitleCacheFile));
  EXPECT_EQ(cache.get("a.jsonl", 5), "A");  // read once, then kept in memory
}

}  // namespace
}  // namespace kestovan::serve
