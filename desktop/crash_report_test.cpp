/*
 * Checks the crash queue on real files in temporary folders, then the device description and the
 * text scrubbing. The queue tests write labelled reports and read the folder back, so the labels
 * show which reports survived trimming and in what order. Values that depend on the machine are
 * only checked against bounds, while the JSON form is compared exactly using fixed values.
 */
#include "desktop/crash_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

// Only the label varies, which lets a test tell one stored report from another.
crashReport sample(std::string label) {
  crashReport r;
  r.Kind = "crash";
  r.Version = "v1.19.3";
  r.OS = "linux";
  r.Arch = "amd64";
  r.Message = "m";
  r.Label = std::move(label);
  return r;
}

// Sorted because directory_iterator gives no fixed order; for queue files this puts the oldest
// first.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CrashReportTest, TheQueueKeepsTheTenNewestReportsAndLeavesOtherEntriesAlone) {
  // Neither folder level exists yet, so the first write has to create both.
  testsupport::TempDir tmp;
  const std::string dir = tmp / "state/crash-pending";
  ASSERT_TRUE(writePendingReportTo(dir, sample("first")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Not queue files: a folder named like one, and other names.
  fs::create_directory(dir + "/0-folder.json");
  // The "0-" prefix sorts before any timestamp, so these entries would be the first ones trimmed
  // if they were counted as queue files.
  std::ofstream(dir + "/0-notes.txt") << "x";
  // The suffix match is case-sensitive, so ".JSON" does not count.
  std::ofstream(dir + "/0-upper.JSON") << "x";
  // With the first report this makes 12 writes, two more than the queue keeps.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(writePendingReportTo(dir, sample(std::to_string(i))));
  std::vector<std::string> files;
  for (const std::string& n : names(dir)) {
    if (n.starts_with("0-")) continue;
    files.push_back(n);
  }
  // The three extra entries are the folder, the text file and the upper-case one.
  EXPECT_EQ(names(dir).size(), files.size() + 3);
  ASSERT_EQ(files.size(), 10u);
  // The oldest two (the first report and "0") went; the others hold "1" to "10" in order.
  for (size_t i = 0; i < files.size(); ++i) {
    // Position i holds label i + 1: files[0] is "1" and files[9] is "10".
    auto j = base::ParseJson(readFile(fs::path(dir) / files[i]));
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ((*j)["label"], std::to_string(i + 1));
    ASSERT_EQ(::stat((dir + "/" + files[i]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // "<unix ns>-<pid>-<seq>.json", the sequence rising.
  const std::string last = files.back();
  EXPECT_TRUE(last.ends_with(".json"));
  // Two dashes separate the three numbers.
  EXPECT_EQ(std::count(last.begin(), last.end(), '-'), 2);
}

TEST(CrashReportTest, TheQueueLivesInTheStateFolder) {
  testsupport::TempDir tmp;
  // Points the default queue folder into the temporary folder until the end of the test, so the
  // real state folder is not touched.
  base::env::ScopedOverride env({{"KESTOVAN_STATE_HOME", tmp.path()}});
  EXPECT_EQ(pendingCrashDir(), tmp / "crash-pending");
  ASSERT_TRUE(writePendingReport(sample("x")));
  EXPECT_EQ(names(tmp / "crash-pending").size(), 1u);
  // A queue folder that cannot be made: reported, nothing written.
  std::ofstream(tmp / "blocked") << "x";
  // "blocked" is a regular file, so no folder can be created beneath it.
  EXPECT_FALSE(writePendingReportTo(tmp / "blocked/crash-pending", sample("y")));
}

TEST(CrashReportTest, DeviceInfoDescribesThisMachine) {
  const deviceInfo d = collectDeviceInfo();
  EXPECT_TRUE(d.OSVersion.starts_with("Linux ")) << d.OSVersion;
  EXPECT_GE(d.Cores, 1);
  // Zero is allowed, as it stands for memory that could not be read or is below half a gibibyte.
  EXPECT_GE(d.RAMGb, 0);
  const base::Json j = d.ToJson();
  EXPECT_TRUE(j.contains("cores"));
  // Empty texts and zero memory are left out of the JSON, but the core count is written even when
  // it is 0.
  EXPECT_EQ(base::CompactJson(deviceInfo{}.ToJson()), R"({"cores":0})");
  EXPECT_EQ(base::CompactJson(deviceInfo{"Linux 6.1", "Test CPU 4-core", 4, 8}.ToJson()),
            R"({"osVersion":"Linux 6.1","cpu":"Test CPU 4-core","cores":4,"ramGb":8})");
}

TEST(CrashReportTest, CrashTextIsScrubbedAndCut) {
  EXPECT_EQ(sanitizeCrashText("  failed in /home/alice/project  ", 100),
            "failed in /home/_/project");
  EXPECT_EQ(sanitizeCrashText("abcdef", 3), "abc");
  const std::string scrubbed = sanitizeCrashText("Authorization: Bearer abcdefghijklmnop123", 200);
  // Only the absence of the token is checked, which leaves the replacement text open.
  EXPECT_EQ(scrubbed.find("abcdefghijklmnop123"), std::string::npos) << scrubbed;
}

}  // namespace
}  // namespace kestovan::desktop
