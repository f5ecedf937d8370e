// Text rules of the store: type and scope normalisation, slugs, one-line texts, identity keys,
// ids and the package patterns.
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <chrono>

#include "base/digest.h"
#include "base/format.h"
#include "base/random.h"
#include "base/unicode.h"
#include "memory/memory.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::memory {

namespace {

const re2::RE2& compiled(const char* pattern) {
  // Leaked on purpose: the patterns live as long as the process, also during static destruction.
  return *new re2::RE2(pattern);
}

bool isTypeName(std::string_view t) {
  return t == "user" || t == "feedback" || t == "project" || t == "reference";
}

}  // namespace

// Group 1 captures the link target without its .md suffix: "- [Prefers tabs](prefers-tabs.md) —
// Uses tabs" yields "prefers-tabs". An em dash must follow the link, so a line with a plain hyphen
// there does not match.
const re2::RE2& indexLinePattern() {
  static const re2::RE2& re = compiled(R"((?m)^\s*-\s\[.+?\]\(([^)]+)\.md\)\s*—\s.*$)");
  return re;
}
const re2::RE2& slugSeparatorPattern() {
  static const re2::RE2& re = compiled(R"([^\p{L}\p{N}]+)");
  return re;
}
const re2::RE2& homePathPattern() {
  static const re2::RE2& re = compiled(
      R"((?i)(?:[a-z]:[\\/](?:users|documents and settings)[\\/][^\\/\s]+|/(?:users|home)/[^/\s]+))");
  return re;
}
const re2::RE2& emailPattern() {
  static const re2::RE2& re = compiled(
      R"((?i)\b[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+\b)");
  return re;
}

bool isValidType(std::string_view type) { return isTypeName(type); }

Type NormalizeType(std::string_view type) {
  std::string t = base::ToLowerUnicode(base::TrimUnicodeSpace(type));
  return isTypeName(t) ? t : std::string(kScopeProject);
}

// Anything but "global" reads as project, including empty and misspelled scopes, so a bad value
// cannot widen where a fact applies.
FactScope NormalizeFactScope(std::string_view scope) {
  return base::ToLowerUnicode(base::TrimUnicodeSpace(scope)) == kScopeGlobal
             ? std::string(kScopeGlobal)
             : std::string(kScopeProject);
}

std::string validUTF8(std::string_view text) {
  if (base::ValidUTF8(text)) return std::string(text);
  std::string out;
  // DecodeRune reports in n the width of what it read, and the loop steps by that width.
  for (size_t i = 0, n = 0; i < text.size(); i += n) {
    base::AppendRune(out, base::DecodeRune(text, i, n));
  }
  return out;
}

// "  Prefers Tabs!! " is lowered and trimmed, its separator runs become "prefers-tabs-", and the
// edge dashes are cut to give "prefers-tabs". Text without letters or digits gives "", which
// callers must expect.
std::string slug(std::string_view text) {
  // A byte that is not UTF-8 separates words like any other character that is no letter or digit.
  std::string s = base::ToLowerUnicode(base::TrimUnicodeSpace(validUTF8(text)));
  re2::RE2::GlobalReplace(&s, slugSeparatorPattern(), "-");
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('-');
  return paths::BoundFilenameComponent(std::string_view(s).substr(b, e - b + 1), kSlugLimit);
}

std::string oneLine(std::string_view text) {
  std::string out;
  for (const std::string& w : base::UnicodeFields(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string displayTitle(std::string_view title, std::string_view name) {
  std::string t = oneLine(title);
  if (!t.empty()) return t;
  std::string n(name);
  for (char& c : n) {
    if (c == '-') c = ' ';
  }
  return n;
}

// Keeps lowercased letters and decimal digits and drops the rest, so "Prefers Tabs (v2)" and
// "prefers-tabs v2" both become "preferstabsv2".
std::string normalizedRecallTitle(std::string_view title) {
  std::string out;
  for (size_t i = 0; i < title.size();) {
    size_t n = 0;
    char32_t cp = base::DecodeRune(title, i, n);
    i += n;
    auto c = static_cast<UChar32>(cp);
    if ((U_GET_GC_MASK(c) & U_GC_L_MASK) != 0 || u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      base::AppendRune(out, static_cast<char32_t>(u_tolower(c)));
    }
  }
  return out;
}

// The prefixes keep an id, a name and a title with equal text from matching one another. The title
// key is left out when nothing remains of the title, otherwise all untitled memories would share
// one key.
std::vector<std::string> recallIdentityKeys(const Memory& m) {
  std::vector<std::string> keys{"id:" + std::string(base::TrimUnicodeSpace(m.ID)),
                                "name:" + slug(m.Name)};
  std::string title = normalizedRecallTitle(m.Title);
  if (!title.empty()) keys.push_back("title:" + title);
  return keys;
}

// An explicit scope wins; without a usable one the type decides, and an unknown type ends up as
// project through NormalizeType.
std::string legacyIdentityScope(std::string_view header_scope, std::string_view type) {
  std::string s = base::ToLowerUnicode(base::TrimUnicodeSpace(header_scope));
  if (s == kScopeGlobal || s == kScopeProject) return s;
  std::string t = NormalizeType(type);
  return t == "user" || t == "feedback" ? std::string(kScopeGlobal) : std::string(kScopeProject);
}

std::string legacyMemoryID(std::string_view name, std::string_view scope) {
  // The length counts 18 characters plus the NUL, which a plain C string constructor would drop.
  // The NULs keep the parts apart, and changing any of these bytes would change the ids derived
  // for existing memories.
  std::string data("kestovan-memory-v2\0", 19);
  data += NormalizeFactScope(scope);
  data += '\0';
  data += slug(name);
  return "legacy-" + base::HexEncode(base::Sha256(data).substr(0, 12));
}

std::string newMemoryID(std::string_view name, base::Time now) {
  if (auto hex = base::RandomHex(16)) return "mem-" + *hex;
  // Without random bytes the id is a hash of name and nanosecond time, so the same name at the
  // same instant repeats an id.
  std::string seed(name);
  seed += '\0';
  seed += std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  return "mem-" + base::HexEncode(base::Sha256(seed).substr(0, 16));
}

}  // namespace kestovan::memory
