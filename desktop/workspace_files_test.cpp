/*
 * Exercises the workspace panel from its path helpers up to the bound JSON operations, working on
 * real files in temporary directories. The helpers are called directly. The App's operations run
 * through fixtures that point a tab at work_, put recorders in place of the system's file manager
 * and, for a remote target, install a fake seam that answers by method name and keeps the requests
 * it got. A typical test lays out files, links and pipes, asks the App for a view and compares
 * names, bodies or error texts. Tab roots and the active tab id are changed under app_->mu.
 */
#include "desktop/workspace_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/assets.h"
#include "desktop/bridge.h"
#include "desktop/file_manager.h"
#include "desktop/remote_history_fake_test.h"
#include "desktop/remote_workbench.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_sink.h"
#include "desktop/test_files_test.h"
#include "desktop/views.h"
#include "testsupport/temp_dir.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using testfiles::put;

// The size at which the tests expect a preview to be cut, 2097152 bytes. It is spelled out here
// and not taken from the header, so a different limit in the preview code makes the truncation
// tests fail until both agree.
constexpr size_t kLimit = 2 * 1024 * 1024;

// Flattens rows to names in their given order and marks a folder with a trailing slash, so one
// vector comparison checks name, kind and sorting together. Path and the display fields are
// dropped; tests that depend on them look at the entries themselves.
std::vector<std::string> names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.IsDir ? e.Name + "/" : e.Name);
  return out;
}

// ---- pure helpers ----

TEST(WorkspacePathForBaseTest, JoinsInsideAndRefusesEscapes) {
  struct tc {
    std::string path;
    std::string want;  // "" when refused
    // Left empty for a path that must be accepted. Its truth value picks the branch in the loop
    // below.
    base::Error err;
  };
  // Cleaning comes before the check: "a/./c/../b.txt" joins and shrinks to "/w/a/b.txt", while
  // "a/../../x" climbs one level above the base and becomes "/x", which is refused although it
  // starts inside.
  const std::vector<tc> cases = {
      {"a/b.txt", "/w/a/b.txt", {}},
      {"a/./c/../b.txt", "/w/a/b.txt", {}},
      {".", "/w", {}},
      {"/w/a", "/w/a", {}},  // absolute inside
      {"/w", "/w", {}},
      {"", "", ErrInvalidArgument},
      {"..", "", ErrPermission},
      {"../w2/x", "", ErrPermission},
      {"a/../../x", "", ErrPermission},
      {"/etc/passwd", "", ErrPermission},
      {"/w2", "", ErrPermission},  // a sibling sharing the prefix is outside
  };
  for (const auto& c : cases) {
    // The base is given with a trailing slash on purpose: "." must still give "/w" without one,
    // and "/w2" must not pass for a child of "/w", as a bare prefix comparison would have it.
    auto got = workspacePathForBase("/w/", c.path);
    if (c.err) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_TRUE(base::Is(got.error(), c.err)) << c.path << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
}

TEST(WorkspaceBaseFromRootTest, WorkingDirectoryForBlankAndCleanedAbsoluteOtherwise) {
  // The expected values are built from the live working directory, since the test may be started
  // from anywhere.
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(workspaceBaseFromRoot("").value(), cwd);
  EXPECT_EQ(workspaceBaseFromRoot(".").value(), cwd);
  // A root of nothing but spaces counts as blank; it is not taken for a folder with that name.
  EXPECT_EQ(workspaceBaseFromRoot("  ").value(), cwd);
  // The folders need not exist. Cleaning works on the text: "b/.." cancels out and the trailing
  // slash goes.
  EXPECT_EQ(workspaceBaseFromRoot("/a/b/../c/").value(), "/a/c");
  EXPECT_EQ(workspaceBaseFromRoot("sub/x").value(), cwd + "/sub/x");
}

TEST(WorkspaceEntryRelTest, Table) {
  // The result uses forward slashes and has no leading one: "/site/" loses both of its slashes, a
  // backslash inside the folder becomes "/", and "//" trims down to nothing, so it behaves like
  // the root and gives the bare name.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "bin", "bin"},        {".", "bin", "bin"},
      {"src", "bin", "src/bin"}, {"/site/", "dist", "site/dist"},
      {"a\\b", "c", "a/b/c"},    {"//", "x", "x"},
  };
  for (const auto& [folder, name, want] : cases) {
    EXPECT_EQ(workspaceEntryRel(folder, name), want) << folder << " " << name;
  }
}

TEST(PreviewMediaKindTest, ByLowerCasedExtension) {
  using P = std::pair<std::string, std::string>;
  // A backslash separates names as a slash does, so the last name of "a.png\\b" is "b", which has
  // no extension. A name that merely spells an extension, such as "png", has no dot and matches
  // nothing.
  const std::vector<std::pair<std::string, P>> cases = {
      {"a.PNG", {"image", "image/png"}},
      {"dir/photo.JpEg", {"image", "image/jpeg"}},
      {"x/doc.pdf", {"pdf", "application/pdf"}},
      {"icon.svg", {"image", "image/svg+xml"}},
      {"notes.txt", {"", ""}},
      {"img.png/readme", {"", ""}},  // the dot must be in the last name
      {"a.png\\b", {"", ""}},
      {"png", {"", ""}},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(previewMediaKind(path), want) << path;
}

class ReadFileUTF8LimitTest : public ::testing::Test {
 protected:
  // Writes the bytes and returns the path, so a case can create its file inside the call under
  // test. Callers with embedded zeros must pass a string of explicit length.
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string p = dir_ / name;
    put(p, bytes);
    return p;
  }
  testsupport::TempDir dir_{"kestovan-limit-"};
};

// The limit applies twice, first to the raw bytes and then to the converted text, because decoding
// can shrink a file or make it grow.
TEST_F(ReadFileUTF8LimitTest, LimitsBeforeAndAfterConversion) {
  // The file exists, so the error can only come from the check of the limit itself.
  EXPECT_EQ(readFileUTF8Limit(file("a", "x"), -1).error().Message(), "invalid read limit -1");
  EXPECT_FALSE(readFileUTF8Limit(dir_ / "missing", 10));

  // A file of exactly the limit is not too large: five bytes under a limit of five come back
  // whole, and the sixth byte in the case further down tips it over.
  auto exact = readFileUTF8Limit(file("b", "12345"), 5);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, std::make_pair(std::string("12345"), false));

  // The largest limit neither overflows nor sizes the buffer by the limit.
  auto unbounded = readFileUTF8Limit(file("big", "small"), std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(unbounded);
  EXPECT_EQ(*unbounded, std::make_pair(std::string("small"), false));

  auto over = readFileUTF8Limit(file("c", "123456"), 5);
  ASSERT_TRUE(over);
  // Too large gives an empty text with the flag set, not the first five bytes. That differs from a
  // preview, which keeps the part it could read.
  EXPECT_EQ(*over, std::make_pair(std::string(), true));

  // UTF-16 with a byte-order mark comes back as UTF-8 without it.
  auto utf16 = readFileUTF8Limit(file("d", std::string("\xFF\xFE"
                                                       "h\0i\0",
                                                       6)),
                                 6);
  // The length of 6 keeps the zero bytes, at which a plain literal would end. The six raw bytes
  // just fit the limit and shrink to two once the mark is gone and each pair becomes one
  // character.
  ASSERT_TRUE(utf16);
  EXPECT_EQ(*utf16, std::make_pair(std::string("hi"), false));

  // Two bytes of GB18030 become three of UTF-8: over a limit of two after conversion.
  auto grown = readFileUTF8Limit(file("e", "\xD6\xD0"), 2);
  ASSERT_TRUE(grown);
  EXPECT_EQ(*grown, std::make_pair(std::string(), true));
}

TEST(FileViewJsonTest, KeysInOrderAndEmptyOnesLeftOut) {
  DirEntry local;
  local.Name = "src";
  local.IsDir = true;
  // Only empty strings are left out. "isDir" is written even when false, as the next entry shows,
  // so a reader can rely on that key.
  EXPECT_EQ(base::CompactJson(ToJson(local)), R"({"name":"src","isDir":true})");
  DirEntry ext;
  ext.Name = "a.txt";
  ext.Path = "__kestovan_external_folder/0123456789ab/docs/a.txt";
  ext.DisplayName = "docs/a.txt";
  ext.DisplayPath = "/x/docs/a.txt";
  EXPECT_EQ(base::CompactJson(ToJson(ext)),
            R"({"name":"a.txt","path":"__kestovan_external_folder/0123456789ab/docs/a.txt",)"
            R"("isDir":false,"displayName":"docs/a.txt","displayPath":"/x/docs/a.txt"})");
  // A failed preview still carries body, size and both flags at their defaults. Comparing the
  // whole string also fixes the order of the keys.
  FilePreview p;
  p.Path = "a.txt";
  p.Err = "invalid path";
  EXPECT_EQ(base::CompactJson(ToJson(p)),
            R"({"path":"a.txt","body":"","size":0,"truncated":false,"binary":false,)"
            R"("err":"invalid path"})");
  FilePreview media;
  media.Path = "a.png";
  media.Size = 3;
  media.Binary = false;
  media.Kind = "image";
  media.Mime = "image/png";
  media.URL = "/__kestovan_workspace_media/t/a.png";
  EXPECT_EQ(base::CompactJson(ToJson(media)),
            R"({"path":"a.png","body":"","size":3,"truncated":false,"binary":false,)"
            R"("kind":"image","mime":"image/png","url":"/__kestovan_workspace_media/t/a.png"})");
}

// ---- the App's operations over a local workspace ----

// A tab "tab_a" on work_ (active), a folder outside it, and recorders in place of the file
// manager.
class WorkspaceFilesTest : public testing::TabAppTest {
 protected:
  // Gives tab_a its root under app_->mu, the lock these tests hold whenever they change a tab's
  // root.
  void SetUp() override {
    TabAppTest::SetUp();
    tab_ = addTab("tab_a");
    std::unique_lock lock(app_->mu);
    tab_.tab->WorkspaceRoot = work_;
  }

  std::string w(const std::string& rel) const { return work_ + "/" + rel; }
  // A path in a folder next to the workspace. Cases written as "../outside/..." rely on work_
  // lying directly under tmp_. An empty rel gives the folder itself, with a trailing slash.
  std::string outside(const std::string& rel) const { return tmp_ + "/outside/" + rel; }

  // Returns a copy made under the lock, so the caller can compare it without holding fmMu_.
  std::vector<std::pair<std::string, std::string>> fileManagerCalls() {
    std::lock_guard lock(fmMu_);
    return fmCalls_;
  }

  opened tab_;
  std::mutex fmMu_;
  std::vector<std::pair<std::string, std::string>> fmCalls_;
  // Must stay the last member: its callbacks use fmMu_ and fmCalls_, and members are destroyed in
  // reverse order, so the recorders go before the data they write to. Each callback returns an
  // empty error, which means success.
  scopedFileManager fm_{[this](const std::string& p) {
                          std::lock_guard lock(fmMu_);
                          fmCalls_.emplace_back("open", p);
                          return base::Error();
                        },
                        [this](const std::string& p) {
                          std::lock_guard lock(fmMu_);
                          fmCalls_.emplace_back("reveal", p);
                          return base::Error();
                        }};
};

TEST_F(WorkspaceFilesTest, ListingHidesNoiseAndBuildOutputByPathAndLeavesLinksOut) {
  // The same name is hidden in one place and shown in another: bin, dist, tmp and stage are build
  // output at the root, and dist is under site, but src/bin and src/dist are ordinary folders. The
  // hiding rule must therefore see the root-relative path, not just the last name.
  for (const char* d :
       {".git/x", "node_modules/x", "bin/x", "dist/x", "tmp/x", "stage/x", "site/dist/x",
        "site/src/x", "src/bin/x", "src/dist/x", "Zeta/x", "alpha/x"}) {
    put(w(d));
  }
  put(w("B.txt"));
  put(w("a.txt"));
  put(w(".DS_Store"));
  put(w(".env"));  // other dot-files are shown
  put(outside("secret.txt"), "s");
  // This link stays inside the workspace and is still missing from the listing; a preview, by
  // contrast, follows such a link.
  fs::create_symlink("a.txt", w("link.txt"));
  fs::create_symlink(outside(""), w("out"));
  ASSERT_EQ(::mkfifo(w("pipe").c_str(), 0600), 0);

  // Folders come before files, and each group is sorted without regard to case: "Zeta" follows
  // "src", and "a.txt" comes before "B.txt", where a plain byte order would put the capitals
  // first.
  EXPECT_EQ(names(app_->ListDir("")), (std::vector<std::string>{"alpha/", "site/", "src/", "Zeta/",
                                                                ".env", "a.txt", "B.txt"}));
  EXPECT_EQ(names(app_->ListDir("src")), (std::vector<std::string>{"bin/", "dist/"}));
  EXPECT_EQ(names(app_->ListDir("site")), (std::vector<std::string>{"src/"}));
  // The same folders asked for by absolute path, and the root by ".".
  EXPECT_EQ(names(app_->ListDir(w("src"))), (std::vector<std::string>{"bin/", "dist/"}));
  EXPECT_EQ(names(app_->ListDir(work_)), names(app_->ListDir("")));
  EXPECT_EQ(names(app_->ListDir(".")), names(app_->ListDir("")));

  // Nothing outside, whether by "..", an absolute path or a linked folder.
  for (const std::string& p : {std::string(".."), std::string("src/../.."), outside(""),
                               std::string("out"), std::string("missing"), std::string("a.txt")}) {
    // A listing has no way to report an error, so a folder outside, a missing one and a plain file
    // all give the same empty result.
    EXPECT_TRUE(app_->ListDir(p).empty()) << p;
  }
  // An unknown tab id gives nothing and does not fall back to the active tab, whereas an id padded
  // with spaces is trimmed and found.
  EXPECT_TRUE(app_->ListDirForTab("no_such_tab", "").empty());
  EXPECT_EQ(names(app_->ListDirForTab(" tab_a ", "src")), names(app_->ListDir("src")));
}

TEST_F(WorkspaceFilesTest, WithoutAnyTabTheViewsWorkInTheWorkingDirectory) {
  {
    std::unique_lock lock(app_->mu);
    // The three are emptied together, since the order list or the active id would otherwise name a
    // tab that is gone.
    app_->tabs.clear();
    app_->tabOrder.clear();
    app_->activeTabID.clear();
  }
  put(w("here.txt"), "from the working directory");
  // The working directory belongs to the whole process. The results are therefore collected first
  // and the old directory is put back before anything is compared, so a failing check cannot leave
  // later tests in work_.
  const fs::path saved = fs::current_path();
  fs::current_path(work_);
  const auto listed = names(app_->ListDir(""));
  const FilePreview p = app_->ReadFile("here.txt");
  const auto found = names(app_->SearchFileRefs("here"));
  fs::current_path(saved);
  EXPECT_EQ(listed, (std::vector<std::string>{"here.txt"}));
  EXPECT_EQ(p.Body, "from the working directory");
  EXPECT_EQ(found, (std::vector<std::string>{"here.txt"}));
}

TEST_F(WorkspaceFilesTest, PreviewDecodesTextAndFlagsBinary) {
  struct tc {
    std::string name;
    std::string bytes;
    std::string body;
    bool binary;
  };
  // The byte-order mark decides how zero bytes are read: "h\0i\0" after FF FE is UTF-16 text and
  // gives "hi", while the same four bytes without the mark are binary. The explicit lengths keep
  // those zeros in the strings.
  const std::vector<tc> cases = {
      {"plain.txt", "hello\n", "hello\n", false},
      {"bom8.txt", "\xEF\xBB\xBFhi", "hi", false},
      {"bom16.txt", std::string("\xFF\xFEh\0i\0", 6), "hi", false},
      {"bom16be.txt", std::string("\xFE\xFF\0h\0i", 6), "hi", false},
      {"zero.bin", std::string("ab\0cd", 5), "", true},
      {"utf16-no-bom.txt", std::string("h\0i\0", 4), "", true},
      {"empty.txt", "", "", false},
  };
  for (const auto& c : cases) {
    put(w(c.name), c.bytes);
    const FilePreview p = app_->ReadFile(c.name);
    // Binary content is not a failure: the error stays empty, the flag is set and the body is left
    // blank.
    EXPECT_EQ(p.Err, "") << c.name;
    EXPECT_EQ(p.Path, c.name);
    EXPECT_EQ(p.Body, c.body) << c.name;
    EXPECT_EQ(p.Binary, c.binary) << c.name;
    // The size counts the bytes on disk, not the decoded text: bom8.txt reports 5 for a body of 2.
    EXPECT_EQ(p.Size, static_cast<int64_t>(c.bytes.size())) << c.name;
    EXPECT_FALSE(p.Truncated) << c.name;
    EXPECT_EQ(p.Kind, "") << c.name;
  }
}

TEST_F(WorkspaceFilesTest, PreviewReadsTwoMebibytesAndCutsASplitCharacterOnlyWhenTruncated) {
  // Exactly the limit is still a complete preview; the next case adds a single byte to cross the
  // edge.
  put(w("exact.txt"), std::string(kLimit, 'a'));
  FilePreview p = app_->ReadFile("exact.txt");
  EXPECT_FALSE(p.Truncated);
  EXPECT_EQ(p.Body.size(), kLimit);

  put(w("over.txt"), std::string(kLimit + 1, 'a'));
  p = app_->ReadFile("over.txt");
  EXPECT_TRUE(p.Truncated);
  EXPECT_EQ(p.Size, static_cast<int64_t>(kLimit + 1));
  EXPECT_EQ(p.Body, std::string(kLimit, 'a'));
  EXPECT_FALSE(p.Binary);

  // "é" (C3 A9) straddles the limit: its first byte is the last one kept and is dropped.
  put(w("split.txt"), std::string(kLimit - 1, 'a') + "\xC3\xA9" + "tail");
  p = app_->ReadFile("split.txt");
  EXPECT_TRUE(p.Truncated);
  // The half character has to be dropped before the text is judged, or a valid UTF-8 file would be
  // called binary merely because of where the cut fell.
  EXPECT_FALSE(p.Binary);
  EXPECT_EQ(p.Body, std::string(kLimit - 1, 'a'));

  // A three-byte "€" (E2 82 AC) cut after two bytes.
  put(w("euro.txt"), std::string(kLimit - 2, 'a') + "\xE2\x82\xAC");
  // The file is one byte over the limit: kLimit - 2 letters plus 3 bytes. The cut leaves E2 82 at
  // the end, and both go, so the body is two bytes shorter than the limit.
  p = app_->ReadFile("euro.txt");
  EXPECT_TRUE(p.Truncated);
  EXPECT_EQ(p.Body, std::string(kLimit - 2, 'a'));

  // The same bytes that end cut without being truncated are not text.
  put(w("broken.txt"), "abc\xC3");
  p = app_->ReadFile("broken.txt");
  EXPECT_FALSE(p.Truncated);
  EXPECT_TRUE(p.Binary);

  // A zero byte past the limit is never seen.
  put(w("late-zero.txt"), std::string(kLimit, 'a') + std::string(1, '\0'));
  p = app_->ReadFile("late-zero.txt");
  EXPECT_TRUE(p.Truncated);
  EXPECT_FALSE(p.Binary);
}

// Whether a path is inside is decided after links are resolved: a link may be absolute or relative
// as long as its target lies under the root, and a link in any part of the path can lead outside.
TEST_F(WorkspaceFilesTest, PreviewRefusesWhatIsNotAFileInsideTheWorkspace) {
  put(w("dir/x"));
  put(w("real.txt"), "target text");
  put(outside("secret.txt"), "secret");
  fs::create_symlink("real.txt", w("link.txt"));
  fs::create_symlink(w("real.txt"), w("abs-link.txt"));  // absolute, but inside
  fs::create_symlink(outside("secret.txt"), w("out-link.txt"));
  fs::create_symlink("../outside/secret.txt", w("rel-out-link.txt"));
  fs::create_symlink(outside(""), w("out-dir"));
  fs::create_symlink("missing.txt", w("dangling.txt"));
  // Opening a pipe for reading normally blocks until a writer appears, and this one never gets a
  // writer. A preview that opened it like a plain file would hang the test.
  ASSERT_EQ(::mkfifo(w("pipe").c_str(), 0600), 0);

  EXPECT_EQ(app_->ReadFile("link.txt").Body, "target text");
  EXPECT_EQ(app_->ReadFile("abs-link.txt").Body, "target text");
  EXPECT_EQ(app_->ReadFile(w("real.txt")).Body, "target text");  // absolute inside

  // Inside the workspace the error names what is wrong with the entry. An empty path and every way
  // out, be it "..", an absolute path, a linked file or a linked folder, share the one text
  // "invalid path".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dir", "path is a directory"},          {"pipe", "path is not a regular file"},
      {"out-link.txt", "invalid path"},        {"rel-out-link.txt", "invalid path"},
      {"out-dir/secret.txt", "invalid path"},  {"../outside/secret.txt", "invalid path"},
      {outside("secret.txt"), "invalid path"}, {"", "invalid path"},
  };
  for (const auto& [path, err] : cases) {
    const FilePreview p = app_->ReadFile(path);
    EXPECT_EQ(p.Err, err) << path;
    // The path is echoed as it was asked for, also on failure, so the caller can match the answer
    // to its request.
    EXPECT_EQ(p.Path, path);
    EXPECT_EQ(p.Body, "") << path;
    EXPECT_EQ(p.URL, "") << path;
  }
  // A dangling link whose target would lie inside counts as a missing file, not as an escape. The
  // text is searched for and not compared whole, because the error has more around it.
  for (const char* missing : {"missing.txt", "dangling.txt"}) {
    const FilePreview p = app_->ReadFile(missing);
    EXPECT_NE(p.Err.find("no such file or directory"), std::string::npos) << p.Err;
  }
  EXPECT_EQ(app_->ReadFileForTab("no_such_tab", "real.txt").Err, "invalid path");
}

// A media preview is a token, and the asset chain serves the file behind it.
TEST_F(WorkspaceFilesTest, MediaPreviewsAreServedThroughTheAssetChain) {
  // The kind follows from the extension, so the bytes need not form a real image. The letters
  // "PNG" at offsets 1 to 3 are what the range request below picks out.
  const std::string png = "\x89PNG\r\n\x1a\n-image-bytes";
  put(w("img/a.PNG"), png);
  put(w("doc.pdf"), "%PDF-1.4");
  fs::create_symlink("img/a.PNG", w("shortcut.png"));
  put(outside("x.png"), "outside");
  fs::create_symlink(outside("x.png"), w("out.png"));

  const FilePreview p = app_->ReadFile("img/a.PNG");
  EXPECT_EQ(p.Err, "");
  EXPECT_EQ(p.Kind, "image");
  EXPECT_EQ(p.Mime, "image/png");
  // A media preview carries no content and is not flagged as binary; the page fetches the bytes
  // through the URL.
  EXPECT_EQ(p.Body, "");
  EXPECT_FALSE(p.Binary);
  EXPECT_EQ(p.Size, static_cast<int64_t>(png.size()));
  ASSERT_TRUE(p.URL.starts_with("/__kestovan_workspace_media/")) << p.URL;
  EXPECT_TRUE(p.URL.ends_with("/a.PNG")) << p.URL;

  const FilePreview pdf = app_->ReadFile("doc.pdf");
  EXPECT_EQ(pdf.Kind, "pdf");
  EXPECT_EQ(pdf.Mime, "application/pdf");
  EXPECT_FALSE(pdf.URL.empty());

  // The link's token stands for its target's real path.
  const FilePreview viaLink = app_->ReadFile("shortcut.png");
  EXPECT_TRUE(viaLink.URL.ends_with("/a.PNG")) << viaLink.URL;
  EXPECT_EQ(app_->ReadFile("out.png").Err, "invalid path");

  // The handler given here is the next one in the chain. Its fixed body shows which requests the
  // middleware passes on.
  AssetHandler chain = app_->workspaceMediaMiddleware(
      [](const AssetRequest&, AssetResponse& resp) { resp.body = "front end"; });
  auto serve = [&](const std::string& method, const std::string& path,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    AssetRequest req{method, path, "", std::move(headers)};
    AssetResponse resp;
    chain(req, resp);
    return resp;
  };
  // Reads the part of the file that the response describes; a served file comes as a descriptor
  // with offset and length, not in the body. pread leaves the file position alone, and a failed
  // read gives an empty string, which then fails the comparison.
  auto bytes = [](const AssetResponse& resp) {
    std::string out(static_cast<size_t>(resp.fileLength), '\0');
    const ssize_t n = ::pread(resp.file.get(), out.data(), out.size(), resp.fileOffset);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  };

  AssetResponse ok = serve("GET", p.URL);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.get("Content-Type"), "image/png");
  EXPECT_EQ(ok.get("Content-Disposition"), "inline; filename=a.PNG");
  EXPECT_EQ(ok.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(ok.get("Cache-Control"), "private, max-age=600");
  EXPECT_EQ(bytes(ok), png);

  // Both ends of a byte range are included, so 1-3 means offset 1 and length 3: the leading 89 is
  // skipped and "PNG" remains.
  AssetResponse range = serve("GET", p.URL, {{"Range", "bytes=1-3"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(bytes(range), "PNG");
  EXPECT_EQ(serve("GET", viaLink.URL).status, 200);

  // A wrong method on a valid token is 405, while a well-formed token that was never handed out is
  // 404.
  EXPECT_EQ(serve("POST", p.URL).status, 405);
  EXPECT_EQ(
      serve("GET", "/__kestovan_workspace_media/0123456789abcdef0123456789abcdef/a.png").status,
      404);
  EXPECT_EQ(serve("GET", "/index.html").body, "front end");

  // A link put in the token's place later (here: to a file outside) is refused, not followed.
  fs::remove(w("doc.pdf"));
  fs::create_symlink(outside("x.png"), w("doc.pdf"));
  EXPECT_EQ(serve("GET", pdf.URL).status, 404);
  // Here the last name stays a regular file and a folder above it becomes the link. The original
  // folder is moved away to free its name, and the outside one holds an a.PNG too, so checking
  // only the last part of the path would serve the wrong file.
  fs::remove(w("img/a.PNG"));
  fs::rename(w("img"), w("img-moved"));
  fs::create_directories(outside("img"));
  put(outside("img/a.PNG"), "outside");
  fs::create_symlink(outside("img"), w("img"));
  EXPECT_EQ(serve("GET", p.URL).status, 404);
}

// Bound calls arrive on several call tasks while the page switches tabs: each call sees one
// tab's root, and media tokens are made concurrently.
TEST_F(WorkspaceFilesTest, ConcurrentCallsWhileTheActiveTabChanges) {
  // Both roots hold a.png, so a preview must succeed whichever tab is active; the only-* files
  // tell the two listings apart.
  put(w("one/a.png"), "png");
  put(w("one/only-one.txt"));
  put(w("two/a.png"), "png");
  put(w("two/only-two.txt"));
  opened other = addTab("tab_b");
  {
    std::unique_lock lock(app_->mu);
    tab_.tab->WorkspaceRoot = w("one");
    other.tab->WorkspaceRoot = w("two");
  }
  const std::vector<std::string> one = {"a.png", "only-one.txt"};
  const std::vector<std::string> two = {"a.png", "only-two.txt"};
  // The callers count problems here and the main thread checks the total once. Being atomic, the
  // counter can be raised from all four threads without a lock.
  std::atomic<int> mixed{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int n = 0; n < 50; ++n) {
        const auto listed = names(app_->ListDir(""));
        // Either root is a right answer, as the switch may fall before or after the call. A list
        // that matches neither would mean a call had mixed the two.
        if (listed != one && listed != two) ++mixed;
        if (app_->ReadFile("a.png").URL.empty()) ++mixed;
      }
    });
  }
  // The lock is taken anew in each turn, so the callers get in between switches.
  for (int n = 0; n < 200; ++n) {
    std::unique_lock lock(app_->mu);
    app_->activeTabID = n % 2 ? "tab_a" : "tab_b";
  }
  // Destroying a jthread joins it. All callers are finished here, before the counter is read and
  // before the locals they captured by reference go away.
  callers.clear();
  EXPECT_EQ(mixed.load(), 0);
}

TEST_F(WorkspaceFilesTest, SearchFindsWorkspaceRelativePathsAndRefusesShortOrPathQueries) {
  put(w("src/main.go"));
  put(w("src/mainly/notes.txt"));
  put(w("node_modules/main.js"));
  put(w(".git/main"));

  // The whole relative path is matched, not just the name: notes.txt is found because its folder
  // contains "main". The hits in node_modules and .git are skipped, and the folder comes before
  // the files.
  const std::vector<DirEntry> found = app_->SearchFileRefs("main");
  EXPECT_EQ(names(found),
            (std::vector<std::string>{"src/mainly/", "src/main.go", "src/mainly/notes.txt"}));
  // For a workspace hit the name already is the root-relative path, so the separate path stays
  // empty.
  for (const auto& e : found) EXPECT_EQ(e.Path, "");
  // A query needs at least two characters after trimming, so " m " is too short as well. One that
  // holds a slash of either kind is treated as a path and finds nothing.
  for (const char* q : {"m", " m ", "src/main", "src\\main", ""}) {
    EXPECT_TRUE(app_->SearchFileRefs(q).empty()) << q;
  }
  EXPECT_TRUE(app_->SearchFileRefsForTab("no_such_tab", "main").empty());
}

TEST_F(WorkspaceFilesTest, OpenAndRevealHandOverOnlyConfinedRealPaths) {
  put(w("src/a.txt"));
  put(outside("secret.txt"));
  fs::create_symlink("src/a.txt", w("link.txt"));
  fs::create_symlink(outside("secret.txt"), w("out-link.txt"));
  // The file manager receives the link-free path. The expected value is resolved the same way,
  // since the temporary directory may itself lie behind a link.
  const std::string real = fs::canonical(w("src/a.txt")).string();

  // An empty error converts to false, so EXPECT_FALSE here means that the call succeeded.
  EXPECT_FALSE(app_->OpenWorkspacePath("src/a.txt"));
  EXPECT_FALSE(app_->RevealWorkspacePath(w("src/a.txt")));  // absolute inside
  EXPECT_FALSE(app_->RevealWorkspacePathForTab("tab_a", "link.txt"));
  EXPECT_FALSE(app_->OpenWorkspacePath("src"));  // a folder opens too
  EXPECT_EQ(fileManagerCalls(), (std::vector<std::pair<std::string, std::string>>{
                                    {"open", real},
                                    {"reveal", real},
                                    {"reveal", real},
                                    {"open", fs::canonical(w("src")).string()}}));

  // Every reason for a refusal, even a file that is merely missing, is reported as the same
  // ErrInvalidArgument; the finer errors of the path helpers do not reach the caller.
  for (const std::string& bad :
       {std::string(""), std::string("../outside/secret.txt"), outside("secret.txt"),
        std::string("out-link.txt"), std::string("missing.txt")}) {
    base::Error open = app_->OpenWorkspacePath(bad);
    base::Error reveal = app_->RevealWorkspacePath(bad);
    EXPECT_TRUE(base::Is(open, ErrInvalidArgument)) << bad << ": " << open.Message();
    EXPECT_TRUE(base::Is(reveal, ErrInvalidArgument)) << bad << ": " << reveal.Message();
  }
  EXPECT_TRUE(
      base::Is(app_->OpenWorkspacePathForTab("no_such_tab", "src/a.txt"), ErrInvalidArgument));
  // Still the four calls from above: none of the refused paths got as far as the file manager.
  EXPECT_EQ(fileManagerCalls().size(), 4u);
}

TEST_F(WorkspaceFilesTest, WorkspaceOrExternalPathKeepsTheLexicalPathInsideTheWorkspace) {
  // Neither src nor a.txt exists here, so the path is joined and cleaned as text without looking
  // at the disk. The empty tab id stands for the active tab.
  EXPECT_EQ(app_->workspaceOrExternalPathForTab("", "src/../a.txt").value(), w("a.txt"));
  EXPECT_TRUE(base::Is(app_->workspaceOrExternalPathForTab("", "../x").error(), ErrPermission));
  // An unknown tab is ErrNotExist at this level, whereas opening a path in such a tab answers
  // ErrInvalidArgument.
  EXPECT_TRUE(
      base::Is(app_->workspaceOrExternalPathForTab("no_such_tab", "a").error(), ErrNotExist));
  EXPECT_EQ(app_->activeWorkspaceBase().value(), work_);
}

TEST_F(WorkspaceFilesTest, BoundOperationsAnswerInJson) {
  put(w("src/a.txt"), "hi");
  Bridge bridge;
  bridge.SetAllowedOrigin("kestovan://app");
  app_->BindOperations(bridge);
  // Sends one request the way the page does, under the allowed origin set above. A braced list of
  // strings becomes a JSON array, so {"tab_a", "a.txt"} arrives as two positional arguments.
  auto call = [&](std::string_view op, const base::Json& args) {
    return bridge.Dispatch("kestovan://app", base::Json{{"op", op}, {"args", args}}.dump());
  };
  EXPECT_EQ(call("ListDir", {""}).value(), R"([{"name":"src","isDir":true}])");
  // An empty result is "[]" and not null, so the page can always iterate over it.
  EXPECT_EQ(call("ListDirForTab", {"no_such_tab", ""}).value(), "[]");
  EXPECT_EQ(call("SearchFileRefs", {"a"}).value(), "[]");
  EXPECT_EQ(call("SearchFileRefsForTab", {"tab_a", "a.txt"}).value(),
            R"([{"name":"src/a.txt","isDir":false}])");
  EXPECT_EQ(call("ReadFile", {"src/a.txt"}).value(),
            R"({"path":"src/a.txt","body":"hi","size":2,"truncated":false,"binary":false})");
  // A refused preview is a successful call whose value carries "err". Opening and revealing
  // instead fail the call itself, and give "null" when they succeed.
  EXPECT_EQ(base::ParseJson(call("ReadFileForTab", {"tab_a", ".."}).value()).value()["err"],
            "invalid path");
  EXPECT_EQ(call("OpenWorkspacePath", {"src/a.txt"}).value(), "null");
  EXPECT_EQ(call("RevealWorkspacePathForTab", {"", "src/a.txt"}).value(), "null");
  EXPECT_EQ(call("OpenWorkspacePathForTab", {"tab_a", "../x"}).error().Message(),
            "invalid argument");
  EXPECT_EQ(call("RevealWorkspacePath", {"/etc/passwd"}).error().Message(), "invalid argument");
}

// ---- external folder references of a real controller ----

class WorkspaceFilesExternalTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The order matters: the vendor has to be up before its URL goes into the config, and the
    // config has to be written before the runtime starts and the tab builds its controller.
    ASSERT_FALSE(vendor_.Err());
    WriteVendorConfig(vendor_.URL(), "DESKTOP_FILE_VIEWS_TEST_KEY", true);
    StartWithRealRuntime();
    tab_ = OpenBuiltProjectTab(work_);
    std::shared_lock lock(app_->mu);
    // The controller is copied out under the lock; the shared pointer then keeps it alive for the
    // test. If the build failed there is none, and the tab's startup error is printed.
    ctrl_ = tab_->Ctrl;
    ASSERT_TRUE(ctrl_) << tab_->StartupErr;
  }
  void TearDown() override {
    // The app is shut down while the fixture's base still holds it, before the base tears its own
    // state down.
    app_->shutdown(shell_);
    AppTest::TearDown();
  }

  testvendor::Vendor vendor_;
  std::shared_ptr<WorkspaceTab> tab_;
  std::shared_ptr<control::SessionAPI> ctrl_;
};

TEST_F(WorkspaceFilesExternalTest, RegisteredFoldersAreListedSearchedPreviewedAndConfined) {
  const std::string docs = tmp_ + "/docs";
  put(docs + "/guide.md", "# guide");
  put(docs + "/sub/guide-2.md", "two");
  put(tmp_ + "/secret.txt", "secret");
  // A link out of the registered folder. It must be absent from the listing and refused by preview
  // and reveal, just like a link out of the workspace.
  fs::create_symlink("../secret.txt", docs + "/leak.md");
  put(work_ + "/guides/local.md");
  auto reg = ctrl_->RegisterExternalFolderRef(docs);
  ASSERT_TRUE(reg) << reg.error().Message();
  const std::string token = reg->Token;

  const std::vector<DirEntry> listed = app_->ListDir(token);
  ASSERT_EQ(names(listed), (std::vector<std::string>{"sub/", "guide.md"}));
  // Rows of an external folder carry a path that starts with the token, so it can be passed
  // straight back to ListDir, ReadFile or RevealWorkspacePath.
  EXPECT_EQ(listed[1].Path, token + "/guide.md");
  EXPECT_FALSE(listed[1].DisplayPath.empty());
  EXPECT_EQ(names(app_->ListDir(token + "/sub")), (std::vector<std::string>{"guide-2.md"}));

  // Workspace results first, then the outside folder's, with their reference paths.
  const std::vector<DirEntry> found = app_->SearchFileRefs("guide");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].Name, "guides");
  EXPECT_EQ(found[0].Path, "");
  bool external = false;
  // Only the presence of the external hit is checked; its position after the workspace results is
  // left open here.
  for (const auto& e : found) external = external || e.Path == token + "/guide.md";
  EXPECT_TRUE(external);

  EXPECT_EQ(app_->ReadFile(token + "/guide.md").Body, "# guide");
  // A reference may keep the leading "@" it has in a message; it is removed before the token is
  // looked up.
  EXPECT_EQ(app_->ReadFile("@" + token + "/sub/guide-2.md").Body, "two");
  EXPECT_EQ(app_->ReadFile(token + "/leak.md").Err, "invalid path");

  std::vector<std::string> revealed;
  // Only revealing is recorded, so no replacement for opening is given. The callback holds a
  // reference to revealed, which must therefore be declared first.
  scopedFileManager fm(nullptr, [&](const std::string& p) {
    revealed.push_back(p);
    return base::Error();
  });
  EXPECT_FALSE(app_->RevealWorkspacePath(token + "/guide.md"));
  EXPECT_TRUE(base::Is(app_->RevealWorkspacePath(token + "/leak.md"), ErrInvalidArgument));
  EXPECT_EQ(revealed, (std::vector<std::string>{fs::canonical(docs + "/guide.md").string()}));
  // The registered folder appears in its resolved form with the rest of the reference appended, so
  // the expected value has to be built from the canonical folder.
  EXPECT_EQ(app_->workspaceOrExternalPathForTab("", token + "/sub").value(),
            fs::canonical(docs).string() + "/sub");
}

// ---- the remote road ----

class WorkspaceFilesRemoteTest : public WorkspaceFilesTest {
 protected:
  void SetUp() override {
    WorkspaceFilesTest::SetUp();
    // The target now counts as remote with a connected client. The workspace root set by the base
    // fixture stays in place, so a wrong fallback to local files would show up in the results.
    seam_->view.client = std::make_shared<testing::FakeHistoryClient>();
    seam_->view.ok = true;
    app_->remoteWorkbench = seam_;
    put(w("local.txt"), "local");  // never shown while the target is remote
  }
  std::shared_ptr<testing::FakeRemoteSeam> seam_ = std::make_shared<testing::FakeRemoteSeam>();
};

TEST_F(WorkspaceFilesRemoteTest, ListingSearchAndPreviewAreRequestsToTheHost) {
  // Answers are stored by method name. This one announces a further page through "hasMore" and
  // "nextCursor", to show that the listing does not go on to fetch it.
  seam_->results["file/list"] = base::ParseJson(R"({"entries":[
      {"name":"src","path":"src","isDir":true},{"name":"a.txt","path":"a.txt","isDir":false}],
      "hasMore":true,"nextCursor":"c2"})")
                                    .value();
  seam_->results["file/search"] = base::ParseJson(R"({"entries":[
      {"name":"main.go","path":"src/main.go","isDir":false}],
      "truncated":false,"returnedItems":1})")
                                      .value();
  seam_->results["file/preview"] = base::ParseJson(R"({"name":"a.txt","path":"src/a.txt",
      "kind":"text","sizeBytes":10,"returnedBytes":4,"binary":false,"truncated":true,
      "truncationReason":"byte_limit","body":"abcd"})")
                                       .value();

  const std::vector<DirEntry> listed = app_->ListDirForTab("no_such_tab", "src");
  ASSERT_EQ(listed.size(), 2u);  // the first page only; the tab id is not used
  EXPECT_EQ(listed[0].Name, "src");
  EXPECT_EQ(listed[0].Path, "src");
  EXPECT_TRUE(listed[0].IsDir);
  EXPECT_EQ(listed[1].Path, "a.txt");

  const std::vector<DirEntry> found = app_->SearchFileRefs("ma");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Name, "main.go");
  EXPECT_EQ(found[0].Path, "src/main.go");

  const FilePreview p = app_->ReadFile("a.txt");
  EXPECT_EQ(p.Err, "");
  EXPECT_EQ(p.Path, "src/a.txt");  // the host's path
  EXPECT_EQ(p.Body, "abcd");
  // The size is the host's "sizeBytes", the whole file, not the 4 bytes that were returned.
  EXPECT_EQ(p.Size, 10);
  EXPECT_TRUE(p.Truncated);
  EXPECT_EQ(p.Kind, "text");
  EXPECT_EQ(p.URL, "");

  std::lock_guard lock(seam_->mu);
  // Three views, three requests: the second page announced by the listing was not asked for.
  ASSERT_EQ(seam_->requests.size(), 3u);
  EXPECT_EQ(seam_->requests[0].first, "file/list");
  EXPECT_EQ(seam_->requests[0].second, (base::Json{{"path", "src"}}));  // no cursor, no limit
  EXPECT_EQ(seam_->requests[1].second, (base::Json{{"query", "ma"}}));
  EXPECT_EQ(seam_->requests[2].second, (base::Json{{"path", "a.txt"}}));
  EXPECT_TRUE(seam_->hadDeadline);
}

TEST_F(WorkspaceFilesRemoteTest, FailuresGiveEmptyViewsAndOpeningIsRefused) {
  // A result that does not decode counts as a failure too.
  seam_->results["file/list"] = base::ParseJson(R"({"entries":[{"name":""}]})").value();
  EXPECT_TRUE(app_->ListDir("").empty());
  // No answers are stored for search and preview, so both requests fail. local.txt exists in the
  // workspace and would match, which makes the empty result proof that nothing local is searched.
  EXPECT_TRUE(app_->SearchFileRefs("local").empty());
  const FilePreview p = app_->ReadFile("local.txt");
  EXPECT_EQ(p.Path, "local.txt");
  EXPECT_EQ(p.Err, "connection lost");
  EXPECT_EQ(p.Body, "");

  EXPECT_EQ(app_->OpenWorkspacePath("local.txt").Message(),
            "CAPABILITY_UNAVAILABLE: Remote workspace paths cannot be opened by the Desktop "
            "file manager");
  EXPECT_EQ(app_->RevealWorkspacePathForTab("tab_a", "local.txt").Message(),
            "CAPABILITY_UNAVAILABLE: Remote workspace paths cannot be revealed by the Desktop "
            "file manager");
  // Both calls were refused before a path reached the file manager, although local.txt exists
  // locally under that very name.
  EXPECT_TRUE(fileManagerCalls().empty());

  // A remote target whose client is not connected: still no local files.
  seam_->view.ok = false;
  EXPECT_TRUE(app_->ListDir("").empty());
  EXPECT_EQ(app_->ReadFile("local.txt").Err, "CAPABILITY_UNAVAILABLE: active target is local");
}

}  // namespace
}  // namespace kestovan::desktop
