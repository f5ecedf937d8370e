/*
 * Runs the chat's diagnostic log against real files in a temporary folder: where records go
 * between start and close, what happens without a usable folder, which old files are pruned, and
 * how the capped writer acts at its limit and after a failed write. The log tests share the
 * process's installed writer, so what Close puts back depends on what was there before the start.
 * The capped writer's tests bypass the log and drive it on a bare descriptor.
 */
#include "cli/tui_diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::cli {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;

class tuiDiagRecorder final : public log::Writer {
 public:
  void Write(std::string_view record) override { records.emplace_back(record); }
  std::vector<std::string> records;
};

class TUIDiagnosticsTest : public ::testing::Test {
 protected:
  // The writer is process-wide: one left installed would reach the next test, and the discard test
  // counts on finding null before its start.
  void TearDown() override { log::SetWriter(nullptr); }
  testsupport::TempDir dir_{"kestovan-tui-diag-"};
};

TEST_F(TUIDiagnosticsTest, RecordsGoToAPrivateFileUntilClose) {
  auto before = std::make_shared<tuiDiagRecorder>();
  log::SetWriter(before);
  const std::string home = dir_ / "home";
  auto diag = startTUIDiagnostics(home);
  ASSERT_FALSE(diag->Path().empty());
  EXPECT_EQ(fs::path(diag->Path()).parent_path(), fs::path(home) / "logs");
  const std::string name = fs::path(diag->Path()).filename();
  EXPECT_TRUE(name.starts_with("cli-tui-") && name.ends_with(".log")) << name;

  log::Info("chat: started", {{"model", "local/m1"}, {"note", "two words"}});
  log::Debug("dropped");
  diag->Stream() << "warning: build note\n";
  diag->Close();
  log::Info("after close");

  struct stat st {};
  ASSERT_EQ(::stat((fs::path(home) / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(diag->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = testsupport::FileText(diag->Path());
  // A value with a space is quoted, as msg and note are, while local/m1 stands bare.
  EXPECT_NE(text.find(" level=INFO msg=\"chat: started\" model=local/m1 note=\"two words\"\n"),
            std::string::npos)
      << text;
  // Stream text lands as it is, without level or keys. Being last, it also shows that "after
  // close" did not reach the file.
  EXPECT_TRUE(text.ends_with("warning: build note\n")) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  // The writer from before the start is back and got only the record after the close.
  EXPECT_EQ(log::CurrentWriter(), before);
  ASSERT_EQ(before->records.size(), 1u);
  EXPECT_NE(before->records[0].find("after close"), std::string::npos);

  // A second start makes a file of its own.
  auto again = startTUIDiagnostics(home);
  EXPECT_NE(again->Path(), diag->Path());
}

TEST_F(TUIDiagnosticsTest, WithoutALogFolderRecordsAreDiscarded) {
  std::ofstream(dir_ / "plain-file") << "x";
  // Two blank homes, which give no log folder at all, and a regular file, under which no "logs"
  // folder can be made.
  for (const std::string& home : {std::string(), std::string("  "), dir_ / "plain-file"}) {
    auto diag = startTUIDiagnostics(home);
    EXPECT_EQ(diag->Path(), "") << home;
    // Discarding is the work of an installed writer; null is only the state found before the
    // start, which Close brings back.
    EXPECT_NE(log::CurrentWriter(), nullptr);
    log::Info("nowhere");
    diag->Stream() << "warning\n";
    diag->Close();
    EXPECT_EQ(log::CurrentWriter(), nullptr);
  }
  EXPECT_EQ(tuiDiagnosticLogDir(""), "");
  EXPECT_EQ(tuiDiagnosticLogDir("/h"), "/h/logs");
}

TEST_F(TUIDiagnosticsTest, CloseLeavesAWriterInstalledMeanwhile) {
  auto diag = startTUIDiagnostics(dir_ / "home");
  auto other = std::make_shared<tuiDiagRecorder>();
  log::SetWriter(other);
  diag->Close();
  diag->Close();
  EXPECT_EQ(log::CurrentWriter(), other);
  // Our logger, put back by somebody later, writes nothing into the closed file.
  auto size = fs::file_size(diag->Path());
  log::Info("late");
  EXPECT_EQ(fs::file_size(diag->Path()), size);
}

TEST_F(TUIDiagnosticsTest, PruneRemovesOnlyOldLogFiles) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs / "cli-tui-dir.log");
  // Eight days, one past the seven-day limit. last_write_time needs the file clock, while the
  // prune is given system time.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(8 * 24);
  // Only the first name is both old and of the exact form; each other one misses a single
  // condition: age, ending, prefix or letter case.
  struct Entry {
    std::string name;
    bool aged;
    bool kept;
  } entries[] = {
      {"cli-tui-1.log", true, false},    {"cli-tui-2.log", false, true},
      {"cli-tui-3.log.bak", true, true}, {"other.log", true, true},
      {"CLI-TUI-4.log", true, true},     {"cli-tui-5.LOG", true, true},
  };
  for (const auto& e : entries) {
    std::ofstream(logs / e.name) << "x";
    if (e.aged) fs::last_write_time(logs / e.name, old);
  }
  fs::last_write_time(logs / "cli-tui-dir.log", old);

  pruneTUIDiagnosticLogs(logs.string(), std::chrono::system_clock::now());
  for (const auto& e : entries) EXPECT_EQ(fs::exists(logs / e.name), e.kept) << e.name;
  EXPECT_TRUE(fs::is_directory(logs / "cli-tui-dir.log"));
  pruneTUIDiagnosticLogs(dir_ / "missing", std::chrono::system_clock::now());

  // The start prunes too.
  std::ofstream(logs / "cli-tui-6.log") << "x";
  fs::last_write_time(logs / "cli-tui-6.log", old);
  startTUIDiagnostics(dir_.path())->Close();
  EXPECT_FALSE(fs::exists(logs / "cli-tui-6.log"));
}

// The cap: a record that crosses 4 MiB is cut there and followed by the marker; one that ends
// exactly there is whole and no marker follows; later records are dropped either way.
TEST_F(TUIDiagnosticsTest, BoundedWriterCapsAtExactly4MiB) {
  const std::string marker =
      "\nkestovan: CLI TUI diagnostic log limit reached; further diagnostics omitted\n";
  // Four chunks of 1048575 bytes make 4194300, 4 short of the cap of 4194304. Four more bytes then
  // fit exactly; of ten, four are kept and six give way to the marker.
  const std::string chunk(1024 * 1024 - 1, 'a');
  for (bool exact : {false, true}) {
    const std::string path = dir_ / (exact ? "exact.log" : "cross.log");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    boundedDiagnosticWriter w(fd);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(w.Write(chunk), chunk.size());
    const std::string last(exact ? 4 : 10, 'z');
    EXPECT_EQ(w.Write(last), last.size());
    EXPECT_EQ(w.Write("dropped\n"), 8u);
    EXPECT_EQ(w.Write(""), 0u);
    ::close(fd);

    std::string text = testsupport::FileText(path);
    std::string want = std::string(4 * chunk.size(), 'a') + "zzzz";
    ASSERT_EQ(want.size(), 4194304u);
    if (!exact) want += marker;
    EXPECT_EQ(text.size(), want.size()) << exact;
    // Compared as a bool so that a failure does not print 4 MiB of text.
    EXPECT_TRUE(text == want) << exact;
  }
}

TEST_F(TUIDiagnosticsTest, BoundedWriterStopsAfterAFailedWrite) {
  // Each write to /dev/full fails with ENOSPC. The limit of 100 is far above the 7 bytes, so the
  // cap plays no part.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  boundedDiagnosticWriter w(fd, 100);
  EXPECT_EQ(w.Write("record\n"), 7u);
  ::close(fd);
  // The writer gave up: nothing more reaches the descriptor, now another file's.
  const std::string path = dir_ / "reused.log";
  int reused = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // open returns the lowest free number, so the one just closed comes back. With another number
  // the empty file below would prove nothing, hence the ASSERT.
  ASSERT_EQ(reused, fd);
  EXPECT_EQ(w.Write("more\n"), 5u);
  ::close(reused);
  EXPECT_EQ(testsupport::FileText(path), "");
}

}  // namespace
}  // namespace kestovan::cli
