// What the tests against the reference MCP server share across its three transports.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "tool/tool.h"

namespace kestovan::mcp::interop_testing {

// The folder of the programs of the npm packages pinned in third_party/npm (installed by
// scripts/setup).
inline std::string NpmBinDir() {
  const std::filesystem::path repo =
      std::filesystem::path(KESTOVAN_FIXTURES).parent_path().parent_path();
  return (repo / "third_party" / "npm" / "node_modules" / ".bin").string();
}

// The reference server's program (a node script).
inline std::string EverythingProgram() { return NpmBinDir() + "/mcp-server-everything"; }

inline std::shared_ptr<tool::Tool> FindTool(const std::vector<std::shared_ptr<tool::Tool>>& tools,
                                            std::string_view name) {
  for (const auto& t : tools) {
    if (t->Name() == name) return t;
  }
  return nullptr;
}

// Runs the server's long-running operation in three steps and checks that its three progress
// notices reach the calling context's sink before the result does.
inline void ExpectLongOperationProgress(const std::vector<std::shared_ptr<tool::Tool>>& tools) {
  auto long_op = FindTool(tools, "mcp__everything__trigger-long-running-operation");
  ASSERT_TRUE(long_op);
  std::mutex progress_mu;
  std::vector<std::string> progress;
  const base::Context with_progress =
      tool::WithProgress(base::Background(), [&](std::string_view line) {
        std::lock_guard lock(progress_mu);
        progress.emplace_back(line);
      });
  auto done = long_op->Execute(with_progress, R"({"duration":0.3,"steps":3})");
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_THAT(*done, ::testing::HasSubstr("Long running operation completed"));
  std::lock_guard lock(progress_mu);
  EXPECT_THAT(progress, ::testing::ElementsAre("MCP progress (1/3)\n", "MCP progress (2/3)\n",
                                               "MCP progress (3/3)\n"));
}

}  // namespace kestovan::mcp::interop_testing
