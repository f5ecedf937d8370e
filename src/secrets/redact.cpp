#include "secrets/redact.h"

#include <re2/re2.h>

#include <array>
#include <cstring>

#include "base/format.h"

namespace kestovan::secrets {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kStars = "****";

// The patterns are compiled once and shared read-only by every caller.
struct Patterns {
  static RE2::Options Opts() {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }
  RE2 url_userinfo{R"((?i)\b([a-z][a-z0-9+.-]*://)([^/\s]+)@)", Opts()};
  RE2 cookie_header{
      R"((?i)\b((?:set-)?cookie)(\s*[:=]\s*)([^=;\s]+=[^;\s]*(?:;\s*[^=;\s]+(?:=[^;\s]*)?)*))",
      Opts()};
  RE2 cookie_pair{R"(([^=;\s]+)=([^;\s]*))", Opts()};
  RE2 bearer{R"((?i)\bBearer\s+[A-Za-z0-9._~+/=-]{16,})", Opts()};
  // Well-known token forms, applied in this order.
  std::array<RE2, 5> tokens{{
      // Secret, restricted and project keys of the OpenAI-style vendors.
      {R"(\b(?:sk-proj-|sk-|rk-)[A-Za-z0-9_-]{12,}\b)", Opts()},
      // Classic GitHub tokens (personal, OAuth, user-to-server, server-to-server, refresh) and
      // fine-grained personal access tokens.
      {R"(\b(?:gh[pousr]_|github_pat_)[A-Za-z0-9_]{20,}\b)", Opts()},
      // Slack bot, user, workspace-app, refresh and session tokens.
      {R"(\bxox[bpars]-[A-Za-z0-9-]{16,}\b)", Opts()},
      // AWS access key ids, long-term and temporary.
      {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", Opts()},
      // JSON Web Tokens: the header segment starts with the base64url form of `{"`.
      {R"(\beyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\b)", Opts()},
  }};
  // Literals every match of the corresponding token form contains; a text without any of them
  // skips the pass.
  std::array<std::vector<std::string_view>, 5> token_literals{{
      {"sk-", "rk-"},
      {"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"},
      {"xox"},
      {"AKIA", "ASIA"},
      {"eyJ"},
  }};
  RE2 labelled{
      R"((?i)\b(api[ _-]?key|access[ _-]?key|secret|token|authorization|bearer|credential)s?\b)"
      R"((['"]?\s*[:=]?\s*['"]?)([A-Za-z0-9._~+/-]{12,}))",
      Opts()};
  RE2 masked_run{R"([A-Za-z0-9._-]*\*{2,}[A-Za-z0-9._-]*)", Opts()};
  RE2 long_run{R"([A-Za-z0-9_-]{16,})", Opts()};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

using Groups = std::array<re2::StringPiece, 4>;

// Replaces every non-overlapping match of re in s, scanning left to right, with what fn appends to
// the output. fn receives the match and its first ngroups groups. Leaves s untouched when nothing
// matches; otherwise builds the result in scratch and swaps, so that the passes of one call reuse
// two buffers instead of allocating one each.
template <typename Fn>
void ReplaceAll(std::string& s, std::string& scratch, const RE2& re, int ngroups, Fn&& fn) {
  Groups m;
  const int nsub = ngroups + 1;
  re2::StringPiece text(s);
  bool any = false;
  size_t pos = 0;
  size_t copied = 0;
  while (pos <= s.size() && re.Match(text, pos, s.size(), RE2::UNANCHORED, m.data(), nsub)) {
    size_t start = static_cast<size_t>(m[0].data() - s.data());
    size_t end = start + m[0].size();
    if (!any) {
      scratch.clear();
      scratch.reserve(s.size() + 64);
      any = true;
    }
    scratch.append(s, copied, start - copied);
    fn(scratch, m);
    copied = end;
    pos = end == start ? end + 1 : end;
  }
  if (!any) return;
  scratch.append(s, copied, std::string::npos);
  s.swap(scratch);
}

std::string_view View(const re2::StringPiece& p) { return {p.data(), p.size()}; }

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when s contains needle (lower-case ASCII letters) in any letter case.
bool ContainsFold(std::string_view s, std::string_view needle) {
  if (needle.empty()) return true;
  for (char first : {needle[0], static_cast<char>(needle[0] - 'a' + 'A')}) {
    const char* p = s.data();
    const char* end = s.data() + s.size();
    while (static_cast<size_t>(end - p) >= needle.size()) {
      p = static_cast<const char*>(std::memchr(p, first, static_cast<size_t>(end - p)));
      if (p == nullptr || static_cast<size_t>(end - p) < needle.size()) break;
      size_t k = 1;
      while (k < needle.size() && LowerASCII(p[k]) == needle[k]) ++k;
      if (k == needle.size()) return true;
      ++p;
    }
  }
  return false;
}

bool AsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool Quote(char c) { return c == '"' || c == '\''; }

bool CredentialKeyByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

bool ValueEnd(char c) { return AsciiSpace(c) || Quote(c) || c == ',' || c == ';'; }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool AuthorizationKeyUpper(std::string_view upper) {
  return upper == "AUTHORIZATION" || EndsWith(upper, "-AUTHORIZATION") ||
         EndsWith(upper, "_AUTHORIZATION") || EndsWith(upper, ".AUTHORIZATION");
}

bool AuthorizationKey(std::string_view key) {
  return AuthorizationKeyUpper(base::ToUpperASCII(key));
}

// Runs on every ":" and "=" of a text, so short keys are examined without allocating.
bool CredentialTextKeySensitive(std::string_view key) {
  if (key.empty()) return false;
  constexpr size_t kShort = 64;
  char upper_buf[kShort];
  char squeezed_buf[kShort];
  std::string upper_long;
  std::string squeezed_long;
  char* upper = upper_buf;
  char* squeezed = squeezed_buf;
  if (key.size() > kShort) {
    upper_long.resize(key.size());
    squeezed_long.resize(key.size());
    upper = upper_long.data();
    squeezed = squeezed_long.data();
  }
  size_t squeezed_len = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper[i] = c;
    if (c != '_' && c != '-') squeezed[squeezed_len++] = c;
  }
  std::string_view u(upper, key.size());
  std::string_view n(squeezed, squeezed_len);
  if (AuthorizationKeyUpper(u)) return true;
  for (std::string_view word : {std::string_view("APIKEY"), std::string_view("ACCESSKEY"),
                                std::string_view("PRIVATEKEY")}) {
    if (n.find(word) != std::string_view::npos) return true;
  }
  for (std::string_view word :
       {std::string_view("SECRET"), std::string_view("TOKEN"), std::string_view("PASSWORD"),
        std::string_view("PASSWD"), std::string_view("_PWD"), std::string_view("-PWD")}) {
    if (u.find(word) != std::string_view::npos) return true;
  }
  return false;
}

bool AuthorizationScheme(std::string_view word) {
  std::string lower = base::ToLowerASCII(word);
  for (std::string_view scheme :
       {"bot", "ntlm", "basic", "token", "apikey", "bearer", "digest", "negotiate"}) {
    if (lower == scheme) return true;
  }
  return false;
}

// A long value keeps its ends around asterisks and its length; a short one is hidden whole.
std::string Mask(std::string_view value) {
  value = base::TrimSpace(value);
  if (value.size() <= 12) return std::string(kRedacted);
  size_t keep = value.starts_with("sk-") || value.starts_with("rk-") ? 6 : 4;
  std::string out;
  out.reserve(value.size());
  out.append(value.substr(0, keep));
  out.append(value.size() - keep - 4, '*');
  out.append(value.substr(value.size() - 4));
  return out;
}

// One left-to-right pass that masks the values of credential-like keys: `key: value`,
// `key=value`, `"key": "value"`, `Authorization: Bearer value`.
void RedactKeyValues(std::string& s, std::string& out) {
  bool any = false;
  size_t copied = 0;
  size_t i = 0;
  const size_t n = s.size();
  // The next ":" and "=" at or after i, found with memchr (far faster than a byte loop).
  auto next = [&s, n](size_t from, char c) {
    const void* p = from < n ? std::memchr(s.data() + from, c, n - from) : nullptr;
    return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : n;
  };
  size_t next_colon = next(0, ':');
  size_t next_equals = next(0, '=');
  while (i < n) {
    if (next_colon < i) next_colon = next(i, ':');
    if (next_equals < i) next_equals = next(i, '=');
    i = std::min(next_colon, next_equals);
    if (i >= n) break;
    size_t b = i;
    while (b > 0 && AsciiSpace(s[b - 1])) --b;
    if (b > 0 && Quote(s[b - 1])) --b;
    size_t a = b;
    while (a > 0 && CredentialKeyByte(s[a - 1])) --a;
    std::string_view key(s.data() + a, b - a);
    if (!CredentialTextKeySensitive(key)) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < n && AsciiSpace(s[j])) ++j;
    if (j < n && Quote(s[j])) ++j;
    size_t value_start = j;
    size_t k = j;
    while (k < n && CredentialKeyByte(s[k])) ++k;
    if (k < n && AsciiSpace(s[k]) && AuthorizationScheme(std::string_view(s.data() + j, k - j))) {
      value_start = k;
      while (value_start < n && AsciiSpace(s[value_start])) ++value_start;
      if (value_start < n && Quote(s[value_start])) ++value_start;
    }
    size_t l = value_start;
    while (l < n && !ValueEnd(s[l])) ++l;
    if (l == value_start) {
      ++i;
      continue;
    }
    if (!any) {
      out.clear();
      out.reserve(n + 64);
      any = true;
    }
    out.append(s, copied, value_start - copied);
    std::string_view value(s.data() + value_start, l - value_start);
    if (AuthorizationKey(key)) {
      out.append(kRedacted);
    } else if (value == kStars || value == kRedacted) {
      out.append(value);
    } else {
      out.append(Mask(value));
    }
    copied = l;
    i = l;
  }
  if (!any) return;
  out.append(s, copied, std::string::npos);
  s.swap(out);
}

bool ContainsAny(std::string_view s, const std::vector<std::string_view>& literals) {
  for (std::string_view lit : literals) {
    if (s.find(lit) != std::string_view::npos) return true;
  }
  return false;
}

// A URL with user info has "://" followed by an "@" before the next "/" or white space.
bool MayHaveURLUserInfo(std::string_view s) {
  size_t pos = 0;
  while ((pos = s.find("://", pos)) != std::string_view::npos) {
    pos += 3;
    for (size_t k = pos; k < s.size(); ++k) {
      char c = s[k];
      if (c == '@') return true;
      if (c == '/' || AsciiSpace(c)) break;
    }
  }
  return false;
}

void RedactInPlace(std::string& s, std::string& scratch) {
  const Patterns& p = P();
  if (MayHaveURLUserInfo(s)) {
    ReplaceAll(s, scratch, p.url_userinfo, 1, [](std::string& out, const Groups& m) {
      out.append(View(m[1]));
      out.append(kRedacted);
      out.push_back('@');
    });
  }
  RedactKeyValues(s, scratch);
  if (ContainsFold(s, "cookie")) {
    std::string cookies;
    std::string cookies_scratch;
    ReplaceAll(s, scratch, p.cookie_header, 3, [&](std::string& out, const Groups& m) {
      out.append(View(m[1]));
      out.append(View(m[2]));
      cookies.assign(View(m[3]));
      ReplaceAll(cookies, cookies_scratch, p.cookie_pair, 1,
                 [](std::string& o, const Groups& pair) {
                   o.append(View(pair[1]));
                   o.push_back('=');
                   o.append(kRedacted);
                 });
      out.append(cookies);
    });
  }
  if (ContainsFold(s, "bearer")) {
    ReplaceAll(s, scratch, p.bearer, 0, [](std::string& out, const Groups& m) {
      std::string_view match = View(m[0]);
      if (match.starts_with("Bearer")) {
        out.append("Bearer ");
        out.append(Mask(match.substr(6)));
      } else {
        out.append("Bearer [redacted]");
      }
    });
  }
  for (size_t t = 0; t < p.tokens.size(); ++t) {
    if (!ContainsAny(s, p.token_literals[t])) continue;
    ReplaceAll(s, scratch, p.tokens[t], 0,
               [](std::string& out, const Groups& m) { out.append(Mask(View(m[0]))); });
  }
}

bool HasDigitOrMixedCase(std::string_view run) {
  bool upper = false;
  bool lower = false;
  for (char c : run) {
    if (c >= '0' && c <= '9') return true;
    if (c >= 'A' && c <= 'Z') upper = true;
    if (c >= 'a' && c <= 'z') lower = true;
  }
  return upper && lower;
}

}  // namespace

std::string Redact(std::string_view text) {
  std::string s(text);
  if (s.empty()) return s;
  std::string scratch;
  RedactInPlace(s, scratch);
  return s;
}

std::string RedactCredentials(std::string_view text) {
  std::string s(text);
  if (s.empty()) return s;
  std::string scratch;
  RedactInPlace(s, scratch);
  const Patterns& p = P();
  ReplaceAll(s, scratch, p.labelled, 2, [](std::string& out, const Groups& m) {
    out.append(View(m[1]));
    out.append(View(m[2]));
    out.append(kStars);
  });
  if (s.find("**") != std::string::npos) {
    ReplaceAll(s, scratch, p.masked_run, 0,
               [](std::string& out, const Groups&) { out.append(kStars); });
  }
  ReplaceAll(s, scratch, p.long_run, 0, [](std::string& out, const Groups& m) {
    std::string_view run = View(m[0]);
    if (HasDigitOrMixedCase(run)) {
      out.append(kStars);
    } else {
      out.append(run);
    }
  });
  return s;
}

std::string RedactError(const base::Error& err) {
  if (!err) return std::string();
  return RedactCredentials(err.Message());
}

provider::Message RedactMessage(const provider::Message& m) {
  provider::Message out = m;
  out.Content = Redact(m.Content);
  // The text as entered and the legacy provider form carry the same secrets as Content.
  out.RawContent = Redact(m.RawContent);
  out.ProviderContent = Redact(m.ProviderContent);
  out.ReasoningContent = Redact(m.ReasoningContent);
  out.Original = Redact(m.Original);
  for (auto& call : out.ToolCalls) {
    call.Arguments = Redact(call.Arguments);
    call.Diff = Redact(call.Diff);
  }
  for (auto& citation : out.MemoryCitations) citation.Note = Redact(citation.Note);
  return out;
}

std::vector<provider::Message> RedactMessages(const std::vector<provider::Message>& msgs) {
  std::vector<provider::Message> out;
  out.reserve(msgs.size());
  for (const auto& m : msgs) out.push_back(RedactMessage(m));
  return out;
}

}  // namespace kestovan::secrets
