/*
 * Parses one rule text by comparing the positions of its first "=" and first "(", since whichever
 * comes first decides the form.
 */
#include "permission/rule.h"

#include "base/format.h"

namespace kestovan::permission {

std::optional<Rule> ParseRule(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  const size_t eq = t.find('=');
  const size_t open = t.find('(');
  // An "=" inside the parentheses belongs to the subject: Bash(FOO=1 make:*).
  if (eq != std::string_view::npos && eq > 0 && (open == std::string_view::npos || eq < open)) {
    const std::string_view tool = base::TrimSpace(t.substr(0, eq));
    if (tool.empty()) return std::nullopt;
    return Rule{std::string(tool), std::string(t.substr(eq + 1)), true};
  }
  // t is not empty here, so back() is valid.
  if (open == std::string_view::npos || t.back() != ')') return Rule{std::string(t), "", false};
  const std::string_view tool = base::TrimSpace(t.substr(0, open));
  if (tool.empty()) return std::nullopt;
  // The length drops both parentheses: "Bash(ls)" has size 8 and open 4, leaving 2 characters.
  return Rule{std::string(tool), std::string(t.substr(open + 1, t.size() - open - 2)), false};
}

}  // namespace kestovan::permission
