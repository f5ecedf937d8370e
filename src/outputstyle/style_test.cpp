/*
 * Tests folder order, file parsing, precedence between styles of the same name, and the merging of
 * a style into a prompt. The fixture puts a home folder and a workspace under one temporary folder
 * and redirects both the environment and the home lookup there, so the tester's own styles cannot
 * interfere. Tests write files into those folders and then call List or Resolve, which read the
 * disk afresh on each call.
 */
#include "outputstyle/style.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"

namespace kestovan::outputstyle {
namespace {

using ::testing::ElementsAre;

// Creates missing parent folders, so tests can name deep paths directly. Binary mode keeps
// newlines and the UTF-16 bytes used below as given.
void writeStyleFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> styleNames(const std::vector<OutputStyle>& styles) {
  std::vector<std::string> out;
  // A trailing "*" marks a style that came from a file, so one list of names also shows where each
  // style is from.
  for (const OutputStyle& s : styles) out.push_back(s.Name + (s.Builtin ? "" : "*"));
  return out;
}

// A user home folder and a workspace, with KESTOVAN_HOME unset.
class OutputStyleTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, and home() reads dir_, so dir_ has
  // to stay the first of the three.
  OutputStyleTest() : env_(withoutHome()), folders_(homeFolders(home())) {}

  static std::map<std::string, std::string> withoutHome() {
    auto vars = base::env::Snapshot();
    vars.erase("KESTOVAN_HOME");
    return vars;
  }
  static paths::OSFolders homeFolders(std::string home) {
    paths::OSFolders f;
    // Captures its own copy of the path, so the function does not depend on the parameter, which
    // is gone once this one returns.
    f.user_home_dir = [home] { return home; };
    f.user_config_dir = [] { return std::string(); };
    f.user_cache_dir = [] { return std::string(); };
    return f;
  }

  std::string home() const { return dir_ / "home"; }
  std::string ws() const { return dir_ / "ws"; }
  std::string styles(const std::string& base, std::string_view tool) const {
    return base + "/" + std::string(tool) + "/output-styles";
  }

  testsupport::TempDir dir_{"kestovan-outputstyle-"};
  base::env::ScopedOverride env_;
  paths::ScopedOSFolders folders_;
};

TEST_F(OutputStyleTest, DirsInIncreasingPrecedence) {
  std::vector<std::string> want;
  for (const std::string& base : {home(), ws()}) {
    for (std::string_view tool : {".claude", ".agent", ".agents", ".kestovan"}) {
      want.push_back(styles(base, tool));
    }
  }
  EXPECT_EQ(Dirs(ws()), want);
  // A blank workspace root leaves only the first four entries, those of the home folder.
  EXPECT_EQ(Dirs(""), std::vector<std::string>(want.begin(), want.begin() + 4))
      << "never the process's current folder";

  base::env::Set("KESTOVAN_HOME", "  ");
  EXPECT_EQ(Dirs(ws()), want) << "an empty KESTOVAN_HOME counts as unset";
  base::env::Set("KESTOVAN_HOME", dir_ / "isolated");
  // With an isolated home set, the four home entries go and the workspace's four stay.
  EXPECT_EQ(Dirs(ws()), std::vector<std::string>(want.begin() + 4, want.end()));
  base::env::Unset("KESTOVAN_HOME");
  // An empty string stands for an unknown home folder, so the four folders that remain are the
  // workspace's.
  paths::ScopedOSFolders unknown(homeFolders(""));
  EXPECT_EQ(Dirs(ws()).size(), 4u);
}

TEST_F(OutputStyleTest, StyleFiles) {
  const std::string dir = styles(ws(), ".kestovan");
  // Has no front matter, so the name comes from the file, and the blank space around the body has
  // to be trimmed.
  writeStyleFile(dir + "/Terse.md", "\n  Answer in one line.\n\n");
  // After the header only blank space is left, so the file is skipped and "ghost" cannot be
  // resolved below.
  writeStyleFile(dir + "/only-header.md", "---\nname: ghost\n---\n \n");
  // The ending is compared with regard to case, so ".MD" does not match.
  writeStyleFile(dir + "/Upper.MD", "never read");
  writeStyleFile(dir + "/notes.txt", "never read");
  // A folder whose name has the right ending must still be passed over.
  std::filesystem::create_directories(dir + "/folder.md");
  writeStyleFile(dir + "/pirate.md",
                 "---\nname: Pirate\ndescription: Talk like one\nkeep-coding-instructions: No\n"
                 "---\nArr.\n");
  // UTF-16 with a byte-order mark: "Hi" as the body.
  writeStyleFile(dir + "/wide.md", std::string("\xFF\xFEH\0i\0", 6));

  const std::vector<OutputStyle> got = List(Dirs(ws()));
  // Upper-case letters sort before lower-case ones by byte value, so "Pirate" and "Terse" come
  // ahead of "concise". The indexes used below depend on this order.
  EXPECT_THAT(styleNames(got),
              ElementsAre("Pirate*", "Terse*", "concise", "explanatory", "learning", "wide*"));
  const OutputStyle& terse = got[1];
  EXPECT_EQ(terse.Body, "Answer in one line.");
  EXPECT_EQ(terse.Description, "");
  EXPECT_TRUE(terse.KeepCoding);
  EXPECT_EQ(terse.Path, dir + "/Terse.md");
  EXPECT_EQ(got[0],
            (OutputStyle{"Pirate", "Talk like one", "Arr.", false, false, dir + "/pirate.md"}));
  EXPECT_EQ(got[5].Body, "Hi");

  for (std::string_view name : {"terse", "  TERSE  ", "Terse"}) {
    auto found = Resolve(name, Dirs(ws()));
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->Name, "Terse");
  }
  EXPECT_FALSE(Resolve("ghost", Dirs(ws())));
  EXPECT_FALSE(Resolve("upper", Dirs(ws())));
  EXPECT_FALSE(Resolve("unknown", Dirs(ws())));
  EXPECT_FALSE(Resolve("  ", Dirs(ws())));
}

TEST_F(OutputStyleTest, KeepCodingInstructions) {
  struct Case {
    std::string header;
    bool keep;
  };
  // The prompt is replaced only for the listed words, whatever their case and surrounding blanks,
  // and the key itself may be written in any case. An unknown word, an empty value or a missing
  // key keeps the prompt.
  const std::vector<Case> cases = {
      {"", true},
      {"keep-coding-instructions: No\n", false},
      {"keep-coding-instructions: \" FALSE \"\n", false},
      {"keep-coding-instructions: 0\n", false},
      {"keep-coding-instructions: off\n", false},
      {"Keep-Coding-Instructions: no\n", false},
      {"keep-coding-instructions: maybe\n", true},
      {"keep-coding-instructions: true\n", true},
      {"keep-coding-instructions:\n", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = dir_ / ("keep/s" + std::to_string(i) + ".md");
    writeStyleFile(path, "---\n" + cases[i].header + "---\nBody\n");
    auto style = parseFile(path);
    ASSERT_TRUE(style) << cases[i].header;
    EXPECT_EQ(style->KeepCoding, cases[i].keep) << cases[i].header;
    // None of the headers gives a name, so the file name without its ending is used.
    EXPECT_EQ(style->Name, "s" + std::to_string(i));
  }
  EXPECT_FALSE(parseFile(dir_ / "keep/missing.md"));
}

TEST_F(OutputStyleTest, Precedence) {
  // A user file replaces the built-in style of its name.
  writeStyleFile(styles(home(), ".agents") + "/concise.md",
                 "---\ndescription: mine\n---\nShort.\n");
  // The same name in the home folder's ".claude" and the workspace's ".kestovan": the workspace.
  writeStyleFile(styles(home(), ".claude") + "/review.md", "---\nname: Review\n---\nHome.\n");
  // The file name differs from "review.md" on purpose of the key: styles are matched by the name
  // in the front matter, and "Review" and "REVIEW" share one key.
  writeStyleFile(styles(ws(), ".kestovan") + "/r.md", "---\nname: REVIEW\n---\nWorkspace.\n");
  // Two names that differ in letter case in one folder: the later file name wins.
  writeStyleFile(styles(ws(), ".agent") + "/a.md", "---\nname: Mine\n---\nFirst.\n");
  // Read after "a.md" because names within a folder are sorted, so its spelling "MINE" and its
  // body are the ones that remain.
  writeStyleFile(styles(ws(), ".agent") + "/b.md", "---\nname: MINE\n---\nSecond.\n");
  // "default" is never a style name to select.
  writeStyleFile(styles(ws(), ".claude") + "/default.md", "Default body.\n");

  const std::vector<OutputStyle> got = List(Dirs(ws()));
  // The built-in "concise" has lost its place to the user's file, and "default" is listed although
  // Resolve refuses it.
  EXPECT_THAT(styleNames(got),
              ElementsAre("MINE*", "REVIEW*", "concise*", "default*", "explanatory", "learning"));
  EXPECT_EQ(got[0].Body, "Second.");
  EXPECT_EQ(got[1].Body, "Workspace.");
  EXPECT_EQ(got[2].Description, "mine");
  EXPECT_FALSE(got[2].Builtin);
  EXPECT_EQ(Resolve("Concise", Dirs(ws()))->Body, "Short.");
  EXPECT_FALSE(Resolve("Default", Dirs(ws())));
  EXPECT_FALSE(Resolve("default", {}));

  // With KESTOVAN_HOME set the home folder's styles are not found.
  base::env::Set("KESTOVAN_HOME", dir_ / "isolated");
  // The user's replacement is out of reach now, so the built-in style shows again, while "review"
  // still comes from the workspace.
  EXPECT_TRUE(Resolve("concise", Dirs(ws()))->Builtin);
  EXPECT_EQ(Resolve("review", Dirs(ws()))->Body, "Workspace.");
  // Written below the ordinary home folder, which is not searched while KESTOVAN_HOME points
  // elsewhere.
  writeStyleFile(styles(home(), ".kestovan") + "/homeonly.md", "Home only.\n");
  EXPECT_FALSE(Resolve("homeonly", Dirs(ws())));
}

TEST(OutputStyleBuiltinTest, TableAndApply) {
  const std::vector<OutputStyle>& builtins = BuiltinStyles();
  ASSERT_EQ(builtins.size(), 3u);
  // The table has its own order, unlike the sorted result of List at the end of this test.
  EXPECT_THAT(styleNames(builtins), ElementsAre("explanatory", "learning", "concise"));
  for (const OutputStyle& s : builtins) {
    EXPECT_TRUE(s.KeepCoding);
    EXPECT_TRUE(s.Builtin);
    EXPECT_EQ(s.Path, "");
    // The escapes are the UTF-8 bytes of the long dash in the built-in texts.
    EXPECT_TRUE(s.Body.starts_with("Communication style \xE2\x80\x94 ")) << s.Name;
  }
  EXPECT_THAT(builtins[0].Body, ::testing::HasSubstr("add a short \"## Insight\" note"));
  EXPECT_THAT(builtins[1].Body, ::testing::HasSubstr("`TODO(human)` stub"));
  EXPECT_EQ(builtins[2].Description, "Terse replies: minimal prose, code and bullets only");

  const auto keep = [](std::string body) { return OutputStyle{"k", "", body, true, false, ""}; };
  const auto replace = [](std::string body) {
    return OutputStyle{"r", "", body, false, false, ""};
  };
  struct Case {
    std::string prompt;
    OutputStyle style;
    std::string want;
  };
  // A blank prompt gives the body alone even for a style that keeps the prompt, without leading
  // blank lines. A blank body leaves the prompt unchanged even for a style that would replace it,
  // so an empty style cannot wipe the prompt.
  for (const Case& c : std::vector<Case>{
           {"Base.", keep("Style."), "Base.\n\nStyle."},
           {"Base.", replace("Style."), "Style."},
           {" \n", keep("Style."), "Style."},
           {"", replace("Style."), "Style."},
           {"Base.", keep("  \n"), "Base."},
           {"Base.", replace(""), "Base."},
       }) {
    EXPECT_EQ(Apply(c.prompt, c.style), c.want) << c.prompt << "|" << c.style.Body;
  }
  EXPECT_THAT(List({}), ::testing::SizeIs(3));
  // A folder that does not exist adds nothing and causes no error, which leaves the three built-in
  // styles.
  EXPECT_THAT(List({"/nonexistent/styles"}), ::testing::SizeIs(3));
  EXPECT_THAT(styleNames(List({})), ElementsAre("concise", "explanatory", "learning"));
}

}  // namespace
}  // namespace kestovan::outputstyle
