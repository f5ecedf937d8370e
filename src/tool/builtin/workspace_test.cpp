/*
 * Checks which tools a Workspace and the Confine functions hand out, and how those tools are
 * configured. The fixture registers the built-ins and gives each test a temporary directory; the
 * tests then cast returned tools to their concrete classes to read roots, time limit or proxy
 * mode, or run them on real files. Symbolic links show that roots given through an alias take
 * effect in their resolved form. The last test narrows the write roots of an existing bash tool.
 */
#include "tool/builtin/workspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/context.h"
#include "testsupport/temp_dir.h"
#include "tool/builtin/grep.h"
#include "tool/builtin/shell.h"
#include "tool/builtin/web_fetch.h"
#include "tool/builtin/write_tools.h"

namespace kestovan::tool::builtin {
namespace {

namespace fs = std::filesystem;

// Keeps the order and any duplicates, so a comparison with a literal list also checks sorting.
std::vector<std::string> workspaceNamesOf(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->Name());
  return out;
}

// Must stay in byte order, because the result of Tools is compared with it element by element. A
// new built-in has to be added here at its sorted place, e.g. "bash" before "bash_output".
const std::vector<std::string> kWorkspaceAllNames = {
    "bash",       "bash_output",   "code_index", "complete_step", "delete_range", "delete_symbol",
    "edit_file",  "glob",          "grep",       "kill_shell",    "ls",           "move_file",
    "multi_edit", "notebook_edit", "read_file",  "todo_write",    "wait",         "web_fetch",
    "write_file"};

// Registration happens before each test, so any single test can run alone; repeating it is
// harmless because only the first call in a process does anything.
class WorkspaceTools : public ::testing::Test {
 protected:
  void SetUp() override { RegisterBuiltins(); }
  testsupport::TempDir dir{"kestovan-ws-"};
};

TEST_F(WorkspaceTools, EveryBuiltinSortedConfiguredWhereItTakesSettings) {
  RegisterBuiltins();  // a second call changes nothing
  Workspace ws;
  ws.WorkDir = dir.path();
  const auto tools = ws.Tools({});
  EXPECT_EQ(workspaceNamesOf(tools), kWorkspaceAllNames);
  // These five take nothing from the workspace, so Tools hands out the registered object itself;
  // every other name must come back as a different object.
  const std::set<std::string> unconfigured = {"bash_output", "complete_step", "kill_shell",
                                              "todo_write", "wait"};
  for (const auto& t : tools) {
    // Compares pointers, not contents: equal means the shared zero value was returned.
    const bool same = t == LookupBuiltin(t->Name());
    EXPECT_EQ(same, unconfigured.contains(t->Name())) << t->Name();
  }
  // Every call builds new instances.
  EXPECT_NE(ws.Tools({"grep"})[0], ws.Tools({"grep"})[0]);
}

// Selection goes by exact name, and the configured proxy must reach the instance.
TEST_F(WorkspaceTools, NamesPickBuiltinsAndIgnoreUnknownOnes) {
  Workspace ws;
  ws.Proxy.Mode = "off";
  auto only = ws.Tools({"web_fetch"});
  ASSERT_EQ(only.size(), 1u);
  auto* wf = dynamic_cast<webFetch*>(only[0].get());
  ASSERT_NE(wf, nullptr);
  EXPECT_EQ(wf->proxy().Mode, "off");
  EXPECT_TRUE(ws.Tools({"no_such_tool"}).empty());
  // The request order and the repeated "grep" have no effect: the result follows the sorted table,
  // so each match appears once. "Grep" differs in case and is ignored like "x".
  EXPECT_EQ(workspaceNamesOf(ws.Tools({"ls", "Grep", "grep", "x", "grep"})),
            (std::vector<std::string>{"grep", "ls"}));
}

// WorkDir is a link here. The write root derived from it must be the link's target, while workDir
// keeps the spelling it was given.
TEST_F(WorkspaceTools, WriteRootsDefaultToTheRealWorkDir) {
  const fs::path real = fs::path(dir.path()) / "real";
  fs::create_directories(real);
  const fs::path alias = fs::path(dir.path()) / "alias";
  fs::create_directory_symlink(real, alias);

  Workspace ws;
  ws.WorkDir = alias.string();
  auto tools = ws.Tools({"write_file"});
  ASSERT_EQ(tools.size(), 1u);
  auto* wf = dynamic_cast<writeFile*>(tools[0].get());
  ASSERT_NE(wf, nullptr);
  EXPECT_EQ(wf->roots, (std::vector<std::string>{fs::canonical(real).string()}));
  EXPECT_EQ(wf->workDir, alias.string());

  // Writes go through the configured roots: inside the workspace they land, outside they are
  // refused and nothing is written.
  auto ok = tools[0]->Execute(base::Background(), R"({"path":"a.txt","content":"x\n"})");
  // "a.txt" resolves to alias/a.txt, which is real/a.txt on disk and therefore lies under the
  // canonical root.
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_TRUE(fs::exists(real / "a.txt"));
  const std::string outside = (fs::path(dir.path()) / "outside.txt").string();
  auto refused =
      tools[0]->Execute(base::Background(), R"({"path":")" + outside + R"(","content":"x\n"})");
  EXPECT_FALSE(refused.has_value());
  EXPECT_FALSE(fs::exists(outside));

  // With neither WorkDir nor WriteRoots there is nothing to derive a root from, and the list stays
  // empty.
  Workspace bare;
  const auto bare_tools = bare.Tools({"write_file"});
  auto* unconfined = dynamic_cast<writeFile*>(bare_tools[0].get());
  ASSERT_NE(unconfined, nullptr);
  EXPECT_TRUE(unconfined->roots.empty());
}

// Callers may index these lists, as the next test does with the readers, so the order is part of
// what is checked.
TEST_F(WorkspaceTools, ConfinedInstancesInTheirOrder) {
  EXPECT_EQ(workspaceNamesOf(ConfineWriters({dir.path()}, {}, {})),
            (std::vector<std::string>{"write_file", "edit_file", "multi_edit", "move_file",
                                      "notebook_edit", "delete_range", "delete_symbol"}));
  for (const auto& t : ConfineWriters({dir.path()}, {}, {})) {
    // A cross-cast from Tool to a sibling base class. It works at run time because Tool is
    // polymorphic, even though writeToolBase has no virtual functions itself.
    auto* base = dynamic_cast<writeToolBase*>(t.get());
    ASSERT_NE(base, nullptr) << t->Name();
    EXPECT_EQ(base->roots, (std::vector<std::string>{fs::canonical(dir.path()).string()}));
    // No workspace directory is known here, so relative paths are left as given.
    EXPECT_EQ(base->workDir, "");
  }
  EXPECT_EQ(workspaceNamesOf(ConfineReaders({dir.path()})),
            (std::vector<std::string>{"read_file", "ls", "glob", "code_index"}));

  sandbox::Spec spec;
  spec.Shell.Path = "/bin/bash";
  auto sh = std::dynamic_pointer_cast<bash>(ConfineBash({}, spec, std::chrono::seconds(7)));
  ASSERT_NE(sh, nullptr);
  EXPECT_EQ(sh->shell.Path, "/bin/bash");
  EXPECT_EQ(sh->timeout, std::chrono::seconds(7));
  // Without a timeout argument the limit is zero or negative, which means no limit.
  auto unlimited = std::dynamic_pointer_cast<bash>(ConfineBash({}, {}));
  ASSERT_NE(unlimited, nullptr);
  EXPECT_LE(unlimited->timeout.count(), 0);

  EXPECT_EQ(ConfineSearch("/usr/bin/rg", {}, {"rel/forbidden"})->Name(), "grep");
  auto wf = std::dynamic_pointer_cast<webFetch>(ConfineWebFetch({.Mode = "env"}));
  ASSERT_NE(wf, nullptr);
  EXPECT_EQ(wf->proxy().Mode, "env");
}

// The forbidden root is given as the link "alias", but the requests name the directory "secret"
// itself, so a plain text comparison of the paths would not match.
TEST_F(WorkspaceTools, ConfinedReadersRefuseTheRealFormOfForbiddenRoots) {
  const fs::path secret = fs::path(dir.path()) / "secret";
  fs::create_directories(secret);
  std::ofstream(secret / "key.txt") << "k\n";
  std::ofstream(fs::path(dir.path()) / "open.txt") << "o\n";
  const fs::path alias = fs::path(dir.path()) / "alias";
  fs::create_directory_symlink(secret, alias);

  // Forbidden through a link: the readers compare real paths.
  const auto readers = ConfineReaders({alias.string()});
  ASSERT_EQ(readers.size(), 4u);
  // Position 1 is ls and position 0 is read_file, as the order checked in the test above fixes.
  const ToolPtr& ls = readers[1];
  auto listed = ls->Execute(base::Background(), R"({"path":")" + dir.path() + R"("})");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_NE(listed->find("open.txt"), std::string::npos) << *listed;
  // Listing a forbidden directory is not an error: ls succeeds and merely leaves its entries out,
  // whereas read_file fails outright.
  auto hidden = ls->Execute(base::Background(), R"({"path":")" + secret.string() + R"("})");
  ASSERT_TRUE(hidden.has_value()) << hidden.error().Message();
  EXPECT_EQ(hidden->find("key.txt"), std::string::npos) << *hidden;
  auto read = readers[0]->Execute(base::Background(),
                                  R"({"path":")" + (secret / "key.txt").string() + R"("})");
  EXPECT_FALSE(read.has_value());
}

TEST_F(WorkspaceTools, RebindNarrowsOnlyAnEnforcedShell) {
  auto enforced = std::make_shared<bash>();
  enforced->sb.Mode = "enforce";
  // Starts with the whole file system writable, so that the narrowing to one directory is visible.
  enforced->sb.WriteRoots = {"/"};
  auto [narrow, ok] = RebindBashWriteRoots(enforced, {dir.path()});
  ASSERT_TRUE(ok);
  auto* nb = dynamic_cast<bash*>(narrow.get());
  ASSERT_NE(nb, nullptr);
  const std::string real = fs::canonical(dir.path()).string();
  EXPECT_EQ(nb->sb.WriteRoots, (std::vector<std::string>{real}));
  // Both root lists have to be replaced together; leaving one at its old value would keep the
  // wider access for the sandbox that reads it.
  EXPECT_EQ(nb->sb.AppContainerWriteRoots, nb->sb.WriteRoots);
  EXPECT_TRUE(nb->sb.MinimalWrites);
  EXPECT_EQ(enforced->sb.WriteRoots, (std::vector<std::string>{"/"}));  // the original is kept

  // One refusal for each reason: the sandbox is not enforced, the tool is not bash, and no root
  // was given.
  auto off = std::make_shared<bash>();
  off->sb.Mode = "off";
  EXPECT_FALSE(RebindBashWriteRoots(off, {dir.path()}).second);
  EXPECT_FALSE(RebindBashWriteRoots(std::make_shared<writeFile>(), {dir.path()}).second);
  EXPECT_FALSE(RebindBashWriteRoots(enforced, {}).second);
}

}  // namespace
}  // namespace kestovan::tool::builtin
