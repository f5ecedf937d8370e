/*
 * Checks reading, labelling and importing against real files instead of mocks. The database tests
 * describe rows, MakeServers turns them into SQL, MakeDatabase feeds that to the sqlite3 program,
 * and the loader then reads the file back; they therefore need sqlite3 on the PATH. The legacy
 * tests write JSON into the same data folder, and the import tests compare the user configuration
 * file before and after. A test that builds several databases must remove the old file first,
 * because the table can be created only once in it. The label test calls a pure function and uses
 * no fixture.
 */
#include "config/mcpedit/import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "config/mcpedit/mcpedit_testenv.h"
#include "fileutil/encoding/encoding.h"
#include "proc/command.h"
#include "proc/run.h"

namespace kestovan::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds the cc-switch data folder and database builders to the shared environment. Both paths
// derive from user_home_, which must be the HOME that the code under test sees, or the loader
// would look elsewhere.
class CCSwitchImportTest : public testenv::MCPEditEnvTest {
 protected:
  std::string DataDir() const { return user_home_ + "/.cc-switch"; }
  std::string Database() const { return DataDir() + "/cc-switch.db"; }

  // Builds the database with the sqlite3 program from SQL text.
  void MakeDatabase(const std::string& sql) {
    // sqlite3 creates a missing database file but not the folder above it.
    std::filesystem::create_directories(DataDir());
    auto cmd = std::make_shared<proc::Command>(base::Background(), "sqlite3",
                                               std::vector<std::string>{Database()});
    // The SQL goes in through standard input, so its quotes and line breaks need no escaping for a
    // command line.
    cmd->Stdin = proc::Stdio::Data(sql);
    auto err = proc::Capture::New();
    cmd->Stderr = err->AsStdio();
    proc::RunResult run = proc::RunCommand(base::Background(), cmd, proc::RunOptions{});
    // A fatal assertion in a helper leaves only the helper; the calling test runs on and meets the
    // missing database in its own checks.
    ASSERT_FALSE(run.err) << run.err.Message() << ": " << err->String();
  }
  // A table with or without the column for this program, and rows of (id, name, config,
  // enabled_kestovan, enabled_codex).
  struct Row {
    // The flags default to 0, so a row written as {"a", "a", kStdio, 1} is on for this program and
    // off for Codex.
    std::string id, name, config;
    int kestovan = 0, codex = 0;
  };
  // Without the column, a row's kestovan value is dropped and only its codex value reaches the
  // table.
  void MakeServers(bool kestovan_column, const std::vector<Row>& rows) {
    std::string sql =
        "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, name TEXT, server_config "
        "TEXT, enabled_codex INTEGER";
    sql += kestovan_column ? ", enabled_kestovan INTEGER);\n" : ");\n";
    for (const Row& r : rows) {
      // Makes an SQL text literal by doubling single quotes: it's becomes 'it''s'. The JSON's
      // double quotes need no change inside it.
      auto quoted = [](std::string s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
      };
      // The codex value is written before the kestovan one, the opposite of their order in Row.
      // The column list and the value list must change together.
      sql += fmt::format(
          "INSERT INTO mcp_servers (id, name, server_config, enabled_codex{}) "
          "VALUES ({}, {}, {}, {}{});\n",
          kestovan_column ? ", enabled_kestovan" : "", quoted(r.id), quoted(r.name),
          quoted(r.config), r.codex, kestovan_column ? fmt::format(", {}", r.kestovan) : "");
    }
    MakeDatabase(sql);
  }
  static std::vector<std::string> Names(const std::vector<PluginEntry>& entries) {
    std::vector<std::string> out;
    for (const PluginEntry& p : entries) out.push_back(p.name);
    return out;
  }
};

// A minimal valid server: with no type given it is accepted as a stdio server, which needs only a
// command.
constexpr const char* kStdio = R"({"command": "uvx", "args": ["srv"]})";

TEST_F(CCSwitchImportTest, DatabaseRowsSwitchedOnForThisProgram) {
  // The rows cover extra keys that must not be carried over, a blank id, an id that differs from
  // its name, and a server on for Codex only. The last must stay out, because the Codex flag does
  // not count once the table has a column for this program.
  MakeServers(true, {{"ctx7", "Context 7", R"({"command": "npx", "startup_timeout_seconds": 30,
                  "env": {"K": "v"}, "auto_start": false})",
                      1, 0},
                     {"  ", "docs", kStdio, 1, 0},
                     {"z", "a-first", R"({"type": "http", "url": "https://z.example/mcp",
                  "headers": {"H": "1"}})",
                      1, 1},
                     {"off", "off", kStdio, 0, 1}});
  // The name column sorts as "Context 7", "a-first", "docs", since SQLite compares text by bytes
  // by default and a capital C precedes a small a. The ids then turn this into ctx7, z, docs.
  auto entries = LoadCCSwitchMCP(base::Background());
  ASSERT_TRUE(entries) << entries.error().Message();
  // Ordered by name, then id; a blank id gives the name.
  EXPECT_EQ(Names(*entries), (std::vector<std::string>{"ctx7", "z", "docs"}));
  const PluginEntry& ctx7 = (*entries)[0];
  EXPECT_EQ(ctx7.command, "npx");
  EXPECT_EQ(ctx7.env, (StringMap{{"K", "v"}}));
  EXPECT_EQ(ctx7.startup_timeout_seconds, 0);  // only the six launch fields are carried
  EXPECT_EQ(ctx7.auto_start, std::nullopt);
  EXPECT_EQ(ctx7.source, "");
  EXPECT_EQ((*entries)[1].url, "https://z.example/mcp");
  EXPECT_EQ((*entries)[1].headers, (StringMap{{"H", "1"}}));
}

TEST_F(CCSwitchImportTest, DatabaseWithoutTheColumnSelectsCodexServers) {
  // Inserted as b, a, c with a switched off, so the result shows both the filter on the Codex flag
  // and the sorting.
  MakeServers(false,
              {{"b", "b", kStdio, 0, 1}, {"a", "a", kStdio, 0, 0}, {"c", "c", kStdio, 0, 1}});
  auto entries = LoadCCSwitchMCP(base::Background());
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_EQ(Names(*entries), (std::vector<std::string>{"b", "c"}));
}

TEST_F(CCSwitchImportTest, DatabaseWithNothingSwitchedOnIsEmpty) {
  // The only row is on for Codex alone, while the legacy file next to it has an enabled server. If
  // an empty database result fell through to the legacy files, "x" would turn up in the list.
  MakeServers(true, {{"a", "a", kStdio, 0, 1}});
  Write(DataDir() + "/config.json",
        R"({"mcp": {"servers": {"x": {"server": {"command": "x"}, "apps": {"kestovan": true}}}}})");
  auto entries = LoadCCSwitchMCP(base::Background());
  ASSERT_TRUE(entries) << entries.error().Message();  // the database decides, legacy files unread
  EXPECT_TRUE(entries->empty());

  // A database without the servers table (a fresh one, or an empty file) holds no servers.
  for (const std::string& sql : {std::string("CREATE TABLE other (id TEXT);"), std::string()}) {
    // Otherwise sqlite3 would open the earlier database, and its mcp_servers table would still be
    // there.
    std::filesystem::remove(Database());
    // Given no SQL, sqlite3 need not create a file at all, so the empty database is written
    // directly as a file of zero bytes.
    if (sql.empty()) {
      Write(Database(), "");
    } else {
      MakeDatabase(sql);
    }
    entries = LoadCCSwitchMCP(base::Background());
    ASSERT_TRUE(entries) << entries.error().Message();
    EXPECT_TRUE(entries->empty());
  }
}

TEST_F(CCSwitchImportTest, DatabaseFailures) {
  // Only the start of each message is compared, which leaves the parser's wording free.
  // Configuration errors quote the name column ("Bad One"), while a validation error quotes the
  // plugin name taken from the id: "b", not "z". In the last case a valid row is read first, and
  // the load still fails as a whole.
  struct Case {
    std::string label;
    std::vector<Row> rows;
    std::string want_prefix;
  } cases[] = {
      {"broken JSON",
       {{"a", "Bad One", "{not json", 1}},
       "cc-switch import: server \"Bad One\" config: "},
      {"wrong type",
       {{"a", "typed", R"({"args": "x"})", 1}},
       "cc-switch import: server \"typed\" config: "},
      {"timeout of the wrong type",
       {{"a", "t", R"({"command": "x", "startup_timeout_seconds": "30"})", 1}},
       "cc-switch import: server \"t\" config: "},
      {"invalid server",
       {{"a", "ok", kStdio, 1}, {"b", "z", R"({"type": "http"})", 1}},
       "cc-switch import: plugin \"b\": url is required for a http server"},
  };
  for (const Case& c : cases) {
    // Each case creates the table anew, which fails if the file of the previous case is still
    // there.
    std::filesystem::remove(Database());
    MakeServers(true, c.rows);
    auto entries = LoadCCSwitchMCP(base::Background());
    ASSERT_FALSE(entries) << c.label;
    EXPECT_THAT(entries.error().Message(), StartsWith(c.want_prefix)) << c.label;
  }
  // Not a database at all: the column check fails to run.
  Write(Database(), "this is not a database, but long enough to look like a header........");
  auto entries = LoadCCSwitchMCP(base::Background());
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().Message(),
            "cc-switch import: inspect " + Database() + ": exit status 26");
}

TEST_F(CCSwitchImportTest, DatabasePathIsAnArgumentAndRunsUnderTheCallersContext) {
  MakeServers(true, {{"a", "a", kStdio, 1}});
  // Quotes, a semicolon and blanks in the path reach sqlite3 as one argument.
  const std::string odd = dir_.path() + "/it's; a \"db\" $(x).db";
  // The copy lies outside the data folder, so this part calls loadCCSwitchMCPDB directly instead
  // of going through the loader.
  std::filesystem::copy_file(Database(), odd);
  auto entries = loadCCSwitchMCPDB(base::Background(), odd);
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_EQ(Names(*entries), (std::vector<std::string>{"a"}));

  // The context is cancelled before the call, and the error comes from the inspection step. This
  // shows that already the first sqlite3 run is bound to the caller's context.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  entries = LoadCCSwitchMCP(ctx);
  ASSERT_FALSE(entries);
  EXPECT_THAT(entries.error().Message(), StartsWith("cc-switch import: inspect " + Database()));
}

TEST_F(CCSwitchImportTest, Sqlite3MissingFromThePath) {
  MakeServers(true, {{"a", "a", kStdio, 1}});
  // The environment is replaced only after the database has been built, because MakeServers itself
  // needs sqlite3 on the PATH. HOME is set again so that the loader still finds that database.
  env_.emplace(std::map<std::string, std::string>{{"HOME", user_home_},
                                                  {"PATH", dir_.path() + "/no-programs-here"}});
  auto entries = LoadCCSwitchMCP(base::Background());
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().Message(), "cc-switch import: sqlite3 not found to read " + Database());
}

TEST_F(CCSwitchImportTest, LegacyFiles) {
  // config.json switches nothing on, config.json.migrated is absent, config.json.bak (UTF-16
  // with a byte-order mark) has servers.
  Write(DataDir() + "/config.json",
        R"({"mcp": {"servers": {"a": {"server": {"command": "x"}, "apps": {"codex": false}}}}})");
  // Each record tests one rule: k0 takes its name over its id, k1 has only an id, k2 has both
  // empty and falls back to its key, and k3 is off because an explicit false beats the Codex flag.
  // They are written out of order, yet the result follows the keys: k0, k1, k2.
  Write(DataDir() + "/config.json.bak",
        fileutil::encoding::Encode(R"({"other": 1, "mcp": {"servers": {
            "k2": {"id": "", "name": "", "server": {"command": "x"}, "apps": {"codex": true}},
            "k1": {"id": "by-id", "server": {"command": "y"}, "apps": {"kestovan": true}},
            "k3": {"name": "skipped", "server": {"command": "z"},
                   "apps": {"codex": true, "kestovan": false}},
            "k0": {"name": "by-name", "id": "ignored", "server": {"command": "w",
                   "call_timeout_seconds": 5}, "apps": {"kestovan": true}}}}})",
                                   fileutil::encoding::Kind::UTF16LEBOM));
  auto entries = LoadCCSwitchMCP(base::Background());
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_EQ(Names(*entries), (std::vector<std::string>{"by-name", "by-id", "k2"}));
  EXPECT_EQ((*entries)[0].call_timeout_seconds, 0);

  // A file that does not decode stops the search.
  Write(DataDir() + "/config.json.migrated", R"({"mcp": {"servers": {"a": {"apps": []}}}})");
  // The search passes config.json, which still switches nothing on, and fails at the migrated
  // file, where "apps" is an array. The good config.json.bak behind it is not reached.
  entries = LoadCCSwitchMCP(base::Background());
  ASSERT_FALSE(entries);
  EXPECT_THAT(entries.error().Message(),
              StartsWith("cc-switch import: parse " + DataDir() + "/config.json.migrated: "));
}

TEST_F(CCSwitchImportTest, NothingFoundAndIsolatedHome) {
  // No data of cc-switch at all, then a legacy file without servers: an empty list, no error.
  auto entries = LoadCCSwitchMCP(base::Background());
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_TRUE(entries->empty());
  Write(DataDir() + "/config.json", R"({"mcp": {"servers": {}}})");
  entries = LoadCCSwitchMCP(base::Background());
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_TRUE(entries->empty());

  // An isolated home never reads cc-switch's folder; the import still loads and saves.
  const std::string home = dir_.path() + "/isolated";
  // HOME stays the same and KESTOVAN_HOME is added; the import below must then write under the
  // isolated folder.
  env_.emplace(std::map<std::string, std::string>{{"HOME", user_home_}, {"KESTOVAN_HOME", home}});
  entries = LoadCCSwitchMCP(base::Background());
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_TRUE(entries->empty());
  auto counts = ImportCCSwitchMCP(base::Background());
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(*counts, (MCPImportCounts{0, 0, 0}));
  // Nothing created this file beforehand, so its presence proves that an import of zero servers
  // still saves.
  EXPECT_TRUE(Exists(home + "/config.toml"));
}

TEST(CCSwitchClassifyTest, Labels) {
  // The type comes last although PluginEntry's other launch fields surround it, so that the cases
  // can leave out trailing defaults.
  auto entry = [](std::string name, std::string command, StringList args, StringMap env = {},
                  StringMap headers = {}, std::string type = "") {
    PluginEntry p;
    p.name = std::move(name);
    p.command = std::move(command);
    p.args = std::move(args);
    p.env = std::move(env);
    p.headers = std::move(headers);
    p.type = std::move(type);
    return p;
  };
  // In the "exa search" case the path and the capitals are folded to npx, and two matching
  // arguments give the label only once. Its name would excuse the environment variable, but the
  // flag cleared for "@latest" stays cleared.
  struct Case {
    PluginEntry entry;
    bool recommended;
    StringList reasons;
  } cases[] = {
      {entry("plain", "uvx", {"srv"}), true, {"recommended"}},
      {entry("exa search", "/usr/bin/NPX", {"-y", "exa-mcp@LATEST", "x@latest"}, {{"K", "v"}}),
       false,
       {"@latest", "auth/env"}},
      {entry("fetch", "uvx", {}, {}, {{"H", "1"}}), true, {"recommended", "auth/env"}},
      {entry("github", "docker", {"run"}, {{"TOKEN", "t"}}), false, {"auth/env"}},
      {entry("remote", "", {}, {}, {}, " SSE "), false, {"unsupported sse"}},
      {entry("Chrome-DevTools", "npx", {"pkg@1"}), false, {"browser/heavy"}},
      {entry("my-ynote", "node", {"@latest"}), false, {"personal"}},  // not npx or uvx
  };
  for (const Case& c : cases) {
    MCPImportCandidate got = classifyMCPImportCandidate(c.entry);
    EXPECT_EQ(got.Recommended, c.recommended) << c.entry.name;
    // The lists are compared as a whole, so the order of the labels is part of what is tested.
    EXPECT_EQ(got.Reasons, c.reasons) << c.entry.name;
    // Lower-casing and trimming for the rules must work on copies; the entry comes back as it was
    // given.
    EXPECT_EQ(got.Entry, c.entry);
  }
}

TEST_F(CCSwitchImportTest, ImportCountsAndReplacesWhole) {
  // The arguments and the timeout are there to disappear: the incoming "old" sets neither, and a
  // field-by-field merge would keep them.
  WriteUserConfig(
      "[[plugins]]\nname = \"old\"\ncommand = \"x\"\nargs = [\"--keep\"]\n"
      "startup_timeout_seconds = 9\n");
  PluginEntry fresh;
  fresh.name = "fresh";
  fresh.command = "uvx tool";
  PluginEntry old;
  old.name = "old";
  old.command = "y";
  // With "old" already in the file, the first fresh is added, old is updated, and the second fresh
  // meets the first and counts as updated: found 3, added 1, updated 2.
  auto counts = ImportCCSwitchMCPEntries(base::Background(), {fresh, old, fresh});
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(*counts, (MCPImportCounts{3, 1, 2}));
  Config cfg = LoadForEditWithoutCredentials(UserFile());
  // Two plugins from three entries: the replaced one keeps its place at the front and the new one
  // follows once.
  ASSERT_EQ(cfg.plugins.size(), 2u);
  EXPECT_EQ(cfg.plugins[0].name, "old");
  EXPECT_EQ(cfg.plugins[0].command, "y");
  EXPECT_TRUE(cfg.plugins[0].args.empty());
  EXPECT_EQ(cfg.plugins[0].startup_timeout_seconds, 0);
  EXPECT_EQ(cfg.plugins[1].command, "uvx");  // normalised on the way in
  EXPECT_EQ(cfg.plugins[1].args, (StringList{"tool"}));
}

TEST_F(CCSwitchImportTest, ImportFailuresLeaveTheUserFile) {
  WriteUserConfig("[[plugins]]\nname = \"old\"\ncommand = \"x\"\n");
  const std::string before = Read(UserFile());
  PluginEntry good, bad;
  good.name = "good";
  good.command = "x";
  bad.name = "bad";
  // The good entry comes first and is already merged in memory when the bad one fails, so the
  // unchanged file shows that nothing is saved after an error. The message has no "cc-switch
  // import:" prefix because the error of UpsertPlugin is passed on as it is.
  auto counts = ImportCCSwitchMCPEntries(base::Background(), {good, bad});
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().Message(), "plugin \"bad\": command is required for a stdio server");
  EXPECT_EQ(Read(UserFile()), before);

  // A damaged user file is never overwritten.
  const std::string broken = "[[plugins]\nname = ";
  Write(UserFile(), broken);
  // The entry itself is valid here, and the refusal comes from the save step, as the expected
  // start of the message shows.
  counts = ImportCCSwitchMCPEntries(base::Background(), {good});
  ASSERT_FALSE(counts);
  EXPECT_THAT(counts.error().Message(), StartsWith("save config loaded from "));
  EXPECT_EQ(Read(UserFile()), broken);
}

}  // namespace
}  // namespace kestovan::config
