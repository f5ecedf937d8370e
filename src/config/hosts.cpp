/*
 * Takes a URL apart by hand in a fixed order: control characters, fragment, scheme, query, user
 * info, then host and port. Each step works on what the last one left, so the order decides the
 * result. A refused URL gives nullopt, while an accepted one without a host gives an empty string,
 * and callers can tell the two apart. parseHostPort only validates; hostnameOf relies on that and
 * does the stripping.
 */
#include "config/hosts.h"

#include "base/format.h"

namespace kestovan::config {

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ASCII characters a host may hold unescaped.
bool hostCharAllowed(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

// The host[:port] part of an authority, checked as a URL parser would; none when invalid.
std::optional<std::string> parseHostPort(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (static_cast<unsigned char>(c) >= 0x80) continue;
    if (!hostCharAllowed(c)) return std::nullopt;
    // In "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so the text is refused before a read
    // past its end. Escapes are checked but not decoded.
    if (c == '%' && (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2]))) {
      return std::nullopt;
    }
  }
  return std::string(host);
}

// The host without port and brackets.
std::string hostnameOf(std::string_view host_port) {
  std::string_view host = host_port;
  // For "[::1]" the last colon is followed by "1]", which is no port, so nothing is cut and only
  // the brackets go, leaving "::1".
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

}  // namespace

std::optional<std::string> urlHostname(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = url;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  bool has_scheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      has_scheme = true;
      rest = rest.substr(i + 1);
      break;
    }
    if (!isSchemeChar(c, i == 0)) break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // "localhost:8080" ends here: localhost reads as the scheme and 8080 as opaque text, so the host
  // is empty.
  if (has_scheme && !rest.starts_with("/")) return std::string();  // opaque
  if (!has_scheme) {
    // A first path segment with a colon is refused.
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) return std::nullopt;
  }
  if (!rest.starts_with("//")) return std::string();
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  // The last @ ends the user info, so an earlier one stays part of it.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  auto host = parseHostPort(authority);
  if (!host) return std::nullopt;
  return base::ToLowerASCII(hostnameOf(*host));
}

const std::string& vendorhost::OfficialAPIHost() {
  // Computed once, on the first call; the reference stays valid afterwards.
  static const std::string host = urlHostname(OfficialAPIBaseURL).value_or("");
  return host;
}

}  // namespace kestovan::config
