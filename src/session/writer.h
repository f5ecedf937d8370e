// The writer identifier of this process: written as "writer_id" into every record that says who
// last wrote a session (".meta", event records, the event index, the lease record). Made once per
// process from the host name, the process id and 8 random bytes; a restarted program writes under
// a new one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace kestovan::session {

// This process's writer identifier, made on first use and never changed.
const std::string& sessionWriterID();

// A new writer identifier: "<host>-<pid>-<16 lower-case hex digits of 8 random bytes>", or, when
// no random bytes can be drawn, "<host>-<pid>-<unix time in nanoseconds>".
std::string newSessionWriterID();

// The machine's host name as the system gives it; "" when it cannot be read.
std::string sessionHostName();

// The host name part: trimmed, "unknown-host" when empty, and every byte that is not an ASCII
// letter or digit, "-", "_" or "." replaced by "-".
std::string sanitizeWriterHost(std::string_view host);

// The identifier from its parts (newSessionWriterID with its sources given). random: the 8 random
// bytes as a 64-bit number (first byte most significant), absent when the draw failed.
std::string formatSessionWriterID(std::string_view host, int64_t pid,
                                  std::optional<uint64_t> random, int64_t unix_nanos);

// Times in session records: RFC 3339 in UTC with up to nine fraction digits, trailing zeros
// dropped. The zero time (base::Time{}) is written, never omitted, as "0001-01-01T00:00:00Z",
// and that text reads back as the zero time.
std::string formatSessionTime(base::Time t);
base::Result<base::Time> parseSessionTime(std::string_view text);

}  // namespace kestovan::session
