#include "config/credentials/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/env.h"
#include "base/format.h"
#include "childenv/childenv.h"
#include "config/credentials/credential_sources.h"
#include "config/credentials/dotenv.h"
#include "config/credentials_test_fixture.h"
#include "config/load/load.h"
#include "paths/locations.h"
#include "testsupport/child.h"

namespace kestovan::config {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class CredentialsTest : public testing::CredentialsFixture {
 protected:
  // Entries of the credentials file's folder other than the file itself.
  std::vector<std::string> StrayFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(CredPath()).parent_path())) {
      if (e.path().filename() != ".env") out.push_back(e.path().filename().string());
    }
    return out;
  }
};

class FakeKeyring : public CredentialKeyring {
 public:
  explicit FakeKeyring(std::map<std::string, std::string> secrets) : secrets_(std::move(secrets)) {}
  std::optional<std::string> Lookup(std::string_view service, std::string_view account) override {
    lookups.emplace_back(account);
    if (service != "kestovan") return std::nullopt;
    auto it = secrets_.find(std::string(account));
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> lookups;

 private:
  std::map<std::string, std::string> secrets_;
};

TEST(CredentialLineTest, Grammar) {
  struct Case {
    std::string line;
    std::optional<std::string> key, cleared;
  };
  for (const Case& c : std::vector<Case>{
           {"KEY=v", "KEY", {}},
           {"  KEY = v ", "KEY", {}},
           {"export KEY=v", "KEY", {}},
           {"KEY=v\r", "KEY", {}},
           {"KEY=", "KEY", {}},
           {"exportKEY=v", "exportKEY", {}},
           {"1KEY=v", {}, {}},
           {"KEY-X=v", {}, {}},
           {"KEY", {}, {}},
           {"# KEY=v", {}, {}},
           {"", {}, {}},
           {"# kestovan-cleared KEY", {}, "KEY"},
           {"  # kestovan-cleared  KEY  ", {}, "KEY"},
           {"# kestovan-cleared 1KEY", {}, {}},
           {"#kestovan-cleared KEY", {}, {}},
       }) {
    EXPECT_EQ(credentialLineKey(c.line), c.key) << c.line;
    EXPECT_EQ(credentialClearedLineKey(c.line), c.cleared) << c.line;
  }
}

// Every value a user can enter (no line break) is written so that the reader gives it back, and the
// next line stays readable.
TEST_F(CredentialsTest, ValuesRoundTripVerbatim) {
  const std::vector<std::string> values = {
      "plain-sk_123", "",           "a b",         "x #y",   "x#y",         "#lead",
      "'single'",     "\"double\"", "back\\slash", "ends\\", "$HOME",       "${HOME}",
      "a!b`c$(d)",    "tab\there",  " padded ",    "a=b=c",  "\xE4\xB8\xAD"};
  for (const std::string& v : values) {
    const std::string line = formatCredentialLine("K", v);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto parsed = ParseDotEnv(line + "\nNEXT=ok\n");
    ASSERT_TRUE(parsed.has_value()) << line << ": " << parsed.error().Message();
    EXPECT_EQ((*parsed)["K"], v) << line;
    EXPECT_EQ((*parsed)["NEXT"], "ok") << line;
  }
  EXPECT_EQ(formatCredentialLine("K", "plain"), "K=plain");
  EXPECT_EQ(formatCredentialLine("K", "a \"b\" \\"), R"(K="a \"b\" \\")");
  EXPECT_EQ(formatCredentialLine("K", "a\nb\r"), R"(K="a\nb\r")");

  // Through the file, the environment and the resolution.
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string key = "ROUND_" + std::to_string(i);
    auto path = SetCredential(base::Background(), key, values[i]);
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    EXPECT_EQ(*path, CredPath());
  }
  auto file = readDotEnvFile(CredPath());
  ASSERT_TRUE(file.has_value());
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string key = "ROUND_" + std::to_string(i);
    EXPECT_EQ(file->values[key], values[i]) << key;
    EXPECT_EQ(base::env::Get(key), values[i]) << key;
  }
}

// KEY=VALUE lines are read the way the file would read them; SetCredential keeps the value as
// typed.
TEST_F(CredentialsTest, LinesAreInterpretedButSetIsVerbatim) {
  ASSERT_TRUE(StoreCredentialLines(base::Background(), {"FROM_LINE=abc #note", "QUOTED='q v'"})
                  .has_value());
  ASSERT_TRUE(SetCredential(base::Background(), "FROM_SET", "abc #note").has_value());
  EXPECT_EQ(envFileValue(CredPath(), "FROM_LINE"), "abc");
  EXPECT_EQ(envFileValue(CredPath(), "QUOTED"), "q v");
  EXPECT_EQ(envFileValue(CredPath(), "FROM_SET"), "abc #note");
}

TEST(ParseCredentialLinesTest, SkipsWhatCannotBeStored) {
  const StringMap got =
      parseCredentialLines({"A=1", "# comment", "B=2\r", "C=\"x\\ny\"", "1D=4", "E-F=5",
                            "export G=7", "H=\"unterminated", "A=last", "  I = spaced  ", ""});
  EXPECT_EQ(got, (StringMap{{"A", "last"}, {"G", "7"}, {"I", "spaced"}}));
}

TEST_F(CredentialsTest, StoreKeepsTheRestOfTheFile) {
  Write(CredPath(),
        "# my keys\n"
        "\n"
        "DUP=old1\r\n"
        "OTHER=keep\n"
        "export DUP=old2\n"
        "# kestovan-cleared NEWB\n"
        "# kestovan-cleared KEEP_CLEARED\n"
        "bad line here\n"
        "\n\n");
  ASSERT_EQ(storeCredentialsInFile(base::Background(), CredPath(),
                                   {{"DUP", "new"}, {"NEWB", "b"}, {"NEWA", "a b"}}),
            base::Error());
  EXPECT_EQ(Read(CredPath()),
            "# my keys\n"
            "\n"
            "DUP=new\r\n"
            "OTHER=keep\n"
            "DUP=new\n"
            "# kestovan-cleared KEEP_CLEARED\n"
            "bad line here\n"
            "\n\n"
            "NEWA=\"a b\"\n"
            "NEWB=b\n");
}

// Edits work on the entries the reader sees: a quoted value over several lines is replaced or
// removed whole, and an assignment inside it is part of that value, not an entry of its own.
TEST_F(CredentialsTest, EditsReplaceWholeEntries) {
  const std::string multi =
      "# keys\n"
      "A=\"first\n"
      "B=old\n"
      "# kestovan-cleared B\n"
      "still A\"\n"
      "B=real\r\n"
      "C=3";
  struct Case {
    std::string name, before;
    std::function<bool()> edit;
    std::string after;
  };
  auto set = [](std::string key, std::string value) {
    return [=] { return SetCredential(base::Background(), key, value).has_value(); };
  };
  auto remove = [](std::string key) {
    return [=] { return !RemoveCredential(base::Background(), key); };
  };
  const std::vector<Case> cases = {
      {"store the multi-line key", multi, set("A", "new"), "# keys\nA=new\nB=real\r\nC=3"},
      {"store a key named inside it", multi, set("B", "new"),
       "# keys\nA=\"first\nB=old\n# kestovan-cleared B\nstill A\"\nB=new\r\nC=3"},
      {"remove the multi-line key", multi, remove("A"),
       "# keys\nB=real\r\nC=3\n# kestovan-cleared A\n"},
      {"append after a last line without line ending", multi, set("D", "4"), multi + "\nD=4\n"},
      {"lone CR at the end, append", "A=1\r", set("B", "2"), "A=1\r\nB=2\n"},
      {"CR LF at the end, append", "A=1\r\n", set("B", "2"), "A=1\r\nB=2\n"},
      {"lone CR at the end, replace", "A=1\r", set("A", "2"), "A=2\r\n"},
      {"CR LF at the end, replace", "A=1\r\n", set("A", "2"), "A=2\r\n"},
      {"lone CR at the end, remove", "# c\nA=1\r", remove("A"), "# c\n# kestovan-cleared A\n"},
  };
  for (const Case& c : cases) {
    Write(CredPath(), c.before);
    ASSERT_TRUE(c.edit()) << c.name;
    EXPECT_EQ(Read(CredPath()), c.after) << c.name;
  }
  Write(CredPath(), "A=1\r");
  EXPECT_EQ(envFileValue(CredPath(), "A"), "1");
}

// One line the reader cannot read hides nothing else: the other credentials read, the load
// reports the line once, stores keep its bytes, and an import refuses to run over the file.
TEST_F(CredentialsTest, BadLinesAreSkippedAndKept) {
  const std::string text =
      "GOOD_A=1\n"
      "pasted-without-a-name\n"
      "OPEN=\"never closed\n"
      "GOOD_C=3\n"
      "MY KEY=4\n";
  Write(CredPath(), text);
  EXPECT_TRUE(CredentialIsSet("GOOD_A"));
  EXPECT_TRUE(CredentialIsSet("GOOD_C"));
  EXPECT_FALSE(CredentialIsSet("OPEN"));
  EXPECT_EQ(ResolveCredentialForRootGlobalFirst(project_, "GOOD_C").Value, "3");

  auto cfg = LoadForRoot(project_);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  const std::string prefix = "credentials file " + CredPath() + " line ";
  std::vector<std::string> warnings;
  for (const std::string& w : cfg->load_warnings) {
    if (w.starts_with("credentials file ")) warnings.push_back(w);
  }
  EXPECT_THAT(warnings,
              ::testing::ElementsAre(prefix + "2: missing \"=\"; the line is ignored",
                                     prefix + "3: unterminated quoted value; the line is ignored",
                                     prefix + "5: invalid character in key; the line is ignored"));
  EXPECT_EQ(base::env::Get("GOOD_C"), "3");

  // The keyring holds an older GOOD_A and a key the file lacks: nothing is imported.
  auto keyring = std::make_shared<FakeKeyring>(
      std::map<std::string, std::string>{{"GOOD_A", "older"}, {"KR_NEW", "kr"}});
  ScopedCredentialKeyring scoped(keyring);
  base::Error refused = migrateLegacyCredentials(base::Background(), {"GOOD_A", "KR_NEW"});
  EXPECT_THAT(refused.Message(),
              HasSubstr("credentials file " + CredPath() + ": line 2 cannot be read"));
  EXPECT_EQ(Read(CredPath()), text);
  EXPECT_EQ(base::env::Lookup("KR_NEW"), std::nullopt);

  ASSERT_TRUE(SetCredential(base::Background(), "OPEN", "now closed").has_value());
  ASSERT_TRUE(SetCredential(base::Background(), "GOOD_C", "33").has_value());
  EXPECT_EQ(Read(CredPath()),
            "GOOD_A=1\n"
            "pasted-without-a-name\n"
            "OPEN=\"never closed\n"
            "GOOD_C=33\n"
            "MY KEY=4\n"
            "OPEN=\"now closed\"\n");
  EXPECT_EQ(envFileValue(CredPath(), "OPEN"), "now closed");
}

// A bad line whose quote runs on can take in what an edit writes after it; such an edit is
// refused and the file left alone, while edits that keep it unread go through.
TEST_F(CredentialsTest, EditThatWouldChangeABadLineIsRefused) {
  // Line 1's quote closes at B's, and the text after it makes line 1 unreadable. A bare B would
  // let it close at the quote in C's comment instead, taking in B and C.
  const std::string text = "A=\"abc\nB=\"x\"\nC=1 # \"\n";
  Write(CredPath(), text);
  auto refused = SetCredential(base::Background(), "B", "y");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("line 1 cannot be read"));
  EXPECT_EQ(Read(CredPath()), text);
  EXPECT_EQ(base::env::Lookup("B"), std::nullopt);

  ASSERT_TRUE(SetCredential(base::Background(), "B", "y z").has_value());
  EXPECT_EQ(Read(CredPath()), "A=\"abc\nB=\"y z\"\nC=1 # \"\n");
}

// What cannot come back from the file and the environment as it went in is not stored.
TEST_F(CredentialsTest, ValuesThatCannotBeReadBackAreRefused) {
  for (std::string_view value : {std::string_view("a\0b", 3), std::string_view("\xFF\xFE")}) {
    auto r = SetCredential(base::Background(), "K", value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "credential value for K contains a NUL byte or invalid UTF-8");
  }
  EXPECT_FALSE(fs::exists(CredPath()));

  // A file that is not text keeps its bytes; the stored value reads back.
  const std::string binary = "# \xFF\xFE\x80 latin-1\nA=\xE9t\xE9\n";
  Write(CredPath(), binary);
  ASSERT_TRUE(SetCredential(base::Background(), "B", "2").has_value());
  EXPECT_EQ(Read(CredPath()), binary + "B=2\n");
  EXPECT_EQ(envFileValue(CredPath(), "B"), "2");
}

TEST_F(CredentialsTest, RemoveLeavesOneMarker) {
  Write(CredPath(), "A=1\nGONE=x\n# note\nexport GONE=y\n");
  base::env::Set("GONE", "x");
  ASSERT_EQ(RemoveCredential(base::Background(), " GONE "), base::Error());
  EXPECT_EQ(Read(CredPath()), "A=1\n# note\n# kestovan-cleared GONE\n");
  EXPECT_EQ(base::env::Lookup("GONE"), std::nullopt);
  EXPECT_TRUE(credentialCurrentStoreClearedKey("GONE"));
  EXPECT_FALSE(CredentialIsSet("GONE"));

  ASSERT_EQ(RemoveCredential(base::Background(), "NEVER"), base::Error());
  ASSERT_EQ(RemoveCredential(base::Background(), "GONE"), base::Error());
  EXPECT_EQ(Read(CredPath()), "A=1\n# note\n# kestovan-cleared NEVER\n# kestovan-cleared GONE\n");

  // Storing the key again drops its marker.
  ASSERT_TRUE(SetCredential(base::Background(), "GONE", "back").has_value());
  EXPECT_EQ(Read(CredPath()), "A=1\n# note\n# kestovan-cleared NEVER\nGONE=back\n");
  EXPECT_FALSE(credentialCurrentStoreClearedKey("GONE"));
}

TEST_F(CredentialsTest, InvalidInputChangesNothing) {
  for (std::string_view key : {"1KEY", "KEY-X", "K\xC3\xA9Y", " "}) {
    auto r = SetCredential(base::Background(), key, "v");
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error().Message(), "invalid credential key " + base::Quote(base::TrimSpace(key)));
  }
  EXPECT_EQ(RemoveCredential(base::Background(), "1KEY"), base::Error());
  EXPECT_EQ(RemoveCredential(base::Background(), ""), base::Error());

  auto only_comments =
      StoreCredentialLines(base::Background(), {"# just a comment", "A=1\r", "", "nonsense"});
  ASSERT_TRUE(only_comments.has_value());
  EXPECT_EQ(*only_comments, CredPath());
  EXPECT_FALSE(fs::exists(CredPath()));

  // The newline check comes before any lock: with locking impossible it still answers.
  ScopedOSAccountLookup failing(
      []() -> base::Result<paths::OSAccount> { return base::Fail(base::NewError("no passwd")); });
  for (std::string_view value : {"a\nb", "a\r"}) {
    auto r = SetCredential(base::Background(), " KEY ", value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "credential value for KEY contains a newline");
  }
  auto locked = SetCredential(base::Background(), "KEY", "v");
  ASSERT_FALSE(locked.has_value());
  EXPECT_THAT(locked.error().Message(), HasSubstr("lock credential edits: lock config edits: "));
  EXPECT_FALSE(fs::exists(CredPath()));
  EXPECT_EQ(base::env::Lookup("KEY"), std::nullopt);
}

TEST_F(CredentialsTest, UTF16FileIsRewrittenAsUTF8) {
  const std::string text = "# \xC3\xA9t\xC3\xA9\nA=1\n";
  std::string utf16 = "\xFF\xFE";
  for (char32_t c :
       std::u32string{U'#', U' ', U'\u00E9', U't', U'\u00E9', U'\n', U'A', U'=', U'1', U'\n'}) {
    utf16.push_back(static_cast<char>(c & 0xFF));
    utf16.push_back(static_cast<char>(c >> 8));
  }
  Write(CredPath(), utf16);
  EXPECT_TRUE(CredentialIsSet("A"));
  ASSERT_TRUE(SetCredential(base::Background(), "B", "2").has_value());
  EXPECT_EQ(Read(CredPath()), text + "B=2\n");
}

TEST_F(CredentialsTest, WrittenAtomicallyWithPrivateMode) {
  Write(CredPath(), "A=1\n");
  ::chmod(CredPath().c_str(), 0644);
  ASSERT_TRUE(SetCredential(base::Background(), "B", "2").has_value());
  struct stat st {};
  ASSERT_EQ(::stat(CredPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(StrayFiles().empty());

  // A file that cannot be replaced: the error comes back, the environment stays as it was.
  const std::string dir = fs::path(CredPath()).parent_path().string();
  if (::geteuid() != 0) {
    ::chmod(dir.c_str(), 0500);
    auto r = SetCredential(base::Background(), "C", "3");
    ::chmod(dir.c_str(), 0700);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(base::env::Lookup("C"), std::nullopt);
    EXPECT_EQ(Read(CredPath()), "A=1\nB=2\n");
  }
  EXPECT_TRUE(StrayFiles().empty());

  // A credentials path that cannot be read as a file fails the same way, also for root.
  fs::remove(CredPath());
  fs::create_directories(CredPath() + "/sub");
  auto r = SetCredential(base::Background(), "D", "4");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(base::env::Lookup("D"), std::nullopt);
  EXPECT_FALSE(trackedCredential("D", "4").has_value());
  base::env::Set("A", "1");
  EXPECT_TRUE(static_cast<bool>(RemoveCredential(base::Background(), "A")));
  EXPECT_EQ(base::env::Get("A"), "1");
}

TEST_F(CredentialsTest, StoreModes) {
  EXPECT_EQ(credentialsStoreMode(), "auto");
  Write(home_ + "/.kestovan/config.toml",
        "credentials_store = \" File \"\nlanguage = 5\n[ui]\ntheme = \"dark\"\n");
  EXPECT_EQ(credentialsStoreMode(), "file");

  struct Case {
    std::string env, want;
  };
  for (const Case& c : std::vector<Case>{
           {"  KEYRING ", "keyring"}, {"file", "file"}, {"vault", "auto"}, {"   ", "file"}}) {
    base::env::Set("KESTOVAN_CREDENTIALS_STORE", c.env);
    EXPECT_EQ(credentialsStoreMode(), c.want) << c.env;
  }
  base::env::Unset("KESTOVAN_CREDENTIALS_STORE");
  Write(home_ + "/.kestovan/config.toml", "credentials_store = [\n");
  EXPECT_EQ(credentialsStoreMode(), "auto");
  EXPECT_EQ(normalizeCredentialsStore(""), "auto");
}

TEST_F(CredentialsTest, StoreRevisionFollowsTheFile) {
  EXPECT_EQ(CredentialStoreRevision(), "missing");
  Write(CredPath(), "A=1\n");
  const std::string first = CredentialStoreRevision();
  EXPECT_EQ(first, "sha256:" + base::Sha256Hex("A=1\n"));
  ASSERT_TRUE(SetCredential(base::Background(), "B", "2").has_value());
  EXPECT_NE(CredentialStoreRevision(), first);
  EXPECT_EQ(CredentialStoreRevision(), "sha256:" + base::Sha256Hex(Read(CredPath())));

  fs::remove(CredPath());
  fs::create_directories(CredPath());  // there, but no file that can be read
  EXPECT_EQ(CredentialStoreRevision(), "unreadable");

  base::env::ScopedOverride no_home(std::map<std::string, std::string>{});
  paths::ScopedOSFolders no_folders(paths::OSFolders{});
  EXPECT_EQ(CredentialStoreRevision(), "unavailable");
}

TEST_F(CredentialsTest, LockFailuresReleaseTheMutex) {
  {
    base::env::ScopedOverride no_home(std::map<std::string, std::string>{});
    paths::ScopedOSFolders no_folders(paths::OSFolders{});
    auto r = LockUserCredentialEdits(base::Background());
    if (r) r->Release();  // never leave the process-wide mutex held for the next test
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "credentials store unavailable");
    EXPECT_EQ(RemoveCredential(base::Background(), "A").Message(), "credentials store unavailable");
  }
  {
    ScopedOSAccountLookup failing(
        []() -> base::Result<paths::OSAccount> { return base::Fail(base::NewError("no passwd")); });
    auto r = LockUserCredentialEdits(base::Background());
    if (r) r->Release();  // never leave the process-wide mutex held for the next test
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr("lock credential edits: "));
  }
  // Each failure gave the mutex back; a held lock released from another thread, twice, too.
  auto held = LockUserCredentialEdits(base::Background());
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  std::thread([lock = std::move(*held)]() mutable {
    lock.Release();
    lock.Release();
  }).join();
  auto again = LockUserCredentialEdits(base::Background());
  ASSERT_TRUE(again.has_value()) << again.error().Message();

  // While it is held, a waiter's own context ends its wait for the mutex: nothing is held then
  // and nothing is written.
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  auto waiter = LockUserCredentialEdits(ended);
  ASSERT_FALSE(waiter.has_value());
  EXPECT_EQ(waiter.error().Message(), "lock credential edits: context canceled");
  EXPECT_EQ(SetCredential(ended, "WAITED", "v").error().Message(),
            "lock credential edits: context canceled");
  EXPECT_FALSE(CredentialIsSet("WAITED"));
  again->Release();
  // A free mutex wins over an ended context.
  auto free_now = LockUserCredentialEdits(ended);
  ASSERT_TRUE(free_now.has_value()) << free_now.error().Message();
}

// The second process of ConcurrentEditsKeepEveryChange: stores CHILD_<i> and removes SEED under the
// tree given as its argument.
constexpr int kConcurrentEdits = 15;
KESTOVAN_TEST_CHILD(edit_credentials) {
  if (args.size() != 1) return 2;
  testing::AccountTree tree(args[0]);
  int failures = 0;
  for (int i = 0; i < kConcurrentEdits; ++i) {
    failures += !SetCredential(base::Background(), "CHILD_" + std::to_string(i), "c v").has_value();
    if (i % 5 == 0) failures += static_cast<bool>(RemoveCredential(base::Background(), "SEED"));
  }
  return failures == 0 ? 0 : 1;
}

// Threads of this process and a second process store credentials at the same time; every change
// survives.
TEST_F(CredentialsTest, ConcurrentEditsKeepEveryChange) {
  constexpr int kEdits = kConcurrentEdits;
  ASSERT_TRUE(SetCredential(base::Background(), "SEED", "0")
                  .has_value());  // creates the lock registry and file
  pid_t pid = testsupport::SpawnChild("edit_credentials", {root_});
  ASSERT_GT(pid, 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEdits; ++i) {
        const std::string key = "PARENT" + std::to_string(t) + "_" + std::to_string(i);
        if (!SetCredential(base::Background(), key, "p #" + std::to_string(i)).has_value())
          ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(testsupport::WaitChild(pid), 0);
  EXPECT_EQ(failures.load(), 0);

  auto file = readDotEnvFile(CredPath());
  ASSERT_TRUE(file.has_value());
  for (int i = 0; i < kEdits; ++i) {
    EXPECT_EQ(file->values["CHILD_" + std::to_string(i)], "c v") << i;
    for (int t = 0; t < 2; ++t) {
      EXPECT_EQ(file->values["PARENT" + std::to_string(t) + "_" + std::to_string(i)],
                "p #" + std::to_string(i));
    }
  }
  EXPECT_FALSE(file->values.contains("SEED"));
  EXPECT_TRUE(StrayFiles().empty());
}

// Loading the credentials file replaces process values and keeps the names away from children;
// other dotenv files only fill gaps.
TEST_F(CredentialsTest, LoadingIntoTheEnvironment) {
  Write(CredPath(), "LOADTEST_API_KEY=from-file\nLOADTEST_OTHER=o\n");
  base::env::Set("LOADTEST_API_KEY", "old");
  auto inherited = [] { return childenv::ProcessEnv(); };
  EXPECT_THAT(inherited(), Contains("LOADTEST_API_KEY=old"));

  loadCredentialsFileIntoEnv();
  EXPECT_EQ(base::env::Get("LOADTEST_API_KEY"), "from-file");
  EXPECT_EQ(trackedCredential("LOADTEST_API_KEY", "from-file"),
            (CredentialSource{"credentials", CredPath(), "Kestovan credentials (.env)"}));
  for (const std::string& entry : inherited()) {
    EXPECT_THAT(entry, Not(HasSubstr("LOADTEST_"))) << entry;
  }

  const std::string other = project_ + "/extra.env";
  Write(other, "LOADTEST_PRESENT=file\nLOADTEST_MISSING=file\n");
  base::env::Set("LOADTEST_PRESENT", "env");
  loadDotEnvFileAs(other, "project_env", other, "");
  EXPECT_EQ(base::env::Get("LOADTEST_PRESENT"), "env");
  EXPECT_EQ(base::env::Get("LOADTEST_MISSING"), "file");
  EXPECT_EQ(trackedCredential("LOADTEST_PRESENT", "env")->Kind, "environment");
  EXPECT_EQ(trackedCredential("LOADTEST_MISSING", "file")->Label, "project .env");
  EXPECT_THAT(inherited(), Contains("LOADTEST_MISSING=file"));

  // A stored credential is kept from children at once, too.
  ASSERT_TRUE(SetCredential(base::Background(), "SETTEST_TOKEN_X", "v").has_value());
  EXPECT_EQ(base::env::Get("SETTEST_TOKEN_X"), "v");
  for (const std::string& entry : inherited()) {
    EXPECT_THAT(entry, Not(HasSubstr("SETTEST_TOKEN_X"))) << entry;
  }
}

TEST_F(CredentialsTest, LegacyImport) {
  auto keyring =
      std::make_shared<FakeKeyring>(std::map<std::string, std::string>{{"KR_NEW", "kr value #1"},
                                                                       {"KR_HELD", "kr-held"},
                                                                       {"KR_CLEARED", "kr-cleared"},
                                                                       {"KR_EMPTY", ""},
                                                                       {"SHARED", "from-keyring"}});
  ScopedCredentialKeyring scoped(keyring);
  Write(CredPath(),
        "KR_HELD=mine\n# kestovan-cleared KR_CLEARED\n# kestovan-cleared OLD_CLEARED\n");
  Write(home_ + "/.kestovan/credentials",
        "OLD_KEY=\"old value\"\r\nSHARED=from-file\r\nOLD_CLEARED=x\r\nKR_HELD=older\r\n");

  ASSERT_EQ(migrateLegacyCredentials(base::Background(), {"KR_NEW", "KR_HELD", "KR_CLEARED",
                                                          "KR_EMPTY", "SHARED", "NOT STORED", " "}),
            base::Error());
  EXPECT_THAT(keyring->lookups, ::testing::ElementsAre("KR_NEW", "KR_EMPTY", "SHARED"));
  EXPECT_EQ(Read(CredPath()),
            "KR_HELD=mine\n"
            "# kestovan-cleared KR_CLEARED\n"
            "# kestovan-cleared OLD_CLEARED\n"
            "KR_NEW=\"kr value #1\"\n"
            "OLD_KEY=\"old value\"\n"
            "SHARED=from-keyring\n");
  EXPECT_EQ(base::env::Get("KR_NEW"), "kr value #1");

  // Everything is in place now: a second run finds nothing and writes nothing.
  const auto before = fs::last_write_time(CredPath());
  const std::string text = Read(CredPath());
  ASSERT_EQ(migrateLegacyCredentials(base::Background(), {"KR_NEW", "SHARED"}), base::Error());
  EXPECT_EQ(Read(CredPath()), text);
  EXPECT_EQ(fs::last_write_time(CredPath()), before);
}

// The names come from the configuration of the workspace: here the built-in providers' key.
TEST_F(CredentialsTest, LegacyImportForRoot) {
  ScopedCredentialKeyring scoped(std::make_shared<FakeKeyring>(
      std::map<std::string, std::string>{{"ORCALUME_API_KEY", "sk-from-keyring"}}));
  ASSERT_EQ(migrateLegacyCredentialsIfNeededForRoot(base::Background(), project_), base::Error());
  EXPECT_EQ(Read(CredPath()), "ORCALUME_API_KEY=sk-from-keyring\n");
}

TEST_F(CredentialsTest, LegacyImportFindingNothingCreatesNoFile) {
  ASSERT_EQ(migrateLegacyCredentials(base::Background(), {"A", "B"}), base::Error());
  EXPECT_FALSE(fs::exists(CredPath()));
  EXPECT_EQ(legacyKeyringCredentialValue("A"), std::nullopt);  // the host keyring finds nothing
}

}  // namespace
}  // namespace kestovan::config
