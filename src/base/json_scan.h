// A quick look at the structure of JSON text, by its brackets and strings alone.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestovan::base {

// Steps through text from `from`, checking nothing but where strings start and end (a backslash
// in a string skips the next byte): calls visit(c) for each '{', '[', '}' or ']' outside a string
// and for each '"' that ends a string, and stops at the first call that returns true. Returns the
// position of that character, or npos when no call stopped the walk.
template <typename Visit>
size_t ScanJsonBrackets(std::string_view text, size_t from, Visit visit) {
  bool in_string = false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (visit(c)) return i;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[' || c == '}' || c == ']') {
      if (visit(c)) return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace kestovan::base
