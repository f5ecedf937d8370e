// The chat's diagnostic log. While the full-screen chat runs nothing may reach the terminal
// behind its back, so every structured log record of the process goes, in the key=value text
// form, into one capped file "<home>/logs/cli-tui-<random>.log" (the folder 0700, the file created
// exclusively with 0600), or nowhere when that file cannot be made. Each start prunes the log
// files of that form older than seven days.
//
//   auto diag = startTUIDiagnostics(paths::KestovanHomeDir());
//   ... build warnings to diag->Stream(), records through base::log ...
//   diag->Close();  // the writer in force before the start comes back
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"

namespace kestovan::cli {

// How many bytes of records one chat run keeps (the limit marker comes on top).
inline constexpr int64_t kTUIDiagnosticLogLimit = 4 * 1024 * 1024;
inline constexpr std::string_view kTUIDiagnosticLogLimitMarker =
    "kestovan: CLI TUI diagnostic log limit reached; further diagnostics omitted";

// A writer over a file descriptor that keeps at most `remaining` bytes. Write always reports the
// whole input as taken, so logging can never fail or block on a full or broken file: what does
// not fit is dropped, a record that crosses the limit is cut there and followed by a line break,
// the marker and a line break; after a failed or short write everything is dropped, without a
// marker. The descriptor is not owned.
class boundedDiagnosticWriter {
 public:
  explicit boundedDiagnosticWriter(int dst, int64_t remaining = kTUIDiagnosticLogLimit)
      : dst_(dst), remaining_(remaining) {}
  size_t Write(std::string_view bytes);
  // Drops everything from now on (the file is about to be closed).
  void Detach();

 private:
  std::mutex mu_;
  int dst_;
  int64_t remaining_;
  bool truncated_ = false;
};

// One chat run's diagnostic log.
class tuiDiagnostics {
 public:
  ~tuiDiagnostics() { Close(); }
  tuiDiagnostics(const tuiDiagnostics&) = delete;
  tuiDiagnostics& operator=(const tuiDiagnostics&) = delete;

  // Puts back the writer that was installed before the start, but only while this run's is still
  // the installed one (a writer somebody installed in the meantime stays); closes the file.
  // Once only; later calls do nothing.
  void Close();
  // The log file's path; "" when records are discarded.
  const std::string& Path() const { return path_; }
  // A stream into the same capped file (discarding when there is none), for build warnings.
  std::ostream& Stream() { return stream_; }

 private:
  friend std::unique_ptr<tuiDiagnostics> startTUIDiagnostics(std::string_view home);
  tuiDiagnostics();

  class streamBuf final : public std::streambuf {
   public:
    explicit streamBuf(const tuiDiagnostics& owner) : owner_(owner) {}

   protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    const tuiDiagnostics& owner_;
  };

  std::shared_ptr<base::log::Writer> previous_;
  std::shared_ptr<base::log::Writer> logger_;
  std::shared_ptr<boundedDiagnosticWriter> writer_;  // null: discard
  int file_ = -1;
  std::string path_;
  std::once_flag close_;
  streamBuf buf_{*this};
  std::ostream stream_{&buf_};
};

// Never fails: without a usable "logs" folder or file the records are discarded.
std::unique_ptr<tuiDiagnostics> startTUIDiagnostics(std::string_view home);
// "<home>/logs"; "" for a blank home.
std::string tuiDiagnosticLogDir(std::string_view home);
// Removes the files "cli-tui-*.log" (exact case; not folders) of dir modified before now minus
// seven days. Failures are ignored; an entry whose information cannot be read stays.
void pruneTUIDiagnosticLogs(std::string_view dir, base::Time now);

}  // namespace kestovan::cli
