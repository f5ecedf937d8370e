// The terminal input decoder over arbitrary bytes read in arbitrary pieces.
//
// The first byte of an input is the number of cut points (up to 15); each of the bytes after it
// gives the distance to the next cut (low six bits, plus one) and whether the reader's ESC time-out
// fires there (the high bit). The rest is what the terminal sent.
//
// Properties: the bytes decoded in one piece and in the pieces give the same messages (time-outs
// left out: a time-out ends what is held, so it may change them); after a time-out nothing is
// held; a printable ASCII byte read while nothing is held comes out as its own key; a paste's text
// has no CR (CR LF and lone CR come out as LF); a bracketed paste of any bytes without the end
// marker is delivered as exactly those bytes, whatever the pieces.
#include <algorithm>
#include <any>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "tui/input.h"
#include "tui/tui.h"

namespace tui = kestovan::tui;
using kestovan::fuzz::Escaped;

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

struct Cut {
  size_t at;
  bool timeout;
};

// One message as text, to compare runs and to print them.
std::string describe(const tui::Msg& m) {
  if (const auto* k = std::any_cast<tui::KeyMsg>(&m)) {
    return fmt::format("key({}|{}|{})", Escaped(k->key), Escaped(k->text), k->alt);
  }
  if (const auto* p = std::any_cast<tui::PasteMsg>(&m)) {
    return fmt::format("paste({})", Escaped(p->text));
  }
  if (const auto* mm = std::any_cast<tui::MouseMsg>(&m)) {
    return fmt::format("mouse({},{},{},{},{}{}{})", mm->x, mm->y, static_cast<int>(mm->button),
                       static_cast<int>(mm->action), mm->shift, mm->alt, mm->ctrl);
  }
  return "other";
}

std::string describeAll(const std::vector<tui::Msg>& msgs) {
  std::string out;
  for (const auto& m : msgs) out += describe(m) + " ";
  return out;
}

void checkPastes(const std::vector<tui::Msg>& msgs, std::string_view input) {
  for (const auto& m : msgs) {
    if (const auto* p = std::any_cast<tui::PasteMsg>(&m)) {
      FUZZ_CHECK(p->text.find('\r') == std::string::npos, "paste with CR from \"{}\": \"{}\"",
                 Escaped(input), Escaped(p->text));
    }
  }
}

// Feeds the pieces. With time-outs, one at a cut ends what is held, as the reader does when no
// byte came, and at every cut where nothing is held then a printable byte fed on its own must be
// its own key (it is left out of the messages).
std::vector<tui::Msg> decode(std::string_view bytes, const std::vector<Cut>& cuts, bool timeouts) {
  tui::InputDecoder d;
  std::vector<tui::Msg> out;
  size_t from = 0;
  for (const Cut& c : cuts) {
    d.Feed(bytes.substr(from, c.at - from), out);
    from = c.at;
    if (!timeouts) continue;
    if (c.timeout) {
      d.Flush(out);
      FUZZ_CHECK(d.Holding() == tui::InputDecoder::Hold::kNone,
                 "something held after a time-out at {} of \"{}\"", c.at, Escaped(bytes));
    }
    if (d.Holding() != tui::InputDecoder::Hold::kNone) continue;
    const std::string ch(1, static_cast<char>(0x20 + c.at % 0x5f));
    std::vector<tui::Msg> keys;
    d.Feed(ch, keys);
    const auto* k = keys.size() == 1 ? std::any_cast<tui::KeyMsg>(&keys[0]) : nullptr;
    FUZZ_CHECK(k != nullptr && k->key == (ch == " " ? "space" : ch) && k->text == ch && !k->alt,
               "\"{}\" after \"{}\" gives {}", ch, Escaped(bytes.substr(0, c.at)),
               describeAll(keys));
  }
  d.Feed(bytes.substr(from), out);
  d.Flush(out);
  FUZZ_CHECK(d.Holding() == tui::InputDecoder::Hold::kNone,
             "something held after the last time-out of \"{}\"", Escaped(bytes));
  return out;
}

// The text with CR LF and lone CR as LF.
std::string withoutCR(std::string_view s) {
  std::string out(s);
  for (size_t at = 0; (at = out.find("\r\n", at)) != std::string::npos;) out.erase(++at, 1);
  std::replace(out.begin(), out.end(), '\r', '\n');
  return out;
}

// The bytes as the body of a bracketed paste: every end marker taken out.
std::string pasteBody(std::string_view bytes) {
  std::string body(bytes);
  for (size_t at; (at = body.find(kPasteEnd)) != std::string::npos;) body.erase(at, 1);
  return body;
}

void run(std::string_view data) {
  if (data.empty()) return;
  const size_t count = static_cast<unsigned char>(data[0]) % 16;
  if (data.size() < 1 + count) return;
  const std::string_view bytes = data.substr(1 + count);
  std::vector<Cut> cuts;
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto b = static_cast<unsigned char>(data[1 + i]);
    at += (b & 0x3f) + 1;
    if (at >= bytes.size()) break;
    cuts.push_back({at, (b & 0x80) != 0});
  }

  const std::vector<tui::Msg> whole = decode(bytes, {}, false);
  checkPastes(whole, bytes);
  const std::vector<tui::Msg> split = decode(bytes, cuts, false);
  const std::string a = describeAll(whole), b = describeAll(split);
  FUZZ_CHECK(a == b, "\"{}\" in one piece gives {}\nin pieces {}", Escaped(bytes), a, b);
  checkPastes(decode(bytes, cuts, true), bytes);

  // The same bytes pasted, cut at the same distances from the start of the paste.
  const std::string body = pasteBody(bytes);
  const std::string pasted = std::string(kPasteStart) + body + std::string(kPasteEnd);
  std::vector<Cut> paste_cuts;
  for (const Cut& c : cuts) {
    if (c.at < pasted.size()) paste_cuts.push_back({c.at, false});
  }
  const std::vector<tui::Msg> msgs = decode(pasted, paste_cuts, false);
  const auto* p = msgs.size() == 1 ? std::any_cast<tui::PasteMsg>(&msgs[0]) : nullptr;
  FUZZ_CHECK(p != nullptr && p->text == withoutCR(body), "the paste of \"{}\" gives {}",
             Escaped(body), describeAll(msgs));
}

}  // namespace

KESTOVAN_FUZZ_ENTRY(run)
