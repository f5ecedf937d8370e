/*
 * Checks how a capability catalogue is built from registered tools, skills and MCP servers, and
 * how it is then searched and fingerprinted. The helpers make server declarations, specs and
 * cached tools, and flatten entries into one-line strings so that whole catalogues compare as
 * lists of text. The first two tests save and load real schema-cache files, which works only once
 * the environment override points at the temporary directory. The later tests pass their tables to
 * the builders in memory. They cover status precedence, merging of duplicate ids, skill policies
 * and profiles, the exact text behind the fingerprint, and text normalisation.
 */
#include "capability/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/env.h"
#include "mcp/schema_cache.h"
#include "skill/store.h"
#include "testsupport/temp_dir.h"
#include "tool/registry.h"
#include "tool/tool_testing.h"

namespace kestovan::capability {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A compact view of an entry for table comparisons.
std::string catalogRow(const Entry& e) {
  // Only id, status, policy, tool and connect fields reach the row. A change in description,
  // source, AutoStart or triggers does not show here and needs an expectation of its own.
  return e.ID + " " + e.Status + " policy=" + e.AutoUse + " tool=" + e.ToolName +
         " connect=" + e.ConnectSource + "/" + e.ConnectName;
}

// Keeps the order of the entries, so a comparison with ElementsAre checks the order as well as the
// content.
std::vector<std::string> catalogRows(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(catalogRow(e));
  return out;
}

// Makes the parent directories first, because opening an ofstream does not create them. The stream
// is a temporary, so the file is closed at the end of the statement and can be read straight
// afterwards.
void catalogWriteFile(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

mcp::CachedTool catalogCachedTool(const std::string& name, bool read_only = false,
                                  bool destructive = false) {
  // The description is padded with a space on each side, which lets a test see trimming: for
  // "purge" the cache holds " cached purge " and the entry must show "cached purge".
  return mcp::CachedTool{name,       " cached " + name + " ", R"({"type":"object"})", "", read_only,
                         destructive};
}

// The name is stored as given, spaces included, and auto_start keeps its default. Tests that need
// another value change it on the returned copy.
config::PluginEntry catalogServer(std::string name, std::string command = "srv") {
  config::PluginEntry p;
  p.name = std::move(name);
  p.command = std::move(command);
  return p;
}

// Copies only name and command, so in these tests a cache key can differ only through those two;
// auto_start does not reach the spec.
mcp::Spec catalogSpecOf(const config::PluginEntry& p) {
  mcp::Spec s;
  s.Name = p.name;
  s.Command = p.command;
  return s;
}

// A real registry, a skill store over real files and real schema-cache files: the catalogue a
// controller would build for a session with a connected, a configured, a stale, a disabled and a
// failed MCP server.
TEST(CatalogBuild, FromRegistryStoreAndSchemaCache) {
  testsupport::TempDir dir("capability-catalog-");
  // Must be in force before the first save below, so that saving and loading use the same cache
  // directory. It is declared after the directory object and is therefore undone before that
  // object is destroyed.
  base::env::ScopedOverride env({{"KESTOVAN_CACHE_HOME", dir / "cache"}});

  tool::Registry reg;
  // The indented description with its newline must come out as "Read a file." in the entry checked
  // further down.
  reg.Add(std::make_shared<tool::testing::FakeTool>("read_file", true, R"({"type":"object"})",
                                                    "  Read a file.\n"));
  reg.Add(std::make_shared<tool::testing::FakeTool>("run_skill", false, R"({"type":"object"})"));
  // The same tool is also saved in the github cache below, yet the catalogue must list it once,
  // from the registry.
  reg.Add(std::make_shared<tool::testing::FakeMCPTool>("mcp__github__search_issues", "github",
                                                       "search_issues"));

  const std::filesystem::path ws = dir / "ws", kh = dir / "kh";
  // The front matter holds values that need tidying: "deploy" is listed twice among the triggers
  // and "Require" has a capital. The expectations below want the triggers "deploy" and "ship it",
  // and the policy "require".
  catalogWriteFile(ws / ".kestovan/skills/deploy/SKILL.md",
                   "---\nname: deploy\ndescription: Ships the service.\ntriggers: deploy, ship "
                   "it, deploy\nnegative-triggers: rollback\nauto-use: Require\nneeds-fresh-data: "
                   "true\ncost: high\nrequires: tool:read_file, mcp-server:docs\nprofiles: "
                   "delivery, balanced\n---\nSteps.\n");
  // A skill may be a plain file as well as a directory with SKILL.md. This one declares no policy
  // and no triggers, and ends up with "suggest".
  catalogWriteFile(ws / ".kestovan/skills/notes.md",
                   "---\nname: notes\ndescription: Takes notes.\n---\nBody.\n");
  catalogWriteFile(kh / "skills/tidy/SKILL.md",
                   "---\nname: tidy\ndescription: Tidies.\nprofiles: economy\n---\nBody.\n");
  skill::Options opts;
  opts.HomeDir = dir / "home";
  opts.KestovanHomeDir = kh.string();
  opts.ProjectRoot = ws.string();
  // Without built-in skills the exact row list below depends only on the skill files written here.
  opts.DisableBuiltins = true;
  opts.Stderr = [](std::string_view) {};
  const auto store = skill::New(opts);

  // Two separate facts describe this server: auto_start feeds AutoStart in its entries, while the
  // status "disabled" comes from the Disabled table filled in below.
  auto off = catalogServer("off");
  off.auto_start = false;
  const std::vector<config::PluginEntry> servers = {catalogServer("github"), catalogServer("docs"),
                                                    catalogServer("old"), off,
                                                    catalogServer("broken")};
  std::vector<mcp::Spec> specs;
  // Keeps the order of the servers, so specs[0] is github, specs[1] docs, specs[2] old, specs[3]
  // off and specs[4] broken. The saves below depend on these positions.
  for (const auto& s : servers) specs.push_back(catalogSpecOf(s));
  auto save = [](const mcp::Spec& spec, std::vector<mcp::CachedTool> tools) {
    mcp::CachedSchema cs;
    cs.CacheKey = mcp::SchemaCacheKey(spec);
    cs.Tools = std::move(tools);
    // SaveCachedSchema returns an error value that tests false on success. ASSERT_FALSE leaves the
    // enclosing function with a plain return, so the lambda has to return void.
    ASSERT_FALSE(mcp::SaveCachedSchema(spec.Name, cs));
  };
  save(specs[0], {catalogCachedTool("search_issues")});
  save(specs[1], {catalogCachedTool("lookup", true), catalogCachedTool("purge", false, true)});
  // Saved under the name "old" but with the key of a server started by "old-command", while the
  // declared one uses "srv". The tools are still found by name, the keys differ, and so server and
  // tool turn stale.
  save(catalogSpecOf(catalogServer("old", "old-command")), {catalogCachedTool("fetch_page")});
  save(specs[3], {catalogCachedTool("toggle")});
  // "broken" has no cache.

  auto [cached, current] = LoadCachedToolsForSpecs(specs);
  // The two cache tables come from the files just written; connection, disabling and failure are
  // set by hand in place of live servers.
  MCPTables mcp;
  mcp.CachedTools = std::move(cached);
  mcp.CacheCurrent = std::move(current);
  mcp.Connected = {{"github", true}};
  mcp.Disabled = {{"off", true}};
  mcp.Failures = {{"broken", "exit status 1"}};

  const Catalog c = BuildCatalog(reg.ContractEntries(), store->List(), servers, "", mcp);
  // Rows must come sorted by id, although the servers were given as github, docs, old, off,
  // broken. The ready MCP tool has no connect source, only its server's name. The tool of the
  // disabled server is still listed, as configured, and the failed server without a cache has no
  // tool rows.
  EXPECT_THAT(
      catalogRows(c.Entries),
      ElementsAre("mcp-server:broken failed policy= tool= connect=mcp/broken",
                  "mcp-server:docs configured policy= tool= connect=mcp/docs",
                  "mcp-server:github ready policy= tool= connect=mcp/github",
                  "mcp-server:off disabled policy= tool= connect=mcp/off",
                  "mcp-server:old stale policy= tool= connect=mcp/old",
                  "mcp-tool:docs/lookup configured policy= tool=mcp__docs__lookup connect=mcp/docs",
                  "mcp-tool:docs/purge configured policy= tool=mcp__docs__purge connect=mcp/docs",
                  "mcp-tool:github/search_issues ready policy= "
                  "tool=mcp__github__search_issues connect=/github",
                  "mcp-tool:off/toggle configured policy= tool=mcp__off__toggle connect=mcp/off",
                  "mcp-tool:old/fetch_page stale policy= tool=mcp__old__fetch_page connect=mcp/old",
                  "skill:deploy ready policy=require tool=run_skill connect=/",
                  "skill:notes ready policy=suggest tool=run_skill connect=/",
                  "tool:read_file ready policy= tool=read_file connect=/",
                  "tool:run_skill ready policy= tool=run_skill connect=/"));
  EXPECT_EQ(c.Fingerprint.size(), 16u);

  // The id is padded to show that Lookup trims it. The star needs a found entry, and the result is
  // copied into a local.
  const Entry deploy = *c.Lookup(" skill:deploy\n");
  EXPECT_EQ(deploy.Source, "project");
  EXPECT_EQ(deploy.Description, "Ships the service.");
  EXPECT_EQ(deploy.Cost, "high");
  EXPECT_TRUE(deploy.NeedsFreshData);
  // Repeated triggers are dropped and the first appearance keeps its place.
  EXPECT_THAT(deploy.Triggers, ElementsAre("deploy", "ship it"));
  EXPECT_THAT(deploy.NegativeTriggers, ElementsAre("rollback"));
  EXPECT_THAT(deploy.Requires, ElementsAre("tool:read_file", "mcp-server:docs"));
  EXPECT_THAT(deploy.Profiles, ElementsAre("delivery", "balanced"));

  const Entry read = *c.Lookup("tool:read_file");
  EXPECT_EQ(read.Description, "Read a file.");
  EXPECT_TRUE(read.ReadOnly);
  EXPECT_EQ(read.Source, "");
  const Entry issues = *c.Lookup("mcp-tool:github/search_issues");
  EXPECT_EQ(issues.Name, "github/search_issues");
  EXPECT_EQ(issues.Source, "github");
  const Entry purge = *c.Lookup("mcp-tool:docs/purge");
  // The description is trimmed and the tool flags come from the cached tool, whereas AutoStart is
  // taken from the declaration of the docs server.
  EXPECT_EQ(purge.Description, "cached purge");
  EXPECT_TRUE(purge.Destructive);
  EXPECT_FALSE(purge.ReadOnly);
  EXPECT_TRUE(purge.AutoStart);
  // The server's auto_start = false reaches both its own entry and those of its tools.
  EXPECT_FALSE(c.Lookup("mcp-server:off")->AutoStart);
  EXPECT_FALSE(c.Lookup("mcp-tool:off/toggle")->AutoStart);
  EXPECT_EQ(c.Lookup("mcp-server:broken")->FailureReason, "exit status 1");
  EXPECT_EQ(c.Lookup("mcp-server:docs")->Description, "MCP server docs");
  EXPECT_FALSE(c.Lookup("skill:tidy")) << "tidy is limited to the economy profile";

  // The deploy skill needs the docs server, which is only configured.
  EXPECT_EQ(c.RequiresReady(deploy.Requires), (Readiness{false, {"mcp-server:docs"}}));

  // In the economy profile tidy is listed and deploy is not.
  const Catalog eco = BuildCatalog(reg.ContractEntries(), store->List(), servers, "economy", mcp);
  EXPECT_TRUE(eco.Lookup("skill:tidy"));
  EXPECT_FALSE(eco.Lookup("skill:deploy"));
  // The inputs are the same, but another profile lists other skills, and the fingerprint covers
  // the listed entries.
  EXPECT_NE(eco.Fingerprint, c.Fingerprint);
}

TEST(CatalogBuild, LoadCachedToolsForSpecs) {
  testsupport::TempDir dir("capability-cache-");
  base::env::ScopedOverride env({{"KESTOVAN_CACHE_HOME", dir.path()}});
  auto save = [](const std::string& name, const std::string& key,
                 std::vector<mcp::CachedTool> tools) {
    mcp::CachedSchema cs;
    // The key is passed in rather than computed, so a case can store one that does not match its
    // spec.
    cs.CacheKey = key;
    cs.Tools = std::move(tools);
    ASSERT_FALSE(mcp::SaveCachedSchema(name, cs));
  };
  // The cache key comes from the server settings as given; the file is found by the trimmed name.
  mcp::Spec padded = catalogSpecOf(catalogServer("  cur "));
  save("cur", mcp::SchemaCacheKey(padded), {catalogCachedTool("a")});
  // A key of 64 "f" characters is not the one computed for this spec: the tools load, but
  // CacheCurrent must say false.
  save("moved", std::string(64, 'f'), {catalogCachedTool("b")});
  // The key matches but there are no tools, and such a server must be missing from both result
  // tables.
  save("empty", mcp::SchemaCacheKey(catalogSpecOf(catalogServer("empty"))), {});
  // Written straight to the path the cache uses for this name, because saving would produce valid
  // JSON. A file that does not parse counts as no cache and must not disturb the other servers.
  catalogWriteFile(dir / ("mcp/" + mcp::slug("garbled") + ".json"), "{not json");

  // Of the six specs only "cur" and "moved" give a result. The one without tools, the unreadable
  // one, the one without a file and the one with a blank name are skipped.
  const auto got = LoadCachedToolsForSpecs(
      {padded, catalogSpecOf(catalogServer("moved")), catalogSpecOf(catalogServer("empty")),
       catalogSpecOf(catalogServer("garbled")), catalogSpecOf(catalogServer("none")),
       catalogSpecOf(catalogServer(" "))});
  ASSERT_EQ(got.CachedTools.size(), 2u);
  EXPECT_EQ(got.CachedTools.at("cur")->at(0).Name, "a");
  EXPECT_EQ(got.CachedTools.at("moved")->at(0).Name, "b");
  // The tables are keyed by the trimmed name, so "  cur " is found under "cur".
  EXPECT_EQ(got.CacheCurrent, (ServerTable<bool>{{"cur", true}, {"moved", false}}));
}

TEST(CatalogBuild, ServerStatusAndListedTools) {
  // The second tool has a blank name and must not produce a row in any case below.
  const CachedToolList cached = ShareCachedTools({catalogCachedTool("t"), catalogCachedTool("  ")});
  struct Case {
    std::string name;
    MCPTables mcp;
    std::vector<tool::ContractEntry> tools;
    std::vector<std::string> want;
  };
  // Each case runs against one declared server "s". Designated initialisers must follow the member
  // order of MCPTables, and members left out keep their defaults. For CacheCurrent, an absent
  // table and an empty one differ: absent says nothing about staleness, while an empty one makes
  // cached tools stale. Among the states that compete here, disabled beats a failure and a failure
  // beats a connection.
  const std::vector<Case> cases = {
      {"nothing known", {}, {}, {"mcp-server:s configured policy= tool= connect=mcp/s"}},
      {"disabled wins over failure and connection; its cache is listed as configured",
       {.Connected = {{"s", true}},
        .Failures = {{"s", "boom"}},
        .Disabled = {{"s", true}},
        .CachedTools = {{"s", cached}},
        .CacheCurrent = ServerTable<bool>{}},
       {},
       {"mcp-server:s disabled policy= tool= connect=mcp/s",
        "mcp-tool:s/t configured policy= tool=mcp__s__t connect=mcp/s"}},
      {"a failure wins over the connection",
       {.Connected = {{"s", true}}, .Failures = {{"s", "boom"}}, .CachedTools = {{"s", cached}}},
       {},
       {"mcp-server:s failed policy= tool= connect=mcp/s",
        "mcp-tool:s/t configured policy= tool=mcp__s__t connect=mcp/s"}},
      {"an empty failure text does not count",
       {.Connected = {{"s", true}}, .Failures = {{"s", ""}}, .CachedTools = {{"s", cached}}},
       {},
       {"mcp-server:s ready policy= tool= connect=mcp/s"}},
      {"a changed launch identity makes the server and its tools stale",
       {.CachedTools = {{"s", cached}}, .CacheCurrent = ServerTable<bool>{{"s", false}}},
       {},
       {"mcp-server:s stale policy= tool= connect=mcp/s",
        "mcp-tool:s/t stale policy= tool=mcp__s__t connect=mcp/s"}},
      {"a cache-current table without the server also means stale",
       {.CachedTools = {{"s", cached}}, .CacheCurrent = ServerTable<bool>{}},
       {},
       {"mcp-server:s stale policy= tool= connect=mcp/s",
        "mcp-tool:s/t stale policy= tool=mcp__s__t connect=mcp/s"}},
      {"an absent cache-current table never means stale",
       {.CachedTools = {{"s", cached}}},
       {},
       {"mcp-server:s configured policy= tool= connect=mcp/s",
        "mcp-tool:s/t configured policy= tool=mcp__s__t connect=mcp/s"}},
      {"stale needs cached tools",
       {.CacheCurrent = ServerTable<bool>{{"s", false}}},
       {},
       {"mcp-server:s configured policy= tool= connect=mcp/s"}},
      {"proxy tools are listed as ready when the registry has none of the server's",
       {.CachedTools = {{"s", ShareCachedTools({catalogCachedTool("old")})}},
        .ProxyTools = {{"s", cached}}},
       {{"mcp__other__x", "", false, ""}},
       {"mcp-server:s configured policy= tool= connect=mcp/s",
        "mcp-tool:s/t ready policy= tool=mcp__s__t connect=mcp/s"}},
      {"a connected server whose tools are registered lists no proxy tools",
       {.Connected = {{"s", true}}, .ProxyTools = {{"s", cached}}},
       {{"mcp__s__t", "", false, ""}},
       {"mcp-server:s ready policy= tool= connect=mcp/s"}},
  };
  for (const Case& c : cases) {
    // Puts the case name into the failure message, since all cases share one expectation.
    SCOPED_TRACE(c.name);
    // Tests the server step alone, so registered tools get no row here. In the last case mcp__s__t
    // only keeps the proxy tools from being listed.
    EXPECT_THAT(catalogRows(MCPServerEntries(c.tools, {catalogServer("s")}, c.mcp)),
                ::testing::ElementsAreArray(c.want));
  }
}

TEST(CatalogBuild, IdsAreUniqueByStatusRank) {
  // The registered tool and the cache both list github/search: the registry row wins as ready;
  // two declarations differing only by spaces give one server, from the first.
  auto first = catalogServer(" github ");
  // Marks the first declaration. AutoStart is later expected to be false, which shows that this
  // one was kept and not the second, whose name has no spaces.
  first.auto_start = false;
  MCPTables mcp;
  // Keyed by the trimmed name, though the first declaration spells it with spaces.
  mcp.CachedTools = {
      {"github", ShareCachedTools({catalogCachedTool("search"), catalogCachedTool("list")})}};
  const Catalog c = BuildCatalog({{"mcp__github__search", "Live search.", true, ""}}, {},
                                 {first, catalogServer("github")}, "", mcp);
  // "search" comes from the registry as ready, while "list" is known only from the cache and stays
  // configured. The server is not in the Connected table, so it is configured too, in spite of its
  // registered tool.
  EXPECT_THAT(catalogRows(c.Entries),
              ElementsAre("mcp-server:github configured policy= tool= connect=mcp/github",
                          "mcp-tool:github/list configured policy= tool=mcp__github__list "
                          "connect=mcp/github",
                          "mcp-tool:github/search ready policy= tool=mcp__github__search "
                          "connect=/github"));
  EXPECT_EQ(c.Lookup("mcp-tool:github/search")->Description, "Live search.");
  EXPECT_FALSE(c.Lookup("mcp-server:github")->AutoStart);
  // When two rows share an id the higher rank stays. Ready has 4 and disabled 0, the same as a
  // status that is not recognised.
  EXPECT_EQ(rankStatus("ready"), 4);
  EXPECT_EQ(rankStatus("disabled"), 0);
  EXPECT_EQ(rankStatus(""), 0);
}

TEST(CatalogSkills, PolicyListsAndProfiles) {
  // Makes a skill with no policy, triggers or profiles, so that each case sets only what it is
  // about.
  auto sk = [](std::string name) {
    skill::Skill s;
    s.Name = std::move(name);
    s.Scope = "global";
    return s;
  };
  skill::Skill declared = sk("declared");
  declared.AutoUse = "Prefer ";
  skill::Skill blank_trigger = sk("blank-trigger");
  // A declared trigger gives "prefer" even when it is blank: the policy becomes "prefer" although
  // the cleaned trigger list is empty.
  blank_trigger.Triggers = {"  "};
  skill::Skill plain = sk("plain");
  skill::Skill unknown = sk("unknown");
  // "always" is not one of the policies, and this skill with its triggers is expected to come out
  // as "prefer".
  unknown.AutoUse = "always";
  // Cleaning trims, drops blanks and removes exact repeats but keeps case apart: these four become
  // "go" and "Go".
  unknown.Triggers = {" go ", "go", "Go", ""};
  unknown.Requires = {" tool:x", "", "tool:x"};
  unknown.Cost = " low ";
  skill::Skill full = sk("full-only");
  full.Profiles = {"full"};
  skill::Skill eco = sk("eco-only");
  // Profile names are lowercased, merged and checked against the known ones, so these three leave
  // only "economy".
  eco.Profiles = {"Economy", "economy", "bogus"};

  const auto entries = SkillEntries({declared, blank_trigger, plain, unknown}, {});
  // Entries keep the order of the skills passed in. The size is asserted because the lines below
  // index into the vector.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].AutoUse, "prefer");
  EXPECT_EQ(entries[1].AutoUse, "prefer");
  EXPECT_THAT(entries[1].Triggers, IsEmpty());
  EXPECT_EQ(entries[2].AutoUse, "suggest");
  EXPECT_EQ(entries[3].AutoUse, "prefer");
  EXPECT_THAT(entries[3].Triggers, ElementsAre("go", "Go"));
  EXPECT_THAT(entries[3].Requires, ElementsAre("tool:x"));
  EXPECT_EQ(entries[3].Cost, "low");
  // Without the skill tools every skill must be connected first.
  for (const Entry& e : entries) {
    EXPECT_EQ(e.Status, "configured");
    EXPECT_EQ(e.ConnectSource, "skills");
    EXPECT_EQ(e.ConnectName, "");
  }
  // One skill tool is enough to make a skill ready; here it is read_only_skill, without run_skill.
  const auto with_tools = SkillEntries({plain}, {{"read_only_skill", "", true, ""}});
  EXPECT_EQ(with_tools[0].Status, "ready");
  EXPECT_EQ(with_tools[0].ConnectSource, "");

  // "full" is the store's alias of "balanced": listed there, but not a profile of the entry.
  const auto balanced = SkillEntriesFiltered({full, eco}, {}, "balanced");
  ASSERT_EQ(balanced.size(), 1u);
  EXPECT_EQ(balanced[0].ID, "skill:full-only");
  EXPECT_THAT(balanced[0].Profiles, IsEmpty());
  // The other way round: "full" does not match the economy profile, so only the second skill
  // stays.
  const auto economy = SkillEntriesFiltered({full, eco}, {}, "economy");
  ASSERT_EQ(economy.size(), 1u);
  EXPECT_THAT(economy[0].Profiles, ElementsAre("economy"));
}

TEST(CatalogFingerprint, FormatAndStability) {
  EXPECT_EQ(BuildCatalog({}, {}, {}, "").Fingerprint, base::Sha256Hex("", 8));
  // A catalogue without entries has a fingerprint too. The literal pins its form: 8 bytes written
  // as 16 hex digits.
  EXPECT_EQ(BuildCatalog({}, {}, {}, "").Fingerprint, "e3b0c44298fc1c14");

  skill::Skill a;
  a.Name = "alpha";
  skill::Skill b;
  b.Name = "beta";
  b.AutoUse = "require";
  const std::vector<tool::ContractEntry> tools = {{"bash", "", false, ""}, {"grep", "", true, ""}};
  const std::vector<config::PluginEntry> servers = {catalogServer("s1"), catalogServer("s2")};
  const Catalog c = BuildCatalog(tools, {a, b}, servers, "");
  // Spells out the hashed text: one line per entry with id, kind, status and policy, in id order,
  // each ended by a newline. Neither bash nor grep can run a skill, so both skills are configured.
  // Changing this format changes every fingerprint.
  EXPECT_EQ(c.Fingerprint, base::Sha256Hex("mcp-server:s1|mcp-server|configured|\n"
                                           "mcp-server:s2|mcp-server|configured|\n"
                                           "skill:alpha|skill|configured|suggest\n"
                                           "skill:beta|skill|configured|require\n"
                                           "tool:bash|tool|ready|\n"
                                           "tool:grep|tool|ready|\n",
                                           8));

  // Input order does not matter; a policy, a status or an entry more does.
  EXPECT_EQ(BuildCatalog({tools[1], tools[0]}, {b, a}, {servers[1], servers[0]}, "").Fingerprint,
            c.Fingerprint);
  // Only beta's line changes, from "require" to "prefer".
  b.AutoUse = "prefer";
  EXPECT_NE(BuildCatalog(tools, {a, b}, servers, "").Fingerprint, c.Fingerprint);
  MCPTables connected;
  connected.Connected = {{"s1", true}};
  // Both sides leave out b, whose policy was just changed, so the status of s1, ready against
  // configured, is the only difference.
  EXPECT_NE(BuildCatalog(tools, {a}, servers, "", connected).Fingerprint,
            BuildCatalog(tools, {a}, servers, "").Fingerprint);
  EXPECT_NE(BuildCatalog(tools, {a}, {servers[0]}, "").Fingerprint,
            BuildCatalog(tools, {a}, servers, "").Fingerprint);
}

TEST(CatalogLookup, LookupAndRequiresReady) {
  skill::Skill s;
  s.Name = "ready-skill";
  // run_skill makes the skill ready; the server has neither a connection nor a cache and stays
  // configured.
  const Catalog c = BuildCatalog({{"run_skill", "", false, ""}}, {s}, {catalogServer("srv")}, "");
  EXPECT_EQ(c.Lookup("  skill:ready-skill ")->Status, "ready");
  EXPECT_FALSE(c.Lookup("skill:absent"));
  EXPECT_FALSE(c.Lookup(""));

  // Blank requirements are skipped, and the missing ids are reported trimmed.
  EXPECT_EQ(c.RequiresReady({" skill:ready-skill ", "  ", "mcp-server:srv"}),
            (Readiness{false, {"mcp-server:srv"}}));
  // An id the catalogue does not know counts as missing. Repeats are kept, so two mentions give
  // two items.
  EXPECT_EQ(c.RequiresReady({"tool:gone", " tool:gone", "skill:ready-skill"}),
            (Readiness{false, {"tool:gone", "tool:gone"}}));
  EXPECT_EQ(c.RequiresReady({"", "skill:ready-skill"}), (Readiness{true, {}}));
}

TEST(CatalogText, Normalize) {
  // Unicode spaces such as U+3000 and U+00A0 are trimmed at both ends like ASCII ones, while the
  // space between X and Y stays.
  EXPECT_EQ(normalize("\u3000 \t X Y \u00a0\n"), "x y");
  EXPECT_EQ(normalize("\u2028\u2029"), "");
  // Lowercasing maps letter by letter: ß stays, the last Σ becomes σ and not the final form ς, and
  // İ becomes a plain i.
  EXPECT_EQ(normalize("  ÄBC Straße ΣΑΣ İ \u3000"), "äbc straße σασ i");
  // A byte that is not valid UTF-8 turns into the replacement character U+FFFD.
  EXPECT_EQ(normalize("\xff"), "\ufffd");
  // Unlike normalize, lower leaves the surrounding spaces in place.
  EXPECT_EQ(lower(" PR "), " pr ");
}

}  // namespace
}  // namespace kestovan::capability
