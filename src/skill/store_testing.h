// Test access to a Store's internals.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "skill/store.h"

namespace kestovan::skill {

struct StoreTesting {
  // Replaces the source of the built-in skills (builtinSkills) for this store.
  static void SetBuiltinSource(Store& s, std::function<std::vector<Skill>()> source) {
    s.builtin_source_ = std::move(source);
  }
};

}  // namespace kestovan::skill
