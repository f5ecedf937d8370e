// kestovan-bot-testrun: the bot gateway's start-up road as a program, for end-to-end tests (built
// with the tests, never installed).
//
//   kestovan-bot-testrun [--workdir DIR] [--channels qq,feishu,...] [--model REF] [--log FILE]
//                        [--ca-file PEM] [--connect-to HOST:PORT:ADDR:PORT]...
//
// Loads the configuration of KESTOVAN_HOME and starts the gateway as the command line will
// (botruntime::StartGateway). Once started it prints one line on standard output, "started", and
// " control=ADDR" when the control endpoint runs; it then serves until its standard input
// reaches end of file or it gets SIGTERM or SIGINT, stops the gateway, prints "stopped" and
// exits 0. A refused start prints the reason on standard error and exits 1; bad flags exit 2.
//
// --ca-file and --connect-to (repeatable) go into the adapters' transport, so that a test's
// HTTPS fakes are reached under the platforms' names with a certificate of the test's own
// authority; in builds without test endpoints the connections ignore them. --log sends the
// program's log records there (JSON lines).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "bot/gateway.h"
#include "botruntime/botruntime.h"
#include "netclient/netclient.h"
#ifdef KESTOVAN_TEST_ENDPOINTS
#include "bot/weixin/ilink.h"
#endif

namespace {

using namespace kestovan;

struct Flags {
  botruntime::StartOptions start;
  std::string logFile;
};

int usage(std::string_view why) {
  std::fprintf(stderr,
               "kestovan-bot-testrun: %.*s\n"
               "usage: kestovan-bot-testrun [--workdir DIR] [--channels LIST] [--model REF]\n"
               "       [--log FILE] [--ca-file PEM] [--connect-to HOST:PORT:ADDR:PORT]...\n",
               static_cast<int>(why.size()), why.data());
  return 2;
}

std::vector<std::string> splitCommas(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = list.find(',');
    out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

// nullopt and *status set when the flags are not usable.
std::optional<Flags> parseFlags(int argc, char** argv, int* status) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      *status = usage(std::string(flag) + " needs a value");
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (flag == "--workdir") {
      f.start.workingDir = value;
    } else if (flag == "--channels") {
      if (!value.empty()) f.start.channels = splitCommas(value);
    } else if (flag == "--model") {
      f.start.model = value;
    } else if (flag == "--log") {
      f.logFile = value;
    } else if (flag == "--ca-file") {
      f.start.adapterTransport.CAFile = value;
    } else if (flag == "--connect-to") {
      f.start.adapterTransport.ConnectTo.push_back(value);
    } else {
      *status = usage("unknown flag " + std::string(flag));
      return std::nullopt;
    }
  }
  return f;
}

// Blocks until standard input ends or a stop signal arrives.
void serveUntilStopped(int signal_fd) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  char buf[512];
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  std::optional<Flags> flags = parseFlags(argc, argv, &status);
  if (!flags) return status;

  // Blocked before any thread starts, so that every thread inherits the mask and only the
  // signal descriptor below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("kestovan-bot-testrun: signalfd");
    return 1;
  }

  if (!flags->logFile.empty()) {
    if (base::Error err = base::log::SetFile(flags->logFile)) {
      std::fprintf(stderr, "kestovan-bot-testrun: %s\n", err.Message().c_str());
      return 2;
    }
  }
  flags->start.warn = [](std::string_view text) {
    std::fprintf(stderr, "kestovan-bot-testrun: warning: %.*s\n", static_cast<int>(text.size()),
                 text.data());
  };

#ifdef KESTOVAN_TEST_ENDPOINTS
  // The WeChat adapter's requests go through the iLink client, which the transport flags reach
  // only through this seam.
  std::optional<bot::weixin::testing::ScopedIlinkClient> ilink_client;
  const netclient::TransportOptions& transport = flags->start.adapterTransport;
  if (!transport.CAFile.empty() || !transport.ConnectTo.empty()) {
    ilink_client.emplace(
        netclient::HTTPClient(netclient::NewTransport(transport, netclient::ProxyChooser{})));
  }
#endif

  auto gw = botruntime::StartGateway(base::Background(), flags->start);
  if (!gw) {
    std::fprintf(stderr, "kestovan-bot-testrun: %s\n", gw.error().Message().c_str());
    return 1;
  }
  std::string line = "started";
  if (const std::string addr = (*gw)->ControlAddr(); !addr.empty()) line += " control=" + addr;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  serveUntilStopped(signal_fd);
  (*gw)->Stop();
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
