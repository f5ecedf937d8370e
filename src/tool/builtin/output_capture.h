// The combined output of one foreground command run, as the "bash" tool and the user's "!"
// command keep it: everything up to a limit in memory; beyond it the first and the last half of
// the limit stay in memory and every byte goes to a temporary file named in the result, so a
// command that prints without end cannot exhaust memory.
//
// Shared with the run's output-copying task, which may outlive the caller after a cancellation:
// Close makes later writes (and their progress) go nowhere. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/fd.h"

namespace kestovan::tool::builtin {

// The most foreground output kept in memory; above it head and tail are kept (half each).
inline constexpr size_t kForegroundOutputLimit = size_t{8} << 20;

class ForegroundOutput {
 public:
  // progress, when set, sees every chunk as it is written (until Close).
  ForegroundOutput(size_t limit, std::function<void(std::string_view)> progress);

  void Write(std::string_view data);
  // Stops taking output; returns the result text (head, a line naming the file with the whole
  // output, tail when the limit was passed).
  std::string Close();

 private:
  void startSpill();
  void spill(std::string_view data);

  const size_t limit_;
  const size_t half_;
  std::mutex mu_;
  std::function<void(std::string_view)> progress_;
  bool closed_ = false;
  bool spilling_ = false;
  uint64_t total_ = 0;
  std::string head_;
  std::string tail_;
  fileutil::Fd spill_fd_;
  std::string spill_path_;
  base::Error spill_err_;
};

}  // namespace kestovan::tool::builtin
