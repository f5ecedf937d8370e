// The skill store keeps no cache: every List and every Read (each skill tool call does one) walks
// all roots and parses every skill and reference file again. This measures one List and one Read
// over 20 roots (the four project folders, 11 custom roots of which 6 are plugin roots, the program
// home and the four user home folders) holding 300 skills (folder form with two reference files
// each, flat files, and skills one folder down) and 5 MB of reference files, against:
// the reading alone: every skill and reference file read and decoded (ReadFileUTF8), without
// listing folders or parsing.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "fileutil/encoding/encoding.h"
#include "skill/store.h"

namespace {

namespace fs = std::filesystem;
using namespace kestovan;

constexpr int kSkillsPerRoot = 15;
constexpr size_t kReferenceBytes = 5 * 1000 * 1000;

struct SkillBenchTree {
  SkillBenchTree() {
    root = fs::temp_directory_path() / fmt::format("kestovan-skill-store-bench-{}", ::getpid());
    const fs::path ws = root / "ws", home = root / "home", kh = root / "kh";
    std::vector<fs::path> roots;
    for (const char* f : {".kestovan", ".agents", ".agent", ".claude"}) {
      roots.push_back(ws / f / "skills");
    }
    for (int i = 0; i < 11; ++i) {
      const fs::path p = root / fmt::format("custom-{:02}", i) / "skills";
      roots.push_back(p);
      opts.CustomPaths.push_back(p.string());
      if (i < 6) opts.PluginPaths[p.string()] = {fmt::format("pkg-{:02}", i)};
    }
    roots.push_back(kh / "skills");
    for (const char* f : {".kestovan", ".agents", ".agent", ".claude"}) {
      roots.push_back(home / f / "skills");
    }
    const int skills = static_cast<int>(roots.size()) * kSkillsPerRoot;
    // Two reference files per folder-form skill; two thirds of the skills have folder form.
    const size_t ref_size = kReferenceBytes / (static_cast<size_t>(skills) * 2 / 3 * 2);
    std::string ref(ref_size, 'x');
    for (size_t i = 80; i < ref.size(); i += 81) ref[i] = '\n';
    int n = 0;
    for (const fs::path& r : roots) {
      for (int i = 0; i < kSkillsPerRoot; ++i, ++n) {
        const std::string name = fmt::format("skill-{:03}", n);
        const std::string header = fmt::format(
            "---\nname: {}\ndescription: Skill number {} of the bench, with a description of a "
            "usual length.\nallowed-tools: [read_file, grep, bash]\ntriggers: one, two\n---\n",
            name, n);
        const std::string body = "# Steps\n\n" + std::string(1500, 'b') + "\n";
        if (i % 3 == 2) {
          write(r / (name + ".md"), header + body);
          continue;
        }
        const fs::path dir = i % 3 == 1 ? r / "group" / name : r / name;
        write(dir / "SKILL.md", header + body);
        write(dir / "references" / "api.md", ref);
        write(dir / "references" / "guide.md", ref);
        reference_bytes += 2 * ref.size();
      }
    }
    skill_count = n;
    last_name = fmt::format("skill-{:03}", n - 1);
    opts.HomeDir = home.string();
    opts.KestovanHomeDir = kh.string();
    opts.ProjectRoot = ws.string();
    opts.Stderr = [](std::string_view) {};
    env.emplace(std::map<std::string, std::string>{{"HOME", home.string()}});
  }
  ~SkillBenchTree() {
    env.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    files.push_back(p.string());
  }

  fs::path root;
  skill::Options opts;
  std::vector<std::string> files;
  size_t reference_bytes = 0;
  int skill_count = 0;
  std::string last_name;
  std::optional<base::env::ScopedOverride> env;
};

SkillBenchTree& benchTree() {
  static SkillBenchTree tree;
  return tree;
}

void BM_List(benchmark::State& state) {
  SkillBenchTree& t = benchTree();
  skill::Store store(t.opts);
  if (store.Roots().size() != 20 || static_cast<int>(store.List().size()) != t.skill_count) {
    state.SkipWithError("unexpected tree");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(store.List());
  state.counters["skills"] = t.skill_count;
  state.counters["ref_MB"] = static_cast<double>(t.reference_bytes) / 1e6;
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  SkillBenchTree& t = benchTree();
  skill::Store store(t.opts);
  if (!store.Read(t.last_name)) {
    state.SkipWithError("skill not found");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(store.Read(t.last_name));
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

// Baseline: the reading and decoding of every file the scan parses, and nothing else.
void BM_ReadFilesOnly(benchmark::State& state) {
  SkillBenchTree& t = benchTree();
  for (auto _ : state) {
    for (const std::string& f : t.files) {
      benchmark::DoNotOptimize(fileutil::encoding::ReadFileUTF8(f));
    }
  }
}
BENCHMARK(BM_ReadFilesOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
