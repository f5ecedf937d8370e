// A second process holding a configuration edit lock file, for tests of what another process's
// lock does to this one.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace kestovan::config::testing {

// A second process (flock(1)) holding a lock file until its standard input closes.
class FlockHolder {
 public:
  explicit FlockHolder(const std::string& lock_path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {"flock", "-x", lock_path, "sh", "-c", "echo held; cat"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "flock", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) pid_ = -1;
  }

  // Blocks until the child reports that it holds the lock (or exits).
  bool WaitHeld() {
    std::string got;
    char c;
    while (got.size() < 5 && ::read(stdout_, &c, 1) == 1) got.push_back(c);
    return got == "held\n";
  }

  void Release() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  ~FlockHolder() {
    Release();
    if (stdout_ >= 0) ::close(stdout_);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace kestovan::config::testing
