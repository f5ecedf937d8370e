// The cross-project text search of "/search all": ripgrep over the project roots when "rg" is on
// PATH, else a walk of the files. The query from the chat reaches ripgrep as one argument after
// "--", never through a shell, and is matched literally.
//
// The walk opens every entry relative to its folder without following links (as ripgrep does by
// default), so a link inside a project never leads the search outside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "bot/gateway.h"
#include "bot/index.h"
#include "bot/model.h"
#include "fileutil/fd.h"
#include "proc/command.h"
#include "proc/run.h"

namespace kestovan::bot {

namespace {

constexpr off_t kMaxSearchFileSize = 1 << 20;

// Folders the walk does not enter (unless one is a search root itself).
bool skippedSearchDir(std::string_view name) {
  static const std::set<std::string_view> kSkipped = {".git",  "dist",   ".next",       "build",
                                                      ".cache", "vendor", "node_modules"};
  return kSkipped.count(name) > 0;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

botProjectSearchResult makeHit(const std::vector<botProjectEntry>& projects, std::string path,
                               int line, std::string_view text) {
  botProjectSearchResult hit;
  hit.Path = canonicalBotPath(path);
  if (auto p = botProjectForPath(projects, hit.Path)) {
    hit.ProjectID = p->ID;
    hit.ProjectName = p->Name;
  }
  hit.Line = line;
  hit.Text = botTrimmed(text);
  return hit;
}

// ---- ripgrep's JSON lines ----

// A member of an object: none when absent or null; the outer optional is empty when the value has
// the wrong type (the record cannot be read).
template <class T>
std::optional<std::optional<T>> member(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::optional<T>();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<T>();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::nullopt;
    return std::optional<T>(it->template get<std::string>());
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (!it->is_number_integer()) return std::nullopt;
    return std::optional<T>(it->template get<int64_t>());
  } else {
    if (!it->is_object()) return std::nullopt;
    return std::optional<T>(*it);
  }
}

struct rgMatch {
  std::string path;
  int64_t line = 0;
  std::string text;
};

// One line of ripgrep's output: none for a value that cannot be read, else whether it is a match
// (and its fields).
std::optional<std::optional<rgMatch>> readRgValue(std::string_view line) {
  auto value = base::ParseJson(line);
  if (!value || !value->is_object()) return std::nullopt;
  auto type = member<std::string>(*value, "type");
  auto data = member<base::Json>(*value, "data");
  if (!type || !data) return std::nullopt;
  if (type->value_or("") != "match") return std::optional<rgMatch>();
  const base::Json d = data->value_or(base::Json::object());
  auto path = member<base::Json>(d, "path");
  auto lines = member<base::Json>(d, "lines");
  auto number = member<int64_t>(d, "line_number");
  if (!path || !lines || !number) return std::nullopt;
  auto path_text = member<std::string>(path->value_or(base::Json::object()), "text");
  auto line_text = member<std::string>(lines->value_or(base::Json::object()), "text");
  if (!path_text || !line_text) return std::nullopt;
  rgMatch m;
  m.path = path_text->value_or("");
  m.line = number->value_or(0);
  m.text = line_text->value_or("");
  return std::optional<rgMatch>(std::move(m));
}

// Reads ripgrep's output line by line as it arrives: one JSON value a line, matches become hits,
// and the reading stops at the hit limit or at the first value that cannot be read.
struct rgReader {
  explicit rgReader(size_t limit) : limit(limit), done(limit == 0) {}

  size_t limit;
  std::vector<rgMatch> matches;
  std::string pending;  // the start of a line whose end has not arrived
  bool done;

  void Write(std::string_view data) {
    while (!done && !data.empty()) {
      const size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(data);
        return;
      }
      if (pending.empty()) {
        readLine(data.substr(0, nl));
      } else {
        pending.append(data.substr(0, nl));
        std::string line = std::move(pending);
        pending.clear();
        readLine(line);
      }
      data.remove_prefix(nl + 1);
    }
  }

  // The last line, when the output does not end with a line feed.
  void Finish() {
    if (!done && !pending.empty()) readLine(pending);
    pending.clear();
    done = true;
  }

 private:
  void readLine(std::string_view line) {
    if (base::TrimUnicodeSpace(line).empty()) return;
    auto value = readRgValue(line);
    if (!value) {
      stop();
      return;
    }
    if (!*value) return;
    matches.push_back(std::move(**value));
    if (matches.size() >= limit) stop();
  }

  void stop() {
    done = true;
    pending.clear();
    pending.shrink_to_fit();
  }
};

// ---- the walk ----

struct walker {
  const base::Context& ctx;
  const std::vector<botProjectEntry>& projects;
  std::string lowerQuery;
  size_t limit;
  std::vector<botProjectSearchResult> hits;
  base::Error err;

  bool full() const { return hits.size() >= limit; }

  // Searches one open regular file; the descriptor is closed by the caller.
  void searchFile(int fd, const std::string& path) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSearchFileSize) return;
    std::string content(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < content.size()) {
      ssize_t n = ::read(fd, content.data() + got, content.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    content.resize(got);
    // Lower-casing maps code point by code point and keeps every line feed, so the lines of the
    // lower-cased text are those of the original, one for one.
    const std::string lower = base::ToLowerUnicode(content);
    std::string_view low(lower);
    std::string_view orig(content);
    size_t low_start = 0, orig_start = 0;
    int line = 1;
    size_t pos = low.find(lowerQuery);
    while (pos != std::string_view::npos) {
      // Move both cursors to the line that holds pos.
      for (;;) {
        size_t low_end = low.find('\n', low_start);
        if (low_end == std::string_view::npos || low_end >= pos) break;
        low_start = low_end + 1;
        size_t orig_end = orig.find('\n', orig_start);
        orig_start = orig_end == std::string_view::npos ? orig.size() : orig_end + 1;
        ++line;
      }
      size_t orig_end = orig.find('\n', orig_start);
      std::string_view text = orig.substr(
          orig_start, orig_end == std::string_view::npos ? std::string_view::npos
                                                         : orig_end - orig_start);
      hits.push_back(makeHit(projects, path, line, text));
      if (full()) return;
      size_t low_end = low.find('\n', pos);
      if (low_end == std::string_view::npos) return;
      pos = low.find(lowerQuery, low_end + 1);
    }
  }

  // Walks the open folder fd (path: its canonical path); false when the walk must end.
  bool walkDir(int fd, const std::string& path) {
    if (ctx.Done()) {
      err = ctx.Err();
      return false;
    }
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return true;
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
      ::close(dup);
      return true;
    }
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (struct dirent* e = ::readdir(dir)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      entries.emplace_back(std::string(name), e->d_type);
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end());

    for (const auto& [name, type] : entries) {
      if (ctx.Done()) {
        err = ctx.Err();
        return false;
      }
      unsigned char kind = type;
      if (kind == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      const std::string child = joinPath(path, name);
      if (kind == DT_DIR) {
        if (skippedSearchDir(name)) continue;
        fileutil::Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        if (!walkDir(sub.get(), child)) return false;
      } else if (kind == DT_REG) {
        fileutil::Fd file(
            ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file) continue;
        searchFile(file.get(), child);
        if (full()) return false;
      }
      // Links, devices, sockets and pipes are passed over.
    }
    return true;
  }
};

}  // namespace

base::Result<std::vector<botProjectSearchResult>> searchBotProjectsWithRG(
    const base::Context& ctx, const std::string& rg, const std::vector<botProjectEntry>& projects,
    const std::vector<std::string>& roots, std::string_view query, int limit) {
  std::vector<std::string> args = {"--json",   "--color",         "never", "--fixed-strings",
                                   "--max-count", "3",            "--max-filesize", "1M",
                                   "--glob",   "!.git",           "--glob", "!node_modules",
                                   "--glob",   "!dist",           "--glob", "!build",
                                   "--glob",   "!vendor",         "--"};
  args.emplace_back(query);
  args.insert(args.end(), roots.begin(), roots.end());

  // The output is read as it arrives and kept only up to the value that ends the reading, so a
  // search whose matches are many or long (minified files) holds no more than the hits and one
  // line of output, however much ripgrep prints.
  auto reader = std::make_shared<rgReader>(static_cast<size_t>(limit));
  auto cmd = std::make_shared<proc::Command>(ctx, rg, std::move(args));
  cmd->Stdin = proc::Stdio::Null();
  cmd->Stdout = proc::Stdio::Writer([reader](std::string_view data) { reader->Write(data); });
  cmd->Stderr = proc::Stdio::Null();
  proc::RunResult run = proc::RunCommand(ctx, cmd, proc::RunOptions{});
  if (run.err) {
    if (!ctx.Done() && proc::ExitCode(run.err) == 1) return std::vector<botProjectSearchResult>{};
    return base::Fail(base::Errorf("rg failed: {}", ctx.Done() ? ctx.Err() : run.err));
  }
  reader->Finish();
  std::vector<botProjectSearchResult> hits;
  hits.reserve(reader->matches.size());
  for (const rgMatch& m : reader->matches) {
    hits.push_back(makeHit(projects, m.path, static_cast<int>(m.line), m.text));
  }
  return hits;
}

base::Result<std::vector<botProjectSearchResult>> searchBotProjectsFallback(
    const base::Context& ctx, const std::vector<botProjectEntry>& projects,
    const std::vector<std::string>& roots, std::string_view query, int limit) {
  walker w{ctx, projects, base::ToLowerUnicode(query), static_cast<size_t>(limit), {}, {}};
  for (const std::string& root : roots) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    // The root itself is entered whatever its name, and through a link when it is one.
    fileutil::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) w.walkDir(fd.get(), root);
    if (w.err) return base::Fail(w.err);
    if (w.full()) break;
  }
  return std::move(w.hits);
}

base::Result<std::vector<botProjectSearchResult>> searchBotProjects(
    const base::Context& ctx, const std::vector<botProjectEntry>& projects, std::string_view query,
    int limit) {
  const std::string trimmed = botTrimmed(query);
  if (base::RuneCount(trimmed) < 2) return base::Fail(base::NewError("检索词至少需要 2 个字符"));
  std::vector<std::string> roots;
  std::set<std::string> seen;
  for (const botProjectEntry& p : projects) {
    std::string root = canonicalBotPath(p.Root);
    if (root.empty() || !seen.insert(root).second) continue;
    struct stat st;
    if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) roots.push_back(std::move(root));
  }
  if (roots.empty()) return base::Fail(base::NewError("没有可检索的项目目录"));
  if (limit <= 0) limit = kBotListLimit;
  if (auto rg = base::env::LookPath("rg")) {
    return searchBotProjectsWithRG(ctx, *rg, projects, roots, trimmed, limit);
  }
  return searchBotProjectsFallback(ctx, projects, roots, trimmed, limit);
}

}  // namespace kestovan::bot
