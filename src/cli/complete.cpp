// Composer completion: slash commands, their arguments, "@" files and MCP resources.
#include "cli/complete.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "cli/chat_tui.h"
#include "cli/render.h"
#include "cli/slash_registry.h"
#include "control/completion.h"
#include "control/memorycmd.h"
#include "control/refs.h"
#include "fileref/fileref.h"
#include "i18n/i18n.h"
#include "mcp/client.h"
#include "mcp/host.h"
#include "session/meta.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

bool isBlankByte(char c) { return c == ' ' || c == '\t'; }

// Unlike commandWord, this counts a newline as white space too, so a command followed by a line
// break no longer completes as a name.
bool holdsWhiteSpace(std::string_view s) {
  return s.find_first_of(" \t\n") != std::string_view::npos;
}

// The first word: up to the first space or tab.
std::string_view commandWord(std::string_view text) {
  // With no blank, find_first_of gives npos and min turns it into the full length: "/model ab"
  // gives "/model", and "/mod" stays "/mod".
  return text.substr(0, std::min(text.find_first_of(" \t"), text.size()));
}

constexpr std::string_view kSubcommandCommands[] = {"/mcp",    "/skill",  "/skills",
                                                    "/memory", "/plugin", "/plugins"};

bool takesSubcommands(std::string_view word) {
  return std::ranges::find(kSubcommandCommands, word) != std::end(kSubcommandCommands);
}

// A result without items is not ok, which updateCompletion takes as nothing to offer.
compResult fromSlashCompletion(const control::SlashCompletion& c) {
  compResult r;
  r.items = slashItemsToComps(c.Items);
  r.replaceFrom = static_cast<int>(c.ReplaceOffset);
  r.ok = !r.items.empty();
  return r;
}

// A source that was never set counts as an empty list; calling an empty std::function would throw.
std::vector<std::string> listOf(const std::function<std::vector<std::string>()>& f) {
  return f ? f() : std::vector<std::string>{};
}

// For writers only: it creates the state on first use. Readers go through completionOf, which
// works without one.
completionState& completionFor(chatTUI& m) {
  if (!m.completion) m.completion = std::make_shared<completionState>();
  return *m.completion;
}

// Null when the popup is closed or the selection is out of range. The pointer leads into the
// popup's own list and dies with the next setCompletion or closeCompletion, so copy the item
// before calling either.
const compItem* selectedItem(const chatTUI& m) {
  const completionState& c = completionOf(m);
  if (!c.active || c.sel < 0 || c.sel >= static_cast<int>(c.items.size())) return nullptr;
  return &c.items[static_cast<size_t>(c.sel)];
}

// The composer text from the popup's replace position (empty when that lies beyond it).
std::string_view textFromReplace(std::string_view text, int replaceFrom) {
  const size_t from = static_cast<size_t>(std::max(replaceFrom, 0));
  return from <= text.size() ? text.substr(from) : std::string_view{};
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// File systems stamp with a coarse clock (one scheduler tick); a listing read within this of the
// folder's last change may have missed an entry added in the same tick.
constexpr int64_t kTimestampGranularityNs = 50'000'000;

int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// A folder that cannot be opened gives an empty listing, not an error. After fdopendir succeeds
// the descriptor belongs to dir and closedir closes it; only the failure path closes it by hand.
std::shared_ptr<const folderListing> readFolder(const std::string& folder) {
  auto out = std::make_shared<folderListing>();
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return out;
  }
  while (struct dirent* d = readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      // Some file systems do not report a type in the entry, so it is asked for here.
      // AT_SYMLINK_NOFOLLOW keeps the answer in line with d_type: a link to a folder is listed
      // among the files either way.
      isDir = fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    (isDir ? out->folders : out->files).emplace_back(name);
  }
  closedir(dir);
  // fileItems finds the names with a prefix by binary search, which needs both lists sorted.
  std::ranges::sort(out->folders);
  std::ranges::sort(out->files);
  return out;
}

}  // namespace

// ---- Folder listings ---------------------------------------------------------------------------

std::shared_ptr<const folderListing> chatTUI::folderListings::list(const std::string& folder) {
  // Taken before the folder is read, and these are the stamps that get stored. A change made
  // during the read thus leaves a newer stamp on disk, and the next call reads again.
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    byPath.erase(folder);
    return std::make_shared<folderListing>();
  }
  auto it = byPath.find(folder);
  if (it != byPath.end()) {
    const entry& e = it->second;
    // Device and inode notice another folder put at the same path, even with equal times. An entry
    // that is not trusted is read again however well it matches.
    if (e.trusted && sameTime(e.mtime, st.st_mtim) && sameTime(e.ctime, st.st_ctim) &&
        e.dev == st.st_dev && e.ino == st.st_ino) {
      return e.listing;
    }
  }
  timespec readAt{};
  clock_gettime(CLOCK_REALTIME, &readAt);
  entry e;
  e.listing = readFolder(folder);
  e.mtime = st.st_mtim;
  e.ctime = st.st_ctim;
  e.dev = st.st_dev;
  e.ino = st.st_ino;
  // With a last change at 10.000 s, a read at 10.030 s is only 30 ms later and is not trusted, so
  // the next call reads the folder again. A read at 10.060 s is past the 50 ms and may be reused
  // until a stamp changes.
  e.trusted =
      nanos(readAt) - std::max(nanos(st.st_mtim), nanos(st.st_ctim)) > kTimestampGranularityNs;
  // A few folders are typed in at a time; a long chat should not hold every listing it saw.
  if (byPath.size() >= 32 && it == byPath.end()) byPath.clear();
  // Taken before the entry is moved into the map. Callers share ownership, so a listing they hold
  // outlives a later clear or replacement.
  auto listing = e.listing;
  byPath[folder] = std::move(e);
  return listing;
}

// ---- Slash names -------------------------------------------------------------------------------

std::string customCommandHint(const command::Command& c) {
  if (c.Plugin.empty()) return c.Description;
  std::string hint = "plugin " + c.Plugin;
  if (!c.Description.empty()) hint += " · " + c.Description;
  return hint;
}

// The subagent mark goes in front of the description and the plugin in front of both: a subagent
// skill "Tidy" from plugin "p" reads "plugin p · 🧬 Tidy".
std::string skillCommandHint(const skill::Skill& s) {
  std::string text = s.Description;
  if (s.RunAs == skill::kRunAsSubagent) text = text.empty() ? "🧬" : "🧬 " + text;
  if (s.Plugin.empty()) return text;
  std::string hint = "plugin " + s.Plugin;
  if (!text.empty()) hint += " · " + text;
  return hint;
}

// The order here is the order shown, since the filter keeps it within its two groups. Equal names
// from different sources are not merged. Inserts of commands, skills and prompts end in a space,
// which makes acceptCompletion leave the popup to the argument stage.
std::vector<compItem> slashItems(const chatTUI& m) {
  std::vector<compItem> items = builtinSlashItems();
  for (const command::Command& c : m.commands) {
    if (c.Hidden) continue;
    items.push_back({"/" + c.Name, "/" + c.Name + " ", customCommandHint(c), false});
  }
  for (const skill::Skill& s : m.skills) {
    const std::string name = "/" + s.SlashName();
    items.push_back({name, name + " ", skillCommandHint(s), false});
  }
  if (m.host) {
    for (const mcp::Prompt& p : m.host->Prompts()) {
      items.push_back({"/" + p.Name, "/" + p.Name + " ", p.Description, false});
    }
  }
  return items;
}

// Each typed character must occur in the label after the one matched before it, with gaps allowed.
// "/mdl" matches "/model" by skipping "o" and "e", while "/lm" does not, because no "m" follows
// the "l". Case counts here, so the caller lowers both sides first.
bool subsequenceMatch(std::string_view label, std::string_view typed) {
  size_t li = 0;
  size_t ti = 0;
  while (ti < typed.size()) {
    size_t tn = 0;
    const char32_t want = base::DecodeRune(typed, ti, tn);
    bool found = false;
    while (li < label.size()) {
      size_t ln = 0;
      const char32_t got = base::DecodeRune(label, li, ln);
      // The label position moves on past a match as well as a mismatch, so one label character
      // never serves two typed ones.
      li += ln;
      if (got == want) {
        found = true;
        break;
      }
    }
    if (!found) return false;
    ti += tn;
  }
  return true;
}

// Labels that start with the typed text come first, then those that only hold its characters in
// order; each group keeps the incoming order. For "/mo", "/model" goes ahead of "/memory" even if
// it was listed later.
std::vector<compItem> fuzzyFilterSlash(const std::vector<compItem>& items, std::string_view typed) {
  if (typed.empty()) return items;
  const std::string want = base::ToLowerUnicode(typed);
  std::vector<compItem> prefix;
  std::vector<compItem> rest;
  for (const compItem& it : items) {
    const std::string label = base::ToLowerUnicode(it.label);
    if (label.starts_with(want)) {
      prefix.push_back(it);
    } else if (subsequenceMatch(label, want)) {
      rest.push_back(it);
    }
  }
  prefix.insert(prefix.end(), std::make_move_iterator(rest.begin()),
                std::make_move_iterator(rest.end()));
  return prefix;
}

// ---- Arguments ---------------------------------------------------------------------------------

std::vector<compItem> slashItemsToComps(const std::vector<control::SlashItem>& items) {
  std::vector<compItem> out;
  out.reserve(items.size());
  for (const control::SlashItem& it : items) {
    out.push_back({it.Label, it.Insert, it.Hint, it.Descend});
  }
  return out;
}

// Without a controller or host the parts they would supply stay empty. The model, provider and
// plugin lists are fetched only for the command that offers them.
control::SlashArgData slashArgData(const chatTUI& m, std::string_view command) {
  control::SlashArgData d;
  d.Skills = m.skills;
  if (m.ctrl) d.DisabledSkills = m.ctrl->DisabledSkills();
  if (m.host) d.MCPServers = m.host->ServerNames();
  if (m.ctrl) {
    d.ConfiguredMCP = m.ctrl->ConfiguredMCPNames();
    d.DisconnectedMCP = m.ctrl->DisconnectedMCPNames();
  }
  // Loaded once while the popup stays open, not on every key.
  auto cached = [](std::shared_ptr<const std::vector<std::string>>& slot,
                   const std::function<std::vector<std::string>()>& list) {
    // A null slot means not loaded yet. A source that returned nothing leaves an empty but
    // non-null list, so it is not asked again until closeCompletion resets the slot.
    if (!slot) slot = std::make_shared<const std::vector<std::string>>(listOf(list));
    return *slot;
  };
  if (command == "/model") d.Models = cached(m.modelRefsCompletionCache, m.modelRefs);
  d.CurrentModel = m.modelRef;
  if (command == "/provider") d.Providers = cached(m.providerNamesCompletionCache, m.providerNames);
  // The provider is what stands before the first slash: "a/b/c" gives "a". Without a slash it
  // stays empty.
  if (const size_t slash = m.modelRef.find('/'); slash != std::string::npos) {
    d.CurrentProvider = m.modelRef.substr(0, slash);
  }
  // Read from the plugin state file only where it is offered.
  if (command == "/plugin" || command == "/plugins") {
    d.Plugins = cached(m.pluginNamesCompletionCache, m.pluginArgNames);
  }
  if (m.ctrl) {
    // Held in a local so that the raw pointer passed on the next line stays valid during the call.
    const auto set = m.ctrl->Memory();
    control::MemoryCompletion mem = control::MemoryCompletionData(set.get());
    d.MemoryRefs = std::move(mem.Refs);
    d.MemoryArchives = std::move(mem.Archives);
  }
  return d;
}

// For "/mcp?" the arguments of "/mcp " are looked up and replaceFrom is 4, the place of the "?".
// Each insert gets a leading space, so accepting one overwrites the "?" and gives "/mcp" followed
// by the argument. ok is true even with no items, hence the caller checks both.
compResult explicitSubcommandItems(const chatTUI& m, std::string_view text) {
  if (!text.ends_with('?')) return {};
  const std::string_view word = text.substr(0, text.size() - 1);
  if (!takesSubcommands(word)) return {};
  const control::SlashCompletion c =
      control::SlashArgItems(std::string(word) + " ", slashArgData(m, word));
  compResult r;
  r.items = slashItemsToComps(c.Items);
  for (compItem& it : r.items) it.insert = " " + it.insert;
  r.replaceFrom = static_cast<int>(text.size() - 1);
  r.ok = true;
  return r;
}

// True for "/mcp " but not for "/mcp a" or "/mcp a ". updateCompletion then closes the popup, so
// these commands show their arguments only on "?" or once an argument is begun.
bool bareSubcommandSpace(std::string_view text) {
  // This also returns for an empty text, on which back() would be undefined.
  if (text.find_first_of(" \t") == std::string_view::npos) return false;
  if (!isBlankByte(text.back())) return false;
  const std::string_view word = base::TrimSpace(text);
  return !holdsWhiteSpace(word) && takesSubcommands(word);
}

// nullopt means the command is not "/switch" and others may answer. A result without items means
// it is, but has nothing to offer.
std::optional<compResult> branchArgItems(chatTUI& m, std::string_view text) {
  if (commandWord(text) != "/switch") return std::nullopt;
  compResult r;
  const size_t lastBlank = text.find_last_of(" \t");
  // In "/switch ab" the blank is at 7, so the replaced part starts at 8 and the prefix is "ab".
  // With no blank yet it starts at the end and the prefix is empty.
  const size_t from = lastBlank == std::string_view::npos ? text.size() : lastBlank + 1;
  r.replaceFrom = static_cast<int>(from);
  const std::string prefix = base::ToLowerUnicode(text.substr(from));
  // Only the first argument completes: in "/switch a b" the text before "b" already holds two
  // words.
  if (base::UnicodeFields(text.substr(0, from)).size() > 1 || !m.ctrl) return r;
  // Listing the branches saves the session first: done once while the popup stays open, not on
  // every key.
  if (!m.branchCompletionCache) {
    auto branches = m.ctrl->Branches();
    // Runs before the result is checked, so it also follows a failed listing. A failure leaves the
    // cache unset, and the next key tries again.
    m.followSessionLease();
    if (!branches) return r;
    m.branchCompletionCache =
        std::make_shared<const std::vector<session::BranchInfo>>(std::move(*branches));
  }
  for (const session::BranchInfo& b : *m.branchCompletionCache) {
    const std::string id = b.Meta.ID.empty() ? session::BranchID(b.Path) : b.Meta.ID;
    // The typed text may begin either the id or the name, in any case, but what gets inserted is
    // the id.
    if (!prefix.empty() && !base::ToLowerUnicode(id).starts_with(prefix) &&
        !base::ToLowerUnicode(b.Meta.Name).starts_with(prefix)) {
      continue;
    }
    const std::string& about = b.Meta.Name.empty() ? b.Preview : b.Meta.Name;
    std::string hint = about.empty() ? "" : fmt::format("{} turns · {}", b.Turns, about);
    r.items.push_back({id, id, std::move(hint), false});
  }
  r.ok = !r.items.empty();
  return r;
}

compResult slashArgItems(chatTUI& m, std::string_view text) {
  const std::string_view word = commandWord(text);
  // A replaced source (tests) answers in place of the chat's own.
  if (word == "/work-mode" || word == "/profile") {
    return fromSlashCompletion(m.workModeArgItems ? m.workModeArgItems(text)
                                                  : m.workModeArgItemsFor(text));
  }
  if (word == "/resume") {
    return fromSlashCompletion(m.resumeArgItemsFor(text));
  }
  if (word == "/theme") {
    return m.themeArgItems ? fromSlashCompletion(m.themeArgItems(text)) : compResult{};
  }
  // A present result ends the search even when it is empty, so "/switch" never falls through to
  // the general argument list.
  if (auto branches = branchArgItems(m, text)) return *branches;
  return fromSlashCompletion(control::SlashArgItems(text, slashArgData(m, word)));
}

// ---- "@" references ----------------------------------------------------------------------------

std::optional<atToken> activeAtToken(std::string_view text) {
  // Goes back from the end of the text to the nearest unescaped blank, newline or "@", whichever
  // comes first.
  for (size_t i = text.size(); i-- > 0;) {
    const char c = text[i];
    if (isBlankByte(c)) {
      if (i > 0 && text[i - 1] == '\\') {
        --i;
        continue;
      }
      return std::nullopt;
    }
    if (c == '\n') return std::nullopt;
    if (c == '@') {
      // An "@" inside a word, as in "a@b", starts no reference, and the search ends there without
      // looking for an earlier one.
      if (i == 0 || isBlankByte(text[i - 1]) || text[i - 1] == '\n') {
        return atToken{static_cast<int>(i), std::string(text.substr(i + 1))};
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The folder part keeps its closing slash: "src/cli/co" gives "src/cli/" and "co", and "src/"
// gives "src/" and an empty name.
std::pair<std::string, std::string> splitPathToken(std::string_view token) {
  const size_t slash = token.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(token)};
  return {std::string(token.substr(0, slash + 1)), std::string(token.substr(slash + 1))};
}

bool isMCPServer(const chatTUI& m, std::string_view name) {
  if (!m.host) return false;
  const std::vector<std::string> names = m.host->ServerNames();
  return std::ranges::find(names, name) != names.end();
}

std::vector<compItem> resourceItems(const chatTUI& m, std::string_view server,
                                    std::string_view prefix) {
  std::vector<compItem> out;
  if (!m.host) return out;
  for (const mcp::Resource& r : m.host->Resources()) {
    const std::string key = r.Server + ":" + r.URI;
    // With a server the prefix is matched against the URI alone. Without one it is matched against
    // "server:URI" as a whole, so typing the start of a server's name finds its resources.
    if (!server.empty() ? r.Server != server || !r.URI.starts_with(prefix)
                        : !key.starts_with(prefix)) {
      continue;
    }
    out.push_back({"@" + key, "@" + key, r.Name.empty() ? "resource" : r.Name, false});
  }
  return out;
}

// Results are kept by search text until closeCompletion, so going back to an earlier text does not
// search again. An empty result is kept as well.
std::vector<std::string> searchFileRefs(chatTUI& m, std::string_view text) {
  if (!m.fileSearchCache) {
    m.fileSearchCache = std::make_shared<std::map<std::string, std::vector<std::string>>>();
  }
  auto& cache = *m.fileSearchCache;
  if (auto it = cache.find(std::string(text)); it != cache.end()) return it->second;
  std::string root = m.ctrl ? m.ctrl->WorkspaceRoot() : "";
  if (root.empty()) root = ".";
  std::vector<std::string> paths;
  for (fileref::SearchResult& r : fileref::Search(root, text, kSearchItemLimit)) {
    paths.push_back(std::move(r.Path));
  }
  cache.emplace(std::string(text), paths);
  return paths;
}

std::vector<compItem> fileItems(chatTUI& m, std::string_view token) {
  const auto [folderTyped, nameTyped] = splitPathToken(token);
  // The unescaped form is for the disk; the inserts below reuse folderTyped, so the folder stays
  // as the user wrote it.
  const std::string folderPart = control::UnescapeRefPath(folderTyped);
  const std::string namePart = control::UnescapeRefPath(nameTyped);

  const std::string root = m.ctrl ? m.ctrl->WorkspaceRoot() : "";
  std::string folder;
  // Without a root, paths are relative to the process's working folder. With root "/w", "src/"
  // becomes "/w/src/", while a typed absolute folder is used as it stands.
  if (root.empty()) {
    folder = folderPart.empty() ? "." : folderPart;
  } else if (folderPart.empty()) {
    folder = root;
  } else if (folderPart.starts_with('/')) {
    folder = folderPart;
  } else {
    folder = root.ends_with('/') ? root + folderPart : root + "/" + folderPart;
  }

  if (!m.folderListingCache) m.folderListingCache = std::make_shared<chatTUI::folderListings>();
  const std::shared_ptr<const folderListing> listing = m.folderListingCache->list(folder);

  std::vector<compItem> items;
  const bool hidden = namePart.starts_with('.');
  auto offer = [&](const std::vector<std::string>& names, bool isDir) {
    // Names are sorted, so the ones with the prefix are one run.
    for (auto it = std::ranges::lower_bound(names, namePart);
         it != names.end() && it->starts_with(namePart) && items.size() < kFileItemLimit; ++it) {
      // Names with a leading dot are offered only once the typed name starts with a dot itself.
      if (it->starts_with('.') && !hidden) continue;
      const std::string insert = "@" + folderTyped + control::EscapeRefPath(*it);
      if (isDir) {
        items.push_back({*it + "/", insert + "/", "dir", true});
      } else {
        items.push_back({*it, insert, "", false});
      }
    }
  };
  // Folders go first, and both calls fill the same list, so many matching folders leave fewer
  // places for files under kFileItemLimit.
  offer(listing->folders, true);
  offer(listing->files, false);

  // Once a folder is typed, only its own entries are offered. The search and the resources below
  // serve a bare name.
  if (token.find('/') != std::string_view::npos) return items;

  std::set<std::string, std::less<>> offered;
  // A folder the search finds again is the listed folder without its closing "/".
  for (const compItem& it : items) {
    // Drops the leading "@" and a folder's closing slash: "@src/" has 5 characters and takes 3
    // from position 1, "src"; "@a.c" has 4 and also takes 3, "a.c".
    offered.insert(it.insert.substr(1, it.insert.size() - (it.descend ? 2 : 1)));
  }
  // The subtraction cannot wrap, because offer stops adding at kFileItemLimit.
  const size_t room = std::min(kSearchItemLimit, kFileItemLimit - items.size());
  size_t taken = 0;
  for (const std::string& path : searchFileRefs(m, namePart)) {
    if (taken >= room || items.size() >= kFileItemLimit) break;
    // Counted before the duplicate check, so a path that is already listed uses up a place too.
    ++taken;
    const std::string escaped = control::EscapeRefPath(path);
    if (offered.contains(escaped)) continue;
    items.push_back({path, "@" + escaped, "file", false});
  }
  // Resources are added after the limits and are not counted against them.
  std::vector<compItem> resources = resourceItems(m, "", token);
  items.insert(items.end(), std::make_move_iterator(resources.begin()),
               std::make_move_iterator(resources.end()));
  return items;
}

std::vector<compItem> atItems(chatTUI& m, std::string_view token) {
  const size_t colon = token.find(':');
  // "srv:fi" lists the resources of "srv" whose URI starts with "fi", but only if such a server
  // exists. Otherwise the colon is taken as part of a file name.
  if (colon != std::string_view::npos && colon > 0 && isMCPServer(m, token.substr(0, colon))) {
    return resourceItems(m, token.substr(0, colon), token.substr(colon + 1));
  }
  return fileItems(m, token);
}

// ---- The popup ---------------------------------------------------------------------------------

const completionState& completionOf(const chatTUI& m) {
  // One shared closed state, so that the returned reference stays valid when the chat has no state
  // of its own.
  static const completionState closed;
  return m.completion ? *m.completion : closed;
}

void setCompletion(chatTUI& m, compKind kind, std::vector<compItem> items, int replaceFrom) {
  completionState& c = completionFor(m);
  // Worked out before the fields below are overwritten. It keeps the row number, not the item:
  // while the kind stays the same, row 3 remains selected as long as the new list has more than
  // three items, else the selection returns to the top.
  const bool keep =
      c.active && c.kind == kind && c.sel >= 0 && c.sel < static_cast<int>(items.size());
  c.active = true;
  c.kind = kind;
  c.items = std::move(items);
  c.replaceFrom = replaceFrom;
  if (!keep) c.sel = 0;
}

bool chatTUI::completionOpen() const { return completionOf(*this).active; }

// The folder listings are not dropped here, since they check the folder's stamps on each use.
void chatTUI::closeCompletion() {
  if (completion) *completion = completionState{};
  // What was looked up for the popup is looked up afresh next time: files and branches change.
  fileSearchCache.reset();
  branchCompletionCache.reset();
  modelRefsCompletionCache.reset();
  providerNamesCompletionCache.reset();
  pluginNamesCompletionCache.reset();
}

void chatTUI::moveCompletion(int delta) {
  if (!completion || !completion->active || completion->items.empty()) return;
  const int n = static_cast<int>(completion->items.size());
  // % keeps the sign in C++, so n is added before the second one: with 5 items, going up from 0
  // gives -1, then 4.
  completion->sel = ((completion->sel + delta) % n + n) % n;
}

void chatTUI::updateCompletion() {
  const std::string text = input.Value();
  // An "@" token is tried first, also inside a slash command's arguments. If it has nothing to
  // offer, the text is still tried as a command.
  if (auto tok = activeAtToken(text)) {
    std::vector<compItem> items = atItems(*this, tok->token);
    if (!items.empty()) {
      setCompletion(*this, compAt, std::move(items), tok->pos);
      return;
    }
  }
  if (text.starts_with('/')) {
    compResult explicitItems = explicitSubcommandItems(*this, text);
    if (explicitItems.ok && !explicitItems.items.empty()) {
      setCompletion(*this, compArg, std::move(explicitItems.items), explicitItems.replaceFrom);
      return;
    }
    if (!holdsWhiteSpace(text)) {
      std::vector<compItem> items = fuzzyFilterSlash(slashItems(*this), text);
      if (!items.empty()) {
        setCompletion(*this, compSlash, std::move(items), 0);
        return;
      }
    } else if (!bareSubcommandSpace(text)) {
      compResult args = slashArgItems(*this, text);
      if (args.ok && !args.items.empty()) {
        setCompletion(*this, compArg, std::move(args.items), args.replaceFrom);
        return;
      }
    }
  }
  // Reached when no branch had an item to show, so the lookups kept for the popup are dropped here
  // as well.
  closeCompletion();
}

tui::Cmd chatTUI::acceptCompletion() {
  const compItem* picked = selectedItem(*this);
  if (!picked) {
    closeCompletion();
    return tui::Cmd();
  }
  // Copied because updateCompletion below replaces the list that picked points into.
  const compItem item = *picked;
  const std::string text = input.Value();
  const size_t keep =
      std::min(text.size(), static_cast<size_t>(std::max(completion->replaceFrom, 0)));
  input.SetValue(text.substr(0, keep) + item.insert);
  composerSel = composerSelection{};
  growInputToFit();
  updateCompletion();
  // The insert leads on to a folder's entries or to arguments, so the popup stays as
  // updateCompletion has just left it.
  if (item.descend || item.insert.ends_with(' ')) return tui::Cmd();
  const completionState& c = completionOf(*this);
  // If the only item left is what the text already holds, there is nothing more to choose. After
  // "/switch ab12" the popup closes, unless another branch also starts with "ab12".
  if (c.active && c.items.size() == 1 &&
      textFromReplace(input.Value(), c.replaceFrom) == c.items.front().insert) {
    closeCompletion();
  }
  return tui::Cmd();
}

bool chatTUI::completionExactLabel() const {
  const compItem* item = selectedItem(*this);
  const std::string text = input.Value();
  return item && base::TrimSpace(text) == item->label;
}

bool chatTUI::completionBareOverlayCommand() const {
  const std::string text = input.Value();
  const std::string_view word = base::TrimSpace(text);
  return completionOpen() && (word == "/mcp" || word == "/skills");
}

// False when the popup is closed. completion is used directly because a selected item exists only
// if the state does.
bool chatTUI::completionSelectedInsertPresent() const {
  const compItem* item = selectedItem(*this);
  return item && textFromReplace(input.Value(), completion->replaceFrom) == item->insert;
}

// ---- Rendering ---------------------------------------------------------------------------------

int visibleWidth(std::string_view text) { return tui::Width(text); }

// Counts columns, not bytes, and adds one no-break space for each missing column. A line that is
// already wide enough comes back unchanged.
std::string padCompletionLine(std::string_view line, int width) {
  std::string out(line);
  for (int w = visibleWidth(line); w < width; ++w) out += "\u00a0";
  return out;
}

std::string chatTUI::renderCompletion() const {
  const completionState& c = completionOf(*this);
  if (!c.active || c.items.empty()) return "";
  const int n = static_cast<int>(c.items.size());
  // Keeps up to four rows above the selection and stops at the end of the list. If kCompletionRows
  // were 8, 20 items with row 10 selected would start at 6, and with row 19 at 12, the last full
  // window.
  const int first = n > kCompletionRows ? std::min(std::max(c.sel - 4, 0), n - kCompletionRows) : 0;
  const int last = std::min(n, first + kCompletionRows);
  const cliPalette& p = palette();
  tui::Style selected = themeStyle(p.accent);
  selected.bold = true;
  // A row wider than the terminal would wrap and push the frame out of its counted rows.
  const int w = std::max(width, 1);
  std::string out;
  for (int i = first; i < last; ++i) {
    const compItem& it = c.items[static_cast<size_t>(i)];
    // Label and hint are sanitized before any styling, so the escape codes added for colour come
    // afterwards and are not touched by it.
    const std::string label = sanitizeOutsideLine(it.label);
    std::string row = i == c.sel ? accent("› ") + selected.Render(label) : "  " + label;
    if (!it.hint.empty()) row += "  " + dim(sanitizeOutsideLine(it.hint));
    out += padCompletionLine(tui::Truncate(row, w, "…"), width);
    out += "\n";
  }
  const auto texts = i18n::Current();
  const std::string_view hint = c.kind == compAt ? texts->CompHintFile : texts->CompHintSlash;
  // The hint line has no newline after it, so the popup takes one line more than the rows shown.
  out += padCompletionLine(tui::Truncate(dim(hint), w, "…"), width);
  return out;
}

}  // namespace kestovan::cli
