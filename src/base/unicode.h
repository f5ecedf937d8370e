// Character classes of Unicode code points shared by the text readers.
#pragma once

namespace kestovan::base {

// Whether cp is Unicode white space (the White_Space property: ASCII \t \n \v \f \r and blank,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(char32_t cp);

}  // namespace kestovan::base
