// The pure renderers of the chat that turn plain data into transcript text: the replay of a saved
// conversation, the session banner, wrapped coloured lines, user bubbles and the shortening of
// clipboard image references.
#include <re2/re2.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent/steer.h"
#include "base/format.h"
#include "base/unicode.h"
#include "cli/chat_tui.h"
#include "cli/render.h"
#include "control/compose.h"
#include "control/submit.h"
#include "i18n/i18n.h"
#include "tui/style.h"

namespace kestovan::cli {

namespace {

// An "@" reference to an image saved from the clipboard, at the start or after one blank.
const re2::RE2& imageRefPattern() {
  // The pattern is compiled once, on the first call, and then shared by reference. RE2 has no
  // lookbehind, so the blank before "@" belongs to the match, and displayLineForImageRefs has to
  // write one back.
  static const re2::RE2 re(
      R"((?:^|\s)@\.kestovan/attachments/clipboard-\d{8}-\d{6}\.\d+(?:-(?:\d{6}|[a-f0-9]{8}))?\.(?:png|jpg|jpeg|gif|webp))");
  return re;
}

// The sections of one message's reasoning, answer and tool calls; tool cards show their arguments
// only when with_args.
void appendAssistantSections(std::vector<std::string>& out, const provider::Message& m, int width,
                             const assistantRenderer& render, bool with_args) {
  // Trimming comes before the emptiness test, so text made only of white space gives no section at
  // all. The views point into m and are used only while it lives.
  const std::string_view reasoning = base::TrimUnicodeSpace(m.ReasoningContent);
  if (!reasoning.empty()) {
    out.push_back(dim("  ▎ " + std::string(i18n::Current()->ChatThinking)) + "\n" +
                  reasoningBlock(reasoning, width, 0) + "\n\n");
  }
  const std::string_view content = base::TrimUnicodeSpace(m.Content);
  if (!content.empty()) out.push_back(render(content, width) + "\n\n");
  for (const provider::ToolCall& call : m.ToolCalls) {
    out.push_back(toolCard(call.Name, with_args ? std::string_view(call.Arguments) : "", width) +
                  "\n\n");
  }
}

}  // namespace

// LocalOnly is tested before the role: such a message is drawn as an assistant's whatever its role
// says, with bare tool cards, and only it can carry the interruption notice. Roles other than user
// and assistant, such as system and tool, leave no section.
std::vector<std::string> replaySectionsForWithAssistantRenderer(
    const std::vector<provider::Message>& history, int width, const assistantRenderer& render) {
  std::vector<std::string> out;
  for (const provider::Message& m : history) {
    if (m.LocalOnly) {
      appendAssistantSections(out, m, width, render, false);
      if (m.InterruptedTurn) out.push_back("  · " + interruptedTurnDisplayNotice() + "\n\n");
      continue;
    }
    if (m.Role == provider::RoleUser) {
      // A steer is stored under the user role as well, so it must be recognised before the text
      // falls through to an ordinary bubble.
      if (auto steer = agent::SteerText(m.Content)) {
        out.push_back("  ↪ " + sanitizeOutsideText(*steer) + "\n\n");
      } else {
        out.push_back(renderUserBubble(control::StripComposePrefixes(m.Content), width, false) +
                      "\n\n");
      }
    } else if (m.Role == provider::RoleAssistant) {
      appendAssistantSections(out, m, width, render, true);
    }
  }
  return out;
}

std::string renderTUIBanner(std::string_view label, std::string_view warning, int width) {
  const auto texts = i18n::Current();
  std::string out = accent("◆") + " " + bold("kestovan") + "  " + dim("· " + std::string(label)) +
                    "\n" + dim("  " + std::string(texts->ChatTip)) + "\n";
  if (!warning.empty()) {
    out += wrapForViewport("  ! " + std::string(warning), width, palette().warn) + "\n";
  }
  return out;
}

// A width of zero or less falls back to 80. The text is wrapped first and each row coloured by
// itself, so colour codes never enter the wrapping and no line feed stands inside a coloured run.
std::string wrapForViewport(std::string_view text, int width, const cliColor& colour) {
  const int w = width <= 0 ? 80 : width;
  const std::vector<std::string> rows = tui::SplitLines(wrapTranscript(text, w));
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += colorText(colour, rows[i]);
  }
  return out;
}

// Both prefixes take two columns, so the marker starts at the same place with and without colour.
// Empty text still gives a bubble holding the marker alone.
std::string renderUserBubble(std::string_view text, int /*width*/, bool planMode) {
  const std::string shown = displayLineForImageRefs(sanitizeOutsideText(text));
  const std::string_view marker = planMode ? "› [plan] " : "› ";
  if (colorEnabled()) return "  " + accent(std::string(marker) + shown);
  return "│ " + std::string(marker) + shown;
}

// References are numbered from 1 in the order they appear. The result is trimmed even when nothing
// matched: "  plain text  " becomes "plain text".
std::string displayLineForImageRefs(std::string_view text) {
  const re2::RE2& re = imageRefPattern();
  std::string out;
  size_t at = 0;
  int n = 0;
  re2::StringPiece match;
  // The whole text is passed with a moving start, so "^" holds only at the real beginning and the
  // offset of a match can be taken from text.data().
  while (at <= text.size() && re.Match(re2::StringPiece(text.data(), text.size()), at, text.size(),
                                       re2::RE2::UNANCHORED, &match, 1)) {
    const size_t start = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(at, start - at));
    // This blank stands in for the one inside the match: "x", a tab and a reference become "x
    // [image1]". At the start of the text the final trim removes it.
    out += " [image" + std::to_string(++n) + "]";
    at = start + match.size();
    if (match.empty()) break;  // the pattern never matches empty text; stop rather than spin
  }
  if (at < text.size()) out.append(text.substr(at));
  return std::string(base::TrimSpace(out));
}

std::string interruptedTurnDisplayNotice() {
  return std::string(i18n::Current()->InterruptedRecovery);
}

}  // namespace kestovan::cli
