// Starting a program for a test with its standard streams set up as the test needs them (a
// pseudo-terminal's slave, files, /dev/null), for the end-to-end tests that run built programs.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kestovan::testsupport {

// Starts the program argv[0] (a path) with the arguments argv and exactly the environment env
// ("NAME=value" lines) in the folder cwd. streams adds the file actions that set up its standard
// streams. With own_session it runs in a session of its own, so that the first terminal it opens
// becomes its controlling terminal. It starts with no signal blocked, whatever the caller's mask
// (a program that blocks signals for itself must not find the test's mask already in place).
// The pid, or -1 when it could not start.
inline pid_t SpawnProgram(std::vector<std::string> argv, std::vector<std::string> env,
                          const std::string& cwd,
                          const std::function<void(posix_spawn_file_actions_t*)>& streams,
                          bool own_session) {
  std::vector<char*> argv_ptrs, env_ptrs;
  for (std::string& a : argv) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  for (std::string& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams) streams(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(
      &attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | (own_session ? POSIX_SPAWN_SETSID : 0)));
  pid_t pid = -1;
  const int rc = argv.empty() ? -1
                              : posix_spawn(&pid, argv_ptrs[0], &actions, &attr, argv_ptrs.data(),
                                            env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

}  // namespace kestovan::testsupport
