// "/help", "/hooks", "/memory", "/forget", "/output-style" and "/plugins".
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "cli/chat_tui.h"
#include "cli/chat_views.h"
#include "cli/render.h"
#include "cli/slash_registry.h"
#include "cli/theme.h"
#include "i18n/i18n.h"
#include "outputstyle/style.h"
#include "tui/style.h"

namespace kestovan::cli {

std::string renderOutputStyles(int width, const std::vector<outputstyle::OutputStyle>& styles,
                               std::string_view active) {
  (void)width;
  const auto texts = i18n::Current();
  const std::string current = base::ToLowerUnicode(base::TrimUnicodeSpace(active));
  std::string out(texts->OutputStyleHeader);
  for (const auto& s : styles) {
    const bool on = !current.empty() && base::ToLowerUnicode(s.Name) == current;
    out += "\n" + std::string(on ? "  * " : "    ") + s.Name + "  " +
           sanitizeOutsideText(s.Description);
  }
  return out;
}

void chatTUI::showHelp() {
  std::string block = "built-in";
  for (const compItem& it : builtinSlashHelpItems()) {
    block += "\n  " + accent(it.label) + "  " + dim(it.hint);
  }
  commitLine(std::move(block));
}

void chatTUI::showOutputStyles() {
  std::string root = ctrl ? ctrl->WorkspaceRoot() : std::string();
  std::vector<outputstyle::OutputStyle> styles = outputstyle::List(outputstyle::Dirs(root));
  if (styles.empty()) {
    notice(i18n::Current()->OutputStyleNone);
    return;
  }
  commitLine(renderOutputStyles(width, styles, outputStyle));
}

void chatTUI::showMemory(std::string_view line) {
  if (ctrl) ctrl->SubmitDisplay(line, line);
}

void chatTUI::forgetMemory(std::string_view name) {
  (void)name;
  notice("/forget: not available in this build");
}

void chatTUI::runPluginSubcommand(std::string_view line) {
  if (ctrl) ctrl->SubmitDisplay(line, line);
}

void chatTUI::runHooksSubcommand(std::string_view line) {
  if (ctrl) ctrl->SubmitDisplay(line, line);
}

}  // namespace kestovan::cli
