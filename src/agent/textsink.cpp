// The plain-text sink and its helpers (see textsink.h).
#include "agent/textsink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "secrets/redact.h"
#include "textutil/cellwidth.h"

namespace kestovan::agent {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
// Counted in decoded runes, not bytes, so multi-byte text gets the same allowance as ASCII.
constexpr size_t kCompactArgsRunes = 120;
constexpr int kDefaultWidth = 80;
// An answer taller than this is left as streamed: erasing it would scroll past the screen.
constexpr int kMaxRerenderRows = 200;

// The length of an escape sequence ESC "[" digits/semicolons "m" at s[i], or 0.
size_t sgrLength(std::string_view s, size_t i) {
  // Reads s[i] without a bounds check, so callers must pass i < s.size(). For "\x1b[2m" at i = 0,
  // j stops on the 'm' at 3 and the result is 4. A sequence that is cut off or ends in another
  // letter gives 0 and counts as ordinary text.
  if (s[i] != '\x1b' || i + 1 >= s.size() || s[i + 1] != '[') return 0;
  size_t j = i + 2;
  while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
  return (j < s.size() && s[j] == 'm') ? j + 1 - i : 0;
}

// Each failure, whether bad JSON, a non-object or a field that does not decode, falls back to the
// bare "MCP", so a head can always be printed. A non-blank capability_id wins over action.
std::string useCapabilityHead(std::string_view args) {
  namespace jd = base::jsondecode;
  auto parsed = base::ParseJsonKeepNumbers(args);
  if (!parsed || !parsed->is_object()) return "MCP";
  std::string action, capability;
  if (jd::DecodeString(jd::Field(*parsed, "action"), action, "action") ||
      jd::DecodeString(jd::Field(*parsed, "capability_id"), capability, "capability_id")) {
    return "MCP";
  }
  std::string_view shown = base::TrimSpace(capability);
  if (shown.empty()) shown = base::TrimSpace(action);
  if (shown.empty()) return "MCP";
  return fmt::format("MCP({})", shown);
}

}  // namespace

// A short write advances the view and loops for the rest, and EINTR retries. Any other error, or a
// zero return, silently drops what remains, so output failures never reach the sink. The
// descriptor is captured by value and not closed here.
TextWriter FdTextWriter(int fd) {
  return [fd](std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(fd, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  };
}

// ---- Pure helpers -------------------------------------------------------------------------------

std::string CompactArgs(std::string_view args) {
  const std::string_view s = base::TrimSpace(args);
  size_t at = 0;
  for (size_t count = 0; at < s.size(); ++count) {
    // Tested before the next rune is decoded, so exactly 120 runes come back whole and only a
    // 121st triggers the cut. Since at moves by whole runes, the cut never splits one.
    if (count == kCompactArgsRunes) return std::string(s.substr(0, at)) + "...";
    size_t size = 1;
    base::DecodeRune(s, at, size);
    at += size;
  }
  return std::string(s);
}

// For other tools, redaction sees the full arguments before CompactArgs shortens them; cutting
// first could leave part of a secret that no longer matches.
std::string textSinkToolHead(std::string_view name, std::string_view args) {
  // Parsed before redaction, which may rewrite the JSON text; the shown part is redacted after.
  if (name == "use_capability") return secrets::Redact(useCapabilityHead(args));
  return fmt::format("{} {}", name, CompactArgs(secrets::Redact(args)));
}

// Colour sequences take no cells on screen, so they are dropped before measuring. Other escape
// sequences stay in and are measured as text.
int visibleWidth(std::string_view s) {
  std::string plain;
  plain.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (const size_t esc = sgrLength(s, i)) {
      i += esc;
      continue;
    }
    plain += s[i++];
  }
  return textutil::CellWidth(plain);
}

// Counts how many rows the cursor moved down while text was printed from column 0, not how many
// rows it fills. At width 80, a 200-cell line, a newline and 10 more cells give 2 + 1 + 0 = 3.
int streamedRows(std::string_view text, int term_width) {
  if (term_width < 1) term_width = kDefaultWidth;
  int rows = 0;
  for (;;) {
    const size_t nl = text.find('\n');
    const int w = visibleWidth(text.substr(0, nl));
    // The -1 keeps an exactly full line on its own row: 80 cells at width 80 add 0, 81 add 1.
    if (w > 0) rows += (w - 1) / term_width;
    if (nl == std::string_view::npos) break;
    ++rows;
    text.remove_prefix(nl + 1);
  }
  return rows;
}

std::string FormatUsageLine(const provider::Usage* u, const provider::Pricing* pricing,
                            const event::CacheDiagnostics* diag) {
  if (u == nullptr || u->TotalTokens == 0) return "";
  std::string cached;
  if (u->PromptTokens > 0) {
    // With no miss count reported, the uncached part is derived: 1000 prompt tokens with 800 hits
    // give 200. The clamp keeps it from going negative when hits exceed the prompt.
    const int64_t fresh = u->CacheMissTokens != 0
                              ? u->CacheMissTokens
                              : std::max<int64_t>(u->PromptTokens - u->CacheHitTokens, 0);
    cached = fmt::format(" ({} cached / {} new)", u->CacheHitTokens, fresh);
  }
  std::string reasoning;
  if (u->ReasoningTokens > 0) reasoning = fmt::format(" ({} reasoning)", u->ReasoningTokens);
  std::string cost;
  if (pricing != nullptr) cost = fmt::format(" · {}{:.4f}", pricing->Symbol(), pricing->Cost(u));
  std::string cache;
  if (diag != nullptr && diag->PrefixChanged) {
    cache = fmt::format(" · cache prefix changed: {}",
                        diag->PrefixChangeReasons.empty()
                            ? std::string("unknown")
                            : fmt::format("{}", fmt::join(diag->PrefixChangeReasons, "+")));
  }
  return fmt::format("  · {} tok · in {}{} · out {}{}{}{}", u->TotalTokens, u->PromptTokens, cached,
                     u->CompletionTokens, reasoning, cost, cache);
}

// ---- The sink
// -------------------------------------------------------------------------------------

TextSink::TextSink(TextWriter out, std::shared_ptr<Renderer> renderer, int term_width)
    : out_(std::move(out)),
      renderer_(std::move(renderer)),
      termWidth_(term_width < 1 ? kDefaultWidth : term_width) {}

void TextSink::write(std::string_view s) const {
  if (out_ && !s.empty()) out_(s);
}

void TextSink::writeDim(std::string_view line) const {
  write(fmt::format("{}{}{}\n", kDim, line, kReset));
}

// The flags record what is on screen since the last reset, and they decide where separating
// newlines go. Event kinds not listed are ignored.
void TextSink::Emit(event::Event e) {
  using event::Kind;
  switch (e.Kind) {
    case Kind::TurnStarted:
      wroteReasoningHeader_ = wroteReasoningBody_ = textWritten_ = wroteAnything_ = false;
      return;
    case Kind::Reasoning:
      if (!wroteReasoningHeader_) {
        writeDim("  ▎ thinking");
        wroteReasoningHeader_ = true;
      }
      // With reasoning hidden, the header still appears but the body flag stays false, so no
      // separator is written before the answer.
      if (showReasoning_ && !e.Text.empty()) {
        write(fmt::format("{}{}{}", kDim, e.Text, kReset));
        wroteReasoningBody_ = true;
      }
      wroteAnything_ = true;
      return;
    case Kind::Text:
      // Ends the reasoning's last line so that the answer starts at column 0, as streamedRows
      // assumes. The header alone already ends in a newline.
      if (wroteReasoningHeader_ && wroteReasoningBody_ && !textWritten_) write("\n");
      write(e.Text);
      textWritten_ = true;
      wroteAnything_ = true;
      return;
    case Kind::Message:
      closeTextStream(e.Text, e.Reasoning);
      return;
    case Kind::ToolDispatch:
      if (e.Tool.Partial || e.Tool.Refreshed) return;
      write(fmt::format("  -> {}\n", textSinkToolHead(e.Tool.Name, e.Tool.Args)));
      return;
    case Kind::ToolResult: {
      // Successful results print nothing; only errors get a line.
      if (e.Tool.Err.empty()) return;
      const std::string shown = e.Tool.Name == "use_capability"
                                    ? textSinkToolHead(e.Tool.Name, e.Tool.Args)
                                    : e.Tool.Name;
      write(fmt::format("  ⊘ {} {}\n", shown, secrets::Redact(e.Tool.Err)));
      return;
    }
    case Kind::Usage: {
      // Text still open here has not been closed by a Message event, so its line is ended first.
      // Clearing the flag prevents a second newline.
      if (textWritten_) {
        write("\n");
        textWritten_ = false;
      }
      const std::string line =
          FormatUsageLine(e.Usage.get(), e.Pricing.get(), e.CacheDiagnostics.get());
      if (!line.empty()) {
        write(line + "\n");
        wroteAnything_ = true;
      }
      return;
    }
    case Kind::Notice:
      write(fmt::format("  {} {}\n", e.Level == event::Level::Warn ? "!" : "·", e.Text));
      return;
    case Kind::Phase:
      if (wroteAnything_) write("\n");
      write(fmt::format("[{}]\n", e.Text));
      return;
    case Kind::CompactionStarted:
      writeDim("  ⋯ compacting conversation…");
      return;
    case Kind::CompactionDone: {
      // This view points into e, which is held by value for the whole call, so trimming it copies
      // nothing.
      std::string_view summary = e.Compaction.Summary;
      if (summary.empty()) return;
      writeDim(fmt::format("  ⋯ compacted {} messages ({})", e.Compaction.Messages,
                           e.Compaction.Trigger));
      while (summary.ends_with('\n')) summary.remove_suffix(1);
      for (;;) {
        const size_t nl = summary.find('\n');
        writeDim(fmt::format("    {}", summary.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        summary.remove_prefix(nl + 1);
      }
      return;
    }
    default:
      return;
  }
}

// Replaces the raw streamed answer with its rendered form. The erase relies on answer matching
// what the Text events wrote and on the cursor still being at its end; output in between would
// throw off the row count.
void TextSink::closeTextStream(std::string_view answer, std::string_view reasoning) {
  if (!answer.empty()) wroteAnything_ = true;
  bool rendered = false;
  if (!answer.empty() && renderer_) {
    const int rows = streamedRows(answer, termWidth_);
    if (rows < kMaxRerenderRows) {
      // Zero rows needs its own form because terminals treat a cursor-up count of 0 as 1, which
      // would erase the line above the answer.
      write(rows > 0 ? fmt::format("\r\x1b[{}A\x1b[0J", rows) : std::string("\r\x1b[0J"));
      write(renderer_->Render(answer));
      rendered = true;
    }
  }
  // Without a render the cursor is still on the streamed line, so a newline ends it. A message
  // with reasoning only needs one just when a body was shown.
  if (!rendered && (!answer.empty() || (!reasoning.empty() && wroteReasoningBody_))) write("\n");
  // After this reset, later reasoning in the same turn prints a new header, and a following Usage
  // event adds no extra newline.
  wroteReasoningHeader_ = wroteReasoningBody_ = textWritten_ = false;
}

}  // namespace kestovan::agent
