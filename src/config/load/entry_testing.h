// A provider entry for the load tests.
#pragma once

#include <string>
#include <utility>

#include "config/config.h"

namespace kestovan::config::testing {

// An OpenAI-compatible provider with these models (and the key's variable, when given).
inline ProviderEntry Entry(std::string name, std::string base_url, StringList models,
                           std::string key_env = "") {
  ProviderEntry e;
  e.name = std::move(name);
  e.kind = "openai";
  e.base_url = std::move(base_url);
  e.models = std::move(models);
  e.api_key_env = std::move(key_env);
  return e;
}

}  // namespace kestovan::config::testing
