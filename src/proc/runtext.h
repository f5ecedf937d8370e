// The texts that report how a command run ended, shared by every runner of commands (the shell
// tool's foreground runs and the background jobs), so that a time limit, an exit status and a
// signal read the same wherever they are shown. Durations use base::FormatDuration ("2m0s");
// exit statuses and signals use ExitError's texts ("exit status 2", "signal: killed").
#pragma once

#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "proc/command.h"

namespace kestovan::proc {

// "command timed out (> 2m0s)".
inline base::Error TimedOutError(base::Duration limit) {
  return base::Errorf("command timed out (> {})", base::FormatDuration(limit));
}

// "command exited: exit status 2", wrapping err so that ExitCode and Is still see it.
inline base::Error ExitedError(const base::Error& err) {
  return base::Errorf("command exited: {}", err);
}

}  // namespace kestovan::proc
