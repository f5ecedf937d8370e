#include "desktop/http_serve.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"

namespace kestovan::desktop {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the date text; every reader fails (returns false) without moving on
// a mismatch, and the caller then gives up on the whole text.
struct DateReader {
  std::string_view s;
  size_t i = 0;

  bool lit(std::string_view want) {
    if (s.substr(i, want.size()) != want) return false;
    i += want.size();
    return true;
  }
  // Exactly n digits (n == 0: one or two digits, for the day of the obsolete form).
  bool digits(size_t n, int64_t& out) {
    size_t len = 0;
    int64_t v = 0;
    const size_t max = n == 0 ? 2 : n;
    while (len < max && i + len < s.size() && s[i + len] >= '0' && s[i + len] <= '9') {
      v = v * 10 + (s[i + len] - '0');
      ++len;
    }
    if (len == 0 || (n != 0 && len != n)) return false;
    i += len;
    out = v;
    return true;
  }
  template <size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, size_t& out) {
    for (size_t k = 0; k < N; ++k) {
      if (lit(names[k])) {
        out = k;
        return true;
      }
    }
    return false;
  }
  bool clock(int64_t& h, int64_t& m, int64_t& sec) {
    return digits(2, h) && lit(":") && digits(2, m) && lit(":") && digits(2, sec);
  }
  bool done() const { return i == s.size(); }
};

std::optional<base::Time> makeTime(int64_t y, size_t month, int64_t d, int64_t h, int64_t m,
                                   int64_t sec) {
  // Outside these years the time would not fit the 64-bit nanoseconds of base::Time; such a
  // date is read as no date at all.
  if (y < 1678 || y > 2261) return std::nullopt;
  // The readers give at most two digits of day, so each part fits its calendar type.
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(y)),
                                         std::chrono::month(static_cast<unsigned>(month + 1)),
                                         std::chrono::day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || m > 59 || sec > 60) return std::nullopt;
  // A leap second reads as the last second of its minute.
  if (sec == 60) sec = 59;
  return base::Time(std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(m) +
                    std::chrono::seconds(sec));
}

std::string percentEncodeAttr(std::string_view s) {
  // attr-char of RFC 5987: ALPHA / DIGIT / "!#$&+-.^_`|~"; every other byte as %XX.
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// A token character of a bare filename. '%' is one in HTTP, but readers may percent-decode a
// plain filename, so a name with it takes the extended form.
bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
         std::string_view("!#$&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isPrintableASCII(char c) { return c >= 0x20 && c <= 0x7e; }

// A character a quoted filename carries as it is: printable ASCII but '%' (see isTokenChar).
bool isPlainQuotable(char c) { return isPrintableASCII(c) && c != '%'; }

std::string quotedString(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A decimal number of digits only, saturating at the largest int64_t (a position past any file).
std::optional<int64_t> rangeNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      v = std::numeric_limits<int64_t>::max();
    } else {
      v = v * 10 + digit;
    }
  }
  return v;
}

bool iequals(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

// Whole seconds: HTTP dates carry no fraction, so a validator compares at that precision.
int64_t unixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An answer that does not carry the resource's bytes: the headers describing them go.
void dropRepresentation(AssetResponse& resp) {
  resp.remove("Content-Type");
  resp.remove("Content-Length");
  resp.remove("Content-Disposition");
  resp.remove("Content-Range");
  resp.body.clear();
  resp.file.Reset();
  resp.fileOffset = 0;
  resp.fileLength = 0;
}

// An error answer describes no version of the resource and is not to be kept by a cache.
void answerError(const AssetRequest& req, AssetResponse& resp, int status, std::string_view text) {
  dropRepresentation(resp);
  resp.remove("Cache-Control");
  resp.remove("Last-Modified");
  resp.status = status;
  resp.set("Content-Type", "text/plain; charset=utf-8");
  if (req.method != "HEAD") resp.body = std::string(text) + "\n";
}

enum class Precondition { Pass, NotModified, Failed };

// The conditional headers in the order HTTP gives them. This resource has no entity tag, so
// If-Match holds only for "*" and If-None-Match fails only for "*".
Precondition evaluatePreconditions(const AssetRequest& req, int64_t modSeconds, bool haveModTime) {
  const bool safe = req.method == "GET" || req.method == "HEAD";
  if (auto im = req.header("If-Match")) {
    if (base::TrimSpace(*im) != "*") return Precondition::Failed;
  } else if (auto ius = req.header("If-Unmodified-Since"); ius && haveModTime) {
    if (auto t = ParseHttpDate(base::TrimSpace(*ius)); t && modSeconds > unixSeconds(*t)) {
      return Precondition::Failed;
    }
  }
  if (auto inm = req.header("If-None-Match")) {
    if (base::TrimSpace(*inm) == "*") {
      return safe ? Precondition::NotModified : Precondition::Failed;
    }
  } else if (auto ims = req.header("If-Modified-Since"); ims && haveModTime && safe) {
    if (auto t = ParseHttpDate(base::TrimSpace(*ims)); t && modSeconds <= unixSeconds(*t)) {
      return Precondition::NotModified;
    }
  }
  return Precondition::Pass;
}

// Whether an "If-Range" header lets the range apply: only a date equal to the resource's own
// (an entity tag never matches, having none).
bool ifRangeHolds(const AssetRequest& req, int64_t modSeconds, bool haveModTime) {
  auto ir = req.header("If-Range");
  if (!ir) return true;
  const std::string_view v = base::TrimSpace(*ir);
  if (v.starts_with('"') || v.starts_with("W/")) return false;
  auto t = ParseHttpDate(v);
  return t && haveModTime && unixSeconds(*t) == modSeconds;
}

}  // namespace

std::string FormatHttpDate(base::Time t) {
  const int64_t secs = unixSeconds(t);
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (secs < 0 || gmtime_r(&tt, &tm) == nullptr) return "Thu, 01 Jan 1970 00:00:00 GMT";
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<base::Time> ParseHttpDate(std::string_view text) {
  int64_t y = 0, d = 0, h = 0, m = 0, sec = 0;
  size_t wday = 0, mon = 0;
  {
    // Sun, 06 Nov 1994 08:49:37 GMT
    DateReader r{text};
    if (r.oneOf(kDays, wday) && r.lit(", ") && r.digits(2, d) && r.lit(" ") &&
        r.oneOf(kMonths, mon) && r.lit(" ") && r.digits(4, y) && r.lit(" ") && r.clock(h, m, sec) &&
        r.lit(" GMT") && r.done()) {
      return makeTime(y, mon, d, h, m, sec);
    }
  }
  {
    // Sunday, 06-Nov-94 08:49:37 GMT (a two-digit year read as 1970-2069)
    DateReader r{text};
    if (r.oneOf(kLongDays, wday) && r.lit(", ") && r.digits(2, d) && r.lit("-") &&
        r.oneOf(kMonths, mon) && r.lit("-") && r.digits(2, y) && r.lit(" ") && r.clock(h, m, sec) &&
        r.lit(" GMT") && r.done()) {
      return makeTime(y < 70 ? 2000 + y : 1900 + y, mon, d, h, m, sec);
    }
  }
  {
    // Sun Nov  6 08:49:37 1994
    DateReader r{text};
    if (r.oneOf(kDays, wday) && r.lit(" ") && r.oneOf(kMonths, mon) && r.lit(" ")) {
      r.lit(" ");  // a one-digit day is padded with a space
      if (r.digits(0, d) && r.lit(" ") && r.clock(h, m, sec) && r.lit(" ") && r.digits(4, y) &&
          r.done()) {
        return makeTime(y, mon, d, h, m, sec);
      }
    }
  }
  return std::nullopt;
}

std::string ContentDisposition(std::string_view type, std::string_view filename) {
  std::string out(type);
  if (filename.empty()) return out;
  bool quotable = true;
  bool token = true;
  for (const char c : filename) {
    quotable = quotable && isPlainQuotable(c);
    token = token && isTokenChar(c);
  }
  if (token) return out + "; filename=" + std::string(filename);
  if (quotable) return out + "; filename=" + quotedString(filename);
  // The fallback for readers without the extended parameter: one "_" for '%' and for each
  // character that is not printable ASCII (a whole UTF-8 sequence counts as one).
  std::string fallback;
  for (size_t i = 0; i < filename.size();) {
    size_t n = 1;
    if (isPlainQuotable(filename[i])) {
      fallback += filename[i];
    } else {
      base::DecodeRune(filename, i, n);
      fallback += '_';
    }
    i += n;
  }
  return out + "; filename=" + quotedString(fallback) + "; filename*=UTF-8''" +
         percentEncodeAttr(filename);
}

RangeDecision DecideRange(std::string_view header, int64_t size) {
  RangeDecision whole;
  std::string_view v = base::TrimSpace(header);
  constexpr std::string_view kUnit = "bytes=";
  // An empty resource has no byte to point at: it is sent whole (and empty).
  if (size <= 0 || v.size() < kUnit.size() || !iequals(v.substr(0, kUnit.size()), kUnit)) {
    return whole;
  }
  v.remove_prefix(kUnit.size());
  std::vector<ByteRange> satisfiable;
  bool any = false;
  while (!v.empty()) {
    const size_t comma = v.find(',');
    const std::string_view spec = base::TrimSpace(v.substr(0, comma));
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    if (spec.empty()) continue;  // empty list elements are allowed
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view first = base::TrimSpace(spec.substr(0, dash));
    const std::string_view last = base::TrimSpace(spec.substr(dash + 1));
    any = true;
    if (first.empty()) {
      // The last N bytes.
      auto n = rangeNumber(last);
      if (!n) return whole;
      if (*n == 0) continue;
      const int64_t start = *n >= size ? 0 : size - *n;
      satisfiable.push_back({start, size - start});
      continue;
    }
    auto start = rangeNumber(first);
    if (!start) return whole;
    int64_t end = size - 1;
    if (!last.empty()) {
      auto e = rangeNumber(last);
      if (!e || *e < *start) return whole;
      if (*e < end) end = *e;
    }
    if (*start >= size) continue;
    satisfiable.push_back({*start, end - *start + 1});
  }
  if (!any) return whole;
  if (satisfiable.empty()) return {RangeDecision::Unsatisfiable, {}};
  // Several ranges would need a multipart answer; the whole file serves the reader as well.
  if (satisfiable.size() > 1) return whole;
  return {RangeDecision::Partial, satisfiable.front()};
}

namespace {

// The validators, conditions and range of a resource of `size` bytes: the byte range to send, or
// none when resp is already the whole answer (304, 412, 416, or a HEAD answer's headers).
std::optional<ByteRange> decideResource(const AssetRequest& req, AssetResponse& resp, int64_t size,
                                        base::Time modTime) {
  const bool haveModTime = modTime > base::Time();
  const int64_t modSeconds = unixSeconds(modTime);
  resp.set("Accept-Ranges", "bytes");
  if (haveModTime) resp.set("Last-Modified", FormatHttpDate(modTime));

  switch (evaluatePreconditions(req, modSeconds, haveModTime)) {
    case Precondition::NotModified:
      dropRepresentation(resp);
      resp.status = 304;
      return std::nullopt;
    case Precondition::Failed:
      answerError(req, resp, 412, "Precondition Failed");
      return std::nullopt;
    case Precondition::Pass:
      break;
  }

  ByteRange served{0, size};
  int status = 200;
  // Ranges are defined for GET alone; HEAD and the rest get the whole resource's headers.
  if (auto rh = req.header("Range");
      rh && req.method == "GET" && ifRangeHolds(req, modSeconds, haveModTime)) {
    const RangeDecision d = DecideRange(*rh, size);
    if (d.kind == RangeDecision::Unsatisfiable) {
      answerError(req, resp, 416, "Range Not Satisfiable");
      resp.set("Content-Range", fmt::format("bytes */{}", size));
      return std::nullopt;
    }
    if (d.kind == RangeDecision::Partial) {
      served = d.range;
      status = 206;
      resp.set("Content-Range",
               fmt::format("bytes {}-{}/{}", served.start, served.start + served.length - 1, size));
    }
  }

  resp.status = status;
  resp.set("Content-Length", std::to_string(served.length));
  resp.body.clear();
  resp.file.Reset();
  resp.fileOffset = 0;
  resp.fileLength = 0;
  if (req.method == "HEAD") return std::nullopt;
  return served;
}

}  // namespace

void ServeSeekableFile(const AssetRequest& req, AssetResponse& resp, fileutil::Fd file,
                       int64_t size, base::Time modTime) {
  const std::optional<ByteRange> served = decideResource(req, resp, size, modTime);
  if (!served) return;
  resp.file = std::move(file);
  resp.fileOffset = served->start;
  resp.fileLength = served->length;
}

void ServeBytes(const AssetRequest& req, AssetResponse& resp, std::string_view bytes,
                base::Time modTime) {
  const std::optional<ByteRange> served =
      decideResource(req, resp, static_cast<int64_t>(bytes.size()), modTime);
  if (!served) return;
  resp.body.assign(
      bytes.substr(static_cast<size_t>(served->start), static_cast<size_t>(served->length)));
}

}  // namespace kestovan::desktop
