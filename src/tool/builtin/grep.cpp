/*
 * Searches a file or a folder tree for a regular expression and returns path:line:text lines,
 * using either ripgrep or a native engine built on RE2. ResolveSearch turns the settings into a
 * ripgrep path, where an empty string stands for the native engine. Execute decodes the arguments,
 * resolves and checks the path, picks the engine and runs it under a deadline. Both engines fill
 * the same grepOutcome and stop at the same cap, and formatGrep turns it into text. A deadline is
 * not an error: what was found so far is returned with a note.
 */
#include "tool/builtin/grep.h"

#include <errno.h>
#include <re2/re2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/fd.h"
#include "paths/locations.h"
#include "proc/command.h"
#include "secrets/sensitive_files.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/filelines.h"
#include "tool/builtin/ignorewalk.h"

namespace kestovan::tool::builtin {
namespace grep_detail {
namespace {

namespace enc = fileutil::encoding;

// The first bytes of ripgrep's standard error that are kept.
constexpr size_t kStderrKeep = 64 * 1024;

// Empty or zero means "not given": Execute rejects an empty pattern and reads an empty path as
// ".", and grepTimeout replaces a zero timeout with the default.
struct grepArgs {
  std::string pattern;
  std::string path;
  int64_t timeoutSeconds = 0;
};

base::Result<grepArgs> decodeArgs(std::string_view raw) {
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return base::Fail(parsed.error());
  grepArgs a;
  // JSON null counts as no arguments, so the caller ends with "pattern is required" and not with a
  // type error.
  if (parsed->is_null()) return a;
  if (!parsed->is_object()) {
    return base::Fail(base::jsondecode::TypeError(*parsed, "", "builtin.grepArgs"));
  }
  namespace jd = base::jsondecode;
  if (base::Error err =
          jd::DecodeString(jd::Field(*parsed, "pattern"), a.pattern, "grepArgs.pattern"))
    return base::Fail(err);
  if (base::Error err = jd::DecodeString(jd::Field(*parsed, "path"), a.path, "grepArgs.path"))
    return base::Fail(err);
  if (base::Error err = jd::DecodeInt(jd::Field(*parsed, "timeout_seconds"), a.timeoutSeconds,
                                      "grepArgs.timeout_seconds"))
    return base::Fail(err);
  return a;
}

// The ripgrep executable: a configured path when it exists and is not a folder (then nothing
// else), else "rg" on PATH; "" when none.
std::string findRipgrep(std::string_view configured) {
  if (!configured.empty()) {
    struct stat st {};
    std::string path(configured);
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? path : "";
  }
  return base::env::LookPath("rg").value_or("");
}

// The buffers of one native search, reused for every file.
struct fileSearch {
  // The references belong to runNative, so this object must not outlive that call.
  const RE2& re;
  const std::vector<std::string>& forbid;
  const ResolvedPath& rp;
  grepOutcome& out;
  std::string head;
  std::string whole;
  lineReader reader;
  // The real form of rp.Path: a file the walk reached without a link below the start has the
  // real path realRoot + its relative part, so it is not resolved again.
  std::string realRoot;
  std::string real;

  // Decides whether a file is off limits without resolving each path. With rp.Path "/home/u/p" and
  // realRoot "/data/p", the file "/home/u/p/src/a.c" is checked as "/data/p/src/a.c". That holds
  // only when no link was crossed below the start, so a linked file, or a start that could not be
  // resolved, takes the confineRead check instead.
  bool refused(const std::string& path, bool via_link) {
    if (via_link || realRoot.empty() || !path.starts_with(rp.Path))
      return confineRead(forbid, path);
    std::string_view rel = std::string_view(path).substr(rp.Path.size());
    while (rel.starts_with('/')) rel.remove_prefix(1);
    real = realRoot;
    if (!real.ends_with('/')) real += '/';
    real += rel;
    return confineReadReal(forbid, real);
  }

  // Searches one file; false when the cap was reached.
  bool search(const std::string& path, bool via_link = true) {
    // True means "go on with the next file", so forbidden, unreadable and binary files are passed
    // over silently.
    if (refused(path, via_link)) return true;
    auto opened = openRegularFile(path);
    if (!opened) return true;
    fileutil::Fd fd(*opened);
    head.clear();
    bool eof = false;
    if (readUpTo(fd.get(), head, kGrepHeadBytes, eof, path)) return true;
    std::string_view h(head);
    enc::Kind bom = enc::DetectQuick(h);
    // A zero byte in the head marks the file as binary. UTF-16 is left out of this test because
    // its plain ASCII text is full of zero bytes.
    if (bom == enc::Kind::UTF8 && h.find('\0') != std::string_view::npos) return true;
    if (bom == enc::Kind::UTF16LEBOM || bom == enc::Kind::UTF16BEBOM) {
      // UTF-16 is decoded in one piece. The descriptor already stands behind the head, so the head
      // goes in first and the rest is appended; the reader then gets -1, as nothing is left to
      // read.
      whole = head;
      if (!eof && readAll(fd.get(), whole, path)) return true;
      reader.Reset(enc::Decode(whole, bom), -1, nullptr, path);
    } else {
      // Judged on whole lines: a character cut at the end of the head is not invalid text.
      std::string_view sample = h;
      if (!eof) {
        // For a head ending in "one\ntw" only "one\n" is judged, so the cut line cannot change the
        // detected encoding.
        size_t nl = sample.rfind('\n');
        if (nl != std::string_view::npos) {
          sample = sample.substr(0, nl + 1);
        } else {
          // Without a newline, up to three trailing bytes with the high bit set are dropped: a
          // UTF-8 character has at most four bytes, so a cut one leaves at most three.
          for (int k = 0; k < 3 && !sample.empty() && (sample.back() & 0x80); ++k)
            sample.remove_suffix(1);
        }
      }
      std::unique_ptr<enc::StreamDecoder> decoder;
      if (enc::Detect(sample).first == enc::Kind::GB18030)
        decoder = enc::Decoder(enc::Kind::GB18030);
      // The reader starts with the bytes already taken into head and goes on from the descriptor,
      // unless the head was the whole file.
      reader.Reset(h, eof ? -1 : fd.get(), std::move(decoder), path);
    }
    std::string display;
    int64_t number = 0;
    while (auto line = reader.Next()) {
      ++number;
      // A zero byte further on ends the search of this file, but the matches already found in it
      // are kept.
      if (line->find('\0') != std::string_view::npos) break;
      if (!RE2::PartialMatch(*line, re)) continue;
      // Worked out at the first match only, so files without one cost nothing here.
      if (display.empty()) display = rp.DisplayFor(path);
      out.lines.push_back(fmt::format("{}:{}:{}", display, number, *line));
      // The count runs over all files, since out is shared. Reaching the cap sets capped even if
      // no further match exists.
      if (out.lines.size() >= kGrepMaxMatches) {
        out.capped = true;
        return false;
      }
    }
    return true;
  }
};

// Whether the folder holds the program's home folder (where its credentials files live).
bool holdsProgramHome(const std::string& path) {
  std::string home = paths::KestovanHomeDir();
  if (home.empty()) return false;
  auto real_home = realPath(home);
  auto real_path = realPath(path);
  if (!real_home || !real_path) return false;
  return withinFold(*real_path, *real_home);
}

// Reads what remains of fd and drops it.
void drain(int fd) {
  char scratch[16384];
  while (true) {
    ssize_t n = ::read(fd, scratch, sizeof scratch);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

std::string readBack(int fd) {
  std::string out;
  // The child wrote through the same open file, so the offset stands after its last byte and must
  // go back to the start.
  if (::lseek(fd, 0, SEEK_SET) != 0) return out;
  bool eof = false;
  (void)readUpTo(fd, out, kStderrKeep, eof, "ripgrep stderr");
  return out;
}

}  // namespace

// The upper limit is tested first, since any value above it is also positive. With the 30 and 300
// seconds named in the schema, 900 becomes 300, 45 stays, and 0 or -5 becomes 30.
base::Duration grepTimeout(int64_t seconds) {
  if (seconds > kGrepMaxTimeoutSeconds) return std::chrono::seconds(kGrepMaxTimeoutSeconds);
  if (seconds > 0) return std::chrono::seconds(seconds);
  return std::chrono::seconds(kGrepDefaultTimeoutSeconds);
}

// The pattern is compiled before any file is opened, so a bad one fails at once. When the context
// ends during the walk, the matches found so far are returned without an error; the caller has to
// look at the context itself.
base::Result<grepOutcome> runNative(const base::Context& ctx, const ResolvedPath& rp, bool is_dir,
                                    std::string_view pattern,
                                    const std::vector<std::string>& forbid_roots,
                                    const std::function<void(const std::string&)>& on_file) {
  RE2::Options opts;
  // RE2 would otherwise also log a bad pattern to standard error.
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return base::Fail(base::NewError(fmt::format("invalid pattern: {}", re.error())));
  grepOutcome out;
  // Aggregate initialisation: the values must follow the order of the members, so a new field in
  // fileSearch needs its place here too.
  fileSearch fs{re, forbid_roots, rp, out, {}, {}, {}, {}, {}};
  fs.head.reserve(kGrepHeadBytes);
  if (auto real = realPath(rp.Path)) fs.realRoot = std::move(*real);
  if (!is_dir) {
    if (on_file) on_file(rp.Path);
    // via_link keeps its default of true because the start itself may be a link, so the path takes
    // the confineRead check.
    fs.search(rp.Path);
    return out;
  }
  walkIgnorer ignorer = newWalkIgnorer(rp.Path, forbid_roots);
  walkTree(ctx, rp.Path, ignorer, [&](const walkEntry& e) {
    if (e.is_dir) return walkStep::kContinue;
    if (on_file) on_file(e.path);
    return fs.search(e.path, e.is_link) ? walkStep::kContinue : walkStep::kStop;
  });
  return out;
}

// Replaces the real folder of an external root with its display form. The path ends at the first
// colon followed by digits and another colon: in "/ext/a:b.md:12:x" the colon before "b" does not
// qualify, so the path is "/ext/a:b.md". The search starts behind the root, so colons in the root
// do not count. A line without such a place is returned unchanged.
std::string displayRipgrepLine(const ResolvedPath& rp, std::string_view line) {
  if (!rp.External || rp.Root.empty() || !line.starts_with(rp.Root)) return std::string(line);
  for (size_t i = line.find(':', rp.Root.size()); i != std::string_view::npos;
       i = line.find(':', i + 1)) {
    size_t j = i + 1;
    while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i + 1 && j < line.size() && line[j] == ':') {
      return rp.DisplayFor(line.substr(0, i)) + std::string(line.substr(i));
    }
  }
  return std::string(line);
}

base::Result<grepOutcome> runRipgrep(const base::Context& ctx, const std::string& rg,
                                     const ResolvedPath& rp, std::string_view pattern) {
  // Asks for path and line number even when one file is searched, and for no colour codes, because
  // displayRipgrepLine and the promised path:line:text form rely on that layout.
  std::vector<std::string> args = {"--no-heading", "--line-number", "--with-filename", "--color",
                                   "never"};
  if (secrets::ProtectSensitiveFiles()) {
    for (const char* glob : {"!.env", "!.git-credentials", "!.netrc", "!*.pem", "!*.key", "!*.p12",
                             "!*.pfx", "!.ssh/**"}) {
      args.push_back("--glob");
      args.push_back(glob);
    }
  }
  // --regexp takes the next argument as its value even if the pattern starts with a dash, and "--"
  // does the same for the path.
  for (std::string_view a : {std::string_view("--regexp"), pattern, std::string_view("--")})
    args.emplace_back(a);
  args.push_back(rp.Path);

  if (ctx.Done()) return grepOutcome{};
  // Collected in memory: a pipe could fill up while only standard output is read.
  fileutil::Fd errs(::memfd_create("kestovan-rg-stderr", MFD_CLOEXEC));
  if (!errs) return base::Fail(base::ErrnoError("memfd_create"));
  // Ended at the cap as well as with the call.
  auto [run_ctx, stop] = base::WithCancel(ctx);
  proc::Command cmd(run_ctx, rg, std::move(args));
  cmd.Stdout = proc::Stdio::Pipe();
  cmd.Stderr = proc::Stdio::FromFd(errs.get());
  if (base::Error err = cmd.Start()) return base::Fail(base::Errorf("ripgrep: {}", err));
  fileutil::Fd out_fd = cmd.TakeStdoutPipe();

  grepOutcome out;
  lineReader reader;
  reader.Reset("", out_fd.get(), nullptr, "ripgrep output");
  while (auto line = reader.Next()) {
    out.lines.push_back(displayRipgrepLine(rp, *line));
    if (out.lines.size() >= kGrepMaxMatches) {
      out.capped = true;
      // Ends ripgrep only: run_ctx is a child of ctx, so the caller's context stays as it was.
      stop();
      break;
    }
  }
  // After a stop at the cap the pipe may still hold output. Reading it to the end keeps ripgrep
  // from blocking on a full pipe while Wait waits for it.
  drain(out_fd.get());
  (void)cmd.Wait();
  // Releases the context when the cap was not reached; after a stop at the cap it is a second
  // call.
  stop();

  // The exit status is not used, since ripgrep also exits non-zero when nothing matches. Text on
  // standard error counts as a failure only if there are no matches and the deadline has not
  // passed; next to real matches, complaints such as an unreadable file are dropped.
  if (out.lines.empty() && !base::Is(ctx.Err(), base::DeadlineExceeded)) {
    std::string complaint(base::TrimSpace(readBack(errs.get())));
    if (!complaint.empty()) {
      if (rp.External) complaint = rp.ErrorText(base::NewError(complaint));
      return base::Fail(base::NewError(fmt::format("ripgrep: {}", complaint)));
    }
  }
  return out;
}

// The cap note wins over the timeout note, so at most one of them is added.
std::string formatGrep(const std::vector<std::string>& lines, bool capped, bool timed_out,
                       base::Duration timeout) {
  if (lines.empty()) {
    if (timed_out) {
      return fmt::format(
          "(no matches; timed out after {} — narrow the path/pattern or raise timeout_seconds)",
          base::FormatDuration(timeout));
    }
    return "(no matches)";
  }
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  if (capped) {
    out += fmt::format("\n... (truncated at {} matches)", kGrepMaxMatches);
  } else if (timed_out) {
    out += fmt::format(
        "\n... (timed out after {}; results incomplete — narrow the path/pattern or raise "
        "timeout_seconds)",
        base::FormatDuration(timeout));
  }
  return out;
}

}  // namespace grep_detail

namespace gd = grep_detail;

std::string ResolveSearch(const SearchSetting& setting, std::ostream* warnings) {
  std::string engine = base::LowerTrimmed(setting.engine);
  if (engine == "native") return "";
  std::string rg_path = setting.rg_path;
  // A project's configuration could name any program to be run, so its path must pass a check
  // first. A rejected path leads to the native engine and not to a search on PATH.
  if (setting.rg_path_origin == sandbox::SettingOrigin::kProject && !rg_path.empty()) {
    if (base::Error err =
            sandbox::CheckProjectProgramPath("rg_path", rg_path, setting.workspace_root)) {
      if (warnings) {
        *warnings << fmt::format(
            "warning: [tools.search] rg_path={} in the project configuration is ignored: {}; "
            "using the native search engine\n",
            base::Quote(rg_path), err.Message());
      }
      return "";
    }
  }
  std::string found = gd::findRipgrep(rg_path);
  // Only an explicit "rg" brings this warning; with other engine values a missing ripgrep falls
  // back silently.
  if (engine == "rg" && found.empty() && warnings) {
    *warnings << "warning: [tools.search] engine=\"rg\" but ripgrep (rg) was not found; using the "
                 "native search engine\n";
  }
  return found;
}

std::string ResolveSearch(std::string_view engine, std::string_view rg_path,
                          std::ostream* warnings) {
  return ResolveSearch(
      SearchSetting{.engine = std::string(engine), .rg_path = std::string(rg_path)}, warnings);
}

std::string grepTool::Description() const {
  if (!rg.empty()) {
    return "Search for a regular expression in a file, or recursively under a directory — "
           "ripgrep-backed, so it honors .gitignore. Returns matching lines as path:line:text, "
           "capped at 200 matches.";
  }
  return "Search for a regular expression in a file, or recursively under a directory (skips "
         "hidden files and files matched by .gitignore). Returns matching lines as "
         "path:line:text, capped at 200 matches.";
}

// The 30 and 300 are plain text here and must be kept in step with the constants grepTimeout uses.
std::string grepTool::Schema() const {
  return R"js({"type":"object","properties":{"pattern":{"type":"string","description":)js"
         R"js("Regular expression (RE2 syntax)"},"path":{"type":"string","description":"File )js"
         R"js(or directory to search (default \".\")"},"timeout_seconds":{"type":"integer",)js"
         R"js("minimum":1,"description":"Abort and return partial matches after this many )js"
         R"js(seconds (default 30, max 300). Raise it for a large tree; lower it for a quick )js"
         R"js(probe."}},"required":["pattern"]})js";
}

base::Result<std::string> grepTool::Execute(const base::Context& ctx, std::string_view raw) {
  auto args = gd::decodeArgs(raw);
  if (!args) return base::Fail(base::Errorf("invalid args: {}", args.error()));
  if (args->pattern.empty()) return base::Fail(base::NewError("pattern is required"));
  if (args->path.empty()) args->path = ".";

  const ResolvedPath rp = resolveReadablePath(workDir, args->path, paths.get());
  const base::Duration timeout = gd::grepTimeout(args->timeoutSeconds);
  auto [call_ctx, release] = base::WithTimeout(ctx, timeout);
  // Runs the cancel function on each way out, including the early returns below.
  struct releaser {
    base::CancelFunc& f;
    ~releaser() { f(); }
  } release_on_return{release};

  // A missing path; a forbidden file fails with exactly the same text.
  auto statFailure = [&](const base::Error& err) {
    if (rp.External) {
      return base::Fail(
          base::NewError(fmt::format("grep {}: {}", rp.DisplayPath, rp.ErrorText(err))));
    }
    return base::Fail(base::Errorf("grep {}: {}", rp.DisplayPath, err));
  };
  struct stat st {};
  if (::stat(rp.Path.c_str(), &st) != 0) {
    // Saved before the message is built, because the string allocation may change errno.
    int e = errno;
    return statFailure(base::ErrnoError("stat " + rp.Path, e));
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  // Checked only after stat succeeded, so that a forbidden folder can answer like one without
  // matches and a forbidden file like a missing one.
  if (confineRead(forbidRoots, rp.Path)) {
    if (is_dir) return gd::formatGrep({}, false, false, timeout);
    return statFailure(base::ErrnoError("stat " + rp.Path, ENOENT));
  }

  // A FIFO, socket or device is never opened (an open can block past every deadline).
  if (!is_dir && !S_ISREG(st.st_mode)) return gd::formatGrep({}, false, false, timeout);

  base::Result<gd::grepOutcome> found;
  // Forbidden roots, and the program's own credentials files, are hidden by the native engine
  // only: ripgrep is not used for a search that could reach them.
  if (!rg.empty() && forbidRoots.empty() && !(is_dir && gd::holdsProgramHome(rp.Path))) {
    found = gd::runRipgrep(call_ctx, rg, rp, args->pattern);
  } else {
    found = gd::runNative(call_ctx, rp, is_dir, args->pattern, forbidRoots);
  }
  if (!found) return base::Fail(found.error());
  // Read before release runs, and only a passed deadline counts: a call cancelled by its caller is
  // not reported as timed out.
  bool timed_out = base::Is(call_ctx.Err(), base::DeadlineExceeded);
  return gd::formatGrep(found->lines, found->capped, timed_out, timeout);
}

}  // namespace kestovan::tool::builtin
