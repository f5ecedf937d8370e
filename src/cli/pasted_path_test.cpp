// Pasted path candidates under both rule sets, existence, image sources and file references.
#include "cli/pasted_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "paths/locations.h"
#include "paths/paths.h"
#include "testsupport/temp_dir.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

// Each row gives the full candidate list for one text, so both the order and the absence of
// further candidates are tested.
TEST(PastedPathTest, CandidatesBySystemName) {
  struct tc {
    std::string goos;
    std::string text;
    bool shellDecoded;
    strings want;
  };
  const std::string home = paths::userHomeDir();
  // The "~/" rows build their expected paths from the real home folder and would mean nothing
  // without one.
  ASSERT_FALSE(home.empty());
  std::string windowsHome = home;
  // The Windows cleaning writes every separator as a backslash, the ones in the home folder
  // included, so the expected text needs the same change even on a POSIX host.
  std::replace(windowsHome.begin(), windowsHome.end(), '/', '\\');
  for (const tc& c : std::vector<tc>{
           // The "@" goes; the shell reading eats the separators.
           {"windows", R"(@C:\Users\me\a.png)", false, {R"(C:\Users\me\a.png)", "C:Usersmea.png"}},
           // Inner text and shell reading agree: kept once.
           {"windows", R"('C:\Program Files\a.png')", false, {R"(C:\Program Files\a.png)"}},
           // An unescaped blank: two shell words, nothing to add.
           {"windows", R"(C:\Program Files\a.png)", false, {}},
           {"windows",
            R"(C:\My\ Docs\a.png)",
            false,
            {R"(C:\My\ Docs\a.png)", "C:My Docsa.png", R"(C:\My Docs\a.png)"}},
           {"windows", "file:///C:/Users/me/a%20b.png", false, {"C:/Users/me/a b.png"}},
           {"windows", "file://server/share/a.png", false, {"//server/share/a.png"}},
           {"windows", "HTTPS://example.com/a.png", false, {}},
           {"windows", "file:///bad%zzescape.png", false, {}},
           {"windows", "/c/Users/me", false, {"C:/Users/me"}},
           {"windows", "/C:/Users/me", false, {"C:/Users/me"}},
           {"windows", "/mnt/c/Users/me", false, {"C:/Users/me"}},
           {"windows", "/cygdrive/c/Users/me", false, {"C:/Users/me"}},
           {"windows", "/mnt/c", false, {"/mnt/c"}},
           {"windows", "/tmp/x", false, {"/tmp/x"}},
           {"windows", "~/a.png", false, {windowsHome + "\\a.png"}},
           {"linux", "~/a.png", false, {paths::Join({home, "a.png"})}},
           // The shell reading and the unescaping agree.
           {"linux", R"(/home/me/a\ b.png)", false, {"/home/me/a b.png"}},
           {"linux", "'/home/me/a b.png'", false, {"/home/me/a b.png"}},
           {"linux", "/a//b/../c", false, {"/a/c"}},
           {"linux", "file:///tmp/a%20b.png", false, {"/tmp/a b.png"}},
           {"linux", "http://x/a.png", false, {}},
           {"linux", "  @  ", false, {}},
           {"linux", "a b.png", true, {"a b.png"}},
           {"linux", "a b.png", false, {}},
       }) {
    EXPECT_EQ(pastedPathCandidates(c.text, c.goos, c.shellDecoded), c.want)
        << c.goos << " " << c.text;
  }
}

// The rows cover a plain path, escaped blanks and parentheses, a share prefix, components that
// begin with "é", "_" or "-", and a final backslash.
TEST(PastedPathTest, WindowsUnescapingKeepsSeparatorsAndDropsEscapes) {
  struct tc {
    std::string in;
    std::string want;
  };
  for (const tc& c : std::vector<tc>{
           {R"(C:\a\b.png)", R"(C:\a\b.png)"},
           {R"(C:\My\ Docs\\x\(1\).png)", R"(C:\My Docs\x(1).png)"},
           {R"(\\server\share\a.png)", R"(\\server\share\a.png)"},
           {R"(C:\é\_x\-y)", R"(C:\é\_x\-y)"},
           {R"(trailing\)", R"(trailing\)"},
       }) {
    EXPECT_EQ(unescapeWindowsShellPath(c.in), c.want) << c.in;
  }
  // The escaped blank loses its backslash, the pair becomes one, and the last backslash stays
  // because nothing follows it.
  EXPECT_EQ(unescapeShellPath(R"(a\ b\\c\)"), R"(a b\c\)");
}

// The test uses real files, since pastedPathExists asks the file system. The folder name holds a
// blank so that quoting on the way in and escaping on the way out both matter.
TEST(PastedPathTest, ResolvingWantsAnExistingFileNeverAFolder) {
  testsupport::TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "my docs";
  fs::create_directories(folder);
  const std::string file = (folder / "a.txt").string();
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the checks look for it.
  std::ofstream(file) << "x";

  // The quotes enclose the path in the paste but are gone from the result.
  EXPECT_EQ(resolveExistingPastedPath("'" + file + "'", "linux", false, pastedPathExists), file);
  EXPECT_FALSE(resolveExistingPastedPath(folder.string(), "linux", false, pastedPathExists));
  // The braces make an empty std::function, which gives no result although the file exists.
  EXPECT_FALSE(resolveExistingPastedPath("'" + file + "'", "linux", false, {}));

  // A reference escapes its blanks; a folder and a bare name stay text.
  EXPECT_EQ(pastedFileRefForOS("'" + file + "'", "linux"),
            "@" + (fs::path(dir.path()) / "my\\ docs" / "a.txt").string());
  // The quotes make the folder a valid candidate, so it is the stat test that turns it down.
  EXPECT_FALSE(pastedFileRefForOS("'" + folder.string() + "'", "linux"));
}

// An empty optional means that the paste is ordinary text. The "see" and "notes.txt" rows show
// that one part which is no image is enough for that.
TEST(PastedPathTest, ImageSourcesOfAPasteMadeOnlyOfImages) {
  using srcs = std::vector<pastedImageSource>;
  struct tc {
    std::string text;
    std::optional<srcs> want;
  };
  // The values keep their quotes and have shellDecoded false, because lines and tokens are passed
  // on undecoded. Only outer white space, carriage returns and empty lines disappear.
  for (const tc& c : std::vector<tc>{
           {"  data:image/png;base64,AAAA ", srcs{{"data:image/png;base64,AAAA", false}}},
           {"![a](one.bin) ![](two.png)\n", srcs{{"one.bin", false}, {"two.png", false}}},
           {"see ![a](one.png)", std::nullopt},
           {"/tmp/a.png\r\n\n/tmp/b.JPG", srcs{{"/tmp/a.png", false}, {"/tmp/b.JPG", false}}},
           {"/tmp/a.png /tmp/b.webp", srcs{{"/tmp/a.png", false}, {"/tmp/b.webp", false}}},
           {"'/tmp/x y.png' /tmp/b.gif", srcs{{"'/tmp/x y.png'", false}, {"/tmp/b.gif", false}}},
           {"/tmp/a.png /tmp/notes.txt", std::nullopt},
           {"/tmp/a.png.txt", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(pastedImageSourcesForOS(c.text, "linux"), c.want) << c.text;
  }
  // The quote in e"f stands inside a token and opens nothing, so the next blank splits the text
  // and leaves g" as a token of its own.
  EXPECT_EQ(splitPastePathTokens(R"( a\ b  'c d'x e"f g" )"),
            (strings{R"(a\ b)", "'c d'x", R"(e"f)", R"(g")"}));
  // The dot in the folder "x.y" is ignored, and ".JPEG" matches after lowering.
  EXPECT_TRUE(looksLikeImagePath(R"(C:\x.y\shot.JPEG)"));
  // Here ".png" belongs to a folder, and the last component has no dot.
  EXPECT_FALSE(looksLikeImagePath("/a.png/readme"));
}

}  // namespace
}  // namespace kestovan::cli
