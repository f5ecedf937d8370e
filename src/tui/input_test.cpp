#include "tui/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::tui {
namespace {

// Messages as short strings so that tables read easily: "key:<name>[:<text>][+alt]",
// "paste:<text>", "mouse:<button>,<action>,x,y[,s][,a][,c]".
std::string describe(const Msg& m) {
  if (auto* k = std::any_cast<KeyMsg>(&m)) {
    std::string s = "key:" + k->key;
    if (!k->text.empty()) s += ":" + k->text;
    if (k->alt) s += "+alt";
    return s;
  }
  if (auto* p = std::any_cast<PasteMsg>(&m)) return "paste:" + p->text;
  if (auto* mm = std::any_cast<MouseMsg>(&m)) {
    static const char* kButtons[] = {"none", "left",  "middle", "right",
                                     "wup",  "wdown", "wleft",  "wright"};
    static const char* kActions[] = {"press", "release", "motion"};
    std::string s = "mouse:" + std::string(kButtons[static_cast<int>(mm->button)]) + "," +
                    kActions[static_cast<int>(mm->action)] + "," + std::to_string(mm->x) + "," +
                    std::to_string(mm->y);
    if (mm->shift) s += ",s";
    if (mm->alt) s += ",a";
    if (mm->ctrl) s += ",c";
    return s;
  }
  return "?";
}

// Feeds each chunk in turn, then flushes what is held (as the reader does after a quiet spell).
std::vector<std::string> decode(const std::vector<std::string>& chunks, bool flush = true) {
  InputDecoder d;
  std::vector<Msg> out;
  for (const auto& c : chunks) d.Feed(c, out);
  if (flush) d.Flush(out);
  std::vector<std::string> got;
  for (const auto& m : out) got.push_back(describe(m));
  return got;
}

struct Case {
  std::string in;
  std::vector<std::string> want;
};

void runTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(decode({c.in}), c.want) << "input: " << testing::PrintToString(c.in);
    // The same bytes one at a time: a sequence split across reads decodes the same (each byte
    // arrives before the ESC timeout, so nothing is flushed in between).
    std::vector<std::string> bytes;
    for (char ch : c.in) bytes.emplace_back(1, ch);
    EXPECT_EQ(decode(bytes), c.want) << "split input: " << testing::PrintToString(c.in);
  }
}

TEST(InputDecoder, TextAndControlBytes) {
  runTable({
      {"a", {"key:a:a"}},
      {"Ab", {"key:A:A", "key:b:b"}},
      {" ", {"key:space: "}},
      {"é中😀", {"key:é:é", "key:中:中", "key:😀:😀"}},
      {"\x01\x1a", {"key:ctrl+a", "key:ctrl+z"}},
      {"\t\r\n", {"key:tab", "key:enter", "key:ctrl+j"}},
      {"\x7f\x08", {"key:backspace", "key:ctrl+h"}},
      {std::string("\0", 1), {"key:ctrl+space"}},
      {"\x1c\x1f", {"key:ctrl+\\", "key:ctrl+_"}},
      // Bytes that cannot be UTF-8 are dropped, the text around them kept.
      {"a\xff\x80"
       "b",
       {"key:a:a", "key:b:b"}},
      {"\xc3(", {"key:(:("}},
      // A partial character at the end never completes: dropped on flush.
      {"x\xe4\xb8", {"key:x:x"}},
  });
}

TEST(InputDecoder, EscapeAndAltChords) {
  runTable({
      {"\x1b", {"key:esc"}},
      {"\x1b\x1b", {"key:esc", "key:esc"}},
      {"\x1b"
       "f",
       {"key:alt+f:f+alt"}},
      {"\x1b"
       "F",
       {"key:alt+F:F+alt"}},
      {"\x1b<", {"key:alt+<:<+alt"}},
      {"\x1b\x7f", {"key:alt+backspace+alt"}},
      {"\x1b\r", {"key:alt+enter+alt"}},
      {"\x1b\x01", {"key:ctrl+alt+a+alt"}},
      {"\x1b ", {"key:alt+space: +alt"}},
      {"\x1bé", {"key:alt+é:é+alt"}},
      // An introducer with nothing after it is the alt chord of its character.
      {"\x1b[", {"key:alt+[:[+alt"}},
      {"\x1bO", {"key:alt+O:O+alt"}},
      {"\x1b]", {"key:alt+]:]+alt"}},
      // ESC before a whole sequence: alt on that key.
      {"\x1b\x1b[A", {"key:alt+up+alt"}},
  });
}

TEST(InputDecoder, LoneEscWaitsForTheTimeout) {
  InputDecoder d;
  std::vector<Msg> out;
  d.Feed("\x1b", out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(d.Holding(), InputDecoder::Hold::kEscape);
  // The rest of the sequence arrives before the timeout: one key.
  d.Feed("[B", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(describe(out[0]), "key:down");
  EXPECT_EQ(d.Holding(), InputDecoder::Hold::kNone);
  // No further byte: the reader flushes and the ESC is "esc"; what follows is plain text.
  out.clear();
  d.Feed("\x1b", out);
  d.Flush(out);
  d.Feed("[", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(describe(out[0]), "key:esc");
  EXPECT_EQ(describe(out[1]), "key:[:[");
}

TEST(InputDecoder, CursorAndFunctionKeys) {
  runTable({
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"key:up", "key:down", "key:right", "key:left"}},
      {"\x1bOA\x1bOD", {"key:up", "key:left"}},
      // Home and end in every common form.
      {"\x1b[H\x1b[F\x1bOH\x1bOF", {"key:home", "key:end", "key:home", "key:end"}},
      {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {"key:home", "key:end", "key:home", "key:end"}},
      {"\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {"key:pgup", "key:pgdown", "key:insert", "key:delete"}},
      {"\x1bOP\x1bOQ\x1bOR\x1bOS", {"key:f1", "key:f2", "key:f3", "key:f4"}},
      {"\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~",
       {"key:f5", "key:f6", "key:f10", "key:f11", "key:f12"}},
      {"\x1bOM", {"key:enter"}},
      // Modifier parameters: 2 shift, 3 alt, 5 ctrl, 6 ctrl+shift, 7 ctrl+alt.
      {"\x1b[1;5H\x1b[1;5F", {"key:ctrl+home", "key:ctrl+end"}},
      {"\x1b[1;3D", {"key:alt+left+alt"}},
      {"\x1b[1;2A", {"key:shift+up"}},
      {"\x1b[1;6C", {"key:ctrl+shift+right"}},
      {"\x1b[1;7B", {"key:ctrl+alt+down+alt"}},
      {"\x1b[3;5~\x1b[5;3~", {"key:ctrl+delete", "key:alt+pgup+alt"}},
      {"\x1b[1;5P", {"key:ctrl+f1"}},
      {"\x1b[Z", {"key:shift+tab"}},
      // rxvt forms.
      {"\x1b[7^\x1bOa\x1b[b", {"key:ctrl+home", "key:ctrl+up", "key:shift+down"}},
  });
}

TEST(InputDecoder, ExtendedKeyReports) {
  runTable({
      // xterm modifyOtherKeys.
      {"\x1b[27;2;13~", {"key:shift+enter"}},
      {"\x1b[27;5;13~", {"key:ctrl+enter"}},
      {"\x1b[27;5;105~", {"key:ctrl+i"}},
      {"\x1b[27;2;65~", {"key:A:A"}},
      // CSI u.
      {"\x1b[13;2u", {"key:shift+enter"}},
      {"\x1b[13u\x1b[9;2u\x1b[27u", {"key:enter", "key:shift+tab", "key:esc"}},
      {"\x1b[127;3u", {"key:alt+backspace+alt"}},
      {"\x1b[97;5u\x1b[97;2u\x1b[97;3u", {"key:ctrl+a", "key:A:A", "key:alt+a:a+alt"}},
      {"\x1b[99;5:1u", {"key:ctrl+c"}},
      // Shift+Enter and Ctrl+J differ from Enter in both forms (the bare bytes are CR "enter"
      // and LF "ctrl+j").
      {"\x1b[27;2;13~\x1b[27;5;106~\x1b[106;5u", {"key:shift+enter", "key:ctrl+j", "key:ctrl+j"}},
      {"\x1b[27;3;13~\x1b[13;3u", {"key:alt+enter+alt", "key:alt+enter+alt"}},
      // Kitty's disambiguated keys: Esc, Ctrl+letters (distinct from the control bytes they
      // replace: ctrl+i is not tab), Enter, Tab and Backspace with modifiers.
      {"\x1b[27;1u\x1b[105;5u\x1b[122;5u\x1b[100;5u",
       {"key:esc", "key:ctrl+i", "key:ctrl+z", "key:ctrl+d"}},
      {"\x1b[13;5u\x1b[9;5u\x1b[127;5u\x1b[8;2u",
       {"key:ctrl+enter", "key:ctrl+tab", "key:ctrl+backspace", "key:shift+backspace"}},
      {"\x1b[97;6u\x1b[97;4u\x1b[49;4u",
       {"key:ctrl+shift+a", "key:alt+A:A+alt", "key:alt+shift+1:1+alt"}},
      // Kitty's modifier bits: 8 super and 32 meta are their own (no text: chords, not typing),
      // hyper and the lock bits (caps 64, num 128) take no part in the name.
      {"\x1b[99;9u\x1b[121;33u\x1b[99;69u\x1b[97;129u\x1b[97;17u",
       {"key:super+c", "key:meta+y", "key:ctrl+c", "key:a:a", "key:a:a"}},
      // xterm's modifier 8 is meta, which it sends as alt.
      {"\x1b[27;9;99~", {"key:alt+c:c+alt"}},
      // The keypad's private-use codes: its typed keys as text, the others as what they are.
      {"\x1b[57399u\x1b[57408u\x1b[57413;2u", {"key:0:0", "key:9:9", "key:+:+"}},
      {"\x1b[57414u\x1b[57414;5u\x1b[57419u\x1b[57426u",
       {"key:enter", "key:ctrl+enter", "key:up", "key:delete"}},
      // Function, media and lone modifier keys are not reported.
      {"\x1b[57376u\x1b[57428u\x1b[57441;2u", {}},
  });
}

TEST(InputDecoder, RepliesAndUnknownSequencesNeverLeak) {
  runTable({
      {"\x1b[?62;22c"
       "a",
       {"key:a:a"}},  // device attributes
      {"\x1b[>1;10;0c"
       "a",
       {"key:a:a"}},  // secondary DA
      {"\x1b[24;80R"
       "a",
       {"key:a:a"}},  // cursor position report
      {"\x1b[?2026;2$y"
       "a",
       {"key:a:a"}},  // mode report
      {"\x1b]11;rgb:0000/0000/0000\x07"
       "a",
       {"key:a:a"}},  // OSC, BEL
      {"\x1b]10;rgb:ffff/ffff/ffff\x1b\\"
       "a",
       {"key:a:a"}},  // OSC, ST
      {"\x1bP>|xterm(390)\x1b\\"
       "a",
       {"key:a:a"}},  // DCS
      {"\x1b_Gi=1;OK\x1b\\"
       "a",
       {"key:a:a"}},  // APC
      {"\x1b[I\x1b[O"
       "a",
       {"key:a:a"}},  // focus in, out
      {"\x1b[99~\x1b[1;5Y\x1b[201~"
       "a",
       {"key:a:a"}},  // unknown keys, stray paste end
      // A control byte inside a sequence ends it; the byte is decoded as itself.
      {"\x1b[1;\x03", {"key:ctrl+c"}},
  });
  // A sequence that never completes is dropped on flush.
  EXPECT_EQ(decode({"\x1b[1;5"}), std::vector<std::string>{});
  EXPECT_EQ(decode({"\x1b]11;rgb:00"}), std::vector<std::string>{});
}

// A sequence longer than kMaxSequence is dropped whole however it arrives, and while it is
// held, what comes after its end is decoded as usual.
TEST(InputDecoder, OverlongSequenceIsDroppedWhole) {
  const std::string body(kMaxSequence + 10, 'x');
  const std::string digits(kMaxSequence, '0');
  runTable({
      {"\x1b]" + body + "\x07" + "a", {"key:a:a"}},
      {"\x1b]" + body + "\x1b\\a", {"key:a:a"}},
      {"\x1b[" + digits + "1A" + "b", {"key:b:b"}},        // an arrow, but too long
      {"\x1b[" + digits + "200~c\x1b[201~", {"key:c:c"}},  // no paste starts
      {"\x1bO" + digits + "P" + "d", {"key:d:d"}},
  });
  // Flushed before its end: dropped, and the rest is read afresh.
  InputDecoder d;
  std::vector<Msg> out;
  d.Feed("\x1b]" + body, out);
  d.Feed(body, out);
  EXPECT_EQ(d.Holding(), InputDecoder::Hold::kEscape);
  d.Flush(out);
  d.Feed("e", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(describe(out[0]), "key:e:e");
}

TEST(InputDecoder, Mouse) {
  runTable({
      {"\x1b[<0;1;1M", {"mouse:left,press,0,0"}},
      {"\x1b[<0;10;5m", {"mouse:left,release,9,4"}},
      {"\x1b[<1;3;4M\x1b[<2;3;4M", {"mouse:middle,press,2,3", "mouse:right,press,2,3"}},
      {"\x1b[<32;7;8M", {"mouse:left,motion,6,7"}},
      {"\x1b[<35;7;8M", {"mouse:none,motion,6,7"}},
      {"\x1b[<64;2;2M\x1b[<65;2;2M", {"mouse:wup,press,1,1", "mouse:wdown,press,1,1"}},
      {"\x1b[<66;2;2M\x1b[<67;2;2M", {"mouse:wleft,press,1,1", "mouse:wright,press,1,1"}},
      {"\x1b[<4;1;1M\x1b[<8;1;1M\x1b[<16;1;1M",
       {"mouse:left,press,0,0,s", "mouse:left,press,0,0,a", "mouse:left,press,0,0,c"}},
      {"\x1b[<80;300;200M", {"mouse:wup,press,299,199,c"}},
      // Malformed reports are dropped.
      {"\x1b[<0;1M"
       "a",
       {"key:a:a"}},
      // X10 reports from a terminal without SGR mouse: three raw bytes after "CSI M".
      {"\x1b[M !!\x1b[M#!!", {"mouse:left,press,0,0", "mouse:none,release,0,0"}},
  });
}

TEST(InputDecoder, BracketedPaste) {
  // One message for the whole paste, line breaks as LF; keys around it decode as usual.
  EXPECT_EQ(decode({"a\x1b[200~one\r\ntwo\rthree\nfour\x1b[201~b"}),
            (std::vector<std::string>{"key:a:a", "paste:one\ntwo\nthree\nfour", "key:b:b"}));
  // Escape sequences and control bytes inside a paste are text.
  EXPECT_EQ(decode({"\x1b[200~\x1b[A\x03\t\x1b[201~"}),
            (std::vector<std::string>{"paste:\x1b[A\x03\t"}));
  EXPECT_EQ(decode({"\x1b[200~\x1b[201~"}), (std::vector<std::string>{"paste:"}));
  // Split across reads, the end marker and a CR LF cut in the middle.
  EXPECT_EQ(decode({"\x1b[2", "00~li", "ne\r", "\nx\x1b[20", "1", "~q"}, false),
            (std::vector<std::string>{"paste:line\nx", "key:q:q"}));
}

TEST(InputDecoder, UnterminatedPasteIsDeliveredOnFlush) {
  InputDecoder d;
  std::vector<Msg> out;
  d.Feed("\x1b[200~half a paste\r", out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(d.Holding(), InputDecoder::Hold::kPaste);
  d.Flush(out);
  EXPECT_EQ(d.Holding(), InputDecoder::Hold::kNone);
  d.Feed("k", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(describe(out[0]), "paste:half a paste\n");
  EXPECT_EQ(describe(out[1]), "key:k:k");
}

}  // namespace
}  // namespace kestovan::tui
