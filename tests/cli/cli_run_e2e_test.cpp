// One-shot runs of the built program against the scripted model vendor: every output form parsed
// and compared with ids, times and the workspace path normalised; the exit codes of failures; a
// task from standard input; a closed standard output; the metrics file; SIGTERM during a held-open
// stream, and the session lease held by a second process.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace kestovan::clitest {
namespace {

using nlohmann::json;

// The model writes b.txt through a tool call, then answers.
constexpr std::string_view kRunE2EWriteScript = R"({"/v1/chat/completions": [
  {"chat": [{"tool_call": {"index": 0, "id": "c1", "name": "write_file",
                           "arguments": "{\"path\":\"b.txt\",\"content\":\"hi\\n\"}"}},
            {"finish": "tool_calls", "usage": {"prompt": 50, "completion": 5}}, {"done": true}]},
  {"chat": [{"text": "I wrote b.txt."}, {"finish": "stop", "usage": {"prompt": 100, "completion": 10}},
            {"done": true}]}]})";

// Times, session ids and the cache diagnostics (hashes of the prompt) replaced; the workspace
// path replaced by "<work>" in every string.
json runE2ENormalise(json j, const std::string& work) {
  if (j.is_object()) {
    j.erase("cacheDiagnostics");
    for (auto& [key, value] : j.items()) {
      if (key == "duration_ms" || key == "durationMs" || key == "tool_duration_ms") {
        value = "<ms>";
      } else if (key == "session_id") {
        value = "<id>";
      } else {
        value = runE2ENormalise(value, work);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) v = runE2ENormalise(v, work);
  } else if (j.is_string()) {
    std::string s = j.get<std::string>();
    for (size_t at; (at = s.find(work)) != std::string::npos;) s.replace(at, work.size(), "<work>");
    j = s;
  }
  return j;
}

// Each line parsed and normalised; a line that does not parse fails the test.
std::vector<json> runE2ERecords(const std::string& out, const std::string& work) {
  std::vector<json> records;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not a JSON line: " << line;
    records.push_back(runE2ENormalise(std::move(j), work));
  }
  return records;
}

std::vector<json> runE2EExpected(std::initializer_list<std::string_view> lines) {
  std::vector<json> records;
  for (auto line : lines) records.push_back(json::parse(line));
  return records;
}

class RunE2ETest : public VendorTest {
 protected:
  // The last user message of request i to the model.
  std::string UserText(size_t i) {
    auto requests = vendor_->Requests();
    if (i >= requests.size()) return {};
    json body = json::parse(json::parse(requests[i])["body"].get<std::string>());
    std::string text;
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "user" && m["content"].is_string()) text = m["content"];
    }
    return text;
  }
};

TEST_F(RunE2ETest, EveryOutputFormOfARunThatEditsAFile) {
  const std::string result_record =
      R"({"type":"result","subtype":"success","is_error":false,"duration_ms":"<ms>","num_turns":1,
          "result":"I wrote b.txt.","session_id":"<id>","total_cost":0,"total_cost_usd":0,
          "usage":{"input_tokens":150,"output_tokens":15,"cache_read_input_tokens":0,
                   "cache_creation_input_tokens":0}})";
  struct Case {
    std::vector<std::string> args;
    std::string text;           // the whole output of a text form
    std::vector<json> records;  // the records of a JSON form
  };
  const Case cases[] = {
      {{"-p", "-y", "create b.txt"}, "I wrote b.txt.\n", {}},
      {{"run", "-y", "create b.txt"},
       "  · 55 tok · in 50 (0 cached / 50 new) · out 5\n"
       "  -> write_file {\"path\":\"b.txt\",\"content\":\"hi\\n\"}\n"
       "I wrote b.txt.\n"
       "  · 110 tok · in 100 (0 cached / 100 new) · out 10\n",
       {}},
      {{"-p", "-y", "--output-format", "json", "create b.txt"}, "", {json::parse(result_record)}},
      {{"run", "-y", "--output-format=stream-json", "create b.txt"},
       "",
       runE2EExpected({
           R"({"kind":"turn_started"})",
           R"({"kind":"tool_dispatch","tool":{"id":"c1","name":"write_file","readOnly":false,
               "partial":true}})",
           R"({"kind":"usage","usage":{"promptTokens":50,"completionTokens":5,"totalTokens":55,
               "cacheHitTokens":0,"cacheMissTokens":0,"source":"executor",
               "sessionCacheHitTokens":0,"sessionCacheMissTokens":0}})",
           R"({"kind":"tool_dispatch","tool":{"id":"c1","name":"write_file",
               "args":"{\"path\":\"b.txt\",\"content\":\"hi\\n\"}","readOnly":false,
               "diff":"--- a/<work>/b.txt\n+++ b/<work>/b.txt\n@@ -0,0 +1 @@\n+hi\n","added":1}})",
           R"({"kind":"tool_result","tool":{"id":"c1","name":"write_file",
               "args":"{\"path\":\"b.txt\",\"content\":\"hi\\n\"}",
               "output":"wrote 3 bytes to <work>/b.txt","readOnly":false,"durationMs":"<ms>"}})",
           R"({"kind":"text","text":"I wrote b.txt."})",
           R"({"kind":"message","text":"I wrote b.txt."})",
           R"({"kind":"usage","usage":{"promptTokens":100,"completionTokens":10,
               "totalTokens":110,"cacheHitTokens":0,"cacheMissTokens":0,"source":"executor",
               "sessionCacheHitTokens":0,"sessionCacheMissTokens":0}})",
       })},
      {{"run", "-y", "--events-jsonl", "create b.txt"},
       "",
       runE2EExpected({
           R"({"schema_version":1,"sequence":1,"kind":"turn_started"})",
           R"({"schema_version":1,"sequence":2,"kind":"tool_dispatch","tool_id":"tool_1",
               "tool_name":"tool_name_1"})",
           R"({"schema_version":1,"sequence":3,"kind":"usage","usage":{"input_tokens":50,
               "output_tokens":5,"cache_hit_tokens":0,"cache_miss_tokens":0}})",
           R"({"schema_version":1,"sequence":4,"kind":"tool_dispatch","tool_id":"tool_1",
               "tool_name":"tool_name_1"})",
           R"({"schema_version":1,"sequence":5,"kind":"tool_result","tool_id":"tool_1",
               "tool_name":"tool_name_1","tool_duration_ms":"<ms>"})",
           R"({"schema_version":1,"sequence":6,"kind":"text"})",
           R"({"schema_version":1,"sequence":7,"kind":"message"})",
           R"({"schema_version":1,"sequence":8,"kind":"usage","usage":{"input_tokens":100,
               "output_tokens":10,"cache_hit_tokens":0,"cache_miss_tokens":0}})",
           R"({"schema_version":1,"sequence":9,"kind":"run_done","session_id":"<id>","ok":true,
               "duration_ms":"<ms>","num_turns":1,"usage":{"input_tokens":150,
               "output_tokens":15,"cache_hit_tokens":0,"cache_miss_tokens":0}})",
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 2]);
    StartVendor(kRunE2EWriteScript);
    auto r = Cli(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(FileText(fs::path(work()) / "b.txt"), "hi\n");
    if (c.records.empty()) {
      EXPECT_EQ(r.out, c.text);
      continue;
    }
    std::vector<json> want = c.records;
    if (c.args[2] == "--output-format=stream-json") want.push_back(json::parse(result_record));
    auto got = runE2ERecords(r.out, work());
    ASSERT_EQ(got.size(), want.size()) << r.out;
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], want[i]) << "record " << i + 1;
  }
  // Every run saved its transcript, with the tool call and the answer.
  const auto transcripts = Transcripts();
  ASSERT_EQ(transcripts.size(), std::size(cases));
  for (const auto& path : transcripts) {
    const std::string text = SavedText(path);
    EXPECT_NE(text.find("write_file"), std::string::npos) << path;
    EXPECT_NE(text.find("I wrote b.txt."), std::string::npos) << path;
  }
}

TEST_F(RunE2ETest, FailuresAndTheirExitCodes) {
  StartVendor(R"({"/v1/chat/completions": [
    {"error": "bad request here", "status": 400},
    {"error": "bad request here", "status": 400},
    {"error": "bad request here", "status": 400}]})");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // a part of standard error ("" for an empty one)
    std::string out;  // a part of standard output
  };
  const Case cases[] = {
      {{"run", "--bogus", "x"}, 2, "bogus", ""},
      {{"run", "--permission-mode", "plan", "x"},
       2,
       "error: --permission-mode plan requires an interactive session\n",
       ""},
      {{"-p", "--output-format", "yaml", "x"}, 2, "error: unknown output format", ""},
      {{"run", "--copy", "x"}, 2, "error: --copy requires --resume or --continue\n", ""},
      {{"run", "--max-steps", "many", "x"}, 2, "many", ""},
      {{"run", "-c", "x"}, 1, "no saved session to resume", ""},
      {{"run", "--resume", "/no/such.jsonl", "x"}, 1, "error: ", ""},
      {{"run", "--model", "nope/none", "x"}, 1, "error: ", ""},
      // The model refuses the request: an error line, or the error record in JSON.
      {{"run", "x"}, 1, "error: ", ""},
      {{"-p", "x"}, 1, "error: ", ""},
      {{"-p", "--output-format", "json", "x"}, 1, "", "\"is_error\":true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = Cli(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  }
  EXPECT_EQ(vendor_->Requests().size(), 3u);
}

TEST_F(RunE2ETest, TaskFromStandardInput) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"text": "piped answer"}, {"finish": "stop"}, {"done": true}]}]})");
  auto r = Cli({"-p"}, CliOptions{.input = "  explain\nthis code  \n"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "piped answer\n");
  EXPECT_EQ(UserText(0), "explain\nthis code");

  auto blank = Cli({"run"}, CliOptions{.input = " \n\t\n"});
  EXPECT_EQ(blank.exit_code, 2);
  EXPECT_EQ(blank.err, "usage: kestovan -p [--model NAME] <task>\n");
  EXPECT_EQ(vendor_->Requests().size(), 1u);
}

// A closed standard output is a write error: the run stops its output and exits 1, without
// being killed by SIGPIPE.
TEST_F(RunE2ETest, StandardOutputClosedEarly) {
  for (const char* form : {"stream-json", "json", "text"}) {
    SCOPED_TRACE(form);
    StartVendor(kRunE2EWriteScript);
    auto r = Cli({"-p", "-y", "--output-format", form, "create b.txt"},
                 CliOptions{.out = CliStdout::ClosedPipe});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("broken pipe"), std::string::npos) << r.err;
  }
}

TEST_F(RunE2ETest, MetricsFile) {
  StartVendor(kRunE2EWriteScript);
  const std::string path = dir_ / "metrics.json";
  auto r = Cli({"run", "-y", "--metrics", path, "create b.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text = FileText(path);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.rfind("{\n  \"", 0), 0u) << text;  // two-space indentation
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  json m = json::parse(text);
  EXPECT_EQ(m["prompt_tokens"], 150);
  EXPECT_EQ(m["completion_tokens"], 15);
  EXPECT_EQ(m["steps"], 2);
  for (const auto& [key, value] : m.items()) {
    if (key.rfind("capability_", 0) == 0) {
      EXPECT_NE(value, 0) << key;
    }
  }
}

// A run continues the saved session and holds its lease while its model stream is held open:
// a resume of the same session is refused with the holder's pid, a copy goes on; SIGTERM ends
// the held run cleanly, and the next run continues the session.
TEST_F(RunE2ETest, HeldOpenRunKeepsTheLeaseUntilSigterm) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"text": "first answer"}, {"finish": "stop"}, {"done": true}]},
    {"chat": [{"text": "never"}], "stall": true},
    {"chat": [{"text": "in the copy"}, {"finish": "stop"}, {"done": true}]},
    {"chat": [{"text": "after the signal"}, {"finish": "stop"}, {"done": true}]}]})");
  auto first = Cli({"-p", "first task"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(Transcripts().size(), 1u);
  const std::string session = Transcripts()[0].string();

  CliProcess held = Start({"run", "-c", "second task"});
  ASSERT_TRUE(vendor_->WaitForRequests(2));

  auto refused = Cli({"run", "--resume", session, "again"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("this session is in use by another Kestovan process (pid " +
                             std::to_string(held.pid)),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("--copy"), std::string::npos);
  EXPECT_EQ(Cli({"run", "-c", "again"}).exit_code, 1);

  auto copy = Cli({"-p", "-c", "--copy", "third task"});
  EXPECT_EQ(copy.exit_code, 0) << copy.err;
  EXPECT_EQ(copy.out, "in the copy\n");
  EXPECT_NE(copy.err.find("continuing in a session copy: "), std::string::npos);
  EXPECT_EQ(vendor_->Requests().size(), 3u);
  EXPECT_NE(json::parse(vendor_->Requests()[2]).dump().find("first task"), std::string::npos);

  ASSERT_EQ(kill(held.pid, SIGTERM), 0);
  auto ended = Wait(held, 30000);
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_NE(ended.err.find("error: "), std::string::npos) << ended.err;

  // The lease is free again: the session continues in place, told that its last turn was
  // interrupted.
  auto after = Cli({"-p", "--resume", session, "fourth task"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "after the signal\n");
  const std::string told = UserText(3);
  EXPECT_EQ(told.rfind("<interrupted-turn-recovery>\n", 0), 0u) << told;
  EXPECT_TRUE(told.ends_with("\n\nfourth task")) << told;
  EXPECT_NE(json::parse(vendor_->Requests()[3]).dump().find("first task"), std::string::npos);
}

// A transcript written by hand (messages only: no ".meta", no system message) resumed by a run
// that is terminated while the reply streams: the file keeps its messages, gains the prompt of the
// interrupted turn, and the next run continues it, told that the turn was interrupted.
TEST_F(RunE2ETest, SigtermKeepsTheTurnOfAHandWrittenTranscript) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"text": "partial repl"}, {"stall": true}]},
    {"chat": [{"text": "after the signal"}, {"finish": "stop"}, {"done": true}]}]})");
  const fs::path session = dir_ / "hand.jsonl";
  const std::string written =
      "{\"role\":\"user\",\"content\":\"hand question\"}\n"
      "{\"role\":\"assistant\",\"content\":\"hand answer\"}\n";
  std::ofstream(session) << written;

  CliProcess held = Start({"run", "--resume", session.string(), "second task"});
  ASSERT_TRUE(vendor_->WaitForRequests(1));
  // The partial reply reached the program before the signal.
  bool streamed = false;
  for (int waited = 0; !streamed && waited < 30000; waited += 10) {
    streamed = FileText(OutPath(held)).find("partial repl") != std::string::npos;
    if (!streamed) poll(nullptr, 0, 10);
  }
  ASSERT_TRUE(streamed) << FileText(ErrPath(held));
  ASSERT_EQ(kill(held.pid, SIGTERM), 0);
  auto ended = Wait(held, 30000);
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exit_code, 1) << ended.err;

  // Nothing of the hand-written file is lost; the prompt was saved after it, and the partial reply
  // is kept as the local record of the interrupted turn.
  const std::string saved = SavedText(session);
  EXPECT_TRUE(InOrder(saved, {"hand question", "hand answer", "second task", "partial repl"}));
  EXPECT_NE(saved.find("\"interrupted_turn\""), std::string::npos) << saved;
  // The transcript was written again whole, its lines kept as they were (behind a system message).
  EXPECT_NE(FileText(session).find(written), std::string::npos) << FileText(session);

  auto after = Cli({"-p", "--resume", session.string(), "third task"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "after the signal\n");
  const std::string told = UserText(1);
  EXPECT_EQ(told.rfind("<interrupted-turn-recovery>\n", 0), 0u) << told;
  EXPECT_TRUE(told.ends_with("\n\nthird task")) << told;
  const std::string sent = json::parse(vendor_->Requests()[1]).dump();
  for (const char* text : {"hand question", "hand answer", "second task"}) {
    EXPECT_NE(sent.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kestovan::clitest
