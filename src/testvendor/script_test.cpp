// Scripts: what the parser refuses, and the program serving a script end to end to the real
// OpenAI-compatible client.
#include "testvendor/script.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "netclient/netclient.h"
#include "proc/command.h"
#include "provider/openai/openai.h"
#include "provider/openai/openai_test_support.h"
#include "testsupport/temp_dir.h"
#include "testvendor/program_testing.h"

namespace kestovan::testvendor {
namespace {

// Each script breaks one rule, and the expected text pins the place as well as the reason, so a
// change to how places are built shows up here.
TEST(ScriptTest, RefusesMalformedScripts) {
  struct Case {
    const char* script;
    // Null where the message ends in the JSON parser's own wording; then only its beginning is
    // checked.
    const char* error;
  } cases[] = {
      {"[]", "testvendor: script: want an object of paths"},
      {R"({"v1": []})", R"(testvendor: script: "v1": a path starts with /)"},
      {R"({"/a": {}})", R"(testvendor: script: "/a": want a list of replies)"},
      {R"({"/a": [{"status": 200}]})",
       R"(testvendor: script: "/a"[0]: want one of chat, events, json, body, error)"},
      {R"({"/a": [{"body": "x", "json": 1}]})",
       R"(testvendor: script: "/a"[0]: want one of chat, events, json, body, error)"},
      {R"({"/a": [{"body": "x", "colour": 1}]})",
       R"(testvendor: script: "/a"[0]: unknown key "colour")"},
      {R"({"/a": [{"body": "x", "times": 0}]})",
       R"(testvendor: script: "/a"[0].times: want at least 1)"},
      {R"({"/a": [{"chat": [{"text": 1}]}]})",
       R"(testvendor: script: "/a"[0].chat[0].text: want a string)"},
      {R"({"/a": [{"chat": [{"text": "a", "done": true}]}]})",
       R"(testvendor: script: "/a"[0].chat[0]: want one step per object)"},
      {R"({"/a": [{"chat": [{"sing": true}]}]})",
       R"(testvendor: script: "/a"[0].chat[0]: unknown step "sing")"},
      {R"({"/a": [{"chat": [{"finish": "stop", "usage": {"hits": 1}}]}]})",
       R"(testvendor: script: "/a"[0].chat[0].usage: unknown key "hits")"},
      {R"({"/a": [{"chat": [{"cut": false}]}]})",
       R"(testvendor: script: "/a"[0].chat[0].cut: want true)"},
      {R"({"/a": [{"chat": [{"tool_call": {"index": "0"}}]}]})",
       R"(testvendor: script: "/a"[0].chat[0].tool_call.index: want an integer)"},
      {"{", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParseScript(c.script);
    // ASSERT and not EXPECT, because error() is read next and there is none on a success.
    ASSERT_FALSE(got) << c.script;
    if (c.error != nullptr) {
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      EXPECT_TRUE(got.error().Message().starts_with("testvendor: script: json: "))
          << got.error().Message();
    }
  }
}

// The four chat replies are used in order: three by calls of stream() and the last by the stalled
// post. The request for the models goes to another path and does not disturb that order.
TEST(ScriptTest, ProgramServesAScriptAndRecordsRequests) {
  testsupport::TempDir dir;
  const std::string script = dir / "script.json";
  const std::string requests = dir / "requests.jsonl";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program starts and reads it.
  std::ofstream(script) << R"({
    "/v1/chat/completions": [
      {"chat": [{"reasoning": "look"},
                {"tool_call": {"index": 0, "id": "c1", "name": "read_file",
                               "arguments": "{\"path\":\"a.txt\"}", "pieces": 3}},
                {"tool_call_start": {"index": 1, "id": "c2", "name": "bash"}},
                {"tool_call_arguments": {"index": 1, "arguments": "{}"}},
                {"delay_ms": 1},
                {"finish": "tool_calls", "usage": {"prompt": 900, "completion": 20,
                                                   "cache_hit": 640, "cache_miss": 260}},
                {"done": true}]},
      {"chat": [{"text": "par"}, {"cut": true}]},
      {"error": "slow down", "status": 400},
      {"chat": [{"text": "never"}], "stall": true}
    ],
    "/v1/models": [{"json": {"data": [{"id": "m1"}]}, "headers": {"X-Tag": "t"}, "times": 2}]
  })";

  // The first argument is the script to serve, the second the file to which the program writes its
  // request lines.
  auto cmd = std::make_shared<proc::Command>(KESTOVAN_TESTVENDOR_PROGRAM,
                                             std::vector<std::string>{script, requests});
  cmd->Stdout = proc::Stdio::Pipe();
  cmd->Stderr = proc::Stdio::Inherit();
  ASSERT_FALSE(cmd->Start());
  fileutil::Fd out = cmd->TakeStdoutPipe();
  // The program reports its port as its first line of output. Waiting for that line also keeps the
  // test from connecting too early.
  const std::string port_line = ReadPipeLine(out.get());
  // An empty line would make stoi throw, so the test stops here instead.
  ASSERT_FALSE(port_line.empty());
  const int port = std::stoi(port_line);
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  // Declared before the client, which is given its address, so that it is destroyed after it.
  base::FakeClock clock;
  provider::Config cfg;
  cfg.Name = "acme";
  cfg.BaseURL = url + "/v1";
  cfg.Model = "m1";
  provider::openai::Options opts;
  opts.clock = &clock;
  auto client = provider::openai::New(cfg, opts);
  ASSERT_TRUE(client) << client.error().Message();
  provider::Request req;
  req.Messages = {provider::Message{.Role = "user", .Content = "go"}};
  // Sends the same request each time; the results differ only through the script. A request that
  // cannot be started yields a single "send-error:" entry, so it shows up in the comparisons like
  // any other outcome.
  auto stream = [&]() -> std::vector<std::string> {
    auto ch = (*client)->Stream(base::Background(), req);
    if (!ch) return {"send-error:" + ch.error().Message()};
    return provider::openai::Describe(provider::openai::Drain(**ch));
  };

  // The arguments sent in three pieces come back joined in one call entry, and the complete calls
  // follow the usage. The usage reads prompt 900, completion 20, total 920, cache hit 640, cache
  // miss 260, reasoning 0 and the finish reason; the script gives no total, and 920 is 900 + 20.
  EXPECT_EQ(stream(), (std::vector<std::string>{
                          "reasoning:look", "start:c1/read_file", "start:c2/bash",
                          "usage:900/20/920/640/260/0/tool_calls",
                          R"(call:c1/read_file/{"path":"a.txt"}/)", "call:c2/bash/{}/", "done"}));
  auto cut = stream();
  // The text sent before the cut still arrives, then an error stands where "done" would be. Its
  // wording is left open.
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0], "text:par");
  EXPECT_TRUE(cut[1].starts_with("error:")) << cut[1];
  auto error = stream();
  // One entry is wanted, whether the 400 is reported as a send error or as an error in the stream;
  // either way the scripted message must be in it.
  ASSERT_EQ(error.size(), 1u);
  EXPECT_NE(error[0].find("slow down"), std::string::npos) << error[0];

  // A plain request to the other path, answered with the scripted header.
  netclient::ProxySpec direct;
  direct.Mode = "off";
  auto http = netclient::NewHTTPClient({}, direct);
  ASSERT_TRUE(http);
  netclient::Request get;
  get.method = "GET";
  // The query is there to show that the reply is found by the path alone and that the record keeps
  // both forms, as checked at the end.
  get.url = url + "/v1/models?page=2";
  auto resp = http->Do(base::Background(), get);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  // The script spells it X-Tag; the lower case here checks that the lookup ignores case.
  EXPECT_EQ(resp->headers.Get("x-tag"), "t");
  EXPECT_EQ(*resp->body->ReadAll(base::Background(), 1 << 20), R"({"data":[{"id":"m1"}]})");

  // The stalled reply holds its request until the program is told to stop, which it then does
  // at once and cleanly.
  std::thread stalled([&] {
    // Runs in its own thread because Do does not return while the reply is held, and this test has
    // to send the signal that ends the wait.
    netclient::Request post;
    post.method = "POST";
    post.url = url + "/v1/chat/completions";
    post.body = "{}";
    auto r = http->Do(base::Background(), post);
    // How the request ends when the program stops is left open: a transport error or another
    // status will do, and only a 200 would mean that the scripted reply got out.
    EXPECT_TRUE(!r || r->status != 200) << "the stalled reply was answered";
  });
  std::vector<base::Json> lines;
  // Waits for five lines: three chat posts, the models request and the stalled post. The fifth
  // proves that the stalled request has arrived, since it is recorded while its reply is still
  // held. At 10 ms a round, the wait gives up after about ten seconds.
  for (int i = 0; i < 1000 && lines.size() < 5; ++i) {
    // The file is read from its start in each round, so lines from the round before must go or
    // they would count twice.
    lines.clear();
    std::ifstream in(requests);
    for (std::string line; std::getline(in, line);) {
      auto j = base::ParseJson(line);
      ASSERT_TRUE(j) << line;
      lines.push_back(*j);
    }
    if (lines.size() < 5) ::usleep(10000);
  }
  ASSERT_EQ(lines.size(), 5u);
  // Must come after the fifth line was seen; an earlier signal could stop the program before the
  // stalled post reached it.
  ASSERT_TRUE(cmd->Proc()->Signal(SIGTERM));
  // Returns only once the held request has ended, so a program that ignored the signal would hang
  // here.
  stalled.join();
  // Wait gives no error, which is the check that the program ended cleanly.
  EXPECT_FALSE(cmd->Wait());

  EXPECT_EQ(lines[0]["method"], "POST");
  EXPECT_EQ(lines[0]["path"], "/v1/chat/completions");
  // The record holds the body as a string, hence the second parse.
  auto body = base::ParseJson(lines[0]["body"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["messages"][0]["content"], "go");
  EXPECT_EQ(lines[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(lines[3]["path"], "/v1/models");
  EXPECT_EQ(lines[3]["target"], "/v1/models?page=2");
  EXPECT_EQ(lines[4]["path"], "/v1/chat/completions");
}

}  // namespace
}  // namespace kestovan::testvendor
