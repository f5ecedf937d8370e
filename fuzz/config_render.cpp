// The commented configuration template: a user file decoded over the built-in defaults,
// rendered for the user scope and decoded again.
//
// Properties: the rendered text decodes without error and without unknown keys; rendering what
// it decodes to gives the same text; the bot tables, [secrets], [remote] and the MCP servers come
// back with the same settings, up to the forms the template writes on purpose (trimmed route,
// watcher and QQ texts; counts of servers and hosts written only when above zero; per-tool
// timeouts only for named tools with a positive value).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "config/config.h"
#include "config/edit/template.h"
#include "config/fields.h"
#include "config/tomlfile.h"
#include "fuzz_support.h"

namespace kestovan::fuzz {
namespace {

// Every setting under a record as "path = value" lines, so that a difference names its key.
using Flat = std::map<std::string, std::string>;

template <class T>
void flatten(const std::string& path, const T& v, Flat& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out[path] = Escaped(v, 100000);
  } else if constexpr (std::is_same_v<T, bool>) {
    out[path] = v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    out[path] = fmt::format("{}", v);
  } else if constexpr (config::fields::Record<const T>) {
    config::fields::Fields(v, [&](std::string_view key, const auto& member) {
      flatten(path + "." + std::string(key), member, out);
    });
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    if (v) {
      flatten(path, *v, out);
    } else {
      out[path] = "(absent)";
    }
  } else if constexpr (requires { v.begin()->first; }) {
    out[path + "#"] = std::to_string(v.size());
    for (const auto& [key, value] : v) flatten(path + "[" + Escaped(key) + "]", value, out);
  } else {
    out[path + "#"] = std::to_string(v.size());
    for (size_t i = 0; i < v.size(); ++i) flatten(path + "[" + std::to_string(i) + "]", v[i], out);
  }
}

void trim(std::string& s) { s = std::string(base::TrimSpace(s)); }
void positiveOrZero(int64_t& n) { n = n > 0 ? n : 0; }

// The tail sections of a configuration as the template writes them.
Flat tailAsWritten(config::Config c) {
  config::BotConfig& bot = c.bot;
  trim(bot.qq.model);
  trim(bot.qq.tool_approval_mode);
  trim(bot.qq.workspace_root);
  for (auto& r : bot.routes) {
    for (std::string* s : {&r.connection_id, &r.platform, &r.chat_type, &r.chat_id, &r.user_id,
                           &r.thread_id, &r.model, &r.tool_approval_mode, &r.workspace_root}) {
      trim(*s);
    }
  }
  for (auto& w : bot.desktop_watchers) {
    for (std::string* s : {&w.platform, &w.connection_id, &w.domain, &w.chat_type, &w.chat_id}) {
      trim(*s);
    }
  }
  for (auto& h : c.remote.hosts) positiveOrZero(h.port);
  for (auto& p : c.plugins) {
    positiveOrZero(p.startup_timeout_seconds);
    positiveOrZero(p.call_timeout_seconds);
    std::erase_if(p.tool_timeout_seconds, [](const auto& kv) {
      return base::TrimSpace(kv.first).empty() || kv.second <= 0;
    });
    p.tier.clear();  // retired, never written
  }
  Flat out;
  flatten("bot", c.bot, out);
  flatten("secrets", c.secrets, out);
  flatten("remote", c.remote, out);
  flatten("plugins", c.plugins, out);
  return out;
}

// The first key whose value differs, for the report.
std::string firstDifference(const Flat& want, const Flat& got) {
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    if (it == got.end()) return fmt::format("{} = {} is missing", key, value);
    if (it->second != value) return fmt::format("{} = {} came back as {}", key, value, it->second);
  }
  for (const auto& [key, value] : got) {
    if (!want.contains(key)) return fmt::format("{} = {} is new", key, value);
  }
  return "";
}

void run(std::string_view data) {
  (void)ScratchDir();  // HOME inside the scratch folder: the header names the user file
  config::Config loaded = config::Default();
  if (!config::decodeTOMLBytes(data, loaded)) return;

  const std::string text = config::RenderTOMLForScope(&loaded, "user");
  config::Config back = config::Default();
  auto meta = config::DecodeTOML(text, back);
  FUZZ_CHECK(meta.has_value(), "the render of \"{}\" does not decode: {}\n{}", Escaped(data),
             meta ? "" : meta.error().Message(), text);
  FUZZ_CHECK(meta->undecoded.empty(), "the render of \"{}\" holds the unknown key {}\n{}",
             Escaped(data), fmt::join(meta->undecoded.front(), "."), text);

  const std::string again = config::RenderTOMLForScope(&back, "user");
  FUZZ_CHECK(again == text, "rendering the read-back of \"{}\" gives other text:\n{}\n---\n{}",
             Escaped(data), text, again);

  const std::string diff = firstDifference(tailAsWritten(loaded), tailAsWritten(back));
  FUZZ_CHECK(diff.empty(), "the render of \"{}\" loses a setting: {}\n{}", Escaped(data), diff,
             text);
}

}  // namespace
}  // namespace kestovan::fuzz

KESTOVAN_FUZZ_ENTRY(kestovan::fuzz::run)
