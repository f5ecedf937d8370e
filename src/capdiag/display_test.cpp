#include "capdiag/display.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"

namespace kestovan::capdiag {
namespace {

namespace fs = std::filesystem;

// A workspace, a home folder outside it and a folder that is neither, with the working
// directory in the workspace (relative paths resolve there) and a known OS home folder.
class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& d : {ws(), home(), other(), oshome()}) fs::create_directories(d);
    old_cwd_ = fs::current_path();
    fs::current_path(ws());
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  std::string ws() const { return dir_ / "ws"; }
  std::string home() const { return dir_ / "home"; }
  std::string other() const { return dir_ / "other"; }
  std::string oshome() const { return dir_ / "oshome"; }

  testsupport::TempDir dir_{"kestovan-capdiag-display-"};
  paths::ScopedOSFolders os_{paths::OSFolders{.user_home_dir = [this] { return oshome(); }}};

 private:
  fs::path old_cwd_;
};

TEST_F(DisplayTest, DisplayPath) {
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"  \t", ""},
      {ws(), "<workspace>"},
      {ws() + "/", "<workspace>"},
      {"  " + ws() + "/src/a.go  ", "<workspace>/src/a.go"},
      {ws() + "/./src//b/../a.go", "<workspace>/src/a.go"},
      {"src/rel.txt", "<workspace>/src/rel.txt"},
      {home(), "~"},
      {home() + "/notes/x.md", "~/notes/x.md"},
      {"/opt/tools/bin/node", "<external>/node"},
      {"/", "<external>"},
      // A sibling of the workspace climbs out of it with "..": external, never "<workspace>/..".
      {dir_ / "ws2/file.txt", "<external>/file.txt"},
      {ws() + "/../ws2/file.txt", "<external>/file.txt"},
      {"(builtin)", "(builtin)"},
      {"(builtin:skills/review/SKILL.md)", "(builtin:skills/review/SKILL.md)"},
      // Shorter than the built-in marker: an ordinary relative path.
      {"(builti", "<workspace>/(builti"},
  };
  for (const Case& c : cases) EXPECT_EQ(displayPath(c.path, ws(), home()), c.want) << c.path;
}

TEST_F(DisplayTest, WorkspaceRuleBeforeHomeRuleAndTheOSHome) {
  const std::string inner = home() + "/proj";
  EXPECT_EQ(displayPath(inner + "/a.txt", inner, home()), "<workspace>/a.txt");
  EXPECT_EQ(displayPath(home() + "/b.txt", inner, home()), "~/b.txt");
  // A relative root is made absolute against the working directory.
  EXPECT_EQ(displayPath(ws() + "/sub/c.txt", ".", home()), "<workspace>/sub/c.txt");
  // No root: only the home rule and the base name apply.
  EXPECT_EQ(displayPath(ws() + "/d.txt", "", home()), "<external>/d.txt");
  // A blank home means the operating system's.
  EXPECT_EQ(displayPath(oshome() + "/x/y", ws(), ""), "~/x/y");
  EXPECT_EQ(displayPath(oshome() + "/x/y", ws(), " "), "~/x/y");
  // An unknown home folder only removes the "~" forms.
  paths::ScopedOSFolders unknown{paths::OSFolders{}};
  EXPECT_EQ(displayPath(oshome() + "/x/y", ws(), ""), "<external>/y");
}

TEST_F(DisplayTest, SanitizeErrTextWithPaths) {
  struct Case {
    std::string text, want;
  };
  const std::string a1000(1000, 'a');
  const std::vector<Case> cases = {
      {"", ""},
      {" \n\t ", ""},
      {"  first line\n\tsecond   line \r\n", "first line second line"},
      // A URL's query and fragment go, whatever they hold, with everything after them; what is
      // left of the URL shows its scheme and host only.
      {"Get \"https://api.example.com/v1?key=hunter2&x=1\": dial tcp: refused",
       "Get \"https://api.example.com"},
      // URLs keep scheme, host and port; paths, credentials and a missing host never show.
      {"Post \"http://127.0.0.1:9/services/T0/B0/SECRETTOKEN\": dial tcp 127.0.0.1:9: refused",
       "Post \"http://127.0.0.1:9\": dial tcp 127.0.0.1:9: refused"},
      {"GET http://127.0.0.1:9/hook/SECRETTOKEN: 502", "GET http://127.0.0.1:9: 502"},
      {"fetch https://alice:pw-9f8e@example.com:8443/x failed",
       "fetch https://example.com:8443 failed"},
      {"clone git+ssh://git@git.example.org/team/repo.git.", "clone git+ssh://git.example.org."},
      {"(see file:///home/alice/notes.txt)", "(see file://<url>)"},
      {"xhttps://a.example/p/q", "xhttps://a.example"},
      // No letter starts the scheme: the slashes start a path token.
      {"9http://h.example/p/q", "9http:<external>/q"},
      {"request to example.com#section failed over HTTP",
       "request to example.com#section failed "
       "over HTTP"},
      {"HTTP error? see #42", "HTTP error"},
      {"is this a bug? see #42", "is this a bug? see #42"},
      // A search path separated by ":" loses its whole value; with ";" only the first element,
      // the later ones are shown as paths.
      {"exec: \"node\": not found in PATH=/usr/bin:/bin:" + home() + "/bin for hook",
       "exec: \"node\": not found in PATH=<redacted> for hook"},
      {"lookup failed path=/usr/bin;" + home() + "/tools;/opt/x/bin (exit 1)",
       "lookup failed path=<redacted>;~/tools;<external>/bin (exit 1)"},
      {"server said: bEaReR abc.def-123, retry", "server said: Bearer <redacted>, retry"},
      {"server said BEARER xyz\"quoted\"", "server said Bearer <redacted>\"quoted\""},
      // The workspace and the home folder inside a text.
      {"open " + ws() + "/src/main.go: permission denied",
       "open <workspace>/src/main.go: permission denied"},
      {"read " + home() + "/.kestovan/config.toml (line 3)",
       "read ~/.kestovan/config.toml (line 3)"},
      {"[" + other() + "/secret/file.txt]", "[<external>/file.txt]"},
      // A slash inside a word starts a path token.
      {"cannot open foo/bar/baz.txt now", "cannot open foo<external>/baz.txt now"},
      {"see x" + ws() + "/docs/a.md", "see x<workspace>/docs/a.md"},
      // A lone "/" is no path.
      {"a / b", "a / b"},
      // A search-path list shows every element in display form, the colons kept between them.
      {"searched " + home() + "/bin:" + other() + "/x/.local/bin:" + ws() + "/tools for node",
       "searched ~/bin:<external>/bin:<workspace>/tools for node"},
      {"in /:/opt/x/y:/", "in /:<external>/y:/"},
      // A colon before anything but a "/" stays inside the element.
      {"at " + other() + "/f.go:12: bad", "at <external>/f.go:12: bad"},
      {a1000, std::string(400, 'a') + "\u2026"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeErrTextWithPaths(c.text, ws(), home()), c.want) << c.text;
  }
}

TEST_F(DisplayTest, SanitizeCutsByBytesAndDriveLettersStartTokens) {
  // "a" then two-byte characters: the cut at 400 bytes splits one of them.
  std::string text = "a";
  for (int i = 0; i < 500; ++i) text += "\u00e9";
  const std::string got = sanitizeErrTextWithPaths(text, ws(), home());
  EXPECT_EQ(got, text.substr(0, 400) + "\u2026");
  EXPECT_EQ(got.size(), 403u);

  // A drive prefix starts a token, the letter and colon included. Here, where paths have no
  // drives, it shows as an external path by its last element, whichever separators it uses: never
  // whole, as it names the user's folders.
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"load (C:/a/b.txt) failed", "load (<external>/b.txt) failed"},
      {"at C:\\dir\\f.txt, end", "at <external>/f.txt, end"},
      {"open C:\\Users\\alice\\proj\\x: denied", "open <external>/x: denied"},
      {"in d:\\Users\\alice/mixed\\", "in <external>/mixed"},
      {"root C:\\ and C:/", "root <external> and <external>"},
      {"up C:\\a\\..", "up <external>"},
      // In a search-path list too.
      {"C:/Users/alice/bin:/opt/x/bin", "<external>/bin:<external>/bin"},
      // Inside a word the letter is no drive letter; the slash still starts a token.
      {"load xC:/a/b.txt failed", "load xC:<external>/b.txt failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizeErrTextWithPaths(c.text, ws(), home()), c.want) << c.text;
  }
  // No separator after the colon: no token.
  EXPECT_EQ(sanitizeErrTextWithPaths("drive C: is full", ws(), home()), "drive C: is full");
}

TEST_F(DisplayTest, SanitizeErrUsesTheOSHomeOnly) {
  EXPECT_EQ(sanitizeErr(base::Error()), "");
  EXPECT_EQ(sanitizeErr(base::NewError("read " + oshome() + "/a.txt:\n no such file")),
            "read ~/a.txt: no such file");
  // Without a root the workspace is not substituted.
  EXPECT_EQ(sanitizeErrText("read " + ws() + "/a.txt"), "read <external>/a.txt");
}

TEST_F(DisplayTest, RedactAbsolutePathsShowsURLsByHost) {
  // Called on its own (without the earlier steps of sanitising) the URL rule holds as well.
  EXPECT_EQ(redactAbsolutePaths("see https://u:p@h.example:81/x/y?q=1 and " + ws() + "/a.md", ws(),
                                home()),
            "see https://h.example:81 and <workspace>/a.md");
  EXPECT_EQ(redactAbsolutePaths("a://", ws(), home()), "a://<url>");
}

TEST_F(DisplayTest, KeyValueAndBearer) {
  EXPECT_EQ(redactKeyValue("no key here", "PATH="), "no key here");
  EXPECT_EQ(redactKeyValue("MANPATH=/a:/b,PATH=/c;rest", "PATH="),
            "MANPATH=<redacted>,PATH=<redacted>;rest");
  EXPECT_EQ(redactKeyValue("PATH=", "PATH="), "PATH=<redacted>");
  EXPECT_EQ(redactBearer("bearer "), "Bearer <redacted>");
  EXPECT_EQ(redactBearer("x Bearer a b Bearer c"), "x Bearer <redacted> b Bearer <redacted>");
  EXPECT_EQ(redactBearer("no token 'bearer'"), "no token 'bearer'");
}

TEST_F(DisplayTest, URLHostOnly) {
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"https://user:pw@example.com:8443/mcp?token=x", "example.com:8443"},
      {" http://mcp.example.org/sse ", "mcp.example.org"},
      {"http://[::1]:9000/x", "[::1]:9000"},
      {"example.com", "<url>"},
      {"example.com:8080", "<url>"},
      {"not a url", "<url>"},
  };
  for (const Case& c : cases) EXPECT_EQ(urlHostOnly(c.url), c.want) << c.url;
}

TEST_F(DisplayTest, RedactCommandDisplay) {
  struct Case {
    std::string command, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t ", ""},
      {"/usr/local/bin/node server.js --token=abc123", "<external>/node"},
      {"  " + ws() + "/bin/tool --flag secret", "<workspace>/bin/tool"},
      {home() + "/bin/run.sh", "~/bin/run.sh"},
      // A bare program name is made absolute against the working directory.
      {"npx -y @scope/pkg", "<workspace>/npx"},
      // Leading environment assignments are skipped, values and all.
      {"GITHUB_TOKEN=ghp_x ./check.sh --fix", "<workspace>/check.sh"},
      {"A=1 _B= c9=x\t/usr/bin/env node", "<external>/env"},
      {"ONLY=secret TWO=2", ""},
      // Not a variable name before the "=": the program's own word.
      {"9X=1 run", "<workspace>/9X=1"},
      {"a-b=1 run", "<workspace>/a-b=1"},
      {"=x run", "<workspace>/=x"},
      // A URL by its host (and port) only, credentials, path and query dropped.
      {"https://user:pw@hooks.example.com:8443/T0/SECRET?t=1 --x", "hooks.example.com:8443"},
      {"TOKEN=abc http://127.0.0.1:9/services/SECRET", "127.0.0.1:9"},
      {"KEY=v not-a-url://", "<url>"},
      // The shown word passes the secret masking too.
      {"ghp_0123456789abcdefghijABCDEFGHIJ012345 --x",
       "<workspace>/ghp_********************************2345"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactCommandDisplay(c.command, ws(), home()), c.want) << c.command;
  }
}

}  // namespace
}  // namespace kestovan::capdiag
