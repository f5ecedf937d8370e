/*
 * Parses numbers into exact decimals, an integer digit string times a power of ten, so that
 * comparison and divisibility avoid binary rounding. JSON values enter through decimalOf, which
 * renders them as text for parseDecimal. The parser strips zeros at both ends of the digits, and
 * compareDecimal and isMultipleOf rely on that form: zero has no digits, and equal values have
 * equal digits and exponents.
 */
#include "jsonschema/decimal.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace kestovan::jsonschema::detail {

std::optional<Decimal> parseDecimal(std::string_view s) {
  constexpr int64_t kExpLimit = int64_t{1} << 50;
  Decimal d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.neg = true;
    ++i;
  }
  std::string digits;
  int64_t frac = 0;
  while (i < s.size() && isDigit(s[i])) digits += s[i++];
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) {
      digits += s[i++];
      ++frac;
    }
  }
  if (digits.empty()) return std::nullopt;
  int64_t e = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i >= s.size() || !isDigit(s[i])) return std::nullopt;
    while (i < s.size() && isDigit(s[i])) {
      // Stops accumulating once e reaches 2^50, so a very long exponent cannot overflow int64_t;
      // its remaining digits are still consumed.
      if (e < kExpLimit) e = e * 10 + (s[i] - '0');
      ++i;
    }
    if (eneg) e = -e;
  }
  if (i != s.size()) return std::nullopt;
  const size_t lead = digits.find_first_not_of('0');
  // All digits are zero: sign and exponent are dropped, so "-0.00" and "0e5" both give the plain
  // zero.
  if (lead == std::string::npos) return Decimal{};
  digits.erase(0, lead);
  const size_t last = digits.find_last_not_of('0');
  const auto trailing = static_cast<int64_t>(digits.size() - 1 - last);
  digits.resize(last + 1);
  d.digits = std::move(digits);
  // For "12.50" the digits are 1250 with frac 2; one trailing zero goes, leaving 125 and exp 0 - 2
  // + 1 = -1.
  d.exp = e - frac + trailing;
  return d;
}

namespace {

int compareMagnitude(const Decimal& a, const Decimal& b) {
  if (a.IsZero() || b.IsZero()) return (a.IsZero() ? 0 : 1) - (b.IsZero() ? 0 : 1);
  // Position of the leading digit relative to the decimal point: 12.5 is 125 with exp -1, giving
  // 2, while 9 gives 1 and is smaller.
  const int64_t adj_a = a.exp + static_cast<int64_t>(a.digits.size());
  const int64_t adj_b = b.exp + static_cast<int64_t>(b.digits.size());
  if (adj_a != adj_b) return adj_a < adj_b ? -1 : 1;
  // Same magnitude: the digits are aligned at the left; without trailing zeros a prefix is the
  // smaller number.
  const int c = a.digits.compare(b.digits);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int compareDecimal(const Decimal& a, const Decimal& b) {
  const bool a_neg = a.neg && !a.IsZero();
  const bool b_neg = b.neg && !b.IsZero();
  if (a_neg != b_neg) return a_neg ? -1 : 1;
  const int m = compareMagnitude(a, b);
  return a_neg ? -m : m;
}

namespace {

__extension__ typedef unsigned __int128 uint128;

uint64_t modDigits(std::string_view digits, uint64_t m) {
  // 128 bits, because r * 10 can exceed 64 bits when m has 19 digits.
  uint128 r = 0;
  for (char c : digits) r = (r * 10 + static_cast<unsigned>(c - '0')) % m;
  return static_cast<uint64_t>(r);
}

uint64_t powMod(uint64_t base, int64_t e, uint64_t m) {
  // The remainder matters for m == 1, where the result must be 0 even if e is 0.
  uint128 result = 1 % m;
  uint128 b = base % m;
  while (e > 0) {
    if (e & 1) result = result * b % m;
    b = b * b % m;
    e >>= 1;
  }
  return static_cast<uint64_t>(result);
}

// a >= b for digit strings without leading zeros.
bool digitsAtLeast(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a >= b;
}

// Schoolbook subtraction in place, from the last digit. Needs a >= b, or a borrow would be left
// over. Leading zeros are removed, so 100 - 99 leaves "1" and equal inputs leave an empty string.
void subtractDigits(std::string& a, const std::string& b) {
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t ia = a.size() - 1 - i;
    int d = (a[ia] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = d < 0 ? 1 : 0;
    if (d < 0) d += 10;
    a[ia] = static_cast<char>('0' + d);
  }
  const size_t lead = a.find_first_not_of('0');
  a.erase(0, lead == std::string::npos ? a.size() : lead);
}

}  // namespace

// Signs play no part. m must be nonzero, as zero has no digits to convert or divide by.
bool isMultipleOf(const Decimal& x, const Decimal& m) {
  if (x.IsZero()) return true;
  // x = X·10^p and m = M·10^q with X and M free of trailing zeros. For p < q the quotient
  // would need 10 to divide X, which it does not.
  if (x.exp < m.exp) return false;
  const int64_t k = x.exp - m.exp;
  // The question is whether M divides X·10^k.
  if (m.digits.size() <= 19) {
    // Nineteen digits always fit in uint64_t. For x = 3 and m = 0.2, k is 1 and the test is 3·10
    // mod 2 == 0.
    const uint64_t mod = std::stoull(m.digits);
    const uint128 r = uint128{modDigits(x.digits, mod)} * powMod(10, k, mod) % mod;
    return r == 0;
  }
  // Long division one digit at a time, keeping only the remainder r. The bound limits the number
  // of steps, since k zeros are fed in after the digits of x.
  if (static_cast<int64_t>(x.digits.size()) + k <= 1'000'000) {
    std::string r;
    auto step = [&](char digit) {
      // A zero is not appended to an empty r, which keeps r free of leading zeros as digitsAtLeast
      // requires.
      if (!r.empty() || digit != '0') r += digit;
      while (!r.empty() && digitsAtLeast(r, m.digits)) subtractDigits(r, m.digits);
    };
    for (char c : x.digits) step(c);
    for (int64_t i = 0; i < k; ++i) step('0');
    return r.empty();
  }
  // A divisor of more than 19 digits against a number a million digits longer: beyond any
  // schema written by hand, so the quotient is checked in floating point.
  const long double q =
      std::pow(10.0L, static_cast<long double>(k)) * std::stold(x.digits) / std::stold(m.digits);
  return std::isfinite(q) && q == std::floor(q);
}

// ---------------------------------------------------------------------------------------------
// Numbers in JSON values.

bool isNumber(const Json& v) { return v.is_number() || base::IsRawJson(v); }

std::optional<Decimal> decimalOf(const Json& v) {
  if (base::IsRawJson(v)) return parseDecimal(base::RawJsonText(v));
  // Tested before the signed case because is_number_integer() also holds for unsigned values, and
  // those above the int64_t maximum would not survive that conversion.
  if (v.is_number_unsigned()) return parseDecimal(std::to_string(v.get<uint64_t>()));
  if (v.is_number_integer()) return parseDecimal(std::to_string(v.get<int64_t>()));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return parseDecimal(base::FormatJsonNumber(d));
  }
  return std::nullopt;
}

std::string numberText(const Json& v) {
  if (base::IsRawJson(v)) return base::RawJsonText(v);
  return base::CompactJson(v);
}

}  // namespace kestovan::jsonschema::detail
