#include "desktop/session_titles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fileutil/atomic.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

class SessionTitlesTest : public ::testing::Test {
 protected:
  std::string file() const { return dir_ + "/.titles.json"; }
  std::string read() const {
    auto data = fileutil::ReadFile(file());
    return data ? *data : "<missing>";
  }
  void write(const std::string& text) const { std::ofstream(file()) << text; }
  // Names in the folder that are left-over temporary files of a save.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
  }

  testsupport::TempDir tmp_{"kestovan-titles-"};
  std::string dir_ = tmp_.path() + "/sessions";
};

TEST_F(SessionTitlesTest, SetTrimsSortsAndRemovesBlankTitles) {
  // The folder is made by the first save.
  ASSERT_FALSE(setSessionTitle(dir_, dir_ + "/b.jsonl", "  Beta \n"));
  ASSERT_FALSE(setSessionTitle(dir_, "a.jsonl", "Alpha <1>"));
  EXPECT_EQ(read(), "{\n  \"a.jsonl\": \"Alpha \\u003c1\\u003e\",\n  \"b.jsonl\": \"Beta\"\n}");
  EXPECT_EQ(loadSessionTitles(dir_),
            (std::map<std::string, std::string>{{"a.jsonl", "Alpha <1>"}, {"b.jsonl", "Beta"}}));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // Blanks remove the entry; the file is written even when nothing is left to change.
  ASSERT_FALSE(setSessionTitle(dir_, "b.jsonl", " \t "));
  EXPECT_EQ(read(), "{\n  \"a.jsonl\": \"Alpha \\u003c1\\u003e\"\n}");
  ASSERT_FALSE(setSessionTitle(dir_, "a.jsonl", ""));
  ASSERT_FALSE(setSessionTitle(dir_, "a.jsonl", ""));
  EXPECT_EQ(read(), "{}");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SessionTitlesTest, RefusedPathsChangeNothing) {
  ASSERT_FALSE(setSessionTitle(dir_, "a.jsonl", "Alpha"));
  const std::string before = read();
  for (const std::string& path : {std::string(""), tmp_.path() + "/other/x.jsonl",
                                  dir_ + "/notes.txt", std::string("../x.jsonl")}) {
    EXPECT_TRUE(setSessionTitle(dir_, path, "Nope")) << path;
  }
  EXPECT_EQ(read(), before);
}

TEST_F(SessionTitlesTest, ADamagedFileReadsEmptyAndIsReplacedByTheNextChange) {
  fs::create_directories(dir_);
  for (const char* damaged : {"{", "[]", R"({"a.jsonl": 3})", "null"}) {
    write(damaged);
    EXPECT_TRUE(loadSessionTitles(dir_).empty()) << damaged;
    auto forUpdate = loadSessionTitlesForUpdate(dir_);
    ASSERT_TRUE(forUpdate) << damaged;
    EXPECT_TRUE(forUpdate->empty()) << damaged;
  }
  ASSERT_FALSE(setSessionTitle(dir_, "c.jsonl", "Gamma"));
  EXPECT_EQ(read(), "{\n  \"c.jsonl\": \"Gamma\"\n}");
  EXPECT_TRUE(loadSessionTitles(dir_ + "/nowhere").empty());
}

TEST_F(SessionTitlesTest, AnUnreadableFileFailsTheUpdate) {
  // A folder in the file's place cannot be read: the change is refused, not written over it.
  fs::create_directories(file());
  EXPECT_TRUE(loadSessionTitles(dir_).empty());
  EXPECT_FALSE(loadSessionTitlesForUpdate(dir_));
  EXPECT_TRUE(setSessionTitle(dir_, "a.jsonl", "Alpha"));
  EXPECT_TRUE(fs::is_directory(file()));
}

// Renames of one folder from many threads, each read-modify-write under the folder's lock: no
// title is lost and no save leaves a temporary file.
TEST_F(SessionTitlesTest, ConcurrentRenamesOfOneFolderKeepEveryTitle) {
  constexpr int kThreads = 6, kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "s" + std::to_string(t) + "-" + std::to_string(i) + ".jsonl";
        EXPECT_FALSE(setSessionTitle(dir_, name, "title " + name));
        (void)loadSessionTitles(dir_);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto titles = loadSessionTitles(dir_);
  EXPECT_EQ(titles.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& [name, title] : titles) EXPECT_EQ(title, "title " + name);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace kestovan::desktop
