// The WebSocket connection of the QQ event gateway: a client over TLS (the peer's certificate is
// checked against the trusted authorities and the URL's host name, which also goes out as SNI),
// text messages out, and the incoming messages read as one continuous stream of JSON values: a
// message may hold several values, and a value may span messages.
//
//   auto c = wsConn::Dial(ctx, "wss://gw.example/websocket", {{"Authorization", "QQBot t"}}, transport);
//   (*c)->WriteText(ctx, R"({"op":1,"d":null})");
//   auto value = (*c)->ReadValue();   // the text of the next JSON value
//   (*c)->Close();                    // from any thread; a pending read or write fails at once
//
// Threads: each connection runs its own I/O thread; every socket operation runs there, so one
// reader and any number of writers (queued, one frame at a time) may use the connection from
// other threads at once. ReadValue has one caller at a time. The destructor closes the
// connection and joins its thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netclient/netclient.h"

namespace kestovan::bot::qq {

// The most a single JSON value may take in the read buffer (several messages together).
inline constexpr size_t kMaxGatewayValueBytes = 16u << 20;

class wsConn {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Opens a client connection to url ("wss://host[:port]/path"): TCP, TLS with transport's
  // authorities (CAFile, else the system's store), then the WebSocket handshake with Origin = url
  // and the given request headers. In test builds the TCP connection honours
  // transport.ConnectTo while Host, SNI and the certificate check keep the URL's host. Ends early
  // with ctx's error when ctx ends.
  static base::Result<std::shared_ptr<wsConn>> Dial(const base::Context& ctx, std::string_view url,
                                                    const Headers& headers,
                                                    const netclient::TransportOptions& transport);

  ~wsConn();
  wsConn(const wsConn&) = delete;
  wsConn& operator=(const wsConn&) = delete;

  // Sends text as one text message and waits until it is written. When ctx ends first the
  // message stays queued and ctx's error is returned.
  base::Error WriteText(const base::Context& ctx, std::string_view text);
  // The text of the next JSON value of the incoming stream (not checked beyond its extent).
  base::Result<std::string> ReadValue();
  // Closes the connection; harmless when repeated. Pending and later operations fail.
  void Close();

  struct impl;

 private:
  explicit wsConn(std::unique_ptr<impl> i);
  std::unique_ptr<impl> impl_;
  std::string pending_;  // read but not yet handed out (the reader's alone)
};

// Where the first JSON value of buf ends: the offset just past it (leading JSON white space
// included), or none while buf holds only white space or the start of a value. A structural
// character out of place ends a one-byte "value" that the JSON reader then refuses.
std::optional<size_t> jsonValueEnd(std::string_view buf);

}  // namespace kestovan::bot::qq
