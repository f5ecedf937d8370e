// The text that stands for a referenced PDF file: its text as an outside program extracts it
// ("pdftotext", else a short Python script over one of the Python PDF libraries), under a one-line
// header, or a note that says why there is none. No PDF is parsed inside this program.
//
// Each tool runs as a child through the process layer with a time limit (its whole process tree
// killed at the deadline), output kept up to a cap per stream (the rest still drained), the
// environment without credentials, and "/" as its working folder: Python puts the working
// folder on the import path of a "-c" script, and a workspace module must not be imported. The
// tools are looked up in the absolute folders of PATH only, and get the file by an absolute
// path (a name starting with "-" is then no option).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "proc/command.h"

namespace kestovan::control {

// Bytes kept of each output stream of one tool run.
inline constexpr size_t kPDFOutputLimit = 65536;

// The output collector of a child stream: keeps the first kPDFOutputLimit bytes (make it with
// limitedBuffer::New(kPDFOutputLimit)), takes every write whole so the pipe keeps draining,
// and says whether bytes were dropped. Shared, since a run abandoned after a kill may still write.
using limitedBuffer = proc::Capture;

// The time limits of one tool run.
struct pdfRunLimits {
  base::Duration timeout = std::chrono::seconds(8);
  // How long the output pipes are waited for after the tool ends or is killed (a grandchild
  // may hold them open).
  base::Duration pipeGrace = std::chrono::seconds(1);
};

// The output of one successful tool run.
struct pdfCommandOutput {
  std::string text;
  bool truncated = false;  // the tool wrote more than kPDFOutputLimit bytes
};

// The extracted text of a PDF and the tool that produced it ("pdftotext" or "Python PDF
// library").
struct pdfText {
  std::string text;
  std::string tool;
  bool truncated = false;
};

// Runs program (an absolute path) with args under limits: "PDF text extraction timed out" when
// the time limit passed, whatever the run's outcome; the run's error, followed by ": " and its
// trimmed standard error (with "\n…[truncated]…" when that was cut) when the tool failed;
// otherwise its standard output. A cancelled ctx ends the run with ctx's cause.
base::Result<pdfCommandOutput> runPDFTextCommand(const base::Context& ctx,
                                                 const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const pdfRunLimits& limits = {});

// The first of "python3", "python" and "py" in the absolute folders of PATH; "python not found".
base::Result<std::string> findPython();

// "pdftotext -enc UTF-8 -layout <path> -" when pdftotext is installed (its output, even empty, is
// the answer when it succeeds); otherwise, or when it fails, the Python script. The errors
// combine both tools' failures.
base::Result<pdfText> extractPDFText(const base::Context& ctx, std::string_view path,
                                     const pdfRunLimits& limits);
base::Result<pdfText> extractPDFTextDefault(const base::Context& ctx, std::string_view path);

using PDFTextExtractor =
    std::function<base::Result<pdfText>(const base::Context& ctx, std::string_view path)>;
// Replaces the extractor readPDFRef calls (extractPDFTextDefault at start; null restores it) and
// gives back the one it replaced.
PDFTextExtractor SetPDFTextExtractor(PDFTextExtractor extractor);

// The text standing for the PDF at path (size bytes) in a "file" block: "[PDF text extracted from
// <path> using <tool>]" (with "; truncated to the first 65536 bytes" before the "]" when cut), a
// line feed and the trimmed text; or a bracketed note when extraction failed or found no text.
// Never fails.
std::string readPDFRef(const base::Context& ctx, std::string_view path, int64_t size);

}  // namespace kestovan::control
