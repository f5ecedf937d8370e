// The line connection's reading of frames. An input is the bytes a peer sends, split into lines
// at each line feed; the lines go one at a time to a strict connection (an "echo" handler) over a
// socket pair, each followed by a marker request whose answer shows the line was dealt with.
//
// Properties: nothing crashes; every line the connection writes is JSON, an object with
// "jsonrpc" "2.0", and an error among the codes the connection answers with; a line that is not
// JSON under the grammar is answered -32700 "parse error" with id null, once, and a line that is
// JSON is never answered -32700 (the split between -32700 and -32600 holds); a line reaches the
// request hook exactly when ReadStrictRequestFrame accepts it as the opening request of a
// stream, with the same method and params; Serve ends without an error at the end of the input.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "rpcwire/bootstrap.h"
#include "rpcwire/conn.h"
#include "rpcwire/framing.h"

namespace kestovan::fuzz {
namespace {

using rpcwire::Conn;
using rpcwire::HandlerResponse;
using rpcwire::Value;

// libFuzzer's timers interrupt system calls: EINTR is no end.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The lines a connection writes, read as they come.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd) {}
  // The next line without its line feed; none at the end of the output.
  std::optional<std::string> next() {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        FUZZ_CHECK(buf_.empty(), "output ends inside a line: \"{}\"", Escaped(buf_));
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && rpcwire::IsJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && rpcwire::IsJSONSpace(s.back())) s.remove_suffix(1);
  return s;
}

// What ReadStrictRequestFrame makes of line as the first line of a stream.
base::Error readAsOpening(std::string_view line, rpcwire::BootstrapFrame& frame) {
  const int fd = ::memfd_create("rpcwire-frame", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "memfd_create failed");
  writeAll(fd, line);
  ::lseek(fd, 0, SEEK_SET);
  base::Error err;
  {
    rpcwire::BufferedReader r(fd);
    err = rpcwire::ReadStrictRequestFrame(r, 0, frame);
  }
  ::close(fd);
  return err;
}

// Checks one output line; returns its error code (0 for a result).
int64_t checkOutput(const std::string& line) {
  FUZZ_CHECK(base::ValidJson(line), "output line \"{}\" is not JSON", Escaped(line));
  auto v = base::ParseJson(line);
  FUZZ_CHECK(v && v->is_object() && v->value("jsonrpc", "") == "2.0",
             "output line \"{}\" is no 2.0 envelope", Escaped(line));
  if (!v->contains("error")) return 0;
  const base::Json& e = (*v)["error"];
  FUZZ_CHECK(e.is_object() && e.contains("code") && e["code"].is_number_integer() &&
                 e.contains("message") && e["message"].is_string(),
             "bad error object in \"{}\"", Escaped(line));
  const auto code = e["code"].get<int64_t>();
  FUZZ_CHECK(code == rpcwire::kParseError || code == rpcwire::kInvalidRequest ||
                 code == rpcwire::kMethodNotFound || code == rpcwire::kInternalError,
             "unexpected code {} in \"{}\"", code, Escaped(line));
  if (code == rpcwire::kParseError) {
    FUZZ_CHECK(v->contains("id") && (*v)["id"].is_null(), "a parse error with an id: \"{}\"",
               Escaped(line));
  }
  return code;
}

void run(std::string_view data) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < data.size();) {
    const size_t nl = data.find('\n', start);
    const size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    lines.push_back(data.substr(start, end - start));
    start = end;
  }
  // A marker id the input cannot answer for: its bytes do not occur in the input.
  std::string marker = "~sync~";
  while (data.find(marker) != std::string_view::npos) marker += "~";

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair failed");
  std::mutex mu;
  // The method and params of every request that reached the hook, in arrival order.
  std::vector<std::pair<std::string, std::string>> hooked;
  rpcwire::Options opts{.Name = "fuzz", .StrictJSONRPC = true};
  opts.BeforeRequest = [&](std::string_view method, std::string_view params) -> base::Error {
    std::lock_guard lock(mu);
    hooked.emplace_back(method, params);
    return {};
  };
  base::Error serve_err;
  {
    Conn conn(fds[0], fds[0], opts);
    conn.Handle("echo",
                [](const base::Context&, std::string_view params) -> base::Result<HandlerResponse> {
                  if (params.empty()) return Value();
                  return Value::Raw(std::string(params));
                });
    std::thread server([&] {
      serve_err = conn.Serve(base::Background());
      ::shutdown(fds[0], SHUT_WR);
    });
    lineReader out(fds[1]);
    bool ended = false;
    for (size_t i = 0; i < lines.size() && !ended; ++i) {
      const std::string_view line = lines[i];
      size_t before = 0;
      {
        std::lock_guard lock(mu);
        before = hooked.size();
      }
      const bool last_without_lf = line.back() != '\n';
      const std::string marker_id = "\"" + marker + std::to_string(i) + "\"";
      ended = last_without_lf;
      // Written on a thread of its own while the answers are read: a long answer to an earlier
      // line never holds up the writing of this one.
      std::thread feeder([&] {
        writeAll(fds[1], line);
        if (last_without_lf) {
          ::shutdown(fds[1], SHUT_WR);
        } else {
          writeAll(fds[1], R"({"jsonrpc":"2.0","id":)" + marker_id +
                               R"(,"method":"echo","params":[]})"
                               "\n");
        }
      });
      const std::string marker_answer = R"({"jsonrpc":"2.0","id":)" + marker_id + ",";
      int parse_errors = 0;
      bool marked = false;
      while (auto got = out.next()) {
        if (!ended && got->rfind(marker_answer, 0) == 0) {
          FUZZ_CHECK(*got == marker_answer + R"("result":[]})", "marker answered \"{}\"",
                     Escaped(*got));
          marked = true;
          break;
        }
        if (checkOutput(*got) == rpcwire::kParseError) ++parse_errors;
      }
      feeder.join();
      FUZZ_CHECK(marked || ended, "the connection ended before line {} was answered", i);

      const std::string_view text = trimmed(line);
      const bool is_json = base::ValidJson(text);
      if (text.empty()) {
        FUZZ_CHECK(parse_errors == 0, "a blank line was answered");
      } else if (!is_json) {
        FUZZ_CHECK(parse_errors == 1, "\"{}\" (not JSON) got {} parse errors", Escaped(line),
                   parse_errors);
      } else {
        FUZZ_CHECK(parse_errors == 0, "\"{}\" (JSON) got a parse error", Escaped(line));
      }
      size_t requests = 0;
      std::pair<std::string, std::string> request;
      {
        std::lock_guard lock(mu);
        requests = hooked.size() - before - (marked ? 1 : 0);
        if (requests > 0) request = hooked[before];
      }
      FUZZ_CHECK(requests == 0 || requests == 1, "line {} made {} requests", i, requests);
      if (text.empty()) continue;
      rpcwire::BootstrapFrame frame;
      base::Error err = readAsOpening(line, frame);
      FUZZ_CHECK(!err == (requests == 1),
                 "\"{}\": ReadStrictRequestFrame says \"{}\", the connection took it {}as a "
                 "request",
                 Escaped(line), err.Message(), requests == 1 ? "" : "not ");
      if (!err) {
        FUZZ_CHECK(frame.Method == request.first && frame.Params == request.second,
                   "\"{}\": opening frame ({}, {}) differs from the request ({}, {})",
                   Escaped(line), Escaped(frame.Method), Escaped(frame.Params),
                   Escaped(request.first), Escaped(request.second));
      }
    }
    if (!ended) ::shutdown(fds[1], SHUT_WR);
    while (auto got = out.next()) checkOutput(*got);
    server.join();
  }
  ::close(fds[0]);
  ::close(fds[1]);
  FUZZ_CHECK(!serve_err, "Serve failed: {}", serve_err.Message());
}

}  // namespace
}  // namespace kestovan::fuzz

KESTOVAN_FUZZ_ENTRY(kestovan::fuzz::run)
