// Configuration files read from disk: whatever text encoding an editor saved them in (UTF-8 with
// or without byte-order mark, UTF-16, GB18030, ...), decoded as TOML over a record (DecodeTOML:
// present keys replace values, absent keys keep them, unknown keys are only recorded).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// Resolves the path to read (resolveConfigReadPath: pinned edit paths, symbolic links, project
// files kept inside their folder; its error is returned unchanged), then decodeTOMLFileResolved.
base::Result<DecodeMeta> decodeTOMLFile(std::string_view path, Config& into);

// Reads an already resolved path in any encoding (the read error is returned unchanged) and
// decodes it.
base::Result<DecodeMeta> decodeTOMLFileResolved(const std::string& path, Config& into);

// Converts raw file bytes to UTF-8 and decodes them.
base::Result<DecodeMeta> decodeTOMLBytes(std::string_view data, Config& into);

}  // namespace kestovan::config
