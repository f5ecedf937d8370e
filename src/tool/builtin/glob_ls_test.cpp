/*
 * Runs the glob and ls tools on small workspaces and compares their complete text output, so the
 * wording of errors and notes, the sort order and the final newlines are all pinned. Most tests
 * share a fixture that builds tools rooted at its workspace; a test adds a second workspace where
 * it needs a different tree or an external root. Each test writes its files first, then calls
 * Execute with raw JSON arguments. The expectations also record where the two tools differ, as in
 * the folders they skip and how they treat one that cannot be opened.
 */
#include "tool/builtin/glob_ls.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "secrets/sensitive_files.h"
#include "tool/tool_testing.h"

namespace kestovan::tool::builtin {
namespace {

namespace tt = tool::testing;

// Folds both outcomes into one string: the text itself on success, "ERROR: " plus the message on
// failure. One equality check then covers either case.
std::string globLsRun(Tool& t, std::string_view args,
                      const base::Context& ctx = base::Background()) {
  auto r = t.Execute(ctx, args);
  return r ? *r : "ERROR: " + r.error().Message();
}

// Puts newlines between the paths and none after the last, which is how glob ends its output; ls
// ends every entry with a newline, so its expectations are written out by hand.
std::string globLsLines(const std::string& root, const std::vector<std::string>& rels) {
  std::string out;
  for (const auto& rel : rels) {
    if (!out.empty()) out += '\n';
    out += root + "/" + rel;
  }
  return out;
}

class GlobLsTool : public ::testing::Test {
 protected:
  // The forbidden roots are copied into the tool when it is built, so a test must set forbid
  // before calling glob() or ls(); a later change does not reach an existing tool.
  globTool glob() { return globTool(ws.Root(), nullptr, forbid); }
  listDir ls() { return listDir(ws.Root(), nullptr, forbid); }

  tt::Workspace ws;
  std::vector<std::string> forbid;
};

TEST_F(GlobLsTool, PlainPatternAndRecursiveFallback) {
  // "*" also matches a leading dot, and '.' sorts before the letters, so .h.go comes first.
  ws.WriteAll({{"b.go", ""}, {"a.go", ""}, {"sub/c.go", ""}, {".h.go", ""}});
  auto g = glob();
  EXPECT_EQ(globLsRun(g, R"({"pattern":"*.go"})"),
            globLsLines(ws.Root(), {".h.go", "a.go", "b.go"}));
  // Nothing at the top: every match below, sorted, skip folders left out.
  tt::Workspace other;
  other.WriteAll({{"z/y.go", ""},
                  {"a/b/x.go", ""},
                  {"a/x.txt", ""},
                  {"node_modules/m.go", ""},
                  {"sub/.git/g.go", ""},
                  {"vendor/v.go", ""},
                  {".github/w.go", ""}});
  globTool g2(other.Root(), nullptr, {});
  EXPECT_EQ(globLsRun(g2, R"({"pattern":"*.go"})"),
            globLsLines(other.Root(), {".github/w.go", "a/b/x.go", "z/y.go"}));
  // A pattern with a separator never falls back.
  EXPECT_EQ(globLsRun(g2, R"({"pattern":"a/*.go"})"), "(no matches)");
  // This pattern has no separator and so may fall back, but the walk finds nothing either.
  EXPECT_EQ(globLsRun(g2, R"({"pattern":"*.rs"})"), "(no matches)");
}

TEST_F(GlobLsTool, FoldersClassesAndErrors) {
  // "build" is a folder at the top and a file below lib, so the plain and the recursive pattern
  // must give different answers.
  ws.WriteAll({{"build/out.o", ""}, {"lib/build", ""}, {"x1", ""}, {"x2", ""}, {"y1", ""}});
  auto g = glob();
  // A plain name yields the folder itself; recursive matches are files only.
  EXPECT_EQ(globLsRun(g, R"({"pattern":"build"})"), ws.Root() + "/build");
  EXPECT_EQ(globLsRun(g, R"({"pattern":"**/build"})"), ws.Root() + "/lib/build");
  EXPECT_EQ(globLsRun(g, R"({"pattern":"[xy]1"})"), globLsLines(ws.Root(), {"x1", "y1"}));
  EXPECT_EQ(globLsRun(g, R"({"pattern":"*/out.?"})"), ws.Root() + "/build/out.o");
  // Braces are plain characters to the plain glob; the recursive fallback knows them.
  EXPECT_EQ(globLsRun(g, R"({"pattern":"{x,y}1"})"), globLsLines(ws.Root(), {"x1", "y1"}));
  // "**" also stands for no folder at all: x1 and y1 lie directly in the root.
  EXPECT_EQ(globLsRun(g, R"({"pattern":"**/{x,y}1"})"), globLsLines(ws.Root(), {"x1", "y1"}));

  EXPECT_EQ(globLsRun(g, R"({"pattern":"x["})"),
            fmt::format("ERROR: glob \"{}/x[\": syntax error in pattern", ws.Root()));
  // The fixed part before "**" must exist, otherwise the call fails; when it is a file, as x1
  // below, there are just no matches.
  EXPECT_EQ(globLsRun(g, R"({"pattern":"nope/**/x"})"),
            fmt::format("ERROR: glob \"{0}/nope/**/x\": stat {0}/nope: no such file or directory",
                        ws.Root()));
  EXPECT_EQ(globLsRun(g, R"({"pattern":"x1/**"})"), "(no matches)");
  EXPECT_EQ(globLsRun(g, "{}"), "ERROR: pattern is required");
  EXPECT_TRUE(globLsRun(g, "[1]").starts_with("ERROR: invalid args: "));
  EXPECT_TRUE(globLsRun(g, "{").starts_with("ERROR: invalid args: "));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(globLsRun(g, R"({"pattern":"**/x1"})", ctx),
            fmt::format("ERROR: glob \"{}/**/x1\": {}", ws.Root(), base::Canceled.Message()));
}

TEST_F(GlobLsTool, HiddenSensitiveAndForbidden) {
  ws.WriteAll({{".github/.env", ""},
               {"node_modules/.env", ""},
               {".git/.env", ""},
               {"secret/.env", ""},
               {"secret/a.txt", ""}});
  // globLsRun takes a non-const reference, which cannot bind to the temporary from glob(); the
  // dereferenced pointer can be passed and lives until the expression ends.
  EXPECT_EQ(globLsRun(*std::make_unique<globTool>(glob()), R"({"pattern":"**/.env"})"),
            globLsLines(ws.Root(), {".github/.env", "secret/.env"}));
  forbid = {ws.Path("secret")};
  auto g = glob();
  EXPECT_EQ(globLsRun(g, R"({"pattern":"**/.env"})"), ws.Root() + "/.github/.env");
  EXPECT_EQ(globLsRun(g, R"({"pattern":"secret/*"})"), "(no matches)");
  EXPECT_EQ(globLsRun(g, R"({"pattern":"**/a.txt"})"), "(no matches)");
  // A forbidden folder named directly looks like an empty one, and the listing of its parent
  // leaves out its name as well.
  auto l = ls();
  EXPECT_EQ(globLsRun(l, R"({"path":"secret"})"), "(empty directory)");
  EXPECT_EQ(globLsRun(l, R"({"path":"secret","recursive":true})"), "(empty directory)");
  EXPECT_EQ(globLsRun(l, R"({"recursive":true})"), ".github/\n.github/.env\t0\n");

  // The switch is global to the process, so both results are collected first and the old value is
  // put back before anything is compared. open_glob has no forbidden roots, so only the switch can
  // hide the files.
  const bool saved = secrets::ProtectSensitiveFiles();
  secrets::SetProtectSensitiveFiles(true);
  globTool open_glob(ws.Root(), nullptr, {});
  std::string recursive = globLsRun(open_glob, R"({"pattern":"**/.env"})");
  std::string plain = globLsRun(open_glob, R"({"pattern":".github/.env"})");
  secrets::SetProtectSensitiveFiles(saved);
  EXPECT_EQ(recursive, "(no matches)");
  EXPECT_EQ(plain, "(no matches)");
}

TEST_F(GlobLsTool, CapsAtOneThousand) {
  // The names are distinct but not created in sorted order: i = 9 gives 9 % 7 * 1000 + 9 = d2009.
  // Exactly 1000 files are enough for the recursive walk to add its note: 999 newlines between
  // paths and one before the note.
  for (int i = 0; i < 1000; ++i) ws.Write(fmt::format("r/d{}/f.txt", i % 7 * 1000 + i), "");
  auto g = glob();
  std::string out = globLsRun(g, R"({"pattern":"r/**/*.txt"})");
  EXPECT_TRUE(out.ends_with("\n... (truncated at 1000 results)")) << out.substr(out.size() - 80);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1000);

  tt::Workspace many;
  // Zero padding makes bytewise order equal numeric order, so the 1000th path kept is f0999.
  for (int i = 0; i < 1500; ++i) many.Write(fmt::format("f{:04}", i), "");
  globTool g2(many.Root(), nullptr, {});
  out = globLsRun(g2, R"({"pattern":"f*"})");
  EXPECT_TRUE(out.starts_with(many.Root() + "/f0000\n"));
  EXPECT_TRUE(out.ends_with("/f0999\n... (truncated at 1000 results)"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1000);
}

TEST_F(GlobLsTool, ExternalRootsShowTheirToken) {
  tt::Workspace outside;
  outside.WriteAll({{"a.md", ""}, {"deep/b.md", ""}});
  auto resolver = NewPathResolver();
  // Arguments and results use the "docs" token; the real folder of the root must not show up, not
  // even in error texts.
  resolver->RegisterReadRoot("@docs", outside.Root());
  globTool g(ws.Root(), resolver, {});
  EXPECT_EQ(globLsRun(g, R"({"pattern":"docs/*.md"})"), "docs/a.md");
  EXPECT_EQ(globLsRun(g, R"({"pattern":"docs/**/*.md"})"), "docs/a.md\ndocs/deep/b.md");
  EXPECT_EQ(globLsRun(g, R"({"pattern":"docs/x["})"),
            "ERROR: glob \"docs/x[\": syntax error in pattern");
  listDir l(ws.Root(), resolver, {});
  EXPECT_EQ(globLsRun(l, R"({"path":"docs"})"), "a.md\t0\ndeep/\n");
  EXPECT_EQ(globLsRun(l, R"({"path":"docs/none"})"),
            "ERROR: ls docs/none: open docs/none: no such file or directory");
}

TEST_F(GlobLsTool, ListsOneFolder) {
  ws.WriteAll({{"b.txt", "abc"}, {"a/x", ""}, {".git/HEAD", ""}, {"node_modules/m", ""}});
  ::symlink("b.txt", ws.Path("link").c_str());
  ASSERT_EQ(::mkfifo(ws.Path("pipe").c_str(), 0644), 0);
  auto l = ls();
  // The link shows 5, the length of its target text "b.txt", and not the 3 bytes of the file it
  // points to. .git and node_modules are listed here although a recursive listing leaves them out.
  EXPECT_EQ(globLsRun(l, ""), ".git/\na/\nb.txt\t3\nlink\t5\nnode_modules/\npipe\t0\n");
  EXPECT_EQ(globLsRun(l, R"({"path":""})"), globLsRun(l, "{}"));
  std::filesystem::create_directory(ws.Path("empty"));
  EXPECT_EQ(globLsRun(l, R"({"path":"empty"})"), "(empty directory)");
  EXPECT_EQ(globLsRun(l, R"({"path":"b.txt"})"),
            fmt::format("ERROR: ls {0}/b.txt: open {0}/b.txt: not a directory", ws.Root()));
  EXPECT_TRUE(globLsRun(l, R"({"recursive":"yes"})").starts_with("ERROR: invalid args: "));
  // Walks list a FIFO without opening it.
  auto g = glob();
  EXPECT_EQ(globLsRun(g, R"({"pattern":"**/pipe"})"), ws.Root() + "/pipe");
}

TEST_F(GlobLsTool, ListsRecursively) {
  ws.WriteAll({{"b.txt", "xy"},
               {"a/.hidden", "1"},
               {"a/z/f", ""},
               {".git/HEAD", ""},
               {"x/.idea/i", ""},
               {".vscode/s", ""},
               {"__pycache__/c", ""},
               {".DS_Store/d", ""},
               {"vendor/v", ""}});
  auto l = ls();
  // Skipped folders get no line of their own, so x/ looks empty although it holds .idea. The
  // hidden file a/.hidden is listed, and so is vendor, which glob does not enter.
  EXPECT_EQ(globLsRun(l, R"({"recursive":true})"),
            "a/\na/.hidden\t1\na/z/\na/z/f\t0\nb.txt\t2\nvendor/\nvendor/v\t0\nx/\n");
  tt::Workspace only_git;
  only_git.Write(".git/HEAD", "");
  listDir l2(only_git.Root(), nullptr, {});
  EXPECT_EQ(globLsRun(l2, R"({"recursive":true})"), "(empty directory tree)");
  EXPECT_EQ(
      globLsRun(l, R"({"path":"nope","recursive":true})"),
      fmt::format("ERROR: ls -R {0}/nope: lstat {0}/nope: no such file or directory", ws.Root()));
}

TEST_F(GlobLsTool, RecursiveDepthLimit) {
  // Relative paths d/d/.../f: 50 separators are listed, 51 are not, and such a folder is not
  // entered.
  std::string rel = "d";
  for (int i = 1; i < 51; ++i) rel += "/d";  // 51 elements, 50 separators
  ws.Write(rel + "/f", "");                  // 51 separators
  ws.Write(rel + "/e/f", "");                // a folder at 51 separators
  auto l = ls();
  std::string out = globLsRun(l, R"({"recursive":true})");
  // The newlines on both sides make this match the whole line of the deepest folder allowed, not a
  // part of a longer path.
  EXPECT_NE(out.find("\n" + rel + "/\n"), std::string::npos);
  EXPECT_EQ(out.find(rel + "/f"), std::string::npos);
  EXPECT_EQ(out.find(rel + "/e"), std::string::npos);
  // One line for each of the 51 nested folders, and none for what lies below them.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 51);
}

// A chain of folders whose full path outgrows PATH_MAX: the deepest ones cannot be opened by
// path, even by root, so a recursive listing meets an unreadable folder.
TEST_F(GlobLsTool, RecursiveListingFailsOnAnUnreadableFolder) {
  ws.Write("a.txt", "");
  // 250 characters fit the limit for a single name, while 18 levels of 251 bytes with the
  // separator make 4518, more than the 4096 of PATH_MAX.
  const std::string name(250, 'n');
  std::vector<int> fds = {::open(ws.Root().c_str(), O_RDONLY | O_DIRECTORY)};
  for (int i = 0; i < 18; ++i) {
    // Each folder is made relative to the descriptor of its parent, so no call ever passes the
    // long path. The descriptors stay open because the cleanup needs them.
    ASSERT_EQ(::mkdirat(fds.back(), name.c_str(), 0755), 0);
    fds.push_back(::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(fds.back(), 0);
  }
  auto l = ls();
  std::string out = globLsRun(l, R"({"recursive":true})");
  EXPECT_TRUE(out.starts_with(fmt::format("ERROR: ls -R {}: open {}/", ws.Root(), ws.Root())))
      << out.substr(0, 200);
  EXPECT_TRUE(out.ends_with(": file name too long")) << out.substr(out.size() - 100);
  // glob passes over it.
  auto g = glob();
  EXPECT_EQ(globLsRun(g, R"({"pattern":"**/*.txt"})"), ws.Root() + "/a.txt");
  // Removed from the deepest level up, since a folder must be empty to be removed; fds[i - 1] is
  // the parent that is still open.
  for (size_t i = fds.size() - 1; i > 0; --i) {
    ::close(fds[i]);
    ::unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR);
  }
  ::close(fds[0]);
}

TEST(GlobLsContract, NamesAndSchemas) {
  // Built without a work folder or resolver: the name, schema and hint must not depend on them.
  globTool g;
  listDir l;
  EXPECT_EQ(g.Name(), "glob");
  EXPECT_EQ(l.Name(), "ls");
  EXPECT_TRUE(g.ReadOnly() && l.ReadOnly());
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(g.SnipHint(), (tool::SnipHint{80, 8, 10000, 1000}));
  EXPECT_EQ(l.SnipHint(), (tool::SnipHint{80, 8, 10000, 1000}));
  // The raw string needs the delimiter j because its text contains a closing parenthesis followed
  // by a quote.
  EXPECT_NE(l.Schema().find(R"j("description":"Directory path (default \".\")")j"),
            std::string::npos);
  EXPECT_EQ(l.Schema().find("required"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::tool::builtin
