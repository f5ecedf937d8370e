// Reading a few members of a JSON object without building a value tree: the raw text of each
// named member, as a record decoder would pick it, for envelopes whose payload is passed on as
// received (JSON-RPC messages of child processes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::base::jsondecode {

// The raw text of the named members of a top-level object, as a record decoder would fill its
// fields: an exact key match wins over one that differs in ASCII letter case only; the last of
// several equal keys wins. False when the text is not a valid JSON object.
bool ScanMembers(std::string_view text, const std::vector<std::string_view>& names,
                 std::vector<std::optional<std::string_view>>& out);
// A string member (absent or null counts as empty); false for any other type.
bool DecodeStringMember(const std::optional<std::string_view>& raw, std::string& out);
// An integer member as a record field of 64-bit integer type takes it (absent or null counts as
// 0); false for any other value, fractions and exponents included.
bool DecodeIntMember(const std::optional<std::string_view>& raw, int64_t& out);

}  // namespace kestovan::base::jsondecode
