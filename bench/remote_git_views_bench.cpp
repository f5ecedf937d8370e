// The workbench runtime's workspace-change and git views on a repository of 100,000 files, made
// once in a temporary folder (1,000 folders of 100 files, two commits), with 200 modified files,
// one rename and 50 untracked files in the working tree and a session whose checkpoints name 100
// files: the change list (status of the whole tree merged with the checkpoints), the detail of
// one file, the history, the first page of the 100,000-file commit and one file's patch. Every
// request runs its git commands afresh, so these are the costs a client sees per request.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "checkpoint/checkpoint.h"
#include "control/binding.h"
#include "proc/command.h"
#include "proc/run.h"
#include "provider/types.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/records_files.h"
#include "remote/workbench/runtime/changes.h"
#include "remote/workbench/runtime/controller.h"
#include "remote/workbench/runtime/server.h"
#include "runtime_session.h"

namespace {

namespace base = kestovan::base;
namespace checkpoint = kestovan::checkpoint;
namespace proc = kestovan::proc;
namespace protocol = kestovan::remote::protocol;
namespace rt = kestovan::remote::workbench::runtime;
namespace fs = std::filesystem;

// The two sizes multiply to the 100,000 files of the repository. BM_ParseStatusAndCommitFiles
// compares with a literal 100000, so a change here has to be made there too.
constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

// The file number runs on across folders, so no two files share a base name: folder 5, file 1
// gives "d005/f00501.txt". Every name is 15 characters with the current sizes, well within the
// buffer.
std::string fileName(int folder, int file) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "d%03d/f%05d.txt", folder, folder * kFilesPerFolder + file);
  return buf;
}

// Runs a script in dir and aborts the benchmark if it fails. Scripts use $G unquoted so that the
// shell splits it into git and its options, which supply an identity and turn signing off whatever
// the user's own git configuration says. Steps are joined with && because only the script's final
// exit status is checked.
void sh(const std::string& dir, const std::string& script) {
  auto cmd = std::make_shared<proc::Command>(base::Background(), "sh");
  cmd->Args = {"sh", "-c",
               "G='git -c user.name=Bench -c user.email=bench@example.test "
               "-c init.defaultBranch=trunk -c commit.gpgsign=false'\n" +
                   script};
  cmd->Dir = dir;
  cmd->Stdin = proc::Stdio::Null();
  auto r = proc::RunCommand(base::Background(), cmd, proc::RunOptions{});
  if (r.err) {
    std::fprintf(stderr, "bench setup failed: %s: %s\n", script.c_str(), r.err.Message().c_str());
    std::abort();
  }
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The session's controller: only what the views ask of it (its checkpoint list).
class checkpointsOnly final : public rt::SessionController, public rt::CheckpointListing {
 public:
  explicit checkpointsOnly(std::vector<checkpoint::Meta> list) : list_(std::move(list)) {}
  std::vector<checkpoint::Meta> Checkpoints() override { return list_; }
  void AdoptHistory(std::vector<kestovan::provider::Message>, std::string_view) override {}
  void Cancel() override {}
  void Close() override {}
  void EnsureSessionPath() override {}
  kestovan::provider::SharedMessages History() override { return {}; }
  std::string Label() override { return "bench"; }
  std::string ModelRef() override { return "bench/model"; }
  bool Running() override { return false; }
  kestovan::control::RuntimeStatus RuntimeStatus() override { return {}; }
  std::string SessionPath() override { return {}; }
  void SetSessionPath(std::string_view) override {}
  void Submit(std::string_view) override {}
  int64_t Turn() override { return 0; }

 private:
  std::vector<checkpoint::Meta> list_;
};

struct fixture {
  fixture() {
    char tmpl[] = "/tmp/kestovan-git-views-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    ws = dir + "/ws";
    fs::create_directories(ws);
    // One fast-import stream writes the 100,000-file commit.
    {
      // The enclosing block closes the stream, and so flushes it, before fast-import reads the
      // file.
      std::ofstream stream(dir + "/stream", std::ios::binary);
      stream << "commit refs/heads/trunk\ncommitter Bench <bench@example.test> 1700000000 +0000\n"
                "data 4\nbase\n";
      for (int d = 0; d < kFolders; ++d) {
        for (int f = 0; f < kFilesPerFolder; ++f) {
          const std::string body = "line one of " + fileName(d, f) + "\nline two\nline three\n";
          // fast-import reads exactly as many bytes as "data" announces, so the count has to match
          // the body. For d000/f00000.txt that is 28 + 9 + 11 = 48 bytes, line feeds included.
          stream << "M 100644 inline " << fileName(d, f) << "\ndata " << body.size() << "\n"
                 << body;
        }
      }
    }
    // fast-import writes only objects and the branch; the hard reset then fills the index and the
    // working tree from it. The script runs in ws, hence "../stream".
    sh(ws, "$G init -q && git fast-import --quiet < ../stream && git reset -q --hard");
    // Has to be read before the next commit moves trunk: the two commit benchmarks need the commit
    // that added all the files.
    rootCommit = headOf();
    write(ws + "/" + fileName(0, 0), "changed in the second commit\n");
    sh(ws, "$G commit -q -a -m second");
    // The working tree: 200 files changed, one renamed, 50 new.
    for (int i = 0; i < 200; ++i) {
      // Touches file 1 of folders 0, 5, 10 up to 995, which overlaps neither the file of the
      // second commit nor the one renamed below.
      write(ws + "/" + fileName(i * 5, 1), "changed\nline two\nline three\nand one more\n");
    }
    sh(ws, "git mv " + fileName(999, 99) + " moved.txt");
    for (int i = 0; i < 50; ++i) write(ws + "/new/n" + std::to_string(i) + ".txt", "new\n");
    // Folder 5 is among the modified ones (i = 1) but is not a multiple of 7, so no checkpoint
    // below names this file and its detail has to come from git.
    detailPath = fileName(5, 1);

    std::vector<checkpoint::Meta> list;
    for (int i = 0; i < 100; ++i) {
      // Ten entries share each turn: i = 37 gives turn 4. The paths are absolute and name file 1
      // of folders 0, 7, 14 up to 693. Only the folders that are also multiples of 5 were modified
      // above, so 20 paths coincide with git's changes and 80 are known from checkpoints alone.
      list.push_back({.Turn = 1 + i / 10,
                      .Time = "2026-01-02T10:00:00Z",
                      .Prompt = "turn prompt",
                      .Paths = {ws + "/" + fileName(i * 7, 1)}});
    }
    auto served =
        kestovan::bench::ServeOneSession(ws, std::make_shared<checkpointsOnly>(std::move(list)));
    server = std::move(served.server);
    query = std::move(served.query);
  }
  ~fixture() {
    // The fixture lets go of the server before deleting the folder it serves.
    server.reset();
    // With an error code remove_all reports failure instead of throwing, which in a destructor
    // would end the process.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Reads the branch's ref file directly; >> leaves out the trailing line feed. The result is
  // empty if the file can't be read.
  std::string headOf() {
    std::string out;
    std::ifstream(ws + "/.git/refs/heads/trunk") >> out;
    return out;
  }

  std::string dir, ws, rootCommit, detailPath;
  std::shared_ptr<rt::Server> server;
  protocol::RuntimeQuery query;
};

// Built on the first call and shared by the benchmarks after it. Callers fetch it ahead of their
// loop, which keeps the setup out of the measured time.
fixture& repo() {
  static fixture f;
  return f;
}

void BM_WorkspaceChanges(benchmark::State& state) {
  auto& f = repo();
  for (auto _ : state) {
    auto r = f.server->workspaceChanges(base::Background(), f.query, protocol::Cursor(), 0);
    // More than 200 files differ (200 modified plus the rename, at least), so 200 entries is a
    // partial list.
    if (!r || !r->GitAvailable || r->Files.size() != 200) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(r);
  }
}
// Wall time is what counts here, as the git commands run in child processes whose CPU time is not
// this thread's.
BENCHMARK(BM_WorkspaceChanges)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkspaceChangeDetail(benchmark::State& state) {
  auto& f = repo();
  for (auto _ : state) {
    auto r = f.server->workspaceChangeDetail(base::Background(), f.query, f.detailPath);
    if (!r || r->Source != "git" || r->Diff.empty()) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_WorkspaceChangeDetail)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitHistory(benchmark::State& state) {
  auto& f = repo();
  for (auto _ : state) {
    auto r = f.server->gitHistory(base::Background(), f.query, "");
    if (!r || r->Commits.size() != 2) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GitHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitCommitFilesFirstPage(benchmark::State& state) {
  auto& f = repo();
  for (auto _ : state) {
    auto r = f.server->gitCommitDetail(base::Background(), f.query, f.rootCommit, "",
                                       protocol::Cursor(), 0);
    if (!r || !r->Files || r->Files->size() != 200) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GitCommitFilesFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The root commit added this file, so its patch is expected to have a body; the second commit's
// change to the same file plays no part.
void BM_GitCommitPatch(benchmark::State& state) {
  auto& f = repo();
  const std::string path = fileName(0, 0);
  for (auto _ : state) {
    auto r = f.server->gitCommitDetail(base::Background(), f.query, f.rootCommit, path,
                                       protocol::Cursor(), 0);
    if (!r || !r->Body || r->Body->empty()) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GitCommitPatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parsers alone, on outputs of the same size as the repository's.
void BM_ParseStatusAndCommitFiles(benchmark::State& state) {
  std::string status, files;
  for (int d = 0; d < kFolders; ++d) {
    for (int f = 0; f < kFilesPerFolder; ++f) {
      // Status records are two state letters, a space and the path, ended by a NUL: 19 bytes each,
      // about 1.9 MB in all.
      status += " M " + fileName(d, f) + '\0';
      files += "M";
      // Here the letter and the path are separate NUL-ended fields, 18 bytes per file. The NULs
      // are added as characters because a string literal would end at the first one.
      files += '\0' + fileName(d, f) + '\0';
    }
  }
  for (auto _ : state) {
    auto st = rt::parseGitStatus(status, "");
    auto cf = rt::parseGitCommitFiles(files);
    if (st.size() != 100000 || cf.size() != 100000) state.SkipWithError("unexpected parse");
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(cf);
  }
}
BENCHMARK(BM_ParseStatusAndCommitFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
