// kestovan-cli as a user runs it: a private KESTOVAN_HOME, KESTOVAN_LANG=en and LANG=C, an empty
// working folder, standard input from a file (empty unless given) and both outputs into files;
// and the scripted model vendor as a program on 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/child.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

extern char** environ;

namespace kestovan::clitest {

namespace fs = std::filesystem;
using testsupport::FileText;

struct CliResult {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out, err;
};

// How the program's standard output is connected.
enum class CliStdout {
  File,        // a file, read back into CliResult::out
  ClosedPipe,  // a pipe whose reading end is closed before the program starts
};

struct CliOptions {
  std::map<std::string, std::string> env;  // added to (or replacing) the private environment
  std::optional<std::string> input;        // standard input; /dev/null when absent
  CliStdout out = CliStdout::File;
  std::string program;  // the executable to run; KESTOVAN_CLI_PATH when empty
};

// A program started and not yet waited for.
struct CliProcess {
  pid_t pid = -1;
  int index = 0;  // names its output files
};

// The event log beside a transcript: the saves since the transcript was last written whole
// append their messages there.
inline fs::path EventLogOf(const fs::path& transcript) {
  std::string stem = transcript.string();
  if (stem.ends_with(".jsonl")) stem.resize(stem.size() - 6);
  return stem + ".events.jsonl";
}

// Everything a session saved, as text: its transcript file, then its event log.
inline std::string SavedText(const fs::path& transcript) {
  return FileText(transcript) + FileText(EventLogOf(transcript));
}

// Whether each of parts occurs in text after the one before it.
inline ::testing::AssertionResult InOrder(const std::string& text,
                                          std::initializer_list<std::string_view> parts) {
  size_t from = 0;
  for (std::string_view part : parts) {
    const size_t at = text.find(part, from);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure()
             << "no \"" << part << "\" after offset " << from << " of:\n"
             << text;
    }
    from = at + part.size();
  }
  return ::testing::AssertionSuccess();
}

// Pointers into lines for exec, ending with a null.
inline std::vector<char*> ArgvOf(std::vector<std::string>& lines) {
  std::vector<char*> argv;
  for (auto& line : lines) argv.push_back(line.data());
  argv.push_back(nullptr);
  return argv;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(work());
    fs::create_directories(dir_ / "user");
  }

  std::string home() const { return dir_ / "home"; }
  std::string work() const { return dir_ / "work"; }

  // The program's private environment: "NAME=value" lines.
  std::vector<std::string> EnvLines(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> env{{"KESTOVAN_HOME", home()},
                                           {"HOME", dir_ / "user"},
                                           {"KESTOVAN_LANG", "en"},
                                           {"LANG", "C"},
                                           {"PATH", "/usr/bin:/bin"}};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> env_lines;
    for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
    return env_lines;
  }

  CliProcess Start(const std::vector<std::string>& args, const CliOptions& opts = {}) {
    std::vector<std::string> env_lines = EnvLines(opts.env);
    std::vector<char*> envp = ArgvOf(env_lines);
    std::vector<std::string> argv_text{opts.program.empty() ? KESTOVAN_CLI_PATH : opts.program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv = ArgvOf(argv_text);

    CliProcess proc = NextProcess();
    const std::string in_path = InPath(proc), out_path = OutPath(proc), err_path = ErrPath(proc);
    std::ofstream(in_path, std::ios::binary) << opts.input.value_or("");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, opts.input ? in_path.c_str() : "/dev/null",
                                     O_RDONLY, 0);
    int pipe_fds[2] = {-1, -1};
    if (opts.out == CliStdout::ClosedPipe) {
      EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
      close(pipe_fds[0]);
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
    int rc = posix_spawn(&proc.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      proc.pid = -1;
    }
    return proc;
  }

  // Waits (at most limit_ms; then kills it) for the program and collects its outputs.
  CliResult Wait(const CliProcess& proc, int limit_ms = 120000) {
    CliResult result;
    if (proc.pid <= 0) return result;
    if (!testsupport::WaitForExit(proc.pid, limit_ms)) {
      ADD_FAILURE() << "the program did not end in time; killed";
      kill(proc.pid, SIGKILL);
    }
    int status = 0;
    waitpid(proc.pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = FileText(OutPath(proc));
    result.err = FileText(ErrPath(proc));
    return result;
  }

  CliResult Cli(const std::vector<std::string>& args, const CliOptions& opts = {}) {
    return Wait(Start(args, opts));
  }

  // Points the home folder's configuration at a model "m1" of an OpenAI-style vendor on port.
  void ConfigureModel(const std::string& port) {
    std::ofstream(fs::path(home()) / "config.toml")
        << "default_model = \"local/m1\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
        << "base_url = \"http://127.0.0.1:" << port << "/v1\"\nmodel = \"m1\"\n"
        << "api_key = \"test-key\"\n";
  }

  // The saved transcripts of the home folder (not their side files), sorted.
  std::vector<fs::path> Transcripts() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(home(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 6 && name.ends_with(".jsonl") && !name.ends_with(".events.jsonl")) {
        found.push_back(entry.path());
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  std::vector<fs::path> CrashReports() {
    std::vector<fs::path> reports;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home() + "/cli-crash-reports", ec)) {
      reports.push_back(entry.path());
    }
    return reports;
  }

  testsupport::TempDir dir_{"kestovan-cli-e2e-"};

 protected:
  CliProcess NextProcess() {
    CliProcess proc;
    proc.index = ++started_;
    return proc;
  }
  std::string InPath(const CliProcess& p) const { return dir_ / ("in." + std::to_string(p.index)); }
  std::string OutPath(const CliProcess& p) const {
    return dir_ / ("out." + std::to_string(p.index));
  }
  std::string ErrPath(const CliProcess& p) const {
    return dir_ / ("err." + std::to_string(p.index));
  }

 private:
  int started_ = 0;
};

// The scripted model vendor as a program on 127.0.0.1: started with a script, its port read from
// its first output line, stopped with SIGTERM. Each request it receives is one line of the
// requests file.
class ScriptedVendor {
 public:
  ScriptedVendor(const fs::path& script_file, std::string_view script, const fs::path& requests)
      : requests_(requests) {
    std::ofstream(script_file) << script;
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string bin = KESTOVAN_TESTVENDOR_PATH, a1 = script_file, a2 = requests;
    char* argv[] = {bin.data(), a1.data(), a2.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    port_ = line;
  }
  ~ScriptedVendor() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  ScriptedVendor(const ScriptedVendor&) = delete;
  ScriptedVendor& operator=(const ScriptedVendor&) = delete;

  const std::string& port() const { return port_; }

  // The requests received so far, one JSON line each.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::ifstream in(requests_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits (polling the requests file, at most limit_ms) until n requests arrived.
  bool WaitForRequests(size_t n, int limit_ms = 30000) const {
    for (int waited = 0; waited < limit_ms; waited += 10) {
      if (Requests().size() >= n) return true;
      poll(nullptr, 0, 10);
    }
    return false;
  }

 private:
  fs::path requests_;
  pid_t pid_ = 0;
  std::string port_;
};

// A test with the scripted vendor: a fresh git workspace and the home folder configured for it.
class VendorTest : public CliTest {
 protected:
  void StartVendor(std::string_view script) {
    fs::remove_all(work());
    fs::create_directories(fs::path(work()) / ".git");
    vendor_.emplace(dir_ / "script.json", script, dir_ / "requests.jsonl");
    ASSERT_FALSE(vendor_->port().empty());
    ConfigureModel(vendor_->port());
  }

  std::optional<ScriptedVendor> vendor_;
};

}  // namespace kestovan::clitest
