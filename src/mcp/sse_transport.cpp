/*
 * Sends JSON-RPC messages by POST and takes the answers from one event stream. The reader thread
 * splits the stream into events: the endpoint event settles where to post, and message events are
 * routed to waiting calls, to progress functions or to the reply queue. A call takes the slot,
 * waits for the endpoint, registers a channel under its id, posts, then waits on that channel.
 * When the stream ends or a reply fails, the first error is kept and the waiting channels are
 * closed, which wakes their calls.
 */
#include "mcp/sse_transport.h"

#include "base/format.h"
#include "mcp/http_common.h"
#include "mcp/stdio.h"
#include "netclient/url.h"

namespace kestovan::mcp {

namespace sse_transport_detail {

// post also returns this while the stream is open but has not announced an endpoint, as when a
// server request arrives first.
const base::Error ErrNoEndpoint = base::NewError("SSE stream ended before announcing an endpoint");

bool is2xx(int status) { return status >= 200 && status <= 299; }

// The trimmed start of a body, up to the peek limit (whatever could be read before a failure).
std::string peekBody(const base::Context& ctx, netclient::ResponseBody& body) {
  auto text = body.ReadAtMost(ctx, kSSEBodyPeek);
  return text ? base::Trimmed(*text) : std::string();
}

// Whether line begins with field: the rest of it, else nullopt.
std::optional<std::string_view> fieldValue(std::string_view line, std::string_view field) {
  if (!line.starts_with(field)) return std::nullopt;
  // The rest keeps its leading space and points into line, so it is valid only as long as the
  // line's text is.
  return line.substr(field.size());
}

}  // namespace sse_transport_detail

using namespace sse_transport_detail;

// ---- Start ----------------------------------------------------------------------------------

base::Result<std::unique_ptr<sseTransport>> newSSETransport(const base::Context& lifetime,
                                                            const Spec& spec) {
  const std::string url = base::Trimmed(spec.URL);
  if (url.empty()) {
    return base::Fail(base::Errorf("sse plugin {}: url is required", base::Quote(spec.Name)));
  }
  auto parsed = netclient::ParseURL(url);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) {
    return base::Fail(base::Errorf("sse plugin {}: invalid url {}", base::Quote(spec.Name),
                                   base::Quote(spec.URL)));
  }
  std::unique_ptr<sseTransport> t(new sseTransport());
  t->name = spec.Name;
  t->getURL = url;
  t->headers = spec.Headers;
  t->client = newMCPHTTPClient();
  t->roots = mcpRoots(spec.WorkspaceRoot);
  // The first positive value wins; if neither is positive, the header's default stays. This limits
  // the replies to server requests, while calls are limited by their caller's context.
  if (spec.CallTimeout > base::Duration::zero()) {
    t->replyTimeout = spec.CallTimeout;
  } else if (spec.DefaultCallTimeout > base::Duration::zero()) {
    t->replyTimeout = spec.DefaultCallTimeout;
  }
  std::tie(t->ctx, t->cancel) = base::WithCancel(lifetime);
  // Both threads read the fields set above without a lock, so these must be complete before the
  // first thread starts. The raw pointer stays valid because the destructor joins both.
  t->replier_ = std::jthread([p = t.get()] { p->replyLoop(); });
  t->reader_ = std::jthread([p = t.get()] { p->readLoop(); });
  return t;
}

sseTransport::~sseTransport() {
  close();
  // The reader ends once the cancelled stream fails, and closes the reply queue on its way out.
  if (reader_.joinable()) reader_.join();
  // Needed if the reader thread could not be started: the replier is then already waiting on the
  // queue, and nothing else would close it.
  replies.Close();
  if (replier_.joinable()) replier_.join();
}

void sseTransport::close() {
  // Idle connections belong to the client's transport, released with the transport itself.
  std::call_once(closeOnce, [this] {
    // Must come before the swap. postWhileOpen tests ctx and registers its cancel under the same
    // lock, so a post either sees the transport closed or is in the map taken here.
    cancel();
    std::map<uint64_t, base::CancelFunc> cancels;
    {
      std::lock_guard lock(mu);
      cancels.swap(posting);
    }
    // Run without mu, which the posts being woken need to remove their entries.
    for (auto& [seq, c] : cancels) c();
  });
}

std::function<void()> sseTransport::registerProgress(const std::string& token,
                                                     tool::ProgressFunc fn) {
  return progress.registerProgress(token, std::move(fn));
}

netclient::Request sseTransport::newRequest(std::string method, std::string url) const {
  netclient::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  return req;
}

// ---- The stream -----------------------------------------------------------------------------

void sseTransport::readLoop() {
  netclient::Request req = newRequest("GET", getURL);
  req.headers.Set("Accept", "text/event-stream");
  // Applied after the default Accept, so a configured header of that name replaces it.
  setSpecHeaders(req.headers, headers);
  auto resp = doSameOrigin(client, ctx, std::move(req));
  if (!resp) {
    fail(resp.error());
  } else {
    // Also called at the normal end, with ErrEOF, because calls still waiting must be woken then
    // too.
    fail(readStream(*resp));
    resp->body->Close();
  }
  replies.Close();
}

// Reads the stream to its end: the error that ends it (ErrEOF at the normal end).
base::Error sseTransport::readStream(const netclient::Response& resp) {
  netclient::ResponseBody& body = *resp.body;
  // A redirect to another origin also ends here: it is not followed, and its 302 is reported as
  // the status.
  if (!is2xx(resp.status)) {
    return base::Errorf("GET {}: http {}: {}", getURL, resp.status, peekBody(ctx, body));
  }
  const std::string content_type = resp.headers.Get("Content-Type");
  // Ignores case and allows parameters, so "Text/Event-Stream; charset=utf-8" passes.
  if (!base::ToLowerASCII(content_type).starts_with("text/event-stream")) {
    return base::Errorf("GET {}: expected text/event-stream, got {}", getURL,
                        base::Quote(content_type));
  }
  // Endpoints resolve against the URL that answered, after redirects.
  const std::string& base_url = resp.url.empty() ? getURL : resp.url;
  std::string event = "message";
  std::string data;
  base::Error err;
  for (;;) {
    auto line = body.ReadLine(ctx, kSSEMaxLine);
    if (!line) {
      err = base::Errorf("read SSE: {}", line.error());
      break;
    }
    // A result without a line is the normal end of the stream, unlike the read error above.
    if (!*line) {
      err = ErrEOF;
      break;
    }
    const std::string_view l = **line;
    if (l.empty()) {
      // An empty line completes the event. One without data is dropped, and its name is reset with
      // it.
      if (!data.empty()) handleEvent(event, data, base_url);
      data.clear();
      event = "message";
    } else if (l.front() == ':') {
      continue;  // a comment
    } else if (auto name = fieldValue(l, "event:")) {
      event = base::TrimSpace(*name);
    } else if (auto value = fieldValue(l, "data:")) {
      // Removes a single space, so "data:  x" keeps one. Lines "data: a" and "data: b" give
      // "a\nb"; other fields, such as "retry:", match no branch and have no effect.
      if (value->starts_with(' ')) value->remove_prefix(1);
      if (!data.empty()) data += '\n';
      data += *value;
    }
  }
  // An event the stream ended in the middle of is still acted on.
  if (!data.empty()) handleEvent(event, data, base_url);
  return err;
}

void sseTransport::handleEvent(std::string_view event, std::string_view data,
                               const std::string& base) {
  if (event.empty() || event == "message") {
    handleMessage(data);
    return;
  }
  if (event != "endpoint") return;
  // A relative address replaces the last path segment: "messages?session=7" announced on /v2/sse
  // becomes /v2/messages?session=7.
  auto resolved = resolveHTTPURL(base, base::TrimSpace(data));
  if (!resolved) {
    setEndpoint(std::nullopt, resolved.error());
    return;
  }
  base::Error err;
  // Posts carry the configured headers, which must not go to another origin.
  if (!sameHTTPOrigin(base, *resolved)) {
    err = base::Errorf("server announced cross-origin endpoint {}", *resolved);
  }
  // A refused address is stored along with its error; waitEndpoint and post look at the error
  // first, so it is not used.
  setEndpoint(std::move(*resolved), std::move(err));
}

void sseTransport::setEndpoint(std::optional<std::string> url, base::Error err) {
  {
    std::lock_guard lock(mu);
    // The first decision stands, whether made here or in fail. It also keeps endpointReady from
    // being closed twice.
    if (endpointDecided) return;
    endpointDecided = true;
    endpoint = std::move(url);
    endpointErr = err;
  }
  endpointReady.Close();
  if (err) failPending(std::move(err));
}

void sseTransport::handleMessage(std::string_view data) {
  // Call this without holding mu, which is handed over together with the pending map it guards.
  routeInboundMessage(data, progress, mu, pending, [this](inboundMessage&& msg) {
    (void)replies.TrySend(std::move(msg));  // dropped when the queue is full
  });
}

void sseTransport::fail(base::Error err) {
  bool decided = false;
  {
    std::lock_guard lock(mu);
    // An endpoint already decided is left as it is. After a failed reply, notify can therefore
    // still post, while call is stopped by readErr.
    if (!endpointDecided) {
      endpointDecided = true;
      endpointErr = err;
      decided = true;
    }
  }
  if (decided) endpointReady.Close();
  failPending(std::move(err));
}

void sseTransport::failPending(base::Error err) {
  std::map<int64_t, std::shared_ptr<base::Chan<rpcResponse>>> waiting;
  {
    std::lock_guard lock(mu);
    // Keeps the first error, so a later EOF does not hide the cause. Setting it under the same
    // lock as the swap leaves no gap: a call has either registered and gets its slot closed, or
    // finds readErr before registering.
    if (!readErr) readErr = std::move(err);
    waiting.swap(pending);
  }
  for (auto& [id, slot] : waiting) slot->Close();
}

// ---- Replies to server requests -------------------------------------------------------------

void sseTransport::replyLoop() {
  bool failed = false;
  while (auto req = replies.Recv()) {
    // After a failure the queue is still emptied, without answers, until it is closed.
    if (failed) continue;
    std::string reply = encodeReply(serverRequestReply(req->id, req->method, roots));
    auto [reply_ctx, reply_cancel] = base::WithTimeout(ctx, replyTimeout);
    base::Error err = post(reply_ctx, std::move(reply));
    reply_cancel();
    // A reply cut short by close is no failure of the server.
    if (err && !ctx.Done()) {
      failed = true;
      fail(base::Errorf("reply to {}: {}", req->method, err));
    }
  }
}

// ---- Sending --------------------------------------------------------------------------------

base::Error sseTransport::waitEndpoint(const base::Context& wait_ctx) {
  (void)endpointReady.Recv(wait_ctx);
  std::lock_guard lock(mu);
  if (!endpointDecided) return wait_ctx.Err();
  if (endpointErr) return endpointErr;
  if (endpoint) return {};
  return ErrNoEndpoint;
}

base::Error sseTransport::post(const base::Context& post_ctx, std::string body) {
  std::string url;
  {
    std::lock_guard lock(mu);
    // Does not wait for a decision, so the replier, which calls post directly, fails at once when
    // no endpoint is known.
    if (endpointErr) return endpointErr;
    if (!endpoint) return ErrNoEndpoint;
    url = *endpoint;
  }
  netclient::Request req = newRequest("POST", std::move(url));
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  setSpecHeaders(req.headers, headers);
  req.body = std::move(body);
  auto resp = doSameOrigin(client, post_ctx, std::move(req));
  if (!resp) return resp.error();
  const std::string text = peekBody(post_ctx, *resp->body);
  resp->body->Close();
  // The body matters only for the error text; the response to a request comes on the stream.
  if (is2xx(resp->status)) return {};
  return base::Errorf("http {}: {}", resp->status, text);
}

base::Error sseTransport::postWhileOpen(const base::Context& call_ctx, std::string body) {
  auto [post_ctx, post_cancel] = base::WithCancel(call_ctx);
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu);
    // Checked under mu together with the registration, so close cannot slip in between and miss
    // this post.
    if (ctx.Done()) {
      post_cancel();
      return base::Errorf("SSE transport closed: {}", ctx.Err());
    }
    seq = ++postSeq;
    posting[seq] = post_cancel;
  }
  base::Error err = post(post_ctx, std::move(body));
  {
    std::lock_guard lock(mu);
    posting.erase(seq);
  }
  post_cancel();
  // Names the closing as the cause only when the caller's own context is still live; otherwise the
  // error of the post is returned unchanged.
  if (err && ctx.Done() && !call_ctx.Done()) {
    return base::Errorf("SSE transport closed: {}", ctx.Err());
  }
  return err;
}

base::Result<std::string> sseTransport::call(const base::Context& call_ctx, std::string_view method,
                                             const Params& params) {
  if (!callSlot_.Send(call_ctx, true)) return base::Fail(call_ctx.Err());
  // Declared before forget and so destroyed after it: the next call gets the slot only once this
  // id has left pending.
  struct Release {
    base::Chan<bool>& slot;
    ~Release() { (void)slot.TryRecv(); }
  } release{callSlot_};

  const std::string quoted = base::Quote(name);
  if (base::Error err = waitEndpoint(call_ctx)) {
    return base::Fail(base::Errorf("plugin {}: {}: {}", quoted, method, err));
  }
  int64_t id = 0;
  // Room for one response lets the reader deliver it before this call starts to receive, since the
  // answer may reach the stream before the POST returns.
  auto slot = std::make_shared<base::Chan<rpcResponse>>(1);
  {
    std::lock_guard lock(mu);
    if (readErr) {
      return base::Fail(base::Errorf("plugin {}: {}: {}", quoted, method, readErr));
    }
    // Ids start at 1, because 0 marks a notification in encodeRequest.
    id = ++nextID;
    pending[id] = slot;
  }
  struct Forget {
    sseTransport* t;
    int64_t id;
    // Runs on every way out, including a failed post, so a late response finds no entry. After
    // failPending the entry is already gone and the erase does nothing.
    ~Forget() {
      std::lock_guard lock(t->mu);
      t->pending.erase(id);
    }
  } forget{this, id};

  if (base::Error err = postWhileOpen(call_ctx, encodeRequest({id, std::string(method), params}))) {
    return base::Fail(base::Errorf("plugin {}: {}: {}", quoted, method, err));
  }
  auto resp = slot->Recv(call_ctx);
  if (!resp) {
    // Nothing received means that the context ended or the slot was closed. In the second case
    // failPending stored readErr before closing, so the cause read below is set.
    if (base::Error err = call_ctx.Err()) return base::Fail(err);
    base::Error cause;
    {
      std::lock_guard lock(mu);
      cause = readErr;
    }
    return base::Fail(base::Errorf("plugin {}: {}: {}", quoted, method, cause));
  }
  if (resp->error) {
    // The server's error stays an rpcError inside the message, so callers can still extract it by
    // type.
    return base::Fail(
        base::Errorf("plugin {}: {}", quoted, base::MakeError<rpcError>(*resp->error)));
  }
  return std::move(resp->result);
}

// Takes no call slot, so it can run beside a call in progress, and it does not consult readErr.
base::Error sseTransport::notify(const base::Context& notify_ctx, std::string_view method,
                                 const Params& params) {
  const std::string quoted = base::Quote(name);
  if (base::Error err = waitEndpoint(notify_ctx)) {
    return base::Errorf("plugin {}: {}: {}", quoted, method, err);
  }
  if (base::Error err =
          postWhileOpen(notify_ctx, encodeRequest({0, std::string(method), params}))) {
    return base::Errorf("plugin {}: {}: {}", quoted, method, err);
  }
  return {};
}

}  // namespace kestovan::mcp
