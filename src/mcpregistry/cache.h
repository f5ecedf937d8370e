// The registry cache: one JSON file holding the last answer of every (query, limit) asked, used
// when the registry cannot be reached. Stores rewrite the whole file atomically and never fail a
// search; a damaged or missing file is simply no cache.
//
//   {
//     "fetchedAt": "<when the file was first stored>",
//     "queryFetchedAt": {"<key>": "<when the key was last stored>", ...},
//     "queries": {"<key>": [<Entry>, ...] or null, ...}
//   }
//
// Two-space indentation, object keys of the two maps in byte order, no final line feed, mode
// 0600. Keys are never removed; an expired key is simply not used.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "mcpregistry/mcpregistry.h"

namespace kestovan::mcpregistry {

// The query trimmed and lower-cased, a NUL character, and the limit in decimal.
std::string cacheKey(std::string_view query, int limit);

// The entries stored under key when they were stored at most kCacheFreshness before now (or
// after it); none without a path, for an unreadable or damaged file, a missing key, or no time.
std::optional<std::vector<Entry>> loadCache(const std::string& path, std::string_view key,
                                            base::Time now);

// Stores entries under key at now; sets the file's "fetchedAt" when it has none. Failures are
// ignored.
void storeCache(const base::Context& ctx, const std::string& path, std::string_view key,
                const std::vector<Entry>& entries, base::Time now);

}  // namespace kestovan::mcpregistry
