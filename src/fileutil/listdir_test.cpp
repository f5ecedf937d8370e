/*
 * Runs ListFolder on real temporary folders: one holding a file, a folder and a link, listed with
 * and without lstat, and one whose entries cannot be opened as folders.
 */
#include "fileutil/listdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/temp_dir.h"

namespace kestovan::fileutil {
namespace {

TEST(ListFolderTest, NamesSortedWithTheirKindsAndOptionalLstat) {
  testsupport::TempDir dir;
  std::filesystem::create_directory((dir / "b-folder"));
  std::ofstream((dir / "a-file")) << "abc";
  // The link points to a folder, so following it anywhere would wrongly set is_dir.
  std::filesystem::create_directory_symlink((dir / "b-folder"), (dir / "c-link"));

  for (bool stat_each : {false, true}) {
    auto listed = ListFolder(dir.path(), stat_each);
    ASSERT_TRUE(listed) << listed.error().Message();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].name, "a-file");
    EXPECT_FALSE((*listed)[0].is_dir);
    EXPECT_EQ((*listed)[1].name, "b-folder");
    EXPECT_TRUE((*listed)[1].is_dir);
    EXPECT_EQ((*listed)[2].name, "c-link");
    EXPECT_FALSE((*listed)[2].is_dir) << "a link to a folder is not a folder";
    EXPECT_EQ((*listed)[0].info.has_value(), stat_each);
    if (stat_each) {
      EXPECT_EQ((*listed)[0].info->st_size, 3);
      // The lstat describes the link itself, not b-folder.
      EXPECT_TRUE(S_ISLNK((*listed)[2].info->st_mode));
    }
  }
}

TEST(ListFolderTest, WhatIsNotAFolderFailsAtOnce) {
  testsupport::TempDir dir;
  // Nothing ever opens this pipe for writing, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::ofstream((dir / "file")) << "x";
  for (const char* name : {"pipe", "file", "missing"}) {
    auto listed = ListFolder((dir / name));
    ASSERT_FALSE(listed) << name;
    // rfind with position 0 matches only at the start, so the cause after the prefix may differ
    // between the three names.
    EXPECT_EQ(listed.error().Message().rfind("open " + (dir / name) + ": ", 0), 0u)
        << listed.error().Message();
  }
}

}  // namespace
}  // namespace kestovan::fileutil
