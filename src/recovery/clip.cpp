/*
 * Shortens text for messages and builds a one-line summary of tool arguments. Input is first
 * trimmed of Unicode space, and limits count bytes, not characters. clip and clipDiagnosisNote
 * leave the cutting to clipBytes, while ArgsSummary picks a field from the JSON, collapses its
 * whitespace and makes its own cut.
 */
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unicode.h"
#include "recovery/rules.h"

namespace kestovan::recovery {

namespace {

constexpr std::string_view kClipEllipsis = "\u2026";

bool clipContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string clipBytes(std::string_view text, int limit) {
  std::string_view t = base::TrimUnicodeSpace(text);
  if (limit <= 0 || t.size() <= static_cast<size_t>(limit)) return std::string(t);
  // The ellipsis takes 3 bytes of the limit: limit 7 keeps 4 bytes of text, and limits 1 to 3
  // leave the ellipsis alone.
  const int keep = limit - static_cast<int>(kClipEllipsis.size());
  if (keep <= 0) return std::string(kClipEllipsis);
  // Steps back while the first dropped byte is a UTF-8 continuation byte, so the cut lands where a
  // character starts.
  size_t cut = static_cast<size_t>(keep);
  while (cut > 0 && clipContinuationByte(static_cast<unsigned char>(t[cut]))) --cut;
  std::string out(t.substr(0, cut));
  out += kClipEllipsis;
  return out;
}

std::string clip(std::string_view text, int limit) {
  std::string_view t = base::TrimUnicodeSpace(text);
  if (limit > 0 && static_cast<size_t>(limit) < t.size()) return clipBytes(t, limit);
  return std::string(t);
}

std::string clipDiagnosisNote(std::string_view note) { return clipBytes(note, 400); }

std::string ArgsSummary(std::string_view args, int limit) {
  std::string_view trimmed = base::TrimUnicodeSpace(args);
  if (trimmed.empty()) return "";
  std::string text(trimmed);
  // Input that is not a JSON object, or has no non-blank string under these keys, is summarised as
  // raw text.
  if (auto parsed = base::ParseJson(trimmed); parsed && parsed->is_object()) {
    for (const char* key : {"command", "path", "file_path"}) {
      auto it = parsed->find(key);
      if (it == parsed->end() || !it->is_string()) continue;
      std::string_view v = base::TrimUnicodeSpace(it->get_ref<const std::string&>());
      if (v.empty()) continue;
      text = std::string(v);
      break;
    }
  }
  std::string collapsed;
  for (const auto& w : base::UnicodeFields(text)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += w;
  }
  const size_t max = limit <= 0 ? 200 : static_cast<size_t>(limit);
  if (collapsed.size() > max) {
    collapsed.resize(max);
    collapsed += kClipEllipsis;
  }
  return collapsed;
}

}  // namespace kestovan::recovery
