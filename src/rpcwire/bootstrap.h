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

// Reading the envelope of one inbound frame; the connection and ReadStrictRequestFrame share it,
// so both take the same lines as requests.
namespace detail {

// One inbound frame as a record decoder fills its envelope: of keys that differ only in ASCII
// letter case an exact one wins, of equal keys the last. The raw members are views into the
// frame's text; empty means absent ("null" is a present null).
struct inbound {
  std::string JSONRPC;
  std::string_view ID;
  std::string Method;
  std::string_view Params;
  std::string_view Result;
  // "error" was an object (not absent, not null).
  bool HasError = false;
  int64_t ErrorCode = 0;
  std::string ErrorMessage;
  std::string_view ErrorData;

  // Which keys the frame has exactly as written, for the strict rules (which read the frame as a
  // table of exact keys): bits of the Key values below.
  unsigned ExactKeys = 0;
  bool ErrorHasCode = false;     // the "error" object has the exact key "code"
  bool ErrorHasMessage = false;  // ... and "message"

  enum Key : unsigned {
    kJSONRPC = 1u << 0,
    kID = 1u << 1,
    kMethod = 1u << 2,
    kParams = 1u << 3,
    kResult = 1u << 4,
    kError = 1u << 5,
  };
  bool Has(Key k) const { return (ExactKeys & k) != 0; }
};

// Decodes text (one frame without surrounding white space) that is known to be valid JSON (see
// ValidJSON): a wrong type ("method" a number, "error" a string, the frame an array) is an error
// "json: cannot unmarshal <kind> into <field> of type <type>". A top-level null is an empty
// frame, as a record decoder leaves a record untouched by null.
base::Error decodeInbound(std::string_view text, inbound& frame);

// The first strict frame rule the frame breaks ("jsonrpc must be 2.0", ...), else no error.
base::Error checkStrictRules(const inbound& frame);

// Whether raw (without surrounding white space) is a valid id: null, a string, or an integer
// without leading zeros ("-0" included; any number of digits).
bool validID(std::string_view raw);

}  // namespace detail

}  // namespace kestovan::rpcwire
