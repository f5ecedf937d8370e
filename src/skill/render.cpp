#include <yaml-cpp/yaml.h>

#include "base/format.h"
#include "fileutil/encoding/encoding.h"
#include "frontmatter/frontmatter.h"
#include "skill/skill.h"

namespace kestovan::skill {

namespace render_detail {

void emitText(YAML::Emitter& out, std::string_view key, const std::string& value) {
  out << YAML::Key << std::string(key) << YAML::Value << value;
}

void emitFrontmatter(YAML::Emitter& out, const skillFileFrontmatter& fm) {
  out << YAML::BeginMap;
  emitText(out, "name", fm.Name);
  emitText(out, "description", fm.Description);
  if (!fm.Color.empty()) emitText(out, "color", fm.Color);
  if (!fm.Invocation.empty()) emitText(out, "invocation", fm.Invocation);
  if (!fm.RunAs.empty()) emitText(out, "runAs", fm.RunAs);
  if (!fm.Model.empty()) emitText(out, "model", fm.Model);
  if (!fm.Effort.empty()) emitText(out, "effort", fm.Effort);
  if (fm.ReadOnly) out << YAML::Key << "read-only" << YAML::Value << *fm.ReadOnly;
  if (!fm.AllowedTools.empty()) {
    out << YAML::Key << "allowed-tools" << YAML::Value << YAML::Flow << YAML::BeginSeq;
    for (const std::string& t : fm.AllowedTools) out << t;
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
}

}  // namespace render_detail

std::string RenderSkillFile(const SkillFileSpec& spec) {
  skillFileFrontmatter fm;
  fm.Name = spec.Name;
  fm.Description = spec.Description;
  fm.Color = base::Trimmed(spec.Color);
  if (base::LowerTrimmed(spec.Invocation) == kInvocationManual) fm.Invocation = kInvocationManual;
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
  YAML::Emitter out;
  out.SetBoolFormat(YAML::TrueFalseBool);
  render_detail::emitFrontmatter(out, fm);
  std::string_view body = spec.Body;
  while (!body.empty() && (body.back() == ' ' || body.back() == '\t' || body.back() == '\r' ||
                           body.back() == '\n')) {
    body.remove_suffix(1);
  }
  std::string text = "---\n";
  text += out.c_str();
  text += "\n---\n\n";
  text += body;
  text += "\n";
  // Texts come from the reader, which gives each byte of a file that is not UTF-8 as a code point
  // of its own (fileutil::encoding's UTF8Escaped); writing those back as the bytes they stand for
  // keeps such a byte as it was, where the code point itself would change it at every rewrite.
  return fileutil::encoding::Encode(frontmatter::EncodeLineEnds(text),
                                    fileutil::encoding::Kind::UTF8Escaped);
}

}  // namespace kestovan::skill
