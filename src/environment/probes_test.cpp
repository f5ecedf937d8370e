/*
 * Exercises probing end to end by writing small shell scripts into a temporary folder, running
 * them as probe commands and comparing the returned results. A fixture supplies the search path,
 * the home folder and a fake clock, so time limits and cache ages move when a test advances that
 * clock. Scripts append a line to a log as they start, and the line count tells a fresh run from a
 * cached answer. Because memory results are shared within the process and keyed by the probe
 * configuration, tests keep their configurations apart through their deny roots. The concurrency
 * tests first wait for an observable state, such as a log line or a waiter count, and then open a
 * gate file, cancel or advance the clock.
 */
#include "environment/probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/env.h"
#include "base/json.h"
#include "environment/test_support.h"
#include "environment/testing.h"
#include "proc/process.h"

namespace kestovan::environment {
namespace {

using testing::HomeAt;

using namespace std::chrono_literals;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;
using testing::WriteScript;

// Returns an empty string when the file cannot be opened, so a caller can poll a file that a
// script has not created yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts newline characters, so with scripts that append one line per run the result is the number
// of runs started. A log that does not exist yet counts as 0.
int lineCount(const std::string& path) {
  std::string text = readFile(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Results come back sorted rather than in request order, so tests look them up by command. If a
// command occurs twice, the later result replaces the earlier one.
std::map<std::string, ProbeResult> byCommand(const std::vector<ProbeResult>& results) {
  std::map<std::string, ProbeResult> out;
  for (const auto& r : results) out[r.Command] = r;
  return out;
}

// A temporary folder whose "bin" comes first on PATH and whose "home" is the home folder. Its
// own path is a deny root, which also gives every test a probe configuration of its own.
struct ProbeFixture {
  // Must stay the first member: the initialisers below build their paths from it, and members are
  // initialised in declaration order. It is also destroyed last, after the overrides that refer to
  // its folders.
  TempDir tmp;
  std::string bin = tmp / "bin";
  // The system folders stay on the path because the scripts themselves call programs such as sleep
  // and mv.
  base::env::ScopedOverride env{{{"PATH", bin + ":/usr/bin:/bin"}}};
  paths::ScopedOSFolders folders{HomeAt(tmp / "home")};
  // Stands still until a test advances it, so a slow machine cannot push a probe past its 2-second
  // limit or age a cache entry.
  base::FakeClock clock{base::Time(std::chrono::seconds(1'750'000'000))};

  // The options point at the fixture's own clock, so the fixture must outlive any run started with
  // them. The snapshot folder is left empty, which turns snapshots off until a test sets it.
  ProbeOptions options() {
    ProbeOptions o;
    // A sibling of "bin" and "home", so programs in those two may run while anything under "work"
    // is refused.
    o.DenyRoots = {tmp / "work"};
    o.Clock = &clock;
    return o;
  }
};

TEST(Probes, DefaultProbes) {
  EXPECT_EQ(DefaultProbes(),
            (std::vector<std::string>{"go version", "python3 --version", "python --version",
                                      "node --version", "npm --version", "rustc --version",
                                      "cargo --version", "git version", "make --version",
                                      "rg --version", "docker --version"}));
}

TEST(Probes, FingerprintAndPaths) {
  paths::ScopedOSFolders folders(HomeAt("/home/u"));
  ProbeOptions o;
  // Covers three rules at once: the path for "go" is trimmed and its "~/" expanded, the blank name
  // is skipped, and "go" comes before "node" in the text although it is listed second here.
  o.Overrides = {{"node", "/opt/node"}, {"go", " ~/sdk/go "}, {" ", "/x"}};
  // Five entries shrink to three: the empty one is dropped, and "/w/a/./" cleans to "/w/a", which
  // is already there. Sorting then puts "/home/u/proj" first, "/w/a" next and "/w/b" last.
  o.DenyRoots = {" /w/b/ ", "/w/a", "", "/w/a/./", "~/proj"};
  // An array rather than a pointer, so that sizeof covers the text beyond its embedded NUL
  // characters.
  const char want[] =
      "v1\0go version\0node --version\0go=/home/u/sdk/go\0node=/opt/node\0deny=/home/u/proj"
      "\0deny=/w/a\0deny=/w/b";
  std::string fp = probeFingerprint({" go version\t", "node --version"}, o);
  // The explicit length keeps the embedded NULs; building the string from the pointer alone would
  // stop after "v1". Subtracting 1 leaves out the literal's terminating NUL.
  EXPECT_EQ(fp, std::string(want, sizeof want - 1));

  std::string path = snapshotPath("/c/", fp);
  // The digits here are just a placeholder for the length: 8 hash bytes make 16 hex digits. The
  // trailing slash of "/c/" must not produce a second one. Asserting the size first keeps the
  // substr below in range.
  ASSERT_EQ(path.size(), std::string("/c/environment/probes-0123456789abcdef.json").size()) << path;
  EXPECT_THAT(path, StartsWith("/c/environment/probes-"));
  // "/c/environment/probes-" is 22 characters long, so this takes exactly the 16 hash digits and
  // requires lower-case hex.
  EXPECT_EQ(path.substr(22, 16).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(snapshotPath("/c", fp + "x"), path);

  EXPECT_EQ(expandHome(" ~/a "), "/home/u/a");
  // Expansion needs the two characters "~/", so a lone "~" and a "~" followed by a backslash stay
  // as they are.
  EXPECT_EQ(expandHome("~"), "~");
  EXPECT_EQ(expandHome("~\\a"), "~\\a");
  paths::ScopedOSFolders no_home(HomeAt(""));
  // Without a known home folder the path is left alone; joining it to an empty home would turn it
  // into "/a" at the root of the file system.
  EXPECT_EQ(expandHome("~/a"), "~/a");
}

TEST(Probes, Timestamps) {
  // 120,000,000 nanoseconds is 0.12 seconds, so the text ends in ".12Z" once the trailing zeros
  // are dropped. The whole-second case below loses the decimal point as well.
  base::Time t(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(120'000'000));
  EXPECT_EQ(formatTimestamp(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(formatTimestamp(base::Time(std::chrono::seconds(1'700'000'000))),
            "2023-11-14T22:13:20Z");
  base::Time got;
  ASSERT_TRUE(parseTimestamp("2023-11-14T22:13:20.12Z", got));
  EXPECT_EQ(got, t);
  // 00:13:20 on the 15th at +02:00 is 22:13:20 UTC on the 14th, the same instant as above, so the
  // offset must be subtracted across the date change. Trailing zeros in the fraction are accepted
  // when reading.
  ASSERT_TRUE(parseTimestamp("2023-11-15T00:13:20.120000000+02:00", got));
  EXPECT_EQ(got, t);
  // In order: empty, no time, no zone, a space instead of "T", a decimal point without digits,
  // text after the zone, and month 13.
  for (const char* bad :
       {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20.Z",
        "2023-11-14T22:13:20Zx", "2023-13-14T22:13:20Z"}) {
    EXPECT_FALSE(parseTimestamp(bad, got)) << bad;
  }
}

TEST(Probes, OutcomesOfSingleProbes) {
  ProbeFixture f;
  WriteScript(f.bin + "/oktool", "printf 'oktool 1.2.3\\nsecond line\\n'");
  // The first line of the failure's output becomes the error, with its leading spaces removed.
  WriteScript(f.bin + "/errline", "echo '  boom happened' >&2; echo more >&2; exit 3");
  // Fails without printing, so the error falls back to "exit " plus the failure's own text, "exit
  // status 4". That is why the expected error says "exit" twice.
  WriteScript(f.bin + "/silent", "exit 4");
  WriteScript(f.bin + "/stderrver", "echo 'stderrver 9' >&2");
  // Writes to stderr first and stdout second. Plain "order" must report the stdout line, while
  // "order 2>&1" merges the streams and reports "err-first". The script above shows that stderr is
  // used when stdout is empty.
  WriteScript(f.bin + "/order", "echo err-first >&2; echo out-second");
  WriteScript(f.bin + "/envtool", "echo \"val=$FOO\"");
  WriteScript(f.tmp / "home/tools/cargo", "echo 'cargo 1.80.0'");
  WriteScript(f.tmp / "work/bin/denied", "echo should-not-run");
  WriteScript(f.tmp / "work/rg", "echo should-not-run");
  WriteScript(f.tmp / "plain", "echo plain");  // not on PATH
  ProbeOptions o = f.options();
  // An override is final unless blank: the relative path and the one in the deny root give "not
  // trusted" and the folder gives "not found", even if the machine has such a tool on its PATH.
  o.Overrides = {{"go", "relative/go"},
                 {"node", f.bin},  // a folder
                 {"cargo", "~/tools/cargo"},
                 {"rg", f.tmp / "work/rg"},
                 {"oktool", "  "}};  // blank: PATH lookup
  // The workspace's programs are refused even when they come first on PATH.
  base::env::ScopedOverride env({{"PATH", f.tmp / "work/bin" + ":" + f.bin + ":/usr/bin:/bin"}});

  std::vector<std::string> commands = {"oktool --version", "errline",        "silent",
                                       "stderrver",        "order",          "order 2>&1",
                                       "FOO=bar envtool",  "missingtool -v", "",
                                       "tool $(whoami)",   "go version",     "node --version",
                                       "cargo --version",  "rg --version",   "denied",
                                       "echo a > out.txt"};
  std::vector<ProbeResult> results = RunProbesWithOptions(base::Background(), commands, o);
  ASSERT_EQ(results.size(), commands.size());
  for (size_t i = 1; i < results.size(); ++i) {
    // False sorts before true, so negating Found puts the found tools first. Equal keys are
    // allowed because "order" is probed twice.
    auto key = [](const ProbeResult& r) { return std::make_pair(!r.Found, r.Binary); };
    EXPECT_LE(key(results[i - 1]), key(results[i])) << "results are not sorted at " << i;
  }

  auto got = byCommand(results);
  struct Want {
    std::string command;
    std::string binary;
    bool found;
    std::string output;
    std::string error;
  };
  const Want wants[] = {
      {"oktool --version", "oktool", true, "oktool 1.2.3", ""},
      {"errline", "errline", false, "", "boom happened"},
      {"silent", "silent", false, "", "exit exit status 4"},
      {"stderrver", "stderrver", true, "stderrver 9", ""},
      {"order", "order", true, "out-second", ""},
      {"order 2>&1", "order", true, "err-first", ""},
      {"FOO=bar envtool", "envtool", true, "val=bar", ""},
      {"missingtool -v", "missingtool", false, "", "not found"},
      {"", "", false, "", "empty command"},
      {"go version", "go", false, "", "not trusted"},
      {"node --version", "node", false, "", "not found"},
      {"cargo --version", "cargo", true, "cargo 1.80.0", ""},
      {"rg --version", "rg", false, "", "not trusted"},
      {"denied", "denied", false, "", "not trusted"},
  };
  for (const Want& w : wants) {
    // Stops before the indexing below, which would otherwise insert an empty result for a missing
    // command and hide the real problem.
    ASSERT_TRUE(got.count(w.command)) << w.command;
    const ProbeResult& r = got[w.command];
    EXPECT_EQ(r.Binary, w.binary) << w.command;
    EXPECT_EQ(r.Found, w.found) << w.command;
    EXPECT_EQ(r.Output, w.output) << w.command;
    EXPECT_EQ(r.Error, w.error) << w.command;
  }
  // Command substitution and redirection to a file are refused at parsing, whereas "2>&1" and a
  // leading "FOO=bar" are accepted above. With no parsed first word, Binary holds the whole
  // command.
  for (const char* invalid : {"tool $(whoami)", "echo a > out.txt"}) {
    const ProbeResult& r = got[invalid];
    EXPECT_FALSE(r.Found);
    EXPECT_EQ(r.Binary, invalid);
    EXPECT_THAT(r.Error, StartsWith("invalid command: ")) << invalid;
  }
}

// Links do not let a workspace program past the deny root: not a search-path folder that links
// into the workspace, not an override that links to one of its files, and not a deny root
// written through a link.
TEST(Probes, LinksIntoTheWorkspaceAreNotTrusted) {
  ProbeFixture f;
  // A shared marker that the workspace scripts would create if they ran. Its absence at the end
  // proves that they were not executed, which the reported error alone would not show.
  std::string ran = f.tmp / "ran";
  for (const char* name : {"viadir", "viafile", "viaroot"}) {
    WriteScript(f.tmp / "work/bin/" + name, std::string("echo ") + name + " >> '" + ran + "'");
  }
  WriteScript(f.bin + "/outside", "echo 'outside 1.0'");
  std::filesystem::create_symlink(f.tmp / "work/bin", f.tmp / "linkbin");
  std::filesystem::create_symlink(f.tmp / "work/bin/viafile", f.tmp / "viafile-link");
  std::filesystem::create_symlink(f.tmp / "work", f.tmp / "worklink");
  // "viadir" is found through "linkbin", whose own path lies outside the deny root; only following
  // the link reveals that it leads into the workspace.
  base::env::ScopedOverride env({{"PATH", f.tmp / "linkbin" + ":" + f.bin + ":/usr/bin:/bin"}});

  ProbeOptions o = f.options();
  o.Overrides = {{"viafile", f.tmp / "viafile-link"}};
  auto got = byCommand(RunProbesWithOptions(
      base::Background(), {"viadir --version", "viafile --version", "outside"}, o));
  EXPECT_EQ(got["viadir --version"].Error, "not trusted");
  EXPECT_EQ(got["viafile --version"].Error, "not trusted");
  // A refused folder at the front of PATH does not stop tools in later folders from being found.
  EXPECT_TRUE(got["outside"].Found) << got["outside"].Error;

  ProbeOptions through_link = f.options();
  // The reverse case: the deny root is the link and PATH names the real folder. The two paths
  // share no prefix that would match, so the root has to be resolved too.
  through_link.DenyRoots = {f.tmp / "worklink"};
  base::env::ScopedOverride plain_path({{"PATH", f.tmp / "work/bin" + ":/usr/bin:/bin"}});
  auto via_root = RunProbesWithOptions(base::Background(), {"viaroot"}, through_link);
  ASSERT_EQ(via_root.size(), 1u);
  EXPECT_EQ(via_root[0].Error, "not trusted");

  EXPECT_FALSE(std::filesystem::exists(ran)) << readFile(ran);
}

// A process that has ended but still has a record counts as gone, since it no longer runs.
bool processGone(int pid) {
  auto rec = proc::ReadProcess(pid);
  return !rec || rec->Ended();
}

TEST(Probes, TimeoutKillsTheProbesProcessTree) {
  ProbeFixture f;
  std::string pid_file = f.tmp / "grandchild.pid";
  // The script starts a background child and waits for it, so the test can check that a grandchild
  // dies too. The pid is written to a temporary name and then renamed, so that once the file
  // exists its content is complete.
  WriteScript(f.bin + "/slowtool", "sleep 1000 &\necho $! > '" + pid_file + ".tmp' && mv '" +
                                       pid_file + ".tmp' '" + pid_file + "'\nwait");
  ProbeOptions o = f.options();
  // The call blocks until the probe times out, and the time limit passes only when this test
  // advances the clock, so the probe needs its own thread.
  auto run = std::async(std::launch::async,
                        [&] { return RunProbesWithOptions(base::Background(), {"slowtool"}, o); });
  // The clock may move only once the script is known to be running; advancing it before the probe
  // starts would not use up the probe's time limit.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(pid_file); }));
  int grandchild = std::stoi(readFile(pid_file));
  // Without this check, a grandchild that had died by itself would make the final check pass for
  // the wrong reason.
  ASSERT_FALSE(processGone(grandchild));

  f.clock.Advance(2s);
  std::vector<ProbeResult> results = run.get();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].Found);
  EXPECT_EQ(results[0].Error, "timeout");
  // Polls in real time, because the system may need a moment to end the process after the call has
  // returned.
  EXPECT_TRUE(WaitUntil([&] { return processGone(grandchild); }, 30s));
}

// A program `name` in dir that logs each run to `log`, waits until `gate` exists, then prints
// "<name> 1.0".
void WriteGatedScript(const std::string& dir, const std::string& name, const std::string& log,
                      const std::string& gate) {
  // Logging comes before waiting, so a test that sees the new line knows that the run has started
  // and is held at the gate.
  WriteScript(dir + "/" + name, "echo run >> '" + log + "'\nwhile [ ! -e '" + gate +
                                    "' ]; do sleep 0.01; done\necho '" + name + " 1.0'");
}

TEST(Probes, ConcurrentCallersShareOneRunAndResultsAreCachedFiveMinutes) {
  ProbeFixture f;
  std::string log = f.tmp / "runs.log";
  std::string gate = f.tmp / "gate";
  WriteGatedScript(f.bin, "counted", log, gate);
  ProbeOptions o = f.options();
  const std::vector<std::string> commands = {"counted --version", "missing --version"};
  std::string fp = probeFingerprint(commands, o);
  auto call = [&] { return RunProbesWithOptions(base::Background(), commands, o); };

  auto first = std::async(std::launch::async, call);
  // Makes the first call the owner of the run before the others start. The owner does not count as
  // a waiter, so two waiters are expected below.
  ASSERT_TRUE(WaitUntil([&] { return lineCount(log) == 1; }));
  auto second = std::async(std::launch::async, call);
  auto third = std::async(std::launch::async, call);
  // The gate opens only after both later calls have joined. Were it opened sooner, they could
  // arrive after the run and be answered from memory, and sharing would go untested.
  ASSERT_TRUE(WaitUntil([&] { return inflightWaiters(fp) == 2; }));
  WriteFile(gate, "");

  std::vector<ProbeResult> want = {{"counted --version", "counted", "counted 1.0", true, ""},
                                   {"missing --version", "missing", "", false, "not found"}};
  EXPECT_EQ(first.get(), want);
  EXPECT_EQ(second.get(), want);
  EXPECT_EQ(third.get(), want);
  EXPECT_EQ(lineCount(log), 1);

  // From memory for five minutes, then probed again.
  f.clock.Advance(5min - 1ns);
  // One nanosecond short of five minutes still answers from memory; at exactly five minutes the
  // entry has expired. No snapshot folder is set, so the next call really has to run the program
  // again.
  EXPECT_EQ(call(), want);
  EXPECT_EQ(lineCount(log), 1);
  f.clock.Advance(1ns);
  EXPECT_EQ(call(), want);
  EXPECT_EQ(lineCount(log), 2);
}

// A run cut short by its caller's cancellation says nothing about the tools: a caller waiting
// for it probes afresh, and only a complete answer is cached and stored.
TEST(Probes, CancelledRunIsNeitherCachedNorStored) {
  ProbeFixture f;
  std::string log = f.tmp / "runs.log";
  std::string gate = f.tmp / "gate";
  WriteGatedScript(f.bin, "gated", log, gate);
  ProbeOptions o = f.options();
  o.SnapshotDir = f.tmp / "cache";
  const std::vector<std::string> commands = {"gated --version"};
  std::string fp = probeFingerprint(commands, o);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The lambda holds its own copy of the context, which the cancel function below still cancels.
  auto cut_short = std::async(std::launch::async,
                              [&, ctx = ctx] { return RunProbesWithOptions(ctx, commands, o); });
  ASSERT_TRUE(WaitUntil([&] { return lineCount(log) == 1; }));
  auto waiter = std::async(std::launch::async,
                           [&] { return RunProbesWithOptions(base::Background(), commands, o); });
  // The second caller must be waiting on the first run before the cancellation; otherwise it would
  // start on its own and the hand-over would not be tested.
  ASSERT_TRUE(WaitUntil([&] { return inflightWaiters(fp) == 1; }));
  cancel();
  std::vector<ProbeResult> cut = cut_short.get();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_FALSE(cut[0].Found);

  // The gate is still closed, so a second log line can come only from the waiter starting a run of
  // its own instead of taking over the cut-short result.
  ASSERT_TRUE(WaitUntil([&] { return lineCount(log) == 2; }));
  WriteFile(gate, "");
  std::vector<ProbeResult> want = {{"gated --version", "gated", "gated 1.0", true, ""}};
  EXPECT_EQ(waiter.get(), want);
  EXPECT_EQ(RunProbesWithOptions(base::Background(), commands, o), want);
  // The third call added no run, so the waiter's complete answer was cached. The cancelled result
  // was not, or that call would have returned it.
  EXPECT_EQ(lineCount(log), 2);
  EXPECT_THAT(readFile(snapshotPath(o.SnapshotDir, fp)), ::testing::HasSubstr("\"gated 1.0\""));
}

// Writes a snapshot file as another process would have left it.
void writeSnapshot(const std::string& dir, const std::string& fingerprint, base::Time stored,
                   const std::vector<ProbeResult>& results, int version = 1) {
  base::Json doc = base::Json::object();
  doc["version"] = version;
  doc["fingerprint"] = fingerprint;
  doc["stored_at"] = formatTimestamp(stored);
  base::Json list = base::Json::array();
  for (const auto& r : results) {
    list.push_back({{"Command", r.Command},
                    {"Binary", r.Binary},
                    {"Output", r.Output},
                    {"Found", r.Found},
                    {"Error", r.Error}});
  }
  doc["results"] = list;
  WriteFile(snapshotPath(dir, fingerprint), base::WriteJson(doc));
}

TEST(Probes, SnapshotIsWrittenAfterARun) {
  ProbeFixture f;
  WriteScript(f.bin + "/oktool", "echo 'oktool 2'");
  ProbeOptions o = f.options();
  o.SnapshotDir = f.tmp / "cache";
  const std::vector<std::string> commands = {"oktool", "nothere"};
  base::Time t0 = f.clock.Now();
  RunProbesWithOptions(base::Background(), commands, o);

  std::string fp = probeFingerprint(commands, o);
  std::string text = readFile(snapshotPath(o.SnapshotDir, fp));
  // The fingerprint contains NUL characters, so it has to be escaped before it can be compared
  // with the JSON text.
  std::string fp_json;
  base::AppendJsonString(fp_json, fp);
  // Compares the whole text, which fixes the field names, their order and the absence of spaces.
  // The two results also show that failed probes are stored.
  EXPECT_EQ(text, "{\"version\":1,\"fingerprint\":" + fp_json + ",\"stored_at\":\"" +
                      formatTimestamp(t0) +
                      "\",\"results\":[{\"Command\":\"oktool\",\"Binary\":\"oktool\",\"Output\":"
                      "\"oktool 2\",\"Found\":true,\"Error\":\"\"},{\"Command\":\"nothere\","
                      "\"Binary\":\"nothere\",\"Output\":\"\",\"Found\":false,\"Error\":\"not "
                      "found\"}]}");
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e :
       std::filesystem::directory_iterator(o.SnapshotDir + "/environment")) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  // A configuration without commands stores its empty results as null.
  ProbeOptions empty = o;
  // The extra deny root changes the fingerprint and so the file name, keeping this snapshot apart
  // from the one checked above.
  empty.DenyRoots.push_back(f.tmp / "other");
  EXPECT_TRUE(RunProbesWithOptions(base::Background(), {}, empty).empty());
  EXPECT_NE(
      readFile(snapshotPath(o.SnapshotDir, probeFingerprint({}, empty))).find("\"results\":null"),
      std::string::npos);
}

TEST(Probes, FreshSnapshotIsUsedWithoutProbing) {
  ProbeFixture f;
  std::string log = f.tmp / "runs.log";
  WriteScript(f.bin + "/counted", "echo run >> '" + log + "'; echo 'counted 2.0'");
  ProbeOptions o = f.options();
  o.SnapshotDir = f.tmp / "cache";
  const std::vector<std::string> commands = {"counted --version"};
  std::vector<ProbeResult> stored = {{"counted --version", "counted", "counted 0.9", true, ""}};
  // 23 hours is within the 24-hour limit. The stored "0.9" differs from the script's "2.0", so the
  // answer shows which source was used.
  writeSnapshot(o.SnapshotDir, probeFingerprint(commands, o), f.clock.Now() - 23h, stored);

  EXPECT_EQ(RunProbesWithOptions(base::Background(), commands, o), stored);
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(Probes, SnapshotsOfAnotherVersionOrConfigurationAreIgnored) {
  ProbeFixture f;
  std::string log = f.tmp / "runs.log";
  WriteScript(f.bin + "/counted", "echo run >> '" + log + "'; echo 'counted 2.0'");
  const std::vector<std::string> commands = {"counted --version"};
  std::vector<ProbeResult> stored = {{"counted --version", "counted", "counted 0.9", true, ""}};
  std::vector<ProbeResult> fresh = {{"counted --version", "counted", "counted 2.0", true, ""}};

  ProbeOptions v2 = f.options();
  v2.SnapshotDir = f.tmp / "cache";
  // The cases in this test use the same command, so each adds a deny root of its own; otherwise
  // the results held in memory from the case before would answer the call.
  v2.DenyRoots.push_back(f.tmp / "v2");
  // Stored at the current time, so its age is no reason to reject it and version 2 is what is
  // being tested.
  writeSnapshot(v2.SnapshotDir, probeFingerprint(commands, v2), f.clock.Now(), stored, 2);
  EXPECT_EQ(RunProbesWithOptions(base::Background(), commands, v2), fresh);
  EXPECT_EQ(lineCount(log), 1);

  // A file at the right place whose fingerprint is another configuration's.
  ProbeOptions other = f.options();
  other.SnapshotDir = f.tmp / "cache";
  other.DenyRoots.push_back(f.tmp / "other");
  std::string fp = probeFingerprint(commands, other);
  std::string path = snapshotPath(other.SnapshotDir, fp);
  // The helper names the file after the fingerprint it stores, so the file is written under the
  // other name and then moved to where this configuration looks.
  writeSnapshot(other.SnapshotDir, fp + "x", f.clock.Now(), stored);
  std::filesystem::rename(snapshotPath(other.SnapshotDir, fp + "x"), path);
  EXPECT_EQ(RunProbesWithOptions(base::Background(), commands, other), fresh);
  EXPECT_EQ(lineCount(log), 2);

  // Unreadable JSON is no snapshot either.
  ProbeOptions broken = f.options();
  broken.SnapshotDir = f.tmp / "cache";
  broken.DenyRoots.push_back(f.tmp / "broken");
  // The JSON is cut off before its closing brackets. The run goes ahead as if there were no file,
  // and the log grows by one more line.
  WriteFile(snapshotPath(broken.SnapshotDir, probeFingerprint(commands, broken)),
            "{\"version\":1,\"results\":[{\"Found\":\"yes\"}");
  EXPECT_EQ(RunProbesWithOptions(base::Background(), commands, broken), fresh);
  EXPECT_EQ(lineCount(log), 3);
}

TEST(Probes, StaleSnapshotKeepsLastGoodAnswersOfFailingTools) {
  ProbeFixture f;
  WriteScript(f.bin + "/flaky", "exit 1");
  WriteScript(f.bin + "/oktool", "echo 'oktool 3'");
  ProbeOptions o = f.options();
  o.SnapshotDir = f.tmp / "cache";
  const std::vector<std::string> commands = {"flaky --version", "gone --version", "oktool"};
  std::string fp = probeFingerprint(commands, o);
  // At 25 hours the snapshot is too old to be used as it is, so the tools are probed again and it
  // serves only to fill in for failures.
  writeSnapshot(o.SnapshotDir, fp, f.clock.Now() - 25h,
                {{"flaky --version", "flaky", "flaky 0.1", true, ""},
                 {"gone --version", "gone", "gone 7", true, ""},
                 {"oktool", "oktool", "oktool 2", true, ""}});

  // "flaky" is installed but exits with 1, so its stored answer is kept. "gone" is not found, so
  // its old answer is dropped. "oktool" succeeds and its new output replaces the stored one. Found
  // tools come first, which moves "gone" to the end.
  std::vector<ProbeResult> want = {{"flaky --version", "flaky", "flaky 0.1", true, ""},
                                   {"oktool", "oktool", "oktool 3", true, ""},
                                   {"gone --version", "gone", "", false, "not found"}};
  EXPECT_EQ(RunProbesWithOptions(base::Background(), commands, o), want);

  // The merged results are the new snapshot, stored at the start of the run.
  auto doc = base::ParseJson(readFile(snapshotPath(o.SnapshotDir, fp)));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["stored_at"], formatTimestamp(f.clock.Now()));
  // Stops the test here if the count is wrong, before the indexing below.
  ASSERT_EQ((*doc)["results"].size(), 3u);
  EXPECT_EQ((*doc)["results"][0]["Output"], "flaky 0.1");
}

}  // namespace
}  // namespace kestovan::environment
