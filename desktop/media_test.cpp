/*
 * Checks how workspace media is served, mostly end to end: a token is made for a file on disk, a
 * request naming it runs through the chained middlewares, and the status, headers and bytes of the
 * answer are compared. The fixture shares one fake clock with the token store, so expiry is
 * reached by advancing that clock instead of waiting. SetUp has to swap in that store before a
 * test makes a token. Table tests alongside call the range, disposition, date and URL functions
 * directly, without the chain.
 */
#include "desktop/media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "desktop/app.h"
#include "desktop/assets.h"
#include "desktop/http_serve.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

// 06 Nov 1994 08:49:37 UTC, a Sunday.
const base::Time kModTime{seconds(784111777)};
// The same instant as kModTime in the form HTTP headers carry. Header checks compare against this
// text, so the two must change together.
constexpr std::string_view kModDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// The bytes an answer carries: its text body, or the file range the shell would read.
std::string bodyOf(const AssetResponse& resp) {
  if (!resp.file) return resp.body;
  std::string out(static_cast<size_t>(resp.fileLength), '\0');
  // pread takes its own offset and leaves the descriptor's position alone, so reading the same
  // answer twice gives the same bytes.
  const ssize_t n = ::pread(resp.file.get(), out.data(), out.size(), resp.fileOffset);
  // A failed read returns -1 and becomes an empty string, and a short read keeps just the bytes
  // that arrived, so the comparison with the expected content fails instead of seeing padding
  // zeros.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Byte i is 'a' + i % 26, so a range read from a wrong offset shows up unless it is off by a
// multiple of 26. Byte 990, for example, is 'c', as 990 = 38 * 26 + 2.
std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The App's four middlewares in the entry's order in front of a stand-in for the front end's
// files, and one media file in a temp folder.
class MediaTest : public ::testing::Test {
 protected:
  // Runs after the members below are built, so app_ already exists and just its token store is
  // replaced.
  void SetUp() override {
    // The store NewApp made runs on the real clock: this one runs on the test's.
    app_->mediaTokens = std::make_shared<mediaTokenStore>(clock_);
    // The wrappers capture this, so the chain may be used only while the fixture lives.
    chain_ = ChainAssetHandlers(
        {
            [this](AssetHandler n) { return app_->jsProfilingMiddleware(std::move(n)); },
            [this](AssetHandler n) { return app_->remoteMarkdownImageMiddleware(std::move(n)); },
            [this](AssetHandler n) { return app_->workspaceMediaMiddleware(std::move(n)); },
            [this](AssetHandler n) { return app_->themeAssetMiddleware(std::move(n)); },
        },
        [](const AssetRequest& req, AssetResponse& resp) {
          resp.set("Content-Type", "text/html");
          // Echoes the path, which lets a test tell a request that was passed on from one a
          // middleware answered.
          resp.body = "front end: " + req.path;
        });
    writeFile(path_, content_);
  }

  // Truncating means a second call replaces the content. The temporary stream closes at the end of
  // the statement, which flushes the bytes before a request can open the file.
  static void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // Goes through the App's own store, so the middleware finds the token. The modification time is
  // kModTime whatever the disk says, which lets tests tell recorded values from ones read while
  // serving.
  std::string token(const std::string& path, const std::string& name = "photo.png") {
    return app_->ensureMediaTokenStore()->create(path, name, "image/png", "image",
                                                 static_cast<int64_t>(content_.size()), kModTime);
  }

  // Each call starts from a fresh response, so a header of an earlier answer cannot satisfy a
  // later check.
  AssetResponse serve(const std::string& method, const std::string& path,
                      const Headers& headers = {}) {
    AssetRequest req{method, path, "", headers};
    AssetResponse resp;
    chain_(req, resp);
    return resp;
  }

  // The name segment is photo.png even when the token was made with another name, since the token
  // alone picks the file.
  AssetResponse get(const std::string& tok, const Headers& headers = {}) {
    return serve("GET", "/__kestovan_workspace_media/" + tok + "/photo.png", headers);
  }

  // Declared first because path_ is built from it, and so destroyed last, after the other members.
  testsupport::TempDir dir_{"kestovan-media-"};
  // Handed to the store that app_ holds. It stands before app_ so that it is destroyed after it.
  base::FakeClock clock_;
  std::shared_ptr<App> app_ = NewApp();
  AssetHandler chain_;
  const std::string path_ = dir_ / "photo.png";
  // The expected ranges below are worked out from these 1000 bytes, such as 990-999 for the last
  // ten.
  const std::string content_ = patternBytes(1000);
};

// The clock stops at 9, 10 and 11 minutes after creation, and the answers go 200, 200, 404.
TEST_F(MediaTest, TokenLivesTenMinutesFromCreation) {
  const std::string tok = token(path_);
  // 32 lower-case hex digits, which is 16 bytes written out.
  EXPECT_EQ(tok.size(), 32u);
  EXPECT_EQ(tok.find_first_not_of("0123456789abcdef"), std::string::npos) << tok;

  clock_.Advance(minutes(9));
  auto resp = get(tok);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(bodyOf(resp), content_);

  // At expiresAt itself the token is still served, and a token made then (whose clean-up runs
  // first) leaves it too.
  clock_.Advance(minutes(1));
  token(path_);
  EXPECT_EQ(get(tok).status, 200);

  // Use does not extend the lifetime.
  clock_.Advance(minutes(1));
  resp = get(tok);
  EXPECT_EQ(resp.status, 404);
  EXPECT_FALSE(resp.file);
  // Asking the store directly shows that the token itself is gone, not just that the answer failed
  // for some other reason.
  EXPECT_FALSE(app_->ensureMediaTokenStore()->get(tok));
}

// The store keeps 256 tokens, so making number 257 drops toks[0] and leaves toks[1] to toks[256].
// The clock is not advanced in between, so creation times alone cannot be relied on to name the
// oldest.
TEST_F(MediaTest, TheNewestOfMoreThan256TokensEvictsTheOldest) {
  std::vector<std::string> toks;
  for (int i = 0; i < 257; ++i) toks.push_back(token(path_));
  EXPECT_EQ(get(toks[0]).status, 404);
  for (size_t i = 1; i < toks.size(); ++i) ASSERT_EQ(get(toks[i]).status, 200) << i;
}

TEST_F(MediaTest, ExpiredTokensAreCleanedUpAtTheNextCreate) {
  // A store of its own with a cap of 2 and a ten minute lifetime, so that cap and expiry meet
  // after a few creations.
  auto store = std::make_shared<mediaTokenStore>(clock_, 2, minutes(10));
  const std::string old1 = store->create(path_, "a", "image/png", "image", 1, kModTime);
  const std::string old2 = store->create(path_, "b", "image/png", "image", 1, kModTime);
  clock_.Advance(minutes(11));
  EXPECT_EQ(store->size(), 2u);  // expired, but held until something drops them
  // Both expired tokens go first, so the cap does not evict the two fresh ones.
  const std::string new1 = store->create(path_, "c", "image/png", "image", 1, kModTime);
  // Two expired tokens dropped and one added: 2 - 2 + 1 = 1.
  EXPECT_EQ(store->size(), 1u);
  const std::string new2 = store->create(path_, "d", "image/png", "image", 1, kModTime);
  EXPECT_EQ(store->size(), 2u);
  EXPECT_FALSE(store->get(old1));
  EXPECT_FALSE(store->get(old2));
  // An ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(store->get(new1));
  EXPECT_EQ(store->get(new1)->filename, "c");
  EXPECT_EQ(store->get(new2)->expiresAt, store->get(new2)->createdAt + minutes(10));
}

TEST_F(MediaTest, TokensAreMadeAndServedFromManyThreads) {
  // The front end's calls make tokens while the shell's threads answer requests; the store is
  // also made lazily by whichever comes first.
  std::vector<std::jthread> threads;
  // One counter per thread. Each thread writes its own element only, so the counts need no lock.
  std::vector<int> served(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &served] {
      for (int i = 0; i < 50; ++i) {
        const std::string tok = token(path_);
        // Asking for a range and counting 206 takes the range path through the threads as well as
        // the token lookup.
        if (get(tok, {{"Range", "bytes=0-9"}}).status == 206) ++served[t];
      }
    });
  }
  // Destroying a jthread joins it, so the counts are final from here on. It must happen before the
  // function ends: served is declared after threads and would be destroyed first, while workers
  // could still write to it.
  threads.clear();
  // 200 tokens stay under the cap, so every one was served.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(served[t], 50) << t;
}

TEST_F(MediaTest, OnlyTheTokenSegmentSelectsTheFile) {
  const std::string tok = token(path_);
  // The empty string gives a path that ends right after the token, without a slash.
  for (const std::string rest : {"/a/b/c", "", "/other-name.jpg"}) {
    auto resp = serve("GET", "/__kestovan_workspace_media/" + tok + rest);
    EXPECT_EQ(resp.status, 200) << rest;
    EXPECT_EQ(bodyOf(resp), content_) << rest;
  }
  for (const std::string bad :
       {"/__kestovan_workspace_media/", "/__kestovan_workspace_media//photo.png",
        "/__kestovan_workspace_media/0123456789abcdef0123456789abcdef/photo.png"}) {
    auto resp = serve("GET", bad);
    EXPECT_EQ(resp.status, 404) << bad;
    EXPECT_FALSE(resp.file) << bad;
  }
}

TEST_F(MediaTest, AnswerHeadersAndMethods) {
  const std::string tok = token(path_);
  auto resp = get(tok);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.get("Content-Type"), "image/png");
  EXPECT_EQ(resp.get("Content-Disposition"), "inline; filename=photo.png");
  EXPECT_EQ(resp.get("X-Content-Type-Options"), "nosniff");
  // 600 seconds is ten minutes, the full lifetime of a token.
  EXPECT_EQ(resp.get("Cache-Control"), "private, max-age=600");
  EXPECT_EQ(resp.get("Last-Modified"), kModDate);
  EXPECT_EQ(resp.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(resp.get("Content-Length"), "1000");
  EXPECT_EQ(resp.get("Document-Policy"), "js-profiling");

  // HEAD gets the headers a GET would, the full length included, but neither a body nor an open
  // file.
  auto head = serve("HEAD", "/__kestovan_workspace_media/" + tok + "/photo.png");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.get("Content-Length"), "1000");
  EXPECT_EQ(head.get("Content-Type"), "image/png");
  EXPECT_TRUE(head.body.empty());
  EXPECT_FALSE(head.file);

  // A good token does not help other methods: they get 405, with Allow naming the two that work.
  auto post = serve("POST", "/__kestovan_workspace_media/" + tok + "/photo.png");
  EXPECT_EQ(post.status, 405);
  EXPECT_TRUE(post.body.empty());
  EXPECT_FALSE(post.file);
  EXPECT_EQ(post.get("Allow"), "GET, HEAD");
}

TEST_F(MediaTest, RangeRequests) {
  const std::string tok = token(path_);
  // Both ends of a range are inclusive, so 0-99 is 100 bytes.
  auto resp = get(tok, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(resp.status, 206);
  EXPECT_EQ(resp.get("Content-Range"), "bytes 0-99/1000");
  EXPECT_EQ(resp.get("Content-Length"), "100");
  EXPECT_EQ(bodyOf(resp), content_.substr(0, 100));

  // A suffix range counts from the end: 1000 - 10 = 990. The header name is in lower case here
  // because names are matched without regard to case.
  resp = get(tok, {{"range", "bytes=-10"}});
  EXPECT_EQ(resp.status, 206);
  EXPECT_EQ(resp.get("Content-Range"), "bytes 990-999/1000");
  EXPECT_EQ(bodyOf(resp), content_.substr(990));

  // The last byte is 999, so a start of 1000 lies outside the file. The answer gives the size for
  // a new try but none of the file's own headers, as otherwise the error could be cached or taken
  // for the image.
  resp = get(tok, {{"Range", "bytes=1000-"}});
  EXPECT_EQ(resp.status, 416);
  EXPECT_EQ(resp.get("Content-Range"), "bytes */1000");
  EXPECT_FALSE(resp.file);
  EXPECT_FALSE(resp.get("Content-Disposition"));
  EXPECT_NE(resp.get("Content-Type"), "image/png");
  EXPECT_FALSE(resp.get("Cache-Control"));
  EXPECT_FALSE(resp.get("Last-Modified"));

  // Several ranges: the whole file.
  resp = get(tok, {{"Range", "bytes=0-9,20-29"}});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(bodyOf(resp), content_);
  EXPECT_FALSE(resp.get("Content-Range"));

  // HEAD ignores ranges (they are defined for GET).
  resp = serve("HEAD", "/__kestovan_workspace_media/" + tok + "/x", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.get("Content-Length"), "1000");
}

// Whole means the header is ignored and the full file is sent, Partial carries the one range to
// send, and Unsatisfiable means that no requested range lies in the file.
TEST(DecideRangeTest, Table) {
  struct Case {
    std::string header;
    int64_t size;
    RangeDecision::Kind kind;
    // Compared for Partial rows only; the zeros in other rows are fillers.
    int64_t start, length;
  };
  // The unit's case does not matter, but spaces around it do. An end past the file is cut back, so
  // 990-5000 of 1000 bytes gives 10 bytes from 990, and a suffix longer than the file gives all of
  // it. Numbers too big for 64 bits count as very large, not as malformed. In a list, ranges
  // outside the file and empty items drop out, so "1000-,5-9" leaves one range, while a malformed
  // item makes the whole header ignored. An empty file is served whole.
  const std::vector<Case> cases = {
      {"bytes=0-99", 1000, RangeDecision::Partial, 0, 100},
      {" bytes = 0-99", 1000, RangeDecision::Whole, 0, 0},
      {"Bytes=10-19", 1000, RangeDecision::Partial, 10, 10},
      {"bytes=900-", 1000, RangeDecision::Partial, 900, 100},
      {"bytes=-100", 1000, RangeDecision::Partial, 900, 100},
      {"bytes=-5000", 1000, RangeDecision::Partial, 0, 1000},
      {"bytes=990-5000", 1000, RangeDecision::Partial, 990, 10},
      {"bytes=999-999", 1000, RangeDecision::Partial, 999, 1},
      {"bytes=0-99999999999999999999999", 1000, RangeDecision::Partial, 0, 1000},
      {"bytes=1000-", 1000, RangeDecision::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 1000, RangeDecision::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, RangeDecision::Unsatisfiable, 0, 0},
      {"bytes=1000-,5-9", 1000, RangeDecision::Partial, 5, 5},
      {"bytes=, 5-9 ,", 1000, RangeDecision::Partial, 5, 5},
      {"bytes=0-1,5-9", 1000, RangeDecision::Whole, 0, 0},
      {"bytes=9-5", 1000, RangeDecision::Whole, 0, 0},
      {"bytes=0-1,x", 1000, RangeDecision::Whole, 0, 0},
      {"bytes=a-b", 1000, RangeDecision::Whole, 0, 0},
      {"bytes=+1-2", 1000, RangeDecision::Whole, 0, 0},
      {"bytes=", 1000, RangeDecision::Whole, 0, 0},
      {"items=0-9", 1000, RangeDecision::Whole, 0, 0},
      {"bytes=0-9", 0, RangeDecision::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    const RangeDecision d = DecideRange(c.header, c.size);
    EXPECT_EQ(d.kind, c.kind) << c.header;
    if (c.kind == RangeDecision::Partial) {
      EXPECT_EQ(d.range.start, c.start) << c.header;
      EXPECT_EQ(d.range.length, c.length) << c.header;
    }
  }
}

TEST_F(MediaTest, ConditionalRequests) {
  const std::string tok = token(path_);
  // One day before and one day after the recorded modification time.
  const std::string older = "Sat, 05 Nov 1994 08:49:37 GMT";
  const std::string newer = "Mon, 07 Nov 1994 08:49:37 GMT";
  struct Case {
    Headers headers;
    int status;
  };
  // A date equal to the recorded time counts as unmodified, and one that cannot be read is
  // ignored. If-Match "*" passes and keeps If-Unmodified-Since from being looked at. If-Range lets
  // the range stand when its date equals the recorded time; otherwise the range is dropped, so
  // "bytes=5000-", which alone would give 416, gives the whole file.
  const std::vector<Case> cases = {
      {{{"If-Modified-Since", std::string(kModDate)}}, 304},
      {{{"If-Modified-Since", newer}}, 304},
      {{{"If-Modified-Since", older}}, 200},
      {{{"If-Modified-Since", "yesterday"}}, 200},
      {{{"If-None-Match", "*"}}, 304},
      // Without an entity tag no other If-None-Match matches; it then overrides If-Modified-Since.
      {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", std::string(kModDate)}}, 200},
      {{{"If-Unmodified-Since", older}}, 412},
      {{{"If-Unmodified-Since", std::string(kModDate)}}, 200},
      {{{"If-Match", "\"abc\""}}, 412},
      {{{"If-Match", "*"}, {"If-Unmodified-Since", older}}, 200},
      {{{"Range", "bytes=0-9"}, {"If-Range", std::string(kModDate)}}, 206},
      {{{"Range", "bytes=0-9"}, {"If-Range", older}}, 200},
      {{{"Range", "bytes=0-9"}, {"If-Range", "\"abc\""}}, 200},
      {{{"Range", "bytes=5000-"}, {"If-Range", older}}, 200},
  };
  for (const auto& c : cases) {
    const std::string what = c.headers.front().first + ": " + c.headers.front().second;
    auto resp = get(tok, c.headers);
    EXPECT_EQ(resp.status, c.status) << what;
    // A 304 carries no body, so nothing that describes one may go along. Last-Modified stays for
    // the client's stored copy.
    if (c.status == 304) {
      EXPECT_FALSE(resp.file) << what;
      EXPECT_FALSE(resp.get("Content-Type")) << what;
      EXPECT_FALSE(resp.get("Content-Length")) << what;
      EXPECT_EQ(resp.get("Last-Modified"), kModDate) << what;
    }
    // A 412 is an error answer, so the headers that describe the file must not be on it.
    if (c.status == 412) {
      EXPECT_FALSE(resp.file) << what;
      EXPECT_FALSE(resp.get("Content-Disposition")) << what;
      EXPECT_FALSE(resp.get("Cache-Control")) << what;
      EXPECT_FALSE(resp.get("Last-Modified")) << what;
    }
    if (c.status == 200) {
      EXPECT_EQ(bodyOf(resp), content_) << what;
    }
  }
}

TEST_F(MediaTest, FileIsOpenedAnewForEachAnswer) {
  const std::string tok = token(path_);
  // Changed after the token was made: the current bytes, the recorded time.
  const std::string grown = content_ + "more";
  // The token recorded 1000 bytes and the file now has 1004. Content-Length has to follow the
  // opened file, or it would disagree with the body.
  writeFile(path_, grown);
  auto resp = get(tok);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.get("Content-Length"), std::to_string(grown.size()));
  EXPECT_EQ(bodyOf(resp), grown);
  EXPECT_EQ(resp.get("Last-Modified"), kModDate);

  // The token is still valid at this point; it is opening the file that fails, and that also ends
  // in a 404.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  resp = get(tok);
  EXPECT_EQ(resp.status, 404);
  EXPECT_FALSE(resp.file);
  EXPECT_FALSE(resp.get("Content-Disposition"));

  // A folder or a FIFO is not served (nor does the FIFO block the answer).
  const std::string fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(get(token(dir_.path())).status, 404);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // open would hang the test instead of failing it.
  EXPECT_EQ(get(token(fifo)).status, 404);
}

TEST_F(MediaTest, OtherPathsPassOnAndCarryTheDocumentPolicy) {
  auto resp = serve("GET", "/index.html");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "front end: /index.html");
  EXPECT_EQ(resp.get("Document-Policy"), "js-profiling");

  // The seams of the remote image proxy and the theme images answer their own paths only.
  resp = serve("GET", "/__kestovan_remote_markdown_image");
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.get("Document-Policy"), "js-profiling");
  // The image proxy's path is matched exactly: with "/x" after it the request goes on to the front
  // end.
  EXPECT_EQ(serve("GET", "/__kestovan_remote_markdown_image/x").body,
            "front end: /__kestovan_remote_markdown_image/x");
  // Below the theme prefix GET and HEAD find nothing and other methods are refused, while the bare
  // prefix without a slash passes on.
  EXPECT_EQ(serve("GET", "/__kestovan_theme_asset/t/d/bg.png").status, 404);
  EXPECT_EQ(serve("HEAD", "/__kestovan_theme_asset/t/d/bg.png").status, 404);
  EXPECT_EQ(serve("PUT", "/__kestovan_theme_asset/t/d/bg.png").status, 405);
  EXPECT_EQ(serve("GET", "/__kestovan_theme_asset").body, "front end: /__kestovan_theme_asset");
  // A path that merely begins like the media prefix is not a media path. If it were taken for one,
  // this POST would give 405.
  EXPECT_EQ(serve("POST", "/__kestovan_workspace_mediax").body,
            "front end: /__kestovan_workspace_mediax");
}

// A plain name goes unquoted, one with spaces or quotes goes quoted and escaped, and one with
// bytes unfit for a header gets an underscore fallback plus filename*. The fallback has one
// underscore per character, not per byte: two Chinese characters of three bytes each give
// "__.png", while filename* encodes all six bytes.
TEST(ContentDispositionTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo.png", "inline; filename=photo.png"},
      {"", "inline"},
      {"my photo.png", "inline; filename=\"my photo.png\""},
      {"a\"b\\c;d.png", "inline; filename=\"a\\\"b\\\\c;d.png\""},
      {"\xe5\x9b\xbe\xe7\x89\x87.png",
       "inline; filename=\"__.png\"; filename*=UTF-8''%E5%9B%BE%E7%89%87.png"},
      {"na\xc3\xafve file.pdf",
       "inline; filename=\"na_ve file.pdf\"; filename*=UTF-8''na%C3%AFve%20file.pdf"},
      // A name from the workspace never splits the header.
      {"a\r\nSet-Cookie: x=1.png",
       "inline; filename=\"a__Set-Cookie: x=1.png\"; "
       "filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1.png"},
      {"tab\there\x7f", "inline; filename=\"tab_here_\"; filename*=UTF-8''tab%09here%7F"},
      // A reader may percent-decode a plain filename: '%' takes the extended form.
      {"a%2Fb.png", "inline; filename=\"a_2Fb.png\"; filename*=UTF-8''a%252Fb.png"},
      {"100% done.pdf", "inline; filename=\"100_ done.pdf\"; filename*=UTF-8''100%25%20done.pdf"},
  };
  for (const auto& [name, want] : cases) {
    const std::string got = ContentDisposition("inline", name);
    EXPECT_EQ(got, want) << name;
    EXPECT_EQ(got.find_first_of("\r\n"), std::string::npos) << name;
  }
}

TEST_F(MediaTest, ControlBytesInTheNameOrTypeNeverReachAHeader) {
  // Calls create directly because token() fixes the type, and here the type has to carry a line
  // break too.
  const std::string tok = app_->ensureMediaTokenStore()->create(
      path_, "evil\r\nX-Injected: 1.png", "image/png\r\nX-Injected: 2", "image", 1000, kModTime);
  auto resp = get(tok);
  EXPECT_EQ(resp.status, 200);
  for (const auto& [k, v] : resp.headers) {
    EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos) << k;
  }
  // A type with control bytes is replaced as a whole by the generic one, not cut at the line
  // break.
  EXPECT_EQ(resp.get("Content-Type"), "application/octet-stream");
}

TEST_F(MediaTest, NonASCIINameGoesAsTheExtendedParameter) {
  auto resp = get(token(path_, "\xe5\x9b\xbe\xe7\x89\x87 1.png"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.get("Content-Disposition"),
            "inline; filename=\"__ 1.png\"; filename*=UTF-8''%E5%9B%BE%E7%89%87%201.png");
  EXPECT_EQ(bodyOf(resp), content_);
}

TEST(HttpDateTest, FormatsAndReadsTheThreeForms) {
  EXPECT_EQ(FormatHttpDate(kModTime), kModDate);
  // Fractions of a second are cut, not rounded: 37.999 still prints as 37.
  EXPECT_EQ(FormatHttpDate(kModTime + std::chrono::milliseconds(999)), kModDate);
  // A leap day in a century year: 2000 has one because it is divisible by 400, whereas the 1900
  // date among the rejected texts does not exist.
  EXPECT_EQ(FormatHttpDate(base::Time(seconds(951782400))), "Tue, 29 Feb 2000 00:00:00 GMT");
  // The usual form, the older one with a full weekday and two-digit year, and the C asctime form,
  // which pads a one-digit day with a space.
  for (const std::string_view text : {kModDate, std::string_view("Sunday, 06-Nov-94 08:49:37 GMT"),
                                      std::string_view("Sun Nov  6 08:49:37 1994")}) {
    EXPECT_EQ(ParseHttpDate(text), kModTime) << text;
  }
  EXPECT_EQ(ParseHttpDate("Tue, 29 Feb 2000 00:00:00 GMT"), base::Time(seconds(951782400)));
  // Reading is strict: a missing zone, a trailing space, a one-digit day in the usual form, hour
  // 24 or an unknown month gives no value instead of a guess.
  for (const std::string_view bad :
       {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT ",
        "Sun, 6 Nov 1994 08:49:37 GMT", "Mon, 29 Feb 1900 00:00:00 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
        "Fri, 01 Jan 9999 00:00:00 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(bad)) << bad;
  }
}

TEST(WorkspaceMediaURLTest, EscapesTheNameAsOneSegment) {
  const std::string tok = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(workspaceMediaURL(tok, "photo.png"),
            "/__kestovan_workspace_media/" + tok + "/photo.png");
  // Left as they are, "/" would split the name into two segments, "?" would start a query, "#" a
  // fragment, and "%" could be read as an escape.
  EXPECT_EQ(workspaceMediaURL(tok, "a/b c?#%.png"),
            "/__kestovan_workspace_media/" + tok + "/a%2Fb%20c%3F%23%25.png");
  EXPECT_EQ(workspaceMediaURL(tok, "\xe5\x9b\xbe.png"),
            "/__kestovan_workspace_media/" + tok + "/%E5%9B%BE.png");
}

}  // namespace
}  // namespace kestovan::desktop
