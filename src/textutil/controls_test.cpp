/*
 * Runs one table of inputs through ShowControls in both break modes, so each row shows side by
 * side what the mode changes and what it leaves alone.
 */
#include "textutil/controls.h"

#include <gtest/gtest.h>

#include <string>

namespace kestovan::textutil {
namespace {

TEST(ShowControls, Table) {
  // Appended as a string of length one, because a literal converted from a char pointer would end
  // at its first NUL.
  const std::string nul(1, '\0');
  struct Case {
    std::string in;
    std::string keep_breaks;  // KeepBreaks::kLineFeedAndTab
    std::string none;         // KeepBreaks::kNone
  };
  // The cut character at the end of the last row expects two placeholders, one for each
  // undecodable byte.
  const Case cases[] = {
      {"", "", ""},
      {"plain text, 漢字 é ✓", "plain text, 漢字 é ✓", "plain text, 漢字 é ✓"},
      {"a\tb\nc", "a\tb\nc", "a␉b␊c"},
      {"\x1b[31mred\x1b[0m", "␛[31mred␛[0m", "␛[31mred␛[0m"},
      {"cr\r bell\x07 nul" + nul, "cr␍ bell␇ nul␀", "cr␍ bell␇ nul␀"},
      {"del\x7f", "del␡", "del␡"},
      // U+0085 (next line) and U+009B (the one-byte CSI); U+00A0 is no control.
      {"\xc2\x85x\xc2\x9b"
       "2J\xc2\xa0",
       "\xef\xbf\xbdx\xef\xbf\xbd"
       "2J\xc2\xa0",
       "\xef\xbf\xbdx\xef\xbf\xbd"
       "2J\xc2\xa0"},
      {"bad \xff utf8 \xe4\xb8", "bad \xef\xbf\xbd utf8 \xef\xbf\xbd\xef\xbf\xbd",
       "bad \xef\xbf\xbd utf8 \xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShowControls(c.in, KeepBreaks::kLineFeedAndTab), c.keep_breaks) << c.in;
    EXPECT_EQ(ShowControls(c.in, KeepBreaks::kNone), c.none) << c.in;
  }
}

}  // namespace
}  // namespace kestovan::textutil
