/*
 * Turns a tool's path argument into a real path and a display path. resolveReadablePath asks the
 * PathResolver first and falls back to joining with the work directory; the ResolvedPath it
 * returns later maps listed paths and error texts back to the token form. Registration and lookup
 * pass tokens through the same normaliser, so their spellings meet in one key, and a shared mutex
 * lets many lookups run beside an occasional registration.
 */
#include "tool/builtin/pathresolve.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/format.h"

namespace kestovan::tool::builtin {

std::string normalizeReadToken(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.starts_with('@')) t.remove_prefix(1);
  std::string out(t);
  std::replace(out.begin(), out.end(), '\\', '/');
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> cleanReadSubpath(std::string_view text, Platform rules) {
  std::string s(base::TrimSpace(text));
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.starts_with('/')) s.erase(0, 1);
  if (s.empty() || s == ".") return std::string(".");
  // Cleaning comes before the local check so that inner ".." elements are settled first: "a/b/.."
  // becomes "a" and passes, while "a/../../x" becomes "../x" and yields none.
  std::string cleaned = cleanWith(rules, s);
  if (cleaned == ".") return std::string(".");
  if (!isLocalWith(rules, cleaned)) return std::nullopt;
  std::replace(cleaned.begin(), cleaned.end(), '\\', '/');
  return cleaned;
}

std::string resolveIn(std::string_view base, std::string_view path, Platform rules) {
  if (base.empty()) return std::string(path);
  if (path.empty() || path == ".") return std::string(base);
  // An absolute path is returned as written, not cleaned; only the join below cleans.
  if (isAbsWith(rules, path)) return std::string(path);
  return joinWith(rules, base, path);
}

void PathResolver::RegisterReadRoot(std::string_view token, std::string_view folder) {
  std::string key = normalizeReadToken(token);
  if (key.empty()) return;
  std::string value = cleanWith(rules_, base::TrimSpace(folder));
  std::unique_lock lock(mu_);
  roots_[key] = std::move(value);
}

std::pair<ResolvedPath, bool> PathResolver::Resolve(std::string_view path) const {
  std::string norm = normalizeReadToken(path);
  if (norm.empty()) return {ResolvedPath{}, false};
  // Held to the end of the method, because match points into roots_ until its texts have been
  // copied out.
  std::shared_lock lock(mu_);
  if (auto it = roots_.find(norm); it != roots_.end()) {
    return {ResolvedPath{it->second, it->first, it->second, it->first, true, rules_}, true};
  }
  // Nested tokens never come from the controller; the longest one wins so the choice is stable.
  const std::pair<const std::string, std::string>* match = nullptr;
  for (const auto& entry : roots_) {
    // The size test guards the index that follows it, and the "/" test keeps a token from matching
    // part of a longer name: "Docs" takes "Docs/a" but not "Docsx/y".
    if (norm.size() > entry.first.size() && norm.starts_with(entry.first) &&
        norm[entry.first.size()] == '/' &&
        (match == nullptr || entry.first.size() > match->first.size())) {
      match = &entry;
    }
  }
  if (match == nullptr) return {ResolvedPath{}, false};
  auto sub = cleanReadSubpath(std::string_view(norm).substr(match->first.size() + 1), rules_);
  // A sub-path that climbs out of the root counts as no match, so resolveReadablePath then treats
  // the whole argument as a workspace path.
  if (!sub) return {ResolvedPath{}, false};
  std::string native = *sub;
  std::replace(native.begin(), native.end(), '/', separatorOf(rules_));
  ResolvedPath out;
  out.Path = joinWith(rules_, match->second, native);
  out.DisplayPath = match->first + "/" + *sub;
  out.Root = match->second;
  out.DisplayRoot = match->first;
  out.External = true;
  out.rules = rules_;
  return {std::move(out), true};
}

std::shared_ptr<PathResolver> NewPathResolver(Platform rules) {
  return std::make_shared<PathResolver>(rules);
}

ResolvedPath resolveReadablePath(std::string_view work_dir, std::string_view path,
                                 const PathResolver* resolver) {
  if (resolver != nullptr) {
    if (auto [resolved, found] = resolver->Resolve(path); found) return resolved;
  }
  std::string p = resolveIn(work_dir, path);
  return ResolvedPath{p, p, p, p, false, HostPlatform()};
}

std::string ResolvedPath::DisplayFor(std::string_view path) const {
  if (!External) return std::string(path);
  // A path equal to Root gives "." and shows as the bare token; one outside Root gives a failure
  // or a non-local result and is shown unchanged.
  auto rel = relWith(rules, Root, path);
  if (!rel) return std::string(path);
  if (*rel == ".") return DisplayRoot;
  if (!isLocalWith(rules, *rel)) return std::string(path);
  std::string out = DisplayRoot + "/" + *rel;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string ResolvedPath::ErrorText(const base::Error& err) const {
  if (!err) return "";
  std::string text = err.Message();
  // An empty Root would be found at every position without moving pos forward, and the loop below
  // would not end.
  if (!External || Root.empty()) return text;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(Root, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += DisplayRoot;
    // Continues after the hit in the source text, so an inserted token is not searched again.
    pos = hit + Root.size();
  }
  out.append(text, pos);
  return out;
}

bool skipDirName(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kSkip = {
      ".git",   ".svn",  ".hg",         ".jj",         "node_modules",
      "vendor", ".venv", "__pycache__", ".mypy_cache", ".pytest_cache"};
  // Whole names are compared, so ".github" is not taken for ".git".
  return std::find(kSkip.begin(), kSkip.end(), name) != kSkip.end();
}

}  // namespace kestovan::tool::builtin
