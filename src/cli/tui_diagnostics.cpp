/*
 * Sends log records and stream output to a size-capped file while the terminal interface runs.
 * startTUIDiagnostics prepares the directory, removes old logs, opens a new file and installs a
 * logger that feeds the capped writer; the stream buffer feeds the same writer. Close puts the
 * previous log writer back, detaches the capped one and then closes the file. If no file can be
 * made, everything is still accepted but discarded.
 */
#include "cli/tui_diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <utility>

#include "base/format.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"

namespace kestovan::cli {

namespace {

// Pruning recognises logs by the same prefix and suffix that creation uses; after a change to
// either, older files would no longer be found.
constexpr std::string_view kTUILogPrefix = "cli-tui-";
constexpr std::string_view kTUILogSuffix = ".log";
constexpr auto kTUILogMaxAge = std::chrono::hours(7 * 24);

// The process-wide logger's records into the capped writer, in the text form.
class tuiDiagLogger final : public base::log::Writer {
 public:
  explicit tuiDiagLogger(std::shared_ptr<boundedDiagnosticWriter> w) : w_(std::move(w)) {}
  void Write(std::string_view record) override {
    if (w_) w_->Write(record);
  }

 private:
  std::shared_ptr<boundedDiagnosticWriter> w_;  // null: records are discarded
};

// A new "cli-tui-<digits>.log" in dir, created exclusively; -1 when none can be made.
int tuiDiagCreateLog(const std::string& dir, std::string& path) {
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = std::string(kTUILogPrefix) + std::to_string(rng() % 10000000000ULL) +
                       std::string(kTUILogSuffix);
    std::string candidate = (std::filesystem::path(dir) / name).string();
    // O_EXCL makes the open fail if the name exists, so no earlier log is ever overwritten. Mode
    // 0600 keeps the file to its owner.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      path = std::move(candidate);
      return fd;
    }
    // Only a name already taken is worth another try with a new number; other errors end the
    // search.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

// Reports all bytes as taken even when some are dropped, so callers never see a short write or an
// error from logging.
size_t boundedDiagnosticWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (bytes.empty() || dst_ < 0 || remaining_ <= 0) return bytes.size();
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, bytes.size()));
  if (fileutil::WriteAll(dst_, bytes.substr(0, want)) != 0) {
    remaining_ = 0;  // a broken or full file: everything later is dropped, with no marker
    return bytes.size();
  }
  remaining_ -= static_cast<int64_t>(want);
  // With 10 bytes left, a write of 15 stores the first 10, then the marker on its own line. The
  // marker is not counted against the limit.
  if (want < bytes.size() && !truncated_) {
    truncated_ = true;
    std::string marker = "\n";
    marker += kTUIDiagnosticLogLimitMarker;
    marker += "\n";
    fileutil::WriteAll(dst_, marker);
    remaining_ = 0;
  }
  return bytes.size();
}

void boundedDiagnosticWriter::Detach() {
  // Waits for a write in progress, so once this returns the descriptor is no longer used by the
  // writer.
  std::lock_guard lock(mu_);
  dst_ = -1;
}

tuiDiagnostics::tuiDiagnostics() = default;

int tuiDiagnostics::streamBuf::overflow(int c) {
  if (c != traits_type::eof() && owner_.writer_) {
    char ch = static_cast<char>(c);
    owner_.writer_->Write(std::string_view(&ch, 1));
  }
  // Never returns eof, so the stream does not go into a failed state when there is no writer.
  return traits_type::not_eof(c);
}

std::streamsize tuiDiagnostics::streamBuf::xsputn(const char* s, std::streamsize n) {
  if (owner_.writer_ && n > 0) owner_.writer_->Write(std::string_view(s, static_cast<size_t>(n)));
  return n;
}

void tuiDiagnostics::Close() {
  // A second call does nothing. Detaching comes before close, because the system may hand the same
  // descriptor number to another file, and a late record would end up there.
  std::call_once(close_, [this] {
    base::log::ReplaceWriterIf(logger_, previous_);
    if (writer_) writer_->Detach();
    if (file_ >= 0) ::close(file_);
    file_ = -1;
  });
}

std::string tuiDiagnosticLogDir(std::string_view home) {
  if (base::TrimSpace(home).empty()) return "";
  return (std::filesystem::path(std::string(home)) / "logs").string();
}

void pruneTUIDiagnosticLogs(std::string_view dir, base::Time now) {
  std::string folder(dir);
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  const base::Time cutoff = now - kTUILogMaxAge;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(kTUILogPrefix) || !name.ends_with(kTUILogSuffix)) continue;
    if (name.size() < kTUILogPrefix.size() + kTUILogSuffix.size()) continue;
    std::string path = folder + "/" + std::string(name);
    struct stat st {};
    // lstat judges a symbolic link by its own age and not its target's. Directories and entries
    // that cannot be examined are left alone.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto mtime = base::Time(std::chrono::duration_cast<base::Time::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime < cutoff) ::unlink(path.c_str());
  }
  ::closedir(d);
}

std::unique_ptr<tuiDiagnostics> startTUIDiagnostics(std::string_view home) {
  std::unique_ptr<tuiDiagnostics> d(new tuiDiagnostics());
  std::string dir = tuiDiagnosticLogDir(home);
  if (!dir.empty() && !fileutil::MkdirAll(dir, 0700)) {
    pruneTUIDiagnosticLogs(dir, std::chrono::system_clock::now());
    d->file_ = tuiDiagCreateLog(dir, d->path_);
    if (d->file_ >= 0) d->writer_ = std::make_shared<boundedDiagnosticWriter>(d->file_);
  }
  // Installed even without a file: its null writer then discards the records instead of leaving
  // them to the previous log writer.
  d->logger_ = std::make_shared<tuiDiagLogger>(d->writer_);
  d->previous_ = base::log::SetWriter(d->logger_);
  return d;
}

}  // namespace kestovan::cli
