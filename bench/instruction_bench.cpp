// Instruction files are resolved again for every session and for every message that names a
// path in the workspace, so Resolve reads the disk each time. This measures one Resolve for a
// target five folders below a git workspace root (found by its ".git" folder): 39 candidate
// names (six in each folder from the root to the target, three in the user directory) of which 7
// exist (standing and local files at the root, files at depths 1, 2 and 5, two user files),
// with 8 import lines (nested two deep, one from the home folder's ".claude" folder, one
// duplicate), ~40 KB of text in all; then the "# Instructions" block of the result. Against:
// the reading alone: every file that Resolve reads, read and decoded once (ReadFileUTF8).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fileutil/encoding/encoding.h"
#include "fileutil/confined.h"
#include "instruction/instruction.h"
#include "paths/locations.h"

namespace {

namespace fs = std::filesystem;
using namespace kestovan;

struct InstructionBenchTree {
  InstructionBenchTree() {
    root = fs::temp_directory_path() / fmt::format("kestovan-instruction-bench-{}", ::getpid());
    const fs::path ws = root / "ws", home = root / "home", user = root / "user";
    fs::create_directories(ws / ".git");
    target = ws / "a" / "b" / "c" / "d" / "e";
    fs::create_directories(target);
    const std::string para = prose(4000);
    write(ws / "AGENTS.md", "# Project\n\n" + para + "\n@docs/style.md\n@docs/testing.md\n");
    write(ws / "CLAUDE.local.md", "# Mine\n\n" + prose(1000));
    write(ws / "docs" / "style.md", "# Style\n\n" + para + "\n@naming.md\n");
    write(ws / "docs" / "naming.md", "# Naming\n\n" + prose(2000));
    write(ws / "docs" / "testing.md",
          "# Tests\n\n" + para + "\n@naming.md\n## Kestovan host checks\n- verify: make test\n");
    write(ws / "a" / "AGENTS.md", "# a\n\n" + prose(3000) + "\n@../docs/review.md\n");
    write(ws / "docs" / "review.md", "# Review\n\n" + prose(2000));
    write(ws / "a" / "b" / "KESTOVAN.md", "# b\n\n" + prose(3000));
    write(ws / "a" / "b" / "c" / "d" / "e" / "AGENTS.md",
          "# e\n\n" + prose(2000) + "\n@../../../../../docs/api.md\n");
    write(ws / "docs" / "api.md", "# API\n\n" + prose(4000));
    write(user / "AGENTS.md", "# Me\n\n" + prose(2000) + "\n@~/.claude/shared.md\n@tone.md\n");
    write(user / "CLAUDE.md", "# Me too\n\n" + prose(1000));
    write(user / "tone.md", "# Tone\n\n" + prose(1000));
    write(home / ".claude" / "shared.md", "# Shared\n\n" + prose(2000));
    workspace = ws.string();
    user_dir = user.string();
    paths::OSFolders f;
    f.user_home_dir = [h = home.string()] { return h; };
    folders.emplace(std::move(f));
  }
  ~InstructionBenchTree() {
    folders.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static std::string prose(size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += "Keep changes small and explain why in the commit message. ";
    return out;
  }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    files.push_back(p.string());
    bytes += text.size();
  }

  fs::path root, target;
  std::string workspace, user_dir;
  std::vector<std::string> files;
  size_t bytes = 0;
  std::optional<paths::ScopedOSFolders> folders;
};

InstructionBenchTree& benchTree() {
  static InstructionBenchTree tree;
  return tree;
}

void resolveLoop(benchmark::State& state, fileutil::ConfinedOpenMode mode) {
  InstructionBenchTree& t = benchTree();
  fileutil::ScopedConfinedOpenMode scoped(mode);
  const instruction::Resolution r = instruction::Resolve("", t.target.string(), t.user_dir);
  size_t imports = 0;
  for (const auto& d : r.Documents) imports += d.Imports.size();
  if (r.Documents.size() != 7 || imports != 7 || !r.Diagnostics.empty()) {
    state.SkipWithError(fmt::format("unexpected result: {} documents, {} imports, {} diagnostics",
                                    r.Documents.size(), imports, r.Diagnostics.size())
                            .c_str());
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(instruction::Resolve("", t.target.string(), t.user_dir));
  state.counters["KB"] = static_cast<double>(t.bytes) / 1e3;
}

void BM_Resolve(benchmark::State& state) {
  resolveLoop(state, fileutil::ConfinedOpenMode::kAuto);
}
BENCHMARK(BM_Resolve)->Unit(benchmark::kMicrosecond);

// Where the kernel has no openat2: every name opened element by element.
void BM_ResolveWalk(benchmark::State& state) {
  resolveLoop(state, fileutil::ConfinedOpenMode::kWalk);
}
BENCHMARK(BM_ResolveWalk)->Unit(benchmark::kMicrosecond);

void BM_Block(benchmark::State& state) {
  InstructionBenchTree& t = benchTree();
  const instruction::Resolution r = instruction::Resolve("", t.target.string(), t.user_dir);
  for (auto _ : state) benchmark::DoNotOptimize(instruction::Block(r.Documents));
}
BENCHMARK(BM_Block)->Unit(benchmark::kMicrosecond);

// Baseline: every file Resolve reads, read and decoded once, and nothing else.
void BM_ReadFilesOnly(benchmark::State& state) {
  InstructionBenchTree& t = benchTree();
  for (auto _ : state) {
    for (const std::string& f : t.files) {
      benchmark::DoNotOptimize(fileutil::encoding::ReadFileUTF8(f));
    }
  }
}
BENCHMARK(BM_ReadFilesOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
