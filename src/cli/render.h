// Terminal rendering helpers of the command line (one include for the palette and styles of
// theme.h, the tool cards of cards.h, the Markdown renderer of markdown.h and the footer pieces of
// footer.h), and the outside-text rule and choice rows. Outside text (answers, reasoning, tool
// output, error texts) passes sanitizeOutsideText before it is drawn, so that only our own code
// writes escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cards.h"
#include "cli/footer.h"
#include "cli/markdown.h"
#include "cli/theme.h"
#include "event/event.h"
#include "provider/types.h"
#include "tui/style.h"

namespace kestovan::cli {

// Outside text as shown: C0 controls other than LF and TAB, DEL, C1 controls and bytes that are
// not UTF-8 become visible placeholders (the control pictures U+2400.., U+2421 for DEL, U+FFFD).
std::string sanitizeOutsideText(std::string_view s);
// The same on one line: line feeds and tabs as blanks.
std::string sanitizeOutsideLine(std::string_view s);

// The text without the line feeds at its end.
std::string_view trimTrailingLineFeeds(std::string_view s);

// piece written times times in a row; empty for a count of 0 or less.
std::string repeatedText(std::string_view piece, int times);

// ---- Choice rows -------------------------------------------------------------------------------

// One numbered choice row of a prompt or picker: a two-column marker ("❯ " in the accent colour
// when selected, two blanks otherwise) and "<number>. <hint><label>". The selected row is bold
// when the terminal has colour; another row is in the warning colour when highlighted, else
// dimmed.
std::string rowLine(bool selected, int number, std::string_view hint, std::string_view label,
                    bool highlighted);

}  // namespace kestovan::cli
