// kestovan-desktop on the browser test host. With the single argument "--list-operations" it
// prints the names of the App's bound operations, one a line, and ends.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/entry.h"
#include "desktop/frontend/bundle.h"
#include "desktop/testhost/test_host.h"

int main(int argc, char** argv) {
  using namespace kestovan;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && args[0] == "--list-operations") {
    desktop::Bridge bridge;
    desktop::NewApp()->BindOperations(bridge);
    for (const auto& name : bridge.Names()) std::printf("%s\n", name.c_str());
    bridge.Close();
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return desktop::RunDesktop(args, desktop::RunTestHostShell, desktop::BundleAssetHandler());
}
