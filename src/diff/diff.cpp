#include "diff/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

namespace kestovan::diff {

namespace {

// Changes whose changed region holds more lines than this are not diffed.
constexpr int64_t kMaxWindowLines = 2000;
constexpr int kDefaultContext = 3;

// Lines as the counts see them: no lines for "", one trailing line feed dropped, split at "\n".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  if (text.back() == '\n') text.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Lines as the diff sees them: each keeps its line feed, so a last line without one differs from
// the same text with one.
std::vector<std::string_view> splitTokens(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Old lines plus new lines left after removing the common leading and trailing runs.
int64_t changedWindowSize(const std::vector<std::string_view>& a,
                          const std::vector<std::string_view>& b) {
  size_t n = a.size(), m = b.size();
  size_t pre = 0;
  while (pre < n && pre < m && a[pre] == b[pre]) ++pre;
  size_t suf = 0;
  while (suf < n - pre && suf < m - pre && a[n - 1 - suf] == b[m - 1 - suf]) ++suf;
  return static_cast<int64_t>((n - pre - suf) + (m - pre - suf));
}

// Counts lines regardless of position: a new line that an old line can account for is not added;
// old lines left unaccounted for are removed. Linear.
void approxTally(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                 int64_t& added, int64_t& removed) {
  std::unordered_map<std::string_view, int64_t> left;
  left.reserve(a.size());
  for (auto line : a) ++left[line];
  added = 0;
  for (auto line : b) {
    auto it = left.find(line);
    if (it != left.end() && it->second > 0) {
      --it->second;
    } else {
      ++added;
    }
  }
  removed = 0;
  for (const auto& [line, count] : left) removed += count;
}

// Myers' O(ND) difference algorithm in linear space (the middle-snake divide and conquer).
// Lines are interned as integers; the result is one "changed" flag per line of each side.
class Differ {
 public:
  Differ(const std::vector<int>& a, const std::vector<int>& b)
      : a_(a), b_(b), del_(a.size() + 1, 0), ins_(b.size() + 1, 0) {}

  void Run() {
    long ai = 0, aj = static_cast<long>(a_.size()), bi = 0, bj = static_cast<long>(b_.size());
    while (ai < aj && bi < bj && a_[ai] == b_[bi]) ++ai, ++bi;
    while (ai < aj && bi < bj && a_[aj - 1] == b_[bj - 1]) --aj, --bj;
    // The search vectors are sized by the changed region, not by the whole texts.
    const long span = (aj - ai) + (bj - bi);
    fwd_.assign(2 * span + 3, 0);
    bwd_.assign(2 * span + 3, 0);
    offset_ = span + 1;
    compare(ai, aj, bi, bj);
  }

  // One flag per line plus a false sentinel at the end.
  std::vector<char>& Deleted() { return del_; }
  std::vector<char>& Inserted() { return ins_; }

 private:
  struct Snake {
    long x0, y0, x1, y1;
  };

  void compare(long ai, long aj, long bi, long bj) {
    while (true) {
      while (ai < aj && bi < bj && a_[ai] == b_[bi]) ++ai, ++bi;
      while (ai < aj && bi < bj && a_[aj - 1] == b_[bj - 1]) --aj, --bj;
      if (ai == aj) {
        for (long y = bi; y < bj; ++y) ins_[y] = 1;
        return;
      }
      if (bi == bj) {
        for (long x = ai; x < aj; ++x) del_[x] = 1;
        return;
      }
      Snake s = middleSnake(ai, aj, bi, bj);
      // Recurse on the smaller half, loop on the other, to bound the stack depth.
      if ((s.x0 - ai) + (s.y0 - bi) < (aj - s.x1) + (bj - s.y1)) {
        compare(ai, s.x0, bi, s.y0);
        ai = s.x1;
        bi = s.y1;
      } else {
        compare(s.x1, aj, s.y1, bj);
        aj = s.x0;
        bj = s.y0;
      }
    }
  }

  // The middle snake of the box [ai,aj) x [bi,bj), whose ends differ (trimmed by the caller).
  // Forward paths grow from the top-left corner, backward paths from the bottom-right one, by
  // one edit each round, until a forward and a backward path overlap on one diagonal.
  Snake middleSnake(long ai, long aj, long bi, long bj) {
    const long n = aj - ai, m = bj - bi;
    const long delta = n - m;
    const bool odd = (delta & 1) != 0;
    long* vf = fwd_.data() + offset_;  // furthest x reached on diagonal k (x - y = k), forward
    long* vb = bwd_.data() + offset_;  // the same, counted from the bottom-right corner
    vf[1] = 0;
    vb[1] = 0;
    const long dmax = (n + m + 1) / 2;
    for (long d = 0; d <= dmax; ++d) {
      for (long k = -d; k <= d; k += 2) {
        long x = (k == -d || (k != d && vf[k - 1] < vf[k + 1])) ? vf[k + 1] : vf[k - 1] + 1;
        long y = x - k;
        const long x0 = x, y0 = y;
        while (x < n && y < m && a_[ai + x] == b_[bi + y]) ++x, ++y;
        vf[k] = x;
        const long kb = delta - k;
        if (odd && kb >= -(d - 1) && kb <= d - 1 && vf[k] + vb[kb] >= n) {
          return Snake{ai + x0, bi + y0, ai + x, bi + y};
        }
      }
      for (long k = -d; k <= d; k += 2) {
        long x = (k == -d || (k != d && vb[k - 1] < vb[k + 1])) ? vb[k + 1] : vb[k - 1] + 1;
        long y = x - k;
        const long x0 = x, y0 = y;
        while (x < n && y < m && a_[aj - 1 - x] == b_[bj - 1 - y]) ++x, ++y;
        vb[k] = x;
        const long kf = delta - k;
        if (!odd && kf >= -d && kf <= d && vb[k] + vf[kf] >= n) {
          return Snake{aj - x, bj - y, aj - x0, bj - y0};
        }
      }
    }
    // Unreachable: the paths meet within (n + m + 1) / 2 rounds.
    return Snake{ai, bi, ai, bi};
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<char> del_;
  std::vector<char> ins_;
  std::vector<long> fwd_;
  std::vector<long> bwd_;
  long offset_ = 0;
};

// Moves each run of changed lines of one side to a canonical place among the equivalent ones,
// as the usual diff tools do: runs merge with neighbouring runs where sliding allows, end as low
// as they can, and then move back up to sit against a change of the other side when one was met
// on the way. changed and other carry a false sentinel at their ends.
void compactRuns(std::vector<char>& changed, const std::vector<int>& lines,
                 const std::vector<char>& other) {
  const long n = static_cast<long>(lines.size());
  const long m = static_cast<long>(other.size()) - 1;
  // j tracks the unchanged line of the other side paired with position i (m past the end).
  auto nextUnchanged = [&](long j) {
    while (j < m && other[j]) ++j;
    return j;
  };
  auto prevUnchanged = [&](long j) {
    do --j;
    while (j > 0 && other[j]);
    return j;
  };
  long i = 0;
  long j = nextUnchanged(0);
  while (true) {
    while (i < n && !changed[i]) {
      ++i;
      j = nextUnchanged(j + 1);
    }
    if (i == n) break;
    long start = i;
    while (i < n && changed[i]) ++i;
    long corresponding;
    long length;
    do {
      length = i - start;
      // Up, merging with runs above.
      while (start > 0 && lines[start - 1] == lines[i - 1]) {
        changed[--start] = 1;
        changed[--i] = 0;
        while (start > 0 && changed[start - 1]) --start;
        j = prevUnchanged(j);
      }
      corresponding = (j > 0 && other[j - 1]) ? i : n;
      // Down, merging with runs below.
      while (i < n && lines[start] == lines[i]) {
        changed[start++] = 0;
        changed[i++] = 1;
        while (i < n && changed[i]) ++i;
        ++j;
        if (j < m && other[j]) {
          j = nextUnchanged(j);
          corresponding = i;
        }
      }
    } while (length != i - start);
    while (corresponding < i) {
      changed[--start] = 1;
      changed[--i] = 0;
      j = prevUnchanged(j);
    }
  }
}

struct Group {
  long a0, a1, b0, b1;  // [a0,a1) removed, [b0,b1) added
};

void appendRange(std::string& out, long start, long count) {
  // `diff -u` ranges: a single line as its number, an empty range as the line before it.
  if (count == 0) {
    fmt::format_to(std::back_inserter(out), "{},0", start);
  } else if (count == 1) {
    fmt::format_to(std::back_inserter(out), "{}", start + 1);
  } else {
    fmt::format_to(std::back_inserter(out), "{},{}", start + 1, count);
  }
}

void appendLine(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string Unified(std::string_view old_text, std::string_view new_text,
                    std::string_view old_label, std::string_view new_label, int context,
                    int64_t* added, int64_t* removed) {
  if (added) *added = 0;
  if (removed) *removed = 0;
  if (old_text == new_text) return {};
  if (context < 0) context = kDefaultContext;
  const auto a = splitTokens(old_text);
  const auto b = splitTokens(new_text);
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(a.size() + b.size());
  auto intern = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (auto line : lines)
      out.push_back(ids.emplace(line, static_cast<int>(ids.size())).first->second);
    return out;
  };
  const auto ia = intern(a);
  const auto ib = intern(b);

  Differ differ(ia, ib);
  differ.Run();
  auto& del = differ.Deleted();
  auto& ins = differ.Inserted();
  compactRuns(del, ia, ins);
  compactRuns(ins, ib, del);

  const long n = static_cast<long>(a.size()), m = static_cast<long>(b.size());
  std::vector<Group> groups;
  for (long i = 0, j = 0; i < n || j < m;) {
    if (del[i] || ins[j]) {
      Group g{i, i, j, j};
      while (i < n && del[i]) ++i;
      while (j < m && ins[j]) ++j;
      g.a1 = i;
      g.b1 = j;
      groups.push_back(g);
      if (added) *added += g.b1 - g.b0;
      if (removed) *removed += g.a1 - g.a0;
    } else {
      ++i;
      ++j;
    }
  }
  if (groups.empty()) return {};

  std::string out;
  fmt::format_to(std::back_inserter(out), "--- {}\n+++ {}\n", old_label, new_label);
  const long ctx = context;
  for (size_t g = 0; g < groups.size();) {
    // Changes separated by at most twice the context share a hunk.
    size_t last = g;
    while (last + 1 < groups.size() && groups[last + 1].a0 - groups[last].a1 <= 2 * ctx) ++last;
    const long a0 = std::max(0L, groups[g].a0 - ctx);
    const long b0 = groups[g].b0 - (groups[g].a0 - a0);
    const long a1 = std::min(n, groups[last].a1 + ctx);
    const long b1 = groups[last].b1 + (a1 - groups[last].a1);
    out += "@@ -";
    appendRange(out, a0, a1 - a0);
    out += " +";
    appendRange(out, b0, b1 - b0);
    out += " @@\n";
    long i = a0;
    for (size_t k = g; k <= last; ++k) {
      for (; i < groups[k].a0; ++i) appendLine(out, ' ', a[i]);
      for (long x = groups[k].a0; x < groups[k].a1; ++x) appendLine(out, '-', a[x]);
      for (long y = groups[k].b0; y < groups[k].b1; ++y) appendLine(out, '+', b[y]);
      i = groups[k].a1;
    }
    for (; i < a1; ++i) appendLine(out, ' ', a[i]);
    g = last + 1;
  }
  return out;
}

Change BuildWithOptions(std::string_view path, std::string_view old_text, std::string_view new_text,
                        std::string_view kind, const BuildOptions& opts) {
  const int context = opts.Context < 0 ? kDefaultContext : opts.Context;
  const std::string mode = opts.Mode.empty() ? std::string("patch") : opts.Mode;
  const bool preview = mode == "preview";
  const std::string old_label =
      !opts.OldLabel.empty() ? opts.OldLabel : (preview ? "before/" : "a/") + std::string(path);
  const std::string new_label =
      !opts.NewLabel.empty() ? opts.NewLabel : (preview ? "after/" : "b/") + std::string(path);

  Change c;
  c.Path = path;
  c.Kind = kind;
  c.OldText = old_text;
  c.NewText = new_text;
  if (mode != "patch") c.Mode = mode;
  if (old_text.find('\0') != std::string_view::npos ||
      new_text.find('\0') != std::string_view::npos) {
    c.Binary = true;
    return c;
  }
  if (old_text == new_text) return c;

  const auto a = splitLines(old_text);
  const auto b = splitLines(new_text);
  if (changedWindowSize(a, b) > kMaxWindowLines) {
    approxTally(a, b, c.Added, c.Removed);
    // Unified never fails, so the other explanation ("failed to render") does not arise here.
    c.Diff = fmt::format("(diff omitted: change too large to render \u2014 +{} / -{} lines)",
                         c.Added, c.Removed);
    return c;
  }
  c.Diff = Unified(old_text, new_text, old_label, new_label, context, &c.Added, &c.Removed);
  for (size_t pos = c.Diff.find("\n@@ "); pos != std::string::npos;
       pos = c.Diff.find("\n@@ ", pos + 1)) {
    ++c.Hunks;
  }
  return c;
}

Change Build(std::string_view path, std::string_view old_text, std::string_view new_text,
             std::string_view kind) {
  return BuildWithOptions(path, old_text, new_text, kind, BuildOptions{});
}

base::Json ToJson(const Change& c) {
  base::Json j = base::Json::object();
  j["path"] = c.Path;
  j["kind"] = c.Kind;
  j["old_text"] = c.OldText;
  j["new_text"] = c.NewText;
  j["added"] = c.Added;
  j["removed"] = c.Removed;
  j["diff"] = c.Diff;
  j["binary"] = c.Binary;
  if (!c.Mode.empty()) j["mode"] = c.Mode;
  if (c.Hunks != 0) j["hunks"] = c.Hunks;
  return j;
}

base::Result<Change> ChangeFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail(base::NewError("diff: change: not a JSON object"));
  Change c;
  auto text = [&](const char* key, std::string& out) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Errorf("diff: change: {}: not a string", key);
    out = it->get<std::string>();
    return {};
  };
  auto number = [&](const char* key, int64_t& out) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_number_integer()) return base::Errorf("diff: change: {}: not an integer", key);
    out = it->get<int64_t>();
    return {};
  };
  base::Error err;
  if ((err = text("path", c.Path)) || (err = text("kind", c.Kind)) ||
      (err = text("old_text", c.OldText)) || (err = text("new_text", c.NewText)) ||
      (err = number("added", c.Added)) || (err = number("removed", c.Removed)) ||
      (err = text("diff", c.Diff)) || (err = text("mode", c.Mode)) ||
      (err = number("hunks", c.Hunks))) {
    return base::Fail(err);
  }
  if (auto it = j.find("binary"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(base::NewError("diff: change: binary: not a boolean"));
    c.Binary = it->get<bool>();
  }
  return c;
}

}  // namespace kestovan::diff
