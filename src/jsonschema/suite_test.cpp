// Runs the official JSON Schema Test Suite (Debian package json-schema-test-suite) against our
// schema engine, for every draft the installed suite covers. Every case passes except those in
// the one skip table below.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "jsonschema/jsonschema.h"

namespace kestovan::jsonschema {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kSuiteRoot = "/usr/share/json-schema-test-suite";

// Cases we do not run, keyed by "<draft>/<file>", "<draft>/<file>|<group>" or
// "<draft>/<file>|<group>|<test>" (paths relative to the draft folder).
const std::map<std::string, std::string> kSkips = {
    // "format" is an annotation here: tool schemas are checked with format assertions off.
    {"draft3/optional/format.json", "format is not asserted"},
    {"draft4/optional/format.json", "format is not asserted"},
    {"draft6/optional/format.json", "format is not asserted"},
    {"draft7/optional/format", "format is not asserted"},
    // These files hold one group each, {"format": "regex"} against ECMA 262 dialect questions.
    {"draft3/optional/jsregex.json", "format is not asserted"},
    {"draft4/optional/ecmascript-regex.json", "format is not asserted"},
    {"draft6/optional/ecmascript-regex.json", "format is not asserted"},
    {"draft7/optional/ecmascript-regex.json", "format is not asserted"},
    // Content keywords are annotations too.
    {"draft7/optional/content.json", "content assertions are off"},
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Json readJson(const fs::path& path) {
  auto parsed = base::ParseJsonKeepNumbers(readFile(path));
  EXPECT_TRUE(parsed.has_value()) << path << ": " << parsed.error().Message();
  return parsed ? *parsed : Json();
}

// The documents the suite serves from http://localhost:1234/: added as resources, never
// fetched.
const std::vector<std::pair<std::string, Json>>& remotes() {
  static const auto* docs = [] {
    auto* out = new std::vector<std::pair<std::string, Json>>();
    const fs::path dir = kSuiteRoot / "remotes";
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      out->emplace_back("http://localhost:1234/" + fs::relative(entry.path(), dir).generic_string(),
                        readJson(entry.path()));
    }
    return out;
  }();
  return *docs;
}

// The skip-table key that covers a case, or empty.
std::string skipKey(const std::string& file, const std::string& group, const std::string& test) {
  for (const std::string& key : {file + "|" + group + "|" + test, file + "|" + group, file}) {
    if (kSkips.contains(key)) return key;
  }
  // A whole folder ("draft7/optional/format").
  for (const auto& [key, reason] : kSkips) {
    if (key.find('|') == std::string::npos && file.starts_with(key + "/")) return key;
  }
  return {};
}

struct SuiteDraft {
  const char* folder;
  SchemaDraft draft;
};

class SchemaSuite : public ::testing::TestWithParam<SuiteDraft> {};

TEST_P(SchemaSuite, AllCasesPass) {
  const SuiteDraft param = GetParam();
  const fs::path dir = kSuiteRoot / "tests" / param.folder;
  ASSERT_TRUE(fs::is_directory(dir)) << dir << " is missing (package json-schema-test-suite)";
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json")
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  int ran = 0;
  std::set<std::string> used_skips;
  for (const fs::path& path : files) {
    const std::string file =
        std::string(param.folder) + "/" + fs::relative(path, dir).generic_string();
    const Json groups = readJson(path);
    for (const Json& group : groups) {
      const std::string group_name = group.at("description").get<std::string>();
      SchemaCompiler compiler;
      compiler.SetDefaultDraft(param.draft);
      for (const auto& [uri, doc] : remotes()) ASSERT_FALSE(compiler.AddResource(uri, doc));
      base::Error added = compiler.AddResource("urn:kestovan:suite", group.at("schema"));
      base::Result<JsonSchema> schema = added ? base::Result<JsonSchema>(base::Fail(added))
                                              : compiler.Compile("urn:kestovan:suite");
      for (const Json& test : group.at("tests")) {
        const std::string test_name = test.at("description").get<std::string>();
        if (const std::string key = skipKey(file, group_name, test_name); !key.empty()) {
          used_skips.insert(key);
          continue;
        }
        ++ran;
        const std::string where = file + " | " + group_name + " | " + test_name;
        if (!schema) {
          ADD_FAILURE() << where << ": schema does not compile: " << schema.error().Message();
          continue;
        }
        const bool want = test.at("valid").get<bool>();
        const base::Error err = schema->Validate(test.at("data"));
        if (want && err) ADD_FAILURE() << where << ": want valid, got " << err.Message();
        if (!want && !err) ADD_FAILURE() << where << ": want invalid, got valid";
      }
    }
  }
  EXPECT_GT(ran, 100);
  // Every skip of this draft must still be needed.
  for (const auto& [key, reason] : kSkips) {
    if (key.starts_with(std::string(param.folder) + "/")) {
      EXPECT_TRUE(used_skips.contains(key)) << "stale skip entry " << key << " (" << reason << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drafts, SchemaSuite,
                         ::testing::Values(SuiteDraft{"draft3", SchemaDraft::Draft3},
                                           SuiteDraft{"draft4", SchemaDraft::Draft4},
                                           SuiteDraft{"draft6", SchemaDraft::Draft6},
                                           SuiteDraft{"draft7", SchemaDraft::Draft7}),
                         [](const auto& info) { return std::string(info.param.folder); });

}  // namespace
}  // namespace kestovan::jsonschema
