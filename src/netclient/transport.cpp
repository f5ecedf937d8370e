// The libcurl transport: one multi handle driven by one event-loop thread per transport.
//
// Callers build an easy handle on their own thread and hand it to the loop; from then on only the
// loop touches it. Response headers and body bytes are handed back through the transfer's state
// under its mutex: the body is buffered up to a high-water mark, beyond which the transfer is
// paused until the reader drains it. Aborts (body Close, context cancellation, response-header
// time-out) wake the loop with curl_multi_wakeup, so nothing waits for libcurl's own timers.
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "netclient/curl_api.h"
#include "netclient/netclient.h"
#include "netclient/tls.h"
#include "netclient/url.h"

namespace kestovan::netclient {

// Sorts a libcurl result into a TransportError kind. The code decides first and the message can
// then overrule it, so callers must pass the final message text and not just the code. Codes
// without a case stay kOther.
TransportError::Kind CurlFailureKind(int curl_code, std::string_view message) {
  using TK = TransportError::Kind;
  TK kind = TK::kOther;
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = TK::kTimeout;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      kind = TK::kConnReset;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      kind = TK::kConnect;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      kind = TK::kProxy;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      kind = TK::kTLS;
      break;
    default:
      break;
  }
  // libcurl reports a refused CONNECT tunnel as a plain receive error; name it a proxy failure.
  if (message.starts_with("CONNECT tunnel failed") ||
      message.starts_with("Proxy CONNECT aborted")) {
    // Overrides whatever the switch chose: CURLE_RECV_ERROR with "CONNECT tunnel failed, response
    // 403" would be kConnReset by its code, but ends up as kProxy.
    kind = TK::kProxy;
  }
  return kind;
}

namespace {

using Clock = std::chrono::steady_clock;
using TK = TransportError::Kind;

constexpr size_t kHighWater = 1 << 20;   // pause the transfer above this many unread bytes
constexpr size_t kLowWater = 256 << 10;  // and resume below this
// These defaults stand in when the matching option is zero or negative.
constexpr auto kDefaultDial = std::chrono::seconds(30);
constexpr auto kDefaultKeepAlive = std::chrono::seconds(30);
constexpr auto kDefaultTLSHandshake = std::chrono::seconds(10);
// A cached connection idle for longer than this is not reused for a new request.
constexpr long kIdleConnSeconds = 90;
constexpr long kMaxIdleConns = 100;

const base::Error ErrTransportClosed = base::NewError("netclient: transport closed");

class Engine;

// One request/response exchange.
struct Transfer {
  // The easy handle goes first because it still points at both lists. It must have left the multi
  // handle by now; Engine sees to that by keeping a reference in active_ until drop() has removed
  // it.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (connect_to) curl_slist_free_all(connect_to);
  }

  // Built by the caller, then owned by the loop thread.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;  // test builds only (TransportOptions::ConnectTo)
  Body request_body;                 // shared with the caller's request: kept alive, never copied
  // Offset of the next request byte for libcurl. onRead advances it and onSeek moves it back when
  // the body has to be sent again.
  size_t body_pos = 0;
  bool has_body = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  base::Duration header_timeout{0};
  // For naming a refused certificate: the request's host, whether it is https, and the proxy's
  // host when TLS goes to the proxy too.
  std::string host;
  bool https_target = false;
  std::string tls_proxy_host;

  // Loop thread only.
  std::optional<Clock::time_point> header_deadline;
  // The response head being parsed. It is collected here without the lock and copied to the shared
  // fields once the head of a final response is complete, so a waiting caller does not see half a
  // head or an interim 1xx one.
  int cur_status = 0;
  std::string cur_status_text;
  std::string cur_proto;
  std::vector<std::pair<std::string, std::string>> cur_fields;
  bool final_headers = false;

  // Shared, under mu.
  std::mutex mu;
  // Signalled when headers arrive, data is appended, the transfer ends, the body is closed or a
  // reader's context is cancelled. Waiters therefore recheck their whole condition on each
  // wake-up.
  std::condition_variable cv;
  bool headers_ready = false;
  int status = 0;
  std::string status_text;
  std::string proto;
  Header headers;
  std::string data;
  // Bytes of data before this offset have been read already. They stay in place until onWrite
  // compacts the buffer or ReadSome empties it, which saves moving memory on each small read.
  size_t data_pos = 0;
  bool paused = false;
  bool finished = false;
  base::Error err;  // why it finished; none: the body ended cleanly
  bool closed = false;

  // Kept so that the cancel callback can fetch the context's error at the moment it fires.
  base::Context req_ctx;
  base::CancelRegistration cancel_reg;

  size_t Buffered() const { return data.size() - data_pos; }

  // Ends the transfer with err unless it already ended. Returns whether this call ended it.
  bool Finish(base::Error e, bool drop_data) {
    // The first ending wins. If a cancellation has finished the transfer and libcurl then reports
    // its own failure, the second call returns false and the reader still sees the cancellation.
    // With drop_data false the buffered bytes stay readable ahead of err.
    std::lock_guard lock(mu);
    if (finished) return false;
    finished = true;
    err = std::move(e);
    if (drop_data) {
      data.clear();
      data_pos = 0;
    }
    cv.notify_all();
    return true;
  }
};

// A refused certificate, named by whose it was and why; libcurl's own words follow.
std::string certificateMessage(const Transfer& t, const std::string& detail) {
  bool at_proxy = false;
  if (!t.tls_proxy_host.empty()) {
    // Without a tunnel every TLS byte goes to the proxy; with one, the proxy's handshake is over
    // once the tunnel answered.
    long connect_code = 0;
    // The code stays 0 until the proxy has answered CONNECT. For an https target behind an https
    // proxy, 0 thus blames the proxy's certificate, while 200 means the tunnel stood and the
    // target's certificate was refused.
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    at_proxy = !t.https_target || connect_code == 0;
  }
  long verify = 0;  // X509_V_OK
  curl_easy_getinfo(t.easy, at_proxy ? CURLINFO_PROXY_SSL_VERIFYRESULT : CURLINFO_SSL_VERIFYRESULT,
                    &verify);
  std::string reason;
  if (detail.find("subject name") != std::string::npos) {
    // libcurl checks the host name itself once OpenSSL accepted the chain, and then records only
    // an unspecified verification failure.
    reason = kHostNameMismatch;
  } else if (verify != 0) {
    reason = CertificateProblem(verify);
  } else {
    // Neither check gives a reason, so libcurl's words are passed on without the "tls: host:"
    // prefix.
    return detail;
  }
  return fmt::format("tls: {}{}: {} ({})", at_proxy ? "proxy " : "",
                     at_proxy ? t.tls_proxy_host : t.host, reason, detail);
}

// Must run on the loop thread while the handle is alive, since certificateMessage queries it. The
// message is completed before the kind is chosen because CurlFailureKind reads its text. An empty
// errbuf means libcurl recorded no detail, and its generic text for the code is used.
base::Error transferError(CURLcode code, const Transfer& t) {
  std::string msg = t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(code);
  if (code == CURLE_PEER_FAILED_VERIFICATION) msg = certificateMessage(t, msg);
  TK kind = CurlFailureKind(code, msg);
  return base::MakeError<TransportError>(kind, static_cast<int>(code), std::move(msg));
}

// Owns the multi handle and the thread that drives it. Other threads reach libcurl only through
// the command queue: push() appends under mu_ and wakes the loop, which applies commands in order.
// While a transfer is attached to the multi handle, active_ holds a reference to it, so its easy
// handle cannot be freed under libcurl.
class Engine {
 public:
  Engine() {
    if (InitCurl()) return;  // no loop without libcurl; RoundTrip reports why
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConns);
    thread_ = std::jthread([this] { run(); });
  }

  ~Engine() {
    if (!multi_) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    // Without the wake-up the loop could sit in its poll for up to a minute before it saw
    // stopping_. The multi handle is cleaned up after the join, as the loop uses it until it
    // returns.
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Add(std::shared_ptr<Transfer> t) { push({Cmd::kAdd, std::move(t)}); }

  // Ends t with err now (readers wake at once) and has the loop drop it.
  void Abort(const std::shared_ptr<Transfer>& t, base::Error err) {
    // Finishing here lets a blocked reader return without waiting for the loop. The easy handle
    // itself is left alone, because only the loop thread may touch it; until the removal is
    // processed, onWrite rejects further data since finished is set.
    t->Finish(std::move(err), true);
    push({Cmd::kRemove, t});
  }

  void Unpause(const std::shared_ptr<Transfer>& t) { push({Cmd::kUnpause, t}); }

 private:
  struct Command {
    enum Type { kAdd, kRemove, kUnpause } type;
    std::shared_ptr<Transfer> t;
  };
  using Cmd = Command;

  // Commands may come from any thread. The lock is dropped before the wake-up so that the loop
  // does not wake just to wait for mu_.
  void push(Command c) {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(std::move(c));
    }
    curl_multi_wakeup(multi_);
  }

  void drop(const std::shared_ptr<Transfer>& t) {
    // Does nothing for a transfer that was never added or is gone already, so a late kRemove after
    // normal completion is harmless. The handle leaves the multi before the map entry goes, as
    // that entry may be the last reference and would free the handle.
    auto it = active_.find(t->easy);
    if (it == active_.end()) return;
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(it);
  }

  // Each round takes the queued commands, lets libcurl work, collects finished transfers, expires
  // header deadlines and then sleeps until something is due.
  void run() {
    while (true) {
      std::vector<Command> cmds;
      bool stop = false;
      {
        // The batch is swapped out so that mu_ is not held while libcurl runs or a transfer's own
        // mutex is taken. The stop flag is read under the same lock, so commands in this batch are
        // settled before the loop leaves.
        std::lock_guard lock(mu_);
        cmds.swap(commands_);
        stop = stopping_;
      }
      for (Command& c : cmds) {
        switch (c.type) {
          case Cmd::kAdd: {
            bool done;
            {
              // A cancellation can overtake the add: its kRemove is then queued first and finds
              // nothing to drop. Checking finished here keeps such a transfer from starting after
              // all.
              std::lock_guard lock(c.t->mu);
              done = c.t->finished;
            }
            if (done) break;
            // An add that arrives together with the shutdown is failed, otherwise its caller would
            // wait forever for headers.
            if (stop) {
              c.t->Finish(ErrTransportClosed, true);
              break;
            }
            if (curl_multi_add_handle(multi_, c.t->easy) != CURLM_OK) {
              c.t->Finish(base::MakeError<TransportError>(TK::kOther, 0,
                                                          "netclient: cannot start transfer"),
                          true);
              break;
            }
            active_[c.t->easy] = c.t;
            break;
          }
          case Cmd::kRemove:
            drop(c.t);
            break;
          case Cmd::kUnpause:
            // The transfer may have completed or been aborted since the reader asked, and then its
            // handle is no longer attached. Resuming can call onWrite at once, which locks the
            // transfer's mutex, so that mutex must not be held here.
            if (active_.count(c.t->easy)) curl_easy_pause(c.t->easy, CURLPAUSE_CONT);
            break;
        }
      }
      // Releases the transfers now; the vector would otherwise keep them, their buffers and
      // handles alive through the poll below.
      cmds.clear();
      if (stop) {
        // Takes the first entry anew each time because drop() erases from the map. The local copy
        // keeps the transfer alive past that erase.
        while (!active_.empty()) {
          std::shared_ptr<Transfer> t = active_.begin()->second;
          t->Finish(ErrTransportClosed, true);
          drop(t);
        }
        return;
      }

      int running = 0;
      // The callbacks further down run inside this call, on this thread. They lock a transfer's
      // mutex themselves, so none may be held here.
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        std::shared_ptr<Transfer> t = it->second;
        // Copied out before drop(), since the message does not outlive the removal of its handle
        // from the multi.
        CURLcode code = msg->data.result;
        base::Error err;
        if (code != CURLE_OK) {
          err = transferError(code, *t);
        } else if (!t->final_headers) {
          err = base::MakeError<TransportError>(TK::kConnReset, static_cast<int>(CURLE_GOT_NOTHING),
                                                "netclient: server sent no response");
        }
        // Keeps the buffer: if 10 KB are unread when the connection breaks, the reader gets those
        // first and the error afterwards. After an abort this call changes nothing.
        t->Finish(err, false);
        drop(t);
      }

      // Response-header time-outs, and the next one due.
      auto now = Clock::now();
      std::optional<Clock::time_point> next;
      // Collected first and dropped afterwards, because drop() erases from active_ and would
      // invalidate the iteration.
      std::vector<std::shared_ptr<Transfer>> expired;
      for (auto& [easy, t] : active_) {
        // No deadline is set before the request is on its way, and none matters once the final
        // headers are in: the time-out does not limit the body.
        if (!t->header_deadline || t->final_headers) continue;
        if (*t->header_deadline <= now) {
          expired.push_back(t);
        } else if (!next || *t->header_deadline < *next) {
          next = t->header_deadline;
        }
      }
      for (auto& t : expired) {
        t->Finish(base::MakeError<TransportError>(TK::kTimeout,
                                                  static_cast<int>(CURLE_OPERATION_TIMEDOUT),
                                                  "timeout awaiting response headers"),
                  true);
        drop(t);
      }
      expired.clear();

      // Upper bounds on the sleep: a minute when idle, a second with transfers running. Socket
      // activity or a wake-up ends it earlier.
      int wait_ms = active_.empty() ? 60'000 : 1000;
      if (next) {
        // The cast rounds down, so one millisecond is added to avoid spinning just before the
        // deadline. With 0.4 ms left the wait is 1 ms, not 0; with 250 ms left it is 251. The
        // clamp keeps a distant deadline within the bound above.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
        wait_ms = static_cast<int>(std::clamp<int64_t>(ms, 0, wait_ms));
      }
      {
        // Work queued during this round is handled without polling. A push after this check is not
        // lost either, since curl_multi_wakeup makes the next poll return at once.
        std::lock_guard lock(mu_);
        if (!commands_.empty() || stopping_) continue;
      }
      curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::vector<Command> commands_;
  bool stopping_ = false;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // loop thread only
  std::jthread thread_;
};

// ---- libcurl callbacks (loop thread) ----

size_t onHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
  // Called once per header line. A status line starts a fresh head, field lines add to it, and the
  // blank line publishes it if the status is final. Returning anything but n would make libcurl
  // fail the transfer.
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  std::string_view line(buffer, n);
  if (t->final_headers) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    // An interim head such as 103 may have come before; its fields must not leak into the final
    // response.
    t->cur_fields.clear();
    std::string_view rest = base::TrimSpace(line);
    size_t sp = rest.find(' ');
    // "HTTP/1.1 200 OK" gives proto "HTTP/1.1", status text "200 OK" and status 200. HTTP/2 has no
    // reason phrase, so "HTTP/2 200" leaves just "200" as text. Without a space the whole line is
    // the protocol and the status is 0.
    t->cur_proto = std::string(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view() : base::TrimSpace(rest.substr(sp + 1));
    t->cur_status_text = std::string(rest);
    int code = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    t->cur_status = code;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // A blank line after a 1xx status ends only the interim head, and parsing goes on with the
    // next status line.
    if (t->cur_status >= 200) {
      t->final_headers = true;
      std::lock_guard lock(t->mu);
      t->status = t->cur_status;
      t->status_text = t->cur_status_text;
      t->proto = t->cur_proto;
      t->headers = Header();
      for (auto& [name, value] : t->cur_fields) t->headers.Add(std::move(name), std::move(value));
      t->headers_ready = true;
      t->cv.notify_all();
    }
    return n;
  }
  std::string_view trimmed = line;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
    trimmed.remove_suffix(1);
  }
  if (!trimmed.empty() && (trimmed[0] == ' ' || trimmed[0] == '\t')) {
    // A folded continuation of the previous field.
    if (!t->cur_fields.empty()) {
      t->cur_fields.back().second += " " + std::string(base::TrimSpace(trimmed));
    }
    return n;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->cur_fields.emplace_back(std::string(trimmed.substr(0, colon)),
                               std::string(base::TrimSpace(trimmed.substr(colon + 1))));
  }
  return n;
}

size_t onWrite(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  std::lock_guard lock(t->mu);
  if (t->finished || t->closed) return 0;  // aborted: fail the transfer
  // The limit is checked before appending, so the buffer can overshoot by one chunk: with
  // 1,048,575 bytes unread, 16,384 more are still accepted. On a pause nothing is consumed, and
  // libcurl delivers the same bytes again after the resume.
  if (t->Buffered() >= kHighWater) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Compacts only when at least half has been read, so no more bytes are moved than are discarded.
  // With 600 KB held and 300 KB read, 300 KB move to the front.
  if (t->data_pos > 0 && t->data_pos >= t->data.size() / 2) {
    t->data.erase(0, t->data_pos);
    t->data_pos = 0;
  }
  t->data.append(ptr, n);
  t->cv.notify_all();
  return n;
}

size_t onRead(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  // Yields 0 once the body is used up, which tells libcurl that the upload has ended.
  size_t n = std::min(size * nitems, t->request_body.size() - t->body_pos);
  std::memcpy(buffer, t->request_body.data() + t->body_pos, n);
  t->body_pos += n;
  // The wait for response headers starts when libcurl has taken the last body byte, so a slow
  // upload does not count against it. A deadline already set is not pushed back by further calls.
  if (t->body_pos == t->request_body.size() && t->header_timeout > base::Duration::zero() &&
      !t->header_deadline) {
    t->header_deadline = Clock::now() + t->header_timeout;
  }
  return n;
}

int onSeek(void* userdata, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userdata);
  // libcurl rewinds when it must resend the body, for example after a reused connection turned out
  // dead. An offset equal to the size is allowed; onRead then reports the end.
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->request_body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  t->body_pos = static_cast<size_t>(offset);
  // The body is going out again, so the old deadline no longer applies; onRead sets a new one at
  // the end.
  t->header_deadline.reset();
  return CURL_SEEKFUNC_OK;
}

int onPrereq(void* userdata, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userdata);
  // Without a body, the request is on its way now; with one, once the body is read.
  if (t->header_timeout > base::Duration::zero() && !t->has_body) {
    t->header_deadline = Clock::now() + t->header_timeout;
  }
  return CURL_PREREQFUNC_OK;
}

curl_socket_t onOpenSocket(void*, curlsocktype, curl_sockaddr* addr) {
  // Close-on-exec is set as the socket is created, which leaves no gap for another thread to fork
  // and exec a child that inherits it.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// ---- The response body of a transfer ----

class CurlBody final : public ResponseBody {
 public:
  // Holds the engine as well as the transfer, so a body can still be read after the Transport that
  // produced it is gone.
  CurlBody(std::shared_ptr<Transfer> t, std::shared_ptr<Engine> engine)
      : t_(std::move(t)), engine_(std::move(engine)) {}
  // Done here because in the base destructor a virtual call would no longer reach this class's
  // override.
  ~CurlBody() override { Close(); }

 protected:
  void CloseStream() override {
    {
      std::lock_guard lock(t_->mu);
      if (t_->closed) return;
      t_->closed = true;
      t_->cv.notify_all();
    }
    // Called after the lock is released: Abort finishes the transfer under the same mutex, which
    // is not recursive.
    engine_->Abort(t_, ErrBodyClosed);
  }

  base::Result<size_t> ReadSome(const base::Context& ctx, char* buf, size_t n) override {
    // Registered before taking the lock and released after dropping it: the callback takes it.
    auto reg = ctx.OnCancel([t = t_] {
      // Taking the mutex prevents a lost wake-up. A reader that just found ctx.Done() false still
      // holds it until it sleeps, so the notification cannot fall in between.
      std::lock_guard lock(t->mu);
      t->cv.notify_all();
    });
    bool unpause = false;
    base::Result<size_t> result = 0;
    {
      std::unique_lock lock(t_->mu);
      // The order of the branches below matters: closed beats all else, buffered bytes come before
      // the transfer's error or end, and the context's error is returned only if there is nothing
      // else to report.
      t_->cv.wait(lock,
                  [&] { return t_->closed || t_->Buffered() > 0 || t_->finished || ctx.Done(); });
      if (t_->closed) {
        result = base::Fail(ErrBodyClosed);
      } else if (t_->Buffered() > 0) {
        size_t take = std::min(n, t_->Buffered());
        std::memcpy(buf, t_->data.data() + t_->data_pos, take);
        t_->data_pos += take;
        if (t_->data_pos == t_->data.size()) {
          t_->data.clear();
          t_->data_pos = 0;
        }
        // The gap between the marks avoids a pause and resume for each small read: a transfer
        // paused at 1 MiB resumes once fewer than 262,144 bytes are unread. Clearing the flag here
        // makes one reader send one resume.
        if (t_->paused && t_->Buffered() < kLowWater) {
          t_->paused = false;
          unpause = true;
        }
        result = take;
      } else if (t_->finished) {
        // Without an error the result stays 0, which marks the end of the body.
        if (t_->err) result = base::Fail(t_->err);
      } else {
        result = base::Fail(ctx.Err());
      }
    }
    // Sent with the transfer's mutex free, as the loop may need it at once for new data.
    if (unpause) engine_->Unpause(t_);
    return result;
  }

 private:
  std::shared_ptr<Transfer> t_;
  std::shared_ptr<Engine> engine_;
};

std::string proxyCurlScheme(const std::string& lower) {
  if (lower == "socks5" || lower == "socks5h") return "socks5h";  // the proxy resolves names
  return lower;
}

}  // namespace

// ---- Transport ----

class Transport::Impl {
 public:
  Impl(const TransportOptions& opts, ProxyChooser chooser)
      : opts_(opts), chooser_(std::move(chooser)), engine_(std::make_shared<Engine>()) {}

  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req);

 private:
  // Fills in the easy handle on the caller's thread, before the loop knows of it. An error here
  // means the transfer is never started.
  base::Error configure(Transfer& t, const Request& req, const std::optional<URL>& proxy);

  TransportOptions opts_;
  ProxyChooser chooser_;
  std::shared_ptr<Engine> engine_;
};

base::Error Transport::Impl::configure(Transfer& t, const Request& req,
                                       const std::optional<URL>& proxy) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Waiting to multiplex only pays on HTTP/2; on plain http it would queue a second request to
  // the same host behind the first one's response.
  if (req.url.starts_with("https:") || req.url.starts_with("HTTPS:")) {
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  }
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnSeconds);
  // libcurl copies string options, so temporaries are fine for those. It keeps only the pointer
  // for the error buffer, the callback data and the header lists, which is why these live in the
  // Transfer and t must not move.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);

  // Time-outs and keep-alive.
  base::Duration dial =
      opts_.DialTimeout > base::Duration::zero() ? opts_.DialTimeout : base::Duration(kDefaultDial);
  base::Duration tls = opts_.TLSHandshakeTimeout > base::Duration::zero()
                           ? opts_.TLSHandshakeTimeout
                           : base::Duration(kDefaultTLSHandshake);
  auto ms = [](base::Duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  // libcurl has one limit for connecting and handshaking together, so the two are added: the
  // defaults give 40,000 ms. A fast dial leaves more time for TLS.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(dial + tls));
  base::Duration keep = opts_.KeepAlive > base::Duration::zero()
                            ? opts_.KeepAlive
                            : base::Duration(kDefaultKeepAlive);
  // libcurl takes whole seconds here; 500 ms would round down to 0, so the least is 1.
  long keep_s = std::max(1L, ms(keep) / 1000);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keep_s);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keep_s);
  if (opts_.ForceIPv4) curl_easy_setopt(e, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  if (req.timeout > base::Duration::zero()) {
    // Zero would mean no limit to libcurl, so a time-out below a millisecond becomes 1 ms.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, ms(req.timeout)));
  }
  t.header_timeout = req.response_header_timeout > base::Duration::zero()
                         ? req.response_header_timeout
                         : opts_.ResponseHeaderTimeout;

  // Used only to word certificate errors. An unparsable URL is not refused here; the host just
  // stays empty.
  if (auto target = ParseURL(req.url)) {
    t.host = target->host;
    t.https_target = base::ToLowerASCII(target->scheme) == "https";
  }
  if (!opts_.CAFile.empty()) {
    // Only these authorities: the compiled-in bundle and directory are both replaced.
    curl_easy_setopt(e, CURLOPT_CAINFO, opts_.CAFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, opts_.CAFile.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  }

#ifdef KESTOVAN_TEST_ENDPOINTS
  for (const std::string& entry : opts_.ConnectTo) {
    t.connect_to = curl_slist_append(t.connect_to, entry.c_str());
  }
  if (t.connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t.connect_to);
#endif

  // The proxy is always set: libcurl must never consult the *_PROXY variables itself.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (!proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else {
    std::string scheme = base::ToLowerASCII(proxy->scheme);
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
      return base::MakeError<TransportError>(
          TK::kProxy, 0,
          fmt::format("netclient: unsupported proxy scheme {}", base::Quote(proxy->scheme)));
    }
    std::string port = proxy->port;
    // The port is made explicit because libcurl would otherwise assume 1080 even for an http
    // proxy.
    if (port.empty()) port = scheme == "http" ? "80" : scheme == "https" ? "443" : "1080";
    URL bare;
    bare.scheme = proxyCurlScheme(scheme);
    bare.host = proxy->host;
    bare.port = port;
    curl_easy_setopt(e, CURLOPT_PROXY, bare.String().c_str());
    // Credentials are handed over separately and not in the proxy URL, so characters such as "@"
    // or ":" need no escaping.
    if (proxy->user) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy->user->c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy->password ? proxy->password->c_str() : "");
    }
    // Otherwise the proxy's "200" reply to CONNECT would reach onHeader, which would publish it as
    // the final response and ignore the real one.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (scheme == "https") t.tls_proxy_host = proxy->host;
  }

  // Method and body.
  std::string method = req.method.empty() ? std::string("GET") : req.method;
  t.request_body = req.body;  // shares the bytes
  // A POST, PUT or PATCH without bytes still takes the upload path and announces length 0.
  // has_body stays false for it, so onPrereq and not onRead starts its header time-out.
  bool with_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  t.has_body = !req.body.empty();
  if (with_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    // Keeps libcurl's POST upload machinery and replaces only the method word in the request.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    // Tells libcurl that no body follows; a HEAD sent as a custom method would wait for the
    // announced length.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Headers: libcurl computes the length; "Expect: 100-continue" is never sent.
  bool accept_encoding = false;
  for (const auto& [name, value] : req.headers.Fields()) {
    std::string lower = base::ToLowerASCII(name);
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "expect") continue;
    if (lower == "accept-encoding") accept_encoding = true;
    // In libcurl's list syntax "Name:" removes a header, while "Name;" sends it with an empty
    // value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  // libcurl would add "Accept: */*"; only the caller's own Accept is sent.
  if (!req.headers.Has("Accept")) t.header_list = curl_slist_append(t.header_list, "Accept:");
  // libcurl would label a body as a form; the caller's Content-Type, or none, is sent.
  if (with_body && !req.headers.Has("Content-Type")) {
    t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  // Without a caller's own Accept-Encoding, offer every coding libcurl decodes, and decode it.
  if (!accept_encoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  return base::Error();
}

base::Result<Response> Transport::Impl::RoundTrip(const base::Context& ctx, const Request& req) {
  if (auto err = ctx.Err()) return base::Fail(err);
  std::optional<URL> proxy;
  if (chooser_) {
    auto chosen = chooser_(req.url);
    if (!chosen) return base::Fail(chosen.error());
    if (*chosen) {
      auto u = ParseURL(**chosen);
      if (!u) return base::Fail(u.error());
      proxy = std::move(*u);
    }
  }

  if (auto err = InitCurl()) return base::Fail(err);
  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_init();
  if (!t->easy) return base::Fail(base::NewError("netclient: cannot create transfer"));
  if (auto err = configure(*t, req, proxy)) return base::Fail(err);

  t->req_ctx = ctx;
  std::weak_ptr<Transfer> weak_t = t;
  std::weak_ptr<Engine> weak_engine = engine_;
  // Registered before Add so that no cancellation is missed. The captures are weak because the
  // transfer owns this registration: a strong one would form a cycle, and the engine should not be
  // kept running by a pending context.
  t->cancel_reg = ctx.OnCancel([weak_t, weak_engine] {
    auto tr = weak_t.lock();
    auto engine = weak_engine.lock();
    if (tr && engine) engine->Abort(tr, tr->req_ctx.Err());
  });
  engine_->Add(t);

  {
    std::unique_lock lock(t->mu);
    // The context is not checked here, since its cancellation ends the transfer through Abort and
    // so wakes this wait. Headers take precedence: a short response may already be finished, and
    // its body is still to be read.
    t->cv.wait(lock, [&] { return t->headers_ready || t->finished; });
    if (!t->headers_ready) return base::Fail(t->err);
  }
  Response resp;
  {
    std::lock_guard lock(t->mu);
    resp.status = t->status;
    resp.status_text = t->status_text;
    resp.proto = t->proto;
    resp.headers = t->headers;
  }
  resp.url = req.url;
  // From here the body controls the transfer: dropping the response without reading it closes the
  // body and aborts what is still running.
  resp.body = std::make_shared<CurlBody>(t, engine_);
  return resp;
}

Transport::Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

base::Result<Response> Transport::RoundTrip(const base::Context& ctx, const Request& req) {
  return impl_->RoundTrip(ctx, req);
}

std::shared_ptr<Transport> NewTransport(const TransportOptions& opts, ProxyChooser chooser) {
  return std::make_shared<Transport>(std::make_shared<Transport::Impl>(opts, std::move(chooser)));
}

base::Result<std::shared_ptr<Transport>> NewTransport(const TransportOptions& opts,
                                                      const ProxySpec& spec) {
  auto chooser = ProxyFunc(spec);
  if (!chooser) return base::Fail(chooser.error());
  return NewTransport(opts, std::move(*chooser));
}

base::Result<HTTPClient> NewHTTPClient(const TransportOptions& opts, const ProxySpec& spec) {
  auto transport = NewTransport(opts, spec);
  if (!transport) return base::Fail(transport.error());
  return HTTPClient(std::move(*transport));
}

}  // namespace kestovan::netclient
