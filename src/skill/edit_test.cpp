/*
 * Drives the skill store's create, update and delete calls, and removeTreeNoFollow on its own,
 * against real folder trees in a temporary directory. A test lays out files with editTestWrite,
 * opens a store on the fixture's project, home and program-home paths, makes its edits, and then
 * checks both the outcome and what is left on disk. Many refusals are compared by their whole
 * message, so rewording one in the store fails here. Symbolic links get the most cases: an edit
 * must not reach through them. The race test uses two child processes that wait for one file to
 * appear.
 */
#include "skill/edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "skill/store.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::skill {
namespace {

namespace fs = std::filesystem;

// Parent folders are made first because an ofstream does not create them, and a failed open would
// pass unnoticed here. The stream is a temporary, so the file is flushed and closed when the
// statement ends, before the test goes on to read it. An existing file is replaced.
void editTestWrite(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that is missing or cannot be opened reads as "", so comparing with a non-empty text also
// proves that the file exists.
std::string editTestRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The name goes into the front matter, which matters where the path does not carry it: the Delete
// test finds "rooted" in a file called SKILL.md directly in a root.
std::string editTestSkillText(std::string_view name) {
  return fmt::format("---\nname: {}\ndescription: d\n---\nbody\n", name);
}

// A workspace, a user home and a program home of their own.
class EditTestFixture : public ::testing::Test {
 protected:
  // These helpers only build path strings; no folder exists under them until a test or the store
  // writes there.
  std::string project() const { return dir_ / "project"; }
  std::string home() const { return dir_ / "home"; }
  std::string kestovanHome() const { return dir_ / "khome"; }
  std::string projectSkills() const { return dir_ / "project/.kestovan/skills"; }
  std::string globalSkills() const { return dir_ / "khome/skills"; }

  // With with_project false, ProjectRoot keeps its default, which gives a store without a
  // workspace. The Stderr callback drops whatever text the store reports.
  std::shared_ptr<Store> store(bool with_project = true) const {
    Options opts;
    opts.HomeDir = home();
    opts.KestovanHomeDir = kestovanHome();
    if (with_project) opts.ProjectRoot = project();
    opts.Stderr = [](std::string_view) {};
    return New(opts);
  }

  // GoogleTest builds a new fixture object for each test, so no test sees another's files.
  testsupport::TempDir dir_{"skill-edit-"};
};

TEST_F(EditTestFixture, CreateWritesTheTemplateInFolderForm) {
  auto s = store();
  auto path = s->Create("deploy", std::string(kScopeGlobal));
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, globalSkills() + "/deploy/SKILL.md");
  // Create takes no content, so the file must hold exactly the template that stubBody makes for
  // this name.
  EXPECT_EQ(editTestRead(*path), stubBody("deploy"));
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask removes the file type from st_mode and keeps the permission, set-id and sticky bits,
  // so an unexpected special bit would fail as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(globalSkills() + "/deploy"), {}), 1);

  // The store that created the skill is asked again without being reopened, so a new skill must be
  // visible to it at once.
  std::optional<Skill> read = s->Read("deploy");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Scope, kScopeGlobal);
  EXPECT_EQ(read->Description, "One-liner — what does this skill do?");
  EXPECT_NE(read->Body.find("# deploy\n"), std::string::npos);

  // Every scope but "project" writes into the global root.
  auto custom = s->CreateWithContent("other", std::string(kScopeCustom), "x");
  ASSERT_TRUE(custom) << custom.error().Message();
  EXPECT_EQ(*custom, globalSkills() + "/other/SKILL.md");
  EXPECT_EQ(editTestRead(*custom), "x");

  auto project_path = s->CreateWithContent("mine", std::string(kScopeProject), "y");
  ASSERT_TRUE(project_path) << project_path.error().Message();
  EXPECT_EQ(*project_path, projectSkills() + "/mine/SKILL.md");

  // "mine" already exists in the project, but this store has no project root, so the scope is what
  // gets refused.
  auto no_project = store(false)->Create("mine", std::string(kScopeProject));
  ASSERT_FALSE(no_project);
  EXPECT_EQ(no_project.error().Message(),
            "project scope requires a workspace — run from a project directory, or use global "
            "scope");

  // Without a program home: the user home's ".kestovan/skills".
  Options bare;
  // KestovanHomeDir stays unset here, which selects the fallback below the user home.
  bare.HomeDir = home();
  auto in_home = New(bare)->CreateWithContent("h", "global", "z");
  ASSERT_TRUE(in_home) << in_home.error().Message();
  EXPECT_EQ(*in_home, home() + "/.kestovan/skills/h/SKILL.md");
}

TEST_F(EditTestFixture, CreateRefusals) {
  auto s = store();
  // One name for each rule: a space inside, 65 characters, a leading dash, and nothing at all.
  for (const std::string& name :
       {std::string("a b"), std::string(65, 'a'), std::string("-x"), std::string("")}) {
    auto r = s->CreateWithContent(name, "global", "x");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), fmt::format("invalid skill name {} — use letters, digits, "
                                               "'_', '-', '.'",
                                               base::Quote(name)));
  }
  // 64 characters is the longest name accepted; the 65 above is one too many.
  EXPECT_TRUE(s->CreateWithContent(std::string(64, 'a'), "global", "x"));

  editTestWrite(globalSkills() + "/flat.md", editTestSkillText("flat"));
  // A flat "flat.md" takes the name as well, although the new skill would go to "flat/SKILL.md"
  // and overwrite nothing.
  auto flat = s->CreateWithContent("flat", "global", "x");
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().Message(),
            fmt::format("skill \"flat\" already exists at {}/flat.md", globalSkills()));

  editTestWrite(globalSkills() + "/folder/SKILL.md", "old");
  auto folder = s->CreateWithContent("folder", "global", "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(),
            fmt::format("skill \"folder\" already exists at {}/folder/SKILL.md", globalSkills()));
  // The refusal must come before any write: the old text is still there.
  EXPECT_EQ(editTestRead(globalSkills() + "/folder/SKILL.md"), "old");

  // A folder without "SKILL.md" is reused.
  editTestWrite(globalSkills() + "/reused/notes.txt", "n");
  auto reused = s->CreateWithContent("reused", "global", "x");
  ASSERT_TRUE(reused) << reused.error().Message();
  EXPECT_EQ(editTestRead(globalSkills() + "/reused/notes.txt"), "n");

  // A skill folder that is a link would put the file elsewhere.
  fs::create_directories(dir_ / "elsewhere");
  fs::create_symlink(dir_ / "elsewhere", globalSkills() + "/linked");
  // The link's target is an empty folder, so the refusal can only come from the link and not from
  // a skill already present.
  auto linked = s->CreateWithContent("linked", "global", "x");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(),
            fmt::format("path uses symbolic link {}/linked", globalSkills()));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/SKILL.md"));
}

// Two processes create one skill at once: one wins, the other is refused, and the file holds the
// winner's whole content.
KESTOVAN_TEST_CHILD(skilledit_create) {
  // args: home, program home, go file, content
  while (::access(args[2].c_str(), F_OK) != 0) {
    // Short sleeps let both children leave the loop soon after the go file appears, which makes
    // their creates likely to overlap.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Options opts;
  opts.HomeDir = args[0];
  opts.KestovanHomeDir = args[1];
  auto r = New(opts)->CreateWithContent("race", "global", args[3]);
  // The exit code tells the parent what happened: 0 for the winner, 3 for a refusal because the
  // skill exists, 1 for another error. Without the split, an unrelated failure would look like a
  // lost race.
  if (r) return 0;
  return r.error().Message().find("already exists at") != std::string::npos ? 3 : 1;
}

TEST_F(EditTestFixture, TwoProcessesCreateOneSkill) {
  const std::string go = dir_ / "go";
  // Large enough that writing takes a while; below the 128 KiB limit of one argument.
  const std::string a(100000, 'a');
  // The two contents differ in every byte, so a file mixed from both writers would equal neither.
  const std::string b(100000, 'b');
  // Both children start while the go file is still missing, so neither gets ahead by being spawned
  // first.
  pid_t first = testsupport::SpawnChild("skilledit_create", {home(), kestovanHome(), go, a});
  pid_t second = testsupport::SpawnChild("skilledit_create", {home(), kestovanHome(), go, b});
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  // Creating the file releases both children. It can be empty, because they test only that it
  // exists.
  editTestWrite(go, "");
  int status_a = testsupport::WaitChild(first);
  int status_b = testsupport::WaitChild(second);
  // Either child may win, so the codes are compared in sorted order. Two winners would give a
  // maximum of 0, two losers a minimum of 3, and both would fail.
  EXPECT_EQ(std::min(status_a, status_b), 0);
  EXPECT_EQ(std::max(status_a, status_b), 3);
  std::string content = editTestRead(globalSkills() + "/race/SKILL.md");
  // The winner's exit code selects the expected content. A plain bool is checked so that a failure
  // prints the size instead of 100000 characters.
  EXPECT_TRUE(content == (status_a == 0 ? a : b)) << content.size();
  EXPECT_EQ(std::distance(fs::directory_iterator(globalSkills() + "/race"), {}), 1);
}

TEST_F(EditTestFixture, UpdateContent) {
  editTestWrite(projectSkills() + "/deploy/SKILL.md", editTestSkillText("deploy"));
  ::chmod((projectSkills() + "/deploy/SKILL.md").c_str(), 0600);
  // The same name in both scopes: the project's copy is the one that resolves, and the refusal for
  // "global" below depends on that.
  editTestWrite(globalSkills() + "/deploy/SKILL.md", editTestSkillText("deploy"));
  editTestWrite(globalSkills() + "/solo.md", editTestSkillText("solo"));
  auto s = store();

  // A returned error object tests true when it holds an error, so ASSERT_FALSE means success here.
  // The result of a create works the other way round and tests true on success.
  ASSERT_FALSE(s->UpdateContent("deploy", "project", editTestSkillText("deploy") + "more\n"));
  EXPECT_EQ(editTestRead(projectSkills() + "/deploy/SKILL.md"),
            editTestSkillText("deploy") + "more\n");
  struct stat st {};
  ASSERT_EQ(::stat((projectSkills() + "/deploy/SKILL.md").c_str(), &st), 0);
  // An update keeps the mode the file had, 0600, and does not apply the 0644 of a new file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A flat skill is rewritten in place, not moved to folder form, and the new text needs no front
  // matter.
  ASSERT_FALSE(s->UpdateContent("solo", "global", "new"));
  EXPECT_EQ(editTestRead(globalSkills() + "/solo.md"), "new");

  EXPECT_EQ(s->UpdateContent("deploy", "global", "x").Message(),
            "skill \"deploy\" resolves at scope \"project\", not \"global\" — refusing to edit a "
            "different scope's file");
  // The "builtin" scope is refused before the name matters: "nothing" does not exist, yet the
  // message is not "not found". The next check shows the same name under a scope that can be
  // edited.
  EXPECT_EQ(s->UpdateContent("nothing", "builtin", "x").Message(),
            "skill \"nothing\" is built in and cannot be edited");
  EXPECT_EQ(s->UpdateContent("nothing", "global", "x").Message(), "skill \"nothing\" not found");
  EXPECT_EQ(s->UpdateContent("explore", "builtin", "x").Message(),
            "skill \"explore\" is built in and cannot be edited");
}

// A skill reached through a link inside the project is found, but neither rewritten nor deleted.
TEST_F(EditTestFixture, LinkedFoldersAreRefused) {
  // The link's target lies inside the project, so the refusals below are about the link itself and
  // not about leaving the root.
  editTestWrite(project() + "/shared/linked/SKILL.md", editTestSkillText("linked"));
  fs::create_directories(projectSkills());
  fs::create_symlink(project() + "/shared/linked", projectSkills() + "/linked");
  auto s = store();
  // Reading the skill first shows that discovery does follow this link; otherwise the refusals
  // could merely mean that nothing was found.
  std::optional<Skill> found = s->Read("linked");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->Scope, kScopeProject);

  const std::string link = projectSkills() + "/linked";
  EXPECT_EQ(s->UpdateContent("linked", "project", "x").Message(),
            fmt::format("skill \"linked\" cannot be edited: path uses symbolic link {}", link));
  EXPECT_EQ(s->Delete("linked", "project").Message(),
            fmt::format("skill \"linked\" cannot be deleted: path uses symbolic link {}", link));
  // One check covers both refused calls: the file behind the link is neither changed nor gone.
  EXPECT_EQ(editTestRead(project() + "/shared/linked/SKILL.md"), editTestSkillText("linked"));

  // Links of the user's own global folders are followed by discovery, but removal goes through
  // real folders only: the linked folder and what it holds stay.
  editTestWrite(dir_ / "outside/ext/SKILL.md", editTestSkillText("ext"));
  editTestWrite(dir_ / "outside/ext/references/r.md", "keep");
  fs::create_directories(globalSkills());
  fs::create_symlink(dir_ / "outside/ext", globalSkills() + "/ext");
  found = s->Read("ext");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->Scope, kScopeGlobal);
  EXPECT_EQ(s->Delete("ext", "global").Message(),
            fmt::format("skill \"ext\" cannot be deleted: path uses symbolic link {}/ext",
                        globalSkills()));
  EXPECT_EQ(editTestRead(dir_ / "outside/ext/references/r.md"), "keep");
}

// A cloned repository links into the user's own folders: a project-scope delete must never
// remove what lies outside.
TEST_F(EditTestFixture, RepositoryLinksCannotDeleteOutsideFolders) {
  editTestWrite(dir_ / "outside/victim/SKILL.md", editTestSkillText("victim"));
  editTestWrite(dir_ / "outside/victim/references/r.md", "keep");
  fs::create_directories(projectSkills());
  fs::create_symlink(dir_ / "outside/victim", projectSkills() + "/victim");
  auto s = store();
  // Only the presence of an error is required here, not its text; what counts is that the files
  // outside survive.
  EXPECT_TRUE(s->Delete("victim", "project"));
  EXPECT_EQ(editTestRead(dir_ / "outside/victim/references/r.md"), "keep");

  // The whole project skills folder a link to the user's global skills.
  editTestWrite(globalSkills() + "/mine/SKILL.md", editTestSkillText("mine"));
  // fs::remove deletes the link and not its target. The link has to go first, because the next
  // call removes the skills folder only if it is empty.
  fs::remove(projectSkills() + "/victim");
  fs::remove(projectSkills());
  fs::create_symlink(globalSkills(), projectSkills());
  // A new store is opened because the skills root has just been replaced by a link.
  s = store();
  EXPECT_TRUE(s->Delete("mine", "project"));
  EXPECT_TRUE(s->UpdateContent("mine", "project", "x"));
  EXPECT_EQ(editTestRead(globalSkills() + "/mine/SKILL.md"), editTestSkillText("mine"));
  // Nor can a project skill be created in the user's folder through it.
  auto created = s->CreateWithContent("planted", "project", "x");
  ASSERT_FALSE(created);
  // The message names the project path as configured, not the global folder that the link leads
  // to.
  EXPECT_EQ(created.error().Message(),
            fmt::format("resolved path is outside scope root {}", projectSkills()));
  EXPECT_FALSE(fs::exists(globalSkills() + "/planted"));
}

TEST_F(EditTestFixture, Delete) {
  editTestWrite(projectSkills() + "/folder/SKILL.md", editTestSkillText("folder"));
  editTestWrite(projectSkills() + "/folder/references/r.md", "r");
  editTestWrite(projectSkills() + "/folder/scripts/run.sh", "s");
  editTestWrite(projectSkills() + "/flat.md", editTestSkillText("flat"));
  editTestWrite(projectSkills() + "/neighbour.md", editTestSkillText("neighbour"));
  // A flat skill file named "SKILL.md" directly in a root.
  editTestWrite(globalSkills() + "/SKILL.md", editTestSkillText("rooted"));
  // A second skill in the same root, which would be lost if deleting "rooted" took the whole
  // folder.
  editTestWrite(globalSkills() + "/other/SKILL.md", editTestSkillText("other"));
  auto s = store();

  // A skill in folder form goes with everything in its folder, here its references and scripts
  // too.
  ASSERT_FALSE(s->Delete("folder", "project"));
  EXPECT_FALSE(fs::exists(projectSkills() + "/folder"));
  // A flat skill loses only its own file; the folder around it is the shared root, as the
  // neighbour shows.
  ASSERT_FALSE(s->Delete("flat", "project"));
  EXPECT_FALSE(fs::exists(projectSkills() + "/flat.md"));
  EXPECT_TRUE(fs::exists(projectSkills() + "/neighbour.md"));

  // Its folder is the root itself: refused, and nothing of the root goes.
  ASSERT_TRUE(s->Read("rooted"));
  // The message holds the resolved path, hence fs::canonical: the temporary directory may itself
  // be reached through a link.
  EXPECT_EQ(s->Delete("rooted", "global").Message(),
            fmt::format("skill \"rooted\" cannot be deleted: refusing to remove unsafe skill "
                        "directory \"{}\"",
                        fs::canonical(globalSkills()).string()));
  EXPECT_TRUE(fs::exists(globalSkills() + "/SKILL.md"));
  EXPECT_TRUE(fs::exists(globalSkills() + "/other/SKILL.md"));

  EXPECT_EQ(s->Delete("neighbour", "global").Message(),
            "skill \"neighbour\" resolves at scope \"project\", not \"global\" — refusing to "
            "delete a different scope's file");
  // The built-in refusal takes precedence over the scope mismatch, since "neighbour" really
  // resolves at project scope.
  EXPECT_EQ(s->Delete("neighbour", "builtin").Message(),
            "skill \"neighbour\" is built in and cannot be deleted");
  // The store that deleted the skill no longer finds it, so a repeated delete is an error and not
  // a silent success.
  EXPECT_EQ(s->Delete("folder", "project").Message(), "skill \"folder\" not found");
}

TEST_F(EditTestFixture, RemoveTreeNeverFollowsLinks) {
  editTestWrite(dir_ / "outside/keep.txt", "k");
  editTestWrite(dir_ / "root/tree/a/b/c.txt", "c");
  editTestWrite(dir_ / "root/tree/top.txt", "t");
  // Three kinds of link inside the tree: to a folder, to a file and to nothing. Each must be
  // unlinked itself, with its target left alone.
  fs::create_symlink(dir_ / "outside", dir_ / "root/tree/a/dirlink");
  fs::create_symlink(dir_ / "outside/keep.txt", dir_ / "root/tree/filelink");
  fs::create_symlink(dir_ / "nowhere", dir_ / "root/tree/dangling");
  ASSERT_FALSE(removeTreeNoFollow(dir_ / "root", "tree"));
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "root/tree")));
  EXPECT_TRUE(fs::exists(dir_ / "root"));
  EXPECT_EQ(editTestRead(dir_ / "outside/keep.txt"), "k");

  // Neither the folder itself nor a folder on the way down may be a link; the root's own path may.
  editTestWrite(dir_ / "outside/sub/f.txt", "f");
  fs::create_symlink(dir_ / "outside", dir_ / "root/alias");
  // The link is the last part of the path here and a middle part in the next check. Both give
  // ENOTDIR, while a missing name below gives ENOENT.
  EXPECT_EQ(base::ErrnoOf(removeTreeNoFollow(dir_ / "root", "alias")), ENOTDIR);
  EXPECT_EQ(base::ErrnoOf(removeTreeNoFollow(dir_ / "root", "alias/sub")), ENOTDIR);
  EXPECT_EQ(editTestRead(dir_ / "outside/sub/f.txt"), "f");
  EXPECT_EQ(base::ErrnoOf(removeTreeNoFollow(dir_ / "root", "missing")), ENOENT);
  editTestWrite(dir_ / "outside/gone/x", "x");
  // The same link is accepted as the first argument: only the path in the second argument is
  // walked without following links.
  ASSERT_FALSE(removeTreeNoFollow(dir_ / "root/alias", "gone"));
  EXPECT_FALSE(fs::exists(dir_ / "outside/gone"));
}

}  // namespace
}  // namespace kestovan::skill
