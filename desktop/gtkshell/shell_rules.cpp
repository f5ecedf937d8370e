/*
 * Turns untrusted text from the page, the web view and drag-and-drop into plain decisions, without
 * keeping state between calls. Addresses go through schemeOf first, then OriginOf, on which
 * ClassifyNavigation builds its verdict; DroppedFilePaths uses the same scheme check. Page
 * messages are filtered by ParseShellCall, and what it declines is reported as no value, not as an
 * error. In the other direction, EventOf shapes single events and EventBatchScript wraps an array
 * of them into one script call.
 */
#include "desktop/gtkshell/shell_rules.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "desktop/shell_support.h"

namespace kestovan::desktop::gtkshell {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// above 127 would give where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The scheme of an absolute URI, lower-cased; empty when there is none.
std::string schemeOf(std::string_view uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = uri.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char c : scheme) {
    // A character outside the URI scheme set means the colon belongs to something else, as in
    // "a/b:c".
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return lower(scheme);
}

}  // namespace

std::string OriginOf(std::string_view uri) {
  const std::string scheme = schemeOf(uri);
  // "about:blank" has a scheme but no "://", so it has no origin.
  if (scheme.empty() || uri.substr(scheme.size(), 3) != "://") return {};
  std::string_view rest = uri.substr(scheme.size() + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return {};
  return scheme + "://" + lower(authority);
}

Navigation ClassifyNavigation(std::string_view uri, bool newWindow, std::string_view extraAllowed) {
  const std::string scheme = schemeOf(uri);
  if (scheme == "http" || scheme == "https") {
    // The extra address must match byte for byte and is honoured only in the page's own frame;
    // otherwise it is handled like other web links.
    if (!extraAllowed.empty() && uri == extraAllowed && !newWindow) return Navigation::Allow;
    return OriginOf(uri).empty() ? Navigation::Deny : Navigation::External;
  }
  if (newWindow) return Navigation::Deny;
  if (!extraAllowed.empty() && uri == extraAllowed) return Navigation::Allow;
  // The exact origin: "kestovan://app.other/" or "kestovan://app@x/" are other places.
  const std::string origin = OriginOf(uri);
  if (origin != kAppOrigin) return Navigation::Deny;
  const std::string_view afterScheme = uri.substr(scheme.size() + 3);
  const std::string_view authority = afterScheme.substr(0, afterScheme.find_first_of("/?#"));
  if (lower(authority) != "app") return Navigation::Deny;
  return Navigation::Allow;
}

std::optional<ShellCall> ParseShellCall(std::string_view message) {
  // An op beginning "shell:" is in the text as written or with an escaped letter (a backslash and
  // "u"): a text with neither (a pasted file's 33 MB of Base64, say) is no shell call and is not
  // parsed twice.
  if (message.find("shell:") == std::string_view::npos &&
      message.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  auto parsed = base::ParseJson(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto op = parsed->find("op");
  if (op == parsed->end() || !op->is_string()) return std::nullopt;
  ShellCall call;
  call.op = op->get<std::string>();
  // Tested again on the decoded op, because the quick search also matches "shell:" inside an
  // argument.
  if (!call.op.starts_with("shell:")) return std::nullopt;
  if (const auto args = parsed->find("args");
      args != parsed->end() && args->is_array() && !args->empty() && (*args)[0].is_string()) {
    // A first argument that is not a string leaves arg empty; the call itself is still returned.
    call.arg = (*args)[0].get<std::string>();
  }
  return call;
}

std::optional<int> ResizeEdge(std::string_view edge) {
  static constexpr std::array<std::string_view, 8> kEdges = {"nw", "n",  "ne", "w",
                                                             "e",  "sw", "s",  "se"};
  // The index is the result, so the order of kEdges must not change.
  for (size_t i = 0; i < kEdges.size(); ++i) {
    if (kEdges[i] == edge) return static_cast<int>(i);
  }
  return std::nullopt;
}

base::Json EventOf(std::string_view name, const base::Json& payload) {
  base::Json event = base::Json::array();
  event.push_back(std::string(name));
  // Arrays are spread by one level: "a" with [1,"x"] becomes ["a",1,"x"]. A single value that is
  // itself an array must therefore be wrapped in another array.
  if (payload.is_array()) {
    for (const auto& v : payload) event.push_back(v);
  } else if (!payload.is_null()) {
    event.push_back(payload);
  }
  return event;
}

std::string EventBatchScript(const base::Json& events) {
  // The writer escapes <, >, & and U+2028/U+2029, so the text is a valid script literal.
  return "window.__kestovanEvents(" + base::CompactJson(events) + ")";
}

std::vector<std::string> DroppedFilePaths(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (std::string uri : uris) {
    // uri is a copy, so the line ending can be trimmed without touching the caller's list.
    while (!uri.empty() && (uri.back() == '\r' || uri.back() == '\n' || uri.back() == ' ')) {
      uri.pop_back();
    }
    if (uri.empty() || uri[0] == '#' || schemeOf(uri) != "file") continue;
    gchar* host = nullptr;
    // Decodes percent escapes and returns null for a URI it cannot convert. Both strings are the
    // caller's to free, and g_free accepts null.
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool local = host == nullptr || std::string_view(host) == "localhost";
    if (path != nullptr && local && path[0] == '/') paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return paths;
}

std::optional<std::string> WebProcessFailureLine(WebProcessEnd end) {
  switch (end) {
    case WebProcessEnd::Crashed:
      return "web view: Process failed with kind 1";
    case WebProcessEnd::ExceededMemoryLimit:
      return "web view: Process failed with kind " + std::to_string(kUnnamedWebProcessKind);
    case WebProcessEnd::TerminatedByAPI:
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so the compiler
  // can warn about a new one.
  return std::nullopt;
}

}  // namespace kestovan::desktop::gtkshell
