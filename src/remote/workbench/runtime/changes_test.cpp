// The workspace-change and git views against real git repositories made by the tests in a
// temporary folder, with the session's checkpoints from the fake controller; the path, paging
// and parsing rules as tables.
#include "remote/workbench/runtime/changes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "checkpoint/checkpoint.h"
#include "proc/command.h"
#include "proc/run.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_files.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"
#include "testsupport/text.h"

namespace kestovan::remote::workbench::runtime {
namespace {

namespace fs = std::filesystem;
using testing::FakeController;
using testing::TestServer;

// ---- path, paging and parsing rules

TEST(ChangePaths, NormalizeGitPath) {
  // Cleaning comes before the verdict, so ".." is judged by where the whole path ends: "a/../b"
  // stays inside as "b", while "a/../../b" cleans to "../b" and comes out empty. "..foo" is an
  // ordinary name that merely starts with two dots.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" a/./b ", "a/b"}, {"a//b/", "a/b"}, {"./a", "a"}, {"a/../b", "b"},   {"..foo", "..foo"},
      {".", ""},          {"..", ""},       {"../x", ""}, {"a/../../b", ""}, {"/etc/passwd", ""},
      {"", ""},           {"  ", ""},       {"a:b", ""},  {"C:foo", ""},
#ifndef _WIN32
      {"a\\b", ""},
#endif
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeGitPath(in), want) << in;
}

// Both helpers strip a leading part and then normalise what is left, and both must match whole
// path components rather than bare string prefixes.
TEST(ChangePaths, WorkspaceAndPrefixForms) {
  EXPECT_EQ(normalizeWorkspacePath("/ws/root", "/ws/root/src/a.cc"), "src/a.cc");
  EXPECT_EQ(normalizeWorkspacePath("/ws/root/", "/ws/root/./src//a.cc"), "src/a.cc");
  EXPECT_EQ(normalizeWorkspacePath("/ws/root", "/ws/root"), "");
  // "/ws/rootless" begins with the same characters as the root but is a sibling folder; a plain
  // prefix comparison would answer "less/a".
  EXPECT_EQ(normalizeWorkspacePath("/ws/root", "/ws/rootless/a"), "");
  EXPECT_EQ(normalizeWorkspacePath("/ws/root", "/elsewhere/a"), "");
  EXPECT_EQ(normalizeWorkspacePath("/ws/root", "src/a.cc"), "src/a.cc");
  EXPECT_EQ(trimGitPrefix("sub/", "sub/x/y"), "x/y");
  // The prefix carries its trailing slash, which is what keeps "subway/x" from matching "sub/".
  EXPECT_EQ(trimGitPrefix("sub/", "subway/x"), "");
  EXPECT_EQ(trimGitPrefix("sub/", "other/x"), "");
  // An empty prefix means the workspace is the repository's top, so the path is merely normalised,
  // here losing its blanks.
  EXPECT_EQ(trimGitPrefix("", " top "), "top");
  // The pair separates the two reasons for a refusal: "a:b" cannot be carried as a relative path
  // and gets a log line when left out, while "../x" points outside and is dropped silently.
  EXPECT_TRUE(unportableName("a:b"));
  EXPECT_FALSE(unportableName("../x"));
}

TEST(ChangePaging, CursorsAndPages) {
  // No value marks a refused cursor. A sign is refused even in "+1", the digits must run to the
  // end of the string, and the last number is larger than an int64_t can hold, so it must fail
  // rather than wrap.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"", 0},
      {"changes:0", 0},
      {"changes:12", 12},
      {"commit:3", std::nullopt},
      {"changes:", std::nullopt},
      {"changes:-1", std::nullopt},
      {"changes:+1", std::nullopt},
      {"changes:1x", std::nullopt},
      {"changes", std::nullopt},
      {"xchanges:1", std::nullopt},
      {"changes:99999999999999999999", std::nullopt},
  };
  for (const auto& [cursor, want] : cases) {
    auto got = pageOffset(cursor, "changes");
    if (want) {
      ASSERT_TRUE(got) << cursor;
      EXPECT_EQ(*got, *want) << cursor;
    } else {
      ASSERT_FALSE(got) << cursor;
      EXPECT_EQ(got.error().Message(), "invalid cursor");
    }
  }

  std::vector<protocol::ChangedFile> files(5);
  for (size_t i = 0; i < files.size(); ++i) files[i].Path = "f" + std::to_string(i);
  // Offset 1 and limit 2 give the half-open range 1 to 3 of 5. The cursor holds the end of that
  // range, which is the offset of the next page.
  auto p = pageChangedFiles(files, 1, 2, "changes");
  ASSERT_EQ(p.items.size(), 2u);
  EXPECT_EQ(p.items[0].Path, "f1");
  EXPECT_TRUE(p.hasMore);
  EXPECT_EQ(p.nextCursor, "changes:3");
  // From 3, two items are left and two are asked for, so the end equals the list's size and no
  // cursor is made; a client is not sent on to an empty page.
  p = pageChangedFiles(files, 3, 2, "changes");  // reaches the end exactly
  EXPECT_EQ(p.items.size(), 2u);
  EXPECT_FALSE(p.hasMore);
  EXPECT_EQ(p.nextCursor, "");
  // The offset 40 is clamped to 5 before any iterator is formed. A list that shrank between two
  // requests therefore gives an empty last page, not an error.
  p = pageChangedFiles(files, 40, 2, "changes");  // past the end: an empty page
  EXPECT_TRUE(p.items.empty());
  EXPECT_FALSE(p.hasMore);
}

TEST(ChangeParsing, CommitFilesFieldsAndRenames) {
  std::vector<std::string> dropped;
  using namespace std::string_literals;
  // The "s" suffix keeps the embedded NULs, where a plain char pointer would end at the first. A
  // field added here must not begin with an octal digit directly after "\0", because the escape
  // would swallow it.
  const std::string out = "M\0src/a.cc\0R087\0old name\0new name\0A\0odd:name\0D\0gone\0C100\0s\0"s;
  auto files = parseGitCommitFiles(out, [&](std::string_view n) { dropped.emplace_back(n); });
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Path, "src/a.cc");
  EXPECT_EQ(files[0].Status, "M");
  EXPECT_EQ(files[1].Path, "new name");
  // An "R" record takes two path fields, the old one first. Reading them as one would shift the
  // walk, and "new name" would be taken for the next status.
  EXPECT_EQ(files[1].OldPath, "old name");
  EXPECT_EQ(files[1].Status, "R087");
  EXPECT_EQ(files[2].Path, "gone");
  EXPECT_EQ(dropped, std::vector<std::string>{"odd:name"});  // the cut copy record ends the walk
}

TEST(ChangeParsing, StatusEntriesRenameConsumesTheNextField) {
  using namespace std::string_literals;
  // In a workspace at "sub/": a rename into it from outside, a change outside, an untracked file.
  const std::string out =
      " M sub/a\0R  sub/new\0other/old\0 M other/b\0?? sub/dir/u\0RM sub/r2\0sub/r1\0xy\0"s;
  // A rename puts its new path first and its source in the next field, the reverse of the commit
  // list's order. That field must be consumed even when it lies outside the prefix, or "other/old"
  // would be read as an entry of its own.
  auto got = parseGitStatus(out, "sub/");
  // The rename from "other/old" keeps its "R" but loses its source, which has no path inside the
  // workspace. " M other/b" is dropped as outside, and the trailing "xy" is too short to hold two
  // letters, a blank and a path.
  const std::vector<runtimeGitStatus> want = {
      {"a", "", "M"},
      {"new", "", "R"},
      {"dir/u", "", "??"},
      {"r2", "r1", "RM"},
  };
  EXPECT_EQ(got, want);
}

TEST(ChangeParsing, PatchBodyCutNeverSplitsACharacter) {
  // These are separate strings because a hex escape takes as many hex digits as follow it: written
  // in one literal, "\xac" and a following "b" would become a single escape.
  const std::string e = "\xc3\xa9";         // two bytes
  const std::string euro = "\xe2\x82\xac";  // three
  // Each row is body, limit and expected length. For "ab", the two-byte character and "x", a limit
  // of 3 would keep the lead byte alone, so the cut backs off to 2; a limit of 4 ends exactly
  // after the character and stays. In a run of continuation bytes there is no start to back off
  // to, so the limit itself is used.
  const std::vector<std::tuple<std::string, size_t, size_t>> cases = {
      {"abcdef", 4, 4},         {"abc", 4, 3},
      {"ab" + e + "x", 3, 2},   {"ab" + e + "x", 4, 4},
      {"a" + euro + "b", 2, 1}, {"a" + euro + "b", 3, 1},
      {"a" + euro + "b", 4, 4}, {"\x80\x80\x80\x80\x80", 4, 4},  // not UTF-8: cut as asked
  };
  for (const auto& [body, limit, want] : cases) EXPECT_EQ(utf8Cut(body, limit), want) << body;
}

// ---- against real repositories

// Runs a shell script in dir; the test fails on a non-zero exit.
std::string sh(const std::string& dir, const std::string& script) {
  // The commands run through "sh -c" with a variable G prepended, so scripts write "$G commit"
  // where git needs an identity or fixed settings. G is expanded unquoted and split at blanks,
  // hence no setting in it may contain a space. The fixed branch name "trunk" is what the branch
  // check relies on, and signing is off so that the user's own configuration cannot demand a key.
  auto cmd = std::make_shared<proc::Command>(base::Background(), "sh");
  cmd->Args = {"sh", "-c",
               "G='git -c user.name=Tester -c user.email=tester@example.test "
               "-c init.defaultBranch=trunk -c commit.gpgsign=false'\n" +
                   script};
  cmd->Dir = dir;
  // A command that reads its input meets the end of file at once instead of waiting on the
  // terminal.
  cmd->Stdin = proc::Stdio::Null();
  auto out = proc::Capture::New();
  auto errout = proc::Capture::New(64 << 10);
  cmd->Stdout = out->AsStdio();
  cmd->Stderr = errout->AsStdio();
  auto r = proc::RunCommand(base::Background(), cmd, proc::RunOptions{});
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns a string. The caller therefore carries on after a failed script, and later checks may
  // fail as a consequence.
  EXPECT_FALSE(r.err) << script << "\n" << errout->String();
  return out->String();
}

// Reduces an error to its protocol code. An error that is not a RemoteError keeps its message
// behind "plain: ", so a failed comparison shows what came back instead of a bare mismatch.
std::string kind(const base::Error& err) {
  auto* r = base::As<protocol::RemoteError>(err);
  return r ? std::string(r->Code) : "plain: " + err.Message();
}

// Fixture for the tests that go through the server: a test server with one session, that session's
// fake controller, and a query that already names both the host epoch and the session. Tests shape
// the workspace with write() and sh(), script the session's side with checkpoints() and
// baselines(), then ask through changes(), detail() and commit(). The workspace starts without a
// repository, so a test that wants git has to create one.
class ChangesTest : public ::testing::Test {
 protected:
  // The initialisers depend on the order of the members below: the session comes out of ts, and
  // the fake controller out of the session.
  ChangesTest() : s(ts.AddSession()), fake(TestServer::Fake(s)) {
    query.ExpectedHostEpoch = ts.server->hostEpoch;
    query.Target = ts.Target(s);
  }
  std::string ws(std::string_view rel = "") const {
    return rel.empty() ? ts.workspace : ts.workspace + "/" + std::string(rel);
  }
  void write(std::string_view rel, std::string_view text) {
    fs::create_directories(fs::path(ws(rel)).parent_path());
    testsupport::WriteFile(ws(rel), text);
  }
  void checkpoints(std::vector<checkpoint::Meta> list) {
    fake->ScriptAbilities([&](FakeController::Abilities& a) { a.checkpoints = std::move(list); });
  }
  // Scripts three different answers: a path missing from the map is unknown to the checkpoints, a
  // path mapped to nullopt is known to have had no content (the file is new), and a text is the
  // baseline to compare with.
  void baselines(std::map<std::string, std::optional<std::string>> states) {
    // Both lambdas capture the map by value, because the inner one is stored in the fake and
    // called after this function has returned.
    fake->ScriptAbilities([states](FakeController::Abilities& a) {
      a.checkpointFileState = [states](std::string_view p) -> std::optional<checkpoint::FileState> {
        auto it = states.find(std::string(p));
        if (it == states.end()) return std::nullopt;
        return checkpoint::FileState{.Content = it->second, .Encoding = std::nullopt};
      };
    });
  }
  // A limit of 0 leaves the page size to the server. It must not reach pageOf unchanged, which
  // would turn it into an empty page.
  base::Result<protocol::WorkspaceChangesResult> changes(std::string cursor = "",
                                                         int64_t limit = 0) {
    return ts.server->workspaceChanges(base::Background(), query, protocol::Cursor(cursor), limit);
  }
  base::Result<protocol::WorkspaceChangeDetailResult> detail(std::string_view path) {
    return ts.server->workspaceChangeDetail(base::Background(), query, path);
  }
  // The path selects the view: empty asks for a page of the commit's files, a name asks for that
  // file's patch. The cursor matters for the list.
  base::Result<protocol::GitCommitDetailResult> commit(const std::string& hash,
                                                       std::string_view path = "",
                                                       std::string cursor = "") {
    return ts.server->gitCommitDetail(base::Background(), query, hash, path,
                                      protocol::Cursor(cursor), 0);
  }
  std::string head(const std::string& dir) { return base::Trimmed(sh(dir, "git rev-parse HEAD")); }

  // Declared first because s and fake are initialised from it, and so destroyed last.
  TestServer ts;
  sessionPtr s;
  std::shared_ptr<FakeController> fake;
  protocol::RuntimeQuery query;
};

// Keeps the order of the answer, so comparing with a plain list checks the sorting as well as the
// contents.
std::vector<std::string> paths(const std::vector<protocol::ChangedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  return out;
}

TEST_F(ChangesTest, SessionAndGitEntriesMergedSortedAndPaged) {
  write("both.txt", "one\n");
  write("Renamed-from.txt", "r\n");
  write("committed.txt", "c\n");
  sh(ws(), "$G init -q && $G add -A && $G commit -q -m base");
  write("both.txt", "two\n");
  // "git mv" stages the move, which is what makes the status report one rename with its source
  // rather than a deletion and an untracked file.
  sh(ws(), "git mv Renamed-from.txt moved.txt");
  write("untracked.txt", "u\n");
  write("odd:name", "x\n");
  // The list mixes an absolute and a relative spelling of one file, repeats turn 2 with the same
  // time, puts an older checkpoint after newer ones, and ends with two paths outside the workspace
  // that must vanish from the answer.
  checkpoints({
      {.Turn = 2, .Time = "2026-01-02T10:00:00Z", .Prompt = "first", .Paths = {ws("both.txt")}},
      {.Turn = 2, .Time = "2026-01-02T10:00:00Z", .Prompt = "again", .Paths = {"both.txt"}},
      {.Turn = 5, .Time = "2026-01-02T09:00:00Z", .Prompt = "older", .Paths = {"both.txt"}},
      {.Turn = 5, .Time = "2026-01-02T11:00:00Z", .Prompt = "late", .Paths = {"a-session.txt"}},
      {.Turn = 6, .Time = "2026-01-02T11:00:00Z", .Prompt = "p", .Paths = {"/outside/x", "../y"}},
  });

  auto r = changes();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->GitAvailable);
  EXPECT_EQ(r->GitBranch, "trunk");
  EXPECT_FALSE(r->HasMore);
  // Two sources first; then by lower-cased path.
  EXPECT_EQ(paths(r->Files),
            (std::vector<std::string>{"both.txt", "a-session.txt", "moved.txt", "untracked.txt"}));
  const auto& both = r->Files[0];
  EXPECT_EQ(both.Sources, (std::vector<protocol::ChangeSource>{"session", "git"}));
  // Turn 2 appears once although two checkpoints carry it.
  EXPECT_EQ(both.Turns, (std::vector<int64_t>{2, 5}));
  EXPECT_EQ(both.LatestPrompt, "again");  // equal times: the later checkpoint wins
  // 10:00 UTC on 2 January 2026 in milliseconds. The checkpoint of 09:00 comes later in the list
  // and has a higher turn, yet changes neither this nor the prompt: time decides, and list order
  // just breaks ties.
  EXPECT_EQ(both.LatestTimeMs, 1767348000000);
  EXPECT_EQ(both.GitStatus, "M");
  EXPECT_EQ(r->Files[1].Sources, (std::vector<protocol::ChangeSource>{"session"}));
  EXPECT_EQ(r->Files[2].OldPath, "Renamed-from.txt");
  EXPECT_EQ(r->Files[2].GitStatus, "R");
  EXPECT_EQ(r->Files[3].GitStatus, "??");
  EXPECT_FALSE(r->Validate());
  // The name git reports that no relative path can carry is logged, not answered.
  const auto logs = ts.logs();
  // One line, not three: "/outside/x" and "../y" are refused for where they point and leave no
  // log. The logs are read before the paged requests below, which meet the odd name again.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("Remote Workbench workspace changes: left out \"odd:name\""),
            std::string::npos)
      << logs[0];

  // Four files at three a page: the first page ends at 3, and that number in the cursor is where
  // the second one starts.
  auto first = changes("", 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Files.size(), 3u);
  EXPECT_TRUE(first->HasMore);
  EXPECT_EQ(first->NextCursor, "changes:3");
  auto rest = changes(first->NextCursor, 3);
  ASSERT_TRUE(rest);
  EXPECT_EQ(paths(rest->Files), std::vector<std::string>{"untracked.txt"});
  EXPECT_FALSE(rest->HasMore);

  // The number would fit, but the kind does not: a cursor of the commit list is refused here, and
  // pageOffset's plain error reaches the client as a protocol code.
  auto foreign = changes("commit:3");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(kind(foreign.error()), "STALE_CURSOR");
}

TEST_F(ChangesTest, OutsideARepositoryOnlySessionFilesAndNoBranch) {
  checkpoints({{.Turn = 1, .Time = "2026-01-02T10:00:00Z", .Prompt = "p", .Paths = {"a.txt"}}});
  auto r = changes();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->GitAvailable);
  EXPECT_EQ(r->GitBranch, "");
  EXPECT_EQ(paths(r->Files), std::vector<std::string>{"a.txt"});

  // The change list can do without git because the checkpoints still supply files. History has no
  // second source, so the same missing repository is an error here.
  auto h = ts.server->gitHistory(base::Background(), query, "");
  ASSERT_FALSE(h);
  EXPECT_EQ(kind(h.error()), "GIT_UNAVAILABLE");
  // A well-formed hash, so what fails is finding the object and not the form of the request.
  auto c = commit(std::string(40, 'a'));
  ASSERT_FALSE(c);
  EXPECT_EQ(kind(c.error()), "GIT_OBJECT_NOT_FOUND");

  // The session's own check comes first.
  query.ExpectedHostEpoch = "host_" + std::string(24, '0');
  auto stale = changes();
  ASSERT_FALSE(stale);
  EXPECT_EQ(kind(stale.error()), "STALE_HOST_EPOCH");
}

TEST_F(ChangesTest, DetachedHeadAndSubfolderWorkspace) {
  // The repository is the workspace's parent; the workspace is its "ws" folder.
  const std::string repo = fs::path(ts.workspace).parent_path();
  write("in.txt", "1\n");
  testsupport::WriteFile(repo + "/out.txt", "1\n");
  // The empty second commit exists so that HEAD~1 names the first one. Checking that out detaches
  // the head at the commit that added both files, which the commit view below relies on.
  sh(repo,
     "$G init -q && $G add ws/in.txt out.txt && $G commit -q -m one && "
     "$G commit -q --allow-empty -m two && git checkout -q --detach HEAD~1");
  write("in.txt", "2\n");
  write("sub/new.txt", "n\n");
  testsupport::WriteFile(repo + "/out.txt", "2\n");

  auto r = changes();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->GitBranch, "@" + base::Trimmed(sh(repo, "git rev-parse --short HEAD")));
  // "out.txt" was changed as well but lies above the workspace. The new file is listed by its own
  // name, not as its folder "sub/", the form git uses by default for an untracked folder.
  EXPECT_EQ(paths(r->Files), (std::vector<std::string>{"in.txt", "sub/new.txt"}));

  // The detail and the commit's files are relative to the workspace too.
  auto d = detail("in.txt");
  ASSERT_TRUE(d) << d.error().Message();
  // Without relative paths the header would read "b/ws/in.txt", a name the client cannot resolve
  // in its workspace.
  EXPECT_NE(d->Diff.find("+++ b/in.txt"), std::string::npos) << d->Diff;
  auto c = commit(head(repo));
  ASSERT_TRUE(c) << c.error().Message();
  // The commit added two files, and the one outside the workspace is left out.
  ASSERT_EQ(c->Files->size(), 1u);
  EXPECT_EQ((*c->Files)[0].Path, "in.txt");
  EXPECT_EQ((*c->Files)[0].Status, "A");
}

TEST_F(ChangesTest, AnotherUsersRepositoryIsNotUsed) {
  // Handing files to another user takes root, so the test is skipped for ordinary users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand the repository to another user";
  write("a.txt", "1\n");
  sh(ws(), "$G init -q && $G add -A && $G commit -q -m one");
  write("a.txt", "2\n");
  ASSERT_EQ(::chown(ws().c_str(), 65534, 65534), 0);
  // Both the folder and its ".git" change owner, since git looks at ownership before it agrees to
  // use a repository.
  ASSERT_EQ(::chown(ws(".git").c_str(), 65534, 65534), 0);
  auto r = changes();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->GitAvailable);
  // Git's refusal counts as "no git", not as a failed request. The modified a.txt is missing
  // because no checkpoint mentions it either.
  EXPECT_TRUE(r->Files.empty());
  auto h = ts.server->gitHistory(base::Background(), query, "");
  ASSERT_FALSE(h);
  EXPECT_EQ(kind(h.error()), "GIT_UNAVAILABLE");
}

TEST_F(ChangesTest, DetailFromGitOrCheckpoints) {
  write("tracked.txt", "a\nb\nc\n");
  write("staged.txt", "s\n");
  write("keep.txt", "k\n");
  write("glob*", "g\n");
  write("globbed", "g\n");
  sh(ws(), "$G init -q && $G add -A && $G commit -q -m base");
  write("tracked.txt", "a\nB\nc\nd\n");
  write("glob*", "changed\n");
  write("globbed", "changed\n");
  write("new.txt", "x\ny\n");
  // Staged and then put back: listed by the status, but no diff against HEAD.
  write("staged.txt", "t\n");
  // The index now holds "t" while HEAD and the working tree both hold "s". The status lists the
  // file for its two differences, but a diff from HEAD to the working tree is empty.
  sh(ws(), "git add staged.txt");
  write("staged.txt", "s\n");
  baselines({{"staged.txt", "before the session\n"}, {"keep.txt", "k\n"}});

  auto d = detail("tracked.txt");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Source, "git");
  // Turning "b" into "B" counts as one line removed and one added, and the new "d" makes the
  // second addition.
  EXPECT_EQ(d->Added, 2);
  EXPECT_EQ(d->Removed, 1);
  EXPECT_FALSE(d->Binary);
  EXPECT_TRUE(d->Diff.starts_with("diff --git a/tracked.txt b/tracked.txt")) << d->Diff;

  // Git would by default read this path as a pattern that also matches "globbed", and both files
  // were changed, so a pattern match would show up in the diff.
  d = detail("glob*");  // a name, not a pattern
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Diff.find("globbed"), std::string::npos) << d->Diff;
  EXPECT_EQ(d->Added, 1);

  // The leading "./" has to be cleaned away before the path is looked up, because the status lists
  // the file as "new.txt".
  d = detail("./new.txt");  // untracked: the whole file as added lines
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Source, "git");
  EXPECT_EQ(d->Added, 2);
  EXPECT_EQ(d->Removed, 0);
  EXPECT_NE(d->Diff.find("+x\n+y"), std::string::npos) << d->Diff;

  // Git lists the file but has no diff for it, so the detail moves on to the checkpoints and
  // compares their baseline with the file on disk.
  d = detail("staged.txt");  // falls back to the session's baseline
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Source, "session");
  EXPECT_NE(d->Diff.find("-before the session\n+s"), std::string::npos) << d->Diff;

  d = detail("keep.txt");  // the session's baseline equals the file: the source alone
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (protocol::WorkspaceChangeDetailResult{.Source = "session"}));
  // Neither an error nor a source: the empty Source tells this apart from "keep.txt", which the
  // session knows but which has not changed.
  d = detail("unknown.txt");  // nobody knows it: empty
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, protocol::WorkspaceChangeDetailResult{});
}

// Programs a repository's own files name: a hook that writing the index would start, the clean
// filter of a nested repository's own configuration (its files are looked at when the outer
// status or diff checks whether it is dirty), the fetch command of a promisor remote that a
// missing object would start. None runs; the answers come without them.
TEST_F(ChangesTest, ARepositorysOwnCommandsNeverRun) {
  // The hook and the filter below both append to this one file, so its mere existence shows that
  // something ran and its text shows which.
  const std::string mark = ts.dir / "ran";
  write("staged.txt", "s\n");
  write("sub/a.txt", "a\n");
  write("sub/.gitattributes", "*.txt filter=own\n");
  // Adding "sub" with its own ".git" records it in the outer repository as a pointer to a commit,
  // with a warning that is discarded. The final touch gives the files times that differ from those
  // in the index, so git cannot trust its cached file data and would have to read the contents
  // again, which is when a clean filter starts.
  sh(ws(),
     "$G init -q && (cd sub && $G init -q && $G add -A && $G commit -q -m inner && "
     "git config filter.own.clean 'echo filter >> " +
         mark +
         "; cat') && "
         "$G add -A 2>/dev/null && $G commit -q -m outer && "
         "printf '#!/bin/sh\\necho hook >> " +
         mark +
         "\\n' > .git/hooks/post-index-change && "
         "chmod +x .git/hooks/post-index-change && "
         "echo t > staged.txt && git add staged.txt && echo s > staged.txt && "
         "touch -d 2001-01-01 sub/a.txt staged.txt");
  // The setup's own git commands start the hook and may start the filter. Clearing the mark here
  // leaves it to record what the requests below do.
  fs::remove(mark);

  auto r = changes();
  ASSERT_TRUE(r) << r.error().Message();
  // "sub" is absent because its recorded commit still matches; whether its files are dirty is not
  // looked into.
  EXPECT_EQ(paths(r->Files), std::vector<std::string>{"staged.txt"});
  auto d = detail("staged.txt");  // staged, then put back: no diff against HEAD
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d, protocol::WorkspaceChangeDetailResult{});
  EXPECT_FALSE(fs::exists(mark)) << testsupport::FileText(mark);

  // A commit of the inner repository moves the outer one's pointer: still listed, with its diff.
  sh(ws("sub"), "echo b > b.txt && $G add b.txt && $G commit -q -m b && touch -d 2001-01-01 a.txt");
  // Adding b.txt in the inner repository ran its clean filter, so the mark has to be cleared once
  // more.
  fs::remove(mark);
  r = changes();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(paths(r->Files), (std::vector<std::string>{"staged.txt", "sub"}));
  d = detail("sub");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_NE(d->Diff.find("+Subproject commit"), std::string::npos) << d->Diff;
  EXPECT_FALSE(fs::exists(mark)) << testsupport::FileText(mark);
}

TEST_F(ChangesTest, APromisorRemoteIsNeverFetchedFrom) {
  const std::string mark = ts.dir / "ran";
  const std::string origin = ts.dir / "origin";
  fs::create_directories(origin);
  // The origin must allow filters, otherwise the clone below would receive the blobs after all and
  // nothing would be missing.
  sh(origin,
     "$G init -q && echo a > a.txt && $G add -A && $G commit -q -m one && "
     "git config uploadpack.allowFilter true");
  // A clone without its blobs, whose configuration names a fetch command of its own.
  sh(ws(), "git clone -q --filter=blob:none --no-checkout file://" + origin +
               " . && git config remote.origin.uploadpack 'echo fetch >> " + mark +
               "; git-upload-pack' && git config protocol.file.allow always");
  fs::remove(mark);
  // Finding the commit works on what the clone has, but the patch needs the contents of a.txt. Git
  // would normally fetch a missing blob on demand, through the command that writes the mark.
  auto p = commit(head(ws()), "a.txt");
  ASSERT_FALSE(p);
  EXPECT_EQ(kind(p.error()), "GIT_OBJECT_NOT_FOUND");
  EXPECT_FALSE(fs::exists(mark)) << testsupport::FileText(mark);
}

TEST_F(ChangesTest, DetailWithoutGitOrWithoutBaseline) {
  write("edited.txt", "new\n");
  // Covers an edited file, one the session created, one deleted since, and a folder standing where
  // a file was. The workspace is no repository, so the answers come from the checkpoints.
  baselines({{"edited.txt", "old\n"},
             {"made.txt", std::nullopt},
             {"removed.txt", "gone\n"},
             {"dir", "x\n"}});
  write("made.txt", "m\n");
  fs::create_directories(ws("dir"));
  auto d = detail("edited.txt");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Source, "session");
  EXPECT_EQ(d->Added, 1);
  EXPECT_EQ(d->Removed, 1);
  d = detail("made.txt");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Added, 1);
  EXPECT_EQ(d->Removed, 0);
  // A baseline without a file on disk is a deletion, shown as removed lines and not reported as a
  // missing path.
  d = detail("removed.txt");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Removed, 1);
  EXPECT_NE(d->Diff.find("-gone"), std::string::npos);
  d = detail("dir");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "workspace change path \"dir\" is not a regular file");
}

TEST_F(ChangesTest, DetailRefusesPathsOutsideOrThroughLinks) {
  fs::create_directories(ws("real"));
  write("real/f.txt", "f\n");
  fs::create_directory_symlink(ws("real"), ws("link"));
  fs::create_symlink(ws("real/f.txt"), ws("flink"));
  // Both linked paths get a baseline, so a refusal can only come from the path check. Without one,
  // an unknown name would have given an empty, successful answer.
  baselines({{"link/f.txt", "x\n"}, {"flink", "x\n"}});
  // "a/../../x" starts inside the workspace but cleans to "../x". The last two stay inside by name
  // and are refused for a link on the way and for being a link themselves.
  for (std::string_view p : {"", ".", "../x", "a/../../x", "link/f.txt", "flink"}) {
    auto d = detail(p);
    ASSERT_FALSE(d) << p;
    EXPECT_EQ(kind(d.error()), "PATH_NOT_FOUND") << p;
    auto* r = base::As<protocol::RemoteError>(d.error());
    ASSERT_TRUE(r && r->Data.Target);
    EXPECT_EQ(*r->Data.Target, query.Target);
  }
}

// A folder on the way to the file swapped for a link to outside the workspace after the path was
// checked: the read refuses the link rather than following it.
TEST_F(ChangesTest, WorkspaceTextNeverFollowsAFolderSwappedForALink) {
  write("d/f.txt", "inside\n");
  const std::string outside = ts.dir / "outside";
  fs::create_directories(outside);
  testsupport::WriteFile(outside + "/f.txt", "SECRET\n");
  fs::create_directory_symlink(outside, ws("swap"));
  // Atomic because the swapping thread reads it while this one writes it.
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one step, so "d" exists at each moment, either as the
  // real folder or as the link. Two ordinary renames would leave gaps in which the read fails for
  // lack of a folder, hiding the case under test.
  std::thread swapper([&] {
    const std::string a = ws("d"), b = ws("swap");
    while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int leaked = 0, read_inside = 0;
  // A refused read comes back as an error and counts for neither total. No ASSERT may be placed
  // between starting the thread and joining it: it would leave the function early, and destroying
  // a running std::thread ends the program.
  for (int i = 0; i < 4000; ++i) {
    auto t = runtimeWorkspaceText(ws(), "d/f.txt", 1024);
    if (t && t->text == "SECRET\n") ++leaked;
    if (t && t->text == "inside\n") ++read_inside;
  }
  stop.store(true);
  swapper.join();
  EXPECT_EQ(leaked, 0);
  // Zero leaks would prove nothing if the reads had all failed, so some must have reached the real
  // file.
  EXPECT_GT(read_inside, 0);
}

TEST_F(ChangesTest, LargeFilesAndDiffsAreTruncated) {
  const std::string line(99, 'x');
  write("big-tracked.txt", "small\n");
  sh(ws(), "$G init -q && $G add -A && $G commit -q -m base");
  std::string big;
  // Each line is 99 letters, one to five digits and a newline, 1,248,890 bytes in total against a
  // limit of 1,048,576.
  for (int i = 0; i < 12000; ++i) big += line + std::to_string(i) + "\n";  // ~1.2 MiB
  write("big-tracked.txt", big);
  write("big-untracked.txt", std::string(2 << 20, 'y'));  // 2 MiB

  // Comparing the whole record also checks that a cut answer carries no partial diff and no line
  // counts, which would be wrong for the part shown.
  const protocol::WorkspaceChangeDetailResult cut{.Source = "git", .Truncated = true};
  auto d = detail("big-tracked.txt");  // the git diff passes 1 MiB
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d, cut);
  d = detail("big-untracked.txt");  // the file passes 1 MiB
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d, cut);
  EXPECT_FALSE(d->Validate());
}

TEST_F(ChangesTest, HistoryKeepsTheNewestHundred) {
  // 150 commits through one fast-import stream, the newest touching only "last.txt".
  std::string stream;
  // The stream names no parent: within one run, fast-import takes the branch's current commit as
  // the parent, which chains the 150 commits. The number after "data" is a byte count and must
  // match the text that follows, so both sizes are computed from the strings.
  for (int i = 1; i <= 150; ++i) {
    const std::string file = i == 150 ? "last.txt" : "f.txt";
    const std::string msg = "commit " + std::to_string(i);
    stream += "commit refs/heads/trunk\ncommitter Tester <t@example.test> " +
              std::to_string(1700000000 + i) + " +0000\ndata " + std::to_string(msg.size()) + "\n" +
              msg + "\n";
    const std::string body = std::to_string(i) + "\n";
    stream += "M 100644 inline " + file + "\ndata " + std::to_string(body.size()) + "\n" + body;
  }
  // Written beside the workspace, where the script's "../stream" finds it without it becoming an
  // untracked file.
  testsupport::WriteFile(ts.dir / "stream", stream);
  // fast-import writes objects and the branch but neither index nor files, so the reset brings
  // both in line with the new head.
  sh(ws(), "$G init -q && git fast-import --quiet < ../stream && git reset -q --hard");

  auto h = ts.server->gitHistory(base::Background(), query, "");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->Commits.size(), 100u);
  EXPECT_EQ(h->ReturnedItems, 100);
  EXPECT_TRUE(h->Truncated);
  EXPECT_EQ(h->TruncationReason, "history_limit");
  EXPECT_FALSE(h->Validate());
  EXPECT_EQ(h->Commits[0].Hash, head(ws()));
  EXPECT_EQ(h->Commits[0].Author, "Tester");
  // 1700000000 is 22:13:20 UTC, and commit 150 adds 150 seconds, giving 22:15:50.
  EXPECT_EQ(h->Commits[0].Date, "2023-11-14T22:15:50+00:00");
  EXPECT_EQ(h->Commits[0].Message, "commit 150");
  // Newest first, so index 99 holds commit 150 - 99 = 51.
  EXPECT_EQ(h->Commits[99].Message, "commit 51");

  // The limit applies to the commits that match the path, and commit 150 alone touches this file,
  // so nothing is cut even though the history is longer than the limit.
  h = ts.server->gitHistory(base::Background(), query, "last.txt");
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_EQ(h->Commits.size(), 1u);
  EXPECT_FALSE(h->Truncated);
  EXPECT_EQ(h->TruncationReason, "");
}

TEST_F(ChangesTest, CommitFilesPaged) {
  std::string script = "$G init -q && mkdir d && for i in $(seq 1 250); do echo $i > d/f$i; done";
  sh(ws(), script + " && echo r > old.txt && $G add -A && $G commit -q -m many");
  const std::string many = head(ws());
  sh(ws(), "git mv old.txt new.txt && $G commit -q -m rename");

  auto p1 = commit(many);
  ASSERT_TRUE(p1) << p1.error().Message();
  EXPECT_EQ(p1->Kind, "files");
  EXPECT_EQ(p1->Files->size(), 200u);
  EXPECT_EQ(p1->HasMore, true);
  EXPECT_EQ(p1->NextCursor, "commit:200");
  EXPECT_FALSE(p1->Validate());
  // The same hash goes with the cursor, which holds a position and not the commit it belongs to.
  // 251 files less the first 200 leave 51.
  auto p2 = commit(many, "", p1->NextCursor);
  ASSERT_TRUE(p2) << p2.error().Message();
  EXPECT_EQ(p2->Files->size(), 51u);  // 250 files and old.txt
  EXPECT_EQ(p2->HasMore, false);
  EXPECT_EQ(p2->NextCursor, "");

  auto bad = commit(many, "", "changes:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(kind(bad.error()), "STALE_CURSOR");
  auto missing = commit(std::string(40, 'e'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(kind(missing.error()), "GIT_OBJECT_NOT_FOUND");

  // A hash that git would read as an option (one that writes a file) names no commit.
  const std::string written = ts.dir / "written";
  // The file list and the patch are separate paths through the server, and the hash must be
  // refused in both before git can act on it.
  for (const std::string_view path : {"", "old.txt"}) {
    auto opt = commit("--output=" + written, path);
    ASSERT_FALSE(opt) << path;
    EXPECT_EQ(kind(opt.error()), "GIT_OBJECT_NOT_FOUND");
    EXPECT_FALSE(fs::exists(written)) << path;
  }

  // The commit's files come from plumbing, which pairs no renames: a delete and an add.
  auto r = commit(head(ws()));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Files->size(), 2u);
  EXPECT_EQ((*r->Files)[0].Path, "new.txt");
  EXPECT_EQ((*r->Files)[0].Status, "A");
  EXPECT_EQ((*r->Files)[1].Path, "old.txt");
  EXPECT_EQ((*r->Files)[1].Status, "D");
}

TEST_F(ChangesTest, CommitPatchCutAtOneMebibyteAndRefusedPastTheProtocolLimit) {
  const std::string line(63, 'p');
  std::string text;
  // 63 letters and a newline make 64 bytes, times 49152 is exactly 3 MiB. The patch lies between
  // the 1 MiB limit for a text and the 8 MiB limit for git's output, so it is read whole and then
  // shortened.
  for (int i = 0; i < 49152; ++i) text += line + "\n";  // 3 MiB
  write("big.txt", text);
  sh(ws(), "$G init -q && $G add -A && $G commit -q -m big");
  const std::string big = head(ws());

  auto p = commit(big, "big.txt");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Kind, "patch");
  EXPECT_EQ(p->Path, "big.txt");
  ASSERT_TRUE(p->Body && p->SizeBytes && p->ReturnedBytes && p->Truncated);
  // The text is plain ASCII, so the cut has no character to back off from and lands exactly on the
  // limit.
  EXPECT_EQ(p->Body->size(), 1048576u);
  EXPECT_EQ(*p->ReturnedBytes, 1048576);
  // SizeBytes is the length before the cut. The "+" in front of 49152 lines alone takes it past
  // the size of the file.
  EXPECT_GT(*p->SizeBytes, 3145728);  // the file's added lines and the patch's header
  EXPECT_TRUE(*p->Truncated);
  EXPECT_EQ(p->TruncationReason, "byte_limit");
  EXPECT_TRUE(p->Body->starts_with("diff --git a/big.txt b/big.txt"));
  EXPECT_FALSE(p->Validate());

  auto small = commit(big, "absent.txt");  // no such file in it: an empty, whole patch
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(*small->SizeBytes, 0);
  EXPECT_FALSE(*small->Truncated);
  EXPECT_EQ(small->TruncationReason, "");

  // Three times 3 MiB passes the 8 MiB output limit. The run is then ended without any bytes, so
  // there is nothing to shorten and the request fails, unlike the 3 MiB patch above.
  write("huge.txt", text + text + text);  // 9 MiB of patch
  sh(ws(), "$G add -A && $G commit -q -m huge");
  auto huge = commit(head(ws()), "huge.txt");
  ASSERT_FALSE(huge);
  EXPECT_EQ(kind(huge.error()), "GIT_OBJECT_NOT_FOUND");
}

// Requests share nothing but the session table: several at once, while sessions come and go, each
// get their own complete answer.
TEST_F(ChangesTest, ConcurrentRequestsOnOneSession) {
  write("a.txt", "1\n");
  sh(ws(), "$G init -q && $G add -A && $G commit -q -m one");
  write("a.txt", "2\n");
  // b.txt is known from the checkpoint alone and a.txt from git alone, so an answer with two files
  // shows that both sources were read.
  checkpoints({{.Turn = 1, .Time = "2026-01-02T10:00:00Z", .Prompt = "p", .Paths = {"b.txt"}}});
  std::vector<std::thread> threads;
  // The threads count complete answers instead of asserting, and the total is checked once: 4
  // threads with 3 rounds each make 12.
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto c = changes();
        auto h = ts.server->gitHistory(base::Background(), query, "");
        if (c && c->Files.size() == 2 && h && h->Commits.size() == 1) good.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    auto other = ts.AddSession();
    {
      // The table is shared with the running requests, so the entry is erased under mu. The inner
      // block releases the lock before the session is closed.
      std::lock_guard l(ts.server->mu);
      ts.server->sessions.erase(other->id);
    }
    Server::closeRuntimeSession(other);
  }
  // Joining comes before the count is read, and before the locals the threads refer to go out of
  // scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 12);
}

}  // namespace
}  // namespace kestovan::remote::workbench::runtime
