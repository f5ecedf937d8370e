// The MCP capability runtime: the server table and its changes, catalogue snapshots (ordering,
// absent tables, shared immutable tool lists), the proxy record, the absent runtime, and the
// writer-preferring dispatch lock.
#include "agent/capruntime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "agent/capproxy.h"
#include "base/env.h"
#include "base/format.h"
#include "mcp/schema_cache.h"
#include "testsupport/temp_dir.h"

namespace kestovan::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

mcp::Spec crSpec(std::string name, std::string command = "srv") {
  mcp::Spec s;
  s.Name = std::move(name);
  s.Command = std::move(command);
  s.Env = {{"TOKEN", "secret"}};
  return s;
}

config::PluginEntry crEntry(std::string name, std::optional<bool> auto_start = std::nullopt) {
  config::PluginEntry e;
  e.name = std::move(name);
  e.command = "srv";
  e.args = {"--flag"};
  e.env = {{"TOKEN", "secret"}};
  e.headers = {{"Authorization", "Bearer x"}};
  e.url = "https://example.invalid";
  e.auto_start = auto_start;
  e.source = "project_config";
  return e;
}

capability::CachedToolList crTools(std::initializer_list<std::string> names) {
  std::vector<mcp::CachedTool> tools;
  for (const auto& n : names) tools.push_back({n, "d " + n, R"({"type":"object"})", "", true});
  return capability::ShareCachedTools(std::move(tools));
}

std::vector<std::string> crNames(const std::vector<config::PluginEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

class CapRuntimeTest : public ::testing::Test {
 protected:
  // Stores a schema cache for spec (under its current key, or a stale one).
  void SaveCache(const mcp::Spec& spec, std::vector<std::string> names, bool current = true) {
    mcp::CachedSchema cs;
    cs.CacheKey = current ? mcp::SchemaCacheKey(spec) : std::string(64, 'e');
    for (const auto& n : names) cs.Tools.push_back({n, "cached " + n, R"({"type":"object"})"});
    ASSERT_FALSE(mcp::SaveCachedSchema(base::TrimSpace(spec.Name), cs));
  }
  MCPCapabilityRuntime New(const std::vector<mcp::Spec>& specs) {
    return NewMCPCapabilityRuntime(base::Background(), nullptr, specs, nullptr, nullptr);
  }

  testsupport::TempDir dir{"kestovan-capruntime-"};
  base::env::ScopedOverride env{{{"KESTOVAN_CACHE_HOME", dir.path()}}};
};

TEST_F(CapRuntimeTest, ConfigureBuildsTheTableFromSpecsEntriesAndTheEnabledSet) {
  // Created from specs alone: every row enabled, entries holding only the name; blank names
  // dropped; the later of two specs with one trimmed name wins.
  auto rt = New({crSpec(" b "), crSpec("a", "first"), crSpec("  "), crSpec("a", "second")});
  auto rows = rt.configuredServers();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].entry.name, "a");
  EXPECT_EQ(rows[0].spec.Command, "second");
  EXPECT_EQ(rows[1].entry.name, "b");
  EXPECT_EQ(rows[1].spec.Name, " b ");
  for (const auto& r : rows) {
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.entry, config::PluginEntry{.name = r.entry.name});
  }

  // With entries and an enabled set: entries are reduced; a server missing from the set is
  // disabled and its proxy record cleared; an entry without a spec makes no row.
  auto state = rt.sharedState();
  state->setLiveTools("b", crTools({"x"}));
  state->markConnected("a");
  rt.ConfigureServers({crEntry(" a ", false), crEntry("b"), crEntry("ghost")},
                      {crSpec("a"), crSpec("b")}, ServerNameSet{"a"});
  rows = rt.configuredServers();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].enabled);
  EXPECT_FALSE(rows[1].enabled);
  EXPECT_EQ(rows[0].entry,
            (config::PluginEntry{.name = "a", .auto_start = false, .source = "project_config"}));
  EXPECT_TRUE(state->isConnected("a"));
  EXPECT_FALSE(state->isConnected("b"));
  EXPECT_FALSE(state->snapshotLiveTools());
  EXPECT_TRUE(rt.serverEnabled(" a "));
  EXPECT_FALSE(rt.serverEnabled("b"));
  EXPECT_FALSE(rt.enabledSpec("b"));
  ASSERT_TRUE(rt.enabledSpec("a"));
  EXPECT_EQ(rt.enabledSpec("a")->Env.at("TOKEN"), "secret");
}

TEST_F(CapRuntimeTest, ProxyEnabledServersLeaveOutOnlyServersSwitchedOff) {
  std::vector<config::PluginEntry> entries(3);
  entries[0].name = "on";
  entries[1].name = " later ";
  entries[1].auto_start = false;
  entries[2].name = "off";
  auto all = ProxyEnabledServers(nullptr, "/ws", entries);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (ServerNameSet{"later", "off", "on"}));

  auto store = config::NewMCPActivationStore(config::MCPActivationPath(dir.path()));
  ASSERT_FALSE(store->SetServerEnabled(base::Background(), "/ws", entries[2], false));
  ASSERT_FALSE(store->SetServerEnabled(base::Background(), "/ws", entries[0], true));
  auto some = ProxyEnabledServers(store.get(), "/ws", entries);
  ASSERT_TRUE(some) << some.error().Message();
  EXPECT_EQ(*some, (ServerNameSet{"later", "on"}));

  std::ofstream(store->Path(), std::ios::trunc) << "{not json";
  auto broken = ProxyEnabledServers(store.get(), "/ws", entries);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), ::testing::HasSubstr("mcp activation of on: "));
}

TEST_F(CapRuntimeTest, UpsertEnableAndRemoveKeepTheProxyRecordInStep) {
  auto rt = New({crSpec("a"), crSpec("b")});
  auto state = rt.sharedState();

  // Upsert: a blank spec name changes nothing; a blank entry name takes the spec's; the proxy
  // record is cleared although the server stays enabled.
  rt.UpsertServer(crEntry("x"), crSpec(" "), true);
  EXPECT_EQ(rt.configuredServers().size(), 2u);
  state->setLiveTools("a", crTools({"t"}));
  rt.UpsertServer(crEntry(" "), crSpec(" a ", "new"), true);
  auto row = rt.lookupServer("a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->entry.name, "a");
  EXPECT_EQ(row->spec.Command, "new");
  EXPECT_FALSE(state->isConnected("a"));

  // SetServerEnabled: unknown names change nothing; disabling clears, enabling keeps the record.
  state->setLiveTools("b", crTools({"t"}));
  EXPECT_FALSE(rt.SetServerEnabled("zz", false));
  EXPECT_TRUE(rt.SetServerEnabled(" b ", true));
  EXPECT_TRUE(state->isConnected("b"));
  EXPECT_TRUE(rt.SetServerEnabled("b", false));
  EXPECT_FALSE(state->isConnected("b"));
  EXPECT_FALSE(rt.serverEnabled("b"));

  // RemoveServer: an unknown name gives false and still clears the name's record.
  state->setLiveTools("gone", crTools({"t"}));
  EXPECT_FALSE(rt.RemoveServer(" gone "));
  EXPECT_FALSE(state->isConnected("gone"));
  state->setLiveTools("a", crTools({"t"}));
  EXPECT_TRUE(rt.RemoveServer("a"));
  EXPECT_FALSE(rt.lookupServer("a"));
  EXPECT_FALSE(state->isConnected("a"));
}

TEST_F(CapRuntimeTest, CatalogStateSnapshots) {
  // Empty table: no entries, every table absent.
  auto empty = New({});
  const MCPCatalogState none = empty.CapabilityCatalogState();
  EXPECT_THAT(none.Entries, IsEmpty());
  EXPECT_FALSE(none.CachedTools);
  EXPECT_FALSE(none.CacheKeyOK);
  EXPECT_FALSE(none.Disabled);
  EXPECT_FALSE(none.ProxyTools);

  SaveCache(crSpec("off"), {"t1", "t2"});
  SaveCache(crSpec("stale"), {"s1"}, false);
  auto rt = New({crSpec("zeta"), crSpec("stale"), crSpec("off"), crSpec("alpha")});
  rt.SetServerEnabled("off", false);
  const MCPCatalogState st = rt.CatalogState();
  EXPECT_THAT(crNames(st.Entries), ElementsAre("alpha", "off", "stale", "zeta"));
  // A disabled server with cached tools is in all three tables.
  ASSERT_TRUE(st.CachedTools && st.CacheKeyOK && st.Disabled);
  EXPECT_EQ(st.CachedTools->size(), 2u);
  EXPECT_EQ(st.CachedTools->at("off")->size(), 2u);
  EXPECT_EQ(*st.CacheKeyOK, (capability::ServerTable<bool>{{"off", true}, {"stale", false}}));
  EXPECT_EQ(*st.Disabled, ServerNameSet{"off"});
  EXPECT_FALSE(st.ProxyTools);

  // The tables feed BuildCatalog without copying a list.
  capability::MCPTables tables;
  st.ApplyTo(tables);
  EXPECT_EQ(tables.CachedTools.at("off"), st.CachedTools->at("off"));
  EXPECT_EQ(tables.Disabled, (capability::ServerTable<bool>{{"off", true}}));
  const auto cat = capability::BuildCatalog({}, {}, st.Entries, "", tables);
  ASSERT_TRUE(cat.Lookup("mcp-tool:stale/s1"));
  EXPECT_EQ(cat.Lookup("mcp-tool:stale/s1")->Status, "stale");
  EXPECT_EQ(cat.Lookup("mcp-server:off")->Status, "disabled");
}

TEST_F(CapRuntimeTest, SnapshotsShareImmutableListsThatLaterChangesLeaveAlone) {
  SaveCache(crSpec("a"), {"one"});
  auto rt = New({crSpec("a")});
  const MCPCatalogState before = rt.CatalogState();
  const MCPCatalogState again = rt.CatalogState();
  // One list serves every snapshot.
  EXPECT_EQ(before.CachedTools->at("a").get(), again.CachedTools->at("a").get());

  // A new cache and a re-read row give new lists; the earlier snapshot keeps what it saw.
  SaveCache(crSpec("a"), {"one", "two"});
  rt.UpsertServer(crEntry("a"), crSpec("a"), true);
  const MCPCatalogState after = rt.CatalogState();
  EXPECT_EQ(before.CachedTools->at("a")->size(), 1u);
  EXPECT_EQ(after.CachedTools->at("a")->size(), 2u);
  EXPECT_NE(before.CachedTools->at("a").get(), after.CachedTools->at("a").get());
}

TEST_F(CapRuntimeTest, ConnectedProxyToolsKeepOnlyKnownEnabledServers) {
  auto rt = New({crSpec("a"), crSpec("b"), crSpec("c")});
  EXPECT_FALSE(rt.ConnectedProxyTools());
  auto state = rt.sharedState();
  state->setLiveTools("a", crTools({"x"}));
  state->setLiveTools("b", crTools({"y"}));
  state->setLiveTools("c", crTools({"z"}));
  rt.SetServerEnabled("b", false);  // clears b
  // c leaves the table after the proxy listed it again (a listing racing the removal).
  rt.RemoveServer("c");
  state->setLiveTools("c", crTools({"z"}));
  state->setLiveTools("d", crTools({"w"}));  // never configured

  auto got = rt.ConnectedProxyTools();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at("a")->at(0).Name, "x");
  EXPECT_EQ(rt.CapabilityCatalogState().ProxyTools->size(), 1u);
  // The tool's own view does not filter.
  auto front = rt.NewFrontend({}, {});
  EXPECT_EQ(front->ConnectedProxyTools()->size(), 3u);

  rt.RemoveServer("a");
  EXPECT_FALSE(rt.ConnectedProxyTools());  // absent, not empty
  EXPECT_FALSE(rt.CapabilityCatalogState().ProxyTools);
}

TEST_F(CapRuntimeTest, AbsentRuntimeDoesNothing) {
  MCPCapabilityRuntime rt;
  EXPECT_FALSE(rt);
  rt.ConfigureServers({crEntry("a")}, {crSpec("a")}, std::nullopt);
  rt.UpsertServer(crEntry("a"), crSpec("a"), true);
  EXPECT_FALSE(rt.SetServerEnabled("a", true));
  EXPECT_FALSE(rt.RemoveServer("a"));
  EXPECT_THAT(rt.CatalogState().Entries, IsEmpty());
  EXPECT_FALSE(rt.CapabilityCatalogState().CachedTools);
  EXPECT_FALSE(rt.ConnectedProxyTools());
  EXPECT_THAT(rt.configuredServers(), IsEmpty());
  EXPECT_FALSE(rt.enabledSpec("a"));
  EXPECT_FALSE(rt.serverEnabled("a"));
  EXPECT_FALSE(rt.holdDispatch().Held());
  EXPECT_EQ(rt.sharedState(), nullptr);
  // Its front end stands alone, with a state of its own.
  auto front = rt.NewFrontend({}, {});
  ASSERT_TRUE(front);
  EXPECT_FALSE(front->runtime());
  EXPECT_FALSE(front->ConnectedProxyTools());
}

TEST_F(CapRuntimeTest, ReducedEntryAndDeepCopies) {
  const config::PluginEntry reduced = runtimePluginEntry(crEntry("  x  ", true));
  EXPECT_EQ(reduced,
            (config::PluginEntry{.name = "x", .auto_start = true, .source = "project_config"}));
  EXPECT_FALSE(runtimePluginEntry(crEntry("y")).auto_start);

  // A copy handed out cannot change the table.
  auto rt = New({crSpec("a")});
  auto spec = rt.enabledSpec("a");
  spec->Args.push_back("--evil");
  spec->Env["TOKEN"] = "changed";
  EXPECT_THAT(rt.enabledSpec("a")->Args, IsEmpty());
  EXPECT_EQ(rt.enabledSpec("a")->Env.at("TOKEN"), "secret");
  EXPECT_EQ(cloneCachedTools({}), nullptr);
}

// ---- The dispatch lock ----

// Waits (bounded) until a shared hold is refused because a writer queued behind the holder.
bool crWriterQueued(WriterPreferringRWLock& mu) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool refused = false;
  std::thread probe([&] {
    while (std::chrono::steady_clock::now() < until) {
      if (!mu.try_lock_shared()) {
        refused = true;
        return;
      }
      mu.unlock_shared();
      std::this_thread::yield();
    }
  });
  probe.join();
  return refused;
}

TEST(CapRuntimeLock, AWaitingWriterBlocksNewReaders) {
  WriterPreferringRWLock mu;
  DispatchHold first(mu);
  std::atomic<bool> wrote = false;
  std::thread writer([&] {
    std::unique_lock lock(mu);
    wrote = true;
  });
  // Under glibc's default reader preference a new reader would always get in.
  EXPECT_TRUE(crWriterQueued(mu));
  EXPECT_FALSE(wrote);
  first.Release();
  writer.join();
  EXPECT_TRUE(wrote);
}

TEST(CapRuntimeLock, HoldsReleaseOnceAndNestingIsCounted) {
  WriterPreferringRWLock mu;
  {
    DispatchHold a(mu);
    EXPECT_TRUE(mu.heldSharedByThisThread());
    DispatchHold b = std::move(a);
    EXPECT_FALSE(a.Held());
    a.Release();  // nothing
    EXPECT_EQ(mu.nestedSharedHolds(), 0u);
    DispatchHold nested(mu);  // a second hold on one thread
    EXPECT_EQ(mu.nestedSharedHolds(), 1u);
    nested.Release();
    nested.Release();
    b.Release();
    EXPECT_FALSE(mu.heldSharedByThisThread());
  }
  // Everything was given back: an exclusive hold is free.
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST_F(CapRuntimeTest, ConfigurationChangesWaitForProxiedWork) {
  auto rt = New({crSpec("a")});
  DispatchHold call = rt.holdDispatch();  // a proxied call in flight
  std::thread change([&] { EXPECT_TRUE(rt.SetServerEnabled("a", false)); });
  // The switch queues behind the call (and keeps new proxied work out) ...
  ASSERT_TRUE(crWriterQueued(*rt.dispatchLock()));
  EXPECT_TRUE(rt.serverEnabled("a"));
  // ... and lands once the call is done.
  call.Release();
  change.join();
  EXPECT_FALSE(rt.serverEnabled("a"));
  EXPECT_EQ(rt.nestedDispatchHolds(), 0u);
}

TEST_F(CapRuntimeTest, SnapshotsAndChangesFromManyTasks) {
  // Readers (routing, proxy front ends) and configuration changes at once: every snapshot is
  // consistent (a disabled server never shows proxy tools) and the sanitizers see no race.
  auto rt = New({crSpec("a"), crSpec("b")});
  auto state = rt.sharedState();
  std::atomic<bool> stop = false;
  std::atomic<int> inconsistent = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const MCPCatalogState st = rt.CapabilityCatalogState();
        if (st.ProxyTools && st.Disabled) {
          for (const auto& name : *st.Disabled) inconsistent += st.ProxyTools->count(name);
        }
        state->setLiveTools("a", crTools({"x"}));
        (void)rt.ConnectedProxyTools();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    rt.SetServerEnabled("a", i % 2 == 0);
    rt.UpsertServer(crEntry("b"), crSpec("b"), i % 3 != 0);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(inconsistent, 0);
  EXPECT_EQ(rt.nestedDispatchHolds(), 0u);
}

}  // namespace
}  // namespace kestovan::agent
