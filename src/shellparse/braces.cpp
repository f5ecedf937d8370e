// Brace expansion splitting: finds the "{a,b}" and "{x..y}" groups of a word as Bash would
// expand them, without expanding anything.
//
// The word is flattened into units: one per byte of its unquoted literal parts and one per other
// part. Unescaped "{", "}" and "," bytes are special. One pass pairs the braces (a "}" closes the
// nearest open "{"), and a pair is an expansion when it holds a comma of its own level or is a
// sequence. Emitting then scans left to right and expands the first valid pair it meets, which is
// the leftmost one Bash would pick; elements are split recursively up to a fixed depth.
#include <string>
#include <string_view>
#include <vector>

#include "shellparse/syntax.h"

namespace kestovan::shellparse {

namespace {

constexpr int kMaxBraceDepth = 64;

struct Unit {
  const Node* part = nullptr;  // a non-literal part
  const Lit* lit = nullptr;    // or a byte of a literal part
  size_t off = 0;
  bool special = false;  // unescaped '{', '}' or ','
  char ch() const { return lit ? lit->value[off] : '\0'; }
};

bool IsInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsLetter(std::string_view s) {
  return s.size() == 1 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

// "x..y" or "x..y..step" with x and y both integers or both single letters.
bool SplitSequence(std::string_view s, std::vector<std::string_view>& pieces) {
  pieces.clear();
  for (;;) {
    size_t dots = s.find("..");
    if (dots == std::string_view::npos) {
      pieces.push_back(s);
      break;
    }
    pieces.push_back(s.substr(0, dots));
    s.remove_prefix(dots + 2);
    if (pieces.size() > 3) return false;
  }
  if (pieces.size() != 2 && pieces.size() != 3) return false;
  bool ints = IsInteger(pieces[0]) && IsInteger(pieces[1]);
  bool letters = IsLetter(pieces[0]) && IsLetter(pieces[1]);
  if (!ints && !letters) return false;
  return pieces.size() == 2 || IsInteger(pieces[2]);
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
        char c = lit->value[k];
        if (c == '\\' && k + 1 < lit->value.size()) {
          units_.push_back({nullptr, lit, k, false});
          units_.push_back({nullptr, lit, k + 1, false});
          ++k;
          continue;
        }
        units_.push_back({nullptr, lit, k, c == '{' || c == '}' || c == ','});
      }
    }
    Pair();
  }

  bool Any() const {
    for (bool v : valid_) {
      if (v) return true;
    }
    return false;
  }

  const Word* Result() {
    auto* w = arena_.New<Word>();
    w->pos = word_->pos;
    w->end = word_->end;
    Emit(0, units_.size(), 0, w->parts);
    return w;
  }

 private:
  void Pair() {
    match_.assign(units_.size(), SIZE_MAX);
    valid_.assign(units_.size(), false);
    std::vector<size_t> open;
    std::vector<bool> comma;
    for (size_t k = 0; k < units_.size(); ++k) {
      if (!units_[k].special) continue;
      char c = units_[k].ch();
      if (c == '{') {
        open.push_back(k);
        comma.push_back(false);
      } else if (c == ',') {
        if (!comma.empty()) comma.back() = true;
      } else if (!open.empty()) {
        size_t o = open.back();
        match_[o] = k;
        valid_[o] = comma.back() || IsSequence(o + 1, k);
        open.pop_back();
        comma.pop_back();
      }
    }
  }

  // The literal text of units [from, to), or false when a non-literal part lies in between.
  bool LiteralText(size_t from, size_t to, std::string& out) const {
    out.clear();
    for (size_t k = from; k < to; ++k) {
      if (!units_[k].lit) return false;
      out += units_[k].ch();
    }
    return true;
  }

  // Stops at the first unit that cannot be in a sequence, so that nested braces cost nothing.
  bool IsSequence(size_t from, size_t to) const {
    std::string text;
    for (size_t k = from; k < to; ++k) {
      char c = units_[k].ch();
      bool ok = units_[k].lit && !units_[k].special &&
                ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '.' || c == '-' || c == '+');
      if (!ok) return false;
      text += c;
    }
    std::vector<std::string_view> pieces;
    return SplitSequence(text, pieces);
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
    Emit(from, to, depth, w->parts);
    return w;
  }

  void Emit(size_t from, size_t to, int depth, std::vector<const Node*>& out) {
    size_t plain = from;
    size_t k = from;
    while (k < to && depth < kMaxBraceDepth) {
      size_t close = match_[k];
      if (!valid_[k] || close >= to) {
        ++k;
        continue;
      }
      EmitPlain(plain, k, out);
      auto* b = arena_.New<BraceExp>();
      b->pos = UnitPos(k);
      b->end = UnitEnd(close);
      std::string text;
      std::vector<std::string_view> pieces;
      if (IsSequence(k + 1, close) && LiteralText(k + 1, close, text) &&
          SplitSequence(text, pieces)) {
        b->sequence = true;
        for (std::string_view piece : pieces) {
          auto* lit = arena_.New<Lit>();
          lit->value = std::string(piece);
          auto* w = arena_.New<Word>();
          w->parts.push_back(lit);
          b->elems.push_back(w);
        }
      } else {
        // Elements end at the commas of this level.
        size_t elem = k + 1;
        int level = 0;
        for (size_t j = k + 1; j < close; ++j) {
          if (!units_[j].special) continue;
          char c = units_[j].ch();
          if (c == '{') {
            ++level;
          } else if (c == '}') {
            --level;
          } else if (level == 0) {
            b->elems.push_back(MakeWord(elem, j, depth + 1));
            elem = j + 1;
          }
        }
        b->elems.push_back(MakeWord(elem, close, depth + 1));
      }
      out.push_back(b);
      k = close + 1;
      plain = k;
    }
    EmitPlain(plain, to, out);
  }

  const Word* word_;
  Arena& arena_;
  std::vector<Unit> units_;
  std::vector<size_t> match_;
  std::vector<bool> valid_;
};

}  // namespace

const Word* SplitBraces(const Word* word, Arena& arena) {
  if (!word) return nullptr;
  Splitter splitter(word, arena);
  if (!splitter.Any()) return word;
  return splitter.Result();
}

}  // namespace kestovan::shellparse
