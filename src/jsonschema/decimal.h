// Exact decimal numbers, so that JSON numbers are compared and divided without losing precision
// (raw JSON numbers keep every digit). Internal to the jsonschema package, and shared with the
// canonical form of tool schemas (provider), which keeps integers exact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kestovan::jsonschema::detail {

using base::Json;

// digits × 10^exp; digits has no leading or trailing zeros and is empty for zero.
struct Decimal {
  bool neg = false;
  std::string digits;
  int64_t exp = 0;

  bool IsZero() const { return digits.empty(); }
  bool IsInteger() const { return digits.empty() || exp >= 0; }
};

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Parses a number in JSON syntax. Exponents saturate far beyond any double.
std::optional<Decimal> parseDecimal(std::string_view s);

// -1, 0 or 1 as a is less than, equal to or greater than b.
int compareDecimal(const Decimal& a, const Decimal& b);

// Whether x is an integer multiple of m (m > 0).
bool isMultipleOf(const Decimal& x, const Decimal& m);

// Whether a JSON value is a number: native, or raw JSON text kept for its precision.
bool isNumber(const Json& v);

// The exact value of a JSON number; none for a value that is not a finite number.
std::optional<Decimal> decimalOf(const Json& v);

// A number as written in JSON, for messages.
std::string numberText(const Json& v);

}  // namespace kestovan::jsonschema::detail
