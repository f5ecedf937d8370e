/*
 * Writes the text of a skill file from a set of form fields. RenderSkillFile first copies the
 * fields worth keeping into a front-matter record, where an empty one means "write no line", then
 * puts out the header in a fixed order, a blank line and the body. SkillFileSpecOf leads from a
 * loaded Skill back to such a set of fields, so that it can be rendered again.
 */
#include <string>
#include <string_view>

#include "base/format.h"
#include "frontmatter/frontmatter.h"
#include "skill/skill.h"

namespace kestovan::skill {

namespace render_detail {

void emitText(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += ": ";
  out += frontmatter::Scalar(value);
  out += '\n';
}

// The header's YAML: our own scalar writer rather than a YAML library's emitter, which puts
// U+FFFD in place of a noncharacter (U+FFFE, or U+10FFFF that stands for a file's byte 0xFF).
void emitFrontmatter(std::string& out, const skillFileFrontmatter& fm) {
  emitText(out, "name", fm.Name);
  emitText(out, "description", fm.Description);
  if (!fm.Color.empty()) emitText(out, "color", fm.Color);
  if (!fm.Invocation.empty()) emitText(out, "invocation", fm.Invocation);
  if (!fm.RunAs.empty()) emitText(out, "runAs", fm.RunAs);
  if (!fm.Model.empty()) emitText(out, "model", fm.Model);
  if (!fm.Effort.empty()) emitText(out, "effort", fm.Effort);
  // Unset, true and false are three different cases: unset writes no line at all.
  if (fm.ReadOnly) out += *fm.ReadOnly ? "read-only: true\n" : "read-only: false\n";
  if (!fm.AllowedTools.empty()) {
    out += "allowed-tools: [";
    for (size_t i = 0; i < fm.AllowedTools.size(); ++i) {
      if (i > 0) out += ", ";
      out += frontmatter::Scalar(fm.AllowedTools[i], true);
    }
    out += "]\n";
  }
}

}  // namespace render_detail

std::string RenderSkillFile(const SkillFileSpec& spec) {
  skillFileFrontmatter fm;
  fm.Name = spec.Name;
  fm.Description = spec.Description;
  fm.Color = base::Trimmed(spec.Color);
  // Only "manual" is written. Any other value leaves the key out, which parseInvocation reads back
  // as automatic.
  if (base::LowerTrimmed(spec.Invocation) == kInvocationManual) fm.Invocation = kInvocationManual;
  // Model, effort, read-only and tools are kept for subagents alone; an inline skill that has a
  // model set is written without it.
  if (spec.RunAs == kRunAsSubagent) {
    fm.RunAs = kRunAsSubagent;
    fm.Model = base::Trimmed(spec.Model);
    fm.Effort = base::Trimmed(spec.Effort);
    if (spec.ReadOnly) fm.ReadOnly = true;
    for (const std::string& t : spec.AllowedTools) {
      std::string tool = base::Trimmed(t);
      if (!tool.empty()) fm.AllowedTools.push_back(std::move(tool));
    }
  }
  std::string_view body = spec.Body;
  // Trimming the end lets the file close with exactly one line feed: "b \n\n" becomes "b\n".
  // Blanks at the start of the body are kept.
  while (!body.empty() && (body.back() == ' ' || body.back() == '\t' || body.back() == '\r' ||
                           body.back() == '\n')) {
    body.remove_suffix(1);
  }
  std::string text = "---\n";
  render_detail::emitFrontmatter(text, fm);
  text += "---\n\n";
  text += body;
  text += "\n";
  return frontmatter::StoredBytes(text);
}

// The body is copied as loaded, with the reference and script sections that parsing added to it.
// ValidateEditableSubagentProfile refuses a "SKILL.md" with those folders, which keeps the
// sections from being written into the main file.
SkillFileSpec SkillFileSpecOf(const Skill& s) {
  return {.Name = s.Name,
          .Description = s.Description,
          .Body = s.Body,
          .RunAs = s.RunAs,
          .Model = s.Model,
          .Effort = s.Effort,
          .AllowedTools = s.AllowedTools,
          .ReadOnly = s.ReadOnly,
          .Color = s.Color,
          .Invocation = s.Invocation};
}

}  // namespace kestovan::skill
