// Plugin package repositories for the tests: bare repositories in a temporary folder, reached by
// real "git clone" of "https://github.com/<owner>/<repo>" through git's url.<base>.insteadOf set
// in the process environment (GIT_CONFIG_COUNT/KEY/VALUE), with the temporary folder of clones,
// the product home and the workspace inside the fixture. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "installsource/git.h"
#include "installsource/records.h"
#include "testsupport/temp_dir.h"

namespace kestovan::installsource::pkgrepotest {

// Writes text to path, creating the folders on the way.
inline void WriteText(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A skill file for a package's "skills" folder.
inline std::string SkillFile(std::string_view name) {
  return "---\nname: " + std::string(name) + "\ndescription: The " + std::string(name) +
         " skill\n---\nBody.\n";
}

// Files of a native package with the given skills (and, when mcp, one MCP server "srv").
inline std::map<std::string, std::string> NativePackage(std::string_view name,
                                                        std::string_view version,
                                                        const std::vector<std::string>& skills,
                                                        bool mcp = false) {
  std::map<std::string, std::string> files;
  std::string manifest = "{\"name\": \"" + std::string(name) + "\", \"version\": \"" +
                         std::string(version) +
                         "\", \"description\": \"d\", \"skills\": [\"skills\"]";
  if (mcp) manifest += ", \"mcpServers\": {\"srv\": {\"command\": \"node\"}}";
  files["kestovan-plugin.json"] = manifest + "}\n";
  for (const std::string& s : skills) files["skills/" + s + "/SKILL.md"] = SkillFile(s);
  return files;
}

// Files of a Claude-format package with the given skills.
inline std::map<std::string, std::string> ClaudePackage(std::string_view name,
                                                        const std::vector<std::string>& skills) {
  std::map<std::string, std::string> files;
  files[".claude-plugin/plugin.json"] = "{\"name\": \"" + std::string(name) + "\"}\n";
  for (const std::string& s : skills) files["skills/" + s + "/SKILL.md"] = SkillFile(s);
  return files;
}

// Every file of one map under a folder prefix.
inline std::map<std::string, std::string> UnderFolder(std::string_view prefix,
                                                      const std::map<std::string, std::string>& m) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, text] : m) out[std::string(prefix) + "/" + rel] = text;
  return out;
}

class PluginRepoFixture {
 public:
  PluginRepoFixture() : env_(environment(dir_)) {
    for (const char* sub : {"repos", "work", "tmp", "khome", "ws", "uhome"}) {
      std::filesystem::create_directories(dir_ / sub);
    }
    tool_.root = dir_ / "ws";
    tool_.home = dir_ / "uhome";
    tool_.kestovanHome = dir_ / "khome";
  }

  const installSourceTool& tool() const { return tool_; }
  installSourceTool& tool() { return tool_; }
  std::string path(std::string_view rel) const { return dir_ / rel; }
  std::string home() const { return tool_.kestovanHome; }

  // Replaces the whole tree of owner/repo with files, commits and pushes to its bare repository
  // (made on first use, default branch "main"). Returns the new commit.
  std::string Commit(std::string_view owner, std::string_view repo,
                     const std::map<std::string, std::string>& files) {
    const std::string bare =
        dir_ / ("repos/" + std::string(owner) + "/" + std::string(repo) + ".git");
    const std::string work = dir_ / ("work/" + std::string(owner) + "/" + std::string(repo));
    if (!std::filesystem::exists(bare)) {
      std::filesystem::create_directories(bare);
      git({"init", "-q", "--bare", "-b", "main", bare});
      std::filesystem::create_directories(work);
      git({"init", "-q", "-b", "main", work});
      git({"-C", work, "remote", "add", "origin", bare});
    }
    for (const auto& entry : std::filesystem::directory_iterator(work)) {
      if (entry.path().filename() != ".git") std::filesystem::remove_all(entry.path());
    }
    for (const auto& [rel, text] : files) WriteText(work + "/" + rel, text);
    git({"-C", work, "add", "-A"});
    git({"-C", work, "commit", "-q", "--allow-empty", "-m", "update"});
    git({"-C", work, "push", "-q", "origin", "main"});
    return pluginGitHead(base::Background(), work);
  }

  // The temporary clones still present.
  int ClonesLeft() const {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "tmp")) {
      if (entry.path().filename().string().starts_with("kestovan-plugin-")) ++n;
    }
    return n;
  }

  // Names in the "plugins" folder of the product home, sorted.
  std::vector<std::string> PluginsFolder() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "khome/plugins", ec)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static std::map<std::string, std::string> environment(const testsupport::TempDir& dir) {
    std::map<std::string, std::string> env = base::env::Snapshot();
    for (auto it = env.begin(); it != env.end();) {
      it = it->first.starts_with("GIT_") ? env.erase(it) : std::next(it);
    }
    env["HOME"] = dir / "uhome";
    env["TMPDIR"] = dir / "tmp";
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    env["GIT_CONFIG_COUNT"] = "1";
    env["GIT_CONFIG_KEY_0"] = "url.file://" + (dir / "repos") + "/.insteadOf";
    env["GIT_CONFIG_VALUE_0"] = "https://github.com/";
    env["GIT_AUTHOR_NAME"] = env["GIT_COMMITTER_NAME"] = "Test";
    env["GIT_AUTHOR_EMAIL"] = env["GIT_COMMITTER_EMAIL"] = "test@example.test";
    return env;
  }

  static void git(const std::vector<std::string>& args) {
    gitRun run = runPluginGit(base::Background(), args, true);
    ASSERT_FALSE(run.err) << run.err.Message() << ": " << run.output;
  }

  testsupport::TempDir dir_{"kestovan-pkgrepo-"};
  base::env::ScopedOverride env_;
  installSourceTool tool_;
};

}  // namespace kestovan::installsource::pkgrepotest
