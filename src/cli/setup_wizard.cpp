// Placeholder until the setup wizard lands.
#include "cli/setup.h"

namespace kestovan::cli {

int setupConfig(const std::vector<std::string>&) { return 1; }
int initHint() { return 0; }
std::pair<std::string, std::string> resolveSetupTargets(const std::vector<std::string>&) {
  return {};
}
int writeDefaultConfig(std::string_view) { return 1; }
int interactiveSetupWith(setupIO&, const std::string&, const std::string&) { return 1; }
base::Result<std::string> selectLanguage(setupIO&) {
  return base::Fail(base::NewError("setup: not built yet"));
}
std::pair<std::string, int> selectSessionToResume(setupIO&) { return {"", 1}; }

}  // namespace kestovan::cli
