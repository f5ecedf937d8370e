// A temporary program home, state folder and git workspace for the Build benchmarks: the OS
// account and folders point into the tree; the user file and its credentials are written by the
// benchmark.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "base/env.h"
#include "boot/build.h"
#include "config/editlock.h"
#include "paths/locations.h"

namespace kestovan::bootbench {

// Missing parent folders are created first because an ofstream does not create directories. An
// existing file at the path is overwritten.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

struct Tree {
  Tree() {
    // mkdtemp replaces the trailing X characters in place, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kestovan-boot-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    home = root + "/home";
    state_dir = root + "/state";
    work = root + "/work";
    std::filesystem::create_directories(home + "/.kestovan");
    std::filesystem::create_directories(work + "/.git");
    std::filesystem::create_directories(state_dir);
    env.emplace(std::map<std::string, std::string>{{"HOME", home},
                                                   {"KESTOVAN_HOME", home + "/.kestovan"},
                                                   {"KESTOVAN_STATE_HOME", state_dir}});
    paths::OSFolders f;
    // Each lambda holds its own copy of the home path, so the lookups do not depend on this
    // object's members.
    f.user_home_dir = [h = home] { return h; };
    f.user_config_dir = [h = home] { return h + "/.config"; };
    f.user_cache_dir = [h = home] { return h + "/.cache"; };
    folders.emplace(std::move(f));
    account.emplace([h = home]() -> base::Result<paths::OSAccount> {
      return paths::OSAccount{"4242", "bench", h};
    });
  }
  ~Tree() {
    // The overrides end in the reverse of the order they were set up, and before remove_all, so
    // none of them is left naming a deleted folder.
    account.reset();
    folders.reset();
    env.reset();
    std::filesystem::remove_all(root);
  }

  boot::Options Opts() {
    boot::Options o;
    o.WorkspaceRoot = work;
    o.SessionDir = state_dir + "/sessions";
    // The options keep a pointer into this Tree, so the Tree must outlive every build that uses
    // them.
    o.Stderr = &warnings;
    return o;
  }

  std::string root, home, state_dir, work;
  std::ostringstream warnings;
  // These are optional so that the constructor can fill them once the paths are known and the
  // destructor can end them before the folder goes.
  std::optional<base::env::ScopedOverride> env;
  std::optional<paths::ScopedOSFolders> folders;
  std::optional<config::ScopedOSAccountLookup> account;
};

}  // namespace kestovan::bootbench
