// The pool behind readFileWithTimeout: kPendingFileReads reader threads started on first use and
// never joined. A read that blocks in the kernel (a folder on a drive that does not answer, a
// named pipe without a writer) keeps its thread and its slot until it really ends; the caller
// stops waiting at its limit, and the result, held by shared ownership, is dropped then.
#include "desktop/file_reads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/format.h"
#include "fileutil/encoding/encoding.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

// One read's outcome, shared by the reader and the caller, whichever lasts longer.
struct pendingRead {
  std::mutex mu;
  std::condition_variable done;
  std::optional<base::Result<std::string>> result;  // mu
};

class fileReadPool {
 public:
  // The read queued, or nullptr when every slot is taken.
  std::shared_ptr<pendingRead> submit(std::string path) {
    auto read = std::make_shared<pendingRead>();
    {
      std::lock_guard lock(mu_);
      if (pending_ >= kPendingFileReads) return nullptr;
      ++pending_;
      startReadersLocked();
      queue_.push_back(job{std::move(path), read});
    }
    work_.notify_one();
    return read;
  }

 private:
  struct job {
    std::string path;
    std::shared_ptr<pendingRead> read;
  };

  void startReadersLocked() {
    if (started_) return;
    started_ = true;
    // The readers live as long as the process: one may be stuck in a read that never ends, and
    // exit must not wait for it.
    for (int i = 0; i < kPendingFileReads; ++i) std::thread([this] { serve(); }).detach();
  }

  void serve() {
    for (;;) {
      job j;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [this] { return !queue_.empty(); });
        j = std::move(queue_.front());
        queue_.pop_front();
      }
      base::Result<std::string> result = fileutil::encoding::ReadFileUTF8(j.path);
      {
        std::lock_guard lock(mu_);
        --pending_;  // the slot is free once the read has ended
      }
      {
        std::lock_guard lock(j.read->mu);
        j.read->result = std::move(result);
      }
      j.read->done.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<job> queue_;  // mu_
  int pending_ = 0;        // mu_: reads queued or running
  bool started_ = false;   // mu_
};

fileReadPool& readPool() {
  // Never destroyed: detached readers use it until the process ends.
  static fileReadPool* pool = new fileReadPool();
  return *pool;
}

}  // namespace

base::Result<std::string> readFileWithTimeout(std::string_view path,
                                              std::chrono::milliseconds limit) {
  if (limit <= std::chrono::milliseconds::zero()) {
    return fileutil::encoding::ReadFileUTF8(std::string(path));
  }
  std::shared_ptr<pendingRead> read = readPool().submit(std::string(path));
  if (!read) return base::Fail(base::NewError("too many pending file reads"));
  std::unique_lock lock(read->mu);
  if (!read->done.wait_for(lock, limit, [&] { return read->result.has_value(); })) {
    return base::Fail(base::Errorf("timed out after {} reading {}", base::FormatDuration(limit),
                                   paths::Base(path)));
  }
  return std::move(*read->result);
}

}  // namespace kestovan::desktop
