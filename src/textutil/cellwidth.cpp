#include "textutil/cellwidth.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <memory>

#include "base/format.h"

namespace kestovan::textutil {

namespace {

constexpr char32_t kTextPresentation = 0xFE0E;
constexpr char32_t kEmojiPresentation = 0xFE0F;

// One character break iterator per thread: making one loads its rules, which is slow. Every use
// sets a new text first, so the stale text reference it keeps between uses is never read.
icu::BreakIterator* breakIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> cached = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return cached.get();
}

bool zeroWidth(char32_t c) {
  const auto cat = u_charType(static_cast<UChar32>(c));
  return cat == U_NON_SPACING_MARK || cat == U_ENCLOSING_MARK || cat == U_FORMAT_CHAR ||
         cat == U_CONTROL_CHAR ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool wide(char32_t c) {
  const auto eaw = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH);
  return eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH;
}

// Calls fn for each cluster of a text that is valid UTF-8; false when fn stopped the walk.
bool walkValid(std::string_view s,
               const std::function<bool(std::string_view cluster, int cells)>& fn) {
  bool ascii = true;
  for (const char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    // Between two ASCII characters there is always a break, except inside CR LF.
    for (size_t i = 0; i < s.size();) {
      const size_t n = (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
      const auto cluster = s.substr(i, n);
      if (!fn(cluster, ClusterWidth(cluster))) return false;
      i += n;
    }
    return true;
  }
  // The thread's iterator is busy when fn itself walks a text: a nested walk gets a copy.
  thread_local bool busy = false;
  std::unique_ptr<icu::BreakIterator> nested;
  icu::BreakIterator* iter = breakIterator();
  if (busy && iter != nullptr) {
    nested.reset(iter->clone());
    iter = nested.get();
  }
  const bool outer = !busy;
  busy = true;
  struct Release {
    bool outer;
    ~Release() {
      if (outer) busy = false;
    }
  } release{outer};
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  if (U_SUCCESS(status) && iter != nullptr) iter->setText(text, status);
  if (U_FAILURE(status) || iter == nullptr) {
    if (text != nullptr) utext_close(text);
    // Without segmentation data, code points are the best units there are.
    for (size_t i = 0; i < s.size();) {
      size_t size = 1;
      base::DecodeRune(s, i, size);
      const auto cluster = s.substr(i, size);
      if (!fn(cluster, ClusterWidth(cluster))) return false;
      i += size;
    }
    return true;
  }
  bool go_on = true;
  size_t start = 0;
  for (int32_t end = iter->next(); end != icu::BreakIterator::DONE && go_on; end = iter->next()) {
    const auto cluster = s.substr(start, static_cast<size_t>(end) - start);
    go_on = fn(cluster, ClusterWidth(cluster));
    start = static_cast<size_t>(end);
  }
  utext_close(text);
  return go_on;
}

}  // namespace

int ClusterWidth(std::string_view cluster) {
  // ASCII needs no property lookups: printable characters take one cell, controls (CR LF too)
  // none.
  if (cluster.size() == 1 && static_cast<unsigned char>(cluster[0]) < 0x80) {
    const auto c = static_cast<unsigned char>(cluster[0]);
    return c >= 0x20 && c < 0x7F ? 1 : 0;
  }
  if (cluster == "\r\n") return 0;
  char32_t base = 0;
  bool have_base = false;
  bool text_style = false;
  bool emoji_style = false;
  for (size_t i = 0; i < cluster.size();) {
    size_t size = 1;
    const char32_t c = base::DecodeRune(cluster, i, size);
    if (c == 0xFFFD && size == 1) return have_base ? (wide(base) ? 2 : 1) : 1;  // invalid byte
    i += size;
    if (c == kTextPresentation) text_style = true;
    if (c == kEmojiPresentation) emoji_style = true;
    if (!have_base && !zeroWidth(c)) {
      base = c;
      have_base = true;
    }
  }
  if (!have_base) return 0;
  const auto b = static_cast<UChar32>(base);
  if (text_style) return wide(base) ? 2 : 1;
  if (emoji_style && u_hasBinaryProperty(b, UCHAR_EMOJI)) return 2;
  if (u_hasBinaryProperty(b, UCHAR_EMOJI_PRESENTATION)) return 2;
  return wide(base) ? 2 : 1;
}

void ForEachCluster(std::string_view text,
                    const std::function<bool(std::string_view cluster, int cells)>& fn) {
  // Invalid bytes split the text: each is a narrow cluster of its own, and the valid runs
  // between them are segmented by the break rules.
  size_t run = 0;
  for (size_t i = 0; i < text.size();) {
    size_t size = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0x80 && base::DecodeRune(text, i, size) == 0xFFFD && size == 1) {
      if (run < i && !walkValid(text.substr(run, i - run), fn)) return;
      if (!fn(text.substr(i, 1), 1)) return;
      run = i + 1;
    }
    i += size;
  }
  if (run < text.size()) walkValid(text.substr(run), fn);
}

int CellWidth(std::string_view text) {
  int cells = 0;
  ForEachCluster(text, [&cells](std::string_view, int w) {
    cells += w;
    return true;
  });
  return cells;
}

size_t CodePointCount(std::string_view text) { return base::RuneCount(text); }

}  // namespace kestovan::textutil
