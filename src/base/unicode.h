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

}  // namespace kestovan::base
