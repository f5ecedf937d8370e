// Shared pieces of the session package's tests.
#pragma once

#include <cstdint>
#include <string>

#include "provider/types.h"

namespace kestovan::session::testutil {

inline provider::Message Msg(std::string role, std::string content, int64_t created = 0) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.CreatedAt = created;
  return m;
}

}  // namespace kestovan::session::testutil
