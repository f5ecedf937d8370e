#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace kestovan::shellsafe {

namespace {

using shellparse::RedirOp;

struct Span {
  size_t start;
  size_t end;
};

// The command text of the target word, from the start of its first part to the end of its last.
std::string_view TargetText(std::string_view text, const shellparse::Word* word) {
  if (word == nullptr || word->parts.empty()) return {};
  size_t start = word->parts.front()->pos;
  size_t end = word->parts.back()->end;
  if (start > end || end > text.size()) return {};
  return text.substr(start, end - start);
}

bool IsNullSink(std::string_view target) {
  if (target == "/dev/null") return true;
  std::string lower = base::ToLowerASCII(target);
  return lower == "$null" || lower == "nul";
}

bool IsDescriptorTarget(std::string_view target) {
  if (target == "-") return true;
  return !target.empty() &&
         std::ranges::all_of(target, [](char c) { return c >= '0' && c <= '9'; });
}

bool Harmless(std::string_view text, const shellparse::Redirect& r) {
  std::string_view target = base::TrimSpace(TargetText(text, r.word));
  switch (r.op) {
    case RedirOp::kRdrOut:
    case RedirOp::kAppOut:
    case RedirOp::kClbOut:
    case RedirOp::kRdrAll:
    case RedirOp::kAppAll:
      return IsNullSink(target);
    case RedirOp::kDplIn:
    case RedirOp::kDplOut:
      return IsDescriptorTarget(target);
    default:
      return false;
  }
}

// Collects the spans of the harmless redirections of a statement and, through "&&", "||" and
// pipes, of its sides. False when a visited redirection is not harmless.
bool CollectSpans(std::string_view text, const shellparse::Stmt* stmt, std::vector<Span>& spans) {
  if (stmt == nullptr) return true;
  for (const shellparse::Redirect* r : stmt->redirs) {
    if (!Harmless(text, *r)) return false;
    size_t start = r->n != nullptr ? r->n->pos : r->op_pos;
    spans.push_back({start, r->end});
  }
  if (const auto* bin = stmt->cmd != nullptr ? stmt->cmd->As<shellparse::BinaryCmd>() : nullptr) {
    return CollectSpans(text, bin->x, spans) && CollectSpans(text, bin->y, spans);
  }
  return true;
}

}  // namespace

Normalized NormalizeBashSafeRedirectsForMatch(std::string_view command) {
  auto file = shellparse::ParseBash(command);
  if (!file || shellparse::HasHereDoc(&*file)) return {};
  std::vector<Span> spans;
  for (const shellparse::Stmt* stmt : file->stmts) {
    if (!CollectSpans(command, stmt, spans)) return {};
  }
  if (spans.empty()) return {std::string(command), true};
  std::ranges::sort(spans, {}, &Span::start);
  std::string out;
  size_t at = 0;
  for (const Span& s : spans) {
    if (s.start < at || s.end < s.start || s.end > command.size()) return {};
    out.append(command.substr(at, s.start - at));
    at = s.end;
  }
  out.append(command.substr(at));
  return {std::string(base::TrimSpace(out)), true};
}

}  // namespace kestovan::shellsafe
