// Write claims on real folders with links (inside, outside, dangling, looping) and letter-case
// twins, claim comparison tables, the path-bound writer and capability proxy, bound registries,
// and a bound shell under bubblewrap that writes its claimed folder and nothing else.
#include "agent/writeclaim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/subagentshell.h"
#include "base/json.h"
#include "sandbox/confine.h"
#include "testsupport/temp_dir.h"
#include "tool/builtin/workspace.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A workspace with case twins, links that stay inside, leave it, dangle and loop, and a folder
// outside it.
class WriteClaimFolders : public ::testing::Test {
 protected:
  // Links may be made before their targets exist, which is what lets dangling point nowhere and
  // loop-a be created ahead of loop-b.
  void SetUp() override {
    for (const char* d : {"docs", "src", "lib", "Lib"}) fs::create_directories(ws / d);
    std::ofstream(ws / "docs/readme.md") << "r\n";
    fs::create_directory_symlink(ws / "src", ws / "inlink");
    fs::create_directory_symlink(outside.path(), ws / "outlink");
    fs::create_symlink(ws / "no-such-target", ws / "dangling");
    fs::create_symlink(ws / "loop-b", ws / "loop-a");
    fs::create_symlink(ws / "loop-a", ws / "loop-b");
  }

  // Joins a relative name to the workspace as plain text; nothing is resolved, so the result can
  // name a link or a missing file.
  std::string at(std::string_view rel) const { return ws / rel; }

  // Expected values are built from ws.path() and compared with resolved paths, so the temporary
  // folder's path must itself be free of links.
  testsupport::TempDir ws{"kestovan-claim-ws-"};
  testsupport::TempDir outside{"kestovan-claim-out-"};
};

// Runs each list of entries through NormalizeWritePaths and compares either the resulting paths,
// in order, or the exact error.
TEST_F(WriteClaimFolders, NormalizeEntries) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    // An empty string here stands for the workspace folder itself.
    std::vector<std::string> want;  // relative to the workspace
    std::string want_error;         // "%s" stands for the workspace
  };
  // The first row gives docs in three spellings that resolve to one path, and src/new/file.go,
  // whose tail does not exist. Repeats are found after resolving, so inlink/a.go turns into
  // src/a.go. Outside errors quote the entry as given, but link errors quote the absolute path,
  // because the entry is joined to the root before realPathForClaim sees it. Indexes count from 0,
  // so a bad second entry is write_paths[1].
  const Case cases[] = {
      {"relative, absolute and repeated forms kept once in first spelling",
       {" docs ", "./docs/", "$/docs", "src/new/file.go"},
       {"docs", "src/new/file.go"},
       ""},
      {"case twins are two folders", {"lib", "Lib", "LIB"}, {"lib", "Lib", "LIB"}, ""},
      {"link inside is recorded at its real location",
       {"inlink/a.go", "inlink"},
       {"src/a.go", "src"},
       ""},
      {"the workspace itself", {"."}, {""}, ""},
      {"blank entry", {"docs", "  "}, {}, "write_paths[1]: path is required"},
      {"glob star", {"src/*.go"}, {}, R"(write_paths[0]: globs are not allowed ("src/*.go"))"},
      {"glob question mark", {"a?.go"}, {}, R"(write_paths[0]: globs are not allowed ("a?.go"))"},
      {"glob class", {"[ab].go"}, {}, R"(write_paths[0]: globs are not allowed ("[ab].go"))"},
      {"dot-dot leaves the root",
       {"docs", "../elsewhere"},
       {},
       R"(write_paths[1]: path "../elsewhere" is outside the workspace)"},
      {"link out of the workspace",
       {"outlink/x.txt"},
       {},
       R"(write_paths[0]: path "outlink/x.txt" is outside the workspace)"},
      {"dangling link",
       {"dangling"},
       {},
       R"(write_paths[0]: cannot resolve symlink path "%s/dangling")"},
      {"below a dangling link",
       {"dangling/x"},
       {},
       R"(write_paths[0]: cannot resolve symlink path "%s/dangling/x")"},
      {"looping link",
       {"loop-a"},
       {},
       R"(write_paths[0]: cannot resolve symlink path "%s/loop-a")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> entries = c.entries;
    // Table rows cannot know the temporary folder, so a leading "$" is replaced by it here:
    // "$/docs" becomes the absolute path of docs.
    for (std::string& e : entries) {
      if (e.starts_with("$")) e = ws.path() + e.substr(1);
    }
    auto got = NormalizeWritePaths(ws.path(), entries);
    // An empty want_error marks a row that must succeed.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      std::string want = c.want_error;
      if (auto pos = want.find("%s"); pos != std::string::npos) want.replace(pos, 2, ws.path());
      EXPECT_EQ(got.error().Message(), want);
      // A failed result holds no claim, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(w.empty() ? ws.path() : at(w));
    // Compares whole lists, so order and the number of kept entries count as well.
    EXPECT_EQ(got->Paths, want);
    EXPECT_FALSE(got->WholeWorkspace);
    EXPECT_EQ(got->WorkspaceRoot, ws.path());
  }
}

TEST_F(WriteClaimFolders, Roots) {
  // A root through a link resolves; a missing root is kept cleaned; a blank one fails, also for
  // an empty list, which otherwise gives an empty claim with no root.
  fs::create_directory_symlink(ws.path(), outside / "ws-link");
  // The entry is joined to the resolved root, so the claim holds the path below the real workspace
  // and not the one through ws-link.
  auto linked = NormalizeWritePaths(outside / "ws-link", {"docs"});
  ASSERT_TRUE(linked) << linked.error().Message();
  EXPECT_EQ(linked->WorkspaceRoot, ws.path());
  EXPECT_THAT(linked->Paths, ElementsAre(at("docs")));

  // "gone//x/../y" is cleaned to gone/y. The entry's walk then climbs past a.txt, y and gone to
  // the workspace, which exists, and puts the three names back.
  auto missing = NormalizeWritePaths(at("gone//x/../y"), {"a.txt"});
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(missing->WorkspaceRoot, at("gone/y"));
  EXPECT_THAT(missing->Paths, ElementsAre(at("gone/y/a.txt")));

  // The empty list shows that the root is checked before the function returns early for having no
  // entries.
  for (const auto& entries : {std::vector<std::string>{}, std::vector<std::string>{"a"}}) {
    auto blank = NormalizeWritePaths("  ", entries);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().Message(), "workspace root is required for write_paths");
  }
  auto empty = NormalizeWritePaths(ws.path(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Empty());
  // Equality with a default claim also proves that WorkspaceRoot was left empty, although the root
  // given was valid.
  EXPECT_EQ(*empty, WritePathSet{});

  auto whole = WholeWorkspaceWriteClaim(outside / "ws-link");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, (WritePathSet{.WholeWorkspace = true, .WorkspaceRoot = ws.path()}));
  EXPECT_THAT(whole->Roots(), ElementsAre(ws.path()));
  EXPECT_FALSE(WholeWorkspaceWriteClaim(""));
}

// Calls realPathForClaim directly, on paths whose ends do not exist and on links that lead
// nowhere.
TEST_F(WriteClaimFolders, RealPathKeepsTheMissingTail) {
  // The walk stops at inlink, which resolves to src, and then adds new and deep.txt again.
  EXPECT_EQ(*realPathForClaim(at("inlink/new/deep.txt")), at("src/new/deep.txt"));
  // The path is cleaned before any lookup, so x and the ".." after it cancel out and it does not
  // matter that x is missing.
  EXPECT_EQ(*realPathForClaim(at("docs/./x/../readme.md")), at("docs/readme.md"));
  // Nothing but the top folder exists here, so the whole path travels through the tail and comes
  // back as it was.
  EXPECT_EQ(*realPathForClaim("/kestovan-no-such-root/a/b"), "/kestovan-no-such-root/a/b");
  // Below a file nothing can exist; the file's real location carries the tail.
  EXPECT_EQ(*realPathForClaim(at("docs/readme.md/x")), at("docs/readme.md/x"));
  // For dangling/a/b the two lower names are not links themselves; the walk has to climb to
  // dangling before it can refuse. The message still quotes the full path that was asked for.
  for (const char* bad : {"dangling", "loop-b/x", "dangling/a/b"}) {
    auto got = realPathForClaim(at(bad));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "cannot resolve symlink path \"" + at(bad) + "\"");
  }
}

// Checks AllowsPath for a claim on one folder and one single file, then for whole-workspace and
// empty claims.
TEST_F(WriteClaimFolders, AllowsPathComparesRealPathsExactly) {
  auto lib = NormalizeWritePaths(ws.path(), {"lib", "docs/readme.md"});
  ASSERT_TRUE(lib) << lib.error().Message();
  // These links are made after the claim, which works because AllowsPath resolves its argument on
  // each call and does not rely on what existed when the claim was made.
  fs::create_directory_symlink(ws / "lib", ws / "lib-alias");
  fs::create_directory_symlink(ws / "Lib", ws / "Lib-alias");
  struct Case {
    std::string path;
    bool allowed;
  };
  // The claim on docs/readme.md covers that file alone, so docs/other.md is refused. libx/a.c is
  // refused because its relative path from lib is ../libx/a.c. The dangling and looping links are
  // refused because they do not resolve, outlink because it resolves to a place outside the claim.
  const Case cases[] = {
      {at("lib"), true},
      {at("lib/new/a.c"), true},
      {at("lib-alias/a.c"), true},  // a link into the claim
      {at("docs/readme.md"), true},
      {at("Lib/a.c"), false},  // another folder on Linux
      {at("Lib-alias/a.c"), false},
      {at("LIB/a.c"), false},
      {at("libx/a.c"), false},
      {at("docs/other.md"), false},
      {at("dangling"), false},
      {at("loop-a/x"), false},
      {at("outlink/a.c"), false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lib->AllowsPath(c.path), c.allowed) << c.path;

  const WritePathSet whole{.WholeWorkspace = true, .WorkspaceRoot = ws.path()};
  EXPECT_TRUE(whole.AllowsPath(at("Lib/new.c")));
  // Even a claim on the whole workspace ends at its real border: outlink has its name inside but
  // leads out.
  EXPECT_FALSE(whole.AllowsPath(at("outlink/a.c")));
  EXPECT_FALSE(whole.AllowsPath(at("dangling")));
  // With no root the containment test is skipped, so a path that resolves is enough.
  EXPECT_TRUE(WritePathSet{.WholeWorkspace = true}.AllowsPath("/anywhere/at/all"));
  EXPECT_FALSE(WritePathSet{}.AllowsPath(at("lib")));
}

// Overlaps compares only the stored strings, so the claims are built by hand and none of the
// folders has to exist.
TEST(WriteClaimTest, OverlapsTable) {
  const auto paths = [](std::vector<std::string> p) {
    // Each path claim gets the root /ws, which matters only against a whole-workspace claim, where
    // the roots are compared instead of the paths.
    return WritePathSet{.Paths = std::move(p), .WorkspaceRoot = "/ws"};
  };
  const auto whole = [](std::string root) {
    return WritePathSet{.WholeWorkspace = true, .WorkspaceRoot = std::move(root)};
  };
  struct Case {
    const char* name;
    WritePathSet a, b;
    bool overlap;
  };
  const Case cases[] = {
      {"empty against whole", WritePathSet{}, whole("/ws"), false},
      {"empty against paths", WritePathSet{}, paths({"/ws/a"}), false},
      {"disjoint folders", paths({"/ws/a"}), paths({"/ws/b"}), false},
      {"name prefix is no containment", paths({"/ws/Work"}), paths({"/ws/Workspace"}), false},
      {"file below folder", paths({"/ws/a"}), paths({"/ws/b", "/ws/a/x.go"}), true},
      {"same path", paths({"/ws/a"}), paths({"/ws/a"}), true},
      {"case twins conflict", paths({"/ws/Lib"}), paths({"/ws/lib/x.c"}), true},
      {"dot-dot child is inside", paths({"/ws/a"}), paths({"/ws/a/..b"}), true},
      {"whole against paths of the same root", whole("/ws"), paths({"/ws/a"}), true},
      {"whole against whole", whole("/ws"), whole("/ws"), true},
      {"whole against a nested root", whole("/ws"), whole("/ws/sub"), true},
      {"whole against another workspace", whole("/ws"), whole("/other"), false},
      {"whole against paths of another workspace", whole("/other"), paths({"/ws/a"}), false},
      {"whole without root", whole(""), whole("/other"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Overlaps(c.b), c.overlap) << c.name;
    // Every row is also tried the other way round, since the answer must not depend on which claim
    // asks.
    EXPECT_EQ(c.b.Overlaps(c.a), c.overlap) << c.name << " (reversed)";
  }
}

TEST(WriteClaimTest, ValidateNonOverlapping) {
  const auto claim = [](std::vector<std::string> p) {
    return WritePathSet{.Paths = std::move(p), .WorkspaceRoot = "/ws"};
  };
  // Tasks 2 and 4 conflict as well, but the pairs of task 1 are tried first, so 1 and 3 are
  // reported.
  EXPECT_EQ(ValidateNonOverlappingWriteClaims(
                {claim({"/ws/a"}), claim({"/ws/b"}), claim({"/ws/a/x.go"}), claim({"/ws/b"})})
                .Message(),
            "write path conflict between task 1 and task 3");
  // An error converts to false when none is set. The empty claims overlap neither each other nor
  // the two folders.
  EXPECT_FALSE(ValidateNonOverlappingWriteClaims(
      {WritePathSet{}, claim({"/ws/a"}), WritePathSet{}, claim({"/ws/b"})}));
  // The skipped empty claim keeps its place in the count, so the pair is 2 and 4 and not 1 and 3.
  EXPECT_EQ(ValidateNonOverlappingWriteClaims(
                {WritePathSet{}, claim({"/ws/a"}), claim({"/ws/b"}),
                 WritePathSet{.WholeWorkspace = true, .WorkspaceRoot = "/ws"}})
                .Message(),
            "write path conflict between task 2 and task 4");
  EXPECT_FALSE(ValidateNonOverlappingWriteClaims({}));
}

TEST(WriteClaimTest, ArgumentPaths) {
  // The joined path is cleaned, so a/../b shrinks to b, while the absolute path in the next check
  // keeps its double slash.
  EXPECT_EQ(resolveMaybeRelative("/ws", " a/../b "), "/ws/b");
  EXPECT_EQ(resolveMaybeRelative("/ws", " /abs//x "), "/abs//x");
  // A blank base leaves the path relative.
  EXPECT_EQ(resolveMaybeRelative("  ", "rel"), "rel");
  EXPECT_EQ(resolveMaybeRelative("/ws", "  "), "");

  struct Case {
    const char* tool;
    const char* args;
    std::vector<std::string> want;
    std::string want_error;
  };
  // The field name is matched without regard to letter case, as the PATH row shows. move_file
  // reads its own two keys, so "path" alone counts as nothing given. JSON null is taken as a
  // record without fields and ends in the missing-path error, whereas broken JSON, an array and a
  // number for the path are invalid arguments.
  const Case cases[] = {
      {"write_file", R"({"path":"docs/a.md","content":"x"})", {"/ws/docs/a.md"}, ""},
      {"edit_file", R"({"PATH":"/abs/a.go"})", {"/abs/a.go"}, ""},
      {"move_file", R"({"source_path":"a","destination_path":"/t/b"})", {"/ws/a", "/t/b"}, ""},
      {"move_file", R"({"source_path":"a"})", {}, "source_path and destination_path are required"},
      {"move_file", R"({"path":"a"})", {}, "source_path and destination_path are required"},
      {"delete_range", R"({"path":"  "})", {}, "path is required"},
      {"write_file", "null", {}, "path is required"},
      {"write_file", "{", {}, "invalid args: "},
      {"write_file", "[1]", {}, "invalid args: "},
      {"write_file", R"({"path":3})", {}, "invalid args: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    auto got = extractWritePathsFromArgs(c.tool, "/ws", c.args);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // Only the beginning is compared, because the cause after "invalid args: " is worded by the
      // JSON decoding.
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.want_error));
    }
  }
}

// Covers the three outcomes of a reservation: the exact targets, the whole workspace and an error.
TEST_F(WriteClaimFolders, ParentWriteReservation) {
  const WritePathSet whole{.WholeWorkspace = true, .WorkspaceRoot = ws.path()};
  // The reservation holds the real location src/a.go, so it conflicts with another claim on src
  // even though the call named inlink.
  auto file = parentWriteReservation(ws.path(), "write_file", R"({"path":"inlink/a.go"})");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(*file, (WritePathSet{.Paths = {at("src/a.go")}, .WorkspaceRoot = ws.path()}));

  auto move = parentWriteReservation(
      ws.path(), "move_file", R"({"source_path":"docs/readme.md","destination_path":"lib"})");
  ASSERT_TRUE(move) << move.error().Message();
  // Both ends of a move are reserved, since the source disappears and the destination appears.
  EXPECT_THAT(move->Paths, ElementsAre(at("docs/readme.md"), at("lib")));

  // Outside the workspace, or through a dangling link: the whole workspace.
  for (const char* args : {R"({"path":"/etc/hosts"})", R"({"path":"dangling"})"}) {
    auto got = parentWriteReservation(ws.path(), "edit_file", args);
    ASSERT_TRUE(got) << args;
    EXPECT_EQ(*got, whole) << args;
  }
  for (const char* name : {"bash", "mcp__srv__write"}) {
    // "{}" carries no path, yet neither name fails, because the arguments of tools outside the
    // writer list are not parsed.
    auto got = parentWriteReservation(ws.path(), name, "{}");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, whole);
  }
  // A writer call without a path is an error here; only a path that was read but cannot be claimed
  // widens to the whole workspace.
  auto missing = parentWriteReservation(ws.path(), "write_file", R"({"content":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "could not parse write_file path for write reservation: path is required");
  auto no_root = parentWriteReservation(" ", "bash", "{}");
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().Message(), "workspace root is required for write_paths");
  // Normalisation and the fallback both fail: the normalisation's error.
  auto neither = parentWriteReservation("", "write_file", R"({"path":"/etc/hosts"})");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().Message(), "workspace root is required for write_paths");
}

// ---- Path-bound tools -------------------------------------------------------------------------

// A writer fake that records the arguments it ran with.
std::shared_ptr<tool::testing::FakeTool> claimRecordingWriter(std::string name,
                                                              std::vector<std::string>* ran) {
  // The false marks the tool as not read-only, which BindWritePaths needs in order to reach its
  // writer branch.
  auto t = std::make_shared<tool::testing::FakeTool>(std::move(name), false, R"({"type":"object"})",
                                                     "writes");
  // Only the pointer is captured, so the vector must outlive the tool.
  t->OnRun([ran](const base::Context&, std::string_view args) -> base::Result<std::string> {
    ran->emplace_back(args);
    return std::string("wrote");
  });
  return t;
}

TEST_F(WriteClaimFolders, PathBoundWriterRefusesTargetsOutsideTheClaim) {
  auto claim = NormalizeWritePaths(ws.path(), {"docs"});
  ASSERT_TRUE(claim);
  // Both writers record into this one list, so it is cleared before every case.
  std::vector<std::string> ran;
  pathBoundWriter write(claimRecordingWriter("write_file", &ran), *claim, ws.path());
  pathBoundWriter move(claimRecordingWriter("move_file", &ran), *claim, ws.path());
  // Name, description, schema and the read-only flag come from the wrapped tool, so the model sees
  // no difference.
  EXPECT_EQ(write.Name(), "write_file");
  EXPECT_EQ(write.Description(), "writes");
  EXPECT_EQ(write.Schema(), R"({"type":"object"})");
  EXPECT_FALSE(write.ReadOnly());
  EXPECT_FALSE(write.PlanModeSafe());

  struct Case {
    pathBoundWriter* t;
    std::string args;
    std::string want_error;  // empty: runs
  };
  // Relative targets are resolved against the work folder first, which is why the errors show
  // absolute paths. DOCS is refused because it is another folder than docs. The blank path fails
  // while the arguments are read, before the claim is asked. In the last row the source is
  // permitted and the destination is not, and the tool must not run at all.
  const Case cases[] = {
      {&write, R"({"path":"docs/new.md"})", ""},
      {&write, R"({"path":")" + at("docs/sub/x.md") + R"("})", ""},
      {&write, R"({"path":"src/a.go"})",
       "write path \"" + at("src/a.go") + "\" is outside this subagent's declared write_paths"},
      {&write, R"({"path":"DOCS/a.md"})",
       "write path \"" + at("DOCS/a.md") + "\" is outside this subagent's declared write_paths"},
      {&write, R"({"path":""})", "path is required"},
      {&move, R"({"source_path":"docs/readme.md","destination_path":"docs/b.md"})", ""},
      {&move, R"({"source_path":"docs/readme.md","destination_path":"src/b.md"})",
       "write path \"" + at("src/b.md") + "\" is outside this subagent's declared write_paths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ran.clear();
    auto got = c.t->Execute(base::Background(), c.args);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_THAT(ran, ElementsAre(c.args));  // the arguments pass unchanged
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
      // A refusal must come before the wrapped tool runs, not after it.
      EXPECT_THAT(ran, IsEmpty());
    }
  }
}

// A target tool with the server's destructive hint.
class claimHintedTool final : public tool::testing::FakeTool, public tool::MCPAnnotations {
 public:
  // The hint is separate from the tool's read-only state, so a call can be flagged read-only and
  // still be destructive.
  claimHintedTool(std::string name, bool destructive)
      : FakeTool(std::move(name)), destructive_(destructive) {}
  bool MCPDestructiveHint() const override { return destructive_; }

 private:
  bool destructive_;
};

// A capability proxy whose resolution is given.
class claimFakeProxy final : public tool::testing::FakeTool, public tool::CallResolver {
 public:
  // It reports itself read-only, which makes it a test of branch order in BindWritePaths: the
  // read-only branch would keep it unwrapped.
  claimFakeProxy() : FakeTool("use_capability", true, "{}", "proxy") {}
  base::Result<tool::ResolvedCall> ResolveCall(const base::Context&, std::string_view) override {
    // A set err wins over next, so next need not be cleared to test a failing resolution.
    if (err) return base::Fail(err);
    return next;
  }
  tool::ResolvedCall next;
  base::Error err;
};

TEST(WriteClaimTest, PathBoundCapabilityProxyRunsOnlyProvenReadOnlyCalls) {
  auto proxy = std::make_shared<claimFakeProxy>();
  // The bound proxy must run the resolved target itself. If it handed the call to the wrapped
  // proxy, its own check would not apply, so reaching this function fails the test.
  proxy->OnRun([](const base::Context&, std::string_view) -> base::Result<std::string> {
    ADD_FAILURE() << "the wrapped proxy's own Execute ran";
    return std::string();
  });
  // The same object is passed twice, once as the owned tool and once as the raw resolver pointer,
  // which stays valid because the bound proxy holds the tool.
  pathBoundCapabilityProxy bound(proxy, proxy.get());
  EXPECT_EQ(bound.Name(), "use_capability");
  EXPECT_EQ(bound.Description(), "proxy");
  EXPECT_TRUE(bound.ReadOnly());

  auto reader = std::make_shared<claimHintedTool>("mcp__s__read", false);
  auto wiper = std::make_shared<claimHintedTool>("mcp__s__wipe", true);
  // Unlike the two above, this tool does not implement MCPAnnotations, so the cast for the hint
  // gives null.
  auto plain = std::make_shared<tool::testing::FakeTool>("mcp__s__plain", true);
  const std::string refused =
      "use_capability target \"s/t\" is not proven read-only; explicit "
      "write_paths sub-agents cannot execute unscoped MCP writers";
  struct Case {
    const char* name;
    tool::ResolvedCall call;
    std::string want;
    std::string want_error;
  };
  // Rows that skip execution return their prepared result, even for a declined call. For the
  // others the read-only flag, a target and the absence of a destructive hint are all needed:
  // reader without the flag, wiper with it and a call without target are each refused. The
  // "inspect" row passes ResolveCall because it is no "call", and fails only in Execute, which
  // finds nothing to run.
  const Case cases[] = {
      {"list", {.ProxyAction = "list", .SkipExecute = true, .Result = "servers"}, "servers", ""},
      {"declined call",
       {.TargetName = "s/t", .ProxyAction = "call", .SkipExecute = true, .Result = "declined"},
       "declined",
       ""},
      {"read-only call",
       {.TargetName = "s/t",
        .Args = R"({"q":1})",
        .Target = reader,
        .ReadOnly = true,
        .ProxyAction = "call"},
       R"(mcp__s__read {"q":1})",
       ""},
      {"read-only call without hints",
       {.TargetName = "s/t",
        .Args = "{}",
        .Target = plain,
        .ReadOnly = true,
        .ProxyAction = "call"},
       "mcp__s__plain {}",
       ""},
      {"destructive hint",
       {.TargetName = "s/t", .Target = wiper, .ReadOnly = true, .ProxyAction = "call"},
       "",
       refused},
      {"not read-only",
       {.TargetName = "s/t", .Target = reader, .ProxyAction = "call"},
       "",
       refused},
      {"no target", {.TargetName = "s/t", .ReadOnly = true, .ProxyAction = "call"}, "", refused},
      {"other action without target",
       {.ProxyAction = "inspect"},
       "",
       "use_capability resolved no target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy->next = c.call;
    auto got = bound.Execute(base::Background(), "{}");
    auto resolved = bound.ResolveCall(base::Background(), "{}");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // The fake's output shows that the target got the resolved arguments and not the "{}" given
      // to the proxy.
      EXPECT_EQ(*got, c.want);
      ASSERT_TRUE(resolved);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want_error);
      // Of the failing rows, only the one without a target gets through ResolveCall; the refusals
      // come from ResolveCall itself, so a caller that only resolves sees them too.
      EXPECT_EQ(resolved.has_value(), c.want_error == "use_capability resolved no target");
    }
  }

  // The commit runs before the target; its error is the call's.
  int commits = 0;
  proxy->next = {.Target = reader,
                 .ReadOnly = true,
                 .ProxyAction = "call",
                 .Commit = [&commits]() -> base::Error {
                   ++commits;
                   return base::NewError("commit refused");
                 }};
  auto committed = bound.Execute(base::Background(), "{}");
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().Message(), "commit refused");
  // Exactly one commit belongs to the Execute call above.
  EXPECT_EQ(commits, 1);
  // next still holds the read-only call, so this failure can only come from the resolver's own
  // error, which must arrive unchanged.
  proxy->err = base::NewError("unknown capability");
  auto failed = bound.Execute(base::Background(), "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "unknown capability");
}

// ---- Bound registries ---------------------------------------------------------------------------

// The built-in shell under an enforced sandbox that may write the whole workspace.
tool::ToolPtr claimEnforcedShell(const std::string& root) {
  sandbox::Spec spec;
  // The mode is needed for rebinding: a shell without an enforced sandbox cannot be given new
  // write roots.
  spec.Mode = "enforce";
  spec.WriteRoots = {root};
  return tool::builtin::ConfineBash(tool::builtin::SessionDataDuved(), spec);
}

// Registers one tool for each way BindWritePaths can treat a name and checks what becomes of it.
TEST_F(WriteClaimFolders, BindWritePaths) {
  std::vector<std::string> ran;
  auto reg = tool::NewRegistry();
  reg->Add(std::make_shared<foregroundOnlyBash>(claimEnforcedShell(ws.path())));
  reg->Add(std::make_shared<tool::testing::FakeTool>("read_file"));
  reg->Add(claimRecordingWriter("write_file", &ran));
  reg->Add(std::make_shared<tool::testing::FakeTool>("install_thing", false));
  reg->Add(std::make_shared<claimFakeProxy>());
  reg->Add(claimRecordingWriter("move_file", &ran));
  auto claim = NormalizeWritePaths(ws.path(), {"docs"});
  ASSERT_TRUE(claim);

  BoundWriteRegistry bound = BindWritePaths(reg, *claim, ws.path(), true);
  // The new registry keeps the order of the old one, with the dropped tool simply left out.
  EXPECT_THAT(bound.Registry->Names(),
              ElementsAre("bash", "read_file", "write_file", "use_capability", "move_file"));
  EXPECT_THAT(bound.Dropped, ElementsAre("install_thing"));
  auto* shell = dynamic_cast<foregroundOnlyBash*>(bound.Registry->Get("bash").get());
  ASSERT_NE(shell, nullptr);  // still foreground only, around a confined copy
  // The confined shell must be a new object. Changing the shared one would also narrow the shell
  // of the registry it came from.
  EXPECT_NE(shell->Inner(), unwrapSubagentBash(reg->Get("bash")));
  // A read-only tool is not wrapped: both registries hold the same object.
  EXPECT_EQ(bound.Registry->Get("read_file"), reg->Get("read_file"));
  EXPECT_NE(dynamic_cast<pathBoundWriter*>(bound.Registry->Get("write_file").get()), nullptr);
  EXPECT_NE(dynamic_cast<pathBoundWriter*>(bound.Registry->Get("move_file").get()), nullptr);
  EXPECT_NE(dynamic_cast<pathBoundCapabilityProxy*>(bound.Registry->Get("use_capability").get()),
            nullptr);
  EXPECT_THAT(reg->Names(), ElementsAre("bash", "read_file", "write_file", "install_thing",
                                        "use_capability", "move_file"));  // unchanged

  // Without an enforced sandbox the shell goes; a proxy without resolution goes too.
  auto plain = tool::NewRegistry();
  plain->Add(reg->Get("bash"));
  // This fake has the proxy's name but is no CallResolver, so its calls could not be checked. It
  // is dropped although a fake made the same way, read_file, is kept as read-only.
  plain->Add(std::make_shared<tool::testing::FakeTool>("use_capability"));
  plain->Add(reg->Get("read_file"));
  BoundWriteRegistry loose = BindWritePaths(plain, *claim, ws.path(), false);
  EXPECT_THAT(loose.Registry->Names(), ElementsAre("read_file"));
  EXPECT_THAT(loose.Dropped, ElementsAre("bash", "use_capability"));

  // An empty claim copies everything; no registry gives an empty one.
  BoundWriteRegistry copy = BindWritePaths(reg, WritePathSet{}, ws.path(), false);
  EXPECT_EQ(copy.Registry->Names(), reg->Names());
  EXPECT_EQ(copy.Registry->Get("install_thing"), reg->Get("install_thing"));
  EXPECT_THAT(copy.Dropped, IsEmpty());
  BoundWriteRegistry none = BindWritePaths(nullptr, *claim, ws.path(), true);
  ASSERT_NE(none.Registry, nullptr);
  EXPECT_EQ(none.Registry->Len(), 0u);

  // A claim on a file not created yet leaves the child without a shell under the sandbox: its
  // root does not resolve.
  auto unborn = NormalizeWritePaths(ws.path(), {"docs/new/later.md"});
  ASSERT_TRUE(unborn);
  EXPECT_FALSE(rebindBashToClaimRoots(reg->Get("bash"), unborn->Roots()).second);
  // An empty root list is refused outright and not taken as a shell that may write nowhere.
  EXPECT_FALSE(rebindBashToClaimRoots(reg->Get("bash"), {}).second);
  // Only the foreground-only wrapper is opened; this other wrapper is passed on as it is and
  // cannot be rebound.
  EXPECT_FALSE(rebindBashToClaimRoots(std::make_shared<readOnlyBash>(claimEnforcedShell(ws.path())),
                                      {ws.path()})
                   .second);
  // A bare built-in shell needs no wrapper to be confined.
  EXPECT_TRUE(rebindBashToClaimRoots(claimEnforcedShell(ws.path()), {ws.path()}).second);
}

// Runs real commands in the bound shell, to show that the claimed roots are enforced by the
// sandbox and not only recorded.
TEST_F(WriteClaimFolders, BoundShellUnderBubblewrapWritesOnlyItsClaim) {
  if (!sandbox::HostBwrap()) GTEST_SKIP() << "bubblewrap cannot start a sandbox on this host";
  auto reg = tool::NewRegistry();
  reg->Add(std::make_shared<foregroundOnlyBash>(claimEnforcedShell(ws.path())));
  // Both folders exist, as the shell's roots must resolve for the rebinding to succeed.
  auto claim = NormalizeWritePaths(ws.path(), {"docs", "lib"});
  ASSERT_TRUE(claim);
  // The temporary registry is gone after this statement; the copied pointer keeps the shell alive.
  tool::ToolPtr shell = BindWritePaths(reg, *claim, ws.path(), true).Registry->Get("bash");
  ASSERT_NE(shell, nullptr);

  const auto run = [&](const std::string& command) {
    // Building the arguments as JSON escapes the command, so quotes in it cannot break the record.
    return shell->Execute(base::Background(), base::Json{{"command", command}}.dump());
  };
  // Reading the file back in the same command shows that the write is visible inside the sandbox;
  // the check on the host after it shows that it reached the real folder.
  auto inside = run("echo in > '" + at("docs/in.txt") + "' && cat '" + at("docs/in.txt") + "'");
  ASSERT_TRUE(inside) << inside.error().Message();
  EXPECT_EQ(*inside, "in\n");
  EXPECT_TRUE(fs::exists(at("docs/in.txt")));

  // The rest of the workspace, a case twin of a claimed name and the folder outside stay
  // read-only; reading them still works.
  for (const std::string& target :
       {at("src/out.txt"), at("out.txt"), at("Lib/out.txt"), outside / "out.txt"}) {
    // The shell opens the target before echo runs, so a read-only location makes the command
    // itself fail. The second check makes sure that no empty file was left behind.
    auto got = run("echo out > '" + target + "'");
    EXPECT_FALSE(got) << target;
    EXPECT_FALSE(fs::exists(target)) << target;
  }
  auto read = run("cat '" + at("docs/readme.md") + "'; ls '" + at("src") + "'");
  ASSERT_TRUE(read) << read.error().Message();
  // src is empty, so ls adds nothing and only the content of readme.md remains.
  EXPECT_EQ(*read, "r\n");
  // Still foreground only after binding.
  auto background =
      shell->Execute(base::Background(), R"({"command":"sleep 1","run_in_background":true})");
  ASSERT_FALSE(background);
  // Rebinding builds a new shell, so this would fail if the foreground-only wrapper were not put
  // back around it.
  EXPECT_EQ(background.error().Message(), kSubagentBackgroundBashErr);
}

}  // namespace
}  // namespace kestovan::agent
