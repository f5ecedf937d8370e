// The project ".mcp.json": reading its server declarations and editing them in place. An input
// is the file's bytes, then optionally the new server's name, command line and URL, separated by
// "\n%%\n" lines.
//
// Properties: nothing crashes; a failed edit leaves the file's bytes as they were; after adding
// (or replacing) a server the file still reads, every server read before is still there with the
// same declaration, the new one is there with its command, every other member of the file keeps
// its value; removing the server again gives back the servers read before.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "config/mcp/project.h"
#include "fuzz_support.h"

namespace kestovan::fuzz {
namespace {

namespace fs = std::filesystem;
using config::PluginEntry;

std::map<std::string, PluginEntry> byName(const std::vector<PluginEntry>& list) {
  std::map<std::string, PluginEntry> out;
  for (const PluginEntry& p : list) out.insert_or_assign(p.name, p);
  return out;
}

std::string compact(std::string_view raw) {
  auto c = base::CompactJsonText(raw);
  FUZZ_CHECK(c.has_value(), "a raw member \"{}\" is not valid JSON", Escaped(raw));
  return *c;
}

// The file's top-level members other than the servers, and its servers, as compact JSON.
std::map<std::string, std::string> members(const config::mcpjson::RawObject& obj) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : obj) out[k] = compact(v);
  return out;
}
std::map<std::string, std::string> members(const config::mcpjson::RawObject& obj,
                                           const std::string& skip) {
  auto out = members(obj);
  out.erase(skip);
  return out;
}

void run(std::string_view data) {
  Parts parts(data);
  const std::string_view file = parts.Next();
  PluginEntry plugin;
  // The file is written as JSON, where text that is not UTF-8 becomes U+FFFD: declarations are
  // taken as UTF-8 text.
  auto text = [&parts] {
    std::string_view part = parts.Next();
    return std::string(base::ValidUTF8(part) ? config::mcpjson::TrimUnicodeSpace(part) : "");
  };
  plugin.name = text();
  plugin.command = text();
  plugin.url = text();
  if (plugin.name.empty()) plugin.name = "fuzz-server";
  if (plugin.command.empty() && plugin.url.empty()) plugin.command = "node server.js";
  if (!plugin.url.empty()) plugin.type = "http";

  const std::string path = ScratchDir() + "/project/.mcp.json";
  WriteFile(path, file);

  auto before = config::loadMCPJSON(path);
  auto raw_before = config::readMCPJSONRaw(path);
  auto added = config::UpsertMCPJSONPlugin(base::Background(), path, plugin);
  if (!added) {
    FUZZ_CHECK(ReadFile(path) == file, "a failed edit ({}) changed \"{}\"", added.error().Message(),
               Escaped(file));
    fs::remove(path);
    return;
  }
  const std::string written = ReadFile(path);
  FUZZ_CHECK(raw_before.has_value(), "an edit succeeded on a file it cannot read raw");
  auto after = config::loadMCPJSON(path);
  // A file that did not read before (a server of the wrong shape) need not read after.
  FUZZ_CHECK(after.has_value() || !before.has_value(), "the edited file \"{}\" does not read: {}",
             Escaped(written), after ? "" : after.error().Message());
  PluginEntry want = config::NormalizePluginCommandLine(plugin).plugin;
  if (plugin.type == "http") {
    want.command.clear();
    want.url = std::string(config::mcpjson::TrimUnicodeSpace(want.url));
  } else {
    want.url.clear();
  }
  if (after) {
    auto now = byName(*after);
    FUZZ_CHECK(now.contains(want.name), "the new server {} is missing from \"{}\"", want.name,
               Escaped(written));
    const PluginEntry& got = now[want.name];
    FUZZ_CHECK(got.command == want.command && got.args == want.args && got.url == want.url,
               "the server {} reads back as ({}, {} args, {}), not ({}, {} args, {}) from \"{}\"",
               want.name, Escaped(got.command), got.args.size(), Escaped(got.url),
               Escaped(want.command), want.args.size(), Escaped(want.url), Escaped(written));
  }
  if (before && after) {
    auto was = byName(*before);
    auto now = byName(*after);
    FUZZ_CHECK(*added == !was.contains(want.name), "added={} but the server {} was {}there", *added,
               want.name, was.contains(want.name) ? "" : "not ");
    for (const auto& [name, p] : was) {
      if (name == want.name) continue;
      FUZZ_CHECK(now.contains(name), "adding {} lost the server {}: \"{}\" became \"{}\"",
                 want.name, name, Escaped(file), Escaped(written));
      FUZZ_CHECK(now[name] == p, "adding {} changed the server {}: \"{}\" became \"{}\"", want.name,
                 name, Escaped(file), Escaped(written));
    }
  }
  auto raw_after = config::readMCPJSONRaw(path);
  FUZZ_CHECK(raw_after.has_value(), "the edited file does not read raw");
  // The servers member is the one the reader uses, whatever its letter case.
  const std::string* used = config::mcpjson::FieldKey(raw_before->top, "mcpServers");
  const std::string servers_key = used != nullptr ? *used : "mcpServers";
  FUZZ_CHECK(members(raw_after->top, servers_key) == members(raw_before->top, servers_key),
             "adding {} changed other members: \"{}\" became \"{}\"", want.name, Escaped(file),
             Escaped(written));
  auto other_before = members(raw_before->servers, want.name);
  FUZZ_CHECK(members(raw_after->servers, want.name) == other_before,
             "adding {} changed other servers: \"{}\" became \"{}\"", want.name, Escaped(file),
             Escaped(written));

  auto removed = config::RemoveMCPJSONPlugin(base::Background(), path, want.name);
  FUZZ_CHECK(removed.has_value() && *removed, "the server just added cannot be removed");
  auto raw_removed = config::readMCPJSONRaw(path);
  FUZZ_CHECK(raw_removed.has_value() && members(raw_removed->servers) == other_before,
             "removing {} again does not give back the other servers", want.name);
  fs::remove(path);
}

}  // namespace
}  // namespace kestovan::fuzz

KESTOVAN_FUZZ_ENTRY(kestovan::fuzz::run)
