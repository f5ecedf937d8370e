#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "shellparse/shellparse.h"

namespace kestovan::shellparse {

namespace {

// More words than this made by brace expansion in one command are refused.
constexpr size_t kMaxExpandedWords = 1024;

bool IsShellBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool IsBlankText(std::string_view s) { return TrimShellBlanks(s).empty(); }

// The text of a static word, and for each byte whether it was written unquoted and unescaped,
// which is what Bash's tilde expansion looks at.
struct StaticChars {
  std::string text;
  std::vector<bool> bare;

  // Marks the bytes appended since the last mark as quoted.
  void Quoted() { bare.resize(text.size(), false); }
  bool Bare(size_t k, char c) const { return k < text.size() && bare[k] && text[k] == c; }
};

// Unquoted literal text: a backslash yields the next byte, drops a following line feed with
// itself (line continuation), and stays when it ends the text.
void AppendUnquoted(StaticChars& out, std::string_view raw) {
  for (size_t k = 0; k < raw.size(); ++k) {
    if (raw[k] != '\\' || k + 1 == raw.size()) {
      out.text += raw[k];
      out.bare.push_back(raw[k] != '\\');
      continue;
    }
    ++k;
    if (raw[k] == '\n') continue;
    out.text += raw[k];
    out.bare.push_back(false);
  }
}

// Literal text inside double quotes: a backslash is removed only before '"', '$', '\', '`' and
// a line feed (which goes with it).
void AppendDoubleQuoted(std::string& out, std::string_view raw) {
  for (size_t k = 0; k < raw.size(); ++k) {
    char c = raw[k];
    if (c == '\\' && k + 1 < raw.size()) {
      char n = raw[k + 1];
      if (n == '\n') {
        ++k;
        continue;
      }
      if (n == '"' || n == '$' || n == '\\' || n == '`') {
        out += n;
        ++k;
        continue;
      }
    }
    out += c;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of $'...' with its escapes decoded as Bash decodes them. A NUL ends the text, as it
// ends the string Bash builds.
void AppendAnsiC(std::string& out, std::string_view raw) {
  for (size_t k = 0; k < raw.size(); ++k) {
    char c = raw[k];
    if (c != '\\' || k + 1 == raw.size()) {
      out += c;
      continue;
    }
    char e = raw[++k];
    uint32_t value = 0;
    switch (e) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'e':
      case 'E':
        out += '\x1b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
      case '\'':
      case '"':
      case '?':
        out += e;
        continue;
      case 'c':
        if (k + 1 < raw.size()) {
          char ctl = static_cast<char>(raw[++k] & 0x1f);
          if (ctl == 0) return;
          out += ctl;
        } else {
          out += "\\c";
        }
        continue;
      case 'x':
      case 'u':
      case 'U': {
        size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        size_t digits = 0;
        while (digits < max && k + 1 < raw.size() && HexValue(raw[k + 1]) >= 0) {
          value = value * 16 + static_cast<uint32_t>(HexValue(raw[++k]));
          ++digits;
        }
        if (digits == 0) {
          out += '\\';
          out += e;
          continue;
        }
        if (value == 0) return;
        if (e == 'x') {
          out += static_cast<char>(value);
        } else {
          base::AppendRune(out, static_cast<char32_t>(value));
        }
        continue;
      }
      default:
        break;
    }
    if (e >= '0' && e <= '7') {
      value = static_cast<uint32_t>(e - '0');
      for (int n = 1; n < 3 && k + 1 < raw.size() && raw[k + 1] >= '0' && raw[k + 1] <= '7'; ++n) {
        value = value * 8 + static_cast<uint32_t>(raw[++k] - '0');
      }
      if ((value & 0xff) == 0) return;
      out += static_cast<char>(value & 0xff);
      continue;
    }
    out += '\\';
    out += e;
  }
}

base::Error Reject(std::string_view reason, std::string detail = {}) {
  return base::MakeError<StaticRejectError>(reason, std::move(detail));
}

bool IsHereDoc(const Redirect& r) {
  return (r.op == RedirOp::kHdoc || r.op == RedirOp::kDashHdoc) && r.hdoc != nullptr;
}

// The one simple command of a text that holds exactly one plain statement, or nullptr.
const CallExpr* SoleSimpleCommand(const File& file) {
  if (file.stmts.size() != 1) return nullptr;
  const Stmt* s = file.stmts[0];
  if (s->negated || s->background || !s->cmd) return nullptr;
  return s->cmd->As<CallExpr>();
}

bool HasUnescaped(std::string_view raw, std::string_view chars) {
  for (size_t k = 0; k < raw.size(); ++k) {
    if (raw[k] == '\\') {
      ++k;
      continue;
    }
    if (chars.find(raw[k]) != std::string_view::npos) return true;
  }
  return false;
}

bool HasUnquotedLiteral(const Word* w, std::string_view chars) {
  for (const Node* part : w->parts) {
    if (const Lit* lit = part->As<Lit>(); lit && HasUnescaped(lit->value, chars)) return true;
  }
  return false;
}

// The text of a word whose parts are all static (see StaticWord), without the tilde check.
std::optional<StaticChars> StaticText(const Word* word) {
  if (!word) return std::nullopt;
  StaticChars out;
  for (const Node* part : word->parts) {
    if (const Lit* lit = part->As<Lit>()) {
      AppendUnquoted(out, lit->value);
    } else if (const SglQuoted* sq = part->As<SglQuoted>()) {
      if (sq->dollar) {
        AppendAnsiC(out.text, sq->value);
      } else {
        out.text += sq->value;
      }
      out.Quoted();
    } else if (const DblQuoted* dq = part->As<DblQuoted>()) {
      for (const Node* inner : dq->parts) {
        const Lit* lit = inner->As<Lit>();
        if (!lit) return std::nullopt;
        AppendDoubleQuoted(out.text, lit->value);
      }
      out.Quoted();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool IsNameByte(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (!first && c >= '0' && c <= '9');
}

// Whether Bash would expand a tilde prefix ("~", "~user", "~+", "~-", "~N", each also followed by
// "/..."), whose value comes from the environment: at the start of the word, and after "=" or
// ":" in an assignment value or in a word that looks like an assignment (Bash expands those in
// arguments too: "echo a=~" prints the home folder). Erring on the side of "yes": a quoted tilde
// prefix ("~'x'") and tildes after a later "=" count as well.
bool HasTildePrefix(const StaticChars& w, bool assignment_value) {
  if (w.Bare(0, '~')) return true;
  bool assignment = assignment_value;
  if (!assignment) {
    size_t k = 0;
    while (k < w.text.size() && w.bare[k] && IsNameByte(w.text[k], k == 0)) ++k;
    assignment =
        k > 0 && (w.Bare(k, '=') || w.Bare(k, '[') || (w.Bare(k, '+') && w.Bare(k + 1, '=')));
  }
  if (!assignment) return false;
  for (size_t k = 1; k < w.text.size(); ++k) {
    if (w.Bare(k, '~') && (w.Bare(k - 1, '=') || w.Bare(k - 1, ':'))) return true;
  }
  return false;
}

class TopLevelSplitter {
 public:
  explicit TopLevelSplitter(std::string_view text) : text_(text) {}

  // Adds the segments of s; false when s holds anything but simple commands joined by
  // "&&", "||", "|" and "|&".
  bool Split(const Stmt* s) {
    if (s->negated || !s->cmd) return false;
    if (const BinaryCmd* b = s->cmd->As<BinaryCmd>()) {
      if (s->background || !s->redirs.empty()) return false;
      compound_ = true;
      return Split(b->x) && Split(b->y);
    }
    const CallExpr* call = s->cmd->As<CallExpr>();
    if (!call) return false;
    // After a pipe "time" is the program of that name, but the same text on its own would be
    // the keyword timing the rest: such a command has no source text of its own.
    if (call->assigns.empty() && !call->args.empty() &&
        WordSource(text_, call->args.front()) == "time") {
      return false;
    }
    if (s->background) compound_ = true;
    Pos end = s->end;
    if (s->semicolon != kNoPos && s->semicolon >= s->pos && s->semicolon < s->end) {
      end = s->semicolon;
    }
    if (s->pos != kNoPos && end != kNoPos && s->pos <= end && end <= text_.size()) {
      std::string_view source = TrimShellBlanks(text_.substr(s->pos, end - s->pos));
      if (!source.empty()) segments_.emplace_back(source);
    }
    return true;
  }

  std::vector<std::string>& segments() { return segments_; }
  bool compound() const { return compound_; }

 private:
  std::string_view text_;
  std::vector<std::string> segments_;
  bool compound_ = false;
};

}  // namespace

std::optional<std::string> StaticWord(const Word* word) {
  std::optional<StaticChars> chars = StaticText(word);
  if (!chars || HasTildePrefix(*chars, false)) return std::nullopt;
  return std::move(chars->text);
}

std::string_view TrimShellBlanks(std::string_view s) {
  for (;;) {
    if (!s.empty() && IsShellBlank(s.front())) {
      s.remove_prefix(1);
    } else if (s.starts_with("\\\n")) {
      s.remove_prefix(2);
    } else {
      break;
    }
  }
  while (!s.empty() && IsShellBlank(s.back())) {
    size_t slashes = 0;
    while (slashes + 1 < s.size() && s[s.size() - 2 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) {
      s.remove_suffix(1);
    } else if (s.back() == '\n') {
      s.remove_suffix(2);  // a line continuation
    } else {
      break;  // an escaped blank belongs to the last word
    }
  }
  return s;
}

bool IsAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t k = 0; k < eq; ++k) {
    char c = word[k];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && k > 0)) return false;
  }
  return true;
}

std::string_view WordSource(std::string_view text, const Word* word) {
  if (word == nullptr || word->parts.empty()) return {};
  const Pos start = word->parts.front()->pos;
  const Pos end = word->parts.back()->end;
  if (start == kNoPos || end == kNoPos || start > end || end > text.size()) return {};
  return text.substr(start, end - start);
}

bool IsNullSinkWord(std::string_view word) {
  if (word == "/dev/null") return true;
  const std::string lower = base::ToLowerASCII(word);
  return lower == "$null" || lower == "nul";
}

bool HasHereDoc(const File* file) {
  if (!file) return false;
  bool found = false;
  Walk(*file, [&](const Node& n) {
    if (found) return false;
    if (const Redirect* r = n.As<Redirect>(); r && IsHereDoc(*r)) found = true;
    return !found;
  });
  return found;
}

base::Result<StaticCommand> ParseStaticCommand(std::string_view command, bool allow_assignments,
                                               bool allow_stderr_to_stdout) {
  if (IsBlankText(command)) return StaticCommand{};
  base::Result<File> file = ParseBash(command);
  if (!file) return base::Fail(Reject(kRejectParseError, file.error().Message()));
  if (HasHereDoc(&*file)) return base::Fail(Reject(kRejectHereDoc));
  const CallExpr* call = SoleSimpleCommand(*file);
  if (!call) return base::Fail(Reject(kRejectControlSyntax));
  const Stmt* stmt = file->stmts[0];

  StaticCommand out;
  if (!stmt->redirs.empty()) {
    if (!allow_stderr_to_stdout || stmt->redirs.size() != 1) {
      return base::Fail(Reject(kRejectRedirection));
    }
    const Redirect* r = stmt->redirs[0];
    if (r->op != RedirOp::kDplOut || !r->n || r->n->value != "2" || StaticWord(r->word) != "1") {
      return base::Fail(Reject(kRejectRedirection));
    }
    out.StderrToStdout = true;
  }
  if (!call->assigns.empty() && !allow_assignments) return base::Fail(Reject(kRejectAssignment));
  for (const Assign* a : call->assigns) {
    if (a->append || a->naked || a->index || a->array || !a->name) {
      return base::Fail(Reject(kRejectAssignment));
    }
    // Bash expands a tilde prefix in the value but no braces.
    std::optional<StaticChars> value = a->value ? StaticText(a->value) : StaticChars();
    if (!value || HasTildePrefix(*value, true)) return base::Fail(Reject(kRejectExpansion));
    out.Assignments.push_back(a->name->value + "=" + value->text);
  }
  // Program words are brace-expanded as Bash does, so that "find . -{delete,true}" shows its
  // "-delete"; each resulting word must be static again (a tilde may now lead it).
  Arena arena;
  size_t expanded = 0;
  for (const Word* w : call->args) {
    if (!StaticWord(w)) return base::Fail(Reject(kRejectExpansion));
    std::optional<std::vector<const Word*>> words =
        HasUnquotedLiteral(w, "{") ? ExpandBraces(w, arena, kMaxExpandedWords - expanded)
                                   : std::vector<const Word*>{w};
    if (!words) return base::Fail(Reject(kRejectExpansion));
    if (words->size() != 1 || words->front() != w) expanded += words->size();
    for (const Word* e : *words) {
      std::optional<std::string> text = StaticWord(e);
      if (!text) return base::Fail(Reject(kRejectExpansion));
      out.Args.push_back(std::move(*text));
    }
  }
  if (out.Args.empty()) {
    if (!call->args.empty()) return base::Fail(Reject(kRejectExpansion));
    return base::Fail(Reject(kRejectAssignment, "shell assignment without command"));
  }
  return out;
}

StaticFieldsResult StaticFields(std::string_view command) {
  base::Result<StaticCommand> cmd = ParseStaticCommand(command, false, false);
  if (cmd) return {std::move(cmd->Args), {}};
  const StaticRejectError* err = base::As<StaticRejectError>(cmd.error());
  std::string_view reason = err ? std::string_view(err->Reason) : kRejectControlSyntax;
  if (reason == kRejectParseError) {
    return {{}, err->Detail.empty() ? std::string(kRejectParseError) : err->Detail};
  }
  if (reason == kRejectHereDoc || reason == kRejectExpansion) return {{}, std::string(reason)};
  return {{}, std::string(kRejectControlSyntax)};
}

bool ContainsShellSyntax(std::string_view command) {
  return !IsBlankText(command) && !StaticFields(command).reason.empty();
}

std::optional<ApprovalFeatures> AnalyzeApprovalFeatures(std::string_view command) {
  base::Result<File> file = ParseBash(command);
  if (!file) return std::nullopt;
  const CallExpr* call = SoleSimpleCommand(*file);
  if (!call) return std::nullopt;

  ApprovalFeatures f;
  Walk(*file, [&](const Node& n) {
    switch (n.kind) {
      case NodeKind::kCmdSubst:
      case NodeKind::kProcSubst:
        f.NestedExecution = true;
        break;
      case NodeKind::kParamExp:
      case NodeKind::kArithmExp:
      case NodeKind::kExtGlob:
        f.Expansion = true;
        break;
      case NodeKind::kAssign:
        f.Assignment = true;
        break;
      case NodeKind::kRedirect:
        f.Redirection = true;
        break;
      default:
        break;
    }
    return true;
  });

  Arena arena;
  for (size_t k = 0; k < call->args.size(); ++k) {
    const Word* w = call->args[k];
    if (HasUnquotedLiteral(w, "{")) w = SplitBraces(w, arena);
    std::optional<std::string> text = StaticWord(w);
    if (!text) {
      f.Expansion = true;
      if (k == 0) f.DynamicCommandName = true;
      break;
    }
    f.CommandPrefix.push_back(std::move(*text));
  }
  return f;
}

bool ContainsUnquotedGlob(std::string_view command) {
  base::Result<File> file = ParseBash(command);
  if (!file) return true;
  bool found = false;
  Walk(*file, [&](const Node& n) {
    if (found) return false;
    if (const Word* w = n.As<Word>(); w && HasUnquotedLiteral(w, "*?[")) found = true;
    return !found;
  });
  return found;
}

TopLevelSplit SplitTopLevel(std::string_view command) {
  if (IsBlankText(command)) return {{}, false, true};
  base::Result<File> file = ParseBash(command);
  if (!file || HasHereDoc(&*file)) return {};
  TopLevelSplitter splitter(command);
  for (const Stmt* s : file->stmts) {
    if (!splitter.Split(s)) return {};
  }
  TopLevelSplit out;
  out.compound = file->stmts.size() > 1 || splitter.compound();
  for (std::string& seg : splitter.segments()) {
    std::string_view trimmed = TrimShellBlanks(seg);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    out.segments.emplace_back(trimmed);
  }
  out.ok = true;
  return out;
}

}  // namespace kestovan::shellparse
