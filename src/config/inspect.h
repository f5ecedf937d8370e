// Read-only questions about one configuration file or text, answered without building the
// effective configuration: is a text a valid configuration, which providers a file declares,
// whether it declares the desktop provider access list, whether it defines a key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// Whether the bytes (any text encoding) decode as a configuration over fresh defaults.
// Failure: "config: <cause>".
base::Error ValidateBytes(std::string_view data);

struct ConfigFileDeclarations {
  StringList provider_names;  // trimmed, non-empty, each once, in file order
  bool declares_provider_access = false;
};

// The providers and the provider access list the file declares. An empty path or a missing file
// declares nothing; a path that cannot be resolved gives that error unchanged; a file that does not
// decode gives "config <path>: <cause>".
base::Result<ConfigFileDeclarations> InspectConfigFileDeclarations(std::string_view path);

// Whether the file, read alone, defines the key path. False for an empty key path and for a file
// that cannot be found, read or decoded.
bool tomlFileDefinesKey(std::string_view path, const StringList& key_path);

}  // namespace kestovan::config
