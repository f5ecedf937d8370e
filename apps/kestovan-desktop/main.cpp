// kestovan-desktop: the desktop program. Everything happens in the desktop entry; this file only
// chooses the GTK window shell and the built front end.
#include <string>
#include <vector>

#include "desktop/entry.h"
#include "desktop/frontend/bundle.h"
#include "desktop/gtkshell/gtk_shell.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return kestovan::desktop::RunDesktop(args, kestovan::desktop::RunGtkShell,
                                       kestovan::desktop::BundleAssetHandler());
}
