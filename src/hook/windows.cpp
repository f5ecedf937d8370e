#include "hook/windows.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/unicode.h"
#include "fileutil/encoding/encoding.h"
#include "hook/normalize.h"

namespace kestovan::hook {

namespace {

constexpr std::string_view kBatchPrefix = "cmd.exe /d /s /c ";

bool hasBatchForbidden(std::string_view s) {
  return s.find_first_of("\"%!\r\n") != std::string_view::npos;
}

bool windowsAbsolute(std::string_view p) {
  if (p.starts_with("/") || p.starts_with("\\")) return true;
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p[2] == '\\' || p[2] == '/');
}

// Each run of bytes that is not valid UTF-8 replaced by one U+FFFD.
std::string toValidUTF8(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool in_bad_run = false;
  for (size_t i = 0, n; i < s.size(); i += n) {
    const char32_t r = base::DecodeRune(s, i, n);
    if (r == 0xFFFD && n == 1) {
      if (!in_bad_run) base::AppendRune(out, 0xFFFD);
      in_bad_run = true;
      continue;
    }
    in_bad_run = false;
    out.append(s.substr(i, n));
  }
  return out;
}

// Unicode white space trimmed at both ends of valid UTF-8.
std::string trimUnicodeSpace(std::string_view s) {
  size_t start = 0, n = 0;
  while (start < s.size() && base::IsUnicodeSpace(base::DecodeRune(s, start, n))) start += n;
  size_t end = s.size();
  while (end > start) {
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    if (!base::IsUnicodeSpace(base::DecodeRune(s, back, n)) || back + n != end) break;
    end = back;
  }
  return std::string(s.substr(start, end - start));
}

// The shared decoder's reading of data that is not valid UTF-8: a UTF-8 byte-order mark dropped,
// UTF-16 by mark or by its zero bytes, GB18030 when it decodes as such, else the bytes unchanged.
std::string decodeNonUTF8(std::string_view data) {
  namespace enc = fileutil::encoding;
  switch (enc::DetectQuick(data)) {
    case enc::Kind::UTF8BOM:
      return std::string(data.substr(enc::kUTF8BOM.size()));
    case enc::Kind::UTF16LEBOM:
      return enc::Decode(data, enc::Kind::UTF16LEBOM);
    case enc::Kind::UTF16BEBOM:
      return enc::Decode(data, enc::Kind::UTF16BEBOM);
    default:
      break;
  }
  if (auto [kind, ok] = enc::DetectUTF16NoBOM(data); ok) return enc::Decode(data, kind);
  if (enc::Detect(data).first == enc::Kind::GB18030) return enc::Decode(data, enc::Kind::GB18030);
  return std::string(data);
}

// Whether s (1 to 3 bytes) is the start of one UTF-8 sequence that needs more bytes.
bool incompleteUTF8Start(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (s.size() >= need) return false;
  for (size_t k = 1; k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return false;
  }
  return true;
}

}  // namespace

// ---- cmd.exe forms ------------------------------------------------------------------------------

std::string normalizeWindowsBatchExecutable(std::string_view name) {
  std::string out(base::TrimSpace(name));
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

bool isWindowsBatchExecutable(std::string_view name) {
  const std::string lower = base::ToLowerASCII(name);
  return lower.ends_with(".cmd") || lower.ends_with(".bat");
}

bool isSimpleWindowsBatchTail(std::string_view tail) {
  bool quoted = false;
  for (char c : tail) {
    if (c == '\r' || c == '\n') return false;
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && std::string_view("&();<>|").find(c) != std::string_view::npos) return false;
  }
  return !quoted;
}

std::optional<std::string> windowsBatchCommandLine(std::string_view raw) {
  const std::string_view line = base::TrimSpace(raw);
  if (line.size() <= 1 || line[0] != '"') return std::nullopt;
  const size_t close = line.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string exe = normalizeWindowsBatchExecutable(line.substr(1, close - 1));
  if (!isWindowsBatchExecutable(exe)) return std::nullopt;
  const std::string_view tail = line.substr(close + 1);
  if (!tail.empty() && tail[0] != ' ' && tail[0] != '\t') return std::nullopt;
  if (!isSimpleWindowsBatchTail(tail)) return std::nullopt;
  return fmt::format("{}\"\"{}\"{}\"", kBatchPrefix, exe, tail);
}

std::optional<std::string> renderWindowsBatchArg(std::string_view arg) {
  if (hasBatchForbidden(arg)) return std::nullopt;
  if (arg.empty() || arg.find_first_of(" \t&|;<>()^[]{}='+,~`") != std::string_view::npos) {
    return fmt::format("\"{}\"", arg);
  }
  return std::string(arg);
}

std::optional<std::string> windowsBatchArgvCommandLine(std::string_view program,
                                                       const std::vector<std::string>& args) {
  const std::string exe = normalizeWindowsBatchExecutable(program);
  if (!isWindowsBatchExecutable(exe) || hasBatchForbidden(exe)) return std::nullopt;
  std::string line = fmt::format("{}\"\"{}\"", kBatchPrefix, exe);
  for (const std::string& arg : args) {
    auto rendered = renderWindowsBatchArg(arg);
    if (!rendered) return std::nullopt;
    line += ' ';
    line += *rendered;
  }
  line += '"';
  return line;
}

std::string windowsCmdCommandLine(std::string_view command) {
  return fmt::format("{}\"{}\"", kBatchPrefix, command);
}

std::optional<RawLineProcess> newWindowsBatchCommand(std::string_view line, bool applies) {
  if (!applies) return std::nullopt;
  return RawLineProcess{.CommandLine = std::string(line)};
}

std::optional<RawLineProcess> windowsBatchCommand(std::string_view line) {
  auto raw = windowsBatchCommandLine(line);
  return newWindowsBatchCommand(raw.value_or(""), raw.has_value());
}

std::optional<RawLineProcess> windowsBatchArgvCommand(std::string_view program,
                                                      const std::vector<std::string>& args) {
  auto raw = windowsBatchArgvCommandLine(program, args);
  return newWindowsBatchCommand(raw.value_or(""), raw.has_value());
}

RawLineProcess windowsCmdShellCommand(std::string_view command) {
  return RawLineProcess{.CommandLine = windowsCmdCommandLine(command)};
}

// ---- POSIX shell command strings ----------------------------------------------------------------

bool isBarePOSIXShellWord(std::string_view word) {
  const std::string_view w = base::TrimSpace(word);
  if (w.find_first_of("/\\:") != std::string_view::npos) return false;
  const std::string lower = base::ToLowerASCII(w);
  return lower == "sh" || lower == "sh.exe" || lower == "bash" || lower == "bash.exe";
}

bool bashLongOptionNeedsOperand(std::string_view option) {
  if (option.contains('=')) return false;
  const std::string_view name = option.substr(2);
  return name == "init-file" || name == "rcfile";
}

bool hasCommandStringFlag(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-" || a == "--" || !a.starts_with("-")) return false;
    if (a.starts_with("--")) {
      if (bashLongOptionNeedsOperand(a)) {
        if (i + 1 >= args.size()) return false;
        ++i;
      }
      continue;
    }
    for (size_t k = 1; k < a.size(); ++k) {
      if (a[k] == 'c') return i + 1 < args.size();
      if (a[k] == 'o' || a[k] == 'O') {
        if (k + 1 == a.size()) {
          if (i + 1 >= args.size()) return false;
          ++i;
        }
        break;
      }
    }
  }
  return false;
}

POSIXShellInvocation windowsPOSIXShellArgvInvocationWith(std::string_view program,
                                                         const std::vector<std::string>& args,
                                                         const BashResolver& resolve) {
  POSIXShellInvocation out;
  if (!isBarePOSIXShellWord(program) || !hasCommandStringFlag(args)) return out;
  out.applies = true;
  auto bash = resolve();
  if (!bash) {
    out.err = bash.error();
    return out;
  }
  out.bash = std::move(*bash);
  out.args = args;
  return out;
}

POSIXShellInvocation windowsPOSIXShellInvocationWith(std::string_view line,
                                                     const BashResolver& resolve) {
  SimpleFields parsed = parseSimpleHookCommandFields(line);
  if (!parsed.ok || parsed.fields.size() <= 2) return {};
  const std::vector<std::string> args(parsed.fields.begin() + 1, parsed.fields.end());
  return windowsPOSIXShellArgvInvocationWith(parsed.fields[0], args, resolve);
}

// ---- Git Bash and the default hook shell --------------------------------------------------------

base::Result<std::string> resolvedHookShellPath(sandbox::ShellKind kind, std::string_view path,
                                                const sandbox::ShellEnv& env) {
  std::string name(base::TrimSpace(path));
  if (name.empty()) name = kind == sandbox::ShellKind::kPowerShell ? "powershell" : "bash";
  if (env.look_path) {
    if (std::string found = env.look_path(name); !found.empty()) return found;
  }
  if (windowsAbsolute(name) && env.exists && env.exists(name)) return name;
  return base::Fail(base::Errorf("hook shell {} is not executable", base::Quote(name)));
}

base::Result<std::string> discoverWindowsHookBash(std::string_view configured,
                                                  const sandbox::ShellEnv& env) {
  const sandbox::Shell shell =
      sandbox::ResolveShellWith({.prefer = "bash", .path = std::string(configured)}, nullptr, env);
  if (shell.Kind == sandbox::ShellKind::kBash) {
    if (auto path = resolvedHookShellPath(shell.Kind, shell.Path, env)) return path;
  }
  return base::Fail(base::Errorf("{}", kNoGitBashMessage));
}

WindowsHookShells::WindowsHookShells(std::function<sandbox::ShellEnv()> env)
    : env_(std::move(env)) {}

base::Result<std::string> WindowsHookShells::resolveWindowsHookBash(std::string_view configured) {
  if (!base::TrimSpace(configured).empty()) return discoverWindowsHookBash(configured, env_());
  return cachedWindowsHookBash();
}

base::Result<std::string> WindowsHookShells::cachedWindowsHookBash() {
  std::call_once(bash_once_, [this] { bash_ = discoverWindowsHookBash("", env_()); });
  return bash_;
}

base::Result<sandbox::Shell> WindowsHookShells::cachedWindowsDefaultHookShell() {
  std::call_once(default_once_, [this] {
    const sandbox::ShellEnv env = env_();
    sandbox::Shell shell = sandbox::ResolveShellWith({}, nullptr, env);
    auto path = resolvedHookShellPath(shell.Kind, shell.Path, env);
    if (!path) {
      default_ = base::Fail(base::Errorf("{}", kNoHookShellMessage));
      return;
    }
    shell.Path = std::move(*path);
    default_ = shell;
  });
  return default_;
}

WindowsHookShells& HostWindowsHookShells() {
  static WindowsHookShells shells([] { return sandbox::HostShellEnv(base::Background()); });
  return shells;
}

// ---- Output -------------------------------------------------------------------------------------

std::optional<std::string_view> truncatedUTF8Prefix(std::string_view bytes, bool cut) {
  if (!cut) return std::nullopt;
  for (size_t n = 1; n <= 3 && n <= bytes.size(); ++n) {
    const std::string_view head = bytes.substr(0, bytes.size() - n);
    if (base::ValidUTF8(head) && incompleteUTF8Start(bytes.substr(head.size()))) return head;
  }
  return std::nullopt;
}

std::string decodeHookOutput(std::string_view bytes, bool cut) {
  if (bytes.empty()) return "";
  std::string text;
  if (base::ValidUTF8(bytes)) {
    text = bytes;
  } else if (auto prefix = truncatedUTF8Prefix(bytes, cut)) {
    text = *prefix;
  } else {
    text = decodeNonUTF8(bytes);
  }
  return trimUnicodeSpace(toValidUTF8(text));
}

}  // namespace kestovan::hook
