/*
 * Checks the choice of a proxy at three levels. The list and bypass rules are called directly, and
 * ForURL runs against a fake platform that returns set answers and records the requests. The GNOME
 * and KDE readers get settings text, and the last tests use the Linux platform itself with
 * overridden environment variables, temporary folders and mostly scripted gsettings programs.
 * Those final tests also fix how the child process is found, what environment it gets and how it
 * is ended.
 */
#include "sysproxy/sysproxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "proc/process.h"
#include "testsupport/temp_dir.h"

namespace kestovan::sysproxy {
namespace {

// A platform with a scripted configuration and resolution answer that records what it was asked.
class FakePlatform : public Platform {
 public:
  std::optional<ProxyConfig> config;
  bool open_fails = false;
  std::optional<ProxyInfo> resolved;
  // Copies of the URL and options of each resolution, in call order; an empty list shows that the
  // resolver was never asked.
  std::vector<std::pair<std::string, AutoProxyOptions>> resolutions;
  // Raised and lowered by the sessions themselves, so 0 after a call means that each one opened
  // was also destroyed.
  int sessions_open = 0;

  std::optional<ProxyConfig> GetProxyConfigForCurrentUser(const base::Context&) override {
    return config;
  }

  std::unique_ptr<Session> Open(uint32_t access_type) override {
    // Sessions must be opened with direct access; checking it here covers each test that opens
    // one.
    EXPECT_EQ(access_type, kAccessTypeNoProxy);
    if (open_fails) return nullptr;
    return std::make_unique<FakeSession>(this);
  }

 private:
  class FakeSession : public Session {
   public:
    // Keeps a plain pointer, so the platform must outlive its sessions. Here the platform is a
    // local of the test, and ForURL drops the session before it returns.
    explicit FakeSession(FakePlatform* p) : p_(p) { ++p_->sessions_open; }
    ~FakeSession() override { --p_->sessions_open; }
    std::optional<ProxyInfo> GetProxyForUrl(std::string_view url,
                                            const AutoProxyOptions& options) override {
      p_->resolutions.emplace_back(std::string(url), options);
      return p_->resolved;
    }

   private:
    FakePlatform* p_;
  };
};

// Makes an absent proxy comparable and readable in failure messages.
std::string show(const std::optional<std::string>& v) { return v ? *v : "none"; }

TEST(SysProxy, PicksFromAProxyListByScheme) {
  struct Case {
    std::string list;
    std::string scheme;
    std::string want;
  };
  for (const Case& c : {
           // The rows cover scheme matching without regard to case, the choice of the first plain
           // entry when no scheme fits, and entries with a scheme of their own. In
           // "ftp=f:21\tplain:8080;second:1" the tab and the semicolon both separate, ftp does not
           // fit http, and plain:8080 comes before second:1.
           Case{"http=one:80;https=two:443", "https", "http://two:443"},
           Case{"http=one:80;https=two:443", "http", "http://one:80"},
           Case{"HTTPS=two:443 plain:8080", "https", "http://two:443"},
           Case{"ftp=f:21\tplain:8080;second:1", "http", "http://plain:8080"},
           Case{"proxy:3128", "https", "http://proxy:3128"},
           Case{"socks=s:1080", "https", "none"},
           Case{"socks=s:1080", "http", "none"},
           Case{"https://secure.corp:443", "http", "http://secure.corp:443"},
           Case{"https=socks5://x:1", "https", "http://x:1"},
           Case{"https=", "https", "none"},
           Case{" ; \r\n", "http", "none"},
       }) {
    EXPECT_EQ(show(ParseProxyList(c.list, c.scheme)), c.want) << c.list << " / " << c.scheme;
  }
}

TEST(SysProxy, BypassList) {
  // The semicolon and the blank after it are both separators; the empty piece between them must
  // not count as an entry.
  std::string list = "<local>; *.corp";
  struct Case {
    std::string host;
    bool want;
  };
  for (const Case& c : {Case{"intranet", true}, Case{"a.corp", true}, Case{" A.CORP ", true},
                        Case{"a.corporate", false}, Case{"10.0.0.1", false}, Case{"", false}}) {
    EXPECT_EQ(Bypassed(c.host, list), c.want) << c.host;
  }
  EXPECT_TRUE(Bypassed("anything.example", "*"));
  EXPECT_TRUE(Bypassed("Exact.Host", "exact.host"));
  // An asterisk inside an entry is literal.
  EXPECT_FALSE(Bypassed("a.b.corp", "a.*.corp"));
  // Taken literally, the entry still matches a host spelled in exactly the same way.
  EXPECT_TRUE(Bypassed("a.*.corp", "a.*.corp"));
}

TEST(SysProxy, StaticListUnlessBypassed) {
  FakePlatform p;
  p.config = ProxyConfig{.Proxy = "http=web:80;https=sec:443", .ProxyBypass = "<local>;*.corp"};
  EXPECT_EQ(show(ForURL(base::Background(), p, "https://api.example.com/v1")), "http://sec:443");
  // User information and port must be removed before the host is compared, and the scheme selects
  // web:80.
  EXPECT_EQ(show(ForURL(base::Background(), p, "http://user:pw@api.example.com:8080/")),
            "http://web:80");
  EXPECT_EQ(show(ForURL(base::Background(), p, "//api.example.com/")),
            "http://web:80");  // no scheme: http
  EXPECT_EQ(show(ForURL(base::Background(), p, "https://git.corp/")), "none");
  // The port is not part of the host: "intranet" has no dot and so falls under <local>.
  EXPECT_EQ(show(ForURL(base::Background(), p, "https://intranet:8443/")), "none");
  EXPECT_EQ(show(ForURL(base::Background(), p, "")), "none");
  // With neither detection nor a script configured, a bypassed host goes direct without a session
  // being opened.
  EXPECT_TRUE(p.resolutions.empty());
}

TEST(SysProxy, AutomaticResolution) {
  FakePlatform p;
  // Sets everything at once: the host below ends in .corp, so static:1 is skipped and the script
  // must answer.
  p.config = ProxyConfig{.AutoDetect = true,
                         .AutoConfigUrl = "http://wpad.corp/proxy.pac",
                         .Proxy = "static:1",
                         .ProxyBypass = "*.corp"};
  // The answer has an entry for an unrelated scheme, one for https and a plain one, so the
  // requests below show which of them is picked.
  p.resolved = ProxyInfo{.AccessType = 3, .Proxy = "PROXY-IGNORED=x https=pac:8080 fallback:1"};
  // A bypassed host still gets the resolved proxy.
  EXPECT_EQ(show(ForURL(base::Background(), p, "https://git.corp/repo")), "http://pac:8080");
  ASSERT_EQ(p.resolutions.size(), 1u);
  EXPECT_EQ(p.resolutions[0].first, "https://git.corp/repo");
  // With both detection and a script URL, only the script is used.
  const AutoProxyOptions& o = p.resolutions[0].second;
  EXPECT_EQ(o.Flags, kAutoProxyConfigURL);
  EXPECT_EQ(o.AutoConfigUrl, "http://wpad.corp/proxy.pac");
  // The detection types are filled in only when detection is the method used.
  EXPECT_EQ(o.AutoDetectFlags, 0u);
  EXPECT_TRUE(o.AutoLogonIfChallenged);
  EXPECT_EQ(p.sessions_open, 0);  // closed before returning

  p.config = ProxyConfig{.AutoDetect = true};
  // The same resolver answer has no http entry, so the plain fallback:1 is taken.
  EXPECT_EQ(show(ForURL(base::Background(), p, "http://a.example/")), "http://fallback:1");
  EXPECT_EQ(p.resolutions.back().second.Flags, kAutoProxyAutoDetect);
  EXPECT_EQ(p.resolutions.back().second.AutoDetectFlags, kAutoDetectTypeDHCP | kAutoDetectTypeDNSA);

  // A static list without an entry for the scheme falls through to resolution.
  p.config = ProxyConfig{.AutoDetect = true, .Proxy = "socks=s:1080"};
  // socks=s:1080 neither names https nor is plain, so the static list gives nothing even though
  // the host is not bypassed.
  EXPECT_EQ(show(ForURL(base::Background(), p, "https://a.example/")), "http://pac:8080");
}

TEST(SysProxy, FailuresMeanDirect) {
  // Its config is left unset, which stands for settings that cannot be read.
  FakePlatform unreadable;
  EXPECT_EQ(show(ForURL(base::Background(), unreadable, "https://a.example/")), "none");

  FakePlatform no_session;
  no_session.config = ProxyConfig{.AutoDetect = true};
  no_session.open_fails = true;
  EXPECT_EQ(show(ForURL(base::Background(), no_session, "https://a.example/")), "none");

  FakePlatform no_answer;
  no_answer.config = ProxyConfig{.AutoConfigUrl = "http://wpad/x.pac"};
  // The session opens, but its resolution fails because resolved is still unset.
  EXPECT_EQ(show(ForURL(base::Background(), no_answer, "https://a.example/")), "none");
  // Resolution succeeds here but names no proxy, which must also mean a direct connection.
  no_answer.resolved = ProxyInfo{.AccessType = 1};
  EXPECT_EQ(show(ForURL(base::Background(), no_answer, "https://a.example/")), "none");
  // A URL that cannot be handed to the resolver.
  no_answer.resolved = ProxyInfo{.Proxy = "p:1"};
  // The length is given because a view built from the bare literal would stop at the NUL after 9
  // characters, and the case would not be tested.
  EXPECT_EQ(show(ForURL(base::Background(), no_answer, std::string_view("https://a\0b/", 12))),
            "none");
  // The same setup with an ordinary URL does find the proxy, so the NUL alone caused the answer
  // above.
  EXPECT_EQ(show(ForURL(base::Background(), no_answer, "https://a.example/")), "http://p:1");
}

TEST(SysProxy, ReadsGnomeSettings) {
  // In the program's output the third host reads 'it\'s'; the second backslash belongs to the C++
  // literal. The empty ftp host and its port 0 are what an unset proxy looks like.
  std::string out =
      "org.gnome.system.proxy autoconfig-url ''\n"
      "org.gnome.system.proxy ignore-hosts ['localhost', '*.corp', 'it\\'s']\n"
      "org.gnome.system.proxy mode 'manual'\n"
      "org.gnome.system.proxy.http host 'web.corp'\n"
      "org.gnome.system.proxy.http port 3128\n"
      "org.gnome.system.proxy.https host 'fe80::1'\n"
      "org.gnome.system.proxy.https port 443\n"
      "org.gnome.system.proxy.ftp host ''\n"
      "org.gnome.system.proxy.ftp port 0\n"
      "org.gnome.system.proxy.socks host 's.corp'\n"
      "org.gnome.system.proxy.socks port 1080\n";
  auto cfg = ConfigFromGSettings(out);
  ASSERT_TRUE(cfg);
  // ftp is left out, the IPv6 host gets brackets, and the order follows the reader's list of
  // schemes.
  EXPECT_EQ(cfg->Proxy, "http=web.corp:3128;https=[fe80::1]:443;socks=s.corp:1080");
  EXPECT_EQ(cfg->ProxyBypass, "localhost;*.corp;it's");
  EXPECT_FALSE(cfg->AutoDetect);

  // Mode comes last in this text, and the empty list carries its type prefix.
  auto pac = ConfigFromGSettings(
      "org.gnome.system.proxy autoconfig-url 'http://wpad/p.pac'\n"
      "org.gnome.system.proxy ignore-hosts @as []\norg.gnome.system.proxy mode 'auto'\n");
  ASSERT_TRUE(pac);
  EXPECT_EQ(pac->AutoConfigUrl, "http://wpad/p.pac");
  // A script URL is given, so detection stays off although the mode is 'auto'.
  EXPECT_FALSE(pac->AutoDetect);

  auto none = ConfigFromGSettings("org.gnome.system.proxy mode 'none'\n");
  // Switched off is still a configuration that was read: present, but empty.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Proxy.empty());
  // No line has the form of a setting, so the mode is missing and the result is nullopt.
  EXPECT_FALSE(ConfigFromGSettings("garbage"));
}

TEST(SysProxy, ReadsKdeSettings) {
  // The ProxyType=3 under [General] must be ignored. The two proxies show both ways of writing a
  // port, one with a closing slash, and the empty socksProxy must leave no entry.
  auto cfg = ConfigFromKioslaverc(
      "[General]\nProxyType=3\n\n[Proxy Settings]\nProxyType=1\n"
      "httpProxy=http://web.corp 3128\nhttpsProxy=http://sec.corp:8443/\nsocksProxy=\n"
      "NoProxyFor=localhost,.corp, 10.0.0.1\n");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Proxy, "http=web.corp:3128;https=sec.corp:8443");
  EXPECT_EQ(cfg->ProxyBypass, "localhost;*.corp;10.0.0.1");

  // The script URL stands before the type, so the reader may not depend on their order.
  auto pac =
      ConfigFromKioslaverc("[Proxy Settings]\nProxy Config Script=http://w/p.pac\nProxyType=2\n");
  ASSERT_TRUE(pac);
  EXPECT_EQ(pac->AutoConfigUrl, "http://w/p.pac");
  auto wpad = ConfigFromKioslaverc("[Proxy Settings]\nProxyType=3\n");
  ASSERT_TRUE(wpad);
  EXPECT_TRUE(wpad->AutoDetect);
}

// The real gsettings, reading a keyfile backend in a temporary home: the child gets the
// facade's environment, not the process's.
TEST(SysProxy, DefaultPlatformRunsGsettings) {
  testsupport::TempDir home;
  std::filesystem::create_directories(home / "glib-2.0/settings");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before gsettings reads it.
  std::ofstream(home / "glib-2.0/settings/keyfile")
      << "[system/proxy]\nmode='manual'\nignore-hosts=['*.corp']\n\n"
      << "[system/proxy/https]\nhost='sec.corp'\nport=8443\n";
  // GSETTINGS_BACKEND and XDG_CONFIG_HOME must both reach the child: one selects the keyfile
  // backend, the other leads it to the file written above. The desktop name has no "kde" in it, so
  // gsettings is used.
  base::env::ScopedOverride env({{"PATH", "/usr/bin:/bin"},
                                 {"HOME", home.path()},
                                 {"XDG_CONFIG_HOME", home.path()},
                                 {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"},
                                 {"GSETTINGS_BACKEND", "keyfile"}});
  EXPECT_EQ(show(ForURL(base::Background(), "https://api.example.com/")), "http://sec.corp:8443");
  EXPECT_EQ(show(ForURL(base::Background(), "https://git.corp/")), "none");
  // Only the https proxy is set, and an https entry is not used for an http URL.
  EXPECT_EQ(show(ForURL(base::Background(), "http://api.example.com/")), "none");
}

// A stand-in for gsettings that reports an http proxy whose host name shows what it got from its
// environment: the settings backend variable, and whether a credential came along.
void writeFakeGsettings(const std::filesystem::path& file) {
  // Each doubled backslash leaves \n for the shell's printf to turn into a line end. The ":-"
  // defaults stand in the host name when a variable is unset, so the resulting proxy URL reports
  // what the child saw.
  std::ofstream(file) << "#!/bin/sh\n"
                      << "printf \"org.gnome.system.proxy mode 'manual'\\n"
                      << "org.gnome.system.proxy.http host '%s-%s'\\n"
                      << "org.gnome.system.proxy.http port 3128\\n\" "
                      << "\"${GSETTINGS_BACKEND:-nobackend}\" \"${ORCALUME_API_KEY:-clean}\"\n";
  // The owner needs execute permission, or the file could not be run as a program.
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// The settings reader gets the settings variables of the environment but no credential.
TEST(SysProxy, GsettingsGetsNoCredentials) {
  testsupport::TempDir home;
  std::filesystem::create_directories(home / "bin");
  writeFakeGsettings(home / "bin/gsettings");
  // PATH needs only this folder, as the script names /bin/sh in full and uses nothing but printf,
  // which the shell usually has built in.
  base::env::ScopedOverride env({{"PATH", home / "bin"},
                                 {"HOME", home.path()},
                                 {"XDG_CURRENT_DESKTOP", "GNOME"},
                                 {"GSETTINGS_BACKEND", "keyfile"},
                                 {"ORCALUME_API_KEY", "sk-live-123"}});
  // "keyfile" shows that the settings variable was passed on; "clean" is the default printed when
  // the key variable is absent.
  EXPECT_EQ(show(ForURL(base::Background(), "http://a.example/")), "http://keyfile-clean:3128");
}

// Only absolute PATH directories are searched: a gsettings in the current directory (an empty or
// relative PATH entry) never runs.
TEST(SysProxy, GsettingsIsNotTakenFromTheCurrentDirectory) {
  testsupport::TempDir home;
  std::filesystem::create_directories(home / "bin");
  // One copy lies in the folder made current below and one in bin, so each PATH tried has a
  // program that a relative search would find.
  writeFakeGsettings(home / "gsettings");
  writeFakeGsettings(home / "bin/gsettings");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(home.path());
  // Puts the working directory back however the test ends. It is declared after home, so it runs
  // first, and the temporary folder is no longer current when it is removed.
  struct Restore {
    std::filesystem::path dir;
    ~Restore() { std::filesystem::current_path(dir); }
  } restore{previous};
  // Covers an unset-like empty PATH, an empty entry, a plain relative name, the dot and a path
  // starting with a dot.
  for (std::string path : {"", ":bin", "bin:.", "./bin"}) {
    base::env::ScopedOverride env({{"PATH", path}, {"XDG_CURRENT_DESKTOP", "GNOME"}});
    EXPECT_EQ(show(ForURL(base::Background(), "http://a.example/")), "none") << "PATH=" << path;
  }
  // The same program through an absolute entry does run.
  base::env::ScopedOverride env({{"PATH", ":" + (home / "bin")}, {"XDG_CURRENT_DESKTOP", "GNOME"}});
  // The leading empty entry is passed over and the absolute one is used. No backend is set in this
  // environment, hence "nobackend".
  EXPECT_EQ(show(ForURL(base::Background(), "http://a.example/")), "http://nobackend-clean:3128");
}

TEST(SysProxy, DefaultPlatformReadsKdeAndNeedsADesktop) {
  testsupport::TempDir home;
  std::ofstream(home / "kioslaverc")
      << "[Proxy Settings]\nProxyType=1\nhttpProxy=http://kde.corp 3128\n";
  // No PATH is given: the KDE settings are read straight from the file without starting a program.
  base::env::ScopedOverride env({{"XDG_CONFIG_HOME", home.path()}, {"XDG_CURRENT_DESKTOP", "KDE"}});
  EXPECT_EQ(show(ForURL(base::Background(), "http://a.example/")), "http://kde.corp:3128");

  base::env::ScopedOverride no_desktop(
      std::map<std::string, std::string>{{"XDG_CONFIG_HOME", home.path()}});
  // The kioslaverc file is still there, but without a desktop name it is not looked at.
  EXPECT_EQ(show(ForURL(base::Background(), "http://a.example/")), "none");
}

// A GNOME desktop whose gsettings is a shell script, first in PATH (the system's folders follow,
// for the tools the script runs), with the temporary folder as HOME.
class ScriptedGsettings {
 public:
  // The script's $HOME is the temporary folder, so a file it writes there is found by the test
  // through operator/.
  explicit ScriptedGsettings(std::string_view script)
      : env_({{"PATH", (home_ / "bin") + ":/usr/bin:/bin"},
              {"HOME", home_.path()},
              {"XDG_CURRENT_DESKTOP", "GNOME"}}) {
    std::filesystem::create_directories(home_ / "bin");
    std::ofstream(home_ / "bin/gsettings") << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(home_ / "bin/gsettings", std::filesystem::perms::owner_all);
  }
  std::string operator/(std::string_view rel) const { return home_ / rel; }

 private:
  // Must stay before env_: members are initialised in this order, and env_ is built from the
  // folder's path. On destruction the environment is restored before the folder goes.
  testsupport::TempDir home_;
  base::env::ScopedOverride env_;
};

constexpr std::string_view kPrintManualProxy =
    "printf \"org.gnome.system.proxy mode 'manual'\\n"
    "org.gnome.system.proxy.http host 'p'\\n"
    "org.gnome.system.proxy.http port 1\\n\"\n";

// The settings reader runs under the caller's context: one that has ended starts nothing.
TEST(SysProxy, GsettingsDoesNotStartAfterTheContextEnded) {
  // The script leaves a file before it prints, so a start is noticed even when its output is
  // thrown away.
  ScriptedGsettings home("touch \"$HOME/ran\"\n" + std::string(kPrintManualProxy));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(show(ForURL(ctx, "http://a.example/")), "none");
  EXPECT_FALSE(std::filesystem::exists(home / "ran"));
  // With a live context the same script runs and leaves its file, so the missing file above was
  // due to the ended context.
  EXPECT_EQ(show(ForURL(base::Background(), "http://a.example/")), "http://p:1");
  EXPECT_TRUE(std::filesystem::exists(home / "ran"));
}

// Ending the context ends the reader's whole process tree, also what it left running in the
// background holding its output open.
TEST(SysProxy, EndingTheContextKillsTheReadersTree) {
  // The background sleep inherits standard output and would hold it open after the shell is gone.
  // Its process number is written to another name and then moved, so the file the test waits for
  // is complete when it appears. The wait keeps the shell running until it is ended from outside.
  ScriptedGsettings home(
      "sleep 600 &\necho $! > \"$HOME/pid.tmp\"\nmv \"$HOME/pid.tmp\" \"$HOME/pid\"\nwait");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int sleeper = 0;
  // ForURL blocks this thread, so the cancellation has to come from another one.
  std::jthread canceller([&, cancel = cancel] {
    // Bounded wait for the background process to be started and named.
    for (int i = 0; i < 12000 && !std::filesystem::exists(home / "pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream(home / "pid") >> sleeper;
    cancel();
  });
  EXPECT_EQ(show(ForURL(ctx, "http://a.example/")), "none");
  // The other thread writes sleeper; joining it first makes the value visible here without a race.
  canceller.join();
  // Still 0 if no process number could be read, in which case the check below would prove nothing.
  ASSERT_GT(sleeper, 0);
  bool gone = false;
  for (int i = 0; i < 12000 && !gone; ++i) {
    auto rec = proc::ReadProcess(sleeper);
    // A missing record and an ended process both count as gone. So does another program name,
    // since the system may have given the number to a new process.
    gone = !rec || rec->Ended() || rec->exe != "sleep";
    // A killed process may remain visible for a moment, so its end is polled for rather than
    // checked once.
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone);
}

// An answer too long to be proxy settings is no answer.
TEST(SysProxy, OverlongGsettingsOutputMeansDirect) {
  // Valid settings come first, followed by 300000 more bytes, which is over the limit of 262144.
  // The usable beginning must not be accepted on its own.
  ScriptedGsettings home(std::string(kPrintManualProxy) + "yes x | head -c 300000");
  EXPECT_EQ(show(ForURL(base::Background(), "http://a.example/")), "none");
}

}  // namespace
}  // namespace kestovan::sysproxy
