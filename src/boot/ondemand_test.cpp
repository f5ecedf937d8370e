/*
 * Tests the built-in tool groups through the connector, so source aliases, once-only flags, the
 * [tools].enabled filter and the answer texts are checked together. build() captures the current
 * registry_ and lsp_flag_, which means that a test that swaps the registry must build again before
 * connecting. Most checks compare the registry's names, which come back in registration order,
 * with the sentence the model would read.
 */
#include "boot/ondemand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "boot/toolsource.h"
#include "planmode/planmode.h"
#include "testsupport/temp_dir.h"
#include "tool/builtin/workspace.h"

namespace kestovan::boot {
namespace {

// A workspace folder with one source file, the on-demand groups over a fresh registry, and the
// real connect_tool_source tool over their enablers.
class OnDemandToolsTest : public ::testing::Test {
 protected:
  // The built-in tools are registered before build() makes any group from them. The stream in the
  // last line is a temporary, so the file is flushed and closed by the end of the statement.
  void SetUp() override {
    tool::builtin::RegisterBuiltins();
    std::filesystem::create_directories(dir_ / "ws/src");
    std::ofstream(dir_ / "ws/src/main.cpp") << "int needle_marker = 1;\n";
  }

  // Builds the groups and the connector; call after changing inputs.
  void build(std::vector<std::string> enabled = {}, bool lsp = true) {
    onDemandInputs in;
    in.registry = registry_;
    in.enabledTools = std::move(enabled);
    in.sessionDir = dir_ / "sessions";
    in.globalSessionDir = dir_ / "global-sessions";
    in.archiveDir = dir_ / "archive";
    in.memoryStore = memory::Store{.Dir = dir_ / "memory", .GlobalDir = dir_ / "global-memory"};
    // Counts its calls, so that tests can tell one shared task tool from several. It captures the
    // fixture, which outlives the tools it owns.
    in.newTaskTool = [this] {
      ++task_builds_;
      return agent::NewTaskToolWithOptions({.ParentRegistry = registry_});
    };
    // Without this the manager stays null, which is how the groups see that language servers are
    // switched off.
    if (lsp) in.lspManager = std::make_shared<lsp::Manager>(dir_ / "ws", lsp::SpecTable{});
    // Shared with the fixture so that a test can register the tools directly, as runtime assembly
    // does, and the groups then see it.
    in.lspFlag = lsp_flag_;
    in.workspace = tool::builtin::Workspace{.WorkDir = dir_ / "ws"};
    tools_ = std::make_shared<onDemandTools>(std::move(in));
    connector_ = NewToolSourceConnector(onDemandEnablers(tools_, nullptr, nullptr));
  }

  // One connect_tool_source call: its text, or "ERROR: " and the error's text.
  std::string connect(std::string_view source, const base::Context& ctx = base::Background()) {
    auto r = connector_->Execute(ctx, nlohmann::json{{"source", source}}.dump());
    return r ? *r : "ERROR: " + r.error().Message();
  }

  // Declared first and so destroyed last: the folder is still there while the tools and the
  // connector that use its paths are torn down.
  testsupport::TempDir dir_{"kestovan-ondemand-"};
  std::shared_ptr<tool::Registry> registry_ = tool::NewRegistry();
  std::shared_ptr<lspToolsFlag> lsp_flag_ = std::make_shared<lspToolsFlag>();
  std::shared_ptr<onDemandTools> tools_;
  std::shared_ptr<toolSourceConnector> connector_;
  int task_builds_ = 0;
};

// Enables the read-only source first to show that either one may create the task tool. The second
// source then reuses it, so there is a single build, and the tool registered as "task" is the one
// taskTool() returns.
TEST_F(OnDemandToolsTest, TaskFamiliesShareOneTaskTool) {
  build();
  EXPECT_EQ(connect("read_only_task"), "enabled read_only_task.");
  EXPECT_EQ(connect("subagents"), "enabled task.");
  EXPECT_EQ(connect("task"), "task tool is already enabled.");
  EXPECT_EQ(connect("research_task"), "read_only_task tool is already enabled.");
  EXPECT_EQ(registry_->Names(),
            (std::vector<std::string>{"read_only_task", "task", "parallel_tasks", "fleet"}));
  EXPECT_EQ(task_builds_, 1);
  EXPECT_EQ(registry_->Get("task"), tools_->taskTool());
}

TEST_F(OnDemandToolsTest, TaskToolThatCannotBeBuiltFailsAndCanBeRetried) {
  build();
  // Only the registry is set, so newTaskTool is an empty function and there is nothing to build
  // the task tool with.
  auto failing = std::make_shared<onDemandTools>(onDemandInputs{.registry = registry_});
  auto conn = NewToolSourceConnector(onDemandEnablers(failing, nullptr, nullptr));
  auto r = conn->Execute(base::Background(), R"({"source":"task"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the task tool is unavailable in this session");
  // The failure comes before any registration, so no half of the family is left behind.
  EXPECT_EQ(registry_->Len(), 0u);
  r = conn->Execute(base::Background(), R"({"source":"task"})");
  EXPECT_FALSE(r);  // no flag was set by the failure
}

TEST_F(OnDemandToolsTest, SessionsAndMemoryRegisterOnceInOrder) {
  build();
  EXPECT_EQ(connect("history"), "enabled history, list_sessions, read_session.");
  EXPECT_EQ(connect("sessions"), "sessions are already enabled.");
  EXPECT_EQ(connect("memory"), "enabled memory, remember, forget.");
  EXPECT_EQ(connect("remember"), "memory tools are already enabled.");
  // The order is that of the calls, and within a family that of its answer text. The repeated
  // calls through other aliases add nothing.
  EXPECT_EQ(registry_->Names(),
            (std::vector<std::string>{"history", "list_sessions", "read_session", "memory",
                                      "remember", "forget"}));
  // The memory tools write into the runtime's project store.
  auto r = registry_->Get("remember")
               ->Execute(base::Background(),
                         R"({"name":"build-flags","description":"How to build","body":"Use -j 4.",)"
                         R"("type":"project"})");
  ASSERT_TRUE(r) << r.error().Message();
  // Looks only for some file in the project folder, leaving the storage format to the memory
  // package.
  EXPECT_FALSE(std::filesystem::is_empty(dir_ / "memory"));
}

TEST_F(OnDemandToolsTest, GroupsFollowToolsEnabled) {
  struct groupCase {
    std::vector<std::string> enabled;
    std::string source;
    std::string first;
    std::vector<std::string> names;
  };
  // An empty enabled list allows the whole group. In the third case " grep " is trimmed before it
  // is compared and "bash" is no search tool, so grep alone is left. In the last case nothing in
  // the files group is allowed, and the answer is the same as for a group already enabled.
  const std::vector<groupCase> cases = {
      {{}, "search", "enabled code_index, glob, grep, ls.", {"code_index", "glob", "grep", "ls"}},
      {{},
       "files",
       "enabled delete_range, delete_symbol, move_file, multi_edit, notebook_edit.",
       {"delete_range", "delete_symbol", "move_file", "multi_edit", "notebook_edit"}},
      {{" grep ", "bash"}, "find", "enabled grep.", {"grep"}},
      {{"grep"}, "files", "files tools are already enabled or disabled by [tools].enabled.", {}},
  };
  for (const groupCase& c : cases) {
    SCOPED_TRACE(c.source);
    // A fresh registry for each case, since tools left by the case before would count as already
    // registered. It has to be replaced before build(), which copies the pointer.
    registry_ = tool::NewRegistry();
    build(c.enabled);
    EXPECT_EQ(connect(c.source), c.first);
    EXPECT_EQ(registry_->Names(), c.names);
    // The answer names the group, not the alias that was asked for: "find" is reported as
    // "search".
    const std::string group = normalizeToolSource(c.source);
    EXPECT_EQ(connect(c.source),
              group + " tools are already enabled or disabled by [tools].enabled.");
  }
}

TEST_F(OnDemandToolsTest, GroupToolsAreTheWorkspacesInstances) {
  build();
  ASSERT_EQ(connect("search"), "enabled code_index, glob, grep, ls.");
  // A relative path resolves against the workspace root, not the test's working folder.
  auto r = registry_->Get("grep")->Execute(base::Background(),
                                           R"({"pattern":"needle_marker","path":"src"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(r->find("main.cpp"), std::string::npos) << *r;
}

TEST_F(OnDemandToolsTest, WorkflowInPlanModeKeepsCompleteStepBack) {
  build();
  // Plan mode travels in the context of the call, so the same connector can answer one call in
  // plan mode and the next one outside it.
  const base::Context plan = planmode::WithActive(base::Background(), true);
  EXPECT_EQ(connect("todos", plan),
            "enabled todo_write. complete_step stays blocked in plan mode; connect workflow again "
            "after plan approval to enable it.");
  EXPECT_EQ(registry_->Names(), (std::vector<std::string>{"todo_write"}));
  // The group adds what is still missing, so the second call names complete_step alone. The
  // plan-mode call must not mark the whole group as done, or this step could never be enabled.
  EXPECT_EQ(connect("workflow"), "enabled complete_step.");
  EXPECT_EQ(connect("workflow"),
            "workflow tools are already enabled or disabled by [tools].enabled.");
  EXPECT_EQ(registry_->Names(), (std::vector<std::string>{"todo_write", "complete_step"}));
}

TEST_F(OnDemandToolsTest, WebFetchOnceAndSwitchedOff) {
  build();
  EXPECT_EQ(connect("web"), "enabled web_fetch.");
  EXPECT_EQ(connect("web_fetch"), "web_fetch is already enabled or unavailable.");
  EXPECT_EQ(registry_->Names(), (std::vector<std::string>{"web_fetch"}));

  registry_ = tool::NewRegistry();
  // Names in the list are compared with their case, so "Web_Fetch" does not allow web_fetch.
  build({"grep", "Web_Fetch"});
  EXPECT_EQ(connect("fetch"), "web_fetch is disabled by [tools].enabled.");
  EXPECT_EQ(registry_->Len(), 0u);
}

TEST_F(OnDemandToolsTest, LanguageServerTools) {
  build({}, /*lsp=*/false);
  EXPECT_EQ(connect("lsp"), "ERROR: LSP is disabled in config");
  EXPECT_EQ(registry_->Len(), 0u);

  // The failed call left the shared flag clear, so the same flag still lets the tools in once
  // there is a manager.
  build();
  // The answer lists the names sorted, while the registry below keeps the order in which they were
  // added.
  EXPECT_EQ(connect("language_server"),
            "enabled lsp_definition, lsp_diagnostics, lsp_hover, lsp_references.");
  EXPECT_EQ(connect("lsp"), "LSP tools are already enabled.");
  EXPECT_EQ(registry_->Names(), (std::vector<std::string>{"lsp_definition", "lsp_references",
                                                          "lsp_hover", "lsp_diagnostics"}));
  EXPECT_EQ(registry_->Get("lsp_definition")->Description(),
            "Jump to where a symbol is defined. Give the file, the 1-based line the symbol appears "
            "on, and the symbol text itself.");
}

TEST_F(OnDemandToolsTest, LanguageServerFlagIsSharedWithAssembly) {
  build();
  auto manager = std::make_shared<lsp::Manager>(dir_ / "ws", lsp::SpecTable{});
  // Stands in for runtime assembly. The flag passed here is the one the groups hold, so the second
  // direct call and the connector both find it set, even though the connector's own manager is
  // another object.
  EXPECT_EQ(addLSPTools(*registry_, manager, *lsp_flag_).size(), 4u);
  EXPECT_TRUE(addLSPTools(*registry_, manager, *lsp_flag_).empty());
  EXPECT_EQ(connect("lsp"), "LSP tools are already enabled.");
  EXPECT_EQ(registry_->Len(), 4u);
}

TEST_F(OnDemandToolsTest, EveryBuiltInSourceIsOffered) {
  build();
  // Only sources with an enabler are offered: the skill and install ones are missing because
  // build() passes null for them, and mcp because it is not filled here.
  EXPECT_EQ(connector_->availableSources(),
            (std::vector<std::string>{"files", "lsp", "memory", "read_only_task", "search",
                                      "sessions", "task", "web_fetch", "workflow"}));
}

// Eight threads each ask for two families at once. The groups have no lock of their own, so this
// relies on the connector running its enablers one at a time.
TEST_F(OnDemandToolsTest, ConcurrentCallsEnableEachFamilyOnce) {
  build();
  constexpr int kCallers = 8;
  std::vector<std::string> answers(2 * kCallers);
  {
    // Leaving the block joins the threads, so the checks below see every answer written.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([this, &answers, i] {
        // Each thread writes its own two elements, for example 6 and 7 for i = 3, and the vector
        // is not resized, so the answers need no lock.
        answers[2 * i] = connect("task");
        answers[2 * i + 1] = connect("search");
      });
    }
  }
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "enabled task."), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "enabled code_index, glob, grep, ls."), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "task tool is already enabled."),
            kCallers - 1);
  // Three task tools (task, parallel_tasks, fleet) and four search tools.
  EXPECT_EQ(registry_->Len(), 7u);
  EXPECT_EQ(task_builds_, 1);
}

}  // namespace
}  // namespace kestovan::boot
