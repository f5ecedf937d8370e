// The system ssh client, as the desktop's workbench transport starts it, pointed at files of the
// test's own. ssh reads the account's ~/.ssh from the password database, not from HOME, so the
// "ssh" first on the environment facade's PATH is a wrapper that only puts
// "-F <the test's ssh_config>" in front and runs /usr/bin/ssh; that configuration names the
// test's known_hosts, no global known hosts and no agent, and offers only the identity files the
// command line names (every host entry of a test names one of the test's own, so no default
// identity of the account is read). The facade holds only PATH, HOME and LANG while the object
// lives.
//
//   OpenSSHClientFiles ssh;
//   ssh.Trust(sshd.KnownHostsName(), sshd.HostKeyLine());   // or leave known_hosts empty
//   ... newWorkbenchSSHFactoryForBinary(...) starts "ssh" ...
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/env.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop::testing {

// The server's options for a workbench host: every session's home is home (made here) and the
// program's own folders lie under it (".kestovan" and "state").
inline testsupport::SshdOptions WorkbenchHostOptions(const std::string& home) {
  std::filesystem::create_directories(home);
  testsupport::SshdOptions o;
  o.ForceHome = home;
  o.ForceEnv = {"KESTOVAN_HOME=" + home + "/.kestovan", "KESTOVAN_STATE_HOME=" + home + "/state"};
  return o;
}

class OpenSSHClientFiles {
 public:
  OpenSSHClientFiles()
      : env_({{"PATH", (dir_ / "bin") + ":/usr/bin:/bin"},
              {"HOME", dir_.path()},
              {"LANG", "C.UTF-8"}}) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "bin");
    std::ofstream(ConfigPath()) << "UserKnownHostsFile " << KnownHostsPath() << "\n"
                                << "GlobalKnownHostsFile /dev/null\n"
                                << "IdentitiesOnly yes\n"
                                << "IdentityAgent none\n"
                                << "UpdateHostKeys no\n"
                                << "ConnectTimeout 30\n";
    std::ofstream(dir_ / "bin/ssh") << "#!/bin/sh\nexec /usr/bin/ssh -F '" << ConfigPath()
                                    << "' \"$@\"\n";
    fs::permissions(dir_ / "bin/ssh", fs::perms::owner_all);
  }
  OpenSSHClientFiles(const OpenSSHClientFiles&) = delete;
  OpenSSHClientFiles& operator=(const OpenSSHClientFiles&) = delete;

  // The folder of these files (and HOME), free for the test's own files too.
  const testsupport::TempDir& Dir() const { return dir_; }
  std::string ConfigPath() const { return dir_ / "ssh_config"; }
  std::string KnownHostsPath() const { return dir_ / "known_hosts"; }

  // Adds a known_hosts line: name ("[127.0.0.1]:<port>") and a public key line.
  void Trust(const std::string& name, const std::string& keyLine) {
    std::ofstream(KnownHostsPath(), std::ios::app) << name << " " << keyLine << "\n";
  }
  std::string KnownHosts() const {
    std::ifstream in(KnownHostsPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  testsupport::TempDir dir_{"kestovan-sysssh-"};
  base::env::ScopedOverride env_;
};

}  // namespace kestovan::desktop::testing
