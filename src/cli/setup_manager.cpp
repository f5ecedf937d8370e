// Placeholder until the provider manager lands.
#include "cli/setup.h"

namespace kestovan::cli {

int runProviderSetupManager(setupIO&, providerSetupSession&, std::string_view, std::string_view) {
  return 1;
}
std::vector<menuItem> providerManagerItems(const providerSetupSession&) { return {}; }
std::vector<std::string> splitModels(std::string_view) { return {}; }

}  // namespace kestovan::cli
