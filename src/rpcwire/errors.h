// The error values of the line connection.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "rpcwire/value.h"

namespace kestovan::rpcwire {

// JSON-RPC error codes the connection itself answers with.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;
inline constexpr int64_t kServerBusy = -32099;

// What a handler (or a BeforeRequest hook) returns to choose its error response; found anywhere
// in the error's wrap chain. Its text is Message.
class RPCError final : public base::ErrorObject {
 public:
  RPCError(int64_t code, std::string message, Value data = {})
      : Code(code), Msg(std::move(message)), Data(std::move(data)) {}
  std::string Message() const override { return Msg; }

  int64_t Code;
  std::string Msg;
  Value Data;
};
base::Error NewRPCError(int64_t code, std::string message, Value data = {});

// The peer answered a request with an error. Its text is Message; Data is the raw JSON of
// "data" as received (empty when there was none).
class ResponseError final : public base::ErrorObject {
 public:
  ResponseError(int64_t code, std::string message, std::string data)
      : Code(code), Msg(std::move(message)), Data(std::move(data)) {}
  std::string Message() const override { return Msg; }

  int64_t Code;
  std::string Msg;
  std::string Data;
};

// A frame over the connection's limit: "rpcwire: <direction> frame is <size> bytes; limit is
// <limit>" (direction "inbound" or "outbound").
class FrameTooLargeError final : public base::ErrorObject {
 public:
  FrameTooLargeError(std::string direction, int64_t size, int64_t limit)
      : Direction(std::move(direction)), Size(size), Limit(limit) {}
  std::string Message() const override;

  std::string Direction;
  int64_t Size;
  int64_t Limit;
};

}  // namespace kestovan::rpcwire
