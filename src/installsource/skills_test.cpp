/*
 * Runs the skill install code against throwaway folder trees and checks what it leaves on disk, in
 * the configuration and in the action. The parsing and scanning tests need no more than text or a
 * temporary folder, while the builder and apply tests share a fixture that points the environment,
 * the account and the tool object at one tree. An apply test usually writes source skills, turns a
 * candidate or root into an action, and passes that action with a verifier to an apply function,
 * which fills the action in place. Several tests then ask a separately built skill store for the
 * same skill, so the verifier is not its own witness. A verifier remembers names between calls, so
 * where discoveries are counted, the order of the applies is part of the test.
 */
#include "installsource/skills.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "config/accessors.h"
#include "config/load/load_edit.h"
#include "config/load_testenv.h"
#include "installsource/classify.h"
#include "installsource/errors.h"
#include "skill/store.h"
#include "testsupport/temp_dir.h"

namespace kestovan::installsource {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, so a test can name a deep path in one call, and replaces a file
// that is already there. Binary mode keeps the line ends exactly as given.
void skillTestWrite(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string skillTestRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses lstat so that a link would report its own mode and not that of the file it points at. The
// mask keeps the nine permission bits: a regular file with st_mode 0100640 gives 0640.
unsigned skillTestMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Builds a file that also passes strict parsing, as it has a name, a description and a body. The
// values go into the YAML unquoted, so pass plain text without characters that YAML treats
// specially.
std::string skillText(std::string_view name, std::string_view description,
                      std::string_view body = "Do the thing.") {
  return fmt::format("---\nname: {}\ndescription: {}\n---\n{}\n", name, description, body);
}

// Keeps the order of the candidates, so comparing the result with a literal list also checks that
// the scan sorted them.
std::vector<std::string> skillNames(const std::vector<skillCandidate>& cs) {
  std::vector<std::string> out;
  for (const skillCandidate& c : cs) out.push_back(c.Name);
  return out;
}

// A folder that does not exist lists as empty, so a test for "nothing was installed" holds whether
// or not the install root was ever made. The sort is needed because directory_iterator gives
// entries in no fixed order.
std::vector<std::string> skillDirListing(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A temporary user home (with the product home in it), a workspace and a folder for sources, with
// the environment and the OS account pointed at them.
class InstallSourceSkillApply : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {home_, ws_, src_}) fs::create_directories(d);
    std::map<std::string, std::string> vars{{"HOME", home_}};
    // PATH has to be read before the override below goes in, since the new variables are built
    // from the environment still in force here.
    if (auto path = base::env::Lookup("PATH")) vars["PATH"] = *path;
    env_.emplace(std::move(vars));
    user_.emplace(home_);
    tool_.root = ws_;
    tool_.home = home_;
    // The product home is only named here, not created, so a global install has to make the
    // folders it needs.
    tool_.kestovanHome = home_ + "/.kestovan";
  }
  // Undoes SetUp in reverse order. The temporary folder is still there at this point, because dir_
  // is destroyed with the fixture after TearDown.
  void TearDown() override {
    user_.reset();
    env_.reset();
  }

  // A store built the way a session builds one for this workspace.
  std::optional<skill::Skill> sessionFinds(std::string_view name) const {
    // The configuration is loaded again on each call, so a root that an apply has just registered
    // or removed counts at once.
    const config::Config cfg = config::loadForEdit(ws_ + "/kestovan.toml", false);
    skill::Options opts;
    opts.HomeDir = home_;
    opts.KestovanHomeDir = tool_.kestovanHome;
    opts.ProjectRoot = ws_;
    opts.CustomPaths = config::SkillCustomPaths(&cfg);
    // Built-in skills are switched off so that a hit has to come from the folders and custom paths
    // given above.
    opts.DisableBuiltins = true;
    opts.Stderr = [](std::string_view) {};
    return skill::New(std::move(opts))->Read(name);
  }

  // Spelled out by hand instead of calling skillInstallRoot, so that the expected paths do not
  // come from the code being tested.
  std::string installRoot() const { return ws_ + "/.kestovan/skills"; }

  // Must stay the first member: home_, ws_ and src_ are initialised from it, and members are
  // initialised in the order they are declared. src_ lies beside the home and the workspace, not
  // inside them, which is why the tests can copy from it but a link to it is refused.
  testsupport::TempDir dir_{"kestovan-skills-"};
  const std::string home_ = dir_.path() + "/home";
  const std::string ws_ = dir_.path() + "/ws";
  const std::string src_ = dir_.path() + "/src";
  installSourceTool tool_;
  const request req_;
  std::optional<base::env::ScopedOverride> env_;
  std::optional<config::testenv::FakeUser> user_;
};

// ---------------------------------------------------------------------------------------------
// Parsing and scanning.

TEST(InstallSourceSkillParse, Cases) {
  // The description runs over two lines and has a triple space. YAML folds the line break into a
  // space and the parser collapses the rest, giving "Ship it now".
  const std::string lf = "---\nname: deploy\ndescription: Ship   it\n  now\n---\nBody\n";
  struct Case {
    std::string text, fallback;
    bool strict;
    std::string wantName, wantDescription, wantError;
  };
  // The CR LF case must stay second, because the check after the loop picks it as cases[1]. The
  // pairs mark the edges: 64 letters are a valid name and 65 are not, a blank name falls back to
  // the given one, and a blank body fails under strict parsing alone. A bare body parsed strictly
  // is reported for its missing description.
  const Case cases[] = {
      {lf, "x", true, "deploy", "Ship it now", ""},
      {"\xEF\xBB\xBF---\r\nname: deploy\r\ndescription: Ship   it\r\n  now\r\n---\r\nBody\r\n", "x",
       true, "deploy", "Ship it now", ""},
      {"Just a body\n", "fallback", true, "", "",
       "skill \"fallback\" at src is missing description frontmatter"},
      {"Just a body\n", " fallback ", false, "fallback", "", ""},
      {"---\nname: '  '\ndescription: d\n---\nb\n", "Flat_Name", false, "Flat_Name", "d", ""},
      {"---\nname: has space\n---\nb\n", "x", false, "", "",
       "skill \"has space\" at src has an invalid name"},
      {"---\nname: " + std::string(65, 'a') + "\n---\nb\n", "x", false, "", "",
       "skill \"" + std::string(65, 'a') + "\" at src has an invalid name"},
      {"---\nname: " + std::string(64, 'a') + "\n---\nb\n", "x", false, std::string(64, 'a'), "",
       ""},
      {"---\nname: n\ndescription: d\n---\n  \n\n", "x", true, "", "",
       "skill \"n\" at src has an empty body"},
      {"---\nname: n\ndescription: d\n---\n  \n\n", "x", false, "n", "d", ""},
      {"---\nname: [a, b]\n---\nb\n", "x", false, "", "",
       "skill frontmatter at src is invalid YAML"},
      {"---\nname: \"unterminated\n---\nb\n", "x", false, "", "",
       "skill frontmatter at src is invalid YAML"},
  };
  for (const Case& c : cases) {
    auto got = parseSkillContent(c.text, c.fallback, "src", c.strict);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(base::Is(got.error(), errManifestInvalid));
      // Looks for a part of the message, since the full text starts with the wording of
      // errManifestInvalid before it comes to the skill.
      EXPECT_NE(got.error().Message().find(c.wantError), std::string::npos)
          << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->Name, c.wantName);
    EXPECT_EQ(got->Description, c.wantDescription);
    EXPECT_EQ(got->SourcePath, "src");
    EXPECT_EQ(got->Content.find('\r'), std::string::npos);
    EXPECT_FALSE(got->Content.starts_with("\xEF\xBB\xBF"));
  }
  // The stored text of the CR LF file with a mark is the LF file's text.
  EXPECT_EQ(parseSkillContent(cases[1].text, "x", "src", true)->Content, lf);
}

// Each entry stands for one scan rule. The SKILL.md directly in the root is not a skill of that
// root, the extension and ".git" match in any letter case, and a file that does not parse is
// passed over. Depth counts folders: x/y/deep is three down and is found, p/q/r/s is four down and
// is not.
TEST(InstallSourceSkillScan, FindsFolderAndFileSkillsWithinDepth) {
  testsupport::TempDir dir;
  const std::string root = dir / "root";
  skillTestWrite(root + "/SKILL.md", skillText("at-root", "no"));
  skillTestWrite(root + "/alpha/SKILL.md", skillText("alpha", "folder skill"));
  skillTestWrite(root + "/alpha/reference.md", "A reference page without front matter.\n");
  skillTestWrite(root + "/flat.MD", skillText("flat", "single file"));
  skillTestWrite(root + "/x/y/deep/SKILL.md", skillText("deep", "three down"));
  skillTestWrite(root + "/p/q/r/s/SKILL.md", skillText("too-deep", "four down"));
  skillTestWrite(root + "/.Git/hooks/SKILL.md", skillText("in-git", "never"));
  skillTestWrite(root + "/notes.txt", "not markdown");
  skillTestWrite(root + "/broken/SKILL.md", "---\nname: [\n---\nx\n");
  // The link leads to a file that is found under its own path, so following it would bring in the
  // name "flat" a second time. The expected lists hold it once.
  fs::create_symlink(root + "/flat.MD", root + "/linked.md");

  auto lenient = scanSkillRoot(root, false);
  ASSERT_TRUE(lenient) << lenient.error().Message();
  // "reference" has no front matter, so lenient scanning names it after its file. It counts as a
  // skill of its own although it lies inside the alpha skill's folder.
  EXPECT_EQ(skillNames(*lenient), (std::vector<std::string>{"alpha", "deep", "flat", "reference"}));
  const skillCandidate& alpha = (*lenient)[0];
  EXPECT_TRUE(alpha.IsDir);
  EXPECT_EQ(alpha.SourcePath, root + "/alpha");
  EXPECT_EQ(alpha.RootPath, root);
  const skillCandidate& flat = (*lenient)[2];
  EXPECT_FALSE(flat.IsDir);
  EXPECT_EQ(flat.SourcePath, root + "/flat.MD");
  EXPECT_EQ(flat.RootPath, root);
  // RootPath is the folder directly above the skill folder, not the root that was scanned: for
  // x/y/deep it is x/y.
  EXPECT_EQ((*lenient)[1].RootPath, root + "/x/y");

  // Strict scanning drops the companion page without a description.
  auto strict = scanSkillRoot(root, true);
  ASSERT_TRUE(strict);
  EXPECT_EQ(skillNames(*strict), (std::vector<std::string>{"alpha", "deep", "flat"}));

  // A walk that cannot start is an error and not an empty result, and the error keeps the errno so
  // that a caller can tell a missing folder from other failures.
  auto missing = scanSkillRoot(dir / "missing", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
}

TEST(InstallSourceSkillScan, LimitFailsAtTheFirstEntryAfterTheLast) {
  testsupport::TempDir dir;
  const std::string root = dir / "root";
  // A ".git" folder full of Markdown sorts first and is never looked at.
  for (int i = 0; i < 5; ++i) skillTestWrite(fmt::format("{}/.git/s{}.md", root, i), "x");
  // Fills the root to the limit exactly, s000 to s199, which must still succeed. The padding to
  // three digits makes the order by name the same as the order by number.
  for (size_t i = 0; i < kMaxSkillCandidates; ++i) {
    skillTestWrite(fmt::format("{}/s{:03}/SKILL.md", root, i),
                   skillText(fmt::format("s{:03}", i), "d"));
  }
  auto full = scanSkillRoot(root, true);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->size(), kMaxSkillCandidates);

  // Any later entry that is not a folder fails, even one that is no skill.
  skillTestWrite(root + "/zz/notes.txt", "x");
  auto over = scanSkillRoot(root, true);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), errManifestInvalid));
  EXPECT_EQ(over.error().Message(),
            "install_source: manifest did not validate: too many skills "
            "under " +
                root + "; limit is 200");
}

TEST(InstallSourceSkillScan, PathDepth) {
  // Empty and "." parts add no level, so "a//b/./c/" has three. A ".." takes one back: "a/../b"
  // comes down to "b" and counts as 1.
  const std::pair<std::string, int> cases[] = {{"", 0},      {".", 0},         {"a", 1},
                                               {"a/b/c", 3}, {"a//b/./c/", 3}, {"a/../b", 1}};
  for (const auto& [rel, want] : cases) EXPECT_EQ(pathDepth(rel), want) << rel;
}

// ---------------------------------------------------------------------------------------------
// Builders.

TEST_F(InstallSourceSkillApply, ActionsCarryLayoutAndRisk) {
  // None of these sources is created on disk. The builders have to rate the risk from the path and
  // the IsDir flag alone, which lets a plan be tested without any files.
  skillCandidate file{.Name = "one", .SourcePath = src_ + "/one.md"};
  skillCandidate folder{.Name = "two", .SourcePath = ws_ + "/vendor/two", .IsDir = true};
  skillCandidate foreign{.Name = "three", .SourcePath = "/opt/skills/three", .IsDir = true};

  action copy = skillAction(tool_, "copy", req_, file);
  EXPECT_EQ(copy.Kind, "skill");
  EXPECT_EQ(copy.Action, "copy_skill");
  EXPECT_EQ(copy.Scope, "project");
  EXPECT_EQ(copy.Target, installRoot() + "/one/SKILL.md");
  EXPECT_EQ(copy.CanonicalPath, copy.Target);
  EXPECT_EQ(copy.InstallRoot, installRoot());
  EXPECT_EQ(copy.ConfigPath, ws_ + "/kestovan.toml");
  EXPECT_EQ(copy.Layout, "canonical_dir");
  EXPECT_EQ(copy.Skills, std::vector<std::string>{"one"});
  EXPECT_EQ(copy.SkillCount, 1);
  ASSERT_TRUE(copy.skill);
  EXPECT_EQ(*copy.skill, file);

  struct Case {
    std::string mode;
    const skillCandidate* c;
    std::string level;
    std::vector<std::string> reasons;
  };
  const std::string escapes = "link target is an absolute path outside the project or home root";
  // Copying a single file is the one case with no risk reason. A link is medium even when it stays
  // inside the workspace, and a target outside both the workspace and the home adds a second
  // reason and raises it to high.
  const Case cases[] = {
      {"copy", &file, "low", {}},
      {"copy", &folder, "medium", {"copy of a directory"}},
      {"link", &folder, "medium", {"symlink to a foreign path"}},
      {"link", &foreign, "high", {"symlink to a foreign path", escapes}},
  };
  for (const Case& c : cases) {
    action a = skillAction(tool_, c.mode, req_, *c.c);
    EXPECT_EQ(a.Action, c.mode == "link" ? "link_skill" : "copy_skill");
    EXPECT_EQ(a.Mode, c.mode);
    EXPECT_EQ(a.RiskLevel, c.level) << c.mode << " " << c.c->Name;
    EXPECT_EQ(a.RiskReasons, c.reasons) << c.mode << " " << c.c->Name;
  }

  // One action covers the whole folder, so it has no Name and carries the number of names instead.
  // CanonicalPath stays empty until an apply has found a skill to point at.
  action root = skillRootAction(tool_, src_, {"a", "b"}, req_);
  EXPECT_EQ(root.Action, "register_skill_root");
  EXPECT_EQ(root.RiskLevel, "medium");
  EXPECT_EQ(root.RiskReasons,
            std::vector<std::string>{"adds a new skill root to the active config"});
  EXPECT_EQ(root.Name, "");
  EXPECT_EQ(root.Source, src_);
  EXPECT_EQ(root.Target, src_);
  EXPECT_EQ(root.InstallRoot, src_);
  EXPECT_EQ(root.Mode, "register");
  EXPECT_EQ(root.Layout, "registered_root");
  EXPECT_EQ(root.SkillCount, 2);
  EXPECT_TRUE(root.CanonicalPath.empty());
}

// Without a product home the global layout cannot be computed. The builder leaves the three paths
// empty instead of failing, and the apply is what reports the cause.
TEST_F(InstallSourceSkillApply, GlobalInstallWithoutProductHomeFailsAtApply) {
  tool_.kestovanHome = "";
  request global;
  global.Scope = "global";
  global.scopeExplicit = true;
  action a = skillAction(tool_, "copy", global, {.Name = "g", .SourcePath = src_ + "/g.md"});
  EXPECT_EQ(a.Scope, "global");
  EXPECT_EQ(a.Target, "");
  EXPECT_EQ(a.InstallRoot, "");
  EXPECT_EQ(a.CanonicalPath, "");
  skillVerifier verifier(tool_);
  base::Error err = applyCopySkill(tool_, base::Background(), a, global, verifier);
  EXPECT_TRUE(base::Is(err, errSourceUnreadable));
  // errSourceUnreadable is also what a failed lookup returns, so the text is checked to show that
  // the missing home was the reason.
  EXPECT_NE(err.Message().find("requires a Kestovan home directory"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Copy and link.

TEST_F(InstallSourceSkillApply, CopiesAScannedRootAndASessionFindsEverySkill) {
  skillTestWrite(src_ + "/alpha/SKILL.md", skillText("alpha", "first"));
  skillTestWrite(src_ + "/alpha/scripts/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((src_ + "/alpha/scripts/run.sh").c_str(), 0755), 0);
  skillTestWrite(src_ + "/beta.md", "---\nname: beta\n---\nNo description here.\n");
  // The scan has to be lenient: beta has no description, and strict scanning would drop it and
  // leave one skill instead of two.
  auto found = scanSkillRoot(src_, false);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 2u);

  // A umask of 027 takes write access from the group and all access from others, so the 0755
  // script must arrive as 0750, the folders as 0750 and the skill files as 0640. That shows the
  // copy respects the umask and still keeps the execute bit.
  const mode_t saved = ::umask(027);
  {
    // Shared by both copies, as in a real apply. Copying alpha runs the one full discovery; beta
    // is a name that discovery did not list, so the quick lookup settles it and both counters end
    // at 1.
    skillVerifier verifier(tool_);
    for (const skillCandidate& c : *found) {
      action a = skillAction(tool_, "copy", req_, c);
      ASSERT_FALSE(applyCopySkill(tool_, base::Background(), a, req_, verifier)) << c.Name;
      const std::string canonical = installRoot() + "/" + c.Name + "/SKILL.md";
      EXPECT_EQ(a.Target, canonical);
      EXPECT_EQ(a.CanonicalPath, canonical);
      EXPECT_TRUE(a.Discoverable);
      EXPECT_TRUE(a.Indexed);
      auto session = sessionFinds(c.Name);
      ASSERT_TRUE(session) << c.Name;
      EXPECT_EQ(session->Path, canonical);
      EXPECT_EQ(skillTestMode(canonical), 0640u);
      EXPECT_EQ(skillTestMode(installRoot() + "/" + c.Name), 0750u);
      if (c.Name == "beta") {
        EXPECT_EQ(skillTestRead(canonical), c.Content);
        // The placeholder notice, then what the store itself reported while looking.
        ASSERT_EQ(a.Warnings.size(), 2u);
        EXPECT_EQ(a.Warnings[0],
                  "skill \"beta\" has no description frontmatter; it is installed but the skills "
                  "index will use a placeholder");
        EXPECT_NE(a.Warnings[1].find(canonical + " has no description"), std::string::npos);
      } else {
        EXPECT_TRUE(a.Warnings.empty());
      }
      // What a full discovery by a fresh verifier says about the same skill.
      skillVerifier fresh(tool_);
      action full = skillAction(tool_, "copy", req_, c);
      // Calls verify directly because a second copy would be refused as already existing. The
      // quick lookup used for beta has to agree with this full discovery on path, index state and
      // warnings.
      ASSERT_FALSE(fresh.verify("project", c.Name, full));
      EXPECT_EQ(full.CanonicalPath, a.CanonicalPath);
      EXPECT_EQ(full.Indexed, a.Indexed);
      EXPECT_EQ(full.Warnings, a.Warnings);
    }
    EXPECT_EQ(verifier.storesBuilt(), 1) << "one store serves the whole apply";
    EXPECT_EQ(verifier.discoveries(), 1) << "later copies are settled without a discovery";
  }
  ::umask(saved);
  EXPECT_EQ(skillTestMode(installRoot() + "/alpha/scripts/run.sh"), 0750u);
  // No staging or probe folder is left next to the skills.
  EXPECT_EQ(skillDirListing(installRoot()), (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(InstallSourceSkillApply, KnownNamesTakeAFullDiscovery) {
  // The project's skill of the same name wins over a global install, and a skill whose copy the
  // store would not read is not discoverable.
  skillTestWrite(installRoot() + "/shared/SKILL.md", skillText("shared", "project copy"));
  // The global install of "shared" is not a conflict, since conflicts are looked for in the
  // install root of the action's own scope, and the project's copy lies in another one.
  skillTestWrite(src_ + "/shared/SKILL.md", skillText("shared", "global copy"));
  skillTestWrite(src_ + "/fresh/SKILL.md", skillText("fresh", "d"));
  request global;
  global.Scope = "global";
  global.scopeExplicit = true;
  skillVerifier verifier(tool_);
  // "fresh" has to go first. Its lookup runs discovery one, which also lists the project's
  // "shared", so the copy of "shared" meets a known name and takes discovery two.
  for (const std::string name : {"fresh", "shared"}) {
    action a = skillAction(tool_, "copy", global,
                           {.Name = name, .SourcePath = src_ + "/" + name, .IsDir = true});
    ASSERT_FALSE(applyCopySkill(tool_, base::Background(), a, global, verifier)) << name;
    EXPECT_EQ(a.Target, tool_.kestovanHome + "/skills/" + name + "/SKILL.md");
    EXPECT_EQ(a.CanonicalPath, name == "shared" ? installRoot() + "/shared/SKILL.md" : a.Target);
  }
  EXPECT_EQ(verifier.discoveries(), 2);

  // A name the first discovery saw is settled by another one.
  fs::remove_all(installRoot() + "/shared");
  action late = skillAction(tool_, "copy", global,
                            {.Name = "shared", .SourcePath = src_ + "/shared", .IsDir = true});
  late.CanonicalPath = tool_.kestovanHome + "/skills/shared/SKILL.md";
  // Nothing is copied here. The global folder still holds "shared" from the loop, and with the
  // project's copy gone the lookup must now land on it.
  ASSERT_FALSE(verifier.verify("global", "shared", late));
  EXPECT_EQ(late.CanonicalPath, tool_.kestovanHome + "/skills/shared/SKILL.md");
  EXPECT_EQ(verifier.discoveries(), 3);

  // A folder the store cannot read (its skill file is not a regular file) is not discoverable.
  fs::create_directories(tool_.kestovanHome + "/skills/ghost/SKILL.md");
  action ghost = skillAction(tool_, "copy", global, {.Name = "ghost", .IsDir = true});
  base::Error err = verifier.verify("global", "ghost", ghost);
  EXPECT_TRUE(base::Is(err, errSourceUnreadable));
  EXPECT_EQ(err.Message(),
            "install_source: source is not readable: skill \"ghost\" is installed but not "
            "discoverable");
  EXPECT_FALSE(ghost.Discoverable);
}

TEST_F(InstallSourceSkillApply, ProjectFolderLeadingOutsideTheWorkspaceIsNotRead) {
  // The workspace's ".kestovan" is a link to a folder outside it: sessions do not read the
  // project skills there, so no copy into it is discoverable, the first or a later one.
  fs::create_directories(dir_.path() + "/elsewhere");
  fs::create_directory_symlink(dir_.path() + "/elsewhere", ws_ + "/.kestovan");
  skillVerifier verifier(tool_);
  for (const std::string name : {"first", "second"}) {
    skillTestWrite(src_ + "/" + name + "/SKILL.md", skillText(name, "d"));
    action a = skillAction(tool_, "copy", req_,
                           {.Name = name, .SourcePath = src_ + "/" + name, .IsDir = true});
    base::Error err = applyCopySkill(tool_, base::Background(), a, req_, verifier);
    EXPECT_TRUE(base::Is(err, errSourceUnreadable)) << name << ": " << err.Message();
    EXPECT_FALSE(a.Discoverable);
    // The lookup is the last step of a copy, after the finished folder has been moved into place,
    // so the files are there even though the apply returned an error.
    EXPECT_TRUE(fs::exists(dir_.path() + "/elsewhere/skills/" + name + "/SKILL.md"));
  }
  // The second copy does not reuse the first one's answer. Its quick lookup cannot settle the
  // question, so it takes a full discovery of its own.
  EXPECT_EQ(verifier.discoveries(), 2);
}

TEST_F(InstallSourceSkillApply, RefusesEveryConflictTargetWithoutWriting) {
  skillTestWrite(src_ + "/dup/SKILL.md", skillText("dup", "d"));
  const skillCandidate c = *readSkillFile(src_ + "/dup/SKILL.md", "dup", true);
  skillCandidate folder = c;
  folder.IsDir = true;
  folder.SourcePath = src_ + "/dup";

  const std::string flat = installRoot() + "/dup.md";
  const std::string dir = installRoot() + "/dup";
  struct Case {
    std::string create;  // a file or, ending in "/", a folder
    std::string want;
  };
  // Covers a flat file, an empty skill folder and a folder that holds something other than a skill
  // file. The canonical path has no case of its own: it cannot exist without its folder, which is
  // checked first and is therefore the path the message names.
  for (const Case& k : {Case{flat, flat}, Case{dir + "/", dir}, Case{dir + "/notes.txt", dir}}) {
    fs::remove_all(installRoot());
    if (k.create.ends_with("/")) {
      fs::create_directories(k.create);
    } else {
      skillTestWrite(k.create, "taken");
    }
    // Taken before the applies so that a staging folder or link left behind by a refused install
    // would show up as a difference.
    const auto before = skillDirListing(installRoot());
    for (const std::string_view mode : {"copy", "link"}) {
      action a = skillAction(tool_, mode, req_, folder);
      skillVerifier verifier(tool_);
      base::Error err = mode == "copy"
                            ? applyCopySkill(tool_, base::Background(), a, req_, verifier)
                            : applyLinkSkill(tool_, base::Background(), a, req_, verifier);
      ASSERT_TRUE(base::Is(err, errTargetExists)) << k.create << " " << mode;
      EXPECT_EQ(err.Message(),
                "install_source: target already exists: skill \"dup\" already exists at " + k.want);
      EXPECT_EQ(skillDirListing(installRoot()), before);
    }
  }
}

TEST_F(InstallSourceSkillApply, FailedCopyLeavesNoSkillFolder) {
  // Over the size cap.
  skillTestWrite(src_ + "/big/SKILL.md", skillText("big", "d"));
  // Grows the file to one byte over the copy limit, the smallest size that must be refused.
  fs::resize_file(src_ + "/big/SKILL.md", kMaxCopyDirBytes + 1);
  skillCandidate big{.Name = "big", .SourcePath = src_ + "/big", .IsDir = true};
  skillVerifier verifier(tool_);
  action a = skillAction(tool_, "copy", req_, big);
  EXPECT_TRUE(
      base::Is(applyCopySkill(tool_, base::Background(), a, req_, verifier), errManifestInvalid));
  EXPECT_EQ(skillDirListing(installRoot()), std::vector<std::string>{});

  // A write error in the middle of the copy: the first file fits under the file size limit,
  // the second does not.
  skillTestWrite(src_ + "/partial/SKILL.md", skillText("partial", "d"));
  skillTestWrite(src_ + "/partial/z-large.md", std::string(8192, 'x'));
  skillCandidate partial{.Name = "partial", .SourcePath = src_ + "/partial", .IsDir = true};
  action b = skillAction(tool_, "copy", req_, partial);
  base::Error err;
  {
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Lowers the soft limit only, as an unprivileged process could not raise a lowered hard limit
    // again. At 4096 bytes the short SKILL.md still fits and the 8192-byte page does not.
    small.rlim_cur = 4096;
    // By default SIGXFSZ ends the process. With the signal ignored, the write that passes the
    // limit fails with EFBIG, which the copy can report.
    void (*old_handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    err = applyCopySkill(tool_, base::Background(), b, req_, verifier);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
  }
  EXPECT_EQ(base::ErrnoOf(err), EFBIG) << err.Message();
  EXPECT_EQ(skillDirListing(installRoot()), std::vector<std::string>{});
  // A retry is not refused as existing.
  b = skillAction(tool_, "copy", req_, partial);
  EXPECT_FALSE(applyCopySkill(tool_, base::Background(), b, req_, verifier));
  EXPECT_EQ(skillDirListing(installRoot()), std::vector<std::string>{"partial"});
}

TEST_F(InstallSourceSkillApply, LinksInsideTheRootsAndRefusesForeignTargets) {
  // A folder skill and a single-file skill inside the workspace.
  skillTestWrite(ws_ + "/vendor/lnk/SKILL.md", skillText("lnk", "linked folder"));
  skillTestWrite(ws_ + "/vendor/single.md", skillText("single", "linked file"));
  skillVerifier verifier(tool_);

  action folder = skillAction(tool_, "link", req_,
                              {.Name = "lnk", .SourcePath = ws_ + "/vendor/lnk", .IsDir = true});
  ASSERT_FALSE(applyLinkSkill(tool_, base::Background(), folder, req_, verifier));
  // A folder skill is linked as a whole, so the link is the skill folder itself. A single-file
  // skill, further down, gets a real folder with SKILL.md as a link inside it, which gives both
  // the canonical layout.
  EXPECT_EQ(folder.Target, installRoot() + "/lnk");
  EXPECT_EQ(fs::read_symlink(folder.Target), ws_ + "/vendor/lnk");
  EXPECT_TRUE(folder.Discoverable);
  ASSERT_TRUE(sessionFinds("lnk"));

  action file =
      skillAction(tool_, "link", req_, *readSkillFile(ws_ + "/vendor/single.md", "single", true));
  ASSERT_FALSE(applyLinkSkill(tool_, base::Background(), file, req_, verifier));
  EXPECT_EQ(file.Target, installRoot() + "/single/SKILL.md");
  EXPECT_TRUE(fs::is_symlink(file.Target));
  EXPECT_EQ(
      skillTestMode(installRoot() + "/single"), 0755u & ~[] {
        // The umask can be read only by setting it, so it is set to 0 and put back at once. With a
        // umask of 022 the expected mode is 0755, with 027 it is 0750.
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  ASSERT_TRUE(sessionFinds("single"));

  // An absolute source outside the home folder and the workspace.
  skillCandidate foreign{.Name = "foreign", .SourcePath = src_ + "/foreign", .IsDir = true};
  action a = skillAction(tool_, "link", req_, foreign);
  a.RiskLevel = "medium";  // as if the plan had judged it with other roots
  base::Error err = applyLinkSkill(tool_, base::Background(), a, req_, verifier);
  ASSERT_TRUE(base::Is(err, errLinkEscapesRoots));
  EXPECT_EQ(err.Message(),
            "install_source: link target escapes skill roots: skill \"foreign\" "
            "source " +
                src_ + "/foreign is outside " + ws_ + " and " + home_);
  EXPECT_EQ(a.RiskLevel, "high");
  // The builder had already given this reason, so the new rating at apply time must not list it
  // twice.
  EXPECT_EQ(std::count(a.RiskReasons.begin(), a.RiskReasons.end(),
                       "link target is an absolute path outside the project or home root"),
            1);
  EXPECT_FALSE(fs::exists(installRoot() + "/foreign"));
}

// ---------------------------------------------------------------------------------------------
// Roots and removal.

TEST_F(InstallSourceSkillApply, RegistersAndUnregistersARoot) {
  skillTestWrite(src_ + "/r1/SKILL.md", skillText("r1", "root skill one"));
  skillTestWrite(src_ + "/r2.md", "---\nname: r2\n---\nbody\n");
  auto found = scanSkillRoot(src_, false);
  ASSERT_TRUE(found);
  const std::string cfg_path = ws_ + "/kestovan.toml";

  // The second round registers a root that is already listed. It must succeed with the same result
  // and leave one entry in the configuration.
  for (int round = 0; round < 2; ++round) {
    action a = skillRootAction(tool_, src_, skillNames(*found), req_);
    skillVerifier verifier(tool_);
    ASSERT_FALSE(applySkillRoot(tool_, base::Background(), a, req_, verifier)) << round;
    EXPECT_TRUE(a.Discoverable);
    EXPECT_TRUE(a.Indexed);
    // A root action has room for one path, and here it is that of r1, the first of the sorted
    // names.
    EXPECT_EQ(a.CanonicalPath, src_ + "/r1/SKILL.md");
    EXPECT_EQ(a.Target, src_);
    EXPECT_EQ(a.Warnings.size(), 1u) << "r2 has no description";
    const config::Config cfg = config::loadForEdit(cfg_path, false);
    EXPECT_EQ(config::SkillCustomPaths(&cfg), std::vector<std::string>{src_}) << "no duplicate";
  }
  ASSERT_TRUE(sessionFinds("r2"));

  // A root whose named skill is not there is registered, then reported.
  action missing = skillRootAction(tool_, src_, {"r1", "nope"}, req_);
  skillVerifier verifier(tool_);
  base::Error err = applySkillRoot(tool_, base::Background(), missing, req_, verifier);
  EXPECT_TRUE(base::Is(err, errSourceUnreadable));
  EXPECT_NE(err.Message().find("skill \"nope\" was registered but is not discoverable"),
            std::string::npos);

  // The action is filled in by hand with what the removal needs: the root to take out and the
  // configuration file that lists it.
  action remove{
      .Kind = "skill", .Action = "remove_skill_root", .Target = src_, .ConfigPath = cfg_path};
  ASSERT_FALSE(applyRemoveSkillRoot(tool_, base::Background(), remove, req_, verifier));
  const config::Config after = config::loadForEdit(cfg_path, false);
  EXPECT_TRUE(config::SkillCustomPaths(&after).empty());
  EXPECT_FALSE(sessionFinds("r2"));

  // Not listed: succeeds without writing.
  const std::string text = skillTestRead(cfg_path);
  // The time stamp is compared as well as the text, because rewriting the file with the same bytes
  // would leave the text equal.
  const auto mtime = fs::last_write_time(cfg_path);
  ASSERT_FALSE(applyRemoveSkillRoot(tool_, base::Background(), remove, req_, verifier));
  EXPECT_EQ(skillTestRead(cfg_path), text);
  EXPECT_EQ(fs::last_write_time(cfg_path), mtime);

  action empty{.Action = "remove_skill_root", .ConfigPath = cfg_path};
  EXPECT_EQ(
      applyRemoveSkillRoot(tool_, base::Background(), empty, req_, verifier).Message(),
      "install_source: manifest did not validate: remove_skill_root action is missing target");
}

TEST_F(InstallSourceSkillApply, RemovesSkillsAndLinksButNotWhatLinksPointAt) {
  skillTestWrite(installRoot() + "/copied/SKILL.md", skillText("copied", "d"));
  skillTestWrite(ws_ + "/vendor/kept/SKILL.md", skillText("kept", "d"));
  fs::create_directories(installRoot());
  fs::create_directory_symlink(ws_ + "/vendor/kept", installRoot() + "/kept");
  skillVerifier verifier(tool_);

  // The three targets are a real skill folder, a link to one, and a path that never existed.
  // Removing something that is already gone counts as success, so a removal can be repeated.
  for (const std::string& target :
       {installRoot() + "/copied", installRoot() + "/kept", installRoot() + "/never-there"}) {
    action a{.Kind = "skill", .Action = "remove_skill", .Target = target};
    ASSERT_FALSE(applyRemoveSkill(tool_, base::Background(), a, req_, verifier)) << target;
    EXPECT_EQ(a.Target, "");
    // symlink_status looks at the link itself. A plain exists follows links and would also report
    // false for a link left dangling, hiding a removal that deleted the wrong end.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  }
  EXPECT_TRUE(fs::exists(ws_ + "/vendor/kept/SKILL.md"));

  // Without a target the removal must stop with an error before it touches the disk, since there
  // is nothing to say which folder is meant.
  action empty{.Action = "remove_skill"};
  EXPECT_EQ(applyRemoveSkill(tool_, base::Background(), empty, req_, verifier).Message(),
            "install_source: manifest did not validate: remove_skill action is missing target");
}

}  // namespace
}  // namespace kestovan::installsource
