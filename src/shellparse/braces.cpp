// Brace expansion as Bash performs it, without running anything: splitting a word into its
// "{a,b}" and "{x..y}" groups, and expanding them into the words Bash would make.
//
// Bash works on the word's text, where quoted spans and escaped bytes are never special, and:
// 1. takes the first unescaped "{" that has a matching "}" (a "{" directly followed by "}" at the
//    start of the text or after a blank is passed over). The match is the first "}" at the
//    brace's own level after a comma or a ".." at that level (a ".." right before a "}" does not
//    count); an earlier "}" at that level is plain text, so "{a}b,c}" gives "a}b" and "c";
// 2. when the text between the braces holds a comma anywhere but right after a backslash (quoted
//    and nested commas count here), splits it at the commas of its own level and expands each
//    element on its own; a single element just loses the braces ("{a..b'},c'}" gives "a..b},c");
// 3. otherwise expands a sequence ("1..9", "a..e..2"), or leaves the group as text;
// 4. expands the rest of the text after the group as a text of its own.
//
// Finding matches naively costs a scan to the end of the text for every "{" that has none. Here
// the braces are paired once by nesting and each "{" gets its match from its chain of enclosing
// pairs: a "}" at the level of a "{" is the close of that "{" or of an enclosing pair, or a stray
// "}" at the top, so the match is the first of those after the first counted comma.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "shellparse/syntax.h"

namespace kestovan::shellparse {

namespace {

constexpr int kMaxBraceDepth = 64;
constexpr size_t kNone = SIZE_MAX;

// Bash's bounds on sequence terms are wider; beyond these an expansion is refused.
constexpr int64_t kMaxSequenceValue = 1'000'000'000;

struct Unit {
  const Node* part = nullptr;  // a part other than an unquoted literal
  const Lit* lit = nullptr;    // or one byte of one
  size_t off = 0;
  bool bare = false;  // an unescaped byte of an unquoted literal
  char ch() const { return lit ? lit->value[off] : '\0'; }
  bool Is(char c) const { return bare && ch() == c; }
};

// The first byte of a part as written: what Bash's scans see after a "..".
char FirstRawByte(const Node* part) {
  switch (part->kind) {
    case NodeKind::kSglQuoted:
      return part->As<SglQuoted>()->dollar ? '$' : '\'';
    case NodeKind::kDblQuoted:
      return part->As<DblQuoted>()->dollar ? '$' : '"';
    case NodeKind::kExtGlob:
      return part->As<ExtGlob>()->op;
    case NodeKind::kCmdSubst:
      return part->As<CmdSubst>()->backquotes ? '`' : '$';
    case NodeKind::kProcSubst:
      return part->As<ProcSubst>()->output ? '>' : '<';
    default:
      return '$';
  }
}

// The text of a part as written, as far as Bash's comma test reads it (it skips the byte after a
// backslash and nothing else). Parts that are never static stand in as "$".
void AppendRaw(std::string& out, const Node* part) {
  if (const SglQuoted* sq = part->As<SglQuoted>()) {
    out += sq->dollar ? "$'" : "'";
    out += sq->value;
    out += '\'';
  } else if (const DblQuoted* dq = part->As<DblQuoted>()) {
    out += dq->dollar ? "$\"" : "\"";
    for (const Node* inner : dq->parts) {
      const Lit* lit = inner->As<Lit>();
      out += lit ? std::string_view(lit->value) : "$";
    }
    out += '"';
  } else {
    out += FirstRawByte(part);
  }
}

// A sequence term as Bash reads an integer (strtoimax: optional sign, decimal digits).
std::optional<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits "x..y" or "x..y..step" as Bash accepts it: x and y both integers or both single
// letters, step an integer. An integer beyond Bash's range makes the text no sequence.
bool ParseSequence(std::string_view s, std::vector<std::string_view>& pieces) {
  pieces.clear();
  size_t dots = s.find("..");
  if (dots == std::string_view::npos || dots == 0 || dots + 2 == s.size()) return false;
  std::string_view lhs = s.substr(0, dots), rest = s.substr(dots + 2);
  std::string_view rhs = rest, step;
  if (size_t more = rest.find(".."); more != std::string_view::npos) {
    rhs = rest.substr(0, more);
    step = rest.substr(more + 2);
    if (!ParseInt(step)) return false;
  }
  bool ints = ParseInt(lhs) && ParseInt(rhs);
  bool letters =
      lhs.size() == 1 && rhs.size() == 1 && IsAsciiLetter(lhs[0]) && IsAsciiLetter(rhs[0]);
  if (!ints && !letters) return false;
  pieces = {lhs, rhs};
  if (!step.empty()) pieces.push_back(step);
  return true;
}

class Splitter {
 public:
  Splitter(const Word* word, Arena& arena) : word_(word), arena_(arena) {
    for (const Node* part : word->parts) {
      const Lit* lit = part->As<Lit>();
      if (!lit) {
        units_.push_back({part, nullptr, 0, false});
        continue;
      }
      for (size_t k = 0; k < lit->value.size(); ++k) {
        if (lit->value[k] == '\\' && k + 1 < lit->value.size()) {
          // A line continuation is gone before Bash looks at the word.
          if (lit->value[k + 1] == '\n') {
            ++k;
            continue;
          }
          units_.push_back({nullptr, lit, k, false});
          units_.push_back({nullptr, lit, k + 1, false});
          ++k;
          continue;
        }
        units_.push_back({nullptr, lit, k, lit->value[k] != '\\'});
      }
    }
    Pair();
  }

  // The split word, or nullptr when it holds no brace expansion.
  const Word* Result() {
    std::vector<const Node*> parts;
    Split(0, units_.size(), 0, parts);
    if (!any_) return nullptr;
    auto* w = arena_.New<Word>();
    w->pos = word_->pos;
    w->end = word_->end;
    w->parts = std::move(parts);
    return w;
  }

  // Whether expansions lay deeper than the splitting goes and stayed plain text.
  bool Truncated() const { return truncated_; }

 private:
  // The counted commas of the text: "," and a ".." not directly followed by "}".
  bool IsComma(size_t k) const {
    if (units_[k].Is(',')) return true;
    if (!units_[k].Is('.') || k + 1 >= units_.size() || units_[k + 1].ch() != '.') return false;
    return k + 2 >= units_.size() || units_[k + 2].ch() != '}';
  }

  // Pairs the braces by nesting and finds each "{"'s match (see the file comment).
  void Pair() {
    struct Group {
      size_t open;
      size_t close = kNone;
      size_t parent = kNone;       // the enclosing group
      std::vector<size_t> commas;  // counted commas at its own level
      size_t climb = kNone;  // the match found going on past `close` with no comma counted yet
    };
    std::vector<Group> groups;  // in the order they open, so parents before children
    std::vector<size_t> top_commas, strays, open;
    for (size_t k = 0; k < units_.size(); ++k) {
      if (units_[k].Is('{')) {
        groups.push_back({k, kNone, open.empty() ? kNone : open.back(), {}, kNone});
        open.push_back(groups.size() - 1);
      } else if (units_[k].Is('}')) {
        if (open.empty()) {
          strays.push_back(k);
        } else {
          groups[open.back()].close = k;
          open.pop_back();
        }
      } else if (IsComma(k)) {
        (open.empty() ? top_commas : groups[open.back()].commas).push_back(k);
      }
    }
    auto after = [](const std::vector<size_t>& v, size_t pos) {
      auto it = std::upper_bound(v.begin(), v.end(), pos);
      return it == v.end() ? kNone : *it;
    };
    match_.assign(units_.size(), kNone);
    for (Group& g : groups) {
      if (g.close == kNone) continue;
      if (g.parent == kNone) {
        size_t c = after(top_commas, g.close);
        g.climb = c == kNone ? kNone : after(strays, c);
      } else if (const Group& p = groups[g.parent]; p.close != kNone) {
        g.climb = after(p.commas, g.close) != kNone ? p.close : p.climb;
      }
      match_[g.open] = g.commas.empty() ? g.climb : g.close;
    }
  }

  // Bash passes over a "{" directly followed by "}" at the start of a text or after a blank.
  bool PassedOver(size_t k, size_t text_start) const {
    if (k + 1 >= units_.size() || !units_[k + 1].Is('}')) return false;
    if (k == text_start) return true;
    char prev = units_[k - 1].ch();
    return units_[k - 1].lit && (prev == ' ' || prev == '\t' || prev == '\n');
  }

  // Whether units [from, to) hold a comma as Bash's test reads the text: anywhere, quoted too,
  // unless right after a backslash.
  bool AnyRawComma(size_t from, size_t to) const {
    std::string raw;
    for (size_t k = from; k < to; ++k) {
      if (units_[k].lit) {
        raw += units_[k].ch();
      } else {
        AppendRaw(raw, units_[k].part);
      }
    }
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] == '\\') {
        ++k;
      } else if (raw[k] == ',') {
        return true;
      }
    }
    return false;
  }

  bool SequenceText(size_t from, size_t to, std::string& text) const {
    text.clear();
    for (size_t k = from; k < to; ++k) {
      if (!units_[k].bare) return false;
      text += units_[k].ch();
    }
    return true;
  }

  Pos UnitPos(size_t k) const {
    const Unit& u = units_[k];
    if (u.part) return u.part->pos;
    return u.lit->pos == kNoPos ? kNoPos : u.lit->pos + static_cast<Pos>(u.off);
  }
  Pos UnitEnd(size_t k) const {
    const Unit& u = units_[k];
    if (u.part) return u.part->end;
    return u.lit->pos == kNoPos ? kNoPos : u.lit->pos + static_cast<Pos>(u.off) + 1;
  }

  // Appends units [from, to) as parts: literal runs become new Lits, other parts are shared.
  void EmitPlain(size_t from, size_t to, std::vector<const Node*>& out) {
    size_t k = from;
    while (k < to) {
      if (units_[k].part) {
        out.push_back(units_[k].part);
        ++k;
        continue;
      }
      size_t run = k;
      auto* lit = arena_.New<Lit>();
      while (k < to && units_[k].lit) lit->value += units_[k++].ch();
      lit->pos = UnitPos(run);
      lit->end = UnitEnd(k - 1);
      out.push_back(lit);
    }
  }

  Word* MakeWord(size_t from, size_t to, int depth) {
    auto* w = arena_.New<Word>();
    w->pos = from < to ? UnitPos(from) : kNoPos;
    w->end = from < to ? UnitEnd(to - 1) : kNoPos;
    Split(from, to, depth, w->parts);
    return w;
  }

  // Splits the text of units [from, to) into parts.
  void Split(size_t from, size_t to, int depth, std::vector<const Node*>& out) {
    size_t plain = from;  // start of the units not yet emitted
    size_t text = from;   // start of the text being expanded (the rest after a group)
    for (;;) {
      size_t open = text;
      while (open < to && (!units_[open].Is('{') || PassedOver(open, text) ||
                           match_[open] == kNone || match_[open] >= to)) {
        ++open;
      }
      if (open == to) break;
      size_t close = match_[open];
      text = close + 1;
      if (depth >= kMaxBraceDepth) {
        truncated_ = true;
        break;
      }
      auto* b = arena_.New<BraceExp>();
      b->pos = UnitPos(open);
      b->end = UnitEnd(close);
      std::string seq;
      std::vector<std::string_view> pieces;
      if (AnyRawComma(open + 1, close)) {
        // Elements end at the commas of this level.
        size_t elem = open + 1;
        int level = 0;
        for (size_t j = open + 1; j < close; ++j) {
          if (units_[j].Is('{')) {
            ++level;
          } else if (units_[j].Is('}')) {
            level = std::max(level - 1, 0);
          } else if (units_[j].Is(',') && level == 0) {
            b->elems.push_back(MakeWord(elem, j, depth + 1));
            elem = j + 1;
          }
        }
        b->elems.push_back(MakeWord(elem, close, depth + 1));
      } else if (SequenceText(open + 1, close, seq) && ParseSequence(seq, pieces)) {
        b->sequence = true;
        for (std::string_view piece : pieces) {
          auto* lit = arena_.New<Lit>();
          lit->value = std::string(piece);
          auto* w = arena_.New<Word>();
          w->parts.push_back(lit);
          b->elems.push_back(w);
        }
      } else {
        continue;  // the group stays text
      }
      any_ = true;
      EmitPlain(plain, open, out);
      out.push_back(b);
      plain = close + 1;
    }
    EmitPlain(plain, to, out);
  }

  const Word* word_;
  Arena& arena_;
  std::vector<Unit> units_;
  std::vector<size_t> match_;  // per "{": the "}" Bash takes for it
  bool any_ = false;
  bool truncated_ = false;
};

// Zero padding of an integer sequence as Bash decides it: a term written with a leading zero
// ("01", "-01") pads every value to the length of the longer term.
size_t PadWidth(std::string_view lhs, std::string_view rhs) {
  auto zero = [](std::string_view t) {
    return (t.size() > 1 && t[0] == '0') || (t.size() > 2 && t[0] == '-' && t[1] == '0');
  };
  if (!zero(lhs) && !zero(rhs)) return 0;
  return std::max(lhs.size(), rhs.size());
}

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// Builds the words of a split word: the product of its parts' alternatives, left to right.
class Expander {
 public:
  Expander(Arena& arena, size_t max_words) : arena_(arena), max_words_(max_words) {}

  using Parts = std::vector<const Node*>;

  // The alternatives of `word`, or false when there would be too many or a sequence is refused.
  bool Expand(const Word* word, std::vector<Parts>& out) {
    out.assign(1, Parts{});
    std::vector<Parts> alts, next;
    for (const Node* part : word->parts) {
      const BraceExp* b = part->As<BraceExp>();
      if (!b) {
        for (Parts& p : out) p.push_back(part);
        continue;
      }
      if (!Alternatives(*b, alts)) return false;
      if (alts.empty()) {
        out.clear();
        return true;
      }
      if (alts.size() > max_words_ || out.size() > max_words_ / alts.size()) return false;
      next.clear();
      for (const Parts& head : out) {
        for (const Parts& tail : alts) {
          Parts joined = head;
          joined.insert(joined.end(), tail.begin(), tail.end());
          next.push_back(std::move(joined));
        }
      }
      out.swap(next);
    }
    return true;
  }

 private:
  bool Alternatives(const BraceExp& b, std::vector<Parts>& out) {
    out.clear();
    if (b.sequence) return Sequence(b, out);
    std::vector<Parts> sub;
    for (const Word* elem : b.elems) {
      if (!Expand(elem, sub)) return false;
      if (out.size() + sub.size() > max_words_) return false;
      for (Parts& p : sub) out.push_back(std::move(p));
    }
    return true;
  }

  bool Sequence(const BraceExp& b, std::vector<Parts>& out) {
    std::vector<std::string_view> terms;
    for (const Word* w : b.elems) terms.push_back(w->parts[0]->As<Lit>()->value);
    std::string_view lhs = terms[0], rhs = terms[1];
    int64_t step = 1;
    if (terms.size() == 3) {
      std::optional<int64_t> s = ParseInt(terms[2]);
      if (!s || *s > kMaxSequenceValue || *s < -kMaxSequenceValue) return false;
      step = std::max<int64_t>(*s < 0 ? -*s : *s, 1);
    }
    int64_t from, to;
    size_t width = 0;
    std::optional<int64_t> l = ParseInt(lhs), r = ParseInt(rhs);
    bool letters = !l;
    if (letters) {
      // Between a capital and a small letter lie "[", "\\", "]", "^", "_" and "`", which Bash
      // quotes in ways not copied here.
      if (IsLower(lhs[0]) != IsLower(rhs[0])) return false;
      from = lhs[0];
      to = rhs[0];
    } else {
      if (*l > kMaxSequenceValue || *l < -kMaxSequenceValue || *r > kMaxSequenceValue ||
          *r < -kMaxSequenceValue) {
        return false;
      }
      from = *l;
      to = *r;
      width = PadWidth(lhs, rhs);
    }
    int64_t count = (from < to ? to - from : from - to) / step + 1;
    if (static_cast<uint64_t>(count) > max_words_) return false;
    if (to < from) step = -step;
    for (int64_t v = from, n = 0; n < count; v += step, ++n) {
      auto* lit = arena_.New<Lit>();
      if (letters) {
        lit->value = std::string(1, static_cast<char>(v));
      } else if (width > 0) {
        lit->value = fmt::format("{:0{}d}", v, width);
      } else {
        lit->value = std::to_string(v);
      }
      out.push_back(Parts{lit});
    }
    return true;
  }

  Arena& arena_;
  size_t max_words_;
};

// A word Bash drops after brace expansion: nothing but unquoted empty text.
bool IsEmptyUnquoted(const std::vector<const Node*>& parts) {
  return std::ranges::all_of(parts, [](const Node* part) {
    const Lit* lit = part->As<Lit>();
    return lit && lit->value.empty();
  });
}

}  // namespace

const Word* SplitBraces(const Word* word, Arena& arena) {
  if (!word) return nullptr;
  const Word* split = Splitter(word, arena).Result();
  return split ? split : word;
}

std::optional<std::vector<const Word*>> ExpandBraces(const Word* word, Arena& arena,
                                                     size_t max_words) {
  if (!word) return std::nullopt;
  Splitter splitter(word, arena);
  const Word* split = splitter.Result();
  if (!split) return std::vector<const Word*>{word};
  if (splitter.Truncated()) return std::nullopt;
  std::vector<std::vector<const Node*>> alternatives;
  if (!Expander(arena, max_words).Expand(split, alternatives)) return std::nullopt;
  std::vector<const Word*> out;
  for (auto& parts : alternatives) {
    if (IsEmptyUnquoted(parts)) continue;
    auto* w = arena.New<Word>();
    w->pos = word->pos;
    w->end = word->end;
    w->parts = std::move(parts);
    out.push_back(w);
  }
  return out;
}

}  // namespace kestovan::shellparse
