// kestovan-testvendor: the scripted model vendor as a program, for end-to-end tests of the
// programs.
//
//   kestovan-testvendor SCRIPT [REQUESTS]
//
// Reads the script (JSON, see testvendor/script.h), listens on 127.0.0.1 with an ephemeral port,
// prints the port and a line feed on standard output, and serves until SIGTERM or SIGINT. With
// REQUESTS, each request received is appended to that file (created or emptied at start) as one
// JSON line (RequestLine) before it is answered. Exits 2 on a bad script or file, 1 when it
// cannot listen.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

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
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: kestovan-testvendor SCRIPT [REQUESTS]\n");
    return 2;
  }
  std::string text;
  if (!readFile(argv[1], text)) {
    std::fprintf(stderr, "kestovan-testvendor: read %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  auto script = testvendor::ParseScript(text);
  if (!script) {
    std::fprintf(stderr, "kestovan-testvendor: %s\n", script.error().Message().c_str());
    return 2;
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
  testvendor::Vendor vendor(opts);
  if (vendor.Err()) {
    std::fprintf(stderr, "kestovan-testvendor: %s\n", vendor.Err().Message().c_str());
    return 1;
  }
  testvendor::EnqueueScript(vendor, *script);
  std::printf("%d\n", vendor.Port());
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  vendor.Stop();
  if (log_fd >= 0) ::close(log_fd);
  return 0;
}
