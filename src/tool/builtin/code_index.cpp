/*
 * Finds symbol definitions in source files and answers with one line of text for each. Execute
 * checks the JSON arguments, collect turns the path into a sorted list of files and parses them
 * one by one, and the symbols are then filtered, cut to the limit and formatted. Go files go
 * through a syntax tree, while the other languages are matched line by line against a table of
 * expressions compiled at program start. A file that cannot be read or parsed is left out without
 * an error, and the context is checked between directory entries and between files.
 */
#include "tool/builtin/code_index.h"

#include <dirent.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "fileutil/atomic.h"
#include "goparse/goparse.h"
#include "paths/paths.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/pathresolve.h"

namespace kestovan::tool::builtin {
namespace code_index_detail {

// ---- Matchers ------------------------------------------------------------------------------

codeIndexMatcher compileMatcher(std::string kind, const char* pattern, int name_group,
                                int kind_group = 0) {
  // The group numbers refer to the capturing groups of the pattern, counted from 1. A kind_group
  // of 0 means that the symbol gets the fixed kind. RE2's own logging is off because a failure is
  // printed below.
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) {
    // A broken built-in expression is a programming error: stop at start, not at first use.
    std::fprintf(stderr, "code_index: bad expression %s: %s\n", pattern, re->error().c_str());
    std::abort();
  }
  return codeIndexMatcher{std::move(kind), std::move(re), name_group, kind_group};
}

using matcherTable = std::map<std::string, std::vector<codeIndexMatcher>, std::less<>>;

// The order within a list matters: parseText takes the first expression that matches a line and
// tries no further one.
matcherTable buildMatchers() {
  std::vector<codeIndexMatcher> py = {
      compileMatcher("class", R"(^\s*class\s+([A-Za-z_][A-Za-z0-9_]*)\b)", 1),
      compileMatcher("func", R"(^\s*(?:async\s+)?def\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()", 1),
  };
  std::vector<codeIndexMatcher> js = {
      compileMatcher(
          "class",
          R"(^\s*(?:export\s+)?(?:default\s+)?(?:abstract\s+)?class\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)",
          1),
      compileMatcher(
          "func",
          R"(^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?function\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*\()",
          1),
      compileMatcher("interface", R"(^\s*(?:export\s+)?interface\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)",
                     1),
      compileMatcher("type", R"(^\s*(?:export\s+)?type\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)", 1),
      compileMatcher("enum", R"(^\s*(?:export\s+)?enum\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)", 1),
      compileMatcher(
          "func",
          R"(^\s*(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*=\s*(?:async\s*)?(?:\([^)]*\)|[A-Za-z_$][A-Za-z0-9_$]*)\s*=>)",
          1),
  };
  // The first expression has no fixed kind, as the captured keyword is the kind: "public class
  // Foo" gives kind "class" and name "Foo".
  std::vector<codeIndexMatcher> jvm = {
      compileMatcher(
          "",
          R"(^\s*(?:public|protected|private|abstract|final|static|sealed|data|\s)*\s*(class|interface|enum|record|object)\s+([A-Za-z_][A-Za-z0-9_]*)\b)",
          2, 1),
      compileMatcher(
          "method",
          R"(^\s*(?:public|protected|private|static|final|abstract|synchronized|native|\s)+[\w<>\[\], ?]+\s+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;]*\)\s*(?:\{|$))",
          1),
  };
  std::vector<codeIndexMatcher> rs = {
      compileMatcher(
          "", R"(^\s*(?:pub(?:\([^)]*\))?\s+)?(fn|struct|enum|trait)\s+([A-Za-z_][A-Za-z0-9_]*)\b)",
          2, 1),
  };
  // At least one word must stand before the name, so a bare call such as "add(1, 2)" does not
  // match. A prototype that ends in a semicolon does not match either.
  std::vector<codeIndexMatcher> c = {
      compileMatcher(
          "func", R"(^\s*(?:[\w:*&<>\[\],]+\s+)+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;]*\)\s*(?:\{|$))",
          1),
  };
  matcherTable t;
  // Go has no entry because parseFile sends those files to parseGo. The lists are copied for each
  // extension, but the copies share the compiled expressions.
  t[".py"] = py;
  for (const char* ext : {".js", ".jsx", ".ts", ".tsx"}) t[ext] = js;
  for (const char* ext : {".java", ".kt", ".kts", ".cs"}) t[ext] = jvm;
  t[".rs"] = rs;
  for (const char* ext : {".c", ".h", ".cc", ".cpp", ".hpp"}) t[ext] = c;
  return t;
}

// Compiled when the program starts.
const matcherTable kMatchers = buildMatchers();

// ---- Paths ---------------------------------------------------------------------------------

struct walkState {
  // Both references are borrowed from the caller and must stay valid for the whole walk.
  const base::Context& ctx;
  const std::vector<std::string>& forbid;
  std::vector<std::string> files;
  // Set when the list reaches kCodeIndexMaxFiles; it makes all levels of the recursion return.
  bool full = false;
};

// The entry names of dir sorted by name, or none when it cannot be read.
std::vector<std::pair<std::string, unsigned char>> readDirSorted(const std::string& dir) {
  std::vector<std::pair<std::string, unsigned char>> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The type that readdir reports is kept with the name, so the walk needs an lstat only where
    // the type is unknown.
    out.emplace_back(std::string(name), e->d_type);
  }
  ::closedir(d);
  // Pairs compare by name first, and names within one directory differ, so the type does not
  // affect the order.
  std::sort(out.begin(), out.end());
  return out;
}

// Walks the entries below dir depth-first in lexical order. Links are not followed; entries
// that cannot be read are passed over. Fails only with the context's error.
base::Error walkCodeDir(walkState& st, const std::string& dir) {
  // The sorted order also decides which files are kept when the cap is reached, so an unchanged
  // tree gives the same selection each time.
  for (auto& [name, type] : readDirSorted(dir)) {
    if (base::Error err = st.ctx.Err()) return err;
    const std::string path = paths::Join({dir, name});
    bool is_dir = type == DT_DIR;
    // Some file systems do not report a type. With lstat a link to a directory is not taken for a
    // directory, so the walk cannot run in a circle through links.
    if (type == DT_UNKNOWN) {
      struct stat lst {};
      if (::lstat(path.c_str(), &lst) != 0) continue;
      is_dir = S_ISDIR(lst.st_mode);
    }
    if (is_dir) {
      // Tested before going down, so nothing below a skipped directory is listed.
      if (skipForbidDir(st.forbid, path, true) || skipCodeIndexDir(name)) continue;
      if (base::Error err = walkCodeDir(st, path)) return err;
      // A full list is not an error, so the inner call returns normally and the flag has to carry
      // the stop upwards.
      if (st.full) return {};
      continue;
    }
    // Links and other entries are judged when the file is opened.
    if (!supportedCodeIndexFile(path) || confineRead(st.forbid, path)) continue;
    st.files.push_back(path);
    if (st.files.size() >= kCodeIndexMaxFiles) {
      st.full = true;
      return {};
    }
  }
  return {};
}

// The name of a receiver type: an identifier, the type a pointer points to, or a qualified
// name; "" for anything else (an instantiated generic type among them).
std::string exprName(const goparse::Node& n) {
  // A receiver of type *Server gives "Server": the pointer case calls the function again on the
  // type it points to.
  std::string_view type = n.Type();
  if (type == "type_identifier" || type == "identifier") return std::string(n.Text());
  if (type == "pointer_type") {
    auto kids = n.NamedChildren();
    return kids.empty() ? std::string() : exprName(kids.front());
  }
  if (type == "qualified_type") {
    return fmt::format("{}.{}", n.Field("package").Text(), n.Field("name").Text());
  }
  return {};
}

// The parameter declarations of a parameter list.
std::vector<goparse::Node> paramDecls(const goparse::Node& list) {
  std::vector<goparse::Node> out;
  for (const goparse::Node& n : list.NamedChildren()) {
    if (n.Type() == "parameter_declaration" || n.Type() == "variadic_parameter_declaration") {
      out.push_back(n);
    }
  }
  return out;
}

std::string lowerTrim(std::string_view s) { return base::LowerTrimmed(s); }

}  // namespace code_index_detail

namespace cid = code_index_detail;

// ---- Helpers -------------------------------------------------------------------------------

std::string_view pathExtension(std::string_view path) {
  // The result includes the dot: "x.tar.py" gives ".py". A dot in a directory name does not count,
  // so "a.b/c" has no extension.
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (path.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return path.substr(dot);
}

// The comparison is exact, so upper-case extensions are not indexed. These are the keys of the
// matcher table plus ".go"; a new language needs an entry in both places, or its files are either
// never listed or give no symbols.
bool supportedCodeIndexFile(std::string_view path) {
  static constexpr std::string_view kExts[] = {".c",  ".h",    ".cc", ".cpp", ".hpp", ".cs",
                                               ".go", ".java", ".js", ".jsx", ".ts",  ".tsx",
                                               ".kt", ".kts",  ".py", ".rs"};
  std::string_view ext = pathExtension(path);
  return std::find(std::begin(kExts), std::end(kExts), ext) != std::end(kExts);
}

// Applies to directories met at any depth during the walk, but not to the path the caller names: a
// request for "vendor" itself is walked.
bool skipCodeIndexDir(std::string_view name) {
  static constexpr std::string_view kNames[] = {".git",     "dist",        ".idea",       ".next",
                                                "build",    "target",      "vendor",      ".vscode",
                                                "coverage", "__pycache__", "node_modules"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

const std::vector<codeIndexMatcher>& codeIndexMatchers(std::string_view ext) {
  // Static, because the function returns a reference that must stay valid after the call.
  static const std::vector<codeIndexMatcher> kNone;
  auto it = cid::kMatchers.find(ext);
  return it == cid::kMatchers.end() ? kNone : it->second;
}

std::string normalizeCodeIndexKind(std::string_view kind) {
  std::string k = cid::lowerTrim(kind);
  return k == "function" ? "func" : k;
}

// Name "Run" with parent "Server" gives "func (Server) Run"; without a parent it is "func Run".
std::string goFuncSignature(std::string_view name, std::string_view parent) {
  if (!parent.empty()) return fmt::format("func ({}) {}", parent, name);
  return fmt::format("func {}", name);
}

std::optional<codeSymbol> codeIndexMatcher::match(std::string_view line, std::string_view file,
                                                  int64_t line_no) const {
  const int groups = re->NumberOfCapturingGroups();
  // A name group that the expression does not have would index past the captures.
  if (groups < nameGroup) return std::nullopt;
  // Slot 0 holds the whole match, hence one more slot than there are groups.
  std::vector<re2::StringPiece> caps(static_cast<size_t>(groups) + 1);
  if (!re->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED,
                 caps.data(), groups + 1)) {
    return std::nullopt;
  }
  auto capture = [&](int i) { return std::string_view(caps[i].data(), caps[i].size()); };
  std::string name(base::TrimSpace(capture(nameGroup)));
  if (name.empty()) return std::nullopt;
  std::string k = kind;
  // A captured keyword replaces the fixed kind. For "pub struct Foo {" the kind becomes "struct",
  // the name is "Foo" and the signature is the trimmed line.
  if (kindGroup > 0 && kindGroup <= groups && !base::TrimSpace(capture(kindGroup)).empty()) {
    k = normalizeCodeIndexKind(capture(kindGroup));
  }
  return codeSymbol{.Name = std::move(name),
                    .Kind = std::move(k),
                    .File = std::string(file),
                    .Line = line_no,
                    .Signature = std::string(base::TrimSpace(line))};
}

// Execute asks this to decide whether collecting may stop early.
bool hasCodeSymbolFilter(const codeIndexArgs& args) {
  return !base::TrimSpace(args.Kind).empty() || !base::TrimSpace(args.Query).empty();
}

std::vector<codeSymbol> filterCodeSymbols(std::vector<codeSymbol> symbols,
                                          const codeIndexArgs& args) {
  const std::string kind = cid::lowerTrim(args.Kind);
  const std::string query = cid::lowerTrim(args.Query);
  // A symbol must pass both tests. The kind has to be equal as a whole, while the query may be any
  // part of the name, parent or signature, so "server" also finds the methods of a Go type Server.
  std::erase_if(symbols, [&](const codeSymbol& s) {
    if (!kind.empty() && base::ToLowerASCII(s.Kind) != kind) return true;
    if (query.empty()) return false;
    // The blanks between the parts keep a one-word query from matching across the end of one and
    // the start of the next.
    std::string hay = base::ToLowerASCII(s.Name + " " + s.Parent + " " + s.Signature);
    return hay.find(query) == std::string::npos;
  });
  return symbols;
}

std::string formatCodeSymbols(const std::vector<codeSymbol>& symbols, bool truncated) {
  if (symbols.empty()) return "(no symbols)";
  std::string out;
  // A Go method comes out as "a.go:12: method Server.Run — func (Server) Run".
  for (const codeSymbol& s : symbols) {
    std::string shown = s.Parent.empty() ? s.Name : s.Parent + "." + s.Name;
    if (!s.Signature.empty()) {
      fmt::format_to(std::back_inserter(out), "{}:{}: {} {} \u2014 {}\n", s.File, s.Line, s.Kind,
                     shown, s.Signature);
    } else {
      fmt::format_to(std::back_inserter(out), "{}:{}: {} {}\n", s.File, s.Line, s.Kind, shown);
    }
  }
  if (truncated) out += "... (truncated; narrow path/query/kind or raise limit)\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// ---- The tool ------------------------------------------------------------------------------

std::string codeIndex::Description() const {
  return "Lightweight built-in code symbol index. Prefer lsp_* for language semantics and "
         "installed code graph MCP tools for call graph, impact, and architecture relationships; "
         "use this as the local fallback for file outlines and symbol definition candidates, then "
         "verify with read_file or grep.";
}

// The property names must stay the same as those decodeCodeIndexArgs reads. A limit above the
// maximum is lowered by Execute, not refused.
std::string codeIndex::Schema() const {
  return R"j({"type":"object","properties":{)j"
         R"j("action":{"type":"string","enum":["outline","search"],"description":"outline lists symbols under path; search finds symbol definition candidates by name."},)j"
         R"j("path":{"type":"string","description":"File or directory path to inspect (default \".\")."},)j"
         R"j("query":{"type":"string","description":"Symbol name or substring for action=search."},)j"
         R"j("kind":{"type":"string","description":"Optional symbol kind filter, such as func, method, class, type, interface, const, var, struct, enum, trait."},)j"
         R"j("limit":{"type":"integer","minimum":1,"description":"Maximum symbols to return (default 100, max 200)."}},)j"
         R"j("required":["action"]})j";
}

namespace code_index_detail {

base::Result<codeIndexArgs> decodeCodeIndexArgs(std::string_view raw) {
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return base::Fail(parsed.error());
  codeIndexArgs a;
  // A JSON null leaves the arguments at their defaults; other values that are not objects are a
  // type error.
  if (parsed->is_null()) return a;
  namespace jd = base::jsondecode;
  if (!parsed->is_object()) return base::Fail(jd::TypeError(*parsed, "", "builtin.codeIndexArgs"));
  // The text fields are paired with pointers into the result, so one loop decodes them and names
  // the failing field in the error.
  const std::pair<const char*, std::string*> texts[] = {
      {"action", &a.Action}, {"path", &a.Path}, {"query", &a.Query}, {"kind", &a.Kind}};
  for (const auto& [key, out] : texts) {
    if (base::Error err =
            jd::DecodeString(jd::Field(*parsed, key), *out, fmt::format("codeIndexArgs.{}", key)))
      return base::Fail(err);
  }
  if (base::Error err = jd::DecodeInt(jd::Field(*parsed, "limit"), a.Limit, "codeIndexArgs.limit"))
    return base::Fail(err);
  return a;
}

}  // namespace code_index_detail

base::Result<std::string> codeIndex::Execute(const base::Context& ctx, std::string_view raw) {
  auto args = cid::decodeCodeIndexArgs(raw);
  if (!args) return base::Fail(base::Errorf("invalid args: {}", args.error()));
  const std::string action = cid::lowerTrim(args->Action);
  if (action != "outline" && action != "search") {
    return base::Fail(base::NewError("action must be outline or search"));
  }
  if (args->Path.empty()) args->Path = ".";
  int64_t limit = args->Limit;
  // A missing, zero or negative limit means the default.
  if (limit <= 0) limit = kCodeIndexDefaultLimit;
  if (limit > kCodeIndexMaxLimit) limit = kCodeIndexMaxLimit;
  if (action == "search" && base::TrimSpace(args->Query).empty()) {
    return base::Fail(base::NewError("query is required for action=search"));
  }
  const std::string root = resolveIn(workDir, args->Path);
  const bool outline = action == "outline";
  // The filter runs after collecting, so an outline with a filter must not stop at the limit: with
  // limit 2 and kind "func", two structs in the first file would hide a function in the second.
  // The value 0 turns the early stop off. A search does not stop early in any case.
  const int64_t collect_limit = outline && hasCodeSymbolFilter(*args) ? 0 : limit;
  auto got = collect(ctx, root, collect_limit, outline);
  if (!got) return base::Fail(got.error());
  std::vector<codeSymbol> symbols = filterCodeSymbols(std::move(got->symbols), *args);
  bool truncated = got->truncated;
  // Collecting stops only between files, so there can be too many symbols even then: files with 90
  // and 30 symbols under a limit of 100 give 120, which are cut here.
  if (static_cast<int64_t>(symbols.size()) > limit) {
    symbols.resize(static_cast<size_t>(limit));
    truncated = true;
  }
  return formatCodeSymbols(symbols, truncated);
}

base::Result<codeIndex::collected> codeIndex::collect(const base::Context& ctx,
                                                      const std::string& root, int64_t limit,
                                                      bool early_stop) const {
  collected out;
  // A root that confineRead refuses gives an empty result instead of an error, so the answer is
  // "(no symbols)".
  if (confineRead(forbidRoots, root)) return out;
  struct stat st {};
  // This stat follows links, so a root that is a link to a directory is walked, unlike links found
  // below it.
  if (::stat(root.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("code_index {}: {}", root, base::ErrnoError("stat " + root)));
  }
  std::vector<std::string> files;
  if (S_ISDIR(st.st_mode)) {
    cid::walkState ws{.ctx = ctx, .forbid = forbidRoots};
    // The walk checks the context only when it meets an entry, so an empty directory would
    // otherwise miss a cancelled context.
    base::Error err = ctx.Err();
    if (!err) err = cid::walkCodeDir(ws, root);
    if (err) return base::Fail(base::Errorf("code_index walk {}: {}", root, err));
    files = std::move(ws.files);
  } else if (supportedCodeIndexFile(root)) {
    files.push_back(root);
  }
  // The walk's order is not the order of whole paths: it enters directory "a" before it reaches
  // "a.py", yet "a.py" sorts before "a/b.py".
  std::sort(files.begin(), files.end());
  // The walk stops on reaching the cap without looking for more files, so a list of exactly that
  // size is reported as truncated.
  out.truncated = files.size() >= kCodeIndexMaxFiles;
  for (const std::string& file : files) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    auto symbols = parseFile(file);
    // One unreadable, oversized or unparsable file must not fail the whole request.
    if (!symbols) continue;
    for (codeSymbol& s : *symbols) out.symbols.push_back(std::move(s));
    if (early_stop && limit > 0 && static_cast<int64_t>(out.symbols.size()) >= limit) {
      out.truncated = true;
      break;
    }
  }
  // Orders by file, then line, then name, which settles names declared on the same line.
  auto before = [](const codeSymbol& a, const codeSymbol& b) {
    if (int c = a.File.compare(b.File); c != 0) return c < 0;
    if (a.Line != b.Line) return a.Line < b.Line;
    return a.Name < b.Name;
  };
  // Files come in path order and their symbols mostly in line order: usually nothing to move.
  if (!std::is_sorted(out.symbols.begin(), out.symbols.end(), before)) {
    std::stable_sort(out.symbols.begin(), out.symbols.end(), before);
  }
  return out;
}

base::Result<std::vector<codeSymbol>> codeIndex::parseFile(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path));
  // Only regular files are opened: a FIFO would block the call.
  if (!S_ISREG(st.st_mode)) return base::Fail(base::NewError("not a regular file"));
  // The size is checked before reading, so a file over the limit is not loaded.
  if (st.st_size > kCodeIndexMaxFileBytes) return base::Fail(base::NewError("file too large"));
  auto bytes = fileutil::ReadFile(path);
  if (!bytes) return base::Fail(bytes.error());
  // parseGo takes over the buffer, while parseText only looks at it during the call.
  if (path.ends_with(".go")) return parseGo(path, std::move(*bytes));
  return parseText(path, *bytes);
}

base::Result<std::vector<codeSymbol>> codeIndex::parseGo(const std::string& path,
                                                         std::string source) const {
  auto file = goparse::File::Parse(std::move(source));
  if (!file) return base::Fail(file.error());
  const std::string display = displayPath(path);
  std::vector<codeSymbol> out;
  auto add = [&](const goparse::Node& name, std::string kind, std::string parent,
                 std::string signature) {
    // A declaration without a name gives no symbol.
    if (name.IsNull() || name.Text().empty()) return;
    out.push_back(codeSymbol{.Name = std::string(name.Text()),
                             .Kind = std::move(kind),
                             .File = display,
                             .Line = name.StartLine(),
                             .Parent = std::move(parent),
                             .Signature = std::move(signature)});
  };
  for (const goparse::Node& decl : (*file)->Decls()) {
    const std::string_view type = decl.Type();
    if (type == "function_declaration" || type == "method_declaration") {
      goparse::Node name = decl.Field("name");
      std::string kind = "func";
      std::string parent;
      if (type == "method_declaration") {
        // For "func (s *Server) Run()" the kind becomes "method" and the parent "Server". Without
        // a receiver declaration the symbol stays a "func" with no parent.
        auto recv = cid::paramDecls(decl.Field("receiver"));
        if (!recv.empty()) {
          kind = "method";
          parent = cid::exprName(recv.front().Field("type"));
        }
      }
      // Built before the next line moves the parent away.
      std::string sig = goFuncSignature(name.Text(), parent);
      add(name, std::move(kind), std::move(parent), std::move(sig));
    } else if (type == "type_declaration") {
      // A grouped declaration has several specs, each of which becomes its own symbol: a struct A
      // and an int type B give "struct A" and "type B".
      for (const goparse::Node& spec : decl.NamedChildren()) {
        if (spec.Type() != "type_spec" && spec.Type() != "type_alias") continue;
        std::string_view t = spec.Field("type").Type();
        std::string kind = t == "struct_type"      ? "struct"
                           : t == "interface_type" ? "interface"
                                                   : "type";
        goparse::Node name = spec.Field("name");
        std::string sig = fmt::format("{} {}", kind, name.Text());
        add(name, std::move(kind), "", std::move(sig));
      }
    } else if (type == "const_declaration" || type == "var_declaration") {
      const std::string kind = type == "const_declaration" ? "const" : "var";
      std::vector<goparse::Node> specs;
      for (const goparse::Node& n : decl.NamedChildren()) {
        // The specs of a grouped var sit one level deeper, inside a list node, so they are lifted
        // out to be handled like the others.
        if (n.Type() == "var_spec_list") {
          for (const goparse::Node& s : n.NamedChildren()) specs.push_back(s);
        } else {
          specs.push_back(n);
        }
      }
      for (const goparse::Node& spec : specs) {
        if (spec.Type() != "const_spec" && spec.Type() != "var_spec") continue;
        // One spec can declare several names: "var a, b int" gives "var a" and "var b".
        for (const goparse::Node& name : spec.FieldAll("name")) {
          add(name, kind, "", fmt::format("{} {}", kind, name.Text()));
        }
      }
    }
  }
  return out;
}

base::Result<std::vector<codeSymbol>> codeIndex::parseText(const std::string& path,
                                                           std::string_view source) const {
  const auto& matchers = codeIndexMatchers(pathExtension(path));
  const std::string display = displayPath(path);
  std::vector<codeSymbol> out;
  int64_t line_no = 0;
  while (!source.empty()) {
    size_t nl = source.find('\n');
    std::string_view line = source.substr(0, nl);
    // A last line without a line feed takes the whole rest, which ends the loop.
    source.remove_prefix(nl == std::string_view::npos ? source.size() : nl + 1);
    // One overlong line fails the whole file, and the symbols found above it are dropped too.
    if (line.size() > kCodeIndexMaxLineBytes) return base::Fail(base::NewError("line too long"));
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++line_no;
    for (const codeIndexMatcher& m : matchers) {
      if (auto s = m.match(line, display, line_no)) {
        out.push_back(std::move(*s));
        // A line gives at most one symbol, even if later expressions would match it as well.
        break;
      }
    }
  }
  return out;
}

std::string codeIndex::displayPath(const std::string& path) const {
  std::string shown = path;
  if (!workDir.empty()) {
    auto rel = paths::Rel(workDir, path);
    // A path outside the work directory is shown as it came. The test looks for "../" with its
    // slash, so an entry named "..foo" inside the directory is still shown relative to it.
    if (rel && *rel != ".." && !rel->starts_with("../")) shown = *rel;
  }
  std::replace(shown.begin(), shown.end(), '\\', '/');
  return shown;
}

}  // namespace kestovan::tool::builtin
