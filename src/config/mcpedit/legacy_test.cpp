/*
 * Checks the disable plan for the legacy JSON file and the apply and restore steps that undoable
 * edits share. The tests write real files in the temporary home of the fixture, plan an edit,
 * apply it and compare the bytes on disk. One table covers what a plan writes and when there is
 * none; the later tests make a write fail on purpose to see what is restored and how the errors
 * are joined. Edits record the old bytes and mode when they are created, so each test writes its
 * files before planning.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/mcp/project.h"
#include "config/mcpedit/edit.h"
#include "config/mcpedit/mcpedit_testenv.h"
#include "fileutil/atomic.h"

namespace kestovan::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class LegacyPlanTest : public testenv::MCPEditEnvTest {
 protected:
  // The planned content of a disable plan, applied; std::nullopt when nothing was planned.
  std::optional<std::string> Disable(const std::string& json, std::string_view name) {
    // Each call overwrites the file, so the cases of a table do not affect one another.
    Write(LegacyJSONFile(), json);
    auto plan = planLegacyMCPDisable(base::Background(), LegacyJSONFile(), name);
    EXPECT_TRUE(plan) << plan.error().Message();
    if (!plan || !plan->has_value()) {
      // An empty plan must also mean that the file was left alone.
      EXPECT_EQ(Read(LegacyJSONFile()), json);
      return std::nullopt;
    }
    // The recorded bytes have to be the input itself, not a re-encoded form, or a restore would
    // alter the file.
    EXPECT_EQ((*plan)->before, json);
    std::vector<ConfigSourceEdit> edits{std::move(**plan)};
    EXPECT_FALSE(applyConfigSourceEdits(base::Background(), edits));
    return Read(LegacyJSONFile());
  }
};

// Compares whole files, so key order, indentation and literal numbers such as 1.50 are checked
// along with the lists. In the first case "keep" comes before "mcp" because members are sorted,
// while "z" stays ahead of "a" inside the nested object.
TEST_F(LegacyPlanTest, DisablePlans) {
  struct Case {
    std::string json;
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      // The unnamed third element: dropped. The empty element does not parse but counts.
      {R"({"mcp": ["a=uvx a", "", "uvx c", "uvx d"], "keep": {"z": 1.50, "a": [1, 2]}})", "mcp-3",
       "{\n  \"keep\": {\n    \"z\": 1.50,\n    \"a\": [\n      1,\n      2\n    ]\n  },\n"
       "  \"mcp\": [\n    \"a=uvx a\",\n    \"\",\n    \"uvx d\"\n  ],\n"
       "  \"mcpDisabled\": null\n}\n"},
      // A named element stays and is listed as disabled.
      {R"({"mcp": ["n=uvx n"], "mcpDisabled": ["z"]})", "n",
       "{\n  \"mcp\": [\n    \"n=uvx n\"\n  ],\n  \"mcpDisabled\": [\n    \"z\",\n    \"n\"\n  "
       "]\n}\n"},
      {R"({"mcpServers": {"s": {"command": "x"}}})", "s",
       "{\n  \"mcpDisabled\": [\n    \"s\"\n  ],\n  \"mcpServers\": {\n    \"s\": {\n"
       "      \"command\": \"x\"\n    }\n  }\n}\n"},
      // An unnamed element whose position name is taken by the request, beside a list.
      {R"({"mcp": ["uvx a"], "mcpDisabled": []})", "mcp-1",
       "{\n  \"mcp\": [],\n  \"mcpDisabled\": []\n}\n"},
      // Nothing to do.
      {R"({"mcp": ["n=uvx n"], "mcpDisabled": ["n"]})", "n", std::nullopt},  // disabled already
      {R"({"mcp": ["x=uvx x"]})", "mcp-1", std::nullopt},  // a named element keeps its name
      {R"({"mcp": ["uvx a"]})", "mcp-2", std::nullopt},
      {R"({"mcp": ["uvx a"]})", "MCP-1", std::nullopt},  // names are exact
      {R"({"mcp": [1]})", "mcp-1", std::nullopt},        // not a list of strings
      {R"({"mcp": ["uvx a"])", "mcp-1", std::nullopt},   // not JSON
      {R"(["mcp"])", "mcp-1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Disable(c.json, c.name), c.want) << c.json << " " << c.name;
  }
}

// Position names are not stored, so dropping mcp-3 of four makes the former mcp-4 load as mcp-3.
// The first argument of each command tells the servers apart.
TEST_F(LegacyPlanTest, DroppedElementRenumbersTheOnesBehind) {
  Write(LegacyJSONFile(), R"({"mcp": ["uvx one", "uvx two", "uvx three", "uvx four"]})");
  auto plan = planLegacyMCPDisable(base::Background(), LegacyJSONFile(), "mcp-3");
  ASSERT_TRUE(plan && plan->has_value());
  std::vector<ConfigSourceEdit> edits{std::move(**plan)};
  ASSERT_FALSE(applyConfigSourceEdits(base::Background(), edits));
  std::vector<std::pair<std::string, std::string>> got;
  for (const PluginEntry& p : loadLegacyMCP(LegacyJSONFile())) got.emplace_back(p.name, p.args[0]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"mcp-1", "one"}, {"mcp-2", "two"}, {"mcp-3", "four"}}));
}

TEST_F(LegacyPlanTest, NothingToPlanWithoutAFile) {
  // The fixture creates the folder of the legacy file but not the file, so the second path is
  // valid yet absent.
  for (const std::string& path : {std::string("  "), LegacyJSONFile()}) {
    auto plan = planLegacyMCPDisable(base::Background(), path, "x");
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_FALSE(plan->has_value());
  }
}

TEST_F(LegacyPlanTest, FailedEditsAreRestoredInReverseOrder) {
  // The legacy file in a form the writer would never produce, and a project file.
  const std::string legacy = "\xEF\xBB\xBF{ \"mcp\" : [\"n=uvx n\"],\"x\":1e2 }";
  Write(LegacyJSONFile(), legacy);
  ::chmod(LegacyJSONFile().c_str(), 0640);
  const std::string project = "# project\n";
  Write(ProjectFile(), project);

  auto plan = planLegacyMCPDisable(base::Background(), LegacyJSONFile(), "n");
  ASSERT_TRUE(plan && plan->has_value());
  std::vector<ConfigSourceEdit> edits;
  edits.push_back(std::move(**plan));
  // The mode 0600 differs from the 0644 expected at the end, which shows that the restore resets
  // permissions as well as content.
  auto second = newConfigSourceEdit(ProjectFile(), [&] {
    return fileutil::AtomicWriteFile(base::Background(), ProjectFile(), "changed\n", 0600);
  });
  ASSERT_TRUE(second) << second.error().Message();
  edits.push_back(std::move(*second));
  // The third write goes below a regular file and fails after the others were written.
  auto third = newConfigSourceEdit(ProjectFile(), [&] {
    // These checks run inside the failing edit and prove that both earlier writes had reached the
    // disk, so there is something to undo.
    EXPECT_EQ(Read(ProjectFile()), "changed\n");
    EXPECT_THAT(Read(LegacyJSONFile()), HasSubstr("mcpDisabled"));
    return fileutil::AtomicWriteFile(base::Background(), ProjectFile() + "/below", "x", 0644);
  });
  ASSERT_TRUE(third);
  // The second and third edits share the project file, and both recorded its original text because
  // neither had been applied yet. Restoring either one gives the same bytes.
  edits.push_back(std::move(*third));

  base::Error err = applyConfigSourceEdits(base::Background(), edits);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("create dir for " + ProjectFile() + "/below"));
  // The error of the failed write comes back alone when all restores succeed; the roll back text
  // is added just for a restore that fails.
  EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("roll back")));
  EXPECT_EQ(Read(LegacyJSONFile()), legacy);
  EXPECT_EQ(ModeOf(LegacyJSONFile()), 0640u);
  EXPECT_EQ(Read(ProjectFile()), project);
  EXPECT_EQ(ModeOf(ProjectFile()), 0644u);
}

TEST_F(LegacyPlanTest, FailedRestoreIsReportedAfterTheApplyError) {
  Write(LegacyJSONFile(), R"({"mcp": ["n=uvx n"]})");
  auto plan = planLegacyMCPDisable(base::Background(), LegacyJSONFile(), "n");
  ASSERT_TRUE(plan && plan->has_value());
  // The file turns into a folder that is not empty: neither the write nor the restore can
  // replace it.
  std::filesystem::remove(LegacyJSONFile());
  // Writing below the old file name creates a folder with that name. The edit was planned while it
  // was still a file, so it holds a resolved path that can no longer be replaced.
  Write(LegacyJSONFile() + "/inside", "x");
  std::vector<ConfigSourceEdit> edits{std::move(**plan)};
  base::Error err = applyConfigSourceEdits(base::Background(), edits);
  ASSERT_TRUE(err);
  const std::string msg = err.Message();
  // The joined errors are separated by a line break: the apply error must stand on the first line
  // and the restore error begin on the next.
  const size_t line = msg.find('\n');
  ASSERT_NE(line, std::string::npos) << msg;
  EXPECT_THAT(msg.substr(line + 1),
              StartsWith("roll back MCP config removal: restore " + LegacyJSONFile() + ": "));
  EXPECT_THAT(msg.substr(0, line), HasSubstr(LegacyJSONFile()));
}

// An uncommon mode, 0604, shows that the permissions are read from the file and not filled in from
// a default.
TEST_F(LegacyPlanTest, NewEditRecordsBytesAndMode) {
  Write(ProjectFile(), "a = 1\n");
  ::chmod(ProjectFile().c_str(), 0604);
  auto edit = newConfigSourceEdit(ProjectFile(), [] { return base::Error(); });
  ASSERT_TRUE(edit) << edit.error().Message();
  EXPECT_EQ(edit->path, ProjectFile());
  EXPECT_EQ(edit->access_path, ProjectFile());
  EXPECT_EQ(edit->before, "a = 1\n");
  EXPECT_EQ(edit->mode, 0604u);
  // A missing file is an error when an edit is created directly, whereas the legacy plans treat it
  // as nothing to do.
  EXPECT_FALSE(newConfigSourceEdit(work_ + "/missing.toml", [] { return base::Error(); }));
}

}  // namespace
}  // namespace kestovan::config
