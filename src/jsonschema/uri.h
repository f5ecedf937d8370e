// URI references (RFC 3986), as far as schema identifiers and references need them. Internal to
// the jsonschema package.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestovan::jsonschema::detail {

struct Uri {
  std::string scheme;  // lower case; empty for a relative reference
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

Uri parseUri(std::string_view s);

// The target of reference r against base, with dot segments removed.
Uri resolveUri(const Uri& base, const Uri& r);

// The URI without its fragment: the key of a schema resource.
std::string uriKey(const Uri& u);

std::string percentDecode(std::string_view s);

}  // namespace kestovan::jsonschema::detail
