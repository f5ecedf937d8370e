/*
 * Builds small folder trees on disk, runs Resolve over them and compares the documents, imports
 * and diagnostics with exact expected values. Resolve takes the workspace root, the target folder
 * and the user directory, in that order, and an empty string stands for one that is not given.
 * Whole results are mostly compared through Summary, which flattens them to lines, while bodies
 * and diagnostics are checked field by field. The path and import steps beneath Resolve are also
 * called directly, where a case is easier to state without a tree. Files have to be in place
 * before the call, since Resolve reads them from disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fileutil/confined.h"
#include "instruction/instruction.h"
#include "instruction/instruction_testing.h"
#include "instruction/resolve_internal.h"

namespace kestovan::instruction {
namespace {

// Adds a compact form of a Resolution to the tree fixture. Summary leaves out Directory, Body and
// Imports, so a test that depends on those has to check them itself.
class ResolveTest : public InstructionTree {
 protected:
  // Path, scope, depth and order of each document, as one line each.
  static std::vector<std::string> Summary(const Resolution& r, const std::string& base) {
    // The slash added to base keeps a sibling with the same prefix whole: with base "/t/a",
    // "/t/a/x" becomes "x" but "/t/ab/x" stays as it is. base must therefore come without a
    // trailing slash.
    std::vector<std::string> out;
    for (const Document& d : r.Documents) {
      std::string path = d.Path.starts_with(base + "/") ? d.Path.substr(base.size() + 1) : d.Path;
      out.push_back(fmt::format("{} {} {} {}", path, d.Scope, d.Depth, d.Order));
    }
    return out;
  }
};

// Fixes the reading order: the user directory first at depth -1, then the root and each folder on
// the way down. Within a folder KESTOVAN.md comes before AGENTS.md, and that before
// CLAUDE.local.md. Depth counts folders below the root, so ws/a/b has depth 2 although the target
// lies two levels deeper.
TEST_F(ResolveTest, DocumentsFromTheUserDirectoryAndEveryFolderDownToTheTarget) {
  // Resolve gets no root below, so this entry is what makes ws the root when the search climbs
  // from the target.
  Mkdir("ws/.git");
  Write("ws/AGENTS.md", "\n\n  Root rules.\n\n");
  Write("ws/KESTOVAN.md", "Root, own name.");
  Write("ws/CLAUDE.local.md", "Mine at the root.");
  Write("ws/a/AGENTS.md", "Rules of a.");
  Write("ws/a/CLAUDE.md", " \n\t\n");  // blank: skipped
  Write("ws/a/b/AGENTS.md", "Rules of b.");
  Mkdir("ws/a/b/c/d");
  Write("ws/x/AGENTS.md", "Not on the way.");
  Write("user/AGENTS.md", "User rules.");
  Write("user/AGENTS.local.md", "Never read.");

  const Resolution r = Resolve("", P("ws/a/b/c/d"), P("user"));
  EXPECT_TRUE(r.Diagnostics.empty());
  EXPECT_EQ(Summary(r, dir_.path()), (std::vector<std::string>{
                                         "user/AGENTS.md user -1 0",
                                         "ws/KESTOVAN.md project 0 1",
                                         "ws/AGENTS.md project 0 2",
                                         "ws/CLAUDE.local.md local 0 3",
                                         "ws/a/AGENTS.md ancestor 1 4",
                                         "ws/a/b/AGENTS.md ancestor 2 5",
                                     }));
  ASSERT_EQ(r.Documents.size(), 6u);
  // Index 2 follows the user's file and KESTOVAN.md. Body has lost the blank lines and the
  // indentation written above, and Order equals the position in the list.
  EXPECT_EQ(r.Documents[2], (Document{.Path = P("ws/AGENTS.md"),
                                      .Scope = "project",
                                      .Directory = P("ws"),
                                      .Body = "Root rules.",
                                      .Depth = 0,
                                      .Order = 2}));
  EXPECT_EQ(r.Documents[4].Directory, P("ws/a"));

  // The block must not reveal where the tree lies on disk: headings use "user" and "workspace" in
  // place of the absolute folders.
  const std::string block = Block(r.Documents);
  EXPECT_EQ(block.find(dir_.path()), std::string::npos) << block;
  EXPECT_NE(block.find("## user/AGENTS.md (user)\n\nUser rules.\n\n"
                       "## workspace/KESTOVAN.md (project, applies to workspace)\n\n"),
            std::string::npos)
      << block;
  EXPECT_NE(block.find("## workspace/a/b/AGENTS.md (ancestor, applies to workspace/a/b)\n\n"
                       "Rules of b."),
            std::string::npos)
      << block;

  // The same with the root given, and through a link to it: paths stay as given.
  Link("wslink", P("ws"));
  // With an empty user directory there is no user document, so Order starts at 0 with the root's
  // first file.
  const Resolution linked = Resolve(P("wslink"), P("wslink/a"), "");
  EXPECT_TRUE(linked.Diagnostics.empty());
  EXPECT_EQ(Summary(linked, dir_.path()),
            (std::vector<std::string>{
                "wslink/KESTOVAN.md project 0 0", "wslink/AGENTS.md project 0 1",
                "wslink/CLAUDE.local.md local 0 2", "wslink/a/AGENTS.md ancestor 1 3"}));
}

// The length 22 is given because the text contains zero bytes, at which a plain literal would end:
// 2 bytes of mark and 10 characters of 2 bytes each. The leading space is trimmed after decoding,
// so it is missing from the expected body.
TEST_F(ResolveTest, TextIsDecodedAndOtherEntriesAreSkipped) {
  // UTF-16 with a byte-order mark, as some editors save it.
  Write("ws/AGENTS.md", std::string("\xFF\xFE \0R\0\xE9\0s\0\n\0@\0f\0.\0m\0d\0", 22));
  Mkdir("ws/CLAUDE.md");  // a folder under an instruction file's name
  ASSERT_EQ(::mkfifo(P("ws/KESTOVAN.md").c_str(), 0600), 0);  // would block a plain open
  // This pipe is reached through the "@f.md" line of AGENTS.md, not by its own name as an
  // instruction file, so it takes the import path through the code.
  ASSERT_EQ(::mkfifo(P("ws/f.md").c_str(), 0600), 0);

  const Resolution r = Resolve(P("ws"), P("ws"), "");
  ASSERT_EQ(r.Documents.size(), 1u);
  EXPECT_EQ(r.Documents[0].Path, P("ws/AGENTS.md"));
  EXPECT_EQ(r.Documents[0].Body, "R\u00e9s\n@f.md");
  // Only the import is reported. The folder and the pipe that bear instruction file names are
  // passed over without a diagnostic.
  ASSERT_EQ(r.Diagnostics.size(), 1u);
  EXPECT_EQ(r.Diagnostics[0].Code, "import_unreadable");
  EXPECT_EQ(r.Diagnostics[0].Path, P("ws/f.md"));
}

TEST_F(ResolveTest, DuplicatesByContent) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"equal priority keeps the earlier name",
       {{"ws/AGENTS.md", "Same."}, {"ws/CLAUDE.md", "Same."}},
       {"ws/AGENTS.md project 0 0"}},
      {"a local copy is more specific",
       {{"ws/AGENTS.md", "Same."}, {"ws/CLAUDE.md", "Same."}, {"ws/AGENTS.local.md", "Same."}},
       {"ws/AGENTS.local.md local 0 0"}},
      {"the project's copy wins over the user's",
       {{"user/AGENTS.md", "Same."}, {"ws/AGENTS.md", "Same."}, {"user/CLAUDE.md", "Other."}},
       {"user/CLAUDE.md user -1 0", "ws/AGENTS.md project 0 1"}},
      {"a deeper copy wins; white space around the text does not count",
       {{"ws/AGENTS.md", "Same."}, {"ws/a/KESTOVAN.md", "\n Same. \n"}, {"ws/a/AGENTS.md", "A."}},
       {"ws/a/KESTOVAN.md ancestor 1 0", "ws/a/AGENTS.md ancestor 1 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a tree of its own, since files left by an earlier case would be found as
    // further documents.
    testsupport::TempDir tree("kestovan-instruction-dup-");
    for (const auto& [rel, text] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(tree / rel).parent_path());
      // The stream is a temporary, so it is closed, and the text written out, at the end of this
      // statement and before Resolve reads it.
      std::ofstream(tree / rel) << text;
    }
    // ws/a is the target of each case, also of those that put no file there.
    std::filesystem::create_directories(tree / "ws/a");
    const Resolution r = Resolve(tree / "ws", tree / "ws/a", tree / "user");
    EXPECT_EQ(Summary(r, tree.path()), c.want);
  }
}

// A target outside the root is reported but does not stop the work: the chain shrinks to the root
// alone, so the user's and the root's files are still returned and other/AGENTS.md is not.
TEST_F(ResolveTest, TargetOutsideTheWorkspace) {
  Write("ws/AGENTS.md", "Root.");
  Write("other/AGENTS.md", "Elsewhere.");
  Write("user/AGENTS.md", "User.");
  const Resolution r = Resolve(P("ws"), P("other"), P("user"));
  EXPECT_EQ(r.Diagnostics,
            (std::vector<Diagnostic>{
                {.Code = "target_outside_workspace",
                 .Path = P("other"),
                 .Message = fmt::format("instruction target \"{}\" is outside workspace \"{}\"",
                                        P("other"), P("ws"))}}));
  EXPECT_EQ(Summary(r, dir_.path()),
            (std::vector<std::string>{"user/AGENTS.md user -1 0", "ws/AGENTS.md project 0 1"}));
}

TEST_F(ResolveTest, WithoutAWorkspaceRoot) {
  // A ".git" file (as in a worktree) marks a checkout as well as a folder does.
  Write("repo/.git", "gitdir: elsewhere");
  Write("repo/AGENTS.md", "Repo.");
  Write("repo/a/b/AGENTS.md", "Deep.");
  Write("plain/AGENTS.md", "Above the target.");
  Write("plain/x/AGENTS.md", "Target.");

  // The folder a has no file but still counts as a level, hence depth 2 for repo/a/b.
  EXPECT_EQ(
      Summary(Resolve("", P("repo/a/b"), ""), dir_.path()),
      (std::vector<std::string>{"repo/AGENTS.md project 0 0", "repo/a/b/AGENTS.md ancestor 2 1"}));
  // The search may start at a path that does not exist; it climbs from there all the same.
  EXPECT_EQ(nearestGitRoot(P("repo/a/b/missing")), P("repo"));
  // If the temporary folder itself lies in a checkout, that checkout would be found as the root
  // and the expectation below would not hold. Without one, the target becomes the root at depth 0,
  // so plain/AGENTS.md above it is not read.
  if (nearestGitRoot(dir_.path()).empty()) {
    EXPECT_EQ(Summary(Resolve("", P("plain/x"), ""), dir_.path()),
              (std::vector<std::string>{"plain/x/AGENTS.md project 0 0"}));
  }
  // No target: the working folder.
  const std::string cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back right after the call,
  // before the results are checked and before other tests run.
  std::filesystem::current_path(P("plain/x"));
  const Resolution here = Resolve(P("plain"), "", "");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(
      Summary(here, dir_.path()),
      (std::vector<std::string>{"plain/AGENTS.md project 0 0", "plain/x/AGENTS.md ancestor 1 1"}));
}

TEST_F(ResolveTest, PathHelpers) {
  // The target is cleaned before it is split, so the doubled slash, the "." and the trailing slash
  // add no folders to the chain.
  EXPECT_EQ(directoryChain("/w", "/w/a//./b/"), (std::vector<std::string>{"/w", "/w/a", "/w/a/b"}));
  EXPECT_EQ(directoryChain("/w", "/w"), (std::vector<std::string>{"/w"}));
  EXPECT_EQ(directoryChain("/w", "/x/a"), (std::vector<std::string>{"/w"}));
  EXPECT_TRUE(pathWithin("/w", "/w"));
  // Only a whole ".." element climbs out; "..x" is an ordinary name.
  EXPECT_TRUE(pathWithin("/w/..x", "/w"));
  // A shared prefix is not enough: the match has to end at a folder boundary.
  EXPECT_FALSE(pathWithin("/wx", "/w"));
  // The path is cleaned first, giving "/x", which lies outside "/w".
  EXPECT_FALSE(pathWithin("/w/../x", "/w"));
  EXPECT_FALSE(pathWithin("", "/w"));
  EXPECT_EQ(absolutePath(" \t"), "");

  const std::string user = P("u");
  EXPECT_EQ(userInstructionImportRoots(user),
            (std::vector<std::string>{user, home_ + "/.kestovan", home_ + "/.agents",
                                      home_ + "/.agent", home_ + "/.claude"}));
  // The user directory loses its trailing slash and then equals the home folder's ".agents". It
  // keeps the first place and the later repeat is dropped, leaving four roots instead of five.
  EXPECT_EQ(userInstructionImportRoots(home_ + "/.agents/"),
            (std::vector<std::string>{home_ + "/.agents", home_ + "/.kestovan", home_ + "/.agent",
                                      home_ + "/.claude"}));
  // From here to the end of the test no home folder is known, which leaves the user directory as
  // the only root.
  paths::ScopedOSFolders no_home(paths::OSFolders{});
  EXPECT_EQ(userInstructionImportRoots(user), (std::vector<std::string>{user}));
}

// White space around the line is ignored, but inside the target it makes the line plain text. The
// accepted targets each hold a dot, a slash or a backslash; a bare word such as "@someone" stays a
// mention and is not taken for a file.
TEST_F(ResolveTest, ImportLines) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"@docs/style.md", "docs/style.md"},
      {"  @README.md\t", "README.md"},
      {"@dir\\file", "dir\\file"},
      {"@.hidden", ".hidden"},
      {"@~/x.md", "~/x.md"},
      {"@someone", std::nullopt},
      {"@", std::nullopt},
      {"@a b.md", std::nullopt},
      {"@a\tb.md", std::nullopt},
      {"see @a.md", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseImportTarget(c.line), c.want) << c.line;
}

TEST_F(ResolveTest, HomeRelativeTargets) {
  const std::vector<std::string> roots = {P("user"), home_ + "/.claude"};
  EXPECT_EQ(confinedImportPath("~/.claude/a.md", P("user"), roots).path, home_ + "/.claude/a.md");
  // The literal is "~\/.claude//a.md". The slash after the backslash must not turn the rest into
  // an absolute path; it still lands in the home folder, within the second root.
  EXPECT_EQ(confinedImportPath("~\\/.claude//a.md", P("user"), roots).boundary, home_ + "/.claude");
  // Taken as a plain relative path this would be a folder named "~other" inside the user directory
  // and thus allowed, so the refusal has to come from the "~" form itself.
  EXPECT_EQ(confinedImportPath("~other/a.md", P("user"), roots).code, "import_outside_source");
  EXPECT_EQ(confinedImportPath("~/elsewhere.md", P("user"), roots).code, "import_outside_source");
  // From the user directory this climbs one level more than it descends and ends beside that
  // directory.
  EXPECT_EQ(confinedImportPath("x/../../y.md", P("user"), roots).code, "import_outside_source");
  EXPECT_EQ(confinedImportPath("/abs/y.md", P("user"), roots).code, "import_outside_source");
  // A blank home folder counts as unknown, so the "~/" target that was accepted above is now
  // refused, although the roots are the same.
  paths::ScopedOSFolders blank_home(paths::OSFolders{.user_home_dir = [] { return " "; }});
  EXPECT_EQ(confinedImportPath("~/.claude/a.md", P("user"), roots).code, "import_outside_source");
}

// The same home file is imported from both documents: the user's may reach the home folders, the
// project's is confined to the workspace and gets a rejection. The two documents also keep
// separate import states, so one file's imports do not make duplicates in the other.
TEST_F(ResolveTest, ImportsExpandedRejectedAndSkipped) {
  Write("outside.md", "Outside.");
  Write("home/.claude/shared.md", "Shared & <kept>.");
  Write("ws/docs/style.md", "Style.\n@common.md");
  Write("ws/docs/common.md", "Common.");
  Write("ws/it's.md", "Quoted.");
  const std::string agents = Write("ws/AGENTS.md",
                                   "\n\nIntro\n"
                                   "@docs/style.md\n"
                                   "@../outside.md\n"
                                   "@~/.claude/shared.md\n"
                                   "@missing.md\n"
                                   "@docs/common.md\n"
                                   "@someone\n"
                                   "@it's.md");
  Write("user/AGENTS.md", "User.\n@~/.claude/shared.md\n@notes.md\n@../outside.md");
  Write("user/notes.md", "Notes.");

  const Resolution r = Resolve(P("ws"), P("ws"), P("user"));
  ASSERT_EQ(r.Documents.size(), 2u);
  const Document& user = r.Documents[0];
  // The imported text is inserted as it is, with "&" and "<" unescaped. The rejected line stays
  // visible with its reason behind it.
  EXPECT_EQ(user.Body,
            "User.\n"
            "<instruction-import path=\".claude/shared.md\">\nShared & <kept>.\n"
            "</instruction-import>\n"
            "<instruction-import path=\"notes.md\">\nNotes.\n</instruction-import>\n"
            "@../outside.md  <!-- rejected: import_outside_source -->");
  EXPECT_EQ(user.Imports, (std::vector<Import>{{home_ + "/.claude/shared.md", P("user/AGENTS.md")},
                                               {P("user/notes.md"), P("user/AGENTS.md")}}));

  const Document& project = r.Documents[1];
  // "@common.md" is looked up beside docs/style.md, which holds the line, not beside AGENTS.md.
  // That import makes the later "@docs/common.md" a duplicate. The missing file's line stays
  // unmarked and is only reported in the diagnostics. Unlike the text, the path attribute is
  // escaped, as the quote in "it's.md" shows.
  EXPECT_EQ(project.Body,
            "Intro\n"
            "<instruction-import path=\"docs/style.md\">\nStyle.\n"
            "<instruction-import path=\"docs/common.md\">\nCommon.\n</instruction-import>\n"
            "</instruction-import>\n"
            "@../outside.md  <!-- rejected: import_outside_source -->\n"
            "@~/.claude/shared.md  <!-- rejected: import_outside_source -->\n"
            "@missing.md\n"
            "@docs/common.md  <!-- skipped: duplicate import -->\n"
            "@someone\n"
            "<instruction-import path=\"it&#39;s.md\">\nQuoted.\n</instruction-import>");
  // An import is listed when its own expansion is finished, so common.md comes before style.md,
  // which imports it. The second field is the file holding the import line.
  EXPECT_EQ(project.Imports, (std::vector<Import>{{P("ws/docs/common.md"), P("ws/docs/style.md")},
                                                  {P("ws/docs/style.md"), agents},
                                                  {P("ws/it's.md"), agents}}));

  const std::string user_doc = P("user/AGENTS.md");
  // A refused import is reported with its target as written, an unreadable one with its absolute
  // path. Duplicates and bare mentions give no diagnostic.
  const auto rejected = [](std::string_view target, const std::string& from) {
    return fmt::format("rejected instruction import \"{}\" from \"{}\"", target, from);
  };
  // Lines count from the trimmed text: the blank lines above "Intro" are not counted.
  EXPECT_EQ(
      r.Diagnostics,
      (std::vector<Diagnostic>{
          {"import_outside_source", "../outside.md", user_doc, 4,
           rejected("../outside.md", user_doc)},
          {"import_outside_source", "../outside.md", agents, 3, rejected("../outside.md", agents)},
          {"import_outside_source", "~/.claude/shared.md", agents, 4,
           rejected("~/.claude/shared.md", agents)},
          {"import_unreadable", P("ws/missing.md"), agents, 5,
           fmt::format("instruction import \"{}\" could not be read", P("ws/missing.md"))},
      }));
}

// While b.md is being expanded, both AGENTS.md and b.md count as open, so the line in b.md and the
// one in c.md that lead back to them are cycles. When AGENTS.md reaches its second "@b.md", that
// file is finished, so the line is a duplicate instead. The top-level file must be among the open
// ones from the start, or b.md would include it again.
TEST_F(ResolveTest, ImportCycles) {
  const std::string a = Write("ws/AGENTS.md", "A.\n@b.md\n@b.md\nA end.");
  const std::string b = Write("ws/b.md", "B.\n@AGENTS.md\n@c.md");
  const std::string c = Write("ws/c.md", "C.\n@b.md");
  const Resolution r = Resolve(P("ws"), P("ws"), "");
  ASSERT_EQ(r.Documents.size(), 1u);
  EXPECT_EQ(r.Documents[0].Body,
            "A.\n"
            "<instruction-import path=\"b.md\">\nB.\n"
            "@AGENTS.md  <!-- skipped: import cycle -->\n"
            "<instruction-import path=\"c.md\">\nC.\n"
            "@b.md  <!-- skipped: import cycle -->\n"
            "</instruction-import>\n"
            "</instruction-import>\n"
            "@b.md  <!-- skipped: duplicate import -->\n"
            "A end.");
  EXPECT_EQ(r.Documents[0].Imports, (std::vector<Import>{{c, b}, {b, a}}));
  // Each cycle is reported with the file led back to, the file holding the line, and the line
  // number there. The duplicate is marked in the text only.
  EXPECT_EQ(r.Diagnostics,
            (std::vector<Diagnostic>{
                {"import_cycle", a, b, 2,
                 fmt::format("instruction import cycle from \"{}\" to \"{}\"", b, a)},
                {"import_cycle", b, c, 2,
                 fmt::format("instruction import cycle from \"{}\" to \"{}\"", c, b)},
            }));
}

TEST_F(ResolveTest, NestingStopsAtFiveImports) {
  Write("ws/AGENTS.md", "Top.\n@1.md");
  for (int i = 1; i <= 5; ++i)
    Write(fmt::format("ws/{}.md", i), fmt::format("F{}.\n@{}.md", i, i + 1));
  // 6.md does not exist: it is never read, so nothing reports it.
  const Resolution r = Resolve(P("ws"), P("ws"), "");
  ASSERT_EQ(r.Documents.size(), 1u);
  // The expected text is built from the inside out: it starts with the line left as text in 5.md,
  // then each round wraps it in the next outer file, ending with 1.md.
  std::string want = "@6.md";
  for (int i = 5; i >= 1; --i) {
    want = fmt::format("<instruction-import path=\"{}.md\">\nF{}.\n{}\n</instruction-import>", i, i,
                       want);
  }
  EXPECT_EQ(r.Documents[0].Body, "Top.\n" + want);
  EXPECT_EQ(r.Documents[0].Imports.size(), 5u);
  // The deepest file finishes first, so it leads the list.
  EXPECT_EQ(r.Documents[0].Imports.front().Path, P("ws/5.md"));
  EXPECT_TRUE(r.Diagnostics.empty());
}

// Runs the link tests once for each way of opening confined files; both must give the same
// documents and diagnostics.
class ResolveLinkTest : public ResolveTest,
                        public ::testing::WithParamInterface<fileutil::ConfinedOpenMode> {};

TEST_P(ResolveLinkTest, LinksLeadingOutAreRefusedLinksInsideAreRead) {
  // Has to be set before Resolve opens anything, and holds until the end of the test.
  fileutil::ScopedConfinedOpenMode mode(GetParam());
  Write("secret.md", "Secret.");
  Write("ws/docs/real.md", "Real.");
  const std::string agents = Link("ws/AGENTS.md", P("secret.md"));
  Link("ws/CLAUDE.md", "docs/real.md");
  Link("ws/docs/leak.md", "../../secret.md");
  Link("ws/docs/alias.md", "real.md");
  // A link to a folder in the middle of a path: "outdir/secret.md" lies within ws by its text and
  // leaves it only once the link is followed.
  Link("ws/outdir", dir_.path());
  const std::string a =
      Write("ws/a/AGENTS.md", "A.\n@../docs/leak.md\n@../docs/alias.md\n@../outdir/secret.md");

  const Resolution r = Resolve(P("ws"), P("ws/a"), "");
  ASSERT_EQ(r.Documents.size(), 2u);
  // The document keeps the link's own name, not that of docs/real.md, whose text it has. The
  // refused AGENTS.md does not keep CLAUDE.md from being read.
  EXPECT_EQ(r.Documents[0].Path, P("ws/CLAUDE.md"));
  EXPECT_EQ(r.Documents[0].Body, "Real.");
  // "../docs" is allowed from ws/a because the boundary is the workspace and not the importing
  // file's folder. The path attribute names the link, relative to the workspace, and not its
  // target.
  EXPECT_EQ(r.Documents[1].Body,
            "A.\n"
            "@../docs/leak.md  <!-- rejected: import_symlink_escape -->\n"
            "<instruction-import path=\"docs/alias.md\">\nReal.\n</instruction-import>\n"
            "@../outdir/secret.md  <!-- rejected: import_symlink_escape -->");
  // A refused document has no importing file and no line, so those fields stay at their defaults;
  // a refused import names both.
  EXPECT_EQ(r.Diagnostics,
            (std::vector<Diagnostic>{
                {.Code = "document_symlink_escape",
                 .Path = agents,
                 .Message = fmt::format("rejected instruction document \"{}\" outside boundary "
                                        "\"{}\"",
                                        agents, P("ws"))},
                {"import_symlink_escape", "../docs/leak.md", a, 2,
                 fmt::format("rejected instruction import \"../docs/leak.md\" from \"{}\"", a)},
                {"import_symlink_escape", "../outdir/secret.md", a, 4,
                 fmt::format("rejected instruction import \"../outdir/secret.md\" from \"{}\"", a)},
            }));

  // Reading directly: the escape is found by the reader too, and nothing is read.
  const confinedRead leak = readConfinedDocument(P("ws/docs/leak.md"), P("ws"), "code");
  EXPECT_EQ(leak.escape, "code");
  EXPECT_FALSE(leak.read);
  EXPECT_EQ(leak.text, "");
  const confinedRead alias = readConfinedDocument(P("ws/docs/alias.md"), P("ws"), "code");
  EXPECT_TRUE(alias.read);
  EXPECT_EQ(alias.text, "Real.");
  // A file that is merely missing is not an escape, so the code stays empty and a caller can tell
  // the two apart.
  EXPECT_EQ(readConfinedDocument(P("ws/missing.md"), P("ws"), "code").escape, "");
  // Nothing is read when the boundary does not exist, even though the file itself does.
  EXPECT_FALSE(readConfinedDocument(P("ws/docs/real.md"), P("missing"), "code").read);
}

INSTANTIATE_TEST_SUITE_P(Modes, ResolveLinkTest,
                         ::testing::Values(fileutil::ConfinedOpenMode::kAuto,
                                           fileutil::ConfinedOpenMode::kWalk),
                         [](const auto& info) {
                           // GoogleTest appends this name to the test's, so it may hold only
                           // letters, digits and underscores and must be unique. Each mode other
                           // than kAuto is called "walk", so a third mode needs a name of its own
                           // here.
                           return info.param == fileutil::ConfinedOpenMode::kAuto ? "openat2"
                                                                                  : "walk";
                         });

}  // namespace
}  // namespace kestovan::instruction
