// Merging a rendered project delta into the existing text of a project file.

#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "config/edit/tomledit.h"

namespace kestovan::config {
namespace {

// One table or array of tables of the delta: its header line and body lines, each ending in
// "\n". Consecutive entries of one array of tables (with their sub-tables) form one section.
struct DeltaSection {
  std::string_view name;
  std::string content;
  bool is_array = false;
};

void keepDeltaSection(std::vector<DeltaSection>& kept, DeltaSection&& section) {
  if (section.is_array && !kept.empty() && kept.back().is_array &&
      kept.back().name == section.name) {
    kept.back().content += section.content;
    return;
  }
  kept.push_back(std::move(section));
}

}  // namespace

std::string mergeTOMLTopLevelFields(std::string_view existing, std::string_view top_level_lines) {
  std::string out(existing);
  const std::string_view block = base::TrimSpace(top_level_lines);
  const std::vector<TOMLLineSpan> spans = tomlLineSpans(block);
  const std::vector<bool> structural = tomlStructuralLineMask(spans);
  for (size_t i = 0; i < spans.size(); ++i) {
    if (!structural[i]) continue;
    const std::string_view line = base::TrimSpace(spans[i].text);
    const TOMLKeyLine kv = tomlKeyValue(line);
    if (!kv.ok) continue;
    // A value that runs over several lines (an array, a multi-line string) goes in whole.
    const size_t end_at = tomlValueEndSpan(spans, i);
    std::string new_line(end_at == i ? line
                                     : base::TrimSpace(block.substr(
                                           spans[i].start, spans[end_at].end - spans[i].start)));
    new_line += '\n';
    out = replaceTOMLTopLevelField(out, kv.key, new_line);
    i = end_at;
  }
  return out;
}

std::string mergeTOMLDelta(std::string_view existing, std::string_view delta) {
  std::string top_level;
  std::vector<DeltaSection> kept;
  DeltaSection current;
  bool open = false;
  TOMLScanState state;
  size_t pos = 0;
  for (;;) {
    // Pieces between line feeds; the empty piece after a final line feed is one more blank line.
    const size_t nl = delta.find('\n', pos);
    const std::string_view piece = delta.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    const std::string_view line =
        delta.substr(pos, nl == std::string_view::npos ? nl : nl + 1 - pos);
    const bool structural = state.mode != 3 && state.mode != 4;
    scanTOMLLine(line, state);
    const TOMLHeaderLine h = structural ? tomlEditSectionHeader(piece) : TOMLHeaderLine{};
    if (h.ok && !(open && current.is_array && tomlIsSubTableName(h.name, current.name))) {
      if (open) keepDeltaSection(kept, std::move(current));
      current = DeltaSection{h.name, {}, h.is_array};
      open = true;
    }
    if (open) {
      current.content.append(piece);
      current.content += '\n';
    } else if (!base::TrimSpace(piece).empty()) {
      top_level.append(piece);
      top_level += '\n';
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (open) keepDeltaSection(kept, std::move(current));

  std::string out = mergeTOMLTopLevelFields(existing, top_level);
  for (const DeltaSection& section : kept) {
    out = replaceTOMLSection(out, section.name, section.content);
  }
  return out;
}

}  // namespace kestovan::config
