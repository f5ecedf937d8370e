/*
 * Checks theme image URLs from both ends: the builders make a URL from a stored pack, and the
 * App's middleware chain answers it, so that status, headers and bytes can be compared with what
 * is on disk. Every test runs on a fixture that publishes the pack "mine" into a temporary state
 * folder and then alters the stored files directly. The digest cache is shared by the whole
 * process, so the fixture empties it before and after each test. The environment override has to
 * be in place before the App is made and the pack published.
 */
#include "desktop/theme_assets.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/env.h"
#include "base/format.h"
#include "desktop/app.h"
#include "desktop/assets.h"
#include "desktop/theme_official.h"
#include "desktop/theme_store.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A complete 1×1 PNG, and another of the same size and pixels, compressed otherwise.
const std::string kPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
    "\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf"
    "\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);
// The cache test writes this over kPNG and asserts that the file size did not change, so both must
// stay 69 bytes long. The length is passed explicitly because the data holds zero bytes, at which
// a plain C string would end.
const std::string kOtherPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
    "\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\xda\x63\xf8\xcf"
    "\xc0\x00\x00\x03\x01\x01\x00\xf7\x03\x41\x43\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);

// Truncating an existing file keeps its inode, which the cache test needs for a rewrite in place.
// The stream is a temporary, so it is flushed and closed by the end of the statement and a
// following stat sees the full size.
void writeFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The 8 counts bytes of the hash, which make the 16 hex digits a URL carries.
std::string digestOf(std::string_view bytes) { return base::Sha256Hex(bytes, 8); }

// A response holds its body either in memory or as an open file with an offset and a length. For a
// file, only that window is read, and pread leaves the file's own position alone. A failed read
// gives an empty string and a short one is cut to what was read, so either shows up as a mismatch
// in the caller's comparison.
std::string bodyOf(const AssetResponse& resp) {
  if (!resp.file) return resp.body;
  std::string out(static_cast<size_t>(resp.fileLength), '\0');
  const ssize_t n = ::pread(resp.file.get(), out.data(), out.size(), resp.fileOffset);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// The doubled braces are fmt's escape for single ones; the id is the only value filled in. The
// image name has to stay "home.png", the file that publish writes beside this manifest.
std::string packJSON(std::string_view id) {
  return fmt::format(R"({{"schemaVersion": 2, "id": "{}", "name": "Mine", "baseStyle": "graphite",
  "tokens": {{}}, "recipes": {{"density": "comfortable", "corners": "soft"}},
  "background": {{"image": "home.png", "focusX": 0.5, "focusY": 0.5, "homeOpacity": 1,
                  "taskOpacity": 0.5, "overlayStrength": 0.2}}}})",
                     id);
}

// The App's theme middleware in front of a stand-in for the front end's files, with a private
// state folder holding the user pack "mine" (its "home.png" is kPNG).
class ThemeAssetsTest : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the App exists by then, made under the
  // override. The folder that TMPDIR names is created here, before the first publish.
  ThemeAssetsTest() : env_(envFor(tmp_)) {
    fs::create_directories(tmp_ / "tmp");
    clearThemeDigestCache();
    chain_ = ChainAssetHandlers(
        {[this](AssetHandler n) { return app_->themeAssetMiddleware(std::move(n)); }},
        [](const AssetRequest& req, AssetResponse& resp) { resp.body = "front end: " + req.path; });
    publish("mine", kPNG, false);
  }
  ~ThemeAssetsTest() override { clearThemeDigestCache(); }

  // Static, since it runs while the members are still being initialised; it may use only tmp_,
  // which is complete by then. Starting from a snapshot keeps the rest of the environment as it
  // was.
  static std::map<std::string, std::string> envFor(const testsupport::TempDir& tmp) {
    auto vars = base::env::Snapshot();
    vars["KESTOVAN_STATE_HOME"] = tmp / "state";
    vars["TMPDIR"] = tmp / "tmp";
    return vars;
  }

  // The counter gives each call its own source folder ("src-0", "src-1"), so replacing a pack does
  // not build on what an earlier call left behind. A failed assertion returns from this function
  // only: the calling test goes on.
  void publish(std::string_view id, std::string_view image, bool replace) {
    const std::string src = tmp_ / fmt::format("src-{}", counter_++);
    fs::create_directories(src);
    writeFile(src + "/theme.json", packJSON(id));
    writeFile(src + "/home.png", image);
    base::Error err = publishThemeDir(id, src, replace);
    ASSERT_FALSE(err) << err.Message();
  }

  // Runs one request through the whole chain with a fresh response, so no header or body of an
  // earlier request can satisfy a later check.
  AssetResponse serve(const std::string& method, const std::string& path,
                      const Headers& headers = {}) {
    AssetRequest req{method, path, "", headers};
    AssetResponse resp;
    chain_(req, resp);
    return resp;
  }

  // Tests remove, rewrite or relink this path directly, without publish, to change a pack after it
  // was stored.
  std::string homePath() { return themeDir("mine") + "/home.png"; }

  // The order of declaration matters: env_ is built from tmp_'s paths, and app_ is made while the
  // override holds. Destruction runs the other way, so chain_ and app_ are gone before the
  // environment is restored and the folder object ends.
  testsupport::TempDir tmp_;
  base::env::ScopedOverride env_;
  int counter_ = 0;
  std::shared_ptr<App> app_ = NewApp();
  AssetHandler chain_;
};

constexpr std::string_view kNotFound = "404 page not found\n";

// The official values come from the first registered pack, so the table depends on no particular
// pack. The user URL is compared with a digest computed here rather than with one taken from the
// code under test.
TEST_F(ThemeAssetsTest, URLsAnswerByTheTable) {
  const std::vector<officialTheme> official = officialThemes();
  ASSERT_FALSE(official.empty());
  const officialTheme& pack = official.front();
  ASSERT_TRUE(pack.manifest.background);
  const std::string id = pack.manifest.id;
  const std::string bgName = pack.manifest.background->image;
  auto asset = readOfficialAsset(id, bgName);
  ASSERT_TRUE(asset) << asset.error().Message();
  // A reference into asset, which therefore has to outlive the table and the loop.
  const std::string& bg = asset->bytes;
  const std::string bgURL = officialAssetURL(id, bgName);
  ASSERT_EQ(bgURL, "/__kestovan_theme_asset/" + id + "/" + pack.bgDigest + "/" + bgName);
  const std::string previewURL = officialAssetURL(id, "preview.webp");
  EXPECT_EQ(previewURL,
            "/__kestovan_theme_asset/" + id + "/" + pack.previewDigest + "/preview.webp");
  EXPECT_EQ(officialAssetURL(id, "theme.json"), "");
  EXPECT_EQ(officialAssetURL("mine", "home.png"), "");

  const std::string userURL = themeBackgroundURL("mine", "home.png");
  ASSERT_EQ(userURL, "/__kestovan_theme_asset/mine/" + digestOf(kPNG) + "/home.png");
  const std::string prefix = "/__kestovan_theme_asset/";
  const std::string upper = base::ToUpperASCII(pack.bgDigest);
  // Later than the modification date of a file written now, so an answer that honours
  // If-Modified-Since must be 304. The same header is sent to both kinds: the official image still
  // answers 200, the user image 304.
  const std::string future = "Fri, 01 Jan 2100 00:00:00 GMT";

  // A body of "?" is not compared; the preview uses it because its bytes are not loaded here.
  struct Case {
    std::string what, method, path;
    Headers headers;
    int status;
    std::string body;  // expected whole body; "*" for the whole asset
  };
  // The 404 rows mostly spoil one part of a URL that otherwise works, so the row's name tells
  // which check failed. Under "other", for example, the digest is right for kPNG but no such pack
  // has been published. The POST to the prefix plus "x" shows that the method is judged before the
  // path, which would be 404 by itself.
  const std::vector<Case> cases = {
      {"official background", "GET", bgURL, {}, 200, "*"},
      {"digest in capitals", "GET", prefix + id + "/" + upper + "/" + bgName, {}, 200, "*"},
      {"official HEAD", "HEAD", bgURL, {}, 200, ""},
      {"official range", "GET", bgURL, {{"Range", "bytes=0-9"}}, 206, bg.substr(0, 10)},
      {"official never 304 on a date", "GET", bgURL, {{"If-Modified-Since", future}}, 200, "*"},
      {"preview", "GET", previewURL, {}, 200, "?"},
      {"seven-digit digest",
       "GET",
       prefix + id + "/" + pack.bgDigest.substr(0, 7) + "/" + bgName,
       {},
       404,
       std::string(kNotFound)},
      {"65-digit digest",
       "GET",
       prefix + id + "/" + std::string(65, 'a') + "/" + bgName,
       {},
       404,
       std::string(kNotFound)},
      {"digest of the right form that does not match",
       "GET",
       prefix + id + "/" + std::string(16, '0') + "/" + bgName,
       {},
       404,
       std::string(kNotFound)},
      {"a fourth segment", "GET", bgURL + "/x", {}, 404, std::string(kNotFound)},
      {"a trailing slash", "GET", bgURL + "/", {}, 404, std::string(kNotFound)},
      {"two segments", "GET", prefix + id + "/" + pack.bgDigest, {}, 404, std::string(kNotFound)},
      {"official file not declared",
       "GET",
       prefix + id + "/" + pack.bgDigest + "/other.webp",
       {},
       404,
       std::string(kNotFound)},
      {"official preview under the background digest",
       "GET",
       prefix + id + "/" + pack.bgDigest + "/preview.webp",
       {},
       404,
       std::string(kNotFound)},
      {"base style id",
       "GET",
       prefix + "graphite/" + digestOf(kPNG) + "/home.png",
       {},
       404,
       std::string(kNotFound)},
      {"invalid id",
       "GET",
       prefix + "Mine/" + digestOf(kPNG) + "/home.png",
       {},
       404,
       std::string(kNotFound)},
      {"invalid name",
       "GET",
       prefix + "mine/" + digestOf(kPNG) + "/home.gif",
       {},
       404,
       std::string(kNotFound)},
      {"404 HEAD has no body",
       "HEAD",
       prefix + "mine/" + std::string(16, '0') + "/home.png",
       {},
       404,
       ""},
      {"POST", "POST", bgURL, {}, 405, ""},
      {"POST anywhere under the prefix", "POST", prefix + "x", {}, 405, ""},
      {"user image", "GET", userURL, {}, 200, kPNG},
      {"user digest in capitals",
       "GET",
       prefix + "mine/" + base::ToUpperASCII(digestOf(kPNG)) + "/home.png",
       {},
       200,
       kPNG},
      {"user HEAD", "HEAD", userURL, {}, 200, ""},
      {"user range", "GET", userURL, {{"Range", "bytes=0-9"}}, 206, kPNG.substr(0, 10)},
      {"user 304 on its date", "GET", userURL, {{"If-Modified-Since", future}}, 304, ""},
      {"user image under another pack",
       "GET",
       prefix + "other/" + digestOf(kPNG) + "/home.png",
       {},
       404,
       std::string(kNotFound)},
      {"not under the prefix",
       "GET",
       "/__kestovan_theme_asset",
       {},
       200,
       "front end: /__kestovan_theme_asset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AssetResponse r = serve(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    const std::string body = bodyOf(r);
    if (c.body == "*") {
      EXPECT_TRUE(body == bg) << body.size();
    } else if (c.body != "?") {
      EXPECT_EQ(body, c.body);
    }
    // Integer division picks the successes: 200 and 206 both give 2, while 304 gives 3 and 404
    // gives 4. The 304 row therefore skips the header checks below.
    const bool officialOK = c.path.find("/" + id + "/") != std::string::npos && c.status / 100 == 2;
    const bool userOK = c.path.find("/mine/") != std::string::npos && c.status / 100 == 2;
    if (officialOK) {
      const bool preview = c.path.ends_with("/preview.webp");
      EXPECT_EQ(r.get("Content-Type"), "image/webp");
      EXPECT_EQ(r.get("Cache-Control"), "public, max-age=31536000, immutable");
      EXPECT_EQ(r.get("Content-Disposition"),
                "inline; filename=" + (preview ? std::string("preview.webp") : bgName));
      EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff");
      // Without this header a client has no date to send back, in keeping with the row that
      // expects no 304.
      EXPECT_FALSE(r.get("Last-Modified"));
      // The preview's size is not known here. For the background the length is 10 for bytes 0 to 9
      // and the full size otherwise, also for HEAD, whose body is empty.
      if (!preview) {
        EXPECT_EQ(r.get("Content-Length"), c.status == 206 ? "10" : std::to_string(bg.size()));
      }
      if (c.status == 206) {
        EXPECT_EQ(r.get("Content-Range"), fmt::format("bytes 0-9/{}", bg.size()));
      }
    }
    if (userOK) {
      EXPECT_EQ(r.get("Content-Type"), "image/png");
      EXPECT_EQ(r.get("Cache-Control"), "private, max-age=3600");
      EXPECT_EQ(r.get("Content-Disposition"), "inline; filename=home.png");
      EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff");
      // The date is what makes the 304 row possible for user images.
      EXPECT_TRUE(r.get("Last-Modified"));
    }
    if (c.status == 404) {
      EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// The URL follows the content: the new bytes give a new digest, and the old URL fails because the
// request hashes the file now stored under the same name.
TEST_F(ThemeAssetsTest, AReplacedBackgroundGetsANewURLAndTheOldOneAnswers404) {
  const std::string before = themeBackgroundURL("mine", "home.png");
  ASSERT_FALSE(before.empty());
  publish("mine", kOtherPNG, true);
  const std::string after = themeBackgroundURL("mine", "home.png");
  EXPECT_EQ(after, "/__kestovan_theme_asset/mine/" + digestOf(kOtherPNG) + "/home.png");
  EXPECT_EQ(serve("GET", before).status, 404);
  const AssetResponse r = serve("GET", after);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(bodyOf(r), kOtherPNG);
}

// Whatever the URL's digest, a file that is no longer a plain image of the pack is not served.
TEST_F(ThemeAssetsTest, AFileSwappedForALinkOrOtherContentIsNotServed) {
  const std::string outside = tmp_ / "outside.png";
  writeFile(outside, kPNG);
  const std::string url = "/__kestovan_theme_asset/mine/" + digestOf(kPNG) + "/home.png";
  // Establishes that the URL works, so that the 404s after each swap are due to the swap.
  ASSERT_EQ(serve("GET", url).status, 200);

  // A link out of the pack's folder to a file of the very same bytes.
  fs::remove(homePath());
  // The link's target has the digest the URL asks for, so comparing digests alone would let it
  // through; the refusal has to come from the link itself.
  fs::create_symlink(outside, homePath());
  EXPECT_EQ(serve("GET", url).status, 404);
  EXPECT_EQ(themeBackgroundURL("mine", "home.png"), "");

  // Content that is no image of its extension, under the digest of those bytes.
  fs::remove(homePath());
  const std::string text = "not a PNG at all";
  writeFile(homePath(), text);
  // The digest matches these bytes, which leaves the check of the content against the extension as
  // the reason for the 404.
  EXPECT_EQ(serve("GET", "/__kestovan_theme_asset/mine/" + digestOf(text) + "/home.png").status,
            404);

  // A folder or a pipe under the image's name.
  fs::remove(homePath());
  fs::create_directory(homePath());
  EXPECT_EQ(serve("GET", url).status, 404);
  fs::remove(homePath());
  // Opening a pipe for reading waits for a writer unless it is opened non-blocking. There is no
  // writer here, so a blocking open would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(homePath().c_str(), 0644), 0);
  EXPECT_EQ(serve("GET", url).status, 404);
  EXPECT_EQ(themeBackgroundURL("mine", "home.png"), "");
}

// Nothing on the way from the themes folder to the image is followed when it is a link, even one
// that stays inside the pack or the store: the name in the URL is the file served, and its
// extension the type the answer claims.
TEST_F(ThemeAssetsTest, LinksInsideTheStoreAreNotFollowed) {
  // A WebP beside the PNG (its first bytes are all a sniff and a header check read).
  std::string webp(
      "RIFF\x1a\x00\x00\x00WEBPVP8X\x0a\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00",
      30);
  // The manifest names only home.png, yet this file is served and gets a URL: for a user pack it
  // is enough that the image lies in the folder under a valid name.
  const std::string task = themeDir("mine") + "/task.webp";
  writeFile(task, webp);
  const std::string webpURL = "/__kestovan_theme_asset/mine/" + digestOf(webp) + "/task.webp";
  ASSERT_EQ(serve("GET", webpURL).status, 200);
  ASSERT_EQ(themeBackgroundURL("mine", "task.webp"), webpURL);

  // home.png a link to the WebP in the same folder, asked for under the WebP's digest.
  fs::remove(homePath());
  fs::create_symlink("task.webp", homePath());
  // Were the link followed, the digest would match and WebP bytes would go out under a .png name.
  const AssetResponse linked =
      serve("GET", "/__kestovan_theme_asset/mine/" + digestOf(webp) + "/home.png");
  EXPECT_EQ(linked.status, 404);
  EXPECT_NE(linked.get("Content-Type"), "image/png");
  EXPECT_EQ(themeBackgroundURL("mine", "home.png"), "");

  // The pack folder itself a link to a complete pack elsewhere.
  publish("other", kPNG, false);
  fs::create_symlink(themeDir("other"), themeDir("alias"));
  // Ordinary path lookup does reach the image through the link, so the 404 below is not that of a
  // missing file. The same pack under its real name still answers 200.
  ASSERT_TRUE(fs::is_regular_file(themeDir("alias") + "/home.png"));
  EXPECT_EQ(serve("GET", "/__kestovan_theme_asset/alias/" + digestOf(kPNG) + "/home.png").status,
            404);
  EXPECT_EQ(themeBackgroundURL("alias", "home.png"), "");
  EXPECT_EQ(serve("GET", "/__kestovan_theme_asset/other/" + digestOf(kPNG) + "/home.png").status,
            200);
}

// URL builds reuse a digest while the file's identity holds; a request never does.
TEST_F(ThemeAssetsTest, TheDigestCacheServesURLBuildsOnlyAndFollowsTheFile) {
  const std::string url = themeBackgroundURL("mine", "home.png");
  ASSERT_FALSE(url.empty());
  // The fixture left the cache empty, so the first build adds the one entry and the repeated build
  // finds it again.
  EXPECT_EQ(themeDigestCacheSize(), 1u);
  EXPECT_EQ(themeBackgroundURL("mine", "home.png"), url);
  EXPECT_EQ(themeDigestCacheSize(), 1u);

  // Rewritten in place with other bytes of the same size, and its date put back: the change
  // time, which nobody can set, still makes it a new identity, so the build hashes again; the
  // old URL is refused by the request, which hashes the file itself.
  struct stat st {};
  ASSERT_EQ(::stat(homePath().c_str(), &st), 0);
  writeFile(homePath(), kOtherPNG);
  // utimensat takes the access time first, then the modification time. Both are put back to the
  // nanosecond, and the assertions below confirm that size and modification time equal the old
  // ones, leaving the change time to tell the two states apart.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, homePath().c_str(), times, 0), 0);
  struct stat rewritten {};
  ASSERT_EQ(::stat(homePath().c_str(), &rewritten), 0);
  ASSERT_EQ(rewritten.st_size, st.st_size);
  ASSERT_EQ(rewritten.st_mtim.tv_sec, st.st_mtim.tv_sec);
  ASSERT_EQ(rewritten.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  const std::string fresh = "/__kestovan_theme_asset/mine/" + digestOf(kOtherPNG) + "/home.png";
  EXPECT_EQ(themeBackgroundURL("mine", "home.png"), fresh);
  // The entry of the old identity stays beside the new one, so the count grows by one for each
  // identity hashed.
  EXPECT_EQ(themeDigestCacheSize(), 2u);
  EXPECT_EQ(serve("GET", url).status, 404);
  EXPECT_EQ(serve("GET", fresh).status, 200);
  EXPECT_EQ(themeBackgroundURL("mine", "home.png"), fresh);
  EXPECT_EQ(themeDigestCacheSize(), 2u);

  // A new modification time is a new identity too.
  const struct timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, homePath().c_str(), later, 0), 0);
  EXPECT_EQ(themeBackgroundURL("mine", "home.png"), fresh);
  // The bytes and the URL are the same as before, but the key is the identity and not the content,
  // so a third entry appears.
  EXPECT_EQ(themeDigestCacheSize(), 3u);

  auto direct = cachedThemeImageDigest(homePath());
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(*direct, digestOf(kOtherPNG));
}

// Requests and URL builds run on the asset server's tasks beside the pack views; the cache is
// shared by all of them and emptied meanwhile.
TEST_F(ThemeAssetsTest, ConcurrentBuildsAndRequestsAgree) {
  const std::string expected = "/__kestovan_theme_asset/mine/" + digestOf(kPNG) + "/home.png";
  // One counter per thread, so the increments need no lock; the values are read only after the
  // threads have ended.
  std::vector<int> wrong(4, 0);
  {
    // A jthread joins when destroyed, so the inner block's end waits for all of them before the
    // counters are compared.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < wrong.size(); ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs; the
      // rest is captured by reference and outlives the block.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          if (themeBackgroundURL("mine", "home.png") != expected) ++wrong[t];
          AssetRequest req{"GET", expected, "", {}};
          AssetResponse resp;
          chain_(req, resp);
          if (resp.status != 200 || bodyOf(resp) != kPNG) ++wrong[t];
        }
      });
    }
    // Emptying the cache may cost a build a new hash but must not change its URL, nor disturb a
    // request.
    threads.emplace_back([] {
      for (int i = 0; i < 25; ++i) clearThemeDigestCache();
    });
  }
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST_F(ThemeAssetsTest, BuildersGiveEmptyURLsForWhatCannotBeServed) {
  const std::string official = officialPreferredOrder().front();
  struct Case {
    std::string id, image;
  };
  // The first seven rows change one half of the working pair "mine" and "home.png". The last asks
  // the user builder for an official pack, which has a builder of its own.
  for (const Case& c : std::vector<Case>{{"mine", ""},
                                         {"graphite", "home.png"},
                                         {"Mine", "home.png"},
                                         {"../mine", "home.png"},
                                         {"mine", "missing.png"},
                                         {"mine", "home.gif"},
                                         {"absent", "home.png"},
                                         {official, "background.webp"}}) {
    EXPECT_EQ(themeBackgroundURL(c.id, c.image), "") << c.id << " " << c.image;
  }
  EXPECT_EQ(officialAssetURL("mine", "home.png"), "");
  EXPECT_EQ(officialAssetURL("graphite", "preview.webp"), "");
  // The base name of the image name is what the URL carries.
  EXPECT_EQ(themeBackgroundURL("mine", "sub/home.png"),
            "/__kestovan_theme_asset/mine/" + digestOf(kPNG) + "/home.png");
}

}  // namespace
}  // namespace kestovan::desktop
