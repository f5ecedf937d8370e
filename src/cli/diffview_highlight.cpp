// Syntax highlighting of diff rows through source-highlight: its grammars (the .lang files of
// its data folder, chosen by file name through its lang.map), with the output written by our
// own formatters, so that every token ends with a full reset (ESC "[0m", which the diff band
// relies on) and the two styles, "github-dark" and "github", live here rather than in files
// that anyone could change. One highlighter per language, built on first use and kept.
#include <srchilite/formatter.h>
#include <srchilite/formattermanager.h>
#include <srchilite/highlightstate.h>
#include <srchilite/langdefmanager.h>
#include <srchilite/langmap.h>
#include <srchilite/regexrulefactory.h>
#include <srchilite/settings.h>
#include <srchilite/sourcehighlighter.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "cli/diffview.h"
#include "cli/render.h"
#include "cli/view_colors.h"

namespace kestovan::cli {

namespace {

using viewcolor::kReset;

// 256-colour indices of the token kinds the grammars name; kinds not listed are drawn as
// "normal".
struct styleColour {
  std::string_view element;
  int xterm;
};

constexpr std::array<styleColour, 17> kGithubDark{{
    {"normal", 255},
    {"keyword", 203},
    {"type", 215},
    {"usertype", 215},
    {"classname", 215},
    {"string", 153},
    {"regexp", 153},
    {"specialchar", 111},
    {"number", 111},
    {"comment", 246},
    {"preproc", 203},
    {"function", 183},
    {"variable", 215},
    {"predef_var", 111},
    {"predef_func", 183},
    {"label", 111},
    {"todo", 203},
}};

constexpr std::array<styleColour, 17> kGithubLight{{
    {"normal", 235},
    {"keyword", 161},
    {"type", 97},
    {"usertype", 97},
    {"classname", 97},
    {"string", 17},
    {"regexp", 17},
    {"specialchar", 26},
    {"number", 26},
    {"comment", 243},
    {"preproc", 161},
    {"function", 97},
    {"variable", 166},
    {"predef_var", 26},
    {"predef_func", 97},
    {"label", 26},
    {"todo", 161},
}};

std::string sgr256(int xterm) { return "\x1b[38;5;" + std::to_string(xterm) + "m"; }

// Writes each token as its colour, the text and a reset into the shared output.
class tokenFormatter : public srchilite::Formatter {
 public:
  tokenFormatter(std::string prefix, std::string* out) : prefix_(std::move(prefix)), out_(out) {}
  void format(const std::string& s, const srchilite::FormatterParams* /*params*/) override {
    if (s.empty()) return;
    out_->append(prefix_).append(s).append(kReset);
  }

 private:
  std::string prefix_;
  std::string* out_;
};

std::unique_ptr<srchilite::FormatterManager> buildStyle(const std::array<styleColour, 17>& colours,
                                                        std::string* out) {
  auto manager = std::make_unique<srchilite::FormatterManager>(
      srchilite::FormatterPtr(new tokenFormatter(sgr256(colours[0].xterm), out)));
  for (const styleColour& c : colours) {
    manager->addFormatter(std::string(c.element),
                          srchilite::FormatterPtr(new tokenFormatter(sgr256(c.xterm), out)));
  }
  return manager;
}

struct lexer {
  std::unique_ptr<srchilite::SourceHighlighter> highlighter;  // null: the grammar did not load
};

// The library keeps parser state in globals and the highlighters are stateful: everything runs
// under one lock.
struct highlighterCache {
  std::mutex mu;
  bool opened = false;
  std::string data_dir;
  std::unique_ptr<srchilite::LangMap> lang_map;  // null: no grammars on this machine
  srchilite::RegexRuleFactory rules;
  std::unique_ptr<srchilite::LangDefManager> definitions;
  std::map<std::string, lexer> lexers;  // by grammar file
  std::string out;
  std::unique_ptr<srchilite::FormatterManager> dark, light;

  void open() {
    opened = true;
    dark = buildStyle(kGithubDark, &out);
    light = buildStyle(kGithubLight, &out);
    definitions = std::make_unique<srchilite::LangDefManager>(&rules);
    // The library's own folder, not its environment or configuration-file lookup.
    data_dir = srchilite::Settings::getDefaultDataDir();
    try {
      auto map = std::make_unique<srchilite::LangMap>(data_dir, "lang.map");
      map->open();
      lang_map = std::move(map);
    } catch (...) {
      lang_map.reset();
    }
  }

  srchilite::SourceHighlighter* lexerFor(std::string_view path) {
    if (!opened) open();
    if (!lang_map) return nullptr;
    std::string grammar;
    try {
      grammar = lang_map->getMappedFileNameFromFileName(std::string(path));
    } catch (...) {
      return nullptr;
    }
    if (grammar.empty()) return nullptr;
    auto [it, fresh] = lexers.try_emplace(grammar);
    if (fresh) {
      try {
        it->second.highlighter = std::make_unique<srchilite::SourceHighlighter>(
            definitions->getHighlightState(data_dir, grammar));
        it->second.highlighter->setOptimize(true);
      } catch (...) {
        it->second.highlighter.reset();
      }
    }
    return it->second.highlighter.get();
  }
};

highlighterCache& cache() {
  static auto* c = new highlighterCache;  // kept to the end of the process
  return *c;
}

}  // namespace

std::string highlightCode(std::string_view path, std::string_view code) {
  if (code.empty()) return "";
  const bool light = viewcolor::lightTheme();
  highlighterCache& c = cache();
  std::lock_guard lock(c.mu);
  srchilite::SourceHighlighter* h = c.lexerFor(path);
  if (h == nullptr) {
    // Plain text: the style's colour for it.
    return sgr256((light ? kGithubLight : kGithubDark)[0].xterm) + std::string(code) +
           std::string(kReset);
  }
  c.out.clear();
  try {
    // Each row on its own: no state carried over from the row before.
    h->setCurrentState(h->getMainState());
    h->clearStateStack();
    h->setFormatterManager(light ? c.light.get() : c.dark.get());
    h->highlightParagraph(std::string(code));
  } catch (...) {
    return std::string(code);
  }
  std::string_view result = trimTrailingLineFeeds(c.out);
  return std::string(result);
}

}  // namespace kestovan::cli
