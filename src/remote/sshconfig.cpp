/*
 * Resolves the settings of a host alias and collects the aliases a configuration file offers.
 * LoadSSHConfig makes two separate passes over the file: discoverSSHAliases gathers Host words
 * leniently, and ParsedSSHConfig::Decode builds the ordered blocks that Get and GetAll scan.
 * EffectiveWithError asks ssh -G first and turns to those blocks when there is no runner or no ssh
 * program; other failures come back as errors. Results are cached per alias under effectiveMu, but
 * the source's public fields are read without it, so set them before sharing the source.
 */
#include "remote/sshconfig.h"

#include <glob.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "fileutil/atomic.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "proc/command.h"
#include "remote/target.h"

namespace kestovan::remote {

namespace {

constexpr size_t kMaxLine = 64 * 1024;
// Depth counts from 0 for the top file, so files at depths 1 to 5 are read and an Include inside a
// depth 5 file is ignored. decodeInto tests before it descends and discoverSSHAliases on entry,
// hence ">=" in the one and ">" in the other.
constexpr int kMaxIncludeDepth = 5;
constexpr auto kOpenSSHTimeout = std::chrono::seconds(15);
constexpr std::string_view kDefaultIdentityFile = "~/.ssh/identity";

const base::Error ErrLineTooLong = base::NewError("line too long");

// Splits text into lines (without "\n" or a final "\r"); fails on a line longer than 64 KiB.
base::Result<std::vector<std::string_view>> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxLine) return base::Fail(ErrLineTooLong);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The line without a trailing comment: a "#" outside a quoted run ends it.
std::string_view cutComment(std::string_view line) {
  // A "#" needs no blank before it: "web#1" is cut to "web", while "'a#b' # c" keeps "'a#b' ".
  // After an unclosed quote the whole line is kept, so splitArguments can still see that quote.
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

// The keyword and the rest of a trimmed, comment-free line: the keyword ends at a blank or an
// "="; one "=" with blanks around it counts as a blank.
std::pair<std::string_view, std::string_view> splitKeyword(std::string_view line) {
  size_t end = 0;
  while (end < line.size() && !isBlank(line[end]) && line[end] != '=') ++end;
  std::string_view keyword = line.substr(0, end);
  std::string_view rest = line.substr(end);
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '=') {
    rest.remove_prefix(1);
    while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  }
  return {keyword, base::TrimSpace(rest)};
}

std::vector<std::string> splitBlanks(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string trimQuotes(std::string_view word) {
  while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  return std::string(word);
}

// Blank-separated arguments where a run quoted by "'" or a double quote (closed by the same
// character) is part of one argument, without its quotes; none when a quote is not closed.
std::optional<std::vector<std::string>> splitArguments(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    if (i >= s.size()) break;
    // A quote opens or closes a run without ending the word: a"b c"d e gives "ab cd" and "e". The
    // other quote character is literal inside a run, and "" alone gives an empty argument, not
    // none.
    std::string word;
    char quote = 0;
    while (i < s.size() && (quote != 0 || !isBlank(s[i]))) {
      if (quote != 0 && s[i] == quote) {
        quote = 0;
      } else if (quote == 0 && (s[i] == '"' || s[i] == '\'')) {
        quote = s[i];
      } else {
        word += s[i];
      }
      ++i;
    }
    if (quote != 0) return std::nullopt;
    out.push_back(std::move(word));
  }
  return out;
}

// A Host pattern: "*" any run, "?" one character, letter case ignored.
bool matchPattern(std::string_view text, std::string_view pattern) {
  // Greedy match that remembers just the latest "*". On a mismatch that star takes one more
  // character and the match resumes behind it. For "web12" against "w*2" the star takes nothing,
  // then "e", "eb" and "eb1", after which "2" matches and both ends are reached. Earlier stars
  // need no retry, as the later one can absorb the same text.
  size_t t = 0, p = 0, star_p = std::string_view::npos, star_t = 0;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star_p = p++;
      star_t = t;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// An Include word: quotes trimmed, home-expanded, a relative pattern under ~/.ssh (left
// relative when the home folder is unknown), expanded as a glob (errors ignored).
std::vector<std::string> includeMatches(std::string_view word) {
  std::string pattern = expandHome(trimQuotes(word));
  if (!paths::IsAbs(pattern)) {
    if (std::string home = paths::userHomeDir(); !home.empty()) {
      pattern = paths::Join({home, ".ssh", pattern});
    }
  }
  std::vector<std::string> out;
  glob_t g{};
  // glob sorts its matches, so included files are read in name order, and with the first value
  // winning an earlier name takes precedence. A pattern without a match returns non-zero and gives
  // an empty list.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

std::string absOrSame(const std::string& path) {
  auto abs = paths::Abs(path);
  return abs ? *abs : path;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  for (const auto& s : list) {
    if (s == item) return true;
  }
  return false;
}

bool equalFold(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// A decimal port from 1 to 65535; 0 otherwise.
int portOrZero(std::string_view text) {
  auto port = parsePort(text);
  return port ? *port : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Our own reader of the configuration file.

base::Result<ParsedSSHConfig> ParsedSSHConfig::Decode(std::string_view text) {
  ParsedSSHConfig out;
  // Block 0 has no patterns and holds what stands before the first Host line. It also ensures that
  // blocks_.back() is valid throughout decodeInto.
  out.blocks_.push_back({});
  std::vector<std::string> visited;
  if (auto err = out.decodeInto(text, 0, visited, -1)) return base::Fail(err);
  return out;
}

base::Error ParsedSSHConfig::decodeInto(std::string_view text, int depth,
                                        std::vector<std::string>& visited, int outer) {
  auto lines = splitLines(text);
  if (!lines) return base::Errorf("ssh config: {}", lines.error());
  for (size_t n = 0; n < lines->size(); ++n) {
    std::string_view line = base::TrimSpace(cutComment(base::TrimSpace((*lines)[n])));
    if (line.empty()) continue;
    auto [keyword_text, rest] = splitKeyword(line);
    std::string keyword = base::ToLowerASCII(keyword_text);
    auto args = splitArguments(rest);
    if (!args) return base::Errorf("ssh config: line {}: unclosed quote", n + 1);
    if (keyword == "host") {
      if (args->empty()) return base::Errorf("ssh config: line {}: host without patterns", n + 1);
      blocks_.push_back({*args, false, {}, outer});
    } else if (keyword == "match") {
      // The block is kept although it never applies: it collects the settings below the Match
      // line, which would otherwise fall into the block before it.
      blocks_.push_back({{}, true, {}, outer});
    } else if (keyword == "include") {
      if (depth >= kMaxIncludeDepth) continue;
      // What the included file holds applies only where the enclosing block does.
      const Block enclosing = blocks_.back();
      // An index for the nested blocks and a copy for the block reopened below, because the
      // recursive calls can grow blocks_ and invalidate references into it.
      const int enclosing_index = static_cast<int>(blocks_.size()) - 1;
      const size_t before = blocks_.size();
      for (const auto& word : *args) {
        for (const auto& match : includeMatches(word)) {
          std::string key = absOrSame(match);
          if (contains(visited, key)) continue;
          visited.push_back(key);
          auto data = fileutil::ReadRegularFile(match);
          if (!data) continue;  // an unreadable include is ignored
          if (auto err = decodeInto(*data, depth + 1, visited, enclosing_index)) return err;
          visited.pop_back();
        }
      }
      // The included file's Host blocks end with it: what follows belongs to the enclosing one.
      if (blocks_.size() != before) {
        // A new block with the same patterns, rather than a return to the old one, keeps file
        // order: in "Host a", "Include x", "User u", a User that x sets for a is found before u.
        blocks_.push_back({enclosing.patterns, enclosing.match, {}, enclosing.outer});
      }
    } else if (!args->empty()) {
      // Quotes are gone by now, and blanks between arguments become one. A keyword without
      // arguments is dropped, while one given as "" stores an empty value that Get returns in
      // place of the default.
      std::string value;
      for (const auto& a : *args) {
        if (!value.empty()) value += ' ';
        value += a;
      }
      blocks_.back().settings.push_back({std::move(keyword), std::move(value)});
    }
  }
  return {};
}

// A negated pattern that matches rules the block out wherever it stands, and negations alone never
// select: "Host *.lan !db.lan" takes web.lan but not db.lan, and "Host !db.lan" takes nothing. The
// walk over outer ends because an enclosing block always has a lower index than the blocks its
// Include adds.
bool ParsedSSHConfig::applies(const Block& block, std::string_view alias) const {
  if (block.match) return false;
  if (block.outer >= 0 && !applies(blocks_[static_cast<size_t>(block.outer)], alias)) return false;
  if (block.patterns.empty()) return true;
  bool matched = false;
  for (const auto& pattern : block.patterns) {
    if (pattern.starts_with('!')) {
      if (matchPattern(alias, std::string_view(pattern).substr(1))) return false;
    } else if (matchPattern(alias, pattern)) {
      matched = true;
    }
  }
  return matched;
}

namespace {
std::string defaultValue(std::string_view keyword) {
  if (keyword == "port") return "22";
  if (keyword == "identityfile") return std::string(kDefaultIdentityFile);
  return "";
}
}  // namespace

std::string ParsedSSHConfig::Get(std::string_view alias, std::string_view keyword) const {
  std::string key = base::ToLowerASCII(keyword);
  for (const auto& block : blocks_) {
    if (!applies(block, alias)) continue;
    for (const auto& s : block.settings) {
      if (s.keyword == key) return s.value;
    }
  }
  return defaultValue(key);
}

std::vector<std::string> ParsedSSHConfig::GetAll(std::string_view alias,
                                                 std::string_view keyword) const {
  std::string key = base::ToLowerASCII(keyword);
  std::vector<std::string> out;
  for (const auto& block : blocks_) {
    if (!applies(block, alias)) continue;
    for (const auto& s : block.settings) {
      if (s.keyword == key) out.push_back(s.value);
    }
  }
  if (out.empty()) {
    if (std::string def = defaultValue(key); !def.empty()) out.push_back(std::move(def));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// `ssh -G`.

base::Result<std::string> runOpenSSHEffectiveConfig(const base::Context& ctx,
                                                    const std::string& config_path,
                                                    const std::string& alias) {
  std::vector<std::string> args = {"-G"};
  // A blank path leaves out "-F", and ssh then searches its usual user and system files.
  if (!base::TrimSpace(config_path).empty()) {
    args.push_back("-F");
    args.push_back(config_path);
  }
  // Ends the options, so an alias beginning with "-" is taken as a host name.
  args.push_back("--");
  args.push_back(alias);
  proc::Command cmd(ctx, "ssh", std::move(args));
  auto out = proc::Capture::New();
  cmd.Stdout = out->AsStdio();
  cmd.Stderr = proc::Stdio::Null();
  cmd.Stdin = proc::Stdio::Null();
  cmd.WaitDelay = std::chrono::seconds(1);
  if (auto err = cmd.Run())
    return base::Fail(base::Errorf("ssh -G {}: {}", base::Quote(alias), err));
  return out->String();
}

base::Result<EffectiveSSHConfig> parseOpenSSHEffectiveConfig(std::string_view output,
                                                             const std::string& alias) {
  auto lines = splitLines(output);
  if (!lines) return base::Fail(lines.error());
  EffectiveSSHConfig eff;
  for (std::string_view raw : *lines) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string keyword = base::ToLowerASCII(line.substr(0, space));
    std::string value = base::Trimmed(line.substr(space + 1));
    if (keyword == "port") {
      if (int port = portOrZero(value)) eff.Port = port;
    } else if (keyword == "user") {
      eff.User = value;
    } else if (keyword == "hostname") {
      eff.HostName = value;
    } else if (keyword == "proxyjump") {
      if (!equalFold(value, "none")) eff.ProxyJump = value;
    } else if (keyword == "identityfile") {
      if (equalFold(value, "none")) {
        eff.IdentityFileNone = true;
      } else if (!value.empty()) {
        eff.IdentityFiles.push_back(expandHome(value));
      }
    } else if (keyword == "identitiesonly") {
      eff.IdentitiesOnly = equalFold(value, "yes");
    }
  }
  // On success HostName is never empty for a non-blank alias; EffectiveWithError takes an empty
  // one as the sign that ssh gave no answer.
  if (eff.HostName.empty()) eff.HostName = alias;
  return eff;
}

// ---------------------------------------------------------------------------------------------
// The source.

SSHConfigSource::SSHConfigSource() : resolveOpenSSH(runOpenSSHEffectiveConfig) {}

EffectiveSSHConfig SSHConfigSource::parserEffective(const std::string& alias) const {
  EffectiveSSHConfig eff;
  if (!cfg) {
    eff.HostName = alias;
    return eff;
  }
  eff.HostName = base::Trimmed(cfg->Get(alias, "HostName"));
  if (eff.HostName.empty()) eff.HostName = alias;
  for (const auto& raw : cfg->GetAll(alias, "IdentityFile")) {
    std::string value = base::Trimmed(raw);
    if (equalFold(value, "none")) {
      // GetAll supplies the built-in default when no IdentityFile applies, and it is dropped here
      // so that IdentityFiles lists configured files. A line that spells the path exactly this way
      // is dropped too.
      eff.IdentityFileNone = true;
    } else if (!value.empty() && value != kDefaultIdentityFile) {
      eff.IdentityFiles.push_back(expandHome(value));
    }
  }
  eff.Port = portOrZero(cfg->Get(alias, "Port"));
  eff.User = cfg->Get(alias, "User");
  eff.ProxyJump = cfg->Get(alias, "ProxyJump");
  eff.IdentitiesOnly = equalFold(cfg->Get(alias, "IdentitiesOnly"), "yes");
  return eff;
}

std::pair<EffectiveSSHConfig, base::Error> SSHConfigSource::EffectiveWithError(
    std::string_view alias_text) {
  std::string alias = base::Trimmed(alias_text);
  if (alias.empty()) return {};
  {
    // Held for the lookup alone and taken again to store the result, so a slow ssh run does not
    // hold up other aliases. Two first calls for one alias may thus both run ssh, and the later
    // store replaces the earlier.
    std::lock_guard lock(effectiveMu);
    if (auto it = effectiveByHost.find(alias); it != effectiveByHost.end()) {
      auto err = effectiveErr.find(alias);
      return {it->second, err != effectiveErr.end() ? err->second : base::Error()};
    }
  }
  EffectiveSSHConfig eff;
  base::Error err;
  if (resolveOpenSSH) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kOpenSSHTimeout);
    auto out = resolveOpenSSH(ctx, openSSHPath, alias);
    cancel();
    if (!out) {
      // A missing ssh program is no error: eff stays empty and the parsed file answers below. A
      // timeout or a failing ssh does set err, which rules that fallback out.
      if (!base::Is(out.error(), proc::ErrNotFound)) {
        err = base::Errorf("resolve OpenSSH config for {}: {}", base::Quote(alias), out.error());
      }
    } else if (auto parsed = parseOpenSSHEffectiveConfig(*out, alias); !parsed) {
      err = base::Errorf("parse OpenSSH config for {}: {}", base::Quote(alias), parsed.error());
    } else {
      eff = std::move(*parsed);
    }
  }
  if (!err && eff.HostName.empty()) eff = parserEffective(alias);
  std::lock_guard lock(effectiveMu);
  // Failures are stored as well, so a failed alias is not tried again during the life of this
  // source. Both maps get their entry under one lock, so a hit in the first has its partner in the
  // second.
  effectiveByHost[alias] = eff;
  effectiveErr[alias] = err;
  return {eff, err};
}

std::vector<ImportedHost> SSHConfigSource::Aliases() const {
  std::vector<ImportedHost> out;
  std::vector<std::string> seen;
  for (const auto& word : aliases) {
    if (word.empty() || word.find_first_of("*?!") != std::string::npos) continue;
    if (contains(seen, word)) continue;
    seen.push_back(word);
    out.push_back({.Alias = word});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Alias discovery and loading.

std::pair<std::vector<std::string>, base::Error> discoverSSHAliases(
    const std::string& path_text, int depth, std::vector<std::string>& visited) {
  if (depth > kMaxIncludeDepth) return {};
  std::string path = absOrSame(path_text);
  // Entries stay on visited for the whole walk, so a file adds its words once even when several
  // includes name it. Include lines are followed whatever Host or Match block they stand in.
  if (contains(visited, path)) return {};
  visited.push_back(path);
  auto data = fileutil::ReadRegularFile(path);
  if (!data) return {{}, data.error()};
  std::vector<std::string> found;
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (raw.size() > kMaxLine) {
      return {std::move(found), base::Errorf("read {}: {}", path, ErrLineTooLong)};
    }
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    line = base::TrimSpace(cutComment(line));
    auto [keyword, values] = splitKeyword(line);
    // Splits at blanks without regard to quotes, so an unclosed quote cannot fail here as it does
    // in decodeInto; "Host 'a b'" gives "a" and "b".
    std::vector<std::string> words = splitBlanks(values);
    if (keyword.empty() || words.empty()) continue;
    if (equalFold(keyword, "host")) {
      for (const auto& w : words) found.push_back(trimQuotes(w));
    } else if (equalFold(keyword, "include")) {
      for (const auto& w : words) {
        for (const auto& match : includeMatches(w)) {
          auto [sub, err] = discoverSSHAliases(match, depth + 1, visited);
          // An include with an error is dropped whole, with the words it found before the error,
          // and the walk goes on.
          if (!err) found.insert(found.end(), sub.begin(), sub.end());
        }
      }
    }
  }
  return {std::move(found), {}};
}

base::Result<std::shared_ptr<SSHConfigSource>> LoadSSHConfig(const std::string& path) {
  auto source = std::make_shared<SSHConfigSource>();
  source->path = path;
  source->openSSHPath = path;
  auto data = fileutil::ReadRegularFile(path);
  if (!data) {
    if (base::ErrnoOf(data.error()) == ENOENT) return source;
    return base::Fail(data.error());
  }
  std::vector<std::string> visited;
  // The discovery error is dropped and the words found before it are kept. Likewise a failed
  // Decode just leaves cfg empty, so the aliases stay available and ssh -G can still answer.
  source->aliases = discoverSSHAliases(path, 0, visited).first;
  if (auto parsed = ParsedSSHConfig::Decode(*data)) source->cfg = std::move(*parsed);
  return source;
}

base::Result<std::shared_ptr<SSHConfigSource>> LoadUserSSHConfig() {
  std::string home = paths::userHomeDir();
  if (home.empty()) return std::make_shared<SSHConfigSource>();
  // LoadSSHConfig sets openSSHPath to this same file; it is cleared afterwards because ssh ignores
  // the system-wide configuration when given "-F". The path field keeps the loaded file.
  auto source = LoadSSHConfig(paths::Join({home, ".ssh", "config"}));
  if (!source) return source;
  (*source)->openSSHPath.clear();
  return source;
}

}  // namespace kestovan::remote
