// MCP server install actions: builders, the ".mcp.json" reader, credentials, apply and remove.
#include "installsource/mcp.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "config/credentials/credential_sources.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "config/mcp/project.h"
#include "config/mcpedit/edit.h"
#include "fileutil/encoding/encoding.h"
#include "installsource/classify.h"
#include "installsource/errors.h"
#include "mcpdiag/auth.h"
#include "paths/locations.h"
#include "secrets/redact.h"

namespace kestovan::installsource {

namespace {

constexpr std::string_view kActionInstallMCP = "install_mcp_server";
// Stands in for a literal credential in the Env and Headers that an action shows. The action's
// entry keeps the real value, which the apply step needs.
constexpr std::string_view kRedactedValue = "[redacted]";

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }
bool blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// The entry's origin as the configuration records it for an install into scope.
std::string sourceForScope(std::string_view scope) {
  // Any scope other than exactly "project" counts as the user's configuration.
  return std::string(scope == "project" ? config::MCPSourceProjectConfig
                                        : config::MCPSourceUserConfig);
}

// The first server entry named exactly name, its origin set for scope.
std::optional<config::PluginEntry> findEntry(const config::Config& cfg, std::string_view name,
                                             std::string_view scope) {
  for (const config::PluginEntry& p : cfg.plugins) {
    if (p.name != name) continue;
    config::PluginEntry found = p;
    // Setting the same origin on each entry found keeps that field from making a difference when
    // applyInstallMCP compares the entries of its two reads.
    found.source = sourceForScope(scope);
    return found;
  }
  return std::nullopt;
}

// Used twice by applyInstallMCP: before anything live is touched, and again under the edit lock if
// the name has appeared in the meantime.
base::Error alreadyExists(std::string_view name, std::string_view config_path) {
  return MakeKindError(errTargetExists,
                       fmt::format("MCP server {} already exists in {}; retry with replace=true to "
                                   "update it",
                                   base::Quote(name), config_path));
}

base::Error manifestInvalid(std::string detail) {
  return MakeKindError(errManifestInvalid, std::move(detail));
}

// A blank type is accepted and left for later steps to settle. "streamable-http" passes only for
// the raw text of a declaration file; a finished entry must carry the normalized name.
bool unknownTransport(std::string_view type, bool streamable_allowed) {
  const std::string t = base::ToLowerASCII(base::TrimUnicodeSpace(type));
  if (t.empty() || t == "stdio" || t == "http" || t == "sse") return false;
  return !(streamable_allowed && t == "streamable-http");
}

base::Error unknownTransportError(std::string_view name, std::string_view type) {
  return manifestInvalid(
      fmt::format("MCP server {} has unknown transport {}", base::Quote(name), base::Quote(type)));
}

// "^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$"
bool validServerName(std::string_view name) {
  // One leading character plus up to 63 more gives the limit of 64. The size test comes first
  // because name[0] is read below, and any byte outside ASCII fails.
  if (name.empty() || name.size() > 64) return false;
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// ---------------------------------------------------------------------------------------------
// Credentials.

// Names the mcpdiag list does not cover: passwords and keys.
bool passwordOrKeyName(std::string_view name) {
  // The listed words match anywhere in the name, but "key" matches only alone or as a last part
  // after "_" or "-". So "API_KEY" is caught, and "monkey" or "keyboard" is not.
  const std::string lower = base::ToLowerASCII(base::TrimSpace(name));
  for (std::string_view word : {"password", "passwd", "passphrase", "private_key", "privatekey",
                                "private-key", "access_key", "accesskey", "access-key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return lower == "key" || lower.ends_with("_key") || lower.ends_with("-key");
}

bool isAuthSchemeWord(std::string_view word) {
  // An empty word has to be refused here, since all_of is true for an empty range.
  if (word.empty()) return false;
  return std::all_of(word.begin(), word.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// One literal credential of an entry: where it is and the reference to write instead.
struct literalCredential {
  std::string where;      // `env "X"`, `header "Y"` or "url"
  std::string reference;  // a suggested "${NAME}" form
};

// A variable name for a suggestion: upper case letters, digits and "_".
std::string variableName(std::string_view text) {
  // Replaces each other byte with "_", so "git-hub" becomes "GIT_HUB". A leading digit gets "_" in
  // front, as in "_9_LIVES" for "9-lives", and an empty text becomes "_".
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z')) {
      out += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      out += c;
    } else {
      out += '_';
    }
  }
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
  return out;
}

// The literal credentials of an entry.
std::vector<literalCredential> literalCredentials(const config::PluginEntry& entry) {
  // Collects the place and the suggested reference but never the value itself, so the result can
  // go into error texts and risk reasons.
  std::vector<literalCredential> out;
  const std::string server_var = variableName(base::TrimUnicodeSpace(entry.name));
  for (const auto& [name, value] : entry.env) {
    if (!isCredentialEntry(name, value) || isCredentialReference(value)) continue;
    // An env name that is a valid credential key is suggested under its own name; otherwise the
    // name is built from the server's.
    const std::string var = config::IsValidCredentialKey(name) ? std::string(base::TrimSpace(name))
                                                               : server_var + "_TOKEN";
    out.push_back({"env " + base::Quote(name), "${" + var + "}"});
  }
  for (const auto& [name, value] : entry.headers) {
    if (!isCredentialEntry(name, value) || isCredentialReference(value)) continue;
    std::string scheme;
    const std::string_view v = base::TrimUnicodeSpace(value);
    // Keeps a leading scheme word in the suggestion. For a server "git-hub", a header value
    // "Bearer abc" that counts as a credential yields "Bearer ${GIT_HUB_TOKEN}".
    if (const size_t sp = v.find(' ');
        sp != std::string_view::npos && isAuthSchemeWord(v.substr(0, sp))) {
      scheme = std::string(v.substr(0, sp)) + " ";
    }
    out.push_back({"header " + base::Quote(name), scheme + "${" + server_var + "_TOKEN}"});
  }
  // Env and headers are passed empty, so the changed flag speaks for the URL alone.
  const mcpdiag::ClearedAuth url = mcpdiag::ClearAuthConfig({}, {}, entry.url);
  if (url.changed && entry.url.find("${") == std::string::npos) {
    out.push_back({"url", "${" + server_var + "_TOKEN}"});
  }
  return out;
}

// Joins the findings with commas, each in the form: header "Authorization" (use "Bearer
// ${GIT_HUB_TOKEN}"). An empty list gives an empty text.
std::string describeLiterals(const std::vector<literalCredential>& literals) {
  std::string out;
  for (const literalCredential& l : literals) {
    if (!out.empty()) out += ", ";
    out += l.where + " (use " + base::Quote(l.reference) + ")";
  }
  return out;
}

// Shared by the refusal at apply time and the risk reason at planning time, so both give the same
// way out.
constexpr std::string_view kProjectLiteralAdvice =
    "put each value in an environment variable or the credentials file and write its \"${NAME}\" "
    "reference instead, or install with scope \"global\"";

// Every path that is not the user's configuration counts as a project file, so the strict rule is
// the default.
bool isProjectFile(std::string_view config_path) { return !paths::isUserConfigPath(config_path); }

// ---------------------------------------------------------------------------------------------
// Building.

// The extension of the path's base name taken off.
std::string baseNameWithoutExt(std::string_view path) {
  std::string base = sourceBaseName(path);
  const std::string ext = sourceExt(base);
  // Cuts only when something is left over, so a base name that is nothing but its extension stays
  // whole and the server name is not built from an empty text.
  if (!ext.empty() && base.size() > ext.size()) base.resize(base.size() - ext.size());
  return base;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Credentials.

bool isCredentialEntry(std::string_view name, std::string_view value) {
  // A blank value gives nothing away, whatever its name. Otherwise a telling name is enough;
  // failing that, the value is judged, first by its form and then by whether redaction would
  // change it. References are not excluded here, so "${API_KEY}" under "API_KEY" still counts and
  // callers test isCredentialReference as well.
  if (blank(value)) return false;
  if (mcpdiag::credentialLikeName(name) || passwordOrKeyName(name)) return true;
  if (mcpdiag::containsExplicitAuthMaterial(value)) return true;
  return secrets::Redact(value) != value;
}

bool isCredentialReference(std::string_view value) {
  // True when the value consists of references with at most punctuation or white space around
  // them. "Bearer ${TOKEN}" loses its scheme word, then "TOKEN" is read as a name and the result
  // is true. "abc${TOKEN}" fails on its letters, and an empty value fails because no reference was
  // seen.
  std::string_view v = base::TrimUnicodeSpace(value);
  // One scheme word ("Bearer", "Basic", "Token") in front of the references.
  if (const size_t sp = v.find(' ');
      sp != std::string_view::npos && isAuthSchemeWord(v.substr(0, sp))) {
    v = base::TrimUnicodeSpace(v.substr(sp + 1));
  }
  bool any = false;
  while (!v.empty()) {
    const size_t open = v.find("${");
    // What stands between references may be punctuation or white space, never letters or digits.
    for (char c : v.substr(0, open)) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          static_cast<unsigned char>(c) >= 0x80) {
        return false;
      }
    }
    if (open == std::string_view::npos) break;
    const size_t close = v.find('}', open);
    // An opening without its closing brace is not a reference but plain text.
    if (close == std::string_view::npos) return false;
    std::string_view name = v.substr(open + 2, close - open - 2);
    // A default is literal text in the file: only an empty one is accepted.
    if (const size_t dash = name.find(":-"); dash != std::string_view::npos) {
      // The default is empty only if ":-" ends the name: "${A:-}" passes with the name "A",
      // "${A:-x}" is refused.
      if (dash + 2 != name.size()) return false;
      name = name.substr(0, dash);
    }
    if (!config::IsValidCredentialKey(name)) return false;
    any = true;
    // Goes on behind the closing brace, so a value with several references such as
    // "${USER}:${PASS}" is checked piece by piece.
    v.remove_prefix(close + 1);
  }
  // Stays false for a value of punctuation alone, which gets through the loop without naming a
  // variable.
  return any;
}

// Makes a copy for display. Names are kept, and so are references, since they show where a value
// comes from without showing the value.
StringMap maskCredentialValues(const StringMap& m) {
  StringMap out;
  for (const auto& [name, value] : m) {
    const bool mask = isCredentialEntry(name, value) && !isCredentialReference(value);
    out.emplace(name, mask ? std::string(kRedactedValue) : value);
  }
  return out;
}

// An empty error means the entry may be written. The user's configuration is exempt and may hold
// literal values. The message lists places and suggested references, not the values found.
base::Error projectCredentialRefusal(const config::PluginEntry& entry,
                                     std::string_view config_path) {
  if (!isProjectFile(config_path)) return {};
  const std::vector<literalCredential> literals = literalCredentials(entry);
  if (literals.empty()) return {};
  return manifestInvalid(fmt::format(
      "MCP server {} would write literal credentials into the project file {}: {}; {}",
      base::Quote(entry.name), config_path, describeLiterals(literals), kProjectLiteralAdvice));
}

// ---------------------------------------------------------------------------------------------
// Action builders.

std::pair<RiskLevel, std::vector<std::string>> mcpActionRisk(std::vector<std::string> reasons,
                                                             const config::PluginEntry& entry) {
  // Adds to the reasons the caller has already gathered, which stay in front. Each header that
  // looks like authentication adds a reason of its own, so two such headers give two lines.
  bool auth_header = false;
  for (const auto& [name, value] : entry.headers) {
    const std::string lower = base::ToLowerASCII(value);
    if (base::ToLowerASCII(name) == "authorization" || lower.find("bearer") != std::string::npos ||
        lower.find("token") != std::string::npos) {
      reasons.push_back("sends auth headers to " + entry.url);
      auth_header = true;
    }
  }
  // An eager tier is high risk with or without auth headers, because startup has to wait for the
  // server.
  if (entry.tier == "eager") {
    reasons.push_back("tier=eager blocks startup until the handshake completes");
    return {std::string(riskHigh), std::move(reasons)};
  }
  return {std::string(auth_header ? riskHigh : riskMedium), std::move(reasons)};
}

// All builders end here. They fill in what differs between a URL, an executable and a package;
// scope, tier, masking and risk are settled in this one place.
action mcpEntryAction(const installSourceTool& t, std::string_view source, const request& req,
                      config::PluginEntry entry) {
  const std::string scope = t.installScope("mcp", source, req);
  entry.source = sourceForScope(scope);
  // Has to come before the action's fields are filled: it may turn a single pasted command text
  // into a command and arguments, and the action must show the split form.
  config::NormalizedPlugin cmd = config::NormalizePluginCommandLine(std::move(entry));
  entry = std::move(cmd.plugin);
  // The tier of the request wins over the entry's own. The text is kept beside the normalized
  // value, so an unknown tier can be quoted in the reasons.
  const std::string tier_text = firstNonEmpty({req.Tier, entry.tier});
  const normalized tier = normalizeTier(tier_text);
  entry.tier = tier.value;
  const std::string config_path = t.configPath(scope);
  const std::string transport = normalizeTransport(entry.type);

  action a;
  a.Kind = "mcp";
  a.Action = std::string(kActionInstallMCP);
  a.Name = entry.name;
  a.Source = std::string(source);
  a.ConfigPath = config_path;
  a.Scope = scope;
  // Whatever is neither "sse" nor "http" is shown as "stdio", including a transport that was left
  // open.
  a.Transport = transport == "sse" || transport == "http" ? transport : "stdio";
  a.URL = entry.url;
  a.Command = entry.command;
  a.Args = entry.args;
  // Only these displayed copies are masked. The entry stored at the end keeps the real values,
  // since the apply step connects with it and writes it.
  a.Env = maskCredentialValues(entry.env);
  a.Headers = maskCredentialValues(entry.headers);

  std::vector<std::string> reasons;
  // A blank tier is simply not set and needs no remark; only a text that was given and not
  // understood is reported.
  if (!tier.accepted && !blank(tier_text)) {
    reasons.push_back(
        fmt::format("tier {} is unknown; treating as background", base::Quote(tier_text)));
  }
  if (cmd.split) reasons.push_back("split a pasted MCP command line into command and args");
  // At planning time this is only a reason for the user to read. The same finding stops the
  // install in applyInstallMCP.
  if (isProjectFile(config_path)) {
    if (const auto literals = literalCredentials(entry); !literals.empty()) {
      reasons.push_back(fmt::format("a project file keeps no literal credentials: {}; {}",
                                    describeLiterals(literals), kProjectLiteralAdvice));
    }
  }
  std::tie(a.RiskLevel, a.RiskReasons) = mcpActionRisk(std::move(reasons), entry);
  // Moved last, because the risk assessment above still reads the headers, address and tier.
  a.entry = std::move(entry);
  return a;
}

action remoteMCPAction(const installSourceTool& t, std::string_view endpoint, const request& req) {
  std::string transport = normalizeTransport(req.Transport);
  // With no transport given, the address decides: one containing "sse" in any case gets "sse", any
  // other gets "http".
  if (transport == "auto") {
    transport = base::ToLowerASCII(endpoint).find("sse") != std::string::npos ? "sse" : "http";
  }
  config::PluginEntry entry;
  entry.name = trimmed(req.Name);
  if (entry.name.empty()) entry.name = mcpNameFromURL(endpoint);
  entry.type = transport;
  entry.url = std::string(endpoint);
  entry.headers = cleanMap(req.Headers);
  entry.tier = req.Tier;
  return mcpEntryAction(t, endpoint, req, std::move(entry));
}

// A command in the request replaces the path as the thing to run, but the path remains the
// action's source. Without a requested name, the file name without its extension is used, so
// "server.py" gives "server".
action localExecutableMCPAction(const installSourceTool& t, std::string_view path,
                                const request& req) {
  config::PluginEntry entry;
  entry.name = trimmed(req.Name);
  if (entry.name.empty()) entry.name = sanitizeName(baseNameWithoutExt(path));
  entry.command = trimmed(req.Command);
  if (entry.command.empty()) entry.command = std::string(path);
  entry.args = req.Args;
  entry.env = cleanMap(req.Env);
  entry.tier = req.Tier;
  return mcpEntryAction(t, path, req, std::move(entry));
}

action packageMCPAction(const installSourceTool& t, const request& req) {
  config::PluginEntry entry;
  entry.name = trimmed(req.Name);
  if (entry.name.empty()) {
    std::string_view package = req.Source;
    // Only the name loses the "@". The full package name, scope included, is still what npx
    // receives below.
    if (package.starts_with('@')) package.remove_prefix(1);
    entry.name = sanitizeName(package);
  }
  entry.command = trimmed(req.Command);
  // A command of the caller's own is taken together with its arguments as given; the package name
  // is not added to them.
  if (!entry.command.empty()) {
    entry.args = req.Args;
  } else {
    entry.command = "npx";
    // npx asks before it installs a package, and "-y" answers in advance, because a server started
    // in the background has nobody at a prompt.
    entry.args = {"-y", req.Source};
  }
  entry.env = cleanMap(req.Env);
  entry.tier = req.Tier;
  return mcpEntryAction(t, req.Source, req, std::move(entry));
}

// ---------------------------------------------------------------------------------------------
// Declaration files.

mcpJSONFile readMCPJSON(const std::string& path) {
  auto text = fileutil::encoding::ReadFileUTF8(path);
  // A failed read keeps its own error, so it can be told apart from a file that was read but could
  // not be parsed.
  if (!text) return {{}, {}, text.error()};
  return parseMCPJSON(*text);
}

// Returns entries, warnings and an error together. The work is in two passes: decode all servers,
// then check and normalize them in name order. A single bad server leaves no entries, though
// warnings gathered before it are kept.
mcpJSONFile parseMCPJSON(std::string_view content) {
  mcpJSONFile out;
  // Moves the result out, so it may only be used directly in a return statement.
  const auto parseFailure = [&](const base::Error& cause) {
    out.err = MakeKindError(errManifestInvalid,
                            fmt::format("could not parse .mcp.json: {}", cause.Message()), cause);
    return std::move(out);
  };
  auto doc = base::ParseJsonKeepNumbers(content);
  if (!doc) return parseFailure(doc.error());
  if (!doc->is_null() && !doc->is_object()) {
    return parseFailure(base::jsondecode::TypeError(*doc, "Go value", "mcpJSON"));
  }
  const base::Json* servers = base::jsondecode::Field(*doc, "mcpServers");
  // A null "mcpServers" is let through here and then counts as having no servers, which is a
  // different error kind from a value of the wrong type.
  if (servers != nullptr && !servers->is_null() && !servers->is_object()) {
    return parseFailure(base::jsondecode::TypeError(*servers, "mcpJSON.mcpServers", "map"));
  }
  // Every server object decodes before any is judged, as one decode of the whole file would.
  struct decodedServer {
    std::string name;
    config::MCPServerSpec spec;
    std::string tier;
  };
  std::vector<decodedServer> decoded;
  if (servers != nullptr && servers->is_object()) {
    for (auto it = servers->begin(); it != servers->end(); ++it) {
      const std::string path = fmt::format("mcpServers[{}]", it.key());
      auto spec = config::decodeMCPServerSpec(it.value(), path);
      if (!spec) return parseFailure(spec.error());
      std::string tier;
      // The tier is decoded beside the server's other settings, and its path names the exact field
      // in an error, such as "mcpServers[a].tier".
      if (base::Error err = base::jsondecode::DecodeString(
              base::jsondecode::Field(it.value(), "tier"), tier, path + ".tier")) {
        return parseFailure(err);
      }
      decoded.push_back({it.key(), std::move(*spec), std::move(tier)});
    }
  }
  if (decoded.empty()) {
    out.err = MakeKindError(errNoInstallableManifest, ".mcp.json has no mcpServers");
    return out;
  }
  // Byte order of the names (the JSON object keeps its keys sorted; sorted again for certainty).
  std::sort(decoded.begin(), decoded.end(),
            [](const decodedServer& a, const decodedServer& b) { return a.name < b.name; });

  for (decodedServer& d : decoded) {
    const config::MCPServerSpec& s = d.spec;
    // Judges the type as it was written. It must come before normalizeTransport, so that the error
    // can quote the text from the file.
    if (unknownTransport(s.type, true)) {
      out.entries.clear();
      out.err = unknownTransportError(d.name, s.type);
      return out;
    }
    std::string transport = normalizeTransport(s.type);
    // With no transport settled, the address decides: a server with a URL is remote over "http",
    // one without is a local "stdio" process.
    if (transport == "auto") transport = blank(s.url) ? "stdio" : "http";
    const normalized tier = normalizeTier(d.tier);
    if (!tier.accepted && !blank(d.tier)) {
      out.warnings.push_back(fmt::format("{}: tier {} is unknown; treating as background", d.name,
                                         base::Quote(d.tier)));
    }
    config::PluginEntry entry;
    entry.name = d.name;
    // A stdio server is stored with an empty type, which validateMCPEntry treats as stdio again.
    entry.type = transport == "stdio" ? "" : transport;
    entry.command = trimmed(s.command);
    entry.args = s.args;
    entry.env = cleanMap(s.env);
    entry.url = trimmed(s.url);
    entry.headers = cleanMap(s.headers);
    entry.auto_start = s.auto_start;
    entry.startup_timeout_seconds = s.startup_timeout_seconds;
    entry.call_timeout_seconds = s.call_timeout_seconds;
    entry.tool_timeout_seconds = s.tool_timeout_seconds;
    entry.tier = tier.value;
    config::NormalizedPlugin cmd = config::NormalizePluginCommandLine(std::move(entry));
    if (cmd.split) {
      out.warnings.push_back(
          fmt::format("{}: split a pasted MCP command line into command and args", d.name));
    }
    // Checks the entry after a possible split, so what is judged is exactly what would be stored.
    if (base::Error err = validateMCPEntry(cmd.plugin)) {
      out.entries.clear();
      out.err = std::move(err);
      return out;
    }
    out.entries.push_back(std::move(cmd.plugin));
  }
  return out;
}

// An empty error means the entry is usable. The checks go from the name to the transport to the
// one field that transport cannot do without: a URL for a remote server, a command for a stdio
// one.
base::Error validateMCPEntry(const config::PluginEntry& entry) {
  const std::string name = trimmed(entry.name);
  if (name.empty()) return manifestInvalid("MCP server name is required");
  if (!validServerName(name)) {
    return manifestInvalid(
        fmt::format("MCP server name {} is invalid; use letters, digits, '.', '_', or '-', "
                    "starting with a letter or digit, up to 64 characters",
                    base::Quote(entry.name)));
  }
  if (unknownTransport(entry.type, false)) return unknownTransportError(entry.name, entry.type);
  const std::string transport = normalizeTransport(entry.type);
  if (transport == "sse" || transport == "http") {
    if (blank(entry.url)) {
      return manifestInvalid(
          fmt::format("MCP server {} is remote but has no url", base::Quote(entry.name)));
    }
    return {};
  }
  if (blank(entry.command)) {
    return manifestInvalid(
        fmt::format("MCP server {} is stdio but has no command", base::Quote(entry.name)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Apply operations.

base::Error restoreMCP(const installSourceTool& t, const base::Context& ctx,
                       const config::PluginEntry& previous) {
  // With no connect hook, or with the empty entry that stands for "there was no previous server",
  // there is nothing to bring back and that is a success.
  if (!t.connectMCP || previous.name.empty()) return {};
  auto connected = t.connectMCP(ctx, previous);
  if (!connected) return connected.error();
  return {};
}

base::Error rollbackMCPReplace(const installSourceTool& t, const base::Context& ctx, action& a,
                               bool disconnected, bool connected,
                               const config::PluginEntry& previous) {
  // The new server goes down before the old one is reconnected, since both bear the same name.
  // Emptying the handle first makes sure that it is called only once.
  if (connected && a.disconnect) {
    std::exchange(a.disconnect, nullptr)();
  }
  if (disconnected) return restoreMCP(t, ctx, previous);
  return {};
}

// Works in a fixed order: read and refuse early, disconnect the old server, connect the new one,
// check the entry, then write under the lock. A failure after the connection undoes the live
// changes. On success the new server stays connected and its disconnect handle stays in the
// action.
base::Error applyInstallMCP(const installSourceTool& t, const base::Context& ctx, action& a,
                            const request& req) {
  const config::PluginEntry& entry = a.entry;
  if (entry.name.empty()) return manifestInvalid("MCP action has no server entry");
  const std::string path = a.ConfigPath;

  // The first read, without the edit lock.
  auto loaded = config::loadForEditStrict(path, true);
  if (!loaded) return loaded.error();
  const std::optional<config::PluginEntry> previous_found =
      findEntry(loaded->config, entry.name, a.Scope);
  const bool exists = previous_found.has_value();
  // An empty entry stands in when nothing was there, and restoreMCP recognizes it by its empty
  // name.
  const config::PluginEntry previous = previous_found.value_or(config::PluginEntry{});
  // This and the next check come before any live change, so a refusal leaves a running server
  // alone.
  if (!req.Replace && exists) return alreadyExists(entry.name, path);
  if (base::Error err = projectCredentialRefusal(entry, path)) return err;

  // The undoing of live changes runs even when the call was cancelled.
  const base::Context undo_ctx = base::WithoutCancel(ctx);
  bool disconnected = false;
  // Remembers whether a live server was really taken down; only then do the failure paths
  // reconnect it.
  if (req.Replace && exists && t.onDisconnect) disconnected = t.onDisconnect(entry.name);

  bool connected = false;
  if (t.connectMCP) {
    auto result = t.connectMCP(ctx, entry);
    if (!result) {
      base::Error err = result.error();
      if (disconnected) {
        // If the old server cannot be brought back either, both errors are reported, because the
        // user is then left without a running server.
        if (base::Error restore = restoreMCP(t, undo_ctx, previous)) {
          return base::Errorf("{}; reconnect previous server failed: {}", err, restore.Message());
        }
      }
      return err;
    }
    a.ToolCount = result->ToolCount;
    a.disconnect = std::move(result->Disconnect);
    // A handle or a tool count of zero or more proves a live connection. A negative count without
    // a handle means that there is nothing to undo.
    connected = static_cast<bool>(a.disconnect) || result->ToolCount >= 0;
  }

  // Undoes the live changes and hands back the original error, extended only if the undoing failed
  // too.
  const auto rollback = [&](base::Error err) {
    if (base::Error failed =
            rollbackMCPReplace(t, undo_ctx, a, disconnected, connected, previous)) {
      return base::Errorf("{}; rollback failed: {}", err, failed.Message());
    }
    return err;
  };

  // The configuration's own normalisation and checks, on a configuration of its own.
  {
    config::Config check = config::Default();
    // A failure here comes before the file is opened for writing, so only the live changes have to
    // be undone.
    if (base::Error err = config::UpsertPlugin(check, entry)) return rollback(err);
  }

  // The write: under the edit lock, after re-reading the file; nothing else writes it.
  base::Error persisted =
      config::editConfigFile(ctx, path, true, [&](config::Config& cfg) -> base::Error {
        const std::optional<config::PluginEntry> current = findEntry(cfg, entry.name, a.Scope);
        if (req.Replace) {
          // Connecting takes time and no lock was held, so the file may have changed since the
          // first read. An entry that appeared, vanished or differs from the one read then stops
          // the write, so that another edit is not overwritten. For example, with nothing there
          // before and an entry now, true differs from false and the replace fails.
          if (current.has_value() != exists || (current && *current != previous)) {
            return base::NewError(fmt::format("MCP server {} changed while it was connecting",
                                              base::Quote(entry.name)));
          }
        } else if (current) {
          // Without replace the name was free at the first read, so an entry found now was added
          // while the server was connecting.
          return alreadyExists(entry.name, path);
        }
        return config::UpsertPlugin(cfg, entry);
      });
  if (persisted) return rollback(std::move(persisted));
  return {};
}

base::Error applyRemoveMCP(const installSourceTool& t, const base::Context& ctx, const action& a,
                           const request& /*req*/) {
  // Taken before the file is read, so that no other edit under this lock can fall between the read
  // and the save and be lost.
  auto lock = config::lockConfigFilesEdits(ctx, {a.ConfigPath});
  if (!lock) return lock.error();
  auto loaded = config::loadForEditStrict(a.ConfigPath, true);
  if (!loaded) return loaded.error();
  // Removing a name that is not in the file succeeds without saving or disconnecting anything.
  if (config::RemovePlugin(loaded->config, a.Name)) {
    if (base::Error err = config::SaveTo(ctx, &loaded->config, a.ConfigPath)) return err;
    // Comes after the save on purpose: if saving fails, the server is still configured and so
    // keeps running.
    if (t.onDisconnect) t.onDisconnect(a.Name);
  }
  lock->Release();
  return {};
}

}  // namespace kestovan::installsource
