/*
 * Checks the path keys, and also the writer ids and record times that come from session/writer.h.
 * The POSIX path tests build real folders and links in a temporary folder, since those keys depend
 * on what exists on disk. The Windows path tests, like the id and time formatting tests, pass
 * fixed input and compare exact text.
 */
#include "session/pathkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "session/writer.h"
#include "testsupport/temp_dir.h"

namespace kestovan::session {
namespace {

namespace fs = std::filesystem;

// Runs the test body inside dir, and goes back to the previous working folder afterwards.
class PathKeyCwd {
 public:
  // Saves the old folder before changing it: old_ is initialised ahead of the constructor body.
  // The working folder belongs to the whole process, so a test that left it changed would affect
  // the ones after it.
  explicit PathKeyCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~PathKeyCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(PathKeyTest, SpellingsOfOneFileShareTheKey) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp / "work/sub");
  fs::create_directory_symlink(tmp / "work", tmp / "linked");
  std::ofstream(tmp / "work/session.jsonl") << "";
  // Serves as both a spelling and the expected key, so the equality needs a temporary folder whose
  // own path contains no links.
  const std::string want = tmp / "work/session.jsonl";
  // Declared after tmp and so destroyed before it: the old working folder is back in place by the
  // time tmp goes away. Starting in work/sub makes "../session.jsonl" name the file in work.
  PathKeyCwd cwd(tmp / "work/sub");
  for (const std::string& spelling : {
           want,
           "  " + want + "\t",
           tmp / "work/./sub/../session.jsonl",
           tmp.path() + "//work///session.jsonl",
           tmp / "linked/session.jsonl",
           std::string("../session.jsonl"),
           std::string("./.././session.jsonl"),
       }) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(canonicalSessionSavePath(spelling), want);
    EXPECT_EQ(CanonicalSessionPath(spelling), want);
  }
}

TEST(PathKeyTest, KeepsLetterCase) {
  testsupport::TempDir tmp;
  std::ofstream(tmp / "A.jsonl") << "";
  EXPECT_EQ(canonicalSessionSavePath(tmp / "A.jsonl"), tmp / "A.jsonl");
  // No file has this name, so on a case-sensitive file system the lookup fails for the leaf and
  // the name is joined back as spelled, not matched to A.jsonl.
  EXPECT_EQ(canonicalSessionSavePath(tmp / "a.jsonl"), tmp / "a.jsonl");
  EXPECT_EQ(canonicalSessionSavePath(tmp / "NEW/B.jsonl"), tmp / "NEW/B.jsonl");
}

TEST(PathKeyTest, MissingFoldersResolveThroughTheDeepestExistingOne) {
  testsupport::TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "via");
  // Cleaning removes "b/.." first, leaving via/a/c/s.jsonl. The climb then stops at via, which
  // resolves to real, and a, c and s.jsonl are joined back on.
  const std::string spelled = tmp / "via/a/b/../c/s.jsonl";
  const std::string want = tmp / "real/a/c/s.jsonl";
  EXPECT_EQ(canonicalSessionSavePath(spelled), want);
  EXPECT_EQ(resolvePathThroughExistingAncestor(spelled), want);
  // The key has to stay the same while the path comes into being: the climb now stops at c, and
  // once the file is written it resolves at the first try.
  fs::create_directories(tmp / "real/a/c");
  EXPECT_EQ(canonicalSessionSavePath(spelled), want);
  std::ofstream(want) << "";
  EXPECT_EQ(canonicalSessionSavePath(spelled), want);
}

TEST(PathKeyTest, DanglingLinkKeepsItsName) {
  testsupport::TempDir tmp;
  fs::create_symlink(tmp / "nowhere/x.jsonl", tmp / "dangling.jsonl");
  // The link itself cannot be resolved, so its folder is and its name is kept.
  EXPECT_EQ(canonicalSessionSavePath(tmp / "dangling.jsonl"), tmp / "dangling.jsonl");
}

TEST(PathKeyTest, BlankPaths) {
  EXPECT_EQ(CanonicalSessionPath(""), "");
  EXPECT_EQ(CanonicalSessionPath("   "), "");
  // Without the blank check of CanonicalSessionPath, the trimmed empty path is cleaned and made
  // absolute, which gives the working folder itself.
  EXPECT_EQ(canonicalSessionSavePath("  "), fs::current_path().string());
}

TEST(PathKeyTest, WindowsLongPathPrefixes) {
  // Covers both prefixes, the UNC one in either letter case, and paths that must pass through
  // untouched. The last input lacks the backslash after the question mark, so it does not count as
  // prefixed.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(\\?\C:\WORK\session.jsonl)", R"(C:\WORK\session.jsonl)"},
      {R"(\\?\UNC\server\share\x.jsonl)", R"(\\server\share\x.jsonl)"},
      {R"(\\?\unc\server\share\x.jsonl)", R"(\\server\share\x.jsonl)"},
      {R"(\\server\share\x.jsonl)", R"(\\server\share\x.jsonl)"},
      {R"(C:\x.jsonl)", R"(C:\x.jsonl)"},
      {R"(\\?x)", R"(\\?x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimWindowsLongPathPrefix(c.in), c.want);
  }
}

TEST(PathKeyTest, WindowsSpellingsShareTheKey) {
  const std::string cwd = R"(C:\Work)";
  // The rooted spelling takes only the drive from cwd, while "c:session.jsonl" and the plain
  // relative ones continue from the whole of C:\Work.
  for (const char* spelling : {
           R"(C:\Work\Session.jsonl)",
           R"(c:\work\.\session.jsonl)",
           R"(\\?\C:\WORK\session.jsonl)",
           R"(Session.jsonl)",
           R"(sub\..\SESSION.jsonl)",
           R"(\work\session.jsonl)",
           R"(c:session.jsonl)",
       }) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(windowsSessionPathKey(spelling, cwd), R"(c:\work\session.jsonl)");
  }
  EXPECT_EQ(windowsSessionPathKey(R"(\\?\UNC\Server\Share\X.jsonl)", cwd),
            R"(\\server\share\x.jsonl)");
  EXPECT_EQ(windowsSessionPathKey("  ", cwd), "");
}

TEST(WriterIdTest, HostNameIsSanitised) {
  // Outer white space is trimmed before characters are replaced, so a blank host gives the
  // fallback name and not a row of dashes.
  const struct {
    const char* host;
    const char* want;
  } cases[] = {
      {"build box.local", "build-box.local"},
      {"", "unknown-host"},
      {" \t\n", "unknown-host"},
      {"  ok_host-1.lan  ", "ok_host-1.lan"},
      {"h\xC3\xA9llo/x:y", "h-llo-x-y"},  // one "-" per character, not per byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(sanitizeWriterHost(c.host), c.want);
  }
}

TEST(WriterIdTest, Format) {
  // The third argument is printed as 16 hex digits with leading zeros kept; the last one, 7, does
  // not appear as long as the third is present.
  EXPECT_EQ(formatSessionWriterID("build box.local", 42, 0x0102030405060708, 7),
            "build-box.local-42-0102030405060708");
  EXPECT_EQ(formatSessionWriterID("", 42, 0xffeeddccbbaa9988, 7),
            "unknown-host-42-ffeeddccbbaa9988");
  // Zero is a value like any other and does not trigger the fallback; only nullopt does, and then
  // the last argument is printed in decimal.
  EXPECT_EQ(formatSessionWriterID("h", 42, 0, 7), "h-42-0000000000000000");
  EXPECT_EQ(formatSessionWriterID("h", 42, std::nullopt, 1765000000123456789),
            "h-42-1765000000123456789");
}

TEST(WriterIdTest, MadeOncePerProcess) {
  // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
  // it off.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string prefix = sanitizeWriterHost(host) + "-" + std::to_string(::getpid()) + "-";
  const std::string& id = sessionWriterID();
  // Comparing addresses shows that both calls return the same stored string, not two equal ones.
  EXPECT_EQ(&id, &sessionWriterID());
  ASSERT_TRUE(id.starts_with(prefix)) << id;
  EXPECT_THAT(id.substr(prefix.size()), ::testing::MatchesRegex("[0-9a-f]{16}"));
  // A direct call builds a new id. Host and process id are the same in both, so the difference has
  // to come from the final part.
  EXPECT_NE(newSessionWriterID(), id);
}

TEST(WriterIdTest, RecordTimes) {
  using std::chrono::nanoseconds;
  // 1765000000 seconds and 123400000 nanoseconds: the fraction is written without its trailing
  // zeros, as .1234, and left out altogether when it is zero.
  const base::Time t{nanoseconds(1765000000123400000)};
  EXPECT_EQ(formatSessionTime(t), "2025-12-06T05:46:40.1234Z");
  EXPECT_EQ(formatSessionTime(base::Time{nanoseconds(1765000000000000000)}),
            "2025-12-06T05:46:40Z");
  EXPECT_EQ(formatSessionTime(base::Time{nanoseconds(1765000000000000001)}),
            "2025-12-06T05:46:40.000000001Z");
  // A default Time is the start of year 1, not the 1970 epoch from which the nanosecond counts
  // above are measured, and it survives the trip through text and back.
  EXPECT_EQ(formatSessionTime(base::Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(parseSessionTime("0001-01-01T00:00:00Z"), base::Time{});
  EXPECT_EQ(parseSessionTime("2025-12-06T05:46:40.1234Z"), t);
  // The offset is subtracted: 06:46:40 at +01:00 is 05:46:40 UTC, the same instant as t.
  EXPECT_EQ(parseSessionTime("2025-12-06T06:46:40.1234+01:00"), t);
  EXPECT_FALSE(parseSessionTime("yesterday"));
}

}  // namespace
}  // namespace kestovan::session
