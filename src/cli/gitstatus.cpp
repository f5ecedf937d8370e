/*
 * Asks git for the state of a work tree and turns the answers into a one-line coloured tag.
 * Loading runs git in sequence: the first answer gives the top-level folder in which the later
 * queries run, and those only fill in fields that already have defaults. fetchGitStatus wraps the
 * load as a deferred command for the update loop. Drawing works from the loaded struct alone:
 * compactIdentity shortens the name and branch, using dirtyPlain to measure the counts, and render
 * joins the pieces.
 */
#include "cli/gitstatus.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "cli/cards.h"
#include "cli/footer.h"
#include "cli/render.h"
#include "cli/theme.h"
#include "gitrun/gitrun.h"
#include "tui/style.h"

namespace kestovan::cli {

namespace {

// A status of a large dirty tree lists every changed path; beyond this the count is given up.
constexpr gitrun::Options kStatusRunOptions{.OutputLimit = size_t{16} << 20};

// Trimmed output of a run that succeeded with something in it.
std::optional<std::string> nonBlankOutput(const base::Context& ctx, gitrun::Runner& git,
                                          const std::vector<std::string>& args) {
  auto out = git.Run(ctx, args, kStatusRunOptions);
  // A failed run and a blank answer look the same to the caller, so the branch queries can be
  // chained as fallbacks.
  if (!out) return std::nullopt;
  std::string text = base::Trimmed(*out);
  if (text.empty()) return std::nullopt;
  return text;
}

// The whole field must be a number: "-", "12x", an empty field, an overflow and a negative value
// all give nullopt.
std::optional<int64_t> decimal(std::string_view field) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

// ---- Loading -----------------------------------------------------------------------------------

base::Result<gitStatus> loadGitStatus(const base::Context& ctx, std::string_view folder) {
  auto top = gitrun::runGit(ctx, folder, {"rev-parse", "--show-toplevel"}, kStatusRunOptions);
  if (!top) return base::Fail(top.error());
  const std::string root = base::Trimmed(*top);
  if (root.empty()) return base::Fail(base::NewError("empty git root"));
  gitStatus st;
  st.Repo = std::filesystem::path(root).filename().string();

  // Every later run in the top-level folder, the repository's filter drivers looked up once.
  // Past the deadline each fails at once.
  gitrun::Runner git(root);
  // Asked first because it also names a branch that has no commit yet, where rev-parse has nothing
  // to resolve. On a detached HEAD it fails, and the short commit is used instead.
  if (auto b = nonBlankOutput(ctx, git, {"symbolic-ref", "--quiet", "--short", "HEAD"})) {
    st.Branch = *b;
  } else if (auto c = nonBlankOutput(ctx, git, {"rev-parse", "--short", "HEAD"})) {
    st.Branch = *c;
    st.Detached = true;
  } else if (auto u = nonBlankOutput(ctx, git, {"symbolic-ref", "--short", "HEAD"})) {
    st.Branch = *u;
  } else {
    st.Branch = "HEAD";
    st.Detached = true;
  }
  // Without a first commit HEAD does not resolve, the run fails and both counts stay 0.
  if (auto numstat =
          git.Run(ctx, gitrun::DiffArgs({"--numstat", "HEAD", "--"}), kStatusRunOptions)) {
    std::tie(st.Added, st.Removed) = parseGitNumstat(*numstat);
  }
  // In normal mode a wholly untracked folder is one entry, however many files it holds.
  if (auto status = git.Run(ctx, {"status", "--porcelain=v1", "--untracked-files=normal"},
                            kStatusRunOptions)) {
    st.Untracked = countUntracked(*status);
  }
  return st;
}

std::pair<int64_t, int64_t> parseGitNumstat(std::string_view text) {
  int64_t added = 0;
  int64_t removed = 0;
  for (const std::string& line : tui::SplitLines(base::TrimSpace(text))) {
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    // Only two columns are read, so blanks in the path do no harm: " 10  2  b.go" gives 10 and 2.
    while (fields.size() < 2) {
      size_t start = rest.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      size_t end = rest.find_first_of(" \t");
      fields.push_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (fields.size() < 2) continue;
    // The columns count separately: "x 4 c" adds nothing here but 4 to removed.
    if (auto a = decimal(fields[0])) added += *a;
    if (auto r = decimal(fields[1])) removed += *r;
  }
  return {added, removed};
}

int64_t countUntracked(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  int64_t n = 0;
  for (const std::string& line : tui::SplitLines(text)) {
    if (line.size() >= 3 && line.starts_with("?? ")) n++;
  }
  return n;
}

tui::Cmd fetchGitStatus() {
  return tui::Cmd::Func([](const base::Context& program) -> tui::Msg {
    auto [ctx, cancel] = base::WithTimeout(program, kGitStatusTimeLimit);
    auto st = loadGitStatus(ctx, "");
    cancel();
    // A failed load becomes a default status, which is blank and so draws nothing.
    return gitStatusMsg{st ? std::move(*st) : gitStatus{}};
  });
}

// ---- The tag -----------------------------------------------------------------------------------

bool gitStatus::blank() const {
  return base::TrimSpace(Repo).empty() || base::TrimSpace(Branch).empty();
}

// Names come from outside, so an escape character is drawn as a visible placeholder instead of
// reaching the terminal.
std::string gitStatus::shownRepo() const { return sanitizeOutsideLine(base::TrimSpace(Repo)); }
std::string gitStatus::shownBranch() const { return sanitizeOutsideLine(base::TrimSpace(Branch)); }

std::string gitStatus::Render() const { return RenderRepo(accent(shownRepo())); }

std::string gitStatus::RenderRepo(std::string_view repoText) const {
  if (blank()) return "";
  return render(repoText, shownBranch());
}

// Must keep the same text and spacing as the counts in render, since compactIdentity reserves room
// by this width.
std::string gitStatus::dirtyPlain() const {
  std::vector<std::string> parts;
  if (Added > 0 || Removed > 0) {
    parts.push_back(fmt::format("+{}", Added));
    parts.push_back(fmt::format("-{}", Removed));
  }
  if (Untracked > 0) parts.push_back(fmt::format("?{}", Untracked));
  if (parts.empty()) return "";
  return "  " + fmt::format("{}", fmt::join(parts, " "));
}

std::string gitStatus::render(std::string_view repoText, std::string_view branchText) const {
  std::string out =
      std::string(repoText) + dim("@") + (Detached ? yellow(branchText) : footerValue(branchText));
  std::vector<std::string> parts;
  if (Added > 0 || Removed > 0) {
    parts.push_back(green(fmt::format("+{}", Added)));
    parts.push_back(red(fmt::format("-{}", Removed)));
  }
  if (Untracked > 0) parts.push_back(yellow(fmt::format("?{}", Untracked)));
  if (!parts.empty()) out += "  " + fmt::format("{}", fmt::join(parts, " "));
  return out;
}

std::pair<std::string, std::string> gitStatus::compactIdentity(int width) const {
  std::string repo = shownRepo();
  std::string branch = shownBranch();
  if (width <= 0) return {repo, branch};
  // The 1 is the "@". The result can be negative when the counts alone overfill the width.
  const int room = width - tui::Width(dirtyPlain()) - 1;
  if (room < 3) return {compactEnd(repo, std::max(room, 1)), ""};
  const int rw = tui::Width(repo);
  const int bw = tui::Width(branch);
  if (room >= rw + bw) return {repo, branch};
  // The branch stays whole if the name still gets 8 cells: with room 20 and a branch of 6, a name
  // of 30 shrinks to 14.
  if (room - bw >= std::min(rw, 8)) return {compactMiddle(repo, room - bw), branch};
  // Otherwise both shrink. Room 15 gives the name 5 cells and the branch 10.
  int share = std::clamp(room / 3, 4, 10);
  share = std::min(share, rw);
  // The branch is kept at 8 cells while the name can spare them: room 10 first gives a share of 4,
  // then 2.
  if (room - share < 8) share = std::max(room - 8, 1);
  return {compactMiddle(repo, share), compactMiddle(branch, std::max(room - share, 1))};
}

std::string gitStatus::RenderWithin(int width, const cliColor& color) const {
  if (blank()) return "";
  auto [repo, branch] = compactIdentity(width);
  std::string tag = render(colorText(color, repo), branch);
  // Still needed because the counts are never shortened: "  +1234 -5678" takes 13 cells, too many
  // for a width of 8.
  if (width > 0 && tui::Width(tag) > width) tag = tui::Truncate(tag, width, "…");
  return tag;
}

}  // namespace kestovan::cli
