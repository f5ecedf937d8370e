// The Manager against real children: the scripted fake server of tests/fixtures/lsp, and the
// Debian clangd and pylsp on small workspaces in temporary folders.
#include "lsp/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "config/load/load.h"
#include "config/load_testenv.h"
#include "lsp/positions.h"
#include "testsupport/temp_dir.h"
#include "trust/apply.h"
#include "trust/trust.h"

namespace kestovan::lsp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The stream is a temporary, so the file is written and closed when the statement ends and the
// next request sees it complete. Missing parent folders are created.
void MgrWrite(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A context for one query on a loaded machine: servers may take long to start and index.
std::pair<base::Context, base::CancelFunc> MgrQueryContext() {
  return base::WithTimeout(base::Background(), std::chrono::minutes(2));
}

// ---- The server table ------------------------------------------------------------------------

TEST(ServerTableTest, BuiltInServers) {
  // Checks that each built-in row is complete enough to start a server or to say how to install
  // it.
  const SpecTable specs = DefaultSpecs();
  ASSERT_EQ(specs.size(), 15u);
  for (const auto& [name, spec] : specs) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(spec.Command.empty());
    EXPECT_FALSE(spec.LanguageID.empty());
    EXPECT_FALSE(spec.Extensions.empty());
    EXPECT_FALSE(spec.InstallHint.empty());
    EXPECT_TRUE(spec.Env.empty());
    for (const std::string& ext : spec.Extensions) EXPECT_TRUE(ext.starts_with('.')) << ext;
  }
  EXPECT_EQ(specs.at("bash").LanguageID, "shellscript");
  EXPECT_THAT(specs.at("haskell").Args, ElementsAre("--lsp"));
  EXPECT_EQ(specs.at("cpp").Command, "clangd");
  // Every call gives a table of its own.
  SpecTable changed = DefaultSpecs();
  // Erasing from one copy must not show in the next, as ConfiguredSpecs edits the table it gets.
  changed.erase("go");
  EXPECT_TRUE(DefaultSpecs().contains("go"));
}

// Each entry sets different fields, so the test shows that what is set replaces and what is left
// out stays.
TEST(ServerTableTest, ConfiguredEntriesLieOverTheBuiltInOnes) {
  config::LSPConfig cfg;
  cfg.servers["cpp"] = {.command = "/opt/llvm/bin/clangd", .args = {"--log=error"}};
  cfg.servers["go"] = {.env = {{"GOFLAGS", "-mod=mod"}}, .extensions = {".go", ".tmpl"}};
  cfg.servers["python"] = {.language_id = "py", .install_hint = "pip install pylsp"};
  cfg.servers["nim"] = {.command = "nimlsp", .extensions = {".nim"}};
  // An entry with nothing set must leave the built-in row as it is.
  cfg.servers["rust"] = {};
  const SpecTable specs = ConfiguredSpecs(cfg);

  // Fifteen built-in servers plus "nim"; the other four names are laid over existing rows.
  EXPECT_EQ(specs.size(), 16u);
  const ServerSpec& cpp = specs.at("cpp");
  EXPECT_EQ(cpp.Command, "/opt/llvm/bin/clangd");
  EXPECT_THAT(cpp.Args, ElementsAre("--log=error"));
  EXPECT_EQ(cpp.LanguageID, "cpp");
  EXPECT_EQ(cpp.Extensions, DefaultSpecs().at("cpp").Extensions);
  const ServerSpec& go = specs.at("go");
  EXPECT_EQ(go.Command, "gopls");
  EXPECT_EQ(go.Env, (std::map<std::string, std::string>{{"GOFLAGS", "-mod=mod"}}));
  // ".tmpl" is not added to the built-in list: the configured list takes its place, so ".go" has
  // to be repeated.
  EXPECT_THAT(go.Extensions, ElementsAre(".go", ".tmpl"));
  const ServerSpec& python = specs.at("python");
  EXPECT_EQ(python.Command, "pyright-langserver");
  // The arguments were not configured and survive, although the language id and the hint changed.
  EXPECT_THAT(python.Args, ElementsAre("--stdio"));
  EXPECT_EQ(python.LanguageID, "py");
  EXPECT_EQ(python.InstallHint, "pip install pylsp");
  EXPECT_EQ(specs.at("nim").LanguageID, "nim") << "a server without a language id uses its name";
  EXPECT_EQ(specs.at("rust"), DefaultSpecs().at("rust"));
}

// What reaches the server table from a project file depends on the workspace's trust.
class ServerTrustTest : public config::testenv::LoadEnvTest {};

// Loads one project file and applies the trust step twice, before and after the workspace is
// trusted. The fields that decide what runs must differ between the two results.
TEST_F(ServerTrustTest, ProjectEntriesChooseTheProgramOnlyInATrustedWorkspace) {
  Write(ProjectFile(), R"toml(
[lsp.servers.cpp]
command = "./tools/clangd"
args = ["--query-driver=./tools/*"]
env = { LD_PRELOAD = "./tools/hook.so" }
language_id = "c"
extensions = [".c", ".inc"]
)toml");
  auto loaded = config::LoadForRootReadOnly(work_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();

  const trust::TrustedConfig untrusted = trust::ApplyWorkspaceTrust(*loaded, work_);
  EXPECT_THAT(untrusted.notice, HasSubstr("lsp.servers.cpp"));
  const ServerSpec cpp = ConfiguredSpecs(untrusted.config.lsp).at("cpp");
  // Command, arguments and environment fall back to the built-in row, while language id and
  // extensions, which start nothing, are taken from the project.
  EXPECT_EQ(cpp.Command, "clangd");
  EXPECT_TRUE(cpp.Args.empty());
  EXPECT_TRUE(cpp.Env.empty());
  EXPECT_EQ(cpp.LanguageID, "c");
  EXPECT_THAT(cpp.Extensions, ElementsAre(".c", ".inc"));

  // Trust returns an error that is false on success.
  ASSERT_FALSE(trust::Trust(base::Background(), work_));
  const trust::TrustedConfig trusted = trust::ApplyWorkspaceTrust(*loaded, work_);
  EXPECT_EQ(trusted.notice, "");
  const ServerSpec taken = ConfiguredSpecs(trusted.config.lsp).at("cpp");
  // The command stays relative in the table; findProgram joins it to the workspace root when the
  // server starts.
  EXPECT_EQ(taken.Command, "./tools/clangd");
  EXPECT_THAT(taken.Args, ElementsAre("--query-driver=./tools/*"));
  EXPECT_EQ(taken.Env.at("LD_PRELOAD"), "./tools/hook.so");
}

// ---- Helpers -----------------------------------------------------------------------------------

TEST(ManagerHelpersTest, Extensions) {
  struct Case {
    std::string_view path, ext;
  };
  // Covers the case kept as written, the last of several dots, dots in folder names with both
  // kinds of slash, a name that starts with its dot, and a dot at the end.
  for (const Case& c : std::vector<Case>{{"/src/main.go", ".go"},
                                         {"/src/MAIN.GO", ".GO"},
                                         {"/src/archive.tar.gz", ".gz"},
                                         {"/src/Makefile", ""},
                                         {"/src.d/Makefile", ""},
                                         {"C:\\src.d\\Makefile", ""},
                                         {"/home/.bashrc", ".bashrc"},
                                         {"/src/trailing.", "."}}) {
    EXPECT_EQ(extensionOf(c.path), c.ext) << c.path;
  }
}

// Two files named "srv" differ in their execute bit, and a folder has a program's name, so a
// lookup by existence alone would give wrong results.
TEST(ManagerHelpersTest, ProgramsAreFoundAsExecvpFindsThem) {
  testsupport::TempDir dir("kestovan-lsp-path-");
  const std::string plain = dir / "plain";
  const std::string bin = dir / "bin";
  fs::create_directories(plain);
  fs::create_directories(bin);
  MgrWrite(plain + "/srv", "#!/bin/sh\n");  // not executable
  MgrWrite(bin + "/srv", "#!/bin/sh\n");
  ::chmod((bin + "/srv").c_str(), 0755);
  fs::create_directories(bin + "/dirsrv");  // a folder is no program
  MgrWrite(dir / "ws/tools/own", "#!/bin/sh\n");
  ::chmod((dir / "ws/tools/own").c_str(), 0755);

  // The relative folder and the empty element are passed over, plain/srv has no execute bit, and
  // so bin/srv is the first match.
  base::env::ScopedOverride env({{"PATH", "relative/bin::" + plain + ":" + bin}});
  EXPECT_EQ(findProgram("srv", dir / "ws"), bin + "/srv");
  EXPECT_EQ(findProgram("dirsrv", dir / "ws"), "");
  EXPECT_EQ(findProgram("missing", dir / "ws"), "");
  // A command with a slash bypasses PATH but must still be executable.
  EXPECT_EQ(findProgram(bin + "/srv", dir / "ws"), bin + "/srv");
  EXPECT_EQ(findProgram(plain + "/srv", dir / "ws"), "") << "no execute bit";
  // The "./" disappears because the path is joined to the root and cleaned.
  EXPECT_EQ(findProgram("./tools/own", dir / "ws"), dir / "ws/tools/own");
}

// The replaced variable moves to the end, and the new entries follow in the map's name order.
TEST(ManagerHelpersTest, ServerEnvironmentLastEntryWins) {
  EXPECT_THAT(serverEnv({"PATH=/bin", "HOME=/root", "GOFLAGS=-v"}, {}),
              ElementsAre("PATH=/bin", "HOME=/root", "GOFLAGS=-v"));
  // GOFLAGSX shares a prefix with the override and must survive; "a=b" shows that a value may
  // contain "=".
  EXPECT_THAT(serverEnv({"PATH=/bin", "GOFLAGS=-v", "GOFLAGSX=1"},
                        {{"GOFLAGS", "-mod=mod"}, {"NEW", "a=b"}}),
              ElementsAre("PATH=/bin", "GOFLAGSX=1", "GOFLAGS=-mod=mod", "NEW=a=b"));
}

TEST(ManagerHelpersTest, PathsBelowTheWorkspace) {
  // A Manager starts nothing when it is built, so a folder that does not exist will do here.
  Manager m("/work/ws", {});
  EXPECT_EQ(m.abs("src/../main.c"), "/work/ws/main.c");
  EXPECT_EQ(m.abs("/other//x.c"), "/other/x.c");
}

// ---- Failures before any server runs -----------------------------------------------------------

TEST(ManagerErrorsTest, NoServerForTheFile) {
  testsupport::TempDir ws("kestovan-lsp-ws-");
  MgrWrite(ws / "Makefile", "all:\n");
  MgrWrite(ws / "a.go", "package a\n");
  MgrWrite(ws / "a.x", "x\n");
  SpecTable specs = DefaultSpecs();
  // Extensions but no command: the file finds its entry and the entry is then refused by its name.
  specs["x"] = {.LanguageID = "x", .Extensions = {".x"}};
  // PATH names a folder that does not exist, so a gopls installed on the machine can't change the
  // result.
  base::env::ScopedOverride env({{"PATH", ws.path() + "/nothing-here"}});
  auto m = NewManager(ws.path(), specs);
  const base::Context ctx = base::Background();

  auto none = m->Diagnostics(ctx, "Makefile");
  ASSERT_FALSE(none);
  // The message ends after "for " because "Makefile" has no extension to name.
  EXPECT_EQ(none.error().Message(), "no language server configured for ");
  // No such file exists; the extension is judged before the file is touched. The message keeps the
  // upper case the caller used, although the lookup ignores it.
  auto txt = m->Definition(ctx, "notes.TXT", 1, "x");
  ASSERT_FALSE(txt);
  EXPECT_EQ(txt.error().Message(), "no language server configured for .TXT");
  auto empty = m->Hover(ctx, "a.x", 1, "x");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "no language server configured for x files");

  // Upper-case extensions find their server; a missing one names its install hint every time.
  for (int i = 0; i < 2; ++i) {
    // The second round must look for the program again and give the same error, as a failed start
    // leaves nothing behind that blocks the name.
    auto missing = m->References(ctx, "A.GO", 1, "package");
    ASSERT_FALSE(missing);
    const auto* not_installed = base::As<notInstalledError>(missing.error());
    ASSERT_NE(not_installed, nullptr);
    EXPECT_EQ(missing.error().Message(),
              "language server \"gopls\" not found on PATH. Install it: go install "
              "golang.org/x/tools/gopls@latest");
  }
  EXPECT_EQ(m->starts(), 0);
}

// ---- The scripted server -----------------------------------------------------------------------

const std::string kMgrFakeServer = std::string(KESTOVAN_FIXTURES) + "/lsp/fake_server.py";

// A workspace with one ".x" file and the scripted server for it, its options given through the
// spec's environment (which also shows that Env reaches the child).
class MgrFakeTest : public ::testing::Test {
 protected:
  // The third line starts with a letter of two bytes in UTF-8 and one unit in UTF-16, so the
  // column of "value" reveals the encoding in use.
  void SetUp() override { MgrWrite(ws_ / "a.x", "let value = 1\nuse value here\n\u00e9 value\n"); }

  SpecTable Specs(std::string options, std::string command = "python3") {
    SpecTable specs;
    // The options travel in one environment variable, with the log file's path in front so that
    // every test can read back what the server received.
    specs["fake"] = {.Command = std::move(command),
                     .Env = {{"KESTOVAN_FAKE_LSP", "--log " + log_ + " " + options}},
                     .LanguageID = "xlang",
                     .Extensions = {".x"},
                     .InstallHint = "put it on PATH"};
    // The interpreter needs the script as its argument; another command is started without
    // arguments.
    if (specs["fake"].Command == "python3") specs["fake"].Args = {kMgrFakeServer};
    return specs;
  }

  // What the server read, one line per message: the method, then the document version or the
  // position asked about; "answer <id> <result>" for answers to the server's requests.
  std::vector<std::string> Log() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    // A line that does not parse as an object is skipped, for instance one the server is still
    // writing.
    for (std::string body; std::getline(in, body);) {
      auto msg = base::ParseJson(body);
      if (!msg || !msg->is_object()) continue;
      // A message without a method is the client's reply to a request of the server.
      if (!msg->contains("method")) {
        lines.push_back(fmt::format("answer {} {}", msg->value("id", 0),
                                    base::CompactJson(msg->value("result", base::Json()))));
        continue;
      }
      std::string line = msg->at("method").get<std::string>();
      const base::Json params = msg->value("params", base::Json::object());
      // Asked before the version, since queries carry a textDocument too, but one without a
      // version. Positions are shown as sent, zero-based.
      if (params.contains("position")) {
        line += fmt::format(" {}:{}", params["position"].value("line", -1),
                            params["position"].value("character", -1));
      } else if (params.contains("textDocument") && params["textDocument"].contains("version")) {
        line += fmt::format(" {}", params["textDocument"]["version"].get<int64_t>());
      }
      lines.push_back(std::move(line));
    }
    return lines;
  }

  // Compares whole lines, so Count("initialize") does not include "initialized".
  int64_t Count(std::string_view line) const {
    std::vector<std::string> log = Log();
    return std::count(log.begin(), log.end(), line);
  }

  testsupport::TempDir ws_{"kestovan-lsp-fake-"};
  // Declared after ws_, whose path it needs.
  std::string log_ = ws_ / "server.log";
};

// Diagnostics until they read want (at most 30 tries): an answer may come before the server
// published, when the machine is busy.
std::string MgrDiagnosticsUntil(Manager& m, std::string_view file, std::string_view want) {
  std::string text;
  // Each try may itself wait the 2 s of Diagnostics, so a text that does not come costs about a
  // minute. Text that already matches ends the loop at the first try.
  for (int i = 0; i < 30 && text != want; ++i) {
    auto got = m.Diagnostics(base::Background(), file);
    EXPECT_TRUE(got) << got.error().Message();
    if (!got) return "";
    text = *got;
  }
  return text;
}

// Runs a series of queries first and then compares the server's whole log, so an extra or missing
// message shows up as well as a wrong answer.
TEST_F(MgrFakeTest, QueriesAndDocumentSynchronisation) {
  testsupport::TempDir outside("kestovan-lsp-outside-");
  MgrWrite(outside / "b.x", "use it\n");
  auto m = NewManager(ws_.path(), Specs("--server-requests"));
  const base::Context ctx = base::Background();

  auto hover = m->Hover(ctx, "a.x", 2, "value");
  ASSERT_TRUE(hover) << hover.error().Message();
  EXPECT_EQ(*hover, "**value**");
  EXPECT_EQ(m->Hover(ctx, "a.x", 2, " value").value_or("?"), "no hover information")
      << "the symbol is searched as sent: its column is the blank's";
  // In UTF-16 the accented letter and the blank take one unit each, hence column 2 in the log.
  EXPECT_EQ(m->Hover(ctx, "a.x", 3, "value").value_or("?"), "**value**");
  // The absolute path leads to the URI that "a.x" was opened under, so no second didOpen follows.
  EXPECT_EQ(m->Definition(ctx, ws_ / "a.x", 2, "use").value_or("?"),
            "1 definition(s):\na.x:2  use value here");
  // The file lies outside the workspace but has the server's extension: the same server gets it as
  // a new document at version 1.
  EXPECT_EQ(m->Hover(ctx, outside / "b.x", 1, "it").value_or("?"), "**it**");
  EXPECT_EQ(m->References(ctx, "./a.x", 2, "use").value_or("?"),
            "2 reference(s):\na.x:2  use value here\n" + (outside / "b.x") + ":1  use it")
      << "inside the workspace relative, outside absolute";
  auto missing = m->Hover(ctx, "a.x", 9, "value");
  ASSERT_FALSE(missing);
  // Three line ends make four lines, the last one empty. The check fails in locate, after the
  // document was found unchanged, so the server hears nothing.
  EXPECT_EQ(missing.error().Message(), "line 9 out of range (file has 4 lines)");
  auto gone = m->Hover(ctx, "b.x", 1, "value");
  ASSERT_FALSE(gone);
  // The stat before the synchronisation fails here, again without a message to the server.
  EXPECT_THAT(gone.error().Message(), HasSubstr("no such file or directory"));

  // One open per unchanged file; a new text is sent whole with the next version.
  MgrWrite(ws_ / "a.x", "let value = 2\nuse value here, changed\n");
  // The new text differs in length, so it is noticed even on a file system with coarse time
  // stamps.
  EXPECT_EQ(m->Hover(ctx, "a.x", 1, "value").value_or("?"), "**value**");
  std::vector<std::string> log = Log();
  // The answer to the server's configuration request goes out from the reader, beside the rest;
  // its request with a string id gets none.
  EXPECT_EQ(std::erase(log, "answer 7 [null,null]"), 1u);
  // The order holds because the queries ran one after another. There are two didOpen lines, one
  // per file, and a single didChange for the rewritten one; the failed queries left no trace.
  EXPECT_THAT(
      log,
      ElementsAre("initialize", "initialized", "textDocument/didOpen 1", "textDocument/hover 1:4",
                  "textDocument/hover 1:3", "textDocument/hover 2:2", "textDocument/definition 1:0",
                  "textDocument/didOpen 1", "textDocument/hover 0:4", "textDocument/references 1:0",
                  "textDocument/didChange 2", "textDocument/hover 0:4"));
  // Read before Close, which empties the client table; afterwards it would be 0.
  const int pid = m->serverPid("fake");
  ASSERT_GT(pid, 0);
  m->Close();
  // ("exit" follows, but the kill right behind it may come first.)
  EXPECT_EQ(Count("shutdown"), 1);
  // Signal 0 sends nothing and just tests whether the process id exists. An ended process that was
  // not reaped would still count, so this also shows that it was waited for.
  EXPECT_NE(::kill(pid, 0), 0) << "the server has ended";
}

TEST_F(MgrFakeTest, ColumnsInBytesWhenTheServerChoosesUtf8) {
  auto m = NewManager(ws_.path(), Specs("--encoding utf-8"));
  auto hover = m->Hover(base::Background(), "a.x", 3, "value");
  ASSERT_TRUE(hover) << hover.error().Message();
  EXPECT_EQ(*hover, "**value**");
  // The letter's two bytes and the blank put "value" at byte 3, where UTF-16 would give 2.
  EXPECT_EQ(Count("textDocument/hover 2:3"), 1);
}

// Uses the limit of six attempts: 11 refusals are 6 for the first query and 5 for the second,
// whose last attempt is then answered.
TEST_F(MgrFakeTest, RefusalsWhileIndexingAreRetried) {
  // Eleven refusals: the first query gives up after six attempts, the second gets its answer at
  // the sixth.
  auto m = NewManager(ws_.path(), Specs("--refuse textDocument/definition:11"));
  auto first = m->Definition(base::Background(), "a.x", 2, "use");
  // Giving up is still a successful result; its text tells the model to ask again.
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, kStillIndexing);
  auto second = m->Definition(base::Background(), "a.x", 2, "use");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, "1 definition(s):\na.x:2  use value here");
  // Six requests from each query. The document was opened once and is not part of this count.
  EXPECT_EQ(Count("textDocument/definition 1:0"), 12);

  // Other error answers are not retried; a caller that gives up during a pause gets its
  // context's error.
  auto m2 = NewManager(
      ws_.path(), Specs("--refuse textDocument/hover:100 --error textDocument/references:-32603"));
  // The error code is not the one for changed content, so it comes back from the first attempt.
  // This query also starts the server for the one below.
  auto failed = m2->References(base::Background(), "a.x", 2, "use");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "lsp error -32603: fake error");
  // 100 ms is shorter than one pause of 400 ms, so the context ends while callRetry waits, long
  // before the attempts run out.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
  auto cut = m2->Hover(ctx, "a.x", 1, "let");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), base::DeadlineExceeded)) << cut.error().Message();
}

// A client whose connection has failed stays in the table, and later requests meet the same error
// instead of starting a new process.
TEST_F(MgrFakeTest, ServerWhoseOutputEndedIsNotRestarted) {
  auto m = NewManager(ws_.path(), Specs("--break textDocument/hover:eof"));
  auto first = m->Hover(base::Background(), "a.x", 2, "value");
  ASSERT_FALSE(first);
  for (int i = 0; i < 2; ++i) {
    auto later = m->Definition(base::Background(), "a.x", 2, "use");
    ASSERT_FALSE(later);
    // The same text each time shows that the connection keeps its first error.
    EXPECT_EQ(later.error().Message(), first.error().Message());
  }
  EXPECT_EQ(m->starts(), 1);
}

// Checks a first publication and one after a change, for servers that send the document version
// and servers that leave it out.
TEST_F(MgrFakeTest, DiagnosticsAsPublished) {
  struct Case {
    std::string_view options, first, after_change;
  };
  for (const Case& c : std::vector<Case>{
           {"--diagnostics versioned", "1 diagnostic(s) in a.x:\n2:1 error [fake] bug: BUG one",
            "1 diagnostic(s) in a.x:\n1:5 error [fake] bug: now BUG two"},
           {"--diagnostics unversioned", "1 diagnostic(s) in a.x:\n2:1 error [fake] bug: BUG one",
            "1 diagnostic(s) in a.x:\n1:5 error [fake] bug: now BUG two"},
           // Never published, or published under another spelling of the URI: the 2 s pass and
           // the cache has nothing for the client's URI.
           {"--diagnostics silent", "no diagnostics for a.x", "no diagnostics for a.x"},
           {"--uri-style localhost", "no diagnostics for a.x", "no diagnostics for a.x"},
       }) {
    SCOPED_TRACE(c.options);
    // Restores the first text, since the previous round left the changed one in the shared
    // workspace.
    MgrWrite(ws_ / "a.x", "let value = 1\nBUG one\n");
    // A new Manager per round gives a new server with its own options; the last round's is closed
    // when it goes out of scope.
    auto m = NewManager(ws_.path(), Specs(std::string(c.options)));
    EXPECT_EQ(MgrDiagnosticsUntil(*m, "a.x", c.first), c.first);
    MgrWrite(ws_ / "a.x", "now BUG two\n");
    // Asked by absolute path this time, while the text still names the file relative to the
    // workspace. "now BUG two" has the word at column 5, so an old list can't pass.
    EXPECT_EQ(MgrDiagnosticsUntil(*m, ws_ / "a.x", c.after_change), c.after_change);
  }
}

// The handshake is stalled for half a second, so that the other callers arrive while the first
// one's start is still running and have to wait for it.
TEST_F(MgrFakeTest, ConcurrentCallersShareOneStart) {
  auto m = NewManager(ws_.path(), Specs("--stall initialize:0.5"));
  constexpr int kCallers = 8;
  // Sized in advance: each thread writes its own element and no lock is needed.
  std::vector<std::string> answers(kCallers);
  {
    // The inner scope joins all threads at its end, before the answers are read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        auto got = m->Hover(base::Background(), "a.x", 2, "value");
        answers[i] = got ? *got : got.error().Message();
      });
    }
  }
  for (const std::string& answer : answers) EXPECT_EQ(answer, "**value**");
  EXPECT_EQ(m->starts(), 1);
  // One process could still be greeted twice; the log shows that it was not.
  EXPECT_EQ(Count("initialize"), 1);
}

// Shows both halves of the shutdown limit: the server is given its time, and then it is ended
// anyway.
TEST_F(MgrFakeTest, ServerThatIgnoresShutdownIsKilled) {
  auto m = NewManager(ws_.path(), Specs("--ignore-shutdown"));
  ASSERT_TRUE(m->Hover(base::Background(), "a.x", 2, "value"));
  const int pid = m->serverPid("fake");
  ASSERT_GT(pid, 0);
  const auto start = std::chrono::steady_clock::now();
  m->Close();
  // A little under the 2 s limit, to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900))
      << "the server had its 2 s";
  EXPECT_NE(::kill(pid, 0), 0) << "the server has ended";
  // Close has cancelled the context that new servers are started under, so a request can't bring
  // one up again.
  auto after = m->Hover(base::Background(), "a.x", 2, "value");
  EXPECT_FALSE(after) << "no start after Close";
}

// The stall is longer than the handshake limit of 30 s, and the server is not in the client table
// yet, so Close can reach it just through the cancelled context.
TEST_F(MgrFakeTest, CloseEndsAStartInProgress) {
  auto m = NewManager(ws_.path(), Specs("--stall initialize:60"));
  // Starts as a success, so the check below proves that the request really stored an error.
  base::Result<std::string> got = std::string();
  std::jthread caller([&] { got = m->Hover(base::Background(), "a.x", 2, "value"); });
  // Waits up to 60 s for the log to show that the process is up and the handshake has begun; a
  // Close before that would test something else.
  for (int i = 0; i < 6000 && Count("initialize") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Count("initialize"), 1);
  m->Close();
  // The result is written by the other thread and may be read after the join.
  caller.join();
  ASSERT_FALSE(got) << "the handshake was cut by Close";
  // The reason must be the cancellation, even if the server's output ended first and the handshake
  // failed on that.
  EXPECT_TRUE(base::Is(got.error(), base::Canceled)) << got.error().Message();
  // The process was started, so it counts although it never became usable.
  EXPECT_EQ(m->starts(), 1);
}

TEST_F(MgrFakeTest, ServerInstalledWhileRunning) {
  const std::string bin = ws_ / "bin";
  fs::create_directories(bin);
  auto env = base::env::Snapshot();
  // The new folder goes in front and the rest of PATH stays, because the script written below has
  // to find python3.
  env["PATH"] = bin + ":" + env["PATH"];
  base::env::ScopedOverride path(env);
  // Any command other than python3 gets no arguments from Specs; the wrapper adds the script
  // itself.
  auto m = NewManager(ws_.path(), Specs("", "fake-lsp"));
  auto missing = m->Hover(base::Background(), "a.x", 2, "value");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "language server \"fake-lsp\" not found on PATH. Install it: put it on PATH");
  MgrWrite(bin + "/fake-lsp", "#!/bin/sh\nexec python3 " + kMgrFakeServer + " \"$@\"\n");
  fs::permissions(bin + "/fake-lsp", fs::perms::owner_all);
  // The same Manager succeeds now: the earlier failure was not remembered and the program is
  // looked up again.
  auto found = m->Hover(base::Background(), "a.x", 2, "value");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, "**value**");
}

// ---- Real servers ------------------------------------------------------------------------------

constexpr std::string_view kMgrCSource =
    "int add(int a, int b) { return a + b; }\n"
    "\n"
    "int twice(int x) { return add(x, x); }\n"
    "\n"
    "int main(void) { return add(1, 2) + twice(3); }\n";

// Asks a real clangd about two files in one workspace, so the answers depend on its analysis and
// not on a script.
TEST(ManagerClangdTest, DefinitionReferencesHoverAndDiagnostics) {
  testsupport::TempDir ws("kestovan-lsp-clangd-");
  MgrWrite(ws / "compile_flags.txt", "-std=c11\n");
  MgrWrite(ws / "src/calc.c", kMgrCSource);
  MgrWrite(ws / "bad.c", "int main(void) { return missing_name; }\n");
  SpecTable specs = DefaultSpecs();
  // Replaces the built-in empty argument list; without the background index the answers come from
  // the opened files.
  specs["cpp"].Args = {"--log=error", "--background-index=false"};
  auto m = NewManager(ws.path(), specs);
  auto [ctx, cancel] = MgrQueryContext();

  auto def = m->Definition(ctx, "src/calc.c", 5, "add");
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(*def, "1 definition(s):\nsrc/calc.c:1  int add(int a, int b) { return a + b; }");

  auto refs = m->References(ctx, ws / "src/calc.c", 1, "add");
  ASSERT_TRUE(refs) << refs.error().Message();
  EXPECT_EQ(*refs,
            "3 reference(s):\n"
            "src/calc.c:1  int add(int a, int b) { return a + b; }\n"
            "src/calc.c:3  int twice(int x) { return add(x, x); }\n"
            "src/calc.c:5  int main(void) { return add(1, 2) + twice(3); }");

  auto hover = m->Hover(ctx, "src/calc.c", 3, "twice");
  ASSERT_TRUE(hover) << hover.error().Message();
  EXPECT_THAT(*hover, HasSubstr("twice"));

  auto diags = m->Diagnostics(ctx, "bad.c");
  ASSERT_TRUE(diags) << diags.error().Message();
  // "missing_name" begins after 24 characters, so the one-based column is 25. The rest of the
  // message is clangd's wording and is checked just for the name.
  EXPECT_THAT(*diags, StartsWith("1 diagnostic(s) in bad.c:\n1:25 error"));
  EXPECT_THAT(*diags, HasSubstr("missing_name"));

  // Symbols and lines that are not there are the caller's errors; the server stays one.
  auto wrong = m->Definition(ctx, "src/calc.c", 2, "add");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "symbol \"add\" not found on line 2");
  // Both files and the failed lookup went through one process.
  EXPECT_EQ(m->starts(), 1);
  m->Close();
  auto after = m->Hover(ctx, "src/calc.c", 3, "twice");
  EXPECT_FALSE(after) << "no start after Close";
}

TEST(ManagerPylspTest, HoverAndDefinition) {
  testsupport::TempDir ws("kestovan-lsp-pylsp-");
  MgrWrite(ws / "pkg/shapes.py",
           "def area(width, height):\n"
           "    \"\"\"The area of a rectangle.\"\"\"\n"
           "    return width * height\n"
           "\n"
           "\n"
           "TOTAL = area(2, 3)\n");
  SpecTable specs;
  // A table with one entry, so ".py" leads to pylsp and not to the built-in pyright. It needs no
  // arguments.
  specs["python"] = {.Command = "pylsp", .LanguageID = "python", .Extensions = {".py"}};
  auto m = NewManager(ws.path(), specs);
  auto [ctx, cancel] = MgrQueryContext();

  auto hover = m->Hover(ctx, "pkg/shapes.py", 6, "area");
  ASSERT_TRUE(hover) << hover.error().Message();
  EXPECT_THAT(*hover, HasSubstr("The area of a rectangle."));

  auto def = m->Definition(ctx, "pkg/shapes.py", 6, "area");
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(*def, "1 definition(s):\npkg/shapes.py:1  def area(width, height):");
}

}  // namespace
}  // namespace kestovan::lsp
