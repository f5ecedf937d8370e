/*
 * Removes settings that are no longer used, both from a loaded Config and from the configuration
 * files on disk. A disk migration for a root visits the user file and then the project file; for
 * each it takes the edit lock, reads the text, passes it to a stripper and writes it back only if
 * a line was dropped. The strippers differ just in section and keys, and share one line scanner
 * that tracks the current section and whether a multi-line string is open. That tracking keeps
 * text inside a string from being taken for a header or a key.
 */
#include "config/retired.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <vector>

#include "base/format.h"
#include "config/editlock.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::config {
namespace {

std::string_view trim(std::string_view s) { return base::TrimSpace(s); }

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The size check must come first: with a suffix longer than s the subtraction would wrap around
// and substr would throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string cleanRoot(std::string_view root) {
  if (root.empty() || root == ".") return ".";
  return paths::CleanPath(root);
}

// Stops at the first file that fails. The user file comes first, so a failure in the project file
// can be returned together with changed set to true.
MigrationResult migrateForRoot(const base::Context& ctx, std::string_view root,
                               const ConfigTextStripper& stripper, std::string_view what) {
  std::string r = cleanRoot(root);
  std::vector<std::string> files;
  if (std::string user = paths::userConfigLoadPath(); !user.empty()) files.push_back(user);
  files.push_back(r == "." ? std::string("kestovan.toml") : paths::Join({r, "kestovan.toml"}));
  std::set<std::string> seen;
  MigrationResult out;
  for (const std::string& file : files) {
    // When both entries clean to the same path, the file is handled once.
    if (!seen.insert(paths::CleanPath(file)).second) continue;
    auto changed = migrateRetiredConfigKeysFile(ctx, file, stripper);
    if (!changed) {
      out.err = base::Errorf("migrate deprecated {} in {}: {}", what, file, changed.error());
      return out;
    }
    out.changed = out.changed || *changed;
  }
  return out;
}

}  // namespace

void normalizeLegacyEffort(Config& cfg) {
  for (ProviderEntry& p : cfg.providers) {
    // The trimmed, lower-cased text is used just for the comparison, so another effort such as "
    // High " keeps its spelling.
    if (base::ToLowerASCII(trim(p.effort)) == "off") p.effort.clear();
  }
}

bool normalizeLegacyAgentStepLimits(Config& cfg) {
  // Read before the reset below, which would otherwise make the answer false every time.
  bool had = cfg.agent.max_steps != 0 || cfg.agent.planner_max_steps != 0;
  cfg.agent.max_steps = 0;
  cfg.agent.planner_max_steps = 0;
  return had;
}

bool normalizeRetiredAutoPlan(Config& cfg) {
  std::string plan = base::ToLowerASCII(trim(cfg.agent.auto_plan));
  // Decided from the old values. A blank or "OFF" auto_plan is still rewritten to "off" below, but
  // is not reported as a change.
  bool changed = (!plan.empty() && plan != "off") || !trim(cfg.agent.auto_plan_classifier).empty();
  cfg.agent.auto_plan = "off";
  cfg.agent.auto_plan_classifier.clear();
  return changed;
}

void normalizeLegacyMCPTiers(Config& cfg) {
  for (PluginEntry& p : cfg.plugins) p.tier.clear();
}

MigrationResult MigrateLegacyAgentStepLimitsForRoot(const base::Context& ctx,
                                                    std::string_view root) {
  return migrateForRoot(ctx, root, stripLegacyAgentStepLimitLines, "agent step limits");
}

MigrationResult MigrateLegacyRedactToolOutputForRoot(const base::Context& ctx,
                                                     std::string_view root) {
  return migrateForRoot(ctx, root, stripLegacyRedactToolOutputLines, "redact_tool_output");
}

MigrationResult MigrateLegacyMemoryCompilerForRoot(const base::Context& ctx,
                                                   std::string_view root) {
  return migrateForRoot(ctx, root, stripLegacyMemoryCompilerLines, "memory_compiler");
}

base::Result<bool> migrateLegacyMCPTiersFile(const base::Context& ctx, std::string_view path) {
  return migrateRetiredConfigKeysFile(ctx, path, stripLegacyMCPTierLines);
}

base::Result<bool> migrateRetiredConfigKeysFile(const base::Context& ctx, std::string_view path,
                                                const ConfigTextStripper& stripper) {
  // Held in a local until the function returns, so the read, the strip and the write happen under
  // one lock and an edit made under the same lock cannot fall between them.
  auto lock = LockConfigFileEdits(ctx, path);
  if (!lock) return base::Fail(lock.error());

  auto st = statConfigPath(path);
  if (!st) return base::Fail(st.error());
  if (!st->exists) return false;
  // This second stat supplies the mode bits for the rewrite.
  struct stat info {};
  if (::stat(st->path.c_str(), &info) != 0) {
    // Saved at once, because building the message may allocate and change errno.
    const int err = errno;
    return base::Fail(base::ErrnoError("stat " + st->path, err));
  }
  auto text = fileutil::encoding::ReadFileUTF8(st->path);
  if (!text) return base::Fail(text.error());
  auto [next, changed] = stripper(*text);
  // Returning before the write leaves an unchanged file in its own encoding, since next is UTF-8
  // text.
  if (!changed) return false;
  // The mask keeps the permission, set-id and sticky bits and drops the file type bits.
  if (base::Error err = fileutil::AtomicWriteFile(ctx, st->path, next, info.st_mode & 07777)) {
    return base::Fail(err);
  }
  return true;
}

std::pair<std::string, bool> stripLegacyAgentStepLimitLines(std::string_view text) {
  return stripTOMLKeyLines(text, "agent", {"max_steps", "planner_max_steps"});
}

std::pair<std::string, bool> stripLegacyRedactToolOutputLines(std::string_view text) {
  return stripTOMLKeyLines(text, "secrets", {"redact_tool_output"});
}

std::pair<std::string, bool> stripLegacyMemoryCompilerLines(std::string_view text) {
  return stripTOMLKeyLines(text, "agent", {"memory_compiler"});
}

// "plugins" matches [[plugins]] and [plugins] alike, because the header parser returns the same
// name for both. A tier in [plugins.env] stays.
std::pair<std::string, bool> stripLegacyMCPTierLines(std::string_view text) {
  return stripTOMLKeyLines(text, "plugins", {"tier"});
}

std::pair<std::string, bool> stripTOMLKeyLines(std::string_view text, std::string_view section,
                                               std::initializer_list<std::string_view> keys) {
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  // Each kept line except the first is preceded by a newline, so a final newline is kept or absent
  // as in the input. A flag is needed because testing out for emptiness would lose a leading blank
  // line.
  bool first = true;
  std::string current;
  int state = 0;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    bool keep = true;
    // The line starts inside a multi-line string: it is kept, and not searched for headers or
    // keys.
    if (state != 0) {
      state = advanceTOMLStringState(state, line);
    } else {
      if (std::string header = tomlSectionHeader(line); !header.empty()) current = header;
      int end = advanceTOMLStringState(0, line);
      // A line that opens a multi-line string without closing it is kept even if its key matches,
      // since dropping it would leave the rest of the string behind as broken TOML.
      if (current == section && end == 0) {
        for (std::string_view key : keys) {
          if (isTOMLKeyAssignment(line, key)) {
            keep = false;
            changed = true;
            break;
          }
        }
      }
      state = end;
    }
    if (keep) {
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {std::move(out), changed};
}

std::string tomlSectionHeader(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() != '[') return "";
  // Cuts a trailing comment, so " [[ plugins ]] # c" becomes "[[ plugins ]]" and then "plugins".
  if (size_t hash = t.find('#'); hash != std::string_view::npos) t = trim(t.substr(0, hash));
  if (startsWith(t, "[[") && endsWith(t, "]]") && t.size() >= 4) {
    return std::string(trim(t.substr(2, t.size() - 4)));
  }
  // A name that is not empty makes the caller leave the previous section, so later keys are not
  // counted as part of it.
  if (!endsWith(t, "]")) return "other";
  return std::string(trim(t.substr(1, t.size() - 2)));
}

bool isTOMLKeyAssignment(std::string_view line, std::string_view key) {
  std::string_view t = trim(line);
  if (startsWith(t, "#") || !startsWith(t, key)) return false;
  // Checking for "=" right after the key rejects longer names: for max_steps_extra the rest begins
  // with "_extra".
  return startsWith(trim(t.substr(key.size())), "=");
}

int advanceTOMLStringState(int state, std::string_view line) {
  size_t i = 0;
  const size_t n = line.size();
  auto at = [&](size_t pos, std::string_view s) { return line.substr(pos, s.size()) == s; };
  while (i < n) {
    if (state == 1) {
      if (line[i] == '\\') {
        // Skips the escaped character as well, so a backslash before three quotes uses up the
        // first and the two left do not close the string. The index may pass n, which just ends
        // the loop.
        i += 2;
      } else if (at(i, "\"\"\"")) {
        state = 0;
        i += 3;
      } else {
        ++i;
      }
    } else if (state == 2) {
      if (at(i, "'''")) {
        state = 0;
        i += 3;
      } else {
        ++i;
      }
    } else {
      char c = line[i];
      if (c == '#') break;
      // Triple quotes are tested before single ones; otherwise the first two would be read as an
      // empty string.
      if (at(i, "\"\"\"")) {
        state = 1;
        i += 3;
      } else if (at(i, "'''")) {
        state = 2;
        i += 3;
      } else if (c == '"') {
        // Walks over a one-line string, so a "#" or triple apostrophes inside it have no effect.
        // If the closing quote is missing, the scan runs to the end of the line and the state
        // stays 0.
        ++i;
        while (i < n && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
        ++i;
      } else if (c == '\'') {
        ++i;
        while (i < n && line[i] != '\'') ++i;
        ++i;
      } else {
        ++i;
      }
    }
  }
  return state;
}

}  // namespace kestovan::config
