// Permission rules: the parsed form of one entry of the allow, ask or deny lists.
//
// Three spellings are accepted (the text is trimmed first):
//   Tool=subject    the subject after the first "=" is compared literally, byte for byte; the "="
//                   must come after the first character and before any "("
//   Tool(subject)   a glob or, for the shell tool, a prefix rule; the text ends with ")"
//   Tool            every call of the tool
// A text with a "(" but no final ")" is a bare tool name, parenthesis included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestovan::permission {

struct Rule {
  // The tool name as written (trimmed).
  std::string tool;
  // Empty: every call of the tool. Kept exactly as written between the delimiters.
  std::string subject;
  // The subject was written after "=" and matches only an identical text.
  bool literal = false;

  bool operator==(const Rule&) const = default;
};

// The rule of text, or none for an empty text or an empty tool name.
std::optional<Rule> ParseRule(std::string_view text);

}  // namespace kestovan::permission
