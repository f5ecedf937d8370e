// The skill index: the block of the system prompt that lists the skills the model may invoke, one
// line each, under a header that says how to call them. Bounded in size: each line stays within
// 130 characters and the list within 4000.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skill/skill.h"

namespace kestovan::skill {

// The headers of the full index (run_skill) and of the read-only one (read_only_skill).
extern const std::string_view kIndexHeader;
extern const std::string_view kReadOnlyIndexHeader;

// The index of the skills offered to the model (manual skills left out), or "" when none is.
std::string IndexBlock(const std::vector<Skill>& skills);
std::string ReadOnlyIndexBlock(const std::vector<Skill>& skills);
// The prompt, two newlines and IndexBlock of the skills; the prompt alone when the block is empty.
std::string ApplyIndex(std::string_view system_prompt, const std::vector<Skill>& skills);

// The header, a blank line and the lines of the skills in a fenced block; "" without lines. A list
// of more than 4000 code points keeps its first 4000, followed on a line of its own by
// "… (truncated <removed code points> chars)".
std::string indexBlockWithHeader(std::string_view header, const std::vector<Skill>& skills);
// "- <name>[ [🧬 subagent]] — <description>", the description on one line and clipped (in
// grapheme clusters, "…" included) to 130 minus the code points of the name and of the tag.
std::string indexLine(const Skill& s);

}  // namespace kestovan::skill
