// The Remote V1 validation engine: strict decoding, the rules and the encoder on arbitrary input.
// The input's first byte picks the record type, the rest is the params text.
//
// Properties: nothing crashes; a failure's text is a path rooted at "params" (required keys,
// decoding, trailing data, field rules) or, for a record with a check of its own, that check's
// text; a success validates again, encodes, and its encoding decodes to the same record and
// encodes to the same bytes (raw members compacted once, then kept).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_session.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"
#include "remote/protocol/validate.h"

namespace protocol = kestovan::remote::protocol;
using kestovan::fuzz::Escaped;

namespace {

// The member kinds no record of the protocol uses yet: raw JSON, unsigned and floating numbers,
// a nullable reference, a list of lists.
struct Probe {
  protocol::RawJSON Raw;
  uint64_t Size = 0;
  double Ratio = 0;
  std::optional<int64_t> Maybe;
  std::vector<std::vector<protocol::GoalStatus>> Grid;
  std::optional<protocol::RawJSON> MaybeRaw;
  static const protocol::Record& Schema() {
    using R = Probe;
    using protocol::Field;
    static const protocol::Record r = protocol::Record::Of<R>(
        "Probe", {
                     Field(&R::Raw, "Raw", "raw", "", protocol::kNullable),
                     Field(&R::Size, "Size", "size,omitempty", "min=1,max=8388608"),
                     Field(&R::Ratio, "Ratio", "ratio,omitempty", "min=0,max=100"),
                     Field(&R::Maybe, "Maybe", "maybe", "min=0", protocol::kNullable),
                     Field(&R::Grid, "Grid", "grid,omitempty"),
                     Field(&R::MaybeRaw, "MaybeRaw", "maybeRaw,omitempty"),
                 });
    return r;
  }
  bool operator==(const Probe&) const = default;
};

// The record with its raw members as the encoder writes them (compact), for comparing a first
// decode with the decode of its encoding.
template <class T>
T compacted(T v) {
  if constexpr (std::is_same_v<T, Probe>) {
    auto compact = [](protocol::RawJSON& raw) {
      if (raw.text.empty()) return;
      auto c = kestovan::base::CompactJsonText(raw.text, true);
      FUZZ_CHECK(c.has_value(), "raw member \"{}\" of a decoded record does not compact",
                 Escaped(raw.text));
      raw.text = *c;
    };
    compact(v.Raw);
    if (v.MaybeRaw) compact(*v.MaybeRaw);
  }
  return v;
}

template <class T>
void check(std::string_view text) {
  const protocol::Record& rec = T::Schema();
  auto first = protocol::decodeAndValidate<T>(text);
  if (!first) {
    const std::string msg = first.error().Message();
    FUZZ_CHECK(msg.starts_with("params") || (rec.check != nullptr && !msg.empty()),
               "{}: \"{}\" fails with \"{}\", neither a params path nor the record's check",
               rec.name, Escaped(text), Escaped(msg));
    return;
  }
  FUZZ_CHECK(!protocol::validateDecoded(*first), "{}: a decoded \"{}\" does not validate again",
             rec.name, Escaped(text));
  auto bytes = protocol::Encode(*first);
  FUZZ_CHECK(bytes.has_value(), "{}: decoded \"{}\" does not encode: {}", rec.name, Escaped(text),
             bytes ? "" : bytes.error().Message());
  auto second = protocol::decodeAndValidate<T>(*bytes);
  FUZZ_CHECK(second.has_value(), "{}: the encoding \"{}\" of \"{}\" does not decode: {}", rec.name,
             Escaped(*bytes), Escaped(text), second ? "" : second.error().Message());
  FUZZ_CHECK(*second == compacted(*first),
             "{}: the encoding \"{}\" of \"{}\" decodes to another record", rec.name,
             Escaped(*bytes), Escaped(text));
  auto again = protocol::Encode(*second);
  FUZZ_CHECK(again.has_value() && *again == *bytes,
             "{}: encoding is not stable: \"{}\" then \"{}\"", rec.name, Escaped(*bytes),
             Escaped(again ? *again : std::string()));
}

void run(std::string_view input) {
  if (input.empty()) return;
  const auto pick = static_cast<unsigned char>(input.front());
  const std::string_view text = input.substr(1);
  switch (pick % 8) {
    case 0:
      return check<protocol::SessionListResult>(text);
    case 1:
      return check<protocol::SessionSubmitParams>(text);
    case 2:
      return check<protocol::PromptAnswerParams>(text);
    case 3:
      return check<protocol::SessionSubmitResult>(text);
    case 4:
      return check<protocol::WorkspaceBrowseParams>(text);
    case 5:
      return check<protocol::HostConfigSummaryResult>(text);
    case 6:
      return check<protocol::InitializeParams>(text);
    default:
      return check<Probe>(text);
  }
}

}  // namespace

KESTOVAN_FUZZ_ENTRY(run)
