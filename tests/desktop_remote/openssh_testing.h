// The system OpenSSH client, as the desktop's workbench transport starts it, pointed at files of
// the test's own: a wrapper named "ssh", first on the environment facade's PATH, runs
// /usr/bin/ssh with only "-F <ssh_config>" added; that configuration names the test's known_hosts
// (GlobalKnownHostsFile /dev/null) and the test's key (IdentitiesOnly yes). SSH_AUTH_SOCK is
// unset and HOME is the test's folder, so no agent and nothing of the real ~/.ssh is used. The
// facade's previous values come back when the fixture goes.
//
//   OpenSSHClientFiles files(key_path);
//   files.TrustHost(sshd);   // or leave known_hosts empty, or SetKnownHosts(...)
//   ... RemoteSSHTransportFactory / newWorkbenchSSHFactoryForBinary start "ssh" ...
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/format.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop::testing {

class OpenSSHClientFiles {
 public:
  explicit OpenSSHClientFiles(const std::string& identity_file) {
    const std::string bin = dir_ / "bin";
    ::mkdir(bin.c_str(), 0700);
    ::mkdir((dir_ / "home").c_str(), 0700);
    write(ConfigPath(), "Host *\n"
                        "  UserKnownHostsFile " + quoted(KnownHostsPath()) + "\n"
                        "  GlobalKnownHostsFile /dev/null\n"
                        "  IdentityFile " + quoted(identity_file) + "\n"
                        "  IdentitiesOnly yes\n");
    SetKnownHosts("");
    const std::string wrapper = bin + "/ssh";
    write(wrapper, "#!/bin/sh\nexec /usr/bin/ssh -F " + base::ShellQuote(ConfigPath()) +
                       " \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);

    for (const char* name : {"PATH", "SSH_AUTH_SOCK", "HOME"}) saved_[name] = base::env::Lookup(name);
    const std::optional<std::string>& path = saved_["PATH"];
    base::env::Set("PATH", path && !path->empty() ? bin + ":" + *path : bin + ":/usr/bin:/bin");
    base::env::Unset("SSH_AUTH_SOCK");
    base::env::Set("HOME", dir_ / "home");
  }
  ~OpenSSHClientFiles() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        base::env::Set(name, *value);
      } else {
        base::env::Unset(name);
      }
    }
  }
  OpenSSHClientFiles(const OpenSSHClientFiles&) = delete;
  OpenSSHClientFiles& operator=(const OpenSSHClientFiles&) = delete;

  std::string ConfigPath() const { return dir_ / "ssh_config"; }
  std::string KnownHostsPath() const { return dir_ / "known_hosts"; }

  void SetKnownHosts(std::string_view text) { write(KnownHostsPath(), text); }
  // known_hosts holds exactly sshd's host key.
  void TrustHost(const testsupport::Sshd& sshd) {
    SetKnownHosts(sshd.KnownHostsName() + " " + sshd.HostKeyLine() + "\n");
  }
  std::string KnownHosts() const {
    std::ifstream in(KnownHostsPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // ssh_config's quoting: the path in double quotes (the test folders hold no double quote).
  static std::string quoted(const std::string& path) { return "\"" + path + "\""; }
  static void write(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << "write " << path;
  }

  testsupport::TempDir dir_{"kestovan-openssh-"};
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kestovan::desktop::testing
