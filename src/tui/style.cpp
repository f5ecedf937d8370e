// Styled terminal text. A styled line is walked as escape sequences (kept, no column) and the
// grapheme clusters of the text between them (columns from textutil's cell widths). The SGR state
// is tracked as the SGR sequences since the last reset, replayed as they were: that reproduces
// any attribute combination without modelling the attributes.
#include "tui/style.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "textutil/cellwidth.h"

namespace kestovan::tui {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr char kEsc = '\x1b';

// ---- Colour profile ----------------------------------------------------------------------------

std::atomic<int> profile_override{-1};

struct RGB {
  int r = 0, g = 0, b = 0;
};

// The xterm defaults of the 16 ANSI colours.
constexpr std::array<RGB, 16> kANSI = {{{0, 0, 0},
                                        {205, 0, 0},
                                        {0, 205, 0},
                                        {205, 205, 0},
                                        {0, 0, 238},
                                        {205, 0, 205},
                                        {0, 205, 205},
                                        {229, 229, 229},
                                        {127, 127, 127},
                                        {255, 0, 0},
                                        {0, 255, 0},
                                        {255, 255, 0},
                                        {92, 92, 255},
                                        {255, 0, 255},
                                        {0, 255, 255},
                                        {255, 255, 255}}};
constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

bool parseHex(std::string_view hex, RGB& out) {
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  if (hex.size() != 6) return false;
  int v[3];
  for (int i = 0; i < 3; ++i) {
    const auto* first = hex.data() + 2 * i;
    const auto res = std::from_chars(first, first + 2, v[i], 16);
    if (res.ec != std::errc() || res.ptr != first + 2) return false;
  }
  out = {v[0], v[1], v[2]};
  return true;
}

RGB xtermRGB(int n) {
  if (n < 16) return kANSI[static_cast<size_t>(n)];
  if (n < 232) {
    n -= 16;
    return {kCubeLevels[static_cast<size_t>(n / 36)], kCubeLevels[static_cast<size_t>(n / 6 % 6)],
            kCubeLevels[static_cast<size_t>(n % 6)]};
  }
  const int grey = 8 + 10 * (n - 232);
  return {grey, grey, grey};
}

int distance(RGB a, RGB b) {
  const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

int cubeIndex(int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; }

// The nearest colour of the 6x6x6 cube or the grey ramp.
int nearest256(RGB c) {
  const int ri = cubeIndex(c.r), gi = cubeIndex(c.g), bi = cubeIndex(c.b);
  const int cube = 16 + 36 * ri + 6 * gi + bi;
  const int avg = (c.r + c.g + c.b) / 3;
  const int grey = 232 + std::clamp((avg - 3) / 10, 0, 23);
  return distance(c, xtermRGB(grey)) < distance(c, xtermRGB(cube)) ? grey : cube;
}

int nearest16(RGB c) {
  int best = 0;
  for (int i = 1; i < 16; ++i) {
    if (distance(c, kANSI[static_cast<size_t>(i)]) <
        distance(c, kANSI[static_cast<size_t>(best)])) {
      best = i;
    }
  }
  return best;
}

// ---- Escape sequences --------------------------------------------------------------------------

// The length of the escape sequence at s[i] (an ESC). CSI ends at its final byte; OSC and the
// other string sequences (DCS, SOS, PM, APC) end at BEL or ST; other escapes take two bytes. An
// unterminated sequence runs to the end of the text, and a CSI or an escape broken off by a byte
// that belongs to no sequence (a control: a terminal runs a line feed there, and starts afresh at
// an ESC) ends before that byte, as does a string sequence at a line feed (a row never ends
// inside a sequence) or an ESC other than ST; `complete` is false for all of these.
size_t escapeLength(std::string_view s, size_t i, bool* complete = nullptr) {
  bool ended = true;
  const size_t n = [&]() -> size_t {
    if (i + 1 >= s.size()) {
      ended = false;
      return s.size() - i;
    }
    const char kind = s[i + 1];
    if (kind == '[') {
      for (size_t j = i + 2; j < s.size(); ++j) {
        const auto b = static_cast<unsigned char>(s[j]);
        if (b >= 0x40 && b <= 0x7e) return j + 1 - i;
        if (b < 0x20 || b > 0x3f) {
          ended = false;
          return j - i;
        }
      }
      ended = false;
      return s.size() - i;
    }
    if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      for (size_t j = i + 2; j < s.size(); ++j) {
        if (s[j] == '\a') return j + 1 - i;
        if (s[j] == kEsc && j + 1 < s.size()) {
          if (s[j + 1] == '\\') return j + 2 - i;
          ended = false;  // an ESC other than ST starts the next sequence
          return j - i;
        }
        if (s[j] == '\n') {
          ended = false;
          return j - i;
        }
      }
      ended = false;
      return s.size() - i;
    }
    if (const auto b = static_cast<unsigned char>(kind); b < 0x20 || b > 0x7e) {
      ended = false;  // ESC and a control: the control is text
      return 1;
    }
    return 2;
  }();
  if (complete != nullptr) *complete = ended;
  return n;
}

}  // namespace

std::string_view WithoutOpenEscape(std::string_view s) {
  size_t cut = s.size();  // where the run of broken sequences that ends the text starts
  size_t prev_end = std::string_view::npos;
  for (size_t at = s.find(kEsc); at != std::string_view::npos; at = s.find(kEsc, prev_end)) {
    bool complete = false;
    const size_t n = escapeLength(s, at, &complete);
    if (complete) {
      cut = s.size();
    } else if (cut == s.size() || prev_end != at) {
      cut = at;
    }
    prev_end = at + n;
  }
  return prev_end == s.size() ? s.substr(0, cut) : s;
}

namespace {

bool isSGR(std::string_view seq) {
  if (seq.size() < 3 || seq[0] != kEsc || seq[1] != '[' || seq.back() != 'm') return false;
  for (const char c : seq.substr(2, seq.size() - 3)) {
    if ((c < '0' || c > '9') && c != ';' && c != ':') return false;
  }
  return true;
}

// The SGR state of a walk: the sequences since the last reset.
class SGRState {
 public:
  void Apply(std::string_view seq) {
    if (!isSGR(seq)) return;
    const std::string_view params = seq.substr(2, seq.size() - 3);
    // Find the last reset parameter, skipping the arguments of extended colours ("38;5;0" sets
    // colour 0, it does not reset).
    std::vector<std::string_view> ps;
    for (size_t at = 0;;) {
      const size_t semi = params.find(';', at);
      ps.push_back(params.substr(at, semi == std::string_view::npos ? semi : semi - at));
      if (semi == std::string_view::npos) break;
      at = semi + 1;
    }
    size_t keep_from = 0;
    bool reset = false;
    for (size_t k = 0; k < ps.size(); ++k) {
      const auto p = ps[k];
      if (p.empty() || p == "0" || p == "00") {
        reset = true;
        keep_from = k + 1;
      } else if ((p == "38" || p == "48" || p == "58") && k + 1 < ps.size()) {
        k += ps[k + 1] == "5" ? 2 : ps[k + 1] == "2" ? 4 : 0;
      }
    }
    if (reset) replay_.clear();
    if (keep_from == 0) {
      replay_ += seq;
    } else if (keep_from < ps.size()) {
      replay_ += "\x1b[";
      for (size_t k = keep_from; k < ps.size(); ++k) {
        if (k > keep_from) replay_ += ';';
        replay_ += ps[k];
      }
      replay_ += 'm';
    }
  }
  bool Open() const { return !replay_.empty(); }
  const std::string& Replay() const { return replay_; }

 private:
  std::string replay_;
};

// Walks a styled text: esc(sequence) for each escape sequence and cluster(text, cells) for each
// grapheme cluster between them, in order. Either returning false ends the walk. A sequence that
// never ended is left out: nothing written after it must land inside it.
void walkStyled(std::string_view s, const std::function<bool(std::string_view)>& esc,
                const std::function<bool(std::string_view, int)>& cluster) {
  size_t at = 0;
  while (at < s.size()) {
    const size_t e = s.find(kEsc, at);
    const size_t text_end = e == std::string_view::npos ? s.size() : e;
    if (text_end > at) {
      bool go_on = true;
      textutil::ForEachCluster(s.substr(at, text_end - at), [&](std::string_view c, int w) {
        go_on = cluster(c, w);
        return go_on;
      });
      if (!go_on) return;
    }
    if (e == std::string_view::npos) return;
    bool complete = false;
    const size_t n = escapeLength(s, e, &complete);
    if (complete && !esc(s.substr(e, n))) return;
    at = e + n;
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool isLineBreak(std::string_view cluster) { return cluster == "\n" || cluster == "\r\n"; }

bool isSpace(std::string_view cluster) { return cluster == " " || cluster == "\t"; }

// Rows of styled text under construction: every finished row re-opens the SGR state at its
// start and closes it at its end. Escapes are held until the next cluster, so a break taken
// before that cluster moves them to the row they belong to.
class RowWriter {
 public:
  void Escape(std::string_view seq) { pending_.push_back(seq); }
  void Cluster(std::string_view text, int cells) {
    flushEscapes();
    cur_ += text;
    cells_ += cells;
  }
  int Cells() const { return cells_; }
  // Ends the current row and starts the next one.
  void Break() {
    closeRow();
    cur_ = state_.Replay();
    cells_ = 0;
  }
  std::string Finish() {
    flushEscapes();
    closeRow();
    return joinLines(rows_);
  }

 private:
  void flushEscapes() {
    for (const auto seq : pending_) {
      cur_ += seq;
      state_.Apply(seq);
    }
    pending_.clear();
  }
  void closeRow() {
    if (state_.Open()) cur_ += kReset;
    rows_.push_back(std::move(cur_));
  }

  std::vector<std::string> rows_;
  std::string cur_;
  int cells_ = 0;
  SGRState state_;
  std::vector<std::string_view> pending_;
};

// PadRight of a line whose width (w) is known.
std::string padTo(std::string_view line, int w, int width) {
  std::string out(WithoutOpenEscape(line));
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

// One token of a styled line: an escape sequence (cells < 0) or a cluster.
struct Token {
  std::string_view text;
  int cells = -1;
};

}  // namespace

// ---- Colours -----------------------------------------------------------------------------------

ColorProfile DetectColorProfile(int fd) {
  if (base::env::Lookup("NO_COLOR").has_value()) return ColorProfile::kNone;
  const std::string term = base::env::Get("TERM");
  if (term == "dumb" || ::isatty(fd) != 1) return ColorProfile::kNone;
  const std::string colorterm = base::env::Get("COLORTERM");
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorProfile::kTrueColor;
  if (term.find("256color") != std::string::npos) return ColorProfile::kANSI256;
  return ColorProfile::kANSI16;
}

ColorProfile CurrentColorProfile() {
  if (const int o = profile_override.load(); o >= 0) return static_cast<ColorProfile>(o);
  static const ColorProfile detected = DetectColorProfile(STDOUT_FILENO);
  return detected;
}

void SetColorProfile(ColorProfile profile) { profile_override.store(static_cast<int>(profile)); }

std::string ColorSGR(const Color& c, bool background, ColorProfile profile) {
  if (profile == ColorProfile::kNone || c.empty()) return "";
  RGB rgb;
  const bool have_rgb = parseHex(c.hex, rgb);
  const bool have_index = c.xterm >= 0 && c.xterm <= 255;
  if (!have_rgb && !have_index) return "";
  const std::string_view lead = background ? "48" : "38";
  if (profile == ColorProfile::kTrueColor && have_rgb) {
    return fmt::format("{};2;{};{};{}", lead, rgb.r, rgb.g, rgb.b);
  }
  if (profile == ColorProfile::kTrueColor || profile == ColorProfile::kANSI256) {
    return fmt::format("{};5;{}", lead, have_index ? c.xterm : nearest256(rgb));
  }
  const int n =
      have_index && c.xterm < 16 ? c.xterm : nearest16(have_rgb ? rgb : xtermRGB(c.xterm));
  const int base = (background ? 40 : 30) + (n >= 8 ? 60 : 0);
  return std::to_string(base + n % 8);
}

// ---- Style -------------------------------------------------------------------------------------

std::string Style::Prefix() const {
  const ColorProfile profile = CurrentColorProfile();
  std::vector<std::string> params;
  if (bold) params.emplace_back("1");
  if (faint) params.emplace_back("2");
  if (italic) params.emplace_back("3");
  if (underline) params.emplace_back("4");
  if (reverse) params.emplace_back("7");
  if (auto f = ColorSGR(fg, false, profile); !f.empty()) params.push_back(std::move(f));
  if (auto b = ColorSGR(bg, true, profile); !b.empty()) params.push_back(std::move(b));
  if (params.empty()) return "";
  std::string out = "\x1b[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ';';
    out += params[i];
  }
  out += 'm';
  return out;
}

std::string Style::Render(std::string_view text) const {
  const int pad = std::max(padding_left, 0) + std::max(padding_right, 0);
  std::string body(text);
  if (width > 0) body = WordWrap(body, std::max(width - pad, 1));
  std::vector<std::string> lines = SplitLines(body);
  std::vector<int> widths(lines.size());
  int block = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto& line = lines[i];
    line = std::string(static_cast<size_t>(std::max(padding_left, 0)), ' ') + line +
           std::string(static_cast<size_t>(std::max(padding_right, 0)), ' ');
    widths[i] = tui::Width(line);
    block = std::max(block, widths[i]);
  }
  if (width > 0) block = std::max(block, width);

  const std::string prefix = Prefix();
  for (size_t i = 0; i < lines.size(); ++i) {
    auto& line = lines[i];
    const std::string padded = padTo(line, widths[i], block);
    if (prefix.empty()) {
      line = padded;
      continue;
    }
    // A reset inside the text would end the style early: the style is opened again after it.
    std::string out = prefix;
    SGRState state;
    walkStyled(
        padded,
        [&](std::string_view seq) {
          out += seq;
          state.Apply(seq);
          if (isSGR(seq) && !state.Open()) out += prefix;
          return true;
        },
        [&](std::string_view c, int) {
          out += c;
          return true;
        });
    out += kReset;
    line = std::move(out);
  }

  if (border != 0) {
    Style edge;
    edge.fg = border_fg;
    const std::string open = edge.Prefix();
    const std::string close = open.empty() ? "" : std::string(kReset);
    const bool left = (border & static_cast<unsigned>(BorderSide::kLeft)) != 0;
    const bool right = (border & static_cast<unsigned>(BorderSide::kRight)) != 0;
    auto rule = [&](std::string_view lc, std::string_view rc) {
      std::string r = open;
      if (left) r += lc;
      for (int i = 0; i < block; ++i) r += "─";
      if (right) r += rc;
      return r + close;
    };
    if (left || right) {
      for (auto& line : lines) {
        line = (left ? open + "│" + close : "") + line + (right ? open + "│" + close : "");
      }
    }
    if ((border & static_cast<unsigned>(BorderSide::kTop)) != 0) {
      lines.insert(lines.begin(), rule("┌", "┐"));
    }
    if ((border & static_cast<unsigned>(BorderSide::kBottom)) != 0) {
      lines.push_back(rule("└", "┘"));
    }
  }
  if (max_width > 0) {
    for (auto& line : lines) line = Truncate(line, max_width);
  }
  return joinLines(lines);
}

// ---- Operations on styled lines ----------------------------------------------------------------

std::string StripAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t at = 0; at < s.size();) {
    const size_t e = s.find(kEsc, at);
    if (e == std::string_view::npos) {
      out += s.substr(at);
      break;
    }
    out += s.substr(at, e - at);
    at = e + escapeLength(s, e);
  }
  return out;
}

int Width(std::string_view s) {
  int widest = 0;
  int cur = 0;
  walkStyled(
      s, [](std::string_view) { return true; },
      [&](std::string_view c, int w) {
        if (isLineBreak(c)) {
          widest = std::max(widest, cur);
          cur = 0;
        } else {
          cur += w;
        }
        return true;
      });
  return std::max(widest, cur);
}

std::string Truncate(std::string_view line, int width, std::string_view tail) {
  width = std::max(width, 0);
  if (Width(line) <= width) return std::string(WithoutOpenEscape(line));
  int tail_cells = Width(tail);
  if (tail_cells > width) {
    tail = {};
    tail_cells = 0;
  }
  const int budget = width - tail_cells;
  std::string out;
  SGRState state;
  int cells = 0;
  walkStyled(
      line,
      [&](std::string_view seq) {
        out += seq;
        state.Apply(seq);
        return true;
      },
      [&](std::string_view c, int w) {
        if (cells + w > budget) return false;
        out += c;
        cells += w;
        return true;
      });
  if (state.Open()) out += kReset;
  out += tail;
  return out;
}

std::string PadRight(std::string_view line, int width) { return padTo(line, Width(line), width); }

std::string WordWrap(std::string_view text, int width) {
  if (width < 1) return std::string(text);
  RowWriter rows;
  std::vector<Token> word;
  int word_cells = 0;
  std::vector<Token> spaces;

  auto put = [&](const Token& t) {
    if (t.cells < 0) {
      rows.Escape(t.text);
    } else {
      rows.Cluster(t.text, t.cells);
    }
  };
  // Places the pending spaces and word: on this row when both fit, else the word starts the
  // next row (the spaces at the break are dropped); a word wider than a row is cut into pieces.
  auto flush = [&] {
    int space_cells = 0;
    for (const auto& s : spaces) space_cells += std::max(s.cells, 0);
    if (rows.Cells() + space_cells + word_cells <= width) {
      for (const auto& s : spaces) put(s);
    } else if (word_cells <= width) {
      for (const auto& s : spaces) {
        if (s.cells < 0) put(s);
      }
      if (word_cells > 0 && rows.Cells() > 0) rows.Break();
    } else {
      for (const auto& s : spaces) {
        if (s.cells < 0 || rows.Cells() + s.cells <= width) put(s);
      }
    }
    for (const auto& t : word) {
      if (t.cells > 0 && rows.Cells() + t.cells > width && rows.Cells() > 0) rows.Break();
      put(t);
    }
    word.clear();
    spaces.clear();
    word_cells = 0;
  };

  walkStyled(
      text,
      [&](std::string_view seq) {
        (word.empty() && !spaces.empty() ? spaces : word).push_back({seq, -1});
        return true;
      },
      [&](std::string_view c, int w) {
        if (isLineBreak(c)) {
          flush();
          rows.Break();
        } else if (isSpace(c)) {
          if (!word.empty()) flush();
          spaces.push_back({" ", 1});
        } else {
          word.push_back({c, w});
          word_cells += w;
        }
        return true;
      });
  flush();
  return rows.Finish();
}

namespace {

// HardWrap; with drop_break_blanks the blanks that do not fit on a row are dropped together with
// the blanks after them, and the next row begins at the first cluster that is not a blank (no row
// is begun for blanks alone).
std::string hardWrap(std::string_view text, int width, bool drop_break_blanks) {
  if (width < 1) return std::string(text);
  RowWriter rows;
  bool dropping = false;  // blanks overflowed the row: skip blanks, break before the next cluster
  walkStyled(
      text,
      [&](std::string_view seq) {
        rows.Escape(seq);
        return true;
      },
      [&](std::string_view c, int w) {
        if (isLineBreak(c)) {
          dropping = false;
          rows.Break();
          return true;
        }
        if (drop_break_blanks && isSpace(c) && (dropping || rows.Cells() + w > width)) {
          dropping = true;
          return true;
        }
        if (dropping || (rows.Cells() + w > width && rows.Cells() > 0)) rows.Break();
        dropping = false;
        rows.Cluster(c, w);
        return true;
      });
  return rows.Finish();
}

}  // namespace

std::string HardWrap(std::string_view text, int width) { return hardWrap(text, width, false); }

std::string HardWrapTrimmed(std::string_view text, int width) {
  return hardWrap(text, width, true);
}

std::string ExpandTabs(std::string_view line, int tab) {
  if (tab < 1) tab = 4;
  if (line.find('\t') == std::string_view::npos) return std::string(WithoutOpenEscape(line));
  std::string out;
  int col = 0;
  walkStyled(
      line,
      [&](std::string_view seq) {
        out += seq;
        return true;
      },
      [&](std::string_view c, int w) {
        if (c == "\t") {
          const int n = tab - col % tab;
          out.append(static_cast<size_t>(n), ' ');
          col += n;
        } else {
          out += c;
          col = isLineBreak(c) ? 0 : col + w;
        }
        return true;
      });
  return out;
}

std::string RestyleColumns(std::string_view line, int start, int end, const Style& style) {
  start = std::max(start, 0);
  if (end <= start) return std::string(WithoutOpenEscape(line));
  const std::string prefix = style.Prefix();
  std::string out;
  SGRState state;
  int col = 0;
  bool inside = false;
  bool done = false;
  auto leave = [&] {
    out += kReset;
    out += state.Replay();
    inside = false;
    done = true;
  };
  walkStyled(
      line,
      [&](std::string_view seq) {
        out += seq;
        state.Apply(seq);
        // The line's own styling inside the span must not undo the highlight.
        if (inside && isSGR(seq)) out += prefix;
        return true;
      },
      [&](std::string_view c, int w) {
        const bool covered = col < end && col + std::max(w, 1) > start;
        if (covered && !inside && !done) {
          out += prefix;
          inside = true;
        } else if (!covered && inside) {
          leave();
        }
        out += c;
        col += w;
        return true;
      });
  if (inside) leave();
  return out;
}

std::string JoinHorizontal(std::string_view left, std::string_view right) {
  const auto l = SplitLines(left);
  const auto r = SplitLines(right);
  const int lw = Width(left);
  std::vector<std::string> rows;
  for (size_t i = 0; i < std::max(l.size(), r.size()); ++i) {
    std::string row = PadRight(i < l.size() ? l[i] : "", lw);
    if (i < r.size()) row += r[i];
    rows.push_back(std::move(row));
  }
  return joinLines(rows);
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const size_t nl = s.find('\n');
    out.emplace_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace kestovan::tui
