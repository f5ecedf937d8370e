// A quick look at the structure of JSON text, by its brackets and strings alone.
#pragma once

#include <cstddef>
#include <cstring>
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

// Where the JSON value that starts at `start` of a growing text ends, found by its brackets and
// strings alone (a strict reader then checks the value): Feed resumes where the previous call
// stopped, so a text read in chunks is scanned once however many chunks a value spans. Inside
// strings it jumps from quote to quote; a quote after an odd run of backslashes is escaped.
class JsonValueEnd {
 public:
  explicit JsonValueEnd(size_t start) : pos_(start) {}

  // One past the end of the value in text (the text so far: it only grows); npos while the text
  // ends inside it. An object, array or string ends with its closing character; any other value
  // (a scalar) ends before white space or a structural character, so one the text ends in is not
  // over yet (see Scalar). A value that starts with a structural character is that one byte.
  size_t Feed(std::string_view text) {
    const char* p = text.data();
    if (!started_) {
      if (pos_ >= text.size()) return std::string_view::npos;
      const char first = p[pos_];
      if (first == '"') {
        in_string_ = true;
        string_open_ = pos_++;
      } else if (first == '{' || first == '[') {
        ++depth_;
        ++pos_;
      } else {
        scalar_ = true;
        if (scalarEnds(first)) return pos_ + 1;
      }
      started_ = true;
    }
    if (scalar_) {
      while (pos_ < text.size()) {
        if (scalarEnds(p[pos_])) return pos_;
        ++pos_;
      }
      return std::string_view::npos;
    }
    while (pos_ < text.size()) {
      if (in_string_) {
        const void* q = std::memchr(p + pos_, '"', text.size() - pos_);
        if (q == nullptr) {
          pos_ = text.size();
          return std::string_view::npos;
        }
        const size_t at = static_cast<size_t>(static_cast<const char*>(q) - p);
        size_t b = at;
        while (b > string_open_ + 1 && p[b - 1] == '\\') --b;
        pos_ = at + 1;
        if ((at - b) % 2 == 1) continue;  // an escaped quote
        in_string_ = false;
        if (depth_ == 0) return pos_;
        continue;
      }
      switch (p[pos_++]) {
        case '"':
          in_string_ = true;
          string_open_ = pos_ - 1;
          break;
        case '{':
        case '[':
          ++depth_;
          break;
        case '}':
        case ']':
          if (--depth_ == 0) return pos_;
          break;
        default:
          break;
      }
    }
    return std::string_view::npos;
  }

  // Whether the value is a scalar (a number, literal or stray byte): one the input ends in ends
  // with the input.
  bool Scalar() const { return scalar_; }

 private:
  static bool scalarEnds(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' || c == '{' ||
           c == '}' || c == '[' || c == ']' || c == '"';
  }

  size_t pos_;
  int depth_ = 0;
  bool started_ = false;
  bool scalar_ = false;
  bool in_string_ = false;
  size_t string_open_ = 0;
};

}  // namespace kestovan::base
