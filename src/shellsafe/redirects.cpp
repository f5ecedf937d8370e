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

bool IsDescriptorTarget(std::string_view target) {
  if (target == "-") return true;
  return !target.empty() &&
         std::ranges::all_of(target, [](char c) { return c >= '0' && c <= '9'; });
}

bool Harmless(std::string_view text, const shellparse::Redirect& r) {
  std::string_view target = shellparse::TrimShellBlanks(shellparse::WordSource(text, r.word));
  switch (r.op) {
    case RedirOp::kRdrOut:
    case RedirOp::kAppOut:
    case RedirOp::kClbOut:
    case RedirOp::kRdrAll:
    case RedirOp::kAppAll:
      return shellparse::IsNullSinkWord(target);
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

// The structure of a statement and, through "&&", "||" and pipes, of its sides: what cutting out
// redirections must leave as it was. Simple commands are their words, other commands their whole
// text. The redirections of these statements are all cut out of the original (`cut`), and the
// result must have none there.
void Shape(std::string_view text, const shellparse::Stmt* s, bool cut, std::string& out) {
  using shellparse::SourceText;
  out += s->negated ? '!' : '.';
  out += s->background ? '&' : '.';
  out += cut || s->redirs.empty() ? '.' : '>';
  auto words = [&](const auto& nodes) {
    for (const shellparse::Node* n : nodes) {
      out += SourceText(text, n);
      out += '\0';
    }
  };
  if (s->cmd == nullptr) {
    out += "none";
  } else if (const auto* b = s->cmd->As<shellparse::BinaryCmd>()) {
    out += shellparse::BinCmdOpText(b->op);
    out += '(';
    Shape(text, b->x, cut, out);
    Shape(text, b->y, cut, out);
    out += ')';
  } else if (const auto* call = s->cmd->As<shellparse::CallExpr>()) {
    out += "call(";
    words(call->assigns);
    words(call->args);
    out += ')';
  } else if (const auto* decl = s->cmd->As<shellparse::DeclClause>()) {
    out += decl->variant + "(";
    words(decl->args);
    out += ')';
  } else if (const auto* let = s->cmd->As<shellparse::LetClause>()) {
    out += "let(";
    words(let->exprs);
    out += ')';
  } else {
    out += std::to_string(static_cast<int>(s->cmd->kind)) + "(";
    out += SourceText(text, s->cmd);
    out += ')';
  }
  out += ';';
}

std::string FileShape(std::string_view text, const shellparse::File& file, bool cut) {
  std::string out;
  for (const shellparse::Stmt* s : file.stmts) Shape(text, s, cut, out);
  return out;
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
  std::string text(shellparse::TrimShellBlanks(out));
  // What is left must still parse into the same commands: cutting out a statement made only of
  // redirections (" 2>/dev/null && b") would leave "&& b", and other cuts could join words.
  auto again = shellparse::ParseBash(text);
  if (!again || FileShape(text, *again, false) != FileShape(command, *file, true)) return {};
  return {std::move(text), true};
}

}  // namespace kestovan::shellsafe
