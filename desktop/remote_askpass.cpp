#include "desktop/remote_askpass.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "base/base64.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/random.h"
#include "base/unicode.h"
#include "base/wipe.h"
#include "fileutil/fd.h"
#include "remote/forward/tcp.h"

namespace kestovan::desktop {

namespace {

// The first part of every request MAC: 19 bytes of name and version, then a zero byte. The broker
// and the helper are the same program, so they always agree on it.
constexpr std::string_view kMacLabel("kestovan-askpass-v1\0", 20);
static_assert(kMacLabel.size() == 20 && kMacLabel.back() == '\0');

constexpr int kWireVersion = 1;
constexpr size_t kKeyBytes = 32;
constexpr size_t kTokenBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// A request or a reply is read through this many bytes, kReadChunk at a time.
constexpr size_t kReadLimit = 65'537;
// Connections served at once, and how long a new one may stay silent.
constexpr size_t kMaxConnections = 32;
constexpr time_t kFirstReadSeconds = 10;
constexpr size_t kReadChunk = 4'096;
constexpr size_t kMaxPromptBytes = 16'384;
constexpr size_t kMaxAnswerBytes = 16'384;
// The longest message the handler is shown, and where a longer one is cut before its "...".
constexpr size_t kMaxMessageBytes = 4'096;
constexpr size_t kMessageCut = kMaxMessageBytes - 3;

// Refusal codes of a sealed reply.
constexpr std::string_view kCodeReplayed = "request_replayed";
constexpr std::string_view kCodeHostKeyChanged = "host_key_changed";
constexpr std::string_view kCodeRejected = "rejected";
constexpr std::string_view kCodeInvalidAnswer = "invalid_answer";

// A text that may be sent as a prompt or an answer: 1 (or 0) to max bytes, no NUL (and for an
// answer no line break, which would end the line OpenSSH reads).
bool validPrompt(std::string_view prompt) {
  return !prompt.empty() && prompt.size() <= kMaxPromptBytes &&
         prompt.find('\0') == std::string_view::npos;
}
bool validAnswer(std::string_view answer) {
  return answer.size() <= kMaxAnswerBytes &&
         answer.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// The text with every byte that is not valid UTF-8 replaced by U+FFFD: what a JSON string can
// carry, so that the MAC the helper computes covers the very prompt the broker decodes.
std::string validUTF8(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    const char32_t cp = base::DecodeRune(s, i, size);
    if (cp == U'\uFFFD' && size == 1) {
      base::AppendRune(out, cp);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

// Ends blocking reads and writes of a socket (both ways) when a context ends. Declared after the
// descriptor it guards, so it is gone (and its callback done) before the descriptor closes.
base::CancelRegistration shutdownOnCancel(const base::Context& ctx, int fd) {
  return ctx.OnCancel([fd] { ::shutdown(fd, SHUT_RDWR); });
}

base::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads one message: the bytes up to its line feed (the line feed itself dropped), or up to the
// end of the stream, or all kReadLimit bytes when neither came first (a message that long does not
// parse). An error when the read failed (the connection was shut down, for one).
base::Result<std::string> readMessage(int fd) {
  std::string data;
  char buf[kReadChunk];
  while (data.size() < kReadLimit) {
    const size_t want = std::min(sizeof buf, kReadLimit - data.size());
    const ssize_t n = ::recv(fd, buf, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read"));
    }
    if (n == 0) break;
    const size_t old = data.size();
    data.append(buf, static_cast<size_t>(n));
    const size_t lf = data.find('\n', old);
    if (lf != std::string::npos) {
      data.resize(lf);
      break;
    }
  }
  return data;
}

// The members of a wire object, each by its name (ASCII letter case aside); any other member
// fails the object.
base::Error decodeStrictObject(const base::Json& obj, std::initializer_list<std::string_view> names,
                               std::vector<const base::Json*>& fields) {
  if (!obj.is_object()) return base::NewError("not an object");
  fields.assign(names.size(), nullptr);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    size_t i = 0;
    for (std::string_view name : names) {
      if (base::jsondecode::KeyMatches(it.key(), name)) break;
      ++i;
    }
    if (i == names.size()) return base::NewError("unknown field " + base::Quote(it.key()));
    fields[i] = &it.value();
  }
  return {};
}

// AES-256-GCM: the ciphertext with its 16-byte tag appended.
base::Result<std::string> sealGCM(std::string_view key, std::string_view nonce,
                                  std::string_view aad, std::string_view plaintext) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) return base::Fail(base::NewError("seal: out of memory"));
  std::string out(plaintext.size() + kTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, total = 0;
  const bool ok =
      EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) ==
          1 &&
      EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(c, o, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) == 1 &&
      (total = len, EVP_EncryptFinal_ex(c, o + total, &len) == 1) &&
      (total += len,
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), o + total) == 1);
  EVP_CIPHER_CTX_free(c);
  if (!ok) return base::Fail(base::NewError("seal: AES-256-GCM failed"));
  out.resize(static_cast<size_t>(total) + kTagBytes);
  return out;
}

// Opens what sealGCM made; fails when the tag does not authenticate it.
base::Result<std::string> openGCM(std::string_view key, std::string_view nonce,
                                  std::string_view aad, std::string_view sealed) {
  if (sealed.size() < kTagBytes) return base::Fail(base::NewError("open: too short"));
  const std::string_view body = sealed.substr(0, sealed.size() - kTagBytes);
  std::string tag(sealed.substr(body.size()));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) return base::Fail(base::NewError("open: out of memory"));
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, total = 0;
  const bool ok =
      EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) ==
          1 &&
      EVP_DecryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(c, o, &len, reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) == 1 &&
      (total = len, EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                                        tag.data()) == 1) &&
      EVP_DecryptFinal_ex(c, o + total, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(base::NewError("open: message authentication failed"));
  }
  out.resize(static_cast<size_t>(total + len));
  return out;
}

// Whether a connected peer is a loopback address (IPv4, IPv6 or IPv4-mapped).
bool loopbackPeer(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    return (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(a)) return true;
    return IN6_IS_ADDR_V4MAPPED(a) && a->s6_addr[12] == 127;
  }
  return false;
}

// A base64 (URL alphabet, no padding) text that must hold exactly n bytes.
std::optional<std::string> decodeExact(std::string_view text, size_t n) {
  auto bytes = base::Base64RawURLDecode(text);
  if (!bytes || bytes->size() != n) return std::nullopt;
  return std::move(*bytes);
}

int64_t unixMillis(base::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---- prompts ----

RemoteAskPassPromptKind ClassifyRemoteAskPassPrompt(std::string_view prompt) {
  const std::string p = base::ToLowerUnicode(prompt);
  auto has = [&p](std::string_view s) { return p.find(s) != std::string::npos; };
  if (has("remote host identification has changed") || has("possible dns spoofing detected") ||
      has("host key verification failed") || (has("offending ") && has(" key"))) {
    return kAskPassHostKeyChanged;
  }
  if (has("authenticity of host") || has("are you sure you want to continue connecting")) {
    return kAskPassHostKeyConfirm;
  }
  if (has("passphrase for key") || has("enter passphrase")) return kAskPassKeyPassphrase;
  if (has("verification code") || has("one-time password") || has("one time password") ||
      has("otp") || has("authentication code")) {
    return kAskPassVerificationCode;
  }
  if (has("password")) return kAskPassPassword;
  return kAskPassAuthentication;
}

std::string sanitizeRemoteAskPassPromptLimit(std::string_view text, size_t limit) {
  std::string out;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      if (i + 1 >= n) break;
      const char next = text[i + 1];
      if (next == '[') {  // control sequence: up to its final byte
        size_t j = i + 2;
        while (j < n && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
        i = j < n ? j + 1 : n;
      } else if (next == ']') {  // operating-system command: up to BEL or ESC backslash
        size_t j = i + 2;
        while (j < n) {
          if (text[j] == '\a') {
            ++j;
            break;
          }
          if (text[j] == '\x1b' && j + 1 < n && text[j + 1] == '\\') {
            j += 2;
            break;
          }
          ++j;
        }
        i = j;
      } else {
        i += 2;
      }
      continue;
    }
    size_t size = 1;
    const char32_t cp = base::DecodeRune(text, i, size);
    if (cp == U'\uFFFD' && size == 1) {  // not UTF-8
      ++i;
      continue;
    }
    if (cp >= 0x20 && !(cp >= 0x7f && cp <= 0x9f)) {
      if (out.size() + size > limit) {
        out += "...";
        break;
      }
      out.append(text.substr(i, size));
    } else if (cp == '\t' || cp == '\n' || cp == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    }
    i += size;
  }
  return std::string(base::TrimUnicodeSpace(out));
}

std::string remoteAskPassRequestMAC(std::string_view key, std::string_view token,
                                    std::string_view prompt) {
  std::string data;
  data.reserve(kMacLabel.size() + token.size() + 1 + prompt.size());
  data.append(kMacLabel).append(token).append(1, '\0').append(prompt);
  return base::HmacSha256(key, data);
}

// ---- broker ----

struct RemoteAskPassBroker::Connection {
  std::jthread task;
  std::atomic<bool> done{false};
};

RemoteAskPassBroker::RemoteAskPassBroker() = default;

RemoteAskPassBroker::~RemoteAskPassBroker() {
  Close();
  reapConnections(true);  // what a Close from a handler left running
  // Only a broker dropped from its own handler's task is left: that task cannot join itself.
  std::lock_guard lock(connsMu_);
  for (auto& c : conns_) {
    if (c->task.joinable()) c->task.detach();
  }
}

base::Time RemoteAskPassBroker::Deadline() const { return deadline_; }

const std::string& RemoteAskPassBroker::Endpoint() const { return endpoint_; }

base::Result<std::vector<std::string>> RemoteAskPassBroker::SSHEnvironment(
    std::string_view helper_path) const {
  if (helper_path.find('\0') != std::string_view::npos || !helper_path.starts_with('/')) {
    return base::Fail(base::NewError("AskPass helper path must be absolute"));
  }
  if (ctx_.Done()) return base::Fail(base::NewError("AskPass broker has expired"));
  return std::vector<std::string>{
      "SSH_ASKPASS=" + std::string(helper_path),
      "SSH_ASKPASS_REQUIRE=force",
      std::string(kAskPassEnvFlag) + "=1",
      std::string(kAskPassEnvEndpoint) + "=" + endpoint_,
      std::string(kAskPassEnvKey) + "=" + base::Base64RawURLEncode(key_),
      std::string(kAskPassEnvDeadline) + "=" + std::to_string(unixMillis(deadline_)),
  };
}

base::Error RemoteAskPassBroker::Close() {
  std::call_once(closeOnce_, [this] {
    if (cancel_) cancel_();
    if (listener_) listener_->Close();
    if (acceptTask_.joinable()) acceptTask_.join();
    // The accept task has ended, so no connection is added any more.
    reapConnections(true);
    listenerStop_.Reset();
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    std::lock_guard lock(usedMu_);
    used_.clear();
  });
  return {};
}

void RemoteAskPassBroker::reapConnections(bool all) {
  // A Close from a handler runs on that connection's own task: it is left in place (it only
  // finishes its reply) and joined by the broker's end.
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::shared_ptr<Connection>> ended;
  {
    std::lock_guard lock(connsMu_);
    auto keep = std::partition(conns_.begin(), conns_.end(), [&](const auto& c) {
      return c->task.get_id() == self || (!all && !c->done.load());
    });
    std::move(keep, conns_.end(), std::back_inserter(ended));
    conns_.erase(keep, conns_.end());
  }
  for (auto& c : ended) c->task.join();
}

void RemoteAskPassBroker::acceptLoop() {
  while (true) {
    auto conn = listener_->Accept();
    if (!conn) {
      if (ctx_.Done()) return;
      // A passing failure (descriptors running out, say): try again shortly.
      if (ctx_.WaitFor(std::chrono::milliseconds(50))) return;
      continue;
    }
    reapConnections(false);
    const int fd = conn->Release();
    {
      // A bound on the connections served at once: idle ones opened by another local account
      // cannot use up the desktop's threads (OpenSSH asks one question at a time).
      std::lock_guard lock(connsMu_);
      if (conns_.size() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
    }
    auto c = std::make_shared<Connection>();
    try {
      c->task = std::jthread([this, raw = c, fd] {
        serveConnection(fd);
        raw->done.store(true);
      });
    } catch (const std::system_error&) {
      ::close(fd);  // no thread to spare: the peer sees its connection closed
      continue;
    }
    std::lock_guard lock(connsMu_);
    conns_.push_back(std::move(c));
  }
}

bool RemoteAskPassBroker::consumeToken(const std::string& token) {
  std::lock_guard lock(usedMu_);
  return used_.insert(token).second;
}

void RemoteAskPassBroker::writeSealedResponse(int fd, const std::string& token,
                                              std::string_view code, std::string_view value) {
  base::Json payload = base::Json::object();
  if (!value.empty()) payload["value"] = std::string(value);
  if (!code.empty()) payload["code"] = std::string(code);
  std::string plaintext = base::CompactJson(payload);
  base::WipeOnExit wipe(plaintext);
  auto nonce = base::RandomBytes(kNonceBytes);
  if (!nonce) return;
  auto sealed = sealGCM(key_, *nonce, token, plaintext);
  if (!sealed) return;
  base::Json reply = base::Json::object();
  reply["version"] = kWireVersion;
  reply["nonce"] = base::Base64RawURLEncode(*nonce);
  reply["ciphertext"] = base::Base64RawURLEncode(*sealed);
  (void)writeAll(fd, base::CompactJson(reply) + "\n");
}

void RemoteAskPassBroker::serveConnection(int raw_fd) {
  fileutil::Fd fd(raw_fd);
  // The connection ends with the broker: at its deadline, when its parent ends or at Close.
  base::CancelRegistration stop = shutdownOnCancel(ctx_, fd.get());
  if (!loopbackPeer(fd.get())) return;
  if (ctx_.Done() || base::RealClock().Now() > deadline_) return;
  // The helper writes its request as soon as it is connected: a peer that says nothing for a
  // while is dropped rather than kept until the deadline.
  const struct timeval firstRead = {.tv_sec = kFirstReadSeconds, .tv_usec = 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &firstRead, sizeof firstRead);

  auto line = readMessage(fd.get());
  if (!line) return;
  auto parsed = base::ParseJsonKeepNumbers(*line);
  if (!parsed) return;
  std::vector<const base::Json*> f;
  if (decodeStrictObject(*parsed, {"version", "token", "prompt", "mac"}, f)) return;
  int64_t version = 0;
  std::string token_text, prompt, mac_text;
  if (base::jsondecode::DecodeInt(f[0], version, "version") ||
      base::jsondecode::DecodeString(f[1], token_text, "token") ||
      base::jsondecode::DecodeString(f[2], prompt, "prompt") ||
      base::jsondecode::DecodeString(f[3], mac_text, "mac")) {
    return;
  }
  if (version != kWireVersion || !validPrompt(prompt)) return;
  auto token = decodeExact(token_text, kTokenBytes);
  if (!token) return;
  const std::string want = remoteAskPassRequestMAC(key_, *token, prompt);
  auto mac = base::Base64RawURLDecode(mac_text);
  if (!mac || want.empty() || !base::ConstantTimeEqual(*mac, want)) return;

  // Authentic from here on: every way out sends a sealed reply.
  if (!consumeToken(*token)) {
    writeSealedResponse(fd.get(), *token, kCodeReplayed, "");
    return;
  }
  std::string message = sanitizeRemoteAskPassPromptLimit(prompt, kMaxPromptBytes);
  const RemoteAskPassPromptKind kind = ClassifyRemoteAskPassPrompt(message);
  if (kind == kAskPassHostKeyChanged) {
    writeSealedResponse(fd.get(), *token, kCodeHostKeyChanged, "");
    return;
  }
  if (message.size() > kMaxMessageBytes) {
    size_t cut = kMessageCut;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    message.resize(cut);
    message += "...";
  }
  const RemoteAskPassPrompt ask{kind, std::move(message), ""};
  base::Result<RemoteAskPassAnswer> answer = base::Fail(base::NewError("no answer"));
  {
    std::lock_guard lock(handlerMu_);
    try {
      // A prompt that waited here past Close or the deadline is refused without asking.
      if (!ctx_.Done()) answer = handler_(ctx_, ask);
    } catch (const std::exception& e) {
      answer = base::Fail(base::NewError(std::string("internal error: ") + e.what()));
    } catch (...) {
      answer = base::Fail(base::NewError("internal error"));
    }
  }
  if (!answer || !answer->Accepted) {
    writeSealedResponse(fd.get(), *token, kCodeRejected, "");
  } else {
    std::string value = kind == kAskPassHostKeyConfirm ? std::string("yes") : answer->Value;
    if (!validAnswer(value)) {
      writeSealedResponse(fd.get(), *token, kCodeInvalidAnswer, "");
    } else {
      writeSealedResponse(fd.get(), *token, "", value);
    }
    OPENSSL_cleanse(value.data(), value.size());
  }
  if (answer) OPENSSL_cleanse(answer->Value.data(), answer->Value.size());
}

base::Result<std::shared_ptr<RemoteAskPassBroker>> StartRemoteAskPassBroker(
    const base::Context& parent, base::Duration lifetime, RemoteAskPassHandler handler) {
  if (lifetime <= base::Duration::zero()) {
    return base::Fail(base::NewError("AskPass lifetime must be positive"));
  }
  if (!handler) return base::Fail(base::NewError("AskPass handler is required"));

  std::shared_ptr<RemoteAskPassBroker> b(new RemoteAskPassBroker());
  auto listener = remote::forward::TCPListener::Listen("127.0.0.1:0");
  if (!listener) {
    return base::Fail(base::Errorf("start AskPass loopback broker: {}", listener.error()));
  }
  b->listener_ = std::move(*listener);
  b->endpoint_ = b->listener_->Addr();
  b->handler_ = std::move(handler);
  b->deadline_ = base::AddClamped(base::RealClock().Now(), lifetime);
  if (auto d = parent.Deadline(); d && *d < b->deadline_) b->deadline_ = *d;
  std::tie(b->ctx_, b->cancel_) = base::WithDeadline(parent, b->deadline_);

  auto key = base::RandomBytes(kKeyBytes);
  if (!key) {
    b->Close();
    return base::Fail(base::Errorf("generate AskPass session key: {}", key.error()));
  }
  b->key_ = std::move(*key);

  RemoteAskPassBroker* raw = b.get();
  b->listenerStop_ = b->ctx_.OnCancel([raw] { raw->listener_->Close(); });
  b->acceptTask_ = std::jthread([raw] { raw->acceptLoop(); });
  return b;
}

// ---- helper mode ----

base::Result<RemoteAskPassHelperConfig> remoteAskPassHelperConfig(
    const std::function<std::optional<std::string>(const std::string& name)>& lookup_env) {
  auto get = [&lookup_env](std::string_view name) {
    return lookup_env(std::string(name)).value_or("");
  };
  RemoteAskPassHelperConfig cfg;
  auto key = decodeExact(get(kAskPassEnvKey), kKeyBytes);
  if (!key) return base::Fail(base::NewError("invalid AskPass capability"));
  cfg.Key = std::move(*key);

  auto parts = remote::forward::splitHostPort(get(kAskPassEnvEndpoint));
  if (!parts || parts->second.empty()) {
    return base::Fail(base::NewError("invalid AskPass endpoint"));
  }
  // Only an IPv4 loopback address: the broker listens on nothing else, and the helper must
  // never send its capability anywhere but to this machine.
  const std::string& host = parts->first;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
  } else {
    return base::Fail(base::NewError("AskPass endpoint is not IPv4 loopback"));
  }
  if ((ntohl(v4.s_addr) >> 24) != 127) {
    return base::Fail(base::NewError("AskPass endpoint is not IPv4 loopback"));
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &v4, text, sizeof text);
  cfg.DialAddress = std::string(text) + ":" + parts->second;

  std::string deadline = get(kAskPassEnvDeadline);
  std::string_view digits = deadline;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits.size() != deadline.size() && digits.starts_with('-'))) {
    return base::Fail(base::NewError("invalid AskPass deadline"));
  }
  // Within the range of the clock's nanoseconds (a far future or past stays so).
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1'000'000;
  ms = std::clamp<int64_t>(ms, -kMaxMillis, kMaxMillis);
  cfg.Deadline = base::Time(std::chrono::milliseconds(ms));
  if (!(cfg.Deadline > base::RealClock().Now())) {
    return base::Fail(base::NewError("AskPass capability expired"));
  }
  return cfg;
}

base::Result<std::string> remoteAskPassExchangeWithToken(const base::Context& ctx,
                                                         const RemoteAskPassHelperConfig& config,
                                                         std::string_view raw_prompt,
                                                         std::string_view token) {
  const std::string prompt = validUTF8(raw_prompt);
  if (!validPrompt(prompt)) return base::Fail(base::NewError("invalid AskPass prompt"));
  auto [dctx, cancel] = base::WithDeadline(ctx, config.Deadline);
  auto conn = remote::forward::DialTCP(dctx, config.DialAddress);
  if (!conn) {
    cancel();
    return base::Fail(base::NewError("AskPass broker unavailable"));
  }
  base::CancelRegistration stop = shutdownOnCancel(dctx, conn->get());

  base::Json request = base::Json::object();
  request["version"] = kWireVersion;
  request["token"] = base::Base64RawURLEncode(token);
  request["prompt"] = prompt;
  request["mac"] = base::Base64RawURLEncode(remoteAskPassRequestMAC(config.Key, token, prompt));
  if (writeAll(conn->get(), base::CompactJson(request) + "\n")) {
    cancel();
    return base::Fail(base::NewError("send AskPass request"));
  }

  const base::Error invalid = base::NewError("invalid AskPass response");
  auto line = readMessage(conn->get());
  stop.Reset();
  cancel();
  if (!line) return base::Fail(invalid);
  auto parsed = base::ParseJsonKeepNumbers(*line);
  if (!parsed) return base::Fail(invalid);
  std::vector<const base::Json*> f;
  if (decodeStrictObject(*parsed, {"version", "nonce", "ciphertext"}, f))
    return base::Fail(invalid);
  int64_t version = 0;
  std::string nonce_text, sealed_text;
  if (base::jsondecode::DecodeInt(f[0], version, "version") ||
      base::jsondecode::DecodeString(f[1], nonce_text, "nonce") ||
      base::jsondecode::DecodeString(f[2], sealed_text, "ciphertext") || version != kWireVersion) {
    return base::Fail(invalid);
  }
  auto nonce = decodeExact(nonce_text, kNonceBytes);
  auto sealed = base::Base64RawURLDecode(sealed_text);
  if (!nonce || !sealed) return base::Fail(invalid);
  auto plaintext = openGCM(config.Key, *nonce, token, *sealed);
  if (!plaintext) return base::Fail(base::NewError("unauthenticated AskPass response"));
  auto payload = base::ParseJsonKeepNumbers(*plaintext);
  OPENSSL_cleanse(plaintext->data(), plaintext->size());
  if (!payload || !payload->is_object()) return base::Fail(invalid);
  std::string value, code;
  if (base::jsondecode::DecodeString(base::jsondecode::Field(*payload, "value"), value, "value") ||
      base::jsondecode::DecodeString(base::jsondecode::Field(*payload, "code"), code, "code")) {
    return base::Fail(invalid);
  }
  if (!code.empty()) return base::Fail(base::Errorf("AskPass request failed: {}", code));
  if (!validAnswer(value)) return base::Fail(base::NewError("invalid AskPass answer"));
  return value;
}

RemoteAskPassHelperOutcome RunRemoteAskPassHelper(
    const base::Context& ctx, const std::vector<std::string>& args,
    const std::function<std::optional<std::string>(const std::string& name)>& lookup_env,
    const std::function<base::Error(std::string_view)>& write_stdout) {
  if (!lookup_env || lookup_env(std::string(kAskPassEnvFlag)) != std::optional<std::string>("1")) {
    return {};
  }
  const RemoteAskPassHelperOutcome failed{true, 1};
  if (!write_stdout || args.size() != 1) return failed;
  auto cfg = remoteAskPassHelperConfig(lookup_env);
  if (!cfg) return failed;
  auto token = base::RandomBytes(kTokenBytes);
  if (!token) return failed;
  auto answer = remoteAskPassExchangeWithToken(ctx, *cfg, args[0], *token);
  OPENSSL_cleanse(cfg->Key.data(), cfg->Key.size());
  if (!answer) return failed;
  answer->push_back('\n');
  const base::Error err = write_stdout(*answer);
  OPENSSL_cleanse(answer->data(), answer->size());
  return {true, err ? 1 : 0};
}

}  // namespace kestovan::desktop
