/*
 * Makes handler-chosen RPC errors and words the oversized-frame error.
 */
#include "rpcwire/errors.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace kestovan::rpcwire {

base::Error NewRPCError(int64_t code, std::string message, Value data) {
  return base::MakeError<RPCError>(code, std::move(message), std::move(data));
}

std::string FrameTooLargeError::Message() const {
  // The limit test in framing_test.cpp compares this text whole, so rewording breaks it.
  return fmt::format("rpcwire: {} frame is {} bytes; limit is {}", Direction, Size, Limit);
}

}  // namespace kestovan::rpcwire
