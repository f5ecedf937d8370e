// The record of one OpenAI-compatible client as construction leaves it, read by request building
// and streaming. Internal to the openai package.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/json.h"

namespace kestovan::provider::openai {

inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};

struct Settings {
  std::string name;       // provider name; "openai" when none is configured
  std::string apiKey;     // as given
  std::string keyEnv;     // where the key comes from, for authentication errors
  std::string keySource;  //
  std::string baseURL;    // trailing "/" removed
  std::string chatURL;
  std::string prefixChatURL;  // the default vendor's prefix-completion URL; empty elsewhere
  std::map<std::string, std::string> headers;   // cleaned custom headers
  std::shared_ptr<const base::Json> extraBody;  // cleaned extra top-level fields; null when none
  std::string model;                            // normalised model id

  // The dialect in force.
  bool orcalume = false;
  bool minimax = false;
  bool zhipu = false;
  bool longcat = false;
  bool ollamaCloud = false;
  bool kimiK3 = false;
  bool mimo = false;

  std::string thinkingType;  // "enabled", "disabled" or empty
  bool vision = false;
  std::string visionDetail;  // "low", "high" or empty
  std::string effort;        // validated; possibly empty
  base::Duration idleTimeout = kDefaultIdleTimeout;
};

}  // namespace kestovan::provider::openai
