/*
 * Chooses the command line's colours and turns them into escape sequences and styles. A mode, a
 * style name and two environment variables are resolved to one palette; the palette is interned
 * together with the styles built from it, and a pointer to that snapshot is published for all
 * threads. Colour helpers read the current snapshot at each call, where an override on the calling
 * thread comes before the published one. What they emit depends on the terminal's colour level,
 * and without colours text passes through unchanged. Snapshots are never changed or freed, so
 * readers take no lock.
 */
#include "cli/theme.h"

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "base/unicode.h"
#include "control/completion.h"
#include "i18n/i18n.h"
#include "tui/style.h"

namespace kestovan::cli {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Works on its own copy of the base palette. The selection colour follows the accent, so a style
// changes both together while the other colours stay those of the base.
cliPalette withAccent(cliPalette p, std::string style, const cliColor& accent) {
  p.style = std::move(style);
  p.accent = accent;
  p.selection = accent;
  return p;
}

const cliColor kGraphiteAccent{"#d97757", 173};
const cliColor kSandstoneAccent{"#c2613f", 173};

cliStyles buildStyles(const cliPalette& p) {
  cliStyles s;
  const auto top_bottom = static_cast<unsigned>(tui::BorderSide::kTop) |
                          static_cast<unsigned>(tui::BorderSide::kBottom);
  // The colours go in whatever the colour level: the styling facility leaves them out below
  // 16 colours, and the level may change under tests after the styles were built.
  s.composerBox.border = top_bottom;
  s.composerBox.border_fg = p.accent;
  s.composerBox.padding_left = 1;
  // A copy, so it must come after the composer box has been filled in; a later change to that box
  // would not reach the overlay.
  s.overlayPanel = s.composerBox;
  s.todoPanel.border = static_cast<unsigned>(tui::BorderSide::kTop);
  s.todoPanel.border_fg = p.border;
  s.todoPanel.padding_left = 1;
  s.status.fg = p.faint;
  s.working.fg = p.faint;
  s.completionSelected.fg = p.accent;
  s.completionSelected.bold = true;
  s.scrollThumb.fg = p.accent;
  s.scrollTrack.fg = p.faint;
  s.selection.reverse = true;
  s.panel.border = top_bottom | static_cast<unsigned>(tui::BorderSide::kLeft) |
                   static_cast<unsigned>(tui::BorderSide::kRight);
  s.panel.border_fg = p.border;
  s.panel.padding_left = 1;
  s.panel.padding_right = 1;
  return s;
}

// Every snapshot ever published, kept for the life of the process: a reference from palette()
// taken on one thread stays valid when another publishes a new theme. There are at most a few
// dozen distinct palettes (two bases × eight styles, plus what tests make).
const cliThemeSnapshot* internSnapshot(const cliPalette& p) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<const cliThemeSnapshot>> interned;
  std::lock_guard lock(mu);
  // An equal palette yields the same pointer as before, so switching back and forth between themes
  // does not grow the list.
  for (const auto& s : interned) {
    if (s->palette == p) return s.get();
  }
  // Each snapshot has its own heap block, so its address holds when the vector grows and moves its
  // elements.
  interned.push_back(std::make_unique<const cliThemeSnapshot>(cliThemeSnapshot{p, buildStyles(p)}));
  return interned.back().get();
}

// A plain atomic pointer: the snapshots never go away, so no reference count is needed (and
// libstdc++'s atomic shared_ptr locks in a way ThreadSanitizer cannot follow).
std::atomic<const cliThemeSnapshot*>& currentSlot() {
  // Until a theme is configured, readers get the dark palette.
  static std::atomic<const cliThemeSnapshot*> slot{internSnapshot(darkCLIPalette())};
  return slot;
}

// Null means that this thread follows the published theme. Otherwise it points to an interned
// snapshot, so nobody has to free it.
thread_local const cliThemeSnapshot* thread_override = nullptr;

// Guards the probe slot. The probe itself runs without this lock, see terminalBackgroundProbe.
std::mutex probe_mu;
terminalBackgroundFunc& probeSlot() {
  static terminalBackgroundFunc probe = noTerminalBackground;
  return probe;
}

std::mutex cursor_mu;
std::string& cursorSlot() {
  static std::string shape = "bar";
  return shape;
}

// The lead selects the target, "38" for text and "48" for background. For "#d97757" with index 173
// and lead "38", a true-colour terminal gets the parameters 38;2;217;119;87 and others get
// 38;5;173. A hex text that does not parse falls through to the index even on a true-colour
// terminal.
std::string colorSGR(const cliColor& c, std::string_view lead) {
  if (trueColorTerminal()) {
    if (auto rgb = parseHexColor(c.hex)) {
      return fmt::format("\x1b[{};2;{};{};{}m", lead, rgb->r, rgb->g, rgb->b);
    }
  }
  // A colour without an xterm index (none given) has no 256-colour form: nothing is written.
  if (c.xterm < 0) return "";
  return fmt::format("\x1b[{};5;{}m", lead, c.xterm);
}

// Gives -1 for a character that is not a hex digit, which parseHexColor turns into a failed parse.
int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- Palette -----------------------------------------------------------------------------------

const cliPalette& darkCLIPalette() {
  // Each colour pairs a hex value for true-colour terminals with a 256-colour index for the rest,
  // so a change to one usually needs the other changed too. The style name must be one that
  // cliThemeStyles lists, because describeCLIThemes and themeArgItems find the current entry by
  // it.
  static const cliPalette p{
      .name = "dark",
      .style = "graphite",
      .accent = kGraphiteAccent,
      .muted = {"#c0c4cc", 251},
      .faint = {"#858b96", 245},
      .subtle = {"#a4a9b3", 248},
      .success = {"#74b87a", 108},
      .warn = {"#d9a441", 179},
      .err = {"#e0696a", 167},
      .danger = {"#e5484d", 167},
      .info = {"#56b6c2", 80},
      .secondary = {"#b18cff", 141},
      .border = {"#343945", 237},
      .selection = kGraphiteAccent,
      .userBubbleBG = {"#222631", 235},
      .diffAddBG = {"#14351d", 22},
      .diffDelBG = {"#3a1619", 52},
      .toolRead = {"#56b6c2", 80},
      .toolProc = {"#c678dd", 176},
  };
  return p;
}

const cliPalette& lightCLIPalette() {
  // Starts with its mode's default style, sandstone, the same one that buildCLITheme falls back
  // to.
  static const cliPalette p{
      .name = "light",
      .style = "sandstone",
      .accent = kSandstoneAccent,
      .muted = {"#555049", 239},
      .faint = {"#82796f", 243},
      .subtle = {"#6f675f", 241},
      .success = {"#5d9b66", 65},
      .warn = {"#b68120", 136},
      .err = {"#b94b4d", 131},
      .danger = {"#e5484d", 167},
      .info = {"#2f5fa8", 25},
      .secondary = {"#7d63c8", 104},
      .border = {"#ded4c6", 252},
      .selection = kSandstoneAccent,
      .userBubbleBG = {"#f5f0e8", 255},
      .diffAddBG = {"#e5f3e7", 254},
      .diffDelBG = {"#fae8e8", 255},
      .toolRead = {"#6f91d9", 68},
      .toolProc = {"#8a6bb8", 97},
  };
  return p;
}

const std::vector<cliThemeStyle>& cliThemeStyles() {
  // Built one by one: a braced list of these records trips the optimiser's
  // maybe-uninitialized check in optimised builds.
  static const std::vector<cliThemeStyle> styles = [] {
    std::vector<cliThemeStyle> v;
    v.reserve(8);
    const auto add = [&v](std::string_view name, std::string_view mode, const cliColor& accent,
                          std::string_view description) {
      cliThemeStyle s;
      s.name = name;
      s.mode = mode;
      s.accent = accent;
      s.description = description;
      v.push_back(std::move(s));
    };
    // The order matters: buildCLITheme takes the first entry as the fallback of the dark mode, so
    // a dark style must stay in front. The names are lowercase because lookups lowercase what they
    // are given, and the mode must equal the name of a base palette.
    add("graphite", "dark", kGraphiteAccent, "warm clay accent");
    add("ember", "dark", cliColor{"#f06d38", 209}, "hot orange accent");
    add("aurora", "dark", cliColor{"#34c3a6", 79}, "cool teal accent");
    add("midnight", "dark", cliColor{"#b18cff", 141}, "quiet violet accent");
    add("sandstone", "light", kSandstoneAccent, "default warm light accent");
    add("porcelain", "light", cliColor{"#7d63c8", 104}, "soft violet light accent");
    add("linen", "light", cliColor{"#bd5d4d", 167}, "muted coral light accent");
    add("glacier", "light", cliColor{"#357fa8", 74}, "cool blue light accent");
    return v;
  }();
  return styles;
}

std::optional<cliThemeStyle> cliThemeStyleByName(std::string_view name) {
  // Case and outer blanks do not matter: " Ember " finds ember. An empty or unknown name gives
  // nothing, which callers use to tell style names from modes.
  const std::string key = base::LowerTrimmed(name);
  for (const cliThemeStyle& s : cliThemeStyles()) {
    if (s.name == key) return s;
  }
  return std::nullopt;
}

// ---- The current theme -------------------------------------------------------------------------

const cliThemeSnapshot& currentThemeSnapshot() {
  if (thread_override != nullptr) return *thread_override;
  // The acquire pairs with the release in setCLITheme, so a thread that sees a new pointer also
  // sees the finished snapshot behind it.
  return *currentSlot().load(std::memory_order_acquire);
}

const cliPalette& cliTheme() { return currentThemeSnapshot().palette; }
const cliPalette& palette() { return currentThemeSnapshot().palette; }
const cliStyles& styles() { return currentThemeSnapshot().styles; }

// The result refers to the interned copy and not to the argument, so it stays valid after a
// temporary palette is gone. A thread with an override keeps seeing its own theme.
const cliPalette& setCLITheme(const cliPalette& p) {
  const cliThemeSnapshot* s = internSnapshot(p);
  currentSlot().store(s, std::memory_order_release);
  return s->palette;
}

void refreshCLIStyles() { setCLITheme(currentSlot().load()->palette); }

// Remembers the previous override, so overrides can nest. They must end in reverse order and on
// the thread that made them, since the pointer belongs to that thread.
withThemeOverride::withThemeOverride(const cliPalette& p)
    : saved_(std::exchange(thread_override, internSnapshot(p))) {}

withThemeOverride::~withThemeOverride() { thread_override = saved_; }

// ---- Choosing the theme ------------------------------------------------------------------------

bool colorFGBGLooksLight() {
  const std::string v = base::env::Get("COLORFGBG");
  if (v.empty()) return false;
  // Takes the part after the last semicolon, the background: "0;15" gives "15", which is light,
  // and "15;0" gives "0", which is dark. Without a semicolon rfind returns npos, npos + 1 wraps to
  // 0, and the whole value is used.
  const std::string_view last = std::string_view(v).substr(v.rfind(';') + 1);
  // Nine digits at most fit an int, so the sum below cannot overflow.
  if (last.empty() || last.size() > 9) return false;
  int n = 0;
  for (char c : last) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n == 7 || n == 15;
}

std::string resolveCLIThemeMode(std::string_view value) {
  const std::string v = base::LowerTrimmed(value);
  if (v == "light") return "light";
  // A value that is neither light, auto nor empty means dark, so a misspelt mode never asks the
  // terminal.
  if (!v.empty() && v != "auto") return "dark";
  if (auto bg = terminalBackgroundProbe()) {
    // Weighted brightness from 0 to 255 with green counting most. White gives 255 and is light; a
    // middle grey of 128 gives 128, below the limit of 150, and is dark. COLORFGBG is consulted
    // only when the probe has no answer.
    const double luma = 0.2126 * bg->r + 0.7152 * bg->g + 0.0722 * bg->b;
    return luma >= 150 ? "light" : "dark";
  }
  return colorFGBGLooksLight() ? "light" : "dark";
}

cliPalette buildCLITheme(std::string_view mode, std::string_view style) {
  const cliPalette& base = mode == "light" ? lightCLIPalette() : darkCLIPalette();
  std::optional<cliThemeStyle> s = cliThemeStyleByName(style);
  // A style must belong to the chosen mode: "light" with "ember", a dark style, becomes sandstone,
  // and "dark" with "linen" becomes graphite. The accent is therefore always one listed for the
  // base palette.
  if (!s || s->mode != base.name) {
    s = cliThemeStyleByName(base.name == "light" ? "sandstone" : cliThemeStyles().front().name);
  }
  return withAccent(base, s->name, s->accent);
}

cliPalette resolveCLIThemeWithStyle(std::string_view mode_or_style, std::string_view style) {
  // A style name in the first argument decides the mode as well and beats the second argument:
  // "aurora" with "linen" gives dark aurora. No terminal is asked in that case.
  if (auto named = cliThemeStyleByName(mode_or_style))
    return buildCLITheme(named->mode, named->name);
  const std::string mode = resolveCLIThemeMode(mode_or_style);
  // buildCLITheme falls back to the mode's default style for a missing or other-mode style.
  return buildCLITheme(mode, style);
}

// The environment beats the arguments. KESTOVAN_THEME may hold a mode or a style name; a style
// name is split into its mode and style here, so that KESTOVAN_THEME_STYLE can still replace the
// style. With "glacier" and "porcelain" the result is light porcelain; with "glacier" and "ember"
// the mode stays light and the style falls back to sandstone. Blank variables count as not set.
void configureCLIThemeWithStyle(std::string_view mode, std::string_view style) {
  std::string chosen_mode(mode);
  std::string chosen_style(style);
  const std::string env_theme = base::Trimmed(base::env::Get("KESTOVAN_THEME"));
  if (!env_theme.empty()) {
    if (auto named = cliThemeStyleByName(env_theme)) {
      chosen_mode = named->mode;
      chosen_style = named->name;
    } else {
      chosen_mode = env_theme;
    }
  }
  if (std::string env_style = base::Trimmed(base::env::Get("KESTOVAN_THEME_STYLE"));
      !env_style.empty()) {
    chosen_style = std::move(env_style);
  }
  setCLITheme(resolveCLIThemeWithStyle(chosen_mode, chosen_style));
}

cliPalette setCLIThemeMode(std::string_view mode) {
  // Keeps the published style if it fits the new mode: going from ember to light gives sandstone,
  // while dark keeps ember. An override on this thread is not consulted.
  return setCLITheme(resolveCLIThemeWithStyle(mode, currentSlot().load()->palette.style));
}

std::optional<cliPalette> setCLIThemeStyle(std::string_view name) {
  auto s = cliThemeStyleByName(name);
  // An unknown name leaves the current theme as it was, and the empty result lets the caller
  // report it.
  if (!s) return std::nullopt;
  return setCLITheme(resolveCLIThemeWithStyle(s->mode, s->name));
}

void setCLICursorShape(std::string_view shape) {
  std::lock_guard lock(cursor_mu);
  // Any other shape, the empty one included, becomes "bar", so readers get one of three values.
  // The match is exact: "Block" is not recognised.
  cursorSlot() = shape == "block" || shape == "underline" ? std::string(shape) : "bar";
}

std::string cliCursorShape() {
  std::lock_guard lock(cursor_mu);
  return cursorSlot();
}

// ---- The terminal background -------------------------------------------------------------------

std::optional<rgbColor> noTerminalBackground() { return std::nullopt; }

std::optional<rgbColor> terminalBackgroundProbe() {
  terminalBackgroundFunc probe;
  {
    std::lock_guard lock(probe_mu);
    // Copied under the lock and called after its release, so a slow probe does not hold up other
    // threads, and a probe that replaces the slot does not deadlock. An empty function counts as
    // no answer.
    probe = probeSlot();
  }
  return probe ? probe() : std::nullopt;
}

void withTerminalBackgroundProbe(terminalBackgroundFunc probe, const std::function<void()>& fn) {
  terminalBackgroundFunc previous;
  {
    std::lock_guard lock(probe_mu);
    previous = std::exchange(probeSlot(), std::move(probe));
  }
  // Restoring in a destructor puts the old probe back even when fn throws. The guard refers to the
  // local above, which is declared first and so outlives it. The slot is shared by all threads, so
  // while fn runs the replacement is seen by every one of them.
  struct restore {
    terminalBackgroundFunc& previous;
    ~restore() {
      std::lock_guard lock(probe_mu);
      probeSlot() = std::move(previous);
    }
  } guard{previous};
  fn();
}

void withTerminalProbe(const std::function<void()>& fn) {
  withTerminalBackgroundProbe(queryTerminalBackground, fn);
}

// ---- Colours and escape sequences --------------------------------------------------------------

tui::ColorProfile cliColorProfile() { return tui::CurrentColorProfile(); }

// Relies on the profiles being declared in rising order of capability.
bool colorEnabled() { return cliColorProfile() >= tui::ColorProfile::kANSI16; }

bool trueColorTerminal() { return cliColorProfile() == tui::ColorProfile::kTrueColor; }

std::optional<rgbColor> parseHexColor(std::string_view text) {
  if (text.starts_with('#')) text.remove_prefix(1);
  // Six digits are required after an optional '#', so short forms such as "#fff" fail. "#14351d"
  // gives 20, 53, 29: for the first pair, 1 * 16 + 4.
  if (text.size() != 6) return std::nullopt;
  int v[3];
  for (size_t i = 0; i < 3; ++i) {
    const int hi = hexNibble(text[2 * i]);
    const int lo = hexNibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    v[i] = hi * 16 + lo;
  }
  return rgbColor{v[0], v[1], v[2]};
}

std::string fgSGR(const cliColor& c) { return colorSGR(c, "38"); }
std::string bgSGR(const cliColor& c) { return colorSGR(c, "48"); }

// The closing reset ends every attribute, not just this prefix, so text that already contains a
// styled part loses the outer style after that part. An empty prefix still gets the reset. Bold
// and reverse go through here too and vanish when colours are off.
std::string sgr(std::string_view prefix, std::string_view text) {
  if (!colorEnabled()) return std::string(text);
  std::string out;
  out.reserve(prefix.size() + text.size() + kReset.size());
  out.append(prefix).append(text).append(kReset);
  return out;
}

std::string colorText(const cliColor& c, std::string_view s) {
  // Checked here as well as in sgr, to avoid formatting a sequence that would be dropped.
  if (!colorEnabled()) return std::string(s);
  return sgr(fgSGR(c), s);
}

std::string accent(std::string_view s) { return colorText(palette().accent, s); }
std::string dim(std::string_view s) { return colorText(palette().faint, s); }
std::string green(std::string_view s) { return colorText(palette().success, s); }
std::string yellow(std::string_view s) { return colorText(palette().warn, s); }
std::string red(std::string_view s) { return colorText(palette().err, s); }
std::string bold(std::string_view s) { return sgr("\x1b[1m", s); }
std::string reverse(std::string_view s) { return sgr("\x1b[7m", s); }

cliColor themeLipColor(const cliColor& c) { return c; }

tui::Style themeStyle(const cliColor& c) {
  tui::Style s;
  // Without colours the foreground stays unset, and the style leaves text as it is.
  if (colorEnabled()) s.fg = themeLipColor(c);
  return s;
}

tui::Style modeTagStyle(const cliColor& background, const cliColor& text) {
  tui::Style s;
  s.bold = true;
  // Weight and padding are set whatever the colour level, so a tag takes the same width with and
  // without colours.
  s.padding_left = 1;
  s.padding_right = 1;
  if (colorEnabled()) {
    s.bg = themeLipColor(background);
    s.fg = themeLipColor(text);
  }
  return s;
}

tui::Style withThemeBorderFG(tui::Style s, const cliColor& c) {
  if (colorEnabled()) s.border_fg = themeLipColor(c);
  return s;
}

// ---- The theme list and completion -------------------------------------------------------------

std::string describeCLIThemes() {
  const std::string current = palette().style;
  std::string out = dim("modes:") + "  auto · light · dark";
  for (const cliThemeStyle& s : cliThemeStyles()) {
    // Both markers are two columns wide, which keeps the names aligned.
    const std::string marker = s.name == current ? accent("› ") : "  ";
    // The name is padded before any colouring: escape sequences inside the padded field would
    // count towards its width of 10. The longest name has 9 letters.
    out += fmt::format("\n{}{:<10} {}  {}", marker, s.name, dim(s.mode), dim(s.description));
  }
  return out;
}

control::SlashCompletion themeArgItems(std::string_view line) {
  control::SlashCompletion out;
  const size_t first_blank = line.find_first_of(" \t");
  // Completion starts only once a blank follows the exact command, so "/theme" alone and "/themes
  // x" give nothing.
  if (first_blank == std::string_view::npos || line.substr(0, first_blank) != "/theme") return out;
  // Start of the word being typed. A blank is known to exist, so the search cannot fail; for
  // "/theme li" this is 7, and only "li" is replaced.
  const size_t from = line.find_last_of(" \t") + 1;
  out.ReplaceOffset = from;
  // Only the first argument completes.
  if (base::UnicodeFields(line.substr(0, from)).size() > 1) return out;
  const std::string prefix = base::ToLowerUnicode(line.substr(from));

  const std::string current = palette().style;
  std::vector<control::SlashItem> candidates{
      {"auto", "auto", "mode · detect terminal background"},
      {"light", "light", "mode · force light shell"},
      {"dark", "dark", "mode · force dark shell"},
  };
  for (const cliThemeStyle& s : cliThemeStyles()) {
    // The style in use shows the "current" text in place of its description; the three modes above
    // are not marked.
    std::string hint = s.name == current ? std::string(i18n::Current()->ArgThemeCurrent)
                                         : s.mode + " · " + s.description;
    candidates.push_back({s.name, s.name, std::move(hint)});
  }
  for (control::SlashItem& c : candidates) {
    // The typed part was lowercased above to match the lowercase labels: "LI" offers light and
    // linen. An empty part matches every candidate.
    if (c.Label.starts_with(prefix)) out.Items.push_back(std::move(c));
  }
  return out;
}

}  // namespace kestovan::cli
