#include "memory/overrides.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::memory {
namespace {

Memory mem(std::string id, std::string name, std::string title, std::string scope) {
  Memory m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.Title = std::move(title);
  m.Scope = std::move(scope);
  return m;
}

// Each override as "project id > global id @ key".
std::vector<std::string> overridesOf(const std::vector<Memory>& memories) {
  std::vector<std::string> out;
  for (const Override& o : FindOverrides(memories)) {
    out.push_back(o.Project.ID + " > " + o.Global.ID + " @ " + o.Key);
  }
  return out;
}

TEST(FindOverrides, PairsByTheFirstSharedIdentity) {
  struct Case {
    const char* name;
    std::vector<Memory> memories;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"name slug, title shared too: one override by name",
       {mem("g1", "Build Steps", "Build steps!", "global"),
        mem("p1", "build_steps", "BUILD STEPS", "project")},
       {"p1 > g1 @ name:build-steps"}},
      {"same id wins over name",
       {mem("shared", "other", "", "project"), mem("shared", "build", "", " Global ")},
       {"shared > shared @ id:shared"}},
      {"title only",
       {mem("p1", "a", "Deploy: prod", "project"), mem("g1", "b", "deploy prod", "GLOBAL")},
       {"p1 > g1 @ title:deployprod"}},
      {"empty and unknown scopes are project",
       {mem("p1", "x", "", ""), mem("p2", "y", "", "team"), mem("g1", "x", "", "global"),
        mem("g2", "y", "", "global")},
       {"p1 > g1 @ name:x", "p2 > g2 @ name:y"}},
      {"two globals under one project memory: by project name, then global id",
       {mem("pz", "zeta", "", "project"), mem("pa", "alpha", "Alpha", "project"),
        mem("g9", "zeta", "", "global"), mem("g2", "other", "alpha", "global"),
        mem("g1", "alpha", "", "global")},
       {"pa > g1 @ name:alpha", "pa > g2 @ title:alpha", "pz > g9 @ name:zeta"}},
      {"a later project memory with the key replaces an earlier one",
       {mem("p1", "dup", "", "project"), mem("p2", "Dup", "", "project"),
        mem("g1", "dup", "", "global")},
       {"p2 > g1 @ name:dup"}},
      {"the same pair is reported once",
       {mem("p1", "n", "", "project"), mem("g1", "n", "", "global"), mem("g1", "n", "", "global")},
       {"p1 > g1 @ name:n"}},
      {"blank ids and names without letters match nothing",
       {mem("", "--", "", "project"), mem(" ", "!!", "", "global")},
       {}},
      {"global memories alone override nothing",
       {mem("g1", "n", "", "global"), mem("g2", "n", "", "global")},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overridesOf(c.memories), c.want) << c.name;
  }
}

TEST(FindOverrides, CarriesBothMemories) {
  const Memory p = mem("p1", "style", "Code style", "project");
  const Memory g = mem("g1", "style", "", "global");
  const auto got = FindOverrides({g, p});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Override{p, g, "name:style"}));
}

}  // namespace
}  // namespace kestovan::memory
