// The credentials file and its dotenv dialect. An input is the file's bytes, then optionally a
// key and a value, separated by "\n%%\n" lines.
//
// Properties: a credential line as written reads back as its key and exact value; a store into any
// file either refuses and leaves the file alone, or makes the value read back and leaves every
// other value and every line the reader cannot read as they were; a removal likewise leaves no
// value of the key, a cleared marker, and the rest as it was.
#include "config/credentials/credentials.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/format.h"
#include "config/credentials/credential_sources.h"
#include "config/credentials/dotenv.h"
#include "fuzz_support.h"

namespace kestovan::fuzz {
namespace {

namespace fs = std::filesystem;
using config::StringList;
using config::StringMap;

std::string shown(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) out += fmt::format("{}=\"{}\" ", Escaped(k), Escaped(v));
  return out;
}

// The file as the credential reader sees it: its values (bad lines skipped) and the text of each
// line it cannot read, without the line ending.
struct Reading {
  StringMap values;
  StringList bad;
};

Reading read(const std::string& path) {
  auto text = config::readCredentialFileText(path);
  FUZZ_CHECK(text.has_value(), "the file does not read: {}", text ? "" : text.error().Message());
  Reading out;
  for (const config::DotEnvItem& item : config::ScanDotEnv(text->text)) {
    if (item.kind == config::DotEnvItem::Kind::Entry) {
      out.values[item.key] = item.value;
    } else if (item.kind == config::DotEnvItem::Kind::Bad) {
      std::string_view line = item.Text(text->text);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      out.bad.emplace_back(line);
    }
  }
  return out;
}

StringMap without(StringMap values, const std::string& key) {
  values.erase(key);
  return values;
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
  const Reading before = read(path);

  // A store either refuses and leaves the file alone, or the value reads back and every other
  // value and every unreadable line stay as they were.
  base::Error err = config::storeCredentialsInFile(base::Background(), path, {{key, value}});
  if (err) {
    FUZZ_CHECK(ReadFile(path) == file, "a refused store ({}) changed \"{}\"", err.Message(),
               Escaped(file));
    return;
  }
  const std::string after_bytes = ReadFile(path);
  const Reading after = read(path);
  FUZZ_CHECK(after.values.contains(key) && after.values.at(key) == value,
             "stored \"{}\" into \"{}\", reads back \"{}\"", Escaped(value), Escaped(file),
             Escaped(after.values.contains(key) ? after.values.at(key) : "<none>"));
  FUZZ_CHECK(without(after.values, key) == without(before.values, key),
             "storing {} into \"{}\" gave \"{}\": values {}, before {}", key, Escaped(file),
             Escaped(after_bytes), shown(after.values), shown(before.values));
  FUZZ_CHECK(after.bad == before.bad, "storing {} into \"{}\" changed unreadable lines: \"{}\"",
             key, Escaped(file), Escaped(after_bytes));

  err = config::removeCredentialFromFile(base::Background(), path, key);
  if (err) {
    FUZZ_CHECK(ReadFile(path) == after_bytes, "a refused removal ({}) changed the file",
               err.Message());
    return;
  }
  const Reading removed = read(path);
  FUZZ_CHECK(!removed.values.contains(key), "{} still set", key);
  FUZZ_CHECK(removed.values == without(after.values, key), "removing {} changed other values", key);
  FUZZ_CHECK(removed.bad == after.bad, "removing {} changed unreadable lines", key);
  FUZZ_CHECK(config::envFileHasClearedKey(path, key), "no cleared marker for {}", key);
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
