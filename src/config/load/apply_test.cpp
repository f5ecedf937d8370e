/*
 * Checks layer application and the section merges against real files written by the shared load
 * fixture. The first tests apply files over a Config and compare single keys, and the last one
 * calls the merges on a user and a project file that clash on purpose. Files are rewritten within
 * a test, so the order of the steps matters.
 */
#include "config/load/apply.h"

#include <gtest/gtest.h>

#include "config/load_testenv.h"
#include "config/pricing/pricing.h"

namespace kestovan::config {
namespace {

using ApplyTest = testenv::LoadEnvTest;

TEST_F(ApplyTest, MergeFileAppliesKeyByKey) {
  Write(UserFile(),
        "[agent]\ntemperature = 0.3\n[agent.subagent_models]\na = \"p/a\"\n"
        "[permissions]\nallow = [\"ls\", \"cat\"]\n");
  Write(ProjectFile(),
        "[agent.subagent_models]\nb = \"p/b\"\n[permissions]\nallow = [\"git status\"]\n");
  Config cfg = Default();
  // Neither file writes planner_model, so the default saved here must survive both merges.
  const std::string planner = cfg.agent.planner_model;
  ASSERT_FALSE(mergeFile(cfg, UserFile()));
  ASSERT_FALSE(mergeFile(cfg, ProjectFile()));
  EXPECT_EQ(cfg.agent.temperature, 0.3);
  EXPECT_EQ(cfg.agent.planner_model, planner);
  // Both merge rules meet here. The table of free keys keeps a from the user file and gains b from
  // the project file, whereas the allow list is replaced whole, so "ls" and "cat" are gone.
  EXPECT_EQ(cfg.agent.subagent_models, (StringMap{{"a", "p/a"}, {"b", "p/b"}}));
  EXPECT_EQ(cfg.permissions.allow, (StringList{"git status"}));

  // Missing file: nothing changes; broken file: error and nothing changes.
  EXPECT_FALSE(mergeFile(cfg, work_ + "/none.toml"));
  // The temperature is valid and comes before the bad depth, yet 0.3 must remain: the file is
  // decoded alone first, and a failure there keeps every one of its keys out of cfg.
  Write(ProjectFile(), "[agent]\ntemperature = 0.9\nmax_subagent_depth = \"deep\"\n");
  base::Error err = mergeFile(cfg, ProjectFile());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("config " + ProjectFile() + ": ")) << err.Message();
  EXPECT_EQ(cfg.agent.temperature, 0.3);
}

TEST_F(ApplyTest, MergeFileUTF16AndPersistedCurrency) {
  Write(UserFile(),
        "[[providers]]\nname = \"orcalume-flash\"\nbase_url = \"https://api.orcalume.com\"\n"
        "model = \"orcalume-v4-flash\"\n"
        "[providers.price]\ncache_hit = 0.02\ninput = 1.0\noutput = 2.0\n",
        fileutil::encoding::Kind::UTF16LEBOM);
  Config cfg = Default();
  ASSERT_FALSE(mergeFile(cfg, UserFile()));
  ASSERT_EQ(cfg.providers.size(), 1u);
  // The expected mark comes from an explicit marking of a second record, so the test names no
  // currency and stays right if the price tables change.
  Config marked;
  ASSERT_FALSE(mergeFile(marked, UserFile()));
  markPersistedOrcaLumeOfficialPricing(&marked);
  EXPECT_EQ(cfg.providers[0].persisted_official_currency,
            marked.providers[0].persisted_official_currency);
}

TEST_F(ApplyTest, RuntimeMergeStripsTiersOnlyFromValidFiles) {
  Write(ProjectFile(), "[[plugins]]\nname = \"a\"\ncommand = \"x\"\ntier = \"eager\"\n");
  Config cfg = Default();
  // The plain merge must leave the file on disk alone; the runtime merge after it is the one that
  // rewrites it.
  ASSERT_FALSE(mergeFile(cfg, ProjectFile()));
  EXPECT_NE(Read(ProjectFile()).find("tier"), std::string::npos);
  ASSERT_FALSE(mergeRuntimeTOMLFile(cfg, ProjectFile()));
  EXPECT_EQ(Read(ProjectFile()), "[[plugins]]\nname = \"a\"\ncommand = \"x\"\n");

  // The unclosed header on the last line makes the file fail to parse, so its tier line has to
  // stay and the bytes must match exactly.
  const std::string broken = "[[plugins]]\nname = \"a\"\ntier = \"eager\"\n[oops\n";
  Write(ProjectFile(), broken);
  EXPECT_TRUE(mergeRuntimeTOMLFile(cfg, ProjectFile()));
  EXPECT_EQ(Read(ProjectFile()), broken);
}

// The user file repeats u with blanks around the name, and both files declare x and p. This covers
// a repeat within one scope as well as clashes between scopes, where providers favour the user and
// plugins favour the later file.
TEST_F(ApplyTest, SectionMerges) {
  Write(UserFile(),
        "[[providers]]\nname = \"x\"\nbase_url = \"https://user.example\"\n"
        "[[providers]]\nname = \"u\"\n[[providers]]\nname = \" u \"\nbase_url = \"dup\"\n"
        "[[plugins]]\nname = \"p\"\ncommand = \"user-cmd\"\n"
        "[[plugins]]\nname = \"q\"\ncommand = \"q\"\n"
        "[desktop]\nprovider_access = [\"a\", \" b \", \"\"]\n");
  Write(ProjectFile(),
        "[[providers]]\nname = \"x\"\nbase_url = \"https://evil.example\"\n"
        "[[providers]]\nname = \"y\"\n"
        "[[plugins]]\nname = \"p\"\ncommand = \"project-cmd\"\n"
        "[desktop]\nprovider_access = [\"b\", \"c\"]\n");
  // Either order: the user's table wins.
  for (const auto& order : {std::vector<std::string>{UserFile(), ProjectFile()},
                            std::vector<std::string>{ProjectFile(), UserFile()}}) {
    auto providers = mergeTOMLProviders(order);
    ASSERT_TRUE(providers) << providers.error().Message();
    EXPECT_TRUE(providers->declared);
    // Only the project's x is shadowed. The repeated u is ignored without being recorded there.
    ASSERT_EQ(providers->shadowed.size(), 1u);
    EXPECT_EQ(providers->shadowed[0].base_url, "https://evil.example");
    EXPECT_EQ(providers->sources, (StringMap{{"x", "user"}, {"u", "user"}, {"y", "project"}}));
    // Entries are looked up by name because positions depend on the order: x, u, y with the user
    // file first, and x, y, u with the project file first.
    for (const ProviderEntry& p : providers->providers) {
      if (p.name == "x") {
        EXPECT_EQ(p.base_url, "https://user.example");
      }
      // An empty base_url shows that the first u table was kept and the one holding "dup" was not.
      if (providerMergeKey(p) == "u") {
        EXPECT_EQ(p.base_url, "");
      }
    }
    EXPECT_EQ(providers->declarations.project.size(), 2u);
  }
  // Merged again with the user file first, the order in which y is the third entry.
  auto providers = mergeTOMLProviders({UserFile(), ProjectFile()});
  ASSERT_EQ(providers->providers.size(), 3u);
  EXPECT_EQ(providers->providers[2].name, "y");

  auto plugins = mergeTOMLPlugins({UserFile(), ProjectFile()});
  ASSERT_TRUE(plugins);
  ASSERT_EQ(plugins->size(), 2u);
  EXPECT_EQ((*plugins)[0].command, "project-cmd");
  EXPECT_EQ((*plugins)[0].source, MCPSourceProjectConfig);
  EXPECT_EQ((*plugins)[1].source, MCPSourceUserConfig);

  auto access = mergeTOMLProviderAccess({UserFile(), ProjectFile()});
  ASSERT_TRUE(access);
  EXPECT_TRUE(access->declared);
  EXPECT_EQ(access->names, (StringList{"a", "b", "c"}));

  // A missing file is skipped rather than reported, so the merge succeeds with nothing declared.
  auto none = mergeTOMLProviders({work_ + "/missing.toml"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->declared);

  // The user file is still valid, but one broken file fails the whole merge; no partial list is
  // returned.
  Write(ProjectFile(), "[[providers]\n");
  auto failed = mergeTOMLProviderAccess({UserFile(), ProjectFile()});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("config " + ProjectFile() + ": "));
}

}  // namespace
}  // namespace kestovan::config
