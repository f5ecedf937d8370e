// The local control endpoint: status, Prometheus metrics and pushing a message into a chat, over
// HTTP on a loopback address, every route behind the configured bearer token.
//
// The only source of the package that includes cpp-httplib. How the routes sit on the library:
// one catch-all handler per method the library knows hands every request to our own table of
// exact paths, so every method reaches a route's token check before its method check, and an
// unknown path gets the table's 404 without one. Methods with a body get the library's content
// reader: a route reads the body itself, through its own limit, and whatever it leaves unread is
// drained (up to a bound, a small one for a request refused without a token) before the reply,
// so that closing the connection does not reset the client before it has read the reply. Each request has a connection of its own (no keep-alive):
// no idle connection ever holds a worker, and a shutdown waits only for requests in flight.
#include "bot/control.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "netclient/guard.h"
#include "netclient/url.h"
#include "secrets/redact.h"

namespace kestovan::bot {

namespace {

constexpr std::string_view kDefaultControlAddr = "127.0.0.1:37913";
constexpr base::Duration kControlReadHeaderTimeout = std::chrono::seconds(5);
constexpr base::Duration kControlShutdownGrace = std::chrono::seconds(2);
// What is read and dropped of a body a route left unread, so that the client has sent it all and
// reads the reply before the connection closes (closing on unread bytes resets the connection,
// and the client may lose the reply). Beyond it the connection is closed regardless.
constexpr size_t kControlDrainLimit = size_t{64} << 20;
// The same for a request refused before its route ran (no token, an unknown path): a stranger
// never makes the server read on beyond this.
constexpr size_t kControlRefusedDrainLimit = size_t{64} << 10;

// The library's server with its listening socket at hand: its bound address, and a close that
// also works before the serving loop has started (the library's stop() only closes a running
// server's socket).
class controlHTTP final : public httplib::Server {
 public:
  std::string localAddr() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(svr_sock_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    auto ip = netclient::IPFromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
    if (!ip) return "";
    const uint16_t port = ss.ss_family == AF_INET6
                              ? reinterpret_cast<const sockaddr_in6&>(ss).sin6_port
                              : reinterpret_cast<const sockaddr_in&>(ss).sin_port;
    return netclient::JoinHostPort(netclient::IPText(*ip), std::to_string(ntohs(port)));
  }
  // Ends the serving loop (it notices the socket gone) and refuses new connections.
  void closeListener() {
    const socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s == INVALID_SOCKET) return;
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
  }
};

}  // namespace

struct controlHTTPServer {
  controlHTTP http;
  std::string addr;
  // Ends the watcher: cancelled by the stop, and with the run context.
  base::Context watch;
  base::CancelFunc stopWatch;
  // The requests' context: ends when the shutdown's grace has passed or the loop has ended.
  base::Context requests = base::Background();
  base::CancelFunc cancelRequests;
  std::shared_ptr<base::Chan<bool>> loopDone = base::MakeChan<bool>();
};

// ---- texts and payloads ----

void writeControlJSONStatus(controlResponse& res, int status, const base::Json& value) {
  base::JsonWriteOptions opts;
  opts.escape_html = true;
  opts.trailing_newline = true;
  res.status = status;
  res.contentType = "application/json";
  res.headers.clear();
  res.body = base::WriteJson(value, opts);
}

void writeControlError(controlResponse& res, int status, std::string_view message) {
  res.status = status;
  res.contentType = "text/plain; charset=utf-8";
  res.headers = {{"X-Content-Type-Options", "nosniff"}};
  res.body.assign(message);
  res.body += '\n';
}

std::string prometheusLabelValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string adapterMetricLabels(const AdapterHealthSnapshot& h) {
  return fmt::format("id=\"{}\",platform=\"{}\",domain=\"{}\"", prometheusLabelValue(h.ID),
                     prometheusLabelValue(h.Platform), prometheusLabelValue(h.Domain));
}

namespace {

// A checked control address: the loopback IPs its host stands for, in the resolver's order, and
// its port.
struct loopbackAddr {
  std::vector<std::string> ips;
  std::string port;
};

base::Result<loopbackAddr> resolveLoopbackAddr(std::string_view addr) {
  auto parts = netclient::SplitHostPort(addr);
  if (!parts) {
    return base::Fail(
        base::Errorf("bot control addr must be host:port on loopback: {}", parts.error()));
  }
  std::string host = parts->first;
  std::erase(host, '[');
  std::erase(host, ']');
  auto refuse = [&] {
    return base::Fail(base::NewError(
        fmt::format("bot control addr must bind to loopback, got {}", base::Quote(addr))));
  };
  loopbackAddr out{.ips = {}, .port = parts->second};
  if (base::ToLowerUnicode(host) == "localhost") {
    // The name is resolved here, and the endpoint binds what it gave: every address must be
    // loopback, whatever the hosts file says.
    auto ips = netclient::LookupIPs(base::Background(), host);
    if (!ips) {
      return base::Fail(base::Errorf("bot control addr must bind to loopback, got {}: {}",
                                     base::Quote(addr), ips.error()));
    }
    for (const std::string& text : *ips) {
      auto ip = netclient::ParseIP(text);
      if (!ip || !netclient::IsLoopbackIP(*ip)) return refuse();
      out.ips.push_back(text);
    }
    if (out.ips.empty()) return refuse();
    return out;
  }
  auto ip = netclient::ParseIP(host);
  if (!ip || !netclient::IsLoopbackIP(*ip)) return refuse();
  out.ips.push_back(netclient::IPText(*ip));
  return out;
}

// The port of a listen address: a number from 0 to 65535.
base::Result<int> listenPort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 ||
      port > 65535) {
    return base::Fail(base::NewError(fmt::format("address {}: invalid port", text)));
  }
  return port;
}

// The body of a request read through limit: more fails with the size message.
struct bodyReader {
  const httplib::ContentReader* reader = nullptr;
  bool used = false;

  base::Result<std::string> read(size_t limit) {
    if (reader == nullptr || used) return std::string();
    used = true;
    std::string body;
    bool tooLarge = false;
    size_t drained = 0;
    const bool complete = (*reader)([&](const char* data, size_t n) {
      if (tooLarge) {
        drained += n;
        return drained <= kControlDrainLimit;
      }
      if (body.size() + n > limit) {
        tooLarge = true;
        drained = body.size() + n - limit;
        return drained <= kControlDrainLimit;
      }
      body.append(data, n);
      return true;
    });
    if (tooLarge) return base::Fail(base::NewError("http: request body too large"));
    if (!complete) return base::Fail(base::NewError("unexpected EOF"));
    return body;
  }
  // Reads and drops what the route left unread, up to limit.
  void drain(size_t limit) {
    if (reader == nullptr || used) return;
    used = true;
    size_t drained = 0;
    (void)(*reader)([&](const char*, size_t n) {
      drained += n;
      return drained <= limit;
    });
  }
};

void toLibrary(const controlResponse& out, httplib::Response& res) {
  res.status = out.status;
  for (const auto& [k, v] : out.headers) res.set_header(k, v);
  res.set_content(out.body, out.contentType);
}

base::Error decodeControlSendRequest(const base::Json& v, controlSendRequest& out) {
  namespace jd = base::jsondecode;
  if (v.is_null()) return {};
  if (!v.is_object()) return jd::TypeError(v, "value", "bot.controlSendRequest");
  if (auto err = jd::DecodeString(jd::Field(v, "connection_id"), out.ConnectionID,
                                  "controlSendRequest.connection_id")) {
    return err;
  }
  if (auto err =
          jd::DecodeString(jd::Field(v, "domain"), out.Domain, "controlSendRequest.domain")) {
    return err;
  }
  if (auto err =
          jd::DecodeString(jd::Field(v, "chat_id"), out.ChatID, "controlSendRequest.chat_id")) {
    return err;
  }
  if (auto err = jd::DecodeString(jd::Field(v, "chat_type"), out.ChatType,
                                  "controlSendRequest.chat_type")) {
    return err;
  }
  if (auto err = jd::DecodeString(jd::Field(v, "text"), out.Text, "controlSendRequest.text")) {
    return err;
  }
  if (auto err = jd::DecodeStringList(jd::Field(v, "media_urls"), out.MediaURLs,
                                      "controlSendRequest.media_urls")) {
    return err;
  }
  return jd::DecodeString(jd::Field(v, "reply_to_msg_id"), out.ReplyToMsgID,
                          "controlSendRequest.reply_to_msg_id");
}

base::Json controlSendResponseJson(const SendResult& r, const base::Error& err) {
  base::Json j = base::Json::object();
  if (!r.MessageID.empty()) j["message_id"] = r.MessageID;
  if (!r.MessageIDs.empty()) j["message_ids"] = r.MessageIDs;
  if (err) {
    j["partial"] = true;
    j["error"] = secrets::RedactError(err);
  }
  return j;
}

// Whether the request uses method; else the 405 reply is written.
bool controlMethodIs(const controlRequest& req, controlResponse& res, std::string_view method) {
  if (req.method == method) return true;
  writeControlError(res, 405, "method not allowed");
  return false;
}

bool degradedHealthStatus(std::string_view status) {
  return status == "error" || status == "closed" || status == "degraded";
}

}  // namespace

base::Error validateLoopbackAddr(std::string_view addr) {
  auto r = resolveLoopbackAddr(addr);
  return r ? base::Error() : r.error();
}

// ---- the token check and the handlers ----

BotGateway::controlHandler BotGateway::controlAuth(controlHandler next) {
  return [this, next = std::move(next)](const controlRequest& req, controlResponse& res) {
    constexpr std::string_view kScheme = "Bearer ";
    const std::string_view header = base::TrimUnicodeSpace(req.authorization);
    const std::string_view want = base::TrimUnicodeSpace(cfg.ControlToken);
    bool ok = false;
    if (header.starts_with(kScheme) && !want.empty()) {
      const std::string_view got = base::TrimUnicodeSpace(header.substr(kScheme.size()));
      ok = base::ConstantTimeEqual(got, want);
    }
    if (!ok) {
      writeControlError(res, 401, "unauthorized");
      return;
    }
    next(req, res);
  };
}

size_t BotGateway::retainedSessionCount() {
  std::lock_guard lock(mu);
  return controllers.size();
}

void BotGateway::handleControlStatus(const controlRequest& req, controlResponse& res) {
  if (!controlMethodIs(req, res, "GET")) return;
  const size_t retained = retainedSessionCount();
  std::vector<std::string> startErrors;
  for (const base::Error& err : StartErrors()) {
    if (err) startErrors.push_back(secrets::RedactError(err));
  }
  // One reading of the health records serves the status and the list, so the two agree.
  std::vector<AdapterHealthSnapshot> health = AdapterHealth();
  const bool degraded = std::any_of(health.begin(), health.end(),
                                    [](const auto& h) { return degradedHealthStatus(h.Status); });

  base::Json j = base::Json::object();
  j["status"] = degraded ? "degraded" : "running";
  if (std::string addr = ControlAddr(); !addr.empty()) j["control_addr"] = addr;
  j["active_sessions"] = sessions.ActiveCount();
  j["retained_sessions"] = retained;
  if (!startErrors.empty()) j["start_errors"] = startErrors;
  base::Json adapters = base::Json::array();
  for (AdapterHealthSnapshot& h : health) {
    // A send error may carry a credential of the platform.
    h.LastError = secrets::RedactCredentials(h.LastError);
    adapters.push_back(ToJson(h));
  }
  j["adapters"] = std::move(adapters);
  writeControlJSONStatus(res, 200, j);
}

void BotGateway::handleControlSend(const controlRequest& req, controlResponse& res) {
  if (!controlMethodIs(req, res, "POST")) return;
  auto body = req.readBody ? req.readBody(kControlMaxBody) : base::Result<std::string>("");
  base::Result<base::Json> value =
      body ? base::ParseJsonKeepNumbers(*body) : base::Result<base::Json>(base::Fail(body.error()));
  controlSendRequest in;
  base::Error err = value ? decodeControlSendRequest(*value, in) : value.error();
  if (err) {
    writeControlError(res, 400, "invalid json: " + err.Message());
    return;
  }
  if (botBlank(in.ConnectionID) || botBlank(in.ChatID)) {
    writeControlError(res, 400, "connection_id and chat_id are required");
    return;
  }
  OutboundMessage out;
  out.ConnectionID = in.ConnectionID;
  out.Domain = in.Domain;
  out.ChatID = in.ChatID;
  out.ChatType = in.ChatType;
  out.Text = in.Text;
  out.MediaURLs = in.MediaURLs;
  out.ReplyToMsgID = in.ReplyToMsgID;
  auto [result, sendErr] = SendToAdapter(req.ctx, in.ConnectionID, in.Domain, std::move(out));
  if (!sendErr) {
    writeControlJSONStatus(res, 200, controlSendResponseJson(result, base::Error()));
  } else if (!result.DeliveredMessageIDs().empty()) {
    writeControlJSONStatus(res, 207, controlSendResponseJson(result, sendErr));
  } else {
    writeControlError(res, 502, secrets::RedactError(sendErr));
  }
}

void BotGateway::handleControlMetrics(const controlRequest& req, controlResponse& res) {
  if (!controlMethodIs(req, res, "GET")) return;
  const size_t retained = retainedSessionCount();
  std::string out;
  auto w = std::back_inserter(out);
  fmt::format_to(w, "# TYPE kestovan_bot_active_sessions gauge\nkestovan_bot_active_sessions {}\n",
                 sessions.ActiveCount());
  fmt::format_to(w,
                 "# TYPE kestovan_bot_retained_sessions gauge\nkestovan_bot_retained_sessions {}\n",
                 retained);
  auto counter = [&](std::string_view name, int64_t AdapterHealthSnapshot::*field) {
    fmt::format_to(w, "# TYPE {} counter\n", name);
    for (const AdapterHealthSnapshot& h : AdapterHealth()) {
      fmt::format_to(w, "{}{{{}}} {}\n", name, adapterMetricLabels(h), h.*field);
    }
  };
  counter("kestovan_bot_adapter_messages_total", &AdapterHealthSnapshot::Messages);
  counter("kestovan_bot_adapter_sends_total", &AdapterHealthSnapshot::Sends);
  counter("kestovan_bot_adapter_send_errors_total", &AdapterHealthSnapshot::SendErrors);
  out += "# TYPE kestovan_bot_adapter_status gauge\n";
  for (const AdapterHealthSnapshot& h : AdapterHealth()) {
    fmt::format_to(w, "kestovan_bot_adapter_status{{{},status=\"{}\"}} 1\n", adapterMetricLabels(h),
                   prometheusLabelValue(h.Status));
  }
  res.status = 200;
  res.contentType = "text/plain; version=0.0.4";
  res.headers.clear();
  res.body = std::move(out);
}

// ---- starting and stopping ----

std::string BotGateway::ControlAddr() {
  std::lock_guard lock(mu);
  return controlServer ? controlServer->addr : std::string();
}

base::Error BotGateway::startControlServer(const base::Context& run_ctx) {
  if (!cfg.ControlEnabled) return base::Error();
  if (botBlank(cfg.ControlToken)) {
    return base::NewError("bot control is enabled but control token is empty");
  }
  std::string addr = botTrimmed(cfg.ControlAddr);
  if (addr.empty()) addr = kDefaultControlAddr;
  auto checked = resolveLoopbackAddr(addr);
  if (!checked) return checked.error();

  auto srv = std::make_shared<controlHTTPServer>();
  controlHTTP& http = srv->http;
  std::tie(srv->watch, srv->stopWatch) = base::WithCancel(run_ctx);
  std::tie(srv->requests, srv->cancelRequests) = base::WithCancel(base::Background());

  // The routes: exact paths, each behind the token check; any method reaches them.
  std::map<std::string, controlHandler, std::less<>> routes;
  auto status = controlAuth(
      [this](const controlRequest& q, controlResponse& r) { handleControlStatus(q, r); });
  routes.emplace("/status", status);
  routes.emplace("/health", status);
  routes.emplace("/metrics", controlAuth([this](const controlRequest& q, controlResponse& r) {
                   handleControlMetrics(q, r);
                 }));
  routes.emplace("/send", controlAuth([this](const controlRequest& q, controlResponse& r) {
                   handleControlSend(q, r);
                 }));
  auto serve = [routes = std::move(routes), reqs = srv->requests](
                   const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader* reader) {
    bodyReader body{reader};
    controlResponse out;
    auto it = routes.find(req.path);
    if (it == routes.end()) {
      writeControlError(out, 404, "404 page not found");
    } else {
      controlRequest in;
      in.method = req.method;
      in.authorization = req.get_header_value("Authorization");
      in.ctx = reqs;
      in.readBody = [&body](size_t limit) { return body.read(limit); };
      it->second(in, out);
    }
    // 401 comes only from the token check, 404 only from the table: neither request was admitted.
    const bool refused = out.status == 401 || out.status == 404;
    body.drain(refused ? kControlRefusedDrainLimit : kControlDrainLimit);
    toLibrary(out, res);
  };
  const std::string pattern = "[\\s\\S]*";
  auto plain = [serve](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, nullptr);
  };
  auto withBody = [serve](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { serve(req, res, &reader); };
  http.Get(pattern, plain);
  http.Options(pattern, plain);
  http.Post(pattern, withBody);
  http.Put(pattern, withBody);
  http.Patch(pattern, withBody);
  http.Delete(pattern, withBody);

  const auto header_timeout =
      std::chrono::duration_cast<std::chrono::seconds>(kControlReadHeaderTimeout);
  http.set_read_timeout(header_timeout);
  http.set_keep_alive_timeout(header_timeout.count());
  http.set_keep_alive_max_count(1);
  // The library's default adds SO_REUSEPORT, with which another process of the user could bind
  // the same port and take a share of the requests: the address alone is reused.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  const std::string& ip = checked->ips.front();
  const std::string listenAddr = netclient::JoinHostPort(ip, checked->port);
  auto port = listenPort(checked->port);
  if (!port) {
    return base::Errorf("start bot control server: listen tcp {}: {}", listenAddr, port.error());
  }
  errno = 0;
  const bool bound = *port == 0 ? http.bind_to_any_port(ip) > 0 : http.bind_to_port(ip, *port);
  if (!bound) {
    const int code = errno;
    return base::NewError(fmt::format("start bot control server: listen tcp {}: {}", listenAddr,
                                      code != 0
                                          ? std::error_code(code, std::generic_category()).message()
                                          : std::string("cannot bind")));
  }
  srv->addr = http.localAddr();
  {
    std::lock_guard lock(mu);
    controlServer = srv;
  }

  try {
    gatewayWG.Go([this, srv] {
      srv->watch.Wait();
      stopControlServer();
    });
  } catch (...) {
    srv->loopDone->Close();  // no loop ever runs
    stopControlServer();
    return base::NewError("start bot control server: cannot start its tasks");
  }
  try {
    gatewayWG.Go([this, srv] {
      const bool ok = srv->http.listen_after_bind();
      if (!ok) {
        logger.Warn("bot control server stopped with error",
                    {{"addr", srv->addr}, {"err", "accept failed"}});
      }
      srv->cancelRequests();
      srv->loopDone->Close();
    });
  } catch (...) {
    srv->loopDone->Close();
    stopControlServer();
    return base::NewError("start bot control server: cannot start its tasks");
  }
  logger.Info("bot control server started", {{"addr", srv->addr}});
  return base::Error();
}

void BotGateway::stopControlServer() {
  std::shared_ptr<controlHTTPServer> srv;
  {
    std::lock_guard lock(mu);
    srv = std::exchange(controlServer, nullptr);
  }
  if (!srv) return;
  srv->stopWatch();
  srv->http.closeListener();
  // The serving loop ends once the requests in flight are answered.
  auto [grace, cancel] = base::WithTimeout(base::Background(), kControlShutdownGrace, *clock);
  (void)srv->loopDone->Recv(grace);
  const base::Error err = srv->loopDone->Closed() ? base::Error() : grace.Err();
  cancel();
  if (err) {
    logger.Warn("bot control server shutdown failed", {{"addr", srv->addr}, {"err", err}});
    srv->cancelRequests();
  }
}

}  // namespace kestovan::bot
