/*
 * Pins down the shell's decisions with literal inputs and results, without opening a window.
 * Navigation and process ends are checked through tables; the remaining tests call one function
 * each with normal, malformed and borderline text. The process-end test also feeds the produced
 * line to the crash capture's parser, so the wording on one side and the reading on the other
 * cannot drift apart unnoticed.
 */
#include "desktop/gtkshell/shell_rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/shell_support.h"

namespace kestovan::desktop::gtkshell {
namespace {

TEST(GtkShellRules, NavigationStaysInThePageAndSendsWebLinksOut) {
  struct Case {
    std::string uri;
    bool newWindow;
    Navigation want;
  };
  const Case cases[] = {
      {"kestovan://app/", false, Navigation::Allow},
      {"kestovan://app/settings?tab=1#x", false, Navigation::Allow},
      {"kestovan://app", false, Navigation::Allow},
      {"KESTOVAN://APP/index.html", false, Navigation::Allow},
      // Look-alike hosts and user parts are other places.
      {"kestovan://app.evil/", false, Navigation::Deny},
      {"kestovan://app@evil/", false, Navigation::Deny},
      {"kestovan://evil@app/", false, Navigation::Deny},
      {"kestovan://app:8080/", false, Navigation::Deny},
      {"kestovan://other/", false, Navigation::Deny},
      {"kestovan://app/", true, Navigation::Deny},
      {"https://example.test/a", false, Navigation::External},
      {"http://example.test/a", true, Navigation::External},
      {"HTTPS://example.test/", true, Navigation::External},
      {"https:///nohost", false, Navigation::Deny},
      {"file:///etc/passwd", false, Navigation::Deny},
      {"about:blank", false, Navigation::Deny},
      {"javascript:alert(1)", false, Navigation::Deny},
      {"data:text/html,hi", false, Navigation::Deny},
      {"mailto:a@b.test", false, Navigation::Deny},
      {"", false, Navigation::Deny},
  };
  // extraAllowed is left at its empty default here, so no row can pass through that exception.
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyNavigation(c.uri, c.newWindow), c.want) << c.uri << " " << c.newWindow;
  }
  // A test start address is loaded in the page itself, but only that exact one.
  EXPECT_EQ(ClassifyNavigation("http://127.0.0.1:9/x", false, "http://127.0.0.1:9/x"),
            Navigation::Allow);
  // One differing character, "y" for "x", is enough to lose the exception and be treated as an
  // ordinary link.
  EXPECT_EQ(ClassifyNavigation("http://127.0.0.1:9/y", false, "http://127.0.0.1:9/x"),
            Navigation::External);
  // The address matches, but a request for a new window does not get the exception.
  EXPECT_EQ(ClassifyNavigation("http://127.0.0.1:9/x", true, "http://127.0.0.1:9/x"),
            Navigation::External);
}

// What each end of the web process is counted as, through the crash capture's own reading.
TEST(GtkShellRules, AnEndedWebProcessCountsAsItsKind) {
  // bucket is the name expected after parsing; nullopt stands for an end that must produce no line
  // at all.
  const struct {
    WebProcessEnd end;
    std::optional<std::string_view> bucket;
  } cases[] = {
      {WebProcessEnd::Crashed, "render_process_exited"},
      {WebProcessEnd::ExceededMemoryLimit, "unknown"},
      {WebProcessEnd::TerminatedByAPI, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> line = WebProcessFailureLine(c.end);
    // Requires both to be present or both absent, so bucket can be dereferenced below once line is
    // known to be set.
    ASSERT_EQ(line.has_value(), c.bucket.has_value()) << static_cast<int>(c.end);
    if (!line) continue;
    // Reads the number back out of the text, which ties the line's format to what the parser
    // accepts.
    const std::optional<int> kind = parseWebView2ProcessFailure(*line);
    ASSERT_TRUE(kind) << *line;
    EXPECT_EQ(webView2ProcessKindName(*kind), *c.bucket) << *line;
  }
}

TEST(GtkShellRules, OriginOfAddress) {
  EXPECT_EQ(OriginOf("kestovan://app/"), "kestovan://app");
  EXPECT_EQ(OriginOf("kestovan://App/x?y#z"), "kestovan://app");
  // The user part goes, while the port stays as part of the origin.
  EXPECT_EQ(OriginOf("http://user@127.0.0.1:8080/a"), "http://127.0.0.1:8080");
  EXPECT_EQ(OriginOf("about:blank"), "");
  EXPECT_EQ(OriginOf(""), "");
}

TEST(GtkShellRules, ShellCallsAreTakenOthersGoToTheBridge) {
  auto ready = ParseShellCall(R"({"op":"shell:ready"})");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->op, "shell:ready");
  EXPECT_FALSE(ready->arg);
  auto resize = ParseShellCall(R"({"op":"shell:resize","args":["se"]})");
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->arg, "se");
  // The number 7 is not a string: the call is still recognised, only without an argument.
  EXPECT_FALSE(ParseShellCall(R"({"op":"shell:resize","args":[7]})")->arg);
  // Bound operations and malformed calls are the bridge's (it words the error).
  EXPECT_FALSE(ParseShellCall(R"({"op":"Platform","args":[]})"));
  // Valid JSON of the wrong shape: an op that is a number, then an array in place of an object.
  // The two lines after them are not JSON at all.
  EXPECT_FALSE(ParseShellCall(R"({"op":1})"));
  EXPECT_FALSE(ParseShellCall(R"(["shell:ready"])"));
  EXPECT_FALSE(ParseShellCall("shell:ready"));
  EXPECT_FALSE(ParseShellCall(""));
  // Escaped letters still name the operation; "shell:" elsewhere in a call does not.
  auto escaped = ParseShellCall(R"({"op":"\u0073hell:re\u0061dy"})");
  // This text does not contain "shell:" literally; the backslash and "u" get it past the quick
  // search, and parsing then restores the name.
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->op, "shell:ready");
  // Here the quick search does match, on the argument, and the check of the decoded op rejects the
  // call.
  EXPECT_FALSE(ParseShellCall(R"({"op":"SavePastedFile","args":["shell:x.txt","data:,"]})"));
}

TEST(GtkShellRules, ResizeEdgesFollowGdkOrder) {
  EXPECT_EQ(ResizeEdge("nw"), 0);
  EXPECT_EQ(ResizeEdge("n"), 1);
  EXPECT_EQ(ResizeEdge("ne"), 2);
  EXPECT_EQ(ResizeEdge("w"), 3);
  EXPECT_EQ(ResizeEdge("e"), 4);
  EXPECT_EQ(ResizeEdge("sw"), 5);
  EXPECT_EQ(ResizeEdge("s"), 6);
  EXPECT_EQ(ResizeEdge("se"), 7);
  // Matching is exact: upper case, empty text and full words give no edge.
  EXPECT_FALSE(ResizeEdge("SE"));
  EXPECT_FALSE(ResizeEdge(""));
  EXPECT_FALSE(ResizeEdge("north"));
}

TEST(GtkShellRules, EventBatchIsOneSafeScriptCall) {
  // Covers the three payload forms: an array that is spread, null that adds nothing, and a single
  // string.
  base::Json batch = base::Json::array();
  batch.push_back(EventOf("a", base::Json::array({1, "x"})));
  batch.push_back(EventOf("b", base::Json()));
  batch.push_back(EventOf("c", "</script>\u2028"));
  EXPECT_EQ(EventBatchScript(batch),
            "window.__kestovanEvents([[\"a\",1,\"x\"],[\"b\"],"
            "[\"c\",\"\\u003c/script\\u003e\\u2028\"]])");
}

TEST(GtkShellRules, DroppedFilesBecomeLocalAbsolutePaths) {
  const std::vector<std::string> uris = {
      "file:///home/u/a%20b.txt",
      "# a comment line",
      "file://localhost/tmp/x\r\n",
      "file://otherhost/tmp/y",
      "https://example.test/z",
      "file:///%E4%B8%AD.md",
      "file:relative",
      "",
  };
  // Three of the eight entries survive, in their original order. "%20" becomes a space, the CR and
  // LF after "x" are trimmed, "localhost" counts as local, and the escapes %E4%B8%AD become the
  // three bytes of one UTF-8 character.
  EXPECT_EQ(DroppedFilePaths(uris),
            (std::vector<std::string>{"/home/u/a b.txt", "/tmp/x", "/\xE4\xB8\xAD.md"}));
}

}  // namespace
}  // namespace kestovan::desktop::gtkshell
