// The credentials file and its dotenv dialect. An input is the file's bytes, then optionally a
// key and a value, separated by "\n%%\n" lines.
//
// Properties: a credential line as written reads back as its key and exact value; storing a
// value into any file makes it read back (line by line, and as a whole file when the file parsed
// as a whole before), leaves every other line as it was (byte for byte in a UTF-8 file, also
// bytes that are not valid UTF-8) and every other key's value unchanged; removing a key leaves
// no assignment of it, one cleared marker at the end, and the other lines as they were.
#include "config/credentials.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/format.h"
#include "config/credential_sources.h"
#include "config/dotenv.h"
#include "fileutil/encoding/encoding.h"
#include "fuzz_support.h"

namespace kestovan::fuzz {
namespace {

namespace fs = std::filesystem;
using config::StringList;
using config::StringMap;

// The lines of a file as the credentials store sees them: trailing LFs dropped, split at LF.
StringList splitLines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  StringList out;
  if (text.empty()) return out;
  for (;;) {
    size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

// The lines that are neither an assignment of key nor its cleared marker.
StringList otherLines(const StringList& lines, std::string_view key) {
  StringList out;
  for (const std::string& l : lines) {
    if (config::credentialLineKey(l) == key || config::credentialClearedLineKey(l) == key) continue;
    out.push_back(l);
  }
  return out;
}

std::string shown(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) out += fmt::format("{}=\"{}\" ", Escaped(k), Escaped(v));
  return out;
}

std::string joined(const StringList& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

void checkFormat(std::string_view key, std::string_view value) {
  const std::string line = config::formatCredentialLine(key, value);
  auto parsed = config::ParseDotEnv(line);
  FUZZ_CHECK(parsed.has_value(), "the written line \"{}\" does not parse: {}", Escaped(line),
             parsed ? "" : parsed.error().Message());
  FUZZ_CHECK(*parsed == (StringMap{{std::string(key), std::string(value)}}),
             "the written line \"{}\" of value \"{}\" reads back as {} entries, value \"{}\"",
             Escaped(line), Escaped(value), parsed->size(),
             Escaped(parsed->contains(std::string(key)) ? parsed->at(std::string(key)) : ""));
  FUZZ_CHECK(config::credentialLineKey(line) == key, "the written line \"{}\" has another key",
             Escaped(line));
}

void checkStore(const std::string& path, std::string_view file, const std::string& key,
                const std::string& value) {
  WriteFile(path, file);
  const auto kind = fileutil::encoding::Detect(file).first;
  const bool raw_utf8 =
      kind == fileutil::encoding::Kind::UTF8 || kind == fileutil::encoding::Kind::UTF8Escaped;
  const std::string text = fileutil::encoding::DecodeToUTF8(file);
  const StringList before = splitLines(text);
  auto whole_before = config::ParseDotEnv(text);

  base::Error err = config::storeCredentialsInFile(path, {{key, value}});
  FUZZ_CHECK(!err, "storing into \"{}\" fails: {}", Escaped(file), err.Message());
  const std::string after_bytes = ReadFile(path);
  auto after = config::readCredentialFileLines(path);
  FUZZ_CHECK(after.has_value(), "the stored file does not read back");

  const StringMap values = config::parseCredentialLines(*after);
  FUZZ_CHECK(values.contains(key) && values.at(key) == value,
             "stored \"{}\" into \"{}\", reads back \"{}\"", Escaped(value), Escaped(file),
             Escaped(values.contains(key) ? values.at(key) : "<none>"));
  FUZZ_CHECK(otherLines(*after, key) == otherLines(before, key),
             "storing {} into \"{}\" changed other lines: \"{}\"", key, Escaped(file),
             Escaped(after_bytes));
  if (raw_utf8) {
    FUZZ_CHECK(otherLines(splitLines(after_bytes), key) == otherLines(splitLines(file), key),
               "storing {} changed the bytes of other lines: \"{}\" became \"{}\"", key,
               Escaped(file), Escaped(after_bytes));
  }
  if (whole_before) {
    auto whole_after = config::ParseDotEnv(joined(*after));
    FUZZ_CHECK(whole_after.has_value(), "\"{}\" parsed, after storing {} it does not: \"{}\": {}",
               Escaped(file), key, Escaped(after_bytes),
               whole_after ? "" : whole_after.error().Message());
    StringMap want = *whole_before;
    want[key] = value;
    FUZZ_CHECK(*whole_after == want, "storing {} into \"{}\" gave \"{}\": values {}, want {}", key,
               Escaped(file), Escaped(after_bytes), shown(*whole_after), shown(want));
  }

  err = config::removeCredentialFromFile(path, key);
  FUZZ_CHECK(!err, "removing from the stored file fails: {}", err.Message());
  auto removed = config::readCredentialFileLines(path);
  FUZZ_CHECK(removed.has_value() && !removed->empty(), "the file after a removal is empty");
  FUZZ_CHECK(config::credentialClearedLineKey(removed->back()) == key, "no marker at the end");
  FUZZ_CHECK(!config::parseCredentialLines(*removed).contains(key), "{} still set", key);
  FUZZ_CHECK(otherLines(*removed, key) == otherLines(*after, key),
             "removing {} changed other lines", key);
}

void run(std::string_view data) {
  Parts parts(data);
  const std::string_view file = parts.Next();
  std::string key(parts.Next());
  std::string value(parts.Next());
  if (!config::isCredentialKey(key)) key = "ACME_API_KEY";
  key = std::string(base::TrimSpace(key));
  checkFormat(key, value);
  // Values reach the file only without line breaks.
  for (char& c : value) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  checkFormat(key, value);

  static const std::string path = ScratchDir() + "/credentials.env";
  checkStore(path, file, key, value);
  fs::remove(path);
}

}  // namespace
}  // namespace kestovan::fuzz

KESTOVAN_FUZZ_ENTRY(kestovan::fuzz::run)
