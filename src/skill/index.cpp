/*
 * Turns a list of skills into the text block that tells the model which ones it can call.
 * indexLine makes one clipped line per skill, indexBlockWithHeader joins the lines of the
 * non-manual skills, cuts the list and wraps it in a fence, and the public functions choose the
 * header or append the block to a prompt. Skills keep the order they are given in. An empty result
 * means that nothing is listed, and ApplyIndex relies on that.
 */
#include "skill/index.h"

#include <algorithm>

#include "base/format.h"
#include "textutil/grapheme.h"

namespace kestovan::skill {

namespace index_detail {

// Shared by name, tag and description. The "- " and " — " around them are not counted and add 5
// code points. Signed, because a long name takes the remainder below zero.
constexpr long kLineBudget = 130;
constexpr size_t kListBudget = 4000;
constexpr std::string_view kSubagentTag = " [\U0001F9EC subagent]";
constexpr std::string_view kNoDescription =
    "(no description — frontmatter is missing a \"description:\" line; tell the user to add one)";

// The code points of s (an invalid byte counts as one).
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t size = 1;
    // Only the size is used. The max below keeps the loop moving even if a size of 0 were
    // reported.
    base::DecodeRune(s, i, size);
    i += std::max<size_t>(size, 1);
  }
  return n;
}

// The byte length of the first n code points of s.
size_t codePointPrefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t size = 1;
    base::DecodeRune(s, i, size);
    i += std::max<size_t>(size, 1);
  }
  return i;
}

}  // namespace index_detail

// The text quotes the subagent tag literally, so it has to change together with kSubagentTag.
const std::string_view kIndexHeader =
    "# Skills — playbooks you can invoke\n"
    "\n"
    "The list below is a one-line index of skills. Before non-trivial work, scan it and invoke any "
    "plausibly relevant untagged (inline) skill before continuing: loading one is cheap. Skills "
    "tagged \"[\U0001F9EC subagent]\" are the heavy path; use them only for genuinely "
    "context-heavy work. Entries are built-in or user-authored playbooks. Call one with "
    "run_skill({ name: \"<skill-name>\", arguments: \"<task>\" }); `name` is only the identifier, "
    "never the tag. Where a built-in subagent skill has a dedicated top-level tool, prefer that "
    "tool. A tagged entry spawns an isolated subagent: its tool calls and reasoning never enter "
    "your context, only its final answer does. Untagged skills are inlined into the conversation. "
    "The user can also invoke a skill as \"/<name>\".";

const std::string_view kReadOnlyIndexHeader =
    "# Skills — read-only playbooks you can invoke\n"
    "\n"
    "This is the index of the narrow read-only skill surface. Call one with "
    "read_only_skill({ name: \"<skill-name>\", arguments: \"<task>\" }). Inline skills are loaded "
    "into your context. Tagged skills run in an isolated, ephemeral read-only subagent with only "
    "read-only research tools and safe foreground bash: no writes, installers, memory changes, "
    "continuation or fork, background jobs or writer-capable delegation. Read-only nested "
    "delegation may be available until max_subagent_depth is reached.";

std::string indexLine(const Skill& s) {
  std::string description = s.Description;
  // Newlines become spaces before trimming, so those at either end disappear; one left inside
  // would break the one-line list.
  std::replace(description.begin(), description.end(), '\n', ' ');
  description = base::Trimmed(description);
  if (description.empty()) description = std::string(index_detail::kNoDescription);
  std::string_view tag = s.RunAs == kRunAsSubagent ? index_detail::kSubagentTag : "";
  // A 20-character name with the 13-code-point tag leaves 130 - 20 - 13 = 97 for the description.
  long budget = index_detail::kLineBudget - static_cast<long>(index_detail::codePoints(s.Name)) -
                static_cast<long>(index_detail::codePoints(tag));
  std::string line = "- ";
  line += s.Name;
  line += tag;
  line += " — ";
  // A name of 144 code points gives a budget of -14, which is raised to 1.
  line += textutil::ClipGraphemes(description, std::max<long>(budget, 1), "…");
  return line;
}

std::string indexBlockWithHeader(std::string_view header, const std::vector<Skill>& skills) {
  std::string text;
  bool any = false;
  for (const Skill& s : skills) {
    if (s.Invocation == kInvocationManual) continue;
    if (any) text += '\n';
    text += indexLine(s);
    any = true;
  }
  if (!any) return "";
  size_t total = index_detail::codePoints(text);
  if (total > index_detail::kListBudget) {
    // The cut falls between code points, so UTF-8 stays valid, but it may end in the middle of a
    // line. Joining newlines count too: a list of 4001 loses one and reports 1.
    text.resize(index_detail::codePointPrefix(text, index_detail::kListBudget));
    text += fmt::format("\n… (truncated {} chars)", total - index_detail::kListBudget);
  }
  return fmt::format("{}\n\n```\n{}\n```", header, text);
}

std::string IndexBlock(const std::vector<Skill>& skills) {
  return indexBlockWithHeader(kIndexHeader, skills);
}

std::string ReadOnlyIndexBlock(const std::vector<Skill>& skills) {
  return indexBlockWithHeader(kReadOnlyIndexHeader, skills);
}

std::string ApplyIndex(std::string_view system_prompt, const std::vector<Skill>& skills) {
  std::string block = IndexBlock(skills);
  if (block.empty()) return std::string(system_prompt);
  return fmt::format("{}\n\n{}", system_prompt, block);
}

}  // namespace kestovan::skill
