// Taking a provider away from the desktop without leaving a tab, the default model or a subagent
// setting on a provider that is gone or no longer allowed: which references use a provider, the
// fallback model they move to, and the move of the configuration's own references. The bound
// operations are App::DeleteProvider and App::RemoveProviderAccess (provider_removal.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestovan::config {
struct Config;
struct ProviderEntry;
}  // namespace kestovan::config
namespace kestovan::control {
class SessionAPI;
}

namespace kestovan::desktop {

// One open tab whose model uses the provider being removed, as read from the tab list: its
// controller then (null while none) and whether it shows a read-only session.
struct providerRemovalTab {
  std::string id;
  std::shared_ptr<control::SessionAPI> ctrl;
  bool readOnly = false;
};

// Whether the model reference uses the provider: it names it ("name" or "name/model", both
// trimmed), or it resolves to the provider of exactly that name. A blank reference uses none.
bool desktopModelRefsProvider(const config::Config& cfg, std::string_view ref,
                              std::string_view provider);

// "name/model" with the provider's default, else its first listed model, else its single model;
// "" for a provider without a model.
std::string providerFallbackRef(const config::ProviderEntry& entry);

// Deleting: the fallback of the first other provider (names compared exactly) that is usable
// (needs no key or has one) and has a model; "" when there is none.
std::string providerRemovalFallbackRef(const config::Config& cfg, std::string_view removed);

// Removing access: the fallback of the first provider named on the access list (entries trimmed,
// blanks and the removed name skipped) that exists and has a model, whether or not its key is
// set; "" when there is none.
std::string providerAccessFallbackRef(const config::Config& cfg, std::string_view removed);

// default_model, the planner and subagent models and every subagent_models value that use the
// provider become fallback; nothing changes for a blank fallback. Other model settings stay.
void retargetProviderReferences(config::Config& cfg, std::string_view provider,
                                std::string_view fallback);

}  // namespace kestovan::desktop
