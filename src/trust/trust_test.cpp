/*
 * Runs the trust store against real files in a temporary folder and checks which changes keep a
 * workspace trusted and which end it. Most tests follow one path: trust a workspace, change a
 * project file or the state file, then ask Trusted or Load what is left. The tests share one
 * fixture that supplies two workspaces, a state path and a fake clock, while the records
 * themselves live in the state file, so a new Store on the same path sees what an earlier one
 * wrote. An Error converts to true when it holds a failure, so ASSERT_FALSE around a call means
 * that the call succeeded. The last test starts child processes to exercise the lock between
 * programs.
 */
#include "trust/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "filelock/filelock.h"
#include "mcplaunch/mcplaunch.h"
#include "testsupport/child.h"
#include "testsupport/temp_dir.h"

namespace kestovan::trust {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A file that can't be opened gives "", the same as an empty file, so tests that care about
// absence use fs::exists or leave ProjectFileWrite::read unset.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folder first, so a test can write ".kestovan/settings.json" or the state file
// before anything else has made its folder. The store knows nothing of this write, which is how
// the tests stand in for an edit from outside.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Must contain "allow": the first test looks that word up and changes its first byte without
// checking that it was found.
constexpr std::string_view kSmallProjectToml = "[permissions]\nmode = \"allow\"\n";

// GoogleTest builds a fresh fixture for each test, so neither records nor files carry over from
// one test to the next.
class TrustStoreTest : public ::testing::Test {
 protected:
  // Both workspaces get the same bytes and so the same digests; only the fingerprint tells their
  // records apart. The state folder is left uncreated, so the first Trust of a test also shows
  // that the store can make it.
  void SetUp() override {
    work_ = dir_ / "work";
    other_ = dir_ / "other";
    for (const std::string& w : {work_, other_}) {
      fs::create_directories(w);
      WriteText(w + "/kestovan.toml", std::string(kSmallProjectToml));
    }
  }

  // The store keeps a reference to clock_, so it must not outlive the fixture.
  Store MakeStore() { return Store(state_, clock_); }

  // Declared before state_, whose initializer uses it; members are initialized in declaration
  // order.
  testsupport::TempDir dir_{"kestovan-trust-"};
  std::string state_ = StatePath(dir_ / "state");
  std::string work_, other_;
  // Nothing here advances it, so the times in records and quarantine names can be written as
  // literals: 2023-11-14T22:13:20Z and 20231114T221320Z.
  base::FakeClock clock_;
};

TEST_F(TrustStoreTest, TrustHoldsUntilAFileChangesOutsideTheProgram) {
  struct Edit {
    const char* what;
    std::function<void(const std::string& work)> apply;
  };
  // One edit for each way a digest can change: other bytes, present to absent, and absent to
  // present. The first turns "allow" into "Allow", which keeps the file's length, so a comparison
  // by size would miss it.
  const std::vector<Edit> edits = {
      {"one byte of kestovan.toml",
       [](const std::string& w) {
         std::string text = ReadText(w + "/kestovan.toml");
         text[text.find("allow")] = 'A';
         WriteText(w + "/kestovan.toml", text);
       }},
      {"kestovan.toml removed", [](const std::string& w) { fs::remove(w + "/kestovan.toml"); }},
      {"a hook settings file added",
       [](const std::string& w) { WriteText(w + "/.kestovan/settings.json", "{}"); }},
  };
  // The rounds share one state file. Each resets both project files and ends with a Revoke, so
  // that the next can begin by expecting an untrusted workspace.
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    WriteText(work_ + "/kestovan.toml", std::string(kSmallProjectToml));
    fs::remove_all(work_ + "/.kestovan");
    Store store = MakeStore();
    EXPECT_FALSE(store.Trusted(work_));
    ASSERT_FALSE(store.Trust(base::Background(), work_));
    EXPECT_TRUE(store.Trusted(work_));
    EXPECT_TRUE(store.Trusted(work_ + "/./")) << "the same workspace by another spelling";
    EXPECT_FALSE(store.Trusted(other_));
    e.apply(work_);
    EXPECT_FALSE(store.Trusted(work_));
    ASSERT_FALSE(store.Trust(base::Background(), work_)) << "trusting again takes the new state";
    EXPECT_TRUE(store.Trusted(work_));
    ASSERT_FALSE(store.Revoke(base::Background(), work_));
    EXPECT_FALSE(store.Trusted(work_));
  }
}

TEST_F(TrustStoreTest, StateFileHoldsFingerprintDigestsAndTime) {
  Store store = MakeStore();
  ASSERT_FALSE(store.Trust(base::Background(), work_));
  struct stat st {};
  ASSERT_EQ(::stat(state_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The whole file is compared as text, which pins key order, indentation and the final newline as
  // well as the values. The workspace has no hook settings, hence "absent" in place of a digest.
  const std::string want =
      "{\n  \"version\": 1,\n  \"workspaces\": [\n    {\n"
      "      \"workspace_fingerprint\": \"" +
      mcplaunch::WorkspaceFingerprint(work_) +
      "\",\n"
      "      \"kestovan_toml_sha256\": \"" +
      base::Sha256Hex(kSmallProjectToml) +
      "\",\n"
      "      \"settings_json_sha256\": \"absent\",\n"
      "      \"trusted_at\": \"2023-11-14T22:13:20Z\"\n    }\n  ]\n}\n";
  EXPECT_EQ(ReadText(state_), want);
  // Decoding and encoding again must give the same bytes, so a read-modify-write cycle doesn't
  // disturb records it has no reason to touch.
  EXPECT_EQ(encodeState(store.Load().value()), want);
  // A state file that doesn't exist yet counts as empty, not broken, so the first Trust sets
  // nothing aside.
  EXPECT_FALSE(fs::exists(state_ + ".kestovan-quarantine-20231114T221320Z"));

  // Other workspaces' records stay through every change.
  ASSERT_FALSE(store.Trust(base::Background(), other_));
  ASSERT_FALSE(store.Revoke(base::Background(), work_));
  ASSERT_FALSE(store.Revoke(base::Background(), work_)) << "nothing to revoke is no error";
  EXPECT_TRUE(store.Trusted(other_));
  ASSERT_EQ(store.Load().value().Workspaces.size(), 1u);
}

TEST_F(TrustStoreTest, DecodingFollowsTheStateReaders) {
  // Keys match without regard to case, null leaves a value, records without a fingerprint go,
  // the last record of a fingerprint wins.
  auto state = decodeState(R"({"Version":1,"WORKSPACES":[null,{"workspace_fingerprint":"b",
      "Kestovan_Toml_Sha256":"x","settings_json_sha256":null},{"workspace_fingerprint":"a"},
      {"workspace_fingerprint":"b","kestovan_toml_sha256":"y","unknown":[1]}]})");
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  // Four entries become two: the null and the first "b" are dropped. The input order is b, a, b,
  // so finding "a" at index 0 also shows that the result is sorted by fingerprint.
  ASSERT_EQ(state->Workspaces.size(), 2u);
  EXPECT_EQ(state->Workspaces[0].WorkspaceFingerprint, "a");
  EXPECT_EQ(state->Workspaces[1].digests.config, "y");
  // In turn: a top level that isn't an object, workspaces that isn't an array, a time that isn't a
  // string, a time that doesn't parse, a version given as a string, and cut-off JSON. A wrong type
  // is an error, unlike null or an unknown key, which are passed over.
  for (const char* bad :
       {"[]", R"({"workspaces":{}})", R"({"workspaces":[{"trusted_at":5}]})",
        R"({"workspaces":[{"trusted_at":"yesterday"}]})", R"({"version":"1"})", "{"}) {
    EXPECT_FALSE(decodeState(bad).has_value()) << bad;
  }
}

TEST_F(TrustStoreTest, BrokenStateIsSetAsideNeverOverwritten) {
  WriteText(state_, "{\"workspaces\": [");
  Store store = MakeStore();
  // Queries report the broken file but leave it in place; only the Trust below, a change, moves it
  // aside.
  EXPECT_FALSE(store.Trusted(work_));
  EXPECT_THAT(store.Load().error().Message(), HasSubstr("workspace trust: parse " + state_));

  ASSERT_FALSE(store.Trust(base::Background(), work_));
  const std::string aside = state_ + ".kestovan-quarantine-20231114T221320Z";
  EXPECT_EQ(ReadText(aside), "{\"workspaces\": [");
  EXPECT_TRUE(store.Trusted(work_));

  // A second broken file within the same second does not replace the first one set aside.
  WriteText(state_, "garbage");
  ASSERT_FALSE(store.Revoke(base::Background(), work_));
  EXPECT_EQ(ReadText(aside), "{\"workspaces\": [");
  // The clock stands still, so both quarantine names come out the same and the second gets the
  // suffix "-1".
  EXPECT_EQ(ReadText(aside + "-1"), "garbage");
  // Load gives an empty state for a missing file too, so this holds whether or not Revoke wrote a
  // new one after setting the broken one aside.
  EXPECT_TRUE(store.Load().value().Workspaces.empty());

  // A newer program's file is not broken: it is refused and left alone.
  WriteText(state_, R"({"version": 2})");
  // The version error has to stay distinct from a parse error: treating it as a broken file would
  // set the records aside and replace them.
  EXPECT_EQ(store.Trust(base::Background(), work_).Message(),
            "workspace trust: unsupported state version 2");
  EXPECT_EQ(ReadText(state_), R"({"version": 2})");
  EXPECT_FALSE(store.Trusted(work_));
}

TEST_F(TrustStoreTest, UnreadableProjectFilesAreNeverTrusted) {
  // A FIFO would block a plain read forever; a folder cannot be hashed.
  Store store = MakeStore();
  // This record stays in place for the whole test, since the later Trust calls on this workspace
  // fail. Each Trusted below therefore fails because of the file, not for want of a record.
  ASSERT_FALSE(store.Trust(base::Background(), work_));
  fs::remove(work_ + "/kestovan.toml");
  ASSERT_EQ(::mkfifo((work_ + "/kestovan.toml").c_str(), 0600), 0);
  EXPECT_FALSE(store.Trusted(work_));
  EXPECT_THAT(store.Trust(base::Background(), work_).Message(), HasSubstr("workspace trust: "));
  fs::remove(work_ + "/kestovan.toml");
  fs::create_directories(work_ + "/kestovan.toml");
  EXPECT_FALSE(store.Trusted(work_));
  // A link out of the workspace is refused as the configuration load refuses it.
  fs::remove(work_ + "/kestovan.toml");
  // The link's target holds the very bytes that were trusted above, so following it would give a
  // matching digest. The refusal must come from where the link leads, not from its content.
  fs::create_symlink(other_ + "/kestovan.toml", work_ + "/kestovan.toml");
  EXPECT_FALSE(store.Trust(base::Background(), work_).Message().empty());
  EXPECT_FALSE(store.Trusted(work_));
  EXPECT_EQ(Store("").Trust(base::Background(), other_).Message(),
            "workspace trust: state path is unavailable");
  EXPECT_FALSE(Store("").Trusted(other_));
}

TEST_F(TrustStoreTest, LockWaitEndsWithTheCallersContext) {
  // The lock is taken here directly, without the store, so its folder has to exist first.
  fs::create_directories(fs::path(state_).parent_path());
  // Kept in a variable so that the lock is still held while Trust tries to take it.
  auto held = filelock::Acquire(base::Background(), state_ + ".lock").value();
  auto [ended, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the test doesn't sit out the lock's five-second limit.
  cancel();
  base::Error err = MakeStore().Trust(ended, work_);
  // Is looks through the "workspace trust: " wrapping, so callers can still tell a cancelled wait
  // from other failures.
  EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(TrustStoreTest, OwnWritesKeepTrustOutsideEditsDoNot) {
  Store store = MakeStore();
  const std::string toml = work_ + "/kestovan.toml";
  // Returns a closure that owns copies of the path and the text, because it runs after this call's
  // parameter is gone.
  auto writeToml = [&](std::string text) {
    return [toml, text] {
      WriteText(toml, text);
      return base::Error();
    };
  };
  // Trusted before: the program's own edits keep it, of either file.
  ASSERT_FALSE(store.Trust(base::Background(), work_));
  ASSERT_FALSE(store.WriteKeepingTrust(base::Background(), work_, ProjectFile::kConfig,
                                       writeToml("[permissions]\nmode = \"ask\"\n")));
  EXPECT_TRUE(store.Trusted(work_));
  ASSERT_FALSE(store.WriteKeepingTrust(base::Background(), work_, ProjectFile::kHookSettings, [&] {
    WriteText(work_ + "/.kestovan/settings.json", "{\"hooks\":{}}");
    return base::Error();
  }));
  EXPECT_TRUE(store.Trusted(work_));
  EXPECT_EQ(store.Load().value().Workspaces[0].TrustedAt, clock_.Now()) << "the trust time stays";

  // A failed write is reported; what it left in the file still came from the program.
  const base::Error failed = base::NewError("disk full");
  // The digest is updated even though the write fails: the file now holds "[permis", and without
  // the update this half-written content would end the trust.
  EXPECT_EQ(store.WriteKeepingTrust(base::Background(), work_, ProjectFile::kConfig,
                                    [&] {
                                      WriteText(toml, "[permis");
                                      return failed;
                                    }),
            failed);
  EXPECT_TRUE(store.Trusted(work_));

  // An edit from outside first: the program's later write does not bless it.
  WriteText(work_ + "/.kestovan/settings.json", "{\"hooks\":{\"Stop\":[]}}");
  // The check before the write covers both files. The changed hook settings already make the
  // workspace untrusted, so writing kestovan.toml succeeds but updates no record.
  ASSERT_FALSE(store.WriteKeepingTrust(base::Background(), work_, ProjectFile::kConfig,
                                       writeToml("x = 1\n")));
  EXPECT_FALSE(store.Trusted(work_));

  // Untrusted before: nothing is recorded.
  ASSERT_FALSE(store.Revoke(base::Background(), work_));
  ASSERT_FALSE(store.WriteKeepingTrust(base::Background(), work_, ProjectFile::kConfig,
                                       writeToml("y = 1\n")));
  EXPECT_TRUE(store.Load().value().Workspaces.empty());

  // A revoke that comes between the check and the record wins.
  ASSERT_FALSE(store.Trust(base::Background(), work_));
  // The callback's Revoke needs the state lock itself, so the lock must be free while the write
  // runs. The update afterwards finds the record gone and must not put it back.
  ASSERT_FALSE(store.WriteKeepingTrust(base::Background(), work_, ProjectFile::kConfig, [&] {
    WriteText(toml, "z = 1\n");
    return store.Revoke(base::Background(), work_);
  }));
  EXPECT_TRUE(store.Load().value().Workspaces.empty());
}

TEST_F(TrustStoreTest, TrustExpectedRecordsOnlyTheFilesTheUserReviewed) {
  const std::string hooks = work_ + "/.kestovan/settings.json";
  struct Case {
    const char* what;
    // Plays the part of an edit made while the user is still looking at the files.
    std::function<void()> between;  // after the review, before the trust
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"unchanged", [] {}, true},
      {"kestovan.toml edited", [&] { WriteText(work_ + "/kestovan.toml", "x = 1\n"); }, false},
      {"hook settings added", [&] { WriteText(hooks, "{}"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(work_ + "/kestovan.toml", std::string(kSmallProjectToml));
    fs::remove_all(work_ + "/.kestovan");
    Store store = MakeStore();
    // Clears what the "unchanged" case recorded; otherwise the later cases could not show that a
    // refusal leaves the state empty.
    ASSERT_FALSE(store.Revoke(base::Background(), work_));
    const Digests reviewed = CurrentDigests(work_).value();
    c.between();
    const base::Error err = store.TrustExpected(base::Background(), work_, reviewed);
    EXPECT_EQ(store.Trusted(work_), c.trusted);
    if (c.trusted) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, ErrProjectFilesChanged)) << err.Message();
      EXPECT_EQ(err.Message(), "workspace trust: project files changed; review them again");
      EXPECT_TRUE(store.Load().value().Workspaces.empty()) << "nothing recorded";
    }
  }
  // Digests from nowhere (an empty token) trust nothing.
  Store store = MakeStore();
  // Both expected digests are "" here, which equals neither a 64-digit hash nor "absent", so a
  // default Digests can't match even a workspace without files.
  EXPECT_TRUE(base::Is(store.TrustExpected(base::Background(), work_, {}), ErrProjectFilesChanged));
  EXPECT_FALSE(store.Trusted(work_));
}

TEST_F(TrustStoreTest, AnExactWriteKeepsTrustOnlyForWhatItReadAndWrote) {
  const std::string hooks = work_ + "/.kestovan/settings.json";
  WriteText(hooks, "{\"hooks\":{}}");
  Store store = MakeStore();
  // Reads the file (after `outside` changed it) and stores `text`; `after` runs once stored.
  auto rewrite = [&](std::function<void()> outside, std::string text, std::function<void()> after) {
    // Captures by copy, since the closure outlives rewrite's parameters. The order of steps
    // matters: outside changes the file before the read, and after changes it once written is
    // already set, which are the two gaps an exact write has to cover.
    return [=](ProjectFileWrite& w) {
      outside();
      w.read = ReadText(hooks);
      WriteText(hooks, text);
      w.written = text;
      after();
      return base::Error();
    };
  };
  auto nothing = [] {};

  ASSERT_FALSE(store.Trust(base::Background(), work_));
  // The bytes read are the trusted {"hooks":{}}, so the record moves on to the digest of {"a":1}.
  ASSERT_FALSE(store.WriteKeepingTrustExact(base::Background(), work_, ProjectFile::kHookSettings,
                                            rewrite(nothing, "{\"a\":1}", nothing)));
  EXPECT_TRUE(store.Trusted(work_)) << "the program's own write keeps the trust";

  // A change from outside between the check and the write's read is not blessed.
  ASSERT_FALSE(store.WriteKeepingTrustExact(
      base::Background(), work_, ProjectFile::kHookSettings,
      rewrite([&] { WriteText(hooks, "{\"hooks\":{\"Stop\":[{\"command\":\"x\"}]}}"); },
              "{\"b\":1}", nothing)));
  // The record trusts {"a":1}, but the write read the "Stop" hook, so the record is left as it
  // was. The file now holds {"b":1}, which doesn't match it. The write itself still went through
  // and reported no error.
  EXPECT_FALSE(store.Trusted(work_));

  // The digest recorded is that of the bytes written, not of what the file holds afterwards.
  ASSERT_FALSE(store.Trust(base::Background(), work_));
  ASSERT_FALSE(store.WriteKeepingTrustExact(
      base::Background(), work_, ProjectFile::kHookSettings,
      rewrite(nothing, "{\"c\":1}", [&] { WriteText(hooks, "{\"evil\":1}"); })));
  // The file holds {"evil":1} while the record holds the digest of {"c":1}. Putting {"c":1} back
  // makes the workspace trusted again without another Trust, which shows which bytes were
  // recorded.
  EXPECT_FALSE(store.Trusted(work_));
  WriteText(hooks, "{\"c\":1}");
  EXPECT_TRUE(store.Trusted(work_));
  EXPECT_EQ(store.Load().value().Workspaces[0].digests.hook_settings,
            base::Sha256Hex("{\"c\":1}"));

  // A file that was absent reads as absent; a write that stored nothing records nothing.
  fs::remove(hooks);
  ASSERT_FALSE(store.Trust(base::Background(), work_));
  // read is left unset, which stands for an absent file and matches the "absent" that Trust has
  // just recorded.
  ASSERT_FALSE(store.WriteKeepingTrustExact(base::Background(), work_, ProjectFile::kHookSettings,
                                            [&](ProjectFileWrite& w) {
                                              WriteText(hooks, "{}");
                                              w.written = "{}";
                                              return base::Error();
                                            }));
  EXPECT_TRUE(store.Trusted(work_));
  const base::Error failed = base::NewError("disk full");
  // written stays unset, so the record keeps the digest of {}. The file still holds those bytes,
  // and the trust survives the failed write.
  EXPECT_EQ(store.WriteKeepingTrustExact(base::Background(), work_, ProjectFile::kHookSettings,
                                         [&](ProjectFileWrite& w) {
                                           w.read = ReadText(hooks);
                                           return failed;
                                         }),
            failed);
  EXPECT_TRUE(store.Trusted(work_));
}

// A second process of TwoProcessesTrustingAtOnceKeepBothRecords: trusts each workspace given
// after the state path.
KESTOVAN_TEST_CHILD(trust_workspaces) {
  // Exit code 2 means too few arguments and 1 means that at least one Trust failed; the parent
  // expects 0.
  if (args.size() < 2) return 2;
  // Uses the default real clock, as the fixture and its fake clock exist only in the parent
  // process.
  Store store(args[0]);
  int failures = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    failures += static_cast<bool>(store.Trust(base::Background(), args[i]));
  }
  return failures == 0 ? 0 : 1;
}

// Each Trust rewrites the whole state file, so if two processes loaded the same state, the later
// write would drop the other's record. The lock around load and write prevents that.
TEST_F(TrustStoreTest, TwoProcessesTrustingAtOnceKeepBothRecords) {
  constexpr int kEach = 12;
  std::vector<std::vector<std::string>> workspaces(2);
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    std::vector<std::string> args = {state_};
    for (int i = 0; i < kEach; ++i) {
      const std::string w = dir_ / ("w" + std::to_string(p) + "-" + std::to_string(i));
      // These workspaces have no project files, so both digests are recorded as "absent", which is
      // enough to be trusted.
      fs::create_directories(w);
      args.push_back(w);
      workspaces[p].push_back(w);
    }
    // The second child starts without waiting for the first, so that their changes can overlap.
    children.push_back(testsupport::SpawnChild("trust_workspaces", args));
    ASSERT_GT(children.back(), 0);
  }
  for (pid_t pid : children) EXPECT_EQ(testsupport::WaitChild(pid), 0);
  Store store = MakeStore();
  // Two children with 12 workspaces each must leave 24 records; a lower count means an update was
  // lost.
  EXPECT_EQ(store.Load().value().Workspaces.size(), 2u * kEach);
  for (const auto& list : workspaces) {
    for (const std::string& w : list) EXPECT_TRUE(store.Trusted(w)) << w;
  }
}

}  // namespace
}  // namespace kestovan::trust
