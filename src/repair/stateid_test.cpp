/*
 * Checks that state ids are reproducible texts and that they change exactly with what they record.
 * Fixed digests pin the bytes of the file record; the later tests then use
 * repairPlanReadStateIDFor as a reference and compare it with snapshots of real nodes in a
 * temporary folder. Others cover the order of tree entries, ids of nodes moved aside under their
 * old identity, and the mismatch error. Expected modes are set with chmod, because the mode is
 * part of what is hashed. A base::Error is true when it holds a failure, so EXPECT_FALSE on a
 * verify call means the state matched.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/json.h"
#include "repair/repair.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::repair {

// GoogleTest finds this through the namespace of the argument's type, so it stands outside the
// unnamed namespace; a failed comparison of entry lists then prints readable fields.
void PrintTo(const repairPlanTreeEntry& e, std::ostream* os) {
  *os << "{" << e.rel << " " << e.kind << " " << e.mode << " " << e.content << "}";
}

namespace {

namespace fs = std::filesystem;

// Spelled out as numbers and not taken from the header's constants, so a changed flag value there
// makes these expectations fail.
constexpr uint32_t kDir = 1u << 31;
constexpr uint32_t kSymlink = 1u << 27;
constexpr uint32_t kNamedPipe = 1u << 25;

// The chmod fixes the exact mode whatever the umask was when the file was created. A failed ASSERT
// here leaves only this helper, not the calling test.
void WriteWithMode(const std::string& path, const std::string& data, mode_t mode = 0600) {
  testsupport::WriteFile(path, data);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// GoogleTest builds a new fixture object for each test, so every test works in its own dir_.
class RepairStateIDTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return dir_ / rel; }
  testsupport::TempDir dir_{"repair-stateid-"};
};

// The digests below were taken with `openssl sha256` of the JSON texts in the comments.
TEST(RepairStateID, GoldenFileRecords) {
  // The target: sha256 of "/kestovan-golden-target/config.toml" =
  // 71e219251c756a021f150818265fbc3febe921f63946f772506e0611158c0e2d.
  const std::string identity = "/kestovan-golden-target/./sub/../config.toml";
  // The fixed digests need this folder to be absent: an existing one could be reached through
  // links, and resolving its parents would then give another canonical path.
  ASSERT_FALSE(fs::exists("/kestovan-golden-target"));
  EXPECT_EQ(repairPlanTargetIdentity(identity),
            "71e219251c756a021f150818265fbc3febe921f63946f772506e0611158c0e2d");

  // {"target":"71e2…0e2d","kind":"symlink","mode":134218239,
  //  "linkTarget":"a\u003cb\u003e\u0026c\"\\\b\f\n\r\t\u0001\u001f\u2028\u2029\ufffd",
  //  "content":"ba7816bf…15ad"} (on one line)
  EXPECT_EQ(repairPlanReadStateIDFor(identity, kSymlink | 0777, "symlink",
                                     "a<b>&c\"\\\b\f\n\r\t\x01\x1f\u2028\u2029\xff", true, "abc"),
            "deb62516c4e432284399a1a1f18dabf4758ec70a6ac0148fafbac14aff2ab298");
  // {"target":"71e2…0e2d","kind":"missing"}: no mode, link text or content.
  EXPECT_EQ(repairPlanReadStateIDFor(identity, 0, "missing", "", false, ""),
            "adb81ad409a7296bafee2206f95e965587afdf02fa92c53ad84b4b08ece407d5");

  // Whitespace alone counts as blank, so no digest is made of it.
  EXPECT_EQ(repairPlanTargetIdentity(" \n"), "");
  // "b" is stored before "a" and must come out in that order: the JSON is hashed with its keys as
  // stored, not sorted.
  base::Json value = {{"b", 1}, {"a", "<&>\u2028"}};
  EXPECT_EQ(repairPlanStateID(value), base::Sha256Hex(R"({"b":1,"a":"\u003c\u0026\u003e\u2028"})"));
}

// Covers each known node type plus the three special bits. A character device must carry two
// flags, device and character device, where a block device carries one.
TEST(RepairStateID, ModeWord) {
  struct Case {
    unsigned st_mode;
    uint32_t want;
  };
  const Case cases[] = {
      {S_IFREG | 0644, 0644},
      {S_IFREG | S_ISUID | S_ISGID | 0755, (1u << 23) | (1u << 22) | 0755},
      {S_IFDIR | S_ISVTX | 0777, kDir | (1u << 20) | 0777},
      {S_IFLNK | 0777, kSymlink | 0777},
      {S_IFBLK | 0660, (1u << 26) | 0660},
      {S_IFCHR | 0666, (1u << 26) | (1u << 21) | 0666},
      {S_IFIFO | 0600, kNamedPipe | 0600},
      {S_IFSOCK | 0755, (1u << 24) | 0755},
  };
  for (const Case& c : cases) EXPECT_EQ(repairModeWord(c.st_mode), c.want) << std::oct << c.st_mode;
}

TEST_F(RepairStateIDTest, FileSnapshotOfEachKind) {
  WriteWithMode(P("f"), "hello", 0640);
  fs::create_directory(P("d"));
  // The mode given at creation is reduced by the umask, so the folder's 0750 is set explicitly to
  // match the table.
  ASSERT_EQ(::chmod(P("d").c_str(), 0750), 0);
  // The targets are relative and resolve from the link's own folder, so "link" reaches the file f
  // beside it, while the recorded link text is just "f".
  fs::create_symlink("f", P("link"));
  fs::create_symlink("nowhere", P("dangling"));
  fs::create_symlink("d", P("dir-link"));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    uint32_t mode;
    std::string kind;
    std::string link;
    bool read;
    std::string content;
  };
  // The expected ids are built from fields written by hand, so a row fails if the snapshot picks
  // another kind, mode, link text or read flag. Links are listed with 0777, the mode Linux reports
  // for them.
  const Case cases[] = {
      {P("f"), 0640, "file", "", true, "hello"},
      {P("link"), kSymlink | 0777, "symlink", "f", true, "hello"},
      {P("dangling"), kSymlink | 0777, "symlink-unreadable", "nowhere", false, ""},
      {P("dir-link"), kSymlink | 0777, "symlink-unreadable", "d", false, ""},  // a folder
      {P("d"), kDir | 0750, "directory", "", false, ""},
      {P("fifo"), kNamedPipe | 0600, "other", "", false, ""},  // never waits for a writer
      {P("missing"), 0, "missing", "", false, ""},
      {P("f/x"), 0, "unreadable", "", false, ""},  // lstat fails with ENOTDIR
  };
  for (const Case& c : cases) {
    // The same path serves as the place to read and as the identity, so the target part is equal
    // on both sides and only the classification is tested.
    repairFileSnapshot got = repairPlanFileSnapshotFor(c.path, c.path);
    EXPECT_EQ(got.state_id,
              repairPlanReadStateIDFor(c.path, c.mode, c.kind, c.link, c.read, c.content))
        << c.path << " as " << c.kind;
    EXPECT_EQ(got.read, c.read) << c.path;
    EXPECT_EQ(got.content, c.content) << c.path;
  }
}

TEST_F(RepairStateIDTest, ModeAndContentChangesChangeTheID) {
  const std::string f = P("config.toml");
  // Taken before the file exists, to show that "missing" has an id of its own that differs from
  // that of any file put there.
  const std::string missing = repairPlanFileSnapshotFor(f, f).state_id;
  WriteWithMode(f, "model = 1\n", 0600);
  const std::string base = repairPlanFileSnapshotFor(f, f).state_id;
  EXPECT_NE(base, missing);

  ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  EXPECT_NE(repairPlanFileSnapshotFor(f, f).state_id, base);
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  // Going back to the old mode brings back the old id, although the two chmod calls changed the
  // file's status-change time: no timestamp enters the record.
  EXPECT_EQ(repairPlanFileSnapshotFor(f, f).state_id, base);

  WriteWithMode(f, "model = 2\n", 0600);  // same size, other bytes
  EXPECT_NE(repairPlanFileSnapshotFor(f, f).state_id, base);
  EXPECT_TRUE(verifyRepairPlanStateIDFor(f, f, base));
}

// The record names the place a node stands for and not where it was read, so read_path and
// identity_path are varied separately here, first for a file and then for a folder.
TEST_F(RepairStateIDTest, ANodeMovedAsideKeepsItsIDUnderTheTargetsIdentity) {
  fs::create_directory(P("real"));
  fs::create_directory_symlink("real", P("via"));
  const std::string target = P("real/config.toml");
  WriteWithMode(target, "x = 1\n");
  const std::string before = repairPlanFileSnapshotFor(target, target).state_id;
  // Every spelling of the target is one identity.
  EXPECT_EQ(repairPlanFileSnapshotFor(target, P("via/./config.toml")).state_id, before);
  // Holds only if the temporary folder's own path is already canonical, since the digest is taken
  // directly from the text of target.
  EXPECT_EQ(repairPlanTargetIdentity(P("via/config.toml")), base::Sha256Hex(target));

  auto aside = moveRepairNodeToUniqueCleanup(target);
  ASSERT_TRUE(aside && !aside->empty());
  // The same node gives the old id under the old identity, and a different one when its new path
  // is used as the identity.
  EXPECT_EQ(repairPlanFileSnapshotFor(*aside, target).state_id, before);
  EXPECT_NE(repairPlanFileSnapshotFor(*aside, *aside).state_id, before);
  EXPECT_FALSE(verifyRepairPlanStateIDFor(*aside, target, before));
  EXPECT_FALSE(verifyRepairPlanReleaseNodeStateFor(*aside, target, before));

  // The same for a folder, through its tree state.
  const std::string folder = P("real/bundle");
  fs::create_directories(folder + "/lib");
  WriteWithMode(folder + "/lib/x.so", "elf");
  // Taken while the folder is still in place; the entries below it ("lib", "lib/x.so") are named
  // relative to the folder, so the move does not alter them.
  const std::string tree_before = repairPlanReleaseNodeStateFor(folder, folder);
  EXPECT_EQ(tree_before, repairPlanTreeStateIDFor(folder, folder));
  auto folder_aside = moveRepairNodeToUniqueCleanup(folder);
  ASSERT_TRUE(folder_aside && !folder_aside->empty());
  EXPECT_EQ(repairPlanReleaseNodeStateFor(*folder_aside, folder), tree_before);
  EXPECT_NE(repairPlanReleaseNodeStateFor(*folder_aside, *folder_aside), tree_before);
}

TEST_F(RepairStateIDTest, TreeEntriesSortedByRelBytes) {
  const std::string root = P("tree");
  fs::create_directories(root + "/a/c");
  // Starts with "" for the root itself, because the root's mode is part of the first expected
  // entry.
  for (const char* d : {"", "/a", "/a/c"}) ASSERT_EQ(::chmod((root + d).c_str(), 0755), 0);
  WriteWithMode(root + "/a/b", "abc", 0644);
  WriteWithMode(root + "/a-b", "", 0600);
  fs::create_symlink("a-b", root + "/a0");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The SHA-256 of zero bytes: an empty file that was read has this as its content, not an empty
  // string.
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::vector<repairPlanTreeEntry> want = {
      {"", "directory", kDir | 0755, ""},
      {"a", "directory", kDir | 0755, ""},
      {"a-b", "file", 0600, empty},  // '-' sorts before '/'
      {"a/b", "file", 0644, abc},
      {"a/c", "directory", kDir | 0755, ""},
      {"a0", "symlink", kSymlink | 0777, "a-b"},  // and '/' before '0'; the link is not followed
  };
  EXPECT_EQ(repairPlanTreeEntries(root), want);

  // A root that cannot be examined gives a single entry named by its full path, unlike a readable
  // root, whose rel is "".
  EXPECT_EQ(repairPlanTreeEntries(P("none")),
            (std::vector<repairPlanTreeEntry>{{P("none"), "unreadable", 0, ""}}));
  // A root need not be a folder: a file gives one entry with an empty rel and its digest.
  EXPECT_EQ(repairPlanTreeEntries(root + "/a/b"),
            (std::vector<repairPlanTreeEntry>{{"", "file", 0644, abc}}));
}

TEST_F(RepairStateIDTest, TreeStateIDs) {
  const std::string empty = P("empty");
  fs::create_directory(empty);
  ASSERT_EQ(::chmod(empty.c_str(), 0755), 0);
  // Pins the exact text of a tree record. The mode is 2147483648 for the folder flag plus 493 for
  // 0755, and the folder has no content field.
  EXPECT_EQ(repairPlanTreeStateIDFor(empty, empty),
            base::Sha256Hex(R"({"target":")" + base::Sha256Hex(empty) +
                            R"(","entries":[{"rel":"","kind":"directory","mode":2147484141}]})"));

  // Builds two trees with equal names, modes and bytes, so that only the identity or a later edit
  // can set their ids apart.
  for (const char* copy : {"one", "two"}) {
    fs::create_directories(P(copy) + "/sub");
    ASSERT_EQ(::chmod(P(copy).c_str(), 0755), 0);
    ASSERT_EQ(::chmod((P(copy) + "/sub").c_str(), 0755), 0);
    WriteWithMode(P(copy) + "/sub/f", "same");
  }
  const std::string one = repairPlanTreeStateIDFor(P("one"), P("one"));
  EXPECT_EQ(repairPlanTreeStateIDFor(P("two"), P("one")), one);  // equal trees, one identity
  EXPECT_NE(repairPlanTreeStateIDFor(P("two"), P("two")), one);
  WriteWithMode(P("two") + "/sub/f", "other");
  // Only one file's bytes changed, two levels down; its new digest reaches the id through that
  // file's entry.
  EXPECT_NE(repairPlanTreeStateIDFor(P("two"), P("one")), one);

  // A file's release-node state is its file state.
  EXPECT_EQ(repairPlanReleaseNodeStateFor(P("one/sub/f"), P("one/sub/f")),
            repairPlanFileSnapshotFor(P("one/sub/f"), P("one/sub/f")).state_id);
}

TEST_F(RepairStateIDTest, VerificationNamesBothIDs) {
  const std::string f = P("f");
  WriteWithMode(f, "v1");
  const std::string id = repairPlanFileSnapshotFor(f, f).state_id;
  EXPECT_FALSE(verifyRepairPlanStateIDFor(f, f, id));
  EXPECT_FALSE(verifyRepairPlanReleaseNodeStateFor(f, f, id));

  WriteWithMode(f, "v2");
  const std::string now = repairPlanFileSnapshotFor(f, f).state_id;
  // The file is neither a folder nor a link, so both checks go through the file snapshot and must
  // report the same pair of ids.
  for (const base::Error& err :
       {verifyRepairPlanStateIDFor(f, f, id), verifyRepairPlanReleaseNodeStateFor(f, f, id)}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "repair plan preview changed since confirmation; re-preview and re-confirm "
              "(expected " +
                  id + ", got " + now + ")");
    // The concrete type is recovered from the general error, which lets a caller read both ids
    // without parsing the message.
    const auto* mismatch = base::As<repairPlanStateMismatch>(err);
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->expected(), id);
    EXPECT_EQ(mismatch->got(), now);
  }
  // The comparison is exact: an upper-case spelling of the same digest is a different id.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The id is current for f, but it is checked under the identity of "g", so the different target
  // alone causes a mismatch.
  EXPECT_TRUE(verifyRepairPlanStateIDFor(f, P("g"), now));
  EXPECT_TRUE(verifyRepairPlanStateIDFor(f, f, upper));
}

}  // namespace
}  // namespace kestovan::repair
