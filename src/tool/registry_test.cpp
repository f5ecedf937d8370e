/*
 * Exercises the registry through fake tools, both plain ones and ones that carry MCP metadata. The
 * single-threaded tests pin down ordering, replacement, prefix suspension, alias resolution and
 * the contract rows, comparing whole values so that a change in canonical bytes or sort order
 * shows up. The last test first holds one tool call open while its tool is removed, then lets
 * writers and readers loose on a shared registry and checks what must hold at each moment.
 */
#include "tool/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "provider/schema.h"
#include "tool/tool_testing.h"

namespace kestovan::tool {
namespace {

using testing::FakeMCPTool;
using testing::FakeTool;

// Gives the names in the order Schemas() lists them, which is sorted, unlike Names().
std::vector<std::string> schemaNamesOf(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Schemas()) out.push_back(s.Name);
  return out;
}

TEST(ToolRegistry, AddReplacesInPlaceAndOrdersByNameForTheModel) {
  auto r = NewRegistry();
  EXPECT_EQ(r->Len(), 0u);
  r->Add(std::make_shared<FakeTool>("write_file", false, R"({"type":"object"})"));
  r->Add(std::make_shared<FakeTool>("bash", false));
  r->Add(std::make_shared<FakeTool>("Zeta"));
  auto replacement = std::make_shared<FakeTool>(
      "write_file", true, R"({"required":["b","a"],"properties":{"b":{},"a":{}}})", "  new  ");
  // The second write_file differs in schema, description and read-only flag, so the checks below
  // can tell which of the two tools each answer came from. The count stays at 3 and the name keeps
  // its first place in Names().
  r->Add(replacement);

  EXPECT_EQ(r->Len(), 3u);
  EXPECT_EQ(r->Names(), (std::vector<std::string>{"write_file", "bash", "Zeta"}));
  // Byte order puts capitals before lower case, hence Zeta ahead of bash.
  EXPECT_EQ(schemaNamesOf(*r), (std::vector<std::string>{"Zeta", "bash", "write_file"}));
  EXPECT_EQ(r->Get("write_file"), replacement);
  EXPECT_EQ(r->Get("Write_file"), nullptr);

  const auto schemas = r->Schemas();
  // Parameters are the canonical bytes of the replacing tool's schema.
  EXPECT_EQ(schemas[2].Parameters,
            R"({"properties":{"a":{},"b":{}},"required":["a","b"],"type":"object"})");
  EXPECT_EQ(schemas[2].Parameters, provider::CanonicalizeSchema(replacement->Schema()));
  // Schemas passes the description on untouched, while ContractEntries further down trims the same
  // text to "new".
  EXPECT_EQ(schemas[2].Description, "  new  ");
  EXPECT_EQ(schemas[1].Parameters, R"({"properties":{},"type":"object"})");  // empty schema

  const auto entries = r->ContractEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Name, "Zeta");
  EXPECT_EQ(entries[1],
            (ContractEntry{"bash", "fake bash", false, R"({"properties":{},"type":"object"})"}));
  EXPECT_EQ(entries[2].Description, "new");  // trimmed
  EXPECT_TRUE(entries[2].ReadOnly);
}

TEST(ToolRegistry, SchemasAreTheSameForTheSameSetInAnyOrder) {
  Registry a;
  Registry b;
  // Insertion orders c, a, b and b, c, a must both come out of Schemas as a, b, c; only Names may
  // tell the two registries apart.
  for (const char* n : {"c", "a", "b"}) a.Add(std::make_shared<FakeTool>(n, true, "{}"));
  for (const char* n : {"b", "c", "a"}) b.Add(std::make_shared<FakeTool>(n, true, "{}"));
  EXPECT_EQ(a.Schemas(), b.Schemas());
  EXPECT_NE(a.Names(), b.Names());
}

TEST(ToolRegistry, SuspendRemoveAndResumePrefixes) {
  Registry r;
  r.Add(std::make_shared<FakeMCPTool>("mcp__x__t", "x", "t"));
  // Shares the characters mcp__x with the suspended prefix but has y where that has an underscore,
  // so it must survive. The closing underscores in a prefix keep server x from matching server xy.
  r.Add(std::make_shared<FakeMCPTool>("mcp__xy__t", "xy", "t"));
  r.Add(std::make_shared<FakeTool>("read_file"));

  EXPECT_EQ(r.SuspendPrefix("mcp__x__"), 1u);
  EXPECT_EQ(r.Get("mcp__x__t"), nullptr);
  EXPECT_EQ(schemaNamesOf(r), (std::vector<std::string>{"mcp__xy__t", "read_file"}));
  r.Add(std::make_shared<FakeMCPTool>("mcp__x__u", "x", "u"));
  EXPECT_EQ(r.Get("mcp__x__u"), nullptr);  // refused while suspended
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"mcp__xy__t", "read_file"}));
  EXPECT_EQ(r.SuspendPrefix("mcp__x__"), 0u);  // twice: nothing left to remove

  r.ResumePrefix("mcp__x__");
  r.Add(std::make_shared<FakeMCPTool>("mcp__x__u", "x", "u"));
  EXPECT_NE(r.Get("mcp__x__u"), nullptr);
  EXPECT_EQ(r.Get("mcp__x__t"), nullptr);  // not restored
  r.ResumePrefix("never-suspended");       // harmless

  EXPECT_EQ(r.RemovePrefix("mcp__nothing__"), 0u);
  // The two are mcp__xy__t, which was never suspended, and mcp__x__u, which was added after the
  // resume.
  EXPECT_EQ(r.RemovePrefix("mcp__"), 2u);
  EXPECT_EQ(r.Names(), std::vector<std::string>{"read_file"});
  r.Add(std::make_shared<FakeTool>("a"));
  EXPECT_EQ(r.RemovePrefix(""), 2u);  // the empty prefix removes everything
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_TRUE(r.Schemas().empty());
}

TEST(ToolRegistry, ResolveCallByNameAndAlias) {
  Registry r;
  r.Add(std::make_shared<FakeMCPTool>("mcp__my_server__get_item", "my server", "get.item"));
  r.Add(std::make_shared<FakeMCPTool>("mcp__a__search", "a", "search"));
  // Here the raw name is search and a second name, Find, is given along with a package. Both names
  // serve as aliases, so this tool clashes with server a's on "search" and with the plain tool
  // below on "Find".
  r.Add(std::make_shared<FakeMCPTool>("mcp__b__search", "b", "search", "Find", "pkg"));
  r.Add(std::make_shared<FakeTool>("read_file"));
  // A tool registered under a name that is also another tool's alias.
  r.Add(std::make_shared<FakeTool>("Find"));

  struct Case {
    std::string_view name;
    std::string want;  // registered name; empty for none
    std::vector<std::string> candidates;
  };
  // Each row gives the requested name, the registered name expected back and the expected
  // candidates. A bare "search" fits two servers and so yields no target but two sorted
  // candidates, while "a/search" names the server and leaves one.
  const Case cases[] = {
      {"read_file", "read_file", {}},
      {"mcp__my_server__get_item", "mcp__my_server__get_item", {}},
      {"get.item", "mcp__my_server__get_item", {}},
      {"my server/get.item", "mcp__my_server__get_item", {}},
      {"mcp-tool:my server/get.item", "mcp__my_server__get_item", {}},
      {"search", "", {"mcp__a__search", "mcp__b__search"}},
      {"a/search", "mcp__a__search", {}},
      {"mcp-tool:b/Find", "mcp__b__search", {}},
      {"mcp__plugin_pkg_b__Find", "mcp__b__search", {}},
      {"Find", "Find", {}},  // the registered name wins over the alias
      {"GET.ITEM", "", {}},  // case-sensitive
      {"unknown", "", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CallResolution got = r.ResolveCall(c.name);
    EXPECT_EQ(got.Name, c.want);
    // An ambiguous name and an unknown one both give a null target; only the candidate list
    // separates them.
    EXPECT_EQ(got.Target != nullptr, !c.want.empty());
    if (got.Target) {
      EXPECT_EQ(got.Target, r.Get(c.want));
    }
    EXPECT_EQ(got.Candidates, c.candidates);
  }
}

TEST(ToolRegistry, MCPBindingsSortedByCallableName) {
  Registry r;
  r.Add(std::make_shared<FakeMCPTool>("mcp__z__t", "z", "t"));
  r.Add(std::make_shared<FakeTool>("bash"));
  r.Add(std::make_shared<FakeMCPTool>("mcp__a__t", "a", "t", "T", "p"));
  // With an empty server name this tool yields no binding, and neither does bash, so two of the
  // four tools are left. The z tool was added first, which shows that the result is sorted rather
  // than in insertion order.
  r.Add(std::make_shared<FakeMCPTool>("mcp__broken__t", "", "t"));
  const auto got = r.MCPBindings();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (MCPBinding{"p", "a", "t", "T", "mcp__a__t", "mcp-tool:a/t"}));
  EXPECT_EQ(got[1].CallableName, "mcp__z__t");
}

// Readers and writers from several threads at once, and a tool removed while a call of it runs:
// the call holds no registry lock, so removal neither waits for it nor breaks it.
TEST(ToolContractEntries, FromToolsCanonicalUnlessReplacedAndSortedByName) {
  // Four inputs give three rows because the null is skipped. The names are out of order, and zeta
  // carries a schema with unsorted keys and a padded description, so sorting, canonical form and
  // trimming all have something to change.
  const std::vector<ToolPtr> tools = {
      std::make_shared<FakeTool>("zeta", true, R"({"type":"object","properties":{"b":{},"a":{}}})",
                                 "\t zeta tool \n"),
      nullptr, std::make_shared<FakeTool>("alpha", false, R"({"type":"object"})"),
      std::make_shared<FakeTool>("Mid", true, R"({"type":"object"})")};
  const auto plain = contractEntriesFromTools(tools);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].Name, "Mid");  // byte order
  EXPECT_EQ(plain[1],
            (ContractEntry{"alpha", "fake alpha", false, R"({"properties":{},"type":"object"})"}));
  EXPECT_EQ(plain[2], (ContractEntry{"zeta", "zeta tool", true,
                                     R"({"properties":{"a":{},"b":{}},"type":"object"})"}));

  // A replacement is taken as given, not canonicalised; other tools keep their own schema.
  const auto replaced = contractEntriesFromTools(tools, {{"zeta", R"({ "x" : 1 })"}});
  EXPECT_EQ(replaced[2].Schema, R"({ "x" : 1 })");
  EXPECT_EQ(replaced[1].Schema, plain[1].Schema);

  // The registry's entries are the same rows as the tools' own.
  Registry r;
  // Add ignores the null in the list, just as contractEntriesFromTools skips it, so the rows can
  // be equal.
  for (const auto& t : tools) r.Add(t);
  EXPECT_EQ(r.ContractEntries(), plain);
}

TEST(ToolContractEntries, BuiltinEntriesCoverTheBuiltinTable) {
  // The table is process-wide: names unique to this test.
  RegisterBuiltin(std::make_shared<FakeTool>("zz_contract_test_b", false, R"({"type":"object"})"));
  RegisterBuiltin(std::make_shared<FakeTool>("zz_contract_test_a", true, "", " a tool "));
  const auto entries = BuiltinContractEntries();
  // Compared with the table's current size, not a fixed number, because other built-ins may be
  // registered in the same process. The prefix filter below picks out this test's two rows for the
  // same reason.
  EXPECT_EQ(entries.size(), Builtins().size());
  std::vector<ContractEntry> ours;
  for (const auto& e : entries) {
    if (e.Name.starts_with("zz_contract_test_")) ours.push_back(e);
  }
  EXPECT_EQ(ours, (std::vector<ContractEntry>{{"zz_contract_test_a", "a tool", true,
                                               R"({"properties":{},"type":"object"})"},
                                              {"zz_contract_test_b", "fake zz_contract_test_b",
                                               false, R"({"properties":{},"type":"object"})"}}));
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.Name < b.Name; }));
}

TEST(ToolRegistry, ConcurrentUseAndRemovalDuringARun) {
  Registry r;
  auto slow = std::make_shared<FakeMCPTool>("mcp__s__slow", "s", "slow");
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  // The callback uses mu, cv and both flags by reference, so the caller thread has to be joined
  // before they go out of scope. It reports that it has started and then blocks until release is
  // set.
  slow->OnRun([&](const base::Context&, std::string_view) -> base::Result<std::string> {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::string("done");
  });
  r.Add(slow);

  std::thread caller([&] {
    auto res = r.ResolveCall("slow");
    ASSERT_NE(res.Target, nullptr);
    auto out = res.Target->Execute(base::Background(), "{}");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "done");
  });
  {
    std::unique_lock lock(mu);
    // The predicate covers the case where the call started, and notified, before this thread began
    // to wait. Past this point the tool is known to be in the middle of its run.
    cv.wait(lock, [&] { return started; });
  }
  EXPECT_EQ(r.RemovePrefix("mcp__s__"), 1u);  // would deadlock if the run held the lock
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  caller.join();

  constexpr int kWriters = 3;
  constexpr int kReaders = 4;
  constexpr int kRounds = 200;
  // Workers only set this flag, and the main thread checks it once after joining them all.
  std::atomic<bool> inconsistent{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop changes w while the threads run.
    threads.emplace_back([&r, w] {
      const std::string prefix = "mcp__w" + std::to_string(w) + "__";
      for (int k = 0; k < kRounds; ++k) {
        // Five names per writer in rotation, so adds also hit names that are already present and
        // take the replacing path.
        const std::string raw = "t" + std::to_string(k % 5);
        r.Add(std::make_shared<FakeMCPTool>(prefix + raw, "w" + std::to_string(w), raw));
        // In each cycle of 17 rounds the prefix is suspended after the add of round 0 and resumed
        // after the add of round 3, so the adds of rounds 1 to 3 are refused and those of rounds 4
        // to 16 accepted.
        if (k % 17 == 0) r.SuspendPrefix(prefix);
        if (k % 17 == 3) r.ResumePrefix(prefix);
        if (k % 11 == 0) r.RemovePrefix(prefix);
      }
    });
  }
  for (int q = 0; q < kReaders; ++q) {
    threads.emplace_back([&r, &inconsistent] {
      for (int k = 0; k < kRounds; ++k) {
        const auto names = r.Names();
        // Names and Schemas lock separately, so a writer may change the set between them. Each
        // result is therefore checked on its own and the two are never compared.
        const auto schemas = r.Schemas();
        if (!std::is_sorted(schemas.begin(), schemas.end(),
                            [](const auto& a, const auto& b) { return a.Name < b.Name; })) {
          inconsistent = true;
        }
        for (const auto& n : names) {
          // The tool may have been removed since names was taken, so null is fine; a tool with
          // another name is not.
          if (auto t = r.Get(n); t && t->Name() != n) inconsistent = true;
        }
        auto res = r.ResolveCall("w1/t2");
        if (res.Target && res.Name != "mcp__w1__t2") inconsistent = true;
        (void)r.MCPBindings();
        (void)r.ContractEntries();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(inconsistent);
  // The last removal comes in round 198 and round 199 adds t4 again, so each writer leaves one
  // tool and both sides are 3. A difference would mean that order_ and tools_ had drifted apart.
  EXPECT_EQ(r.Names().size(), r.Len());
}

}  // namespace
}  // namespace kestovan::tool
