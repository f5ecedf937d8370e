// Placeholder until the setup commit lands.
#include "cli/setup.h"

namespace kestovan::cli {

base::Result<providerSetupFileSnapshot> readProviderSetupFileSnapshot(std::string_view) {
  return base::Fail(base::NewError("setup commit: not built yet"));
}
base::Result<bool> commitProviderSetupSession(const providerSetupSession&, std::string_view) {
  return base::Fail(base::NewError("setup commit: not built yet"));
}
int saveProviderSetupSession(setupIO&, providerSetupSession&, std::string_view, std::string_view) {
  return 1;
}

}  // namespace kestovan::cli
