/*
 * Checks how a subagent's model and effort are chosen and displayed, and how its transcript store
 * is opened. The key and text helpers are tested on plain values. The remaining tests share a
 * fixture that writes a real user configuration and loads it, so the tables pass through the
 * actual loader before the selection functions read them. The store tests prepare the folder on
 * disk first, because the clean-up they observe happens while the store is being opened.
 */
#include "boot/subagents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/subagentstore.h"
#include "boot/build_testing.h"
#include "config/load/load.h"
#include "config/load/resolve.h"

namespace kestovan::boot {
namespace {

using Keys = std::vector<std::string>;

// The order of the expected keys matters, since it is the lookup order. The mixed name yields
// three keys because neither variant equals the original, and the blank one yields none.
TEST(BootSubagentKeys, SpellingVariantsInOrder) {
  struct Case {
    std::string name;
    Keys want;
  } cases[] = {
      {"code-review", {"code-review", "code_review"}},
      {"code_review", {"code_review", "code-review"}},
      {"explore", {"explore"}},
      {" my-code_review ", {"my-code_review", "my_code_review", "my-code-review"}},
      {"  ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SubagentModelKeys(c.name), c.want) << c.name;
}

TEST(BootSubagentKeys, FirstNonEmpty) {
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  EXPECT_EQ(firstNonEmpty({"  ", " word  ", "later"}), "word");
  EXPECT_EQ(firstNonEmpty({}), "");
}

// The selection rules over a configuration loaded from a real user file.
class BootSubagentConfigTest : public buildtest::BuildEnvTest {
 protected:
  // A failed load is recorded as a test failure, and an empty configuration is returned so that
  // the caller does not dereference an error.
  config::Config Load(const std::string& extra) {
    Write(UserFile(), buildtest::UserConfig("http://127.0.0.1:9/v1", extra));
    auto cfg = config::LoadForRoot(work_);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? *cfg : config::Config{};
  }
};

// The leading supported_efforts line stands before any table header, so it extends the provider
// table that the base configuration leaves open, which is "local". Moving it below the
// [[providers]] header would give the levels to "alt" instead.
constexpr char kSubagentProviders[] =
    "supported_efforts = [\"low\", \"high\"]\n\n"
    "[[providers]]\n"
    "name = \"alt\"\n"
    "kind = \"openai\"\n"
    "base_url = \"http://127.0.0.1:9/v1\"\n"
    "models = [\"m2\", \"m3\"]\n"
    "api_key_env = \"BOOT_BUILD_TEST_KEY\"\n\n";

// Each skill here stops at a different level of the precedence, and the blanks in the file and in
// the skill show that results are trimmed.
TEST_F(BootSubagentConfigTest, SkillModelAndEffortPrecedence) {
  const config::Config cfg = Load(std::string(kSubagentProviders) +
                                  "[agent]\n"
                                  "subagent_model = \" local/m1 \"\n"
                                  "subagent_effort = \"high\"\n"
                                  "[agent.subagent_models]\n"
                                  "code_review = \"alt/m2\"\n"
                                  "explore = \"  \"\n"
                                  "[agent.subagent_efforts]\n"
                                  "code-review = \"low\"\n");
  // The dashed name finds its model under "code_review" and its effort under "code-review". The
  // skill's own "alt/m3" and "max" are set so that a wrong precedence would show.
  skill::Skill review;
  review.Name = "code-review";
  review.Model = "alt/m3";
  review.Effort = "max";
  EXPECT_EQ(subagentModelRef(&cfg, review), "alt/m2");  // the table under the other spelling
  EXPECT_EQ(subagentEffortRef(&cfg, review), "low");

  skill::Skill explore;  // a blank table entry is skipped
  explore.Name = "explore";
  explore.Model = " alt/m3 ";
  EXPECT_EQ(subagentModelRef(&cfg, explore), "alt/m3");
  EXPECT_EQ(subagentEffortRef(&cfg, explore), "high");  // subagent_effort

  // With no table entry and no model of its own, this skill falls through to subagent_model, whose
  // surrounding spaces are removed.
  skill::Skill plain;
  plain.Name = "plain";
  EXPECT_EQ(subagentModelRef(&cfg, plain), "local/m1");

  // Without a configuration just the skill's own values remain: "alt/m3" for the first, and an
  // empty effort for the second, which names none.
  EXPECT_EQ(subagentModelRef(nullptr, review), "alt/m3");
  EXPECT_EQ(subagentEffortRef(nullptr, plain), "");
}

TEST_F(BootSubagentConfigTest, EffectiveIdentity) {
  const config::Config cfg = Load(kSubagentProviders);
  const std::optional<config::ProviderEntry> parent = config::ResolveModel(&cfg, "local/m1");
  // A fatal assertion, because the table below dereferences the optional.
  ASSERT_TRUE(parent);
  struct Case {
    const config::Config* cfg;
    const config::ProviderEntry* entry;
    std::string model, effort;
    agent::ModelEffort want;
  } cases[] = {
      // local's effective effort is its first supported level, alt has none.
      {&cfg, &*parent, "", "", {"local/m1", "low"}},
      {&cfg, &*parent, " alt/m2 ", "", {"alt/m2", ""}},
      {&cfg, &*parent, "ghost", "", {"local/ghost", "low"}},  // unknown: the parent's name
      {&cfg, &*parent, "", " high ", {"local/m1", "high"}},
      {&cfg, &*parent, "", "bogus", {"local/m1", "bogus"}},  // carried, then the effective rule
      {&cfg, &*parent, "", "auto", {"local/m1", "low"}},
      {nullptr, &*parent, "other", "", {"local/other", "low"}},
      {nullptr, nullptr, " bare ", "", {"bare", ""}},
      {nullptr, nullptr, "", "", {"main/ref", ""}},
  };
  // The parent reference is "main/ref" throughout, which the configuration does not define. The
  // cases with an empty model therefore show the parent's entry being used, and the last one shows
  // the reference itself as the final fallback.
  for (const Case& c : cases) {
    const agent::ModelEffort got =
        subagentEffectiveIdentity(c.cfg, "main/ref", c.entry, c.model, c.effort);
    EXPECT_EQ(got, c.want) << c.model << " / " << c.effort << ": " << got.Model << " / "
                           << got.Effort;
  }
  // The parent's entry is never changed.
  EXPECT_EQ(*parent, *config::ResolveModel(&cfg, "local/m1"));
}

TEST_F(BootSubagentConfigTest, StoreFolderAndStaleRuns) {
  // A blank folder is a success that holds a null store, so the result and the pointer are checked
  // separately.
  auto none = newSubagentStore("  ");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  // A run an earlier process left running, of a parent whose lease nobody holds.
  const std::string sessions = state_ + "/sessions";
  const std::string folder = sessions + "/subagents";
  std::filesystem::create_directories(folder);
  // The record is put on disk before the store is opened, because newSubagentStore performs the
  // clean-up itself. The file name repeats the reference so that LoadMeta can find it afterwards.
  agent::SubagentMeta meta;
  meta.Ref = "sa_20260101_000000_000000000_aaaaaaaaaaaa";
  meta.Status = std::string(agent::kSubagentRunning);
  meta.Kind = "task";
  meta.Name = "task";
  meta.ParentSession = "parent1";
  Write(folder + "/" + meta.Ref + ".meta.json", agent::EncodeSubagentMeta(meta));

  auto store = newSubagentStore(sessions);
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_NE(*store, nullptr);
  EXPECT_EQ((*store)->Folder(), folder);
  // Read back through the store, so the check covers the saved status and not just a value in
  // memory.
  auto after = agent::LoadMeta(*store, meta.Ref);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->Status, agent::kSubagentInterrupted);
}

TEST_F(BootSubagentConfigTest, FailedCleanupEndsWithItsCause) {
  // The store's folder cannot be listed: it is a file.
  const std::string sessions = state_ + "/broken";
  Write(sessions + "/subagents", "not a folder\n");
  auto store = newSubagentStore(sessions);
  ASSERT_FALSE(store);
  // Searching backwards from position 0 can match just at the start, so this tests the prefix and
  // leaves the system's own wording of the cause open.
  EXPECT_EQ(store.error().Message().rfind("cleanup stale subagents: ", 0), 0u)
      << store.error().Message();
}

}  // namespace
}  // namespace kestovan::boot
