/*
 * Checks the dotenv reader at three levels: text held in memory, files on disk, and the path rules
 * that keep credential files apart from a project ".env". The text tests compare ParseDotEnv,
 * ScanDotEnv and dotEnvDuplicateKeys with literal expectations and need no fixture. The file tests
 * share DotEnvTest, which writes below a temporary folder; those that depend on the user's folders
 * first install scoped environment or OS folder overrides, which must stay alive during the calls
 * under test. In the table loops an ASSERT on the result comes before it is dereferenced, so a
 * wrong outcome ends the test there.
 */
#include "config/credentials/dotenv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"

namespace kestovan::config {
namespace {

namespace fs = std::filesystem;
namespace enc = fileutil::encoding;
using ::testing::ElementsAre;
using Vars = std::map<std::string, std::string>;

class DotEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {}

  // Creates the parent folders first, so rel may name a nested file such as "ws/.env". The
  // returned path is the one to hand to the readers.
  std::string Write(const std::string& rel, std::string_view text,
                    enc::Kind kind = enc::Kind::UTF8) {
    const std::string path = root_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    // Binary mode keeps CR LF and UTF-16 bytes as encoded. The stream is a temporary, so it is
    // flushed and closed at the end of this statement, before a test reads the file.
    std::ofstream(path, std::ios::binary) << enc::Encode(text, kind);
    return path;
  }

  paths::OSFolders Folders() const {
    paths::OSFolders f;
    // The lambdas capture copies of the strings, so the returned folders do not refer back to the
    // fixture.
    f.user_home_dir = [h = root_ + "/home"] { return h; };
    f.user_config_dir = [c = root_ + "/osconfig"] { return c; };
    f.user_cache_dir = [c = root_ + "/oscache"] { return c; };
    return f;
  }

  testsupport::TempDir dir_{"kestovan-dotenv-"};
  // Bound to dir_.path(), so dir_ must stay declared first: members are initialised in declaration
  // order.
  const std::string& root_ = dir_.path();
};

TEST(ParseDotEnvTest, Dialect) {
  struct Case {
    std::string name;
    std::string text;
    StringMap want;
  };
  // Some rows sit on a boundary. "export=3" has no blank after the word, so export is itself the
  // key. In "C=#z" the "#" follows "=", so it belongs to the value, while in "D= #only comment" it
  // follows a blank and leaves D empty. In double quotes an escape without a special meaning
  // yields the character itself, so "\q" reads as "q".
  const std::vector<Case> cases = {
      {"comments and blanks", "# c\n\n   \n  # indented\nA=1\n", {{"A", "1"}}},
      {"export prefix",
       "export A=1\nexport\tB = 2\nexport=3\n",
       {{"A", "1"}, {"B", "2"}, {"export", "3"}}},
      {"blanks around key and value", "  A  =   spaced out  \n", {{"A", "spaced out"}}},
      {"inline comment needs a blank",
       "A=x #note\nB=x#y\nC=#z\nD= #only comment\nE=\n",
       {{"A", "x"}, {"B", "x#y"}, {"C", "#z"}, {"D", ""}, {"E", ""}}},
      {"unquoted is raw", R"(A=a\nb "c" $HOME ${HOME})", {{"A", R"(a\nb "c" $HOME ${HOME})"}}},
      {"double quotes",
       R"(A="a\nb\rc\\d\"e\!f\$g\`h\qi" # note)",
       {{"A", "a\nb\rc\\d\"e!f$g`hqi"}}},
      {"double quotes keep hash and blanks",
       R"(A="  x # not a comment ")",
       {{"A", "  x # not a comment "}}},
      {"trailing backslash", R"(A="ends with\\")", {{"A", "ends with\\"}}},
      {"single quotes are literal", R"(A='a\n "b" $C # d')", {{"A", R"(a\n "b" $C # d)"}}},
      {"multi-line double quotes", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"later line wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"CR LF and byte-order mark",
       "\xEF\xBB\xBF"
       "A=1\r\nB=\"x\"\r\n",
       {{"A", "1"}, {"B", "x"}}},
      {"key characters", "a.b-c_D9=v\n", {{"a.b-c_D9", "v"}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    auto got = ParseDotEnv(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParseDotEnvTest, MalformedFileIsRejectedWhole) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"A=1\nJUST_A_WORD\n", "dotenv: line 2: missing \"=\""},
      {"A=1\n=2\n", "dotenv: line 2: empty key"},
      {"MY KEY=1\n", "dotenv: line 1: invalid character in key"},
      {"A=\"open\nB=2\n", "dotenv: line 1: unterminated quoted value"},
      {"A='open", "dotenv: line 1: unterminated quoted value"},
      {"A=\"ends in escape\\", "dotenv: line 1: unterminated quoted value"},
      {"A=1\nB=\"x\" y\n", "dotenv: line 2: unexpected text after quoted value"},
      {"A=\"x\nB=\"y\" z\n", "dotenv: line 1: unexpected text after quoted value"},
  };
  for (const Case& c : cases) {
    auto got = ParseDotEnv(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
  }
}

// Every byte belongs to one item; a bad line is that one line, and reading goes on after it.
TEST(ScanDotEnvTest, ItemsCoverTheText) {
  // The quote after "C=" has no partner in the rest of the text, so reading it runs to the end and
  // fails; the scanner must then resume at D, not skip D and E. The final CR has no LF and still
  // counts as the line ending of E.
  const std::string text =
      "\xEF\xBB\xBF# c\r\nA=1\r\n\nexport B=\"x\r\ny\" # t\nno equals\nC='open\nD=2 # d\nE=\"e\"\r";
  struct Want {
    DotEnvItem::Kind kind;
    size_t line;
    std::string text, key, value, error;
  };
  using K = DotEnvItem::Kind;
  // Line numbers jump from 4 to 6 because the entry for B spans two lines. Bad items carry an
  // error but leave key and value empty.
  const std::vector<Want> want = {
      {K::Comment, 1, "# c\r\n", "", "", ""},
      {K::Entry, 2, "A=1\r\n", "A", "1", ""},
      {K::Blank, 3, "\n", "", "", ""},
      {K::Entry, 4, "export B=\"x\r\ny\" # t\n", "B", "x\ny", ""},
      {K::Bad, 6, "no equals\n", "", "", "missing \"=\""},
      {K::Bad, 7, "C='open\n", "", "", "unterminated quoted value"},
      {K::Entry, 8, "D=2 # d\n", "D", "2", ""},
      {K::Entry, 9, "E=\"e\"\r", "E", "e", ""},
  };
  const std::vector<DotEnvItem> got = ScanDotEnv(text);
  ASSERT_EQ(got.size(), want.size());
  size_t at = 3;  // after the byte-order mark
  for (size_t i = 0; i < want.size(); ++i) {
    // Each item must begin where the one before it ended. Together with the check after the loop
    // that the last end is the text size, this rules out gaps and overlaps.
    EXPECT_EQ(got[i].begin, at) << i;
    at = got[i].end;
    EXPECT_EQ(got[i].kind, want[i].kind) << i;
    EXPECT_EQ(got[i].line, want[i].line) << i;
    EXPECT_EQ(got[i].Text(text), want[i].text) << i;
    EXPECT_EQ(got[i].key, want[i].key) << i;
    EXPECT_EQ(got[i].value, want[i].value) << i;
    EXPECT_EQ(got[i].error, want[i].error) << i;
  }
  EXPECT_EQ(at, text.size());
}

// A CR that ends the text ends the line as CR LF would.
TEST(ParseDotEnvTest, LoneCRAtTheEndEndsTheLine) {
  for (std::string_view text : {"A=1\r", "A=1\r\n", "A=\"1\"\r", "A=1 # c\r"}) {
    auto got = ParseDotEnv(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, (StringMap{{"A", "1"}})) << text;
  }
  // A CR in the middle of the text is neither a line ending nor a blank to trim, so it stays in
  // the value and no key B arises.
  EXPECT_EQ(ParseDotEnv("A=1\rB=2"), (StringMap{{"A", "1\rB=2"}}));
}

// The assignment form the credentials file writes: bare when the value holds none of blank, tab,
// CR, LF, "#", "'", '"' and backslash; otherwise double-quoted with \ " ! $ ` escaped.
std::string credentialLine(const std::string& key, const std::string& value) {
  // "!", "$" and "`" alone do not force quotes: "$HOME" is written bare and reads back unchanged
  // because the reader expands nothing.
  if (value.find_first_of(" \t\r\n#'\"\\") == std::string::npos) return key + "=" + value;
  std::string escaped;
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '!' || c == '$' || c == '`') escaped.push_back('\\');
    // Line breaks are written as escapes because the reader turns a raw CR LF inside quotes into a
    // single LF, which would lose the CR.
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      escaped.push_back(c);
    }
  }
  return key + "=\"" + escaped + "\"";
}

TEST(ParseDotEnvTest, CredentialsFileValuesReadBackUnchanged) {
  const std::vector<std::string> values = {
      "",        "plain",   "sk-abc$def", "$HOME",       "${HOME}",  "a\\",
      "\\",      "a b",     "tab\tin",    "#leading",    "mid # x",  "it's",
      "q\"uote", "!bang$`", "trail ",     "multi\nline", "cr\rhere", "日本語"};
  std::string file;
  for (size_t i = 0; i < values.size(); ++i) {
    // The values share one text, so a badly quoted value would also upset the entries after it.
    file += credentialLine("K" + std::to_string(i), values[i]) + "\n";
  }
  auto got = ParseDotEnv(file);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(got->at("K" + std::to_string(i)), values[i]) << i;
  }
}

TEST(DotEnvDuplicatesTest, KeysOnSeveralLines) {
  // B on lines 2 and 5, A on lines 1, 3 and 7; a malformed line and the parts of a multi-line
  // value are skipped line by line.
  const std::string text =
      "A=1\r\nB=1\nA=2\nnot an assignment\nB=2\nC=\"x\nA=3\nC=y\"\nexport A=4\n";
  // A=3 stands inside C's quoted value but parses on its own, so it counts for A. C is not
  // reported: its first line fails alone as an unterminated quote, and only C=y" is counted. A
  // occurs again on the last line but is listed once.
  EXPECT_THAT(dotEnvDuplicateKeys(text), ElementsAre("A", "B"));
  EXPECT_TRUE(dotEnvDuplicateKeys("A=1\nB=2\n").empty());
}

TEST_F(DotEnvTest, ReadsFilesInAnyEncoding) {
  const std::string text = "# 注释\nTOKEN=\"värde\"\nTOKEN=second\nOTHER=1\n";
  for (enc::Kind kind : {enc::Kind::UTF8, enc::Kind::UTF8BOM, enc::Kind::UTF16LEBOM,
                         enc::Kind::UTF16BEBOM, enc::Kind::GB18030}) {
    // The encoding's number goes into the file name, so each pass reads its own file.
    const std::string path = Write("env-" + std::to_string(static_cast<int>(kind)), text, kind);
    auto file = readDotEnvFile(path);
    ASSERT_TRUE(file.has_value()) << static_cast<int>(kind);
    EXPECT_EQ(file->path, path);
    EXPECT_EQ(file->values, (StringMap{{"TOKEN", "second"}, {"OTHER", "1"}}));
    EXPECT_THAT(file->duplicate_keys, ElementsAre("TOKEN"));
    EXPECT_THAT(detectDotEnvDuplicateKeys(path), ElementsAre("TOKEN"));
    EXPECT_EQ(envFileValue(path, "OTHER"), "1");
    // Keys are matched with their case, unlike the control key check for a project ".env".
    EXPECT_EQ(envFileValue(path, "other"), std::nullopt);
  }

  // A bad line fails the strict read; the line-by-line read and envFileValue skip it.
  const std::string broken = Write("broken", "A=1\nB\nC=\"3\n");
  EXPECT_FALSE(readDotEnvFile(broken).has_value());
  auto lenient = readDotEnvFileSkippingBadLines(broken);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->values, (StringMap{{"A", "1"}}));
  EXPECT_EQ(lenient->bad_lines,
            (std::vector<DotEnvBadLine>{{2, "missing \"=\""}, {3, "unterminated quoted value"}}));
  EXPECT_EQ(envFileValue(broken, "A"), "1");
  EXPECT_EQ(envFileValue(broken, "C"), std::nullopt);
  EXPECT_FALSE(readDotEnvFile(root_ + "/missing").has_value());
  EXPECT_FALSE(readDotEnvFileSkippingBadLines(root_ + "/missing").has_value());
  EXPECT_TRUE(detectDotEnvDuplicateKeys(root_ + "/missing").empty());
  EXPECT_EQ(envFileValue(root_ + "/missing", "A"), std::nullopt);
}

TEST(DotEnvFileTest, Filtered) {
  // Built by hand because the scanner trims keys and rejects empty ones, so parsing could not
  // produce " A " or "".
  DotEnvFile file{"x", {{" A ", "1"}, {"B", " 2 "}, {"", "3"}}, {}};
  EXPECT_EQ(file.filtered(), (StringMap{{"A", "1"}, {"B", " 2 "}}));
  EXPECT_EQ(file.filtered([](std::string_view k) { return k == "A"; }), (StringMap{{"A", "1"}}));
  // An empty outcome is reported as none, not as an empty map.
  EXPECT_EQ(file.filtered([](std::string_view) { return false; }), std::nullopt);
}

TEST_F(DotEnvTest, ProjectDotEnvDropsControlKeys) {
  base::env::ScopedOverride env(Vars{{"KESTOVAN_HOME", root_ + "/kh"}});
  Write("ws/.env",
        "KESTOVAN_HOME=/evil\nhome=/evil\nXDG_CONFIG_HOME=/evil\nXDG_DATA_HOME=/kept\n"
        " kestovan_cache_home =/evil\nUserProfile=/evil\nAPPDATA=/evil\nXDG_STATE_HOME=/e\n"
        "XDG_CACHE_HOME=/e\nAPI_BASE=https://example.test\nHOMEBREW_PREFIX=/opt/brew\n");
  // Keys are trimmed and upper-cased before the check, so "home" and " kestovan_cache_home " are
  // dropped. HOME must match exactly, which lets HOMEBREW_PREFIX through, and XDG_DATA_HOME is not
  // a control key.
  EXPECT_EQ(loadProjectDotEnvForExpansion(root_ + "/ws"),
            (StringMap{{"XDG_DATA_HOME", "/kept"},
                       {"API_BASE", "https://example.test"},
                       {"HOMEBREW_PREFIX", "/opt/brew"}}));

  // Only control keys: nothing. Missing or malformed: nothing.
  Write("only/.env", "KESTOVAN_X=1\nHOME=/h\n");
  EXPECT_EQ(loadProjectDotEnvForExpansion(root_ + "/only"), std::nullopt);
  EXPECT_EQ(loadProjectDotEnvForExpansion(root_ + "/none"), std::nullopt);
  Write("bad/.env", "A B\n");
  EXPECT_EQ(loadProjectDotEnvForExpansion(root_ + "/bad"), std::nullopt);

  // "" and "." mean the working folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_ + "/ws");
  EXPECT_EQ(loadProjectDotEnvForExpansion("")->count("API_BASE"), 1u);
  EXPECT_EQ(loadProjectDotEnvForExpansion(".")->count("API_BASE"), 1u);
  // The working folder belongs to the whole process, so it is put back for the tests that follow.
  fs::current_path(cwd);
}

TEST_F(DotEnvTest, HomeFolderIsNeverAProjectDotEnv) {
  base::env::ScopedOverride env(Vars{{"KESTOVAN_HOME", root_ + "/kh"}});
  Write("kh/.env", "ORCALUME_API_KEY=secret\n");
  // Confirms the setup: the workspace's ".env" really is the credentials file. Its key is no
  // control key, so the none expected below cannot come from filtering.
  ASSERT_EQ(paths::UserCredentialsPath(), root_ + "/kh/.env");
  EXPECT_EQ(loadProjectDotEnvForExpansion(root_ + "/kh"), std::nullopt);
  EXPECT_EQ(loadProjectDotEnvForExpansion(root_ + "/kh/sub/.."), std::nullopt);
}

TEST_F(DotEnvTest, LegacyCredentialsPaths) {
  paths::ScopedOSFolders folders(Folders());
  const std::string home = root_ + "/home";
  {
    base::env::ScopedOverride env(Vars{{"XDG_CONFIG_HOME", root_ + "/xdg"}});
    // The support folder's ".env" is the credentials file itself and is left out.
    EXPECT_THAT(
        legacyCredentialsPaths(),
        ElementsAre(root_ + "/osconfig/kestovan/credentials", home + "/.kestovan/credentials",
                    root_ + "/xdg/kestovan/credentials", home + "/.config/kestovan/credentials"));
  }
  {
    base::env::ScopedOverride env(
        Vars{{"KESTOVAN_STATE_HOME", root_ + "/state//"}, {"XDG_CONFIG_HOME", home + "/.config"}});
    // The state folder's ".env" is listed here because it is not the current credentials file. The
    // doubled slash is cleaned away, and the ".config" folder named by XDG_CONFIG_HOME appears
    // once although it is also the default place.
    EXPECT_THAT(legacyCredentialsPaths(),
                ElementsAre(root_ + "/osconfig/kestovan/credentials", root_ + "/state/credentials",
                            root_ + "/state/.env", home + "/.config/kestovan/credentials"));
  }
  {
    // An isolated home has no legacy OS or XDG places.
    base::env::ScopedOverride env(Vars{{"KESTOVAN_HOME", root_ + "/iso"}});
    // The ".env" in this home is the current credentials file, so only "credentials" remains.
    EXPECT_THAT(legacyCredentialsPaths(), ElementsAre(root_ + "/iso/credentials"));
  }
}

}  // namespace
}  // namespace kestovan::config
