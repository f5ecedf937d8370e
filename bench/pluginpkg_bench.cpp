// Installed plugin packages are read again for every session (the configuration merge, the command
// folders, the hook loader): LoadInstalled reads the state file and parses every enabled package.
// This measures it over 20 installed packages (14 native, 4 Claude-format with hook, MCP and agent
// files, 2 Codex), each with four skills, three commands, three hooks and two MCP servers, and
// the list text of the "/plugins" command, which also walks every package's skills and commands.
// Baseline: reading and decoding the state file and the files ParseDir decodes (ReadFileUTF8),
// nothing else.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "fileutil/encoding/encoding.h"
#include "pluginpkg/describe.h"
#include "pluginpkg/state.h"

namespace {

namespace fs = std::filesystem;
using namespace kestovan;

constexpr int kPackages = 20;

struct PluginBenchHome {
  PluginBenchHome() {
    home = fs::temp_directory_path() / fmt::format("kestovan-pluginpkg-bench-{}", ::getpid());
    for (int i = 0; i < kPackages; ++i) {
      const std::string name = fmt::format("pkg-{:02}", i);
      const fs::path root = pluginpkg::InstallRoot(home.string(), name);
      std::string kind;
      if (i < 14) {
        kind = "kestovan";
        writeNative(root, name);
      } else if (i < 18) {
        kind = "claude";
        writeClaude(root, name);
      } else {
        kind = "codex";
        writeCodex(root, name);
      }
      pluginpkg::InstalledPlugin p;
      p.Name = name;
      p.Source = fmt::format("https://git.example.com/team/{}.git", name);
      p.Root = pluginpkg::RelativeRoot(home.string(), root.string());
      p.Version = "1.0.0";
      p.Description = fmt::format("Package {} of the bench", i);
      p.ManifestKind = kind;
      p.Enabled = true;
      if (base::Error err = pluginpkg::Upsert(base::Background(), home.string(), p)) {
        error = err.Message();
      }
    }
    decoded.push_back((home / "plugin-packages.json").string());
  }
  ~PluginBenchHome() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  void write(const fs::path& p, const std::string& text, bool decoded_by_parse = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    if (decoded_by_parse) decoded.push_back(p.string());
  }

  void writeSkillsAndCommands(const fs::path& root) {
    for (int s = 0; s < 4; ++s) {
      write(root / "skills" / fmt::format("skill-{}", s) / "SKILL.md",
            fmt::format("---\nname: skill-{}\ndescription: Skill {} with a description of a usual "
                        "length.\n---\n# Steps\n\n{}\n",
                        s, s, std::string(1200, 'b')));
    }
    for (int c = 0; c < 3; ++c) {
      write(root / "commands" / fmt::format("cmd-{}.md", c),
            fmt::format("---\ndescription: Command {}\nargument-hint: <file>\n---\nDo {} with "
                        "$ARGUMENTS.\n",
                        c, c));
    }
  }

  void writeNative(const fs::path& root, const std::string& name) {
    writeSkillsAndCommands(root);
    write(root / "kestovan-plugin.json",
          fmt::format(R"({{
  "name": "{}", "version": "1.0.0", "description": "A native package",
  "skills": ["skills"], "commands": ["commands"],
  "hooks": {{
    "SessionStart": [{{"contextFile": "context.md", "description": "Start-up notes"}}],
    "PreToolUse": [{{"match": "Bash", "command": "bin/check", "args": ["--strict"]}},
                   {{"match": "Edit|Write", "command": "bin/format", "timeout": 30}}]
  }},
  "mcpServers": {{
    "search": {{"command": "bin/search", "args": ["--stdio"], "env": {{"LEVEL": "2"}}}},
    "docs": {{"url": "https://mcp.example.com/docs", "headers": {{"X-Team": "t"}}}}
  }}
}})",
                      name),
          true);
  }

  void writeClaude(const fs::path& root, const std::string& name) {
    writeSkillsAndCommands(root);
    write(root / ".claude-plugin" / "plugin.json",
          fmt::format(R"({{"name": "{}", "version": "1.0.0", "description": "A Claude package"}})",
                      name),
          true);
    write(root / "hooks" / "hooks.json", R"({"hooks": {
  "PreToolUse": [{"matcher": "Bash", "hooks": [
    {"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/bin/check"},
    {"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/bin/audit"}]}],
  "SessionStart": [{"hooks": [{"type": "command", "command": "${CLAUDE_PLUGIN_ROOT}/bin/start"}]}]
}})",
          true);
    write(root / ".mcp.json", R"({"mcpServers": {
  "search": {"command": "${CLAUDE_PLUGIN_ROOT}/bin/search", "args": ["--stdio"]},
  "docs": {"type": "http", "url": "https://mcp.example.com/docs"}
}})",
          true);
    write(root / "agents" / "helper.md", "---\nname: helper\ndescription: Helps\n---\nHelp.\n");
  }

  void writeCodex(const fs::path& root, const std::string& name) {
    writeSkillsAndCommands(root);
    write(root / ".codex-plugin" / "plugin.json",
          fmt::format(R"({{"name": "{}", "version": "1.0.0", "skills": "skills",
              "commands": "commands"}})",
                      name),
          true);
    write(root / "hooks" / "session-start-codex", "#!/bin/sh\n");
    write(root / ".mcp.json", R"({"mcpServers": {
  "search": {"command": "bin/search"}, "docs": {"url": "https://mcp.example.com/docs"}}})",
          true);
  }

  fs::path home;
  std::vector<std::string> decoded;  // files the parse decodes
  std::string error;
};

PluginBenchHome& benchHome() {
  static PluginBenchHome h;
  return h;
}

void BM_LoadInstalled(benchmark::State& state) {
  PluginBenchHome& h = benchHome();
  const pluginpkg::LoadInstalledResult first = pluginpkg::LoadInstalled(h.home.string());
  if (!h.error.empty() || first.packages.size() != kPackages || !first.warnings.empty()) {
    state.SkipWithError(
        ("unexpected packages: " + h.error + (first.warnings.empty() ? "" : first.warnings.front()))
            .c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(pluginpkg::LoadInstalled(h.home.string()));
  state.counters["packages"] = kPackages;
}
BENCHMARK(BM_LoadInstalled)->Unit(benchmark::kMicrosecond);

void BM_InstalledListText(benchmark::State& state) {
  PluginBenchHome& h = benchHome();
  for (auto _ : state) benchmark::DoNotOptimize(pluginpkg::InstalledListText(h.home.string()));
}
BENCHMARK(BM_InstalledListText)->Unit(benchmark::kMicrosecond);

// Baseline: reading and decoding the state file and every file the parse decodes.
void BM_ReadFilesOnly(benchmark::State& state) {
  PluginBenchHome& h = benchHome();
  for (auto _ : state) {
    for (const std::string& f : h.decoded) {
      benchmark::DoNotOptimize(fileutil::encoding::ReadFileUTF8(f));
    }
  }
  state.counters["files"] = static_cast<double>(h.decoded.size());
}
BENCHMARK(BM_ReadFilesOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
