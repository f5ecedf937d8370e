// Developer diagnostics of kestovan-cli, reached as "kestovan diag ...".
#pragma once

#include <string>
#include <vector>

namespace kestovan::app {

// "net <url>", "config" or "models <name>"; anything else prints the diagnostics' usage on
// standard error and returns 2.
int diagCommand(const std::vector<std::string>& args);

}  // namespace kestovan::app
