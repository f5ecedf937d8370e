/*
 * Checks mergeTOMLDelta and mergeTOMLTopLevelFields against exact expected text and, in two tests,
 * by parsing the result with tomlReadBackForTest. The text comparisons pin down spacing, line
 * endings and dropped comments, which parsed values would not show. The parsed checks show which
 * table or array entry a value landed in. The first two tests merge into kMergeExisting, the
 * others into short inline texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/edit/tomledit.h"
#include "config/edit/tomledit_testing.h"

namespace kestovan::config {
namespace {

// The comments beside default_model, inside [agent] and above [[providers]] show what a
// replacement takes away with the old text. Those at the top and in [tools] must survive, because
// the delta leaves these parts alone.
constexpr std::string_view kMergeExisting =
    "# Team settings.\n"
    "config_version = 5\n"
    "default_model = \"old/model\" # picked by hand\n"
    "\n"
    "[ui]\n"
    "theme = \"dark\"\n"
    "\n"
    "[agent]\n"
    "# Our prompt.\n"
    "system_prompt = \"\"\"\n"
    "Be brief.\n"
    "\"\"\"\n"
    "\n"
    "# Providers.\n"
    "[[providers]]\n"
    "name = \"a\"\n"
    "kind = \"openai\"\n"
    "\n"
    "[[providers]]\n"
    "name = \"b\"\n"
    "kind = \"openai\"\n"
    "\n"
    "[tools]\n"
    "enabled = [\"bash\"] # keep\n"
    "\n"
    "[tools.background_jobs]\n"
    "stalled_warning_seconds = 30\n";

// The [plugins] line stands inside a multi-line string, so it must not open a section. Entries c
// and d replace a and b as one unit.
TEST(TOMLMergeDelta, TopLevelKeysSectionsAndArrayEntries) {
  const std::string_view delta =
      "default_model = \"new/model\"\n"
      "language = \"en\"\n"
      "[agent]\n"
      "system_prompt = \"\"\"\n"
      "Be thorough.\n"
      "[plugins]\n"
      "name = \"x\"\n"
      "\"\"\"\n"
      "\n"
      "[[providers]]\n"
      "name = \"c\"\n"
      "kind = \"openai\"\n"
      "\n"
      "[[providers]]\n"
      "name = \"d\"\n"
      "kind = \"openai\"\n"
      "\n"
      "[skills]\n"
      "[permissions]\n"
      "allow = [\"Read(**)\"]\n"
      "\n";
  const std::string out = mergeTOMLDelta(kMergeExisting, delta);
  // The new key language goes in before [ui], since after a header it would belong to that table.
  // Of the two blank lines at the end, one is the delta's own and one comes from the line feed
  // added to its last section.
  EXPECT_EQ(out,
            "# Team settings.\n"
            "config_version = 5\n"
            "default_model = \"new/model\"\n"
            "\n"
            "language = \"en\"\n"
            "[ui]\n"
            "theme = \"dark\"\n"
            "\n"
            "[agent]\n"
            "system_prompt = \"\"\"\n"
            "Be thorough.\n"
            "[plugins]\n"
            "name = \"x\"\n"
            "\"\"\"\n"
            "\n"
            "[[providers]]\n"
            "name = \"c\"\n"
            "kind = \"openai\"\n"
            "\n"
            "[[providers]]\n"
            "name = \"d\"\n"
            "kind = \"openai\"\n"
            "[tools]\n"
            "enabled = [\"bash\"] # keep\n"
            "\n"
            "[tools.background_jobs]\n"
            "stalled_warning_seconds = 30\n"
            "\n"
            "[skills]\n"
            "\n"
            "[permissions]\n"
            "allow = [\"Read(**)\"]\n"
            "\n"
            "\n");

  const toml::table t = tomlReadBackForTest(out);
  EXPECT_EQ(*t["default_model"].value<std::string>(), "new/model");
  EXPECT_EQ(*t["language"].value<std::string>(), "en");
  EXPECT_EQ(*t["agent"]["system_prompt"].value<std::string>(),
            "Be thorough.\n[plugins]\nname = \"x\"\n");
  EXPECT_FALSE(t.contains("plugins"));
  // Four entries would mean c and d had joined the old ones, one that d had replaced c.
  ASSERT_EQ(t["providers"].as_array()->size(), 2u);
  EXPECT_EQ(*t["providers"][0]["name"].value<std::string>(), "c");
  EXPECT_EQ(*t["providers"][1]["name"].value<std::string>(), "d");
  EXPECT_EQ(*t["tools"]["background_jobs"]["stalled_warning_seconds"].value<int64_t>(), 30);
  EXPECT_EQ(*t["permissions"]["allow"][0].value<std::string>(), "Read(**)");
}

// The [providers.model_overrides.m] header must stay with entry c instead of opening a section of
// its own.
TEST(TOMLMergeDelta, ArrayEntriesKeepTheirSubTables) {
  const std::string_view delta =
      "[[providers]]\n"
      "name = \"c\"\n"
      "[providers.model_overrides.m]\n"
      "default_effort = \"high\"\n"
      "\n"
      "[[providers]]\n"
      "name = \"d\"\n"
      "\n";
  const toml::table t = tomlReadBackForTest(mergeTOMLDelta(kMergeExisting, delta));
  ASSERT_EQ(t["providers"].as_array()->size(), 2u);
  EXPECT_EQ(*t["providers"][0]["model_overrides"]["m"]["default_effort"].value<std::string>(),
            "high");
  EXPECT_EQ(*t["providers"][1]["name"].value<std::string>(), "d");
  EXPECT_FALSE(t["providers"][1]["model_overrides"]);
}

TEST(TOMLMergeDelta, CRLFFileAndBlankDelta) {
  const std::string_view existing =
      "a = 1\r\n\r\n[ui]\r\ntheme = \"dark\"\r\n\r\n[tools]\r\nenabled = []\r\n";
  // Replaced lines take the delta's bare line feeds, while untouched lines keep their CRLF.
  EXPECT_EQ(mergeTOMLDelta(existing, "a = 2\n[ui]\ntheme = \"light\"\n\n"),
            "a = 2\n\r\n[ui]\ntheme = \"light\"\n\n\n[tools]\r\nenabled = []\r\n");
  EXPECT_EQ(mergeTOMLDelta(existing, ""), existing);
  EXPECT_EQ(mergeTOMLDelta(existing, "\n\n"), existing);
}

TEST(TOMLMergeDelta, TopLevelFields) {
  // Comments, blank lines and dotted keys are not merged; a value over several lines goes whole.
  EXPECT_EQ(mergeTOMLTopLevelFields("x = 1\n[t]\n", "\n  # note\n a.b = 2\n  y = [\n  1,\n]\n\n"),
            "x = 1\ny = [\n  1,\n]\n[t]\n");
  // The old trailing comment goes with the old line, and the new line loses its trailing blanks
  // and carriage return.
  EXPECT_EQ(mergeTOMLTopLevelFields("x = 1 # old\r\nz = 0\r\n", "x = 3  \r\n"), "x = 3\nz = 0\r\n");
}

}  // namespace
}  // namespace kestovan::config
