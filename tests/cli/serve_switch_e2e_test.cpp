// "serve" replacing its controller and moving between sessions, as the page drives it over HTTP:
// a "/model" line with the event stream open (the stream, the conversation, the session grant and
// the session itself carry over, and no session end runs), an "/effort" line that edits the user
// file in place, and "/new", "/fork", "/resume" and "/delete-session" with the lease following the
// session, a second process holding one, and a job that outlives its teardown grace.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "serve_harness.h"
#include "session/lease.h"
#include "session/session_testing.h"
#include "testsupport/child.h"

namespace kestovan::clitest {
namespace {

using base::Json;

// A second process that takes the lease of a session path, writes "L" (or "E" when it cannot)
// and keeps it until its input reaches end of file.
KESTOVAN_TEST_CHILD(serve_e2e_hold_lease) { return session::testutil::HoldSessionLeaseChild(args); }

// A chat reply of text only.
std::string textReply(std::string_view text) {
  return R"({"chat": [{"text": ")" + std::string(text) +
         R"("}, {"finish": "stop"}, {"done": true}]})";
}
// A chat reply that calls one tool.
std::string toolReply(std::string_view id, std::string_view name, const Json& args) {
  const Json call = {{"index", 0}, {"id", id}, {"name", name}, {"arguments", args.dump()}};
  return Json{{"chat", Json::array({Json{{"tool_call", call}}, Json{{"finish", "tool_calls"}},
                                    Json{{"done", true}}})}}
      .dump();
}

class ServeSwitchE2ETest : public ServeTest {
 protected:
  // The vendor with these replies, and a user file with comments whose provider "local" offers
  // the models m1 and m2 and the effort levels low and high.
  void Setup(const std::vector<std::string>& replies, std::string_view agent = "") {
    std::string script = R"({"/v1/chat/completions": [)";
    for (size_t i = 0; i < replies.size(); ++i) script += (i ? ", " : "") + replies[i];
    script += "]}";
    StartVendor(script);
    // A current file (it names its version) is read as it is at the start, never rewritten.
    config_ =
        "# my own notes, kept\nconfig_version = 5\ndefault_model = "
        "\"local/m1\"\n\n[[providers]]\nname = "
        "\"local\"  # the scripted vendor\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:" +
        vendor_->port() +
        "/v1\"\nmodel = \"m1\"\nmodels = [\"m1\", \"m2\"]\napi_key_env = \"LOCAL_KEY\"\n"
        "supported_efforts = [\"low\", \"high\"]\n";
    if (!agent.empty()) config_ += "\n[agent]\n" + std::string(agent);
    std::ofstream(ConfigPath()) << config_;
  }
  std::string ConfigPath() const { return fs::path(home()) / "config.toml"; }
  serveRun Serve(std::map<std::string, std::string> env = {}) {
    env["LOCAL_KEY"] = "test-key";
    return StartServe({"--auth", "none"}, CliOptions{.env = env});
  }

  Json Get(int port, std::string_view target) {
    const serveAnswer a = serveCall(port, "GET", target);
    EXPECT_EQ(a.status, 200) << target << ": " << a.body;
    auto v = base::ParseJson(a.body);
    EXPECT_TRUE(v) << a.body;
    return v ? *v : Json();
  }
  serveAnswer Submit(int port, std::string_view input) {
    return servePost(port, "/submit", Json{{"input", input}}.dump());
  }
  // A prompt whose turn ends (its turn_done is the n-th on the stream).
  // A turn, done once its "turn_done" event arrived and the server no longer reports it running
  // (the turn's own end comes just after its last event; a switch is refused until then).
  void Turn(int port, serveStream& stream, std::string_view input, size_t n) {
    EXPECT_EQ(Submit(port, input).status, 202);
    EXPECT_TRUE(stream.WaitFor("\"kind\":\"turn_done\"", n)) << stream.Text();
    WaitNotRunning(port);
  }
  void WaitNotRunning(int port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Get(port, "/status").value("running", false) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The model requests of the turns: the list's title requests left out (the list asks the model
  // for the titles of saved sessions; with no reply left scripted it shows their previews).
  std::vector<std::string> TurnRequests() {
    std::vector<std::string> out;
    for (std::string& r : vendor_->Requests()) {
      if (r.find("Generate a very short title") == std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }
  // The transcript saved since before was taken ("" unless there is exactly one).
  std::string NewTranscript(const std::vector<fs::path>& before) {
    std::string found;
    for (const fs::path& p : Transcripts()) {
      if (std::find(before.begin(), before.end(), p) != before.end()) continue;
      if (!found.empty()) return "";
      found = p.string();
    }
    return found;
  }
  // The current session's transcript, as the list names it. Only once no scripted reply is left
  // that a title request could take.
  std::string CurrentSession(int port) {
    for (const Json& s : Get(port, "/sessions")) {
      if (s.value("current", false)) return s["path"].get<std::string>();
    }
    return "";
  }
  std::vector<std::string> SessionNames(int port) {
    std::vector<std::string> out;
    for (const Json& s : Get(port, "/sessions")) out.push_back(s["name"].get<std::string>());
    return out;
  }

  std::string config_;
};

// The model switch with the stream open: the stream goes on with the new controller, the status
// names the new model, the history keeps the conversation behind the new system prompt, a tool
// the user allowed for the session still runs without asking, a switch during a turn is refused,
// and a user-level session-end hook runs once, when the server stops, never at the switch.
TEST_F(ServeSwitchE2ETest, ModelSwitchKeepsTheStreamTheConversationAndTheGrant) {
  Setup({toolReply("c1", "write_file", {{"path", "a.txt"}, {"content", "one"}}),
         textReply("Wrote a."),
         toolReply("c2", "write_file", {{"path", "b.txt"}, {"content", "two"}}),
         textReply("Wrote b."), R"({"chat": [{"text": "thinking"}, {"stall": true}]})"},
        "system_prompt = \"First prompt.\"\n");
  const std::string marker = dir_ / "session-end";
  std::ofstream(fs::path(home()) / "settings.json")
      << Json{{"hooks", {{"SessionEnd", Json::array({{{"command", "echo end >> " + marker}}})}}}}
             .dump();
  serveRun run = Serve();
  ASSERT_GT(run.port, 0);
  const int port = run.port;
  serveStream stream(port);
  ASSERT_TRUE(stream.WaitFor(": connected"));

  // A write the user allows for the session.
  EXPECT_EQ(Submit(port, "write a").status, 202);
  ASSERT_TRUE(stream.WaitFor("\"kind\":\"approval_request\"")) << stream.Text();
  const std::string text = stream.Text();
  const size_t id_at = text.find("\"approval\":{\"id\":\"") + 18;
  const std::string id = text.substr(id_at, text.find('"', id_at) - id_at);
  EXPECT_EQ(servePost(port, "/approve", Json{{"id", id}, {"allow", true}, {"session", true}}.dump())
                .status,
            204);
  ASSERT_TRUE(stream.WaitFor("\"kind\":\"turn_done\"")) << stream.Text();
  EXPECT_TRUE(stream.WaitFor("Wrote a."));
  const std::string session = NewTranscript({});
  ASSERT_FALSE(session.empty());

  // The next controller is built from the configuration as it is now.
  std::string changed = config_;
  changed.replace(changed.find("First prompt."), 13, "Second prompt.");
  std::ofstream(ConfigPath()) << changed;
  const serveAnswer switched = Submit(port, "/model local/m2");
  EXPECT_EQ(switched.status, 204) << switched.body;
  EXPECT_EQ(Get(port, "/status")["label"], "m2");
  const Json history = Get(port, "/history");
  ASSERT_GE(history.size(), 4u) << history;
  EXPECT_EQ(history[0]["role"], "system");
  EXPECT_NE(history[0]["content"].get<std::string>().find("Second prompt."), std::string::npos);
  size_t systems = 0;
  for (const Json& m : history) systems += m["role"] == "system" ? 1 : 0;
  EXPECT_EQ(systems, 1u) << history;
  EXPECT_EQ(history[1]["role"], "user");
  EXPECT_NE(history[1]["content"].get<std::string>().find("write a"), std::string::npos);
  EXPECT_EQ(history.back()["content"], "Wrote a.");
  EXPECT_EQ(Transcripts(), std::vector<fs::path>{session});
  EXPECT_NE(FileText(session).find("Second prompt."), std::string::npos);
  EXPECT_FALSE(fs::exists(marker)) << "a session end ran at the switch";

  // The same stream shows the new controller's turn; the grant needs no second approval.
  EXPECT_EQ(Submit(port, "write b").status, 202);
  ASSERT_TRUE(stream.WaitFor("\"kind\":\"turn_done\"", 2)) << stream.Text();
  EXPECT_TRUE(stream.WaitFor("Wrote b."));
  EXPECT_EQ(stream.Count("\"kind\":\"approval_request\""), 1u) << stream.Text();
  EXPECT_EQ(FileText(fs::path(work()) / "b.txt"), "two");
  const std::vector<std::string> requests = TurnRequests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[2].find(R"(\"model\":\"m2\")"), std::string::npos) << requests[2];
  EXPECT_NE(requests[2].find("Second prompt."), std::string::npos);
  EXPECT_EQ(requests[2].find("First prompt."), std::string::npos);

  // Not while a turn runs.
  EXPECT_EQ(Submit(port, "take your time").status, 202);
  ASSERT_TRUE(vendor_->WaitForRequests(5));
  const serveAnswer busy = Submit(port, "/model local/m1");
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.body, "cannot switch model while active work or background jobs are running\n");
  EXPECT_EQ(Get(port, "/status")["label"], "m2");
  EXPECT_EQ(servePost(port, "/cancel", "{}").status, 204);
  ASSERT_TRUE(stream.WaitFor("\"kind\":\"turn_done\"", 3)) << stream.Text();
  WaitNotRunning(port);

  // A model runtime assembly cannot build: its text, and the session goes on.
  const serveAnswer unknown = Submit(port, "/model nowhere/x");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_TRUE(unknown.body.starts_with("switch model: ")) << unknown.body;
  EXPECT_EQ(Get(port, "/status")["label"], "m2");

  stream.Close();
  StopServe(run);
  EXPECT_EQ(FileText(marker), "end\n");
}

// The effort is stored inside the provider's own table of the user file, every other line as it
// was; a level the provider does not offer changes nothing.
TEST_F(ServeSwitchE2ETest, EffortSwitchEditsTheUserFileInPlace) {
  Setup({textReply("Done.")});
  serveRun run = Serve();
  ASSERT_GT(run.port, 0);
  const int port = run.port;
  const std::string before = FileText(ConfigPath());
  ASSERT_EQ(before, config_);

  const serveAnswer refused = Submit(port, "/effort medium");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "usage: /effort auto|low|high\n");
  EXPECT_EQ(FileText(ConfigPath()), before);

  const serveAnswer set = Submit(port, "/effort high");
  EXPECT_EQ(set.status, 204) << set.body;
  EXPECT_EQ(FileText(ConfigPath()), before + "effort = \"high\"\n");
  EXPECT_EQ(Get(port, "/status")["label"], "m1");

  // The next turn runs on a controller built with it.
  serveStream stream(port);
  ASSERT_TRUE(stream.WaitFor(": connected"));
  Turn(port, stream, "go", 1);
  const std::vector<std::string> requests = TurnRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find(R"(\"reasoning_effort\":\"high\")"), std::string::npos) << requests[0];

  EXPECT_EQ(Submit(port, "/effort auto").status, 204);
  EXPECT_EQ(FileText(ConfigPath()), before);
  stream.Close();
  StopServe(run);
}

// "/new" twice and a fork of turn 0: a file each, the lease on the current one only.
TEST_F(ServeSwitchE2ETest, NewAndForkMoveTheLease) {
  Setup({textReply("One."), textReply("Two."), textReply("Three.")});
  serveRun run = Serve();
  ASSERT_GT(run.port, 0);
  const int port = run.port;
  serveStream stream(port);
  ASSERT_TRUE(stream.WaitFor(": connected"));
  auto heldElsewhere = [](const std::string& path) {
    auto lease = session::TryAcquireSessionLease(path);
    if (!lease) return true;
    session::ReleaseSessionLease(*lease);
    return false;
  };

  Turn(port, stream, "first", 1);
  const std::string first = NewTranscript({});
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(heldElsewhere(first));
  EXPECT_EQ(servePost(port, "/new", "{}").status, 204);
  std::vector<fs::path> before = Transcripts();
  Turn(port, stream, "second", 2);
  const std::string second = NewTranscript(before);
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(heldElsewhere(second));
  EXPECT_FALSE(heldElsewhere(first));
  EXPECT_EQ(servePost(port, "/new", "{}").status, 204);
  before = Transcripts();
  Turn(port, stream, "third", 3);
  const std::string third = NewTranscript(before);
  ASSERT_FALSE(third.empty());
  EXPECT_TRUE(heldElsewhere(third));
  EXPECT_FALSE(heldElsewhere(second));
  EXPECT_EQ(Transcripts().size(), 3u);

  const serveAnswer bad = servePost(port, "/fork", R"({"turn": -1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "missing turn\n");
  const serveAnswer forked = servePost(port, "/fork", R"({"turn": 0, "name": ""})");
  ASSERT_EQ(forked.status, 200) << forked.body;
  auto path = base::ParseJson(forked.body);
  ASSERT_TRUE(path) << forked.body;
  const std::string fork = (*path)["path"].get<std::string>();
  EXPECT_TRUE(fs::exists(fork));
  EXPECT_EQ(CurrentSession(port), fork);
  EXPECT_TRUE(heldElsewhere(fork));
  EXPECT_FALSE(heldElsewhere(third));
  stream.Close();
  StopServe(run);
}

// "/resume" stays inside the session folder, and a session another process holds is refused.
TEST_F(ServeSwitchE2ETest, ResumeOnlyInsideTheFolderAndNotWhatAnotherProcessHolds) {
  Setup({textReply("Saved one."), textReply("Current one.")});
  serveRun run = Serve();
  ASSERT_GT(run.port, 0);
  const int port = run.port;
  serveStream stream(port);
  ASSERT_TRUE(stream.WaitFor(": connected"));
  Turn(port, stream, "the saved session", 1);
  const std::string saved = NewTranscript({});
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(servePost(port, "/new", "{}").status, 204);
  const std::vector<fs::path> before = Transcripts();
  Turn(port, stream, "the current session", 2);
  const std::string current = NewTranscript(before);
  ASSERT_FALSE(current.empty());
  const fs::path folder = fs::path(saved).parent_path();

  // A transcript outside the folder, reached through a link inside it.
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::copy_file(saved, outside / "far.jsonl");
  fs::create_symlink(outside / "far.jsonl", folder / "link.jsonl");
  std::string events = saved.substr(0, saved.size() - 6) + ".events.jsonl";
  std::ofstream(events, std::ios::app).flush();
  struct Case {
    std::string path;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {(folder / "link.jsonl").string(), 403, "path outside session dir"},
      {(outside / "far.jsonl").string(), 403, "path outside session dir"},
      {events, 400, "invalid session path"},
      {folder.string(), 400, "invalid session path"},
      {(folder / "missing.jsonl").string(), 400, "invalid session path"},
  };
  for (const Case& c : cases) {
    const serveAnswer a = servePost(port, "/resume", Json{{"path", c.path}}.dump());
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.text + "\n") << c.path;
  }
  EXPECT_EQ(CurrentSession(port), current);

  // Another process holds the saved session.
  int ready[2], hold[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  const pid_t holder =
      testsupport::SpawnChild("serve_e2e_hold_lease", {saved}, {.in = hold[0], .out = ready[1]});
  ASSERT_GT(holder, 0);
  close(ready[1]);
  close(hold[0]);
  char status = 0;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  close(ready[0]);
  ASSERT_EQ(status, 'L');
  const serveAnswer held = servePost(port, "/resume", Json{{"path", saved}}.dump());
  EXPECT_EQ(held.status, 409);
  EXPECT_TRUE(held.body.starts_with("this session is in use by another Kestovan process (pid " +
                                    std::to_string(holder)))
      << held.body;
  EXPECT_TRUE(held.body.ends_with("; close the other Kestovan window or process first\n"))
      << held.body;
  EXPECT_EQ(CurrentSession(port), current);
  const serveAnswer del =
      servePost(port, "/delete-session", Json{{"name", fs::path(saved).stem().string()}}.dump());
  EXPECT_EQ(del.status, 409);
  EXPECT_TRUE(fs::exists(saved));
  close(hold[1]);
  EXPECT_EQ(testsupport::WaitChild(holder), 0);

  // Let go: resumed, with its conversation.
  const serveAnswer ok = servePost(port, "/resume", Json{{"path", saved}}.dump());
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(CurrentSession(port), saved);
  const Json history = Get(port, "/history");
  EXPECT_EQ(history.back()["content"], "Saved one.");
  stream.Close();
  StopServe(run);
}

// "/delete-session": the refusals, a name without files, and a session whose background job
// outlives the teardown grace: hidden at once, its files gone once the job has ended.
TEST_F(ServeSwitchE2ETest, DeleteRefusesTheCurrentSessionAndWaitsForNoJob) {
  const Json background = {{"command", "trap '' TERM; sleep 30"}, {"run_in_background", true}};
  Setup({toolReply("c1", "bash", background), textReply("Started."), textReply("Other.")});
  serveRun run = Serve({{"KESTOVAN_JOB_TEARDOWN_GRACE", "1ms"}});
  ASSERT_GT(run.port, 0);
  const int port = run.port;
  serveStream stream(port);
  ASSERT_TRUE(stream.WaitFor(": connected"));
  EXPECT_EQ(servePost(port, "/tool-approval-mode", R"({"mode": "yolo"})").status, 204);
  Turn(port, stream, "start the watcher", 1);
  const std::string watched = NewTranscript({});
  ASSERT_FALSE(watched.empty());
  const std::string name = fs::path(watched).stem().string();

  struct Case {
    std::string name;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {name, 409, "cannot delete active session"},
      {"a/b", 400, "invalid session name"},
      {name + ".events", 400, "invalid session name"},
      {std::string("keepme\0x", 8), 400, "invalid session name"},
      {"", 400, "name required"},
      {"never-was", 204, ""},
  };
  for (const Case& c : cases) {
    const serveAnswer a = servePost(port, "/delete-session", Json{{"name", c.name}}.dump());
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.text.empty() ? "" : c.text + "\n") << c.name;
  }
  EXPECT_TRUE(fs::exists(watched));

  EXPECT_EQ(servePost(port, "/new", "{}").status, 204);
  Turn(port, stream, "elsewhere", 2);
  const auto asked = std::chrono::steady_clock::now();
  const serveAnswer deleted = servePost(port, "/delete-session", Json{{"name", name}}.dump());
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
  const std::vector<std::string> listed = SessionNames(port);
  EXPECT_EQ(std::find(listed.begin(), listed.end(), name), listed.end());
  EXPECT_EQ(listed.size(), 1u);
  bool gone = false;
  for (int waited = 0; waited < 60000 && !gone; waited += 20) {
    gone = !fs::exists(watched);
    if (!gone) poll(nullptr, 0, 20);
  }
  EXPECT_TRUE(gone);
  stream.Close();
  StopServe(run);
}

}  // namespace
}  // namespace kestovan::clitest
