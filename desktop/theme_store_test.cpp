/*
 * Exercises the theme store against real folders, with the state directory and TMPDIR pointed into
 * a temporary directory for the length of a test. Tests build a source folder, publish it, then
 * check the result twice: through the store's own functions and by the raw names left in the
 * themes folder. The backup road is forced by an exchange hook that returns EINVAL. Interrupted
 * replaces run in a child process that reports the step it reached and waits there; the parent
 * kills it and then looks at what the store makes of the remains.
 */
#include "desktop/theme_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/env.h"
#include "desktop/theme_image.h"
#include "desktop/theme_official.h"
#include "desktop/theme_pack.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

// A complete 1×1 PNG.
const std::string kStorePNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
    "\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);

// The stream is a temporary, so the file is closed, and its data written out, when the statement
// ends. Existing content is replaced. A failed open is silent, so the parent folder has to exist.
void writeStoreFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}
// A missing file reads as an empty string, which then shows up as a mismatch with the expected
// content.
std::string readStoreFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The values go in unescaped, so id, name and image must not hold quotes or backslashes.
std::string storePackJSON(std::string_view id, std::string_view name,
                          std::string_view image = "home.png") {
  // Doubled braces are fmt's escape for a literal brace; only the single pairs are filled, in the
  // order id, name, image.
  return fmt::format(R"({{
  "schemaVersion": 2,
  "id": "{}",
  "name": "{}",
  "baseStyle": "graphite",
  "tokens": {{}},
  "recipes": {{"density": "comfortable", "corners": "soft"}},
  "background": {{"image": "{}", "focusX": 0.5, "focusY": 0.5, "homeOpacity": 1,
                  "taskOpacity": 0.5, "overlayStrength": 0.2}}
}})",
                     id, name, image);
}

// A pack folder as a package extraction would leave it: "theme.json" and its image.
void makeStorePackSource(const std::string& dir, std::string_view id, std::string_view name) {
  fs::create_directories(dir);
  writeStoreFile(dir + "/theme.json", storePackJSON(id, name));
  writeStoreFile(dir + "/home.png", kStorePNG);
}

// A missing folder gives an empty list, since the error_code overload does not throw. Names
// starting with a dot are included, so comparing the result with just "pack" also proves that no
// staging folder or backup is left. Sorting is needed because directory order is unspecified.
std::vector<std::string> storeNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A load failure comes back as its message in angle brackets, so a failed comparison shows the
// reason and no error result is dereferenced.
std::string storePackName(std::string_view id) {
  auto m = loadUserThemeManifest(id);
  return m ? m->name : "<" + m.error().Message() + ">";
}

// An id the official registry owns.
std::string anOfficialID() {
  // With an empty registry the result is "", and the callers then skip their official-id checks.
  const auto& order = officialPreferredOrder();
  return order.empty() ? "" : order.front();
}

// GoogleTest builds a new fixture object for each test, so no pack carries over from one test to
// the next.
class ThemeStoreTest : public ::testing::Test {
 protected:
  // The TMPDIR folder has to exist before staging folders can be made in it. The state folder is
  // not created here, so the store's functions have to cope with its absence.
  ThemeStoreTest() : env_(envFor(tmp_)) { fs::create_directories(tmp_ / "tmp"); }

  // Static because it runs in the constructor's initializer list, before env_ exists. It copies
  // the current environment and changes two entries, so other settings stay as they were.
  static std::map<std::string, std::string> envFor(const testsupport::TempDir& tmp) {
    auto vars = base::env::Snapshot();
    vars["KESTOVAN_STATE_HOME"] = tmp / "state";
    vars["TMPDIR"] = tmp / "tmp";
    return vars;
  }

  // Publishes a pack named `name` through a fresh source folder.
  void publish(std::string_view id, std::string_view name, bool replace = false) {
    // The counter gives src-0, src-1 and so on, so a second publish in one test never mixes with
    // files of the first source.
    const std::string src = tmp_ / fmt::format("src-{}", counter_++);
    makeStorePackSource(src, id, name);
    auto err = publishThemeDir(id, src, replace);
    // A fatal assertion in a helper returns only from the helper; the calling test goes on unless
    // it checks for the failure itself.
    ASSERT_FALSE(err) << err.Message();
  }

  // Runs a replace of "pack" from `src` in a child on the given road ("exchange" or "backup")
  // and kills it once it reports `step`.
  void killReplaceAt(const std::string& src, const std::string& road, const std::string& step) {
    // The "out" pipe carries the child's step line. Nothing is ever written to "in": its open
    // write end only keeps the child blocked in read.
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = testsupport::SpawnChild("theme_replace_until_killed", {src, step, road},
                                              {.in = in[0], .out = out[1]});
    ::close(in[0]);
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    std::string line;
    // The read ends at the newline, or at end of file if the child exits without reporting. The
    // latter works only because the parent has closed its own copy of the write end; with that
    // open, the loop would wait forever.
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    // The line proves that the child has reached the step and is now waiting, so the kill lands
    // between two known changes to the store.
    ASSERT_EQ(line, step);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // 128 + 9 = 137 means killed by the signal, distinct from the child's own exit codes 1 to 4.
    // The write end of "in" is closed only after this wait, since closing it sooner would let the
    // child leave with 4.
    EXPECT_EQ(testsupport::WaitChild(pid), 128 + SIGKILL);
    ::close(in[1]);
  }

  // Takes the backups of every pack, not just "pack".
  std::vector<std::string> backupNames() {
    std::vector<std::string> out;
    for (const auto& n : storeNames(themesRootDir()))
      if (n.find(".bak-") != std::string::npos) out.push_back(n);
    return out;
  }

  // Must be declared before env_: the constructor derives the variables from it, and members are
  // destroyed in reverse, so the environment is restored before the directory goes.
  testsupport::TempDir tmp_;
  base::env::ScopedOverride env_;
  int counter_ = 0;
};

TEST_F(ThemeStoreTest, ListingTakesOnlyPackFolders) {
  // A store that has never been written lists as empty and is not an error.
  auto none = listUserThemeIDs();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  const std::string root = themesRootDir();
  // Only "alpha", "linked-target" and "zeta" are to be listed. Among the rest, "Upper" and "a.b"
  // are not valid ids, "graphite" is a built-in base style and "no-manifest" lacks its
  // "theme.json".
  std::vector<std::string> folders = {"zeta", "alpha",    "Upper",       ".hidden",
                                      "a.b",  "graphite", "no-manifest", "linked-target"};
  if (!anOfficialID().empty()) folders.push_back(anOfficialID());
  for (const auto& f : folders) {
    fs::create_directories(root + "/" + f);
    if (f != "no-manifest") writeStoreFile(root + "/" + f + "/theme.json", "not even parsed");
  }
  // The link leads to a folder that is itself listed, so its absence from the result comes from
  // being a link and not from a bad target.
  fs::create_directory_symlink(root + "/linked-target", root + "/linked");
  writeStoreFile(root + "/plain-file", "x");
  auto ids = listUserThemeIDs();
  ASSERT_TRUE(ids) << ids.error().Message();
  // The manifests hold no JSON, yet their folders are listed: a listing asks only that the file be
  // there. The result is sorted, although "zeta" was created first.
  EXPECT_EQ(*ids, (std::vector<std::string>{"alpha", "linked-target", "zeta"}));
}

TEST_F(ThemeStoreTest, StateFileVersionsAndBaseStyles) {
  // Nothing saved yet.
  EXPECT_EQ(loadThemeDesktopState().schemaVersion, 2);
  EXPECT_EQ(loadThemeDesktopState().activeThemeId, "");

  // A base style is stored as no active pack, so the key is left out altogether; the spaces around
  // an id are trimmed.
  ASSERT_FALSE(saveThemeDesktopState(" graphite "));
  EXPECT_EQ(readStoreFile(themeStatePath()), "{\n  \"schemaVersion\": 2\n}");
  ASSERT_FALSE(saveThemeDesktopState(" my-pack "));
  EXPECT_EQ(readStoreFile(themeStatePath()),
            "{\n  \"schemaVersion\": 2,\n  \"activeThemeId\": \"my-pack\"\n}");
  // The mask keeps just the nine permission bits for the comparison.
  EXPECT_EQ((fs::status(themeStatePath()).permissions() & fs::perms::all), fs::perms(0644));

  // A missing schemaVersion reads as 1 and keeps the id. A value of the wrong kind discards the
  // whole file for the defaults: with version 1.5 even the well-formed id "x" is dropped and the
  // result is version 2 with no id.
  struct Case {
    std::string content;
    int version;
    std::string active;
  } cases[] = {
      {R"({"activeThemeId": " carbon "})", 1, "carbon"},
      {R"({"schemaVersion": 2, "activeThemeId": "x"})", 2, "x"},
      {R"({"schemaVersion": 1.5, "activeThemeId": "x"})", 2, ""},
      {R"({"schemaVersion": "2", "activeThemeId": "x"})", 2, ""},
      {R"({"activeThemeId": 7})", 2, ""},
      {"not json", 2, ""},
      {"[]", 2, ""},
  };
  for (const auto& c : cases) {
    // Written directly, past the save function; the folder exists by now because of the saves
    // above.
    writeStoreFile(themeStatePath(), c.content);
    const auto st = loadThemeDesktopState();
    EXPECT_EQ(st.schemaVersion, c.version) << c.content;
    EXPECT_EQ(st.activeThemeId, c.active) << c.content;
  }
}

TEST_F(ThemeStoreTest, ResolveActiveThemeID) {
  publish("kept", "Kept");
  publish("broken", "Broken");
  // Spoiled after the publish, because a publish checks the manifest and would refuse this one.
  writeStoreFile(themeManifestPath("broken"), R"({"schemaVersion": 9})");
  publish("gone", "Gone");
  fs::remove_all(themeDir("gone"));

  // A stored id survives only if its pack can be loaded. "../kept" gives nothing although "kept"
  // exists: an id with a path in it is rejected, not reduced to its last element.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},       {"  ", ""},   {"graphite", ""}, {" kept ", "kept"},
      {"broken", ""}, {"gone", ""}, {"never", ""},    {"../kept", ""},
  };
  // An official id resolves to itself without any folder in the user's store.
  if (!anOfficialID().empty()) cases.push_back({anOfficialID(), anOfficialID()});
  for (const auto& [stored, want] : cases) EXPECT_EQ(resolveActiveThemeID(stored), want) << stored;
}

TEST_F(ThemeStoreTest, PublishNewThenReplaceOnBothRoads) {
  publish("pack", "First");
  EXPECT_EQ(storePackName("pack"), "First");
  EXPECT_TRUE(userThemeExists(" pack "));

  // Refused before anything is copied: the source need not even exist.
  auto refused = publishThemeDir("pack", tmp_ / "missing", false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), R"(theme "pack" already exists (set replace to overwrite))");

  publish("pack", "Second", true);
  EXPECT_EQ(storePackName("pack"), "Second");
  // The old pack, which a swap leaves under the staging name, has to be gone as well.
  EXPECT_EQ(storeNames(themesRootDir()), std::vector<std::string>{"pack"});

  // A file system without the exchange: the backup road, its backup removed afterwards.
  const std::string src = tmp_ / "third";
  makeStorePackSource(src, "pack", "Third");
  std::vector<std::string> steps;
  detail::ThemePublishOps ops;
  // EINVAL is what renameat2 returns when the file system does not support the flag, and it sends
  // the publish to the backup road.
  ops.exchange = [](const std::string&, const std::string&) { return EINVAL; };
  ops.step = [&](std::string_view s) { steps.emplace_back(s); };
  auto err = detail::publishThemeDirWith("pack", src, true, ops);
  ASSERT_FALSE(err) << err.Message();
  // There is no "exchanged" between the steps, as a step is reported only once it has changed the
  // store.
  EXPECT_EQ(steps, (std::vector<std::string>{"staged", "backed-up", "moved"}));
  EXPECT_EQ(storePackName("pack"), "Third");
  EXPECT_EQ(storeNames(themesRootDir()), std::vector<std::string>{"pack"});

  // An exchange that fails otherwise changes nothing.
  ops.exchange = [](const std::string&, const std::string&) { return EPERM; };
  // EPERM does not mean that the exchange is unsupported, so the publish gives up here and does
  // not try the backup road.
  err = detail::publishThemeDirWith("pack", src, true, ops);
  ASSERT_TRUE(err);
  EXPECT_EQ(storePackName("pack"), "Third");
  // The staged copy is removed on failure too.
  EXPECT_EQ(storeNames(themesRootDir()), std::vector<std::string>{"pack"});
}

TEST_F(ThemeStoreTest, FailedPublishLeavesTheStoreUnchanged) {
  publish("pack", "Old");
  // The raw text, so that any rewrite of the manifest is noticed, even one that still parses.
  const std::string oldManifest = readStoreFile(themeManifestPath("pack"));

  // Each case starts from a complete source folder, and shape then spoils one thing in it. An
  // empty want accepts any message.
  struct Case {
    std::string label;
    std::string id;
    std::function<void(const std::string&)> shape;
    std::string want;  // the message, or its start
  };
  // The fifo has no writer, so a copy that opened it in the ordinary blocking way would hang the
  // test instead of failing with "read ".
  const std::vector<Case> cases = {
      {"mismatch", "pack",
       [](const std::string& d) { writeStoreFile(d + "/theme.json", storePackJSON("other", "X")); },
       R"(theme id mismatch: manifest "other" vs directory "pack")"},
      {"subfolder", "pack", [](const std::string& d) { fs::create_directory(d + "/sub"); },
       "theme package must not contain subdirectories"},
      {"symlink", "pack",
       [](const std::string& d) { fs::create_symlink("/etc/passwd", d + "/a-link"); },
       "theme package must not contain symlinks"},
      {"no manifest", "pack", [](const std::string& d) { fs::remove(d + "/theme.json"); }, "open "},
      {"fifo", "pack",
       [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/f.png").c_str(), 0644), 0); }, "read "},
      {"missing image", "pack", [](const std::string& d) { fs::remove(d + "/home.png"); }, ""},
      {"bad id", "Pack", [](const std::string&) {}, "invalid theme id"},
      {"base style", " graphite ", [](const std::string&) {},
       "built-in themes cannot be overwritten"},
  };
  for (const auto& c : cases) {
    const std::string src = tmp_ / ("case-" + c.label);
    makeStorePackSource(src, "pack", "New");
    c.shape(src);
    // Replace is set, so that no case is refused merely because "pack" already exists.
    auto err = publishThemeDir(c.id, src, true);
    ASSERT_TRUE(err) << c.label;
    EXPECT_TRUE(err.Message().starts_with(c.want)) << c.label << ": " << err.Message();
    EXPECT_EQ(storeNames(themesRootDir()), std::vector<std::string>{"pack"}) << c.label;
    EXPECT_EQ(readStoreFile(themeManifestPath("pack")), oldManifest) << c.label;
  }
  if (!anOfficialID().empty()) {
    // The source left by the "mismatch" case names "other" in its manifest, yet the error is about
    // the built-in id: the id is checked before the manifest is compared.
    auto err = publishThemeDir(anOfficialID(), tmp_ / "case-mismatch", true);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "built-in themes cannot be overwritten");
  }
}

TEST_F(ThemeStoreTest, CopyLimitIsSeventeenMiB) {
  const std::string big = tmp_ / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    // The limit is 17 * 1024 * 1024 = 17825792 bytes, and a file of exactly that size must still
    // be copied.
    out << std::string(static_cast<size_t>(kThemeCopyFileLimit), 'a');
  }
  auto err = copyFileLimited(big, tmp_ / "copy.bin", kThemeCopyFileLimit);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(fs::file_size(tmp_ / "copy.bin"), static_cast<uintmax_t>(kThemeCopyFileLimit));
  EXPECT_EQ((fs::status(tmp_ / "copy.bin").permissions() & fs::perms::all), fs::perms(0644));

  { std::ofstream(big, std::ios::binary | std::ios::app) << 'b'; }
  // One appended byte makes 17825793, the smallest size to be refused. The message gives the base
  // name only, not the full path.
  err = copyFileLimited(big, tmp_ / "copy2.bin", kThemeCopyFileLimit);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "file too large: big.bin");

  // The tree copy uses the same limit.
  const std::string src = tmp_ / "tree";
  fs::create_directories(src);
  fs::rename(big, src + "/big.bin");
  fs::create_directories(tmp_ / "dest");
  err = copyThemeTree(src, tmp_ / "dest");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "file too large: big.bin");
}

TEST_F(ThemeStoreTest, DeleteCases) {
  publish("pack", "P");
  struct Case {
    std::string id, want;
  } cases[] = {
      {"nope", R"(theme "nope" not found)"}, {"graphite", "built-in themes cannot be deleted"},
      {"a/b", "invalid theme id"},           {"..", "invalid theme id"},
      {"../pack", "invalid theme id"},       {"a.b", "invalid theme id"},
  };
  // "../pack" fails on its form although "pack" exists; the successful delete after the loop shows
  // that none of these calls touched the pack.
  for (const auto& c : cases) {
    auto err = deleteUserTheme(c.id);
    ASSERT_TRUE(err) << c.id;
    EXPECT_EQ(err.Message(), c.want);
  }
  ASSERT_FALSE(deleteUserTheme(" pack "));
  EXPECT_TRUE(storeNames(themesRootDir()).empty());

  // A backup left beside a replaced pack goes with it, so a listing cannot bring the old
  // version of a deleted pack back.
  publish("pack", "New");
  // Made by hand in the form a stopped replace leaves: the pack's id, ".bak-" and a suffix.
  fs::create_directories(themesRootDir() + "/pack.bak-123");
  writeStoreFile(themesRootDir() + "/pack.bak-123/theme.json", storePackJSON("pack", "Old"));
  ASSERT_FALSE(deleteUserTheme("pack"));
  auto ids = listUserThemeIDs();
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  // The raw names are checked as well, since a listing leaves out entries that are not packs.
  EXPECT_TRUE(storeNames(themesRootDir()).empty());
}

TEST_F(ThemeStoreTest, ImagePathsStayInsideThePack) {
  publish("pack", "P");
  const std::string dir = themeDir("pack");

  // Spaces are trimmed and the name is cut to its last element, so " ../../elsewhere/home.png "
  // becomes "home.png" inside the pack.
  auto reduced = resolveThemeImageAbs(" pack ", " ../../elsewhere/home.png ");
  ASSERT_TRUE(reduced) << reduced.error().Message();
  EXPECT_EQ(*reduced, dir + "/home.png");

  // Missing: the unresolved path, the later open fails.
  auto missing = resolveThemeImageAbs("pack", "absent.webp");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(*missing, dir + "/absent.webp");

  writeStoreFile(tmp_ / "outside.png", kStorePNG);
  fs::create_symlink(tmp_ / "outside.png", dir + "/out.png");
  // A link that stays inside the pack is accepted, and the result is the path of its target, not
  // of the link.
  fs::create_symlink("home.png", dir + "/in.png");
  auto in = resolveThemeImageAbs("pack", "in.png");
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(*in, dir + "/home.png");

  // "out.png" has a valid name and fails only once its link is followed. "home.gif" is refused by
  // its name, with no such file in the pack. "graphite" is a base style, so it has no user folder
  // to look in.
  struct Case {
    std::string id, name, want;
  } cases[] = {
      {"pack", "out.png", "image path escapes theme directory"},
      {"pack", "home.gif", "invalid image name"},
      {"pack", "", "invalid image name"},
      {"pack", "..", "invalid image name"},
      {"graphite", "home.png", "invalid theme id"},
      {"../pack", "home.png", "invalid theme id"},
  };
  for (const auto& c : cases) {
    auto r = resolveThemeImageAbs(c.id, c.name);
    // The result is dereferenced only when the assertion fails, which is just when it holds a
    // path.
    ASSERT_FALSE(r) << c.id << " " << c.name << " gave " << *r;
    EXPECT_EQ(r.error().Message(), c.want) << c.id << " " << c.name;
  }
}

TEST_F(ThemeStoreTest, DigestIsTheStartOfTheSHA256) {
  writeStoreFile(tmp_ / "a.png", "hello");
  auto d = themeFileDigest(tmp_ / "a.png");
  ASSERT_TRUE(d) << d.error().Message();
  // Sixteen hex digits are the first 8 of the hash's 32 bytes.
  EXPECT_EQ(*d, base::Sha256Hex("hello").substr(0, 16));
  // The fixed value also catches a change in the hash helper that the comparison above would
  // share.
  EXPECT_EQ(*d, "2cf24dba5fb0a30e");

  // Only the first 16 MiB + 1 bytes count.
  const std::string head(16777217, 'x');
  // 16 * 1024 * 1024 + 1 = 16777217 bytes are hashed, so the four bytes of "tail" do not change
  // the digest. Files that differ only beyond that point get the same one.
  writeStoreFile(tmp_ / "big.png", head + "tail");
  d = themeFileDigest(tmp_ / "big.png");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d, base::Sha256Hex(head).substr(0, 16));

  EXPECT_FALSE(themeFileDigest(tmp_ / "absent.png"));
}

TEST_F(ThemeStoreTest, WriteThemeStaging) {
  auto m = parseThemePackManifest(storePackJSON("staged", "Staged"));
  ASSERT_TRUE(m) << m.error().Message();

  // An empty source has neither bytes nor a path. The last case is 16777216 + 1 bytes, one over
  // the image limit.
  struct Case {
    std::string label;
    themeImageSource home;
    std::string want;
  } failures[] = {
      {"nothing", {}, "home background image data is required"},
      {"missing path", {.path = tmp_ / "absent.png"}, "read home background image: open "},
      {"too large",
       {.bytes = std::string(static_cast<size_t>(kThemeImageMaxBytes) + 1, 'x')},
       "home background image exceeds 16777216 bytes"},
  };
  for (const auto& c : failures) {
    auto dir = writeThemeStaging(*m, c.home);
    ASSERT_FALSE(dir) << c.label;
    EXPECT_TRUE(dir.error().Message().starts_with(c.want)) << dir.error().Message();
    // TMPDIR is empty again after a failure, so a caller that gets an error has no folder to
    // remove.
    EXPECT_TRUE(storeNames(tmp_ / "tmp").empty()) << c.label;
  }

  writeStoreFile(tmp_ / "picked.png", kStorePNG);
  // The third source has both a path to a missing file and bytes, and it succeeds because set
  // bytes win and the path is not read.
  for (const themeImageSource& home :
       {themeImageSource{.bytes = kStorePNG}, themeImageSource{.path = tmp_ / "picked.png"},
        themeImageSource{.path = tmp_ / "absent.png", .bytes = kStorePNG}}) {
    auto dir = writeThemeStaging(*m, home);
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(fs::path(*dir).parent_path(), tmp_ / "tmp");
    EXPECT_TRUE(fs::path(*dir).filename().string().starts_with("kestovan-theme-stage-")) << *dir;
    // The image is stored under the name the manifest gives, "home.png", even when it was read
    // from "picked.png".
    EXPECT_EQ(storeNames(*dir), (std::vector<std::string>{"home.png", "theme.json"}));
    EXPECT_EQ(readStoreFile(*dir + "/home.png"), kStorePNG);
    auto back = parseThemePackManifest(readStoreFile(*dir + "/theme.json"));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, *m);
    // On success the folder belongs to the caller, who has to remove it.
    fs::remove_all(*dir);
  }
}

// The replace procedure run in a child that stops at `step` until it is killed.
KESTOVAN_TEST_CHILD(theme_replace_until_killed) {
  // The arguments come in the order killReplaceAt passes them: source, step, road.
  const std::string& source = args.at(0);
  const std::string& stop = args.at(1);
  detail::ThemePublishOps ops;
  // For any other road the hook stays unset and the real renameat2 exchange is used.
  if (args.at(2) == "backup") {
    ops.exchange = [](const std::string&, const std::string&) { return EINVAL; };
  }
  ops.step = [&](std::string_view step) {
    if (step != stop) return;
    const std::string line = std::string(step) + "\n";
    // Written straight to the descriptor, so no buffer can hold the line back while the parent
    // waits for it.
    if (::write(1, line.data(), line.size()) < 0) _exit(3);
    char c;
    // Blocks until the parent kills the process. Only end of file, a result of 0, ends the loop;
    // an interrupted read returns -1 and is tried again.
    while (::read(0, &c, 1) != 0) {
    }
    _exit(4);  // the parent closed our input instead of killing us
  };
  auto err = detail::publishThemeDirWith("pack", source, true, ops);
  return err ? 1 : 2;  // never reached at a stopping step
}

TEST_F(ThemeStoreTest, AReplaceKilledAtAnyStepLeavesAPack) {
  // The pack found changes from old to new at the step that puts the new folder in place. At
  // "backed-up" no folder named "pack" exists, and "Old" is found because its backup is put back.
  struct Case {
    std::string road, step, want;
  } cases[] = {
      {"exchange", "staged", "Old"},  {"exchange", "exchanged", "New"}, {"backup", "staged", "Old"},
      {"backup", "backed-up", "Old"}, {"backup", "moved", "New"},
  };
  // One source serves all the rounds, as a publish copies it and leaves it where it is.
  const std::string src = tmp_ / "new-src";
  makeStorePackSource(src, "pack", "New");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road + " " + c.step);
    // Clears the staging folders and backups left by the round before.
    fs::remove_all(themesRootDir());
    publish("pack", "Old");
    ASSERT_NO_FATAL_FAILURE(killReplaceAt(src, c.road, c.step));

    // The listing comes first because it is what restores a lone backup; the name is read
    // afterwards.
    auto ids = listUserThemeIDs();
    ASSERT_TRUE(ids) << ids.error().Message();
    EXPECT_EQ(*ids, std::vector<std::string>{"pack"});
    EXPECT_EQ(storePackName("pack"), c.want);
    // Only a stop after the second move of the backup road leaves its (unlisted) backup.
    if (c.step != "moved") {
      for (const auto& n : storeNames(themesRootDir()))
        EXPECT_EQ(n.find(".bak-"), std::string::npos) << "backup left in the way: " << n;
    }
  }
}

// A replace stopped between its two moves leaves the old pack only under its backup name. Every
// way of looking at one pack finds it there before any listing, so a caller never clears the
// active id of a pack that still exists, and a publish without replace is still refused.
TEST_F(ThemeStoreTest, APackLeftAsItsBackupIsFoundWithoutAListing) {
  const std::string src = tmp_ / "new-src";
  makeStorePackSource(src, "pack", "New");
  const std::string refusal = R"(theme "pack" already exists (set replace to overwrite))";
  struct Probe {
    std::string label;
    std::function<void()> check;
  };
  // Whichever call comes first restores the backup, so every probe gets a newly interrupted store
  // to be the first to look at.
  const std::vector<Probe> probes = {
      {"resolve", [] { EXPECT_EQ(resolveActiveThemeID("pack"), "pack"); }},
      {"exists", [] { EXPECT_TRUE(userThemeExists("pack")); }},
      {"load", [] { EXPECT_EQ(storePackName("pack"), "Old"); }},
      {"publish",
       [&] {
         auto err = publishThemeDir("pack", src, false);
         ASSERT_TRUE(err);
         EXPECT_EQ(err.Message(), refusal);
       }},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.label);
    fs::remove_all(themesRootDir());
    publish("pack", "Old");
    ASSERT_NO_FATAL_FAILURE(killReplaceAt(src, "backup", "backed-up"));
    // Confirms the starting point: the pack's own folder is gone and its single backup is all that
    // remains.
    ASSERT_FALSE(fs::exists(themeDir("pack")));
    ASSERT_EQ(backupNames().size(), 1u);
    p.check();
    // The probe has renamed the backup to its proper place: the old content is back and no backup
    // is left beside it.
    EXPECT_EQ(storePackName("pack"), "Old");
    EXPECT_TRUE(backupNames().empty());
  }
}

// Backups left by stopped replaces never pile up: a later replace removes them while the pack is
// still in place, so a stop after its first move leaves the one backup the listing restores,
// and a successful publish removes whatever was left.
TEST_F(ThemeStoreTest, StaleBackupsDoNotPileUp) {
  const std::string second = tmp_ / "second", third = tmp_ / "third";
  makeStorePackSource(second, "pack", "Second");
  makeStorePackSource(third, "pack", "Third");
  publish("pack", "First");

  ASSERT_NO_FATAL_FAILURE(killReplaceAt(second, "backup", "moved"));
  ASSERT_EQ(backupNames().size(), 1u);  // "First", stale beside "Second"
  // Starts with "Second" in place and "First" as its backup. The replace drops "First", then moves
  // "Second" to a backup name and is stopped, so the one backup left is the newest version.
  ASSERT_NO_FATAL_FAILURE(killReplaceAt(third, "backup", "backed-up"));
  EXPECT_EQ(backupNames().size(), 1u);
  auto ids = listUserThemeIDs();
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, std::vector<std::string>{"pack"});
  // "First" here would mean that the stale backup had survived and been restored.
  EXPECT_EQ(storePackName("pack"), "Second");
  EXPECT_TRUE(backupNames().empty());

  // (The stopped replaces leave their staging folders; nothing cleans those up.)
  // Left after the second move, then removed by the next successful publish on either road.
  for (const std::string road : {"exchange", "backup"}) {
    SCOPED_TRACE(road);
    // Each round leaves "Third" in place with the previous "Second" as its backup; the publish
    // below then has to remove that backup on the road under test.
    ASSERT_NO_FATAL_FAILURE(killReplaceAt(third, "backup", "moved"));
    ASSERT_EQ(backupNames().size(), 1u);
    detail::ThemePublishOps ops;
    if (road == "backup") ops.exchange = [](const std::string&, const std::string&) {
      return EINVAL;
    };
    auto err = detail::publishThemeDirWith("pack", second, true, ops);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(backupNames().empty());
    EXPECT_EQ(storePackName("pack"), "Second");
  }
  // A new pack's publish clears backups too (two of a missing pack, which no one restores).
  ASSERT_FALSE(deleteUserTheme("pack"));
  // With two backups and no pack there is no single candidate to restore, so publishing "pack"
  // without replace counts as new and is not refused.
  for (const char* b : {"pack.bak-1", "pack.bak-2"}) {
    fs::create_directories(themesRootDir() + "/" + b);
    writeStoreFile(themesRootDir() + "/" + b + "/theme.json", storePackJSON("pack", b));
  }
  publish("pack", "Fresh");
  EXPECT_TRUE(backupNames().empty());
  EXPECT_EQ(storePackName("pack"), "Fresh");
}

// Both tries meet the other road (the exchange finds the pack gone each time). A replace reports
// the rename's error, not a refusal it was told to override; without replace the refusal stays.
TEST_F(ThemeStoreTest, APublishThatKeepsMissingThePackSaysWhy) {
  const std::string src = tmp_ / "src";
  makeStorePackSource(src, "pack", "New");
  detail::ThemePublishOps ops;
  // ENOENT tells the publish that one of the two names was missing, as if another writer had just
  // moved the pack away.
  ops.exchange = [](const std::string&, const std::string&) { return ENOENT; };
  struct Case {
    bool replace;
    std::string want;  // the message, or its start
  } cases[] = {
      {true, "rename "},
      {false, R"(theme "pack" already exists (set replace to overwrite))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replace);
    fs::remove_all(themesRootDir());
    // A pack folder without its manifest: even without replace the exchange is tried.
    fs::create_directories(themeDir("pack"));
    auto err = detail::publishThemeDirWith("pack", src, c.replace, ops);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    if (c.replace) {
      EXPECT_TRUE(err.Message().ends_with(": no such file or directory")) << err.Message();
    }
    // The staged copy is cleaned up after the last try as well.
    EXPECT_EQ(storeNames(themesRootDir()), std::vector<std::string>{"pack"});
  }
}

TEST_F(ThemeStoreTest, SeveralLoneBackupsAreLeftAlone) {
  const std::string root = themesRootDir();
  // "solo" has one backup and gets it back. "pack" has two, and nothing is restored when the
  // choice is not clear.
  for (const char* b : {"pack.bak-1", "pack.bak-2", "solo.bak-9"}) {
    fs::create_directories(root + "/" + b);
    // The manifests all carry the id "x", so the listing can only have taken "solo" from the
    // folder name.
    writeStoreFile(root + "/" + b + "/theme.json", storePackJSON("x", b));
  }
  auto ids = listUserThemeIDs();
  ASSERT_TRUE(ids) << ids.error().Message();
  EXPECT_EQ(*ids, std::vector<std::string>{"solo"});
  EXPECT_EQ(storeNames(root), (std::vector<std::string>{"pack.bak-1", "pack.bak-2", "solo"}));
}

TEST_F(ThemeStoreTest, TwoPublishesOfOneIDAtOnce) {
  const std::string a = tmp_ / "a", b = tmp_ / "b";
  makeStorePackSource(a, "pack", "A");
  makeStorePackSource(b, "pack", "B");
  // The rounds without replace run first; the last of them leaves the pack that the replace rounds
  // start from.
  for (bool replace : {false, true}) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(fmt::format("replace {} round {}", replace, round));
      if (!replace) fs::remove_all(themesRootDir());
      base::Error errA, errB;
      // A starting gate: each thread adds one and spins until the count is 2, so the two publishes
      // overlap as closely as possible.
      std::atomic<int> ready{0};
      auto run = [&](const std::string& src, base::Error& out) {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        out = publishThemeDir("pack", src, replace);
      };
      {
        // Both threads are joined at the end of this block, so the errors are read only after the
        // publishes have finished.
        std::jthread ta(run, std::cref(a), std::ref(errA));
        std::jthread tb(run, std::cref(b), std::ref(errB));
      }
      if (replace) {
        EXPECT_FALSE(errA) << errA.Message();
        EXPECT_FALSE(errB) << errB.Message();
      } else {
        // Exactly one publish may win, so one error is set and the other is not.
        ASSERT_NE(static_cast<bool>(errA), static_cast<bool>(errB));
        const auto& lost = errA ? errA : errB;
        EXPECT_EQ(lost.Message(), R"(theme "pack" already exists (set replace to overwrite))");
      }
      EXPECT_EQ(storeNames(themesRootDir()), std::vector<std::string>{"pack"});
      // The pack must be complete and hold nothing else, whichever publish came last.
      EXPECT_EQ(storeNames(themeDir("pack")), (std::vector<std::string>{"home.png", "theme.json"}));
      const std::string name = storePackName("pack");
      EXPECT_TRUE(name == "A" || name == "B") << name;
    }
  }
}

}  // namespace
}  // namespace kestovan::desktop
