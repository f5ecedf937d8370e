// The scanner under ParseRfc3339 (clock.h), for readers that check the form without taking the
// time into a 64-bit clock reading (years 0000 to 9999).
#pragma once

#include <cstdint>
#include <string_view>

namespace kestovan::base {

struct Rfc3339Fields {
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t frac_ns = 0;         // the fraction, cut to nanoseconds
  int64_t offset_seconds = 0;  // east of UTC
};

// Whether text is an RFC 3339 date and time: "YYYY-MM-DDTHH:MM:SS" ("T" or "t"), an optional
// fraction after "." or ",", and "Z", "z" or +hh:mm/-hh:mm; the calendar is checked (leap days).
bool ScanRfc3339(std::string_view text, Rfc3339Fields& out);

}  // namespace kestovan::base
