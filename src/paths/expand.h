// "${VAR}" and "${VAR:-default}" references in settings and directory variables.
//
// A reference is "${", a name (an ASCII letter or "_", then ASCII letters, digits, "_"), optionally
// ":-" and a default, and "}". The default holds no "}" and is well-formed UTF-8 in the lenient
// sense of the pattern engine the grammar was first written for (see the configuration's
// VarRefPatternText): a lead byte C2-DF, E0-EF or F0-F4 with the right number of continuation
// bytes; a default with any other byte forms no reference. A found variable gives its value, else
// the default, else nothing. Replacement text is not scanned again; a "${" that forms no reference
// stays as written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestovan::paths {

// A name in; its value when found, none otherwise (a found empty value replaces the reference
// with nothing, not with the default).
using VarLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Expands every reference of text, scanning left to right without overlap.
std::string expandVarsWithLookup(std::string_view text, const VarLookup& lookup);

// The process environment: found when set and not empty.
std::optional<std::string> processVarLookup(std::string_view name);
// Expansion with processVarLookup.
std::string ExpandVars(std::string_view text);

}  // namespace kestovan::paths
