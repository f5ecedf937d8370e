// Test harness for tools: a temporary workspace, a tool built over it, one call with JSON
// arguments, and the expected result or error prefix together with the files before and after.
// Header-only; for test programs (it uses GoogleTest and testsupport::TempDir).
//
//   const tool::testing::ToolCase cases[] = {
//       {.name = "replaces once",
//        .args = R"({"path":"a.txt","old_string":"x","new_string":"y"})",
//        .before = {{"a.txt", "x\n"}},
//        .want_contains = "Edited",
//        .after = tool::testing::Files{{"a.txt", "y\n"}}},
//       {.name = "missing path",
//        .args = "{}",
//        .want_error = "path is required"},  // files must stay as they were
//   };
//   for (const auto& c : cases) {
//     tool::testing::RunToolCase(c, [](const std::string& root) { return MakeEditTool(root); });
//   }
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "base/context.h"
#include "testsupport/temp_dir.h"
#include "tool/tool.h"

namespace kestovan::tool::testing {

// The files of a workspace: slash-separated path relative to the root -> content. A symbolic link
// is listed with the content "symlink:" + its target; folders are not listed.
using Files = std::map<std::string, std::string>;

// A temporary workspace folder.
class Workspace {
 public:
  explicit Workspace(std::string_view prefix = "kestovan-tool-") : dir_(prefix) {}

  const std::string& Root() const { return dir_.path(); }
  std::string Path(std::string_view rel) const { return dir_ / rel; }

  // Writes a file (making its folders); an entry "symlink:<target>" makes a link instead.
  void Write(std::string_view rel, std::string_view content) const {
    namespace fs = std::filesystem;
    const fs::path p = Path(rel);
    fs::create_directories(p.parent_path());
    if (content.starts_with(kLinkMark)) {
      fs::create_symlink(std::string(content.substr(kLinkMark.size())), p);
      return;
    }
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::system_error(errno, std::generic_category(), "write " + p.string());
  }
  void WriteAll(const Files& files) const {
    for (const auto& [rel, content] : files) Write(rel, content);
  }

  // The content of a file; nullopt when it cannot be read.
  std::optional<std::string> Read(std::string_view rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Every file and link under the root, links not followed.
  Files Snapshot() const {
    namespace fs = std::filesystem;
    Files out;
    const fs::path root = Root();
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string rel = fs::relative(it->path(), root).generic_string();
      if (it->is_symlink()) {
        out[rel] = std::string(kLinkMark) + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        out[rel] = *Read(rel);
      }
    }
    return out;
  }

  static constexpr std::string_view kLinkMark = "symlink:";

 private:
  testsupport::TempDir dir_;
};

// One call of a tool and what it should give.
struct ToolCase {
  std::string name;  // shown in failures
  std::string args;  // the raw JSON argument text, exactly as the model would send it
  Files before;      // written into the fresh workspace before the tool is made
  // Expectations of a successful call (each checked when set).
  std::optional<std::string> want;  // the exact result
  std::string want_contains;        // a part of the result
  // Non-empty: the call must fail with an error message starting with this text.
  std::string want_error;
  // The complete file set after the call. Unset: an error case must leave the files as they were,
  // a successful one is not checked.
  std::optional<Files> after;
};

// A tool whose parts are given: for registry, gate and dispatch tests.
class FakeTool : public Tool {
 public:
  using RunFunc = std::function<base::Result<std::string>(const base::Context&, std::string_view)>;

  FakeTool(std::string name, bool read_only = true, std::string schema = "",
           std::string description = "")
      : name_(std::move(name)),
        description_(description.empty() ? "fake " + name_ : std::move(description)),
        schema_(std::move(schema)),
        read_only_(read_only) {}

  std::string Description() const override { return description_; }
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override {
    if (run_) return run_(ctx, args);
    return name_ + " " + std::string(args);
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return read_only_; }
  std::string Schema() const override { return schema_; }

  // Replaces what Execute does (set before the tool is shared).
  void OnRun(RunFunc fn) { run_ = std::move(fn); }

 private:
  std::string name_;
  std::string description_;
  std::string schema_;
  bool read_only_;
  RunFunc run_;
};

// An MCP server's tool: registered under `name`, known to its server `server` as `raw`.
class FakeMCPTool : public FakeTool,
                    public MCPMetadata,
                    public MCPVisibleMetadata,
                    public MCPPackageMetadata {
 public:
  FakeMCPTool(std::string name, std::string server, std::string raw, std::string visible = "",
              std::string package = "")
      : FakeTool(std::move(name)),
        server_(std::move(server)),
        raw_(std::move(raw)),
        visible_(std::move(visible)),
        package_(std::move(package)) {}

  std::string MCPRawToolName() const override { return raw_; }
  std::string MCPServerName() const override { return server_; }
  std::string MCPVisibleToolName() const override { return visible_; }
  std::string MCPPackageName() const override { return package_; }

 private:
  std::string server_;
  std::string raw_;
  std::string visible_;
  std::string package_;
};

using ToolFactory = std::function<ToolPtr(const std::string& root)>;

// Runs t with args.
inline base::Result<std::string> RunTool(Tool& t, std::string_view args,
                                         const base::Context& ctx = base::Background()) {
  return t.Execute(ctx, args);
}

// Checks a call's outcome against a case (not the files).
inline ::testing::AssertionResult CheckOutcome(const ToolCase& c,
                                               const base::Result<std::string>& got) {
  if (!c.want_error.empty()) {
    if (got) {
      return ::testing::AssertionFailure()
             << "want an error starting with \"" << c.want_error << "\", got result:\n"
             << *got;
    }
    const std::string msg = got.error().Message();
    if (!std::string_view(msg).starts_with(c.want_error)) {
      return ::testing::AssertionFailure()
             << "want an error starting with \"" << c.want_error << "\", got \"" << msg << "\"";
    }
    return ::testing::AssertionSuccess();
  }
  if (!got) {
    return ::testing::AssertionFailure() << "unexpected error: " << got.error().Message();
  }
  if (c.want && *got != *c.want) {
    return ::testing::AssertionFailure() << "result differs:\n--- want\n"
                                         << *c.want << "\n--- got\n"
                                         << *got;
  }
  if (!c.want_contains.empty() && got->find(c.want_contains) == std::string::npos) {
    return ::testing::AssertionFailure() << "result lacks \"" << c.want_contains << "\":\n" << *got;
  }
  return ::testing::AssertionSuccess();
}

// Compares two file sets, naming each difference.
inline ::testing::AssertionResult SameFiles(const Files& want, const Files& got) {
  if (want == got) return ::testing::AssertionSuccess();
  auto fail = ::testing::AssertionFailure();
  for (const auto& [rel, content] : want) {
    auto it = got.find(rel);
    if (it == got.end()) {
      fail << "missing: " << rel << "\n";
    } else if (it->second != content) {
      fail << "differs: " << rel << "\n--- want\n"
           << content << "\n--- got\n"
           << it->second << "\n";
    }
  }
  for (const auto& [rel, content] : got) {
    if (!want.contains(rel)) fail << "unexpected: " << rel << "\n";
  }
  return fail;
}

// Runs one case over a fresh workspace: writes the files, makes the tool, runs it, checks the
// outcome and the files. Returns the workspace's files after the call for further checks.
inline Files RunToolCase(const ToolCase& c, const ToolFactory& make,
                         const base::Context& ctx = base::Background()) {
  SCOPED_TRACE(c.name);
  Workspace ws;
  ws.WriteAll(c.before);
  const Files before = ws.Snapshot();
  ToolPtr t = make(ws.Root());
  if (!t) {
    ADD_FAILURE() << "the factory made no tool";
    return before;
  }
  auto got = RunTool(*t, c.args, ctx);
  EXPECT_TRUE(CheckOutcome(c, got));
  const Files after = ws.Snapshot();
  if (c.after) {
    EXPECT_TRUE(SameFiles(*c.after, after));
  } else if (!c.want_error.empty()) {
    EXPECT_TRUE(SameFiles(before, after)) << "a failed call changed the workspace";
  }
  return after;
}

}  // namespace kestovan::tool::testing
