// read_file over 50 MB files: the last window of a GB18030 file (streamed through the decoder to
// its end), of a UTF-16 file (read whole and converted) and of a plain UTF-8 file, and the first
// window of the GB18030 file (the head and the 256 KiB sample only). Each call must stay
// interactive: well under a second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fileutil/encoding/encoding.h"
#include "tool/builtin/read_file.h"

namespace {

namespace fs = std::filesystem;
namespace enc = kestovan::fileutil::encoding;
using kestovan::tool::builtin::readFile;

constexpr size_t kTarget = 50u << 20;

class Files {
 public:
  Files() {
    root_ = fs::temp_directory_path() / fmt::format("read_file_bench_{}", ::getpid());
    fs::create_directories(root_);
    // Mixed text: ASCII code with Chinese comments, about 60 bytes a line in UTF-8.
    std::string utf8;
    utf8.reserve(kTarget + 128);
    for (size_t i = 0; utf8.size() < kTarget; ++i) {
      utf8 += fmt::format("    value_{} = compute({}); // 第{}行：中文注释\n", i, i * 7, i);
    }
    lines_ = std::count(utf8.begin(), utf8.end(), '\n');
    write("utf8.txt", utf8);
    write("gb18030.txt", enc::Encode(utf8, enc::Kind::GB18030));
    write("utf16le.txt", enc::Encode(utf8, enc::Kind::UTF16LEBOM));
  }
  ~Files() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }
  int64_t lines() const { return lines_; }

 private:
  void write(const char* name, const std::string& bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  fs::path root_;
  int64_t lines_ = 0;
};

Files& files() {
  static Files f;
  return f;
}

void readWindow(benchmark::State& state, const char* name, bool at_end) {
  Files& f = files();
  readFile tool(f.root(), nullptr, {});
  int64_t offset = at_end ? f.lines() - 100 : 0;
  std::string args = fmt::format(R"({{"path":"{}","offset":{},"limit":100}})", name, offset);
  for (auto _ : state) {
    auto got = tool.Execute(kestovan::base::Background(), args);
    if (!got) state.SkipWithError(got.error().Message().c_str());
    benchmark::DoNotOptimize(got);
  }
  if (at_end)
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(fs::file_size(fs::path(f.root()) / name)));
}

void BM_ReadFileGB18030LastWindow(benchmark::State& s) { readWindow(s, "gb18030.txt", true); }
void BM_ReadFileUTF16LastWindow(benchmark::State& s) { readWindow(s, "utf16le.txt", true); }
void BM_ReadFileUTF8LastWindow(benchmark::State& s) { readWindow(s, "utf8.txt", true); }
void BM_ReadFileGB18030FirstWindow(benchmark::State& s) { readWindow(s, "gb18030.txt", false); }

// Baseline: the encoding package's whole-file read and conversion of the same UTF-16 file.
void BM_ReadFileUTF8BaselineUTF16(benchmark::State& state) {
  std::string path = files().root() + "/utf16le.txt";
  for (auto _ : state) {
    auto got = enc::ReadFileUTF8(path);
    benchmark::DoNotOptimize(got);
  }
}

BENCHMARK(BM_ReadFileUTF8BaselineUTF16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileGB18030LastWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileUTF16LastWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileUTF8LastWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileGB18030FirstWindow)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
