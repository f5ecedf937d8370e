// The one-time migration of fact files written before ids and revisions existed (internal to the
// package): Store::MigrateV2 rewrites them in place with the fixed header.
#pragma once

#include <string_view>

namespace kestovan::memory {

// Whether a fact file's text already carries the revisioned header: a non-blank "id" and a
// "revision" that is an integer of at least 1. Such a file is left as it is.
bool hasRevisionedHeader(std::string_view text);

}  // namespace kestovan::memory
