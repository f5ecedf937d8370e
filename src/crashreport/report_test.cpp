// Stored reports in a real folder: capture, the kept ten, listing, loading, removing, the preview
// and the raw stacks of fatal signals.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "crashreport/crashreport.h"
#include "crashreport/signal_stack.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::crashreport {
namespace {

namespace fs = std::filesystem;
using testsupport::FileText;
using testsupport::WriteFile;

class ReportStore : public ::testing::Test {
 protected:
  std::string home() const { return dir_.path(); }
  std::string folder() const { return ReportDir(home()); }

  // A valid stored report named for the given time.
  std::string Store(int64_t nanos, std::string_view version = "v1") {
    std::string id = fmt::format("{:020d}-7-{:016x}", nanos, nanos);
    Report r;
    r.Kind = "crash";
    r.Version = std::string(version);
    r.OS = "linux";
    r.Arch = "amd64";
    r.Message = "m";
    WriteFile(folder() + "/" + id + ".json", base::CompactJson(r.ToJson()));
    return id;
  }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.insert(e.path().filename());
    return names;
  }

  testsupport::TempDir dir_{"crashreport-"};
};

TEST_F(ReportStore, CaptureStoresOneSanitisedReport) {
  EXPECT_EQ(CapturePanic("  ", "v1", std::runtime_error("x"), "").Message(),
            "crash report: empty Kestovan home");

  const std::exception& failure = std::runtime_error("password: hunter2");
  const auto before = base::RealClock().Now();
  ASSERT_FALSE(
      CapturePanic(home(), "", failure, "app::Run(int)\n\t/home/alice/src/run.cpp:12 +0x4\n"));
  auto names = Names();
  ASSERT_EQ(names.size(), 1u);
  const std::string name = *names.begin();
  EXPECT_TRUE(RE2::FullMatch(name, fmt::format(R"(\d{{20}}-{}-[0-9a-f]{{16}}\.json)", getpid())))
      << name;
  EXPECT_GE(parseIDTime(name), before);

  struct stat st {};
  ASSERT_EQ(::stat((folder() + "/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Compact JSON, keys in order, "<" ">" escaped; the type by its dynamic name, never its text.
  const std::string text = FileText(folder() + "/" + name);
  auto json = base::ParseJson(text);
  ASSERT_TRUE(json);
  const std::string at = (*json)["occurredAt"].get<std::string>();
  EXPECT_EQ(text, R"({"kind":"crash","version":"unknown","os":"linux","arch":"amd64",)"
                  R"("message":"[cli panic]\n\nUnhandled CLI panic.","schemaVersion":2,)"
                  R"("source":"cli","label":"panic","errorType":"std::runtime_error",)"
                  R"("errorMessage":"Unhandled CLI panic.",)"
                  R"("stack":"app::Run(...)\n\t\u003cpath\u003e/run.cpp:12",)"
                  R"("topFrame":"app::Run \u003cpath\u003e/run.cpp:12","occurredAt":")" +
                      at + R"("})");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  auto when = base::ParseRfc3339(at);
  ASSERT_TRUE(when);
  EXPECT_GE(*when, before);
  EXPECT_TRUE(at.ends_with("Z"));
}

TEST_F(ReportStore, KeepsTheTenNewestValidReportsAndNoForeignFile) {
  std::vector<std::string> ids;
  for (int64_t t = 1; t <= 12; ++t) ids.push_back(Store(t));
  // Foreign: a report under another name, and an invalid one under a report's name (older than
  // all): neither is counted nor deleted.
  WriteFile(folder() + "/0-notes.json", FileText(folder() + "/" + ids[0] + ".json"));
  const std::string invalid = fmt::format("{:020d}-1-{:016x}.json", 0, 0);
  WriteFile(folder() + "/" + invalid,
            R"({"kind":"Crash","version":"v","os":"o","arch":"a","message":"m"})");

  ASSERT_FALSE(CapturePanic(home(), "v2", 42, ""));
  auto names = Names();
  EXPECT_EQ(names.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(names.count(ids[i] + ".json"), i >= 3 ? 1u : 0u) << i;
  EXPECT_EQ(names.count("0-notes.json"), 1u);
  EXPECT_EQ(names.count(invalid), 1u);

  auto list = List(home());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 11u);  // ten kept, and the foreign file with a valid report
  EXPECT_EQ(list->front().report.Version, "v2");
  EXPECT_EQ(list->front().report.ErrorType, "int");
}

TEST_F(ReportStore, ListShowsOnlyValidReportsNewestFirstSanitisedAgain) {
  Store(10);
  Store(30);
  // Re-sanitised on reading: the stored stack and top frame are not trusted.
  WriteFile(folder() + "/" + fmt::format("{:020d}-7-{:016x}.json", 20, 20),
            R"({"kind":"crash","version":" v9 ","os":"linux","arch":"amd64","message":"m",)"
            R"("schemaVersion":1,"STACK":"f(secret)\n\t/home/al/x.cpp:1","topFrame":"forged"})");
  const char* invisible[] = {
      R"({"kind":"crash","version":"v","os":"o","arch":"a","message":"m","schemaVersion":3})",
      R"({"kind":"Crash","version":"v","os":"o","arch":"a","message":"m"})",
      R"({"kind":"crash","version":" ","os":"o","arch":"a","message":"m"})",
      R"({"kind":"crash","version":"v","os":"o","arch":"a"})",
      R"({"kind":"crash","version":"v","os":"o","arch":"a","message":"m","schemaVersion":"2"})",
      R"(["crash"])",
      "{",
  };
  int n = 0;
  for (const char* text : invisible) WriteFile(folder() + fmt::format("/bad{}.json", n++), text);
  fs::create_directory(folder() + "/dir.json");
  fs::create_symlink(folder() + "/" + fmt::format("{:020d}-7-{:016x}.json", 30, 30),
                     folder() + "/link.json");

  auto list = List(home());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, fmt::format("{:020d}-7-{:016x}", 30, 30));
  EXPECT_EQ((*list)[1].ID, fmt::format("{:020d}-7-{:016x}", 20, 20));
  EXPECT_EQ((*list)[2].ID, fmt::format("{:020d}-7-{:016x}", 10, 10));
  const Report& r = (*list)[1].report;
  EXPECT_EQ(r.Version, "v9");
  EXPECT_EQ(r.SchemaVersion, 2);
  EXPECT_EQ(r.Stack, "f(...)\n\t<path>/x.cpp:1");
  EXPECT_EQ(r.TopFrame, "f <path>/x.cpp:1");
  EXPECT_EQ((*list)[1].CapturedAt(), base::Time(std::chrono::nanoseconds(20)));
  // Nothing was deleted.
  EXPECT_EQ(Names().size(), 3u + std::size(invisible) + 2u);
}

TEST_F(ReportStore, ListOfAMissingFolderIsEmpty) {
  auto list = List(home() + "/nowhere");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // One shared value, so that the report command can tell "nothing stored" from a failure.
  EXPECT_EQ(ErrNoPendingReports.Message(), "no pending CLI crash reports");
  EXPECT_TRUE(base::Is(Load(home(), "").error(), ErrNoPendingReports));
  EXPECT_TRUE(base::Is(Remove(home(), " "), ErrNoPendingReports));
}

TEST_F(ReportStore, LoadAndRemoveByIdOrNewest) {
  const std::string older = Store(100, "old");
  const std::string newer = Store(200, "new");

  auto newest = Load(home(), " \t");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->ID, newer);
  auto exact = Load(home(), " " + older + "\n");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->report.Version, "old");
  EXPECT_EQ(Load(home(), "no\"pe").error().Message(), R"(CLI crash report "no\"pe" not found)");
  EXPECT_EQ(Remove(home(), older.substr(1)).Message(),
            fmt::format("CLI crash report \"{}\" not found", older.substr(1)));

  ASSERT_FALSE(Remove(home(), ""));
  EXPECT_EQ(Names(), std::set<std::string>{older + ".json"});
  ASSERT_FALSE(Remove(home(), older));
  EXPECT_TRUE(Names().empty());
}

TEST(Preview, IndentedUnescapedWithoutFinalLineFeed) {
  Report r;
  r.Kind = "anything";
  r.Version = testsupport::Repeat("v1.0.", 20);
  r.OS = "linux";
  r.Arch = "amd64";
  r.Message = "m <&>";
  r.Stack = "main()\n\t/home/alice/main.cpp:3";
  r.TopFrame = "ignored";
  auto text = Preview(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"kind\": \"crash\",\n"
            "  \"version\": \"" +
                testsupport::Repeat("v1.0.", 12) +
                "v1.0\",\n"
                "  \"os\": \"linux\",\n"
                "  \"arch\": \"amd64\",\n"
                "  \"message\": \"m <&>\",\n"
                "  \"schemaVersion\": 2,\n"
                "  \"source\": \"cli\",\n"
                "  \"label\": \"panic\",\n"
                "  \"stack\": \"main(...)\\n\\t<path>/main.cpp:3\",\n"
                "  \"topFrame\": \"main <path>/main.cpp:3\"\n"
                "}");
}

TEST(ReportJson, EmptyFieldsAreLeftOutAndKeysMatchInAnyCase) {
  EXPECT_EQ(base::CompactJson(Report{}.ToJson()),
            R"({"kind":"","version":"","os":"","arch":"","message":""})");
  auto json = base::ParseJsonKeepNumbers(
      R"({"KIND":"crash","errortype":"E","schemaversion":1,"extra":[1],"os":null})");
  ASSERT_TRUE(json);
  auto r = Report::FromJson(*json);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, "crash");
  EXPECT_EQ(r->ErrorType, "E");
  EXPECT_EQ(r->SchemaVersion, 1);
  EXPECT_EQ(r->OS, "");
}

// A desktop report keeps its own source, label, top frame, device, fingerprint hint and channel
// through sanitising (as Send and Preview see it), each text scrubbed; a CLI report without them
// still gets "cli" and "panic".
TEST(SanitizeReport, KeepsADesktopReportsOwnFieldsScrubbed) {
  Report in;
  in.Kind = "crash";
  in.Version = "v2";
  in.OS = "linux";
  in.Arch = "amd64";
  in.Message = "m";
  in.Device = DeviceInfo{
      .OSVersion = "Linux 6.1 /home/alice/x", .CPU = " Test CPU 4-core ", .Cores = 4, .RAMGb = 16};
  in.SchemaVersion = 2;
  in.Source = "webview2.process";
  in.Label = "windows.webview2.process_failed";
  in.TopFrame = "webview2.process.gpu al@example.com";
  in.FingerprintHint = " windows.webview2.gpu ";
  in.Channel = "preview password=hunter2";
  const Report out = sanitizeReport(in);
  EXPECT_EQ(base::CompactJson(out.ToJson()),
            R"({"kind":"crash","version":"v2","os":"linux","arch":"amd64","message":"m",)"
            R"("device":{"osVersion":"Linux 6.1 /home/_/x","cpu":"Test CPU 4-core","cores":4,)"
            R"("ramGb":16},"schemaVersion":2,"source":"webview2.process",)"
            R"("label":"windows.webview2.process_failed",)"
            R"("topFrame":"webview2.process.gpu [redacted-email]",)"
            R"("fingerprintHint":"windows.webview2.gpu","channel":"preview password=[redacted]"})");
  // It reads back as it was written, and sanitising again changes nothing.
  auto json = base::ParseJsonKeepNumbers(base::CompactJson(out.ToJson()));
  ASSERT_TRUE(json);
  auto back = Report::FromJson(*json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, out);
  EXPECT_EQ(sanitizeReport(*back), out);

  Report cli = in;
  cli.Device.reset();
  cli.Source = " ";
  cli.Label.clear();
  cli.FingerprintHint.clear();
  cli.Channel.clear();
  cli.Stack = "main()\n\t/home/alice/main.cpp:3";
  const Report plain = sanitizeReport(cli);
  EXPECT_EQ(plain.Source, "cli");
  EXPECT_EQ(plain.Label, "panic");
  // With a stack, the top frame is the stack's, whatever the report said.
  EXPECT_EQ(plain.TopFrame, "main <path>/main.cpp:3");
  EXPECT_FALSE(plain.Device);
}

TEST(ReportJson, ADeviceOfTheWrongTypeFails) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"kind":"crash","device":"x"})",
       "json: cannot unmarshal string into Report.device of type crashreport.DeviceInfo"},
      {R"({"kind":"crash","device":[1]})",
       "json: cannot unmarshal array into Report.device of type crashreport.DeviceInfo"},
      {R"({"kind":"crash","device":{"cores":"4"}})",
       "json: cannot unmarshal string into Report.device.cores of type int"},
      {R"({"kind":"crash","device":{"cpu":4}})",
       "json: cannot unmarshal number into Report.device.cpu of type string"},
  };
  for (const Case& c : cases) {
    auto json = base::ParseJsonKeepNumbers(c.json);
    ASSERT_TRUE(json) << c.json;
    auto r = Report::FromJson(*json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Message(), c.want) << c.json;
  }
  auto none = base::ParseJsonKeepNumbers(R"({"kind":"crash","device":null})");
  ASSERT_TRUE(none);
  auto r = Report::FromJson(*none);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Device);
}

TEST(ParseIDTime, NanosecondsBeforeTheFirstDash) {
  using std::chrono::nanoseconds;
  const struct {
    std::string id;
    int64_t nanos;
  } cases[] = {
      {"00000001700000000123456789-12-0123456789abcdef", 1700000000123456789},
      {"00000000000000000042", 42},
      {"x1-2-3", 0},
      {"", 0},
      {"99999999999999999999-1-0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseIDTime(c.id), base::Time(nanoseconds(c.nanos))) << c.id;
  }
  Pending p{"00000001700000000000000000-1-0", {}};
  EXPECT_EQ(base::FormatRfc3339(p.CapturedAt()), "2023-11-14T22:13:20Z");
}

// A raw file as the signal handler writes it.
std::string RawStack(std::string_view signal, int64_t nanos, std::string_view frames) {
  return fmt::format(
      "kestovan signal stack\nsignal: {}\nversion: v3.1\ntime: {}\nstack:\n{}"
      "end of stack\n",
      signal, nanos, frames);
}

TEST_F(ReportStore, ListTurnsRawSignalStacksIntoReports) {
  const int64_t nanos = 1700000000123456789;
  const std::string raw = fmt::format(".signal-{}-4321.raw", nanos);
  const std::string raw_text =
      RawStack("SIGSEGV", nanos,
               "/home/alice/bin/kestovan-cli(+0x1234) [0x55d0c0de1234]\n"
               "/lib/x86_64-linux-gnu/libc.so.6(__libc_start_main+0x85) [0x7f00]\n");
  WriteFile(folder() + "/" + raw, raw_text);
  // Damaged or unfinished: left as they are, never listed.
  const std::string cut = fmt::format(".signal-{}-4322.raw", nanos + 1);
  WriteFile(folder() + "/" + cut, RawStack("SIGBUS", nanos + 1, "frame\n").substr(0, 60));
  const std::string odd = fmt::format(".signal-{}-4323.raw", nanos + 2);
  WriteFile(folder() + "/" + odd, "not a stack\nend of stack\n");

  auto list = List(home());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const Pending& p = list->front();
  EXPECT_TRUE(RE2::FullMatch(p.ID, fmt::format("{:020d}-4321-[0-9a-f]{{16}}", nanos))) << p.ID;
  EXPECT_EQ(p.CapturedAt(), base::Time(std::chrono::nanoseconds(nanos)));
  EXPECT_EQ(p.report.ErrorType, "SIGSEGV");
  EXPECT_EQ(p.report.Version, "v3.1");
  EXPECT_EQ(p.report.OccurredAt, "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(p.report.Stack, "<path>/kestovan-cli(...)\n<path>/libc.so.6(...)");
  EXPECT_EQ(p.report.ErrorMessage, "Unhandled CLI panic.");

  auto names = Names();
  EXPECT_EQ(names.count(raw), 0u);
  EXPECT_EQ(names.count(cut), 1u);
  EXPECT_EQ(names.count(odd), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((folder() + "/" + p.ID + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second copy of the same raw file (another process listing at the same time) makes no
  // second report.
  WriteFile(folder() + "/" + raw, raw_text);
  list = List(home());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(Names().count(raw), 0u);
}

}  // namespace
}  // namespace kestovan::crashreport
