// The platform layer on Linux: the desktop's proxy settings.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "fileutil/fd.h"
#include "proc/run.h"
#include "sysproxy/sysproxy.h"

namespace kestovan::sysproxy {
namespace {

using base::ToLowerASCII;
using base::TrimSpace;

// Shared by two readers with different results: readFile stops reading at about this size and
// keeps what it has, while runOutput rejects a longer answer as a whole.
constexpr size_t kMaxOutput = 256 * 1024;
constexpr auto kGSettingsLimit = std::chrono::seconds(5);
constexpr auto kOutputGrace = std::chrono::seconds(1);

// ---- GVariant text values as gsettings prints them ----

struct GValue {
  // Stays kOther for text that cannot be parsed, so callers that check the type treat a malformed
  // value like a missing one.
  enum class Type { kString, kNumber, kBool, kArray, kOther } type = Type::kOther;
  std::string str;
  int64_t num = 0;
  bool boolean = false;
  std::vector<std::string> items;  // string arrays
};

// Parses a quoted GVariant string at s[i] (quote ' or "); advances i past it.
std::optional<std::string> parseQuoted(std::string_view s, size_t& i) {
  // The caller has checked that s[i] is a quote. Remembering which one lets the other kind stand
  // unescaped inside the string.
  char quote = s[i++];
  std::string out;
  while (i < s.size()) {
    char c = s[i++];
    if (c == quote) return out;
    // A backslash that is the last character has nothing to escape. It is kept as text, and the
    // loop then ends without a closing quote, so the result is nullopt.
    if (c != '\\' || i >= s.size()) {
      out += c;
      continue;
    }
    char e = s[i++];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'u':
      case 'U': {
        size_t len = e == 'u' ? 4 : 8;
        // The digits must fit before s[i + k] is read below; a cut escape makes the whole string
        // invalid.
        if (i + len > s.size()) return std::nullopt;
        char32_t cp = 0;
        for (size_t k = 0; k < len; ++k) {
          char h = s[i + k];
          int v = h >= '0' && h <= '9'   ? h - '0'
                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                         : -1;
          if (v < 0) return std::nullopt;
          cp = cp * 16 + static_cast<char32_t>(v);
        }
        i += len;
        base::AppendRune(out, cp);
        break;
      }
      default:
        // Covers an escaped quote and an escaped backslash, which stand for themselves: it\'s
        // becomes it's.
        out += e;
    }
  }
  // The text ended before the closing quote.
  return std::nullopt;
}

// Reads one value as a string, string array, boolean or number, tried in that order by how the
// text begins. Failure is not reported apart: the type just stays kOther.
GValue parseGValue(std::string_view s) {
  GValue v;
  s = TrimSpace(s);
  // An empty array has no element to show its type, so it is printed with a type prefix, as "@as
  // []".
  if (s.starts_with("@as ")) s = TrimSpace(s.substr(4));
  if (s.empty()) return v;
  if (s[0] == '\'' || s[0] == '"') {
    size_t i = 0;
    if (auto str = parseQuoted(s, i)) {
      v.type = GValue::Type::kString;
      v.str = *str;
    }
    return v;
  }
  if (s[0] == '[') {
    size_t i = 1;
    while (i < s.size()) {
      while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
      if (i >= s.size()) return v;
      if (s[i] == ']') {
        // The type is set only at the closing bracket, so an array that is cut short or holds
        // something other than strings stays kOther.
        v.type = GValue::Type::kArray;
        return v;
      }
      if (s[i] != '\'' && s[i] != '"') return v;
      auto item = parseQuoted(s, i);
      if (!item) return v;
      v.items.push_back(*item);
    }
    return v;
  }
  if (s == "true" || s == "false") {
    v.type = GValue::Type::kBool;
    v.boolean = s == "true";
    return v;
  }
  // Numbers may carry their type: "uint32 3128" is reduced to "3128" before the digits are read.
  if (s.starts_with("int32 ") || s.starts_with("uint32 ")) s = s.substr(s.find(' ') + 1);
  int64_t n = 0;
  bool digits = !s.empty();
  for (char c : s) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    n = n * 10 + (c - '0');
    if (n > 1'000'000'000) digits = false;
  }
  // A minus sign is not a digit, so a negative value is no number here and a port written that way
  // is rejected later.
  if (digits) {
    v.type = GValue::Type::kNumber;
    v.num = n;
  }
  return v;
}

std::string hostPort(std::string_view host, int64_t port) {
  std::string h(host);
  // An IPv6 address needs brackets, or its last group would read as the port: fe80::1 with 443
  // becomes [fe80::1]:443. A host already in brackets is left alone.
  if (h.find(':') != std::string::npos && !h.starts_with('[')) h = "[" + h + "]";
  return fmt::format("{}:{}", h, port);
}

// Builds the lists held in ProxyConfig; the semicolon is one of the separators at which
// ParseProxyList and Bypassed split them again.
std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ';';
    out += item;
  }
  return out;
}

// ---- kioslaverc ----

// "http://proxy 3128" (KDE writes host and port apart) or "http://proxy:3128" as "proxy:3128".
std::string kdeProxyEntry(std::string_view value) {
  value = TrimSpace(value);
  if (size_t at = value.find("://"); at != std::string_view::npos) value = value.substr(at + 3);
  std::string out(value);
  if (size_t sp = out.find(' '); sp != std::string::npos) {
    std::string port(TrimSpace(std::string_view(out).substr(sp + 1)));
    out = out.substr(0, sp);
    // A missing or zero port leaves the host alone instead of producing "host:" or "host:0".
    if (!port.empty() && port != "0") out += ":" + port;
  }
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// ---- Reading files and running gsettings ----

std::optional<std::string> readFile(const std::string& path) {
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[8192];
  // The size is checked before each read, so short reads can carry the result past the limit by
  // less than one buffer.
  while (out.size() < kMaxOutput) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal that interrupts the read is no error; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The part of the environment the desktop's settings reader needs: where the user's settings and
// the settings schemas live, how to reach the session bus, and the locale. Nothing else, so
// credentials loaded into the process environment never reach the child.
std::vector<std::string> settingsReaderEnv(const std::vector<std::string>& env) {
  static constexpr std::string_view kNames[] = {"PATH",
                                                "HOME",
                                                "USER",
                                                "LOGNAME",
                                                "LANG",
                                                "LANGUAGE",
                                                "DISPLAY",
                                                "WAYLAND_DISPLAY",
                                                "DBUS_SESSION_BUS_ADDRESS"};
  // These families are matched by how the name begins, so GSETTINGS_BACKEND and XDG_CONFIG_HOME
  // pass. The names above must match in full.
  static constexpr std::string_view kPrefixes[] = {"LC_", "XDG_", "GSETTINGS_", "GIO_", "DCONF_"};
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // Only the part before the first equals sign is the name, so a value that contains a kept name
    // does not let its entry through.
    std::string_view key(entry.data(), eq);
    bool keep = false;
    for (std::string_view n : kNames) keep = keep || key == n;
    for (std::string_view p : kPrefixes) keep = keep || key.starts_with(p);
    if (keep) out.push_back(entry);
  }
  return out;
}

// Runs argv through the process layer with the settings reader's share of the facade's
// environment and returns its standard output when it exits with 0 within the limit (and before
// ctx ends) with at most kMaxOutput bytes; otherwise its process tree is killed.
std::optional<std::string> runOutput(const base::Context& ctx, const std::vector<std::string>& argv,
                                     base::Duration limit) {
  std::optional<std::string> program = base::env::LookPath(argv[0]);
  if (!program) return std::nullopt;
  // Derived from ctx, so the run ends at whichever comes first: the caller's end or the limit.
  auto [run_ctx, cancel] = base::WithTimeout(ctx, limit);
  auto cmd = std::make_shared<proc::Command>(
      run_ctx, *program, std::vector<std::string>(argv.begin() + 1, argv.end()));
  // The program is started by the path that LookPath found, while its first argument stays the
  // plain name from argv.
  cmd->Args[0] = argv[0];
  cmd->Env = settingsReaderEnv(base::env::Environ());
  // The writer runs on this thread (inside the run): an answer too long to be a proxy
  // configuration ends the run at once.
  std::string out;
  bool too_long = false;
  cmd->Stdout = proc::Stdio::Writer([&out, &too_long, &cancel](std::string_view data) {
    // More data may still arrive between the cancellation and the end of the run; dropping it
    // keeps out from growing further.
    if (too_long) return;
    out.append(data);
    if (out.size() > kMaxOutput) {
      too_long = true;
      cancel();
    }
  });
  // Bounds the wait for standard output should the reader leave something holding it.
  cmd->WaitDelay = kOutputGrace;
  proc::RunResult run = proc::RunCommand(run_ctx, cmd, proc::RunOptions{});
  cancel();
  // too_long is tested as well as the error, because a program may finish normally before the
  // cancellation reaches it.
  if (run.err || too_long) return std::nullopt;
  return out;
}

// Chooses the settings source from the desktop name on each lookup. It has no fields, so the one
// shared instance can serve several threads.
class LinuxPlatform final : public Platform {
 public:
  std::optional<ProxyConfig> GetProxyConfigForCurrentUser(const base::Context& ctx) override {
    // The variable may list several names, such as "ubuntu:GNOME", hence the search for a part of
    // it below rather than a comparison of the whole.
    std::string desktop = ToLowerASCII(base::env::Get("XDG_CURRENT_DESKTOP"));
    if (desktop.empty()) return std::nullopt;
    if (desktop.find("kde") != std::string::npos) {
      std::string dir = base::env::Get("XDG_CONFIG_HOME");
      if (dir.empty()) {
        std::string home = base::env::Get("HOME");
        if (home.empty()) return std::nullopt;
        // The default configuration folder, used when XDG_CONFIG_HOME is unset or empty.
        dir = home + "/.config";
      }
      std::optional<std::string> text = readFile(dir + "/kioslaverc");
      if (!text) return std::nullopt;
      return ConfigFromKioslaverc(*text);
    }
    std::optional<std::string> out = runOutput(
        ctx, {"gsettings", "list-recursively", "org.gnome.system.proxy"}, kGSettingsLimit);
    if (!out) return std::nullopt;
    return ConfigFromGSettings(*out);
  }

  // Configuration scripts and automatic detection are not evaluated on Linux.
  std::unique_ptr<Session> Open(uint32_t) override { return nullptr; }
};

}  // namespace

// Works in two passes: first each line goes into a map, then the settings that belong to the mode
// are picked. The order of the lines therefore does not matter, and the last of two lines for one
// key wins.
std::optional<ProxyConfig> ConfigFromGSettings(std::string_view output) {
  // (schema, key) -> value
  std::map<std::pair<std::string, std::string>, GValue> values;
  size_t i = 0;
  while (i < output.size()) {
    size_t end = output.find('\n', i);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(i, end - i);
    i = end + 1;
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) continue;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) continue;
    // Only the first two spaces separate fields, so a value keeps its own spaces: from
    // "org.gnome.system.proxy ignore-hosts ['a', 'b']" the value is the whole bracketed list.
    values[{std::string(line.substr(0, sp1)), std::string(line.substr(sp1 + 1, sp2 - sp1 - 1))}] =
        parseGValue(line.substr(sp2 + 1));
  }
  auto get = [&](std::string_view schema, std::string_view key) -> const GValue* {
    auto it = values.find({std::string(schema), std::string(key)});
    return it == values.end() ? nullptr : &it->second;
  };
  const GValue* mode = get("org.gnome.system.proxy", "mode");
  // Without a readable mode there is no configuration at all, unlike mode 'none', which gives an
  // empty one.
  if (!mode || mode->type != GValue::Type::kString) return std::nullopt;
  ProxyConfig cfg;
  if (mode->str == "manual") {
    std::vector<std::string> entries;
    for (std::string_view scheme : {"http", "https", "ftp", "socks"}) {
      std::string schema = "org.gnome.system.proxy." + std::string(scheme);
      const GValue* host = get(schema, "host");
      const GValue* port = get(schema, "port");
      if (!host || host->type != GValue::Type::kString || TrimSpace(host->str).empty()) continue;
      // Port 0 means that no proxy is set for this scheme, so the entry is left out even if a host
      // name remains.
      if (!port || port->type != GValue::Type::kNumber || port->num <= 0) continue;
      entries.push_back(std::string(scheme) + "=" + hostPort(TrimSpace(host->str), port->num));
    }
    cfg.Proxy = joinList(entries);
    if (const GValue* ignore = get("org.gnome.system.proxy", "ignore-hosts")) {
      // A string or number has no items, so an ignore-hosts of such a type yields an empty bypass
      // list.
      cfg.ProxyBypass = joinList(ignore->items);
    }
  } else if (mode->str == "auto") {
    if (const GValue* url = get("org.gnome.system.proxy", "autoconfig-url")) {
      cfg.AutoConfigUrl = std::string(TrimSpace(url->str));
    }
    // Automatic mode without a script URL means detection; with one, the script alone is used.
    cfg.AutoDetect = cfg.AutoConfigUrl.empty();
  }
  return cfg;
}

// Collects the keys of the proxy section first and looks at ProxyType afterwards, so the keys may
// come in any order. As with GNOME, a repeated key takes its last value.
std::optional<ProxyConfig> ConfigFromKioslaverc(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool in_section = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(i, end - i));
    i = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Each header switches the section on or off, so a ProxyType under [General] has no effect.
      in_section = line == "[Proxy Settings]";
      continue;
    }
    if (!in_section) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(TrimSpace(line.substr(0, eq)));
    // Localised or flagged keys ("key[$e]") carry the same setting.
    if (size_t br = key.find('['); br != std::string::npos) key = key.substr(0, br);
    // The line is split at its first equals sign, so a script URL may contain more of them.
    keys[key] = std::string(TrimSpace(line.substr(eq + 1)));
  }
  auto it = keys.find("ProxyType");
  // A file that was read but sets no type gives an empty configuration, not nullopt.
  if (it == keys.end()) return ProxyConfig{};
  ProxyConfig cfg;
  const std::string& type = it->second;
  if (type == "1") {
    std::vector<std::string> entries;
    for (auto [key, scheme] : {std::pair{"httpProxy", "http"}, std::pair{"httpsProxy", "https"},
                               std::pair{"ftpProxy", "ftp"}, std::pair{"socksProxy", "socks"}}) {
      // The lookup adds an empty value for a missing key, which then yields no entry. Adding to a
      // std::map leaves references valid, so type above can still be used.
      std::string entry = kdeProxyEntry(keys[key]);
      if (!entry.empty()) entries.push_back(std::string(scheme) + "=" + entry);
    }
    cfg.Proxy = joinList(entries);
    std::vector<std::string> bypass;
    std::string_view list = keys["NoProxyFor"];
    size_t j = 0;
    // The bound includes the end of the list so that the scan also runs after a closing comma; the
    // empty piece it finds there is skipped. After the last piece j is size + 1 and the loop ends.
    while (j <= list.size()) {
      size_t comma = list.find(',', j);
      if (comma == std::string_view::npos) comma = list.size();
      std::string entry(TrimSpace(list.substr(j, comma - j)));
      j = comma + 1;
      if (entry.empty()) continue;
      // KDE's ".corp" means the domain's hosts.
      if (entry.starts_with('.')) entry = "*" + entry;
      bypass.push_back(entry);
    }
    cfg.ProxyBypass = joinList(bypass);
  } else if (type == "2") {
    cfg.AutoConfigUrl = keys["Proxy Config Script"];
  } else if (type == "3") {
    cfg.AutoDetect = true;
  }
  return cfg;
}

Platform& DefaultPlatform() {
  // Created on the first call; C++ makes this initialisation happen once even when several threads
  // arrive together.
  static LinuxPlatform platform;
  return platform;
}

}  // namespace kestovan::sysproxy
