// Edits of large files must stay interactive: a fuzzy match that only the last mode finds in a
// 50,000-line file, and the encoded read and write of a 50 MB file.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tool/builtin/editmatch.h"

namespace {

namespace fs = std::filesystem;
namespace builtin = kestovan::tool::builtin;
namespace enc = kestovan::fileutil::encoding;

// 50,000 tab-indented lines, and a 100-line old_string copied from read_file output (number
// prefixes, tabs shown as four blanks) for lines 40,001-40,100: neither trimming alone nor
// stripping the prefixes without expanding tabs finds it.
struct FuzzyCase {
  std::string content;
  std::string old_text;
  FuzzyCase() {
    for (int i = 0; i < 50000; ++i) {
      content += fmt::format("\tvalue_{} = compute(input_{}, {});  \n", i, i % 97, i);
    }
    for (int i = 40000; i < 40100; ++i) {
      old_text += fmt::format("{:6}→    value_{} = compute(input_{}, {});\n", i + 1, i, i % 97, i);
    }
  }
};

void BM_FuzzyEditFourthMode(benchmark::State& state) {
  static const FuzzyCase c;
  for (auto _ : state) {
    auto r = builtin::applyOldStringEdit(c.content, c.old_text, "\treplaced();\n", false);
    if (r.Replaced != 1 || !r.Fuzzy) state.SkipWithError("expected one fuzzy replacement");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FuzzyEditFourthMode)->Unit(benchmark::kMillisecond);

// A 50 MB text of mixed scripts, written and read back in the given kind.
class BigFile {
 public:
  BigFile() {
    dir_ = fs::temp_directory_path() / fmt::format("edit_match_bench_{}", ::getpid());
    fs::create_directories(dir_);
    const std::string line = "let total = sum(values); // 合计 Summe ∑\r\n";
    while (text_.size() < 50u * 1000 * 1000) text_ += line;
  }
  ~BigFile() { fs::remove_all(dir_); }
  const std::string& text() const { return text_; }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
  std::string text_;
};

const BigFile& bigFile() {
  static BigFile f;
  return f;
}

void BM_EncodedWrite50MB(benchmark::State& state) {
  const auto kind = static_cast<enc::Kind>(state.range(0));
  const std::string path = bigFile().path("write.txt");
  for (auto _ : state) {
    if (auto err = builtin::writeFileEncoded(path, bigFile().text(), kind)) {
      state.SkipWithError(err.Message().c_str());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bigFile().text().size()));
}
BENCHMARK(BM_EncodedWrite50MB)
    ->Arg(static_cast<int>(enc::Kind::UTF8))
    ->Arg(static_cast<int>(enc::Kind::UTF16LEBOM))
    ->Arg(static_cast<int>(enc::Kind::GB18030))
    ->Unit(benchmark::kMillisecond);

void BM_EncodedRead50MB(benchmark::State& state) {
  const auto kind = static_cast<enc::Kind>(state.range(0));
  const std::string path = bigFile().path(fmt::format("read{}.txt", state.range(0)));
  if (auto err = builtin::writeFileEncoded(path, bigFile().text(), kind)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto file = builtin::readFileForEdit(path);
    if (!file || file->kind != kind) state.SkipWithError("unexpected read");
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bigFile().text().size()));
}
BENCHMARK(BM_EncodedRead50MB)
    ->Arg(static_cast<int>(enc::Kind::UTF8))
    ->Arg(static_cast<int>(enc::Kind::UTF16LEBOM))
    ->Arg(static_cast<int>(enc::Kind::GB18030))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
