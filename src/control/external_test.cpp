// Outside folders: token and sub-path rules, registration, listing and search over real folders
// in a temporary directory, and a prompt reference resolved through a controller's registry.
#include "control/external.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "control/controller.h"
#include "testsupport/temp_dir.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders, so a test can write "docs/about.md" in one call.
std::string extTestWrite(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  return p.string();
}

std::vector<std::string> extTestNames(const std::vector<ExternalFolderRefEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Name + (e.IsDir ? "/" : ""));
  return out;
}

// Records what the registry tells the file tools. It needs its own lock because the registry calls
// it after letting go of its lock, so two registering threads can arrive at once.
class extTestRecorder final : public externalFolderToolRefs {
 public:
  void RegisterReadRoot(std::string_view token, std::string_view folder) override {
    std::lock_guard lock(mu);
    calls.emplace_back(token, folder);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
};

TEST(ExternalFolderNamesTest, SafeComponentsSubPathsAndTokenTexts) {
  // In "a\xff\xfe b" two broken bytes and the space make a single run. "/" turns into "-" and
  // "--é--" into five dashes; trimming leaves nothing of either, which falls back to "folder".
  const std::pair<std::string, std::string> names[] = {
      {"My Project", "My-Project"},
      {"..hidden--", "hidden"},
      {"\u65e5\u672c\u8a9e", "folder"},
      {"", "folder"},
      {" . ", "folder"},
      {"\\", "folder"},
      {"/", "folder"},
      {"a\xff\xfe b", "a-b"},
      {"x.y_z-1", "x.y_z-1"},
      {"caf\u00e9 bar", "caf-bar"},
      {"--\u00e9--", "folder"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(safeExternalFolderRefComponent(in), want) << in;

  // A sub-path may use ".." as long as the cleaned text stays inside: "a/.." is the folder itself,
  // "a/../../x" is one step above it. In "//etc/passwd" only one slash is dropped, so an absolute
  // path is left.
  const std::pair<std::string, std::optional<std::string>> subs[] = {
      {"", "."},
      {" . ", "."},
      {"\\sub\\", "sub"},
      {"sub/./a.txt", "sub/a.txt"},
      {"sub\\deep\\..\\a.txt", "sub/a.txt"},
      {"/a", "a"},
      {"a/..", "."},
      {"../x", std::nullopt},
      {"..", std::nullopt},
      {"a/../../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"//etc/passwd", std::nullopt},
  };
  for (const auto& [in, want] : subs) EXPECT_EQ(cleanExternalFolderSubpath(in), want) << in;

  EXPECT_EQ(normalizeExternalFolderRefToken(" @__kestovan_external_folder/ab\\sub// "),
            "__kestovan_external_folder/ab/sub");
  EXPECT_EQ(normalizeExternalFolderRefToken("@@x"), "@x");
  EXPECT_EQ(externalFolderDisplayPath("/a/b", "."), "/a/b");
  EXPECT_EQ(externalFolderDisplayPath("/a/b", "c/d"), "/a/b/c/d");
  EXPECT_EQ(externalFolderDisplayName("/a/b", "c/d"), "b/c/d");
  EXPECT_EQ(externalFolderDisplayName("/a/b", ""), "b");
}

class ExternalFolderTest : public ::testing::Test {
 protected:
  // Registration resolves links, and the tests compare its paths with this string, so they rely on
  // a temporary directory whose own path holds no links.
  std::string Dir(const std::string& rel) {
    const fs::path p = fs::path(tmp.path()) / rel;
    fs::create_directories(p);
    return p.string();
  }

  testsupport::TempDir tmp;
  std::shared_ptr<extTestRecorder> tools = std::make_shared<extTestRecorder>();
  // Declared after tools, since members are initialised in declaration order and refs takes that
  // pointer.
  externalFolderRefs refs{tools};
};

TEST_F(ExternalFolderTest, TokensAreStablePerFolderAndDistinctBetweenFolders) {
  const std::string a = Dir("My Project");
  const std::string b = Dir("other/My Project");
  auto first = refs.registerFolder(a);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(RE2::FullMatch(first->Token, R"(__kestovan_external_folder/[0-9a-f]{12}/My-Project)"))
      << first->Token;
  EXPECT_EQ(first->Path, a);
  // Outer spaces and the trailing slash vanish in normalisation before the hash is taken, so the
  // token cannot differ.
  auto again = refs.registerFolder(" " + a + "/ ");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Token, first->Token);
  // A fresh registry (another controller) gives the same token.
  externalFolderRefs fresh(nullptr);
  EXPECT_EQ(fresh.registerFolder(a)->Token, first->Token);
  auto other = refs.registerFolder(b);
  ASSERT_TRUE(other);
  EXPECT_NE(other->Token, first->Token);
  EXPECT_TRUE(other->Token.ends_with("/My-Project"));

  // A link to the folder is the folder.
  const std::string link = (fs::path(tmp.path()) / "link").string();
  fs::create_directory_symlink(a, link);
  auto linked = refs.registerFolder(link);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->Token, first->Token);
  EXPECT_EQ(linked->Path, a);

  std::lock_guard lock(tools->mu);
  // Four calls: the folder, its second spelling, the other folder and the link. Repeats are
  // reported too, which puts the other folder at index 2; the fresh registry had no recorder.
  ASSERT_EQ(tools->calls.size(), 4u);
  EXPECT_EQ(tools->calls[0], std::make_pair(first->Token, a));
  EXPECT_EQ(tools->calls[2], std::make_pair(other->Token, b));
}

TEST_F(ExternalFolderTest, RegistrationErrorsRegisterNothing) {
  const std::string file = extTestWrite(fs::path(tmp.path()) / "f.txt");
  auto notDir = refs.registerFolder("  " + file + " ");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().Message(), file + " is not a directory");
  auto blank = refs.registerFolder(" \t");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::Is(blank.error(), ErrExternalFolderInvalid));
  EXPECT_EQ(blank.error().Message(), "invalid argument");
  auto missing = refs.registerFolder(tmp.path() + "/nope");
  ASSERT_FALSE(missing);
  // realpath fails for a missing folder, so the message names the absolute path that stat was
  // given.
  EXPECT_EQ(missing.error().Message(), "stat " + tmp.path() + "/nope: no such file or directory");
  EXPECT_TRUE(tools->calls.empty());
  EXPECT_EQ(refs.search("f.txt", 10), std::vector<ExternalFolderRefEntry>{});
}

TEST_F(ExternalFolderTest, TokenPathsResolveInsideTheFolderOnly) {
  const std::string folder = Dir("root");
  const std::string token = refs.registerFolder(folder)->Token;
  // The "-x" and "x/a" rows start with the full token, but the byte after it is not "/". The last
  // two rows are a token that was not registered and a plain path without the prefix.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {token, "."},
      {"@" + token + "/", "."},
      {"@" + token + "\\sub\\", "sub"},
      {token + "/sub/./a.txt", "sub/a.txt"},
      {token + "/../x", std::nullopt},
      {token + "/sub/../../x", std::nullopt},
      {token + "-x", std::nullopt},
      {token + "x/a", std::nullopt},
      {"__kestovan_external_folder/000000000000/root", std::nullopt},
      {folder, std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto t = refs.target(in);
    ASSERT_EQ(t.has_value(), want.has_value()) << in;
    if (!t) continue;
    EXPECT_EQ(t->token, token);
    EXPECT_EQ(t->sub, *want) << in;
    EXPECT_EQ(t->folder, folder);
  }
  // Neither sub nor a.txt exists here: localPath works on the text and does not ask the disk.
  auto local = refs.localPath(token + "\\sub\\a.txt");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->LocalPath, folder + "/sub/a.txt");
  EXPECT_EQ(local->DisplayPath, folder + "/sub/a.txt");
  EXPECT_EQ(refs.localPath(token)->LocalPath, folder);
  EXPECT_FALSE(refs.localPath(token + "/.."));
}

TEST_F(ExternalFolderTest, ListingPutsFoldersFirstAndLeavesLinksOut) {
  const fs::path root = Dir("list");
  const std::string token = refs.registerFolder(root.string())->Token;
  for (const char* d : {"Zeta", "alpha", "node_modules", ".git", "sub/inner"}) {
    fs::create_directories(root / d);
  }
  // "build" is a file in this list, so the skip list for folders does not apply to it; ".DS_Store"
  // is skipped as a file.
  for (const char* f : {"b.txt", "A.md", ".DS_Store", "build", "sub/x.txt"}) {
    extTestWrite(root / f);
  }
  // A link to a file, one to a folder and one to nothing: the own status of each is that of a
  // link, so none of them may be listed.
  fs::create_symlink(root / "b.txt", root / "link.txt");
  fs::create_directory_symlink(root / "alpha", root / "dirlink");
  fs::create_symlink(root / "gone", root / "dangling");

  auto [entries, found] = refs.list(token);
  EXPECT_TRUE(found);
  // Ordered without regard to case: by bytes "Zeta" would come before "alpha".
  EXPECT_EQ(extTestNames(entries),
            (std::vector<std::string>{"alpha/", "sub/", "Zeta/", "A.md", "b.txt", "build"}));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0], (ExternalFolderRefEntry{.Name = "alpha",
                                                .Path = token + "/alpha",
                                                .DisplayName = "alpha",
                                                .DisplayPath = root.string() + "/alpha",
                                                .IsDir = true}));

  auto [inner, innerFound] = refs.list(token + "\\sub");
  EXPECT_TRUE(innerFound);
  EXPECT_EQ(inner,
            (std::vector<ExternalFolderRefEntry>{
                {"inner", token + "/sub/inner", "inner", root.string() + "/sub/inner", true},
                {"x.txt", token + "/sub/x.txt", "x.txt", root.string() + "/sub/x.txt", false}}));

  // A file, a missing entry, a way out and a link out of the folder list nothing but are found;
  // an unregistered token is not.
  fs::create_directory_symlink(tmp.path(), root / "out");
  for (const std::string& p : {token + "/b.txt", token + "/nope", token + "/out"}) {
    auto [none, ok] = refs.list(p);
    EXPECT_TRUE(none.empty()) << p;
    EXPECT_TRUE(ok) << p;
  }
  // The path would lead out and back to the same folder, yet it is refused on its text, because
  // the part after the token, "../list", starts upward. It counts as unresolved, hence false.
  EXPECT_EQ(refs.list(token + "/../list"),
            std::make_pair(std::vector<ExternalFolderRefEntry>{}, false));
  EXPECT_FALSE(refs.list("__kestovan_external_folder/000000000000/list").second);
}

TEST_F(ExternalFolderTest, SearchStopsAtTheLimit) {
  const fs::path root = Dir("lab-notes");
  const std::string token = refs.registerFolder(root.string())->Token;
  extTestWrite(root / "docs/about.md");
  extTestWrite(root / "tab.txt");

  // The folder's name "lab-notes" holds the trimmed query and fills the limit of 1, so nothing
  // below it is searched.
  auto one = refs.search(" ab ", 1);
  EXPECT_EQ(one, (std::vector<ExternalFolderRefEntry>{
                     {"lab-notes", token, "lab-notes", root.string(), true}}));
  auto all = refs.search("AB", 10);
  // The folder, docs/about.md and tab.txt at least. Only the folder's place is checked, so the
  // loop looks for the other entry wherever it comes.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].Path, token);
  bool sawAbout = false;
  for (const auto& e : all) {
    if (e.Name != "docs/about.md") continue;
    sawAbout = true;
    EXPECT_EQ(e.Path, token + "/docs/about.md");
    EXPECT_EQ(e.DisplayName, "lab-notes/docs/about.md");
    EXPECT_EQ(e.DisplayPath, root.string() + "/docs/about.md");
    EXPECT_FALSE(e.IsDir);
  }
  EXPECT_TRUE(sawAbout);
  // Each pair breaks one condition of search: the length, either slash, or the limit.
  for (auto [q, limit] : {std::pair{"a", 10}, {"x/y", 10}, {"a\\b", 10}, {"ab", 0}}) {
    EXPECT_TRUE(refs.search(q, limit).empty()) << q;
  }
  // A folder that disappeared is skipped.
  fs::remove_all(root);
  EXPECT_TRUE(refs.search("ab", 10).empty());
  // The registration outlives the folder, so the token still resolves and the flag stays true
  // though there is nothing to list.
  EXPECT_EQ(refs.list(token), std::make_pair(std::vector<ExternalFolderRefEntry>{}, true));
}

TEST_F(ExternalFolderTest, RegistrationRunsBesideLookups) {
  std::vector<std::string> folders;
  for (int i = 0; i < 16; i++) folders.push_back(Dir("f" + std::to_string(i)));
  std::atomic<bool> stop{false};
  // Looks up without pause while the writers insert, so that shared and exclusive use of the map
  // overlap.
  std::jthread reader([&] {
    while (!stop.load()) {
      refs.search("f1", 5);
      refs.externalFolderRef("__kestovan_external_folder/000000000000/f1/a");
    }
  });
  std::vector<std::jthread> writers;
  for (int w = 0; w < 2; w++) {
    writers.emplace_back([&, w] {
      // Writer 0 takes the even indexes and writer 1 the odd ones, eight folders each. w is
      // captured by value because the loop goes on changing it. A failed ASSERT_TRUE leaves only
      // this lambda, not the test.
      for (size_t i = w; i < folders.size(); i += 2) ASSERT_TRUE(refs.registerFolder(folders[i]));
    });
  }
  // Destroying a std::jthread joins it, so the writers have finished before the reader is told to
  // stop.
  writers.clear();
  stop = true;
  reader.join();
  for (const std::string& f : folders) {
    // The token is computed apart from the registry, which matches because these folders are
    // already in normalised form.
    auto m = refs.externalFolderRef(externalFolderRefToken(f) + "/a.txt");
    ASSERT_TRUE(m) << f;
    EXPECT_EQ(m->folder, f);
    EXPECT_EQ(m->sub, "a.txt");
  }
}

TEST_F(ExternalFolderTest, ControllerResolvesARegisteredFolderReference) {
  const fs::path folder = Dir("outside/Notes Dir");
  extTestWrite(folder / "sub/todo.txt", "buy milk\n");
  Parts parts;
  parts.WorkspaceRoot = Dir("ws");
  parts.ExternalFolderToolRefs = tools;
  auto c = New(std::move(parts));
  auto reg = c->RegisterExternalFolderRef(folder.string());
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_TRUE(reg->Token.ends_with("/Notes-Dir"));

  const std::string prompt = "read @" + reg->Token + "\\sub\\todo.txt please";
  EXPECT_TRUE(c->HasRefs(prompt));
  refsResolution got = c->ResolveRefs(base::Background(), prompt);
  EXPECT_TRUE(got.warnings.empty());
  // The block must name the file by its path on disk, though the prompt used the token with
  // backslashes.
  EXPECT_NE(got.block.find("path=\"" + folder.string() + "/sub/todo.txt\""), std::string::npos)
      << got.block;
  EXPECT_NE(got.block.find("buy milk"), std::string::npos) << got.block;
  // Leaving the folder resolves to nothing.
  EXPECT_FALSE(c->HasRefs("@" + reg->Token + "/../x"));

  EXPECT_EQ(extTestNames(c->ListExternalFolderRefDir(reg->Token).first),
            std::vector<std::string>{"sub/"});
  // Neither "Notes Dir" nor "sub" holds the query, so the file is the single hit.
  EXPECT_EQ(c->SearchExternalFolderRefs("todo", 5).size(), 1u);
  EXPECT_EQ(c->ExternalFolderRefLocalPath(reg->Token + "/sub")->LocalPath,
            folder.string() + "/sub");
  c->Close();
}

}  // namespace
}  // namespace kestovan::control
