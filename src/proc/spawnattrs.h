// What the process layer's two ways of starting a program share: posix_spawn's attribute and
// file-action objects, destroyed on every way out, and the NUL-terminated argument vectors it
// takes.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

namespace kestovan::proc {

class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Pointers into items (which must outlive them), followed by a null pointer.
inline std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace kestovan::proc
