/*
 * Turns typed arguments into branch and rewind targets, and a list of branches into tree text or a
 * single match. The tree text sorts the branches into roots and children by parent id, then walks
 * them depth first and builds its lines from shortBranchID and branchTitle. Reference lookup
 * compares against the same short ids, so one copied from the tree can be typed back. The
 * functions share no state and report bad input as error results.
 */
#include "control/branchtree.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/unicode.h"

namespace kestovan::control {

namespace {

std::string branchLower(std::string_view s) { return base::ToLowerUnicode(s); }

bool branchDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

base::Result<branchTarget> ParseBranchTarget(std::string_view arg) {
  const std::string_view text = base::TrimUnicodeSpace(arg);
  const std::vector<std::string> fields = base::UnicodeFields(text);
  if (fields.empty()) return branchTarget{};
  auto n = base::Atoi(fields[0]);
  // The name is cut from the text, not joined from the fields, so inner spacing survives: "  spike
  // it " gives "spike  it".
  if (!n) return branchTarget{.name = std::string(text)};
  if (*n <= 0) return base::Fail(base::NewError(std::string(kBranchUsage)));
  // The trimmed text begins with its first field.
  const std::string_view rest = base::TrimUnicodeSpace(text.substr(fields[0].size()));
  // For "3 fix auth" one byte is cut and the rest trimmed to "fix auth"; "3" alone leaves the name
  // empty.
  return branchTarget{.name = std::string(rest), .turn = *n};
}

base::Result<rewindTarget> parseRewind(std::string_view arg,
                                       const std::vector<checkpoint::Meta>& list) {
  const std::vector<std::string> fields = base::UnicodeFields(arg);
  if (fields.empty()) {
    if (list.empty()) return base::Fail(base::NewError("no checkpoints available"));
    return rewindTarget{.turn = list.back().Turn, .scope = RewindScope::kBoth};
  }
  auto turn = base::Atoi(fields[0]);
  if (!turn) return base::Fail(base::Errorf("invalid turn: {}", turn.error()));
  // The turn is not looked up in the list, so -1 passes through as typed; the list matters only
  // when there is no argument.
  rewindTarget out{.turn = *turn, .scope = RewindScope::kBoth};
  if (fields.size() == 1) return out;
  // Fields after the scope are ignored: "4 CODE extra" is turn 4 with scope code.
  const std::string scope = branchLower(fields[1]);
  if (scope == "both") {
    out.scope = RewindScope::kBoth;
  } else if (scope == "code") {
    out.scope = RewindScope::kCode;
  } else if (scope == "conversation") {
    out.scope = RewindScope::kConversation;
  } else {
    return base::Fail(base::NewError("unknown scope " + base::Quote(fields[1])));
  }
  return out;
}

std::string oneLineBranch(std::string_view text, int max) {
  std::string line;
  for (const std::string& w : base::UnicodeFields(text)) {
    if (!line.empty()) line += ' ';
    line += w;
  }
  // Length is counted in code points, so a cut does not split a UTF-8 sequence. A max of 0 or less
  // returns the whole line here, which leaves only 1 for the next test.
  if (max <= 0 || base::RuneCount(line) <= static_cast<size_t>(max)) return line;
  if (max <= 1) return std::string(base::FirstRunes(line, 1));
  return std::string(base::FirstRunes(line, static_cast<size_t>(max - 1))) + "...";
}

std::string shortBranchID(std::string_view id) {
  // The size test must come first, because the index reads and substr calls after it rely on 16
  // bytes being there.
  const bool stamped = id.size() >= 16 && branchDigits(id.substr(0, 8)) && id[8] == '-' &&
                       branchDigits(id.substr(9, 6)) && id[15] == '.';
  if (!stamped) return oneLineBranch(id, 18);
  std::string ms;
  // Stops at three digits or at the first other character: ".123456789-main" gives "123", ".5-x"
  // gives "5", and ".x" gives nothing, which also leaves out the dot.
  for (size_t i = 16; i < id.size() && ms.size() < 3 && id[i] >= '0' && id[i] <= '9'; ++i) {
    ms += id[i];
  }
  std::string out = std::string(id.substr(4, 4)) + "-" + std::string(id.substr(9, 6));
  if (!ms.empty()) out += "." + ms;
  return out;
}

std::optional<std::string> structuredBranchLabel(std::string_view text) {
  const std::string_view t = base::TrimUnicodeSpace(text);
  if (t.empty()) return std::nullopt;
  // Only the first character decides; nothing is parsed, so text that is not valid JSON can get a
  // label too.
  if (t.front() == '[') return "JSON array";
  if (t.front() != '{') return std::nullopt;
  const std::string lower = branchLower(t);
  // Tested before the error keys, so an object holding both is labelled a success. "msg" needs its
  // quotes, while success may stand anywhere in the text.
  if (lower.find("\"msg\"") != std::string::npos && lower.find("success") != std::string::npos) {
    return "JSON response: success";
  }
  if (lower.find("\"error\"") == std::string::npos &&
      lower.find("\"errors\"") == std::string::npos) {
    return "JSON object";
  }
  return "JSON payload: error";
}

std::string branchTitle(int depth, const session::BranchInfo& b) {
  std::string_view text = base::TrimUnicodeSpace(b.Meta.Name);
  if (text.empty()) text = base::TrimUnicodeSpace(b.Preview);
  if (auto label = structuredBranchLabel(text)) return *label;
  // The limit shrinks by four per level as the indent grows: 32 at depth 0, 24 at depth 2, and at
  // depth 4 the floor of 18 replaces 16.
  std::string title = oneLineBranch(text, std::max(18, 32 - 4 * depth));
  return title.empty() ? "(untitled)" : title;
}

std::string branchDisplayName(const session::BranchInfo& b) {
  if (base::TrimUnicodeSpace(b.Meta.Name).empty()) return b.Meta.ID;
  return b.Meta.Name + " (" + b.Meta.ID + ")";
}

std::string FormatBranchTree(std::span<const session::BranchInfo> branches,
                             std::string_view currentID) {
  if (branches.empty()) return "branches: none";
  // Looked up by the ids the branches hold, which outlive this call.
  std::unordered_set<std::string_view> ids;
  ids.reserve(branches.size());
  for (const auto& b : branches) ids.insert(b.Meta.ID);
  std::vector<const session::BranchInfo*> roots;
  std::unordered_map<std::string_view, std::vector<const session::BranchInfo*>> children;
  for (const auto& b : branches) {
    // Branches in a parent loop have a listed parent, so they are no roots; the second printing
    // pass picks them up.
    if (b.Meta.ParentID.empty() || !ids.contains(b.Meta.ParentID)) {
      roots.push_back(&b);
    } else {
      children[b.Meta.ParentID].push_back(&b);
    }
  }
  std::string out = "branches:\n";
  std::vector<bool> printed(branches.size());
  auto first_print = [&](const session::BranchInfo* b) {
    // Every pointer in roots and children points into the span's array, so the subtraction gives
    // the listing index. Branches are told apart by position, not by id.
    const size_t at = static_cast<size_t>(b - branches.data());
    if (printed[at]) return false;
    printed[at] = true;
    return true;
  };
  // An explicit stack instead of recursion: a deep chain of forks cannot exhaust the stack.
  struct item {
    const session::BranchInfo* b;
    std::string prefix;
    bool last;
    int depth;
  };
  auto print = [&](const session::BranchInfo* top, bool topLast) {
    std::vector<item> stack{{top, "", topLast, 0}};
    while (!stack.empty()) {
      item it = std::move(stack.back());
      stack.pop_back();
      // Ends parent loops: when loop1 and loop2 name each other as parent, loop1 comes up again
      // below loop2 and is skipped.
      if (!first_print(it.b)) continue;
      const int64_t turns = it.b->Turns;
      out += it.prefix;
      out += it.last ? "\u2514\u2500" : "\u251c\u2500";
      out += ' ';
      out += shortBranchID(it.b->Meta.ID);
      out += "  ";
      out += branchTitle(it.depth, *it.b);
      out += "  ";
      if (turns == 1) {
        out += "1 turn";
      } else {
        fmt::format_to(std::back_inserter(out), "{} turns", turns);
      }
      if (it.b->Meta.ID == currentID) out += "  current";
      out += '\n';
      auto found = children.find(it.b->Meta.ID);
      if (found == children.end()) continue;
      // Both pieces are three columns wide, which keeps the levels aligned; the bar continues only
      // while siblings follow.
      const std::string childPrefix = it.prefix + (it.last ? "   " : "\u2502  ");
      const auto& kids = found->second;
      // Pushed in reverse because the stack returns the newest item first: children A and B print
      // as A, its subtree, then B.
      for (size_t i = kids.size(); i-- > 0;) {
        stack.push_back({kids[i], childPrefix, i + 1 == kids.size(), it.depth + 1});
      }
    }
  };
  for (size_t i = 0; i < roots.size(); ++i) print(roots[i], i + 1 == roots.size());
  // Must follow the roots pass, since whatever is unprinted by then hangs on a parent loop.
  for (size_t i = 0; i < branches.size(); ++i) {
    if (!printed[i]) print(&branches[i], true);
  }
  out.pop_back();
  return out;
}

base::Result<session::BranchInfo> resolveBranch(std::span<const session::BranchInfo> branches,
                                                std::string_view ref) {
  const std::string want = branchLower(ref);
  std::vector<const session::BranchInfo*> candidates;
  for (const auto& b : branches) {
    const std::string id = branchLower(b.Meta.ID);
    // Returns even when earlier branches matched by prefix, so "abc" is not ambiguous beside
    // "abc-one" if a branch has exactly that id.
    if (id == want) return b;
    const std::string_view name = base::TrimUnicodeSpace(b.Meta.Name);
    const bool byName = !b.Meta.Name.empty() && branchLower(name) == want;
    if (byName || id.starts_with(want) || branchLower(shortBranchID(b.Meta.ID)).starts_with(want)) {
      candidates.push_back(&b);
      continue;
    }
    // Compared with the reference as given, case included; a match here also beats candidates
    // collected earlier.
    if (b.Path == ref) return b;
  }
  if (candidates.size() == 1) return *candidates.front();
  if (candidates.empty()) {
    return base::Fail(base::NewError("branch " + base::Quote(ref) + " not found"));
  }
  return base::Fail(base::NewError("branch " + base::Quote(ref) + " is ambiguous"));
}

base::Result<session::BranchInfo> ResolveBranchRef(std::span<const session::BranchInfo> branches,
                                                   std::string_view ref) {
  return resolveBranch(branches, base::TrimUnicodeSpace(ref));
}

base::Result<branchTarget> noSessionCommands::parseBranchTarget(std::string_view arg) {
  return ParseBranchTarget(arg);
}

base::Result<rewindTarget> noSessionCommands::parseRewind(
    std::string_view arg, const std::vector<checkpoint::Meta>& list) {
  // The qualifier is needed: the plain name would find this member and call itself without end.
  return control::parseRewind(arg, list);
}

}  // namespace kestovan::control
