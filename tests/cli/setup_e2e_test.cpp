// "setup", "init", "config" and the resume picker as a user meets them: the built program with a
// private home folder, on a pipe and under tmux; the wizard adds a provider picked from the model
// list of a fake service on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat_harness.h"
#include "cli_harness.h"
#include "config/credentials/dotenv.h"

namespace kestovan::clitest {
namespace {

namespace fs = std::filesystem;

// An OpenAI-style service that only lists its models, at "/v1/models" and "/models"; it keeps the
// Authorization header of the last request.
class FakeModelService {
 public:
  FakeModelService() {
    auto list = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        authorization_ = req.get_header_value("Authorization");
      }
      res.set_content(
          R"({"object":"list","data":[{"id":"gamma-3"},{"id":"alpha-1"},{"id":"beta-2"}]})",
          "application/json");
    };
    server_.Get("/v1/models", list);
    server_.Get("/models", list);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections wait in the backlog until the loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeModelService() {
    // stop() only ends a running loop: wait (bounded) until it runs.
    for (int waited = 0; !server_.is_running() && waited < 5000; waited += 5) poll(nullptr, 0, 5);
    server_.stop();
    thread_.join();
  }
  FakeModelService(const FakeModelService&) = delete;
  FakeModelService& operator=(const FakeModelService&) = delete;

  int port() const { return port_; }
  std::string authorization() {
    std::lock_guard lock(mu_);
    return authorization_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mu_;
  std::string authorization_;
};

class SetupE2ETest : public ChatTest {
 protected:
  std::string configFile() const { return (fs::path(home()) / "config.toml").string(); }

  // $HOME is the program's home folder too, so its paths print with "~".
  CliOptions homeOptions(std::string input = "") const {
    return CliOptions{.env = {{"HOME", home()}}, .input = std::move(input)};
  }

  // kestovan-cli with args in a tmux pane, $HOME as the home folder.
  std::string tmuxCommand(const std::vector<std::string>& args) const {
    return TmuxCommand(args, {{"HOME", home()}});
  }

  // A server of its own for each use: a socket name used again could meet the last server
  // while it is still going away.
  std::string tmuxSocket(std::string_view what) const {
    static int uses = 0;
    return "kestovan-setup-e2e-" + std::string(what) + "-" + std::to_string(getpid()) + "-" +
           std::to_string(++uses);
  }
};

bool has(const std::string& pane, std::string_view text) {
  return pane.find(text) != std::string::npos;
}

// Waits until the pane shows text; false (after the bound) otherwise.
bool waitText(Tmux& tmux, std::string_view text, int limit_ms = 30000) {
  return tmux.WaitFor([&](const std::string& pane) { return has(pane, text); }, limit_ms);
}

// Picks a menu row by its search: "/" and the query one key at a time (a menu reads one key per
// read, so keys sent together would count as one), each waited for in the search bar, then Enter.
bool searchAndPick(Tmux& tmux, std::string_view query) {
  tmux.Keys({"/"});
  if (!waitText(tmux, "🔍 _")) return false;
  std::string typed;
  for (char c : query) {
    typed += c;
    tmux.Keys({"-l", std::string(1, c)});
    if (!waitText(tmux, "🔍 " + typed + "_")) return false;
  }
  tmux.Keys({"Enter"});
  return true;
}

// Types a line at a prompt once the prompt shows.
bool answer(Tmux& tmux, std::string_view prompt, const std::string& text) {
  if (!waitText(tmux, prompt)) return false;
  if (!text.empty()) tmux.Keys({"-l", text});
  tmux.Keys({"Enter"});
  return true;
}

TEST_F(SetupE2ETest, SetupOnAPipeWritesTheDefaultsOnceAndNeverOverwrites) {
  CliResult first = Cli({"setup"}, homeOptions());
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_TRUE(InOrder(first.out, {"Wrote ~/config.toml\n", "Next: run `kestovan setup`",
                                  "`kestovan run \"<task>\"`.\n"}));
  EXPECT_EQ(first.err, "");
  const std::string written = FileText(configFile());
  EXPECT_FALSE(written.empty());
  EXPECT_EQ(fs::status(configFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  std::ofstream(configFile(), std::ios::app) << "# mine\n";
  CliResult second = Cli({"setup"}, homeOptions("y\n"));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, configFile() + " already exists; not overwriting\n");
  EXPECT_EQ(FileText(configFile()), written + "# mine\n");

  // "--local" aims at the project file of the working folder.
  CliResult local = Cli({"setup", "--local"}, homeOptions());
  EXPECT_EQ(local.exit_code, 0) << local.err;
  EXPECT_TRUE(local.out.starts_with("Wrote kestovan.toml\n")) << local.out;
  EXPECT_TRUE(fs::exists(fs::path(work()) / "kestovan.toml"));
}

TEST_F(SetupE2ETest, InitPrintsItsHint) {
  CliResult r = Cli({"init"}, homeOptions());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "Project memory (AGENTS.md) is generated in-session: run `kestovan`, then `/init` — "
            "the model analyzes the codebase and writes it. For configuration, use `kestovan "
            "setup`.\n");
}

TEST_F(SetupE2ETest, ConfigLinesOfTheProgram) {
  struct step {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::vector<step> steps{
      {{"config"},
       2,
       "Usage:\n  kestovan config reasoning-language [--local] [auto|zh|en]\n"
       "  kestovan config currency [auto|CNY|USD]\n  kestovan config telemetry [auto|on|off]\n",
       ""},
      {{"config", "currency", "rmb"},
       2,
       "",
       "error: pricing currency \"rmb\": must be auto|CNY|USD\n"},
      {{"config", "currency", "cny"}, 0, "currency = \"CNY\" (resolved: CNY, ~/config.toml)\n", ""},
      {{"config", "telemetry", "OFF"}, 0, "cli_metrics = \"off\" (~/config.toml)\n", ""},
      {{"config", "telemetry"}, 0, "cli_metrics = \"off\"\n", ""},
      {{"config", "auto-plan", "on"},
       2,
       "",
       "error: automatic plan mode has been retired; use Plan Mode explicitly\n"},
      {{"config", "reasoning-language", "--local", "zh"},
       0,
       "reasoning_language = \"zh\" (kestovan.toml)\n",
       ""},
      {{"config", "reasoning-language"}, 0, "reasoning_language = \"zh\"\n", ""},
  };
  fs::create_directories(fs::path(home()) / "cli-telemetry-pending");
  for (const step& s : steps) {
    CliResult r = Cli(s.args, homeOptions());
    std::string shown;
    for (const auto& a : s.args) shown += " " + a;
    EXPECT_EQ(r.exit_code, s.code) << shown;
    EXPECT_EQ(r.out, s.out) << shown;
    EXPECT_EQ(r.err, s.err) << shown;
  }
  EXPECT_FALSE(fs::exists(fs::path(home()) / "cli-telemetry-pending"));
  EXPECT_TRUE(InOrder(FileText(fs::path(work()) / "kestovan.toml"),
                      {"[agent]", "reasoning_language = \"zh\""}));
}

TEST_F(SetupE2ETest, WizardAddsAProviderPickedFromTheServiceModelList) {
  FakeModelService service;
  ASSERT_GT(service.port(), 0);
  const std::string port = std::to_string(service.port());
  const std::string name = "custom-127-0-0-1-" + port;
  const std::string key_env = "CUSTOM_127_0_0_1_" + port + "_API_KEY";

  Tmux tmux(tmuxSocket("wizard"));
  tmux.NewSession(work(), tmuxCommand({"setup"}));
  ASSERT_TRUE(waitText(tmux, "Language · 语言")) << tmux.Capture();
  EXPECT_TRUE(has(tmux.Capture(), "中文 (简体)"));
  tmux.Keys({"Enter"});  // English, the first row under an English locale

  ASSERT_TRUE(waitText(tmux, "Provider configuration")) << tmux.Capture();
  std::string pane = tmux.Capture();
  EXPECT_TRUE(has(pane, "◆ Welcome to kestovan")) << pane;
  EXPECT_TRUE(has(pane, "No configuration found yet — let's set it up.")) << pane;
  EXPECT_TRUE(InOrder(pane, {"Add OpenAI-compatible provider", "Add Anthropic-compatible provider",
                             "Save and exit", "Cancel"}))
      << pane;

  ASSERT_TRUE(searchAndPick(tmux, "openai-")) << tmux.Capture();
  ASSERT_TRUE(waitText(tmux, "Select add method")) << tmux.Capture();
  ASSERT_TRUE(searchAndPick(tmux, "fetch")) << tmux.Capture();
  ASSERT_TRUE(answer(tmux, "Enter Base URL", "http://127.0.0.1:" + port + "/v1")) << tmux.Capture();
  // (A captured pane has no blanks at the ends of its lines.)
  ASSERT_TRUE(answer(tmux, "[" + key_env + "]:", "")) << tmux.Capture();
  ASSERT_TRUE(answer(tmux, "Enter API Key", "sk-wizard-7#x y")) << tmux.Capture();

  ASSERT_TRUE(waitText(tmux, "Select models to enable for custom")) << tmux.Capture();
  EXPECT_TRUE(has(tmux.Capture(), "Found 3 models for custom"));
  EXPECT_FALSE(has(tmux.Capture(), "sk-wizard-7")) << "the key is never shown";
  tmux.Keys({"Space"});  // the first row of the sorted list: alpha-1
  ASSERT_TRUE(waitText(tmux, "[x]")) << tmux.Capture();
  tmux.Keys({"Enter"});
  ASSERT_TRUE(waitText(tmux, "Added custom model: " + name + "/alpha-1")) << tmux.Capture();
  EXPECT_EQ(service.authorization(), "Bearer sk-wizard-7#x y");

  // Back in the manager: nothing is written before the save.
  ASSERT_TRUE(tmux.WaitFor([&](const std::string& p) {
    return p.rfind("Provider configuration") > p.rfind("Added custom model");
  })) << tmux.Capture();
  EXPECT_FALSE(fs::exists(configFile()));
  ASSERT_TRUE(searchAndPick(tmux, "save and")) << tmux.Capture();
  ASSERT_TRUE(waitText(tmux, "Save these changes? [Y/n]:")) << tmux.Capture();
  EXPECT_TRUE(has(tmux.Capture(), "Pending changes:"));
  tmux.Keys({"Enter"});

  EXPECT_EQ(TmuxExitCode(), 0) << tmux.Capture() << FileText(dir_ / "tmux-err");
  pane = tmux.Capture();
  EXPECT_TRUE(InOrder(pane, {"✓ Wrote ", "◆ Setup complete.", "Try: kestovan"})) << pane;

  const std::string saved = FileText(configFile());
  // The provider table, its keys aligned by the writer.
  EXPECT_TRUE(InOrder(saved, {"[[providers]]\nname        = \"" + name + "\"",
                              "base_url    = \"http://127.0.0.1:" + port + "/v1\"", "[\"alpha-1\"]",
                              "api_key_env = \"" + key_env + "\""}))
      << saved;
  EXPECT_EQ(saved.find("sk-wizard-7"), std::string::npos) << "no key in the configuration";
  auto credentials = config::readDotEnvFile((fs::path(home()) / ".env").string());
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->values[key_env], "sk-wizard-7#x y");
}

TEST_F(SetupE2ETest, ResumeOpensTheSessionPickerOverSavedSessions) {
  StartVendor(R"({"/v1/chat/completions": [
    {"chat": [{"text": "first answer"}, {"finish": "stop"}, {"done": true}]},
    {"chat": [{"text": "second answer"}, {"finish": "stop"}, {"done": true}]}]})");
  for (const char* task : {"first task", "second task"}) {
    CliResult run = Cli({"run", task});
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  Tmux tmux(tmuxSocket("resume"));
  tmux.NewSession(work(), tmuxCommand({"-r"}));
  ASSERT_TRUE(waitText(tmux, "Resume which session?"))
      << tmux.Capture() << FileText(dir_ / "tmux-err");
  ASSERT_TRUE(waitText(tmux, "1 turns · first task")) << tmux.Capture();
  const std::string pane = tmux.Capture();
  EXPECT_TRUE(InOrder(pane, {"1 turns · second task", "1 turns · first task"})) << pane;
  tmux.Keys({"q"});
  EXPECT_EQ(TmuxExitCode(), 1) << tmux.Capture();
  EXPECT_EQ(FileText(dir_ / "tmux-err"), "");
}

}  // namespace
}  // namespace kestovan::clitest
