// Outside text made safe to write to a terminal: control characters and bytes that are not UTF-8
// become visible placeholders, so that only the program's own code writes escape sequences.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::textutil {

// Which line breaks pass unchanged.
enum class KeepBreaks {
  kLineFeedAndTab,  // LF and TAB stay (multi-line text)
  kNone,            // every C0 control is replaced (one value inside a line the caller writes)
};

// C0 controls (but those keep lets through), DEL, C1 controls (U+0080..U+009F) and bytes that
// are not UTF-8 become placeholders: the control pictures U+2400.. for C0, U+2421 for DEL,
// U+FFFD for the rest. Everything else is copied unchanged.
std::string ShowControls(std::string_view s, KeepBreaks keep);

}  // namespace kestovan::textutil
