// Placeholder until the serve command lands.
#include "cli/serve.h"

namespace kestovan::cli {

int runServe(const std::vector<std::string>&) { return 1; }

}  // namespace kestovan::cli
