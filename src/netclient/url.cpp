#include "netclient/url.h"

#include <arpa/inet.h>

#include "base/format.h"
#include "netclient/http.h"

namespace kestovan::netclient {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) {
      return base::Fail(
          base::NewError(fmt::format("invalid URL escape {}", base::Quote(s.substr(i)))));
    }
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) {
      return base::Fail(
          base::NewError(fmt::format("invalid URL escape {}", base::Quote(s.substr(i, 3)))));
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Percent-encodes user information: unreserved characters and "$&+,;=" stay.
std::string escapeUserinfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) ||
        std::string_view("-_.~$&+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool validHostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The password of the user information in raw URL text replaced by "xxxxx".
std::string redactRaw(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

}  // namespace

bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  out += ':';
  out += port;
  return out;
}

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::NewError(fmt::format("address {}: {}", address, why)));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    if (close + 1 != colon) return fail("missing port in address");
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

std::string URL::HostPort() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string URL::String() const {
  std::string out = scheme + ":";
  if (!opaque.empty()) return out + opaque;
  out += "//";
  if (user) {
    out += escapeUserinfo(*user);
    if (password) out += ":" + escapeUserinfo(*password);
    out += "@";
  }
  out += HostPort();
  out += rest;
  return out;
}

std::string URL::Redacted() const {
  if (!password) return String();
  URL copy = *this;
  copy.password = "xxxxx";
  return copy.String();
}

base::Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](std::string reason) {
    return base::Fail(base::NewError(
        fmt::format("parse {}: {}", base::Quote(redactRaw(text)), std::move(reason))));
  };
  if (text.empty()) return fail("empty url");
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  URL u;
  size_t i = 0;
  if (isAlpha(text[0])) {
    while (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.')) {
      ++i;
    }
    if (i < text.size() && text[i] == ':') {
      u.scheme = std::string(text.substr(0, i));
      ++i;
    } else {
      i = 0;
    }
  } else if (text[0] == ':') {
    return fail("missing protocol scheme");
  }
  std::string_view rest = text.substr(i);
  if (u.scheme.empty()) {
    // A relative reference: a colon in its first segment is not allowed.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail("first path segment in URL cannot contain colon");
    }
    u.rest = std::string(rest);
    return u;
  }
  if (!rest.starts_with("//")) {
    u.opaque = std::string(rest);
    return u;
  }
  rest = rest.substr(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  u.rest = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = info.find(':');
    auto user = unescape(info.substr(0, colon));
    if (!user) return fail(user.error().Message());
    u.user = *user;
    if (colon != std::string_view::npos) {
      auto pass = unescape(info.substr(colon + 1));
      if (!pass) return fail(pass.error().Message());
      u.password = *pass;
    }
  }
  std::string_view port_part;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    port_part = authority.substr(close + 1);
    if (!port_part.empty() && port_part[0] != ':') {
      return fail(fmt::format("invalid port {} after host", base::Quote(port_part)));
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_part = authority.substr(colon);
    for (char c : u.host) {
      if (!validHostChar(c)) {
        return fail(
            fmt::format("invalid character {} in host name", base::Quote(std::string_view(&c, 1))));
      }
    }
  }
  if (!port_part.empty()) {
    for (char c : port_part.substr(1)) {
      if (!isDigit(c))
        return fail(fmt::format("invalid port {} after host", base::Quote(port_part)));
    }
    u.port = std::string(port_part.substr(1));
  }
  return u;
}

std::string RedactURL(std::string_view url) { return redactRaw(url); }

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (isAlpha(c) || isDigit(c) ||
        std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace kestovan::netclient
