// The first frame of a stream, read and checked before any connection exists (the attach
// command reads the opening "remote/initialize" request with it), and the id an error response
// may carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rpcwire/framing.h"

namespace kestovan::rpcwire {

struct BootstrapFrame {
  std::string Raw;  // the bytes of the line as read, line feed included
  std::string ID;   // the raw id
  std::string Method;
  std::string Params;  // the raw params (empty when absent)
};

// Reads one line and checks it as a request under the strict frame rules; the reader keeps
// whatever followed the line. The frame is filled in as far as it was read (Raw also with a
// FrameTooLargeError).
base::Error ReadStrictRequestFrame(BufferedReader& r, int64_t limit, BootstrapFrame& frame);

// The id for an error response to a frame whose id may be unusable: the id without surrounding
// JSON white space when it is a valid id (null, a string, an integer without leading zeros), else
// "null".
std::string ResponseIDForError(std::string_view raw_id);

}  // namespace kestovan::rpcwire
