// The process-wide registry of provider kinds. Each wire client registers its Factory under its
// kind name while the program starts; New builds a Provider of a named kind from a Config.
//
//   provider::Config cfg;
//   cfg.Name = "orca";
//   cfg.BaseURL = url;
//   cfg.Model = "m1";
//   cfg.APIKey = key;
//   cfg.Extra[std::string(provider::ExtraAPIKeyEnv)] = std::string("ORCALUME_API_KEY");
//   auto p = provider::New("openai", cfg);
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/types.h"

namespace kestovan::provider {

// What a factory receives.
struct Config {
  // The provider entry's name: the provider's Name() and the first word of its error messages.
  std::string Name;
  std::string BaseURL;
  std::string Model;
  // The resolved API key; empty when none is set.
  std::string APIKey;
  // Further settings of the entry, read by the factories by key (the Extra* keys below). An
  // absent key means the factory's default.
  std::map<std::string, std::any, std::less<>> Extra;
};

// Keys of Config::Extra that runtime assembly fills for every entry, with the C++ type of each
// value. A factory reads the ones it needs (ExtraValue).
inline constexpr std::string_view ExtraAPIKeyEnv = "api_key_env";        // std::string
inline constexpr std::string_view ExtraAPIKeySource = "api_key_source";  // std::string
inline constexpr std::string_view ExtraThinking = "thinking";            // std::string
inline constexpr std::string_view ExtraEffort = "effort";                // std::string
inline constexpr std::string_view ExtraSupportedEfforts =
    "supported_efforts";  // std::vector<std::string>
inline constexpr std::string_view ExtraReasoningProtocol = "reasoning_protocol";  // std::string
inline constexpr std::string_view ExtraChatURL = "chat_url";                      // std::string
inline constexpr std::string_view ExtraHeaders = "headers";  // std::map<std::string, std::string>
inline constexpr std::string_view ExtraExtraBody = "extra_body";    // base::Json (an object)
inline constexpr std::string_view ExtraAuthHeader = "auth_header";  // bool
inline constexpr std::string_view ExtraProxySpec = "proxy_spec";    // netclient::ProxySpec
inline constexpr std::string_view ExtraVision = "vision";           // bool
inline constexpr std::string_view ExtraVisionModelExplicit = "vision_model_explicit";  // bool
inline constexpr std::string_view ExtraVisionDetail = "vision_detail";  // std::string
inline constexpr std::string_view ExtraMode = "mode";                   // std::string
inline constexpr std::string_view ExtraStateful = "stateful";  // bool, present only when set

// The value of key when it is present with type T; nullopt otherwise.
template <typename T>
std::optional<T> ExtraValue(const Config& cfg, std::string_view key) {
  auto it = cfg.Extra.find(key);
  if (it == cfg.Extra.end()) return std::nullopt;
  if (const T* v = std::any_cast<T>(&it->second)) return *v;
  return std::nullopt;
}

// Builds a provider of one kind.
using Factory = std::function<base::Result<std::shared_ptr<Provider>>(const Config&)>;

// Adds a kind. Called once per kind while the program starts. A kind registered twice stops the
// program with "provider: duplicate kind <kind>".
void Register(std::string kind, Factory factory);

// The registered kind names, sorted.
std::vector<std::string> Kinds();

// A provider of the named kind:
//  - an unregistered kind: `provider: unknown kind "<kind>" (registered: [a b c])`;
//  - the factory's own error, unchanged;
//  - a factory that returns no provider: `provider: factory "<kind>" returned nil provider`.
base::Result<std::shared_ptr<Provider>> New(std::string_view kind, const Config& cfg);

}  // namespace kestovan::provider
