// Placeholder until the provider prompts land.
#include <iostream>

#include "cli/setup.h"

namespace kestovan::cli {

namespace {
base::Error pendingPrompts() { return base::NewError("provider prompts: not built yet"); }
}  // namespace

setupIO& setupIO::Console() {
  static LineReader reader(std::cin);
  static setupIO io{&reader,
                    &std::cout,
                    &std::cerr,
                    [](std::string_view t, const std::vector<menuItem>& items) {
                      return cli::selectOne(t, items);
                    },
                    [](std::string_view t, const std::vector<menuItem>& items) {
                      return cli::selectMany(t, items);
                    },
                    [](std::string_view) { return std::string(); }};
  return io;
}
base::Result<providerPromptResult> promptCustomProvider(setupIO&) {
  return base::Fail(pendingPrompts());
}
base::Result<providerPromptResult> promptAnthropicProvider(setupIO&) {
  return base::Fail(pendingPrompts());
}
base::Result<providerPromptResult> promptCustomProviderManualWith(setupIO&, std::string,
                                                                  std::string, std::string) {
  return base::Fail(pendingPrompts());
}
base::Result<providerPromptResult> promptAnthropicProviderManualWith(setupIO&, std::string,
                                                                     std::string, std::string) {
  return base::Fail(pendingPrompts());
}
base::Result<providerPromptResult> promptCustomProviderFromURL(setupIO&) {
  return base::Fail(pendingPrompts());
}
base::Result<providerPromptResult> promptAnthropicProviderFromURL(setupIO&) {
  return base::Fail(pendingPrompts());
}
base::Result<std::vector<std::string>> fetchModelListCompat(const base::Context&, std::string_view,
                                                            std::string_view) {
  return base::Fail(pendingPrompts());
}
std::string providerSlug(std::string_view prefix, std::string_view) { return std::string(prefix); }
std::string apiKeyEnvFromProviderName(std::string_view) { return "CUSTOM_API_KEY"; }
std::string fnv1a32Hex(std::string_view) { return "00000000"; }
std::string promptAPIKeyEnvName(setupIO&, std::string_view, std::string_view def) {
  return std::string(def);
}
std::pair<std::vector<config::ProviderEntry>, std::vector<providerKeyEnvRepair>>
repairInvalidProviderKeyEnvs(const std::vector<config::ProviderEntry>& providers) {
  return {providers, {}};
}

}  // namespace kestovan::cli
