// Project memories that stand in for global ones: the memory panel marks a global fact as
// overridden when a project fact shares one of its identities (id, name slug or title).
#pragma once

#include <string>
#include <vector>

#include "memory/memory.h"

namespace kestovan::memory {

struct Override {
  Memory Project;
  Memory Global;
  std::string Key;  // the identity key they share ("id:...", "name:...", "title:...")

  bool operator==(const Override&) const = default;
};

// For every global memory, the project memory (the last one in list order) holding the first of
// its identity keys that any project memory holds; each pair once. Sorted by the project memory's
// Name, then the global memory's ID. A scope other than "global" counts as project. Keys without
// a value (a blank id, a name without letters or digits) match nothing.
std::vector<Override> FindOverrides(const std::vector<Memory>& memories);

}  // namespace kestovan::memory
