// JSON: the value reader, the reader that keeps literal numbers, text compaction and the writer.
//
// Properties: the three readers accept the same texts; what the writer writes reads back and
// writes again to the same bytes (compact, and indented with sorted keys); the number-keeping
// reader's output means what the plain reader's means; compacted text and a raw value embedding
// the text read as the text does.
#include "base/json.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_support.h"

namespace base = kestovan::base;
using kestovan::fuzz::Escaped;

namespace {

std::string msg(const base::Result<base::Json>& r) { return r ? "" : r.error().Message(); }

// The value read back from written bytes, which must be valid JSON.
base::Json reread(std::string_view written, std::string_view text) {
  auto again = base::ParseJson(written);
  FUZZ_CHECK(again.has_value(), "written \"{}\" of \"{}\" does not read back: {}", Escaped(written),
             Escaped(text), msg(again));
  return std::move(*again);
}

void run(std::string_view text) {
  auto plain = base::ParseJson(text);
  auto keep = base::ParseJsonKeepNumbers(text);
  auto compact = base::CompactJsonText(text);
  FUZZ_CHECK(plain.has_value() == keep.has_value(),
             "ParseJson {} and ParseJsonKeepNumbers {} \"{}\" ({} / {})",
             plain ? "accepts" : "refuses", keep ? "accepts" : "refuses", Escaped(text), msg(plain),
             msg(keep));
  FUZZ_CHECK(plain.has_value() == compact.has_value(), "ParseJson {} and CompactJsonText {} \"{}\"",
             plain ? "accepts" : "refuses", compact ? "accepts" : "refuses", Escaped(text));
  if (!plain) return;

  // Compact writing is stable.
  const std::string w1 = base::WriteJson(*plain);
  const std::string w2 = base::WriteJson(reread(w1, text));
  FUZZ_CHECK(w1 == w2, "writing \"{}\" is not stable: \"{}\" then \"{}\"", Escaped(text),
             Escaped(w1), Escaped(w2));

  // Indented, sorted, unescaped writing reads back as the same value.
  base::JsonWriteOptions pretty{.indent = "\t",
                                .prefix = "  ",
                                .sort_keys = true,
                                .escape_html = false,
                                .trailing_newline = true};
  base::JsonWriteOptions sorted{.sort_keys = true};
  const std::string s1 = base::WriteJson(*plain, sorted);
  const std::string p1 = base::WriteJson(*plain, pretty);
  const std::string s2 = base::WriteJson(reread(p1, text), sorted);
  FUZZ_CHECK(s1 == s2, "indented \"{}\" of \"{}\" reads back as \"{}\", not \"{}\"", Escaped(p1),
             Escaped(text), Escaped(s2), Escaped(s1));

  // Literal numbers are kept through a write and read, and mean what the plain reader read.
  const std::string k1 = base::WriteJson(*keep);
  auto keep2 = base::ParseJsonKeepNumbers(k1);
  FUZZ_CHECK(keep2.has_value(), "kept \"{}\" of \"{}\" does not read back: {}", Escaped(k1),
             Escaped(text), msg(keep2));
  const std::string k2 = base::WriteJson(*keep2);
  FUZZ_CHECK(k1 == k2, "number-keeping write of \"{}\" is not stable: \"{}\" then \"{}\"",
             Escaped(text), Escaped(k1), Escaped(k2));
  const std::string kw = base::WriteJson(reread(k1, text));
  FUZZ_CHECK(kw == w1, "the two readers disagree on \"{}\": \"{}\" against \"{}\"", Escaped(text),
             Escaped(kw), Escaped(w1));

  // Compaction and raw embedding keep the meaning.
  const std::string cw = base::WriteJson(reread(*compact, text));
  FUZZ_CHECK(cw == w1, "compacted \"{}\" of \"{}\" reads as \"{}\", not \"{}\"", Escaped(*compact),
             Escaped(text), Escaped(cw), Escaped(w1));
  const std::string raw = base::WriteJson(base::RawJson(text));
  FUZZ_CHECK(raw == *compact, "raw \"{}\" is written \"{}\", compacted \"{}\"", Escaped(text),
             Escaped(raw), Escaped(*compact));
}

}  // namespace

KESTOVAN_FUZZ_ENTRY(run)
