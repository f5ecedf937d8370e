#include "fileref/fileref.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace kestovan::fileref {
namespace {

namespace fs = std::filesystem;

class FileRefTest : public ::testing::Test {
 protected:
  // Paths ending in "/" are folders, others files.
  void make(std::initializer_list<std::string> paths) {
    for (const auto& p : paths) {
      if (p.back() == '/') {
        fs::create_directories(root_ / p);
      } else {
        fs::create_directories((root_ / p).parent_path());
        std::ofstream(root_ / p) << "x";
      }
    }
  }

  std::vector<std::string> search(std::string_view query, long limit = 20) {
    std::vector<std::string> out;
    for (const auto& r : Search(root_.string(), query, limit)) {
      out.push_back(r.IsDir ? r.Path + "/" : r.Path);
    }
    return out;
  }

  testsupport::TempDir tmp_{"fileref-"};
  fs::path root_ = tmp_.path();
};

using Paths = std::vector<std::string>;

TEST_F(FileRefTest, KindsOfMatchInOrder) {
  make({"README.md", "docs/readme-guide/intro.md", "reader/", "zeta/other.txt"});
  EXPECT_EQ(search("rea"),
            (Paths{"docs/readme-guide/", "reader/", "README.md", "docs/readme-guide/intro.md"}));
  EXPECT_EQ(search("  REA  "), search("rea"));

  const auto results = Search(root_.string(), "rea", 20);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], (SearchResult{"docs/readme-guide", true}));
  EXPECT_EQ(results[2], (SearchResult{"README.md", false}));
}

TEST_F(FileRefTest, QueriesThatFindNothing) {
  make({"ab/", "abc.txt", "a/b.txt"});
  EXPECT_EQ(search("a"), Paths{});
  EXPECT_EQ(search(" a "), Paths{});
  EXPECT_EQ(search("a/b"), Paths{});
  EXPECT_EQ(search("a\\b"), Paths{});
  EXPECT_EQ(search("ab", 0), Paths{});
  EXPECT_EQ(search("ab", -1), Paths{});
  EXPECT_TRUE(Search((root_ / "missing").string(), "ab", 20).empty());
}

TEST_F(FileRefTest, HiddenEntriesOnlyForDotQueries) {
  make({".env", ".envrc.d/", ".config/env.txt", "env.example"});
  EXPECT_EQ(search("env"), Paths{"env.example"});
  EXPECT_EQ(search(".env"), (Paths{".envrc.d/", ".env"}));
  EXPECT_EQ(search(".co"), (Paths{".config/", ".config/env.txt"}));
}

TEST_F(FileRefTest, SkippedFoldersAndFiles) {
  make({"node_modules/match.js", "a/node_modules/match.js", "a/b/.git/match", "build/match.txt",
        "src/build/match.txt", "src/dist/match.txt", "tmp/match.txt", "src/tmp/match.txt",
        "bin/match.sh", "src/bin/match.sh", "npm/.stage/match.txt",
        "desktop/frontend/bindings/match.ts", "desktop/frontend/match.ts", "Thumbs.db",
        "sub/Thumbs.db", "stage/match.txt", "match.txt"});
  EXPECT_EQ(search("match"), (Paths{"desktop/frontend/match.ts", "match.txt", "src/bin/match.sh",
                                    "src/tmp/match.txt"}));
  EXPECT_EQ(search("thumbs"), Paths{});
  EXPECT_EQ(search("node_mod"), Paths{});
  EXPECT_EQ(search("buil"), Paths{});
}

TEST_F(FileRefTest, FolderAllowanceAndLimit) {
  make({"m1/", "m2/", "m3/", "m4/", "m5/", "m6/", "m7/", "m_a.txt", "m_b.txt"});
  // m1/ to m7/ hold no files; the folders' own names match "m".
  EXPECT_EQ(search("m_"), (Paths{"m_a.txt", "m_b.txt"}));
  make({"mx1/", "mx2/", "mx3/", "mx4/", "mx5/", "mx6/", "mx7/", "mx_a.txt", "mx_b.txt"});
  EXPECT_EQ(search("mx"), (Paths{"mx1/", "mx2/", "mx3/", "mx4/", "mx5/", "mx_a.txt", "mx_b.txt"}));
  EXPECT_EQ(search("mx", 2), (Paths{"mx1/", "mx2/"}));
  EXPECT_EQ(search("mx", 6), (Paths{"mx1/", "mx2/", "mx3/", "mx4/", "mx5/", "mx_a.txt"}));
}

TEST_F(FileRefTest, NameMatchesComeBeforePathMatches) {
  make({"zz/lib/alpha.go", "lib-alpha.md", "libs/beta.go"});
  EXPECT_EQ(search("lib", 3), (Paths{"libs/", "zz/lib/", "lib-alpha.md"}));
  EXPECT_EQ(search("lib", 20),
            (Paths{"libs/", "zz/lib/", "lib-alpha.md", "libs/beta.go", "zz/lib/alpha.go"}));
  EXPECT_EQ(search("lib", 4), (Paths{"libs/", "zz/lib/", "lib-alpha.md", "libs/beta.go"}));
}

TEST_F(FileRefTest, LetterCaseAcrossScripts) {
  make({"Ärger.TXT", "ÉCOLE/notes.md"});
  EXPECT_EQ(search("ärg"), Paths{"Ärger.TXT"});
  EXPECT_EQ(search("éco"), (Paths{"ÉCOLE/", "ÉCOLE/notes.md"}));
}

TEST_F(FileRefTest, LinksAndSpecialFilesAreIgnored) {
  make({"real/target.txt"});
  fs::create_symlink(root_ / "real", root_ / "linked-dir");
  fs::create_symlink(root_ / "real/target.txt", root_ / "linked-target.txt");
  ASSERT_EQ(::mkfifo((root_ / "target.fifo").c_str(), 0600), 0);
  EXPECT_EQ(search("target"), Paths{"real/target.txt"});
  EXPECT_EQ(search("linked"), Paths{});
}

TEST_F(FileRefTest, WalkStopsAfterTenThousandEntries) {
  // "a/" sorts first and holds 10000 entries; "needles/" and its file come after the budget.
  fs::create_directories(root_ / "a");
  for (int i = 0; i < 9999; ++i) std::ofstream(root_ / "a" / fmt::format("f{:05}", i));
  make({"needles/needle.txt", "a/needle-early.txt"});
  // Visited: "a" (1), its 10000 entries (10001 > budget): the walk ends inside "a".
  EXPECT_EQ(search("needle"), Paths{});
  fs::remove(root_ / "a" / "f09998");
  // Now "a" and its 9999 entries (10000), then "needles" would be the 10001st.
  EXPECT_EQ(search("needle"), Paths{"a/needle-early.txt"});
  fs::remove(root_ / "a" / "f09997");
  EXPECT_EQ(search("needle"), (Paths{"needles/", "a/needle-early.txt"}));
  fs::remove(root_ / "a" / "f09996");
  EXPECT_EQ(search("needle"), (Paths{"needles/", "a/needle-early.txt", "needles/needle.txt"}));
}

// A large folder's listing is kept between searches, and every change of the folder is seen:
// an added file even when the folder's modification time is put back to what it was (its change
// time still moves).
TEST_F(FileRefTest, ALargeFolderIsReadAgainAfterEveryChange) {
  fs::create_directories(root_ / "big");
  for (int i = 0; i < 1500; ++i) std::ofstream(root_ / "big" / fmt::format("f{:04}", i)) << "x";
  const std::string big = (root_ / "big").string();
  // The folder changed long ago, so its listing may be kept.
  const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), old, 0), 0);
  // A listing is kept only once the folder's change time has settled (setting the times moved
  // it): wait for that, so that the searches below are answered from the kept listing.
  const auto settled = [&] {
    struct stat st;
    if (stat(big.c_str(), &st) != 0) return false;
    const auto changed =
        std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
    return std::chrono::system_clock::now().time_since_epoch() - changed >
           std::chrono::milliseconds(100);
  };
  for (int i = 0; i < 500 && !settled(); ++i) poll(nullptr, 0, 10);
  ASSERT_TRUE(settled());
  const auto find = [&](std::string_view q) {
    std::vector<std::string> out;
    for (const auto& r : Search(big, q, 5)) out.push_back(r.Path);
    return out;
  };
  EXPECT_EQ(find("f149"), (std::vector<std::string>{"f1490", "f1491", "f1492", "f1493", "f1494"}));
  EXPECT_TRUE(find("zz").empty());

  std::ofstream(root_ / "big" / "zz-new") << "x";
  ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), old, 0), 0);
  EXPECT_EQ(find("zz"), std::vector<std::string>{"zz-new"});
  fs::remove(root_ / "big" / "zz-new");
  EXPECT_TRUE(find("zz").empty());
}

}  // namespace
}  // namespace kestovan::fileref
