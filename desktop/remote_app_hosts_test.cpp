/*
 * Drives the host list's add, update, remove and scan operations, by direct manager calls or as
 * JSON messages through a Bridge, and checks where each edit lands: the TOML user file, the .env
 * credentials file and the process environment. The user file holds variable names and the other
 * two hold values, so most tests compare more than one of them. Reading the user file back without
 * the manager shows what was stored, not only what a view reported. The environment outlives a
 * single test, so the generated variables are unset before and after each one, and again between
 * cases that share a test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "config/config.h"
#include "config/credentials/credentials.h"
#include "config/edit/remote.h"
#include "config/load/load_edit.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "desktop/remote_app.h"
#include "proc/bounded_run.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The generated password variable of a host named "devbox". The first test compares it with
// RemotePasswordCredentialEnvName("devbox"), so a change of the naming scheme fails there, and the
// other tests can use the literal in file text and environment lookups.
constexpr const char* kDevboxPassword = "KESTOVAN_REMOTE_2FF8DDD61F5E0A0C_PASSWORD";

// Each test edits a private user file (KESTOVAN_HOME/config.toml) and credentials file
// (KESTOVAN_HOME/.env) through the App's manager; ~/.ssh is the private user home's.
class RemoteHostListTest : public testing::AppTest {
 protected:
  // The base class sets up app_, so it has to run before the manager is taken from it.
  void SetUp() override {
    AppTest::SetUp();
    unsetRemoteCredentials();
    manager_ = app_->remoteRT();
  }
  // The manager reference is given up before the base class takes the app down, so the fixture
  // does not prolong the manager's life past it.
  void TearDown() override {
    manager_.reset();
    unsetRemoteCredentials();
    AppTest::TearDown();
  }
  // The credentials pin their values into the process environment; the next test starts clean.
  static void unsetRemoteCredentials() {
    // Entries have the form NAME=value and are cut at the first '=', so a value with its own '='
    // does no harm: "KESTOVAN_REMOTE_X=a=b" unsets KESTOVAN_REMOTE_X. Variables a test names
    // itself, such as MY_BOX_PW, lack the prefix and are left alone.
    for (const std::string& kv : base::env::Environ()) {
      if (kv.starts_with("KESTOVAN_REMOTE_")) base::env::Unset(kv.substr(0, kv.find('=')));
    }
  }

  std::string CredFile() const { return home_ + "/.env"; }
  // Bypasses the manager and reads the entry from the user file, so a test sees what was written
  // and not what AddHost returned. The result is empty when no entry has the name.
  std::optional<config::RemoteHostEntry> SavedHost(const std::string& name) {
    return config::RemoteHost(config::LoadForEditWithoutCredentials(UserFile()), name);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed add is
  // reported and yields a default view, and the test runs on.
  RemoteHostView Add(const RemoteHostInput& in) {
    auto view = manager_->AddHost(in);
    EXPECT_TRUE(view) << view.error().Message();
    return view ? *view : RemoteHostView{};
  }
  // The bridge is built and the operations bound on the first call only. The origin given to
  // Dispatch has to be the one allowed here.
  base::Result<std::string> Call(std::string_view message) {
    if (!bridge_) {
      bridge_ = std::make_unique<Bridge>(1);
      bridge_->SetAllowedOrigin("kestovan://app");
      app_->BindOperations(*bridge_);
    }
    return bridge_->Dispatch("kestovan://app", message);
  }

  std::shared_ptr<desktopRemoteManager> manager_;
  std::unique_ptr<Bridge> bridge_;
};

// Follows one add from the raw message to both files. The label " devbox " is trimmed before it
// becomes the host's name, and the variable name is generated from the trimmed form; with the
// spaces left in, it would not match the constant.
TEST_F(RemoteHostListTest, AddingAHostWithAPasswordStoresItUnderTheGeneratedVariable) {
  EXPECT_EQ(config::RemotePasswordCredentialEnvName("devbox"), kDevboxPassword);
  auto reply =
      Call(R"({"op":"AddRemoteHost","args":[{"label":" devbox ","host":"dev.example","port":2222,)"
           R"("user":"me","password":"pw-1 secret","defaultWorkspace":"~/src"}]})");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_THAT(*reply, Not(HasSubstr("pw-1 secret")));
  const base::Json view = base::Json::parse(*reply);
  EXPECT_EQ(view["id"], "devbox");
  EXPECT_EQ(view["label"], "devbox");
  EXPECT_EQ(view["port"], 2222);
  // The message gave no install mode. ServeInstallMode shows an unset mode as "auto" in the view.
  EXPECT_EQ(view["serveInstall"], "auto");
  EXPECT_EQ(view["passwordSet"], true);
  EXPECT_FALSE(view.contains("password"));
  // A flag that is false is left out of the JSON altogether, so a reader must take a missing
  // keyPassphraseSet as "not set".
  EXPECT_FALSE(view.contains("keyPassphraseSet"));

  EXPECT_THAT(Read(UserFile()),
              HasSubstr("password_env = \"KESTOVAN_REMOTE_2FF8DDD61F5E0A0C_PASSWORD\""));
  EXPECT_THAT(Read(UserFile()), Not(HasSubstr("pw-1 secret")));
  // The value is quoted in the credentials file because it contains a space; plain values such as
  // "old" are written without quotes, as the later tests expect.
  EXPECT_THAT(Read(CredFile()), HasSubstr(std::string(kDevboxPassword) + "=\"pw-1 secret\""));

  // The list reads the file back through the manager's configuration load.
  reply = Call(R"({"op":"RemoteHosts","args":[]})");
  ASSERT_TRUE(reply) << reply.error().Message();
  const base::Json list = base::Json::parse(*reply);
  ASSERT_EQ(list.size(), 1u);
  // The add reply was built from the entry in memory and this one from the file read back, so
  // equality shows that no field of the view is lost in saving and loading.
  EXPECT_EQ(list[0], view);
}

// The credentials file registers a variable's name before it pins the value, so a child process
// started afterwards the way tools start them never inherits the password.
TEST_F(RemoteHostListTest, AChildProcessNeverSeesAStoredPassword) {
  Add({.Label = "devbox", .Host = "dev.example", .Password = "child-must-not-see-this"});
  // The parent process must hold the value here. If it did not, the child would lack it for that
  // reason and the checks below would prove nothing.
  ASSERT_EQ(base::env::Get(kDevboxPassword), "child-must-not-see-this");
  // /usr/bin/env prints the environment it was given, so the output is exactly what a child
  // inherits.
  proc::BoundedRunResult run = proc::RunBounded(
      base::Background(), {.Program = "/usr/bin/env", .Timeout = std::chrono::seconds(30)});
  ASSERT_FALSE(run.Err) << run.Err.Message();
  EXPECT_THAT(run.Output, HasSubstr("KESTOVAN_HOME="));  // the child got an environment
  EXPECT_THAT(run.Output, Not(HasSubstr("child-must-not-see-this")));
  EXPECT_THAT(run.Output, Not(HasSubstr(kDevboxPassword)));
}

// Each case starts from a devbox with password "old" and passphrase "pp", then adds the same name
// again with the case's input. AddHost carries the existing variable names over, so the second add
// edits the secrets instead of starting afresh.
TEST_F(RemoteHostListTest, ClearingAndSettingSecrets) {
  const std::string devPass = config::RemotePassphraseCredentialEnvName("devbox");
  struct Case {
    const char* name;
    std::string otherHost;  // a second host's table, "" for none
    RemoteHostInput input;
    // Empty when the entry should no longer name a password variable. The expected PasswordSet
    // flag is derived from it.
    std::string wantPasswordEnv;
    // The generated password variable afterwards: its value in the credentials file and in the
    // process environment, none when removed.
    std::optional<std::string> wantSecret;
  };
  // In the "cleared and set" case the clear makes the generated name a candidate for removal and
  // the set then names it again. Candidates are judged only after the entry is stored, so the
  // variable counts as used and ends up as "new". In the case with a second host, "other" keeps
  // the variable in use and "old" survives, though devbox itself no longer names it.
  const std::vector<Case> cases = {
      {"cleared, no other host names it", "", {.ClearPassword = true}, "", std::nullopt},
      {"cleared, another host still names it",
       std::string("[[remote.hosts]]\nname = \"other\"\nhost = \"o.example\"\npassword_env = \"") +
           kDevboxPassword + "\"\n",
       {.ClearPassword = true},
       "",
       "old"},
      {"cleared and set in one request",
       "",
       {.Password = "new", .ClearPassword = true},
       kDevboxPassword,
       "new"},
      {"set again without clearing", "", {.Password = "newer"}, kDevboxPassword, "newer"},
      {"passphrase cleared, password untouched",
       "",
       {.ClearPassphrase = true},
       kDevboxPassword,
       "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Values of the case before are still in the environment, so deleting the two files alone
    // would not reset the state.
    unsetRemoteCredentials();
    fs::remove(CredFile());
    fs::remove(UserFile());
    // The second host has to be in the file before devbox is edited, because the check for
    // remaining users of a variable looks at the configuration as it is in that edit.
    if (!c.otherHost.empty()) WriteUserConfig(c.otherHost);
    Add({.Label = "devbox", .Host = "dev.example", .Password = "old", .KeyPassphrase = "pp"});
    ASSERT_EQ(SavedHost("devbox")->passphrase_env, devPass);

    // The case sets only the secret fields. Label and host are filled in for each case because an
    // entry without either is refused.
    RemoteHostInput in = c.input;
    in.Label = "devbox";
    in.Host = "dev.example";
    const RemoteHostView view = Add(in);
    // The flag follows the variable the entry names, not whether the variable exists. It is false
    // in the second case even though "other" keeps the value alive.
    EXPECT_EQ(view.PasswordSet, !c.wantPasswordEnv.empty());
    EXPECT_EQ(view.KeyPassphraseSet, !c.input.ClearPassphrase);
    auto saved = SavedHost("devbox");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->password_env, c.wantPasswordEnv);
    EXPECT_EQ(saved->passphrase_env, c.input.ClearPassphrase ? "" : devPass);
    // Lookup gives an empty optional for an unset variable, so a removed secret is told apart from
    // one set to the empty string.
    EXPECT_EQ(base::env::Lookup(kDevboxPassword), c.wantSecret);
    const std::string cred = Read(CredFile());
    if (c.wantSecret) {
      // The line feed closes the match: without it, "=new" would also be found in "=newer".
      EXPECT_THAT(cred, HasSubstr(std::string(kDevboxPassword) + "=" + *c.wantSecret + "\n"));
    } else {
      // Removing a variable leaves a marker line made of the prefix and the name. The name
      // therefore stays in the file, and only the form with "=" must be gone.
      EXPECT_THAT(cred, HasSubstr(std::string(config::CredentialClearedPrefix) + kDevboxPassword));
      EXPECT_THAT(cred, Not(HasSubstr(std::string(kDevboxPassword) + "=")));
    }
    // Both sides are booleans: the passphrase line is missing exactly when the case asked to clear
    // it.
    EXPECT_EQ(cred.find(devPass + "=") == std::string::npos, c.input.ClearPassphrase);
  }
}

// A variable the user named is theirs: clearing only takes the name off the entry; a new secret
// goes to the generated variable.
TEST_F(RemoteHostListTest, AUserNamedVariableIsNeverRemoved) {
  // Only the password variable gets a value. MY_BOX_PP is named by the host below but has no
  // value, which is why KeyPassphraseSet is expected to be false: naming a variable does not count
  // as having a secret.
  Write(CredFile(), "MY_BOX_PW=mine\n");
  WriteUserConfig(
      "[[remote.hosts]]\nname = \"box\"\nhost = \"b.example\"\npassword_env = \"MY_BOX_PW\"\n"
      "passphrase_env = \"MY_BOX_PP\"\n");
  base::env::Set("MY_BOX_PW", "mine");
  auto hosts = manager_->Hosts();
  ASSERT_TRUE(hosts) << hosts.error().Message();
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_TRUE((*hosts)[0].PasswordSet);
  EXPECT_FALSE((*hosts)[0].KeyPassphraseSet);

  RemoteHostView view = Add({.Label = "box", .Host = "b.example", .ClearPassword = true});
  EXPECT_FALSE(view.PasswordSet);
  EXPECT_EQ(SavedHost("box")->password_env, "");
  EXPECT_EQ(SavedHost("box")->passphrase_env, "MY_BOX_PP");
  // Not a generated name for "box", so MY_BOX_PW never becomes a candidate and the edit has no
  // credential changes. The file is the same to the byte, with no cleared marker either.
  EXPECT_EQ(Read(CredFile()), "MY_BOX_PW=mine\n");
  EXPECT_EQ(base::env::Get("MY_BOX_PW"), "mine");

  // Clear runs before set: it takes MY_BOX_PP off the entry, then the new secret puts the
  // generated name in its place.
  view = Add({.Label = "box", .Host = "b.example", .KeyPassphrase = "pp", .ClearPassphrase = true});
  EXPECT_TRUE(view.KeyPassphraseSet);
  EXPECT_EQ(SavedHost("box")->passphrase_env, config::RemotePassphraseCredentialEnvName("box"));
  // The new variable is added after the existing line, which stays first and unchanged.
  EXPECT_THAT(Read(CredFile()), StartsWith("MY_BOX_PW=mine\n"));
}

TEST_F(RemoteHostListTest, UpdateEditsTheNamedHostKeepingItsSecretsAndForwards) {
  // Host "c" is a bystander: it shows that the edit keeps the number and order of the hosts and
  // touches only the one it names.
  WriteUserConfig(
      "[[remote.hosts]]\nname = \"a\"\nhost = \"a.example\"\nworkspace = \"/old\"\n"
      "serve_install = \"npm\"\npassword_env = \"A_PW\"\n"
      "[[remote.hosts.forwards]]\ntype = \"local\"\nbind = \"8080\"\ntarget = \"127.0.0.1:80\"\n"
      "[[remote.hosts]]\nname = \"c\"\nhost = \"c.example\"\n");
  // The label "b" differs from the id "a" on purpose. UpdateHost stores under the id and
  // overwrites the name taken from the label, so an update cannot rename a host or create "b".
  auto reply = Call(
      R"({"op":"UpdateRemoteHost","args":["a",{"label":"b","host":"a2.example","user":"u",)"
      R"("defaultWorkspace":"/new","serveInstall":"Upload","preserveExistingSettings":true}]})");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(base::Json::parse(*reply)["id"], "a");
  EXPECT_EQ(base::Json::parse(*reply)["serveInstall"], "upload");

  const config::Config saved = config::LoadForEditWithoutCredentials(UserFile());
  ASSERT_EQ(saved.remote.hosts.size(), 2u);
  const config::RemoteHostEntry& a = saved.remote.hosts[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.host, "a2.example");
  EXPECT_EQ(a.user, "u");
  // Always from the input, whatever the preserve flag says.
  EXPECT_EQ(a.workspace, "/new");
  // The file keeps the spelling of the input, "Upload", while the reply above shows the mode in
  // lower case.
  EXPECT_EQ(a.serve_install, "Upload");
  EXPECT_EQ(a.password_env, "A_PW");
  ASSERT_EQ(a.forwards.size(), 1u);
  EXPECT_EQ(a.forwards[0].bind, "8080");
  EXPECT_EQ(saved.remote.hosts[1].name, "c");
  EXPECT_FALSE(SavedHost("b"));

  // An id that names no host adds it.
  auto added = manager_->UpdateHost("d", {.Label = "ignored", .Host = "d.example"});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->ID, "d");
  EXPECT_TRUE(SavedHost("d"));
}

// An import from the SSH configuration keeps what the user set up for the host; a plain add of
// the same name replaces workspace and install mode (its secrets and forwards stay either way).
TEST_F(RemoteHostListTest, ReimportKeepsSettingsAPlainAddReplacesThem) {
  Write(user_home_ + "/.ssh/config", "Host devbox\n  HostName 10.0.0.5\n");
  Add({.Label = "devbox",
       .Host = "10.0.0.5",
       .Port = 2200,
       .User = "me",
       .IdentityFile = "~/.ssh/id_dev",
       .ProxyJump = "jump",
       .DefaultWorkspace = "/srv/app",
       .ServeInstall = "never",
       .Password = "pw",
       .KeyPassphrase = "pp"});
  // Forwards are edited elsewhere; put one in the file.
  ASSERT_FALSE(config::EditUserConfigWithCredentials(
      base::Background(),
      [](config::Config& cfg) -> base::Result<std::vector<config::CredentialChange>> {
        // The forward is changed without any credential change, so the returned list is empty and
        // only the user file is rewritten.
        cfg.remote.hosts[0].forwards.push_back(
            {.type = "local", .bind = "9000", .target = "127.0.0.1:9000"});
        return std::vector<config::CredentialChange>{};
      }));

  auto scanned = manager_->ScanSSHConfig();
  ASSERT_TRUE(scanned) << scanned.error().Message();
  ASSERT_EQ(scanned->size(), 1u);
  // ScanSSHConfig sets PreserveExistingSettings on each entry it offers, so this add keeps the
  // workspace and install mode of the existing host.
  const RemoteHostView view = Add((*scanned)[0]);
  EXPECT_EQ(view.Host, "devbox");
  EXPECT_TRUE(view.UseSSHConfig);
  EXPECT_EQ(view.DefaultWorkspace, "/srv/app");
  EXPECT_EQ(view.ServeInstall, "never");
  EXPECT_TRUE(view.PasswordSet);
  EXPECT_TRUE(view.KeyPassphraseSet);
  auto saved = SavedHost("devbox");
  ASSERT_TRUE(saved);
  // The preserve flag does not cover port, user, identity file or proxy jump. They come from the
  // scanned input, which leaves them empty, so 2200 becomes 0.
  EXPECT_EQ(saved->port, 0);
  EXPECT_EQ(saved->user, "");
  EXPECT_EQ(saved->identity_file, "");
  EXPECT_EQ(saved->proxy_jump, "");
  EXPECT_EQ(saved->password_env, kDevboxPassword);
  EXPECT_EQ(saved->passphrase_env, config::RemotePassphraseCredentialEnvName("devbox"));
  ASSERT_EQ(saved->forwards.size(), 1u);

  // The same input with only the flag turned off, so any difference in the result comes from the
  // flag.
  RemoteHostInput plain = (*scanned)[0];
  plain.PreserveExistingSettings = false;
  const RemoteHostView replaced = Add(plain);
  EXPECT_EQ(replaced.DefaultWorkspace, "");
  EXPECT_EQ(replaced.ServeInstall, "auto");
  EXPECT_TRUE(replaced.PasswordSet);
  saved = SavedHost("devbox");
  EXPECT_EQ(saved->serve_install, "");
  EXPECT_EQ(saved->password_env, kDevboxPassword);
  EXPECT_EQ(saved->forwards.size(), 1u);
}

TEST_F(RemoteHostListTest, RemovingAHost) {
  // "shared" names the variable generated for devbox, before devbox exists. It is there to keep
  // the password in use once devbox is removed.
  WriteUserConfig(std::string("[[remote.hosts]]\nname = \"shared\"\nhost = \"s.example\"\n") +
                  "password_env = \"" + kDevboxPassword + "\"\n");
  Add({.Label = "devbox", .Host = "dev.example", .Password = "pw", .KeyPassphrase = "pp"});
  Add({.Label = "mine", .Host = "m.example"});
  const std::string devPass = config::RemotePassphraseCredentialEnvName("devbox");

  // A connection record under the id goes first.
  manager_->hosts["devbox"] = std::make_shared<managedHost>();
  // A base::Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(manager_->RemoveHost("devbox"));
  EXPECT_FALSE(manager_->managed("devbox"));
  EXPECT_FALSE(SavedHost("devbox"));
  // The passphrase only devbox named is gone; the password "shared" still names stays.
  EXPECT_FALSE(base::env::Lookup(devPass));
  EXPECT_THAT(Read(CredFile()), Not(HasSubstr(devPass + "=")));
  EXPECT_EQ(base::env::Get(kDevboxPassword), "pw");
  EXPECT_THAT(Read(CredFile()), HasSubstr(std::string(kDevboxPassword) + "=pw\n"));

  // Only a host's own generated names are removed with it: "shared" names devbox's.
  ASSERT_FALSE(manager_->RemoveHost("shared"));
  // No host names the variable any more, yet it stays: the name was not generated for "shared", so
  // removing that host does not make it a candidate.
  EXPECT_EQ(base::env::Get(kDevboxPassword), "pw");

  auto reply = Call(R"({"op":"RemoveRemoteHost","args":["mine"]})");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_TRUE(config::LoadForEditWithoutCredentials(UserFile()).remote.hosts.empty());

  // An unknown name: an ad-hoc record is still dropped, the file still saved, and the caller told.
  manager_->hosts["me@ghost:22"] = std::make_shared<managedHost>();
  fs::remove(UserFile());
  base::Error err = manager_->RemoveHost("me@ghost:22");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no remote host named \"me@ghost:22\"");
  EXPECT_FALSE(manager_->managed("me@ghost:22"));
  // The user file was deleted just before the call. Its return shows that the transaction saves
  // even when the edit finds no host to remove.
  EXPECT_TRUE(fs::exists(UserFile()));
}

// Refusals reach the caller as they are and leave both files byte for byte as they were.
TEST_F(RemoteHostListTest, RefusedEditsWriteNothing) {
  // The comment lines here and in the credentials text would be lost or moved by most rewrites, so
  // an exact comparison also catches a save that changed nothing of substance.
  const std::string userText =
      "# my hosts\n[[remote.hosts]]\nname = \"box\"\nhost = \"b.example\"\n";
  const std::string credText = "# mine\nOTHER=1\n";
  struct Case {
    const char* name;
    RemoteHostInput input;
    std::string want;
  };
  const std::string pwName = config::RemotePasswordCredentialEnvName("box");
  // The first five inputs fail when the entry is validated, on the trimmed label: "  " becomes an
  // empty name. The two with line breaks pass that step and fail at the credentials. In the last
  // one the password "pw" is valid and comes first in the list of changes, so it must not be left
  // behind when the passphrase is refused.
  const std::vector<Case> cases = {
      {"no name", {.Label = "  ", .Host = "h"}, "remote host: name is required"},
      {"bad name",
       {.Label = "my box", .Host = "h"},
       "remote host \"my box\": name must not contain spaces, '/', ':' or '@'"},
      {"no host", {.Label = "box", .Password = "pw"}, "remote host \"box\": host is required"},
      {"port",
       {.Label = "box", .Host = "h", .Port = 70000},
       "remote host \"box\": port 70000 out of range"},
      {"install mode",
       {.Label = "box", .Host = "h", .ServeInstall = "sometimes"},
       "remote host \"box\": serve_install must be one of auto|npm|upload|never"},
      {"line feed in the password",
       {.Label = "box", .Host = "h", .Password = "top\nsecret", .KeyPassphrase = "pp"},
       "update remote credential " + pwName + ": credential value for " + pwName +
           " contains a newline"},
      {"carriage return in the passphrase",
       {.Label = "box", .Host = "h", .Password = "pw", .KeyPassphrase = "top\rsecret"},
       "update remote credential " + config::RemotePassphraseCredentialEnvName("box") +
           ": credential value for " + config::RemotePassphraseCredentialEnvName("box") +
           " contains a newline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteUserConfig(userText);
    Write(CredFile(), credText);
    auto got = manager_->AddHost(c.input);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    // Both refused secrets contain the word "secret", so this shows that the error names the
    // variable without quoting its value.
    EXPECT_THAT(got.error().Message(), Not(HasSubstr("secret")));
    EXPECT_EQ(Read(UserFile()), userText);
    EXPECT_EQ(Read(CredFile()), credText);
    EXPECT_FALSE(base::env::Lookup(pwName));
  }

  // A forward's refusal comes from the same validation: a host whose stored forward is broken
  // cannot be saved until it is mended.
  WriteUserConfig(
      userText +
      "[[remote.hosts.forwards]]\ntype = \"sideways\"\nbind = \"1\"\ntarget = \"h:1\"\n");
  const std::string withForward = Read(UserFile());
  // Needs no label, since the id supplies the name. The stored forward is carried over into the
  // new entry and so goes through validation with it.
  auto got = manager_->UpdateHost("box", {.Host = "h", .Password = "pw"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "remote host \"box\": forward type must be \"local\" or \"remote\"");
  EXPECT_EQ(Read(UserFile()), withForward);
  EXPECT_EQ(Read(CredFile()), credText);

  // A failed save (the user file cannot be read back for the edit) puts the credentials back.
  WriteUserConfig("this is = = not toml\n");
  Write(CredFile(), credText + pwName + "=before\n");
  // File and environment both start at "before", so that both can be seen to return to it after
  // the attempt to store "after".
  base::env::Set(pwName, "before");
  got = manager_->AddHost({.Label = "box", .Host = "h", .Password = "after"});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("save config loaded from "));
  EXPECT_EQ(Read(UserFile()), "this is = = not toml\n");
  EXPECT_EQ(Read(CredFile()), credText + pwName + "=before\n");
  EXPECT_EQ(base::env::Get(pwName), "before");
  // The failed save is returned before the check for an unknown name, so the caller gets the
  // file's error and not "no remote host named".
  base::Error err = manager_->RemoveHost("box");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("save config loaded from "));
  EXPECT_EQ(Read(UserFile()), "this is = = not toml\n");
}

TEST_F(RemoteHostListTest, ScanOffersTheConcreteAliasesInFileOrder) {
  // Expected: alpha is taken, web-* and db? are dropped as wildcards and !gamma as a negation.
  // delta comes next, then epsilon at the place of the Include. The second delta and the second
  // alpha are duplicates and add nothing, and zeta ends the list.
  Write(user_home_ + "/.ssh/config",
        "Host alpha web-*\n  HostName a.example\n"
        "Host !gamma delta\n"
        "Include extra.conf\n"
        "Host alpha zeta\n"
        "Host db?\n");
  Write(user_home_ + "/.ssh/extra.conf", "Host epsilon\nHost delta\n");
  auto reply = Call(R"({"op":"ScanSSHConfig","args":[]})");
  ASSERT_TRUE(reply) << reply.error().Message();
  std::vector<std::string> labels;
  for (const base::Json& in : base::Json::parse(*reply)) {
    // Each entry is parsed by the same function that AddRemoteHost uses, so a scanned entry can be
    // sent back to it unchanged.
    auto input = RemoteHostInputFromJson(in);
    ASSERT_TRUE(input) << input.error().Message();
    EXPECT_EQ(*input, (RemoteHostInput{.Label = input->Label,
                                       .Host = input->Label,
                                       .UseSSHConfig = true,
                                       .PreserveExistingSettings = true}));
    labels.push_back(input->Label);
  }
  EXPECT_THAT(labels, ElementsAre("alpha", "delta", "epsilon", "zeta"));

  // No file: nothing to import. A file that cannot be read: its failure.
  fs::remove_all(user_home_ + "/.ssh");
  auto none = manager_->ScanSSHConfig();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  // A directory in the place of the config file exists but cannot be read as one, which has to be
  // an error and not an empty list.
  fs::create_directories(user_home_ + "/.ssh/config");
  EXPECT_FALSE(manager_->ScanSSHConfig());
}

}  // namespace
}  // namespace kestovan::desktop
