// Starting a child that outlives its starter: a server this program brings up for later
// clients, which nothing here waits for, cancels or stops.
//
// A detached child, like every child of this layer:
//   - gets the environment childenv::ProcessEnv() builds from the environment facade;
//   - leads a process group of its own, so that a terminal's interrupt or stop aimed at the
//     starter's group spares it; it stays in the starter's session (no new session);
//   - inherits no descriptor but its three standard streams, which are the null device, so that
//     nothing it prints mixes into the starter's output and it never reads the starter's input;
//   - starts with default signal dispositions and an empty signal mask, whatever the starting
//     thread blocks.
// Nothing joins a waiter for it: the child is handed to this layer's orphan reaper (process.h)
// at once, which collects it when it ends while the starter still runs; after the starter has
// ended the system's reaper does.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kestovan::proc {

struct DetachedSpec {
  // The program: a path with a "/" as it is, a bare name looked up in PATH (see LookPath).
  std::string Path;
  // The arguments after the program's name (the child sees Path as its name).
  std::vector<std::string> Args;
  // The working folder; empty: ours.
  std::string Dir;
};

// Starts the described program detached (see above) and returns its pid. Fails when the program
// cannot be found or started ("fork/exec <path>: <cause>"), and when its path, folder, an argument
// or an environment entry holds a NUL byte ("proc: <what> contains a NUL byte"); nothing is left
// behind then.
base::Result<int> StartDetached(const DetachedSpec& spec);

}  // namespace kestovan::proc
