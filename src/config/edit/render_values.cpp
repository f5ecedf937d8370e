/*
 * Turns configuration values into TOML text. Helpers append to a string that the caller passes in;
 * most of the public renderers build on them to return one finished value, and the line writers
 * add whole lines and tables to a growing document. Maps go through one inline-table routine that
 * lets an entry drop out, and nested values recurse between renderAnyValue and renderAnyMap. No
 * state is kept between calls. The last function does not render: it chooses which providers a
 * project's configuration should show.
 */
#include "config/edit/render_values.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/format.h"

namespace kestovan::config {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends "\u" with four or "\U" with eight lower-case hexadecimal digits.
void appendUnicodeEscape(std::string& out, char32_t cp) {
  const int digits = cp > 0xFFFF ? 8 : 4;
  out += digits == 8 ? "\\U" : "\\u";
  // Takes four bits at a time from the top. For U+200B the shifts 12, 8, 4 and 0 give 2, 0, 0 and
  // b.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(cp >> shift) & 0xF]);
  }
}

// A control character as a TOML basic string holds it: \b \t \n \f \r, else \u00XX.
void appendControlEscape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      appendUnicodeEscape(out, cp);
  }
}

// The ASCII control characters, which TOML does not allow raw in a string, apart from tab. Those
// from U+0080 to U+009F are not covered; appendQuoted escapes them because they are not printable.
bool isControl(char32_t cp) { return cp < 0x20 || cp == 0x7F; }

// Letters, marks, numbers, punctuation and symbols of any script.
bool isPrintableNonASCII(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    // Spaces other than the ASCII one, format characters, private-use and unassigned code points
    // end here. They become escapes, so that a no-break space or a zero-width character can be
    // seen in the file.
    default:
      return false;
  }
}

// Writes a single-line basic string. The text is walked by code point and not by byte, because the
// choice between raw and escaped depends on the whole character.
void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    const char32_t cp = base::DecodeRune(s, i, n);  // U+FFFD for a byte outside a sequence
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (isControl(cp)) {
      appendControlEscape(out, cp);
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp == 0xFFFD || isPrintableNonASCII(cp)) {
      // A byte that is not valid UTF-8 arrives as U+FFFD and is written as that character. The
      // output is valid UTF-8, but the original byte cannot be recovered from it.
      base::AppendRune(out, cp);
    } else {
      appendUnicodeEscape(out, cp);
    }
    // The step is the length that the decoder reported, so the next round starts on a new
    // character.
    i += n;
  }
  out.push_back('"');
}

bool isBareKey(std::string_view key) {
  // TOML has no empty bare key; it has to be written as "".
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Quoting keeps a key in one piece: a.b written bare would read as key b inside table a.
void appendKeyPart(std::string& out, std::string_view key) {
  if (isBareKey(key)) {
    out += key;
  } else {
    appendQuoted(out, key);
  }
}

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Writes "{ " entries joined by ", " " }" ("{  }" without entries). `entry` appends one entry
// for an element of the range and returns false when it wrote nothing.
template <class Range, class Entry>
std::string inlineTable(const Range& range, Entry&& entry, std::string_view whenEmpty = "{  }") {
  std::string out = "{ ";
  bool any = false;
  for (const auto& elem : range) {
    // The mark is taken before the separator, so a refused entry takes its comma with it. With a,
    // a refused b and c, the result is "{ a, c }" and not "{ a, , c }".
    const size_t mark = out.size();
    if (any) out += ", ";
    if (entry(out, elem)) {
      any = true;
    } else {
      out.resize(mark);
    }
  }
  // Covers both an empty range and one whose entries were all refused.
  if (!any) return std::string(whenEmpty);
  out += " }";
  return out;
}

void appendStringArray(std::string& out, const StringList& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    appendQuoted(out, items[i]);
  }
  out.push_back(']');
}

template <class Int>
void appendInt(std::string& out, Int v) {
  // The longest 64-bit value, -9223372036854775808, has 20 characters, so the conversion cannot
  // run out of room and its error code is not checked.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Returns whether it wrote something. Callers have to ask this first, because shortestDecimal
// looks for an 'e' in the text and "inf" and "nan" have none.
bool appendNonFinite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else {
    return false;
  }
  return true;
}

// The shortest decimal digits that read back as a finite value, and its decimal exponent:
// 1234.5 has the digits "12345" and the exponent 3.
struct ShortestDecimal {
  bool negative = false;
  // Sign and decimal point are left out. The value is the first digit, a point, the other digits,
  // times ten to the exponent.
  std::string digits;
  int exponent = 0;
  std::string scientific;  // d.ddde+XX, at least two exponent digits
};

// Lets the library find the shortest text and takes it apart. -0.00125 gives "-1.25e-03", so
// negative is true, the digits are "125" and the exponent is -3. Zero gives the digit "0" with
// exponent 0 and keeps its sign.
ShortestDecimal shortestDecimal(double v) {
  char buf[32];  // "-d.dddddddddddddddde-308" at most
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  ShortestDecimal d;
  d.scientific.assign(buf, res.ptr);
  const std::string_view sci = d.scientific;
  const size_t e = sci.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] == '-') {
      d.negative = true;
    } else if (sci[i] != '.') {
      d.digits.push_back(sci[i]);
    }
  }
  // from_chars accepts a minus sign but no plus sign, so the '+' is stepped over and the '-' is
  // left for it to read.
  const size_t expStart = e + (sci[e + 1] == '+' ? 2 : 1);
  std::from_chars(sci.data() + expStart, sci.data() + sci.size(), d.exponent);
  return d;
}

// The digits in fixed-point notation, without a decimal point when there is no fraction.
std::string fixedNotation(const ShortestDecimal& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  // The value is below one: with digits "125" and exponent -3, two zeros follow the point and the
  // result is 0.00125.
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += d.digits;
    return out;
  }
  // An exponent of 3 means four digits before the point. 1500 has only the digits "15", so two
  // zeros are added; 1234.5 has five digits, so the point goes after the fourth.
  const auto intDigits = static_cast<size_t>(d.exponent) + 1;
  if (d.digits.size() <= intDigits) {
    out += d.digits;
    out.append(intDigits - d.digits.size(), '0');
    return out;
  }
  out.append(d.digits, 0, intDigits);
  out.push_back('.');
  out.append(d.digits, intDigits);
  return out;
}

// TOML readers limit the digits of a float (toml++: 128), so beyond this decimal exponent the
// general form takes the exponent form instead of a fixed text of over 60 characters.
constexpr int kMaxFixedExponent = 60;

// The value has to be finished TOML and the key is written as it stands, so callers pass fixed key
// names. Raw text goes through appendQuotedKeyLine instead.
void appendKeyLine(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  out += value;
  out.push_back('\n');
}

void appendQuotedKeyLine(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  appendQuoted(out, value);
  out.push_back('\n');
}

// Has to test the same fields in the same way as renderModelOverride, or an entry would be written
// empty or lost. A vision set to false counts as content, since only an unset one means no
// override.
bool emptyOverride(const ProviderModelOverride& o) {
  return o.reasoning_protocol.empty() && o.supported_efforts.empty() && o.default_effort.empty() &&
         !o.vision.has_value() && o.context_window <= 0;
}

// Multi-line string forms of the system prompt.

// Whether `"""` (quote '"') or `'''` (quote '\'') followed by a line feed, the text and the
// closing delimiter reads back as the text: valid UTF-8, no backslash in the basic form, no run of
// three quote characters, no quote character next to the closing delimiter, and no control
// character but tab and line feed. A carriage return is never left raw, not even before a line
// feed: readers may turn a raw CR LF inside a multi-line string into a line feed (toml++ does).
bool rawMultiLineFits(std::string_view text, char quote) {
  if (!base::ValidUTF8(text)) return false;
  // A quote at the end would join the closing delimiter, and the reader would no longer find the
  // end where the text ends.
  if (!text.empty() && text.back() == quote) return false;
  int run = 0;
  // Bytes are enough here: in valid UTF-8 every byte of a multi-byte character is 0x80 or higher,
  // so none can look like a quote, a backslash or a control character.
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == static_cast<unsigned char>(quote)) {
      // Two quotes in a row are allowed, as in a""b, but a third would close the string early. Any
      // other character resets the run.
      if (++run >= 3) return false;
      continue;
    }
    run = 0;
    if (quote == '"' && c == '\\') return false;
    if (c != '\t' && c != '\n' && isControl(c)) return false;
  }
  return true;
}

// A multi-line basic string body that reads back as the text: backslashes and control characters
// other than tab and line feed escaped, a double quote escaped when it would make a run of three
// or stand next to the closing delimiter, invalid UTF-8 as U+FFFD.
void appendEscapedMultiLine(std::string& out, std::string_view text) {
  // Counts the unescaped quotes directly before the current position. Five quotes and an x come
  // out as two raw, one escaped, two raw and the x, so three raw ones are never adjacent.
  int rawQuotes = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    const char32_t cp = base::DecodeRune(text, i, n);
    // A quote in the last position is escaped even when it stands alone, because the closing
    // delimiter follows at once.
    const bool last = i + n >= text.size();
    if (cp == '"') {
      if (rawQuotes >= 2 || last) {
        out += "\\\"";
        rawQuotes = 0;
      } else {
        out.push_back('"');
        ++rawQuotes;
      }
      i += n;
      continue;
    }
    rawQuotes = 0;
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\t' || cp == '\n') {
      out.push_back(static_cast<char>(cp));
    } else if (isControl(cp)) {
      appendControlEscape(out, cp);
    } else {
      // Characters that do not print stay raw here, unlike in appendQuoted, as TOML allows them in
      // the text.
      base::AppendRune(out, cp);
    }
    i += n;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value renderers.

std::string renderTOMLQuoted(std::string_view s) {
  std::string out;
  // Enough for the text and its two quotes when nothing is escaped; escapes make the string grow.
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

std::string renderTOMLKeyPart(std::string_view key) {
  std::string out;
  appendKeyPart(out, key);
  return out;
}

// The dots are added between the parts, after quoting: {"lsp", "servers", "a.b"} gives
// lsp.servers."a.b". No parts give an empty string.
std::string renderTOMLTablePath(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('.');
    appendKeyPart(out, parts[i]);
  }
  return out;
}

std::string renderStringArray(const StringList& items) {
  std::string out;
  appendStringArray(out, items);
  return out;
}

// Keeps every entry, even one with an empty key, which is written as "". The integer and any-value
// maps leave out blank keys.
std::string renderStringMap(const StringMap& m) {
  return inlineTable(m, [](std::string& out, const auto& kv) {
    appendKeyPart(out, kv.first);
    out += " = ";
    appendQuoted(out, kv.second);
    return true;
  });
}

std::string renderIntMap(const std::map<std::string, int64_t>& m) {
  return inlineTable(m, [](std::string& out, const auto& kv) {
    // Zero and negative numbers are treated as not set: {"a": 5, "b": 0} gives { "a" = 5 }.
    if (isBlank(kv.first) || kv.second <= 0) return false;
    appendQuoted(out, kv.first);
    out += " = ";
    appendInt(out, kv.second);
    return true;
  });
}

std::string renderAnyMap(const AnyMap& m) {
  return inlineTable(m, [](std::string& out, const auto& kv) {
    if (isBlank(kv.first)) return false;
    std::optional<std::string> value = renderAnyValue(kv.second);
    // TOML has no null, so an entry whose value has no TOML form is left out together with its
    // key.
    if (!value) return false;
    appendQuoted(out, kv.first);
    out += " = ";
    out += *value;
    return true;
  });
}

// Returns no text for a null, and also for a list with an item that has none. Tables always give
// text, since they drop such entries instead.
std::optional<std::string> renderAnyValue(const AnyValue& v) {
  return std::visit(
      [](const auto& x) -> std::optional<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t>) {
          std::string out;
          appendInt(out, x);
          return out;
        } else if constexpr (std::is_same_v<T, double>) {
          return formatFloat(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return renderTOMLQuoted(x);
        } else if constexpr (std::is_same_v<T, AnyValue::List>) {
          std::string out = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            std::optional<std::string> item = renderAnyValue(x[i]);
            // The whole list is given up, because leaving out one item would move the later ones
            // to other positions.
            if (!item) return std::nullopt;
            if (i > 0) out += ", ";
            out += *item;
          }
          out.push_back(']');
          return out;
        } else {
          // A new alternative in the variant stops the build here, rather than being treated as a
          // table.
          static_assert(std::is_same_v<T, AnyValue::Table>);
          // A table of strings is a string map (key parts bare where allowed); any other table
          // is an any-map (keys always quoted).
          bool allStrings = true;
          StringMap strings;
          for (const auto& [key, value] : x) {
            const auto* s = std::get_if<std::string>(&value.value);
            if (s == nullptr) {
              allStrings = false;
              break;
            }
            strings.emplace_hint(strings.end(), key, *s);
          }
          // {"a": "x"} gives { a = "x" }, while {"a": "x", "n": 1} gives { "a" = "x", "n" = 1 }.
          // An empty table also counts as all strings and becomes "{  }".
          if (allStrings) return renderStringMap(strings);
          return renderAnyMap(x);
        }
      },
      v.value);
}

// Writes a float so that it reads back as a float. Infinity and NaN are dealt with first, as they
// have no digits.
std::string formatFloat(double v) {
  std::string out;
  if (appendNonFinite(out, v)) return out;
  const ShortestDecimal d = shortestDecimal(v);
  // 1e60 is still written out in full, and 1e61 becomes "1e+61". The exponent form already marks a
  // float, so it needs no ".0".
  if (d.exponent > kMaxFixedExponent || d.exponent < -kMaxFixedExponent) return d.scientific;
  out = fixedNotation(d);
  // The number 3 gives "3", which TOML would read as an integer, so it becomes "3.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Unlike formatFloat, a whole number stays without a fraction, so 3 is written as "3" and reads
// back as a TOML integer.
std::string formatPriceFloat(double v) {
  std::string out;
  if (appendNonFinite(out, v)) return out;
  const ShortestDecimal d = shortestDecimal(v);
  // 123456 has the exponent 5 and stays fixed, 1234567 becomes 1.234567e+06. At the small end
  // 0.0001 stays fixed and 0.00001 becomes 1e-05.
  if (d.exponent < -4 || d.exponent > 5) return d.scientific;
  return fixedNotation(d);
}

// When there is a price, all four keys are written, even for amounts of zero, so a free model can
// be told from one without pricing.
std::string renderPricingInline(const std::optional<provider::Pricing>& p) {
  if (!p) return "{}";
  std::string out = "{ cache_hit = ";
  out += formatPriceFloat(p->CacheHit);
  out += ", input = ";
  out += formatPriceFloat(p->Input);
  out += ", output = ";
  out += formatPriceFloat(p->Output);
  out += ", currency = ";
  appendQuoted(out, p->Symbol());
  out += " }";
  return out;
}

// Passes its own empty form, so that a map without usable entries looks the same as a missing
// price.
std::string renderPricingMap(const std::map<std::string, provider::Pricing>& m) {
  return inlineTable(
      m,
      [](std::string& out, const auto& kv) {
        if (isBlank(kv.first)) return false;
        appendQuoted(out, kv.first);
        out += " = ";
        out += renderPricingInline(kv.second);
        return true;
      },
      "{}");
}

std::string renderModelOverrides(const std::map<std::string, ProviderModelOverride>& m) {
  return inlineTable(m, [](std::string& out, const auto& kv) {
    // Only a truly empty name is refused here; one made of spaces is kept, unlike in the other
    // maps with quoted keys.
    if (kv.first.empty() || emptyOverride(kv.second)) return false;
    appendQuoted(out, kv.first);
    out += " = ";
    out += renderModelOverride(kv.second);
    return true;
  });
}

std::string renderModelOverride(const ProviderModelOverride& o) {
  std::string out = "{ ";
  bool any = false;
  // Writes the comma before each field but the first, so any combination of fields can be missing.
  // It has to be called once, just before a field's text.
  auto sep = [&] {
    if (any) out += ", ";
    any = true;
  };
  if (!o.reasoning_protocol.empty()) {
    sep();
    out += "reasoning_protocol = ";
    appendQuoted(out, o.reasoning_protocol);
  }
  if (!o.supported_efforts.empty()) {
    sep();
    out += "supported_efforts = ";
    appendStringArray(out, o.supported_efforts);
  }
  if (!o.default_effort.empty()) {
    sep();
    out += "default_effort = ";
    appendQuoted(out, o.default_effort);
  }
  // Tests whether the option is set, not its value: an explicit false has to reach the file,
  // because it differs from no override.
  if (o.vision) {
    sep();
    out += *o.vision ? "vision = true" : "vision = false";
  }
  if (o.context_window > 0) {
    sep();
    out += "context_window = ";
    appendInt(out, o.context_window);
  }
  out += " }";
  return out;
}

std::string renderBotCredential(const BotConnectionCredential& c) {
  StringMap m;
  if (!c.app_id.empty()) m.emplace("app_id", c.app_id);
  if (!c.app_secret_env.empty()) m.emplace("app_secret_env", c.app_secret_env);
  if (!c.account_id.empty()) m.emplace("account_id", c.account_id);
  if (!c.token_env.empty()) m.emplace("token_env", c.token_env);
  // An empty result means that there is nothing to store, which differs from the "{  }" that an
  // empty map would give.
  if (m.empty()) return {};
  return renderStringMap(m);
}

std::string renderBotAccess(const BotAccessConfig& a) {
  // Access settings that are all off and empty give an empty string. As soon as one is set, the
  // three switches are all written, including the false ones, while empty lists are left out.
  if (!a.enabled && !a.allow_all && !a.pairing_enabled && a.users.empty() && a.groups.empty() &&
      a.approvers.empty() && a.admins.empty()) {
    return {};
  }
  std::string out = "{ enabled = ";
  out += a.enabled ? "true" : "false";
  out += ", allow_all = ";
  out += a.allow_all ? "true" : "false";
  out += ", pairing_enabled = ";
  out += a.pairing_enabled ? "true" : "false";
  // Holds pointers into the argument, so the lists are not copied. The order here is the order of
  // the keys in the output.
  const std::pair<std::string_view, const StringList*> lists[] = {{"users", &a.users},
                                                                  {"groups", &a.groups},
                                                                  {"approvers", &a.approvers},
                                                                  {"admins", &a.admins}};
  for (const auto& [key, list] : lists) {
    if (list->empty()) continue;
    out += ", ";
    out += key;
    out += " = ";
    appendStringArray(out, *list);
  }
  out += " }";
  return out;
}

std::string renderBotSessionMappings(const std::vector<BotConnectionSessionMapping>& mappings) {
  std::string out = "[";
  for (size_t i = 0; i < mappings.size(); ++i) {
    const BotConnectionSessionMapping& m = mappings[i];
    // These two are written even when empty; the fields below appear only when they have text. No
    // mappings at all give "[]".
    StringMap fields{{"remote_id", m.remote_id}, {"session_id", m.session_id}};
    const std::pair<const char*, const std::string*> optional[] = {
        {"session_source", &m.session_source},
        {"chat_type", &m.chat_type},
        {"user_id", &m.user_id},
        {"thread_id", &m.thread_id},
        {"scope", &m.scope},
        {"workspace_root", &m.workspace_root},
        {"updated_at", &m.updated_at}};
    for (const auto& [key, value] : optional) {
      if (!value->empty()) fields.emplace(key, *value);
    }
    if (i > 0) out += ", ";
    // The keys appear in the order of the map and not in the order they were added above.
    out += renderStringMap(fields);
  }
  out.push_back(']');
  return out;
}

std::string renderRuleList(std::string_view key, const StringList& items,
                           std::string_view example) {
  std::string out;
  // An empty list becomes a commented-out sample, so the key stays unset but can be found in the
  // file. The example is copied as it is and has to be valid TOML once uncommented. No newline is
  // added in either case.
  if (items.empty()) {
    out += "# ";
    out += key;
    out += " = ";
    out += example;
    return out;
  }
  out += key;
  out += " = ";
  appendStringArray(out, items);
  return out;
}

std::string renderSystemPromptValue(std::string_view prompt) {
  std::string out;
  out.reserve(prompt.size() + 16);
  // Prefers the form that keeps the prompt readable: raw between double quotes, then raw between
  // single quotes. A prompt with the text C:\dir fails the first because of its backslash and fits
  // the second.
  for (const char quote : {'"', '\''}) {
    if (!rawMultiLineFits(prompt, quote)) continue;
    out.append(3, quote);
    // TOML drops a newline directly after the opening delimiter, so this one is not part of the
    // value, and a prompt that starts with its own newline keeps it.
    out.push_back('\n');
    out += prompt;
    // The delimiter follows the text directly; a newline before it would become part of the
    // prompt.
    out.append(3, quote);
    return out;
  }
  // Neither raw form fits, for example because of a carriage return, so the text is escaped. Here
  // too the first newline is dropped on reading.
  out += "\"\"\"\n";
  appendEscapedMultiLine(out, prompt);
  out += "\"\"\"";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Line writers.

void renderEnvironmentConfig(std::string& out, const std::optional<bool>& enabled,
                             const StringMap& tools) {
  out += "[environment]\n";
  // An unset option is written as true, so the default becomes explicit in the file.
  out += enabled.value_or(true) ? "enabled = true" : "enabled = false";
  out += "   # inject a stable startup environment summary into the model prompt\n";
  if (tools.empty()) {
    out +=
        "# [environment.tools]\n"
        "# go = \"/opt/homebrew/bin/go\"   # trusted executable path; workspace-local paths are "
        "not auto-executed\n"
        "\n";
    return;
  }
  // From this header on, keys belong to the tools table, so anything meant for [environment] has
  // to be written above it.
  out += "\n[environment.tools]\n";
  for (const auto& [name, path] : tools) {
    appendKeyPart(out, name);
    out += " = ";
    appendQuoted(out, path);
    out.push_back('\n');
  }
  out.push_back('\n');
}

void renderLSPConfig(std::string& out, bool enabled,
                     const std::map<std::string, LSPServer>& servers) {
  out += "[lsp]\n";
  out += enabled ? "enabled = true" : "enabled = false";
  out += "   # language server tools; servers launch lazily when used\n";
  if (servers.empty()) {
    out +=
        "# [lsp.servers.go]\n"
        "# command = \"gopls\"\n"
        "# args = []\n"
        "# extensions = [\".go\"]\n"
        "\n";
    return;
  }
  out.push_back('\n');
  for (const auto& [name, s] : servers) {
    // The header is written even if all fields below are empty, so the server's name is not lost.
    // A name with a dot is quoted and stays one part of the path.
    out += "[lsp.servers.";
    appendKeyPart(out, name);
    out += "]\n";
    if (!s.command.empty()) appendQuotedKeyLine(out, "command", s.command);
    if (!s.args.empty()) appendKeyLine(out, "args", renderStringArray(s.args));
    if (!s.env.empty()) appendKeyLine(out, "env", renderStringMap(s.env));
    if (!s.language_id.empty()) appendQuotedKeyLine(out, "language_id", s.language_id);
    if (!s.extensions.empty()) appendKeyLine(out, "extensions", renderStringArray(s.extensions));
    if (!s.install_hint.empty()) appendQuotedKeyLine(out, "install_hint", s.install_hint);
    out.push_back('\n');
  }
}

namespace {

// Writes only fields that have text after trimming, so a value of spaces disappears and stored
// values lose their outer blanks. The pointers are used during the call only.
void appendTrimmedFieldLines(
    std::string& out, std::initializer_list<std::pair<std::string_view, const std::string*>> f) {
  for (const auto& [key, value] : f) {
    const std::string_view v = base::TrimSpace(*value);
    if (!v.empty()) appendQuotedKeyLine(out, key, v);
  }
}

}  // namespace

// Writes the key lines without a table header; the caller has to have opened the table that they
// belong to.
void renderBotRoute(std::string& out, const BotRouteConfig& r) {
  appendTrimmedFieldLines(out, {{"connection_id", &r.connection_id},
                                {"platform", &r.platform},
                                {"chat_type", &r.chat_type},
                                {"chat_id", &r.chat_id},
                                {"user_id", &r.user_id},
                                {"thread_id", &r.thread_id},
                                {"model", &r.model},
                                {"tool_approval_mode", &r.tool_approval_mode},
                                {"workspace_root", &r.workspace_root}});
}

void renderBotDesktopWatcher(std::string& out, const BotDesktopWatcherConfig& w) {
  appendTrimmedFieldLines(out, {{"platform", &w.platform},
                                {"connection_id", &w.connection_id},
                                {"domain", &w.domain},
                                {"chat_type", &w.chat_type},
                                {"chat_id", &w.chat_id}});
}

// ---------------------------------------------------------------------------------------------
// Configuration view.

const Config* projectScopedConfigForRender(const Config* cfg, Config& storage) {
  // Returns null, the given configuration itself or the address of storage. In the last case the
  // result lives only as long as the caller's storage does.
  if (cfg == nullptr) return nullptr;
  // Without any record of sources nothing can be filtered, so the configuration is used as it is
  // and not copied.
  if (cfg->provider_sources.empty()) return cfg;
  std::vector<ProviderEntry> providers;
  providers.reserve(cfg->providers.size() + cfg->shadowed_project_providers.size());
  for (const ProviderEntry& p : cfg->providers) {
    auto src = cfg->provider_sources.find(std::string(base::TrimSpace(p.name)));
    // Providers from the user's own configuration are left out. One whose trimmed name has no
    // recorded source is kept.
    if (src != cfg->provider_sources.end() && src->second == "user") continue;
    providers.push_back(p);
  }
  // These project providers are not in the filtered list above, so they are added behind it.
  providers.insert(providers.end(), cfg->shadowed_project_providers.begin(),
                   cfg->shadowed_project_providers.end());
  // The copy has to come first: it overwrites the whole of storage, including a provider list set
  // earlier. The given configuration stays unchanged.
  storage = *cfg;
  storage.providers = std::move(providers);
  return &storage;
}

}  // namespace kestovan::config
