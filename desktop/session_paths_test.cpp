#include "desktop/session_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ValidateSessionPathTest, Cases) {
  testsupport::TempDir tmp;
  const std::string dir = tmp / "sessions";
  fs::create_directories(dir + "/sub");
  fs::create_directories(dir + "/folder.jsonl");
  fs::create_directories(tmp / "elsewhere");
  std::ofstream(tmp / "elsewhere/x.jsonl") << "";
  std::ofstream(dir + "/live.jsonl") << "";
  fs::create_symlink(tmp / "elsewhere/x.jsonl", dir + "/link.jsonl");
  fs::create_symlink(dir + "/live.jsonl", dir + "/inner.jsonl");
  fs::create_directory_symlink(tmp / "elsewhere", dir + "/out");

  const struct {
    std::string path;
    std::optional<std::string> want;  // the absolute path, or nullopt with err
    std::string err;
  } cases[] = {
      {"new.jsonl", dir + "/new.jsonl", ""},
      {"sub/./x.jsonl", dir + "/sub/x.jsonl", ""},
      {dir + "/live.jsonl", dir + "/live.jsonl", ""},
      {"inner.jsonl", dir + "/inner.jsonl", ""},
      {" \t", std::nullopt, "empty session path"},
      {"a.events.jsonl", std::nullopt, "not a session file: a.events.jsonl"},
      {"a.guardian.jsonl", std::nullopt, "not a session file: a.guardian.jsonl"},
      {"a.conflicts.jsonl", std::nullopt, "not a session file: a.conflicts.jsonl"},
      {"notes.txt", std::nullopt, "not a session file: notes.txt"},
      {"folder.jsonl", std::nullopt, "not a session file: folder.jsonl"},
      {"../x.jsonl", std::nullopt, "session path outside session dir: ../x.jsonl"},
      {tmp / "elsewhere/x.jsonl", std::nullopt,
       "session path outside session dir: " + (tmp / "elsewhere/x.jsonl")},
      {"link.jsonl", std::nullopt, "session path escapes session dir: link.jsonl"},
      {"out/x.jsonl", std::nullopt, "session path escapes session dir: out/x.jsonl"},
      {"out/new.jsonl", std::nullopt, "session path escapes session dir: out/new.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = validateSessionPath(dir, c.path);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->path, *c.want);
      EXPECT_EQ(got->base, fs::path(*c.want).filename().string());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(ValidateSessionPathTest, OutsideTest) {
  EXPECT_TRUE(pathOutsideDir("/a/b", "/a/b"));
  EXPECT_TRUE(pathOutsideDir("/a/b", "/a"));
  EXPECT_TRUE(pathOutsideDir("/a/b", "/a/bc/x"));
  EXPECT_TRUE(pathOutsideDir("/a/b", "rel/x"));
  EXPECT_FALSE(pathOutsideDir("/a/b", "/a/b/..x"));
  EXPECT_FALSE(pathOutsideDir("/a/b", "/a/b/c/d"));
}

}  // namespace
}  // namespace kestovan::desktop
