// Placeholder until the config subcommand lands.
#include "cli/setup.h"

namespace kestovan::cli {

int configCommand(const std::vector<std::string>&) { return 1; }

}  // namespace kestovan::cli
