/*
 * Tests of the folder loaders. Each one builds a small tree of command files in a temporary
 * folder, runs the loaders over it and compares the result with exact expected values. The helpers
 * write files, make them unreadable and boil loaded commands down to strings, so that one expected
 * list checks content and order together. The trees use real links and permission bits, so the
 * expectations rest on a POSIX file system and, in two places, on whether the process runs as
 * root.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "command/command.h"
#include "testsupport/temp_dir.h"

namespace kestovan::command {
namespace {

namespace fs = std::filesystem;

// Parent folders come first because an ofstream does not create them. The stream is a temporary
// that closes at the end of its statement, so the bytes have reached the file before a loader
// reads it.
void loadTestWrite(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Makes the command file at path fail to read and returns the read error's text. Permission bits
// do not stop root, so there the file becomes a link to this process's memory file, whose first
// page is never mapped.
std::string loadTestMakeUnreadable(const std::string& path) {
  // For an ordinary user the open itself fails, so the text begins with "open"; as root the open
  // succeeds and the first read fails, hence "read" below. Tests must compare with the returned
  // text, not a fixed one.
  if (geteuid() != 0) {
    fs::permissions(path, fs::perms::none);
    return "open " + path + ": permission denied";
  }
  // The file has to go first, since create_symlink fails on an existing path. The link keeps its
  // ".md" name, so the walk still hands it out and the failure comes from reading it.
  fs::remove(path);
  fs::create_symlink("/proc/self/mem", path);
  return "read " + path + ": input/output error";
}

// Keeps the order of the vector, so comparing with a literal list also checks the sorting by Name.
std::vector<std::string> loadTestNames(const std::vector<Command>& commands) {
  std::vector<std::string> out;
  for (const Command& c : commands) out.push_back(c.Name);
  return out;
}

// The pointer leads into the caller's vector and holds only while that vector lives unchanged;
// null means the name was not loaded.
const Command* loadTestFind(const std::vector<Command>& commands, std::string_view name) {
  for (const Command& c : commands) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

// Both roots hold review.md, and the project's must replace the user's whole, while only-user
// shows that names without a rival survive from the earlier root.
TEST(LoadTest, NamesFilesByPathAndLaterRootsWin) {
  testsupport::TempDir tmp;
  const std::string user = tmp / "user";
  const std::string project = tmp / "project";
  loadTestWrite(user + "/review.md", "---\ndescription: user review\n---\nuser body\n");
  loadTestWrite(user + "/only-user.md", "solo");
  // The winning file opens with a byte order mark and has CRLF line ends. The mark must not hide
  // the "---" line, and the body must come out trimmed with plain "\n" between its lines.
  loadTestWrite(project + "/review.md",
                "\xEF\xBB\xBF---\r\ndescription: Project review\r\nargument-hint: <pr>\r\n---\r\n"
                "\r\n  Review $1.\r\nThen stop.  \r\n");
  loadTestWrite(project + "/git/commit.md", "commit");
  // The walk accepts ".md" in any letter case, but only the lower-case form is cut from the name,
  // so this command stays "Deploy.MD".
  loadTestWrite(project + "/Deploy.MD", "deploy");
  // Cutting ".md" leaves the empty name, which is loaded like any other. std::filesystem sees no
  // extension in a name that is only ".md", so path::extension() alone would miss this file.
  loadTestWrite(project + "/.md", "nameless");
  // On POSIX the backslash is an ordinary character of the file name, yet it becomes ":" just as
  // "/" does, giving "ops:rollback".
  loadTestWrite(project + "/ops\\rollback.md", "a backslash in a file name");
  loadTestWrite(project + "/notes.txt", "not a command");
  loadTestWrite(project + "/readme.markdown", "not a command either");
  fs::create_directories(project + "/empty.md.d");

  // The last root does not exist, which must not count as a load error.
  LoadResult got = Load({user, project, tmp / "missing"});
  ASSERT_FALSE(got.err) << got.err.Message();
  // The order is by bytes: the empty name first, then the capital "D" ahead of the lower-case
  // names.
  EXPECT_EQ(loadTestNames(got.commands),
            (std::vector<std::string>{"", "Deploy.MD", "git:commit", "only-user", "ops:rollback",
                                      "review"}));

  const Command* review = loadTestFind(got.commands, "review");
  ASSERT_NE(review, nullptr);
  // The defaulted comparison covers every member, so those not set here must hold their defaults:
  // no Plugin, no ShortName, not Hidden.
  EXPECT_EQ(*review, (Command{.Name = "review",
                              .Description = "Project review",
                              .ArgHint = "<pr>",
                              .Body = "Review $1.\nThen stop.",
                              .Source = project + "/review.md"}));
  EXPECT_EQ(loadTestFind(got.commands, "")->Body, "nameless");
  EXPECT_EQ(loadTestFind(got.commands, "git:commit")->Source, project + "/git/commit.md");
}

TEST(LoadTest, FrontMatterEdgeCases) {
  testsupport::TempDir tmp;
  const std::string root = tmp / "cmds";
  // In YAML "[a]" already ends the list, so the "[b]" after it breaks the header. The good
  // description is lost along with the hint, but the header lines are still cut from the body.
  loadTestWrite(root + "/bad-hint.md",
                "---\ndescription: d\nargument-hint: [a] [b]\n---\nbody of bad\n");
  loadTestWrite(root + "/quoted-hint.md",
                "---\ndescription: d\nargument-hint: \"[a] [b]\"\n---\nbody of quoted\n");
  // Unlike the broken hint above, "[pr]" is a valid one-item YAML list; it must come back as text
  // with its brackets.
  loadTestWrite(root + "/list-hint.md", "---\nargument-hint: [pr]\n---\nx");
  loadTestWrite(root + "/only-header.md", "---\ndescription: just a header\n---\n");
  // Without a closing "---" nothing counts as front matter: the whole file, opening line included,
  // becomes the body.
  loadTestWrite(root + "/unclosed.md", "---\ndescription: never closed\nbody\n");

  LoadResult got = Load({root});
  ASSERT_FALSE(got.err) << got.err.Message();
  // A wrong count ends the test here, before the lookups below use their pointers without a null
  // check.
  ASSERT_EQ(got.commands.size(), 5u);
  const Command* bad = loadTestFind(got.commands, "bad-hint");
  EXPECT_EQ(bad->Description, "");
  EXPECT_EQ(bad->ArgHint, "");
  EXPECT_EQ(bad->Body, "body of bad");
  const Command* quoted = loadTestFind(got.commands, "quoted-hint");
  EXPECT_EQ(quoted->Description, "d");
  EXPECT_EQ(quoted->ArgHint, "[a] [b]");
  EXPECT_EQ(loadTestFind(got.commands, "list-hint")->ArgHint, "[pr]");
  const Command* header = loadTestFind(got.commands, "only-header");
  EXPECT_EQ(header->Description, "just a header");
  EXPECT_EQ(header->Body, "");
  const Command* unclosed = loadTestFind(got.commands, "unclosed");
  EXPECT_EQ(unclosed->Description, "");
  EXPECT_EQ(unclosed->Body, "---\ndescription: never closed\nbody");
}

// One case of plugin commands meeting ordinary ones: the roots in increasing precedence, and
// every loaded command as "name plugin short [hidden]".
struct pluginCase {
  std::string label;
  // The first folder of each path has to be one of the root folders below for the file to be
  // loaded: "acme/review.md" under root "acme" is the command "review".
  std::vector<std::pair<std::string, std::string>> files;  // root-relative file, body
  std::vector<std::pair<std::string, std::string>> roots;  // root folder, plugin
  std::vector<std::string> want;
};

// An empty plugin and short name still leave their separators, so an ordinary command reads
// "review   <user review>" with three spaces. The body is included to tell which file won a name.
std::string loadTestDescribe(const Command& c) {
  return c.Name + " " + c.Plugin + " " + c.ShortName + (c.Hidden ? " hidden" : "") + " <" + c.Body +
         ">";
}

TEST(LoadTest, PluginCommandsQualifiedAndAliased) {
  // Two cases show that precedence does not decide between ordinary and plugin commands: the
  // ordinary "acme:review" wins although its root comes last, and the plugin file then lives on
  // only as the hidden "review". In the final case two roots share one plugin, so "git:push"
  // counts as one short name and still gets its alias.
  const std::vector<pluginCase> cases = {
      {"a unique plugin command gets a hidden bare alias",
       {{"acme/review.md", "acme review"}},
       {{"acme", " acme "}},
       {"acme:review acme review <acme review>", "review acme review hidden <acme review>"}},
      {"a short name two plugins share gets no alias",
       {{"acme/review.md", "acme review"}, {"zeta/review.md", "zeta review"}},
       {{"acme", "acme"}, {"zeta", "zeta"}},
       {"acme:review acme review <acme review>", "zeta:review zeta review <zeta review>"}},
      {"an ordinary file takes the qualified name first",
       {{"user/acme/review.md", "user review"}, {"acme/review.md", "acme review"}},
       {{"acme", "acme"}, {"user", ""}},
       {"acme:review   <user review>", "review acme review hidden <acme review>"}},
      {"an ordinary command keeps the bare name",
       {{"user/review.md", "user review"}, {"acme/review.md", "acme review"}},
       {{"user", ""}, {"acme", "acme"}},
       {"acme:review acme review <acme review>", "review   <user review>"}},
      {"a later root of the same plugin wins inside the plugin",
       {{"one/git/push.md", "first"}, {"two/git/push.md", "second"}},
       {{"one", "acme"}, {"two", "acme"}},
       {"acme:git:push acme git:push <second>", "git:push acme git:push hidden <second>"}},
  };
  for (const pluginCase& tc : cases) {
    SCOPED_TRACE(tc.label);
    testsupport::TempDir tmp;
    for (const auto& [rel, body] : tc.files) loadTestWrite(tmp / rel, body);
    std::vector<Root> roots;
    for (const auto& [dir, plugin] : tc.roots) roots.push_back(Root{tmp / dir, plugin});
    LoadResult got = LoadRoots(roots);
    ASSERT_FALSE(got.err) << got.err.Message();
    std::vector<std::string> described;
    for (const Command& c : got.commands) described.push_back(loadTestDescribe(c));
    EXPECT_EQ(described, tc.want);
  }
}

// The links below cover a folder reached twice, a loop and missing targets; none may cause an
// error, a repeat or an endless walk.
TEST(LoadTest, LinkedFoldersWalkedOncePerRoot) {
  testsupport::TempDir tmp;
  const std::string shared = tmp / "shared";
  loadTestWrite(shared + "/x.md", "shared x");
  const std::string one = tmp / "one";
  const std::string two = tmp / "two";
  loadTestWrite(one + "/sub/y.md", "y");
  // "a" comes before "b" in name order, so the shared folder is walked through "a" and skipped at
  // "b": there is an "a:x" but no "b:x".
  fs::create_directory_symlink(shared, one + "/a");
  fs::create_directory_symlink(shared, one + "/b");        // the same folder again
  fs::create_directory_symlink(one, one + "/sub/loop");    // back to an ancestor
  fs::create_directory_symlink(tmp / "gone", one + "/c");  // nothing there
  fs::create_symlink(tmp / "gone.md", one + "/dangling.md");
  // Only folders are remembered as visited. This link leads to the same file as a/x.md and still
  // becomes a command of its own.
  fs::create_symlink(shared + "/x.md", one + "/file-link.md");
  fs::create_directory(two);
  fs::create_directory_symlink(shared, two + "/a");

  LoadResult first = Load({one});
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(loadTestNames(first.commands), (std::vector<std::string>{"a:x", "file-link", "sub:y"}));
  EXPECT_EQ(loadTestFind(first.commands, "a:x")->Source, one + "/a/x.md");

  std::vector<std::string> walked;
  // The root is already in the set, yet its files are expected: the check applies to folders met
  // below the starting one, which is what stops sub/loop.
  std::set<std::string> visited{one};
  walkCommands(one, visited, [&](const std::string& path) { walked.push_back(path); });
  EXPECT_EQ(walked,
            (std::vector<std::string>{one + "/a/x.md", one + "/file-link.md", one + "/sub/y.md"}));

  // Each root has its own visited set: the shared folder is walked again under the second root,
  // whose file then wins the name.
  LoadResult both = Load({one, two});
  const Command* x = loadTestFind(both.commands, "a:x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->Source, two + "/a/x.md");
}

// One bad file must not hide the others: the errors are joined in walk order while "fine" is still
// loaded.
TEST(LoadTest, UnreadableFilesReportedTogether) {
  testsupport::TempDir tmp;
  const std::string root = tmp / "cmds";
  loadTestWrite(root + "/a-locked.md", "a");
  loadTestWrite(root + "/fine.md", "fine");
  loadTestWrite(root + "/z/locked.md", "z");
  const std::string first = loadTestMakeUnreadable(root + "/a-locked.md");
  const std::string second = loadTestMakeUnreadable(root + "/z/locked.md");

  LoadResult got = Load({root});
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Message(), "command load: " + first + "; " + second);
  EXPECT_EQ(loadTestNames(got.commands), (std::vector<std::string>{"fine"}));

  InspectResult inspected = Inspect({root});
  ASSERT_EQ(inspected.candidates.size(), 3u);
  // A file that cannot be read still gets its name from its path, but no description. Inspect
  // keeps the error on the candidate, where Load joins it into one message.
  EXPECT_EQ(inspected.candidates[0], (Candidate{.Name = "a-locked",
                                                .Path = root + "/a-locked.md",
                                                .Root = root,
                                                .Status = std::string(CandidateError),
                                                .Error = first}));
  EXPECT_EQ(inspected.candidates[1].Status, CandidateWinner);
  EXPECT_EQ(inspected.candidates[2].Name, "z:locked");
  EXPECT_EQ(inspected.candidates[2].Status, CandidateError);
  EXPECT_EQ(loadTestNames(inspected.winners), (std::vector<std::string>{"fine"}));
}

// Naming the user folder twice, around the project, makes the same file compete with itself, so a
// path alone cannot tell winner from loser.
TEST(InspectTest, RootStatesWinnersAndShadowed) {
  testsupport::TempDir tmp;
  const std::string user = tmp / "user";
  const std::string project = tmp / "project";
  loadTestWrite(user + "/review.md", "---\ndescription: old\n---\nold");
  loadTestWrite(user + "/solo.md", "solo");
  loadTestWrite(project + "/review.md", "---\ndescription: new\n---\nnew");
  loadTestWrite(tmp / "plain-file", "x");

  InspectResult got = Inspect({user, tmp / "missing", tmp / "plain-file", project, user});
  EXPECT_EQ(got.roots, (std::vector<RootInfo>{{user, "ok"},
                                              {tmp / "missing", "missing"},
                                              {tmp / "plain-file", "not-directory"},
                                              {project, "ok"},
                                              {user, "ok"}}));
  // The user folder is given twice: its second walk wins both names.
  const std::string winner = user + "/review.md";
  // For "review" the last root wins, and the losers follow in root order: user ahead of project,
  // although project sorts first by path. For "solo" the shadowed entry names its own path as the
  // winner.
  EXPECT_EQ(got.candidates,
            (std::vector<Candidate>{
                {"review", "old", user + "/review.md", user, "winner", "", ""},
                {"review", "old", user + "/review.md", user, "shadowed", winner, ""},
                {"review", "new", project + "/review.md", project, "shadowed", winner, ""},
                {"solo", "", user + "/solo.md", user, "winner", "", ""},
                {"solo", "", user + "/solo.md", user, "shadowed", user + "/solo.md", ""},
            }));
  EXPECT_EQ(loadTestNames(got.winners), (std::vector<std::string>{"review", "solo"}));
  EXPECT_EQ(got.winners[0].Body, "old");

  // With each folder given once, the later project root wins and the user's file points to it.
  InspectResult two = Inspect({user, project});
  ASSERT_EQ(two.candidates.size(), 3u);
  EXPECT_EQ(two.candidates[0].Path, project + "/review.md");
  EXPECT_EQ(two.candidates[0].Status, CandidateWinner);
  EXPECT_EQ(two.candidates[1].Status, CandidateShadowed);
  EXPECT_EQ(two.candidates[1].WinnerPath, project + "/review.md");
}

TEST(InspectTest, FoldersThatCannotBeOpenedAreUnreadable) {
  testsupport::TempDir tmp;
  loadTestWrite(tmp / "plain-file", "x");
  // The parent of this path is a plain file, so looking it up fails with "not a directory" instead
  // of "not found". That must be reported as "unreadable", not "missing".
  std::vector<std::string> dirs = {tmp / "plain-file/sub"};
  std::vector<RootInfo> want = {{tmp / "plain-file/sub", "unreadable"}};
  const std::string locked = tmp / "locked";
  loadTestWrite(locked + "/a.md", "a");
  if (geteuid() != 0) {  // permission bits do not stop root
    // Execute permission alone lets the folder be entered but not listed. The file inside proves
    // that the empty candidate list comes from the failed listing.
    fs::permissions(locked, fs::perms::owner_exec);
    dirs.push_back(locked);
    want.push_back({locked, "unreadable"});
  }
  InspectResult got = Inspect(dirs);
  // Access is given back before the checks, so that the temporary tree can be listed and deleted
  // even when a check fails.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(got.roots, want);
  EXPECT_TRUE(got.candidates.empty());
}

}  // namespace
}  // namespace kestovan::command
