// The Messages request body: the wire form of a Request for one client's settings.
// Internal to the anthropic package.
#pragma once

#include <string>

#include "base/error.h"
#include "provider/types.h"

namespace kestovan::provider::anthropic {

// The settings of a client that shape its request bodies.
struct RequestSettings {
  std::string model;
  bool orcalume = false;  // the default vendor's Anthropic-compatible endpoint
  bool mimo = false;      // a MiMo endpoint: legacy tuple schemas are rewritten
  bool vision = false;    // images may be sent
  std::string thinking;   // trimmed, lower-cased: "enabled", "disabled", "adaptive" or other
  std::string effort;     // trimmed, lower-cased
};

// The JSON body of req: {"model", "max_tokens", "system", "messages", "tools", "temperature",
// "thinking", "output_config", "stream"} in that order, written by base::WriteJson.
// Fails when a tool call's arguments or a tool's parameters are not valid JSON.
base::Result<std::string> BuildRequestBody(const RequestSettings& s, const Request& req);

// The output effort for the default vendor's endpoint: "low", "high", "max" or empty.
std::string NormalizeOrcaLumeEffort(std::string_view model, std::string_view effort);

}  // namespace kestovan::provider::anthropic
