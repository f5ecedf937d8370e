// Merging a rendered project delta into the existing text of a project file.

#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "config/edit/tomledit.h"

namespace kestovan::config {
namespace {

// One table or array of tables of the delta: its header line and the lines up to the next
// section, bytes [begin, end) of the delta. Consecutive entries of one array of tables (with
// their sub-tables) form one section; they stand next to each other in the delta.
struct DeltaSection {
  std::string_view name;
  size_t begin = 0;
  size_t end = 0;
  bool is_array = false;
};

void keepDeltaSection(std::vector<DeltaSection>& kept, const DeltaSection& section) {
  if (section.is_array && !kept.empty() && kept.back().is_array &&
      kept.back().name == section.name) {
    kept.back().end = section.end;
    return;
  }
  kept.push_back(section);
}

// The top-level lines merged into out, alternating with spare.
void mergeTopLevelInto(std::string& out, std::string& spare, std::string_view top_level_lines) {
  const std::string_view block = base::TrimSpace(top_level_lines);
  const std::vector<TOMLLineSpan> spans = tomlLineSpans(block);
  const std::vector<bool> structural = tomlStructuralLineMask(spans);
  std::string new_line;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (!structural[i]) continue;
    const std::string_view line = base::TrimSpace(spans[i].text);
    const TOMLKeyLine kv = tomlKeyValue(line);
    if (!kv.ok) continue;
    // A value that runs over several lines (an array, a multi-line string) goes in whole.
    const size_t end_at = tomlValueEndSpan(spans, i);
    new_line =
        end_at == i
            ? line
            : base::TrimSpace(block.substr(spans[i].start, spans[end_at].end - spans[i].start));
    new_line += '\n';
    replaceTOMLTopLevelFieldInto(spare, out, kv.key, new_line);
    out.swap(spare);
    i = end_at;
  }
}

}  // namespace

std::string mergeTOMLTopLevelFields(std::string_view existing, std::string_view top_level_lines) {
  std::string out(existing);
  std::string spare;
  mergeTopLevelInto(out, spare, top_level_lines);
  return out;
}

std::string mergeTOMLDelta(std::string_view existing, std::string_view delta) {
  std::string top_level;
  std::vector<DeltaSection> kept;
  DeltaSection current;
  bool open = false;
  TOMLScanState state;
  size_t pos = 0;
  while (pos < delta.size()) {
    const size_t nl = delta.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? delta.size() : nl + 1;
    const std::string_view line = delta.substr(pos, end - pos);
    const bool structural = state.mode != 3 && state.mode != 4;
    scanTOMLLine(line, state);
    const TOMLHeaderLine h = structural ? tomlEditSectionHeader(line) : TOMLHeaderLine{};
    if (h.ok && !(open && current.is_array && tomlIsSubTableName(h.name, current.name))) {
      if (open) keepDeltaSection(kept, current);
      current = DeltaSection{h.name, pos, pos, h.is_array};
      open = true;
    }
    if (open) {
      current.end = end;
    } else if (!base::TrimSpace(line).empty()) {
      top_level.append(line);
      if (line.back() != '\n') top_level += '\n';
    }
    pos = end;
  }
  if (open) keepDeltaSection(kept, current);

  // Two buffers sized once; each section is one scan of the text so far, written into the
  // other buffer.
  std::string out;
  std::string spare;
  out.reserve(existing.size() + delta.size() + 2);
  spare.reserve(existing.size() + delta.size() + 2);
  out.append(existing);
  mergeTopLevelInto(out, spare, top_level);
  std::string last;
  for (const DeltaSection& section : kept) {
    std::string_view body = delta.substr(section.begin, section.end - section.begin);
    if (section.end == delta.size()) {
      // Split at line feeds, the delta ends in one more blank line (or ends its last line).
      last.assign(body);
      last += '\n';
      body = last;
    }
    replaceTOMLSectionInto(spare, out, section.name, body);
    out.swap(spare);
  }
  return out;
}

}  // namespace kestovan::config
