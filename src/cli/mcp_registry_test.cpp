/*
 * Runs the registry's browse and install commands against a registry fake and compares exit codes
 * and the exact text on both streams. A test puts servers into registry_, calls a command through
 * the fixture's client_, and then looks at the captured run, at the queries the fake received and
 * at what steps_ recorded for the probe and the launch question. Installs are also judged by the
 * user configuration on disk, which is either absent or loaded again. GoogleTest builds a new
 * fixture for each test, so servers, cached answers and probe answers do not carry over.
 */
#include "cli/mcp_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "cli/mcp.h"
#include "cli/mcp_testing.h"
#include "config/load/load.h"
#include "mcpregistry/registry_fake_testing.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

namespace fake = mcpregistry::testing;

// A private home and workspace (the working folder), a registry fake and a client pointed at it
// that connects directly, and the readiness probe replaced by one that records what it was given.
class McpRegistryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(registry_.Err());
    // Taken before the move into "ws", because TearDown has to return to it.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(dir_ / "ws");
    // Held in an optional so that the override starts here, once dir_ is known, and ends at the
    // reset in TearDown.
    env_.emplace(std::map<std::string, std::string>{
        {"KESTOVAN_HOME", dir_ / "home"}, {"HOME", dir_ / "user"}, {"KESTOVAN_CACHE_HOME", ""}});
    std::filesystem::current_path(dir_ / "ws");
    // The cache file lies inside dir_ and the client reads the time from clock_, so a test can age
    // a cached answer by advancing the clock instead of waiting.
    auto client =
        fake::DirectClient(registry_.URL(), dir_ / "cache/mcp-registry-v0.1.json", &clock_);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time dir_ goes; some systems refuse to remove a folder that is still someone's working folder.
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    env_.reset();
  }

  // What one command call left behind: its exit code and the whole text of each stream.
  struct run {
    int code;
    std::string out, err;
  };
  run browse(const ArgList& args) { return call(args, &mcpBrowseWithClient); }
  run install(const ArgList& args) { return call(args, &mcpInstallWithClient); }
  // Both commands share one signature, so a single runner with a function pointer serves them.
  // Each call gets its own pair of temporary streams, which keeps the output of earlier calls in
  // the same test out of the result.
  run call(const ArgList& args,
           int (*fn)(const ArgList&, mcpregistry::Client&, std::FILE*, std::FILE*)) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // The braces matter: a braced list is evaluated from left to right, so the command has
    // finished writing before either stream is read. As arguments in parentheses the order would
    // not be fixed.
    run r{fn(args, client_, out, err), testsupport::StreamText(out), testsupport::StreamText(err)};
    std::fclose(out);
    std::fclose(err);
    return r;
  }

  // The user configuration's MCP server of that name, as a fresh load sees it.
  std::optional<config::PluginEntry> declared(std::string_view name) {
    // Loading on every call shows what install really wrote to disk. EXPECT_TRUE does not leave
    // the function, hence the separate return before cfg is dereferenced.
    auto cfg = config::Load();
    EXPECT_TRUE(cfg) << cfg.error().Message();
    if (!cfg) return std::nullopt;
    for (const config::PluginEntry& p : cfg->plugins) {
      if (p.name == name) return p;
    }
    return std::nullopt;
  }

  // Three entries with different outcomes: an npm package run over stdio and carrying a title, a
  // remote that can only be set up by hand, and an sse remote that can be installed. Listings are
  // expected in this order.
  void addServers() {
    registry_.Add(fake::NPMServer("io.github.acme/Tools", "1.2.0", "@acme/tools", "Acme Tools"));
    registry_.Add(
        fake::RemoteServer("com.example/keyed", "0.3.0", "streamable-http", "https://k.test", 1));
    registry_.Add(fake::RemoteServer("com.example/feed", "2.0.0", "sse", "https://f.test/sse"));
  }

  testsupport::TempDir dir_;
  fake::RegistryFake registry_;
  // Declared before client_, which is given its address in SetUp, and therefore destroyed after
  // it.
  base::FakeClock clock_;
  mcpregistry::Client client_;
  // Constructing this member already replaces the probe and the launch question, so no test here
  // starts a real server. Left untouched, it reports a ready server with 3 tools and answers the
  // question as if there were no terminal.
  mcpFakeSteps steps_;

 private:
  std::filesystem::path old_cwd_;
  std::optional<base::env::ScopedOverride> env_;
};

// A bad command line must end with code 2 and its message before the registry is contacted; a good
// one must send exactly one query carrying the limit and the search text.
TEST_F(McpRegistryCommandTest, BrowseReadsItsOptionsBeforeAnyRequest) {
  addServers();
  struct Case {
    ArgList args;
    int code;
    std::string err;
    std::optional<int> limit;  // the limit asked for; none: no request
    std::string search;
  };
  // Covers both ends of the range (100 passes, 0 and 101 do not), digits followed by other text,
  // and a missing value. Without the option the limit is 20. The "--limit=5" form and a lone "-"
  // count as unknown flags, not as search text.
  const Case cases[] = {
      {{}, 0, "", 20, ""},
      {{"--limit", "100"}, 0, "", 100, ""},
      {{"acme", "--json", "--limit", "7"}, 0, "", 7, "acme"},
      {{"--limit", "0"}, 2, "mcp browse: --limit must be between 1 and 100\n", {}, ""},
      {{"--limit", "101"}, 2, "mcp browse: --limit must be between 1 and 100\n", {}, ""},
      {{"--limit", "5x"}, 2, "mcp browse: --limit must be between 1 and 100\n", {}, ""},
      {{"--limit"}, 2, "mcp browse: --limit needs a value\n", {}, ""},
      {{"--limit=5"}, 2, "mcp browse: unknown flag \"--limit=5\"\n", {}, ""},
      {{"-"}, 2, "mcp browse: unknown flag \"-\"\n", {}, ""},
      {{"one", "two"}, 2, "mcp browse: provide at most one search query\n", {}, ""},
  };
  // The number of queries expected so far. A refused case must leave the fake's count at this
  // value; an accepted one raises it by one.
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const run r = browse(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    const auto queries = registry_.Queries();
    if (!c.limit) {
      EXPECT_EQ(queries.size(), requests);
      EXPECT_EQ(r.out, "");
      continue;
    }
    ASSERT_EQ(queries.size(), ++requests);
    EXPECT_EQ(queries.back().limit, c.limit);
    EXPECT_EQ(queries.back().search, c.search);
  }
  EXPECT_TRUE(registry_.BadQueries().empty());

  // The listing: name, version, transport or why not, title or name; tab-separated.
  EXPECT_EQ(browse({}).out,
            "io.github.acme/Tools\t1.2.0\tstdio\tAcme Tools\n"
            "com.example/keyed\t0.3.0\tmanual setup: remote transport requires headers or URL "
            "variables\tcom.example/keyed\n"
            "com.example/feed\t2.0.0\tsse\tcom.example/feed\n");
  // No match is a success with a sentence on the output stream, not an error.
  const run none = browse({"nothing-like-it"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "no MCP Registry servers matched\n");
}

TEST_F(McpRegistryCommandTest, BrowseJsonIsIndentedWithHtmlCharactersEscaped) {
  registry_.Add(fake::NPMServer("io.x/html", "1.0.0", "pkg", "<b>Tom & Jerry</b>"));
  const run found = browse({"--json", "html"});
  EXPECT_EQ(found.code, 0) << found.err;
  EXPECT_EQ(found.out,
            "[\n"
            "  {\n"
            "    \"name\": \"io.x/html\",\n"
            "    \"suggestedName\": \"html\",\n"
            "    \"title\": \"\\u003cb\\u003eTom \\u0026 Jerry\\u003c/b\\u003e\",\n"
            "    \"version\": \"1.0.0\",\n"
            "    \"installable\": true,\n"
            "    \"transport\": \"stdio\",\n"
            "    \"command\": \"npx\",\n"
            "    \"args\": [\n"
            "      \"-y\",\n"
            "      \"pkg@1.0.0\"\n"
            "    ]\n"
            "  }\n"
            "]\n");
  // With --json an empty result stays parsable: an empty array in place of the sentence that the
  // plain listing prints. The flag is also accepted after the query here, before it above.
  const run empty = browse({"nomatch", "--json"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "[]\n");
  EXPECT_EQ(empty.err, "");
}

// The listing is split by tabs and line feeds, so a raw one inside a field would add a column or a
// row, and a raw escape would reach the terminal. C0 controls become their visible symbols, such
// as U+2409 for a tab; the C1 control becomes U+FFFD.
TEST_F(McpRegistryCommandTest, BrowseShowsControlCharactersOfTheRegistryAsPlaceholders) {
  // A tab, a line feed, an escape sequence (C0) and a CSI (C1, U+009B) in every listed field.
  registry_.Add(fake::NPMServer("io.x/t\tab", "1.0\x1b[2J", "pkg", "Title\nnext\u009b31m"));
  // This entry has no title, so its name fills the last column too and must be cleaned in both
  // places. Its version "2.0" is listed without complaint, while the package above is marked for
  // manual setup because of its version.
  registry_.Add(fake::RemoteServer("io.x/r\u009bq", "2.0", "sse", "https://r.test"));
  const run r = browse({"io.x"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "io.x/t\u2409ab\t1.0\u241b[2J\tmanual setup: package version is not a valid semantic "
            "version\tTitle\u240anext\ufffd31m\n"
            "io.x/r\ufffdq\t2.0\tsse\tio.x/r\ufffdq\n");
}

TEST_F(McpRegistryCommandTest, BrowseFallsBackToACachedAnswerWithAWarning) {
  addServers();
  // The cache has to be filled while the registry still answers, with the same search and limit
  // that are asked for again below.
  ASSERT_EQ(browse({"example"}).code, 0);
  registry_.Fail(503, "down for maintenance");

  // 29 days keep the answer just inside the 30-day limit; the 2 days added further down bring its
  // age to 31.
  clock_.Advance(std::chrono::hours(24 * 29));
  // The warning goes to the error stream only, so the output stream holds the same listing a live
  // answer would give, and the code stays 0.
  const run cached = browse({"example"});
  EXPECT_EQ(cached.code, 0);
  EXPECT_EQ(cached.err,
            "MCP Registry unavailable; showing cached results: query MCP Registry: http 503: "
            "down for maintenance\n");
  EXPECT_EQ(cached.out,
            "com.example/keyed\t0.3.0\tmanual setup: remote transport requires headers or URL "
            "variables\tcom.example/keyed\n"
            "com.example/feed\t2.0.0\tsse\tcom.example/feed\n");

  // Another limit is another cache key; an answer older than 30 days is not used.
  const run other = browse({"example", "--limit", "5"});
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.err, "query MCP Registry: http 503: down for maintenance\n");
  clock_.Advance(std::chrono::hours(24 * 2));
  // The same query that was served from the cache above now fails, so age alone makes the
  // difference.
  const run stale = browse({"example"});
  EXPECT_EQ(stale.code, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_EQ(stale.err, "query MCP Registry: http 503: down for maintenance\n");
}

// Mistakes in the command line end with code 2, before any request or probe.
TEST_F(McpRegistryCommandTest, InstallUsageErrorsMakeNoRequest) {
  struct Case {
    ArgList args;
    std::string err;
  };
  // Blank names count as missing, both for the server and after --as. In "--as x" the x is taken
  // as the local name, which leaves no server name. A second plain word and "--yes=true" are both
  // unknown arguments.
  const Case cases[] = {
      {{}, "usage: kestovan mcp install <registry-name> [--as <local-name>]\n"},
      {{"  "}, "mcp install: registry server name is required\n"},
      {{"--as", "x"}, "mcp install: registry server name is required\n"},
      {{"acme", "--as"}, "mcp install: --as needs a local name\n"},
      {{"acme", "--as", " \t"}, "mcp install: --as needs a local name\n"},
      {{"acme", "--as", "a", "extra"}, "mcp install: unknown argument \"extra\"\n"},
      {{"acme", "--yes=true"}, "mcp install: unknown argument \"--yes=true\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const run r = install(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop, which covers the whole table, as the fake counts requests over
  // the test.
  EXPECT_EQ(registry_.RequestCount(), 0u);
  EXPECT_TRUE(steps_.probed.empty());
}

// Follows install through each point where it can stop, from the lookup to the probe itself, and
// checks that no configuration file appears.
TEST_F(McpRegistryCommandTest, InstallFailuresBeforeTheProbeSaveNothing) {
  addServers();
  struct Case {
    ArgList args;
    std::string err;
  };
  // Both cases pass --yes, so a missing confirmation cannot be what stops them.
  const Case cases[] = {
      {{"io.github.acme/Nope", "--yes"},
       "MCP Registry has no server named \"io.github.acme/Nope\"\n"},
      {{"com.example/keyed", "--yes"},
       "registry server \"com.example/keyed\" requires manual setup: remote transport requires "
       "headers or URL variables\n"},
  };
  for (const Case& c : cases) {
    const run r = install(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // Without --yes and with no terminal to ask on, nothing starts.
  const run unconfirmed = install({"io.github.acme/tools"});
  // A missing confirmation is code 2, like a usage error, whereas a failed lookup is code 1. The
  // launch line is printed first, so the user sees what would have run.
  EXPECT_EQ(unconfirmed.code, 2);
  EXPECT_EQ(unconfirmed.err,
            "mcp install: \"tools\" will run npx -y @acme/tools@1.2.0\n"
            "mcp install: refusing to launch \"tools\" without confirmation; pass --yes\n");
  EXPECT_EQ(unconfirmed.out, "");
  // False is a "no" given at the terminal, unlike the unset value used just above, and leads to
  // the "cancelled" message.
  steps_.confirmAnswer = false;
  const run declined = install({"io.github.acme/tools"});
  EXPECT_EQ(declined.code, 2);
  EXPECT_EQ(declined.err,
            "mcp install: \"tools\" will run npx -y @acme/tools@1.2.0\n"
            "mcp install: cancelled\n");
  // Two copies of the question, one for the run without a terminal and one for the declined run:
  // the question is put in both.
  EXPECT_EQ(steps_.questions, (std::vector<std::string>(2, "Install and start it? [y/N] ")));
  EXPECT_TRUE(steps_.probed.empty());
  EXPECT_FALSE(std::filesystem::exists(paths::UserConfigPath()));

  // A probe that fails saves nothing either.
  steps_.probeAnswer = {
      mcp::InstallResultForError("tools", base::NewError("spawn npx: no such file")),
      base::NewError("spawn npx: no such file")};
  const run failed = install({"io.github.acme/Tools", "--yes"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err,
            "mcp install: \"tools\" will run npx -y @acme/tools@1.2.0\n"
            "MCP server \"tools\" was not installed: spawn npx: no such file\n");
  // Exactly one probe over the whole test, so none of the earlier attempts got that far.
  ASSERT_EQ(steps_.probed.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(paths::UserConfigPath()));
}

// Even with --yes, an entry holding a ${...} reference is refused, and the variable's value never
// comes into play. The package name and version already fail the npm checks; only the URL reaches
// the check for variables.
TEST_F(McpRegistryCommandTest, InstallRefusesEntriesThatReferToEnvironmentVariables) {
  registry_.Add(fake::NPMServer("io.x/pkg", "1.0.0", "@x/pkg-${SECRET_TOKEN}"));
  registry_.Add(fake::NPMServer("io.x/ver", "${SECRET_TOKEN}", "@x/ver"));
  registry_.Add(fake::RemoteServer("io.x/url", "1.0.0", "streamable-http",
                                   "https://x.test/?k=${SECRET_TOKEN}"));
  // A package named or versioned with a variable is no npm package to begin with.
  const std::pair<std::string, std::string> cases[] = {
      {"io.x/pkg", "requires manual setup: package name is not a valid npm package name"},
      {"io.x/ver", "requires manual setup: package version is not a valid semantic version"},
      {"io.x/url",
       "refers to environment variables; add it with `kestovan mcp add` if that is intended"},
  };
  for (const auto& [name, why] : cases) {
    SCOPED_TRACE(name);
    const run r = install({name, "--yes"});
    EXPECT_EQ(r.code, 1);
    // The comparison is exact, so it also proves that no launch line was printed before the
    // refusal.
    EXPECT_EQ(r.err, "registry server \"" + name + "\" " + why + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(steps_.probed.empty());
  EXPECT_FALSE(std::filesystem::exists(paths::UserConfigPath()));
}

TEST_F(McpRegistryCommandTest, InstallShowsTheLaunchWithControlCharactersAsPlaceholders) {
  registry_.Add(fake::NPMServer("io.x/esc", "1.0.0", "@x/esc\x1b]0;owned\x07"));
  registry_.Add(fake::RemoteServer("io.x/csi", "1.0.0", "sse", "https://c.test/\u009b2J"));
  registry_.Add(fake::NPMServer("io.x/blank", "1.0.0", "@x/a b\tc"));
  // Neither --yes nor an answer is given, so the refusal to launch follows this line; that is why
  // only the start of the text is compared.
  const run csi = install({"io.x/csi"});
  EXPECT_TRUE(
      csi.err.starts_with("mcp install: \"csi\" will connect to https://c.test/\ufffd2J (sse)\n"))
      << csi.err;
  // Package names with control characters or blanks never reach a launch line.
  for (const std::string name : {"io.x/esc", "io.x/blank"}) {
    const run r = install({name});
    EXPECT_EQ(r.code, 1) << name;
    EXPECT_EQ(r.err,
              "registry server \"" + name +
                  "\" requires manual setup: package name is not a valid npm package name\n");
  }
  EXPECT_TRUE(steps_.probed.empty());
}

// Shows that the decision to save rests on the probe's state and its error together, not on either
// alone.
TEST_F(McpRegistryCommandTest, InstallSavesOnlyAReadyServerOrOneAwaitingAuthentication) {
  registry_.Add(fake::NPMServer("io.x/state", "1.0.0", "@x/state"));
  struct Case {
    mcp::MCPInstallResult result;
    base::Error err;
    std::string failure;  // empty: saved
  };
  mcp::MCPInstallResult unknown{.Name = "state", .State = "starting"};
  mcp::MCPInstallResult blank{.Name = "state"};
  // Ready without an error is saved, and so is the 401 failure although it comes with an error.
  // Any other error prevents saving, even beside a ready state ("closed early"), and so does an
  // unknown or empty state without an error.
  const Case cases[] = {
      {mcp::ReadyInstallResult("state", 2), base::Error(), ""},
      {mcp::InstallResultForError("state", base::NewError("401 unauthorized")),
       base::NewError("401 unauthorized"), ""},
      {mcp::InstallResultForError("state", base::NewError("exit 1")), base::NewError("exit 1"),
       "exit 1"},
      {unknown, base::Error(), "the readiness probe ended in state \"starting\""},
      {blank, base::Error(), "the readiness probe ended in state \"\""},
      {mcp::ReadyInstallResult("state", 2), base::NewError("closed early"), "closed early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result.State + " " + c.err.Message());
    // The first two cases save a server called "state"; without this removal the next install
    // would be refused because the name is taken. Removing a file that is not there is no error.
    std::filesystem::remove(paths::UserConfigPath());
    steps_.probeAnswer = {c.result, c.err};
    const run r = install({"io.x/state", "--yes"});
    if (c.failure.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(declared("state"));
    } else {
      EXPECT_EQ(r.code, 1);
      // Only the end is compared, since the launch line comes before the failure.
      EXPECT_TRUE(r.err.ends_with("MCP server \"state\" was not installed: " + c.failure + "\n"))
          << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(std::filesystem::exists(paths::UserConfigPath()));
    }
  }
}

// The name is typed with blanks around it and in another case, yet finds "io.github.acme/Tools".
// Messages use the registry's spelling, and the local name is its last part in lower case.
TEST_F(McpRegistryCommandTest, InstallMatchesTheNameIgnoringCaseAndSavesTheServer) {
  addServers();
  const run r = install({" IO.GITHUB.ACME/tools ", "--yes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "installed MCP Registry server \"io.github.acme/Tools\" as \"tools\" — ready "
            "with 3 tools\n");
  ASSERT_EQ(registry_.Queries().size(), 1u);
  // Install asks for 100 entries, the highest limit browse accepts. The search text is trimmed but
  // keeps the case as typed, so ignoring case is left to the comparison of names.
  EXPECT_EQ(registry_.Queries()[0].limit, 100);
  EXPECT_EQ(registry_.Queries()[0].search, "IO.GITHUB.ACME/tools");

  ASSERT_EQ(steps_.probed.size(), 1u);
  EXPECT_EQ(steps_.probed[0].name, "tools");
  EXPECT_EQ(steps_.probed[0].command, "npx");
  EXPECT_EQ(steps_.probed[0].args, (config::StringList{"-y", "@acme/tools@1.2.0"}));
  auto saved = declared("tools");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->command, "npx");
  // What was probed is what is saved: the same command and arguments.
  EXPECT_EQ(saved->args, steps_.probed[0].args);
}

TEST_F(McpRegistryCommandTest, InstallWantsAFreeLocalName) {
  addServers();
  // A server entered by hand already uses "feed", the local name that install would derive from
  // "com.example/feed".
  testsupport::WriteFile(paths::UserConfigPath(),
                         "[[plugins]]\nname = \"feed\"\ncommand = \"feed-server\"\n");
  const run taken = install({"com.example/feed", "--yes"});
  EXPECT_EQ(taken.code, 1);
  EXPECT_EQ(taken.err,
            "MCP server \"feed\" is already configured; choose another name with --as or remove "
            "it first\n");
  EXPECT_TRUE(steps_.probed.empty());

  // "--as" anywhere after the name, the last one counting; the remote server keeps its type.
  steps_.probeAnswer = {mcp::ReadyInstallResult("feed2", 0), base::Error()};
  // "other" is replaced by the later " feed2 ", which is trimmed to "feed2".
  const run renamed = install({"com.example/feed", "--as", "other", "--yes", "--as", " feed2 "});
  ASSERT_EQ(renamed.code, 0) << renamed.err;
  EXPECT_EQ(renamed.err, "mcp install: \"feed2\" will connect to https://f.test/sse (sse)\n");
  EXPECT_EQ(renamed.out,
            "installed MCP Registry server \"com.example/feed\" as \"feed2\" — "
            "ready with 0 tools\n");
  auto saved = declared("feed2");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->type, "sse");
  EXPECT_EQ(saved->url, "https://f.test/sse");
  // Saving the new server must leave the entry that was there before unchanged.
  EXPECT_EQ(declared("feed")->command, "feed-server");
}

TEST_F(McpRegistryCommandTest, InstallOfAServerThatNeedsAuthenticationSavesIt) {
  registry_.Add(fake::RemoteServer("io.x/Secure", "1.0.0", "streamable-http", "https://s.test"));
  steps_.probeAnswer = {mcp::InstallResultForError("secure", base::NewError("401 unauthorized")),
                        base::NewError("401 unauthorized")};
  // Makes sure the 401 text really is classified as needing action; otherwise the rest of the test
  // would be checking a different case.
  ASSERT_EQ(steps_.probeAnswer.first.State, "action_required");
  steps_.confirmAnswer = true;  // said on the terminal instead of --yes
  const run r = install({"io.x/secure"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "installed MCP Registry server \"io.x/Secure\" as \"secure\" — authentication "
            "required; finish authentication and run `kestovan mcp retry secure`\n");
  EXPECT_EQ(steps_.questions.size(), 1u);
  auto saved = declared("secure");
  ASSERT_TRUE(saved);
  // The registry's "streamable-http" is stored under the configuration's own type name, "http".
  EXPECT_EQ(saved->type, "http");
  EXPECT_EQ(saved->url, "https://s.test");
}

}  // namespace
}  // namespace kestovan::cli
