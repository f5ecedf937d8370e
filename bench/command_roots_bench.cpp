// The slash-command folders of a workspace are listed again on every call, and the chat may ask
// for them on every keystroke. This measures CommandRootsForRoot with 20 installed plugin packages
// of two command folders each:
//  - with the packages held in memory (the cost of the listing itself);
//  - with a reader that lists the packages folder and reads each package's manifest from disk,
//    as an installed-package reader does;
//  - as a baseline, the same listing with every new entry compared by samePath against each entry
//    listed before (each comparison makes both paths absolute again).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/mcp/commands.h"
#include "config/mcp/plugins.h"
#include "fileutil/atomic.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace kestovan;
using config::CommandRoot;
using config::InstalledPluginPackage;
using config::InstalledPluginPackages;

constexpr int kPackages = 20;

// A program home with kPackages packages under "plugins/<name>", each with a manifest naming two
// command folders; the user's home beside it. Removed with the object.
struct BenchTree {
  BenchTree() {
    root = fs::temp_directory_path() / fmt::format("kestovan-command-roots-bench-{}", ::getpid());
    home = (root / "home").string();
    program_home = (root / "kh").string();
    for (int i = 0; i < kPackages; ++i) {
      const fs::path pkg = fs::path(program_home) / "plugins" / fmt::format("pkg-{:02}", i);
      fs::create_directories(pkg);
      std::ofstream(pkg / "plugin.json") << fmt::format(
          R"({{"name": "pkg-{:02}", "version": "1.2.{}", "description": "A package with commands, )"
          R"(skills and agents for the bench.", "commands": ["commands", "extra/commands"], )"
          R"("skills": ["skills"], "agents": ["agents"]}})",
          i, i);
    }
    fs::create_directories(home);
    env.emplace(
        std::map<std::string, std::string>{{"HOME", home}, {"KESTOVAN_HOME", program_home}});
    paths::OSFolders f;
    f.user_home_dir = [h = home] { return h; };
    f.user_config_dir = [h = home] { return h + "/.config"; };
    f.user_cache_dir = [h = home] { return h + "/.cache"; };
    folders.emplace(std::move(f));
  }
  ~BenchTree() {
    folders.reset();
    env.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path root;
  std::string home, program_home;
  std::optional<base::env::ScopedOverride> env;
  std::optional<paths::ScopedOSFolders> folders;
};

InstalledPluginPackages packagesInMemory(const std::string& program_home) {
  InstalledPluginPackages out;
  for (int i = 0; i < kPackages; ++i) {
    InstalledPluginPackage p;
    p.Name = fmt::format("pkg-{:02}", i);
    p.Root = fmt::format("{}/plugins/{}", program_home, p.Name);
    p.CommandRoots = {p.Root + "/commands", p.Root + "/extra/commands"};
    out.Packages.push_back(std::move(p));
  }
  return out;
}

// Lists the packages folder and reads every manifest (the folders named in "commands" are taken
// from the text; a real reader parses the JSON).
InstalledPluginPackages packagesFromDisk(const std::string& program_home) {
  InstalledPluginPackages out;
  for (const auto& entry : fs::directory_iterator(fs::path(program_home) / "plugins")) {
    auto text = fileutil::ReadFile((entry.path() / "plugin.json").string());
    if (!text) continue;
    InstalledPluginPackage p;
    p.Name = entry.path().filename().string();
    p.Root = entry.path().string();
    if (text->find("\"commands\"") != std::string::npos) {
      p.CommandRoots = {p.Root + "/commands", p.Root + "/extra/commands"};
    }
    out.Packages.push_back(std::move(p));
  }
  return out;
}

// The listing with pairwise samePath checks.
std::vector<CommandRoot> pairwiseCommandRoots(std::string_view workspace_root) {
  std::vector<CommandRoot> out;
  auto add = [&](std::string path, std::string plugin) {
    if (path.empty()) return;
    for (const CommandRoot& r : out) {
      if (r.Plugin == plugin && paths::samePath(r.Path, path)) return;
    }
    out.push_back({std::move(path), std::move(plugin)});
  };
  for (auto& r : config::pluginPackageCommandRoots()) add(std::move(r.Path), std::move(r.Plugin));
  if (auto s = paths::legacyOSSupportDir(); !s.empty()) add(paths::Join({s, "commands"}), "");
  for (const auto& x : paths::legacyXDGConfigPaths()) {
    add(paths::Join({paths::Dir(x), "commands"}), "");
  }
  if (auto h = paths::userHomeDir(); !h.empty()) {
    for (auto& d : config::conventionSubdirsAsc(h, "commands")) add(std::move(d), "");
  }
  const std::string kh = paths::KestovanHomeDir();
  if (!kh.empty()) add(paths::Join({kh, "commands"}), "");
  if (auto st = paths::MemoryUserDir(); !st.empty() && !paths::samePath(st, kh)) {
    add(paths::Join({st, "commands"}), "");
  }
  for (auto& d : config::conventionSubdirsAsc(paths::CleanPath(workspace_root), "commands")) {
    add(std::move(d), "");
  }
  return out;
}

template <typename Reader, typename Listing>
void runCommandRoots(benchmark::State& state, Reader reader, Listing listing,
                     std::string_view workspace) {
  BenchTree tree;
  auto previous = config::SetInstalledPluginPackageLoader(reader);
  size_t n = 0;
  for (auto _ : state) {
    auto roots = listing(workspace);
    n = roots.size();
    benchmark::DoNotOptimize(roots);
  }
  state.counters["roots"] = static_cast<double>(n);
  config::SetInstalledPluginPackageLoader(previous);
}

void BM_CommandRoots20PackagesInMemory(benchmark::State& state) {
  runCommandRoots(state, packagesInMemory, config::CommandRootsForRoot, ".");
}
BENCHMARK(BM_CommandRoots20PackagesInMemory)->Unit(benchmark::kMicrosecond);

void BM_CommandRoots20PackagesInMemoryAbsoluteRoot(benchmark::State& state) {
  runCommandRoots(state, packagesInMemory, config::CommandRootsForRoot, "/srv/workspace");
}
BENCHMARK(BM_CommandRoots20PackagesInMemoryAbsoluteRoot)->Unit(benchmark::kMicrosecond);

void BM_CommandRoots20PackagesFromDisk(benchmark::State& state) {
  runCommandRoots(state, packagesFromDisk, config::CommandRootsForRoot, ".");
}
BENCHMARK(BM_CommandRoots20PackagesFromDisk)->Unit(benchmark::kMicrosecond);

// Baseline: pairwise samePath.
void BM_CommandRoots20PackagesInMemoryPairwise(benchmark::State& state) {
  runCommandRoots(state, packagesInMemory, pairwiseCommandRoots, ".");
}
BENCHMARK(BM_CommandRoots20PackagesInMemoryPairwise)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
