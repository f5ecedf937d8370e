/*
 * Checks how an alias turns into effective SSH settings by two routes: the text printed by `ssh
 * -G`, and the config file's own parsed form, which answers when `ssh` is not installed. Tests
 * pick the route by replacing the source's resolveOpenSSH callback or by changing PATH, then ask
 * through EffectiveWithError. Config files are written below a temporary HOME, so `~` and bare
 * Include names resolve inside the test's folder. HOME and PATH belong to the whole process, so
 * tests that change them must not overlap within one process.
 */
#include "remote/sshconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "proc/command.h"
#include "remote/target.h"
#include "testsupport/temp_dir.h"

namespace kestovan::remote {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Binary mode keeps the bytes exactly as given. The stream is a temporary, so it is flushed and
// closed before the function returns and the file can be read at once.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A temporary folder that is HOME for the test (with its .ssh), restored afterwards.
class SSHHome {
 public:
  // The old HOME is looked up in the initializer list, before the body replaces it.
  SSHHome() : old_(base::env::Lookup("HOME")) {
    base::env::Set("HOME", dir_.path());
    ::mkdir((dir_ / ".ssh").c_str(), 0700);
  }
  // An unset HOME is restored as unset, not as an empty value. The body runs before dir_ is
  // destroyed, so HOME no longer names the folder by then.
  ~SSHHome() {
    if (old_) {
      base::env::Set("HOME", *old_);
    } else {
      base::env::Unset("HOME");
    }
  }
  std::string operator/(std::string_view rel) const { return dir_ / rel; }
  // The folder part of rel must exist already; the constructor makes only .ssh. The returned path
  // can be handed straight to LoadSSHConfig.
  std::string Write(std::string_view rel, const std::string& text) const {
    std::string path = dir_ / rel;
    writeFile(path, text);
    return path;
  }

 private:
  testsupport::TempDir dir_{"remote-sshconfig-"};
  // An empty optional means HOME was not set at all, which the destructor has to tell apart from
  // an empty string.
  std::optional<std::string> old_;
};

// Loads path and makes the parsed file answer alone, as when `ssh` is not installed.
std::shared_ptr<SSHConfigSource> loadWithoutSSH(const std::string& path) {
  auto source = LoadSSHConfig(path);
  EXPECT_TRUE(source) << source.error().Message();
  (*source)->resolveOpenSSH = [](const base::Context&, const std::string&,
                                 const std::string&) -> base::Result<std::string> {
    // The "not found" error is what hands the question over to the parsed file. Other failures of
    // `ssh` reach the caller even with a file loaded, as "-V" shows in the RealSSH test.
    return base::Fail(base::Errorf("ssh -G: exec: \"ssh\": {}", proc::ErrNotFound));
  };
  return *source;
}

TEST(ParseOpenSSHEffectiveConfig, Keywords) {
  SSHHome home;
  // The last valid value wins here: "USER  ops " replaces "first", with the keyword matched in any
  // letter case and the blanks trimmed. The file reader tested further down works the other way
  // round and keeps the first value.
  auto eff = parseOpenSSHEffectiveConfig(
      "user first\nUSER  ops \nport 0\nport 2222\nport x\n"
      "\n  hostname 10.0.0.7  \nnovalue\n"
      "proxyjump a,b\nidentityfile ~/.ssh/id_ed25519\nidentityfile NONE\nidentityfile /k/rsa\n"
      "identitiesonly YES\nforwardagent yes\n",
      "alias");
  ASSERT_TRUE(eff) << eff.error().Message();
  EXPECT_EQ(eff->User, "ops");
  EXPECT_EQ(eff->Port, 2222);  // invalid values are ignored, a later valid one wins
  EXPECT_EQ(eff->HostName, "10.0.0.7");
  EXPECT_EQ(eff->ProxyJump, "a,b");
  // NONE adds no entry to the list but sets IdentityFileNone; the real paths around it stay, in
  // order, with `~` expanded to the temporary HOME.
  EXPECT_THAT(eff->IdentityFiles, ElementsAre(home / ".ssh/id_ed25519", "/k/rsa"));
  EXPECT_TRUE(eff->IdentityFileNone);
  EXPECT_TRUE(eff->IdentitiesOnly);

  // Without a hostname line the alias itself becomes the host name, and "proxyjump none" turns
  // into an empty string.
  auto bare = parseOpenSSHEffectiveConfig("proxyjump none\nidentitiesonly no\n", "alias");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->HostName, "alias");
  EXPECT_EQ(bare->ProxyJump, "");
  EXPECT_FALSE(bare->IdentitiesOnly);
  // 0 means that no port was printed. The file route reports 22 in the same situation.
  EXPECT_EQ(bare->Port, 0);
}

TEST(EffectiveWithError, RunsSSHOncePerAlias) {
  SSHConfigSource source;
  int runs = 0;
  std::vector<std::string> seen;
  source.openSSHPath = "/etc/custom_ssh_config";
  source.resolveOpenSSH = [&](const base::Context& ctx, const std::string& path,
                              const std::string& alias) -> base::Result<std::string> {
    ++runs;
    EXPECT_TRUE(ctx.Deadline().has_value());  // bounded
    seen.push_back(path + " " + alias);
    // Two different failures: "bad" fails while running, "long" succeeds but returns 71680 bytes
    // without a line break, which the parser refuses.
    if (alias == "bad") return base::Fail(base::NewError("ssh -G \"bad\": exit status 255"));
    if (alias == "long") return std::string(70 * 1024, 'x');
    return std::string("hostname real.test\nport 2200\n");
  };

  // The blanks are trimmed before the callback runs: `seen` records "good", and the plain "good"
  // below gets the same stored answer.
  auto [eff, err] = source.EffectiveWithError("  good ");
  EXPECT_FALSE(err);
  EXPECT_EQ(eff.HostName, "real.test");
  EXPECT_EQ(eff.Port, 2200);
  auto again = source.EffectiveWithError("good");
  EXPECT_EQ(again.first, eff);

  // A failure is remembered as well: the second round must return the same message without another
  // run.
  for (int i = 0; i < 2; ++i) {
    auto [bad, bad_err] = source.EffectiveWithError("bad");
    ASSERT_TRUE(bad_err);
    EXPECT_EQ(bad_err.Message(),
              R"(resolve OpenSSH config for "bad": ssh -G "bad": exit status 255)");
  }
  auto [lng, long_err] = source.EffectiveWithError("long");
  ASSERT_TRUE(long_err);
  EXPECT_THAT(long_err.Message(), HasSubstr(R"(parse OpenSSH config for "long": )"));

  // A blank alias gives an empty config without asking `ssh`, so it leaves no trace in `seen`.
  auto [blank, blank_err] = source.EffectiveWithError("  ");
  EXPECT_FALSE(blank_err);
  EXPECT_EQ(blank, EffectiveSSHConfig{});

  // Six lookups, three runs: "good" and "bad" are asked twice but run once each, "long" runs once
  // and the blank alias not at all.
  EXPECT_EQ(runs, 3);
  EXPECT_THAT(seen, ElementsAre("/etc/custom_ssh_config good", "/etc/custom_ssh_config bad",
                                "/etc/custom_ssh_config long"));
}

TEST(EffectiveWithError, ConcurrentLookups) {
  SSHConfigSource source;
  // Atomic because the callback may run on several threads at the same time.
  std::atomic<int> runs{0};
  source.resolveOpenSSH = [&](const base::Context&, const std::string&,
                              const std::string& alias) -> base::Result<std::string> {
    ++runs;
    return "hostname " + alias + ".test\n";
  };
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&source, i] {
      // i % 2 spreads the eight threads over "h0" and "h1", four on each, so first lookups of one
      // alias can collide.
      std::string alias = "h" + std::to_string(i % 2);
      for (int n = 0; n < 50; ++n) {
        auto [eff, err] = source.EffectiveWithError(alias);
        EXPECT_FALSE(err);
        EXPECT_EQ(eff.HostName, alias + ".test");
      }
    });
  }
  // Destroying the jthreads joins them, so the counter is final when it is read and no thread
  // still uses `source`.
  tasks.clear();
  // Two first lookups of one alias may both run ssh; later ones never do.
  EXPECT_GE(runs.load(), 2);
  // Each thread can miss the stored answer only on its first lookup, so eight threads give at most
  // 8 runs for 400 lookups; the lower bound is one run per alias.
  EXPECT_LE(runs.load(), 8);
}

// Our own reader answers when `ssh` is missing.
TEST(EffectiveWithError, ParsedFileWithoutSSH) {
  SSHHome home;
  // The Include stands at the top of the main file, so these blocks are read before the main
  // file's own and their values come first.
  home.Write(".ssh/extra.conf",
             "Host inc\n  HostName included.test\n  User incuser\n"
             "Host web-*\n  IdentityFile ~/.ssh/web_from_include\n");
  // Single values keep the first match, while IdentityFile lines add up. For web-1, "User first"
  // stands before "second" and "fallback", and port 2201 stands before the out-of-range 99999.
  std::string path = home.Write(".ssh/config",
                                "# top comment\n"
                                "Include extra.conf\n"
                                "Host web-* !web-bad\n"
                                "  HostName web.example.test\n"
                                "  Port 2201\n"
                                "  User first\n"
                                "  IdentityFile ~/.ssh/web\n"
                                "  IdentitiesOnly yes\n"
                                "  ProxyJump bastion,none\n"
                                "Match host web-1\n"
                                "  User frommatch\n"
                                "Host web-1 WEB-2\n"
                                "  User second\n"
                                "  IdentityFile=/k/second # trailing comment\n"
                                "  Port 99999\n"
                                "Host plain\n"
                                "  IdentityFile ~/.ssh/identity\n"
                                "Host nokeys\n"
                                "  IdentityFile none\n"
                                "Host *\n"
                                "  User fallback\n");
  auto source = loadWithoutSSH(path);

  auto [web, err] = source->EffectiveWithError("web-1");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(web.HostName, "web.example.test");
  EXPECT_EQ(web.Port, 2201);
  EXPECT_EQ(web.User, "first");
  // One key from each matching block, in reading order: the included web-*, the main web-*, then
  // web-1. The last one also shows that `=` separates keyword and value and that the trailing
  // comment is dropped.
  EXPECT_THAT(web.IdentityFiles,
              ElementsAre(home / ".ssh/web_from_include", home / ".ssh/web", "/k/second"));
  EXPECT_TRUE(web.IdentitiesOnly);
  // "none" is only one element of a list here, so the value is passed on whole; it does not switch
  // the jump off.
  EXPECT_EQ(web.ProxyJump, "bastion,none");

  auto [web2, err2] = source->EffectiveWithError("web-2");  // patterns ignore letter case
  EXPECT_EQ(web2.HostName, "web.example.test");

  // `!web-bad` takes this alias out of the main web-* block although the pattern matches it, so
  // the name falls back to the alias and the user to the `Host *` block.
  auto [neg, neg_err] = source->EffectiveWithError("web-bad");
  EXPECT_EQ(neg.HostName, "web-bad");
  EXPECT_EQ(neg.User, "fallback");
  EXPECT_EQ(neg.Port, 22);
  // Only the included block (without the negation) applies.
  EXPECT_THAT(neg.IdentityFiles, ElementsAre(home / ".ssh/web_from_include"));

  auto [other, other_err] = source->EffectiveWithError("other");
  EXPECT_EQ(other.User, "fallback");
  EXPECT_TRUE(other.IdentityFiles.empty());  // nothing set: the reader's default is not taken

  auto [plain, plain_err] = source->EffectiveWithError("plain");
  EXPECT_TRUE(plain.IdentityFiles.empty());  // the default named explicitly is not taken either

  // "none" is reported through the flag and not as a file called "none".
  auto [none, none_err] = source->EffectiveWithError("nokeys");
  EXPECT_TRUE(none.IdentityFileNone);
  EXPECT_TRUE(none.IdentityFiles.empty());

  auto [inc, inc_err] = source->EffectiveWithError("inc");
  // The included block is read before the closing `Host *`, so "incuser" beats "fallback".
  EXPECT_EQ(inc.HostName, "included.test");
  EXPECT_EQ(inc.User, "incuser");
}

// Single and double quotes both group a value, as `ssh` reads them.
TEST(EffectiveWithError, QuotedValuesWithoutSSH) {
  SSHHome home;
  // `~` is expanded inside quotes too, a space stays part of the value, and an apostrophe within
  // double quotes is an ordinary character.
  std::string path = home.Write("quoted",
                                "Host web\n"
                                "  HostName 'h.test'\n"
                                "  User \"a b\"\n"
                                "  IdentityFile '~/.ssh/my key'\n"
                                "  IdentityFile \"/k/it's\"\n");
  auto source = loadWithoutSSH(path);
  // Makes sure the file was really decoded. An undecodable one also answers without an error, but
  // with the alias as host name.
  ASSERT_TRUE(source->cfg.has_value());
  auto [eff, err] = source->EffectiveWithError("web");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(eff.HostName, "h.test");
  EXPECT_EQ(eff.User, "a b");
  EXPECT_THAT(eff.IdentityFiles, ElementsAre(home / ".ssh/my key", "/k/it's"));
}

// An Include inside a Host block counts only for the hosts of that block, Host lines of the
// included file included.
TEST(EffectiveWithError, IncludeInsideHostBlockWithoutSSH) {
  SSHHome home;
  // The User line stands before any Host line, so it belongs to the block that holds the Include.
  // The `Host *` below it matches every name but still counts only for work-*.
  home.Write(".ssh/work.conf", "User workuser\nHost *\n  Port 2202\n");
  std::string path = home.Write(".ssh/config",
                                "Host work-*\n"
                                "  Include work.conf\n"
                                "  IdentityFile /k/work\n"
                                "Host *\n"
                                "  User fallback\n");
  auto source = loadWithoutSSH(path);
  auto [work, err] = source->EffectiveWithError("work-1");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(work.User, "workuser");
  EXPECT_EQ(work.Port, 2202);
  // The IdentityFile line after the Include still belongs to `Host work-*`; the included `Host *`
  // does not carry over into the main file.
  EXPECT_THAT(work.IdentityFiles, ElementsAre("/k/work"));

  // "home" lies outside work-*, so neither the included User and Port nor the key after the
  // Include may reach it.
  auto [home_host, home_err] = source->EffectiveWithError("home");
  EXPECT_EQ(home_host.User, "fallback");
  EXPECT_EQ(home_host.Port, 22);
  EXPECT_TRUE(home_host.IdentityFiles.empty());
}

TEST(EffectiveWithError, UndecodableOrMissingFile) {
  SSHHome home;
  // The unclosed quote makes the whole file undecodable, so cfg stays empty. Loading still
  // succeeds and the lookup falls back to the alias as host name.
  std::string path = home.Write("broken", "Host broken\n  HostName \"unclosed\n");
  auto broken = loadWithoutSSH(path);
  EXPECT_FALSE(broken->cfg.has_value());
  auto [eff, err] = broken->EffectiveWithError("broken");
  EXPECT_FALSE(err);
  EXPECT_EQ(eff.HostName, "broken");
  // The alias list does not depend on cfg: the Host line is still found in a file that could not
  // be decoded.
  EXPECT_THAT(broken->Aliases(), ElementsAre(ImportedHost{.Alias = "broken"}));

  // A missing file is not an error. The source keeps the path, has no aliases, and still has a
  // resolver set.
  auto missing = LoadSSHConfig(home / "nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)->path, home / "nope");
  EXPECT_EQ((*missing)->openSSHPath, home / "nope");
  EXPECT_FALSE((*missing)->cfg.has_value());
  EXPECT_TRUE((*missing)->Aliases().empty());
  EXPECT_TRUE((*missing)->resolveOpenSSH);

  auto dir = LoadSSHConfig(home / ".ssh");  // not a file: a read error
  EXPECT_FALSE(dir);
}

TEST(Aliases, ImportableWords) {
  SSHHome home;
  // The file includes itself: loading has to end all the same, and "fromself" may be listed only
  // once.
  home.Write(".ssh/self.conf", "Host fromself\nInclude ~/.ssh/self.conf\n");
  // A chain of seven files: only five levels of includes are followed.
  for (int i = 1; i <= 7; ++i) {
    home.Write(".ssh/d" + std::to_string(i),
               "Host depth" + std::to_string(i) + "\nInclude d" + std::to_string(i + 1) + "\n");
  }
  // Patterns and negated words cannot be imported, a repeated db1 keeps its first place,
  // "Hostname" must not be taken for "Host", and a Host line without words or an Include that
  // matches nothing adds nothing.
  std::string path = home.Write(".ssh/config",
                                "Host web-* db1 db1 !bad\n"
                                "Host=eq1\n"
                                "host = eq2 # comment\n"
                                "  HOST \"quoted\" 'single'\n"
                                "Hostname notahost\n"
                                "Host\n"
                                "Include self.conf \"missing-*.conf\"\n"
                                "Include d1\n"
                                "Host db1 last\n");
  auto source = LoadSSHConfig(path);
  ASSERT_TRUE(source);
  std::vector<std::string> got;
  for (const auto& h : (*source)->Aliases()) {
    // Only Alias is filled in; every other field must equal its default.
    EXPECT_EQ(h, ImportedHost{.Alias = h.Alias});
    got.push_back(h.Alias);
  }
  // Included names appear at the place of their Include, which is why "last" follows the chain. d1
  // is level one, so depth5 is the deepest name and depth6 and depth7 are left out.
  EXPECT_THAT(got, ElementsAre("db1", "eq1", "eq2", "quoted", "single", "fromself", "depth1",
                               "depth2", "depth3", "depth4", "depth5", "last"));
  // The aliases member still holds the patterns; Aliases() is what filters them out.
  EXPECT_EQ((*source)->aliases.front(), "web-*");
}

TEST(LoadUserSSHConfig, LeavesTheSearchToSSH) {
  SSHHome home;
  home.Write(".ssh/config", "Host mine\n");
  // Takes no path: the file is found through HOME, so SSHHome has to be set up first.
  auto source = LoadUserSSHConfig();
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)->path, home / ".ssh/config");
  EXPECT_EQ((*source)->openSSHPath, "");
  EXPECT_THAT((*source)->Aliases(), ElementsAre(ImportedHost{.Alias = "mine"}));
}

// With no `ssh` on PATH the production runner's failure is recognised and the file answers.
TEST(EffectiveWithError, RealRunnerWithoutSSHOnPath) {
  SSHHome home;
  std::string path = home.Write("ssh_config", "Host web\n  HostName from-file.test\n");
  auto old_path = base::env::Lookup("PATH");
  // This folder is not created, so looking up `ssh` finds nothing.
  base::env::Set("PATH", home / "empty-bin");
  auto source = LoadSSHConfig(path);
  ASSERT_TRUE(source);
  // Must run while PATH is still changed, because the resolver looks for `ssh` during this call.
  // PATH is put back before the results are checked.
  auto [eff, err] = (*source)->EffectiveWithError("web");
  if (old_path) {
    base::env::Set("PATH", *old_path);
  } else {
    base::env::Unset("PATH");
  }
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(eff.HostName, "from-file.test");
}

// The real program, reading only the file given with -F.
TEST(RunOpenSSHEffectiveConfig, RealSSH) {
  if (!proc::LookPath("ssh")) GTEST_SKIP() << "ssh is not installed";
  SSHHome home;
  std::string path = home.Write("ssh_config",
                                "Host web\n  HostName 10.1.1.1\n  Port 2201\n  User ops\n"
                                "  IdentityFile /k/a\n  IdentityFile ~/k/b\n"
                                "  ProxyJump j1,j2\n  IdentitiesOnly yes\n");
  // Loaded without loadWithoutSSH, so the production resolver stays in place and the real program
  // answers.
  auto source = LoadSSHConfig(path);
  ASSERT_TRUE(source);
  auto [eff, err] = (*source)->EffectiveWithError("web");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(eff.HostName, "10.1.1.1");
  EXPECT_EQ(eff.Port, 2201);
  EXPECT_EQ(eff.User, "ops");
  // Both keys come back in file order, and `~` ends up as the temporary HOME.
  EXPECT_THAT(eff.IdentityFiles, ElementsAre("/k/a", home / "k/b"));
  EXPECT_EQ(eff.ProxyJump, "j1,j2");
  EXPECT_TRUE(eff.IdentitiesOnly);

  // After "--" an alias is never an option of ssh: "-V" is refused as a host name.
  auto [opt, opt_err] = (*source)->EffectiveWithError("-V");
  ASSERT_TRUE(opt_err);
  EXPECT_THAT(opt_err.Message(), HasSubstr(R"(resolve OpenSSH config for "-V": ssh -G "-V": )"));

  // The user written in the target beats the config's "ops", while address and port come from the
  // config. The jump list "j1,j2" is split at the comma into separate hosts.
  auto target = ResolveHost(nullptr, "me@web", source->get());
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_EQ(target->Label(), "me@10.1.1.1:2201");
  EXPECT_EQ(target->ProxyJump, (std::vector<std::string>{"j1", "j2"}));
}

}  // namespace
}  // namespace kestovan::remote
