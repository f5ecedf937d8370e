// Skill and subagent-profile files: a file read, written back through the program's own writer
// (what the profile form and install_skill write) and read again.
//
// Properties: nothing crashes; the second read gives every field the writer writes as the first
// read gave it (name, description, body, run mode, invocation, colour, and for a subagent its
// model, effort, read-only flag and tools); writing the second read gives the same bytes again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "skill/skill.h"

namespace kestovan::fuzz {
namespace {

std::optional<skill::Skill> parse(const std::string& path, std::string_view bytes) {
  WriteFile(path, bytes);
  return skill::parseSkillFile(path, "flat", std::string(skill::kScopeProject), false, {});
}

// The fields as the writer writes them: the subagent keys only for a subagent.
skill::SkillFileSpec written(const skill::Skill& s) {
  skill::SkillFileSpec w = skill::SkillFileSpecOf(s);
  if (w.RunAs != skill::kRunAsSubagent) {
    w.Model.clear();
    w.Effort.clear();
    w.AllowedTools.clear();
    w.ReadOnly = false;
  }
  return w;
}

// The first field in which b differs from a, with both values from a little before the first
// byte that differs; empty when they are the same.
std::string difference(const skill::SkillFileSpec& a, const skill::SkillFileSpec& b) {
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += item + '\0';
    return out;
  };
  const std::pair<std::string_view, std::pair<std::string, std::string>> fields[] = {
      {"name", {a.Name, b.Name}},
      {"description", {a.Description, b.Description}},
      {"body", {a.Body, b.Body}},
      {"runAs", {a.RunAs, b.RunAs}},
      {"model", {a.Model, b.Model}},
      {"effort", {a.Effort, b.Effort}},
      {"tools", {join(a.AllowedTools), join(b.AllowedTools)}},
      {"read-only", {a.ReadOnly ? "true" : "false", b.ReadOnly ? "true" : "false"}},
      {"color", {a.Color, b.Color}},
      {"invocation", {a.Invocation, b.Invocation}},
  };
  for (const auto& [field, values] : fields) {
    const auto& [x, y] = values;
    if (x == y) continue;
    size_t at = std::mismatch(x.begin(), x.end(), y.begin(), y.end()).first - x.begin();
    size_t from = at > 16 ? at - 16 : 0;
    return fmt::format("{} at byte {}: \"{}\" became \"{}\"", field, at,
                       Escaped(std::string_view(x).substr(from), 80),
                       Escaped(std::string_view(y).substr(from), 80));
  }
  return "";
}

void run(std::string_view data) {
  const std::string path = ScratchDir() + "/skills/flat.md";
  std::optional<skill::Skill> first = parse(path, data);
  if (!first) return;
  const std::string text = skill::RenderSkillFile(skill::SkillFileSpecOf(*first));
  std::optional<skill::Skill> second = parse(path, text);
  FUZZ_CHECK(second.has_value(), "the written file \"{}\" does not read", Escaped(text));
  const skill::SkillFileSpec want = written(*first);
  const skill::SkillFileSpec got = written(*second);
  const std::string diff = difference(want, got);
  FUZZ_CHECK(diff.empty(), "\"{}\" written as \"{}\" reads back changed: {}", Escaped(data),
             Escaped(text), diff);
  const std::string again = skill::RenderSkillFile(skill::SkillFileSpecOf(*second));
  FUZZ_CHECK(again == text, "writing again gives \"{}\" in place of \"{}\"", Escaped(again),
             Escaped(text));
}

}  // namespace
}  // namespace kestovan::fuzz

KESTOVAN_FUZZ_ENTRY(kestovan::fuzz::run)
