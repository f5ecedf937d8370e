// What the process layer's two ways of starting a program share: posix_spawn's attribute and
// file-action objects, destroyed on every way out, and the NUL-terminated argument vectors it
// takes (a text with a NUL byte of its own is refused, never cut short).
#pragma once

#include <spawn.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// A text handed to the system as a C string would end at its first NUL byte, and the child
// would get another path, argument or variable than the one asked for: such a text is refused
// ("proc: <what> contains a NUL byte").
inline base::Error RefuseNul(std::string_view what, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return base::NewError("proc: " + std::string(what) + " contains a NUL byte");
}

// Pointers into items (which must outlive them), followed by a null pointer; refused (see
// RefuseNul) when an item holds a NUL byte.
inline base::Result<std::vector<char*>> CStrings(std::vector<std::string>& items,
                                                 std::string_view what) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) {
    if (base::Error err = RefuseNul(what, s)) return base::Fail(err);
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace kestovan::proc
