/*
 * Checks the skill store against real files, links and pipes built in a temporary folder tree. A
 * fixture supplies a workspace, a user home and a program home, shields the tests from the
 * machine's own environment and gathers the store's warnings in a string. Most tests write skill
 * files, build a store from the fixture's options and compare names, paths or candidate states;
 * built-in skills are off unless a test plugs in its own source. Because the store reads the disk
 * on each query, some tests add files after building it and simply ask again. Slash name
 * resolution is also tested on plain lists without any files.
 */
#include "skill/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/env.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "skill/store_testing.h"
#include "testsupport/temp_dir.h"

namespace kestovan::skill {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Creates the path one prefix at a time: "/a/b" makes "/a", then "/a/b". The mkdir results are
// ignored because existing folders are expected; a real failure shows up later when a file is
// missing.
void storeTestMkdirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

// Creates the parent folders first. The path must contain a slash and an existing file is
// overwritten. Bytes are written unchanged, which the UTF-16 case depends on.
void storeTestWrite(const std::string& path, std::string_view bytes) {
  storeTestMkdirs(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary) << bytes;
}

// A folder-form skill root/name/SKILL.md with a description.
std::string storeTestSkill(const std::string& root, const std::string& name,
                           const std::string& extra = "") {
  const std::string path = root + "/" + name + "/SKILL.md";
  // extra is placed right before the closing header line, so each line in it has to end with a
  // newline.
  storeTestWrite(path,
                 "---\ndescription: " + name + " skill\n" + extra + "---\nDo " + name + ".\n");
  return path;
}

// A relative target is resolved from the folder of the link, not from the working folder. A failed
// ASSERT leaves only this helper, so the calling test goes on with a recorded failure.
void storeTestLink(const std::string& target, const std::string& link) {
  storeTestMkdirs(link.substr(0, link.rfind('/')));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

std::vector<std::string> storeTestNames(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const Skill& s : skills) out.push_back(s.Name);
  return out;
}

std::vector<std::string> storeTestSlashNames(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const Skill& s : skills) out.push_back(s.SlashName());
  return out;
}

// A temporary tree with a workspace, a user home and a program home, and an environment without
// KESTOVAN_HOME unless a test sets it.
class StoreTestTree : public ::testing::Test {
 protected:
  // The lambda looks home up when it is called instead of copying it, because folders_ is
  // initialised before home. Reordering these members would also change the order of
  // initialisation, as ws, home and kh are built from dir_.
  StoreTestTree()
      : env_({}),
        folders_({paths::Platform::kPosix, [this] { return home; }, {}, {}}),
        ws(dir_ / "ws"),
        home(dir_ / "home"),
        kh(dir_ / "kh") {
    for (const std::string& d : {ws, home, kh}) storeTestMkdirs(d);
  }

  // Starting options that point at the three folders of the fixture. The warning writer captures
  // the fixture, so a store built from them must not outlive the test.
  Options options() const {
    Options o;
    o.HomeDir = home;
    o.KestovanHomeDir = kh;
    o.ProjectRoot = ws;
    o.Stderr = [this](std::string_view line) { warnings += line; };
    // The real built-in skills would join every list; the tests about them give their own.
    o.DisableBuiltins = true;
    return o;
  }
  // Gives a path in the temporary tree outside the three prepared folders and creates nothing.
  std::string at(std::string_view rel) const { return dir_ / rel; }

  testsupport::TempDir dir_;
  base::env::ScopedOverride env_;
  paths::ScopedOSFolders folders_;
  std::string ws, home, kh;
  // Mutable because options() is const and the writer it creates appends to this string.
  mutable std::string warnings;
};

}  // namespace

// Defined outside the unnamed namespace because GoogleTest finds it through the namespace of
// Candidate. Without it a failed comparison would print raw bytes instead of fields.
void PrintTo(const Candidate& c, std::ostream* os) {
  *os << "{" << c.Name << ", " << c.Scope << ", " << c.Path << ", " << c.Status << ", "
      << c.WinnerPath << ", " << c.RunAs << "}";
}

namespace {

std::vector<std::string> storeTestRootDirs(const std::vector<Root>& roots) {
  std::vector<std::string> out;
  for (const Root& r : roots) out.push_back(r.Dir);
  return out;
}

// Expects twelve roots: four project folders, three custom ones, the program home and four user
// home folders. Only one of them exists as a folder, since roots are listed with a status whether
// or not they are there.
TEST_F(StoreTestTree, RootsInPrecedenceOrder) {
  storeTestMkdirs(ws + "/.kestovan/skills");
  // A plain file where the root folder should be, which gives the "not-directory" status below.
  storeTestWrite(ws + "/.agents/skills", "a file");
  Options o = options();
  // Five entries give three roots: the repeated "custom" and the empty string drop out, " ~/mine "
  // is trimmed and expanded, and the absolute path stays as it is.
  o.CustomPaths = {"custom", " ~/mine ", at("abs"), "custom", ""};
  Store store(o);
  const std::vector<Root> roots = store.Roots();
  EXPECT_THAT(storeTestRootDirs(roots),
              ElementsAre(ws + "/.kestovan/skills", ws + "/.agents/skills", ws + "/.agent/skills",
                          ws + "/.claude/skills", ws + "/custom", home + "/mine", at("abs"),
                          kh + "/skills", home + "/.kestovan/skills", home + "/.agents/skills",
                          home + "/.agent/skills", home + "/.claude/skills"));
  for (size_t i = 0; i < roots.size(); ++i) EXPECT_EQ(roots[i].Priority, static_cast<int>(i));
  EXPECT_EQ(roots[0].Status, "ok");
  EXPECT_EQ(roots[1].Status, "not-directory");
  EXPECT_EQ(roots[2].Status, "missing");
  const std::vector<std::string> scopes = {"project", "project", "project", "project",
                                           "custom",  "custom",  "custom",  "global",
                                           "global",  "global",  "global",  "global"};
  for (size_t i = 0; i < roots.size(); ++i) EXPECT_EQ(roots[i].Scope, scopes[i]) << i;
  EXPECT_TRUE(store.HasProjectScope());

  // Without a workspace relative custom paths are taken from the working folder.
  o.ProjectRoot.clear();
  Store no_project(o);
  EXPECT_FALSE(no_project.HasProjectScope());
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // With no project folders ahead of it, the first custom path leads the list.
  EXPECT_EQ(no_project.Roots().front().Dir, std::string(cwd) + "/custom");
}

// KESTOVAN_HOME isolates the program from the user's home, so only the project folders and the
// program home are left: five roots, not nine.
TEST_F(StoreTestTree, ProgramHomeFromKestovanHome) {
  // Lies on top of the fixture's empty environment and ends with this test.
  base::env::ScopedOverride env({{"KESTOVAN_HOME", kh}});
  Options o;
  o.ProjectRoot = ws;
  EXPECT_THAT(storeTestRootDirs(Store(o).Roots()),
              ElementsAre(ws + "/.kestovan/skills", ws + "/.agents/skills", ws + "/.agent/skills",
                          ws + "/.claude/skills", kh + "/skills"));
  // A user home given explicitly still yields no user home roots while KESTOVAN_HOME is set.
  o.HomeDir = home;
  // The last entry is the program home, derived from HomeDir as HomeDir/.kestovan. It is not a
  // user home root, which is why the other three home folders are absent.
  EXPECT_THAT(storeTestRootDirs(Store(o).Roots()),
              ElementsAre(ws + "/.kestovan/skills", ws + "/.agents/skills", ws + "/.agent/skills",
                          ws + "/.claude/skills", home + "/.kestovan/skills"));
}

// The program home here is the user's ".kestovan" folder, which both the program home step and the
// user home step would add. Four roots show that it was added once.
TEST_F(StoreTestTree, ProgramHomeIsUserKestovanFolderListedOnce) {
  const std::vector<std::string> want = {home + "/.kestovan/skills", home + "/.agents/skills",
                                         home + "/.agent/skills", home + "/.claude/skills"};
  // Derived from the system's home folder, from HomeDir, and given in another spelling.
  Options o;
  // With no options set, the home folder comes from the fixture's folders_, not from the account
  // running the test.
  EXPECT_EQ(storeTestRootDirs(Store(o).Roots()), want);
  o.HomeDir = home;
  EXPECT_EQ(storeTestRootDirs(Store(o).Roots()), want);
  // The same folder with extra slashes and a "." part. It does not exist on disk, so the
  // comparison has to work on the path alone.
  o.KestovanHomeDir = home + "//./.kestovan/";
  const std::vector<Root> roots = Store(o).Roots();
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[0].Dir, home + "/.kestovan/skills");
  EXPECT_EQ(roots[0].Scope, "global");
}

// Nine roots less two leave seven, numbered 0 to 6. The exclusions use a tilde, a trailing slash
// and a blank entry, so matching has to go through expansion and canonical paths.
TEST_F(StoreTestTree, ExcludedRootsLeaveNoGap) {
  Options o = options();
  o.ExcludedPaths = {"~/.agents/skills", ws + "/.claude/skills/", "  "};
  Store store(o);
  const std::vector<Root> roots = store.Roots();
  EXPECT_THAT(storeTestRootDirs(roots),
              ElementsAre(ws + "/.kestovan/skills", ws + "/.agents/skills", ws + "/.agent/skills",
                          kh + "/skills", home + "/.kestovan/skills", home + "/.agent/skills",
                          home + "/.claude/skills"));
  for (size_t i = 0; i < roots.size(); ++i) EXPECT_EQ(roots[i].Priority, static_cast<int>(i));
  // The diagnostic view must report the same roots, with the same priorities and states, as the
  // plain query.
  EXPECT_EQ(store.Inspect().Roots, roots);
}

// The name "deploy" exists in the project, in the program home and as a built-in skill, so one
// winner faces two losers.
TEST_F(StoreTestTree, FirstRootWinsAndInspectShowsTheLosers) {
  const std::string project = storeTestSkill(ws + "/.kestovan/skills", "deploy");
  const std::string global = storeTestSkill(kh + "/skills", "deploy", "runAs: subagent\n");
  storeTestSkill(home + "/.claude/skills", "review");
  Options with_builtins = options();
  with_builtins.DisableBuiltins = false;
  Store store(with_builtins);
  // Replaces the real built-in table, whose contents would otherwise tie this test to them. The
  // list repeats "deploy" to show that a built-in skill loses to a root.
  StoreTesting::SetBuiltinSource(store, [] {
    Skill b;
    b.Name = "deploy";
    b.Scope = "builtin";
    b.Path = "(builtin)";
    b.RunAs = "inline";
    Skill g = b;
    g.Name = "guide";
    return std::vector<Skill>{b, g};
  });
  EXPECT_THAT(storeTestNames(store.List()), ElementsAre("deploy", "guide", "review"));
  auto found = store.Read("deploy");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Path, project);
  EXPECT_EQ(found->Scope, "project");
  EXPECT_EQ(found->Body, "Do deploy.");
  // Reading is case sensitive, and a name with a blank is refused outright.
  EXPECT_FALSE(store.Read("Deploy"));
  EXPECT_FALSE(store.Read("bad name"));

  const std::vector<Candidate> c = store.Inspect().Candidates;
  ASSERT_EQ(c.size(), 5u);
  // Fields in order: name, description, scope, path, status, winner path, run mode. The shadowed
  // entries name the project file as winner and follow it in precedence order, global before
  // built-in.
  EXPECT_EQ(c[0],
            (Candidate{"deploy", "deploy skill", "project", project, "winner", "", "inline"}));
  EXPECT_EQ(c[1], (Candidate{"deploy", "deploy skill", "global", global, "shadowed", project,
                             "subagent"}));
  EXPECT_EQ(c[2], (Candidate{"deploy", "", "builtin", "(builtin)", "shadowed", project, "inline"}));
  EXPECT_EQ(c[3].Name, "guide");
  EXPECT_EQ(c[4].Name, "review");

  Options o = options();
  o.DisableBuiltins = true;
  Store no_builtins(o);
  // The source would supply "x"; its absence from the list shows that the option is checked before
  // the source is called.
  StoreTesting::SetBuiltinSource(no_builtins,
                                 [] { return std::vector<Skill>{Skill{.Name = "x"}}; });
  EXPECT_THAT(storeTestNames(no_builtins.List()), ElementsAre("deploy", "review"));

  // Built-in skills are switched back on here, so the empty results prove that turning discovery
  // off removes them too.
  o.DisableDiscovery = true;
  o.DisableBuiltins = false;
  Store nothing(o);
  StoreTesting::SetBuiltinSource(nothing, [] { return std::vector<Skill>{Skill{.Name = "x"}}; });
  EXPECT_THAT(nothing.Roots(), IsEmpty());
  EXPECT_THAT(nothing.List(), IsEmpty());
  EXPECT_THAT(nothing.SlashList(), IsEmpty());
  EXPECT_FALSE(nothing.Read("x"));
  EXPECT_THAT(nothing.Inspect().Candidates, IsEmpty());
}

// Names that differ only in letter case are separate skills, yet disabling one spelling disables
// them both.
TEST_F(StoreTestTree, LetterCaseAndDisabledNames) {
  storeTestSkill(ws + "/.kestovan/skills", "Deploy");
  storeTestWrite(ws + "/.kestovan/skills/deploy.md", "---\ndescription: flat\n---\nbody");
  storeTestSkill(kh + "/skills", "deploy");
  storeTestSkill(kh + "/skills", "keep");
  Options o = options();
  Store both(o);
  EXPECT_THAT(storeTestNames(both.List()), ElementsAre("Deploy", "deploy", "keep"));
  // Two files are named "deploy": the flat one in the project and the folder in the program home.
  // The project root comes first.
  EXPECT_EQ(both.Read("deploy")->Path, ws + "/.kestovan/skills/deploy.md");

  // Trimming and letter case are ignored for disabled names. The second entry matches no skill and
  // must not disturb the rest.
  o.Disabled = {" DEPLOY ", "not valid"};
  Store store(o);
  EXPECT_THAT(storeTestNames(store.List()), ElementsAre("keep"));
  EXPECT_THAT(storeTestNames(store.SlashList()), ElementsAre("keep"));
  EXPECT_FALSE(store.Read("Deploy"));
  EXPECT_FALSE(store.Read("deploy"));
  EXPECT_FALSE(store.ReadSlash("/deploy"));
  const std::vector<Candidate> c = store.Inspect().Candidates;
  ASSERT_EQ(c.size(), 4u);
  // Byte order puts "Deploy" first, then the two "deploy" files, then "keep". A disabled name has
  // no winner, so the path stays empty even for the file that would have been shadowed.
  for (int i : {0, 1, 2}) {
    EXPECT_EQ(c[i].Status, "disabled") << i;
    EXPECT_EQ(c[i].WinnerPath, "") << i;
  }
  EXPECT_EQ(c[3].Status, "winner");
}

// The digit in a file name is the folder level at which the walk meets it, the root being level 1:
// a/b/d3.md lies in a level 3 folder. "top" has no description but sits in the root, so it is
// kept, whereas "nodesc" is one level down and never listed.
TEST_F(StoreTestTree, DepthAndUndocumentedSkills) {
  const std::string root = at("custom");
  storeTestWrite(root + "/top.md", "no header at all");
  storeTestWrite(root + "/sub/nodesc.md", "---\nname: nodesc\n---\nbody");
  storeTestWrite(root + "/sub/withdesc.md", "---\ndescription: d\n---\nbody");
  storeTestWrite(root + "/a/b/d3.md", "---\ndescription: d\n---\n");
  storeTestWrite(root + "/a/b/c/d4.md", "---\ndescription: d\n---\n");
  storeTestWrite(root + "/a/b/c/d/d5.md", "---\ndescription: d\n---\n");
  storeTestWrite(root + "/a/b/c/d/e/d6.md", "---\ndescription: d\n---\n");
  // The folder itself is met while scanning a/b/c, at level 4, so a limit of 4 is enough although
  // its SKILL.md lies one level deeper.
  storeTestSkill(root + "/a/b/c", "folder4");
  Options o = options();
  // With no project and homes that do not exist, the custom root is the only source of skills.
  o.ProjectRoot.clear();
  o.HomeDir = at("nohome");
  o.KestovanHomeDir = at("nokh");
  o.CustomPaths = {root};
  struct Case {
    int depth;
    std::vector<std::string> names;
  };
  // A limit of 0 means 3, 9 is cut to 5 and -2 is raised to 1. That is why d6 appears in no row.
  const Case cases[] = {
      {0, {"d3", "top", "withdesc"}},
      {9, {"d3", "d4", "d5", "folder4", "top", "withdesc"}},
      {4, {"d3", "d4", "folder4", "top", "withdesc"}},
      {-2, {"top"}},
      {1, {"top"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    o.MaxDepth = c.depth;
    // The writer appends, so warnings of the previous case would otherwise satisfy the checks
    // below.
    warnings.clear();
    EXPECT_EQ(storeTestNames(Store(o).List()), c.names);
    EXPECT_THAT(warnings, HasSubstr("skill \"top\" at " + root + "/top.md has no description"));
    // With a limit of 1 the subfolder is never opened, so its file is not parsed. At greater
    // depths the file is parsed and warned about even though the skill is then left out.
    if (c.depth != 1 && c.depth != -2) {
      EXPECT_THAT(warnings, HasSubstr("skill \"nodesc\" at " + root + "/sub/nodesc.md"));
    }
  }
  EXPECT_EQ(normalizeMaxDepth(0), 3);
  EXPECT_EQ(normalizeMaxDepth(-7), 1);
  EXPECT_EQ(normalizeMaxDepth(6), 5);
}

// Of the flat files only "Deploy.MD" and "v1.2.md" pass: the extension may be in any letter case
// and just the last dot splits it off. The others have a blank, a leading dot, no stem or another
// extension.
TEST_F(StoreTestTree, FlatAndFolderNames) {
  const std::string root = ws + "/.kestovan/skills";
  for (const char* file :
       {"Deploy.MD", "my skill.md", ".hidden.md", "notes.txt", "x.md.bak", "v1.2.md", ".md"}) {
    storeTestWrite(root + "/" + file, "---\ndescription: d\n---\nbody");
  }
  // A valid name in the header replaces the folder's name; the invalid "has blank" in the next
  // skill leaves the folder's name in place.
  storeTestSkill(root, "review-pr", "name: pr-review\n");
  storeTestSkill(root, "keeps-folder", "name: has blank\n");
  storeTestSkill(root, "bad name");
  Store store(options());
  // The folder "bad name" is no skill; its SKILL.md, one level down, is a flat skill "SKILL".
  EXPECT_THAT(storeTestNames(store.List()),
              ElementsAre("Deploy", "SKILL", "keeps-folder", "pr-review", "v1.2"));
  // The skill goes by its header name while its path still shows the folder "review-pr".
  EXPECT_EQ(store.Read("pr-review")->Path, root + "/review-pr/SKILL.md");
}

TEST_F(StoreTestTree, SkippedFoldersAndOwnScripts) {
  const std::string root = ws + "/.kestovan/skills";
  for (const char* folder : {".git", "Assets", "scripts", "references", "node_modules"}) {
    // Each skipped folder holds a valid skill, so entering one would add a name to the list. The
    // leading dot is dropped from the name because a name like "in-.git" would blur why the skill
    // is absent.
    storeTestSkill(root + "/" + folder, std::string("in-") + (folder[0] == '.' ? "git" : folder));
  }
  // An ordinary folder in between is searched, which shows that the skips above are due to the
  // folder names.
  storeTestSkill(root + "/group", "nested");
  const std::string tool = storeTestSkill(root, "tool");
  storeTestWrite(root + "/tool/scripts/run.sh", "echo\n");
  Store store(options());
  EXPECT_THAT(storeTestNames(store.List()), ElementsAre("nested", "tool"));
  // The scripts folder is not searched for skills, but the skill that owns it gets its script
  // listed in the body.
  EXPECT_THAT(store.Read("tool")->Body, HasSubstr("- `" + root + "/tool/scripts/run.sh`\n"));
}

TEST_F(StoreTestTree, LinksInCustomRootsAreFollowedWithoutLoops) {
  const std::string root = at("custom");
  storeTestSkill(root, "here");
  // Two cycles: one link points at the root by absolute path, the other climbs back to it from a
  // subfolder by a relative one.
  storeTestLink(root, root + "/loop");
  storeTestLink("..", root + "/group/up");
  storeTestSkill(at("elsewhere"), "there");
  storeTestWrite(at("elsewhere/flat.md"), "---\ndescription: d\n---\n");
  storeTestLink(at("elsewhere"), root + "/ext");
  // The same file is also reached as "flat" through the folder link. A flat skill is named after
  // the entry, so it counts as two skills.
  storeTestLink(at("elsewhere/flat.md"), root + "/linked.md");
  storeTestLink(at("missing"), root + "/broken");
  Options o = options();
  o.ProjectRoot.clear();
  o.CustomPaths = {root};
  // The deepest limit gives the cycles the most room to repeat.
  o.MaxDepth = 5;
  Store store(o);
  EXPECT_THAT(storeTestNames(store.List()), ElementsAre("flat", "here", "linked", "there"));
  // The path keeps the route through the link instead of the resolved target.
  EXPECT_EQ(store.Read("there")->Path, root + "/ext/there/SKILL.md");
  const auto candidates = store.Inspect().Candidates;
  // This is the real check for double scanning: List would hide repeats by name, while Inspect
  // would show them as shadowed candidates.
  EXPECT_EQ(candidates.size(), 4u);
  EXPECT_EQ(warnings, "");
}

// Opening a pipe without a writer blocks and /dev/zero never ends, so a mistake here makes the
// test hang instead of fail. Both are tried as a SKILL.md, a flat file or a reference file.
TEST_F(StoreTestTree, PipesAndDevicesAreNeverRead) {
  const std::string root = at("custom");
  storeTestMkdirs(root + "/piped");
  ASSERT_EQ(mkfifo((root + "/piped/SKILL.md").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((root + "/fifo.md").c_str(), 0644), 0);
  storeTestSkill(root, "refs");
  storeTestMkdirs(root + "/refs/references");
  ASSERT_EQ(mkfifo((root + "/refs/references/pipe.md").c_str(), 0644), 0);
  storeTestLink("/dev/zero", root + "/refs/references/zero.md");
  storeTestLink("/dev/zero", root + "/zero.md");
  Options o = options();
  o.ProjectRoot.clear();
  o.CustomPaths = {root};
  Store store(o);
  EXPECT_THAT(storeTestNames(store.List()), ElementsAre("refs"));
  // The body has no reference section, so the two special files in the references folder were
  // passed over without losing the skill itself.
  EXPECT_EQ(store.Read("refs")->Body, "Do refs.");
}

TEST_F(StoreTestTree, ProjectLinksStayInsideTheWorkspace) {
  const std::string root = ws + "/.kestovan/skills";
  // Inside the workspace: followed.
  storeTestSkill(ws + "/docs/shared", "shared");
  // A link to a folder of skills, followed as a group, whereas the next link points straight at a
  // skill folder and names the skill after itself.
  storeTestLink(ws + "/docs/shared", root + "/inside");
  storeTestLink("../../docs/shared/shared", root + "/shared-too");
  // Outside: a folder of skills, a skill folder, a flat file, a "SKILL.md", a references folder.
  const std::string outside = at("private");
  storeTestSkill(outside, "secret");
  storeTestWrite(outside + "/notes.md", "---\ndescription: private notes\n---\nsecret text");
  storeTestLink(outside, root + "/group");
  storeTestLink(outside + "/secret", root + "/secret");
  storeTestLink(outside + "/notes.md", root + "/notes.md");
  // The folder is real and only its SKILL.md is a link, so a check of folder links alone would
  // miss it.
  storeTestMkdirs(root + "/wrapped");
  storeTestLink(outside + "/secret/SKILL.md", root + "/wrapped/SKILL.md");
  storeTestSkill(root, "refs");
  storeTestWrite(outside + "/refs/private.md", "secret text");
  storeTestLink(outside + "/refs", root + "/refs/references");
  // A project root that is itself a link out of the workspace.
  storeTestSkill(at("theirs"), "theirs");
  storeTestMkdirs(ws + "/.agents");
  // The link is the root itself, so no entry of a scanned folder leads to it; the walk has to
  // check its starting folder too.
  storeTestLink(at("theirs"), ws + "/.agents/skills");

  Store store(options());
  const std::vector<Skill> skills = store.List();
  EXPECT_THAT(storeTestNames(skills), ElementsAre("refs", "shared", "shared-too"));
  // Names alone would not reveal a leaked reference file, as "refs" is listed either way. Its body
  // must be free of the outside text.
  for (const Skill& s : skills) EXPECT_THAT(s.Body, Not(HasSubstr("secret text")));
  for (const char* link :
       {"/group", "/secret", "/notes.md", "/wrapped/SKILL.md", "/refs/references"}) {
    EXPECT_THAT(warnings, HasSubstr("warning: skill link " + root + link +
                                    " leads outside the workspace; skipped\n"));
  }
  EXPECT_THAT(warnings, HasSubstr("warning: skill link " + ws + "/.agents/skills leads outside"));

  // The same links under a custom root are followed.
  Options o = options();
  // Without a project the same folder is a custom root, where links are not confined. This shows
  // that the missing skills above were held back by the guard and not by broken links.
  o.ProjectRoot.clear();
  o.CustomPaths = {root};
  warnings.clear();
  EXPECT_THAT(storeTestNames(Store(o).List()),
              ElementsAre("notes", "refs", "secret", "shared", "shared-too", "wrapped"));
  EXPECT_THAT(Store(o).Read("refs")->Body, HasSubstr("## Reference: private"));
  EXPECT_THAT(warnings, Not(HasSubstr("outside the workspace")));
}

TEST_F(StoreTestTree, ClaudeFoldersNeedMarkersOnFlatFiles) {
  // The third root needs no marker and holds the same files, so any difference in the result comes
  // from the ".claude" rule.
  for (const std::string& root :
       {ws + "/.claude/skills", home + "/.claude/skills", ws + "/.agents/skills"}) {
    storeTestWrite(root + "/titled.md", "---\ntitle: Notes\n---\nbody");
    // The "name" key counts as a marker although its value is empty, while "title" in the file
    // above does not.
    storeTestWrite(root + "/named.md", "---\nname:\ndescription: d\n---\nbody");
    // No marker either, yet it is accepted in all three roots because it is in folder form.
    storeTestWrite(root + "/folder/SKILL.md", "---\ntitle: T\n---\nbody");
    // UTF-16 with a byte order mark and CRLF line ends: the marker has to be looked for in the
    // decoded text, not in the raw bytes.
    storeTestWrite(root + "/wide.md",
                   fileutil::encoding::Encode("---\r\nname: wide\r\ncost: Low\r\n---\r\nbody\r\n",
                                              fileutil::encoding::Kind::UTF16LEBOM));
  }
  Store store(options());
  std::map<std::string, std::vector<std::string>> by_root;
  // Uses Inspect because the same names occur in all three roots, and List would keep only the
  // first of each.
  for (const Candidate& c : store.Inspect().Candidates) {
    by_root[c.Path.substr(0, c.Path.find("/skills/"))].push_back(c.Name);
  }
  EXPECT_THAT(by_root[ws + "/.claude"], ::testing::UnorderedElementsAre("named", "folder", "wide"));
  EXPECT_THAT(by_root[home + "/.claude"],
              ::testing::UnorderedElementsAre("named", "folder", "wide"));
  EXPECT_THAT(by_root[ws + "/.agents"],
              ::testing::UnorderedElementsAre("titled", "named", "folder", "wide"));
  EXPECT_EQ(store.Read("wide")->Cost, "low");
}

TEST_F(StoreTestTree, PluginRootsOwnedByTwoPackages) {
  const std::string plug = at("pkgs/shared/skills");
  const std::string agents = at("pkgs/acme/agents");
  storeTestSkill(plug, "lint");
  storeTestWrite(agents + "/rev.md",
                 "---\ndescription: reviews\ntools: Read, Bash, read\nmodel: sonnet\n---\nbody");
  Options o = options();
  o.CustomPaths = {plug, agents};
  // The skill root is given in two spellings, with a padded name, a repeated one and an empty one.
  // Together they must come to two owners, acme and beta.
  o.PluginPaths = {{plug, {"beta", " acme "}}, {plug + "/", {"acme", ""}}, {agents, {"acme"}}};
  o.PluginAgentPaths = {{agents, {"acme"}}};
  Store store(o);
  EXPECT_THAT(storeTestNames(store.List()), ElementsAre("lint", "rev"));
  // Both owners get a copy and Read returns the first; the owners are sorted, so that is acme
  // although beta was given first.
  EXPECT_EQ(store.Read("lint")->Plugin, "acme");
  EXPECT_THAT(storeTestSlashNames(store.SlashList()),
              ElementsAre("acme:agent:rev", "acme:lint", "beta:lint"));
  auto rev = store.ReadSlash("/acme:agent:rev");
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->RunAs, "subagent");
  EXPECT_EQ(rev->Invocation, "manual");
  EXPECT_EQ(rev->Model, "");
  // The file's tool names are translated and "Read" with "read" collapses into one entry. The
  // model line is dropped, as the check above shows.
  EXPECT_THAT(rev->AllowedTools, ElementsAre("read_file", "bash"));
  EXPECT_EQ(store.ReadSlash(" /beta:lint ")->Plugin, "beta");
  EXPECT_FALSE(store.ReadSlash("lint"));  // two plugins share the bare name
  // Inspect lists the root's own skill once.
  EXPECT_EQ(store.Inspect().Candidates.size(), 2u);

  // A project skill of the same name takes the bare name; the plugin ones keep their slash names.
  storeTestSkill(ws + "/.kestovan/skills", "lint");
  // The bare name was ambiguous a moment ago. The project skill's slash name is exactly "lint", so
  // it now matches before plugins are considered.
  EXPECT_EQ(store.ReadSlash("lint")->Scope, "project");
  EXPECT_THAT(storeTestSlashNames(store.SlashList()),
              ElementsAre("acme:agent:rev", "acme:lint", "beta:lint", "lint"));
}

TEST(StoreSlash, ResolveSlashSkill) {
  auto make = [](std::string name, std::string plugin) {
    Skill s;
    s.Name = std::move(name);
    s.Plugin = std::move(plugin);
    return s;
  };
  const Skill acme = make("lint", "acme"), beta = make("lint", "beta"), own = make("lint", "");
  struct Case {
    const char* name;
    std::vector<Skill> skills;
    std::string input;
    // No value means that no skill may be found; an empty string means the skill that belongs to
    // no plugin.
    std::optional<std::string> plugin;  // of the skill found
  };
  // In the case with acme first and the own skill second, list order would favour acme. The own
  // skill is still chosen because its slash name equals the input, while acme's is "acme:lint".
  const Case cases[] = {
      {"plugin slash name", {own, acme, beta}, "/acme:lint", "acme"},
      {"project first", {own, acme, beta}, "lint", ""},
      {"two plugins", {acme, beta}, "lint", std::nullopt},
      {"one plugin", {acme, acme}, "lint", "acme"},
      {"exact slash name before bare names", {acme, own}, "lint", ""},
      {"empty", {own}, " / ", std::nullopt},
      {"unknown plugin", {acme}, "zeta:lint", std::nullopt},
      {"invalid bare name", {own}, "li nt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveSlashSkill(c.skills, c.input);
    ASSERT_EQ(got.has_value(), c.plugin.has_value());
    if (got) {
      EXPECT_EQ(got->Plugin, *c.plugin);
    }
  }
  // The second beta entry and the nameless skill disappear, and the result is sorted whatever the
  // input order.
  EXPECT_THAT(storeTestSlashNames(VisibleSlashSkills({beta, own, acme, make("", ""), beta})),
              ElementsAre("acme:lint", "beta:lint", "lint"));
}

TEST_F(StoreTestTree, RuntimeProfiles) {
  const std::string root = ws + "/.kestovan/skills";
  // The profile is written as a list with a capital letter here and as a plain value in the next
  // skill; both forms must be understood.
  storeTestSkill(root, "eco", "profiles: [Economy]\n");
  storeTestSkill(root, "del", "profiles: delivery\n");
  storeTestSkill(root, "any");
  Store store(options());
  struct Case {
    const char* profile;
    std::vector<std::string> listed;
  };
  // " FULL " means balanced, which neither restricted skill names, so only "any" remains. The
  // unknown "turbo" and the empty profile restrict nothing.
  const Case cases[] = {
      {"economy", {"any", "eco"}},      {" FULL ", {"any"}},         {"delivery", {"any", "del"}},
      {"turbo", {"any", "del", "eco"}}, {"", {"any", "del", "eco"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    // One store serves all cases, since the profile is applied when a query runs and not when the
    // store is built.
    store.ConfigureInvocationPolicy(c.profile, {});
    EXPECT_EQ(storeTestNames(store.List()), c.listed);
    EXPECT_EQ(storeTestNames(store.SlashList()), c.listed);
    for (const char* name : {"any", "del", "eco"}) {
      // Read ignores the profile, so hidden skills remain readable by name, whereas the slash
      // lookup must agree with the list.
      EXPECT_TRUE(store.Read(name)) << name;
      const bool listed = std::find(c.listed.begin(), c.listed.end(), name) != c.listed.end();
      EXPECT_EQ(store.ReadSlash(name).has_value(), listed) << name;
    }
  }
}

}  // namespace
}  // namespace kestovan::skill
