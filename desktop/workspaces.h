// What the workspace list hands the front end.
#pragma once

#include <string>

#include "base/json.h"

namespace kestovan::desktop {

// One workspace (a project of the projects file).
struct WorkspaceMeta {
  std::string Path;      // the root as the projects file stores it
  std::string Name;      // projectDisplayName
  bool Current = false;  // the active tab's workspace
};
base::Json ToJson(const WorkspaceMeta& m);

}  // namespace kestovan::desktop
