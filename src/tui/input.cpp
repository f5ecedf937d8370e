// The terminal input decoder (see input.h for its rules).
#include "tui/input.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace kestovan::tui {

namespace {

constexpr char kEscChar = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";

struct Mods {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;  // only the kitty keyboard reports tell it (and meta) apart from alt
  bool meta = false;
};

// A key from its bare name and modifiers. Printable keys (and "space") carry their text unless
// ctrl, super or meta is held (those chords are commands, not typing).
KeyMsg makeKey(std::string_view base, Mods m, std::string_view text = {}) {
  KeyMsg k;
  if (m.ctrl) k.key += "ctrl+";
  if (m.alt) k.key += "alt+";
  if (m.shift) k.key += "shift+";
  if (m.super) k.key += "super+";
  if (m.meta) k.key += "meta+";
  k.key += base;
  if (!m.ctrl && !m.super && !m.meta) k.text = text;
  k.alt = m.alt;
  return k;
}

// The same key with alt held too (an ESC in front of a whole sequence).
KeyMsg withAlt(const KeyMsg& k) {
  std::string_view rest = k.key;
  Mods m;
  auto strip = [&](std::string_view p, bool& flag) {
    if (rest.size() > p.size() && rest.starts_with(p)) {
      rest.remove_prefix(p.size());
      flag = true;
    }
  };
  strip("ctrl+", m.ctrl);
  strip("alt+", m.alt);
  strip("shift+", m.shift);
  strip("super+", m.super);
  strip("meta+", m.meta);
  m.alt = true;
  return makeKey(rest, m, k.text);
}

// An xterm modifier parameter: 1 + (1 shift, 2 alt, 4 ctrl, 8 meta taken as alt).
Mods modsFromParam(int p) {
  Mods m;
  if (p <= 1) return m;
  int bits = p - 1;
  m.shift = (bits & 1) != 0;
  m.alt = (bits & 2) != 0 || (bits & 8) != 0;
  m.ctrl = (bits & 4) != 0;
  return m;
}

// A kitty keyboard modifier parameter (CSI u): 1 + (1 shift, 2 alt, 4 ctrl, 8 super, 16 hyper,
// 32 meta, 64 caps lock, 128 num lock); hyper and the locks are not part of a key's name.
Mods kittyModsFromParam(int p) {
  Mods m;
  if (p <= 1) return m;
  int bits = p - 1;
  m.shift = (bits & 1) != 0;
  m.alt = (bits & 2) != 0;
  m.ctrl = (bits & 4) != 0;
  m.super = (bits & 8) != 0;
  m.meta = (bits & 32) != 0;
  return m;
}

// The parameters of a CSI sequence: numbers separated by ";" (sub-parameters after ":" ignored);
// an empty field is nullopt.
std::vector<std::optional<int>> splitParams(std::string_view p) {
  std::vector<std::optional<int>> out;
  if (p.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t end = p.find(';', start);
    std::string_view field = p.substr(start, end == std::string_view::npos ? p.npos : end - start);
    field = field.substr(0, field.find(':'));
    int v = 0;
    auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (!field.empty() && ec == std::errc() && ptr == field.data() + field.size()) {
      out.emplace_back(v);
    } else {
      out.emplace_back(std::nullopt);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

int param(const std::vector<std::optional<int>>& ps, size_t i, int def) {
  return i < ps.size() && ps[i] ? *ps[i] : def;
}

// The length of the UTF-8 character at s: >0 complete and valid, 0 when s is a valid but
// incomplete prefix, -1 when the first byte cannot start a character here.
int utf8Length(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  int len;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  if (b0 < 0x80) return 1;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;  // no overlong forms
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return -1;
  }
  for (int i = 1; i < len; ++i) {
    if (static_cast<size_t>(i) >= s.size()) return 0;
    auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return -1;
  }
  return len;
}

// A control byte (below 0x20, or DEL) as its key.
KeyMsg controlKey(unsigned char b, Mods m = {}) {
  switch (b) {
    case 0x00:
      m.ctrl = true;
      return makeKey("space", m);
    case 0x09:
      return makeKey("tab", m);
    case 0x0d:
      return makeKey("enter", m);
    case 0x1b:
      return makeKey("esc", m);
    case 0x7f:
      return makeKey("backspace", m);
    case 0x1c:
      m.ctrl = true;
      return makeKey("\\", m);
    case 0x1d:
      m.ctrl = true;
      return makeKey("]", m);
    case 0x1e:
      m.ctrl = true;
      return makeKey("^", m);
    case 0x1f:
      m.ctrl = true;
      return makeKey("_", m);
    default:  // 0x01-0x1a, among them 0x08 "ctrl+h" and 0x0a "ctrl+j"
      m.ctrl = true;
      return makeKey(std::string(1, static_cast<char>('a' + b - 1)), m);
  }
}

// A printable character (UTF-8) as its key.
KeyMsg charKey(std::string_view ch, Mods m = {}) {
  if (ch == " ") return makeKey("space", m, " ");
  return makeKey(ch, m, ch);
}

// Keys numbered in "CSI n ~" (and rxvt's "CSI n ^" / "CSI n @").
std::string_view tildeKey(int n) {
  switch (n) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pgup";
    case 6:
      return "pgdown";
    case 11:
      return "f1";
    case 12:
      return "f2";
    case 13:
      return "f3";
    case 14:
      return "f4";
    case 15:
      return "f5";
    case 17:
      return "f6";
    case 18:
      return "f7";
    case 19:
      return "f8";
    case 20:
      return "f9";
    case 21:
      return "f10";
    case 23:
      return "f11";
    case 24:
      return "f12";
    default:
      return {};
  }
}

// Keys named by the final byte of "CSI 1;m X" and "SS3 X".
std::string_view letterKey(char f) {
  switch (f) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return {};
  }
}

// The keypad's private-use codes of the kitty keyboard reports (sent for keypad keys once the
// flags are pushed), from 57399 on: its text keys as their characters, the others as the keys
// they stand for.
struct keypadEntry {
  std::string_view name;
  bool typed;
};
constexpr int kKeypadFirst = 57399;
constexpr keypadEntry kKeypad[] = {
    {"0", true},      {"1", true},       {"2", true},       {"3", true},       {"4", true},
    {"5", true},      {"6", true},       {"7", true},       {"8", true},       {"9", true},
    {".", true},      {"/", true},       {"*", true},       {"-", true},       {"+", true},
    {"enter", false}, {"=", true},       {",", true},       {"left", false},   {"right", false},
    {"up", false},    {"down", false},   {"pgup", false},   {"pgdown", false}, {"home", false},
    {"end", false},   {"insert", false}, {"delete", false},
};

std::optional<KeyMsg> keypadKey(int code, Mods m) {
  const int i = code - kKeypadFirst;
  if (i < 0 || i >= static_cast<int>(std::size(kKeypad))) return std::nullopt;
  const keypadEntry& k = kKeypad[i];
  if (!k.typed) return makeKey(k.name, m);
  if (!m.ctrl && !m.super && !m.meta) m.shift = false;  // already in the character
  return makeKey(k.name, m, k.name);
}

// A key reported by its code point with modifiers (xterm modifyOtherKeys and CSI u).
std::optional<KeyMsg> codeKey(int code, Mods m) {
  switch (code) {
    case 13:
      return makeKey("enter", m);
    case 9:
      return makeKey("tab", m);
    case 27:
      return makeKey("esc", m);
    case 8:
    case 127:
      return makeKey("backspace", m);
    case 32:
      return makeKey("space", m, " ");
    default:
      break;
  }
  if (code > 0 && code < 0x20) return controlKey(static_cast<unsigned char>(code), m);
  if (auto k = keypadKey(code, m)) return k;
  // Other private-use codes are the function, media and modifier keys of the extended protocol:
  // not reported.
  if (code < 0x20 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ||
      (code >= 0xe000 && code <= 0xf8ff)) {
    return std::nullopt;
  }
  if (m.shift && !m.ctrl && !m.super && !m.meta && (!m.alt || (code >= 'a' && code <= 'z'))) {
    // Shift on a typed key is already in the character (upper-cased when the terminal sent the
    // base key), alt+shift on a letter too, as the ESC-prefixed form gives it.
    m.shift = false;
    if (code >= 'a' && code <= 'z') code -= 'a' - 'A';
  }
  std::string ch;
  base::AppendRune(ch, static_cast<char32_t>(code));
  if (m.ctrl && code >= 'A' && code <= 'Z') ch[0] = static_cast<char>(ch[0] + ('a' - 'A'));
  return charKey(ch, m);
}

std::string normalizeLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<MouseMsg> sgrMouse(const std::vector<std::optional<int>>& ps, bool release) {
  if (ps.size() != 3 || !ps[0] || !ps[1] || !ps[2]) return std::nullopt;
  int b = *ps[0];
  MouseMsg m;
  m.x = std::max(0, *ps[1] - 1);
  m.y = std::max(0, *ps[2] - 1);
  m.shift = (b & 4) != 0;
  m.alt = (b & 8) != 0;
  m.ctrl = (b & 16) != 0;
  if ((b & 128) != 0) return std::nullopt;  // buttons 8-11
  int low = b & 3;
  if ((b & 64) != 0) {
    static constexpr MouseButton kWheel[] = {MouseButton::kWheelUp, MouseButton::kWheelDown,
                                             MouseButton::kWheelLeft, MouseButton::kWheelRight};
    m.button = kWheel[low];
    m.action = MouseAction::kPress;
    return m;
  }
  static constexpr MouseButton kButtons[] = {MouseButton::kLeft, MouseButton::kMiddle,
                                             MouseButton::kRight, MouseButton::kNone};
  m.button = kButtons[low];
  if ((b & 32) != 0) {
    m.action = MouseAction::kMotion;
  } else if (release) {
    m.action = MouseAction::kRelease;
  } else {
    m.action = MouseAction::kPress;
  }
  return m;
}

bool isStringIntroducer(char c) { return c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X'; }

}  // namespace

void InputDecoder::Feed(std::string_view bytes, std::vector<Msg>& out) {
  buf_.append(bytes);
  size_t pos = 0;
  for (;;) {
    if (in_paste_) {
      size_t from = paste_.size() >= kPasteEnd.size() ? paste_.size() - kPasteEnd.size() + 1 : 0;
      paste_.append(buf_, pos);
      buf_.clear();
      pos = 0;
      feedPaste(from, out);
      if (in_paste_) return;
      continue;
    }
    if (pos >= buf_.size()) break;
    const size_t before = out.size();
    size_t n = decodeOne(std::string_view(buf_).substr(pos), out);
    if (n == 0) break;
    if (buf_[pos] == kEscChar && (overlong_ || n > kMaxSequence)) {
      out.resize(before);  // too long: dropped whole, a paste it would start among it
      in_paste_ = false;
    }
    overlong_ = false;
    pos += n;
  }
  buf_.erase(0, pos);
  capHeld();
}

void InputDecoder::capHeld() {
  if (buf_.size() <= kMaxSequence || buf_[0] != kEscChar) return;
  // What follows the introducer decides nothing but where the sequence ends, and that is the
  // last byte's business: a string's terminator starts with ESC, a CSI with a byte out of its
  // parameter range. "ESC ESC [" keeps both ESCs.
  const size_t lead = buf_[1] == kEscChar ? 3 : 2;
  buf_.erase(lead, buf_.size() - lead - 1);
  overlong_ = true;
}

void InputDecoder::feedPaste(size_t from, std::vector<Msg>& out) {
  size_t end = paste_.find(kPasteEnd, from);
  if (end == std::string::npos) return;
  buf_ = paste_.substr(end + kPasteEnd.size());
  paste_.resize(end);
  out.push_back(PasteMsg{normalizeLineBreaks(paste_)});
  paste_.clear();
  in_paste_ = false;
}

InputDecoder::Hold InputDecoder::Holding() const {
  if (in_paste_) return Hold::kPaste;
  return buf_.empty() ? Hold::kNone : Hold::kEscape;
}

void InputDecoder::Flush(std::vector<Msg>& out) {
  if (overlong_) {
    buf_.clear();
    overlong_ = false;
  }
  if (in_paste_) {
    out.push_back(PasteMsg{normalizeLineBreaks(paste_)});
    paste_.clear();
    in_paste_ = false;
  }
  while (!buf_.empty()) {
    if (buf_[0] != kEscChar) break;  // a partial character: dropped below
    if (buf_.size() == 1) {
      out.push_back(makeKey("esc", {}));
      buf_.clear();
    } else if (buf_[1] == kEscChar) {
      out.push_back(makeKey("esc", {}));
      buf_.erase(0, 1);
    } else if (buf_.size() == 2 &&
               (buf_[1] == '[' || buf_[1] == 'O' || isStringIntroducer(buf_[1]))) {
      out.push_back(charKey(buf_.substr(1), Mods{.alt = true}));
      buf_.clear();
    } else {
      break;  // a sequence that never completed
    }
  }
  buf_.clear();
}

size_t InputDecoder::decodeOne(std::string_view s, std::vector<Msg>& out) {
  auto b = static_cast<unsigned char>(s[0]);
  if (b == 0x1b) return decodeEscape(s, out);
  if (b < 0x20 || b == 0x7f) {
    out.push_back(controlKey(b));
    return 1;
  }
  int len = utf8Length(s);
  if (len < 0) return 1;  // not UTF-8: dropped
  if (len == 0) return 0;
  out.push_back(charKey(s.substr(0, static_cast<size_t>(len))));
  return static_cast<size_t>(len);
}

size_t InputDecoder::decodeEscape(std::string_view s, std::vector<Msg>& out) {
  if (s.size() < 2) return 0;
  char c = s[1];
  if (c == kEscChar) {
    // ESC before a whole sequence is alt on that key; ESC ESC otherwise is one esc, then the next.
    if (s.size() < 3) return 0;
    if (s[2] == '[' || s[2] == 'O') {
      std::vector<Msg> inner;
      size_t n = decodeEscape(s.substr(1), inner);
      if (n == 0) return 0;
      for (auto& m : inner) {
        if (auto* k = std::any_cast<KeyMsg>(&m)) {
          out.push_back(withAlt(*k));
        } else {
          out.push_back(std::move(m));
        }
      }
      return 1 + n;
    }
    out.push_back(makeKey("esc", {}));
    return 1;
  }
  if (isStringIntroducer(c)) {
    // OSC, DCS, APC, PM, SOS: up to BEL (OSC) or ST; swallowed.
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\x07' && c == ']') return i + 1;
      if (s[i] == kEscChar) {
        if (i + 1 >= s.size()) return 0;
        if (s[i + 1] == '\\') return i + 2;
      }
    }
    return 0;
  }
  if (c == 'O') {
    // SS3: optional digits (a modifier), then the key's letter.
    size_t j = 2;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
    if (j >= s.size()) return 0;
    char f = s[j];
    if (f < 0x40 || f > 0x7e) return j;  // malformed: dropped, the byte decoded afresh
    auto ps = splitParams(s.substr(2, j - 2));
    Mods m = modsFromParam(ps.empty() ? 1 : param(ps, ps.size() - 1, 1));
    if (f == 'M') {
      out.push_back(makeKey("enter", m));
    } else if (f >= 'a' && f <= 'd') {  // rxvt: ctrl + arrows
      m.ctrl = true;
      out.push_back(makeKey(letterKey(static_cast<char>(f - 'a' + 'A')), m));
    } else if (auto name = letterKey(f); !name.empty()) {
      out.push_back(makeKey(name, m));
    }
    return j + 1;
  }
  if (c == '[') {
    if (s.size() < 3) return 0;
    if (s[2] == 'M') {
      // X10 mouse (a terminal without SGR reporting): three raw bytes follow.
      if (s.size() < 6) return 0;
      int b = static_cast<unsigned char>(s[3]) - 32;
      MouseMsg m;
      m.x = std::max(0, static_cast<unsigned char>(s[4]) - 33);
      m.y = std::max(0, static_cast<unsigned char>(s[5]) - 33);
      if ((b & 3) == 3 && (b & 96) == 0) {
        m.button = MouseButton::kNone;
        m.action = MouseAction::kRelease;
        m.shift = (b & 4) != 0;
        m.alt = (b & 8) != 0;
        m.ctrl = (b & 16) != 0;
        out.push_back(m);
      } else if (auto mm = sgrMouse({b, m.x + 1, m.y + 1}, false)) {
        out.push_back(*mm);
      }
      return 6;
    }
    size_t j = 2;
    while (j < s.size() && s[j] >= 0x30 && s[j] <= 0x3f) ++j;
    size_t params_end = j;
    while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
    if (j >= s.size()) return 0;
    char f = s[j];
    if (f < 0x40 || f > 0x7e) return j;  // malformed: dropped, the byte decoded afresh
    std::string_view p = s.substr(2, params_end - 2);
    bool intermediates = params_end != j;
    size_t n = j + 1;
    char marker = !p.empty() && p[0] >= 0x3c ? p[0] : 0;
    if (marker == '<' && (f == 'M' || f == 'm') && !intermediates) {
      if (auto m = sgrMouse(splitParams(p.substr(1)), f == 'm')) out.push_back(*m);
      return n;
    }
    if (marker != 0 || intermediates) return n;  // replies (DA, mode reports, ...)
    auto ps = splitParams(p);
    switch (f) {
      case '~':
      case '^':
      case '@': {
        int num = param(ps, 0, 0);
        if (f == '~' && num == 200) {
          in_paste_ = true;
          return n;
        }
        if (f == '~' && num == 27) {  // modifyOtherKeys: 27;mods;code
          if (auto k = codeKey(param(ps, 2, 0), modsFromParam(param(ps, 1, 1)))) out.push_back(*k);
          return n;
        }
        Mods m = modsFromParam(param(ps, 1, 1));
        if (f == '^') m.ctrl = true;
        if (f == '@') m.ctrl = m.shift = true;
        if (auto name = tildeKey(num); !name.empty()) out.push_back(makeKey(name, m));
        return n;
      }
      case 'u':
        if (auto k = codeKey(param(ps, 0, 0), kittyModsFromParam(param(ps, 1, 1)))) {
          out.push_back(*k);
        }
        return n;
      case 'Z': {
        Mods m = modsFromParam(param(ps, 1, 1));
        m.shift = true;
        out.push_back(makeKey("tab", m));
        return n;
      }
      case 'R':
        // A cursor position report. (Modified F3 as "CSI 1;m R" cannot be told apart from it.)
        return n;
      case 'a':
      case 'b':
      case 'c':
      case 'd':  // rxvt: shift + arrows
        out.push_back(makeKey(letterKey(static_cast<char>(f - 'a' + 'A')), Mods{.shift = true}));
        return n;
      default:
        if (auto name = letterKey(f); !name.empty()) {
          out.push_back(makeKey(name, modsFromParam(param(ps, 1, 1))));
        }
        return n;  // focus reports (I, O) and unknown finals dropped
    }
  }
  // An alt chord: ESC and one key.
  auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || b == 0x7f) {
    out.push_back(controlKey(b, Mods{.alt = true}));
    return 2;
  }
  int len = utf8Length(s.substr(1));
  if (len < 0) return 1;  // the ESC alone is dropped with the stray byte next
  if (len == 0) return 0;
  out.push_back(charKey(s.substr(1, static_cast<size_t>(len)), Mods{.alt = true}));
  return 1 + static_cast<size_t>(len);
}

}  // namespace kestovan::tui
