/*
 * Drives theme package import and export through files on disk. ZIP bytes come from rawZip,
 * Package writes them into a per-test temporary folder, and importThemePackZIP either gives an
 * error whose text is compared or a staging folder that the test inspects and must delete. The
 * fixture points the state home and TMPDIR into that temporary folder, so a refused import that
 * left staging behind is noticed. Export goes the other way: StorePack publishes a pack,
 * exportThemePackZIP writes the package, and the result is examined with unzip and zipinfo, by
 * reading its bytes, and by importing it again.
 */
#include "desktop/theme_import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "control/images_testing.h"
#include "desktop/theme_official.h"
#include "desktop/theme_store.h"
#include "desktop/theme_zip_test.h"
#include "proc/command.h"
#include "proc/run.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using testing::kZipTestPNG;
using testing::rawZip;
using testing::rawZipEntry;
using testing::zipTestManifest;

constexpr uint32_t kRegular = 0100644;

// Runs a program and gives its standard output; the test fails when it does not exit 0.
std::string runTool(std::vector<std::string> argv) {
  auto cmd = std::make_shared<proc::Command>(base::Background(), argv.front());
  // The whole vector is handed over, program name included, because Args starts with the program's
  // own name just as a C argv does.
  cmd->Args = argv;
  cmd->Stdin = proc::Stdio::Null();
  auto out = proc::Capture::New();
  auto errout = proc::Capture::New(64 << 10);
  cmd->Stdout = out->AsStdio();
  cmd->Stderr = errout->AsStdio();
  auto r = proc::RunCommand(base::Background(), cmd, proc::RunOptions{});
  // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which does not compile in
  // a function that returns a string. After a failure the caller still gets what was captured and
  // goes on.
  EXPECT_FALSE(r.err) << argv.front() << ": " << errout->String();
  return out->String();
}

class ThemeImportTest : public ::testing::Test {
 protected:
  // The folder TMPDIR will name is created first, so it exists by the time an import wants to
  // stage into it. The override is a changed copy of the snapshot, so variables other than these
  // two keep their values.
  ThemeImportTest() {
    fs::create_directories(tmp_ / "tmp");
    auto vars = base::env::Snapshot();
    vars["KESTOVAN_STATE_HOME"] = tmp_ / "state";
    vars["TMPDIR"] = tmp_ / "tmp";
    env_.emplace(std::move(vars));
  }
  ~ThemeImportTest() override { env_.reset(); }

  // Calls that use the default name share one path, so in the loops over cases each package takes
  // the place of the one before it. Pass a name when two packages must exist side by side or when
  // the file name itself matters.
  std::string Package(std::string_view bytes, std::string_view name = "pack.kestovan-theme") {
    const std::string path = tmp_ / name;
    testsupport::WriteFile(path, bytes);
    return path;
  }
  // What the system temporary folder holds (import staging folders would show here).
  std::vector<std::string> TmpNames() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_ / "tmp")) out.push_back(e.path().filename());
    return out;
  }
  // A user pack in the store with both backgrounds.
  void StorePack(std::string_view id) {
    const std::string src = tmp_ / fmt::format("src-{}", id);
    fs::create_directories(src);
    testsupport::WriteFile(src + "/theme.json", zipTestManifest(id, "home.png", "task.png"));
    testsupport::WriteFile(src + "/home.png", kZipTestPNG);
    // The four extra bytes make the two pictures differ, so a round trip that swapped home and
    // task would be caught.
    testsupport::WriteFile(src + "/task.png", kZipTestPNG + "task");
    auto err = publishThemeDir(id, src, false);
    // ASSERT in a helper returns from the helper only. If publishing fails, the calling test is
    // marked as failed but carries on with no pack in the store.
    ASSERT_FALSE(err) << err.Message();
  }

  testsupport::TempDir tmp_;
  // Declared after tmp_ and so destroyed before it even without the explicit reset: the variables
  // stop pointing into the folder before the folder goes. It is an optional because the override
  // can be made only once the constructor's body has prepared the variables.
  std::optional<base::env::ScopedOverride> env_;
};

// An empty result means the name is refused, which is why a blank name and a climbing one look
// alike here. One leading slash is dropped and no more, so "//x" becomes "/x". A ".." segment
// refuses the name even where the path would stay inside, as in "a/../b", whereas "..a.png" merely
// begins with dots and passes unchanged.
TEST(SanitizeZipEntryName, TrimsTurnsBackslashesAndRefusesClimbing) {
  const std::pair<const char*, const char*> cases[] = {
      {"theme.json", "theme.json"},
      {"  theme.json ", "theme.json"},
      {"/theme.json", "theme.json"},
      {"\\theme.json", "theme.json"},
      {"a\\b.png", "a/b.png"},
      {"//x", "/x"},
      {"a/b", "a/b"},
      {"", ""},
      {"  ", ""},
      {"/", ""},
      {".", ""},
      {"..", ""},
      {"/..", ""},
      {"../theme.json", ""},
      {"..\\theme.json", ""},
      {"a/../b", ""},
      {"a/..", ""},
      {"..a.png", "..a.png"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeZipEntryName(in), want) << in;
}

// The full message is compared, not just the fact of a refusal, so each case also pins which check
// answers first. Moving a check in the importer can therefore fail a case although the package is
// still refused.
TEST_F(ThemeImportTest, RefusesEachBadPackageWithItsMessageAndLeavesNothing) {
  const std::string manifest = zipTestManifest("mine");
  auto entry = [](std::string name, std::string data) {
    return rawZipEntry{.name = std::move(name), .data = std::move(data)};
  };
  const rawZipEntry goodManifest = entry("theme.json", manifest);
  const rawZipEntry goodImage = entry("home.png", kZipTestPNG);
  // 17 MiB of zeros is one MiB over the 16 MiB image limit and deflates to very little.
  // Overwriting the start with the same number of PNG bytes keeps the length and makes the data
  // begin like a real image, so the size is what the case is refused for.
  std::string bomb(17 << 20, '\0');
  bomb.replace(0, kZipTestPNG.size(), kZipTestPNG);
  struct Case {
    std::string name;
    std::vector<rawZipEntry> entries;
    std::string want;
  };
  // Taken from the official list itself, so the case needs no edit when that list changes.
  const std::string official = officialPreferredOrder().front();
  // In the attribute cases the name looks like an ordinary image and only the Unix mode tells the
  // kind: 040755 carries the folder type bits and 0120777 the symlink ones. The "declared too
  // large" cases state 16777217 and 1048577 bytes, one over each limit, while the real data is
  // small, so the declared size alone refuses them. The bomb is the reverse: it declares 1000
  // bytes, passes that check, and is stopped while it is being inflated.
  const std::vector<Case> cases = {
      {"climbing name",
       {entry("../theme.json", manifest)},
       "theme package contains an empty or unsafe path"},
      {"climbing inside",
       {goodManifest, entry("a/../../home.png", kZipTestPNG)},
       "theme package contains an empty or unsafe path"},
      {"empty name", {entry("", manifest)}, "theme package contains an empty or unsafe path"},
      {"in a folder",
       {goodManifest, entry("a/home.png", kZipTestPNG)},
       R"(theme package may only contain root-level files (got "a/home.png"))"},
      {"backslash folder",
       {goodManifest, entry("a\\home.png", kZipTestPNG)},
       R"(theme package may only contain root-level files (got "a/home.png"))"},
      // A folder's name is a name with a slash: not root-level, before its type is looked at.
      {"folder entry",
       {goodManifest, entry("assets/", "")},
       R"(theme package may only contain root-level files (got "assets/"))"},
      {"equal but for case",
       {goodManifest, goodImage, entry("HOME.png", kZipTestPNG)},
       R"(theme package contains duplicate entry "HOME.png")"},
      {"folder attributes",
       {goodManifest, rawZipEntry{.name = "home.png", .data = "", .unixMode = 040755}},
       "theme package must not contain directories"},
      {"symlink attributes",
       {goodManifest,
        rawZipEntry{
            .name = "home.png", .data = "/etc/passwd", .unixMode = 0120777, .deflate = false}},
       "theme package must not contain symlinks"},
      {"image declared too large",
       {goodManifest,
        rawZipEntry{.name = "home.png", .data = kZipTestPNG, .declaredSize = (16u << 20) + 1}},
       R"(theme package entry "home.png" is too large)"},
      {"manifest declared too large",
       {rawZipEntry{.name = "theme.json", .data = manifest, .declaredSize = (1u << 20) + 1}},
       "theme manifest is too large"},
      {"a text file",
       {goodManifest, goodImage, entry("notes.txt", "hi")},
       R"(theme package contains disallowed file "notes.txt")"},
      {"upper-case extension",
       {goodManifest, entry("home.PNG", kZipTestPNG)},
       R"(theme package contains disallowed file "home.PNG")"},
      {"three images",
       {goodManifest, goodImage, entry("b.png", kZipTestPNG), entry("c.png", kZipTestPNG)},
       "theme package may contain at most two scene images"},
      {"no manifest", {goodImage}, "theme package missing theme.json"},
      {"base style id",
       {entry("theme.json", zipTestManifest("graphite")), goodImage},
       R"(cannot import over built-in theme id "graphite")"},
      {"official id",
       {entry("theme.json", zipTestManifest(official)), goodImage},
       fmt::format(R"(cannot import over built-in theme id "{}")", official)},
      {"image missing",
       {goodManifest},
       R"(manifest references scene image "home.png" but ZIP has none)"},
      {"a preview as well",
       {goodManifest, goodImage, entry("preview.webp", kZipTestPNG)},
       "ZIP contains scene image not referenced by manifest"},
      {"bomb: small declared, more inflated",
       {goodManifest, rawZipEntry{.name = "home.png", .data = bomb, .declaredSize = 1000}},
       R"(ZIP entry "home.png" exceeds size limit)"},
      {"not an image",
       {goodManifest, entry("home.png", "plain text")},
       "background image must be PNG, JPEG, or WebP"},
  };
  for (const Case& c : cases) {
    auto got = importThemePackZIP(Package(rawZip(c.entries)));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    // Checked after every case and not once at the end, so a leftover staging folder is reported
    // under the name of the case that made it.
    EXPECT_TRUE(TmpNames().empty()) << c.name;
  }
  // The text begins with the letters "PK", as ZIP signatures do, but has no archive structure
  // after them. Only the start of the message is compared, so the reason that follows it may
  // change freely.
  auto notZip = importThemePackZIP(Package("PK not really a zip"));
  ASSERT_FALSE(notZip);
  EXPECT_TRUE(notZip.error().Message().starts_with("invalid theme ZIP: "))
      << notZip.error().Message();
  auto badJSON = importThemePackZIP(Package(rawZip({entry("theme.json", "{nope"), goodImage})));
  ASSERT_FALSE(badJSON);
  EXPECT_TRUE(badJSON.error().Message().starts_with("theme manifest JSON: "))
      << badJSON.error().Message();
  EXPECT_TRUE(TmpNames().empty());
  // A refused import must not touch the store either: even its root folder has not been created.
  EXPECT_FALSE(fs::exists(themesRootDir()));
}

// These packages are refused from the archive's own records, before the entry rules of the
// previous test apply. The messages show which stage answered: they all start with "invalid theme
// ZIP", unlike those about names, types or images.
TEST_F(ThemeImportTest, BoundsTheDirectoryAndTheCompressionBeforeTheReaderLoadsIt) {
  const std::string manifest = zipTestManifest("mine");
  // Gives n + 1 records, since the manifest comes first: images(16) makes 17, one over the limit
  // of 16, and images(15) makes exactly 16.
  auto images = [](int n) {
    std::vector<rawZipEntry> out{{.name = "theme.json", .data = zipTestManifest("mine")}};
    for (int i = 0; i < n; ++i)
      out.push_back({.name = fmt::format("i{}.png", i), .data = kZipTestPNG});
    return out;
  };
  // Nine records of about 125 KiB each: few, but over 1 MiB together.
  std::vector<rawZipEntry> long9;
  // One record takes 46 fixed bytes, a 60000-byte name and a 65535-byte comment, 125581 in all.
  // Nine make 1130229 bytes, over the limit of 1048576, where eight would make 1004648 and fit.
  // The names start with different letters, so no two are equal.
  for (int i = 0; i < 9; ++i)
    long9.push_back({.name = std::string(60000, static_cast<char>('a' + i)),
                     .data = "x",
                     .comment = std::string(65535, 'c')});
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // An end record that tells the truth is refused by its own figures, and the message quotes them:
  // 17 records, or the exact byte size. When it understates them, claiming 3 records or 46 bytes,
  // the limit has to be found in the directory itself, and the message says only that it was
  // passed. The "no end record" case cuts off the last 22 bytes, the length of an end record
  // without a comment. The local header cases give a method there that differs from what the
  // directory says.
  const std::vector<Case> cases = {
      {"17 records declared", rawZip(images(16)),
       "invalid theme ZIP: 17 central directory records, at most 16"},
      {"17 records behind an end record claiming 3", rawZip(images(16), {}, {.records = 3}),
       "invalid theme ZIP: more than 16 central directory records"},
      {"17 records declared by the ZIP64 end record",
       rawZip(images(1), {}, {.records = 17, .zip64 = true}),
       "invalid theme ZIP: 17 central directory records, at most 16"},
      {"a large directory", rawZip(long9),
       fmt::format("invalid theme ZIP: central directory of {} bytes exceeds 1048576 bytes",
                   9 * (46 + 60000 + 65535))},
      {"a large directory the ZIP64 end record calls small",
       rawZip(long9, {}, {.size = 46, .zip64 = true}),
       "invalid theme ZIP: central directory exceeds 1048576 bytes"},
      {"no end record", rawZip(images(1)).substr(0, rawZip(images(1)).size() - 22),
       "invalid theme ZIP: no end of central directory record"},
      // Stored and Deflate only, in the directory and in the local header the reader decodes by.
      {"LZMA", rawZip({{.name = "theme.json", .data = manifest, .method = 14}}),
       "invalid theme ZIP: unsupported compression method 14"},
      {"PPMd in the local header only",
       rawZip({{.name = "theme.json", .data = manifest},
               {.name = "home.png", .data = kZipTestPNG, .deflate = false, .localMethod = 98}}),
       "invalid theme ZIP: unsupported compression method 98"},
      {"zstd behind a self-extracting prefix",
       rawZip({{.name = "theme.json", .data = manifest, .deflate = false, .localMethod = 93}},
              std::string(100, 'x')),
       "invalid theme ZIP: unsupported compression method 93"},
  };
  for (const Case& c : cases) {
    auto got = importThemePackZIP(Package(c.bytes));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    // Refusals at this early stage must leave no staging folder either.
    EXPECT_TRUE(TmpNames().empty()) << c.name;
  }

  // What passes: 16 records reach the entry checks; a true ZIP64 end record, stored and
  // Deflate entries import.
  EXPECT_EQ(importThemePackZIP(Package(rawZip(images(15)))).error().Message(),
            "theme package may contain at most two scene images");
  auto got =
      importThemePackZIP(Package(rawZip({{.name = "theme.json", .data = manifest, .deflate = false},
                                         {.name = "home.png", .data = kZipTestPNG}},
                                        {}, {.zip64 = true})));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(testsupport::FileText(got->staging + "/home.png"), kZipTestPNG);
  fs::remove_all(got->staging);
}

TEST_F(ThemeImportTest, RefusesLinksFoldersAndOversizedFilesBeforeOpeningThem) {
  // With an empty image name the manifest asks for no picture, so one entry makes a complete
  // package. The link below points at this sound file, so its refusal can only be about being a
  // link.
  const std::string valid = rawZip({{.name = "theme.json", .data = zipTestManifest("mine", "")}});
  const std::string real = Package(valid);
  fs::create_symlink(real, tmp_ / "link.kestovan-theme");
  EXPECT_EQ(importThemePackZIP(tmp_ / "link.kestovan-theme").error().Message(),
            "theme package must not be a symlink");
  // The folder's name ends in ".zip" to show that the kind of file decides, not its extension.
  fs::create_directories(tmp_ / "folder.zip");
  EXPECT_EQ(importThemePackZIP(tmp_ / "folder.zip").error().Message(),
            "theme package must be a regular file");

  // Exactly the limit is read: a valid package padded in front to the size (offsets count the
  // padding, as a self-extracting archive's do).
  const rawZipEntry image{.name = "home.png", .data = kZipTestPNG, .deflate = false};
  const std::vector<rawZipEntry> entries = {{.name = "theme.json", .data = zipTestManifest("mine")},
                                            image};
  // The size without padding is measured first; the prefix then fills the rest up to the limit of
  // 37748736 bytes, which is 36 MiB. The image is stored and not deflated.
  const size_t bare = rawZip(entries).size();
  const std::string atLimit =
      rawZip(entries, std::string(static_cast<size_t>(kThemePackageMaxBytes) - bare, 'x'));
  // Guards the test itself: if rawZip did not add the prefix byte for byte, the import below would
  // no longer be testing the limit.
  ASSERT_EQ(atLimit.size(), static_cast<size_t>(kThemePackageMaxBytes));
  auto got = importThemePackZIP(Package(atLimit, "limit.zip"));
  ASSERT_TRUE(got) << got.error().Message();
  // Deleted here so that the check at the end of the test sees only what the refused imports left.
  fs::remove_all(got->staging);
  // One byte more is refused by its size: the archive is never opened, or this garbage would
  // fail as an invalid ZIP.
  const std::string over(static_cast<size_t>(kThemePackageMaxBytes) + 1, 'x');
  EXPECT_EQ(importThemePackZIP(Package(over, "over.zip")).error().Message(),
            "theme package exceeds 37748736 bytes");
  EXPECT_TRUE(TmpNames().empty());
}

TEST_F(ThemeImportTest, ExtractsTheManifestAndImagesUnderTheManifestsSpelling) {
  // "THEME.JSON" in capitals and with a leading slash is the manifest; the manifest's image
  // "Home.png" is satisfied by the entry "home.png" and written under its own spelling.
  const std::string manifest = zipTestManifest("mine", "Home.png", "task.webp");
  const std::string webp = control::testing::WebPBytes(3, 2);
  auto got = importThemePackZIP(Package(rawZip({
      {.name = "home.png", .data = kZipTestPNG},
      {.name = "/THEME.JSON", .data = manifest},
      {.name = "task.webp", .data = webp},
  })));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->manifest.id, "mine");
  EXPECT_TRUE(fs::path(got->staging).filename().string().starts_with("kestovan-theme-import-"));
  // The staging folder sits directly in TMPDIR. TmpNames looks in that same place, so this also
  // shows that its empty results elsewhere mean something.
  EXPECT_EQ(fs::path(got->staging).parent_path(), fs::path(tmp_ / "tmp"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(got->staging)) {
    names.push_back(e.path().filename());
    EXPECT_EQ(fs::status(e.path()).permissions(), fs::perms(0644)) << names.back();
  }
  // A directory is listed in no fixed order, so the names are sorted before comparing. Capitals
  // sort before small letters in byte order, which puts "Home.png" first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Home.png", "task.webp", "theme.json"}));
  EXPECT_EQ(testsupport::FileText(got->staging + "/Home.png"), kZipTestPNG);
  // The staged manifest is the parsed one encoded again, so it is compared with the encoder's
  // output and not with the bytes that went into the package.
  EXPECT_EQ(testsupport::FileText(got->staging + "/theme.json"),
            encodeThemeManifest(got->manifest));
  fs::remove_all(got->staging);
}

TEST_F(ThemeImportTest, ExportWritesManifestFirstThenImagesWithNamesOnly) {
  StorePack("mine");
  // Neither "out" nor "sub" exists yet, so the export has to create both. The name ends in ".zip",
  // which is kept, with the package extension added after it.
  const std::string dest = tmp_ / "out/sub/mine.zip";
  auto err = exportThemePackZIP("mine", dest);
  ASSERT_FALSE(err) << err.Message();
  const std::string written = dest + ".kestovan-theme";
  ASSERT_TRUE(fs::exists(written));
  EXPECT_EQ(fs::status(written).permissions(), fs::perms(0644));
  // unzip -Z1 prints one name per line in archive order, so a single comparison checks the names,
  // their order and that nothing else is inside.
  EXPECT_EQ(runTool({"unzip", "-Z1", written}), "theme.json\nhome.png\ntask.png\n");
  // Every entry Deflate-compressed under its name alone: no time, extra field, comment or
  // attributes, in the central directory (zipinfo) and in the local headers (read here).
  const std::string info = runTool({"zipinfo", "-v", written});
  auto count = [&](std::string_view want) {
    size_t n = 0;
    for (size_t at = info.find(want); at != std::string::npos; at = info.find(want, at + 1)) ++n;
    return n;
  };
  // These lines must match zipinfo's output character for character, spaces included. Each is
  // expected three times, once for each entry.
  for (std::string_view want : {
           "compression method:                             deflated",
           "file last modified on (DOS date/time):          1980 000 0 00:00:00",
           "length of extra field:                          0 bytes",
           "length of file comment:                         0 characters",
           "non-MSDOS external file attributes:             000000 hex",
       }) {
    EXPECT_EQ(count(want), 3u) << want << "\n" << info;
  }
  EXPECT_EQ(count("There is no zipfile comment."), 1u) << info;
  const std::string bytes = testsupport::FileText(written);
  // Reads n bytes as a little-endian number by starting at the last one: 50 4b 03 04 gives
  // 0x04034b50. The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended
  // and spoiling the higher bits.
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  size_t at = 0;
  for (std::string_view name : {"theme.json", "home.png", "task.png"}) {
    // An ASSERT, because the step to the next header is computed from this one's fields; a wrong
    // position would make every later read meaningless.
    ASSERT_EQ(le(at, 4), 0x04034b50u) << name;
    EXPECT_EQ(le(at + 10, 4), 0u) << name << ": time and date";
    EXPECT_EQ(le(at + 28, 2), 0u) << name << ": extra field";
    EXPECT_EQ(bytes.substr(at + 30, le(at + 26, 2)), name);
    // The next header starts after 30 fixed bytes, the name (length at 26), the extra field
    // (length at 28) and the compressed data (size at 18). For "theme.json" that is 30 + 10 + 0
    // plus the data. The walk works only while the local header holds the real compressed size and
    // no data descriptor follows the data.
    at += 30 + le(at + 26, 2) + le(at + 28, 2) + le(at + 18, 4);
  }
  // Nothing else beside the package.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(tmp_ / "out/sub"))
    beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"mine.zip.kestovan-theme"});

  // Imported back: the same manifest and images.
  auto stored = loadUserThemeManifest("mine");
  ASSERT_TRUE(stored);
  auto back = importThemePackZIP(written);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->manifest, *stored);
  EXPECT_EQ(testsupport::FileText(back->staging + "/home.png"), kZipTestPNG);
  EXPECT_EQ(testsupport::FileText(back->staging + "/task.png"), kZipTestPNG + "task");
  fs::remove_all(back->staging);

  // A second export replaces the file; a name ending in the extension in capitals keeps it.
  ASSERT_FALSE(exportThemePackZIP(" mine ", written));
  // The export just above was given the id with spaces around it and still found the pack, so the
  // id is trimmed before the lookup.
  ASSERT_FALSE(exportThemePackZIP("mine", tmp_ / "out/MINE.KESTOVAN-THEME"));
  EXPECT_TRUE(fs::exists(tmp_ / "out/MINE.KESTOVAN-THEME"));
}

TEST_F(ThemeImportTest, ExportFailuresLeaveNoFile) {
  StorePack("mine");
  // Removing a picture behind the store's back leaves a manifest that names a file which is gone.
  fs::remove(themeDir("mine") + "/task.png");
  const std::string dest = tmp_ / "out/mine.kestovan-theme";
  auto err = exportThemePackZIP("mine", dest);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            fmt::format("open {}/task.png: no such file or directory", themeDir("mine")));
  // The pictures are read before the destination is touched, so not even the parent folder has
  // been made.
  EXPECT_FALSE(fs::exists(tmp_ / "out"));

  EXPECT_EQ(exportThemePackZIP("graphite", dest).Message(),
            "built-in themes cannot be exported; create a copy first");
  EXPECT_EQ(exportThemePackZIP(officialPreferredOrder().front(), dest).Message(),
            "built-in themes cannot be exported; create a copy first");

  // From here writeThemeZip is called directly, since a stored pack cannot easily lack bytes that
  // its manifest promises. Each picture the manifest names must come with its bytes, and the two
  // have messages of their own.
  auto m = parseThemePackManifest(zipTestManifest("mine", "home.png", "task.png"));
  ASSERT_TRUE(m);
  EXPECT_EQ(writeThemeZip(dest, *m, std::nullopt, "x").Message(), "missing background image bytes");
  EXPECT_EQ(writeThemeZip(dest, *m, kZipTestPNG, std::nullopt).Message(),
            "missing task background image bytes");
  // The manifest was valid when parsed and is spoiled afterwards: the writer checks it again and
  // does not rely on the parser.
  m->name = "";
  EXPECT_EQ(writeThemeZip(dest, *m, kZipTestPNG, kZipTestPNG).Message(),
            "theme name must be 1\u201380 characters");
  // Puts the missing picture back, so the failures that follow can come only from the destination.
  testsupport::WriteFile(themeDir("mine") + "/task.png", kZipTestPNG + "task");
  // A destination that is a folder: the package is written aside, the move fails, and the
  // temporary file goes; the folder keeps what it held.
  fs::create_directories(tmp_ / "out/taken.kestovan-theme");
  testsupport::WriteFile(tmp_ / "out/taken.kestovan-theme/keep", "kept");
  auto moved = exportThemePackZIP("mine", tmp_ / "out/taken.kestovan-theme");
  ASSERT_TRUE(moved);
  // The message names the temporary file: it lies in the destination's own folder, which keeps the
  // final rename within one folder.
  EXPECT_TRUE(moved.Message().starts_with(fmt::format("rename {}/.export-theme-", tmp_ / "out")))
      << moved.Message();
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(tmp_ / "out")) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"taken.kestovan-theme"});
  std::vector<std::string> inside;
  for (const auto& e : fs::directory_iterator(tmp_ / "out/taken.kestovan-theme"))
    inside.push_back(e.path().filename());
  EXPECT_EQ(inside, std::vector<std::string>{"keep"});
  EXPECT_EQ(testsupport::FileText(tmp_ / "out/taken.kestovan-theme/keep"), "kept");
  // Cleared so that the last check of the test can again show that no "out" folder appears.
  fs::remove_all(tmp_ / "out");

  // A destination folder that is a file: the temporary file cannot be made, nothing is left.
  testsupport::WriteFile(tmp_ / "afile", "x");
  // The manifest names no picture, so passing no bytes is correct and the unusable folder is the
  // only reason left for an error.
  EXPECT_TRUE(writeThemeZip(tmp_ / "afile/mine",
                            *parseThemePackManifest(zipTestManifest("mine", "")), std::nullopt));
  EXPECT_FALSE(fs::exists(tmp_ / "out"));
}

// The extension is added and never swapped in, so "a.zip" becomes "a.zip.kestovan-theme". One that
// is already there in other letters counts as present and keeps the spelling it was given.
TEST(ThemePackagePath, AppendsTheExtensionUnlessPresentInAnyCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"/x/a.zip", "/x/a.zip.kestovan-theme"},
      {"/x/a", "/x/a.kestovan-theme"},
      {"/x/a.kestovan-theme", "/x/a.kestovan-theme"},
      {"/x/a.Kestovan-Theme", "/x/a.Kestovan-Theme"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(themePackagePath(in), want) << in;
}

}  // namespace
}  // namespace kestovan::desktop
