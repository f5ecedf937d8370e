#include "doctor/skill_health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kestovan::doctor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

skill::Skill Healthy(std::string name) {
  skill::Skill s;
  s.Name = std::move(name);
  s.Description = "Does one thing well.";
  return s;
}

config::PluginEntry Plugin(std::string name) {
  config::PluginEntry p;
  p.name = std::move(name);
  return p;
}

std::vector<std::string> Warnings(const std::vector<skill::Skill>& skills,
                                  const std::vector<config::PluginEntry>& plugins = {},
                                  const std::map<std::string, std::string>& failed = {},
                                  const std::vector<std::string>& tools = {},
                                  const std::vector<std::string>& stale = {}) {
  return CollectSkillHealthWarnings(skills, tools, plugins, failed, stale);
}

TEST(SkillHealthTest, BuiltinToolNamesAreTheTwentyEight) {
  EXPECT_EQ(kBuiltinToolNames.size(), 28u);
  EXPECT_EQ(kBuiltinToolNames.front(), "ls");
  EXPECT_EQ(kBuiltinToolNames.back(), "security_review");
}

TEST(SkillHealthTest, Descriptions) {
  const struct {
    std::string description;
    bool warned;
  } cases[] = {
      {"", true},
      {"   \t", true},
      {"(no description)", true},
      {"has no description yet", true},
      {"No description", false},
      {"Formats the code.", false},
  };
  for (const auto& c : cases) {
    skill::Skill s = Healthy("fmt");
    s.Description = c.description;
    std::vector<std::string> got = Warnings({s});
    if (c.warned) {
      EXPECT_THAT(got, ElementsAre("skill \"fmt\" has a missing or placeholder description"))
          << c.description;
    } else {
      EXPECT_THAT(got, IsEmpty()) << c.description;
    }
  }
}

TEST(SkillHealthTest, TriggerAlsoNegativeIsQuotedAsWritten) {
  skill::Skill s = Healthy("deploy");
  s.Triggers = {"Ship It", "release", "roll back"};
  s.NegativeTriggers = {"  ship it ", "rollback"};
  EXPECT_THAT(
      Warnings({s}),
      ElementsAre("skill \"deploy\" trigger \"Ship It\" also appears in negative-triggers"));
}

TEST(SkillHealthTest, RequiredServersOfRequireSkillsOnly) {
  skill::Skill s = Healthy("db");
  s.AutoUse = "Require";
  s.Requires = {" mcp-server:pg ",
                "mcp-server:missing",
                "mcp-server: pg",
                "mcp-server:broken",
                "mcp-server:quiet",
                "git",
                "",
                "MCP-SERVER:pg"};
  const std::vector<config::PluginEntry> plugins = {Plugin(" pg "), Plugin("broken"),
                                                    Plugin("quiet")};
  const std::map<std::string, std::string> failed = {{"broken", "exit status 1"}, {"quiet", ""}};
  EXPECT_THAT(
      Warnings({s}, plugins, failed),
      ElementsAre("skill \"db\" requires mcp-server:missing but that MCP server is not configured",
                  // Not trimmed after the prefix: " pg" is not the configured "pg".
                  "skill \"db\" requires mcp-server: pg but that MCP server is not configured",
                  "skill \"db\" requires mcp-server:broken which is host-failed: exit status 1",
                  "MCP server \"broken\" is in a host-failed state: exit status 1",
                  "MCP server \"quiet\" is in a host-failed state: "));

  // The same requirements on a skill that only prefers the servers are never checked.
  s.AutoUse = " require";
  EXPECT_THAT(Warnings({s}, plugins), IsEmpty());
}

TEST(SkillHealthTest, RequireSkillsSharingTriggers) {
  skill::Skill a = Healthy("a"), b = Healthy("b"), c = Healthy("c"), d = Healthy("d");
  a.AutoUse = b.AutoUse = d.AutoUse = "require";
  c.AutoUse = "prefer";
  a.Triggers = {"Deploy", "ship"};
  b.Triggers = {" ship ", "deploy", ""};
  c.Triggers = {"deploy", "ship"};
  d.Triggers = {" ", ""};  // no trigger: nothing recorded
  skill::Skill e = d;
  e.Name = "e";
  EXPECT_THAT(Warnings({a, b, c, d, e}),
              ElementsAre("multiple require skills share identical triggers [deploy|ship]: a, b"));
}

TEST(SkillHealthTest, AllowedTools) {
  skill::Skill s = Healthy("tools");
  s.AllowedTools = {"bash",  " read_file ", "Bash",   "READ_FILE", "mcp__anything",
                    "lsp_x", "mcp_x",       "custom", "",          "web_fetch"};
  EXPECT_THAT(
      Warnings({s}),
      ElementsAre(
          "skill \"tools\" allowed-tools references \"Bash\" which is not in the current registry",
          "skill \"tools\" allowed-tools references \"READ_FILE\" which is not in the current "
          "registry",
          "skill \"tools\" allowed-tools references \"mcp_x\" which is not in the current registry",
          "skill \"tools\" allowed-tools references \"custom\" which is not in the current "
          "registry"));
  // A registered tool is accepted by its exact name.
  EXPECT_EQ(Warnings({s}, {}, {}, {"custom", "Bash", "mcp_x", "READ_FILE"}).size(), 0u);
}

TEST(SkillHealthTest, OrderPerSkillThenSharedThenServers) {
  skill::Skill s = Healthy("x\"y");
  s.Description = "";
  s.Triggers = {"go"};
  s.NegativeTriggers = {"GO"};
  s.AutoUse = "require";
  s.Requires = {"mcp-server:none"};
  s.AllowedTools = {"nope"};
  s.InvalidProfiles = {"turbo"};
  skill::Skill t = Healthy("twin");
  t.AutoUse = "require";
  t.Triggers = {"go"};
  EXPECT_THAT(
      Warnings({s, t}, {}, {}, {}, {"cache-a", "cache-b"}),
      ElementsAre(
          "skill \"x\\\"y\" has a missing or placeholder description",
          "skill \"x\\\"y\" trigger \"go\" also appears in negative-triggers",
          "skill \"x\\\"y\" requires mcp-server:none but that MCP server is not configured",
          "skill \"x\\\"y\" allowed-tools references \"nope\" which is not in the current registry",
          "skill \"x\\\"y\" has illegal profiles value \"turbo\" (valid: economy, balanced, "
          "delivery)",
          "multiple require skills share identical triggers [go]: x\"y, twin",
          "MCP server \"cache-a\" schema cache fingerprint mismatched; tools may be stale until "
          "reconnect",
          "MCP server \"cache-b\" schema cache fingerprint mismatched; tools may be stale until "
          "reconnect"));
}

TEST(SkillHealthTest, NormalizedTriggers) {
  EXPECT_THAT(normalizedTriggers({" Zeta", "alpha ", "", "  ", "ALPHA", "Ärger"}),
              ElementsAre("alpha", "alpha", "zeta", "ärger"));
}

}  // namespace
}  // namespace kestovan::doctor
