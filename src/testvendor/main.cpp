// kestovan-testvendor: the scripted model vendor as a program, for end-to-end tests of the
// programs.
//
//   kestovan-testvendor SCRIPT [REQUESTS]
//   kestovan-testvendor --ilink SETUP [REQUESTS]
//   kestovan-testvendor --qq SETUP [REQUESTS]
//   kestovan-testvendor --qq-gateway SETUP
//   kestovan-testvendor --feishu SETUP [REQUESTS]
//
// Reads the script (JSON, see testvendor/script.h), listens on 127.0.0.1 with an ephemeral port,
// prints the port and a line feed on standard output, and serves until SIGTERM or SIGINT. With
// REQUESTS, each request received is appended to that file (created or emptied at start) as one
// JSON line (RequestLine) before it is answered. Exits 2 on a bad script or file, 1 when it
// cannot listen.
//
// With --ilink it serves the fake WeChat iLink bot API (testvendor/ilink.h) instead, set up by
// SETUP (JSON: {"hold_ms", "tokens", "login", "msgs", "updates"}, see IlinkFake::Setup) and driven
// further through its control endpoints. With --qq it serves the fake QQ bot REST API
// (testvendor/qq.h), set up by SETUP (see QQFake::Setup) and driven through its control endpoints.
// With --qq-gateway it serves the fake QQ event gateway (testvendor/qq_gateway.h), plain
// WebSocket on the printed port (tests put TLS in front, see qq_gateway_https_testing.h), set up
// by SETUP (see QQGatewayFake::Setup) and driven through its control endpoints on the same port.
// With --feishu it serves the fake Feishu/Lark open platform (testvendor/feishu.h), set up by
// SETUP (see FeishuFake::Setup) and its control endpoints.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "testvendor/feishu.h"
#include "testvendor/ilink.h"
#include "testvendor/qq.h"
#include "testvendor/qq_gateway.h"
#include "testvendor/script.h"
#include "testvendor/testvendor.h"

namespace {

bool readFile(const char* path, std::string& out) {
  std::FILE* f = std::fopen(path, "rbe");
  if (f == nullptr) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestovan;
  const bool ilink = argc >= 2 && std::string_view(argv[1]) == "--ilink";
  const bool qq = argc >= 2 && std::string_view(argv[1]) == "--qq";
  const bool qq_gateway = argc >= 2 && std::string_view(argv[1]) == "--qq-gateway";
  const bool feishu = argc >= 2 && std::string_view(argv[1]) == "--feishu";
  if (ilink || qq || qq_gateway || feishu) {
    ++argv;
    --argc;
  }
  if (argc < 2 || argc > 3 || (qq_gateway && argc != 2)) {
    std::fprintf(stderr,
                 "usage: kestovan-testvendor SCRIPT [REQUESTS]\n"
                 "       kestovan-testvendor --ilink SETUP [REQUESTS]\n"
                 "       kestovan-testvendor --qq SETUP [REQUESTS]\n"
                 "       kestovan-testvendor --qq-gateway SETUP\n"
                 "       kestovan-testvendor --feishu SETUP [REQUESTS]\n");
    return 2;
  }
  std::string text;
  if (!readFile(argv[1], text)) {
    std::fprintf(stderr, "kestovan-testvendor: read %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  std::vector<testvendor::ScriptedReply> script;
  base::Json setup;
  if (qq || feishu) {
    auto parsed = base::ParseJson(text);
    if (!parsed) {
      std::fprintf(stderr, "kestovan-testvendor: %s\n", parsed.error().Message().c_str());
      return 2;
    }
    setup = std::move(*parsed);
  } else if (ilink || qq_gateway) {
    auto parsed = base::ParseJsonKeepNumbers(text);  // IDs of 20 digits stay as written
    if (!parsed) {
      std::fprintf(stderr, "kestovan-testvendor: %s\n", parsed.error().Message().c_str());
      return 2;
    }
    setup = std::move(*parsed);
  } else {
    auto parsed = testvendor::ParseScript(text);
    if (!parsed) {
      std::fprintf(stderr, "kestovan-testvendor: %s\n", parsed.error().Message().c_str());
      return 2;
    }
    script = std::move(*parsed);
  }
  int log_fd = -1;
  if (argc == 3) {
    log_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      std::fprintf(stderr, "kestovan-testvendor: open %s: %s\n", argv[2], std::strerror(errno));
      return 2;
    }
  }

  // Blocked before the server's threads start, so that they inherit the mask and only the wait
  // below takes the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::mutex log_mu;
  testvendor::Options opts;
  if (log_fd >= 0) {
    opts.on_request = [&](const testvendor::RecordedRequest& req) {
      const std::string line = testvendor::RequestLine(req) + "\n";
      std::lock_guard lock(log_mu);
      if (!writeAll(log_fd, line)) {
        std::fprintf(stderr, "kestovan-testvendor: write requests: %s\n", std::strerror(errno));
      }
    };
  }
  // One of the two servers, by mode.
  std::unique_ptr<testvendor::Vendor> vendor;
  std::unique_ptr<testvendor::IlinkFake> fake;
  std::unique_ptr<testvendor::QQFake> qq_fake;
  std::unique_ptr<testvendor::QQGatewayFake> gateway;
  const base::Error* listen_err = nullptr;
  int port = 0;
  std::unique_ptr<testvendor::FeishuFake> feishu_fake;
  if (feishu) {
    feishu_fake =
        std::make_unique<testvendor::FeishuFake>(testvendor::FeishuOptions{.vendor = opts});
    listen_err = &feishu_fake->Err();
    port = feishu_fake->Port();
  } else if (qq_gateway) {
    gateway = std::make_unique<testvendor::QQGatewayFake>();
    listen_err = &gateway->Err();
    port = gateway->Port();
  } else if (qq) {
    qq_fake = std::make_unique<testvendor::QQFake>(testvendor::QQOptions{.vendor = opts});
    listen_err = &qq_fake->Err();
    port = qq_fake->Port();
  } else if (ilink) {
    fake = std::make_unique<testvendor::IlinkFake>(testvendor::IlinkOptions{.vendor = opts});
    listen_err = &fake->Err();
    port = fake->Port();
  } else {
    vendor = std::make_unique<testvendor::Vendor>(opts);
    listen_err = &vendor->Err();
    port = vendor->Port();
  }
  if (*listen_err) {
    std::fprintf(stderr, "kestovan-testvendor: %s\n", listen_err->Message().c_str());
    return 1;
  }
  if (feishu_fake) {
    if (base::Error err = feishu_fake->Setup(setup)) {
      std::fprintf(stderr, "kestovan-testvendor: %s\n", err.Message().c_str());
      return 2;
    }
  } else if (gateway) {
    if (base::Error err = gateway->Setup(setup)) {
      std::fprintf(stderr, "kestovan-testvendor: %s\n", err.Message().c_str());
      return 2;
    }
  } else if (qq_fake) {
    if (base::Error err = qq_fake->Setup(setup)) {
      std::fprintf(stderr, "kestovan-testvendor: %s\n", err.Message().c_str());
      return 2;
    }
  } else if (fake) {
    if (base::Error err = fake->Setup(setup)) {
      std::fprintf(stderr, "kestovan-testvendor: %s\n", err.Message().c_str());
      return 2;
    }
  } else {
    testvendor::EnqueueScript(*vendor, script);
  }
  std::printf("%d\n", port);
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  fake.reset();
  qq_fake.reset();
  gateway.reset();
  feishu_fake.reset();
  if (vendor) vendor->Stop();
  if (log_fd >= 0) ::close(log_fd);
  return 0;
}
