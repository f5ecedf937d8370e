// Repair mutation locks: one lock file per canonical target path in a folder derived from the
// operating system's cache folder alone, so every program of the system meets the same files
// whatever its own settings say. Sets are taken in one global order (ascending canonical bytes),
// so two programs locking overlapping sets never wait on each other in a cycle.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/unicode.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "repair/repair.h"

namespace kestovan::repair {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDefaultLockTimeout = 5s;

// The held locks of one set, released last first exactly once, from whichever thread asks first.
class heldRepairLocks {
 public:
  void Add(base::Releaser lock) { locks_.push_back(std::move(lock)); }
  void ReleaseAll() {
    std::lock_guard guard(mu_);
    while (!locks_.empty()) {
      locks_.back().Release();
      locks_.pop_back();
    }
  }

 private:
  std::mutex mu_;
  std::vector<base::Releaser> locks_;
};

}  // namespace

base::Result<base::Releaser> lockRepairMutationsTimeout(base::Duration timeout,
                                                        const std::vector<std::string>& targets,
                                                        base::Clock& clock) {
  const std::string dir = paths::RepairMutationLockDir();
  if (dir.empty()) {
    return base::Fail(
        base::NewError("lock repair mutations: OS user cache directory is unavailable"));
  }
  if (base::Error err = fileutil::MkdirAll(dir, 0700)) {
    return base::Fail(base::Errorf("lock repair mutations: create lock directory: {}", err));
  }

  std::vector<std::string> canonical;
  for (const std::string& target : targets) {
    if (base::TrimUnicodeSpace(target).empty()) continue;
    std::string key = canonicalRepairPath(target);
    if (std::find(canonical.begin(), canonical.end(), key) == canonical.end()) {
      canonical.push_back(std::move(key));
    }
  }
  if (canonical.empty()) return base::Releaser([] {});
  std::sort(canonical.begin(), canonical.end());

  // One deadline for the whole set: waiting for the first lock uses up time of the last.
  auto [ctx, end_deadline] =
      base::WithTimeout(base::Background(), timeout > 0s ? timeout : kDefaultLockTimeout, clock);
  auto held = std::make_shared<heldRepairLocks>();
  for (const std::string& key : canonical) {
    const std::string lock_path = paths::Join({dir, base::Sha256Hex(key) + ".lock"});
    auto lock = filelock::Acquire(ctx, lock_path, clock);
    if (!lock) {
      held->ReleaseAll();
      end_deadline();
      return base::Fail(base::Errorf("lock repair mutations: {}", lock.error()));
    }
    held->Add(std::move(*lock));
  }
  end_deadline();
  return base::Releaser([held] { held->ReleaseAll(); });
}

}  // namespace kestovan::repair
