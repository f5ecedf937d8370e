#include "remote/agent.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wipe.h"
#include "fileutil/fd.h"
#include "remote/keyfile.h"

namespace kestovan::remote {

base::Error windowsAgentError(std::string_view sock) {
  return base::NewError(fmt::format(
      "remote: ssh-agent support on Windows is not yet implemented (SSH_AUTH_SOCK={})", sock));
}

base::Result<fileutil::Fd> dialAgent(std::string_view sock) {
#ifdef _WIN32
  return base::Fail(windowsAgentError(sock));
#else
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock.empty() || sock.size() >= sizeof(addr.sun_path)) {
    return base::Fail(
        base::NewError(fmt::format("remote: dial ssh-agent {}: invalid socket path", sock)));
  }
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  fileutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoError("remote: dial ssh-agent socket"));
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    return base::Fail(base::ErrnoError(fmt::format("remote: dial ssh-agent {}", sock), err));
  }
  return fd;
#endif
}

AgentWaker::AgentWaker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void AgentWaker::Wake() {
  if (!fd_) return;
  uint64_t one = 1;
  ssize_t n = ::write(fd_.get(), &one, sizeof one);
  (void)n;  // a full counter is still readable, which is all a waker needs
}

namespace agent_internal {

const base::Error kInterrupted = base::NewError("remote: ssh-agent: interrupted");

// Waits until fd is ready for `events` or wake is readable.
base::Error waitReady(int fd, short events, int wake) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, wake >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("remote: ssh-agent: poll");
    }
    if (wake >= 0 && (fds[1].revents & POLLIN)) return kInterrupted;
    if (fds[0].revents != 0) return base::Error();
  }
}

base::Error readExact(int fd, char* out, size_t size, int wake) {
  size_t got = 0;
  while (got < size) {
    if (base::Error err = waitReady(fd, POLLIN, wake)) return err;
    ssize_t n = ::recv(fd, out + got, size - got, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::ErrnoError("remote: ssh-agent: read");
    }
    if (n == 0) return base::NewError("remote: ssh-agent: connection closed");
    got += static_cast<size_t>(n);
  }
  return base::Error();
}

}  // namespace agent_internal

base::Error writeAgentMessage(int fd, std::string_view body, int wake) {
  if (body.size() > kAgentMaxMessage) {
    return base::NewError(
        fmt::format("remote: ssh-agent: message of {} bytes is too long", body.size()));
  }
  std::string frame;
  base::WipeOnExit wipe(frame);
  frame.reserve(body.size() + 4);
  AppendU32(frame, static_cast<uint32_t>(body.size()));
  frame += body;
  size_t sent = 0;
  while (sent < frame.size()) {
    if (base::Error err = agent_internal::waitReady(fd, POLLOUT, wake)) return err;
    ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::ErrnoError("remote: ssh-agent: write");
    }
    sent += static_cast<size_t>(n);
  }
  return base::Error();
}

base::Result<std::string> readAgentMessage(int fd, int wake) {
  char len[4];
  if (base::Error err = agent_internal::readExact(fd, len, 4, wake)) return base::Fail(err);
  uint32_t n = 0;
  for (char c : len) n = (n << 8) | static_cast<uint8_t>(c);
  if (n == 0) return base::Fail(base::NewError("remote: ssh-agent: empty message"));
  if (n > kAgentMaxMessage) {
    return base::Fail(
        base::NewError(fmt::format("remote: ssh-agent: message of {} bytes is too long", n)));
  }
  std::string body(n, '\0');
  if (base::Error err = agent_internal::readExact(fd, body.data(), n, wake)) {
    return base::Fail(err);
  }
  return body;
}

base::Result<std::vector<AgentIdentity>> parseIdentitiesAnswer(std::string_view body) {
  WireReader r(body);
  uint8_t type = 0;
  if (!r.ReadByte(type)) return base::Fail(base::NewError("remote: ssh-agent: empty answer"));
  if (type == kAgentFailure) {
    return base::Fail(base::NewError("remote: ssh-agent: failed to list keys"));
  }
  if (type != kAgentIdentitiesAnswer) {
    return base::Fail(
        base::NewError(fmt::format("remote: ssh-agent: unexpected answer type {}", type)));
  }
  uint32_t count = 0;
  if (!r.ReadU32(count)) return base::Fail(base::NewError("remote: ssh-agent: truncated answer"));
  std::vector<AgentIdentity> out;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view blob, comment;
    if (!r.ReadString(blob) || !r.ReadString(comment)) {
      return base::Fail(base::NewError("remote: ssh-agent: truncated answer"));
    }
    WireReader br(blob);
    std::string_view key_type;
    if (!br.ReadString(key_type) || key_type.empty()) {
      return base::Fail(base::NewError("remote: ssh-agent: malformed key in answer"));
    }
    out.push_back(
        AgentIdentity{PublicKey{std::string(key_type), std::string(blob)}, std::string(comment)});
  }
  if (!r.Done()) return base::Fail(base::NewError("remote: ssh-agent: trailing data in answer"));
  return out;
}

std::string encodeIdentitiesAnswer(const std::vector<AgentIdentity>& identities) {
  std::string out(1, static_cast<char>(kAgentIdentitiesAnswer));
  AppendU32(out, static_cast<uint32_t>(identities.size()));
  for (const AgentIdentity& id : identities) {
    AppendString(out, id.Key.Blob);
    AppendString(out, id.Comment);
  }
  return out;
}

AgentClient::AgentClient(fileutil::Fd stream) : stream_(std::move(stream)) {}

AgentClient::~AgentClient() { Shutdown(); }

base::Result<std::string> AgentClient::Call(const base::Context& ctx, std::string_view request) {
  std::lock_guard lock(mu_);
  if (shut_ || !stream_) return base::Fail(base::NewError("remote: ssh-agent: connection closed"));
  if (base::Error err = ctx.Err()) return base::Fail(err);
  base::CancelRegistration reg = ctx.OnCancel([this] { waker_.Wake(); });
  base::Error err = writeAgentMessage(stream_.get(), request, waker_.fd());
  base::Result<std::string> reply;
  if (!err) {
    reply = readAgentMessage(stream_.get(), waker_.fd());
    if (!reply) err = reply.error();
  }
  if (err) {
    // A half-written request or half-read reply leaves the stream out of step.
    shut_ = true;
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(err);
  }
  return reply;
}

base::Result<std::vector<AgentIdentity>> AgentClient::List(const base::Context& ctx) {
  std::string request(1, static_cast<char>(kAgentRequestIdentities));
  auto reply = Call(ctx, request);
  if (!reply) return base::Fail(reply.error());
  return parseIdentitiesAnswer(*reply);
}

void AgentClient::Shutdown() {
  // Wake first, without the lock a call in progress holds.
  waker_.Wake();
  std::lock_guard lock(mu_);
  shut_ = true;
  if (stream_) ::shutdown(stream_.get(), SHUT_RDWR);
}

base::Result<std::unique_ptr<FilteringAgent>> FilteringAgent::Start(
    std::shared_ptr<AgentClient> upstream, std::vector<AgentIdentity> identities,
    fileutil::Fd& session_end) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::Fail(base::ErrnoError("remote: ssh-agent: socketpair"));
  }
  fileutil::Fd own(fds[0]);
  session_end.Reset(fds[1]);
  std::unique_ptr<FilteringAgent> agent(
      new FilteringAgent(std::move(upstream), std::move(identities), std::move(own)));
  agent->thread_ = std::jthread([a = agent.get()] { a->serve(); });
  return agent;
}

FilteringAgent::FilteringAgent(std::shared_ptr<AgentClient> upstream,
                               std::vector<AgentIdentity> identities, fileutil::Fd own_end)
    : upstream_(std::move(upstream)),
      identities_(std::move(identities)),
      own_end_(std::move(own_end)) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

FilteringAgent::~FilteringAgent() { Stop(); }

void FilteringAgent::Stop() {
  std::call_once(stopped_, [this] {
    waker_.Wake();
    cancel_();
    if (thread_.joinable()) thread_.join();
  });
}

std::string FilteringAgent::answer(std::string_view request) {
  const std::string failure(1, static_cast<char>(kAgentFailure));
  WireReader r(request);
  uint8_t type = 0;
  if (!r.ReadByte(type)) return failure;
  if (type == kAgentRequestIdentities) return encodeIdentitiesAnswer(identities_);
  if (type != kAgentSignRequest) return failure;
  std::string_view blob, data;
  uint32_t flags = 0;
  if (!r.ReadString(blob) || !r.ReadString(data) || !r.ReadU32(flags) || !r.Done()) {
    return failure;
  }
  bool listed = false;
  for (const AgentIdentity& id : identities_) {
    if (id.Key.Blob == blob) listed = true;
  }
  if (!listed || !upstream_) return failure;
  auto reply = upstream_->Call(ctx_, request);
  if (!reply || reply->empty()) return failure;
  uint8_t reply_type = static_cast<uint8_t>((*reply)[0]);
  if (reply_type != kAgentSignResponse) return failure;
  return std::move(*reply);
}

void FilteringAgent::serve() {
  for (;;) {
    auto request = readAgentMessage(own_end_.get(), waker_.fd());
    if (!request) break;  // the session closed its end, sent garbage, or Stop woke us
    std::string reply = answer(*request);
    if (writeAgentMessage(own_end_.get(), reply, waker_.fd())) break;
  }
  ::shutdown(own_end_.get(), SHUT_RDWR);
}

}  // namespace kestovan::remote
