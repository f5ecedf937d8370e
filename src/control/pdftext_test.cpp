// PDF text through real tools: the installed pdftotext and Python (with pypdf), and fake tools as
// shell scripts, each test choosing what its PATH holds.
#include "control/pdftext.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/env.h"
#include "proc/test_helpers.h"
#include "testsupport/temp_dir.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;

// The first has a sentence on each of two pages; the second yields no text. KESTOVAN_FIXTURES must
// be defined by the build.
const std::string kPDFTestText = std::string(KESTOVAN_FIXTURES) + "/pdf/text.pdf";
const std::string kPDFTestImage = std::string(KESTOVAN_FIXTURES) + "/pdf/image.pdf";

// Which tools PATH offers: a folder of links to the real ones and of fake scripts.
class PDFTextTest : public ::testing::Test {
 protected:
  // The folder starts empty, so a test that adds no tool runs with none to be found.
  void SetUp() override { fs::create_directories(bin()); }

  std::string bin() const { return dir_ / "bin"; }
  // bin/name -> the installed program of that name (skips the test when it is missing).
  void Real(const std::string& name, const std::string& installed) {
    if (::access(installed.c_str(), X_OK) != 0) GTEST_SKIP() << installed << " is not installed";
    fs::create_symlink(installed, bin() + "/" + name);
  }
  // bin/name: a shell script with body.
  void Fake(const std::string& name, const std::string& body) { Script(bin() + "/" + name, body); }
  // Takes a full path, so a test can also put a script outside bin.
  void Script(const std::string& path, const std::string& body) {
    // The temporary stream closes at the end of this statement. That matters because Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // A Python that finds none of its PDF libraries: without the site folders.
  void PythonWithoutLibraries() { Fake("python3", "exec /usr/bin/python3 -S \"$@\""); }
  // Runs the extraction with PATH set to path (default: bin only).
  std::string Read(const std::string& pdf, std::string path = "") {
    // An empty path argument stands for bin, so a test can't ask for an empty PATH through this
    // helper.
    base::env::ScopedOverride env({{"PATH", path.empty() ? bin() : path}});
    // 1234 is not the file's real size: readPDFRef only prints the number it is given, and
    // pdfUnavailable expects the same one.
    return readPDFRef(base::Background(), pdf, 1234);
  }
  bool Ran(const std::string& marker) const { return fs::exists(dir_ / marker); }

  testsupport::TempDir dir_{"kestovan-pdftext-"};
};

// Mirrors the failure note of readPDFRef word for word, with the size Read passes; a change of
// wording there has to be made here too.
std::string pdfUnavailable(const std::string& path, std::string_view why) {
  return fmt::format(
      "[PDF file {}, 1234 bytes — text extraction unavailable: {}. If this is a scanned/image-only "
      "PDF, use OCR or an available multimodal/vision tool with this path.]",
      path, why);
}

// Checks the start and one sentence of the second page, leaving the spacing and page break between
// them open.
TEST_F(PDFTextTest, PdftotextGivesTheTextUnderItsHeader) {
  Real("pdftotext", "/usr/bin/pdftotext");
  const std::string got = Read(kPDFTestText);
  EXPECT_TRUE(got.starts_with("[PDF text extracted from " + kPDFTestText +
                              " using pdftotext]\nQuarterly report: revenue grew by 12 percent."))
      << got;
  EXPECT_NE(got.find("Second page: outlook remains stable."), std::string::npos) << got;
  EXPECT_FALSE(got.ends_with("\n")) << "the text is trimmed";
}

// An exact match works here because the script prints each page's text followed by a line feed,
// and the last one is trimmed away.
TEST_F(PDFTextTest, PythonLibraryServesWithoutPdftotext) {
  Real("python3", "/usr/bin/python3");
  // Probes the interpreter that the link in bin points to, by its full path.
  if (std::system("/usr/bin/python3 -c 'import pypdf' 2>/dev/null") != 0) {
    GTEST_SKIP() << "pypdf is not installed";
  }
  EXPECT_EQ(Read(kPDFTestText),
            "[PDF text extracted from " + kPDFTestText +
                " using Python PDF library]\nQuarterly report: revenue grew by 12 percent.\n"
                "Second page: outlook remains stable.");
}

// pdftotext succeeds on this file with blank output. extractPDFText takes that as the answer, and
// readPDFRef then turns the blank text into the note.
TEST_F(PDFTextTest, ImageOnlyPDFHasNoTextAndPythonIsNotTried) {
  Real("pdftotext", "/usr/bin/pdftotext");
  Fake("python3", "touch " + (dir_ / "python-ran"));
  EXPECT_EQ(Read(kPDFTestImage),
            "[PDF file " + kPDFTestImage +
                ", 1234 bytes — no extractable text found. It may be scanned/image-only; use OCR "
                "or an available multimodal/vision tool with this path.]");
  EXPECT_FALSE(Ran("python-ran"));
}

// Walks bin through four states: empty, Python only, both tools, pdftotext only. Each step builds
// on the files the one before left, so their order matters.
TEST_F(PDFTextTest, MissingAndFailingToolsAreNamedInTheNote) {
  // Nothing at all.
  EXPECT_EQ(Read(kPDFTestText),
            pdfUnavailable(kPDFTestText, "pdftotext and Python PDF libraries are not available"));
  // Python without any of the libraries.
  PythonWithoutLibraries();
  // Python's sys.exit with a string prints it to standard error and ends with status 1, which
  // gives "exit status 1: " and the message. There is no "pdftotext failed" part, as bin has no
  // pdftotext yet.
  EXPECT_EQ(Read(kPDFTestText),
            pdfUnavailable(kPDFTestText, "exit status 1: no supported Python PDF library found"));
  // Both tools fail.
  Fake("pdftotext", "echo 'Syntax Error: broken file' >&2; exit 3");
  // Each tool's error keeps its own status and standard error inside the combined message: 3 from
  // the fake pdftotext, 1 from the script.
  EXPECT_EQ(Read(kPDFTestText),
            pdfUnavailable(kPDFTestText,
                           "pdftotext failed (exit status 3: Syntax Error: broken file), Python "
                           "PDF extraction failed (exit status 1: no supported Python PDF library "
                           "found)"));
  // pdftotext fails and there is no Python.
  fs::remove(bin() + "/python3");
  // Neither "python" nor "py" was ever put in bin, so removing python3 makes findPython fail.
  EXPECT_EQ(Read(kPDFTestText),
            pdfUnavailable(kPDFTestText,
                           "pdftotext failed (exit status 3: Syntax Error: broken file), and "
                           "Python PDF libraries are not available"));
}

TEST_F(PDFTextTest, ToolsGetTheFixedArgumentsAndAnAbsolutePath) {
  // A relative name reaches the tool absolute (it runs in "/"); the header keeps the name given.
  Fake("pdftotext", "printf '%s|' \"$@\"; pwd");
  const std::string rel = "-starts-with-dash.pdf";
  // The fake tool doesn't read the file, so its content has no bearing on the result.
  std::ofstream(dir_ / rel) << "%PDF";
  const std::string cwd = fs::current_path();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  const std::string got = Read(rel);
  // The working folder belongs to the whole process, so it is put back before the comparison,
  // whose failure then can't affect later tests.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  // The fake prints each argument followed by "|" and then its working folder. The five arguments
  // thus end in "-|", and the last "/" is the output of pwd, its line feed trimmed.
  EXPECT_EQ(got,
            "[PDF text extracted from -starts-with-dash.pdf using pdftotext]\n-enc|UTF-8|-layout|" +
                (dir_ / rel) + "|-|/");
}

// Covers the cap twice: on standard output of a tool that succeeds, then on standard error of one
// that fails.
TEST_F(PDFTextTest, OutputIsCappedPerStreamAndStillDrained) {
  // 70,000 bytes of text: the first 65,536 are kept.
  Fake("pdftotext", "/usr/bin/head -c 70000 /dev/zero | /usr/bin/tr '\\0' x");
  // The zero bytes become "x", so trimming finds nothing to remove: 65,536 bytes stay and 4,464
  // are dropped.
  const std::string got = Read(kPDFTestText);
  const std::string header = "[PDF text extracted from " + kPDFTestText +
                             " using pdftotext; truncated to the first 65536 bytes]\n";
  ASSERT_TRUE(got.starts_with(header)) << got.substr(0, 200);
  EXPECT_EQ(got.substr(header.size()), std::string(65536, 'x'));

  // A failing tool that writes 4 MB of errors (far more than a pipe holds) ends normally, its
  // error text cut at 65,536 bytes.
  Fake("pdftotext", "/usr/bin/head -c 4000000 /dev/zero | /usr/bin/tr '\\0' e >&2; exit 2");
  // Called directly, by full path, to see the bare error without the note around it or the Python
  // fallback.
  auto run = runPDFTextCommand(base::Background(), bin() + "/pdftotext", {});
  ASSERT_FALSE(run.has_value());
  // The exit status proves the draining: were the pipe left full, the tool would block until the
  // deadline and the error would be the time-out.
  EXPECT_EQ(run.error().Message(), "exit status 2: " + std::string(65536, 'e') + "\n…[truncated]…");
}

TEST_F(PDFTextTest, HangingToolsAreKilledWithTheirChildrenAtTheLimit) {
  // Each tool leaves a sleeping child in its group and one in a session of its own, both holding
  // the output pipes, records them, and waits.
  const std::string pids = dir_ / "pids";
  // $0 is the script's path, so the tags of the two tools differ. A background job of a
  // non-interactive shell leads no process group, so setsid needn't fork and $! is the pid of the
  // escaped sleep itself.
  const std::string hang = "/bin/sleep 300 & echo \"$0-child $!\" >> " + pids +
                           "\n/usr/bin/setsid /bin/sleep 300 & echo \"$0-escaped $!\" >> " + pids +
                           "\necho \"$0-self $$\" >> " + pids + "\nwait";
  Fake("pdftotext", hang);
  Fake("python3", hang);
  proc::testing::Reaper reaper;
  // Two hanging runs at 400 ms, each with up to 200 ms of pipe grace, come to about 1.2 s, which
  // leaves the 20 s bound below ample room for a slow machine.
  const pdfRunLimits limits{.timeout = std::chrono::milliseconds(400),
                            .pipeGrace = std::chrono::milliseconds(200)};
  // Set here and not through Read, which has no way to pass limits.
  base::env::ScopedOverride env({{"PATH", bin()}});
  const auto start = std::chrono::steady_clock::now();
  auto got = extractPDFText(base::Background(), kPDFTestText, limits);
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(got.has_value());
  // The time-out appears twice because a pdftotext that timed out still falls through to Python,
  // which starts with a fresh deadline.
  EXPECT_EQ(got.error().Message(),
            "pdftotext failed (PDF text extraction timed out), Python PDF extraction failed (PDF "
            "text extraction timed out)");
  EXPECT_LT(took, std::chrono::seconds(20)) << "far from the 300 s the children sleep";
  std::ifstream in(pids);
  const std::string recorded((std::istreambuf_iterator<char>(in)), {});
  const auto tagged = proc::testing::TaggedPids(recorded);
  // Two tools with three records each. Without this check, a tool that recorded too little would
  // let the wait below pass for processes it never looked at.
  ASSERT_EQ(tagged.size(), 6u) << recorded;
  for (const auto& [tag, pid] : tagged) reaper.Add(pid);
  // Ten seconds is far less than the 300 s sleep, so processes gone by then were killed and didn't
  // end by themselves.
  EXPECT_TRUE(proc::testing::WaitUntil([&] { return reaper.AllGone(); }, std::chrono::seconds(10)))
      << recorded;
}

// The run must report the caller's cancellation even though its own context ended as well;
// runPDFTextCommand calls it a time-out only while ctx has no error.
TEST_F(PDFTextTest, CancellingTheCallerEndsTheRunWithoutATimeOut) {
  const std::string started = dir_ / "started";
  // exec turns the shell into the sleep, so the recorded pid is that of the process to be killed.
  Fake("pdftotext", "echo \"self $$\" > " + started + "\nexec /bin/sleep 300");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread canceller([&, cancel = cancel] {
    // The shell creates the file before echo fills it, so existence alone isn't enough: cancelling
    // in between could leave no pid to check.
    proc::testing::WaitUntil([&] { return fs::exists(started) && fs::file_size(started) > 0; });
    cancel();
  });
  // Runs under the default 8 s limit, so a cancellation without effect would show up as the
  // time-out error and fail the check below.
  auto got = runPDFTextCommand(ctx, bin() + "/pdftotext", {});
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::Canceled)) << got.error().Message();
  std::ifstream in(started);
  const std::string recorded((std::istreambuf_iterator<char>(in)), {});
  const auto tagged = proc::testing::TaggedPids(recorded);
  ASSERT_EQ(tagged.count("self"), 1u) << recorded;
  proc::testing::Reaper reaper;
  reaper.Add(tagged.at("self"));
  EXPECT_TRUE(proc::testing::WaitUntil([&] { return reaper.AllGone(); }, std::chrono::seconds(10)));
}

TEST_F(PDFTextTest, RelativePathEntriesAreNeverSearched) {
  // Fake tools in the working folder and in a relative folder: PATH names both, and an empty
  // entry, which also means the working folder.
  Fake("pdftotext", "touch " + (dir_ / "bin-ran"));
  // These are all the names the extraction looks up, so a hit in the working folder can't go
  // unnoticed for lack of a script.
  for (const char* name : {"pdftotext", "python3", "python", "py"}) {
    Script(dir_ / name, "touch " + (dir_ / "cwd-ran"));
  }
  const std::string cwd = fs::current_path();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  // The value splits into ".", "", "bin" and "", none of them absolute, so no entry is left to
  // search.
  const std::string got = Read(kPDFTestText, ".::bin:");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  // A tool found through one of these entries would change the note, since this wording needs both
  // lookups to fail.
  EXPECT_EQ(got,
            pdfUnavailable(kPDFTestText, "pdftotext and Python PDF libraries are not available"));
  EXPECT_FALSE(Ran("cwd-ran"));
  EXPECT_FALSE(Ran("bin-ran"));
}

// Feeds readPDFRef fixed results through SetPDFTextExtractor, so no tool or file is needed and
// just the wording is tested.
TEST(PDFRef, NotesFromTheExtractorsResult) {
  struct Case {
    const char* name;
    base::Result<pdfText> result;
    std::string want;
  };
  // In "text" the leading spaces go along with the line feeds. "blank" is marked truncated, yet
  // its note must not mention the cap: the emptiness test comes first.
  const Case cases[] = {
      {"text", pdfText{"\n  Hello\n\n", "pdftotext", false},
       "[PDF text extracted from /w/a.pdf using pdftotext]\nHello"},
      {"truncated", pdfText{"Hello", "Python PDF library", true},
       "[PDF text extracted from /w/a.pdf using Python PDF library; truncated to the first 65536 "
       "bytes]\nHello"},
      {"blank", pdfText{" \n\f\n", "pdftotext", true},
       "[PDF file /w/a.pdf, 77 bytes — no extractable text found. It may be scanned/image-only; "
       "use OCR or an available multimodal/vision tool with this path.]"},
      {"error", base::Fail(base::NewError("PDF text extraction timed out")),
       "[PDF file /w/a.pdf, 77 bytes — text extraction unavailable: PDF text extraction timed "
       "out. If this is a scanned/image-only PDF, use OCR or an available multimodal/vision tool "
       "with this path.]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string asked;
    // The lambda refers to asked and c, which live for one turn of the loop, so it must not stay
    // installed beyond that.
    PDFTextExtractor saved = SetPDFTextExtractor([&](const base::Context&, std::string_view path) {
      asked = path;
      return c.result;
    });
    EXPECT_EQ(readPDFRef(base::Background(), "/w/a.pdf", 77), c.want);
    // The extractor gets the path unchanged; the size goes only into the note.
    EXPECT_EQ(asked, "/w/a.pdf");
    // Puts the previous extractor back, so later tests don't call a lambda whose locals are gone.
    SetPDFTextExtractor(std::move(saved));
  }
}

// The files are made from the least to the most preferred name, so each new one must displace the
// last: "py", then "python", then "python3". It also shows that every call searches PATH afresh.
TEST(PDFRef, FindPythonTakesTheFirstNameInOrder) {
  testsupport::TempDir dir("kestovan-findpython-");
  // An executable file is enough, as findPython looks a name up without running it.
  const auto make = [&](const std::string& name) {
    std::ofstream(dir / name) << "#!/bin/sh\n";
    ::chmod((dir / name).c_str(), 0755);
  };
  base::env::ScopedOverride env({{"PATH", dir.path()}});
  auto none = findPython();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "python not found");
  make("py");
  // A failed lookup becomes an empty string here, so it shows as a mismatch and not as access to a
  // missing value.
  EXPECT_EQ(findPython().value_or(""), dir / "py");
  make("python");
  EXPECT_EQ(findPython().value_or(""), dir / "python");
  make("python3");
  EXPECT_EQ(findPython().value_or(""), dir / "python3");
}

}  // namespace
}  // namespace kestovan::control
