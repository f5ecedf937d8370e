/*
 * Builds sessions on disk, bundles them, and compares the archive, the returned result and the
 * error texts with exact expected values. An archive is looked at in two ways: ReadBundleZip lets
 * libarchive unpack names, attributes and contents, while BundleZipDirectory parses the raw bytes
 * for the compression method and flags. The manifest is then parsed out of the last entry, so
 * those tests depend on entry order. Later tests call the steps of the bundle directly: reference
 * resolution, the parent chain, name cleaning and path shortening. Folders and sessions come from
 * the fixture's base class.
 */
#include "doctor/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "doctor/bundle_testenv.h"
#include "paths/locations.h"
#include "testsupport/text.h"

namespace kestovan::doctor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::FileText;
using testsupport::WriteFile;

// ---- Reading an archive back ------------------------------------------------------------

struct BundleZipEntry {
  std::string name;
  int64_t size = 0;
  // Whole seconds; any fraction of a source file's time is not kept here.
  time_t mtime = 0;
  // File type and permission bits together, so comparisons need S_IFREG as well as the
  // permissions.
  mode_t mode = 0;
  std::string data;
};

// Every entry with its content, read by libarchive in a UTF-8 locale.
std::vector<BundleZipEntry> ReadBundleZip(const std::string& path) {
  // libarchive converts entry names through the current character set, so names outside ASCII need
  // a UTF-8 locale whatever the test process runs in. Only the character type category is set, and
  // uselocale changes it for this thread alone.
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  locale_t old = ::uselocale(utf8);
  std::vector<BundleZipEntry> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and this
  // function has to return one.
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK)
      << archive_error_string(a);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The entry object belongs to the reader and is reused for the next header, so its values are
    // copied out at once.
    BundleZipEntry z{archive_entry_pathname_utf8(e), archive_entry_size(e), archive_entry_mtime(e),
                     archive_entry_mode(e), ""};
    char buf[8192];
    // A read returns the number of bytes, 0 at the end of the entry and a negative code on
    // failure. The last two both end the loop, and data keeps what was read up to then.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) z.data.append(buf, n);
    out.push_back(std::move(z));
  }
  // The order matters: the reader is closed first, then the thread gets its former locale back,
  // and only then is the new one freed, since a locale must not be freed while a thread still uses
  // it.
  archive_read_free(a);
  ::uselocale(old);
  ::freelocale(utf8);
  return out;
}

// The central directory's view of each entry: name, compression method, general-purpose flags.
struct BundleZipRecord {
  // The stored bytes as they are, without any character set conversion.
  std::string name;
  uint16_t method = 0;
  uint16_t flags = 0;
};
// Reads a little-endian number of up to 4 bytes by starting at the highest byte and shifting down:
// the bytes 34 12 give 0x12, then 0x1234. The at() call throws on an offset outside the archive,
// so a broken offset fails the test instead of reading stray memory.
uint32_t ZipLE(const std::string& raw, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(raw.at(at + i));
  return v;
}
// Walks the central directory, the list of entries at the end of a ZIP file. It reads the plain
// 16-bit count and 32-bit offset, which is enough for the small archives of these tests.
std::vector<BundleZipRecord> BundleZipDirectory(const std::string& raw) {
  // The end record follows all entries, so the search runs backwards; a forward search could stop
  // at the same four bytes inside file data.
  const size_t end = raw.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(end, std::string::npos);
  std::vector<BundleZipRecord> out;
  // The end record holds the directory's start at offset 16 and the total number of entries at
  // offset 10.
  size_t at = ZipLE(raw, end + 16, 4);
  for (uint32_t i = 0, n = ZipLE(raw, end + 10, 2); i < n; ++i) {
    EXPECT_EQ(raw.substr(at, 4), std::string("PK\x01\x02", 4));
    BundleZipRecord r;
    r.flags = static_cast<uint16_t>(ZipLE(raw, at + 8, 2));
    r.method = static_cast<uint16_t>(ZipLE(raw, at + 10, 2));
    const size_t name_len = ZipLE(raw, at + 28, 2);
    r.name = raw.substr(at + 46, name_len);
    // A record is 46 fixed bytes followed by the name, an extra field and a comment, each of
    // variable length. With the 11-byte name "doctor.json" and nothing after it, the next record
    // starts 57 bytes on. Leaving out one of the lengths would put the signature check of the next
    // round at the wrong place.
    at += 46 + name_len + ZipLE(raw, at + 30, 2) + ZipLE(raw, at + 32, 2);
    out.push_back(r);
  }
  return out;
}

// Keeps archive order, so an ElementsAre on the result checks the order as well as the set of
// names.
std::vector<std::string> BundleNames(const std::vector<BundleZipEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

class BundleTest : public testenv::SessionSupportTest {
 protected:
  // Takes the last entry as the manifest, so entries must hold at least one. Text that does not
  // parse is shown in the failure and yields a null value, which lets the calling test go on to
  // its own checks.
  base::Json Manifest(const std::vector<BundleZipEntry>& entries) {
    EXPECT_FALSE(entries.empty());
    auto j = base::ParseJson(entries.back().data);
    EXPECT_TRUE(j) << entries.back().data;
    return j ? *j : base::Json();
  }
};

// ---- The archive ------------------------------------------------------------------------

TEST_F(BundleTest, EntriesInOrderDeflatedWithFileAttributesAndManifest) {
  Session(global(), "p1");
  // The angle brackets in the reason are there for the escaping check on the manifest text further
  // down.
  const std::string child = Session(global(), "c1", "p1",
                                    R"(,"recovered":true,"recovery_reason":"crash <x>",)"
                                    R"("recovery_depth":2)");
  // Side files out of table order on disk; the archive follows the table.
  WriteFile(global() + "/c1.jsonl.lease.json", "{}");
  // Eight bytes including the newline, the size the manifest has to report for this file.
  WriteFile(global() + "/c1.conflicts.jsonl", "{\"c\":1}\n");
  WriteFile(global() + "/c1.events.jsonl", "{\"e\":1}\n");
  // Differs from the 0644 of the generated entries, so a copied mode can be told from a default
  // one.
  ASSERT_EQ(::chmod(child.c_str(), 0640), 0);
  // The first value is the access time, the second the modification time. The 500 ns must vanish
  // in the archive, where 1'600'000'000 is expected.
  const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, child.c_str(), times, 0), 0);

  // The two trailing zeros of the nanoseconds show that the manifest prints the fraction without
  // them: .1234567.
  const auto at =
      base::Time(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'700));
  // The "out" folder is not created here, so the call has to make it.
  const std::string out = dir_ / "out/b.zip";
  // The blanks around the id must be trimmed both for the lookup and for "requested_ref".
  auto r = WriteSessionBundle("v1.2.3", "  c1  ", out, at);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Path, out);
  EXPECT_EQ(r->SessionPath, child);
  EXPECT_TRUE(r->Missing.empty());

  const std::string raw = FileText(out);
  const auto entries = ReadBundleZip(out);
  // The requested session comes first with its five files, then the parent with two. Side files
  // that do not exist, such as the goal state, leave neither an entry nor a note.
  EXPECT_THAT(BundleNames(entries),
              ElementsAre("doctor.json", "sessions/c1/c1.jsonl", "sessions/c1/c1.jsonl.meta",
                          "sessions/c1/c1.events.jsonl", "sessions/c1/c1.conflicts.jsonl",
                          "sessions/c1/c1.jsonl.lease.json", "sessions/p1/p1.jsonl",
                          "sessions/p1/p1.jsonl.meta", "manifest.json"));
  for (const BundleZipRecord& rec : BundleZipDirectory(raw)) {
    EXPECT_EQ(rec.method, 8) << rec.name;  // deflate
  }

  // Generated entries: the bundle time, 0644, two-space JSON without a final newline.
  for (const BundleZipEntry* e : {&entries.front(), &entries.back()}) {
    EXPECT_EQ(e->mtime, 1'700'000'000) << e->name;
    EXPECT_EQ(e->mode, S_IFREG | 0644) << e->name;
    EXPECT_TRUE(e->data.starts_with("{\n  \"")) << e->name;
    EXPECT_NE(e->data.back(), '\n') << e->name;
  }
  EXPECT_THAT(entries.front().data, HasSubstr("\"version\": \"v1.2.3\""));
  // Session files: byte for byte, with their own time and mode.
  EXPECT_EQ(entries[1].data, FileText(child));
  EXPECT_EQ(entries[1].mtime, 1'600'000'000);
  EXPECT_EQ(entries[1].mode, S_IFREG | 0640);
  EXPECT_EQ(entries[2].data, FileText(child + ".meta"));

  const std::string& manifest_text = entries.back().data;
  EXPECT_THAT(manifest_text,
              HasSubstr(R"("session_path": "\u003cKESTOVAN_HOME\u003e/sessions/c1.jsonl")"));
  EXPECT_THAT(manifest_text, HasSubstr(R"("recovery_reason": "crash \u003cx\u003e")"));
  const base::Json m = Manifest(entries);
  EXPECT_EQ(m["schema_version"], 1);
  EXPECT_EQ(m["generated_at"], base::FormatRfc3339Local(at));
  // Only seconds and fraction are compared as text, since the hour and the offset depend on the
  // local time zone.
  EXPECT_THAT(m["generated_at"].get<std::string>(), HasSubstr(":20.1234567"));
  EXPECT_EQ(m["version"], "v1.2.3");
  EXPECT_EQ(m["requested_ref"], "c1");
  // The parent has just three keys: its empty parent id and reason, false flag and zero depth are
  // left out, not written as empty values.
  const base::Json want_sessions = base::Json::array(
      {{{"branch_id", "c1"},
        {"role", "requested"},
        {"path", "<KESTOVAN_HOME>/sessions/c1.jsonl"},
        {"parent_id", "p1"},
        {"recovered", true},
        {"recovery_reason", "crash <x>"},
        {"recovery_depth", 2}},
       {{"branch_id", "p1"}, {"role", "parent"}, {"path", "<KESTOVAN_HOME>/sessions/p1.jsonl"}}});
  EXPECT_EQ(m["sessions"], want_sessions);
  // Five files of c1 and two of p1; doctor.json and manifest.json are not counted, as the bundle
  // generates them.
  ASSERT_EQ(m["included"].size(), 7u);
  EXPECT_EQ(m["included"][3], base::Json({{"role", "conflicts"},
                                          {"name", "sessions/c1/c1.conflicts.jsonl"},
                                          {"path", "<KESTOVAN_HOME>/sessions/c1.conflicts.jsonl"},
                                          {"size", 8}}));
  EXPECT_FALSE(m.contains("missing"));  // the parent has only transcript and meta: no notes
  ASSERT_EQ(r->Files.size(), 7u);
  EXPECT_EQ(r->Files[6].Name, "sessions/p1/p1.jsonl.meta");
  EXPECT_EQ(r->Files[6].Role, "meta");
  EXPECT_EQ(r->Files[0].Size, static_cast<int64_t>(FileText(child).size()));
}

TEST_F(BundleTest, UnreadableSideFilesAreNotedAndTheBundleStillWritten) {
  const std::string s = global() + "/s1.jsonl";
  WriteFile(s, "{\"role\":\"user\",\"content\":\"hi\"}\n");
  // Broken metadata is still copied byte for byte; only decoding it fails. That is why this file
  // shows up both as an entry and as a note.
  WriteFile(s + ".meta", "{not json");
  fs::create_directories(global() + "/s1.goal-state.json");                             // skipped
  ASSERT_EQ(::symlink("s1.events.jsonl", (global() + "/s1.events.jsonl").c_str()), 0);  // loop
  // Opening a FIFO for reading normally blocks until a writer appears, so the bundle has to look
  // at the file type first or this test would hang.
  ASSERT_EQ(::mkfifo((global() + "/s1.conflicts.jsonl").c_str(), 0600), 0);

  auto r = WriteSessionBundle("v", s, dir_ / "b.zip", {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(BundleNames(ReadBundleZip(r->Path)),
              ElementsAre("doctor.json", "sessions/s1/s1.jsonl", "sessions/s1/s1.jsonl.meta",
                          "manifest.json"));
  // One note each for the conflicts, events and meta files, in byte order of their paths. The
  // folder in place of the goal state adds none.
  ASSERT_EQ(r->Missing.size(), 3u);
  EXPECT_EQ(r->Missing[0], "<KESTOVAN_HOME>/sessions/s1.conflicts.jsonl: not a regular file");
  // The state folder occurs twice in this note, as the leading path and inside the error text, and
  // both have to be shortened.
  EXPECT_EQ(r->Missing[1],
            "<KESTOVAN_HOME>/sessions/s1.events.jsonl: stat <KESTOVAN_HOME>/sessions/"
            "s1.events.jsonl: too many levels of symbolic links");
  EXPECT_THAT(r->Missing[2], ::testing::StartsWith("<KESTOVAN_HOME>/sessions/s1.jsonl.meta: decode "
                                                   "branch meta <KESTOVAN_HOME>/sessions/"
                                                   "s1.jsonl.meta: "));
  const base::Json m = Manifest(ReadBundleZip(r->Path));
  EXPECT_EQ(m["missing"], base::Json(r->Missing));
  // This time the reference was a path and not a bare id, so it is shortened too.
  EXPECT_EQ(m["requested_ref"], "<KESTOVAN_HOME>/sessions/s1.jsonl");
}

// The folder inside the archive uses the cleaned id while the file keeps its own name: "日志-x"
// becomes "__-x", and trimming the front leaves "x".
TEST_F(BundleTest, NonASCIINamesAreStoredAsUTF8) {
  Session(global(), "日志-x");
  auto r = WriteSessionBundle("v", "日志-x", dir_ / "b.zip", {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(BundleNames(ReadBundleZip(r->Path)),
              ElementsAre("doctor.json", "sessions/x/日志-x.jsonl", "sessions/x/日志-x.jsonl.meta",
                          "manifest.json"));
  for (const BundleZipRecord& rec : BundleZipDirectory(FileText(r->Path))) {
    // Plain ASCII names read the same with or without the flag, so only the others are held to it.
    if (rec.name.find("日志") != std::string::npos) {
      EXPECT_TRUE(rec.flags & 0x800) << rec.name;  // the UTF-8 name flag
    }
  }
}

// ---- Where the archive goes -------------------------------------------------------------

TEST_F(BundleTest, DefaultLocationIsAPrivateSupportFolderOfTheStateFolder) {
  // Longer than the 120 characters kept by the name cleaning, yet short enough for a file name
  // with ".jsonl.meta" added.
  const std::string id(200, 'a');
  Session(global(), id);
  // With no mask, the modes found later are exactly those the code asked for; a strict mask could
  // hide one that is too wide. It is restored before the first ASSERT, which might leave the test
  // early and keep the whole process at mask 0.
  const mode_t old_mask = ::umask(0);
  auto r = WriteSessionBundle("v", id, "", {});
  auto again = WriteSessionBundle("v", id, " ", {});  // an existing bundle is replaced
  ::umask(old_mask);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(again) << again.error().Message();
  const std::string cut(120, 'a');
  EXPECT_EQ(r->Path, state() + "/support/kestovan-session-" + cut + "-diag.zip");
  EXPECT_EQ(again->Path, r->Path);
  struct stat st;
  ASSERT_EQ(::stat((state() + "/support").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // lstat looks at the name itself, so a link in this place would not pass as a regular file.
  ASSERT_EQ(::lstat(r->Path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the folder is cut to 120 characters; the file name keeps all 200.
  EXPECT_EQ(BundleNames(ReadBundleZip(r->Path))[1], "sessions/" + cut + "/" + id + ".jsonl");
  // A single file after two runs: the second replaced the first and left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(state() + "/support"), fs::directory_iterator()),
            1);
}

TEST_F(BundleTest, AnExistingOutputIsReplacedNeverWrittenThroughALink) {
  Session(global(), "s1");
  const std::string victim = dir_ / "victim.txt";
  WriteFile(victim, "keep me");
  const std::string link = dir_ / "link.zip";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  // The target does not exist. An ordinary create through this link would make it, which the check
  // after the loop would notice.
  const std::string dangling = dir_ / "dangling.zip";
  ASSERT_EQ(::symlink((dir_ / "created-through-link").c_str(), dangling.c_str()), 0);
  const std::string plain = dir_ / "plain.zip";
  WriteFile(plain, "old");
  // The new archive must end up as 0600 and not take over the mode of the file it replaces.
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);

  for (const std::string& out : {link, dangling, plain}) {
    auto r = WriteSessionBundle("v", "s1", out, {});
    ASSERT_TRUE(r) << out << ": " << r.error().Message();
    struct stat st;
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << out;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << out;
    EXPECT_EQ(BundleNames(ReadBundleZip(out)).back(), "manifest.json") << out;
  }
  EXPECT_EQ(FileText(victim), "keep me");
  EXPECT_FALSE(fs::exists(dir_ / "created-through-link"));
  // No temporary file is left beside the outputs.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(BundleTest, AnOutputNamingABundledSessionFileIsRefused) {
  const std::string parent = Session(global(), "p1");
  const std::string child = Session(global(), "c1", "p1");
  // A second way to reach the sessions folder, so a refusal based on comparing path texts alone
  // would miss the outputs below it.
  const std::string linked = dir_ / "linked";
  ASSERT_EQ(::symlink(global().c_str(), linked.c_str()), 0);
  const std::string before = FileText(parent);

  // The list mixes existing files of child and parent, paths through the link and through "..",
  // and side files that do not exist yet. Those are refused as well, since their names belong to
  // the session.
  for (const std::string& out :
       {child, parent + ".meta", linked + "/p1.jsonl", linked + "/c1.events.jsonl",
        global() + "/../sessions/c1.jsonl.lease.json"}) {
    auto r = WriteSessionBundle("v", "c1", out, {});
    ASSERT_FALSE(r) << out;
    EXPECT_THAT(r.error().Message(), HasSubstr("is a file of the bundled session")) << out;
  }
  EXPECT_EQ(FileText(parent), before);
  EXPECT_FALSE(fs::exists(global() + "/c1.events.jsonl"));
  EXPECT_FALSE(fs::exists(global() + "/c1.jsonl.lease.json"));
  // Two sessions with a transcript and a meta file each; a refused call must add nothing, not even
  // a temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(global()), fs::directory_iterator()), 4);
}

// Both calls get a usable output path, so the missing archive at the end shows that the reference
// is settled before the output is touched.
TEST_F(BundleTest, BlankReferenceAndUnresolvedSessionFailBeforeWriting) {
  auto blank = WriteSessionBundle("v", " \t", dir_ / "b.zip", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "session branch id or path is required");
  auto missing = WriteSessionBundle("v", "nosuch", dir_ / "b.zip", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "session \"nosuch\" not found under Kestovan session directories");
  EXPECT_FALSE(fs::exists(dir_ / "b.zip"));
}

// ---- References and the chain -----------------------------------------------------------

TEST_F(BundleTest, ReferenceResolution) {
  const std::string abc = Session(global(), "abc");
  Session(global(), "local");
  const std::string local = Session(work(), "local");
  const std::string nested = Session(work() + "/sub", "file");
  Session(global(), "dup");
  Session(project(), "dup");
  // A folder with a transcript's name must not count as a session, neither as a path nor in the
  // search.
  fs::create_directories(global() + "/folder.jsonl");

  // A reference is first tried as a path, then reduced to a branch id for the search folders.
  // "abc.jsonl.meta" names no file in the working folder, loses ".meta" and ".jsonl" in the
  // reduction and is found as "abc". "local" has no separator and no ".jsonl", so it skips the
  // path step and finds the global session, while "local.jsonl" finds the one in the working
  // folder.
  const struct {
    std::string ref;
    std::string want;  // the path, or the error text
  } cases[] = {
      {"abc", abc},
      {"abc.jsonl.meta", abc},
      {"abc.meta", abc},
      {"abc.json", abc},
      {"\"abc\"", abc},
      {"'abc.jsonl'", abc},
      {abc, abc},
      {"sub/file", nested},    // a separator: ".jsonl" appended, relative to the work folder
      {"local.jsonl", local},  // the working folder before the search folders
      {"local", global() + "/local.jsonl"},
      {"nosuch/abc", abc},  // not a path that exists: its base name is the branch id
      {"\"\"", "invalid session reference \"\\\"\\\"\""},
      {"folder", "session \"folder\" not found under Kestovan session directories"},
      {"dup",
       "session \"dup\" matched multiple files; pass an absolute path: "
       "<KESTOVAN_HOME>/projects/" +
           paths::WorkspaceSlug(work()) +
           "/sessions/dup.jsonl, <KESTOVAN_HOME>/sessions/dup.jsonl"},
  };
  for (const auto& c : cases) {
    // Path and error text share one column, so a row that succeeds where it should fail, or the
    // reverse, shows up as a plain text difference.
    auto got = resolveSessionBundlePath(c.ref);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.ref;
  }
}

TEST_F(BundleTest, ChainStopsAtCyclesSixteenMembersAndMissingParents) {
  // The two sessions name each other as parent: from a the chain reaches b, and the way back to a
  // ends it.
  Session(global(), "a", "b");
  Session(global(), "b", "a");
  EXPECT_THAT(sessionBundleChain(global() + "/a.jsonl"),
              ElementsAre(global() + "/a.jsonl", global() + "/b.jsonl"));

  // Twenty sessions in a row, n0 to n19, of which only the last has no parent. The limit of 16
  // therefore ends the chain at n15, well before it runs out of parents.
  for (int i = 0; i < 20; ++i) {
    Session(global(), "n" + std::to_string(i), i < 19 ? "n" + std::to_string(i + 1) : "");
  }
  const auto long_chain = sessionBundleChain(global() + "/n0.jsonl");
  ASSERT_EQ(long_chain.size(), 16u);
  EXPECT_EQ(long_chain.back(), global() + "/n15.jsonl");

  Session(global(), "orphan", "gone");
  Session(work(), "outside");
  // This parent id holds separators, so it is not a single file name and must not be followed to
  // another folder.
  Session(global(), "escape", "../work/outside");
  EXPECT_THAT(sessionBundleChain(global() + "/orphan.jsonl"),
              ElementsAre(global() + "/orphan.jsonl"));
  EXPECT_THAT(sessionBundleChain(global() + "/escape.jsonl"),
              ElementsAre(global() + "/escape.jsonl"));

  // The last member still reports the parent it names.
  auto r = WriteSessionBundle("v", "orphan", dir_ / "o.zip", {});
  ASSERT_TRUE(r) << r.error().Message();
  const base::Json m = Manifest(ReadBundleZip(r->Path));
  ASSERT_EQ(m["sessions"].size(), 1u);
  EXPECT_EQ(m["sessions"][0]["parent_id"], "gone");
}

// ---- Names and shortening ---------------------------------------------------------------

TEST(BundleNameTest, SafeBundleName) {
  // Cleaning replaces, cuts, then trims. For 119 letters and two accented ones, the replaced text
  // has 121 characters, the cut leaves 119 letters and one "_", and the trim removes that. An
  // invalid byte such as \xff counts as one character; its literal is split because "\xffb" would
  // be read as a single escape.
  const struct {
    std::string in, want;
  } cases[] = {
      {"20240101-abc_DEF.9", "20240101-abc_DEF.9"},
      {"  a b/c\\d  ", "a_b_c_d"},
      {"日本語", ""},  // a run of "_" that the final trim removes
      {"日本x", "x"},
      {"-._a.b_.-", "a.b"},
      {std::string(300, 'z'), std::string(120, 'z')},
      {std::string(119, 'z') + "éé", std::string(119, 'z')},  // cut at 120, then trimmed
      {std::string("a\xff") + "b", "a_b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safeBundleName(c.in), c.want) << c.in;
}

TEST_F(BundleTest, DefaultPathNames) {
  // Nothing is left of this id after cleaning, so the word "session" takes its place and appears
  // twice in the name.
  EXPECT_EQ(defaultSessionBundlePath("日本語"),
            state() + "/support/kestovan-session-session-diag.zip");
  EXPECT_EQ(defaultSessionBundlePath(std::string(300, 'q')),
            state() + "/support/kestovan-session-" + std::string(120, 'q') + "-diag.zip");
}

TEST_F(BundleTest, PathsAndTextsAreShortened) {
  // Paths are trimmed and normalized before the comparison, so doubled separators and ".." do not
  // hide that a path lies in the state folder.
  const struct {
    std::string in, want;
  } paths_cases[] = {
      {state(), "<KESTOVAN_HOME>"},
      {state() + "/", "<KESTOVAN_HOME>"},
      {"  " + state() + "/sessions/x.jsonl ", "<KESTOVAN_HOME>/sessions/x.jsonl"},
      {state() + "/../state/a//b", "<KESTOVAN_HOME>/a/b"},
      {user() + "/state2/x", "~/state2/x"},  // a sibling sharing the prefix is not inside
      {user() + "/work/x.jsonl", "~/work/x.jsonl"},
      {"/elsewhere/x.jsonl", "/elsewhere/x.jsonl"},
      {"", ""},
  };
  for (const auto& c : paths_cases) EXPECT_EQ(redactSessionBundlePath(c.in), c.want) << c.in;

  EXPECT_EQ(redactSessionBundleRef("abc.jsonl"), "abc.jsonl");
  EXPECT_EQ(redactSessionBundleRef(state() + "/sessions/abc"), "<KESTOVAN_HOME>/sessions/abc");

  // The state folder lies inside the home folder here, so it has to be replaced first. Were the
  // home folder turned into "~" before it, the full state path would no longer occur in the text.
  EXPECT_EQ(redactSessionBundleText("open " + state() + "/sessions/x: denied; see " + user() +
                                    "/notes and " + state()),
            "open <KESTOVAN_HOME>/sessions/x: denied; see ~/notes and <KESTOVAN_HOME>");
  EXPECT_EQ(redactSessionBundleError(base::NewError("read " + state() + "/a: failed")),
            "read <KESTOVAN_HOME>/a: failed");
  EXPECT_EQ(redactSessionBundleError(base::Error()), "");

  // In the first row the folder is reduced to "/a/b"; replacing "/a/b/" gives "H/c and /a/b", and
  // the second pass turns the remaining "/a/b" into "H". A folder of just "/" loses its only
  // separator, becomes empty and leaves the text as it was.
  const struct {
    std::string text, folder, want;
  } prefix_cases[] = {
      {"/a/b/c and /a/b", " /a/b// ", "H/c and H"},
      {"/a/bc", "/a/b", "Hc"},  // byte-exact: a longer name is matched too
      {"/a/b/c", "", "/a/b/c"},
      {"/a/b/c", "/", "/a/b/c"},
  };
  for (const auto& c : prefix_cases) {
    EXPECT_EQ(replacePathPrefix(c.text, c.folder, "H"), c.want) << c.text << " " << c.folder;
  }
}

}  // namespace
}  // namespace kestovan::doctor
