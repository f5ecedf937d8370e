// kestovan-test-sshd: the test sshd of testsupport/sshd.h as a program of its own, for the
// browser tests of the desktop's remote hosts. It starts sshd on 127.0.0.1, prints one JSON line
// on standard output and runs until its standard input closes (or SIGTERM / SIGINT), then stops
// sshd and everything its sessions left running.
//
//   kestovan-test-sshd [--home DIR] [--authorize KEY.pub]...
//
// --home: every session's HOME and working folder (the fixture's ForceHome), so sftp paths and
// commands start there. --authorize: a further public key file whose key may log in.
//
// The line: {"port", "user", "clientKey" (an unencrypted private key that may log in),
// "hostKeyLine" ("ssh-ed25519 AAAA..."), "hostKeyPub" (the host key's ".pub" file),
// "knownHostsName" ("[127.0.0.1]:<port>"), "fingerprint" (ssh-keygen -lf's "SHA256:..." of the
// host key), "dir" (the fixture's own folder, for its log)}. A failure to start is one line
// {"error"} and exit status 1.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/sshd.h"

namespace {

namespace ts = kestovan::testsupport;

volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int) { stopRequested = 1; }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The "SHA256:..." word of ssh-keygen -lf for a public key file.
std::string fingerprintOf(const std::string& pub) {
  const ts::CommandResult r = ts::RunCommand({"/usr/bin/ssh-keygen", "-lf", pub});
  if (r.Status != 0) throw std::runtime_error("ssh-keygen -lf " + pub + " failed: " + r.Output);
  std::istringstream words(r.Output);
  for (std::string w; words >> w;) {
    if (w.starts_with("SHA256:")) return w;
  }
  throw std::runtime_error("ssh-keygen -lf " + pub + " printed no SHA256 fingerprint: " + r.Output);
}

int usage(std::string_view why) {
  std::cout << nlohmann::json(
                   {{"error", std::string(why) + " (usage: kestovan-test-sshd [--home DIR] "
                                                 "[--authorize KEY.pub]...)"}})
                   .dump()
            << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ts::SshdOptions options;
  std::vector<std::string> authorize;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--home" || arg == "--authorize") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--home") {
        options.ForceHome = value;
      } else {
        authorize.push_back(value);
      }
    } else {
      return usage("unknown or incomplete argument " + std::string(arg));
    }
  }

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the blocking read below returns EINTR
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  try {
    ts::Sshd sshd(options);
    {
      // sshd reads authorized_keys at each login, so keys added now are accepted from the start.
      std::ofstream keys(sshd.Dir() / "authorized_keys", std::ios::app | std::ios::binary);
      for (const std::string& pub : authorize) {
        std::string line = readAll(pub);
        if (!line.empty() && line.back() != '\n') line += '\n';
        keys << line;
      }
      if (!keys) throw std::runtime_error("cannot authorise the given keys");
    }
    const std::string hostPub = sshd.Dir() / "host_ed25519.pub";
    if (!std::filesystem::exists(hostPub)) {
      std::ofstream(hostPub) << sshd.HostKeyLine() << " test\n";
    }
    const nlohmann::json ready = {
        {"port", sshd.Port()},
        {"user", sshd.User()},
        {"clientKey", sshd.ClientKeyPath()},
        {"hostKeyLine", sshd.HostKeyLine()},
        {"hostKeyPub", hostPub},
        {"knownHostsName", sshd.KnownHostsName()},
        {"fingerprint", fingerprintOf(hostPub)},
        {"dir", sshd.Dir().path()},
    };
    std::cout << ready.dump() << std::endl;

    char buf[256];
    while (!stopRequested) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  } catch (const std::exception& e) {
    std::cout << nlohmann::json({{"error", e.what()}}).dump() << std::endl;
    return 1;
  }
  return 0;
}
