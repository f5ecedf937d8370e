// Character classes of Unicode code points shared by the text readers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestovan::base {

// Whether cp is Unicode white space (the White_Space property: ASCII \t \n \v \f \r and blank,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(char32_t cp);

// s without leading (and trailing) Unicode white space; invalid UTF-8 bytes are not white space.
std::string_view TrimLeftUnicodeSpace(std::string_view s);
std::string_view TrimUnicodeSpace(std::string_view s);
// The words of s between runs of Unicode white space (no quoting); none for a blank text.
std::vector<std::string> UnicodeFields(std::string_view s);

// What lower-casing does with bytes that are not valid UTF-8: keep them as they are, or write
// U+FFFD for each (as Go's strings.ToLower does).
enum class InvalidUTF8 { kKeep, kReplace };
// s with every code point mapped to its simple lower case (letters of every script).
std::string ToLowerUnicode(std::string_view s, InvalidUTF8 invalid = InvalidUTF8::kKeep);
void AppendLowerUnicode(std::string& out, std::string_view s,
                        InvalidUTF8 invalid = InvalidUTF8::kKeep);

}  // namespace kestovan::base
