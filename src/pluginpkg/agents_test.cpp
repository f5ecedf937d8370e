// Agent files of a package read from real folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pluginpkg/claude_compat.h"
#include "pluginpkg/package.h"
#include "testsupport/temp_dir.h"

namespace kestovan::pluginpkg {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Creates the parent folders first, since opening an ofstream does not. Binary mode keeps the
// newlines exactly as given on every platform.
void writeAgentFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> agentNames(const std::vector<AgentRef>& refs) {
  std::vector<std::string> out;
  for (const AgentRef& r : refs) out.push_back(r.Name);
  return out;
}

// Covers the brackets, both kinds of quotes, an empty item between two commas, and an item of bare
// quotes, which strips down to nothing and is dropped.
TEST(Agents, SplitCSV) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Read, Grep", {"Read", "Grep"}},
      {"[Read, 'Grep']", {"Read", "Grep"}},
      {" [ \"Read\" ,, Grep ] ", {"Read", "Grep"}},
      {"'', Bash(git *)", {"Bash(git *)"}},
      {"", {}},
      {"[]", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitCSV(c.text), c.want) << c.text;
}

TEST(Agents, LoadAgentRefs) {
  testsupport::TempDir dir;
  writeAgentFile(dir / "agents/a.MD",
                 "---\nname: alpha\ndescription: \" first \"\nmodel: fast\n"
                 "tools:\n  - Read\n  - Grep\n---\nBody.\n");
  writeAgentFile(dir / "agents/b.md", "---\nname: not valid\ntools: \"[Read, 'Grep']\"\n---\n");
  // Both the front matter name and the file name contain a space, so neither is valid and the file
  // yields no agent.
  writeAgentFile(dir / "agents/Spaced Name.md", "---\nname: bad name\n---\n");
  writeAgentFile(dir / "agents/notes.txt", "---\nname: notes\n---\n");
  // This makes a folder whose name ends in ".md". It is passed over as a directory, and the file
  // inside is not reached because the loader does not descend.
  writeAgentFile(dir / "agents/folder.md/inner.md", "---\nname: inner\n---\n");
  writeAgentFile(dir / "agents/plain.md", "No front matter.\n");

  std::vector<AgentRef> refs = loadAgentRefs(dir / "agents");
  // The loader does not sort, so this order is the one listDir gives.
  ASSERT_THAT(agentNames(refs), ElementsAre("alpha", "b", "plain"));
  AgentRef want{"alpha", "first", dir / "agents/a.MD", "/alpha", "fast", {"Read", "Grep"}};
  EXPECT_EQ(refs[0], want);
  EXPECT_THAT(refs[1].AllowedTools, ElementsAre("Read", "Grep"));
  EXPECT_EQ(refs[1].Invocation, "/b");
  EXPECT_THAT(refs[2].AllowedTools, IsEmpty());

  EXPECT_THAT(loadAgentRefs(dir / "missing"), IsEmpty());
}

// The name "same" exists in both folders. Sorting by name mixes the folders, yet the two equal
// names must keep the folder order, "agents" before "more", which the descriptions make visible.
TEST(Agents, PackageAgentRefsSortedAcrossFolders) {
  testsupport::TempDir dir;
  writeAgentFile(dir / "agents/zed.md", "---\nname: same\ndescription: first folder\n---\n");
  writeAgentFile(dir / "agents/b.md", "---\nname: beta\n---\n");
  writeAgentFile(dir / "more/a.md", "---\nname: same\ndescription: second folder\n---\n");
  writeAgentFile(dir / "more/c.md", "---\nname: alpha\n---\n");
  Package p;
  p.Root = dir.path();
  p.manifest.Agents = {"more", "agents"};  // AgentRoots sorts them
  std::vector<AgentRef> refs = p.agentRefs();
  ASSERT_THAT(agentNames(refs), ElementsAre("alpha", "beta", "same", "same"));
  EXPECT_EQ(refs[2].Description, "first folder");
  EXPECT_EQ(refs[3].Description, "second folder");
  // Agents with the same name are counted separately.
  EXPECT_EQ(p.AgentCount(), 4);
}

}  // namespace
}  // namespace kestovan::pluginpkg
