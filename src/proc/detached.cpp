#include "proc/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "childenv/childenv.h"
#include "fileutil/fd.h"
#include "proc/command.h"
#include "proc/process.h"
#include "proc/spawnattrs.h"

namespace kestovan::proc {

base::Result<int> StartDetached(const DetachedSpec& spec) {
  if (spec.Path.empty()) return base::Fail(base::NewError("proc: no program to start"));
  if (base::Error err = RefuseNul("program path", spec.Path)) return base::Fail(err);
  if (base::Error err = RefuseNul("working folder", spec.Dir)) return base::Fail(err);
  auto found = LookPath(spec.Path);
  if (!found) return base::Fail(found.error());
  const std::string path = std::move(*found);
  if (!spec.Dir.empty()) {
    struct stat st {};
    if (::stat(spec.Dir.c_str(), &st) != 0) {
      const int err = errno;
      return base::Fail(base::ErrnoError("chdir " + spec.Dir, err));
    }
    if (!S_ISDIR(st.st_mode)) return base::Fail(base::ErrnoError("chdir " + spec.Dir, ENOTDIR));
  }

  // The null device on all three streams: one descriptor above the standard ones (so that dup2
  // onto 0, 1 and 2 never meets itself), opened for both directions.
  fileutil::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return base::Fail(base::ErrnoError("proc: open /dev/null"));
  if (null.get() <= 2) {
    const int moved = ::fcntl(null.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return base::Fail(base::ErrnoError("proc: dup"));
    null.Reset(moved);
  }

  // Everything the child needs is built before the spawn.
  std::vector<std::string> env = childenv::ProcessEnv();
  std::vector<std::string> argv_store;
  argv_store.reserve(spec.Args.size() + 1);
  argv_store.push_back(spec.Path);
  argv_store.insert(argv_store.end(), spec.Args.begin(), spec.Args.end());
  auto argv = CStrings(argv_store, "argument");
  if (!argv) return base::Fail(argv.error());
  auto envp = CStrings(env, "environment entry");
  if (!envp) return base::Fail(envp.error());

  SpawnAttrs sa;
  for (int target = 0; target <= 2; ++target) {
    posix_spawn_file_actions_adddup2(&sa.actions, null.get(), target);
  }
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (!spec.Dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, spec.Dir.c_str());
  // A group of its own in our session; default dispositions and an empty mask.
  posix_spawnattr_setflags(&sa.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&sa.attr, &all);

  pid_t pid = 0;
  {
    // Registered from before the child exists, so the orphan reaper never takes an early exit of
    // it for somebody else's; then abandoned to that reaper, which collects it once it ends.
    SpawnGuard spawning;
    const int rc =
        ::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv->data(), envp->data());
    if (rc != 0) return base::Fail(base::ErrnoError("fork/exec " + path, rc));
    RegisterChild(pid);
  }
  UnregisterChild(pid, /*abandoned=*/true);
  return static_cast<int>(pid);
}

}  // namespace kestovan::proc
