// A one-shot run killed with SIGKILL at many points of a scripted multi-round run, then resumed
// with "-c": every tool round that had finished before the kill is in the resumed conversation,
// and the files the killed process left load without repair beyond cutting a torn log tail.
//
// "Finished" is what the test can observe: the vendor received request k + 1, so round k (the
// model's reply k, its tool call and the result) was complete before the process went on. The
// program saves at every step boundary before its next request, so that round must be on disk.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace kestovan::clitest {
namespace {

using nlohmann::json;

constexpr int kKillRounds = 4;

// Round k writes f<k>.txt through call "c<k>"; the pauses stretch each step so that kills land
// inside streams as well as between them.
std::string killScript() {
  json replies = json::array();
  for (int k = 1; k <= kKillRounds; k++) {
    json args = {{"path", "f" + std::to_string(k) + ".txt"}, {"content", std::to_string(k) + "\n"}};
    replies.push_back({{"chat",
                        {{{"delay_ms", 15}},
                         {{"tool_call",
                           {{"index", 0},
                            {"id", "c" + std::to_string(k)},
                            {"name", "write_file"},
                            {"arguments", args.dump()},
                            {"pieces", 3}}}},
                         {{"delay_ms", 15}},
                         {{"finish", "tool_calls"}},
                         {{"done", true}}}}});
  }
  replies.push_back(
      {{"chat",
        {{{"delay_ms", 15}}, {{"text", "all written"}}, {{"finish", "stop"}}, {{"done", true}}}}});
  return json{{"/v1/chat/completions", replies}}.dump();
}

constexpr std::string_view kResumeScript = R"({"/v1/chat/completions": [
  {"chat": [{"text": "resumed"}, {"finish": "stop"}, {"done": true}], "times": 3}]})";

std::vector<std::string> killLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The transcript, its ".meta" and its event log as a load finds them: the transcript whole, the
// log a clean chain of records from one writer, of which only the last line may be cut short.
void expectLoadableWithoutRepair(const fs::path& transcript) {
  for (const auto& line : killLines(transcript)) {
    EXPECT_TRUE(json::accept(line)) << transcript << ": " << line;
  }
  const std::string meta = FileText(transcript.string() + ".meta");
  EXPECT_TRUE(json::accept(meta)) << meta;

  const std::string log = FileText(EventLogOf(transcript));
  ASSERT_FALSE(log.empty()) << "no event log beside " << transcript;
  std::istringstream in(log);
  int64_t count = 0, revision = 0, records = 0;
  for (std::string line; std::getline(in, line);) {
    const bool last = in.peek() == EOF;
    const bool complete = !last || log.back() == '\n';
    json r = json::parse(line, nullptr, false);
    if (!complete && r.is_discarded()) break;  // the torn tail a load cuts off
    ASSERT_FALSE(r.is_discarded()) << "record " << records + 1 << ": " << line;
    records++;
    EXPECT_EQ(r.value("schema_version", 0), 1);
    EXPECT_EQ(r.value("base_revision", int64_t{0}), revision) << line;
    revision = r.value("revision", int64_t{0});
    const size_t added = r["messages"].size();
    if (r["type"] == "replace") {
      count = static_cast<int64_t>(added);
    } else {
      ASSERT_EQ(r["type"], "append") << line;
      EXPECT_EQ(r.value("message_index", int64_t{0}), count) << line;
      count += static_cast<int64_t>(added);
    }
  }
  EXPECT_GE(records, 1);
}

// The tool results a request sent to the model, by call id, and its last user message.
struct KillRequest {
  std::map<std::string, std::string> results;
  std::string user;
};

KillRequest killRequest(const std::string& request_line) {
  KillRequest out;
  json body = json::parse(json::parse(request_line)["body"].get<std::string>());
  for (const auto& m : body["messages"]) {
    if (!m["content"].is_string()) continue;
    if (m.value("role", "") == "tool") out.results[m.value("tool_call_id", "")] = m["content"];
    if (m.value("role", "") == "user") out.user = m["content"];
  }
  return out;
}

// What the recovery note of an interrupted turn lists as completed ("" without a note).
std::string killCompletedTools(const std::string& user) {
  const size_t from = user.find("completed_tools:");
  if (from == std::string::npos) return {};
  return user.substr(from, user.find("interrupted_tools:", from) - from);
}

class KillE2ETest : public CliTest {};

TEST_F(KillE2ETest, KilledRunLosesNoFinishedRound) {
  // First the reported case (killed once all rounds are done, while the answer streams), then
  // kills at random points. Fixed seed: a failure names its trial and repeats.
  struct Trial {
    int requests;  // kill once the vendor received this many requests...
    int delay_ms;  // ...and this much later
  };
  std::vector<Trial> trials{{kKillRounds + 1, 0}, {kKillRounds, 40}};
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> pick_request(1, kKillRounds + 1), pick_delay(0, 60);
  for (int i = 0; i < 8; i++) trials.push_back({pick_request(rng), pick_delay(rng)});

  for (size_t t = 0; t < trials.size(); t++) {
    const Trial& trial = trials[t];
    SCOPED_TRACE("trial " + std::to_string(t) + ": kill after request " +
                 std::to_string(trial.requests) + " + " + std::to_string(trial.delay_ms) + " ms");
    fs::remove_all(home());
    fs::remove_all(work());
    fs::create_directories(home());
    fs::create_directories(fs::path(work()) / ".git");

    size_t received = 0;
    {
      ScriptedVendor vendor(dir_ / "script.json", killScript(), dir_ / "requests.jsonl");
      ASSERT_FALSE(vendor.port().empty());
      ConfigureModel(vendor.port());
      CliProcess run =
          Start({"-p", "--permission-mode", "bypassPermissions", "write the four files"});
      ASSERT_TRUE(vendor.WaitForRequests(static_cast<size_t>(trial.requests)));
      // The fault injection itself: a pause of chosen length, not a wait for a condition.
      poll(nullptr, 0, trial.delay_ms);
      kill(run.pid, SIGKILL);
      CliResult killed = Wait(run);
      // A run that ended on its own before the kill is a valid point too.
      EXPECT_TRUE(killed.signal == SIGKILL || killed.exit_code == 0) << killed.err;
      received = vendor.Requests().size();
    }

    // Round k finished when request k + 1 arrived: its file is there.
    const int finished = static_cast<int>(received) - 1;
    for (int k = 1; k <= finished; k++) {
      EXPECT_TRUE(fs::exists(fs::path(work()) / ("f" + std::to_string(k) + ".txt"))) << k;
    }
    const auto transcripts = Transcripts();
    ASSERT_EQ(transcripts.size(), 1u) << "the question was saved before the first request";
    expectLoadableWithoutRepair(transcripts[0]);

    ScriptedVendor vendor(dir_ / "resume.json", kResumeScript, dir_ / "resumed.jsonl");
    ConfigureModel(vendor.port());
    CliResult resumed = Cli({"-p", "-c", "go on"});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    ASSERT_GE(vendor.Requests().size(), 1u);
    const KillRequest sent = killRequest(vendor.Requests()[0]);
    for (int k = 1; k <= finished; k++) {
      auto it = sent.results.find("c" + std::to_string(k));
      EXPECT_TRUE(it != sent.results.end() && it->second.starts_with("wrote "))
          << "round " << k << " was lost";
    }
    // A saved call whose process died before its result gets a stand-in result, and the
    // recovery note counts it as interrupted; a real result has its effect.
    const std::string completed = killCompletedTools(sent.user);
    for (const auto& [id, content] : sent.results) {
      const std::string file = "f" + id.substr(1) + ".txt";
      if (content.starts_with("[no result:")) {
        EXPECT_EQ(completed.find(file), std::string::npos) << id << " listed as completed";
        continue;
      }
      EXPECT_TRUE(fs::exists(fs::path(work()) / file)) << id << ": " << content;
    }
  }
}

}  // namespace
}  // namespace kestovan::clitest
