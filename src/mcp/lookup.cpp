/*
 * Builds and searches the environment a stdio server is launched with, treating it as a list of
 * "NAME=value" strings. PATH handling rests on two layers: envValue and setEnvValue read and write
 * one variable, while splitPathList and mergePathLists take its value apart and put it together
 * without repeats. The shell merge, the command search and the fallback folders are built from
 * these and look at the file system only through isExecutableFile and isDir. The private state
 * step differs in that it creates folders first and sets variables after that. Lists are passed by
 * value and returned, so callers must use the result.
 */
#include "mcp/lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "fileutil/atomic.h"
#include "mcp/shell_path.h"
#include "paths/paths.h"

namespace kestovan::mcp {

namespace lookup_detail {

// The name of an entry, when it has "=".
std::optional<std::string_view> entryName(std::string_view entry) {
  // Only the first "=" splits, so "B=x=y" has the name "B" and the rest stays in the value. The
  // result is a view into entry and lives no longer than it.
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return entry.substr(0, eq);
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

}  // namespace lookup_detail

bool envKeyEqual(std::string_view a, std::string_view b, childenv::EnvNameRules rules) {
  if (rules == childenv::EnvNameRules::Windows) return lookup_detail::asciiEqualFold(a, b);
  return a == b;
}

std::optional<std::string> envValue(const EnvList& env, std::string_view key,
                                    childenv::EnvNameRules rules) {
  // Walking backwards makes the first match the last duplicate, so the search can stop there.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    auto name = lookup_detail::entryName(*it);
    // The + 1 skips the "=". For "C=" the start equals the length, which substr allows and answers
    // with an empty string, so a variable set to nothing differs from one not set.
    if (name && envKeyEqual(*name, key, rules)) return it->substr(name->size() + 1);
  }
  return std::nullopt;
}

EnvList setEnvValue(EnvList env, std::string_view key, std::string_view value,
                    childenv::EnvNameRules rules) {
  // Built before the loop, which moves strings out of env.
  std::string entry = std::string(key) + "=" + std::string(value);
  EnvList out;
  out.reserve(env.size() + 1);
  bool set = false;
  for (auto& e : env) {
    auto name = lookup_detail::entryName(e);
    if (name && envKeyEqual(*name, key, rules)) {
      // Copied rather than moved, though it is pushed at most once here; the move after the loop
      // runs only when this line never did.
      if (!set) out.push_back(entry);
      set = true;
      continue;
    }
    out.push_back(std::move(e));
  }
  if (!set) out.push_back(std::move(entry));
  return out;
}

std::vector<std::string> splitPathList(std::string_view list) {
  std::vector<std::string> out;
  // An empty list has no entries at all, whereas ":" has two empty ones.
  if (list.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t sep = list.find(kPathListSeparator, start);
    // On the last entry sep is npos, and npos - start is still at least the remaining length, so
    // substr takes everything up to the end.
    out.emplace_back(list.substr(start, sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

std::string mergePathLists(std::string_view first, std::string_view second) {
  std::vector<std::string> kept;
  for (std::string_view list : {first, second}) {
    for (auto& entry : splitPathList(list)) {
      if (entry.empty()) continue;
      bool seen = false;
      for (const auto& k : kept) seen = seen || k == entry;
      if (!seen) kept.push_back(std::move(entry));
    }
  }
  std::string out;
  for (const auto& k : kept) {
    // Testing out for emptiness is enough to place separators because kept holds no empty entries.
    if (!out.empty()) out += kPathListSeparator;
    out += k;
  }
  return out;
}

EnvList enrichStdioShellPATH(const base::Context& ctx, EnvList env) {
  std::string shell_path = base::Trimmed(cachedShellPATH(ctx));
  if (shell_path.empty()) return env;
  std::string current = envValue(env, "PATH").value_or("");
  // With the shell's "/s:/usr/bin" and a current "/usr/bin:/bin" this gives "/s:/usr/bin:/bin".
  std::string merged = mergePathLists(shell_path, current);
  // Returning here also leaves duplicate PATH entries alone; setEnvValue would collapse them into
  // the first one's place.
  if (merged == current) return env;
  return setEnvValue(std::move(env), "PATH", merged);
}

std::vector<std::string> executableNames(std::string_view name, std::string_view pathext) {
  size_t last_sep = name.find_last_of("/\\");
  std::string_view base_name =
      last_sep == std::string_view::npos ? name : name.substr(last_sep + 1);
  // Only the part after the last separator counts, so the dot in "node.d/npx" does not stop
  // extensions from being added.
  if (base_name.find('.') != std::string_view::npos) return {std::string(name)};

  if (base::TrimSpace(pathext).empty()) pathext = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> out = {std::string(name)};
  size_t start = 0;
  for (;;) {
    size_t sep = pathext.find(';', start);
    std::string_view ext = base::TrimSpace(pathext.substr(start, sep - start));
    if (!ext.empty()) {
      std::string candidate(name);
      if (ext.front() != '.') candidate += '.';
      candidate += ext;
      bool seen = false;
      // With ".exe;EXE" the second extension becomes "name.EXE", which equals "name.exe" here and
      // is skipped; the spelling met first stays.
      for (const auto& c : out) seen = seen || lookup_detail::asciiEqualFold(c, candidate);
      if (!seen) out.push_back(std::move(candidate));
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // The regular-file test is needed because access with X_OK also succeeds on a folder that may be
  // searched.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

bool isDir(const std::string& path) {
  struct stat st {};
  // The emptiness test must come first, since front() on an empty string is undefined.
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

std::optional<std::string> lookPathInEnv(std::string_view name, const EnvList& env) {
  if (name.empty()) return std::nullopt;
  std::string path_list = envValue(env, "PATH").value_or("");
  for (const auto& dir : splitPathList(path_list)) {
    // An empty entry traditionally means the current folder; skipping it with the relative ones
    // keeps the result independent of where the process runs.
    if (dir.empty() || !paths::IsAbs(dir)) continue;
    // The bare name is the only candidate here (see executableNames).
    std::string candidate = paths::Join({dir, name});
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string stdioFallbackPATH(const EnvList& env) {
  std::vector<std::string> dirs;
  std::string home = envValue(env, "HOME").value_or("");
  if (paths::IsAbs(home)) {
    for (const char* rel :
         {".local/bin", ".npm-global/bin", ".volta/bin", ".bun/bin", ".cargo/bin"}) {
      dirs.push_back(paths::Join({home, rel}));
    }
  }
  dirs.emplace_back("/usr/local/bin");
  dirs.emplace_back("/snap/bin");
  std::string out;
  for (const auto& d : dirs) {
    if (!isDir(d)) continue;
    if (!out.empty()) out += kPathListSeparator;
    out += d;
  }
  return out;
}

bool hasPathSeparator(std::string_view command) {
  return command.find_first_of("/\\") != std::string_view::npos;
}

base::Result<EnvList> prepareMCPPrivateStateForOS(EnvList env, std::string_view os,
                                                  const Spec& spec) {
  std::string root = base::Trimmed(spec.StateDir);
  if (root.empty()) return env;
  const bool windows = os == "windows";
  std::string cache = paths::Join({root, "cache"});
  std::string state = paths::Join({root, "state"});
  std::string tmp = paths::Join({root, "tmp"});
  std::vector<std::string> dirs = {root, cache, state};
  if (!windows) dirs.push_back(tmp);
  // Folders come before variables, so a failure returns while env still has its old values.
  for (const auto& d : dirs) {
    if (base::Error err = fileutil::MkdirAll(d, 0700)) return tl::unexpected(err);
  }
  // os decides about the temporary folder only; these calls compare names by the host's default
  // rules whatever os says.
  env = setEnvValue(std::move(env), "XDG_CACHE_HOME", cache);
  env = setEnvValue(std::move(env), "XDG_STATE_HOME", state);
  env = setEnvValue(std::move(env), "npm_config_cache", paths::Join({cache, "npm"}));
  env = setEnvValue(std::move(env), "UV_CACHE_DIR", paths::Join({cache, "uv"}));
  env = setEnvValue(std::move(env), "BUN_INSTALL_CACHE_DIR", paths::Join({cache, "bun"}));
  if (!windows) {
    for (const char* key : {"TMP", "TEMP", "TMPDIR"}) env = setEnvValue(std::move(env), key, tmp);
  }
  return env;
}

}  // namespace kestovan::mcp
