/*
 * Checks the inspection functions against literal TOML, both as bytes and as files written through
 * the LoadEnvTest fixture. The cases concentrate on the borders between absent, empty and
 * malformed input, which the functions report differently.
 */
#include "config/inspect.h"

#include <gtest/gtest.h>

#include "config/load_testenv.h"

namespace kestovan::config {
namespace {

using testenv::LoadEnvTest;
using InspectTest = LoadEnvTest;

TEST(ValidateBytesTest, AcceptsEmptyAndRejectsWrongTypes) {
  // base::Error is true when it holds a failure, so EXPECT_FALSE here means that the text was
  // accepted.
  EXPECT_FALSE(ValidateBytes(""));
  // An unknown table is no error, whereas a known key with a value of the wrong type is.
  EXPECT_FALSE(ValidateBytes("default_model = \"x\"\n[unknown]\nk = 1\n"));
  base::Error err = ValidateBytes("config_version = \"five\"\n");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("config: ")) << err.Message();
  EXPECT_TRUE(ValidateBytes("[agent\n"));
  // UTF-16 with a byte-order mark reads like UTF-8.
  EXPECT_FALSE(ValidateBytes(
      fileutil::encoding::Encode("language = \"中文\"\n", fileutil::encoding::Kind::UTF16LEBOM)));
}

TEST_F(InspectTest, Declarations) {
  auto none = InspectConfigFileDeclarations("  ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->provider_names.empty());
  auto missing = InspectConfigFileDeclarations(work_ + "/kestovan.toml");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->declares_provider_access);

  Write(ProjectFile(),
        "[[providers]]\nname = \"a\"\n[[providers]]\nname = \" a \"\n[[providers]]\nname = \"\"\n"
        "[[providers]]\nname = \"b\"\n[desktop]\nprovider_access = []\n");
  // The padded path must be trimmed before the file is looked up. Of the four entries, " a "
  // repeats "a" and the empty name is skipped, which leaves a and b.
  auto got = InspectConfigFileDeclarations(" " + ProjectFile() + " ");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->provider_names, (StringList{"a", "b"}));
  // The list in the file is empty, so this passes only if the key's presence is tested and not its
  // content.
  EXPECT_TRUE(got->declares_provider_access);

  Write(ProjectFile(), "[desktop]\nlanguage = \"en\"\n");
  got = InspectConfigFileDeclarations(ProjectFile());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->declares_provider_access);

  Write(ProjectFile(), "[desktop\n");
  got = InspectConfigFileDeclarations(ProjectFile());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("config " + ProjectFile() + ": "));
}

TEST_F(InspectTest, DefinesKey) {
  Write(UserFile(), "language = \"en\"\n[desktop]\nprovider_access = []\n");
  EXPECT_FALSE(tomlFileDefinesKey(UserFile(), {"default_model"}));
  EXPECT_TRUE(tomlFileDefinesKey(UserFile(), {"language"}));
  EXPECT_TRUE(tomlFileDefinesKey(UserFile(), {"desktop", "provider_access"}));
  EXPECT_FALSE(tomlFileDefinesKey(UserFile(), {}));
  EXPECT_FALSE(tomlFileDefinesKey(home_ + "/missing.toml", {"language"}));
  Write(UserFile(), "default_model = [\n");
  // The key stands in the text, but the unclosed array stops the decoding, so the answer is false.
  EXPECT_FALSE(tomlFileDefinesKey(UserFile(), {"default_model"}));
}

}  // namespace
}  // namespace kestovan::config
