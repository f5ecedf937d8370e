/*
 * Splits URI references into parts, resolves them against a base and turns them into lookup keys.
 * The parts from parseUri feed both resolveUri and uriKey, while percentDecode works on plain text
 * by itself. Authority, query and fragment may be absent, which is kept distinct from present but
 * empty.
 */
#include "jsonschema/uri.h"

#include "base/format.h"
#include "jsonschema/decimal.h"

namespace kestovan::jsonschema::detail {

namespace {

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

Uri parseUri(std::string_view s) {
  Uri u;
  if (!s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) {
    size_t j = 1;
    while (j < s.size() && isSchemeChar(s[j])) ++j;
    // Without the colon nothing is consumed, so "tree" stays a relative path, while "urn:test"
    // gives the scheme "urn" and the path "test".
    if (j < s.size() && s[j] == ':') {
      u.scheme = base::ToLowerASCII(s.substr(0, j));
      s.remove_prefix(j + 1);
    }
  }
  // The fragment must come off before the query, because a '?' after the '#' belongs to the
  // fragment.
  if (const size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (const size_t q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    const size_t slash = s.find('/', 2);
    u.authority = std::string(s.substr(2, slash == std::string_view::npos ? s.npos : slash - 2));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  u.path = std::string(s);
  return u;
}

namespace {

// Moves segments from in to out, dropping the last one on "..": "/a/b/../c" puts "/a/b" in out,
// cuts it back to "/a" and ends as "/a/c". Surplus ".." segments at the root have no effect.
std::string removeDotSegments(std::string in) {
  std::string out;
  auto popSegment = [&] {
    const size_t p = out.rfind('/');
    out.erase(p == std::string::npos ? 0 : p);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.replace(0, 3, "/");
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.replace(0, 4, "/");
      popSegment();
    } else if (in == "/..") {
      in = "/";
      popSegment();
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

}  // namespace

Uri resolveUri(const Uri& base, const Uri& r) {
  Uri t;
  if (!r.scheme.empty()) {
    t = r;
    t.path = removeDotSegments(r.path);
    return t;
  }
  t.scheme = base.scheme;
  if (r.authority) {
    t.authority = r.authority;
    t.path = removeDotSegments(r.path);
    t.query = r.query;
  } else {
    t.authority = base.authority;
    // A reference such as "#x" stays in the base document and keeps its query.
    if (r.path.empty()) {
      t.path = base.path;
      t.query = r.query ? r.query : base.query;
    } else {
      if (r.path[0] == '/') {
        t.path = removeDotSegments(r.path);
      } else if (base.authority && base.path.empty()) {
        t.path = removeDotSegments("/" + r.path);
      } else {
        const size_t slash = base.path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : base.path.substr(0, slash + 1);
        t.path = removeDotSegments(dir + r.path);
      }
      t.query = r.query;
    }
  }
  t.fragment = r.fragment;
  return t;
}
// Leaves out the fragment, so "urn:a" and "urn:a#x" name the same resource.
std::string uriKey(const Uri& u) {
  std::string s;
  if (!u.scheme.empty()) s += u.scheme + ":";
  if (u.authority) s += "//" + *u.authority;
  s += u.path;
  if (u.query) s += "?" + *u.query;
  return s;
}

std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands: "%41" becomes "A", but "%4" and
    // "%zz" stay unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace kestovan::jsonschema::detail
