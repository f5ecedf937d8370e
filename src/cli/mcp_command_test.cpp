// The "mcp" command over a private home and workspace: the configuration files are real, the
// readiness probe of user servers is replaced by a recording fake; a workspace-declared server is
// probed for real (the reference MCP server of third_party/npm) once its launch is approved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "cli/mcp.h"
#include "cli/mcp_testing.h"
#include "config/config.h"
#include "config/load/load.h"
#include "config/mcp/activation.h"
#include "config/mcp/plugins.h"
#include "control/mcp_testing.h"
#include "control/mcpservers.h"
#include "mcp/install_result.h"
#include "mcp/lookup.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

using ::testing::HasSubstr;
using testsupport::FileText;
using testsupport::WriteFile;

// What one command run left behind. The tests expect code 0 for success, 1 for a request that
// could not be carried out and 2 for wrong usage. The two streams are kept apart because several
// tests require one of them to be empty.
struct mcpRun {
  int code = -1;
  std::string out, err;
};

// Gives each test its own temporary directory with a workspace inside, and makes that workspace
// the current directory of the process. Since the current directory is shared by the whole
// process, these tests must not run on parallel threads.
class MCPCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory has to exist before the process can move into it, and the old path has to be
    // read before the move, or TearDown would have nowhere to return to.
    std::filesystem::create_directories(ws());
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(ws());
  }
  // Runs before the members are destroyed, so the process has left the temporary directory by the
  // time dir_ goes away.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  std::string ws() const { return dir_.path() + "/ws"; }
  // A server written here belongs to the user. One written to .mcp.json or kestovan.toml under
  // ws() is declared by the workspace and follows other rules for updates.
  std::string userFile() const { return env_.home + "/config.toml"; }

  mcpRun run(const ArgList& args) {
    // The command writes to C streams, so temporary files stand in for stdout and stderr. They
    // must be read before fclose, because a tmpfile is deleted when it is closed.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    mcpRun r;
    r.code = mcpCommandWith(args, out, err);
    r.out = testsupport::StreamText(out);
    r.err = testsupport::StreamText(err);
    std::fclose(out);
    std::fclose(err);
    return r;
  }

  // Whether the server is switched on in this workspace: its override, else its auto_start.
  bool enabled(const config::PluginEntry& entry) {
    auto on = config::DefaultMCPActivationStore()->IsEnabled(ws(), entry);
    EXPECT_TRUE(on) << on.error().Message();
    // A failed lookup has already failed the test above; it is reported as off so that the missing
    // value is never dereferenced.
    return on && *on;
  }

  // Member order matters: env_ is built from dir_.path(), so dir_ must be constructed before it
  // and is destroyed after it.
  testsupport::TempDir dir_;
  control::mcp_testing::Environment env_{dir_.path()};
  std::filesystem::path old_cwd_;
  // Not passed to run(). A test sets probeAnswer or confirmAnswer before a run and reads probed
  // and questions afterwards; both records grow until the test clears them.
  mcpFakeSteps steps_;
};

// The same help text goes to stdout in all three cases and only the rest differs: no word gives
// code 2 with an empty stderr, a help word gives code 0, and an unknown word gives code 2 with a
// message on stderr.
TEST_F(MCPCommandTest, HelpAndUnknownWords) {
  const mcpRun none = run({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "");
  EXPECT_THAT(none.out,
              ::testing::StartsWith("Manage MCP servers (global installs use config.toml"));
  for (const char* word : {"--help", "-h", "help"}) {
    const mcpRun help = run({word});
    EXPECT_EQ(help.code, 0) << word;
    EXPECT_EQ(help.out, none.out) << word;
  }
  // Subcommands match exactly: other letter case, a longer word or leading dashes are not accepted
  // for "list".
  for (const char* word : {"LIST", "lists", "--list"}) {
    const mcpRun bad = run({word});
    EXPECT_EQ(bad.code, 2) << word;
    EXPECT_EQ(bad.err, "unknown mcp subcommand \"" + std::string(word) + "\"\n\n");
    EXPECT_EQ(bad.out, none.out);
  }
  // The notes of the usage forms start in column 54, those of the flags in column 32.
  for (const char* note : {"stdio argv (no shell)", "legacy stdio form", "remote HTTP"}) {
    const size_t at = none.out.find(note);
    ASSERT_NE(at, std::string::npos) << note;
    // The distance from the preceding newline is a column counted from 1, since the first
    // character of a line lies one past that newline.
    EXPECT_EQ(at - none.out.rfind('\n', at), 54u) << note;
  }
  for (const char* note : {"remote transport", "set an environment", "set an HTTP header"}) {
    const size_t at = none.out.find(note);
    ASSERT_NE(at, std::string::npos) << note;
    EXPECT_EQ(at - none.out.rfind('\n', at), 32u) << note;
  }
}

// An alias answers with the usage of its main word: "rm" shows remove and "connect" shows retry. A
// missing name is a usage error with code 2, while a name that is not configured gives code 1.
TEST_F(MCPCommandTest, MissingNamesAreUsageErrors) {
  for (const auto& [word, usage] : std::vector<std::pair<std::string, std::string>>{
           {"get", "usage: kestovan mcp get <name>"},
           {"remove", "usage: kestovan mcp remove <name>"},
           {"rm", "usage: kestovan mcp remove <name>"},
           {"enable", "usage: kestovan mcp enable <name>"},
           {"disable", "usage: kestovan mcp disable <name>"},
           {"retry", "usage: kestovan mcp retry <name>"},
           {"connect", "usage: kestovan mcp retry <name>"},
           {"update", "usage: kestovan mcp update <name>"},
       }) {
    const mcpRun r = run({word});
    EXPECT_EQ(r.code, 2) << word;
    EXPECT_EQ(r.err, usage + "\n") << word;
  }
  const mcpRun add = run({"add"});
  EXPECT_EQ(add.code, 2);
  EXPECT_EQ(add.err, "mcp add: missing server name, command, or URL\n");
}

TEST_F(MCPCommandTest, GetAndListShowDeclarationsWithSecretsMasked) {
  EXPECT_EQ(run({"list"}).out, "no MCP servers configured\n");
  // Each value tests one masking rule. API_TOKEN is hidden because of its key, ENDPOINT because
  // its value contains "BEARER" in whatever case, and LOG_LEVEL stays readable. The first address
  // carries a secret parameter and the last one does not.
  WriteFile(
      userFile(),
      "[[plugins]]\nname = \"fs\"\ncommand = \"npx\"\n"
      "args = [\"-y\", \"srv\", \"--token\", \"abc123\"]\n"
      "env = { LOG_LEVEL = \"info\", API_TOKEN = \"t\", ENDPOINT = \"x BEARER y\" }\n\n"
      "[[plugins]]\nname = \"a-rather-long-server-name\"\ntype = \"http\"\n"
      "url = \"https://h.example/mcp?b=%7e&api_key=s\"\n"
      "headers = { Authorization = \"Bearer t\", Accept = \"json\" }\n"
      "auto_start = false\n\n"
      "[[plugins]]\nname = \"plain\"\ntype = \"sse\"\nurl = \"https://h.example/sse?b=%7e\"\n");

  const mcpRun fs = run({"get", "fs"});
  EXPECT_EQ(fs.code, 0) << fs.err;
  // The word after "--token" is hidden while the option itself stays visible. Variables come out
  // sorted by key, not in the order of the file, which keeps the output stable.
  EXPECT_EQ(fs.out,
            "name: fs\ntype: stdio\ncommand: npx\n"
            "args: -y\n      srv\n      --token\n      <redacted>\n"
            "env:\n  API_TOKEN=[redacted]\n  ENDPOINT=[redacted]\n  LOG_LEVEL=info\n");
  const mcpRun web = run({"get", "a-rather-long-server-name"});
  // Hiding a parameter rebuilds the query: keys are sorted, "%7e" becomes "~" and the brackets of
  // the mask are escaped. The "plain" server below has nothing to hide, so its address is printed
  // exactly as written, "%7e" included.
  EXPECT_EQ(web.out,
            "name: a-rather-long-server-name\ntype: http\n"
            "url: https://h.example/mcp?api_key=%5Bredacted%5D&b=~\n"
            "headers:\n  Accept=json\n  Authorization=[redacted]\nauto_start: false\n");

  const mcpRun list = run({"ls"});
  EXPECT_EQ(list.code, 0);
  // Servers keep the order of the file. Names are padded to 16 characters plus a space; the
  // 25-character name is not cut and merely pushes its own line to the right. The auto_start note
  // appears only for the server that sets it to false.
  EXPECT_EQ(list.out,
            "fs               (stdio)  npx -y srv --token <redacted>\n"
            "a-rather-long-server-name (http) [auto_start=false]  "
            "https://h.example/mcp?api_key=%5Bredacted%5D&b=~\n"
            "plain            (sse)  https://h.example/sse?b=%7e\n");

  // get matches the word as typed; enable trims it.
  const mcpRun padded = run({"get", " fs"});
  EXPECT_EQ(padded.code, 1);
  EXPECT_EQ(padded.err, "no MCP server named \" fs\" in config\n");
  const mcpRun enable = run({"enable", " fs"});
  EXPECT_EQ(enable.code, 0) << enable.err;
  EXPECT_EQ(enable.out,
            "enabled MCP server \"fs\" \u2014 tools restore from cache; process starts on first "
            "call\n");
}

TEST_F(MCPCommandTest, EnableDisableRetryAndRemove) {
  WriteFile(userFile(), "[[plugins]]\nname = \"fs\"\ncommand = \"srv\"\n");
  WriteFile(ws() + "/.mcp.json", R"({"mcpServers": {"proj": {"command": "psrv"}}})");
  // Hand-written copies of the two declarations, each with the source its file stands for. The
  // command reads the files; these copies are only what enabled() asks the activation store about.
  const config::PluginEntry fs{.name = "fs", .command = "srv", .source = "user_config"};
  const config::PluginEntry proj{.name = "proj", .command = "psrv", .source = "project_mcp_json"};

  const mcpRun off = run({"disable", "fs"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out,
            "disabled MCP server \"fs\" \u2014 tools removed from the catalog; authorization "
            "retained\n");
  EXPECT_FALSE(enabled(fs));
  for (const char* word : {"retry", "connect"}) {
    // Switched off again in each round. Otherwise "connect" would find the server already on from
    // "retry" and the check would prove nothing.
    ASSERT_EQ(run({"disable", "fs"}).code, 0);
    const mcpRun on = run({word, "fs"});
    EXPECT_EQ(on.code, 0) << word;
    EXPECT_THAT(on.out, ::testing::StartsWith("enabled MCP server \"fs\"")) << word;
    EXPECT_TRUE(enabled(fs)) << word;
  }
  EXPECT_TRUE(steps_.probed.empty());  // nothing is started

  // A project server's override is the workspace's; removing the server clears it.
  ASSERT_EQ(run({"disable", "proj"}).code, 0);
  EXPECT_FALSE(enabled(proj));
  const mcpRun removed = run({"remove", "proj"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed MCP server \"proj\"\n");
  EXPECT_THAT(FileText(ws() + "/.mcp.json"), ::testing::Not(HasSubstr("psrv")));
  // With the same declaration back in place, an "off" override that had outlived the removal would
  // make the next check fail.
  WriteFile(ws() + "/.mcp.json", R"({"mcpServers": {"proj": {"command": "psrv"}}})");
  EXPECT_TRUE(enabled(proj));

  // All four words look the name up first and fail alike, with code 1 and one shared message.
  for (const auto& args : std::vector<ArgList>{
           {"remove", "nope"}, {"enable", "nope"}, {"disable", "nope"}, {"update", "nope"}}) {
    const mcpRun r = run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, "no MCP server named \"nope\" in config\n") << args[0];
  }
}

TEST_F(MCPCommandTest, AddSavesOnlyWhatTheProbeAccepts) {
  struct tc {
    std::string name;
    // What the fake probe returns: the result, and beside it an error that is empty only when the
    // server is ready.
    std::pair<mcp::MCPInstallResult, base::Error> answer;
    int code;
    std::string out, err;
  };
  // Its text differs from the messages inside the results. The expected "exec: no such file"
  // therefore shows that the command reports the result's message and not this error. The "auth"
  // row also carries the error, yet it is saved and exits with 0.
  const base::Error failed = base::NewError("failed");
  for (const tc& c : std::vector<tc>{
           {"ready",
            {mcp::ReadyInstallResult("ready", 4), {}},
            0,
            "added MCP server \"ready\" \u2014 ready with 4 tools\n",
            ""},
           {"auth",
            {mcp::InstallResultForError("auth", base::NewError("http 401: unauthorized")), failed},
            0,
            "added MCP server \"auth\" \u2014 authentication required; finish authentication and "
            "retry\n",
            ""},
           {"broken",
            {mcp::InstallResultForError("broken", base::NewError("exec: no such file")), failed},
            1,
            "",
            "MCP server \"broken\" was not added: exec: no such file\n"},
       }) {
    steps_.probeAnswer = c.answer;
    // The option stands before "prog" because the words after the command belong to the program,
    // which is why "x" ends up in args.
    const mcpRun r = run({"add", c.name, "--env", "A=1", "prog", "x"});
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    ASSERT_FALSE(steps_.probed.empty());
    // The record grows with every row, so the latest entry is the one to compare. It has no
    // source, since the comparison covers that field as well.
    EXPECT_EQ(steps_.probed.back(),
              (config::PluginEntry{
                  .name = c.name, .command = "prog", .args = {"x"}, .env = {{"A", "1"}}}));
  }
  // Kept for a second use below, where the refused names must leave the file exactly as it is now.
  const std::string saved = FileText(userFile());
  EXPECT_THAT(saved, HasSubstr("\"ready\""));
  EXPECT_THAT(saved, HasSubstr("\"auth\""));
  EXPECT_THAT(saved, ::testing::Not(HasSubstr("broken")));

  // Taken names: a global one, and one only the workspace's .mcp.json declares.
  WriteFile(ws() + "/.mcp.json", R"({"mcpServers": {"dup": {"command": "x"}}})");
  // Emptied so that the later checks count only the runs from here on.
  steps_.probed.clear();
  config::InstalledPluginPackage pkg{.Name = "pk", .Root = dir_.path() + "/pk"};
  pkg.MCPServers["pkgsrv"] = {.Command = "pkgprog"};
  // The loader is global to the process and this lambda refers to the local pkg, so the previous
  // loader must be back before pkg goes out of scope. The loop in between uses only EXPECT, which
  // does not return early, so the restoring call is reached.
  const config::InstalledPluginPackageLoader previous = config::SetInstalledPluginPackageLoader(
      [&](const std::string&) { return config::InstalledPluginPackages{.Packages = {pkg}}; });
  for (const char* name : {"ready", "dup", "pkgsrv"}) {
    const mcpRun r = run({"add", name, "prog"});
    EXPECT_EQ(r.code, 1) << name;
    EXPECT_EQ(r.err, "MCP server \"" + std::string(name) +
                         "\" is already configured; remove it first or choose another name\n");
  }
  config::SetInstalledPluginPackageLoader(previous);
  // A taken name is refused before the probe, so no server is started for it.
  EXPECT_TRUE(steps_.probed.empty());
  EXPECT_EQ(FileText(userFile()), saved);

  // Options right after a lone address are that server's; it is saved as the user's own, on.
  steps_.probeAnswer = {mcp::ReadyInstallResult("api", 2), {}};
  const mcpRun remote = run({"add", "https://api.example.com/v1", "--header", "X-Team=core"});
  EXPECT_EQ(remote.code, 0) << remote.err;
  // Guards the index below: exactly one probe since the record was cleared.
  ASSERT_EQ(steps_.probed.size(), 1u);
  EXPECT_EQ(steps_.probed[0], (config::PluginEntry{.name = "api",
                                                   .type = "http",
                                                   .url = "https://api.example.com/v1",
                                                   .headers = {{"X-Team", "core"}}}));
  // Loads the configuration again from the files, so the checks below see what was saved and not
  // what the command held in memory.
  base::Result<config::Config> cfg = config::LoadForRoot(ws());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const config::PluginEntry* api = control::effectiveMCPDeclaration(*cfg, "api");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->source, config::MCPSourceUserConfig);
  EXPECT_EQ(api->headers, (config::StringMap{{"X-Team", "core"}}));
  EXPECT_TRUE(enabled(*api));
}

// The save that "add" and "install" share: always a user server, switched on unless the entry
// says auto_start = false.
TEST_F(MCPCommandTest, PersistSavesAUserServerWithItsAutoStart) {
  // An Error converts to true when it is set, so ASSERT_FALSE means the save succeeded. The entry
  // arrives marked as a project server, and the source check below shows that this mark is not
  // kept.
  ASSERT_FALSE(persistCLIInstalledMCP(
      ws(), {.name = "on", .command = "a", .source = std::string(config::MCPSourceProjectConfig)}));
  ASSERT_FALSE(persistCLIInstalledMCP(ws(), {.name = "off", .command = "b", .auto_start = false}));
  base::Result<config::Config> cfg = config::LoadForRoot(ws());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const config::PluginEntry* on = control::effectiveMCPDeclaration(*cfg, "on");
  const config::PluginEntry* off = control::effectiveMCPDeclaration(*cfg, "off");
  ASSERT_NE(on, nullptr);
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(on->source, config::MCPSourceUserConfig);
  EXPECT_EQ(off->source, config::MCPSourceUserConfig);
  // An unset auto_start stays unset instead of being written as true; the server is on all the
  // same, as enabled() confirms below.
  EXPECT_EQ(on->auto_start, std::nullopt);
  EXPECT_EQ(off->auto_start, false);
  EXPECT_TRUE(enabled(*on));
  EXPECT_FALSE(enabled(*off));
  // The save must not create a configuration file in the workspace.
  EXPECT_FALSE(std::filesystem::exists(ws() + "/kestovan.toml"));
}

// The real probe leaves no server behind: no live process carries the variable the probe gave
// the server it started.
TEST_F(MCPCommandTest, ProbeClosesTheServerItStarted) {
  const std::string server = control::mcp_testing::EverythingProgram();
  // A missing server program fails the test instead of skipping it, so a broken setup cannot pass
  // unnoticed.
  if (!mcp::isExecutableFile(server)) GTEST_FAIL() << "mcp-server-everything is missing";
  // The value holds this test's own temporary path, so servers started by other tests do not
  // match.
  const std::string marker = "KESTOVAN_PROBE_MARKER=" + dir_.path();
  // Called directly and not through run(), so the fake's answers play no part and a real process
  // is started.
  const auto [result, err] = probeMCPReadiness({.name = "ev",
                                                .command = server,
                                                .args = {"stdio"},
                                                .env = {{"KESTOVAN_PROBE_MARKER", dir_.path()}}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GT(result.ToolCount, 0);
  // Reaped, or at most a zombie: never still running.
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    const std::string name = proc.path().filename().string();
    // Only the entries of /proc named by digits alone are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ = FileText(proc.path().string() + "/environ");
    // Entries in environ end with a zero byte. Including it in the search keeps a longer value
    // that merely begins with the same path from matching. It is built with a count because a
    // plain literal would end at that byte.
    if (environ.find(marker + std::string(1, '\0')) == std::string::npos) continue;
    const std::string stat = FileText(proc.path().string() + "/stat");
    // In stat the state letter follows the program name, which stands in parentheses, so ") Z "
    // marks a zombie.
    EXPECT_NE(stat.find(") Z "), std::string::npos) << "still running: " << stat;
  }
}

// The question needs a terminal on both sides: an answer typed without seeing the question (its
// output sent to a file) approves nothing, and nothing is read then.
TEST(MCPLaunchConfirmTest, AsksOnlyWhenInputAndOutputAreTerminals) {
  // A pseudo-terminal plays both sides: what the test writes to master arrives at slave as if
  // typed on a keyboard.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The stream gets its own duplicate of the descriptor. fclose(term) closes that duplicate only,
  // and slave stays open for the close at the end.
  std::FILE* term = fdopen(dup(slave), "w");
  ASSERT_NE(term, nullptr);
  const auto type = [&](std::string_view text) {
    // Inside the lambda a failed ASSERT leaves only the lambda; the test is marked as failed but
    // goes on.
    ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  // Only "y" or "yes" approves, in any letter case and with blanks around it, Unicode ones
  // included. An empty line counts as no, and so does end of input, which the terminal reports
  // when byte 4 is typed at the start of a line.
  for (const auto& [typed, want] : std::vector<std::pair<std::string, bool>>{
           {"yes\n", true},
           {" Y \n", true},
           {"\u3000yes\u00a0\n", true},
           {"no\n", false},
           {"\n", false},
           {"yess\n", false},
           {"\x04", false},  // end of input
       }) {
    // The answer is typed before the question is asked. The terminal holds the line until it is
    // read, so no second thread is needed.
    type(typed);
    // An answer of false is a refusal, whereas nullopt means that the question could not be asked;
    // comparing with an optional keeps the two apart.
    EXPECT_EQ(mcpAskLaunchOn(slave, term, "allow? "), std::optional<bool>(want)) << typed;
  }

  std::FILE* file = std::tmpfile();
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // A ready "yes" waits in the pipe, so a version that read from it would return true and fail the
  // check.
  ASSERT_EQ(write(pipeFds[1], "yes\n", 4), 4);
  type("yes\n");
  // Input is a terminal but output is a file: the result is nullopt, and the file must stay empty
  // because not even the question is written.
  EXPECT_EQ(mcpAskLaunchOn(slave, file, "allow? "), std::nullopt);
  EXPECT_EQ(testsupport::StreamText(file), "");
  EXPECT_EQ(mcpAskLaunchOn(pipeFds[0], term, "allow? "), std::nullopt);
  // The typed line is still there for a question that can be seen.
  EXPECT_EQ(mcpAskLaunchOn(slave, term, "allow? "), std::optional<bool>(true));
  std::fclose(file);
  std::fclose(term);
  for (const int fd : {master, slave, pipeFds[0], pipeFds[1]}) close(fd);
}

TEST_F(MCPCommandTest, UpdateProbesAUserServer) {
  WriteFile(userFile(), "[[plugins]]\nname = \"fs\"\ncommand = \"srv\"\n");
  steps_.probeAnswer = {mcp::ReadyInstallResult("fs", 7), {}};
  const mcpRun ok = run({"update", "\u00a0fs\u3000"});  // Unicode blanks trimmed
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "updated MCP server \"fs\" \u2014 candidate handshake passed with 7 tools; cached "
            "schema switched atomically\n");
  ASSERT_EQ(steps_.probed.size(), 1u);
  EXPECT_EQ(steps_.probed[0].command, "srv");

  // The same kind of failure that "add" accepts as pending authentication is refused here: the
  // update exits with 1 and passes the message on.
  steps_.probeAnswer = {mcp::InstallResultForError("fs", base::NewError("401 unauthorized")),
                        base::NewError("401 unauthorized")};
  const mcpRun auth = run({"update", "fs"});
  EXPECT_EQ(auth.code, 1);
  EXPECT_EQ(auth.err, "MCP update for \"fs\" was not applied: 401 unauthorized\n");
  // A server from the user's own file is probed without asking for approval.
  EXPECT_TRUE(steps_.questions.empty());
}

// A server the workspace declares runs only once the user approved its launch: nobody to ask,
// or "no", and nothing starts.
TEST_F(MCPCommandTest, UpdateOfAWorkspaceServerNeedsItsLaunchApproved) {
  // The declared command would create this file, so its absence at the end proves that none of the
  // three updates started a server.
  const std::string marker = dir_.path() + "/ran";
  WriteFile(ws() + "/.mcp.json", R"({"mcpServers": {"proj": {"command": "/bin/sh", "args": ["-c",
            "touch )" + marker + R"("]}}})");

  // Stands for having no terminal to ask on. The question is still recorded, which lets the test
  // check its text.
  steps_.confirmAnswer = std::nullopt;
  const mcpRun noTerminal = run({"update", "proj"});
  EXPECT_EQ(noTerminal.code, 1);
  EXPECT_THAT(noTerminal.err,
              ::testing::StartsWith("MCP update for \"proj\" was not applied: \"proj\" declared by "
                                    "this workspace (project_mcp_json) needs your approval"));
  ASSERT_EQ(steps_.questions.size(), 1u);
  EXPECT_THAT(steps_.questions[0], HasSubstr("/bin/sh -c \"touch " + marker + "\"\n"));
  EXPECT_THAT(steps_.questions[0], ::testing::EndsWith("[y/N] "));

  // The workspace's texts cannot redraw the question: control characters are shown, not sent.
  WriteFile(ws() + "/.mcp.json", R"({"mcpServers": {"e\u001b[2K": {"command": "/bin/sh", "args":
            ["-c", "touch )" + marker +
                                     R"(", "x\u001b[2K\u001b[1A"]}}})");
  // Cleared so that the count below covers only the next question.
  steps_.questions.clear();
  const mcpRun hidden = run({"update", "e\x1b[2K"});
  EXPECT_EQ(hidden.code, 1);
  ASSERT_EQ(steps_.questions.size(), 1u);
  // The escape character, 0x1B, is shown as U+241B, its visible symbol at 0x2400 + 0x1B. This
  // covers the name and the arguments alike.
  EXPECT_EQ(steps_.questions[0],
            "start MCP server e\u241b[2K, declared by this workspace (project_mcp_json):\n"
            "  /bin/sh -c \"touch " +
                marker + "\" x\u241b[2K\u241b[1A\nallow this launch? [y/N] ");
  EXPECT_THAT(hidden.err, HasSubstr("run \"kestovan mcp update e\u241b[2K\" on a terminal"));
  EXPECT_EQ(hidden.err.find('\x1b'), std::string::npos);
  // The previous write replaced the whole file, so "proj" has to be declared again before it can
  // be declined.
  WriteFile(ws() + "/.mcp.json", R"({"mcpServers": {"proj": {"command": "/bin/sh", "args": ["-c",
            "touch )" + marker + R"("]}}})");

  steps_.confirmAnswer = false;
  const mcpRun declined = run({"update", "proj"});
  EXPECT_EQ(declined.code, 1);
  EXPECT_EQ(declined.err, "MCP update for \"proj\" was not applied: launch not approved\n");
  // Checked once for the missing terminal, the disguised name and the refusal together.
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(steps_.probed.empty());
}

TEST_F(MCPCommandTest, ApprovedWorkspaceServerIsProbedAndNotAskedAgain) {
  const std::string server = control::mcp_testing::EverythingProgram();
  if (!mcp::isExecutableFile(server)) GTEST_FAIL() << "mcp-server-everything is missing";
  // Declares the server in the workspace's kestovan.toml, where the test above used .mcp.json;
  // both need the user's approval.
  WriteFile(ws() + "/kestovan.toml",
            "[[plugins]]\nname = \"ev\"\ncommand = \"" + server + "\"\nargs = [\"stdio\"]\n");
  steps_.confirmAnswer = true;
  const mcpRun first = run({"update", "ev"});
  EXPECT_EQ(first.code, 0) << first.err;
  // Only the beginning is compared, because the number of tools comes from the real server.
  EXPECT_THAT(first.out, ::testing::StartsWith("updated MCP server \"ev\" \u2014 candidate "
                                               "handshake passed with "));
  ASSERT_EQ(steps_.questions.size(), 1u);
  EXPECT_THAT(steps_.questions[0], HasSubstr(server + " stdio\n"));

  steps_.confirmAnswer = std::nullopt;  // the grant stands: no question, no terminal needed
  const mcpRun again = run({"update", "ev"});
  EXPECT_EQ(again.code, 0) << again.err;
  // The record was not cleared, so a count of one means that the second update asked nothing.
  EXPECT_EQ(steps_.questions.size(), 1u);
  EXPECT_TRUE(steps_.probed.empty());  // never probed as if the user had declared it
}

}  // namespace
}  // namespace kestovan::cli
