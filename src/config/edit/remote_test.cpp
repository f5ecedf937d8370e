/*
 * Checks how remote host entries are named, validated and stored, first on Config values in memory
 * and then on real files. The in-memory tests give validation and its exact messages, since the
 * insert refuses whatever the validation refuses. The file tests run an edit that changes the
 * configuration and returns credential changes, and then look at three places that have to agree:
 * the user configuration, the credentials file and the process environment. A failure in any step
 * must leave all three as they were. Two of these tests go below the whole edit, to the undo
 * journal and to the lock on the credentials file.
 */
#include "config/edit/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/env.h"
#include "config/credentials/credentials.h"
#include "config/editlock.h"
#include "config/flock_holder_testing.h"
#include "config/load/load_edit.h"
#include "config/load_testenv.h"

namespace kestovan::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The smallest entry that passes validation: port, install mode and forwards keep their defaults.
// A test that changes one field therefore sees the effect of that field alone.
RemoteHostEntry remoteTestHost(std::string name) {
  RemoteHostEntry h;
  h.name = std::move(name);
  h.host = "example.test";
  return h;
}

// The expected names are spelt out because saved entries hold them as text: if the scheme changed,
// a stored password_env would no longer be recognised as generated. The host name is trimmed
// before the name is derived, so " \tabc \n" and "abc" share a variable.
TEST(RemoteHostNames, GeneratedCredentialNames) {
  EXPECT_EQ(RemotePasswordCredentialEnvName("abc"), "KESTOVAN_REMOTE_BA7816BF8F01CFEA_PASSWORD");
  EXPECT_EQ(RemotePassphraseCredentialEnvName("abc"),
            "KESTOVAN_REMOTE_BA7816BF8F01CFEA_KEY_PASSPHRASE");
  EXPECT_EQ(RemotePasswordCredentialEnvName(" \tabc \n"), RemotePasswordCredentialEnvName("abc"));
  EXPECT_EQ(RemotePassphraseCredentialEnvName(" abc "), RemotePassphraseCredentialEnvName("abc"));

  const std::string pw = RemotePasswordCredentialEnvName("abc");
  EXPECT_TRUE(IsGeneratedRemoteCredential("abc", pw));
  EXPECT_TRUE(IsGeneratedRemoteCredential(" abc", "  " + pw + " "));
  EXPECT_TRUE(IsGeneratedRemoteCredential("abc", RemotePassphraseCredentialEnvName("abc")));
  // A blank variable name is not a generated one. An entry without a passphrase therefore adds
  // nothing to the removal candidates collected in the file test below.
  EXPECT_FALSE(IsGeneratedRemoteCredential("abc", ""));
  EXPECT_FALSE(IsGeneratedRemoteCredential("abc", "   "));
  // A name generated for another host does not match. This keeps the removal of one host from
  // claiming the variable of another.
  EXPECT_FALSE(IsGeneratedRemoteCredential("abc", RemotePasswordCredentialEnvName("abd")));
  EXPECT_FALSE(IsGeneratedRemoteCredential("abc", "MY_PASSWORD"));
}

TEST(RemoteHostEntries, ServeInstallModeAndPort) {
  RemoteHostEntry h = remoteTestHost("h");
  EXPECT_EQ(ServeInstallMode(h), "auto");
  // The mode is trimmed and lower-cased when read, and an empty field reads as "auto". The field
  // itself keeps its text.
  h.serve_install = "  NPM ";
  EXPECT_EQ(ServeInstallMode(h), "npm");
  // Validation returns an error object that is true when something is wrong, so EXPECT_FALSE here
  // means that the entry is accepted.
  EXPECT_FALSE(validateRemoteHost(h));
  EXPECT_EQ(PortOrDefault(h), 22);
  // A negative port reads as the default 22, just like an unset one, although validation refuses
  // -1. The two functions answer different questions, so a caller that needs a refusal has to
  // validate.
  h.port = -5;
  EXPECT_EQ(PortOrDefault(h), 22);
  h.port = 2222;
  EXPECT_EQ(PortOrDefault(h), 2222);
}

TEST(RemoteHostEntries, ForwardAddresses) {
  struct Case {
    std::string address;
    // A bind address is looser than a target: it may be a bare port, have an empty host, or use
    // port 0. A target needs a host and a port from 1 to 65535.
    bool bind;
    std::string want;  // normalised address, or the error's text
    bool ok;
  };
  // The port is parsed as a number and written back, so "+80" and "0080" both become 80. The host
  // is kept as text and gets its brackets back. "::1:22" is refused because without brackets the
  // colon before the port cannot be told from the others.
  const std::vector<Case> cases = {
      {"8080", true, "127.0.0.1:8080", true},
      {" 8080 ", true, "127.0.0.1:8080", true},
      {"127.0.0.1:8080", true, "127.0.0.1:8080", true},
      {":8080", true, ":8080", true},
      {"0", true, "127.0.0.1:0", true},
      {"localhost:0", true, "localhost:0", true},
      {"+80", true, "127.0.0.1:80", true},
      {"[::1]:0080", true, "[::1]:80", true},
      {"example.com:65535", false, "example.com:65535", true},
      {"db:+5432", false, "db:5432", true},
      {"[::1]:22", false, "[::1]:22", true},
      {":22", false, "host is required", false},
      {"  :22", false, "host is required", false},
      {"example.com:0", false, "port out of range", false},
      {"example.com:65536", false, "port out of range", false},
      {"example.com:-1", false, "port out of range", false},
      {"example.com:http", false, "port out of range", false},
      {"example.com:", false, "port out of range", false},
      {"http", true, "port out of range", false},
      {"99999999999999999999", true, "port out of range", false},
      {"example.com", false, "address example.com: missing port in address", false},
      {"::1:22", false, "address ::1:22: too many colons in address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + (c.bind ? " (bind)" : " (target)"));
    auto got = validateRemoteForwardAddress(c.address, c.bind);
    if (c.ok) {
      // ASSERT rather than EXPECT, because the next line reads the value and a failed result has
      // none.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// Cases with two faults fix the order of the checks: name, host, port, serve_install, then the
// forwards. Only the first fault is reported, so moving a check changes the message a user sees.
TEST(RemoteHostEntries, ValidationOrderAndMessages) {
  using Fwd = RemoteForwardEntry;
  struct Case {
    std::string label;
    // Applied to a fresh, valid "box", so that no case inherits a change from the one before.
    std::function<void(RemoteHostEntry&)> change;
    std::string want;  // "" when valid
  };
  const std::vector<Case> cases = {
      {"valid", [](RemoteHostEntry&) {}, ""},
      {"blank name", [](RemoteHostEntry& h) { h.name = " \t"; }, "remote host: name is required"},
      // The emptiness test trims; the character test looks at the name as given.
      {"leading space", [](RemoteHostEntry& h) { h.name = " box"; },
       "remote host \" box\": name must not contain spaces, '/', ':' or '@'"},
      {"at sign before a missing host",
       [](RemoteHostEntry& h) {
         // Both the name and the host are bad here; the message about the name shows that it is
         // checked first.
         h.name = "me@box";
         h.host = "";
       },
       "remote host \"me@box\": name must not contain spaces, '/', ':' or '@'"},
      {"slash", [](RemoteHostEntry& h) { h.name = "a/b"; },
       "remote host \"a/b\": name must not contain spaces, '/', ':' or '@'"},
      {"colon", [](RemoteHostEntry& h) { h.name = "a:b"; },
       "remote host \"a:b\": name must not contain spaces, '/', ':' or '@'"},
      {"tab", [](RemoteHostEntry& h) { h.name = "a\tb"; },
       "remote host \"a\\tb\": name must not contain spaces, '/', ':' or '@'"},
      {"blank host before a bad port",
       [](RemoteHostEntry& h) {
         h.host = "  ";
         h.port = 70000;
       },
       "remote host \"box\": host is required"},
      {"port 0", [](RemoteHostEntry& h) { h.port = 0; }, ""},
      {"port 65535", [](RemoteHostEntry& h) { h.port = 65535; }, ""},
      {"port 65536", [](RemoteHostEntry& h) { h.port = 65536; },
       "remote host \"box\": port 65536 out of range"},
      {"port -1", [](RemoteHostEntry& h) { h.port = -1; },
       "remote host \"box\": port -1 out of range"},
      {"serve_install docker before a bad forward",
       [](RemoteHostEntry& h) {
         // The forward type "tcp" is also invalid, but serve_install is checked before any
         // forward.
         h.serve_install = "docker";
         h.forwards = {Fwd{"tcp", "1", "x:1"}};
       },
       "remote host \"box\": serve_install must be one of auto|npm|upload|never"},
      {"serve_install upload/never", [](RemoteHostEntry& h) { h.serve_install = "Never "; }, ""},
      {"forward type Local",
       [](RemoteHostEntry& h) {
         // The type is trimmed and compared without regard to case, so " Local " counts as
         // "local".
         h.forwards = {Fwd{" Local ", "80", "x:80"}};
       },
       ""},
      {"forward type tcp",
       [](RemoteHostEntry& h) {
         h.forwards = {Fwd{"tcp", "80", "x:80"}};
       },
       "remote host \"box\": forward type must be \"local\" or \"remote\""},
      {"forward without target",
       [](RemoteHostEntry& h) {
         h.forwards = {Fwd{"remote", "80", " "}};
       },
       "remote host \"box\": forward needs both bind and target"},
      {"bad bind before bad target",
       [](RemoteHostEntry& h) {
         // Bind and target are both wrong: "x:y" has no numeric port and ":0" has no host. The
         // bind is reported because it is checked first.
         h.forwards = {Fwd{"local", "x:y", ":0"}};
       },
       "remote host \"box\": invalid forward bind \"x:y\": port out of range"},
      {"target with empty host",
       [](RemoteHostEntry& h) {
         h.forwards = {Fwd{"local", "80", ":80"}};
       },
       "remote host \"box\": invalid forward target \":80\": host is required"},
      {"target port 0",
       [](RemoteHostEntry& h) {
         h.forwards = {Fwd{"local", "80", "db:0"}};
       },
       "remote host \"box\": invalid forward target \"db:0\": port out of range"},
      {"bind with empty host and port 0",
       [](RemoteHostEntry& h) {
         // ":0" passes as a bind, though the same text as a target is refused in the case with the
         // bad bind.
         h.forwards = {Fwd{"local", ":0", "db:1"}};
       },
       ""},
      {"bare port and loopback spelt out are one bind",
       [](RemoteHostEntry& h) {
         h.forwards = {Fwd{"local", "8080", "a:1"}, Fwd{"LOCAL", "127.0.0.1:08080", "b:2"}};
       },
       "remote host \"box\": duplicate local forward bind \"127.0.0.1:08080\""},
      {"local and remote on one bind",
       [](RemoteHostEntry& h) {
         // Binds are compared within one forward type, so a local and a remote forward may share
         // an address.
         h.forwards = {Fwd{"local", "8080", "a:1"}, Fwd{"remote", "8080", "b:2"}};
       },
       ""},
      {"same port on other hosts",
       [](RemoteHostEntry& h) {
         h.forwards = {Fwd{"local", "8080", "a:1"}, Fwd{"local", "0.0.0.0:8080", "a:1"},
                       Fwd{"local", ":8080", "a:1"}};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RemoteHostEntry h = remoteTestHost("box");
    c.change(h);
    base::Error err = validateRemoteHost(h);
    EXPECT_EQ(err ? err.Message() : "", c.want);
    // The insert must apply the same rules. A refused entry leaves the list at its one host, an
    // accepted one makes it two.
    Config cfg = Default();
    cfg.remote.hosts = {remoteTestHost("other")};
    EXPECT_EQ(static_cast<bool>(UpsertRemoteHost(cfg, h)), !c.want.empty());
    EXPECT_EQ(cfg.remote.hosts.size(), c.want.empty() ? 2u : 1u);
  }
}

// A known name is replaced in its place and a new one goes to the end, so an edit does not reorder
// the user's hosts. Replacing "b" keeps it at index 1, and removing it later closes the gap
// without moving the others past each other.
TEST(RemoteHostEntries, UpsertLookupAndRemoveKeepOrder) {
  Config cfg = Default();
  for (const char* name : {"a", "b", "c"})
    ASSERT_FALSE(UpsertRemoteHost(cfg, remoteTestHost(name)));
  RemoteHostEntry b = remoteTestHost("b");
  b.host = "new.test";
  b.serve_install = " NPM ";  // stored as given
  ASSERT_FALSE(UpsertRemoteHost(cfg, b));
  ASSERT_FALSE(UpsertRemoteHost(cfg, remoteTestHost("B")));  // another host: case counts
  ASSERT_EQ(cfg.remote.hosts.size(), 4u);
  EXPECT_EQ(cfg.remote.hosts[1], b);
  EXPECT_EQ(cfg.remote.hosts[0].name, "a");
  EXPECT_EQ(cfg.remote.hosts[2].name, "c");
  EXPECT_EQ(cfg.remote.hosts[3].name, "B");

  EXPECT_EQ(RemoteHost(cfg, "b"), b);
  // Lookup compares the name exactly: unlike the credential names, " b" is not trimmed.
  EXPECT_FALSE(RemoteHost(cfg, " b"));
  EXPECT_FALSE(RemoteHost(cfg, "d"));

  const std::vector<RemoteHostEntry> before = cfg.remote.hosts;
  // The result tells whether a host was removed. An unknown name is no error and leaves the list
  // as it was.
  EXPECT_FALSE(RemoveRemoteHost(cfg, "d"));
  EXPECT_EQ(cfg.remote.hosts, before);
  EXPECT_TRUE(RemoveRemoteHost(cfg, "b"));
  ASSERT_EQ(cfg.remote.hosts.size(), 3u);
  EXPECT_EQ(cfg.remote.hosts[0].name, "a");
  EXPECT_EQ(cfg.remote.hosts[1].name, "c");
  EXPECT_EQ(cfg.remote.hosts[2].name, "B");
}

TEST(RemoteHostNames, UnusedGeneratedCredentials) {
  Config cfg = Default();
  RemoteHostEntry h = remoteTestHost("h");
  h.password_env = " IN_USE_PW ";
  h.passphrase_env = "IN_USE_PASS";
  cfg.remote.hosts = {h};
  // Without a configuration to compare against, nothing is offered for removal, even though "X" is
  // a candidate.
  EXPECT_TRUE(UnusedGeneratedRemoteCredentialChanges(nullptr, {"X"}).empty());
  EXPECT_TRUE(UnusedGeneratedRemoteCredentialChanges(&cfg, {}).empty());
  // Names are trimmed on both sides before the comparison. " GONE " is kept as GONE and its repeat
  // dropped, both IN_USE names match the host's fields, the blank ones are skipped and OTHER
  // stays. The order of first appearance is kept.
  const std::vector<CredentialChange> got = UnusedGeneratedRemoteCredentialChanges(
      &cfg, {" GONE ", "IN_USE_PW", "", "  ", "GONE", "IN_USE_PASS ", "OTHER"});
  // The value is empty and the last member true, which asks for the variable to be removed instead
  // of set.
  const std::vector<CredentialChange> want = {{"GONE", "", true}, {"OTHER", "", true}};
  EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------------------------------------
// The edit with credentials, on real files.

class RemoteCredentialEditTest : public testenv::LoadEnvTest {
 protected:
  // The credentials file sits in the test's own home directory, so each test can write and compare
  // its full text.
  std::string CredFile() const { return home_ + "/.env"; }

  // An edit that adds host "box" with generated password and passphrase variables and returns the
  // given changes.
  static CredentialConfigEdit AddBox(std::vector<CredentialChange> changes) {
    // The lambda owns the list and returns a copy of it, so the edit does not depend on the
    // caller's vector.
    return
        [changes = std::move(changes)](Config& cfg) -> base::Result<std::vector<CredentialChange>> {
          RemoteHostEntry h = remoteTestHost("box");
          h.password_env = RemotePasswordCredentialEnvName("box");
          // A refused host becomes the failure of the edit, and no credential change is returned.
          if (base::Error err = UpsertRemoteHost(cfg, h)) return base::Fail(err);
          return changes;
        };
  }
};

TEST_F(RemoteCredentialEditTest, HostAndSecretSavedTogetherAndRemovedTogether) {
  const std::string pw = RemotePasswordCredentialEnvName("box");
  // A comment and a foreign key stand in the file first, to show that the edit keeps lines it does
  // not own.
  Write(CredFile(), "# mine\nOTHER=1\n");
  ASSERT_FALSE(
      EditUserConfigWithCredentials(base::Background(), AddBox({{pw, "s3cret #1", false}})));
  Config saved = LoadForEditWithoutCredentials(UserFile());
  ASSERT_EQ(saved.remote.hosts.size(), 1u);
  EXPECT_EQ(saved.remote.hosts[0].password_env, pw);
  // The value holds a space and a '#', so it is stored in quotes; plain values in the tests below
  // are stored bare.
  EXPECT_EQ(Read(CredFile()), "# mine\nOTHER=1\n" + pw + "=\"s3cret #1\"\n");
  EXPECT_EQ(base::env::Get(pw), "s3cret #1");

  // Removing the host drops the variable only it used.
  base::Error err = EditUserConfigWithCredentials(
      base::Background(), [](Config& cfg) -> base::Result<std::vector<CredentialChange>> {
        // The candidates have to be read before the host is removed, since its entry is the only
        // place that names them.
        StringList candidates;
        if (auto old = RemoteHost(cfg, "box")) {
          for (const std::string& env : {old->password_env, old->passphrase_env}) {
            if (IsGeneratedRemoteCredential("box", env)) candidates.push_back(env);
          }
        }
        // The host has to go before the unused names are computed. While it is still listed, its
        // own password_env counts as in use and the variable would stay.
        EXPECT_TRUE(RemoveRemoteHost(cfg, "box"));
        return UnusedGeneratedRemoteCredentialChanges(&cfg, candidates);
      });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(LoadForEditWithoutCredentials(UserFile()).remote.hosts.empty());
  // The removed key leaves a marker line in place of its value.
  EXPECT_EQ(Read(CredFile()),
            "# mine\nOTHER=1\n" + std::string(CredentialClearedPrefix) + pw + "\n");
  // An empty value is not enough here: the variable must be gone from the environment.
  EXPECT_FALSE(base::env::Lookup(pw));
}

TEST_F(RemoteCredentialEditTest, EditErrorTouchesNothing) {
  Write(UserFile(), "# user\n");
  Write(CredFile(), "A=1\n");
  // The message comes back without any prefix, since the failure arose in the edit itself and not
  // in saving or storing.
  base::Error err = EditUserConfigWithCredentials(
      base::Background(), [](Config&) -> base::Result<std::vector<CredentialChange>> {
        return base::Fail(base::NewError("no such host"));
      });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no such host");
  EXPECT_EQ(Read(UserFile()), "# user\n");
  EXPECT_EQ(Read(CredFile()), "A=1\n");
}

// A failing credential change: the changes before it are undone (the file byte for byte, the
// process environment too) and the configuration file is never written.
TEST_F(RemoteCredentialEditTest, FailedCredentialChangeRollsBackAndSkipsTheSave) {
  struct Case {
    std::string label;
    std::string cred_text;  // "" : no credentials file
    std::vector<CredentialChange> changes;
    std::string want;
  };
  // The first case has CRLF line ends and no final newline, which a rewrite by lines would lose.
  // In the second, " A " is trimmed and the empty key skipped, so 9BAD is the first to fail, and
  // the marker for C must return. In the third, A is set twice, and undoing must reach the state
  // before the first.
  const std::vector<Case> cases = {
      {"second set refused, first had a value",
       "# keep\r\nA=old\r\nB=x",
       {{"A", "new", false}, {"B", "two\nlines", false}},
       "update remote credential B: credential value for B contains a newline"},
      {"invalid key after a removal and a new key",
       "A=old\n# kestovan-cleared C\n",
       {{" A ", "", true}, {"C", "c", false}, {"", "skipped", false}, {"9BAD", "v", false}},
       "update remote credential 9BAD: invalid credential key \"9BAD\""},
      {"no credentials file before",
       "",
       {{"A", "new", false}, {"A", "newer", false}, {"B", "a\rb", false}},
       "update remote credential B: credential value for B contains a newline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one home directory, and the last one needs to start without the file.
    std::filesystem::remove(CredFile());
    if (!c.cred_text.empty()) Write(CredFile(), c.cred_text);
    Write(UserFile(), "# user file\n");
    // A value only the process environment holds must not reach the file.
    base::env::Set("A", c.cred_text.empty() ? "from-env" : "old");
    // C has to be unset beforehand, or the last check of the loop could fail on a value left over
    // from elsewhere.
    base::env::Unset("C");
    base::Error err = EditUserConfigWithCredentials(base::Background(), AddBox(c.changes));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(Read(UserFile()), "# user file\n");
    // A file that the edit created has to be removed again, not left empty.
    EXPECT_EQ(std::filesystem::exists(CredFile()), !c.cred_text.empty());
    if (!c.cred_text.empty()) {
      EXPECT_EQ(Read(CredFile()), c.cred_text);
    }
    EXPECT_EQ(base::env::Get("A"), c.cred_text.empty() ? "from-env" : "old");
    EXPECT_FALSE(base::env::Lookup("C"));
  }
}

// A failing save (the user file cannot be loaded): every credential change is undone and the
// save's refusal returned.
TEST_F(RemoteCredentialEditTest, FailedSaveRollsBackCredentials) {
  const std::string pw = RemotePasswordCredentialEnvName("box");
  const std::string cred_text = "KEEP=1\n" + pw + "=before\n";
  // One change of each kind: an existing key overwritten, a new key added and an existing key
  // removed. Undoing has to handle all three.
  const std::vector<CredentialChange> changes = {
      {pw, "after", false}, {"NEWKEY", "n", false}, {"KEEP", "", true}};

  // The text is not valid TOML, so the save has to refuse it. The credential changes come first
  // and are already applied by then.
  Write(UserFile(), "this is = = not toml\n");
  Write(CredFile(), cred_text);
  base::env::Set("NEWKEY", "only-in-env");
  base::Error err = EditUserConfigWithCredentials(base::Background(), AddBox(changes));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("save config loaded from "));
  EXPECT_EQ(Read(UserFile()), "this is = = not toml\n");
  EXPECT_EQ(Read(CredFile()), cred_text);
  // The test wrote "before" to the file only, so the environment has to have taken it from there.
  EXPECT_EQ(base::env::Get(pw), "before");
  EXPECT_EQ(base::env::Get("KEEP"), "1");
  // The environment gets back its own earlier value, while the file gets back its own lack of the
  // key; the two are restored separately.
  EXPECT_EQ(base::env::Get("NEWKEY"), "only-in-env");

  EXPECT_THAT(Read(CredFile()), Not(HasSubstr("only-in-env")));
}

// Another writer changed the credentials file after the changes were applied: undoing restores
// each touched key's own entry and keeps what the other writer stored.
TEST_F(RemoteCredentialEditTest, UndoAfterAnotherWriterKeepsTheirEdit) {
  Write(CredFile(), "KEEP=1\nA=old\n");
  base::env::Set("A", "old");
  base::env::Set("B", "only-in-env");
  // The journal is used directly here, because a whole edit gives the test no point between
  // applying and undoing.
  CredentialEditJournal journal(CredFile());
  ASSERT_FALSE(journal.Apply(base::Background(), {{"A", "new", false}, {"B", "b", false}}));
  EXPECT_EQ(Read(CredFile()), "KEEP=1\nA=new\nB=b\n");
  // This write makes a byte-for-byte restore wrong: putting the old text back would delete OTHER.
  ASSERT_TRUE(SetCredential(base::Background(), "OTHER", "x"));
  journal.Undo(base::Background());
  // A returns to "old" on its own line and OTHER stays. B had no entry before, so it is taken out
  // and leaves a marker line.
  EXPECT_EQ(Read(CredFile()),
            "KEEP=1\nA=old\nOTHER=x\n" + std::string(CredentialClearedPrefix) + "B\n");
  EXPECT_EQ(base::env::Get("A"), "old");
  EXPECT_EQ(base::env::Get("B"), "only-in-env");
  EXPECT_EQ(base::env::Get("OTHER"), "x");
  // Undone once: a second undo changes nothing.
  const std::string after = Read(CredFile());
  journal.Undo(base::Background());
  EXPECT_EQ(Read(CredFile()), after);
}

// The credentials lock is taken inside the configuration lock: when it cannot be had, nothing is
// changed and the configuration file is not written.
TEST_F(RemoteCredentialEditTest, CredentialsLockHeldElsewhere) {
  Write(UserFile(), "# user\n");
  Write(CredFile(), "A=1\n");
  {
    // The lock is released at the end of this block, so that the holder below does not compete
    // with the test itself.
    auto warm = acquireConfigFileEditLockWithTimeout(base::Background(), CredFile(), 2s);
    ASSERT_TRUE(warm) << warm.error().Message();
  }
  // The lock path has to come from the same resolution as the edit uses; a path put together by
  // hand could miss the lock.
  auto target = resolveConfigEditTarget(CredFile());
  ASSERT_TRUE(target) << target.error().Message();
  testing::FlockHolder holder(target->lockPath);
  // Without this wait the edit could take the lock first, and the test would pass or fail by
  // chance.
  ASSERT_TRUE(holder.WaitHeld());
  // The deadline ends the wait for the lock; the holder lets go only after the checks below.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  base::Error err = EditUserConfigWithCredentials(ctx, AddBox({{"A", "2", false}}));
  ASSERT_TRUE(err);
  // Only the start of the text is compared. It names the credentials lock, which shows that the
  // configuration lock was not the one that failed.
  EXPECT_THAT(err.Message(), StartsWith("update remote credential A: lock credential edits: "));
  EXPECT_EQ(Read(UserFile()), "# user\n");
  EXPECT_EQ(Read(CredFile()), "A=1\n");
  holder.Release();
  cancel();
  // Once free, the same edit goes through.
  ASSERT_FALSE(EditUserConfigWithCredentials(base::Background(), AddBox({{"A", "2", false}})));
  EXPECT_EQ(Read(CredFile()), "A=2\n");
  EXPECT_EQ(LoadForEditWithoutCredentials(UserFile()).remote.hosts.size(), 1u);
}

}  // namespace
}  // namespace kestovan::config
