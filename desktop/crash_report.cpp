// The desktop's pending crash queue, the device description and the text scrubbing.
#include "desktop/crash_report.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "crashreport/crashreport.h"
#include "fileutil/atomic.h"
#include "paths/locations.h"

namespace kestovan::desktop {

namespace fs = std::filesystem;

namespace {

constexpr size_t kKeepPending = 10;

// Naming, creating and trimming take turns within the process.
std::mutex& queueLock() {
  // A function-local static is built on first use, and C++ makes that safe when several threads
  // arrive at once. The lock does not reach other processes; their file names differ by pid.
  static std::mutex mu;
  return mu;
}

// A queue file: not a folder, named "<something>.json" exactly.
bool isQueueFile(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_directory(ec)) return false;
  return entry.path().filename().string().ends_with(".json");
}

// The queue files of dir in ascending name order (= the order written); empty when unreadable.
std::vector<fs::path> queueFiles(const std::string& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A read error while stepping ends the loop, so the files found up to then are still returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (isQueueFile(*it)) out.push_back(it->path());
  }
  // Comparing names as plain text matches time order because the leading nanosecond count has 19
  // digits for every date from 2001 to 2286.
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

// The first "model name" line wins, since the file repeats it for each processor. Trimming drops
// the tab before the colon; the result is empty when no line has that key.
std::string cpuModelName() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (base::TrimUnicodeSpace(std::string_view(line).substr(0, colon)) != "model name") continue;
    return std::string(base::TrimUnicodeSpace(std::string_view(line).substr(colon + 1)));
  }
  return {};
}

}  // namespace

std::string pendingCrashDir() {
  return (fs::path(paths::userSupportDir()) / "crash-pending").string();
}

bool writePendingReport(const crashReport& report) {
  return writePendingReportTo(pendingCrashDir(), report);
}

bool writePendingReportTo(const std::string& dir, const crashReport& report) {
  // Shared by all queue folders of the process, so two reports with the same clock reading still
  // get different names.
  static std::atomic<uint64_t> seq{0};
  const std::string data = base::CompactJson(report.ToJson());
  if (fileutil::MkdirAll(dir, 0700)) return false;
  std::lock_guard lock(queueLock());
  // Read under the lock, so that a report named later does not carry an earlier reading unless the
  // system clock is set back.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string path =
      fmt::format("{}/{}-{}-{}.json", dir, now, ::getpid(), seq.fetch_add(1) + 1);
  // Created whole under its final name, never over an existing file: the uploader of a later
  // start reads only complete reports.
  if (fileutil::AtomicCreateFile(path, data, 0600)) return false;
  std::vector<fs::path> files = queueFiles(dir);
  // Written as a sum because files.size() - kKeepPending would wrap around for a short queue. With
  // 12 files, indexes 0 and 1 go; with 10 or fewer, none.
  for (size_t i = 0; i + kKeepPending < files.size(); ++i) {
    std::error_code ignored;
    // A failed removal does not change the result: the new report is already stored.
    fs::remove(files[i], ignored);
  }
  return true;
}

deviceInfo collectDeviceInfo() {
  deviceInfo d;
  utsname uts{};
  if (::uname(&uts) == 0) d.OSVersion = fmt::format("{} {}", uts.sysname, uts.release);
  d.CPU = cpuModelName();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) d.Cores = CPU_COUNT(&set);
  // Reached when the affinity call fails, for instance because the machine has more processors
  // than cpu_set_t can hold. The lower bound of 1 also covers sysconf returning -1.
  if (d.Cores <= 0) d.Cores = std::max<long>(1, ::sysconf(_SC_NPROCESSORS_ONLN));
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    const uint64_t bytes = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    // Adding 2^29, half a gibibyte, before the shift rounds to nearest: 7.6 GiB gives 8 and 7.4
    // GiB gives 7.
    d.RAMGb = static_cast<int64_t>((bytes + (uint64_t{1} << 29)) >> 30);
  }
  return d;
}

std::string sanitizeCrashText(std::string_view text, size_t limit) {
  return crashreport::sanitizeText(text, limit);
}

}  // namespace kestovan::desktop
