/*
 * Checks the HTTP face of the bundle handler by driving it directly with hand-built requests,
 * without a web view. The serve helper turns a method and a path into a response, and entryScript
 * finds the hashed script's name in the bundle listing, so the tests hold whatever hash the build
 * produced. Between them they cover the page with its policy, the hashed assets, paths that must
 * give 404 and methods that must give 405.
 */
#include "desktop/frontend/bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestovan::desktop {
namespace {

// Builds a fresh handler for each request, so no test depends on an earlier one. The path is
// passed as a std::string, which keeps an embedded NUL byte.
AssetResponse serve(const std::string& method, const std::string& path) {
  AssetRequest req;
  req.method = method;
  req.path = path;
  AssetResponse resp;
  BundleAssetHandler()(req, resp);
  return resp;
}

// The built script of the page: assets/index-<hash>.js.
std::string entryScript() {
  for (const std::string& name : BundleFileNames()) {
    if (name.starts_with("assets/index-") && name.ends_with(".js")) return name;
  }
  return "";
}

TEST(BundleAssetHandler, ServesIndexWithItsPolicy) {
  for (const char* path : {"/", "/index.html"}) {
    SCOPED_TRACE(path);
    const AssetResponse resp = serve("GET", path);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(resp.get("Cache-Control"), "no-cache");
    EXPECT_EQ(resp.get("Content-Security-Policy"), std::string(kPageContentSecurityPolicy));
    // The page's own <meta> says the same.
    EXPECT_NE(resp.body.find("content=\"" + std::string(kPageContentSecurityPolicy) + "\""),
              std::string::npos);
    EXPECT_NE(resp.body.find("<div id=\"app\"></div>"), std::string::npos);
    // No inline script: every script element loads a file of the bundle.
    EXPECT_EQ(resp.body.find("<script>"), std::string::npos);
    // The tag is left open here so that a style element with attributes is caught too; the
    // policy's style-src 'self' would block inline styles.
    EXPECT_EQ(resp.body.find("<style"), std::string::npos);
  }
  // HEAD answers with GET's headers.
  const AssetResponse get = serve("GET", "/");
  const AssetResponse head = serve("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  for (const char* header : {"Content-Type", "Content-Security-Policy", "Cache-Control"}) {
    SCOPED_TRACE(header);
    // Two absent headers would compare equal below, so GET must be shown to send this one first.
    ASSERT_TRUE(get.get(header).has_value());
    EXPECT_EQ(head.get(header), get.get(header));
  }
}

TEST(BundleAssetHandler, ServesTheHashedFilesIndexNames) {
  const std::string script = entryScript();
  ASSERT_FALSE(script.empty()) << "no assets/index-<hash>.js in the bundle";
  const std::string index = serve("GET", "/").body;
  EXPECT_NE(index.find("src=\"./" + script + "\""), std::string::npos) << index;

  const AssetResponse js = serve("GET", "/" + script);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.get("Content-Type"), "text/javascript; charset=utf-8");
  // A year of caching is sound because changed content gets a new hashed name, while index.html,
  // sent with no-cache, is revalidated and leads to it.
  EXPECT_EQ(js.get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_FALSE(js.get("Content-Security-Policy").has_value());
  EXPECT_GT(js.body.size(), 1000u);

  const std::vector<std::string> names = BundleFileNames();
  const auto css = std::find_if(names.begin(), names.end(),
                                [](const std::string& n) { return n.ends_with(".css"); });
  // Must stop the test here: the next line dereferences the iterator.
  ASSERT_NE(css, names.end());
  EXPECT_EQ(serve("GET", "/" + *css).get("Content-Type"), "text/css; charset=utf-8");
}

TEST(BundleAssetHandler, AnswersNotFoundForWhatIsNotAFile) {
  const std::string script = entryScript();
  // Near misses of real names: no leading slash, doubled slashes, dot segments, backslashes, a
  // trailing slash. The explicit length 13 keeps the NUL and the "x" after the 11 characters of
  // "/index.html"; without it the string would end at the NUL and name a real file.
  for (const std::string& path :
       {std::string("/missing.js"), std::string("/assets"), std::string("/assets/"),
        std::string(""), std::string("index.html"), std::string("//index.html"),
        std::string("/./index.html"), std::string("/assets/../index.html"),
        std::string("/assets\\..\\index.html"), std::string("/index.html/"),
        std::string("/index.html\0x", 13), "/" + script + ".map"}) {
    SCOPED_TRACE(path);
    const AssetResponse resp = serve("GET", path);
    EXPECT_EQ(resp.status, 404);
    EXPECT_EQ(resp.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(resp.get("Content-Security-Policy").has_value());
  }
}

TEST(BundleAssetHandler, RefusesOtherMethods) {
  // Lowercase "get" is refused as well, since HTTP methods are case-sensitive.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    SCOPED_TRACE(method);
    const AssetResponse resp = serve(method, "/");
    EXPECT_EQ(resp.status, 405);
    EXPECT_EQ(resp.get("Allow"), "GET, HEAD");
  }
}

}  // namespace
}  // namespace kestovan::desktop
