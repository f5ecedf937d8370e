/*
 * Exercises the connector through Execute with raw JSON, as a tool call would, and compares the
 * exact texts it returns. A fixture supplies recording enablers, so a test can check both the
 * reply and which enablers ran, in which order. Results and errors are flattened to one string,
 * errors marked by a prefix. The last test uses two threads to show that a waiting MCP connection
 * leaves other sources usable.
 */
#include "boot/toolsource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "tool/registry.h"

namespace kestovan::boot {
namespace {

// Every enabler present; each records its source's name when called.
struct toolSourceFixture {
  // Guards both logs, so the recording enablers may also be called from several threads. The tests
  // read the logs without it, after their calls have returned.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> connected;

  // The returned function keeps a pointer to the fixture, so the fixture must outlive the
  // connector. Tests declare it first, and it is therefore destroyed last.
  toolSourceEnabler enabler(std::string name) {
    return [this, name](const base::Context&) -> base::Result<std::string> {
      std::lock_guard lock(mu);
      calls.push_back(name);
      return "enabled " + name + ".";
    };
  }
  toolSourceEnablers all() {
    toolSourceEnablers e;
    e.skills = enabler("skills");
    e.readOnlySkill = enabler("read_only_skill");
    e.task = enabler("task");
    e.readOnlyTask = enabler("read_only_task");
    e.install = enabler("install_source");
    e.webFetch = enabler("web_fetch");
    e.lsp = enabler("lsp");
    e.sessions = enabler("sessions");
    e.memory = enabler("memory");
    e.commands = enabler("commands");
    e.search = enabler("search");
    e.files = enabler("files");
    e.workflow = enabler("workflow");
    e.mcp = [this](const base::Context&, std::string_view name) -> base::Result<std::string> {
      std::lock_guard lock(mu);
      connected.emplace_back(name);
      // The name "nope" stands for a server that is not configured, which lets a test see a
      // connector's error pass through Execute.
      if (name == "nope") return base::Fail(base::NewError("no configured MCP server \"nope\""));
      return "connected " + std::string(name) + ": 3 tools.";
    };
    // Deliberately out of order, so the expected listing "alpha, mid, zeta" proves that the
    // connector sorts.
    e.mcpNames = {"zeta", "alpha", "mid"};
    return e;
  }
};

// Puts "error: " in front of a failure, so one string comparison checks both the outcome and its
// text.
std::string toolSourceRun(toolSourceConnector& c, std::string_view args) {
  auto r = c.Execute(base::Background(), args);
  return r ? *r : "error: " + r.error().Message();
}

TEST(ToolSource, EveryAcceptedWordNamesItsSource) {
  // Written out again rather than taken from the implementation's table, so dropping or moving a
  // word there fails here. A word added only there goes unnoticed.
  const std::map<std::string, std::vector<std::string>> words = {
      {"search", {"search", "searches", "grep", "find"}},
      {"files", {"files", "file", "file-ops", "file_ops", "file-operations", "file_operations"}},
      {"workflow", {"workflow", "workflows", "todo", "todos"}},
      {"sessions", {"sessions", "session", "history", "conversation", "conversations"}},
      {"memory", {"memory", "memories", "remember"}},
      {"commands", {"commands", "command", "slash", "slash-command", "slash_command"}},
      {"skills", {"skills", "skill"}},
      {"read_only_skill",
       {"read_only_skill", "read-only-skill", "readonly_skill", "readonly_skills",
        "read-only-skills", "read_only_skills"}},
      {"mcp", {"mcp", "server", "servers", "plugin", "plugins"}},
      {"lsp", {"lsp", "language_server", "language-servers"}},
      {"web_fetch", {"web_fetch", "webfetch", "web", "fetch"}},
      {"install_source", {"install_source", "install", "installer"}},
      {"task", {"task", "subagent", "subagents"}},
      {"read_only_task",
       {"read_only_task", "read-only-task", "readonly_task", "research_task", "readonly_subagent",
        "research-subagent", "read-only-subagent", "read_only_subagent"}},
  };
  for (const auto& [source, list] : words) {
    for (const std::string& w : list) EXPECT_EQ(normalizeToolSource(w), source) << w;
  }
  EXPECT_EQ(normalizeToolSource("  SeArCh \t"), "search");
  EXPECT_EQ(normalizeToolSource("\nPlugin "), "mcp");
  // Near misses that must not match: blank input, a separator the table does not list
  // ("language-server" although "language_server" is accepted), an unlisted plural, two words, and
  // "search" followed by an accented letter. They show that matching is on the whole word, not on
  // a prefix.
  for (std::string_view w : {"", "  ", "language-server", "read only task", "web-fetch", "tasks",
                             "mcp server", "s\u0065arch\u00e9"}) {
    EXPECT_EQ(normalizeToolSource(w), "") << w;
  }
}

// Words in mixed case and with spaces must reach the right enabler, whose text comes back
// unchanged.
TEST(ToolSource, DispatchesToTheEnablerOfTheSource) {
  toolSourceFixture f;
  toolSourceConnector c(f.all());
  EXPECT_EQ(toolSourceRun(c, R"({"source":" GREP "})"), "enabled search.");
  // A name is ignored for every source but mcp.
  EXPECT_EQ(toolSourceRun(c, R"({"source":"Research_Task","name":"x"})"),
            "enabled read_only_task.");
  EXPECT_EQ(toolSourceRun(c, R"({"source":"todo"})"), "enabled workflow.");
  // The log holds canonical names in call order, which shows that each call ran exactly one
  // enabler.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"search", "read_only_task", "workflow"}));
  EXPECT_TRUE(f.connected.empty());

  // An enabler's failure comes back as the call's error.
  toolSourceEnablers e;
  e.lsp = [](const base::Context&) -> base::Result<std::string> {
    return base::Fail(base::NewError("language servers are disabled"));
  };
  // Only lsp is set here; the error text must arrive without any wrapping by the connector.
  toolSourceConnector failing(std::move(e));
  EXPECT_EQ(toolSourceRun(failing, R"({"source":"lsp"})"), "error: language servers are disabled");
}

// The message quotes the word as it was written ("Bogus", not "bogus") and lists the sources in
// sorted order, not in table order.
TEST(ToolSource, UnknownSourceListsTheAvailableOnes) {
  toolSourceFixture f;
  toolSourceConnector full(f.all());
  EXPECT_EQ(toolSourceRun(full, R"({"source":"Bogus"})"),
            "error: unknown tool source \"Bogus\"; available: commands, files, install_source, "
            "lsp, mcp, memory, read_only_skill, read_only_task, search, sessions, skills, task, "
            "web_fetch, workflow");
  // A missing source is the empty word.
  EXPECT_TRUE(toolSourceRun(full, "{}")
                  .starts_with("error: unknown tool source \"\"; available: commands, files,"));

  toolSourceEnablers some;
  some.workflow = f.enabler("workflow");
  some.files = f.enabler("files");
  // Passed by copy, so the connector keeps its own enablers and changing "some" afterwards does
  // not affect it.
  toolSourceConnector partial(some);
  EXPECT_EQ(toolSourceRun(partial, R"({"source":"everything"})"),
            "error: unknown tool source \"everything\"; available: files, workflow");
  // Known server names alone make the mcp source available.
  some.mcpNames = {"git"};
  EXPECT_EQ(toolSourceConnector(some).availableSources(),
            (std::vector<std::string>{"files", "mcp", "workflow"}));
  // With no enablers the list is empty and the message ends right after "available: ". The
  // temporary shared pointer lives until the end of the full expression, long enough for the call.
  EXPECT_EQ(toolSourceRun(*NewToolSourceConnector({}), R"({"source":"x"})"),
            "error: unknown tool source \"x\"; available: ");
}

// An accepted word whose enabler is missing gets a different error from an unknown word: no list
// of sources, and the canonical name in place of the word used.
TEST(ToolSource, AbsentEnablerNamesTheCanonicalSource) {
  toolSourceFixture f;
  toolSourceEnablers e;
  e.search = f.enabler("search");
  toolSourceConnector c(std::move(e));
  const std::pair<std::string, std::string> cases[] = {
      {"file_operations", "files source is unavailable in this session"},
      {"readonly_skills", "read_only_skill source is unavailable in this session"},
      {"webfetch", "web_fetch source is unavailable in this session"},
      {"installer", "install_source source is unavailable in this session"},
      {"subagent", "task source is unavailable in this session"},
  };
  for (const auto& [word, want] : cases) {
    EXPECT_EQ(toolSourceRun(c, R"({"source":")" + word + R"("})"), "error: " + want) << word;
  }
  // The one enabler that is present must not run as a substitute for a missing one.
  EXPECT_TRUE(f.calls.empty());
}

TEST(ToolSource, MCPListsOrConnectsOneServer) {
  toolSourceFixture f;
  toolSourceConnector c(f.all());
  const std::string listing =
      "Configured MCP servers: alpha, mid, zeta. Call connect_tool_source again with "
      "source=\"mcp\" and name set to connect one server.";
  EXPECT_EQ(toolSourceRun(c, R"({"source":"PLUGIN"})"), listing);
  // A name of blanks only is trimmed to nothing, so it asks for the listing and must not reach the
  // connector.
  EXPECT_EQ(toolSourceRun(c, R"({"source":"mcp","name":"   "})"), listing);
  EXPECT_TRUE(f.connected.empty());

  EXPECT_EQ(toolSourceRun(c, R"({"source":" plugin ","name":" alpha "})"),
            "connected alpha: 3 tools.");
  // An unknown server is whatever the connector says about it.
  EXPECT_EQ(toolSourceRun(c, R"({"source":"servers","name":"nope"})"),
            "error: no configured MCP server \"nope\"");
  // The name arrives trimmed (" alpha " as "alpha"), and the two earlier listing calls left no
  // entry.
  EXPECT_EQ(f.connected, (std::vector<std::string>{"alpha", "nope"}));

  // With neither connector nor names, listing is still a successful reply, while asking for a
  // particular server is an error.
  toolSourceEnablers none;
  toolSourceConnector bare(none);
  EXPECT_EQ(toolSourceRun(bare, R"({"source":"mcp"})"),
            "No configured MCP servers are available in this session.");
  EXPECT_EQ(toolSourceRun(bare, R"({"source":"mcp","name":"git"})"),
            "error: MCP source is unavailable in this session");
}

TEST(ToolSource, ArgumentsThatDoNotDecodeAreRefused) {
  toolSourceFixture f;
  toolSourceConnector c(f.all());
  // In turn: an array and a string, which are valid JSON but not objects; text that does not
  // parse; then a wrong type for each field. The last one has no source either, yet the decoding
  // error is reported first.
  for (std::string_view args : {"[1]", "\"search\"", "{", R"({"source":3})", R"({"name":[]})"}) {
    // Compares only the first 20 characters, the length of the expected prefix, because the rest
    // depends on the JSON decoder's wording.
    EXPECT_EQ(toolSourceRun(c, args).substr(0, 20), "error: invalid args:") << args;
  }
  EXPECT_TRUE(f.calls.empty());
}

TEST(ToolSource, IsARegistryToolWithItsContract) {
  auto reg = tool::NewRegistry();
  // An empty set of enablers is enough, since the name, the schema and the read-only flag do not
  // depend on them.
  reg->Add(NewToolSourceConnector({}));
  auto entries = reg->ContractEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Name, "connect_tool_source");
  EXPECT_TRUE(entries[0].ReadOnly);
  auto schema = base::ParseJson(NewToolSourceConnector({})->Schema());
  // The parse result is dereferenced below, so the test has to stop here if the schema is not
  // valid JSON.
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["type"], "object");
  EXPECT_EQ((*schema)["required"], base::Json::array({"source"}));
  EXPECT_EQ((*schema)["properties"]["name"]["type"], "string");
  EXPECT_TRUE((*schema)["properties"]["source"]["description"].get<std::string>().starts_with(
      "Tool source to enable: search, files,"));
}

// The MCP connection runs after the lock is let go: while one call waits inside the connector,
// another source can still be enabled.
TEST(ToolSource, MCPConnectionDoesNotHoldTheLock) {
  // This mutex belongs to the test and guards the two flags; it is not the connector's lock, which
  // is the one under test.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool other_done = false;
  toolSourceEnablers e;
  e.search = [&](const base::Context&) -> base::Result<std::string> { return "enabled search."; };
  e.mcp = [&](const base::Context&, std::string_view) -> base::Result<std::string> {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // Waiting releases the test's mutex, so the main thread can set the flag. The time limit turns
    // a blocked search into a failure: if the connector's lock were held here, the search call
    // would wait for it, other_done would stay false, and this call would return an error after
    // ten seconds.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return other_done; })) {
      return base::Fail(base::NewError("other source never ran"));
    }
    return "connected.";
  };
  toolSourceConnector c(std::move(e));
  std::string mcp_result;
  std::thread t([&] { mcp_result = toolSourceRun(c, R"({"source":"mcp","name":"git"})"); });
  {
    std::unique_lock lock(mu);
    // Makes sure the MCP call is already inside its connector before the search starts; otherwise
    // the search could finish first and prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  EXPECT_EQ(toolSourceRun(c, R"({"source":"search"})"), "enabled search.");
  {
    std::lock_guard lock(mu);
    other_done = true;
  }
  cv.notify_all();
  // Joining comes before the read of mcp_result, which the other thread writes without a lock.
  t.join();
  EXPECT_EQ(mcp_result, "connected.");
}

}  // namespace
}  // namespace kestovan::boot
