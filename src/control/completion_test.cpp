/*
 * Runs whole lines through the completion entry point and compares the labels and the byte offset,
 * then looks at inserts, hints, the descend flag and the JSON form on selected lines. One fixed
 * data set feeds most tests, with overlaps and non-ASCII names chosen to exercise joining, case
 * folding and byte offsets. The effort test stands apart: its levels come from a configuration
 * file, so it writes one in a test environment before it asks.
 */
#include "control/completion.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/load_testenv.h"

namespace kestovan::control {
namespace {

// The labels of a completion, and its offset.
struct complSeen {
  std::vector<std::string> labels;
  size_t offset = 0;
  bool operator==(const complSeen&) const = default;
};
// GoogleTest finds this overload through the namespace of complSeen and uses it in failure
// messages, which then show the labels and the offset in readable form.
void PrintTo(const complSeen& s, std::ostream* os) {
  *os << "offset " << s.offset << " [";
  for (const std::string& l : s.labels) *os << " \"" << l << "\"";
  *os << " ]";
}
// Keeps only labels and offset so that the table stays short; inserts, hints and descend flags are
// checked in their own test.
complSeen complRun(std::string_view line, const SlashArgData& data) {
  const SlashCompletion got = SlashArgItems(line, data);
  complSeen out{.labels = {}, .offset = got.ReplaceOffset};
  for (const SlashItem& i : got.Items) out.labels.push_back(i.Label);
  return out;
}

skill::Skill complSkill(std::string name, std::string scope) {
  skill::Skill s;
  s.Name = std::move(name);
  s.Scope = std::move(scope);
  return s;
}

// The MCP lists overlap on purpose: "fs", "git" and "docs" occur twice or more, one name is blank,
// and "Docs" differs from "docs" only in case. The skill, memory and archive names add multi-byte
// letters, and one archive path contains a blank.
SlashArgData complData() {
  SlashArgData d;
  d.Skills = {complSkill("review", "builtin"), complSkill("déploiement", "project")};
  d.DisabledSkills = {complSkill("lint", "global")};
  d.MCPServers = {"git", "fs"};
  d.ConfiguredMCP = {"fs", " ", "docs", "git"};
  d.DisconnectedMCP = {"docs", "git", "Docs"};
  d.Models = {"vendor/fast", "vendor/big"};
  d.CurrentModel = "vendor/big";
  d.Providers = {"vendor", "other"};
  d.CurrentProvider = "vendor";
  d.Plugins = {"tools-pack"};
  d.MemoryRefs = {"mem-1", "deploy-steps", "日本語-メモ"};
  d.MemoryArchives = {"/s/.archive/20260101-000000.000-old.md", "/s/.archive/é b.md"};
  return d;
}

// Lines with their expected labels and replace offset; offsets are bytes.
TEST(SlashArgItems, CandidatesByCommandAndPosition) {
  const SlashArgData d = complData();
  struct Case {
    std::string_view line;
    complSeen want;
  };
  const std::vector<std::string> memory_all = {"recall",   "revisions", "restore",
                                               "archived", "recover",   "instructions"};
  // Neighbouring rows differ in one point. "recall" vanishes once fully typed, since its insert
  // adds nothing, while "revisions" stays because its insert ends in a blank. "/memory restore
  // 日本語-メモ" keeps offset 16, as the offset marks where the typed word starts, whatever its length.
  // "/MCP " and " /memory " offer nothing but still report an offset.
  for (const Case& c : std::vector<Case>{
           {"/memory", {{}, 0}},
           {"/memory ", {memory_all, 8}},
           {"/memory re", {{"recall", "revisions", "restore", "recover"}, 8}},
           {"/memory RE", {{"recall", "revisions", "restore", "recover"}, 8}},
           {"/memory recall", {{}, 8}},
           {"/memory revisions", {{"revisions"}, 8}},
           {"/memory  \trevisions ", {{"mem-1", "deploy-steps", "日本語-メモ"}, 20}},
           {"/memory restore 日", {{"日本語-メモ"}, 16}},
           {"/memory restore 日本語-メモ", {{}, 16}},
           {"/memory restore deploy-steps ", {{}, 29}},
           {"/memory recall ", {{}, 15}},
           {"/memory recover /S/.ARCHIVE/É", {{"/s/.archive/é b.md"}, 16}},
           {"/goal ", {{"--research", "--simple", "status", "clear"}, 6}},
           {"/goal --research ", {{}, 17}},
           {"/goal status", {{}, 6}},
           {"/hooks l", {{"list"}, 7}},
           {"/theme a", {{"auto", "aurora"}, 7}},
           {"/currency c", {{"CNY"}, 10}},
           {"/currency C", {{"CNY"}, 10}},
           {"/language ", {{"auto", "en", "zh"}, 10}},
           {"/reasoning-language z", {{"zh"}, 20}},
           {"/plugin ", {{"show"}, 8}},
           {"/plugins show ", {{"tools-pack"}, 14}},
           {"/plugin cat t", {{"tools-pack"}, 12}},
           {"/plugin list ", {{}, 13}},
           {"/provider ", {{"vendor", "other"}, 10}},
           {"/mcp ", {{"add", "connect", "show", "tools", "remove", "import"}, 5}},
           {"/mcp add srv -", {{"--http", "--sse", "--env", "--header"}, 13}},
           {"/mcp add srv --http x --h", {{"--http", "--header"}, 22}},
           {"/mcp add srv ", {{}, 13}},
           {"/mcp show ", {{"git", "fs", "docs", "Docs"}, 10}},
           {"/mcp tools d", {{"docs", "Docs"}, 11}},
           {"/mcp show git ", {{}, 14}},
           {"/mcp connect ", {{"docs", "git", "Docs"}, 13}},
           {"/mcp rm ", {{"git", "fs"}, 8}},
           {"/MCP ", {{}, 5}},
           {"/skill ", {{"show", "enable", "disable", "new", "paths"}, 7}},
           {"/skills enable ", {{"lint"}, 15}},
           {"/skill disable ", {{"review", "déploiement"}, 15}},
           {"/skill cat DÉ", {{"déploiement"}, 11}},
           {"/skill new ", {{}, 11}},
           {"/unknown ", {{}, 9}},
           {" /memory ", {{}, 9}},
       }) {
    // The line is added to the message so that a failure names its row.
    EXPECT_EQ(complRun(c.line, d), c.want) << c.line;
  }
}

TEST(SlashArgItems, InsertsHintsAndDescend) {
  const SlashArgData d = complData();
  const SlashCompletion models = SlashArgItems("/model ", d);
  // An assertion rather than an expectation: it ends the test before the items below are indexed
  // with a wrong count.
  ASSERT_EQ(models.Items.size(), 2u);
  EXPECT_EQ(models.Items[0], (SlashItem{"vendor/fast", "vendor/fast", "", false}));
  // "current" here and "connected" further down come from the message table, so these values hold
  // for the English messages.
  EXPECT_EQ(models.Items[1], (SlashItem{"vendor/big", "vendor/big", "current", false}));
  EXPECT_EQ(SlashArgItems("/provider o", d).Items[0].Hint, "");

  const SlashCompletion rev = SlashArgItems("/memory rev", d);
  ASSERT_EQ(rev.Items.size(), 1u);
  EXPECT_EQ(rev.Items[0], (SlashItem{"revisions", "revisions ", "show revision history", true}));
  const SlashCompletion recover = SlashArgItems("/memory recover ", d);
  ASSERT_EQ(recover.Items.size(), 2u);
  EXPECT_EQ(recover.Items[1].Insert, "\"/s/.archive/é b.md\"");
  // The quoted insert does not reproduce the unquoted path the user typed, so it stays.
  EXPECT_EQ(SlashArgItems("/memory recover /s/.archive/é", d).Items.size(), 1u);

  // Matching is by prefix only, so "midnight" is not offered for its inner "g". The two hits come
  // from the dark and the light group, which shows the mode in both hints.
  const SlashCompletion theme = SlashArgItems("/theme g", d);
  ASSERT_EQ(theme.Items.size(), 2u);
  EXPECT_EQ(theme.Items[0], (SlashItem{"graphite", "graphite", "dark · warm clay accent", false}));
  EXPECT_EQ(theme.Items[1], (SlashItem{"glacier", "glacier", "light · cool blue accent", false}));
  // A skill's hint is its scope.
  EXPECT_EQ(SlashArgItems("/skill show r", d).Items[0].Hint, "builtin");
  EXPECT_EQ(SlashArgItems("/mcp connect d", d).Items[0].Hint, "configured");
  EXPECT_EQ(SlashArgItems("/mcp remove f", d).Items[0].Hint, "connected");
  // The typed "-" leaves only the two flags, and "--research" comes first.
  EXPECT_EQ(SlashArgItems("/goal -", d).Items[0].Insert, "--research ");

  EXPECT_EQ(base::CompactJson(ToJson(rev.Items[0])),
            R"({"label":"revisions","insert":"revisions ","hint":"show revision history",)"
            R"("descend":true})");
}

TEST(SlashArgItems, MCPNamesJoinedOnce) {
  // "git" and "fs" come from the connected list, "docs" from the configured one and "Docs" from
  // the disconnected one; the blank and the repeats are gone.
  EXPECT_EQ(allMCPArgNames(complData()), (std::vector<std::string>{"git", "fs", "docs", "Docs"}));
  EXPECT_TRUE(allMCPArgNames({}).empty());
}

// The effort levels come from the configured entry of the current model.
class SlashArgEffort : public config::testenv::LoadEnvTest {};

TEST_F(SlashArgEffort, LevelsOfTheCurrentModel) {
  // The configuration is read inside SlashArgItems, so the file has to exist before the first
  // query.
  Write(UserFile(),
        "[[providers]]\nname = \"mine\"\nkind = \"openai\"\nbase_url = \"https://gw.example/v1\"\n"
        "models = [\"m1\"]\nsupported_efforts = [\"low\", \"high\", \"turbo\"]\n");
  SlashArgData d;
  d.CurrentModel = "mine/m1";
  const SlashCompletion got = SlashArgItems("/effort ", d);
  // The file lists three efforts and four are expected: "auto" comes first, supplied by the
  // capability lookup, since the completion code adds no level itself.
  ASSERT_EQ(got.Items.size(), 4u);
  EXPECT_EQ(got.Items[0], (SlashItem{"auto", "auto", "use the model default", false}));
  EXPECT_EQ(got.Items[1], (SlashItem{"low", "low", "lighter reasoning", false}));
  EXPECT_EQ(got.Items[2], (SlashItem{"high", "high", "deeper reasoning", false}));
  // "turbo" has no message, so it is offered with an empty hint instead of being dropped.
  EXPECT_EQ(got.Items[3], (SlashItem{"turbo", "turbo", "", false}));
  EXPECT_EQ(complRun("/effort h", d), (complSeen{{"high"}, 8}));
  // No current model, or one that does not resolve: no entry, and no levels for it.
  d.CurrentModel = " ";
  // The offset is still 8: it depends on the line alone, not on whether there are candidates.
  EXPECT_EQ(complRun("/effort ", d), (complSeen{{}, 8}));
  // Unlike the blank model, this one passes the early check and only fails when the reference is
  // resolved.
  d.CurrentModel = "nowhere/x";
  EXPECT_EQ(complRun("/effort ", d), (complSeen{{}, 8}));
}

}  // namespace
}  // namespace kestovan::control
