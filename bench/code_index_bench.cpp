// code_index at its 2,000-file cap: a generated tree of 2,400 source files (60% Go, the rest
// Python, TypeScript, Java, Rust and C, about 6 KB each) with documents beside them and a
// node_modules folder that is never entered. A filtered outline and a search read and index
// every kept file; the plain outline stops at the file that reaches its limit.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "tool/builtin/code_index.h"

namespace {

namespace fs = std::filesystem;
using kestovan::tool::builtin::codeIndex;

// Generates a source tree on disk and times an indexing tool over it with three queries. The two
// text generators supply the file contents, the Tree constructor spreads them over folders, and a
// function-local static keeps one tree for all benchmarks until the process exits. Every benchmark
// asks for the tree's root before its timed loop, so generation is not measured. Two of the
// queries share a runner that also reports a file rate; the plain outline has its own loop.
std::string goSource(int n) {
  std::string s = fmt::format("package pkg{}\n\nimport \"fmt\"\n\n", n);
  for (int i = 0; i < 12; ++i) {
    s += fmt::format(
        "// Item{0} holds one record.\ntype Item{0} struct {{\n\tID   int\n\tName string\n}}\n\n"
        "// Describe renders the item.\nfunc (it *Item{0}) Describe() string {{\n"
        "\tif it.ID > {0} {{\n\t\treturn fmt.Sprintf(\"%d:%s\", it.ID, it.Name)\n\t}}\n"
        "\treturn it.Name\n}}\n\nfunc NewItem{0}(id int) *Item{0} {{ return &Item{0}{{ID: id}} "
        "}}\n\n"
        "const Limit{0} = {0}\n\nvar cache{0}, spare{0} = map[int]string{{}}, 0\n\n",
        i);
  }
  return s;
}

// Repeats a small declaration block 40 times in the language of ext; an extension without a branch
// of its own gets C. Argument {0} is the round and {1} the file number, so names repeat across
// files while bodies differ: ".py" with n = 3 begins with "class Model0:" and returns x + 3.
// Doubled braces come out as single ones.
std::string textSource(const std::string& ext, int n) {
  std::string s;
  for (int i = 0; i < 40; ++i) {
    if (ext == ".py") {
      s += fmt::format(
          "class Model{0}:\n    async def run_{0}(self, x):\n        return x + {1}\n\n", i, n);
    } else if (ext == ".ts") {
      s += fmt::format(
          "export class View{0} {{}}\nexport const handle{0} = async (e) => e\n"
          "function helper{0}(a: number) {{ return a * {1} }}\n\n",
          i, n);
    } else if (ext == ".java") {
      s += fmt::format(
          "public class Service{0} {{\n  public static int compute{0}(int a) {{\n"
          "    return a + {1};\n  }}\n}}\n",
          i, n);
    } else if (ext == ".rs") {
      s += fmt::format(
          "pub struct Node{0};\npub(crate) fn visit_{0}(n: &Node{0}) -> u32 {{ {1} }}\n\n", i, n);
    } else {
      s += fmt::format("static int add_{0}(int a, int b) {{\n  return a + b + {1};\n}}\n\n", i, n);
    }
  }
  return s;
}

class Tree {
 public:
  Tree() {
    root_ = fs::temp_directory_path() / fmt::format("code_index_bench_{}", ::getpid());
    const char* exts[] = {".py", ".ts", ".java", ".rs", ".c"};
    for (int i = 0; i < 2400; ++i) {
      // Gives 24 "mod" folders with seven "sub" folders each. File 123 goes to mod01/sub4, as 123
      // / 100 = 1 and 123 % 7 = 4.
      fs::path dir = root_ / fmt::format("mod{:02}", i / 100) / fmt::format("sub{}", i % 7);
      fs::create_directories(dir);
      if (i % 5 < 3) {
        write(dir / fmt::format("file{:04}.go", i), goSource(i));
      } else {
        // Each group of five files has two that are not Go, and their extensions lie two apart in
        // the table: files 3 and 4 get .py and .java, files 8 and 9 get .ts and .rs. Over 480
        // groups each extension gets 192 files.
        std::string ext = exts[i % 5 == 3 ? (i / 5) % 5 : (i / 5 + 2) % 5];
        write(dir / fmt::format("file{:04}{}", i, ext), textSource(ext, i));
      }
      // The text holds a line that looks like a class declaration, though the file is a document
      // and not source.
      if (i % 4 == 0) write(dir / fmt::format("notes{:04}.md", i), "# notes\n\nclass NotCode\n");
    }
    fs::create_directories(root_ / "node_modules" / "dep");
    for (int i = 0; i < 200; ++i) {
      write(root_ / "node_modules" / "dep" / fmt::format("x{}.js", i), "function skipped() {}\n");
    }
  }
  ~Tree() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }

 private:
  static void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  fs::path root_;
};

Tree& tree() {
  static Tree t;
  return t;
}

// Runs one query per iteration on a single tool object. A failed call reports its message and
// returns before the counter is set.
void runCodeIndex(benchmark::State& state, const char* args) {
  codeIndex tool(tree().root(), {});
  for (auto _ : state) {
    auto got = tool.Execute(kestovan::base::Background(), args);
    if (!got) {
      state.SkipWithError(got.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(got->size());
  }
  // The 2000 is the file cap written out by hand, not a count taken from the result, so it has to
  // follow any change of that cap.
  state.counters["files/s"] = benchmark::Counter(2000.0 * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void BM_CodeIndexFilteredOutline(benchmark::State& state) {
  runCodeIndex(state, R"({"action":"outline","kind":"method","limit":200})");
}
void BM_CodeIndexSearch(benchmark::State& state) {
  // Among the generated sources only the Go files contain this word, in the method name and in its
  // comment.
  runCodeIndex(state, R"({"action":"search","query":"describe","limit":200})");
}
// Does not use runCodeIndex, because this outline stops early and a rate based on 2,000 files
// would not fit it.
void BM_CodeIndexPlainOutline(benchmark::State& state) {
  codeIndex tool(tree().root(), {});
  for (auto _ : state) {
    auto got = tool.Execute(kestovan::base::Background(), R"({"action":"outline"})");
    benchmark::DoNotOptimize(got);
  }
}

// Wall time includes waiting for file reads, which CPU time would miss.
BENCHMARK(BM_CodeIndexFilteredOutline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CodeIndexSearch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CodeIndexPlainOutline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
