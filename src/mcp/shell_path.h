// The PATH of the user's login shell. A program started from a desktop entry or another
// non-interactive parent often lacks the folders the user's shell profile adds (where npx, uvx
// and bunx live); stdio servers are looked up with those folders too.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"

namespace kestovan::mcp {

// The upper bound of one probe of the login shell, whatever the caller's context allows.
inline constexpr base::Duration kShellPATHProbeLimit = std::chrono::seconds(10);

// The login shell: SHELL (through the environment facade), else the account record's shell; empty
// when neither names one.
std::string loginShell();

// The PATH between the probe's markers in the shell's output, noise around them ignored; empty
// when the markers are missing.
std::string shellPATHFromOutput(std::string_view output);

// Runs the login shell with "-l -i -c" and a script that prints PATH between markers, in a session
// of its own without a terminal, standard input from the null device and the child environment of
// every child process; bounded by ctx and kShellPATHProbeLimit. Empty when there is no shell, it
// fails to start, or its output holds no markers.
std::string defaultStdioShellPATH(const base::Context& ctx);

// A once-computed shell PATH in front of a probe. Concurrent first callers share one probe; a
// caller that waits for another's probe gives up with an empty text when its own context ends.
// A probe's result is kept unless it is empty and its caller's context ended by then.
class ShellPATHCache {
 public:
  using Probe = std::function<std::string(const base::Context&)>;
  explicit ShellPATHCache(Probe probe) : probe_(std::move(probe)) {}
  ShellPATHCache(const ShellPATHCache&) = delete;
  ShellPATHCache& operator=(const ShellPATHCache&) = delete;

  std::string Get(const base::Context& ctx);

 private:
  const Probe probe_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> cached_;
  bool running_ = false;
};

// The process-wide cache in front of defaultStdioShellPATH.
std::string cachedShellPATH(const base::Context& ctx);

// Replaces the process-wide cache by a fresh one in front of probe for its lifetime (tests).
class ScopedShellPATHProbe {
 public:
  explicit ScopedShellPATHProbe(ShellPATHCache::Probe probe);
  ~ScopedShellPATHProbe();
  ScopedShellPATHProbe(const ScopedShellPATHProbe&) = delete;
  ScopedShellPATHProbe& operator=(const ScopedShellPATHProbe&) = delete;

 private:
  std::shared_ptr<ShellPATHCache> saved_;
};

}  // namespace kestovan::mcp
