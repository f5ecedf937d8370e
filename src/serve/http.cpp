/*
 * Gives handlers their lookups on a request and the writers that fill a whole answer. Lookups
 * return a copy of the value, or nullopt when nothing matches, so a present but empty value stays
 * distinct from a missing one. The writers set their headers through Response::set, so a later
 * writer replaces an earlier one's Content-Type instead of sending two.
 */
#include "serve/http.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "mcpdiag/auth.h"

namespace kestovan::serve {

namespace {

// Header names are equal but for ASCII letter case: the rule record keys follow as well.
bool sameName(std::string_view a, std::string_view b) { return base::jsondecode::KeyMatches(a, b); }

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return std::nullopt;
}

bool cookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  // Without this, a pair such as "=x" would match the empty name.
  if (name.empty()) return std::nullopt;
  for (const auto& [k, line] : headers) {
    if (!sameName(k, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      // The split ignores quotes: a="x;y" yields the part a="x, whose lone quote then fails the
      // byte check.
      const size_t semi = rest.find(';');
      const std::string_view part = base::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = part.find('=');
      // Unlike header names, cookie names must match in letter case too.
      if (eq == std::string_view::npos || base::TrimSpace(part.substr(0, eq)) != name) continue;
      // The value as sent: blanks after "=" belong to it.
      std::string_view value = part.substr(eq + 1);
      // A lone quote is both front and back; the size check keeps size() - 2 from wrapping around.
      // A value of two quotes becomes an empty string, which is still returned.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (std::all_of(value.begin(), value.end(),
                      [](char c) { return cookieValueByte(static_cast<unsigned char>(c)); })) {
        return std::string(value);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> Request::query(std::string_view name) const {
  // As the standard form reader: a pair with a ";" or a bad escape is skipped.
  const mcpdiag::QueryPairs q = mcpdiag::parseQuery(rawQuery);
  if (const std::string* value = q.first(name)) return *value;
  return std::nullopt;
}

void Response::set(std::string_view name, std::string value) {
  bool placed = false;
  // No increment here, since erase already returns the next position.
  for (auto it = headers.begin(); it != headers.end();) {
    if (!sameName(it->first, name)) {
      ++it;
      continue;
    }
    if (!placed) {
      // The first match keeps its place and spelling; placed also ensures that value is moved from
      // only once.
      it->second = std::move(value);
      placed = true;
      ++it;
    } else {
      it = headers.erase(it);
    }
  }
  if (!placed) headers.emplace_back(std::string(name), std::move(value));
}

void Response::add(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Response::get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return std::nullopt;
}

// Other headers already in res stay, and a caller may add more afterwards, as the 405 answer does
// with Allow.
void plainError(Response& res, int status, std::string_view message) {
  res.status = status;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body.assign(message);
  res.body += '\n';
}

void noContent(Response& res, int status) {
  res.status = status;
  res.body.clear();
}

void writeJSON(Response& res, const base::Json& value) {
  base::JsonWriteOptions opts;
  opts.trailing_newline = true;
  res.status = 200;
  res.set("Content-Type", "application/json");
  res.body = base::WriteJson(value, opts);
}

void writeJSONCached(Response& res, const Request& req, const base::Json& value) {
  std::string body = base::CompactJson(value);
  std::string tag = "\"" + base::Sha256Hex(body) + "\"";
  // A missing header never equals the tag, and a list or a W/ prefix does not match either, so
  // those get the full 200.
  if (req.header("If-None-Match") == tag) {
    // Nothing but the status: the browser keeps the answer it has.
    res.status = 304;
    res.headers.clear();
    res.body.clear();
    return;
  }
  res.status = 200;
  res.set("Content-Type", "application/json");
  res.set("ETag", std::move(tag));
  // The browser may store the answer but must ask again each time, which is what brings
  // If-None-Match back.
  res.set("Cache-Control", "private, max-age=0, must-revalidate");
  res.body = std::move(body);
}

}  // namespace kestovan::serve
