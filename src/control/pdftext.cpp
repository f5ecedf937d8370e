/*
 * Turns a PDF on disk into a block of text by running outside programs. readPDFRef is the entry:
 * it calls the installed extractor, or extractPDFTextDefault when none is set, and folds success,
 * blank text and failure into one string. The default path leads to extractPDFText, which tries
 * pdftotext and then the Python script, both through runPDFTextCommand, which handles deadline,
 * capture, kill and outcome. Failures travel upwards as base::Result until readPDFRef words them
 * as a note. The replaceable extractor is the one piece of shared state, and a mutex guards it.
 */
#include "control/pdftext.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "childenv/childenv.h"
#include "paths/paths.h"
#include "proc/run.h"

namespace kestovan::control {
namespace {

// Doubles as the program name looked up in PATH and the tool label in the header, so a change here
// affects both.
constexpr std::string_view kPDFToolPdftotext = "pdftotext";
constexpr std::string_view kPDFToolPython = "Python PDF library";

// The Python fallback, run with "-c" and the PDF path as its first argument. A library that
// fails on the file ends the script with Python's own report and a non-zero status.
constexpr std::string_view kPDFPythonScript = R"(import sys
path = sys.argv[1]
try:
    from pypdf import PdfReader
except Exception:
    try:
        from PyPDF2 import PdfReader
    except Exception:
        PdfReader = None
if PdfReader is not None:
    for page in PdfReader(path).pages:
        text = page.extract_text() or ""
        if text:
            print(text)
    sys.exit(0)
try:
    import pdfplumber
except Exception:
    sys.exit("no supported Python PDF library found")
with pdfplumber.open(path) as pdf:
    for page in pdf.pages:
        text = page.extract_text() or ""
        if text:
            print(text)
)";

// Held just to copy or swap the extractor, not while one runs.
std::mutex g_pdf_extractor_mu;
PDFTextExtractor g_pdf_extractor;  // null: extractPDFTextDefault

// Hands out a copy, so a slow extraction doesn't block SetPDFTextExtractor, and an extractor may
// itself call it without a deadlock.
PDFTextExtractor currentPDFTextExtractor() {
  std::lock_guard lock(g_pdf_extractor_mu);
  return g_pdf_extractor;
}

}  // namespace

base::Result<pdfCommandOutput> runPDFTextCommand(const base::Context& ctx,
                                                 const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const pdfRunLimits& limits) {
  // Derived from ctx, so it ends at the deadline or when the caller cancels; the checks after the
  // run tell the two apart.
  auto [run_ctx, cancel] = base::WithTimeout(ctx, limits.timeout);
  auto out = limitedBuffer::New(kPDFOutputLimit);
  auto err_out = limitedBuffer::New(kPDFOutputLimit);
  auto cmd = std::make_shared<proc::Command>(run_ctx, program, args);
  cmd->Dir = "/";
  cmd->Env = childenv::ProcessEnv();
  cmd->Stdout = out->AsStdio();
  cmd->Stderr = err_out->AsStdio();
  cmd->WaitDelay = limits.pipeGrace;

  proc::RunOptions opts;
  // Tracked, so that the deadline kills the tool's whole group and whatever left it.
  opts.TrackProcessTree = true;
  opts.CancelWaitGrace = limits.pipeGrace;
  opts.Source = "pdf_text";
  opts.CommandPreview = program;
  proc::RunResult run = proc::RunCommand(run_ctx, cmd, opts);
  // Read before cancel() ends the run's context: a deadline that passed wins over any outcome.
  const bool timed_out = base::Is(run_ctx.Err(), base::DeadlineExceeded) && !ctx.Err();
  // Nothing a PDF tool started outlives the call.
  if (run.tracked) {
    run.tracked->Kill();
  } else {
    proc::KillTree(cmd.get());
  }
  cancel();
  // Tested ahead of run.err, so a tool stopped at the deadline is reported as a time-out and not
  // by the error its kill produced.
  if (timed_out) return base::Fail(base::NewError("PDF text extraction timed out"));
  // Also overrides a success: once the caller has cancelled, the output is dropped.
  if (ctx.Err()) return base::Fail(ctx.Cause());
  if (run.err) {
    std::string detail = base::Trimmed(err_out->String());
    // A tool that fails silently leaves just the run's own error, with no dangling ": ".
    if (detail.empty()) return base::Fail(run.err);
    if (err_out->Truncated()) detail += "\n…[truncated]…";
    return base::Fail(base::Errorf("{}: {}", run.err, detail));
  }
  return pdfCommandOutput{out->String(), out->Truncated()};
}

base::Result<std::string> findPython() {
  for (std::string_view name : {"python3", "python", "py"}) {
    if (auto path = base::env::LookPath(name)) return *path;
  }
  return base::Fail(base::NewError("python not found"));
}

base::Result<pdfText> extractPDFText(const base::Context& ctx, std::string_view path,
                                     const pdfRunLimits& limits) {
  // The tools run in "/", so a relative name is made absolute here.
  auto abs = paths::Abs(path);
  if (!abs) return base::Fail(abs.error());

  const std::optional<std::string> pdftotext = base::env::LookPath(kPDFToolPdftotext);
  base::Error pdftotext_err;
  if (pdftotext) {
    auto got = runPDFTextCommand(ctx, *pdftotext, {"-enc", "UTF-8", "-layout", *abs, "-"}, limits);
    if (got) return pdfText{std::move(got->text), std::string(kPDFToolPdftotext), got->truncated};
    // Kept for the combined message while Python gets its turn. The time limit counts per run:
    // with the default 8 s, two hanging tools take about 16 s plus the pipe grace.
    pdftotext_err = got.error();
  }
  auto python = findPython();
  if (!python) {
    if (!pdftotext) {
      return base::Fail(base::NewError("pdftotext and Python PDF libraries are not available"));
    }
    return base::Fail(base::NewError(
        fmt::format("pdftotext failed ({}), and Python PDF libraries are not available",
                    pdftotext_err.Message())));
  }
  auto got = runPDFTextCommand(ctx, *python, {"-c", std::string(kPDFPythonScript), *abs}, limits);
  if (got) return pdfText{std::move(got->text), std::string(kPDFToolPython), got->truncated};
  // With no pdftotext installed, only Python was tried, so its error stands alone.
  if (!pdftotext) return base::Fail(got.error());
  return base::Fail(base::Errorf("pdftotext failed ({}), Python PDF extraction failed ({})",
                                 pdftotext_err.Message(), got.error()));
}

base::Result<pdfText> extractPDFTextDefault(const base::Context& ctx, std::string_view path) {
  return extractPDFText(ctx, path, pdfRunLimits{});
}

PDFTextExtractor SetPDFTextExtractor(PDFTextExtractor extractor) {
  // A readPDFRef already under way keeps the copy it took; the next call sees the new extractor.
  std::lock_guard lock(g_pdf_extractor_mu);
  return std::exchange(g_pdf_extractor, std::move(extractor));
}

std::string readPDFRef(const base::Context& ctx, std::string_view path, int64_t size) {
  const PDFTextExtractor extractor = currentPDFTextExtractor();
  auto got = extractor ? extractor(ctx, path) : extractPDFTextDefault(ctx, path);
  if (!got) {
    return fmt::format(
        "[PDF file {}, {} bytes — text extraction unavailable: {}. If this is a scanned/image-only "
        "PDF, use OCR or an available multimodal/vision tool with this path.]",
        path, size, got.error().Message());
  }
  // Trimming comes before the emptiness test, so output of nothing but line and form feeds counts
  // as no text. The view points into got->text, so got must stay alive and unchanged until the
  // return.
  const std::string_view text = base::TrimSpace(got->text);
  if (text.empty()) {
    return fmt::format(
        "[PDF file {}, {} bytes — no extractable text found. It may be scanned/image-only; use OCR "
        "or an available multimodal/vision tool with this path.]",
        path, size);
  }
  // The cap applied before trimming, so the text shown can be shorter than the number of bytes
  // named.
  return fmt::format("[PDF text extracted from {} using {}{}]\n{}", path, got->tool,
                     got->truncated
                         ? fmt::format("; truncated to the first {} bytes", kPDFOutputLimit)
                         : std::string(),
                     text);
}

}  // namespace kestovan::control
