// Tool schemas: the canonical form (CanonicalizeSchema) and the legacy tuple rewrite
// (NormalizeLegacyTupleItemsForDraft202012).
//
// Properties: canonicalising twice gives the bytes of once; every integer of the schema (outside
// the "required" lists, which may be dropped) is in the canonical form with its exact value;
// changing one integer of a canonical schema changes its canonical form; the rewrite is stable,
// and a tuple beside a "prefixItems" in a schema that does not name draft 2020-12 keeps its
// elements.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz_support.h"
#include "jsonschema/decimal.h"
#include "provider/schema.h"

namespace base = kestovan::base;
namespace provider = kestovan::provider;
using base::Json;
using kestovan::fuzz::Escaped;
using kestovan::jsonschema::detail::Decimal;

namespace {

// The integers of a value, each with where it stands (its raw value, to be changed in place);
// those under a "required" or "dependentRequired" member are left out when skip_required.
void integers(Json& v, bool skip_required, std::vector<std::pair<Decimal, Json*>>& out) {
  if (base::IsRawJson(v)) {
    auto d = kestovan::jsonschema::detail::parseDecimal(base::RawJsonText(v));
    if (d && d->IsInteger() && !d->IsZero()) out.emplace_back(std::move(*d), &v);
    return;
  }
  if (v.is_array()) {
    for (Json& e : v) integers(e, skip_required, out);
  } else if (v.is_object()) {
    for (auto& [key, member] : v.items()) {
      if (skip_required && (key == "required" || key == "dependentRequired")) continue;
      integers(member, skip_required, out);
    }
  }
}

// The text of an integer with its last significant digit changed.
std::string changedInteger(std::string text) {
  const size_t e = text.find('e');
  size_t at = (e == std::string::npos ? text.size() : e) - 1;
  text[at] = text[at] == '9' ? '8' : static_cast<char>(text[at] + 1);
  return text;
}

// Whether the text nests at most 200 levels: the checks below recurse, and the rewrite passes
// deeper schemas through unchanged.
bool shallow(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > 200) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

void run(std::string_view in) {
  const std::string once = provider::CanonicalizeSchema(in);
  const std::string twice = provider::CanonicalizeSchema(once);
  FUZZ_CHECK(twice == once, "canonical \"{}\" of \"{}\" canonicalises to \"{}\"", Escaped(once),
             Escaped(in), Escaped(twice));

  auto given = base::ParseJsonKeepNumbers(in);
  auto canonical = base::ParseJsonKeepNumbers(once);
  if (given && canonical && shallow(in)) {
    std::vector<std::pair<Decimal, Json*>> want;
    std::vector<std::pair<Decimal, Json*>> have;
    integers(*given, true, want);
    integers(*canonical, false, have);
    for (const auto& [n, where] : want) {
      const bool kept = std::any_of(have.begin(), have.end(), [&](const auto& h) {
        return kestovan::jsonschema::detail::compareDecimal(n, h.first) == 0;
      });
      FUZZ_CHECK(kept, "the integer {} of \"{}\" is not in \"{}\"", base::RawJsonText(*where),
                 Escaped(in), Escaped(once));
    }
    // One integer changed is another schema: its canonical form differs.
    for (size_t i = 0; i < have.size() && i < 4; ++i) {
      Json& where = *have[i].second;
      const Json saved = where;
      where = base::RawJson(changedInteger(base::RawJsonText(saved)));
      const std::string other = base::WriteJson(*canonical, {.sort_keys = true});
      where = saved;
      FUZZ_CHECK(provider::CanonicalizeSchema(other) != once,
                 "\"{}\" and \"{}\" share the canonical form \"{}\"", Escaped(in), Escaped(other),
                 Escaped(once));
    }
  }

  const std::string rewritten = provider::NormalizeLegacyTupleItemsForDraft202012(in);
  FUZZ_CHECK(provider::NormalizeLegacyTupleItemsForDraft202012(rewritten) == rewritten,
             "rewriting \"{}\" again changes \"{}\"", Escaped(in), Escaped(rewritten));
  if (!given || !given->is_object() || given->contains("$schema") || !shallow(in) ||
      in.find("\"items\"") == std::string_view::npos) {
    return;
  }
  const auto items = given->find("items");
  if (items == given->end() || !items->is_array() || items->empty() ||
      !given->contains("prefixItems")) {
    return;
  }
  auto out = base::ParseJsonKeepNumbers(rewritten);
  FUZZ_CHECK(out && out->is_object() && out->contains("prefixItems") &&
                 (*out)["prefixItems"].size() == items->size(),
             "the tuple of \"{}\" is not the prefixItems of \"{}\"", Escaped(in),
             Escaped(rewritten));
  // Each element as rewritten on its own (compared in canonical form).
  auto canonical_of = [](const Json& v) {
    return provider::CanonicalizeSchema(base::WriteJson(v, {.sort_keys = true}));
  };
  for (size_t i = 0; i < items->size(); ++i) {
    const std::string alone = provider::NormalizeLegacyTupleItemsForDraft202012(
        base::WriteJson((*items)[i], {.sort_keys = true}));
    FUZZ_CHECK(provider::CanonicalizeSchema(alone) == canonical_of((*out)["prefixItems"][i]),
               "element {} of the tuple of \"{}\" is not the prefixItems of \"{}\"", i, Escaped(in),
               Escaped(rewritten));
  }
}

}  // namespace

KESTOVAN_FUZZ_ENTRY(run)
