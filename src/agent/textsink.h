// The plain-text event sink of one-shot runs: the streamed answer as it arrives, a thinking marker
// (or the thinking text), one line per tool call, failed tool results, notices, phases, compaction
// notes and a usage line with token counts and cost. On a console with a Markdown renderer the
// streamed raw answer is erased once the message is complete and printed again rendered. Tool
// arguments and tool errors are shown only after secret redaction.
//
// The sink keeps no lock: it expects its events one at a time, in order (wrap it in event::Sync
// when several tasks emit).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/interfaces.h"
#include "event/event.h"
#include "provider/types.h"

namespace kestovan::agent {

// Where the sink's bytes go.
using TextWriter = std::function<void(std::string_view)>;

// A writer onto a file descriptor (a pipe, a console): every byte written, interrupted and partial
// writes resumed; a failed write drops the rest of that piece.
TextWriter FdTextWriter(int fd);

class TextSink final : public event::Sink {
 public:
  // renderer may be null (no re-rendering); term_width is the console width in columns (below 1
  // counts as 80).
  TextSink(TextWriter out, std::shared_ptr<Renderer> renderer, int term_width);

  void Emit(event::Event e) override;
  // Print the thinking text itself, not only the marker.
  void SetShowReasoning(bool on) { showReasoning_ = on; }

 private:
  void write(std::string_view s) const;
  void writeDim(std::string_view line) const;
  void closeTextStream(std::string_view answer, std::string_view reasoning);

  TextWriter out_;
  std::shared_ptr<Renderer> renderer_;
  int termWidth_;
  bool wroteReasoningHeader_ = false;
  bool wroteReasoningBody_ = false;
  bool textWritten_ = false;
  bool showReasoning_ = false;
  bool wroteAnything_ = false;
};

// The usage line ("  · 1200 tok · in 1000 (800 cached / 200 new) · out 200 · ¥0.0007"); empty when
// the usage is absent or reports no tokens. pricing and diagnostics may be null.
std::string FormatUsageLine(const provider::Usage* usage, const provider::Pricing* pricing,
                            const event::CacheDiagnostics* diagnostics);

// The arguments trimmed and, beyond 120 code points, cut to 120 followed by "...".
std::string CompactArgs(std::string_view args);

// The head shown for a tool call: "MCP(<capability or action>)" for "use_capability", else the name
// and the compact arguments.
std::string textSinkToolHead(std::string_view name, std::string_view args);

// Display width in terminal columns, escape sequences ESC "[" digits/semicolons "m" not counted;
// wide and full-width East Asian characters count two, combining and format characters zero.
int visibleWidth(std::string_view text);

// The rows the cursor moved down while text was written on a console term_width columns wide.
int streamedRows(std::string_view text, int term_width);

}  // namespace kestovan::agent
