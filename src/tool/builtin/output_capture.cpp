/*
 * Collects command output under one mutex, in memory until a write would pass the limit, then in a
 * temporary file plus a head and a tail. Write enters the spilling state at most once, through
 * startSpill, and never leaves it; from then on each chunk goes to the file before head_ and tail_
 * share it out. Close ends collecting and builds the text from the state reached.
 */
#include "tool/builtin/output_capture.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/env.h"
#include "base/format.h"

namespace kestovan::tool::builtin {

ForegroundOutput::ForegroundOutput(size_t limit, std::function<void(std::string_view)> progress)
    : limit_(limit), half_(limit / 2), progress_(std::move(progress)) {}

void ForegroundOutput::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Runs with mu_ held, so the callback must not call Write or Close on this object.
  if (progress_) progress_(data);
  total_ += data.size();
  if (!spilling_) {
    if (head_.size() + data.size() <= limit_) {
      head_.append(data);
      return;
    }
    startSpill();
  }
  spill(data);
  // With limit 10, writes of 4 and 9 bytes leave 5 bytes in head_ and 8 in tail_; Close then cuts
  // the tail to 5 and reports 3 left out.
  if (head_.size() < half_) {
    const size_t take = std::min(half_ - head_.size(), data.size());
    head_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
  tail_.append(data);
  // Trim in large steps so that keeping the tail stays linear.
  if (tail_.size() > 2 * half_) tail_.erase(0, tail_.size() - half_);
}

std::string ForegroundOutput::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  progress_ = nullptr;
  if (!spilling_) return std::move(head_);
  if (tail_.size() > half_) tail_.erase(0, tail_.size() - half_);
  const uint64_t omitted = total_ - head_.size() - tail_.size();
  std::string where =
      spill_err_ ? fmt::format("the whole output could not be kept: {}", spill_err_.Message())
                 : fmt::format("the whole output is in {}", spill_path_);
  std::string out = std::move(head_);
  out += fmt::format("\n\n[output truncated: {} bytes in all, {} bytes left out here; {}]\n\n",
                     total_, omitted, where);
  out += tail_;
  spill_fd_ = fileutil::Fd();
  return out;
}

void ForegroundOutput::startSpill() {
  spilling_ = true;
  std::string dir = base::env::Lookup("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  std::string templ = dir + "/kestovan-bash-XXXXXX.log";
  // 4 is the length of ".log"; the X characters are replaced in place, so templ then holds the
  // real name.
  int fd = mkostemps(templ.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    spill_err_ = base::Errorf("create temporary file in {}: {}", dir, std::strerror(errno));
  } else {
    spill_fd_ = fileutil::Fd(fd);
    spill_path_ = templ;
  }
  // Must come before head_ is cut and before Write spills the new chunk, or the file would lose
  // bytes or their order.
  spill(head_);
  // head_ already holds the start; from now on it stays at most half the limit.
  if (head_.size() > half_) {
    tail_ = head_.substr(half_);
    head_.resize(half_);
  }
}

void ForegroundOutput::spill(std::string_view data) {
  if (!spill_fd_) return;
  while (!data.empty()) {
    ssize_t n = ::write(spill_fd_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      spill_err_ = base::Errorf("write {}: {}", spill_path_, std::strerror(errno));
      // Without a descriptor later calls return at once, so this error stays the one Close
      // reports.
      spill_fd_ = fileutil::Fd();
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kestovan::tool::builtin
