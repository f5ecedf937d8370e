/*
 * Writes small TOML files in several text encodings to a temporary folder and decodes them through
 * the path, resolved-path and raw-byte entry points. The first test checks that each encoding
 * gives the same values, the second that each kind of failure comes back as an error. The fixture
 * supplies the folder and an environment override, both undone when a test ends.
 */
#include "config/tomlfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/env.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "testsupport/temp_dir.h"

namespace kestovan::config {
namespace {

namespace fs = std::filesystem;
namespace enc = fileutil::encoding;

class TOMLFileTest : public ::testing::Test {
 protected:
  void SetUp() override {}

  std::string Write(const std::string& rel, std::string_view text, enc::Kind kind) {
    const std::string path = root_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << enc::Encode(text, kind);
    return path;
  }

  testsupport::TempDir dir_{"kestovan-tomlfile-"};
  // A reference into dir_, so it has to stay declared after it: members are initialised in the
  // order of declaration.
  const std::string& root_ = dir_.path();
  // Keeps the tests away from the program home of whoever runs them.
  base::env::ScopedOverride env_{{{"KESTOVAN_HOME", "/nonexistent-kestovan-home"}}};
};

// The non-ASCII strings make a wrongly detected encoding visible in the decoded values.
constexpr std::string_view kConfigText =
    "language = \"中文\"\n"
    "[desktop]\n"
    "check_updates = false\n"
    "[future_section]\n"
    "anything = 1\n"
    "[[providers]]\n"
    "name = \"café\"\n"
    "kind = \"openai\"\n"
    "models = [\"m1\", \"m2\"]\n";

TEST_F(TOMLFileTest, DecodesFilesInAnyEncoding) {
  for (enc::Kind kind : {enc::Kind::UTF8, enc::Kind::UTF8BOM, enc::Kind::UTF16LEBOM,
                         enc::Kind::UTF16BEBOM, enc::Kind::UTF16LE, enc::Kind::GB18030}) {
    // A folder for each encoding lets every file keep the name kestovan.toml.
    const std::string path =
        Write("p" + std::to_string(static_cast<int>(kind)) + "/kestovan.toml", kConfigText, kind);
    Config cfg = Default();
    auto meta = decodeTOMLFile(path, cfg);
    ASSERT_TRUE(meta.has_value()) << static_cast<int>(kind) << ": " << meta.error().Message();
    EXPECT_EQ(cfg.language, "中文");
    EXPECT_EQ(cfg.desktop.check_updates, false);
    ASSERT_EQ(cfg.providers.size(), 1u);
    EXPECT_EQ(cfg.providers[0].name, "café");
    EXPECT_EQ(cfg.providers[0].models, (StringList{"m1", "m2"}));
    // Absent keys keep the defaults; the unknown table is only recorded.
    EXPECT_EQ(cfg.default_model, Default().default_model);
    // Tells a key that the file sets from one that merely holds its default, which the record
    // alone cannot show.
    EXPECT_TRUE(meta->IsDefined({"desktop", "check_updates"}));
    EXPECT_NE(
        std::find(meta->undecoded.begin(), meta->undecoded.end(), StringList{"future_section"}),
        meta->undecoded.end());

    // The same bytes without a file, so neither path resolution nor the read observer takes part.
    Config from_bytes = Default();
    ASSERT_TRUE(decodeTOMLBytes(enc::Encode(kConfigText, kind), from_bytes).has_value());
    EXPECT_EQ(from_bytes.language, "中文");
  }
}

TEST_F(TOMLFileTest, Failures) {
  Config cfg = Default();

  // A value of the wrong type fails with the reader's type error.
  const std::string typed =
      Write("typed/kestovan.toml", "[desktop]\ncheck_updates = \"yes\"\n", enc::Kind::UTF16LEBOM);
  auto type_error = decodeTOMLFile(typed, cfg);
  ASSERT_FALSE(type_error.has_value());
  // The message has to name the key by its full path, table included.
  EXPECT_NE(type_error.error().Message().find("desktop.check_updates"), std::string::npos)
      << type_error.error().Message();

  const std::string syntax = Write("syntax/kestovan.toml", "[desktop\n", enc::Kind::UTF8);
  EXPECT_FALSE(decodeTOMLFile(syntax, cfg).has_value());

  // A missing file is the read error itself.
  auto missing = decodeTOMLFileResolved(root_ + "/missing.toml", cfg);
  ASSERT_FALSE(missing.has_value());
  // The resolved form is called directly, so the error comes from the read and not from path
  // resolution.
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);

  // A project file that links outside its folder is not read.
  const std::string outside = Write("outside.toml", "language = \"en\"\n", enc::Kind::UTF8);
  fs::create_directories(root_ + "/ws");
  // The link sits in ws while its target lies one folder above, so following it leaves the project
  // folder.
  fs::create_symlink(outside, root_ + "/ws/kestovan.toml");
  auto escaped = decodeTOMLFile(root_ + "/ws/kestovan.toml", cfg);
  ASSERT_FALSE(escaped.has_value());
  EXPECT_NE(escaped.error().Message().find("resolves outside project root"), std::string::npos)
      << escaped.error().Message();
  // A path of blanks alone is refused as well.
  EXPECT_FALSE(decodeTOMLFile("  ", cfg).has_value());
}

}  // namespace
}  // namespace kestovan::config
