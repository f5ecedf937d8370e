/*
 * Runs ResolveRel, ListDir and ReadFile against a real folder tree with symbolic links, checking
 * both the results and the way each refusal is reported. The fixture builds that tree anew for
 * each test, and the tests then walk tables of paths relative to the workspace root. ListDir and
 * ReadFile resolve their path the same way as ResolveRel, so their tables repeat a few refusals
 * and otherwise cover opening, ordering and size limits. Expected messages are compared in full,
 * so a change of wording in the implementation shows up here.
 */
#include "remote/workbench/files/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote::workbench::files {
namespace {

// A workspace with a link to a file and a link to a folder inside it, links leading out, and a
// second path to the whole workspace through a link.
class WorkspaceFilesTest : public ::testing::Test {
 protected:
  // The files come first because Write makes the folders that the links are then placed in; Link
  // makes none.
  void SetUp() override {
    Write("ws/a.txt", "alpha");
    Write("ws/sub/deep/b.txt", "beta");
    Write("ws/..foo", "dots");
    Write("outside.txt", "secret");
    std::filesystem::create_directories(tmp_ / "ws/empty");
    Link("sub/deep/b.txt", "ws/file_link");
    Link("sub", "ws/dir_link");
    // A relative target counts from the link's own folder: from ws/sub, two steps up reach the
    // folder that holds outside.txt.
    Link("../../outside.txt", "ws/sub/out_link");
    Link(tmp_ / "", "ws/sub/deep/out_dir");
    Link("ws", "via");
  }
  void Write(std::string_view rel, std::string_view text) {
    const std::filesystem::path p = tmp_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void Link(const std::string& target, std::string_view at) {
    std::filesystem::create_symlink(target, tmp_ / at);
  }

  testsupport::TempDir tmp_{"kestovan-wbfiles-"};
  // Built from tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::string ws_ = tmp_ / "ws";
};

TEST_F(WorkspaceFilesTest, ResolvesPathsInsideTheWorkspaceAndRefusesTheRest) {
  struct Case {
    std::string rel;
    std::string want;  // the path under ws_ ("" for ws_ itself) when err is none
    base::Error err;
  };
  // Paths are cleaned before they are judged: "a/../../b" becomes "../b" and is refused, while
  // "..foo" passes because only ".." itself or a leading "../" climbs. "sub/../../ws/a.txt" is
  // refused although it would lead back inside. For "dir_link/deep/b.txt" the target is a plain
  // file, and the walk up through its parents meets the link at dir_link; "dir_link/missing" shows
  // that a target need not exist for that walk to happen.
  const Case cases[] = {
      {"", "", {}},
      {"  \t", "", {}},
      {"a.txt", "a.txt", {}},
      {" ./sub//deep/ ", "sub/deep", {}},
      {"a/../b", "b", {}},
      {"sub/..", "", {}},
      {"..foo", "..foo", {}},
      {"missing/new.txt", "missing/new.txt", {}},
      {"1:x", "1:x", {}},                    // only a letter makes a drive
      {"a\\..\\..\\b", "a\\..\\..\\b", {}},  // a backslash is part of the name here
      {"a/../../b", "", ErrEscapes},
      {"..", "", ErrEscapes},
      {"sub/../../ws/a.txt", "", ErrEscapes},
      {"/etc/passwd", "", ErrNotRelative},
      {"//x", "", ErrNotRelative},
      {"\\x", "", ErrNotRelative},
      {"C:foo", "", ErrNotRelative},
      {"z:\\x", "", ErrNotRelative},
      {"file_link", "", ErrSymlinkPath},
      {"dir_link", "", ErrSymlinkPath},
      {"sub/out_link", "", ErrSymlinkPath},
      {"dir_link/deep/b.txt", "", ErrSymlinkParent},
      {"dir_link/missing", "", ErrSymlinkParent},
      {"sub/deep/out_dir/outside.txt", "", ErrSymlinkParent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = ResolveRel(ws_, c.rel);
    if (c.err) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(base::Is(got.error(), c.err)) << got.error().Message();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want.empty() ? ws_ : ws_ + "/" + c.want);
    }
  }

  // Each of these is empty after trimming or cleans to ".", as "a/.." does, and is refused instead
  // of standing for the working folder.
  for (const char* root : {"", "  ", ".", "a/..", "./"}) {
    SCOPED_TRACE(root);
    auto got = ResolveRel(root, "a.txt");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "workspace root is required");
  }
  // The root is trimmed and cleaned; a relative one is taken from the working folder.
  EXPECT_EQ(ResolveRel(" " + ws_ + "/./ ", "a.txt").value_or(""), ws_ + "/a.txt");
  // Neither folder has to exist: an empty path returns the absolute root before any link check.
  EXPECT_EQ(ResolveRel("rel/ws", "").value_or(""),
            (std::filesystem::current_path() / "rel/ws").string());
  // A root reached through a link is accepted; only what lies beneath it is checked.
  EXPECT_EQ(ResolveRel(tmp_ / "via", "sub/deep").value_or(""), tmp_ / "via/sub/deep");
}

TEST_F(WorkspaceFilesTest, ListsFoldersInNameOrder) {
  auto top = ListDir(ws_, "");
  ASSERT_TRUE(top.has_value()) << top.error().Message();
  EXPECT_EQ(top->path, ws_);
  // Names are ordered by byte value, so "..foo" precedes the letters.
  EXPECT_EQ(top->entries, (std::vector<Entry>{{"..foo", false},
                                              {"a.txt", false},
                                              {"dir_link", false},
                                              {"empty", true},
                                              {"file_link", false},
                                              {"sub", true}}))
      << "links are listed as links, not as what they point at";

  auto via = ListDir(tmp_ / "via", "sub/deep");
  ASSERT_TRUE(via.has_value()) << via.error().Message();
  EXPECT_EQ(via->path, tmp_ / "via/sub/deep");
  EXPECT_EQ(via->entries, (std::vector<Entry>{{"b.txt", false}, {"out_dir", false}}));
  auto empty = ListDir(ws_, "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->entries.empty());

  // The first two paths resolve and fail only when the folder is opened, so their messages carry
  // the absolute path; the other three are refused while resolving.
  const std::pair<std::string, std::string> fails[] = {
      {"a.txt", "open " + ws_ + "/a.txt: not a directory"},
      {"missing", "open " + ws_ + "/missing: no such file or directory"},
      {"dir_link", "symlink paths are not allowed"},
      {"dir_link/deep", "symlink parent is not allowed"},
      {"../ws", "path escapes workspace"},
  };
  for (const auto& [rel, message] : fails) {
    SCOPED_TRACE(rel);
    auto got = ListDir(ws_, rel);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), message);
  }
}

TEST_F(WorkspaceFilesTest, ReadsRegularFilesWithinTheLimit) {
  Write("ws/ten.txt", "0123456789");
  Write("ws/eleven.txt", "0123456789A");
  // 204807 bytes against a read buffer of 65536: three full buffers and 8199 bytes more, so the
  // pieces must be joined in order.
  const std::string big(200 * 1024 + 7, 'b');  // more than one read's worth
  Write("ws/big.bin", big);
  ASSERT_EQ(::mkfifo((ws_ + "/pipe").c_str(), 0600), 0);

  struct Case {
    std::string rel;
    int64_t limit;
    std::string want;
    std::string err;  // the message when it fails
  };
  // Ten and eleven bytes against a limit of 10 fix the boundary: a size equal to the limit is
  // read. Zero and negative limits both mean no limit.
  const Case cases[] = {
      {"ten.txt", 10, "0123456789", ""},
      {"eleven.txt", 10, "", "file exceeds max size"},
      {"eleven.txt", 11, "0123456789A", ""},
      {"big.bin", 0, big, ""},
      {"big.bin", -1, big, ""},
      {"big.bin", 1024, "", "file exceeds max size"},
      {"sub/deep/b.txt", 262144, "beta", ""},
      {"sub", 0, "", "not a regular file"},
      {"", 0, "", "not a regular file"},
      {"pipe", 0, "", "not a regular file"},  // refused without blocking on it
      {"missing.txt", 0, "", "lstat " + ws_ + "/missing.txt: no such file or directory"},
      {"file_link", 0, "", "symlink paths are not allowed"},
      {"dir_link/deep/b.txt", 0, "", "symlink parent is not allowed"},
      {"../outside.txt", 0, "", "path escapes workspace"},
      {"/etc/hostname", 0, "", "path must be relative to workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel + " limit " + std::to_string(c.limit));
    auto got = ReadFile(ws_, c.rel, c.limit);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  EXPECT_EQ(ReadFile(tmp_ / "via", "a.txt", 0).value_or(""), "alpha");
}

// The system ends a name at its first NUL byte, so the checks would look at another path than
// the one handed back: such a root or path names no file and is refused before any look.
TEST_F(WorkspaceFilesTest, RefusesARootOrPathWithANulByte) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; a plain literal would be cut there and become an
  // ordinary path. "dir_link\0" must give EINVAL and not the symlink error, which shows that the
  // NUL check runs before the link check. The empty path shows that the root is checked before the
  // early return for the root itself.
  const std::pair<std::string, std::string> cases[] = {
      {ws_, "a.txt\0/x"s},
      {ws_, "dir_link\0"s},
      {ws_ + "\0/x"s, ""},
      {ws_ + "\0/x"s, "a.txt"},
  };
  for (const auto& [root, rel] : cases) {
    SCOPED_TRACE(testing::PrintToString(root + "|" + rel));
    auto got = ResolveRel(root, rel);
    ASSERT_FALSE(got.has_value()) << testing::PrintToString(*got);
    EXPECT_EQ(base::ErrnoOf(got.error()), EINVAL) << got.error().Message();
    // The message must not carry the raw byte, which could cut the text short wherever it is
    // handled as a C string.
    EXPECT_EQ(got.error().Message().find('\0'), std::string::npos);
    EXPECT_FALSE(ListDir(root, rel).has_value());
    auto read = ReadFile(root, rel, 0);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(base::ErrnoOf(read.error()), EINVAL) << read.error().Message();
  }
}

}  // namespace
}  // namespace kestovan::remote::workbench::files
